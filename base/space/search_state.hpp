// The search state: one node of a search.
//
// A state holds the value of every fluent, the temporal network of a temporal task, the action
// instances that have started and not finished, the durative conditions in force, the path cost
// and the applied events, and a small cache of heuristic values. Everything a successor inherits
// is shared or cheap to copy: the values (state_values.hpp) and the path are persistent structures
// copied in constant time, the network shares its constraint lists, and only the small tables (running
// actions, the network's node table, the durative conditions) are copied entry by entry.
//
// Apart from the heuristic cache, a state is never changed once a search or Python has seen it:
// successor generation copies the parent (`clone_for_child`) and changes the copy before anyone
// else can see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/core/hashing.hpp"
#include "base/expressions/expressions.hpp"
#include "base/space/state_values.hpp"
#include "base/task/records.hpp"
#include "base/temporal/stn.hpp"

namespace quendral {

// A running action instance: the position of its next event and the instance number that event
// will receive.
struct TodoEntry {
  std::uint64_t pos = 0;
  std::uint32_t instance = 0;

  friend bool operator==(const TodoEntry& a, const TodoEntry& b) noexcept = default;
};

// A search state's running actions are cells of the run that made them (base/core/memory.hpp).
template <>
inline constexpr bool kMapCellsGoWithRun<TodoEntry> = true;

// Running actions, iterated in the order they were started.
using Todo = ActionMap<TodoEntry>;

// The durative conditions in force: a multiset of node lists. Each applied event adds one
// occurrence of each condition it starts and removes one of each condition it ends.
//
// Iteration visits each distinct condition once with its count, in first-insertion order (a
// condition whose count fell to 0 and comes back goes to the end), so which of several failing
// conditions is met first never depends on hashing. A state holds few conditions at a time, so
// they are kept in a flat array and found by a linear scan; the node lists themselves are shared
// (a child's copy of the multiset copies one small array, never a node list).
//
// In a search run the array is a cell of the run (base/core/memory.hpp) and refers to the lists
// of the search space without counting (the space outlives the run): it goes with the run's pages
// unread. An array that holds a list of its own (a caller's event, not the space's) or that was
// made outside a run counts its references and is an ordinary block.
class ConditionMultiset {
 public:
  struct Entry {
    std::shared_ptr<const NodeList> condition;  // without a count in an array of a run
    std::uint64_t count;                        // at least 1
  };

  ConditionMultiset() noexcept = default;
  ConditionMultiset(const ConditionMultiset& other) : data_(other.data_ ? copy_of(*other.data_) : nullptr) {}
  ConditionMultiset(ConditionMultiset&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  ConditionMultiset& operator=(const ConditionMultiset& other) {
    if (this != &other) *this = ConditionMultiset(other);
    return *this;
  }
  ConditionMultiset& operator=(ConditionMultiset&& other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~ConditionMultiset() { drop(data_); }

  // Adds one occurrence of a copy of `condition`.
  void insert(const NodeList& condition);
  // Adds one occurrence of a list of the search space, sharing it when it is new here. The list
  // must outlive any run that the multiset belongs to.
  void insert_shared(const std::shared_ptr<const NodeList>& condition);
  // Removes one occurrence; returns false (and changes nothing) when there is none.
  bool remove(std::span<const ExpressionNode> condition);
  std::uint64_t count(std::span<const ExpressionNode> condition) const;
  // All occurrences, counted with multiplicity.
  std::uint64_t total() const noexcept { return data_ ? data_->total : 0; }
  bool empty() const noexcept { return !data_; }
  // Each distinct condition with its count, in first-insertion order.
  using Entries = std::vector<Entry, memory::CellAllocator<Entry>>;
  const Entries& distinct() const noexcept;

  // Whether the multiset's blocks go with their run's pages unread: it holds none, or its array is
  // a cell for which `cell_of_run` holds (base/core/memory.hpp).
  template <class CellOfRun>
  bool goes_with_run(CellOfRun cell_of_run) const noexcept {
    return !data_ || cell_of_run(data_);
  }
  // A copy in ordinary blocks that count their references, made as outside any run: for a
  // multiset that may outlive the run on this thread.
  ConditionMultiset outside_run() const;

 private:
  // Made by the first insertion and dropped when the last occurrence goes: the states of a
  // classical task never hold a condition and pay one pointer.
  struct Data {
    Entries entries;
    std::uint64_t total = 0;
  };
  std::size_t position(std::span<const ExpressionNode> condition) const noexcept;
  Data& data();
  // A copy of `from` (see the class comment for its kind of block).
  static Data* copy_of(const Data& from);
  // A copy of `from` in a cell or in an ordinary block, whose entries count their references
  // unless it is a cell of the current run.
  static Data* copy_in(const Data& from, bool cell);
  // The array moved to an ordinary block whose entries count their references.
  void count_references();
  static void drop(Data* data) noexcept;

  Data* data_ = nullptr;
};

// Values computed for a state by caching heuristics, under their names ("hff", "hmax", ...); an
// absent value records a dead end. It is the one part of a state that changes after the state is
// published (through a const state, hence `mutable`), so a lock guards it; the lock is held only
// for one lookup, one insertion or one copy, never around a computation.
//
// The table and its lock are made on the first store (the first of racing stores wins, the
// others use its table): most states of a search never get a cached value, and a queued state
// then pays one pointer instead of a lock and an empty table.
class HeuristicCache {
 public:
  HeuristicCache() = default;
  HeuristicCache(const HeuristicCache& other);
  HeuristicCache(HeuristicCache&& other) noexcept : table_(other.table_.exchange(nullptr)) {}
  HeuristicCache& operator=(const HeuristicCache&) = delete;
  HeuristicCache& operator=(HeuristicCache&&) = delete;
  ~HeuristicCache() { delete table_.load(std::memory_order_acquire); }
  // Whether nothing was ever stored (the cache holds no block).
  bool holds_nothing() const noexcept { return table_.load(std::memory_order_acquire) == nullptr; }

  // Nothing when the heuristic has no entry; else its stored value (which may be "no value").
  std::optional<std::optional<double>> lookup(std::string_view heuristic) const;
  void store(std::string_view heuristic, std::optional<double> value) const;
  std::size_t size() const;

 private:
  struct Table {
    std::mutex mutex;
    boost::unordered_flat_map<std::string, std::optional<double>, TextHash, TextEqual> entries;
  };
  // The table, made by the first store if there is none yet.
  Table& table_for_store() const;

  mutable std::atomic<Table*> table_{nullptr};
};

// A state's temporal network, kept in a block of its own: without one, it costs one pointer, so
// the states of a classical task do not carry its room. It reads as `std::optional` does
// (`has_value`, `*`, `->`, `emplace`, `reset`); a copy copies the network (sharing its tables).
// At its run's end a network whose box is a cell of the run goes with the run's pages unread
// (stn.hpp).
class NetworkBox {
 public:
  using Network = DeltaSTN<double>;
  NetworkBox() noexcept = default;
  NetworkBox(std::nullopt_t) noexcept {}
  NetworkBox(std::optional<Network> value) : value_(value ? new Network(std::move(*value)) : nullptr) {}
  NetworkBox(const NetworkBox& other) : value_(other.value_ ? new Network(*other.value_) : nullptr) {}
  NetworkBox(NetworkBox&&) noexcept = default;
  NetworkBox& operator=(const NetworkBox& other) {
    if (this != &other) value_.reset(other.value_ ? new Network(*other.value_) : nullptr);
    return *this;
  }
  NetworkBox& operator=(NetworkBox&&) noexcept = default;

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  Network& operator*() noexcept { return *value_; }
  const Network& operator*() const noexcept { return *value_; }
  Network* operator->() noexcept { return value_.get(); }
  const Network* operator->() const noexcept { return value_.get(); }
  // The box (null when there is no network).
  const Network* get() const noexcept { return value_.get(); }
  template <class... Args>
  Network& emplace(Args&&... args) {
    value_.reset(new Network(std::forward<Args>(args)...));
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

 private:
  struct Drop {
    void operator()(Network* network) const noexcept {
      if (memory::let_go(network)) return;
      delete network;
    }
  };
  std::unique_ptr<Network, Drop> value_;
};

class State {
 public:
  StateValues values;                       // one value per fluent index
  NetworkBox stn;                           // present exactly in temporal tasks
  Todo todo;
  ConditionMultiset active_conditions;
  double g = 0.0;  // one per applied event
  Path path;       // applied events, newest first
  HeuristicCache heuristic_cache;

  // A root-like state over `initial_values`, with `network` (none by default) and everything
  // else empty.
  explicit State(StateValues initial_values) noexcept : values(std::move(initial_values)) {}
  State(StateValues initial_values, std::optional<DeltaSTN<double>> network)
      : values(std::move(initial_values)), stn(std::move(network)) {}
  State(State&&) noexcept = default;
  State& operator=(State&&) = delete;
  // A record made on its own (a state a container keeps whole) is a cell of its run and goes
  // with the run's pages (base/core/memory.hpp).
  static void* operator new(std::size_t size) { return memory::allocate_cell(size); }
  static void operator delete(void* block) noexcept { memory::release(block); }

  // Whether the record of this state and everything it holds are cells for which `cell_of_run`
  // holds, and nothing in it needs a release (no cached value, boxed number, running-action
  // index or counted durative condition): then the state goes with its run's pages unread
  // (memory.hpp). `cell_of_run` is `memory::let_go` at the run's end, `memory::goes_with_run`
  // while it goes on (a state does not change in a container, so a container can tell when it
  // takes it in).
  template <class CellOfRun>
  bool goes_whole_with_run(CellOfRun cell_of_run) const noexcept {
    return cell_of_run(this) && contents_go_with_run(cell_of_run);
  }
  // The same for what the state holds, whatever its record (a state kept in a container's own
  // storage).
  template <class CellOfRun>
  bool contents_go_with_run(CellOfRun cell_of_run) const noexcept {
    return heuristic_cache.holds_nothing() && temporal_parts_go_with_run(cell_of_run) &&
           values.go_with_run(cell_of_run) && (path.empty() || cell_of_run(path.get()));
  }
  // Whether the state goes so, whatever its record, values and path: what `RunEnding` lets go of
  // in a pure run (memory::run_pure), where the values and path of every state are the run's.
  bool plain_for_run() const noexcept {
    return heuristic_cache.holds_nothing() && !values.boxed() && temporal_parts_go_with_run(memory::goes_with_run);
  }
  // Moves whatever of the state is a cell of a running search to ordinary blocks: for a state
  // that may outlive the run (a state handed to Python).
  void leave_run();
  // The same, sharing the copies `copies` made before and recording those it makes, so that
  // states that leave together share their copies as they shared their cells (the states Python
  // holds at a run's end).
  void leave_run(CellCopies& copies);
  // Whether the state may hold a cell of a run: its values, path, network box, running actions
  // or durative conditions are one (a block that is no run's holds none).
  bool may_hold_run_cells() const noexcept {
    return values.holds_run_cells() || memory::in_run_pages(path.get()) || memory::in_run_pages(stn.get()) ||
           todo.holds_run_cells() ||
           (!active_conditions.empty() && active_conditions.goes_with_run(memory::in_run_pages));
  }

  // A copy for a successor: shares the values and the path, copies the network's node table,
  // the running actions and the durative conditions; its heuristic cache starts empty.
  State clone_for_child() const;
  // The same copy with the heuristic cache copied too (under the source's lock).
  State full_clone() const;
  // The full copy in ordinary blocks: what the state holds of run cells is copied (sharing the
  // copies `copies` made before and recording those it makes, as `leave_run` does), the rest
  // shared. For a state that leaves its run at the run's end.
  State full_clone_outside_run(CellCopies& copies) const;

  // Equal when neither carries a temporal network and the values are equal; a state with a
  // network equals no state. Nothing else takes part.
  bool eq(const State& other) const noexcept;
  friend bool operator==(const State& a, const State& b) noexcept { return a.eq(b); }
  // Hash of the values alone, so equal states hash alike.
  std::uint64_t hash() const noexcept { return values.hash(); }

  // The evaluator's view of the state: the value of `fluent`, which must be below the number of
  // values (an internal failure otherwise).
  const ExpressionNode& get_fluent_value(std::uint64_t fluent) const {
    QUENDRAL_CHECK(fluent < values.size(), "fluent " + std::to_string(fluent) + " is beyond the state's " +
                                               std::to_string(values.size()) + " values");
    return values[fluent];
  }

 private:
  State(const State& other, bool with_cache);
  State(const State& other, CellCopies& copies);
  template <class CellOfRun>
  bool temporal_parts_go_with_run(CellOfRun cell_of_run) const noexcept {
    return (!stn || cell_of_run(stn.get())) && todo.goes_with_run(cell_of_run) &&
           active_conditions.goes_with_run(cell_of_run);
  }
};

struct StateHash {
  std::size_t operator()(const State& state) const noexcept { return state.hash(); }
};

}  // namespace quendral
