/*
 * Registers states in id order in power-of-two chunks of slots, and finds duplicates through an
 * open-addressing table. Each table entry holds a 32-bit tag of the state's hash and its id plus
 * one. insert and insert_words probe from the tag's home entry and compare a slot only when the
 * tags match. A new state takes the next slot, joins the last run when its key equals that run's,
 * and is filed at the free entry the probe stopped at. The table doubles before it passes three
 * quarters full.
 */
#include "base/search/state_registry.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "base/core/errors.hpp"
#include "base/core/hashing.hpp"
#include "base/core/memory.hpp"

namespace quendral {

namespace {
constexpr unsigned kInitialTableBits = 10;
}  // namespace

StateRegistry::StateRegistry(std::size_t fluents, std::span<const FluentDomain> domains)
    : form_(fluents, domains),
      table_(std::size_t{1} << kInitialTableBits, 0),
      table_bits_(kInitialTableBits),
      probe_(form_.code_bytes() / sizeof(std::uint64_t) + 1),
      held_(probe_.size()) {
  chunk_bits_ = 0;
  while ((form_.slot_bytes() << (chunk_bits_ + 1)) <= kSlotChunkBytes) ++chunk_bits_;
  chunk_mask_ = (std::size_t{1} << chunk_bits_) - 1;
}

StateRegistry::~StateRegistry() { release(); }

void StateRegistry::release() noexcept {
  const memory::RunEnding ending;  // the registry goes at its run's end
  // The slots are read only for the states kept whole.
  std::size_t whole = whole_;
  // Once `whole` reaches 0, the remaining slots are not read; their chunks are simply released.
  for (std::size_t id = 0; id < size_ && whole > 0; ++id) {
    PackedSlot& held = slot(static_cast<Id>(id));
    if (PackedForm::whole(held)) --whole;
    PackedForm::destroy(held);
  }
  for (std::byte* chunk : chunks_) memory::release(chunk);
  chunks_.clear();
  PackedForm::release_tails(runs_, tails_to_drop_, [](const SlotRun& run) -> const SlotRun& { return run; });
  runs_.clear();
}

State StateRegistry::get(Id id) const {
  const PackedSlot& held = slot(id);
  // A slot kept whole has no run, so no run record is passed for it.
  return form_.get(held, PackedForm::whole(held) ? nullptr : &runs_[held.run]);
}

bool StateRegistry::equal(const PackedSlot& registered, const State& state, bool packed) const {
  if (const State* whole = PackedForm::whole(registered)) return whole->eq(state);
  if (packed) return std::memcmp(PackedForm::codes(registered), probe(), form_.code_bytes()) == 0;
  // A state whose values do not pack (a number, a code its fluent's coding does not hold, ...)
  // against a packed one: compared in full rather than assumed unequal.
  return form_.get(registered, &runs_[registered.run]).eq(state);
}

bool StateRegistry::equal_words(const PackedSlot& registered, const std::uint64_t* words) const {
  const State* kept = PackedForm::whole(registered);
  if (!kept) return std::memcmp(PackedForm::codes(registered), words, form_.code_bytes()) == 0;
  const State& whole = *kept;
  // A whole state equals the words only if it carries no network and its values pack into held_,
  // the mutable scratch that lets this const method pack.
  return !whole.stn && form_.pack_values(whole.values, reinterpret_cast<std::byte*>(held_.data())) &&
         std::memcmp(held_.data(), words, form_.code_bytes()) == 0;
}

std::uint64_t StateRegistry::hash_words(const std::uint64_t* words) const noexcept {
  FxHasher h;
  h.write_bytes(words, form_.code_bytes());
  return h.finish();
}

namespace {
// The multiply mixes the hash, and the top 32 bits of the product become the tag.
std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>((hash * 0xFF51AFD7ED558CCDull) >> 32); }
}  // namespace

template <class Same>
std::pair<std::size_t, bool> StateRegistry::find(std::uint32_t tag, Same same) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = home(tag);
  // Entry 0 ends the probe. Because the table is never more than three quarters full, a free entry
  // always exists and the loop ends.
  for (std::uint64_t entry; (entry = table_[at]) != 0; at = (at + 1) & mask) {
    // Stored ids are one more than the slot id, so that 0 can mark a free entry.
    if (static_cast<std::uint32_t>(entry >> 32) == tag && same(slot(static_cast<Id>((entry & 0xFFFFFFFFu) - 1)))) {
      return {at, true};
    }
  }
  return {at, false};
}

void* StateRegistry::next_place() {
  // The id plus one must fit in the low 32 bits of a table entry.
  QUENDRAL_CHECK(size_ < std::numeric_limits<Id>::max() - 1, "a search registered more states than its ids can number");
  // The chunk of the id, made once (it stays when what follows fails: the next insert uses it).
  if (chunks_.size() <= (size_ >> chunk_bits_)) {
    auto* chunk = static_cast<std::byte*>(memory::allocate(form_.slot_bytes() << chunk_bits_));
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      memory::release(chunk);
      throw;
    }
  }
  return chunks_[size_ >> chunk_bits_] + (size_ & chunk_mask_) * form_.slot_bytes();
}

void StateRegistry::join_run(PackedSlot& put, const SlotKey& key) {
  if (runs_.empty() || runs_.back().key() != key) {
    runs_.push_back(SlotRun::of(key));
    if (hold_tail(runs_.back())) ++tails_to_drop_;
  }
  // A slot records only the index of its run, because runs are shared by consecutive slots.
  put.run = static_cast<std::uint32_t>(runs_.size() - 1);
}

StateRegistry::Id StateRegistry::file(std::uint32_t tag, std::size_t at) {
  const auto id = static_cast<Id>(size_);
  table_[at] = (std::uint64_t{tag} << 32) | (std::uint64_t{id} + 1);
  ++size_;
  // At most three quarters full: linear probes stay short.
  if (size_ * 4 > table_.size() * 3) grow_table();
  return id;
}

std::optional<StateRegistry::Id> StateRegistry::insert(const State& state) {
  const bool values_packed = form_.pack_values(state.values, probe());
  // A state whose values pack is hashed by its packed words, like insert_words, so the two kinds
  // of insert find each other; other states use their own hash.
  const std::uint32_t tag = tag_of(values_packed ? hash_words(probe_.data()) : state.hash());
  const auto [at, found] = find(tag, [&](const PackedSlot& registered) { return equal(registered, state, values_packed); });
  if (found) return std::nullopt;
  // The slot is placed only after the duplicate check, so a duplicate uses no room.
  void* place = next_place();
  // A state that cannot be packed in full is stored whole and counted, so release knows which
  // slots to destroy.
  if (values_packed && PackedForm::packable_apart_from_values(state)) {
    SlotKey key;
    form_.put_packed(place, state, probe(), key);
    join_run(*static_cast<PackedSlot*>(place), key);
  } else {
    form_.put_whole_copy(place, state);
    ++whole_;
  }
  return file(tag, at);
}

std::uint32_t StateRegistry::tag_of_words(const std::uint64_t* words) const noexcept { return tag_of(hash_words(words)); }

std::optional<StateRegistry::Id> StateRegistry::insert_words(const std::uint64_t* words, std::uint32_t tag, double g,
                                                             const Path& tail, const PathEntry& last) {
  // The key is made before the table is touched.
  const SlotKey key = event_key(tail, g, last);
  const auto [at, found] = find(tag, [&](const PackedSlot& registered) { return equal_words(registered, words); });
  if (found) return std::nullopt;
  void* place = next_place();
  form_.put_words(place, words, static_cast<std::uint32_t>(last.action.idx));
  join_run(*static_cast<PackedSlot*>(place), key);
  return file(tag, at);
}

bool StateRegistry::words_of(Id id, std::uint64_t* words, double& g, Path& path) const {
  const PackedSlot& held = slot(id);
  if (PackedForm::whole(held)) return false;
  const SlotRun& run = runs_[held.run];
  std::memcpy(words, PackedForm::codes(held), form_.code_bytes());
  g = run.g;
  path = PackedForm::path(held, run);
  return true;
}

void StateRegistry::grow_table() {
  BlockVector<std::uint64_t> old(table_.size() * 2, 0);
  old.swap(table_);
  // The bits are raised before the entries are re-filed, because home reads table_bits_.
  ++table_bits_;
  const std::size_t mask = table_.size() - 1;
  for (const std::uint64_t entry : old) {
    if (entry == 0) continue;
    std::size_t at = home(static_cast<std::uint32_t>(entry >> 32));
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = entry;
  }
}

}  // namespace quendral
