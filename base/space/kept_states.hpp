// States held outside a search by whoever may keep them past its end (the Python `State`
// objects), and the books of them that each search run keeps.
//
// A state handed out during a search (the copy a callable heuristic gets, the successors Python
// asks the search space for inside it) is a constant-time copy: it shares the run's cells
// (base/core/memory.hpp), as the search's own states do. Those cells go with the run's pages when
// the run ends, so the run keeps a list of the states handed out from it (`KeptStates`), and at
// its end copies only those still held out of its cells, all with one `CellCopies`: what they
// share is copied once and shared again. A state that goes before the run ends costs nothing
// more, and one kept costs what is its own.
//
// The list is intrusive (each `KeptState` is a link of it), so listing and unlisting cost a few
// pointer writes. One mutex guards every list: the end of a run normally comes with the
// interpreter's lock held, as do the holders' making and going, but a run ended by a forced
// unwind at the interpreter's exit is not.
//
// A state is listed with the innermost run on the thread that hands it out; runs nest (a search
// inside a callable heuristic), each ending before the one around it, so an inner run's states
// hold cells of its run and of runs still going on. A state listed with a run of another thread
// is copied out of it before this thread uses it (`state_for_use`), so that no state made here
// holds cells of a run that may end first.
#pragma once

#include <atomic>
#include <memory>

#include "base/space/search_state.hpp"

namespace quendral {

class KeptStates;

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
  ~KeptState() { unlist(); }

  // Lists the state with the innermost run on this thread when it may hold cells of a run; with
  // no run on this thread, copies out now whatever of it is a run's (which should not be).
  void keep();
  // The state, for reading on this thread: one listed with a run of another thread is copied out
  // of that run's cells first. Valid until this thread's innermost run ends. Throws
  // `std::bad_alloc` for a state lost for want of memory at its run's end.
  const std::shared_ptr<const State>& state_for_use();
  // Whether the state is listed with a run (for tests).
  bool listed() const noexcept { return run_.load(std::memory_order_acquire) != nullptr; }

 private:
  friend class KeptStates;
  void unlist() noexcept;
  // Takes the state out of the list of `run`, where it is listed (under the lists' lock).
  void unlink_from(KeptStates* run) noexcept;
  // Replaces the state with its copy out of every run's cells (`State::full_clone_outside_run`), sharing
  // what `copies` copied before. Never throws: without memory for the copy, the state is lost
  // (it cannot keep cells that go), and every later use of it fails with `std::bad_alloc`, so
  // that nobody reads a state that is not the one handed out.
  void copy_out(CellCopies& copies) noexcept;

  std::shared_ptr<const State> state_;
  bool lost_ = false;
  std::atomic<KeptStates*> run_{nullptr};
  const void* thread_ = nullptr;  // the thread of the run it is listed with: the address of a thread-local of it
  KeptState* prev_ = nullptr;
  KeptState* next_ = nullptr;
};

// The states handed out during one search run: made with the run, after its `memory::RunScope`,
// and ended before it. At its end, the states still held are copied out of the run's cells.
class KeptStates {
 public:
  KeptStates() noexcept;
  ~KeptStates();
  KeptStates(const KeptStates&) = delete;
  KeptStates& operator=(const KeptStates&) = delete;


 private:
  friend class KeptState;
  KeptState* first_ = nullptr;
  std::size_t listed_ = 0;  // the states in the list
  KeptStates* outer_;
};

}  // namespace quendral
