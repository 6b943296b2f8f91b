#include "base/space/search_state.hpp"

#include <algorithm>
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

void ConditionMultiset::count_references() {
  if (!memory::in_run_pages(data_)) return;
  drop(std::exchange(data_, copy_in(*data_, false)));
}

ConditionMultiset ConditionMultiset::outside_run() const {
  const memory::OutsideRun outside;
  return *this;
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

HeuristicCache::HeuristicCache(const HeuristicCache& other) {
  Table* from = other.table_.load(std::memory_order_acquire);
  if (!from) return;
  auto copy = std::make_unique<Table>();
  {
    std::lock_guard<std::mutex> lock(from->mutex);
    if (from->entries.empty()) return;
    copy->entries = from->entries;
  }
  table_.store(copy.release(), std::memory_order_release);
}

HeuristicCache::Table& HeuristicCache::table_for_store() const {
  Table* table = table_.load(std::memory_order_acquire);
  if (table) return *table;
  // A state with a cached value no longer goes whole with its run's pages (memory.hpp).
  memory::mark_run_impure();
  auto fresh = std::make_unique<Table>();
  // On failure `table` receives the table another thread installed first.
  if (table_.compare_exchange_strong(table, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *table;
}

std::optional<std::optional<double>> HeuristicCache::lookup(std::string_view heuristic) const {
  Table* table = table_.load(std::memory_order_acquire);
  if (!table) return std::nullopt;
  std::lock_guard<std::mutex> lock(table->mutex);
  auto it = table->entries.find(heuristic);
  if (it == table->entries.end()) return std::nullopt;
  return it->second;
}

void HeuristicCache::store(std::string_view heuristic, std::optional<double> value) const {
  Table& table = table_for_store();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(heuristic);
  if (it != table.entries.end()) {
    it->second = value;
  } else {
    table.entries.emplace(std::string(heuristic), value);
  }
}

std::size_t HeuristicCache::size() const {
  Table* table = table_.load(std::memory_order_acquire);
  if (!table) return 0;
  std::lock_guard<std::mutex> lock(table->mutex);
  return table->entries.size();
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

void State::leave_run() {
  CellCopies copies;
  leave_run(copies);
}

void State::leave_run(CellCopies& copies) {
  Path path_copy;
  StateValues values_copy;
  NetworkBox network_copy;
  Todo todo_copy;
  ConditionMultiset conditions_copy;
  {
    const memory::OutsideRun outside;
    path_copy = path_outside_run(path, copies);
    values_copy = values.outside_run(copies);
    if (stn) network_copy.emplace(stn->copied_out(copies));
    todo_copy = todo;
    conditions_copy = active_conditions;
  }
  // What the state held of the run goes back to the run.
  path = std::move(path_copy);
  values = std::move(values_copy);
  stn = std::move(network_copy);
  todo = std::move(todo_copy);
  active_conditions = std::move(conditions_copy);
}

State State::full_clone() const { return State(*this, true); }

State::State(const State& other, CellCopies& copies)
    : values(other.values.outside_run(copies)),
      stn(other.stn ? NetworkBox(std::optional<DeltaSTN<double>>(other.stn->copied_out(copies))) : NetworkBox()),
      todo(other.todo),
      active_conditions(other.active_conditions),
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
