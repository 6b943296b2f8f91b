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

#include <array>
#include <atomic>
#include <bit>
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

  // The multiset in an ordinary block, for a state that leaves its run (made under
  // `memory::OutsideRun`). A list of the search space that an array of the run refers to without
  // counting is copied once for all the multisets copied with `copies`, which share that copy
  // (the space may go before the states that leave); lists the array counts are shared.
  ConditionMultiset copied_out(CellCopies& copies) const;

  // Whether the multiset's blocks go with their run's pages unread: it holds none, or its array is
  // a cell for which `cell_of_run` holds (base/core/memory.hpp).
  template <class CellOfRun>
  bool goes_with_run(CellOfRun cell_of_run) const noexcept {
    return !data_ || cell_of_run(data_);
  }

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

// Values computed for a state by caching heuristics, under their names; an absent value records a
// dead end. The names are a fixed set of static texts (`kNames`), so an entry is known by the
// name's slot, a small index, and a heuristic resolves its name to a slot once.
//
// It is the one part of a state that changes after the state is published (through a const
// state, hence `mutable`), so a lock guards it: one bit of the cache's word, held only for one
// lookup, one store or one copy, never around a computation. The word also says which names have
// an entry and which of those hold a number (the others are dead ends). The number of the first
// name that holds one sits beside the word; the numbers of later names, in slot order, in a small
// block of their own. So a state with one number (a search with one heuristic, or several of one
// name) or with dead ends only holds no block; a second number costs a 16-byte block.
//
// That block follows the state's other parts (base/core/memory.hpp): in a run it is a cell of the
// run, which goes with the run's pages unread, when the state belongs to the run (`store`'s
// `of_run`); a state that leaves the run takes an ordinary copy
// (`State::full_clone_outside_run`).
class HeuristicCache {
 public:
  using Slot = std::uint8_t;
  static constexpr std::size_t kSlots = 8;
  // "hff", "hadd" and "hmax", the same without numbers, "hmax_explicit" and "custom".
  static constexpr std::array<std::string_view, kSlots> kNames = {
      "hff", "hadd", "hmax", "hff_no_numbers", "hadd_no_numbers", "hmax_no_numbers", "hmax_explicit", "custom"};
  static constexpr Slot kHmaxExplicit = 6;
  static constexpr Slot kCustom = 7;
  // The slot of a relaxation heuristic of `mode` (0 hff, 1 hadd, 2 hmax), with or without numbers.
  static constexpr Slot relaxation_slot(std::size_t mode, bool without_numbers) noexcept {
    return static_cast<Slot>(mode + (without_numbers ? 3 : 0));
  }
  // The slot of `name`, which must be one of `kNames` (an internal failure otherwise).
  static Slot slot_of(std::string_view name);

  HeuristicCache() noexcept = default;
  // A copy of `other`'s entries, read under its lock; its block is a cell of the run on this
  // thread, as a copied state's other parts are (an ordinary block outside a run).
  HeuristicCache(const HeuristicCache& other);
  // Moves and assignments are for a state nobody else sees yet.
  HeuristicCache(HeuristicCache&& other) noexcept
      : word_(other.word_.exchange(0, std::memory_order_acq_rel)), first_(other.first_) {}
  HeuristicCache& operator=(HeuristicCache&& other) noexcept;
  HeuristicCache& operator=(const HeuristicCache&) = delete;
  ~HeuristicCache() { drop(block_of(word_.load(std::memory_order_acquire))); }

  // Nothing when the slot has no entry; else its stored value (which may be "no value").
  std::optional<std::optional<double>> lookup(Slot slot) const;
  // Stores `value` under `slot`, replacing an entry that may be there. A block the store makes
  // is a cell of the run on this thread when `of_run` (the state belongs to the run: it holds
  // cells of it, so it does not outlive the run unless copied out), else an ordinary block.
  void store(Slot slot, std::optional<double> value, bool of_run) const;
  // The same by name (one of `kNames`), the block an ordinary one unless the cache itself lies in
  // the run's pages.
  std::optional<std::optional<double>> lookup(std::string_view name) const { return lookup(slot_of(name)); }
  void store(std::string_view name, std::optional<double> value) const {
    store(slot_of(name), value, memory::goes_with_run(this));
  }
  // The number of entries.
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(std::popcount(present_of(word_.load(std::memory_order_acquire))));
  }

  // Whether the cache holds no block (it never held two numbers).
  bool holds_nothing() const noexcept { return block_of(word_.load(std::memory_order_acquire)) == nullptr; }
  // Whether its block is a cell of some run (then a state that outlives the run needs a copy made outside it).
  bool holds_run_cells() const noexcept { return memory::in_run_pages(block_of(word_.load(std::memory_order_acquire))); }
  // Whether its block, if any, is one for which `cell_of_run` holds (base/core/memory.hpp): then it
  // goes with the run's pages unread.
  template <class CellOfRun>
  bool goes_with_run(CellOfRun cell_of_run) const noexcept {
    const double* block = block_of(word_.load(std::memory_order_acquire));
    return !block || cell_of_run(block);
  }

 private:
  // The word: bit 0 the lock; bits 4 to 47 the block's address (16-aligned; null without one);
  // bits 48 to 55 the slots with an entry; bits 56 to 63 those of them that hold a number.
  static constexpr std::uint64_t kLock = 1;
  static constexpr std::uint64_t kBlockBits = 0x0000FFFFFFFFFFF0ull;
  static constexpr unsigned kPresentShift = 48;
  static constexpr unsigned kValuedShift = 56;

  static double* block_of(std::uint64_t word) noexcept { return reinterpret_cast<double*>(word & kBlockBits); }
  static unsigned present_of(std::uint64_t word) noexcept { return static_cast<unsigned>((word >> kPresentShift) & 0xFF); }
  static unsigned valued_of(std::uint64_t word) noexcept { return static_cast<unsigned>(word >> kValuedShift); }
  static std::uint64_t word_of(const double* block, unsigned present, unsigned valued) noexcept {
    return reinterpret_cast<std::uint64_t>(block) | (std::uint64_t{present} << kPresentShift) |
           (std::uint64_t{valued} << kValuedShift);
  }
  // The numbers in a block for the slots `valued` (all but the first): one fewer than the slots.
  static unsigned in_block(unsigned valued) noexcept {
    return valued ? static_cast<unsigned>(std::popcount(valued)) - 1 : 0;
  }
  // The numbers a block holds at least, made when it held `count` (blocks come in 16 bytes).
  static unsigned room_for(unsigned count) noexcept { return (count + 1) & ~1u; }
  // A block for `count` numbers: a cell of the run on this thread when `cell`.
  static double* make_block(unsigned count, bool cell);
  static void drop(double* block) noexcept;

  // Takes the lock; returns the word as it stands (lock bit clear).
  std::uint64_t lock() const noexcept;
  // Publishes `word` and releases the lock.
  void unlock(std::uint64_t word) const noexcept { word_.store(word & ~kLock, std::memory_order_release); }
  // Under the lock: the numbers of the slots `word` says hold one, by slot; and back.
  void read_numbers(std::uint64_t word, double* numbers) const noexcept;
  void write_numbers(unsigned valued, const double* numbers, double* block) const noexcept;

  mutable std::atomic<std::uint64_t> word_{0};
  mutable double first_ = 0.0;  // the number of the first slot that holds one (under the lock)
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
  // holds, and nothing in it needs a release (no boxed number, running-action index or counted
  // durative condition): then the state goes with its run's pages unread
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
    return heuristic_cache.goes_with_run(cell_of_run) && temporal_parts_go_with_run(cell_of_run) &&
           values.go_with_run(cell_of_run) && (path.empty() || cell_of_run(path.get()));
  }
  // Whether the state goes so, whatever its record, values and path: what `RunEnding` lets go of
  // in a pure run (memory::run_pure), where the values and path of every state are the run's.
  bool plain_for_run() const noexcept {
    return heuristic_cache.goes_with_run(memory::goes_with_run) && !values.boxed() &&
           temporal_parts_go_with_run(memory::goes_with_run);
  }
  // Whether the state belongs to the run on this thread: its record, its values or its path are
  // cells of the run. Such a state goes before the run ends or leaves it copied (`full_clone_outside_run`), so
  // what is stored in its cache may be a cell of the run too. A state that holds no cell of the run
  // (a state Python kept from an earlier search, say) may outlive it.
  bool belongs_to_run() const noexcept {
    return memory::goes_with_run(this) || (!path.empty() && memory::goes_with_run(path.get())) ||
           (values.size() != 0 && values.go_with_run(memory::goes_with_run));
  }
  // Stores a heuristic's value in the cache (see `HeuristicCache::store`).
  void cache_value(HeuristicCache::Slot slot, std::optional<double> value) const {
    heuristic_cache.store(slot, value, belongs_to_run());
  }
  // Whether the state may hold a cell of a run: its values, path, network box, running actions
  // or durative conditions are one (a block that is no run's holds none).
  bool may_hold_run_cells() const noexcept {
    return values.holds_run_cells() || memory::in_run_pages(path.get()) || memory::in_run_pages(stn.get()) ||
           todo.holds_run_cells() || heuristic_cache.holds_run_cells() ||
           (!active_conditions.empty() && active_conditions.goes_with_run(memory::in_run_pages));
  }

  // A copy for a successor: shares the values and the path, copies the network's node table,
  // the running actions and the durative conditions; its heuristic cache starts empty.
  State clone_for_child() const;
  // The same copy with the heuristic cache copied too (under the source's lock).
  State full_clone() const;
  // The full copy in ordinary blocks: what the state holds of run cells is copied, the rest
  // shared. It shares the copies `copies` made before and records those it makes, so that states
  // that leave together share their copies as they shared their cells (the states Python holds
  // at a run's end). For a state that may outlive its run.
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
