#include "base/space/kept_states.hpp"

#include <mutex>
#include <new>
#include <utility>

namespace quendral {

namespace {

std::mutex g_lists_mutex;  // guards every run's list and the runs of the states listed
[[gnu::tls_model("initial-exec")]] thread_local KeptStates* t_innermost = nullptr;
// A mark that tells the threads apart by its address (one per thread).
[[gnu::tls_model("initial-exec")]] thread_local const char t_thread_mark = 0;

// What a lost state is replaced with when there is no memory to copy it out: made before any
// run ends, so that replacing needs none.
const std::shared_ptr<const State>& empty_state() {
  static const std::shared_ptr<const State> empty = std::make_shared<const State>(StateValues());
  return empty;
}

}  // namespace

void KeptState::keep() {
  if (!state_ || !state_->may_hold_run_cells()) return;
  KeptStates* run = t_innermost;
  if (!run) {
    CellCopies copies;
    copy_out(copies);
    return;
  }
  const std::lock_guard<std::mutex> lock(g_lists_mutex);
  prev_ = nullptr;
  next_ = run->first_;
  if (next_) next_->prev_ = this;
  run->first_ = this;
  ++run->listed_;
  thread_ = &t_thread_mark;
  run_.store(run, std::memory_order_release);
}

void KeptState::unlist() noexcept {
  if (!run_.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(g_lists_mutex);
  if (KeptStates* run = run_.load(std::memory_order_relaxed)) unlink_from(run);  // else its run ended meanwhile
}

void KeptState::unlink_from(KeptStates* run) noexcept {
  if (prev_) {
    prev_->next_ = next_;
  } else {
    run->first_ = next_;
  }
  if (next_) next_->prev_ = prev_;
  --run->listed_;
  prev_ = next_ = nullptr;
  run_.store(nullptr, std::memory_order_release);
}

const std::shared_ptr<const State>& KeptState::state_for_use() {
  // The run is not read: another thread's may be ending. The mark was written before it was listed.
  if (run_.load(std::memory_order_acquire) && thread_ != &t_thread_mark) {
    // The other thread's run cannot end while the lock is held here (its end takes it).
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    if (KeptStates* listed = run_.load(std::memory_order_relaxed)) {
      CellCopies copies;
      copy_out(copies);
      unlink_from(listed);
    }
  }
  if (lost_) throw std::bad_alloc();
  return state_;
}

void KeptState::copy_out(CellCopies& copies) noexcept {
  try {
    std::shared_ptr<const State> copy = std::make_shared<const State>(state_->full_clone_outside_run(copies));
    state_ = std::move(copy);  // the run's state goes back to the run
  } catch (const std::bad_alloc&) {
    // What the failed copy made is gone with it, and may be in the books: later states copy
    // afresh, sharing nothing with the copies made before.
    copies.clear();
    state_ = empty_state();
    lost_ = true;
  }
}

KeptStates::KeptStates() noexcept : outer_(t_innermost) {
  try {
    empty_state();
  } catch (const std::bad_alloc&) {
    // Made at a later end, then.
  }
  t_innermost = this;
}

KeptStates::~KeptStates() {
  t_innermost = outer_;
  const std::lock_guard<std::mutex> lock(g_lists_mutex);
  if (!first_) return;
  // One `CellCopies` for all: a cell several states share is copied once. The cells a replaced
  // state lets go of are not made again before the last copy (nothing is made in the run
  // meanwhile), so the books of copies stay true.
  CellCopies copies;
  copies.reserve(listed_ * 8);  // a few cells of its own a state, as a rule
  // What a state held of this run's cells goes with the run's pages, unread, once it is copied.
  const memory::RunEnding ending;
  for (KeptState* kept = first_; kept; kept = kept->next_) kept->copy_out(copies);
  KeptState* kept = std::exchange(first_, nullptr);
  while (kept) {
    KeptState* next = std::exchange(kept->next_, nullptr);
    kept->prev_ = nullptr;
    kept->run_.store(nullptr, std::memory_order_release);
    kept = next;
  }
}

}  // namespace quendral
