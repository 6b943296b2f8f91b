// The states a best-first search has seen, in packed form (packed_states.hpp), each under a
// 32-bit id, with the duplicate test on them.
//
// Weighted A* of a task without durative actions keeps every state it generates (the duplicate
// test needs them all) and expands a few of them; kept whole and shared, each cost its state
// record, its reference count, a value leaf and its path cell, and the test read a state and its
// leaf per probe. Here a state costs one slot (g, last event, packed codes) in chunks of about
// 256 KiB, plus a share of one reference per run of siblings to their parent's path,
// the open list holds ids, and the duplicate test is an open-addressing table of 8-byte entries
// (32 bits of the state's hash and its id) that reads a slot only when the hash bits agree.
// States are equal as `State` equality says (equal values; no state here carries a network).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/search/packed_states.hpp"
#include "base/space/search_state.hpp"

namespace quendral {

class StateRegistry {
 public:
  using Id = std::uint32_t;

  // A registry for the states of a task of `fluents` values whose fluents have `domains`
  // (packed_states.hpp; none given: all open).
  explicit StateRegistry(std::size_t fluents, std::span<const FluentDomain> domains = {});
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  // Releases the states in the order they were registered.
  ~StateRegistry();

  // Registers a copy of `state` unless an equal state is registered: the new id (ids count up
  // from 0), or nothing when an equal state was there.
  std::optional<Id> insert(const State& state);
  // The same for a packed state given as its words (`form().code_bytes()` bytes), g and path
  // (`last` over `tail`, which the caller holds until the call returns).
  std::optional<Id> insert_words(const std::uint64_t* words, double g, const Path& tail, const PathEntry& last) {
    return insert_words(words, tag_of_words(words), g, tail, last);
  }
  // The same with the words' tag worked out before (`tag_of_words`): a caller that has several
  // states to insert works out their tags and asks for their table entries (`prefetch`) first,
  // so that the memory misses of the inserts overlap.
  std::optional<Id> insert_words(const std::uint64_t* words, std::uint32_t tag, double g, const Path& tail,
                                 const PathEntry& last);
  std::uint32_t tag_of_words(const std::uint64_t* words) const noexcept;
  void prefetch(std::uint32_t tag) const noexcept { __builtin_prefetch(&table_[home(tag)]); }
  // The state registered under `id`, rebuilt.
  State get(Id id) const;
  // The state registered under `id` as its words (copied into `words`), g and path; false, and
  // nothing written, when it is kept whole (`get` gives it).
  bool words_of(Id id, std::uint64_t* words, double& g, Path& path) const;
  std::size_t size() const noexcept { return size_; }
  const PackedForm& form() const noexcept { return form_; }

 private:
  PackedSlot& slot(Id id) const noexcept {
    return *reinterpret_cast<PackedSlot*>(chunks_[id >> chunk_bits_] + (id & chunk_mask_) * form_.slot_bytes());
  }
  // Whether the registered `slot` holds a state equal to `state`, whose packed values are in
  // `probe_` when `packed`.
  bool equal(const PackedSlot& slot, const State& state, bool packed) const;
  // Whether the registered `slot` holds the state of packed values `words`.
  bool equal_words(const PackedSlot& slot, const std::uint64_t* words) const;
  // The hash the table files a state under: of its packed values when they pack, so that a
  // state given as words is found as the same state given whole; else of its values.
  std::uint64_t hash_words(const std::uint64_t* words) const noexcept;
  // The table entry of the state of `hash` that `same(slot)` says is equal to the one at hand,
  // or, when there is none, the free entry it would take (second: false).
  template <class Same>
  std::pair<std::size_t, bool> find(std::uint32_t tag, Same same) const;
  // The slot of the next id, its chunk made when it is the first of one.
  void* next_place();
  // The packed slot just written joins the last run, or starts one of `key`.
  void join_run(PackedSlot& put, const SlotKey& key);
  // Files the slot just written at the next id under `tag` at table entry `at`.
  Id file(std::uint32_t tag, std::size_t at);
  std::size_t home(std::uint32_t tag) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> (64 - table_bits_));
  }
  void grow_table();
  // Releases the states and the tail references of the runs.
  void release() noexcept;

  PackedForm form_;
  std::size_t whole_ = 0;     // states kept whole
  BlockVector<SlotRun> runs_;  // the runs of the packed slots, in id order
  std::size_t tails_to_drop_ = 0;  // runs whose tail reference is to be dropped (`hold_tail`)
  unsigned chunk_bits_;
  std::size_t chunk_mask_;
  BlockVector<std::byte*> chunks_;
  std::size_t size_ = 0;
  // (32 hash bits << 32) | (id + 1), 0 for a free entry; 2^table_bits_ entries.
  BlockVector<std::uint64_t> table_;
  unsigned table_bits_;
  std::byte* probe() const noexcept { return reinterpret_cast<std::byte*>(probe_.data()); }
  mutable std::vector<std::uint64_t> probe_;  // the packed codes of the state being inserted
  mutable std::vector<std::uint64_t> held_;   // the packed values of a state kept whole
};

}  // namespace quendral
