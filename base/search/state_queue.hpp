// The open list of the tree searches: a queue of states, taken from the front (breadth-first)
// or from the back (depth-first).
//
// A tree search holds every state it has generated and not yet taken, millions of them, most of
// which it never takes before it ends; kept whole, each costs its state record, a value leaf and
// its path cell, and the run spends much of its time faulting in fresh pages. So the queue keeps
// its states in packed form (packed_states.hpp), in slots that sit in chunks of about 256 KiB
// which go back to the allocator as the queue moves past them. The path tails of the queued
// states are held beside the slots, one reference per run of states with the same tail
// (siblings are queued one after another), so a queue that ends drops one reference per run and
// reads no slot (unless it holds a state kept whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "base/search/packed_states.hpp"
#include "base/space/search_state.hpp"

namespace quendral {

class StateQueue {
 public:
  // A queue for the states of a task of `fluents` values whose fluents have `domains`
  // (packed_states.hpp; none given: all open).
  explicit StateQueue(std::size_t fluents, std::span<const FluentDomain> domains = {});
  StateQueue(const StateQueue&) = delete;
  StateQueue& operator=(const StateQueue&) = delete;
  ~StateQueue();

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push_back(State&& state);
  // The same for a child of the state `parent` was prepared from (`prepare_parent`).
  void push_back(State&& state, const PackedParent& parent);
  // Prepares the queue's parent record for the children of `state`, which it returns; valid
  // until the next call, while `state` lives unchanged.
  const PackedParent& prepare_parent(const State& state) {
    form_.prepare_parent(state, parent_);
    return parent_;
  }
  // The oldest (front) or the newest (back) state, taken out; the queue must not be empty.
  State pop_front() { return pop(true); }
  State pop_back() { return pop(false); }

  // The same without rebuilding a packed state, for a search that reads states as value codes:
  // its words are copied into `words` (`form().code_bytes()` bytes), and `whole` stays empty; a
  // state kept whole is taken out into `whole` instead.
  struct Taken {
    double g = 0.0;
    Path path;
    std::optional<State> whole;
  };
  void take_front(Taken& out, std::uint64_t* words);
  void take_back(Taken& out, std::uint64_t* words);
  // Queues a packed state given as its words, g and path: `last` over `tail`, which the caller
  // holds until the call returns.
  void push_back_words(const std::uint64_t* words, double g, const Path& tail, const PathEntry& last);
  const PackedForm& form() const noexcept { return form_; }

  // The bits the values of a state take in a slot, for tests.
  std::size_t code_bits() const noexcept { return form_.code_bits(); }

 private:
  PackedSlot* slot(std::byte* chunk, std::size_t k) const noexcept {
    return reinterpret_cast<PackedSlot*>(chunk + k * form_.slot_bytes());
  }
  void new_chunk_at_back();
  void push(State&& state, const PackedParent* parent);
  // The slot and the run at the front or the back.
  PackedSlot& end_slot(bool front) const noexcept {
    return front ? *slot(chunks_.front(), front_) : *slot(chunks_.back(), back_ - 1);
  }
  const SlotRun& end_run(bool front) const noexcept { return front ? runs_.front().run : runs_.back().run; }
  State pop(bool front);
  // Takes the slot at the front or the back out (the queue's books kept as `pop` keeps them).
  void take(bool front, Taken& out, std::uint64_t* words);
  // The books after the slot at the front or the back was taken out: its run, the counts, and
  // the chunk it leaves empty.
  void after_taken(bool front);
  // Gives back the chunk just opened at the back for a push that failed.
  void drop_back_chunk() noexcept;
  // The run of `count` queued states in a row (slots and runs are in the same order, so the
  // front slot is of the front run and the back slot of the back one). States kept whole join
  // runs of the empty key, which nobody reads.
  struct QueuedRun {
    SlotRun run;
    std::uint64_t count;
  };
  // The slot just written at the back joins the back run, or starts one of `key`.
  void join_run(const SlotKey& key);

  // Releases the queued states and the tail references of the runs.
  void release() noexcept;
  // The run record at the front or the back goes, with the tail reference it held.
  void pop_run(bool front) noexcept;

  PackedForm form_;
  std::size_t slots_per_chunk_;
  // Front to back; the front chunk's slots in use are [front_, its end), the back chunk's
  // [0, back_) (with one chunk, [front_, back_)).
  BlockDeque<std::byte*> chunks_;
  std::size_t front_ = 0;
  std::size_t back_ = 0;
  std::size_t size_ = 0;
  BlockDeque<QueuedRun> runs_;  // front to back, as the slots
  std::size_t whole_ = 0;      // queued states kept whole that are to be released (`goes_whole_with_run`)
  std::size_t tails_to_drop_ = 0;  // runs whose tail reference is to be dropped (`hold_tail`)
  PackedParent parent_;
};

}  // namespace quendral
