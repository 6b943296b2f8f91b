/*
 * Keeps queued states in fixed-size slots inside allocated chunks: front_ and back_ mark the used
 * ranges of the first and last chunk, and runs_ counts consecutive slots that share a path tail. A
 * push writes the slot at back_, then joins or starts the back run. A take reads the end slot and
 * its end run before after_taken updates the counts, drops a run whose count reaches zero and
 * frees a chunk once its last slot is gone. If a push throws, it gives back the chunk it opened
 * and destroys the slot it wrote.
 */
#include "base/search/state_queue.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/core/errors.hpp"
#include "base/core/memory.hpp"

namespace quendral {

StateQueue::StateQueue(std::size_t fluents, std::span<const FluentDomain> domains)
    : form_(fluents, domains), slots_per_chunk_(std::max<std::size_t>(1, kSlotChunkBytes / form_.slot_bytes())) {}

StateQueue::~StateQueue() { release(); }

void StateQueue::release() noexcept {
  const memory::RunEnding ending;  // the queue goes at its run's end
  // The slots are read only while states kept whole are left to release (those that go whole
  // with the run's pages are let go unread).
  std::size_t whole = whole_;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    // Only the first chunk starts at front_ and only the last ends at back_; with a single chunk,
    // both bounds apply to it.
    const std::size_t begin = c == 0 ? front_ : 0;
    const std::size_t end = c + 1 == chunks_.size() ? back_ : slots_per_chunk_;
    // Once `whole` reaches 0 the remaining slots are not visited at all; their chunk is released
    // without destroying them.
    for (std::size_t k = begin; k < end && whole > 0; ++k) {
      PackedSlot& held = *slot(chunks_[c], k);
      if (const State* state = PackedForm::whole(held); state && !state->goes_whole_with_run(memory::goes_with_run)) --whole;
      PackedForm::destroy(held);
    }
    memory::release(chunks_[c]);
  }
  chunks_.clear();
  PackedForm::release_tails(runs_, tails_to_drop_, [](const QueuedRun& queued) -> const SlotRun& { return queued.run; });
  runs_.clear();
}

void StateQueue::pop_run(bool front) noexcept {
  const SlotRun& run = end_run(front);
  // The count of held tails is lowered before the run record that held the tail goes.
  if (tail_to_drop(run.tail)) --tails_to_drop_;
  drop_tail(run);
  if (front) {
    runs_.pop_front();
  } else {
    runs_.pop_back();
  }
}

void StateQueue::new_chunk_at_back() {
  auto* chunk = static_cast<std::byte*>(memory::allocate(slots_per_chunk_ * form_.slot_bytes()));
  try {
    chunks_.push_back(chunk);
  } catch (...) {
    memory::release(chunk);
    throw;
  }
  back_ = 0;
}

void StateQueue::drop_back_chunk() noexcept {
  memory::release(chunks_.back());
  chunks_.pop_back();
  // A back chunk is opened only when there were none or the one before was full, so the new back
  // chunk is full and back_ points past its last slot.
  back_ = chunks_.empty() ? 0 : slots_per_chunk_;
}

void StateQueue::push_back(State&& state) { push(std::move(state), nullptr); }

void StateQueue::push_back(State&& state, const PackedParent& parent) { push(std::move(state), &parent); }

void StateQueue::join_run(const SlotKey& key) {
  if (runs_.empty() || runs_.back().run.key() != key) {
    runs_.push_back(QueuedRun{SlotRun::of(key), 0});
    if (hold_tail(runs_.back().run)) ++tails_to_drop_;
  }
  ++runs_.back().count;
}

void StateQueue::push(State&& state, const PackedParent* parent) {
  const bool opened = chunks_.empty() || back_ == slots_per_chunk_;
  if (opened) new_chunk_at_back();
  PackedSlot* put = slot(chunks_.back(), back_);
  bool written = false;
  try {
    SlotKey key;
    form_.put(put, std::move(state), parent, key);
    written = true;
    join_run(key);
  } catch (...) {
    // The queue stays as it was (a state kept whole is lost with the slot).
    if (written) PackedForm::destroy(*put);
    if (opened) drop_back_chunk();
    throw;
  }
  // whole_ is raised only after nothing else in the push can throw, so a failed push leaves it
  // unchanged.
  if (const State* state = PackedForm::whole(*put); state && !state->goes_whole_with_run(memory::goes_with_run)) ++whole_;
  ++back_;
  ++size_;
}

void StateQueue::push_back_words(const std::uint64_t* words, double g, const Path& tail, const PathEntry& last) {
  // The key is made before any chunk is opened, so a throw here leaves nothing to undo.
  const SlotKey key = event_key(tail, g, last);
  const bool opened = chunks_.empty() || back_ == slots_per_chunk_;
  if (opened) new_chunk_at_back();
  try {
    // The run is joined before the slot is written, so a failure here has no slot to destroy.
    join_run(key);
  } catch (...) {
    if (opened) drop_back_chunk();
    throw;
  }
  form_.put_words(slot(chunks_.back(), back_), words, static_cast<std::uint32_t>(last.action.idx));
  ++back_;
  ++size_;
}

void StateQueue::after_taken(bool front) {
  if (!front) {
    // For example, with 4 slots per chunk and back_ at 1, taking the back slot leaves back_ at 0.
    // The emptied chunk is freed and back_ becomes 4, the end of the full chunk before it.
    if (--runs_.back().count == 0) pop_run(false);
    --back_;
    --size_;
    if (size_ == 0) {
      front_ = back_ = 0;
    } else if (back_ == 0) {
      memory::release(chunks_.back());
      chunks_.pop_back();
      back_ = slots_per_chunk_;
    }
    return;
  }
  if (--runs_.front().count == 0) pop_run(true);
  ++front_;
  --size_;
  if (size_ == 0) {
    // Empty: the one chunk left is kept for what comes next.
    front_ = back_ = 0;
  } else if (front_ == slots_per_chunk_) {
    // With 4 slots per chunk, taking the slot at front_ 3 moves front_ to 4. That chunk is freed
    // and the next one starts at slot 0.
    memory::release(chunks_.front());
    chunks_.pop_front();
    front_ = 0;
  }
}

State StateQueue::pop(bool front) {
  PackedSlot& held = end_slot(front);
  const State* kept = PackedForm::whole(held);
  if (kept && !kept->goes_whole_with_run(memory::goes_with_run)) --whole_;
  // The state is taken while its run still holds the tail reference, because after_taken may pop
  // that run and drop the reference.
  State state = form_.take(held, &end_run(front));
  after_taken(front);
  return state;
}

void StateQueue::take(bool front, Taken& out, std::uint64_t* words) {
  PackedSlot& held = end_slot(front);
  const SlotRun& run = end_run(front);
  if (const State* kept = PackedForm::whole(held)) {
    if (!kept->goes_whole_with_run(memory::goes_with_run)) --whole_;
    out.whole.emplace(form_.take(held, nullptr));
  } else {
    // The path is rebuilt (a new reference to the tail) before the queue may drop its own.
    out.path = PackedForm::path(held, run);
    out.g = run.g;
    // out may be reused, so a whole state left from an earlier take is cleared here.
    out.whole.reset();
    std::memcpy(words, PackedForm::codes(held), form_.code_bytes());
    PackedForm::destroy(held);
  }
  after_taken(front);
}

void StateQueue::take_front(Taken& out, std::uint64_t* words) { take(true, out, words); }

void StateQueue::take_back(Taken& out, std::uint64_t* words) { take(false, out, words); }

}  // namespace quendral
