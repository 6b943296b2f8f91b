// The engine's allocator for the small blocks a search makes and frees by the million: value
// leaves and trie nodes of the persistent vectors, cells of the shared-tail lists, shared states.
//
// Where the machine has the thread-caching allocator mimalloc, these blocks come from it: the
// process's malloc spends a large part of a search's time, and of the release of its states, in
// the free path of blocks of a few hundred bytes (bin unlinking and consolidation). The library is
// opened privately at the first allocation and only its own entry points are called, so it
// replaces nobody's malloc: every other block of the process keeps its allocator. Without it, and
// always in the sanitizer build (so that the sanitizers see every block), the blocks come from the
// global operator new. Blocks may be freed on any thread; alignment is that of operator new.
//
// `g_block_observer`, when set, is told of every block made (+1) and freed (-1) while the blocks
// bypass operator new: the tests' heap accounting sets it, so that counting blocks does not depend
// on where they come from.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quendral::memory {

using BlockObserver = void (*)(int delta);
inline std::atomic<BlockObserver> g_block_observer{nullptr};

struct Backend {
  void* (*allocate)(std::size_t size);  // null on failure
  void (*release)(void* block);
  bool bypasses_operator_new;
};
// Chosen once, at the first call.
const Backend& backend() noexcept;

inline void* allocate(std::size_t size) {
  const Backend& b = backend();
  void* block = b.allocate(size);
  if (!block) throw std::bad_alloc();
  if (b.bypasses_operator_new) {
    if (const BlockObserver observer = g_block_observer.load(std::memory_order_relaxed)) observer(+1);
  }
  return block;
}

inline void release(void* block) noexcept {
  if (!block) return;
  const Backend& b = backend();
  if (b.bypasses_operator_new) {
    if (const BlockObserver observer = g_block_observer.load(std::memory_order_relaxed)) observer(-1);
  }
  b.release(block);
}

// A standard allocator over these blocks (for `std::allocate_shared`).
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: implicit, as allocators convert
  T* allocate(std::size_t n) { return static_cast<T*>(memory::allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t) noexcept { memory::release(block); }
  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

// Drops one reference of a shared block; true when it was the last, and the block is to go.
// The last reference is dropped by a plain load, without a locked instruction: whoever holds the
// only reference is the only one who could make another, and the acquiring load sees every
// change made before the other references were dropped (each dropped with release order). A
// search releases its states mostly through last references, millions of them at its end.
template <class Count>
inline bool drop_reference(std::atomic<Count>& refs) noexcept {
  if (refs.load(std::memory_order_acquire) == 1) return true;
  return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// ---- Releases in the background
//
// A search that ends holds its states by the million, and freeing them one by one takes tens of
// milliseconds after the search is over. The containers that hold them hand what they hold to
// one release thread instead and return at once. Whatever a release job frees must not be in use
// by anyone else (shared blocks are released through their atomic counts, which is safe); a job
// never calls into the interpreter. The next search waits for the pending jobs before it starts,
// so that the memory of two searches is never held at once; so do the tests' heap counts, a fork
// (the child starts with none pending) and the end of the process.

class ReleaseJob {
 public:
  virtual ~ReleaseJob() = default;
  virtual void run() noexcept = 0;
};
// Runs `job` on the release thread, or here when that thread cannot be had.
void release_in_background(std::unique_ptr<ReleaseJob> job) noexcept;
// Returns when every job handed over before the call has run.
void wait_for_releases() noexcept;

// Runs `release()` (noexcept) on the release thread; the callable itself, with what it holds, is
// destroyed there too. It must move without throwing: should the job's block not be had, it runs
// here, whole.
template <class F>
void release_in_background(F&& release) noexcept {
  static_assert(!std::is_lvalue_reference_v<F>, "the job takes over the callable: pass it as an rvalue");
  using Fn = std::decay_t<F>;
  static_assert(std::is_nothrow_invocable_v<Fn&> && std::is_nothrow_move_constructible_v<Fn>);
  struct Job final : ReleaseJob {
    Fn f;
    explicit Job(Fn&& g) noexcept : f(std::move(g)) {}
    void run() noexcept override { f(); }
  };
  Fn held(std::move(release));
  std::unique_ptr<ReleaseJob> job;
  try {
    job = std::make_unique<Job>(std::move(held));
  } catch (...) {
    held();  // not moved from: the job's block was never had
    return;
  }
  release_in_background(std::move(job));
}

// Class-specific allocation for a record made and freed one at a time on the hot path.
#define QUENDRAL_BLOCK_ALLOCATED                                                             \
  static void* operator new(std::size_t size) { return ::quendral::memory::allocate(size); } \
  static void operator delete(void* block) noexcept { ::quendral::memory::release(block); }

}  // namespace quendral::memory
