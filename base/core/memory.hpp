// The engine's allocator for the small blocks a search makes and frees by the million: value
// leaves and trie nodes of the persistent vectors, cells of the shared-tail lists, shared states,
// and the large chunks of the packed states.
//
// Blocks come from pages of 64 KiB, each page holding blocks of one size, cut from spans of 64
// pages that the engine maps from the system itself; a block larger than a page's blocks takes
// neighbouring pages of a span, or a mapping of its own when it is larger than half a span.
// While a search runs (a `RunScope` lives on its thread), the blocks that thread makes come from
// pages of the run's own, made and freed without a lock; a run first fills the process's pages
// that have room. When the run ends, its pages that hold no block any more go back to the store
// of pages at once, whole ranges at a time; the few that still hold a block someone kept (a
// state handed to Python, say) join the pages of the process and go back when their last block
// goes. The store keeps a small reserve of empty pages for the next search and gives the memory
// of the others back to the system in place, never splitting a mapping (a process has only so
// many): a span is unmapped only whole, and one the system refuses to unmap is kept and used
// again. Outside a run, blocks come from the pages of the process, under a lock. So a search
// gives back what it made when it returns, on the calling thread, with no thread of the
// engine's and no library loaded for it, and its end costs what it made, whatever the process
// holds.
//
// In the sanitizer build every block comes from the global operator new instead (so that the
// sanitizers see each one) and a run has no pages of its own.
//
// Blocks may be freed on any thread; their alignment is 16 bytes. `g_block_observer`, when set,
// is told of every block made (+1) and freed (-1) while the blocks bypass operator new: the
// tests' heap accounting sets it, so that counting blocks does not depend on where they come
// from.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quendral::memory {

using BlockObserver = void (*)(int delta);
inline std::atomic<BlockObserver> g_block_observer{nullptr};

// A block of at least `size` bytes; throws std::bad_alloc when the system has no memory left.
void* allocate(std::size_t size);
// A block of `size` zero bytes, freed by `release`. A large one with a mapping of its own is
// zero as the system maps it and is left untouched. For a large table allocated whole and filled
// little (the Bloom filter's bits): its release goes through the store, which checks every
// unmapping, where the C library drops a failed unmapping's result and keeps the memory.
void* allocate_zeroed(std::size_t size);
// Frees a block `allocate` or `allocate_zeroed` made (null: nothing).
void release(void* block) noexcept;

// Whether blocks come from the engine's pages (false in the sanitizer build).
bool pooled() noexcept;

// ---- Blocks that go with their run
//
// A search's most numerous blocks — the cells of its paths, its states' value codes and numbers,
// its state records and shared states, the parts of its temporal states — are each held by many
// others and scattered: dropping them one reference at a time at the end of a search costs a cache
// miss per block. So such a "cell" made in a run comes from pages of their own, which go back to
// the system whole when the run ends, whatever their cells' counts say; the run's containers leave
// their references to such cells where they are (`goes_with_run`, `RunEnding`, `let_go`). The rule
// that makes this sound: nothing outside the run holds such a cell when the run ends. What leaves a
// run (a state handed to Python) leaves with whatever of it is a cell copied to ordinary blocks
// (`in_run_pages` tells when a copy is needed; `OutsideRun` makes it there; `State::full_clone_outside_run`).
// Outside a run, and in the sanitizer build, such a block is an ordinary one. The engine's pages
// are known by their addresses, so any address may be asked about.
void* allocate_cell(std::size_t size);
// Whether `block` is a cell of the run on this thread, released with its pages.
bool goes_with_run(const void* block) noexcept;

namespace detail {
inline constexpr std::size_t kPageBytes = std::size_t{1} << 16;
// What every page of blocks starts with: for a page of cells, the ending flag of its run
// (`RunEnding`); null for any other page.
struct PageTag {
  std::atomic<const bool*> ending;
};
// The number of `RunEnding`s alive on any thread: while there is none, nothing is let go.
inline std::atomic<std::size_t> g_endings{0};
// The test behind `let_go`, for any address (a block of malloc's too: the engine's pages are
// known by their addresses).
bool let_go_slow(const void* block) noexcept;
}  // namespace detail

// While a run releases its containers at its end (a `RunEnding` lives), a reference to one of
// its cells need not be dropped: the cell goes with the run's pages, read or not. So the last
// releases of a run read none of its cells.
class RunEnding {
 public:
  RunEnding() noexcept;
  ~RunEnding();
  RunEnding(const RunEnding&) = delete;
  RunEnding& operator=(const RunEnding&) = delete;

 private:
  bool* ending_;
  bool was_;
};
// A run whose shared states all go whole with its pages is "pure": its containers can let their
// states go at its end without reading them. What makes a state that does not go so (a number
// with a box of its own, an index of running actions, a durative condition of its own) marks the
// run on this thread impure when it appears.
void mark_run_impure() noexcept;
// Whether the run on this thread is pure (false outside a run).
bool run_pure() noexcept;

// Whether the reference to `block` may be let go without being dropped: it is a cell of a run
// that is ending on this thread.
inline bool let_go(const void* block) noexcept {
  return detail::g_endings.load(std::memory_order_relaxed) != 0 && detail::let_go_slow(block);
}
// Lets go of the reference `pointer` holds without dropping it (its storage is reused without its
// destructor): for a block that goes with its ending run (`let_go`).
template <class T>
void let_go_of(std::shared_ptr<T>& pointer) noexcept {
  new (&pointer) std::shared_ptr<T>();
}

// Empties `vector`, whose elements need no release (each reference they hold goes with the
// ending run's pages): its buffer goes, its elements unread and undestroyed.
template <class Vector>
void let_go_of_elements(Vector& vector) noexcept {
  typename Vector::allocator_type allocator = vector.get_allocator();
  auto* data = vector.data();
  const std::size_t capacity = vector.capacity();
  new (&vector) Vector(allocator);  // its storage reused without its destructor
  if (data) std::allocator_traits<typename Vector::allocator_type>::deallocate(allocator, data, capacity);
}

// Whether `block` is a cell of any run, which goes when that run ends.
bool in_run_pages(const void* block) noexcept;

// While it lives, blocks made on this thread come from the pages of the process, as outside a
// run (for what must outlive the run).
class OutsideRun {
 public:
  OutsideRun() noexcept;
  ~OutsideRun();
  OutsideRun(const OutsideRun&) = delete;
  OutsideRun& operator=(const OutsideRun&) = delete;

 private:
  void* heap_;
};

// The run of a search on the calling thread, from its making to its end: blocks made on this
// thread meanwhile come from the run's own pages (see above). Scopes nest (a search started from
// a heuristic called by another search has its own); each ends on the thread that made it, the
// inner one first. Never throws: without memory for its books, a run takes the process's pages.
class RunScope {
 public:
  RunScope() noexcept;
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  void* heap_;
  void* outer_;
};

// ---- Cells that outlive their run
//
// A run whose end finds many of its cells still held (the states Python keeps from a search that
// handed out a state per call) would spend long copying them out of its pages. It may keep its
// pages of cells instead: `retain_run_cells` marks the innermost run on this thread so that at its
// end its pages of cells stay as they are (its other pages go as usual), and `release_retained`
// gives them back once nothing holds a cell of them any more. Retained runs chain
// (`chain_retained`), so that the cells of a run nested in another, kept until the outer one ends,
// go with the outer run's. A block freed on a retained page waits there for the page to go.
struct RetainedCells;
// The innermost run on this thread keeps its pages of cells past its end; null where its cells are
// ordinary blocks (no run, a run without pages of its own, the sanitizer build). Never fails.
RetainedCells* retain_run_cells() noexcept;
// One chain of the runs of two (either may be null), released whole.
RetainedCells* chain_retained(RetainedCells* chain, RetainedCells* more) noexcept;
// Gives back the pages of cells of every run in `chain` (null: nothing); on any thread, after
// their run ended.
void release_retained(RetainedCells* chain) noexcept;
// The bytes of cells the innermost run on this thread holds pages for (0 outside a run).
std::size_t run_cell_bytes() noexcept;
// Pages set aside while a run goes on for what its end copies out of it (the states Python still
// holds): a process under a limit of memory meets it in the run, not at the end, where the copies
// would find nothing left. Pages of the store, untouched (so it costs no system call where the
// store has them): of the innermost run on this thread, grown to `bytes` where the memory allows
// (else as far as it does), and back in the store at `release_headroom` or at the run's end.
void reserve_headroom(std::size_t bytes) noexcept;
void release_headroom() noexcept;
// Which run the blocks made on this thread now come from (null outside a run): a run that could
// not have pages of its own takes those of the run around it.
const void* current_run() noexcept;

// The bytes of the small blocks made outside runs so far, on any thread (a running count: what
// a copy out of a run made is the difference).
std::size_t made_outside_runs() noexcept;

// What the pages hold, for tests and benchmarks.
struct PageCounts {
  std::size_t held_bytes = 0;     // pages of small blocks and large blocks held by their owners
  std::size_t pages = 0;          // pages of small blocks held
  std::size_t reserve_bytes = 0;  // empty pages kept as they are for the next blocks
  std::size_t mapped_bytes = 0;   // mapped from the system now (the reserve and empty spans included)
  std::size_t mappings = 0;       // mappings made and not given back (neighbours may be one to the system)
  std::size_t empty_spans = 0;    // spans with every page in the store, kept mapped
  std::size_t refused_unmaps = 0; // unmappings the system refused (their memory kept and used again)
  std::size_t refused_gives = 0;  // memory the system would not take back in place (pages kept, used first)
  std::size_t retained_bytes = 0; // pages of cells kept past their runs' ends (`retain_run_cells`)
};
PageCounts page_counts() noexcept;

namespace detail {
// Replaces the call that gives a mapping back to the system (null: the system's own), so that
// tests can refuse it as the system does at its limit of mappings.
void set_unmap_for_tests(int (*unmap)(void* address, std::size_t bytes)) noexcept;

// The size class of a request of `size` bytes (1 ≤ size ≤ kMaxSmall) and the block size of a
// class: 16-byte steps up to 256 bytes, then four steps per doubling.
inline constexpr std::size_t kMaxSmall = 16384;
constexpr std::size_t size_class(std::size_t size) noexcept {
  if (size <= 256) return size <= 16 ? 1 : (size + 15) >> 4;
  // 2^b < size ≤ 2^(b+1): four classes of 2^(b−2) bytes each above 2^b.
  const auto b = static_cast<unsigned>(std::bit_width(size - 1) - 1);
  const std::size_t step = (size - 1 - (std::size_t{1} << b)) >> (b - 2);
  return 16 + (b - 8) * 4 + step + 1;
}
constexpr std::size_t class_size(std::size_t size_class) noexcept {
  if (size_class <= 16) return size_class << 4;
  const std::size_t above = size_class - 17;
  const auto b = static_cast<unsigned>(8 + above / 4);
  return (std::size_t{1} << b) + (above % 4 + 1) * (std::size_t{1} << (b - 2));
}
}  // namespace detail

// A standard allocator over these blocks, or over cells (`allocate_cell`: for the shared states
// of a search).
template <class T, bool Cells>
struct BlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BlockAllocator<U, Cells>;
  };
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U, Cells>&) noexcept {}  // NOLINT: implicit, as allocators convert
  T* allocate(std::size_t n) {
    return static_cast<T*>(Cells ? memory::allocate_cell(n * sizeof(T)) : memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { memory::release(block); }
  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U, Cells>&) noexcept {
    return true;
  }
};
template <class T>
using Allocator = BlockAllocator<T, false>;
template <class T>
using CellAllocator = BlockAllocator<T, true>;

// Cells for the books of a run's container that frees them at the run's end: a block freed while
// the run ends (`RunEnding`) is let go with the run's pages, unwritten (freeing writes into the
// block, a cache miss per block of a large container).
template <class T>
struct RunBooksAllocator : BlockAllocator<T, true> {
  template <class U>
  struct rebind {
    using other = RunBooksAllocator<U>;
  };
  RunBooksAllocator() noexcept = default;
  template <class U>
  RunBooksAllocator(const RunBooksAllocator<U>&) noexcept {}  // NOLINT: implicit, as allocators convert
  void deallocate(T* block, std::size_t) noexcept {
    if (!let_go(block)) release(block);
  }
  template <class U>
  friend bool operator==(const RunBooksAllocator&, const RunBooksAllocator<U>&) noexcept {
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

// Class-specific allocation for a record made and freed one at a time on the hot path.
#define QUENDRAL_BLOCK_ALLOCATED                                                             \
  static void* operator new(std::size_t size) { return ::quendral::memory::allocate(size); } \
  static void operator delete(void* block) noexcept { ::quendral::memory::release(block); }

}  // namespace quendral::memory
