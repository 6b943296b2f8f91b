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

StateQueue::~StateQueue() {
  // A queue of more than one chunk is released on the release thread. Its lists are swapped into
  // a job made empty first, so that should the job not be had, nothing has moved and they are
  // released here.
  struct Remains final : memory::ReleaseJob {
    std::deque<std::byte*> chunks;
    std::deque<QueuedRun> runs;
    std::size_t front, back, whole, per_chunk, slot_bytes;
    void run() noexcept override { release(chunks, runs, front, back, whole, per_chunk, slot_bytes); }
  };
  if (release_thread_pays(chunks_.size())) {
    std::unique_ptr<Remains> remains;
    try {
      remains = std::make_unique<Remains>();
    } catch (...) {
    }
    if (remains) {
      remains->chunks.swap(chunks_);
      remains->runs.swap(runs_);
      remains->front = front_;
      remains->back = back_;
      remains->whole = whole_;
      remains->per_chunk = slots_per_chunk_;
      remains->slot_bytes = form_.slot_bytes();
      memory::release_in_background(std::unique_ptr<memory::ReleaseJob>(std::move(remains)));
      return;
    }
  }
  release(chunks_, runs_, front_, back_, whole_, slots_per_chunk_, form_.slot_bytes());
}

void StateQueue::release(std::deque<std::byte*>& chunks, std::deque<QueuedRun>& runs, std::size_t front,
                         std::size_t back, std::size_t whole, std::size_t per_chunk, std::size_t slot_bytes) noexcept {
  // The slots are read only for the states kept whole.
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::size_t begin = c == 0 ? front : 0;
    const std::size_t end = c + 1 == chunks.size() ? back : per_chunk;
    for (std::size_t k = begin; k < end && whole > 0; ++k) {
      PackedSlot& held = *reinterpret_cast<PackedSlot*>(chunks[c] + k * slot_bytes);
      if (PackedForm::whole(held)) --whole;
      PackedForm::destroy(held);
    }
    memory::release(chunks[c]);
  }
  chunks.clear();
  PackedForm::release_tails(runs, [](QueuedRun& queued) -> Path& { return queued.run.tail; });
  runs.clear();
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
  back_ = chunks_.empty() ? 0 : slots_per_chunk_;
}

void StateQueue::push_back(State&& state) { push(std::move(state), nullptr); }

void StateQueue::push_back(State&& state, const PackedParent& parent) { push(std::move(state), &parent); }

void StateQueue::join_run(const SlotKey& key) {
  if (runs_.empty() || runs_.back().run.key() != key) runs_.push_back(QueuedRun{SlotRun::of(key), 0});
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
  if (PackedForm::whole(*put)) ++whole_;
  ++back_;
  ++size_;
}

void StateQueue::push_back_words(const std::uint64_t* words, double g, const Path& tail, const PathEntry& last) {
  const SlotKey key = event_key(tail, g, last);
  const bool opened = chunks_.empty() || back_ == slots_per_chunk_;
  if (opened) new_chunk_at_back();
  try {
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
    if (--runs_.back().count == 0) runs_.pop_back();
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
  if (--runs_.front().count == 0) runs_.pop_front();
  ++front_;
  --size_;
  if (size_ == 0) {
    // Empty: the one chunk left is kept for what comes next.
    front_ = back_ = 0;
  } else if (front_ == slots_per_chunk_) {
    memory::release(chunks_.front());
    chunks_.pop_front();
    front_ = 0;
  }
}

State StateQueue::pop(bool front) {
  PackedSlot& held = end_slot(front);
  const bool whole = PackedForm::whole(held) != nullptr;
  State state = form_.take(held, &end_run(front));
  if (whole) --whole_;
  after_taken(front);
  return state;
}

void StateQueue::take(bool front, Taken& out, std::uint64_t* words) {
  PackedSlot& held = end_slot(front);
  const SlotRun& run = end_run(front);
  if (PackedForm::whole(held)) {
    out.whole.emplace(form_.take(held, nullptr));
    --whole_;
  } else {
    // The path is rebuilt (a new reference to the tail) before the queue may drop its own.
    out.path = PackedForm::path(held, run);
    out.g = run.g;
    out.whole.reset();
    std::memcpy(words, PackedForm::codes(held), form_.code_bytes());
    PackedForm::destroy(held);
  }
  after_taken(front);
}

void StateQueue::take_front(Taken& out, std::uint64_t* words) { take(true, out, words); }

void StateQueue::take_back(Taken& out, std::uint64_t* words) { take(false, out, words); }

}  // namespace quendral
