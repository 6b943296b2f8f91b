#include "base/space/search_state.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <new>
#include <utility>

namespace quendral {

// ---------------------------------------------------------------- ConditionMultiset

std::size_t ConditionMultiset::position(std::span<const ExpressionNode> condition) const noexcept {
  if (!data_) return 0;
  const Entries& entries = data_->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const NodeList& held = *entries[i].condition;
    if (held.data() == condition.data() && held.size() == condition.size()) return i;
    if (std::span<const ExpressionNode>(held) == condition) return i;
  }
  return entries.size();
}

namespace {
// An entry that refers to its list without counting (in an array of a run).
bool uncounted(const ConditionMultiset::Entry& entry) noexcept {
  return entry.condition.use_count() == 0;
}
}  // namespace

ConditionMultiset::Data& ConditionMultiset::data() {
  if (!data_) data_ = new (memory::allocate_cell(sizeof(Data))) Data;
  return *data_;
}

void ConditionMultiset::drop(Data* data) noexcept {
  // At its run's end an array of the run goes with the run's pages unread.
  if (!data || memory::let_go(data)) return;
  data->~Data();
  memory::release(data);
}

ConditionMultiset::Data* ConditionMultiset::copy_of(const Data& from) {
  // An array whose entries would take a large block of their own is no cell either: the block
  // would not go with the run's pages.
  const bool counted = from.entries.size() * sizeof(Entry) > memory::detail::kMaxSmall ||
                       std::any_of(from.entries.begin(), from.entries.end(),
                                   [](const Entry& entry) { return !uncounted(entry); });
  return copy_in(from, !counted);
}

ConditionMultiset::Data* ConditionMultiset::copy_in(const Data& from, bool cell) {
  Data* copy = new (cell ? memory::allocate_cell(sizeof(Data)) : memory::allocate(sizeof(Data))) Data;
  try {
    copy->entries = from.entries;
    copy->total = from.total;
    // Outside an array of the current run, an uncounted list becomes a list of the array's own.
    if (!memory::goes_with_run(copy)) {
      for (Entry& entry : copy->entries) {
        if (uncounted(entry)) entry.condition = std::make_shared<const NodeList>(*entry.condition);
      }
    }
  } catch (...) {
    drop(copy);
    throw;
  }
  return copy;
}

namespace {
constexpr char kConditionsKind = 0;  // its address tells the condition arrays apart in `CellCopies`
}  // namespace

ConditionMultiset ConditionMultiset::copied_out(CellCopies& copies) const {
  ConditionMultiset copy;
  if (!data_) return copy;
  copy.data_ = new (memory::allocate(sizeof(Data))) Data;  // dropped with `copy` on a failure below
  Entries& entries = copy.data_->entries;
  entries.reserve(data_->entries.size());
  copy.data_->total = data_->total;
  // The arrays of states copied one after another mostly hold the same lists in the same places:
  // an entry whose list the array copied before holds at its place takes that copy's list.
  CellCopies::Recent& recent = copies.recent(&kConditionsKind, 0);
  const Entries* before = recent.cell ? &static_cast<const Data*>(recent.cell)->entries : nullptr;
  const Entries* before_copy = recent.copy ? &static_cast<const Data*>(recent.copy)->entries : nullptr;
  for (std::size_t k = 0; k < data_->entries.size(); ++k) {
    const Entry& entry = data_->entries[k];
    if (!uncounted(entry)) {
      entries.push_back(entry);
      continue;
    }
    if (before && k < before->size() && (*before)[k].condition.get() == entry.condition.get()) {
      entries.push_back(Entry{(*before_copy)[k].condition, entry.count});
      continue;
    }
    // The books map the space's list to the first copy's entry, which stays where it is while
    // the copies are made (the array was reserved whole, and a copied state is not changed).
    if (const void* done = copies.find(entry.condition.get())) {
      entries.push_back(Entry{*static_cast<const std::shared_ptr<const NodeList>*>(done), entry.count});
    } else {
      entries.push_back(Entry{std::make_shared<const NodeList>(*entry.condition), entry.count});
      copies.add(entry.condition.get(), &entries.back().condition);
    }
  }
  // Only an array that goes with its ending run stays where it is until the last copy is made
  // (a state copied out lets go of its array).
  recent = memory::let_go(data_) ? CellCopies::Recent{data_, copy.data_, 0} : CellCopies::Recent{};
  return copy;
}

void ConditionMultiset::count_references() {
  if (!memory::in_run_pages(data_)) return;
  drop(std::exchange(data_, copy_in(*data_, false)));
}

const ConditionMultiset::Entries& ConditionMultiset::distinct() const noexcept {
  static const Entries kNone;
  return data_ ? data_->entries : kNone;
}

void ConditionMultiset::insert(const NodeList& condition) {
  const std::size_t i = position(condition);
  Data& d = data();
  if (i < d.entries.size()) {
    ++d.entries[i].count;
  } else {
    // A list of the multiset's own: the array counts its references from now on.
    count_references();
    data_->entries.push_back(Entry{std::make_shared<const NodeList>(condition), 1});
  }
  ++data_->total;
}

void ConditionMultiset::insert_shared(const std::shared_ptr<const NodeList>& condition) {
  const std::size_t i = position(*condition);
  Data& d = data();
  if (i < d.entries.size()) {
    ++d.entries[i].count;
  } else if (memory::goes_with_run(data_)) {
    d.entries.push_back(Entry{std::shared_ptr<const NodeList>(std::shared_ptr<const NodeList>(), condition.get()), 1});
    // Entries grown past a cell's size take a large block, which does not go with the run.
    if (!memory::goes_with_run(d.entries.data())) count_references();
  } else {
    count_references();  // an array of another run's cells
    data_->entries.push_back(Entry{condition, 1});
  }
  ++data_->total;
}

bool ConditionMultiset::remove(std::span<const ExpressionNode> condition) {
  if (!data_) return false;
  const std::size_t i = position(condition);
  Entries& entries = data_->entries;
  if (i == entries.size()) return false;
  if (--entries[i].count == 0) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  if (--data_->total == 0) drop(std::exchange(data_, nullptr));
  return true;
}

std::uint64_t ConditionMultiset::count(std::span<const ExpressionNode> condition) const {
  if (!data_) return 0;
  const std::size_t i = position(condition);
  return i == data_->entries.size() ? 0 : data_->entries[i].count;
}

// ---------------------------------------------------------------- HeuristicCache

HeuristicCache::Slot HeuristicCache::slot_of(std::string_view name) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (kNames[i] == name) return static_cast<Slot>(i);
  }
  internal_failure("no heuristic is named \"" + std::string(name) + "\"");
}

double* HeuristicCache::make_block(unsigned count, bool cell) {
  const std::size_t bytes = room_for(count) * sizeof(double);
  void* block = cell ? memory::allocate_cell(bytes) : memory::allocate(bytes);
  // A run without pages of its own gives ordinary blocks: its states no longer go unread.
  if (cell && !memory::goes_with_run(block)) memory::mark_run_impure();
  QUENDRAL_CHECK((reinterpret_cast<std::uint64_t>(block) & ~kBlockBits) == 0,
                 "a heuristic cache's block lies beyond the addresses its word holds");
  return static_cast<double*>(block);
}

void HeuristicCache::drop(double* block) noexcept {
  // At its run's end a cell of the run goes with the run's pages unread.
  if (!block || memory::let_go(block)) return;
  memory::release(block);
}

std::uint64_t HeuristicCache::lock() const noexcept {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if (!(word & kLock)) {
      if (word_.compare_exchange_weak(word, word | kLock, std::memory_order_acquire, std::memory_order_relaxed)) {
        return word;
      }
      continue;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    word = word_.load(std::memory_order_relaxed);
  }
}

void HeuristicCache::read_numbers(std::uint64_t word, double* numbers) const noexcept {
  const unsigned valued = valued_of(word);
  if (!valued) return;
  numbers[std::countr_zero(valued)] = first_;
  const double* block = block_of(word);
  std::size_t k = 0;
  for (unsigned rest = valued & (valued - 1); rest; rest &= rest - 1) numbers[std::countr_zero(rest)] = block[k++];
}

void HeuristicCache::write_numbers(unsigned valued, const double* numbers, double* block) const noexcept {
  if (!valued) return;
  first_ = numbers[std::countr_zero(valued)];
  std::size_t k = 0;
  for (unsigned rest = valued & (valued - 1); rest; rest &= rest - 1) block[k++] = numbers[std::countr_zero(rest)];
}

HeuristicCache::HeuristicCache(const HeuristicCache& other) {
  if (other.word_.load(std::memory_order_acquire) == 0) return;
  double numbers[kSlots];
  const std::uint64_t word = other.lock();
  other.read_numbers(word, numbers);
  other.unlock(word);
  const unsigned valued = valued_of(word);
  double* block = in_block(valued) > 0 ? make_block(in_block(valued), true) : nullptr;
  write_numbers(valued, numbers, block);
  word_.store(word_of(block, present_of(word), valued), std::memory_order_release);
}

HeuristicCache& HeuristicCache::operator=(HeuristicCache&& other) noexcept {
  if (this != &other) {
    first_ = other.first_;
    drop(block_of(word_.exchange(other.word_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel)));
  }
  return *this;
}

std::optional<std::optional<double>> HeuristicCache::lookup(Slot slot) const {
  const unsigned bit = 1u << slot;
  // Entries are never removed: one seen missing, or a dead end, needs no lock.
  const std::uint64_t seen = word_.load(std::memory_order_acquire);
  if (!(present_of(seen) & bit)) return std::nullopt;
  if (!(valued_of(seen) & bit)) return std::optional<double>();
  const std::uint64_t word = lock();
  const unsigned valued = valued_of(word);
  std::optional<std::optional<double>> found(std::in_place);  // a dead end, unless it holds a number
  if (valued & bit) {
    const unsigned first = valued & (0u - valued);
    found->emplace(bit == first ? first_ : block_of(word)[std::popcount(valued & ~first & (bit - 1))]);
  }
  unlock(word);
  return found;
}

void HeuristicCache::store(Slot slot, std::optional<double> value, bool of_run) const {
  QUENDRAL_CHECK(slot < kSlots, "heuristic cache slot " + std::to_string(slot) + " is beyond the names");
  const unsigned bit = 1u << slot;
  double* fresh = nullptr;  // a larger block, made without the lock
  unsigned fresh_room = 0;
  for (;;) {
    const std::uint64_t word = lock();
    double numbers[kSlots];
    read_numbers(word, numbers);
    double* block = block_of(word);
    const unsigned valued = value ? valued_of(word) | bit : valued_of(word) & ~bit;
    if (value) numbers[slot] = *value;
    const unsigned needed = in_block(valued);
    if (needed <= (block ? room_for(in_block(valued_of(word))) : 0)) {
      write_numbers(valued, numbers, block);
      unlock(word_of(block, present_of(word) | bit, valued));
      drop(fresh);
      return;
    }
    if (fresh && needed <= fresh_room) {
      write_numbers(valued, numbers, fresh);
      unlock(word_of(fresh, present_of(word) | bit, valued));
      drop(block);
      return;
    }
    // The block must grow: made without the lock (it may throw), after which the store starts
    // over, as the entries may have changed meanwhile.
    unlock(word);
    drop(std::exchange(fresh, nullptr));
    fresh_room = room_for(needed);
    fresh = make_block(fresh_room, of_run);
  }
}

// ---------------------------------------------------------------- State

State::State(const State& other, bool with_cache)
    : values(other.values),
      stn(other.stn),
      todo(other.todo),
      active_conditions(other.active_conditions),
      g(other.g),
      path(other.path),
      heuristic_cache(with_cache ? HeuristicCache(other.heuristic_cache) : HeuristicCache()) {}

State State::clone_for_child() const { return State(*this, false); }

State State::full_clone() const { return State(*this, true); }

State::State(const State& other, CellCopies& copies)
    : values(other.values.outside_run(copies)),
      stn(other.stn ? NetworkBox(std::optional<DeltaSTN<double>>(other.stn->copied_out(copies))) : NetworkBox()),
      todo(other.todo),
      active_conditions(other.active_conditions.copied_out(copies)),
      g(other.g),
      path(path_outside_run(other.path, copies)),
      heuristic_cache(other.heuristic_cache) {}

State State::full_clone_outside_run(CellCopies& copies) const {
  const memory::OutsideRun outside;
  return State(*this, copies);
}

bool State::eq(const State& other) const noexcept {
  if (stn || other.stn) return false;
  return values == other.values;
}

}  // namespace quendral
