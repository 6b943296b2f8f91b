// An object of each thread, made at the thread's first use and freed when the thread ends.
//
// A `thread_local` object of class type in this module would live in dynamic TLS, which glibc
// allocates at a thread's first access and aborts the process when it cannot; its destructor
// would register with __cxa_thread_atexit, which allocates and is as fatal on failure. So the
// thread keeps only a pointer, in static TLS (the initial-exec model: a few bytes of glibc's
// surplus, set aside when the module is loaded), the object is made with operator new (a failure
// is std::bad_alloc, which reaches Python as MemoryError) and a pthread key frees it at the
// thread's end (pthread_setspecific reports a failure instead of aborting).
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>

namespace quendral {

template <class T>
class PerThread {
 public:
  static T& get() {
    T* object = slot_;
    if (object == nullptr) [[unlikely]] object = make();
    return *object;
  }

 private:
  static T* make() {
    const pthread_key_t key = key_of_threads();
    auto object = std::make_unique<T>();
    if (pthread_setspecific(key, object.get()) != 0) throw std::bad_alloc();
    slot_ = object.release();
    return slot_;
  }
  static void destroy(void* object) {
    slot_ = nullptr;
    delete static_cast<T*>(object);
  }
  // The key, made at the first thread's use; a key the system refused (at a limit of memory) is
  // asked for again at the next use, not refused for good.
  static pthread_key_t key_of_threads() {
    static std::mutex mutex;
    static pthread_key_t key;
    static bool made = false;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!made) {
      if (pthread_key_create(&key, &destroy) != 0) throw std::bad_alloc();
      made = true;
    }
    return key;
  }

  [[gnu::tls_model("initial-exec")]] static inline thread_local T* slot_ = nullptr;
};

}  // namespace quendral
