#include "base/core/memory.hpp"

#include <cstdint>

#if QUENDRAL_FAST_BLOCKS
#include <sys/mman.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>
#endif

namespace quendral::memory {


#if !QUENDRAL_FAST_BLOCKS

void* allocate(std::size_t size) { return ::operator new(size); }
void release(void* block) noexcept { ::operator delete(block); }
bool pooled() noexcept { return false; }
RunScope::RunScope() noexcept : heap_(nullptr), outer_(nullptr) {}
RunScope::~RunScope() = default;
void* allocate_cell(std::size_t size) { return ::operator new(size); }
bool goes_with_run(const void*) noexcept { return false; }
bool in_run_pages(const void*) noexcept { return false; }
OutsideRun::OutsideRun() noexcept : heap_(nullptr) {}
OutsideRun::~OutsideRun() = default;
RunEnding::RunEnding() noexcept : ending_(nullptr), was_(false) {}
RunEnding::~RunEnding() = default;
bool detail::let_go_slow(const void*) noexcept { return false; }
void mark_run_impure() noexcept {}
bool run_pure() noexcept { return false; }
PageCounts page_counts() noexcept { return {0, 0}; }

#else

namespace {

constexpr std::size_t kPageBytes = detail::kPageBytes;
constexpr std::size_t kHeaderBytes = 128;  // the page's books, before its first block
constexpr std::size_t kSpanBytes = std::size_t{4} << 20;  // mapped at a time and cut into pages
constexpr std::size_t kSystemPage = 4096;
constexpr std::size_t kClasses = detail::size_class(detail::kMaxSmall) + 1;
constexpr std::size_t kLargeCache = 16;  // freed large blocks a run keeps for its next ones
constexpr std::size_t kLargestCached = std::size_t{1} << 20;  // larger ones go back at once

struct FreeBlock {
  FreeBlock* next;
};

struct Heap;

// The books of a page, at its start; a large block has them too, with `mapping` set.
struct alignas(64) Page {
  detail::PageTag tag;              // first: read by `let_go`
  std::atomic<Heap*> heap;          // the owner: a run's heap, or the process's
  FreeBlock* free;                  // freed by the owner, to be made again
  std::atomic<FreeBlock*> remote;   // freed by anyone else, for the owner to take over
  Page* next;                       // in the owner's list of the class (available or full)
  Page* prev;
  std::size_t mapping;              // a large block's mapped bytes; 0 for a page of small blocks
  std::uint32_t block_size;
  std::uint32_t capacity;
  std::uint32_t used;               // blocks made and not freed to `free` (those in `remote` count)
  std::uint32_t fresh;              // blocks [fresh, capacity) were never made
  std::uint16_t size_class;
  bool full;                        // in the full list (used == capacity)
  bool cells;                       // of cells that go with their run (memory.hpp)
};
static_assert(sizeof(Page) <= kHeaderBytes);

Page* page_of(void* block) noexcept {
  return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(block) & ~(kPageBytes - 1));
}

std::atomic<std::size_t> g_mapped_bytes{0};
std::atomic<std::size_t> g_pages{0};

// ---------------------------------------------------------------- which pages are the engine's

// One bit per 64 KiB page of the address space, set while the page is one of the engine's (a page
// of blocks or the first page of a large block), so that an address can be asked about whatever
// it points into. Bitmaps of 4 GiB of address space each, made when first needed and kept.
constexpr unsigned kRegionShift = 32;
constexpr std::size_t kRegions = std::size_t{1} << (47 - kRegionShift);
constexpr std::size_t kPagesPerRegion = std::size_t{1} << (kRegionShift - 16);
std::atomic<std::atomic<std::uint64_t>*> g_owned[kRegions];
std::mutex g_owned_mutex;

std::atomic<std::uint64_t>* owned_region(std::uintptr_t address, bool make) noexcept {
  const std::size_t region = address >> kRegionShift;
  if (region >= kRegions) return nullptr;
  std::atomic<std::uint64_t>* bits = g_owned[region].load(std::memory_order_acquire);
  if (bits || !make) return bits;
  std::lock_guard<std::mutex> lock(g_owned_mutex);
  bits = g_owned[region].load(std::memory_order_acquire);
  if (!bits) {
    void* mapped = mmap(nullptr, kPagesPerRegion / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    bits = static_cast<std::atomic<std::uint64_t>*>(mapped);
    g_owned[region].store(bits, std::memory_order_release);
  }
  return bits;
}

// Marks the `n` pages from `first` as the engine's (or not); false when the books cannot be had.
// A word of the bitmap (64 pages, 4 MiB of address space) is changed at a time.
bool mark_owned(const void* first, std::size_t n, bool owned) noexcept {
  std::size_t k = 0;
  while (k < n) {
    const auto address = reinterpret_cast<std::uintptr_t>(first) + k * kPageBytes;
    const std::size_t page = (address >> 16) & (kPagesPerRegion - 1);
    const std::size_t in_word = std::min<std::size_t>(n - k, 64 - (page & 63));
    std::atomic<std::uint64_t>* bits = owned_region(address, owned);
    if (!bits && owned) return false;
    if (bits) {
      const std::uint64_t mask = (in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1) << (page & 63);
      if (owned) {
        bits[page >> 6].fetch_or(mask, std::memory_order_release);
      } else {
        bits[page >> 6].fetch_and(~mask, std::memory_order_release);
      }
    }
    k += in_word;
  }
  return true;
}

bool owned(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::atomic<std::uint64_t>* bits = owned_region(address, false);
  if (!bits) return false;
  const std::size_t page = (address >> 16) & (kPagesPerRegion - 1);
  return (bits[page >> 6].load(std::memory_order_acquire) >> (page & 63)) & 1;
}

// ---------------------------------------------------------------- the system's memory

// `bytes` (a multiple of the system page) at an address aligned to kPageBytes, or null.
void* map_aligned(std::size_t bytes) noexcept {
  constexpr std::size_t alignment = kPageBytes;
  void* raw = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + bytes + alignment;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<void*>(aligned);
}

// Pages are cut from spans mapped a few MiB at a time, so that the pages a run makes one after
// another lie side by side and go back to the system in a few calls.
std::mutex g_span_mutex;
struct Span {
  std::byte* next = nullptr;
  std::byte* end = nullptr;
};
// Pages of ordinary blocks and pages of cells are cut from spans of their own: a run's cells,
// which go back whole, then lie side by side, apart from the pages that may outlive it.
Span g_spans[2];

void* map_page(bool cells) noexcept {
  std::lock_guard<std::mutex> lock(g_span_mutex);
  Span& span = g_spans[cells];
  if (span.next == span.end) {
    auto* mapped = static_cast<std::byte*>(map_aligned(kSpanBytes));
    if (!mapped) return nullptr;
    if (!mark_owned(mapped, kSpanBytes / kPageBytes, true)) {
      mark_owned(mapped, kSpanBytes / kPageBytes, false);
      munmap(mapped, kSpanBytes);
      return nullptr;
    }
    span.next = mapped;
    span.end = mapped + kSpanBytes;
  }
  std::byte* page = span.next;
  span.next += kPageBytes;
  return page;
}

// Gives the `n` pages from `first` back to the system.
void unmap_run(std::byte* first, std::size_t n) noexcept {
  g_pages.fetch_sub(n, std::memory_order_relaxed);
  g_mapped_bytes.fetch_sub(n * kPageBytes, std::memory_order_relaxed);
  mark_owned(first, n, false);
  munmap(first, n * kPageBytes);
}

// Gives `pages` (emptied) back to the system, neighbours in one call. The span being cut is
// left alone where the pages meet it: its rest is not the pages'.
void unmap_pages(std::vector<Page*>& pages) noexcept {
  if (pages.empty()) return;
  std::sort(pages.begin(), pages.end());
  std::size_t k = 0;
  while (k < pages.size()) {
    auto* first = reinterpret_cast<std::byte*>(pages[k]);
    std::size_t n = 1;
    while (k + n < pages.size() && reinterpret_cast<std::byte*>(pages[k + n]) == first + n * kPageBytes) ++n;
    unmap_run(first, n);
    k += n;
  }
  pages.clear();
}

void unmap_large(Page* page) noexcept {
  g_mapped_bytes.fetch_sub(page->mapping, std::memory_order_relaxed);
  mark_owned(page, 1, false);
  munmap(page, page->mapping);
}

// ---------------------------------------------------------------- heaps

// The pages of one owner, per size class: those with a block to make (the first is the one made
// from) and those without.
struct Heap {
  struct Class {
    Page* available = nullptr;
    Page* full = nullptr;
  };
  Class classes[kClasses];
  Class cells[kClasses];  // a run's pages of cells that go with it
  Page* large[kLargeCache] = {};
  std::size_t large_count = 0;
  // The run's pages of cells, as ranges of neighbouring pages in the order they were made: they
  // go back to the system by range at the run's end, without a page's books being read.
  std::vector<std::pair<std::byte*, std::size_t>> cell_ranges;
  bool ending = false;  // the run releases its containers (`RunEnding`)
  bool impure = false;  // a shared state of the run does not go whole with its pages

  static void unlink(Page*& list, Page* page) noexcept {
    if (page->prev) {
      page->prev->next = page->next;
    } else {
      list = page->next;
    }
    if (page->next) page->next->prev = page->prev;
  }
  static void push_front(Page*& list, Page* page) noexcept {
    page->prev = nullptr;
    page->next = list;
    if (list) list->prev = page;
    list = page;
  }
  // A page that had no block to make has one again: it goes right after the page made from, so
  // that the blocks keep coming from one page while it has them.
  Class& class_of(const Page* page) noexcept { return (page->cells ? cells : classes)[page->size_class]; }
  static void make_available(Class& k, Page* page) noexcept {
    unlink(k.full, page);
    page->full = false;
    if (!k.available) {
      push_front(k.available, page);
      return;
    }
    Page* head = k.available;
    page->prev = head;
    page->next = head->next;
    if (head->next) head->next->prev = page;
    head->next = page;
  }
  void adopt(Page* page) noexcept {
    page->heap.store(this, std::memory_order_release);
    Class& k = class_of(page);
    push_front(page->full ? k.full : k.available, page);
  }

  void* allocate(std::size_t size_class, bool cell = false) {
    Class& k = (cell ? cells : classes)[size_class];
    Page* page = k.available;
    if (!page) page = new_page(size_class, cell);
    void* block;
    if (FreeBlock* freed = page->free) {
      page->free = freed->next;
      block = freed;
    } else {
      block = reinterpret_cast<std::byte*>(page) + kHeaderBytes + std::size_t{page->fresh++} * page->block_size;
    }
    if (++page->used == page->capacity) {
      unlink(k.available, page);
      page->full = true;
      push_front(k.full, page);
    }
    return block;
  }

  void free(Page* page, void* block) noexcept {
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = page->free;
    page->free = freed;
    if (page->full) make_available(class_of(page), page);
    --page->used;
  }

  // Takes over the blocks others freed on `page`, a page taken out of the heap's lists
  // (`take_all`): they join its free list, and no list is touched.
  static void take_remote(Page* page) noexcept {
    FreeBlock* list = page->remote.exchange(nullptr, std::memory_order_acquire);
    while (list) {
      FreeBlock* next = list->next;
      list->next = page->free;
      page->free = list;
      --page->used;
      list = next;
    }
    page->full = page->used == page->capacity;
  }

  Page* new_page(std::size_t size_class, bool cell) {
    auto* page = static_cast<Page*>(map_page(cell));
    if (!page) throw std::bad_alloc();
    g_pages.fetch_add(1, std::memory_order_relaxed);
    g_mapped_bytes.fetch_add(kPageBytes, std::memory_order_relaxed);
    if (cell) {
      auto* first = reinterpret_cast<std::byte*>(page);
      try {
        if (!cell_ranges.empty() && cell_ranges.back().first + cell_ranges.back().second * kPageBytes == first) {
          ++cell_ranges.back().second;
        } else {
          cell_ranges.emplace_back(first, 1);
        }
      } catch (...) {
        unmap_run(first, 1);
        throw;
      }
    }
    const std::size_t size = detail::class_size(size_class);
    new (page) Page{};
    page->heap.store(this, std::memory_order_relaxed);
    page->block_size = static_cast<std::uint32_t>(size);
    page->capacity = static_cast<std::uint32_t>((kPageBytes - kHeaderBytes) / size);
    page->size_class = static_cast<std::uint16_t>(size_class);
    page->cells = cell;
    if (cell) page->tag.ending.store(&ending, std::memory_order_relaxed);
    push_front(class_of(page).available, page);
    return page;
  }

  // Every page of the heap (of ordinary blocks only, without `with_cells`), taken out of its
  // lists and given to `visit`.
  template <class Visit>
  void take_all(Visit visit, bool with_cells = true) noexcept {
    for (Class* set : {classes, cells}) {
      if (set == cells && !with_cells) break;
      for (std::size_t c = 0; c < kClasses; ++c) {
        Class& k = set[c];
        for (Page** list : {&k.available, &k.full}) {
          Page* page = *list;
          *list = nullptr;
          while (page) {
            Page* next = page->next;
            visit(page);
            page = next;
          }
        }
      }
    }
  }
};

// The process's pages: blocks made outside a run, and the pages a run left holding blocks.
std::mutex g_shared_mutex;
Heap g_shared;

thread_local Heap* t_heap = nullptr;  // the run on this thread, if any

// Files a page taken out of its heap, its blocks freed elsewhere taken over: into `empty` (to be
// given back) when it holds no block, else into `kept`; without room in the lists, `keep_now`
// keeps it on the spot.
template <class KeepNow>
void file_page(Page* page, std::vector<Page*>& empty, std::vector<Page*>& kept, KeepNow keep_now) noexcept {
  Heap::take_remote(page);
  try {
    (page->used == 0 ? empty : kept).push_back(page);
  } catch (...) {
    keep_now(page);
  }
}

// Gives back the pages of the process that hold no block any more. Under the shared lock.
void trim_shared(std::vector<Page*>& empty) noexcept {
  std::vector<Page*> kept;
  g_shared.take_all([&](Page* page) { file_page(page, empty, kept, [](Page* p) { g_shared.adopt(p); }); });
  for (Page* page : kept) g_shared.adopt(page);
}

void* allocate_large(std::size_t size) {
  const std::size_t bytes = (size + kHeaderBytes + kSystemPage - 1) & ~(kSystemPage - 1);
  Heap* heap = t_heap;
  if (heap) {
    for (std::size_t k = 0; k < heap->large_count; ++k) {
      Page* cached = heap->large[k];
      if (cached->mapping == bytes) {
        heap->large[k] = heap->large[--heap->large_count];
        return reinterpret_cast<std::byte*>(cached) + kHeaderBytes;
      }
    }
  }
  auto* page = static_cast<Page*>(map_aligned(bytes));
  if (!page) throw std::bad_alloc();
  if (!mark_owned(page, 1, true)) {
    munmap(page, bytes);
    throw std::bad_alloc();
  }
  g_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  new (page) Page{};
  page->heap.store(heap, std::memory_order_relaxed);
  page->mapping = bytes;
  return reinterpret_cast<std::byte*>(page) + kHeaderBytes;
}

void release_large(Page* page) noexcept {
  Heap* heap = t_heap;
  // A block its run frees is kept for the run's next one (the queues of the tree searches free
  // chunks at one end as they make them at the other).
  if (heap && page->heap.load(std::memory_order_relaxed) == heap && heap->large_count < kLargeCache &&
      page->mapping <= kLargestCached) {
    heap->large[heap->large_count++] = page;
    return;
  }
  unmap_large(page);
}

void observe(int delta) noexcept {
  if (const BlockObserver observer = g_block_observer.load(std::memory_order_relaxed)) observer(delta);
}

}  // namespace

void* allocate(std::size_t size) {
  void* block;
  if (size > detail::kMaxSmall) {
    block = allocate_large(size);
  } else {
    const std::size_t size_class = detail::size_class(size == 0 ? 1 : size);
    if (Heap* heap = t_heap) {
      block = heap->allocate(size_class);
    } else {
      std::lock_guard<std::mutex> lock(g_shared_mutex);
      block = g_shared.allocate(size_class);
    }
  }
  observe(+1);
  return block;
}

void release(void* block) noexcept {
  if (!block) return;
  observe(-1);
  Page* page = page_of(block);
  if (page->mapping) {
    release_large(page);
    return;
  }
  Heap* owner = page->heap.load(std::memory_order_acquire);
  if (owner && owner == t_heap) {
    owner->free(page, block);
    return;
  }
  if (owner == &g_shared) {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    // Still the process's: a page only ever joins it, never leaves it while it holds a block.
    g_shared.free(page, block);
    return;
  }
  // A run's page, freed from outside the run (another thread, or a search started inside it):
  // the run takes the block over when it ends, or the process does if the page joined it.
  auto* freed = static_cast<FreeBlock*>(block);
  FreeBlock* head = page->remote.load(std::memory_order_relaxed);
  do {
    freed->next = head;
  } while (!page->remote.compare_exchange_weak(head, freed, std::memory_order_release, std::memory_order_relaxed));
}

bool pooled() noexcept { return true; }

void* allocate_cell(std::size_t size) {
  Heap* heap = t_heap;
  if (!heap || size > detail::kMaxSmall) return allocate(size);
  void* block = heap->allocate(detail::size_class(size == 0 ? 1 : size), true);
  observe(+1);
  return block;
}

bool goes_with_run(const void* block) noexcept {
  const Heap* heap = t_heap;
  if (!block || !heap || !owned(block)) return false;
  const Page* page = page_of(const_cast<void*>(block));
  return page->cells && page->heap.load(std::memory_order_relaxed) == heap;
}

bool in_run_pages(const void* block) noexcept {
  return block && owned(block) && page_of(const_cast<void*>(block))->cells;
}

void mark_run_impure() noexcept {
  if (Heap* heap = t_heap) heap->impure = true;
}

bool run_pure() noexcept {
  const Heap* heap = t_heap;
  return heap && !heap->impure;
}

bool detail::let_go_slow(const void* block) noexcept {
  const Heap* heap = t_heap;
  if (!block || !heap || !heap->ending || !owned(block)) return false;
  return page_of(const_cast<void*>(block))->tag.ending.load(std::memory_order_relaxed) == &heap->ending;
}

RunEnding::RunEnding() noexcept : ending_(t_heap ? &t_heap->ending : nullptr), was_(ending_ && *ending_) {
  if (!ending_) return;
  *ending_ = true;
  detail::g_endings.fetch_add(1, std::memory_order_relaxed);
}
RunEnding::~RunEnding() {
  if (!ending_) return;
  *ending_ = was_;
  detail::g_endings.fetch_sub(1, std::memory_order_relaxed);
}

OutsideRun::OutsideRun() noexcept : heap_(t_heap) { t_heap = nullptr; }
OutsideRun::~OutsideRun() { t_heap = static_cast<Heap*>(heap_); }

RunScope::RunScope() noexcept : heap_(new (std::nothrow) Heap), outer_(t_heap) {
  if (heap_) t_heap = static_cast<Heap*>(heap_);
}

RunScope::~RunScope() {
  if (!heap_) return;
  auto* heap = static_cast<Heap*>(heap_);
  t_heap = static_cast<Heap*>(outer_);
  // The pages that hold no block go back to the system; the others join the process's.
  std::vector<Page*> empty;
  std::vector<Page*> kept;
  // The pages of cells go with the run, their cells held or not (nothing outside the run holds
  // one): by range, their books unread, unless the blocks are counted (the tests' observer).
  const bool observed = g_block_observer.load(std::memory_order_relaxed) != nullptr;
  heap->take_all(
      [&](Page* page) {
        if (page->cells) {
          Heap::take_remote(page);
          for (std::uint32_t k = 0; k < page->used; ++k) observe(-1);
          return;
        }
        file_page(page, empty, kept, [](Page* p) {
          std::lock_guard<std::mutex> lock(g_shared_mutex);
          g_shared.adopt(p);
        });
      },
      observed);
  for (const auto& [first, n] : heap->cell_ranges) unmap_run(first, n);
  for (std::size_t k = 0; k < heap->large_count; ++k) unmap_large(heap->large[k]);
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    for (Page* page : kept) g_shared.adopt(page);
    trim_shared(empty);
  }
  unmap_pages(empty);
  delete heap;
}

PageCounts page_counts() noexcept {
  return {g_mapped_bytes.load(std::memory_order_relaxed), g_pages.load(std::memory_order_relaxed)};
}

#endif

}  // namespace quendral::memory
