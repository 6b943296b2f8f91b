#include "base/core/memory.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

class Releaser {
 public:
  static Releaser& get() {
    static Releaser releaser;
    return releaser;
  }

  void post(std::unique_ptr<ReleaseJob> job) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!start()) {
      lock.unlock();
      finish(std::move(job));
      return;
    }
    try {
      jobs_.push_back(std::move(job));
    } catch (...) {
      lock.unlock();
      finish(std::move(job));
      return;
    }
    wake_.notify_one();
  }

  void wait() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && !running_; });
  }

  ~Releaser() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [&] { return jobs_.empty() && !running_; });
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_ && thread_->joinable()) thread_->join();
    delete thread_;
  }

 private:
  Releaser() = default;

  static void finish(std::unique_ptr<ReleaseJob> job) noexcept {
    job->run();
    job.reset();
  }

  // The thread, started at the first job; false when it cannot be. Under the lock.
  bool start() noexcept {
    if (thread_) return true;
    try {
      thread_ = new std::thread([this] { loop(); });
    } catch (...) {
      thread_ = nullptr;
      return false;
    }
    static const bool registered = [] {
      pthread_atfork(&Releaser::before_fork, &Releaser::after_fork_in_parent, &Releaser::after_fork_in_child);
      return true;
    }();
    (void)registered;
    return true;
  }

  void loop() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, with nothing left
      std::unique_ptr<ReleaseJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      finish(std::move(job));
      lock.lock();
      running_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  // A fork waits for the pending jobs and holds the lock across it: the child has no release
  // thread (it starts its own at its first job), and no job of the parent's.
  static void before_fork() noexcept {
    Releaser& r = get();
    std::unique_lock<std::mutex> lock(r.mutex_);
    r.idle_.wait(lock, [&] { return r.jobs_.empty() && !r.running_; });
    lock.release();
  }
  static void after_fork_in_parent() noexcept { get().mutex_.unlock(); }
  static void after_fork_in_child() noexcept {
    Releaser& r = get();
    r.thread_ = nullptr;  // the parent's thread object: no thread of the child's, left unjoined
    // The parent's thread was waiting on `wake_`; nobody waits on either in the child.
    new (&r.wake_) std::condition_variable;
    new (&r.idle_) std::condition_variable;
    r.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<ReleaseJob>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread* thread_ = nullptr;
};

}  // namespace

void release_in_background(std::unique_ptr<ReleaseJob> job) noexcept {
  if (job) Releaser::get().post(std::move(job));
}

void wait_for_releases() noexcept { Releaser::get().wait(); }

}  // namespace quendral::memory
