#include "base/core/memory.hpp"

#include <cstdint>
#include <cstring>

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
void* allocate_zeroed(std::size_t size) { return std::memset(::operator new(size), 0, size); }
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
PageCounts page_counts() noexcept { return {}; }
RetainedCells* retain_run_cells() noexcept { return nullptr; }
RetainedCells* chain_retained(RetainedCells* chain, RetainedCells*) noexcept { return chain; }
void release_retained(RetainedCells*) noexcept {}
std::size_t run_cell_bytes() noexcept { return 0; }
const void* current_run() noexcept { return nullptr; }
std::size_t made_outside_runs() noexcept { return 0; }
void reserve_headroom(std::size_t) noexcept {}
void release_headroom() noexcept {}
void detail::set_unmap_for_tests(int (*)(void*, std::size_t)) noexcept {}

#else

namespace {

constexpr std::size_t kPageBytes = detail::kPageBytes;
constexpr std::size_t kHeaderBytes = 128;  // the page's books, before its first block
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
  std::size_t mapping;              // a large block's bytes from its books on; 0 for a page of small blocks
  std::byte* raw;                   // a large block's own mapping, if it has one (else in a span)
  std::size_t raw_bytes;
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

std::atomic<std::size_t> g_pages{0};  // pages of small blocks held by a heap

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

// The system's memory is taken in spans of 64 pages, each one mapping, and pages are handed out
// and taken back by the store below. A page the engine no longer needs is never unmapped on its
// own: punching a page out of a span would split its mapping, and a process has a limited number
// of mappings (the split fails at that limit). It goes back to the store, which keeps a small
// reserve of them as they are (so that small searches make no system call) and gives the memory
// of the others back to the system in place (`MADV_DONTNEED`, which leaves the mapping whole). A
// span whose pages are all back is unmapped whole, unless it is one of the few empty spans the
// store keeps for the next search (its reserve pages leave the reserve with it): so what the store
// keeps for later, in addresses as well as in memory, stays small whatever a search took, which
// matters to a process under a limit of address space, or whose memory is locked (where nothing
// goes back in place). When the system refuses to unmap a span (at the process's limit of
// mappings a span in the middle of a mapping cannot go), its memory is given back in place and the
// span stays in the store, to be used again: nothing is ever forgotten. From then on, and after
// the system refused a new span, the store keeps every span that empties, for near that limit a
// span given up may not be had again; but only until a run ends (any run's end: the store is the
// process's, so an inner search or another thread's may end it first): then every span kept so
// beyond the few goes back, or stays, with its memory given back in place, where the system
// refuses again, until the next run's end. No decision taken at a limit outlives the run that met
// it. While the process stays at its limit of mappings, each run's end tries its kept spans again.
//
// Blocks larger than a page's blocks take neighbouring pages of one span, up to kSpanPages / 2
// pages; larger ones get a mapping of their own, whose release is handled the same way (kept
// and used again when the system refuses it).

constexpr std::size_t kSpanPages = 64;  // one word of page bits
constexpr std::size_t kSpanBytes = kSpanPages * kPageBytes;
// Mapped per span: the pages plus room to align them to kPageBytes.
constexpr std::size_t kSpanMapped = kSpanBytes + kPageBytes - kSystemPage;
constexpr std::size_t kLargestInSpan = kSpanPages / 2;  // pages
constexpr std::size_t kReservePages = 128;             // 8 MiB kept as they are between searches
constexpr std::size_t kEmptySpansKept = 2;             // empty spans kept mapped for the next search

std::atomic<std::size_t> g_held_bytes{0};
std::atomic<std::size_t> g_mapped_total{0};
std::atomic<std::size_t> g_mapping_count{0};
std::atomic<std::size_t> g_reserve_pages{0};
std::atomic<std::size_t> g_refused_unmaps{0};
std::atomic<std::size_t> g_refused_gives{0};
std::atomic<std::size_t> g_retained_bytes{0};  // pages of cells of retained runs
std::atomic<std::size_t> g_made_outside{0};    // bytes of small blocks made outside runs, ever

// The system's calls, through a pointer that the tests may replace (to refuse an unmapping as
// the system does at its limit of mappings).
int system_unmap(void* address, std::size_t bytes) noexcept { return munmap(address, bytes); }
std::atomic<int (*)(void*, std::size_t)> g_unmap{system_unmap};

void* map_fresh(std::size_t bytes) noexcept {
  void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  g_mapped_total.fetch_add(bytes, std::memory_order_relaxed);
  g_mapping_count.fetch_add(1, std::memory_order_relaxed);
  return raw;
}

// Gives the memory of `bytes` from `address` back to the system in place, the mapping left
// whole. False when the system refuses (memory locked into the process, say): the pages keep
// their memory, and whoever holds them counts them as holding it.
bool give_back_in_place(void* address, std::size_t bytes) noexcept {
  if (madvise(address, bytes, MADV_DONTNEED) == 0) return true;
  g_refused_gives.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// What became of a mapping given back.
enum class Unmapped {
  kYes,                // gone
  kKeptGivenBack,      // refused: the mapping stays, its memory given back in place
  kKeptWithMemory,     // refused both ways: the mapping stays with its memory
};

// Unmaps a whole mapping of ours, or, when the system refuses, gives its memory back in place.
Unmapped unmap_whole(void* raw, std::size_t bytes, std::size_t mappings) noexcept {
  if (g_unmap.load(std::memory_order_relaxed)(raw, bytes) == 0) {
    g_mapped_total.fetch_sub(bytes, std::memory_order_relaxed);
    g_mapping_count.fetch_sub(mappings, std::memory_order_relaxed);
    return Unmapped::kYes;
  }
  g_refused_unmaps.fetch_add(1, std::memory_order_relaxed);
  return give_back_in_place(raw, bytes) ? Unmapped::kKeptGivenBack : Unmapped::kKeptWithMemory;
}

std::byte* align_up(std::byte* address) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return reinterpret_cast<std::byte*>((a + kPageBytes - 1) & ~(kPageBytes - 1));
}

struct Span {
  std::byte* raw;   // the mapping
  std::byte* base;  // its first page
  std::uint64_t free = 0;      // pages in the store
  std::uint64_t resident = 0;  // of those, the reserve: pages whose memory was not given back
  // Links in the store's lists of spans with reserve pages and with other free pages.
  Span* links[2][2] = {};
  Span* next_dying = nullptr;  // in the store's list of spans to unmap; or the next spare record
  std::uint64_t given = 0;     // pages given back and not settled yet
  Span* next_given = nullptr;
  Span* next_held = nullptr;   // in the store's list of spans kept at a limit
  bool listed[2] = {};
  bool dying = false;
  bool held = false;
};

constexpr std::uint64_t kAllPages = ~std::uint64_t{0};

std::uint64_t run_mask(std::size_t first, std::size_t n) noexcept {
  return (n == 64 ? kAllPages : (std::uint64_t{1} << n) - 1) << first;
}

// The first of `n` neighbouring bits set in `bits`, or 64.
std::size_t find_run(std::uint64_t bits, std::size_t n) noexcept {
  std::uint64_t starts = bits;
  for (std::size_t k = 1; k < n && starts; ++k) starts &= bits >> k;
  return starts ? static_cast<std::size_t>(std::countr_zero(starts)) : 64;
}

// Which span a page is in: per 4 MiB of address space, the span that starts there and the one
// that ends there (two spans cannot start, or end, within the same 4 MiB). Tables per 4 GiB.
constexpr unsigned kSlotShift = 22;
static_assert(kSpanBytes == std::size_t{1} << kSlotShift);
constexpr std::size_t kSlotsPerRegion = std::size_t{1} << (kRegionShift - kSlotShift);
struct SpanSlot {
  Span* starting = nullptr;
  Span* ending = nullptr;
};

// A large block's own mapping that the system refused to unmap: its memory was given back in
// place, and the mapping is used again for a large block that fits it.
struct Retained {
  std::byte* raw;
  std::size_t bytes;
};
std::vector<Retained> g_retained;  // under the store's lock
std::atomic<std::size_t> g_retained_count{0};

// Keeps a mapping the system refused to unmap, to be used again. Under the store's lock.
void retain_locked(std::byte* raw, std::size_t bytes) noexcept {
  try {
    g_retained.push_back(Retained{raw, bytes});
    g_retained_count.store(g_retained.size(), std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // No room to keep it: only its addresses (and, where the system kept that too, its memory)
    // stay taken; the refusal is counted.
  }
}

class Store {
 public:
  // `n` neighbouring pages of one span (n ≤ kSpanPages), or null without memory. Under the lock.
  std::byte* take(std::size_t n) noexcept {
    if (n == 1 && heads_[kReserve]) return take_from(heads_[kReserve], heads_[kReserve]->resident, 1);
    if (n > 1) {
      // Neighbouring reserve pages first (a large block given back and asked for again), then
      // any free pages, looking at a few spans only.
      for (Span* s = heads_[kReserve]; s; s = s->links[kReserve][1]) {
        if (find_run(s->resident, n) < 64) return take_from(s, s->resident, n);
      }
      std::size_t looked = 0;
      for (Span* s = heads_[kOther]; s && looked < 64; s = s->links[kOther][1], ++looked) {
        if (find_run(s->free, n) < 64) return take_from(s, s->free, n);
      }
    } else if (heads_[kOther]) {
      Span* s = heads_[kOther];
      return take_from(s, s->free & ~s->resident, 1);
    }
    Span* s = new_span();
    return s ? take_from(s, s->free, n) : nullptr;
  }

  // Takes back the `n` pages from `first`, neighbours of one span or of several: they are
  // marked now and settled by `settle` (several ranges may be given before it). Under the lock.
  void give(std::byte* first, std::size_t n) noexcept {
    while (n > 0) {
      Span* s = span_of(first);
      const auto index = static_cast<std::size_t>((first - s->base) / static_cast<std::ptrdiff_t>(kPageBytes));
      const std::size_t here = std::min(n, kSpanPages - index);
      if (!s->given) {
        s->next_given = given_;
        given_ = s;
      }
      s->given |= run_mask(index, here);
      first += here * kPageBytes;
      n -= here;
    }
  }

  // Settles what was given since the last call: per span, a span that is now empty beyond the few
  // kept dies (unmapped whole), or, while the store keeps spans at a limit, is held; else its pages
  // join the reserve while it has room, and the memory of the others goes back in place. A span
  // whose pages come back in several ranges is thus unmapped without its memory being given back
  // first. Under the lock.
  void settle() noexcept {
    while (given_) {
      Span* s = given_;
      given_ = s->next_given;
      const std::uint64_t mask = std::exchange(s->given, 0);
      const auto n = static_cast<std::size_t>(std::popcount(mask));
      s->free |= mask;
      const bool empty = s->free == kAllPages;
      if (empty && empty_spans_ >= kEmptySpansKept) {
        if (!keep_spans_) {
          // Unmapped whole by `unmap_dying`, which gives its memory back.
          kill(s);
          continue;
        }
        hold(s);
      }
      if (reserve_ + n <= kReservePages) {
        add_to_reserve(s, mask);
      } else {
        for (std::uint64_t rest = mask; rest;) {
          const auto first = static_cast<std::size_t>(std::countr_zero(rest));
          const auto length = static_cast<std::size_t>(std::countr_one(rest >> first));
          // Pages the system would not take back keep their memory: they join the reserve,
          // beyond its size, and are handed out first.
          if (!give_back_in_place(s->base + first * kPageBytes, length * kPageBytes)) add_to_reserve(s, run_mask(first, length));
          rest &= ~run_mask(first, length);
        }
      }
      if (empty) ++empty_spans_;
      relist(s);
    }
    unmap_dying();
  }

  // Unmaps the spans that `settle` or `end_keeping` found empty and not to be kept, neighbours in
  // one call (the spans a run mapped one after another mostly lie side by side). Once the system
  // refused one group, the store keeps spans: the groups after it are kept without a try.
  void unmap_dying() noexcept {
    if (!dying_) return;
    dying_ = sort_by_address(dying_);
    while (dying_) {
      Span* first = dying_;
      Span* last = first;
      std::size_t n = 1;
      while (last->next_dying && last->next_dying->raw == last->raw + kSpanMapped) {
        last = last->next_dying;
        ++n;
      }
      dying_ = last->next_dying;
      Unmapped unmapped;
      if (!keep_spans_) {
        // No longer the engine's before the system may hand the addresses to anyone else.
        for (Span* s = first, *end = last->next_dying; s != end; s = s->next_dying) mark_owned(s->base, kSpanPages, false);
        unmapped = unmap_whole(first->raw, n * kSpanMapped, n);
      } else {
        unmapped = give_back_in_place(first->raw, n * kSpanMapped) ? Unmapped::kKeptGivenBack : Unmapped::kKeptWithMemory;
      }
      for (Span* s = first, *end = last->next_dying; s != end;) {
        Span* next = s->next_dying;
        if (unmapped == Unmapped::kYes) {
          forget(s);
        } else {
          // Kept, its memory given back in place where the system took it: used again by a
          // later search. A process that met its limit of mappings may not be able to map a
          // span again, so until the run ends the store keeps every span it has.
          keep_spans_ = true;
          mark_owned(s->base, kSpanPages, true);  // its books are had: they were before
          s->dying = false;
          ++empty_spans_;
          if (unmapped == Unmapped::kKeptWithMemory) add_to_reserve(s, kAllPages);
          relist(s);
          hold(s);
        }
        s = next;
      }
    }
  }

  // Ends what the store decided at a limit (a span refused by the system, an unmapping refused):
  // the empty spans it kept beyond the few go back now, or are kept again where the system
  // refuses again. At a run's end. Under the lock.
  void end_keeping() noexcept {
    if (!keep_spans_ && !held_) return;
    keep_spans_ = false;
    Span* s = std::exchange(held_, nullptr);
    while (s) {
      Span* next = s->next_held;
      s->held = false;
      s->next_held = nullptr;
      if (s->free == kAllPages && empty_spans_ > kEmptySpansKept) {
        --empty_spans_;
        kill(s);
      }
      s = next;
    }
    unmap_dying();
  }

  std::size_t empty_spans() const noexcept { return empty_spans_; }

 private:
  enum List { kReserve = 0, kOther = 1 };

  // An empty span, not counted among the empty ones kept, goes: its reserve pages leave the
  // reserve, and `unmap_dying` unmaps it whole.
  void kill(Span* s) noexcept {
    const auto resident = static_cast<std::size_t>(std::popcount(s->resident));
    if (resident) {
      s->resident = 0;
      reserve_ -= resident;
      g_reserve_pages.store(reserve_, std::memory_order_relaxed);
    }
    s->dying = true;
    unlist(s);
    s->next_dying = dying_;
    dying_ = s;
  }
  // Keeps `s`, an empty span beyond the few, until the store stops keeping (`end_keeping`).
  void hold(Span* s) noexcept {
    if (s->held) return;
    s->held = true;
    s->next_held = held_;
    held_ = s;
  }

  std::byte* take_from(Span* s, std::uint64_t bits, std::size_t n) noexcept {
    const std::size_t first = find_run(bits, n);
    const std::uint64_t mask = run_mask(first, n);
    if (s->free == kAllPages) --empty_spans_;
    const auto from_reserve = static_cast<std::size_t>(std::popcount(s->resident & mask));
    s->free &= ~mask;
    s->resident &= ~mask;
    reserve_ -= from_reserve;
    g_reserve_pages.store(reserve_, std::memory_order_relaxed);
    relist(s);
    return s->base + first * kPageBytes;
  }

  // Pages of `s` (free, in `mask`) that hold their memory: the reserve, handed out first.
  void add_to_reserve(Span* s, std::uint64_t mask) noexcept {
    reserve_ += static_cast<std::size_t>(std::popcount(mask & ~s->resident));
    s->resident |= mask;
    g_reserve_pages.store(reserve_, std::memory_order_relaxed);
  }

  void relist(Span* s) noexcept {
    if (s->dying) return;
    set_listed(s, kReserve, s->resident != 0);
    set_listed(s, kOther, (s->free & ~s->resident) != 0);
  }
  void unlist(Span* s) noexcept {
    set_listed(s, kReserve, false);
    set_listed(s, kOther, false);
  }
  void set_listed(Span* s, List list, bool on) noexcept {
    if (s->listed[list] == on) return;
    s->listed[list] = on;
    Span*& head = heads_[list];
    if (on) {
      s->links[list][0] = nullptr;
      s->links[list][1] = head;
      if (head) head->links[list][0] = s;
      head = s;
    } else {
      Span* prev = s->links[list][0];
      Span* next = s->links[list][1];
      (prev ? prev->links[list][1] : head) = next;
      if (next) next->links[list][0] = prev;
    }
  }

  Span* new_span() noexcept {
    Span* s = new_record();
    if (!s) return nullptr;
    auto* raw = static_cast<std::byte*>(map_fresh(kSpanMapped));
    if (!raw) {
      keep_spans_ = true;  // the spans it has may be all it gets
      free_record(s);
      return nullptr;
    }
    s->raw = raw;
    s->base = align_up(raw);
    if (!mark_owned(s->base, kSpanPages, true) || !set_slots(s, s)) {
      mark_owned(s->base, kSpanPages, false);
      set_slots(s, nullptr);
      if (unmap_whole(raw, kSpanMapped, 1) != Unmapped::kYes) retain_locked(raw, kSpanMapped);
      free_record(s);
      return nullptr;
    }
    s->free = kAllPages;
    ++empty_spans_;
    relist(s);
    return s;
  }

  // The records of an unmapped span (its pages no longer marked the engine's) go.
  void forget(Span* s) noexcept {
    set_slots(s, nullptr);
    free_record(s);
  }

  // Merge sort of a list of dying spans by address.
  static Span* sort_by_address(Span* list) noexcept {
    if (!list || !list->next_dying) return list;
    Span* halves[2] = {nullptr, nullptr};
    for (int k = 0; list; k ^= 1) {
      Span* next = list->next_dying;
      list->next_dying = halves[k];
      halves[k] = list;
      list = next;
    }
    Span* a = sort_by_address(halves[0]);
    Span* b = sort_by_address(halves[1]);
    Span* head = nullptr;
    Span** tail = &head;
    while (a && b) {
      Span*& smaller = a->raw < b->raw ? a : b;
      *tail = smaller;
      tail = &smaller->next_dying;
      smaller = smaller->next_dying;
    }
    *tail = a ? a : b;
    return head;
  }

  // The store's books live on pages of their own, not on the heap that the tests count.
  Span* new_record() noexcept {
    if (!spare_) {
      auto* chunk = static_cast<Span*>(map_fresh(kPageBytes));
      if (!chunk) return nullptr;
      for (std::size_t k = 0; k < kPageBytes / sizeof(Span); ++k) free_record(&chunk[k]);
    }
    Span* s = spare_;
    spare_ = s->next_dying;
    return new (s) Span;
  }
  void free_record(Span* s) noexcept {
    s->next_dying = spare_;
    spare_ = s;
  }

  SpanSlot* slot(std::uintptr_t address, bool make) noexcept {
    const std::size_t region = address >> kRegionShift;
    if (region >= kRegions) return nullptr;
    SpanSlot*& table = slots_[region];
    if (!table && make) {
      void* mapped = map_fresh(kSlotsPerRegion * sizeof(SpanSlot));
      if (mapped) table = new (mapped) SpanSlot[kSlotsPerRegion];
    }
    return table ? &table[(address >> kSlotShift) & (kSlotsPerRegion - 1)] : nullptr;
  }
  // Enters `s` in the slots it covers (`value` = s), or takes it out (null); false without room.
  bool set_slots(Span* s, Span* value) noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(s->base);
    SpanSlot* start = slot(first, value != nullptr);
    SpanSlot* end = slot(first + kSpanBytes - 1, value != nullptr);
    if (value && (!start || !end)) return false;
    if (start) start->starting = value;
    if (end) end->ending = value;
    return true;
  }
  Span* span_of(std::byte* page) noexcept {
    SpanSlot* at = slot(reinterpret_cast<std::uintptr_t>(page), false);
    for (Span* s : {at->starting, at->ending}) {
      if (s && page >= s->base && page < s->base + kSpanBytes) return s;
    }
    return nullptr;  // unreachable: every page handed out is a span's
  }

  Span* heads_[2] = {};
  Span* dying_ = nullptr;
  Span* given_ = nullptr;
  Span* spare_ = nullptr;
  Span* held_ = nullptr;  // spans kept beyond the few while `keep_spans_` (taken again, they stay listed)
  bool keep_spans_ = false;
  std::size_t empty_spans_ = 0;
  std::size_t reserve_ = 0;
  SpanSlot* slots_[kRegions] = {};
};

std::mutex g_store_mutex;
Store g_store;

// Pages given back by their ranges, in one visit to the store.
void give_ranges(const std::vector<std::pair<std::byte*, std::size_t>>& ranges) noexcept {
  if (ranges.empty()) return;
  std::lock_guard<std::mutex> lock(g_store_mutex);
  for (const auto& [first, n] : ranges) g_store.give(first, n);
  g_store.settle();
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
  std::size_t cell_pages = 0;  // in `cell_ranges`
  bool ending = false;  // the run releases its containers (`RunEnding`)
  bool impure = false;  // a shared state of the run does not go whole with its pages
  // Its pages of cells outlive the run (`retain_run_cells`): the heap stays, as their owner (so
  // that no later run's heap takes its address), until `release_retained`; the next of a chain.
  bool retained = false;
  Heap* next_retained = nullptr;
  // Pages of the store set aside for the copies its end makes (`reserve_headroom`), untouched:
  // ranges of neighbours, held apart from the run's pages.
  static constexpr std::size_t kHeadroomRanges = 64;
  std::pair<std::byte*, std::size_t> headroom[kHeadroomRanges] = {};
  std::size_t headroom_ranges = 0;
  std::size_t headroom_pages = 0;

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

  // Takes over the blocks others freed on `page`, a page in the heap's lists.
  void take_over_remote(Page* page) noexcept {
    FreeBlock* list = page->remote.exchange(nullptr, std::memory_order_seq_cst);
    while (list) {
      FreeBlock* next = list->next;
      free(page, list);
      list = next;
    }
  }

  // A page to make blocks of `size_class` from, in the heap's available list.
  Page* new_page(std::size_t size_class, bool cell);
  // An available page of the process's taken over by this run's heap, or null (defined below).
  Page* take_from_process(std::size_t size_class) noexcept;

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

[[gnu::tls_model("initial-exec")]] thread_local Heap* t_heap = nullptr;  // the run on this thread, if any

// Files a page taken out of its heap, its blocks freed elsewhere taken over: into `empty` (to be
// given back) when it holds no block, else into `kept`; without room in the lists, `keep_now`
// keeps it on the spot.
template <class KeepNow>
void file_page(Page* page, std::vector<Page*>& empty, std::vector<Page*>& kept, KeepNow keep_now) noexcept {
  Heap::take_remote(page);
  try {
    (page->used == 0 ? empty : kept).push_back(page);
  } catch (const std::bad_alloc&) {
    keep_now(page);
  }
}

// The process's page `page` (under the shared lock) holds no block any more: it goes back to the
// store (whose reserve makes taking it again cheap).
void drop_if_empty(Page* page) noexcept {
  if (page->used != 0) return;
  Heap::unlink(g_shared.class_of(page).available, page);
  g_pages.fetch_sub(1, std::memory_order_relaxed);
  g_held_bytes.fetch_sub(kPageBytes, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_store.give(reinterpret_cast<std::byte*>(page), 1);
  g_store.settle();
}

// A page filled in and taken out of its run's heap joins the process's pages (under the shared
// lock). A block another thread freed on it before it joined is taken over here, one freed after
// by that thread itself (`release`, under the same lock).
void join_process(Page* page) noexcept {
  page->heap.store(&g_shared, std::memory_order_seq_cst);
  Heap::Class& k = g_shared.class_of(page);
  Heap::push_front(page->full ? k.full : k.available, page);
  g_shared.take_over_remote(page);
  drop_if_empty(page);
}

Page* Heap::take_from_process(std::size_t size_class) noexcept {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  Class& from = g_shared.classes[size_class];
  Page* page = from.available;
  if (!page) return nullptr;
  unlink(from.available, page);
  // Blocks freed on it from now on by other threads wait in its freed list for this run's end.
  page->heap.store(this, std::memory_order_seq_cst);
  push_front(classes[size_class].available, page);
  return page;
}

Page* Heap::new_page(std::size_t size_class, bool cell) {
  // A run's blocks first fill the process's pages that have room (blocks kept after earlier
  // runs), so that what many runs keep shares pages.
  if (!cell && this != &g_shared) {
    if (Page* page = take_from_process(size_class)) return page;
  }
  std::byte* first;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    first = g_store.take(1);
  }
  if (!first) throw std::bad_alloc();
  g_pages.fetch_add(1, std::memory_order_relaxed);
  g_held_bytes.fetch_add(kPageBytes, std::memory_order_relaxed);
  if (cell) {
    try {
      if (!cell_ranges.empty() && cell_ranges.back().first + cell_ranges.back().second * kPageBytes == first) {
        ++cell_ranges.back().second;
      } else {
        cell_ranges.emplace_back(first, 1);
      }
      ++cell_pages;
    } catch (...) {
      g_pages.fetch_sub(1, std::memory_order_relaxed);
      g_held_bytes.fetch_sub(kPageBytes, std::memory_order_relaxed);
      give_ranges({{first, 1}});
      throw;
    }
  }
  auto* page = reinterpret_cast<Page*>(first);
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

// The pages a large block of `bytes` (its books included) takes.
std::size_t large_pages(std::size_t bytes) noexcept { return (bytes + kPageBytes - 1) / kPageBytes; }

// Unmaps a large block's own mapping, or, when the system refuses, keeps it for a later block.
void unmap_or_retain(std::byte* raw, std::size_t bytes) noexcept {
  if (unmap_whole(raw, bytes, 1) == Unmapped::kYes) return;
  std::lock_guard<std::mutex> lock(g_store_mutex);
  retain_locked(raw, bytes);
}

// Gives a large block's memory back: its pages to the store, or its own mapping to the system
// (kept for a later block when the system refuses).
void give_large(Page* page) noexcept {
  g_held_bytes.fetch_sub(page->mapping, std::memory_order_relaxed);
  if (!page->raw) {
    const std::size_t n = large_pages(page->mapping);
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_store.give(reinterpret_cast<std::byte*>(page), n);
    g_store.settle();
    return;
  }
  std::byte* raw = page->raw;
  const std::size_t raw_bytes = page->raw_bytes;
  mark_owned(page, 1, false);
  // Refused, it is kept (its memory given back in place where the system took it) and used again.
  unmap_or_retain(raw, raw_bytes);
}

// Tries again to unmap the mappings the system refused (it may have room for them now).
void retry_retained() noexcept {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  std::erase_if(g_retained, [](const Retained& r) {
    if (g_unmap.load(std::memory_order_relaxed)(r.raw, r.bytes) != 0) return false;
    g_mapped_total.fetch_sub(r.bytes, std::memory_order_relaxed);
    g_mapping_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
  });
  g_retained_count.store(g_retained.size(), std::memory_order_relaxed);
}

// A mapping of its own of `raw_bytes` for a large block: one the system refused to unmap when it
// fits (`raw_bytes` then becomes its size), else a new one, zeroed by the system (`fresh`). Null
// without memory.
std::byte* own_mapping(std::size_t& raw_bytes, bool& fresh) noexcept {
  fresh = false;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    for (std::size_t k = 0; k < g_retained.size(); ++k) {
      if (g_retained[k].bytes >= raw_bytes && g_retained[k].bytes / 2 <= raw_bytes) {
        std::byte* raw = g_retained[k].raw;
        raw_bytes = g_retained[k].bytes;
        g_retained[k] = g_retained.back();
        g_retained.pop_back();
        g_retained_count.store(g_retained.size(), std::memory_order_relaxed);
        return raw;
      }
    }
  }
  fresh = true;
  return static_cast<std::byte*>(map_fresh(raw_bytes));
}

// A large block; `zeroed` (if given) tells whether its bytes are known to be zero (a fresh mapping).
void* allocate_large(std::size_t size, bool* zeroed = nullptr) {
  if (size > (std::size_t{1} << 62)) throw std::bad_alloc();
  const std::size_t bytes = (size + kHeaderBytes + kSystemPage - 1) & ~(kSystemPage - 1);
  Heap* heap = t_heap;
  if (heap) {
    for (std::size_t k = 0; k < heap->large_count; ++k) {
      Page* cached = heap->large[k];
      if (cached->mapping == bytes) {
        heap->large[k] = heap->large[--heap->large_count];
        g_held_bytes.fetch_add(bytes, std::memory_order_relaxed);
        return reinterpret_cast<std::byte*>(cached) + kHeaderBytes;
      }
    }
  }
  const std::size_t n = large_pages(bytes);
  Page* page = nullptr;
  std::byte* raw = nullptr;
  std::size_t raw_bytes = 0;
  if (n > kLargestInSpan) {
    raw_bytes = bytes + kPageBytes - kSystemPage;
    bool fresh = false;
    raw = own_mapping(raw_bytes, fresh);
    if (raw) {
      if (zeroed) *zeroed = fresh;
      page = reinterpret_cast<Page*>(align_up(raw));
      if (!mark_owned(page, 1, true)) {
        unmap_or_retain(raw, raw_bytes);
        throw std::bad_alloc();
      }
    } else if (n > kSpanPages) {
      throw std::bad_alloc();
    }
  }
  if (!page) {
    // Also where the system has no mapping left for a block up to a span: the spans kept may.
    std::byte* first;
    {
      std::lock_guard<std::mutex> lock(g_store_mutex);
      first = g_store.take(n);
    }
    if (!first) throw std::bad_alloc();
    page = reinterpret_cast<Page*>(first);
    raw_bytes = 0;
  }
  g_held_bytes.fetch_add(bytes, std::memory_order_relaxed);
  new (page) Page{};
  page->heap.store(heap, std::memory_order_relaxed);
  page->mapping = bytes;
  page->raw = raw;
  page->raw_bytes = raw_bytes;
  return reinterpret_cast<std::byte*>(page) + kHeaderBytes;
}

void release_large(Page* page) noexcept {
  Heap* heap = t_heap;
  // A block its run frees is kept for the run's next one (the queues of the tree searches free
  // chunks at one end as they make them at the other).
  if (heap && page->heap.load(std::memory_order_relaxed) == heap && heap->large_count < kLargeCache &&
      page->mapping <= kLargestCached) {
    g_held_bytes.fetch_sub(page->mapping, std::memory_order_relaxed);
    heap->large[heap->large_count++] = page;
    return;
  }
  give_large(page);
}

void observe(int delta) noexcept {
  if (const BlockObserver observer = g_block_observer.load(std::memory_order_relaxed)) observer(delta);
}

// Gives a run's headroom back to the store (`reserve_headroom`).
void drop_headroom(Heap* heap) noexcept {
  if (heap->headroom_ranges == 0) return;
  std::lock_guard<std::mutex> lock(g_store_mutex);
  for (std::size_t k = 0; k < heap->headroom_ranges; ++k) g_store.give(heap->headroom[k].first, heap->headroom[k].second);
  g_store.settle();
  heap->headroom_ranges = 0;
  heap->headroom_pages = 0;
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
      g_made_outside.fetch_add(detail::class_size(size_class), std::memory_order_relaxed);
    }
  }
  observe(+1);
  return block;
}

void* allocate_zeroed(std::size_t size) {
  if (size <= detail::kMaxSmall) return std::memset(allocate(size), 0, size);
  bool zeroed = false;
  void* block = allocate_large(size, &zeroed);
  observe(+1);
  // A fresh mapping is zero already, and is left untouched (its pages fault in as they are used).
  return zeroed ? block : std::memset(block, 0, size);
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
  // The process's page, or a run's page freed from outside the run (another thread, or a search
  // started inside it). Under the shared lock the owner stays what it is read to be: a page joins
  // the process's pages under it (`join_process`), and a run takes one over under it
  // (`take_from_process`). A run's block waits in the page's freed list for the run to take it
  // over (at the latest when the run ends and the page joins the process's pages); once it is
  // there the page is not touched again here, for its run may give it back at once.
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (page->heap.load(std::memory_order_relaxed) == &g_shared) {
    g_shared.free(page, block);
    drop_if_empty(page);
    return;
  }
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
  if (!heap_) {  // a run that took the process's pages: nothing of its own to give back
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_store.end_keeping();
    return;
  }
  auto* heap = static_cast<Heap*>(heap_);
  t_heap = static_cast<Heap*>(outer_);
  drop_headroom(heap);
  // The pages that hold no block go back to the store; the others join the process's.
  std::vector<Page*> empty;
  std::vector<Page*> kept;
  // The pages of cells go with the run, their cells held or not (nothing outside the run holds
  // one): by range, their books unread, unless the blocks are counted (the tests' observer).
  // A retained run's pages of cells stay as they are, counted out when they go (`release_retained`).
  const bool observed = g_block_observer.load(std::memory_order_relaxed) != nullptr;
  heap->take_all(
      [&](Page* page) {
        if (page->cells) {
          if (heap->retained) return;
          Heap::take_remote(page);
          for (std::uint32_t k = 0; k < page->used; ++k) observe(-1);
          return;
        }
        file_page(page, empty, kept, [](Page* p) {
          std::lock_guard<std::mutex> lock(g_shared_mutex);
          join_process(p);
        });
      },
      observed);
  if (!kept.empty()) {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    for (Page* page : kept) join_process(page);
  }
  for (std::size_t k = 0; k < heap->large_count; ++k) {
    g_held_bytes.fetch_add(heap->large[k]->mapping, std::memory_order_relaxed);  // counted out when cached
    give_large(heap->large[k]);
  }
  // The empty pages and the pages of cells go back by ranges of neighbours, in one visit.
  std::vector<std::pair<std::byte*, std::size_t>> ranges;
  std::size_t pages = empty.size();
  if (!heap->retained) {
    ranges = std::move(heap->cell_ranges);
    pages += heap->cell_pages;
  } else {
    g_retained_bytes.fetch_add(heap->cell_pages * kPageBytes, std::memory_order_relaxed);
  }
  std::sort(empty.begin(), empty.end());
  for (std::size_t k = 0; k < empty.size();) {
    auto* first = reinterpret_cast<std::byte*>(empty[k]);
    std::size_t n = 1;
    while (k + n < empty.size() && reinterpret_cast<std::byte*>(empty[k + n]) == first + n * kPageBytes) ++n;
    try {
      ranges.emplace_back(first, n);
    } catch (const std::bad_alloc&) {
      // No room for the list: this range goes back on its own.
      std::lock_guard<std::mutex> lock(g_store_mutex);
      g_store.give(first, n);
      g_store.settle();
    }
    k += n;
  }
  g_pages.fetch_sub(pages, std::memory_order_relaxed);
  g_held_bytes.fetch_sub(pages * kPageBytes, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    for (const auto& [first, n] : ranges) g_store.give(first, n);
    g_store.settle();
    // What the store kept at a limit met during the run (or before it) goes back now.
    g_store.end_keeping();
  }
  if (g_retained_count.load(std::memory_order_relaxed) != 0) retry_retained();
  if (!heap->retained) delete heap;
}

RetainedCells* retain_run_cells() noexcept {
  Heap* heap = t_heap;
  if (!heap) return nullptr;
  heap->retained = true;
  return reinterpret_cast<RetainedCells*>(heap);
}

RetainedCells* chain_retained(RetainedCells* chain, RetainedCells* more) noexcept {
  if (!more) return chain;
  auto* last = reinterpret_cast<Heap*>(more);
  while (last->next_retained) last = last->next_retained;
  last->next_retained = reinterpret_cast<Heap*>(chain);
  return more;
}

void release_retained(RetainedCells* chain) noexcept {
  const bool observed = g_block_observer.load(std::memory_order_relaxed) != nullptr;
  auto* heap = reinterpret_cast<Heap*>(chain);
  while (heap) {
    Heap* next = heap->next_retained;
    if (observed) {
      for (const auto& [first, n] : heap->cell_ranges) {
        for (std::size_t k = 0; k < n; ++k) {
          auto* page = reinterpret_cast<Page*>(first + k * kPageBytes);
          Heap::take_remote(page);
          for (std::uint32_t b = 0; b < page->used; ++b) observe(-1);
        }
      }
    }
    const std::size_t pages = heap->cell_pages;
    g_pages.fetch_sub(pages, std::memory_order_relaxed);
    g_held_bytes.fetch_sub(pages * kPageBytes, std::memory_order_relaxed);
    g_retained_bytes.fetch_sub(pages * kPageBytes, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(g_store_mutex);
      for (const auto& [first, n] : heap->cell_ranges) g_store.give(first, n);
      g_store.settle();
    }
    delete heap;
    heap = next;
  }
}

std::size_t run_cell_bytes() noexcept {
  const Heap* heap = t_heap;
  return heap ? heap->cell_pages * kPageBytes : 0;
}

const void* current_run() noexcept { return t_heap; }

std::size_t made_outside_runs() noexcept { return g_made_outside.load(std::memory_order_relaxed); }

void reserve_headroom(std::size_t bytes) noexcept {
  Heap* heap = t_heap;
  if (!heap) return;
  const std::size_t pages = (bytes + kPageBytes - 1) / kPageBytes;
  if (pages <= heap->headroom_pages) return;
  // Grown by doubling at least, so that a run that lists many states visits the store seldom;
  // in ranges of up to a span's pages. Without pages, it stays as it is.
  std::size_t more = std::max(pages, 2 * heap->headroom_pages) - heap->headroom_pages;
  std::lock_guard<std::mutex> lock(g_store_mutex);
  while (more > 0 && heap->headroom_ranges < Heap::kHeadroomRanges) {
    const std::size_t n = std::min(more, kSpanPages);
    std::byte* first = g_store.take(n);
    if (!first) break;
    heap->headroom[heap->headroom_ranges++] = {first, n};
    heap->headroom_pages += n;
    more -= n;
  }
}

void release_headroom() noexcept {
  if (Heap* heap = t_heap) drop_headroom(heap);
}

PageCounts page_counts() noexcept {
  std::size_t empty_spans;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    empty_spans = g_store.empty_spans();
  }
  return {g_held_bytes.load(std::memory_order_relaxed),
          g_pages.load(std::memory_order_relaxed),
          g_reserve_pages.load(std::memory_order_relaxed) * kPageBytes,
          g_mapped_total.load(std::memory_order_relaxed),
          g_mapping_count.load(std::memory_order_relaxed),
          empty_spans,
          g_refused_unmaps.load(std::memory_order_relaxed),
          g_refused_gives.load(std::memory_order_relaxed),
          g_retained_bytes.load(std::memory_order_relaxed)};
}

void detail::set_unmap_for_tests(int (*unmap)(void*, std::size_t)) noexcept {
  g_unmap.store(unmap ? unmap : system_unmap, std::memory_order_relaxed);
}

#endif

}  // namespace quendral::memory
