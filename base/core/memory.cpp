#include "base/core/memory.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#if QUENDRAL_FAST_BLOCKS
#include <dlfcn.h>
#endif

namespace quendral::memory {
namespace {

void* plain_allocate(std::size_t size) { return ::operator new(size, std::nothrow); }
void plain_release(void* block) { ::operator delete(block); }

Backend choose() noexcept {
#if QUENDRAL_FAST_BLOCKS
  // RTLD_LOCAL: the library's own malloc and operator new stay out of every symbol lookup.
  if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
    auto* allocate = reinterpret_cast<void* (*)(std::size_t)>(dlsym(library, "mi_malloc"));
    auto* release = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
    if (allocate && release) return Backend{allocate, release, true};
    dlclose(library);
  }
#endif
  return Backend{plain_allocate, plain_release, false};
}

}  // namespace

const Backend& backend() noexcept {
  static const Backend chosen = choose();
  return chosen;
}

// ---------------------------------------------------------------- the release thread

namespace {

// The thread runs while there are jobs and ends when there are none, so that a process is left
// with no thread of the engine's between searches (the interpreter warns on a fork of a process
// with threads); the next job starts a new one. The one releaser is made at the first job and
// never destroyed (a thread may still hand over a job while the process exits); the exit waits
// for the jobs handed over before it.
class Releaser {
 public:
  // Null when it cannot be had (no memory, no fork handlers): the jobs then run where they are
  // handed over.
  static Releaser* get() noexcept {
    static Releaser* const releaser = [] () noexcept -> Releaser* {
      try {
        auto* made = new Releaser;
        if (pthread_atfork(&Releaser::before_fork, &Releaser::after_fork_in_parent,
                           &Releaser::after_fork_in_child) != 0) {
          return nullptr;  // left made: a handler may have been registered
        }
        std::atexit([] { wait_for_releases(); });
        return made;
      } catch (...) {
        return nullptr;
      }
    }();
    return releaser;
  }

  void post(std::unique_ptr<ReleaseJob> job) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      jobs_.push_back(std::move(job));
    } catch (...) {
      lock.unlock();
      finish(std::move(job));
      return;
    }
    ++posted_;
    if (alive_) return;  // it takes the job before it ends
    if (!start()) {
      job = std::move(jobs_.back());
      jobs_.pop_back();
      --posted_;
      lock.unlock();
      finish(std::move(job));
    }
  }

  // Waits for the jobs handed over before the call, not for those others hand over meanwhile.
  void wait() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = posted_;
    idle_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Releaser() = default;

  static void finish(std::unique_ptr<ReleaseJob> job) noexcept {
    job->run();
    job.reset();
  }

  // A new thread for the jobs, the last one (which has ended, or is about to) joined first;
  // false when none can be had. Under the lock. A bare POSIX thread: it takes no block of the
  // heap, so that the tests' heap counts do not depend on when it ends.
  bool start() noexcept {
    if (joinable_) {
      pthread_join(thread_, nullptr);
      joinable_ = false;
    }
    if (pthread_create(&thread_, nullptr, &Releaser::run_loop, this) != 0) return false;
    joinable_ = true;
    alive_ = true;
    return true;
  }

  static void* run_loop(void* releaser) noexcept {
    static_cast<Releaser*>(releaser)->loop();
    return nullptr;
  }

  void loop() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!jobs_.empty()) {
      std::unique_ptr<ReleaseJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      finish(std::move(job));
      lock.lock();
      ++done_;
      idle_.notify_all();
    }
    alive_ = false;
    idle_.notify_all();
  }

  // A fork waits until the thread has ended and holds the lock across it: the child has no job
  // of the parent's, and starts a thread of its own at its first job.
  static void before_fork() noexcept {
    Releaser* r = get();
    if (!r) return;
    std::unique_lock<std::mutex> lock(r->mutex_);
    r->idle_.wait(lock, [&] { return !r->alive_; });
    lock.release();
  }
  static void after_fork_in_parent() noexcept {
    if (Releaser* r = get()) r->mutex_.unlock();
  }
  static void after_fork_in_child() noexcept {
    Releaser* r = get();
    if (!r) return;
    r->joinable_ = false;  // the parent's thread, which is no thread of the child's
    new (&r->idle_) std::condition_variable;  // nobody waits on it in the child
    r->mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable idle_;  // a job is done, or the thread has ended
  std::deque<std::unique_ptr<ReleaseJob>> jobs_;
  std::uint64_t posted_ = 0;  // jobs handed to the thread so far
  std::uint64_t done_ = 0;    // of which this many have run
  bool alive_ = false;        // the thread runs (it has jobs, or is about to end)
  pthread_t thread_{};
  bool joinable_ = false;  // `thread_` was started and not yet joined
};

}  // namespace

void release_in_background(std::unique_ptr<ReleaseJob> job) noexcept {
  if (!job) return;
  if (Releaser* releaser = Releaser::get()) {
    releaser->post(std::move(job));
  } else {
    job->run();
  }
}

void wait_for_releases() noexcept {
  if (Releaser* releaser = Releaser::get()) releaser->wait();
}

}  // namespace quendral::memory
