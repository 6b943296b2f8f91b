// States held outside a search by whoever may keep them past its end (the Python `State`
// objects), and the books of them that each search run keeps.
//
// A state handed out during a search (the copy a callable heuristic gets, the successors Python
// asks the search space for inside it) is a constant-time copy: it shares the run's cells
// (base/core/memory.hpp), as the search's own states do. Those cells go with the run's pages when
// the run ends, so the run keeps a list of the states handed out from it (`KeptStates`), and at
// its end deals with those still held:
// - it copies them out of its cells, all with one `CellCopies` (what they share is copied once
//   and shared again), as long as the copies cost little beside what the run itself made (a
//   budget of copies proportional to its pages of cells, and a few to start with): a state that
//   goes before the run ends costs nothing more, and one kept costs what is its own;
// - the states left when the budget is spent, or when a copy finds no memory, keep the run's
//   pages of cells instead (`memory::retain_run_cells`): they read them as they did, and the pages
//   go back when the last of those states goes. So a run's end costs no more than what the run
//   made, however many states Python keeps, and no state is ever lost for want of memory: the
//   memory it needs is held already. Such a state is copied out of the kept pages the first time
//   the engine uses it (`state_for_use`), so that nothing made from it afterwards refers to them;
//   reading it (`state_for_read`) copies nothing.
// A nested run (a search inside a callable heuristic) hands its states left over to the run
// around it, whose end deals with them as with its own, and its pages of cells go with that run's.
//
// The list is intrusive (each `KeptState` is a link of it), so listing and unlisting cost a few
// pointer writes. One mutex guards every list: the end of a run normally comes with the
// interpreter's lock held, as do the holders' making and going, but a run ended by a forced
// unwind at the interpreter's exit is not, and a state may go on any thread.
//
// A state is listed with the innermost run on the thread that hands it out; runs nest, each
// ending before the one around it, so an inner run's states hold cells of its run and of runs
// still going on. A state listed with a run of another thread that is still going on is copied
// out of it before this thread uses it, so that no state made here holds cells of a run that may
// end first.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "base/space/search_state.hpp"

namespace quendral {

class KeptStates;
struct RunBooks;

// A state held outside any search run's containers; what the holder reads through. It must be
// listed (`keep`) only once it sits where it stays: the run reaches it by its address.
class KeptState {
 public:
  KeptState() noexcept = default;
  explicit KeptState(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  // Only an unlisted holder moves.
  KeptState(KeptState&& other) noexcept : state_(std::move(other.state_)) {}
  KeptState(const KeptState&) = delete;
  KeptState& operator=(const KeptState&) = delete;
  KeptState& operator=(KeptState&&) = delete;
  ~KeptState();

  // Lists the state with the innermost run on this thread when it may hold cells of a run; with
  // no run on this thread, copies out now whatever of it is a run's. Throws `std::bad_alloc`
  // without memory for either (the state is then not listed, and must not be used).
  void keep();
  // The state, for the engine to use on this thread (to make other states of it, say): one
  // listed with a run that ended, or with a run of another thread, is copied out of that run's
  // cells first. Valid until this thread's innermost run ends. Throws `std::bad_alloc` without
  // memory for the copy; the state stays as it was.
  const std::shared_ptr<const State>& state_for_use();

  // A state read in place: what it holds stays while the reading lives, whatever happens to the
  // holder meanwhile (what Python runs while the reading builds its objects may have another
  // thread use it).
  class Reading {
   public:
    Reading(Reading&& other) noexcept : state_(std::move(other.state_)), pinned_(std::exchange(other.pinned_, nullptr)) {}
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    Reading& operator=(Reading&&) = delete;
    ~Reading();
    const State& operator*() const noexcept { return *state_; }
    const State* operator->() const noexcept { return state_.get(); }

   private:
    friend class KeptState;
    Reading(std::shared_ptr<const State> state, RunBooks* pinned) noexcept
        : state_(std::move(state)), pinned_(pinned) {}
    std::shared_ptr<const State> state_;
    RunBooks* pinned_;  // the ended run whose kept cells it reads, held until it goes
  };
  // The state, to read on this thread: as `state_for_use`, except that a state of a run that
  // ended is read where it is, uncopied. Throws `std::bad_alloc` without memory for a copy.
  Reading state_for_read();

  // Whether the state is listed with a run, going on or ended (for tests).
  bool listed() const noexcept { return run_.load(std::memory_order_acquire) != nullptr; }
  // Whether it reads cells that its run kept past its end (for tests).
  bool reads_kept_cells() const noexcept;

 private:
  friend class KeptStates;
  // Takes the state out of the list of `books`, where it is listed (under the lists' lock); the
  // books to release when they emptied with it (`release_books`), else null.
  RunBooks* unlink_from(RunBooks* books) noexcept;
  // Replaces the state with its copy out of every run's cells (`State::full_clone_outside_run`),
  // sharing what `copies` copied before. Throws `std::bad_alloc` without memory for it (what the
  // copy made is gone then, the state is as it was, and `copies` may name copies that went).
  void copy_out(CellCopies& copies);

  std::shared_ptr<const State> state_;
  std::atomic<RunBooks*> run_{nullptr};
  const void* thread_ = nullptr;  // the thread of the run it is listed with: the address of a thread-local of it
  KeptState* prev_ = nullptr;
  KeptState* next_ = nullptr;
};

// The states handed out during one search run: made with the run, after its `memory::RunScope`,
// and ended before it. At its end, the states still held are copied out of the run's cells, or
// keep them (see above).
class KeptStates {
 public:
  KeptStates() noexcept;
  ~KeptStates();
  KeptStates(const KeptStates&) = delete;
  KeptStates& operator=(const KeptStates&) = delete;

 private:
  friend class KeptState;
  // The books of `run`, made with those of the runs around it (a run hands the states left at
  // its end over to the run around it, which must then have books).
  static RunBooks* books_of(KeptStates* run);

  RunBooks* books_ = nullptr;  // made with the first state listed here or in a run inside
  KeptStates* outer_;
  const void* pages_;  // the run whose pages its cells come from (`memory::current_run`)
};

}  // namespace quendral
