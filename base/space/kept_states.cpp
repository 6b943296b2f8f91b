#include "base/space/kept_states.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "base/core/memory.hpp"

namespace quendral {

// The books of the states listed with one run: its list, and once it ended with states still
// listed, the pages of cells they read (with those of runs nested in it that handed it theirs).
// They go with the last state listed and the last reading of one (`KeptState::Reading`) once the
// run ended.
struct RunBooks {
  KeptState* first = nullptr;
  std::size_t listed = 0;
  std::size_t readings = 0;  // readings of its states after its end, in place
  bool ended = false;
  // Pages of cells kept: while the run goes on, those of nested runs whose states it took over;
  // after its end, its own too.
  memory::RetainedCells* cells = nullptr;
};

namespace {

std::mutex g_lists_mutex;  // guards every run's list and the runs of the states listed
[[gnu::tls_model("initial-exec")]] thread_local KeptStates* t_innermost = nullptr;
// A mark that tells the threads apart by its address (one per thread).
[[gnu::tls_model("initial-exec")]] thread_local const char t_thread_mark = 0;

// What copying the states left at a run's end may take, in bytes of copies. Copies are worth
// making where they take much less than the run's cells: a few states kept of many. A byte
// copied costs about a hundred times what a byte given back to the system does, so the copies
// also stay within a few MiB and a small share of the run's cells (8 MiB and a 32nd: some tens of
// milliseconds at most). States that would cost more keep the run's cells instead (so do
// those of a run where copying finds no memory): where Python keeps most of the states a run
// handed out, they hold most of its cells anyway. Copies are made only when all of them fit:
// their cost per state is measured on the first few (on the later half of them: the first ones
// copy much that the others share) and the rest projected from it (the copies a run's end makes
// before it keeps its cells anyway are waste).
constexpr std::size_t kFirstCopyBytes = std::size_t{8} << 20;
constexpr std::size_t kCellBytesPerCopyByte = 32;
constexpr std::size_t kShareOfCells = 4;  // the copies take at most a quarter of the run's cells
constexpr std::size_t kProbeStates = 64;
// Memory set aside for the copies of each state listed (`memory::reserve_headroom`), up to the
// budget: about what a state of a temporal task takes of its own, as a rule (more than others).
constexpr std::size_t kHeadroomPerState = 4096;

std::size_t copy_budget() noexcept {
  const std::size_t cells = memory::run_cell_bytes();
  return std::min(kFirstCopyBytes + cells / kCellBytesPerCopyByte, cells / kShareOfCells);
}

// Blocks for the records of states copied out of a run, made outside it (what is made in them is
// not: the record's making reads where it is made).
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() noexcept = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT: implicit, as allocators convert
  T* allocate(std::size_t n) {
    const memory::OutsideRun outside;
    return static_cast<T*>(memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { memory::release(block); }
  template <class U>
  friend bool operator==(const RecordAllocator&, const RecordAllocator<U>&) noexcept {
    return true;
  }
};

// Books that emptied after their run ended go, with the pages they kept. Outside the lock.
void release_books(RunBooks* books) noexcept {
  memory::release_retained(books->cells);
  delete books;
}

// Whether ended books hold nothing any more. Under the lock.
bool done(const RunBooks* books) noexcept { return books->ended && books->listed == 0 && books->readings == 0; }

}  // namespace

KeptState::~KeptState() {
  RunBooks* to_release = nullptr;
  if (run_.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    if (RunBooks* books = run_.load(std::memory_order_relaxed)) to_release = unlink_from(books);  // else its run ended meanwhile
  }
  // The state goes before the pages it may read.
  state_.reset();
  if (to_release) release_books(to_release);
}

void KeptState::keep() {
  if (!state_ || !state_->may_hold_run_cells()) return;
  KeptStates* run = t_innermost;
  if (!run) {
    CellCopies copies;
    copy_out(copies);
    return;
  }
  RunBooks* books = KeptStates::books_of(run);
  std::size_t listed;
  {
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    prev_ = nullptr;
    next_ = books->first;
    if (next_) next_->prev_ = this;
    books->first = this;
    listed = ++books->listed;
    thread_ = &t_thread_mark;
    run_.store(books, std::memory_order_release);
  }
  // Room for its copy at the run's end (a run without pages of its own copies nothing).
  if (run->pages_ == memory::current_run()) memory::reserve_headroom(std::min(listed * kHeadroomPerState, copy_budget()));
}

RunBooks* KeptState::unlink_from(RunBooks* books) noexcept {
  if (prev_) {
    prev_->next_ = next_;
  } else {
    books->first = next_;
  }
  if (next_) next_->prev_ = prev_;
  --books->listed;
  prev_ = next_ = nullptr;
  run_.store(nullptr, std::memory_order_release);
  return done(books) ? books : nullptr;
}

const std::shared_ptr<const State>& KeptState::state_for_use() {
  RunBooks* books = run_.load(std::memory_order_acquire);
  if (!books) return state_;
  // A run of this thread ends on this thread alone, so its books say whether it ended without
  // the lock; another thread's are not read: its run may be ending. The mark was written before
  // the state was listed.
  if (thread_ == &t_thread_mark && !books->ended) return state_;
  RunBooks* to_release = nullptr;
  {
    // Another thread's run cannot end while the lock is held here (its end takes it).
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    if ((books = run_.load(std::memory_order_relaxed))) {
      CellCopies copies;
      copy_out(copies);
      to_release = unlink_from(books);
    }
  }
  if (to_release) release_books(to_release);
  return state_;
}

KeptState::Reading KeptState::state_for_read() {
  RunBooks* books = run_.load(std::memory_order_acquire);
  if (!books || (thread_ == &t_thread_mark && !books->ended)) return Reading(state_, nullptr);
  const std::lock_guard<std::mutex> lock(g_lists_mutex);
  books = run_.load(std::memory_order_relaxed);
  if (!books) return Reading(state_, nullptr);
  if (books->ended) {
    ++books->readings;
    return Reading(state_, books);
  }
  // A run of another thread, which may end while the reading lives.
  CellCopies copies;
  copy_out(copies);
  unlink_from(books);  // the run goes on: its books stay
  return Reading(state_, nullptr);
}

KeptState::Reading::~Reading() {
  if (!pinned_) return;
  state_.reset();
  bool release;
  {
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    --pinned_->readings;
    release = done(pinned_);
  }
  if (release) release_books(pinned_);
}

bool KeptState::reads_kept_cells() const noexcept {
  const std::lock_guard<std::mutex> lock(g_lists_mutex);
  const RunBooks* books = run_.load(std::memory_order_relaxed);
  return books && books->ended;
}

void KeptState::copy_out(CellCopies& copies) {
  // Its record from the engine's blocks too: at a run's end under a limit of memory, the pages
  // set aside for the copies are where the memory is (`memory::reserve_headroom`).
  std::shared_ptr<const State> copy =
      std::allocate_shared<const State>(RecordAllocator<State>(), state_->full_clone_outside_run(copies));
  state_ = std::move(copy);  // the run's state goes back to the run
}

RunBooks* KeptStates::books_of(KeptStates* run) {
  if (run->books_) return run->books_;
  if (run->outer_) books_of(run->outer_);
  run->books_ = new RunBooks;
  return run->books_;
}

KeptStates::KeptStates() noexcept : outer_(t_innermost), pages_(memory::current_run()) { t_innermost = this; }

KeptStates::~KeptStates() {
  t_innermost = outer_;
  RunBooks* books = books_;
  if (!books) return;
  RunBooks* to_release = books;
  {
    const std::lock_guard<std::mutex> lock(g_lists_mutex);
    if (books->first) {
      // One `CellCopies` for all: a cell several states share is copied once. The cells a
      // replaced state lets go of are not made again before the last copy (nothing is made in the
      // run meanwhile), so the books of copies stay true until a copy fails, which ends copying.
      const std::size_t budget = copy_budget();
      const std::size_t listed = books->listed;
      memory::release_headroom();  // for the copies
      CellCopies copies;
      copies.reserve(std::min(listed * 8, budget / 64));  // a few cells of its own a state, as a rule
      // What a state held of this run's cells goes with the run's pages, unread, once it is copied.
      const memory::RunEnding ending;
      // What the copies made: their blocks and their records.
      const std::size_t made = memory::made_outside_runs();
      std::size_t visited = 0;
      std::size_t half_probe = 0;  // the copies' bytes once half the probe was copied
      while (KeptState* kept = books->first) {
        const std::size_t copied = memory::made_outside_runs() - made;
        if (copied > budget) break;
        if (visited == kProbeStates / 2) half_probe = copied;
        if (visited == kProbeStates &&
            copied + (copied - half_probe) / (kProbeStates / 2) * (listed - visited) > budget) {
          break;
        }
        try {
          kept->copy_out(copies);
        } catch (const std::bad_alloc&) {
          break;  // the memory the others need is held already: they keep it
        }
        kept->unlink_from(books);
        ++visited;
      }
      if (books->first) {
        // The states left keep the run's pages of cells, and those it took over from runs inside.
        memory::RetainedCells* own = pages_ == (outer_ ? outer_->pages_ : nullptr) ? nullptr : memory::retain_run_cells();
        if (outer_) {
          // The run around this one deals with them at its end, as with its own.
          RunBooks* to = outer_->books_;  // made before any state was listed here
          KeptState* last = nullptr;
          for (KeptState* kept = books->first; kept; kept = kept->next_) {
            kept->run_.store(to, std::memory_order_release);
            last = kept;
          }
          last->next_ = to->first;
          if (to->first) to->first->prev_ = last;
          to->first = std::exchange(books->first, nullptr);
          to->listed += std::exchange(books->listed, 0);
          to->cells = memory::chain_retained(to->cells, memory::chain_retained(books->cells, own));
          books->cells = nullptr;
        } else {
          books->ended = true;
          books->cells = memory::chain_retained(books->cells, own);
          to_release = nullptr;
        }
      }
    }
  }
  if (to_release) release_books(to_release);
}

}  // namespace quendral
