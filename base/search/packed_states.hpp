// States in packed form, for the containers that hold a search's states by the million.
//
// A state that holds nothing but its values, g and path (no network, nothing running, no
// durative condition, nothing cached, every value a Boolean or an object: every state of a
// classical task) is kept as its g, its path and its values, each value in the fewest bits its
// fluent needs; it is rebuilt, equal in everything a search reads, when it is needed again.
// Where the task says which values a fluent can take (`fluent_domains`: the initial value and
// the constant values the effects assign), its values are numbered in that set (when the
// fluent's table, as long as the span of its codes, is small enough), else offset from its
// smallest code; a fluent whose values are not known (an effect that computes its value) takes
// the bits of every code handed out when the form was chosen (a later code, beyond them, makes
// the state whole). The
// bits of all fluents follow one another in 64-bit words. Its path is kept as its last event and
// the path before it, its parent's, whose cell the slot reaches without holding it: what
// siblings share (that tail, g, and their last event's position and instance number) is one
// record of the container, a `SlotRun`, for each run of slots that share it (siblings arrive one
// after another), which holds the one reference to the tail; a slot keeps only its last event's
// action and the number of its run. So a state that is never rebuilt, as most are not, costs
// neither a cell nor a count change of its own, and its slot is 8 bytes and its words. Any other
// state, or one with a value its fluent's coding does not hold (or its last event's action or
// position at 2^32 − 1 or more), is kept whole. Every slot of one form has the same size.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/space/classical_form.hpp"
#include "base/space/search_state.hpp"

namespace quendral {

// The size of the blocks the containers of slots take from the allocator.
inline constexpr std::size_t kSlotChunkBytes = std::size_t{256} << 10;

// The containers' own books (run records, chunk lists, tables) come from the engine's blocks, so
// that they go back to the system with the run's pages (base/core/memory.hpp). A deque's blocks,
// made and freed in the run that owns the container, are cells of it, let go at its end.
template <class T>
using BlockVector = std::vector<T, memory::Allocator<T>>;
template <class T>
using BlockDeque = std::deque<T, memory::RunBooksAllocator<T>>;

struct PackedSlot {
  // In a registry, the number of the slot's run (unused when the state is kept whole).
  std::uint32_t run;
  // The last event's action idx, or kWhole: the state is kept whole, and its first word holds
  // the address of the state's record.
  std::uint32_t action;

  static constexpr std::uint32_t kWhole = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNoEvent = 0xFFFFFFFFu;  // a run's position for the empty path
};

// What the slots of one run share: the path before the last event (null: the empty path, and
// then the position is kNoEvent), g, and the last event's position and instance number.
struct SlotKey {
  const PersistentList<PathEntry>* tail = nullptr;
  double g = 0.0;
  std::uint32_t pos = PackedSlot::kNoEvent;
  std::uint32_t instance = 0;
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

// The key of a state given as its last event `last` over `tail`, with `g` (the event's action and
// position must be below kWhole and kNoEvent, an internal failure otherwise).
SlotKey event_key(const Path& tail, double g, const PathEntry& last);

// A run's record in its container: the key. The record is plain, so that a container of millions
// of them goes without a walk; the container holds a reference to the tail through it, taken by
// `hold_tail` once the record is in place and dropped by `drop_tail`.
struct SlotRun {
  const PersistentList<PathEntry>* tail = nullptr;
  double g = 0.0;
  std::uint32_t pos = PackedSlot::kNoEvent;
  std::uint32_t instance = 0;

  SlotKey key() const noexcept { return SlotKey{tail, g, pos, instance}; }
  static SlotRun of(const SlotKey& key) noexcept { return SlotRun{key.tail, key.g, key.pos, key.instance}; }
};

// Whether the reference a container holds to `tail` must be dropped when it goes: not when the
// cell goes with the run (memory.hpp), nor for the empty path.
inline bool tail_to_drop(const PersistentList<PathEntry>* tail) noexcept {
  return tail && !memory::goes_with_run(tail);
}
// Takes the container's reference to the tail of `run`; true when it is one to drop (the
// containers count those, and walk their records at the end only when there are any).
inline bool hold_tail(const SlotRun& run) noexcept {
  (void)Path::share(run.tail).leak();
  return tail_to_drop(run.tail);
}
inline void drop_tail(const SlotRun& run) noexcept { (void)Path::adopt(run.tail); }

// The value codes one fluent can have, sorted and distinct; `open` when they are not known.
struct FluentDomain {
  bool open = true;
  std::vector<std::uint32_t> codes;
};

// The domains of the fluents of a task with `events`, whose root is `root`: a fluent's initial
// code and the codes of the constant Boolean and object values its effects assign; open for a
// fluent whose initial value is a number or that an effect gives a computed value.
std::vector<FluentDomain> fluent_domains(const EventsTable& events, const State& root);

// The same for the states of `space`, whose root is `root` (all open for a space that does not
// list its events).
template <class S>
std::vector<FluentDomain> space_fluent_domains(const S& space, const State& root) {
  if constexpr (requires { { space.events() } -> std::convertible_to<const EventsTable&>; }) {
    return fluent_domains(space.events(), root);
  } else {
    return {};
  }
}

// A state whose children are being packed (`PackedForm::prepare_parent`): its packed words and
// its codes, so that a child is packed as its parent's words with the values it changed
// rewritten.
struct PackedParent {
  bool packed = false;
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> codes;
  std::vector<const std::uint32_t*> runs;  // the parent's leaves, which a child may share
};

class PackedForm {
 public:
  // The form for the states of a task of `fluents` values whose fluents have `domains` (one per
  // fluent; none given: all open), with the codes handed out so far.
  explicit PackedForm(std::size_t fluents, std::span<const FluentDomain> domains = {});

  std::size_t fluents() const noexcept { return fluents_; }
  // The bits of all values, and the bytes of one slot (a multiple of the head's alignment).
  std::size_t code_bits() const noexcept { return bits_; }
  std::size_t slot_bytes() const noexcept { return slot_bytes_; }

  // Writes `state` into the free slot at `at`, packed when it can be, else whole (moved there);
  // with `parent` (prepared from the state's parent), packed from the parent's words. True when
  // packed: `key` is then the slot's run key, whose tail the caller holds (it is alive as long
  // as `state` is), and the caller sets the slot's `run`.
  bool put(void* at, State&& state, const PackedParent* parent, SlotKey& key) const;
  // Writes a copy of a state that does not pack (`pack` said so) into the free slot at `at`.
  void put_whole_copy(void* at, const State& state) const;
  // Writes a state that packed into `codes` (by `pack`) into the free slot at `at`; `key` as
  // for `put`.
  void put_packed(void* at, const State& state, const std::byte* codes, SlotKey& key) const;
  // The state of `slot`, rebuilt with its `run` (or a copy of the whole one, whose run is not
  // read); the slot is unchanged.
  State get(const PackedSlot& slot, const SlotRun* run) const;
  // The state of `slot`, taken out; the slot is left destroyed.
  State take(PackedSlot& slot, const SlotRun* run) const;
  static void destroy(PackedSlot& slot) noexcept;
  // The state a slot keeps whole, or null when it is packed.
  static State* whole(const PackedSlot& slot) noexcept {
    if (slot.action != PackedSlot::kWhole) return nullptr;
    State* state;
    std::memcpy(&state, codes(slot), sizeof state);
    return state;
  }

  // Packs the codes of `state` into `out` (`code_bytes()` bytes, 8-aligned); false when the
  // state cannot be packed (`out` may then be partly written).
  bool pack(const State& state, std::byte* out) const noexcept;
  // The same for values alone: false when they are not all coded, are not `fluents()` or hold a
  // code their fluent's coding does not. Equal values pack into equal words, unequal ones into
  // unequal words.
  bool pack_values(const StateValues& values, std::byte* out) const noexcept;
  // Prepares `parent` for packing the children of `state`.
  void prepare_parent(const State& state, PackedParent& parent) const;
  // `pack` of `state`, a child of the state `parent` was prepared from, with the same result:
  // the parent's words, with the values the child does not share with it rewritten.
  bool pack_child(const State& state, const PackedParent& parent, std::byte* out) const noexcept;
  // The codes a search reads states by (the space's classical form, classical_form.hpp):
  // `decode` writes the `fluents()` codes of packed `words` into `codes`; `child_words` makes a
  // child's words from its parent's; `put_words` writes a packed state given as its words and
  // its last event's action (below kWhole; the rest of its path and g are its run's) into the
  // free slot at `at`.
  void decode(const std::byte* words, std::uint32_t* codes) const noexcept;
  // The packed words of the child for relevant position `position` of `form`: `child` is the
  // parent's `words` with the position's writes applied, each value read in the parent's
  // `codes`. False when a code does not fit its coding (the child is then to be kept whole).
  bool child_words(const ClassicalForm& form, std::size_t position, const std::uint32_t* codes,
                   const std::uint64_t* words, std::uint64_t* child) const noexcept;
  void put_words(void* at, const std::uint64_t* words, std::uint32_t action) const noexcept;
  // The path of a packed slot of `run`, as `get` rebuilds it: its last event over a new
  // reference to the run's tail.
  static Path path(const PackedSlot& slot, const SlotRun& run);
  // Whether a state holds nothing but its values, g and path (no network, nothing running, no
  // durative condition, nothing cached, its last event's action and position below kWhole and
  // kNoEvent): then it packs exactly when its values do.
  static bool packable_apart_from_values(const State& state) noexcept;
  // Drops the tail references a container holds to drop (`to_drop` of them), `run_of(item)`
  // being each item's record, front to back: none is read when there are none (the run's own
  // cells go with its pages). Their cells are scattered, so each is asked for a few items ahead
  // and the misses overlap.
  template <class Items, class RunOf>
  static void release_tails(const Items& items, std::size_t to_drop, RunOf run_of) noexcept {
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < items.size() && to_drop > 0; ++i) {
      const SlotRun& run = run_of(items[i]);
      if (!tail_to_drop(run.tail)) continue;
      if (i + kAhead < items.size()) __builtin_prefetch(run_of(items[i + kAhead]).tail, 1);
      drop_tail(run);
      --to_drop;
    }
  }
  // The words after a slot's head (at least one, which holds the record of a whole state).
  static const std::byte* codes(const PackedSlot& slot) noexcept { return reinterpret_cast<const std::byte*>(&slot + 1); }
  static std::byte* codes(PackedSlot& slot) noexcept { return reinterpret_cast<std::byte*>(&slot + 1); }
  std::size_t code_bytes() const noexcept { return words_ * sizeof(std::uint64_t); }

 private:
  // How one fluent's code becomes its bits: `code - base`, at most `last`, is the value, or, with
  // a `table`, indexes the fluent's numbers in `numbers_` (kNotInDomain: not in its domain).
  struct Coding {
    std::uint32_t base;
    std::uint32_t table;  // kNoTable, or where the fluent's numbers start in `numbers_`
    std::uint32_t last;
    std::uint32_t codes;  // with a table: where the fluent's codes by number start in `codes_`
    std::uint8_t bits;
  };
  static constexpr std::uint32_t kNoTable = 0xFFFFFFFFu;
  static constexpr std::uint16_t kNotInDomain = 0xFFFF;

  StateValues unpack(const std::byte* in) const;
  // The bits of `code` in coding `c` (whose table is in `numbers`); 0, with `misfit` set, when
  // the coding does not hold it.
  static std::uint64_t encode(const Coding& c, const std::uint16_t* numbers, std::uint32_t code, bool& misfit) noexcept;
  // Writes fluent `f`'s `code` into the packed `words`; false when its coding does not hold it.
  bool rewrite(std::uint64_t* words, std::size_t f, std::uint32_t code) const noexcept;

  std::size_t fluents_;
  std::vector<Coding> coding_;
  std::vector<std::uint32_t> offset_;  // by fluent: where its bits start
  std::vector<std::uint16_t> numbers_;  // by fluent, then code - base: its number, or kNotInDomain
  std::vector<std::uint32_t> codes_;    // by fluent, then number: its code
  std::size_t bits_ = 0;
  std::size_t words_ = 0;
  std::size_t slot_bytes_;
  mutable std::vector<std::uint32_t> scratch_;  // the codes of the state being rebuilt
};

}  // namespace quendral
