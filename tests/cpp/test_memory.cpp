// The engine's block allocator: its size classes, what a run gives back when it ends (blocks
// kept past it, blocks freed on another thread or in a nested run, large blocks, cells), paths
// copied out of a run, and the heap accounting of runs that leave their path cells to their end.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/core/memory.hpp"
#include "base/search/searches.hpp"
#include "base/search/state_queue.hpp"
#include "base/search/state_registry.hpp"
#include "base/space/kept_states.hpp"
#include "base/task/records.hpp"
#include "tests/cpp/log_capture.hpp"
#include "tests/cpp/toy_space.hpp"
#include "tests/support/heap_counts.hpp"

namespace quendral::testing {
namespace {

using memory::detail::class_size;
using memory::detail::kMaxSmall;
using memory::detail::size_class;
using N = ExpressionNode;
using Cells = PersistentList<PathEntry>;

std::size_t mapped() { return memory::page_counts().held_bytes; }

// What the process holds once the pages no block is left on are given back (at a run's end).
memory::PageCounts settled() {
  { const memory::RunScope settle; }
  return memory::page_counts();
}

void expect_back_to(const memory::PageCounts& before) {
  const memory::PageCounts now = memory::page_counts();
  EXPECT_EQ(now.held_bytes, before.held_bytes);
  EXPECT_EQ(now.pages, before.pages);
}

#define SKIP_UNLESS_POOLED()                                                                 \
  do {                                                                                       \
    if (!memory::pooled()) {                                                                 \
      GTEST_SKIP() << "blocks come from operator new in this build: no pages to count";      \
    }                                                                                        \
  } while (false)

bool aligned16(const void* block) { return reinterpret_cast<std::uintptr_t>(block) % 16 == 0; }

// ---------------------------------------------------------------- size classes

TEST(Memory, SizeClassesAreTheSmallestThatFitAndGrowWithTheSize) {
  const std::size_t last = size_class(kMaxSmall);
  std::size_t previous = 1;
  for (std::size_t s = 1; s <= kMaxSmall; ++s) {
    const std::size_t c = size_class(s);
    ASSERT_GE(c, 1u) << s;
    ASSERT_LE(c, last) << s;
    ASSERT_GE(class_size(c), s) << s;
    if (c > 1) {
      ASSERT_LT(class_size(c - 1), s) << "size " << s << " is not in the smallest class that fits";
    }
    ASSERT_GE(c, previous) << s;
    ASSERT_LE(c, previous + 1) << "size " << s << " skipped a class";
    previous = c;
  }
  for (std::size_t c = 1; c <= last; ++c) {
    EXPECT_EQ(class_size(c) % 16, 0u) << c;
    EXPECT_EQ(size_class(class_size(c)), c) << c;
    if (c > 1) {
      EXPECT_GT(class_size(c), class_size(c - 1)) << c;
    }
  }
  EXPECT_EQ(class_size(last), kMaxSmall);
}

// A few blocks of every class (and of none: large ones, and size 0), inside and outside a run:
// aligned to 16 bytes, usable over their whole class size, and apart from each other.
TEST(Memory, BlocksOfEveryClassAreAlignedAndApart) {
  std::vector<std::size_t> sizes{0};
  for (std::size_t c = 1; c <= size_class(kMaxSmall); ++c) sizes.push_back(class_size(c));
  sizes.insert(sizes.end(), {kMaxSmall + 1, 3 * kMaxSmall + 5, std::size_t{1} << 20});
  for (const bool in_run : {false, true}) {
    std::optional<memory::RunScope> run;
    if (in_run) run.emplace();
    struct Made {
      unsigned char* block;
      std::size_t size;
      unsigned char fill;
    };
    std::vector<Made> made;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      for (int copy = 0; copy < 3; ++copy) {
        auto* block = static_cast<unsigned char*>(memory::allocate(sizes[k]));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(aligned16(block)) << "size " << sizes[k] << (in_run ? " in a run" : "");
        const auto fill = static_cast<unsigned char>(made.size() * 7 + 1);
        std::memset(block, fill, sizes[k]);
        made.push_back({block, sizes[k], fill});
      }
    }
    for (const Made& m : made) {
      for (std::size_t i = 0; i < m.size; ++i) {
        if (m.block[i] != m.fill) {
          ADD_FAILURE() << "a block of " << m.size << " bytes was overwritten at byte " << i;
          break;
        }
      }
    }
    for (const Made& m : made) memory::release(m.block);
  }
}

// ---------------------------------------------------------------- what a run gives back

// Blocks of many sizes, large ones (more than a run keeps for reuse) and cells, made, freed and
// made again in one run: its end leaves the process with the pages it had before, including the
// cells nobody freed.
TEST(Memory, RunGivesBackEverythingItMade) {
  SKIP_UNLESS_POOLED();
  const memory::PageCounts before = settled();
  {
    const memory::RunScope run;
    const std::size_t sizes[] = {1, 16, 24, 48, 200, 256, 300, 1000, 5000, kMaxSmall};
    std::vector<void*> blocks;
    for (int round = 0; round < 1500; ++round) {
      for (std::size_t size : sizes) blocks.push_back(memory::allocate(size));
    }
    for (std::size_t k = 0; k < 40; ++k) blocks.push_back(memory::allocate(kMaxSmall + 1 + k * 9000));
    for (int k = 0; k < 5000; ++k) (void)memory::allocate_cell(sizeof(Cells));  // left to the run's end
    EXPECT_GT(mapped(), before.held_bytes);
    // Every other block freed, made again, then all freed.
    for (std::size_t k = 0; k < blocks.size(); k += 2) memory::release(blocks[k]);
    for (std::size_t k = 0; k < blocks.size(); k += 2) blocks[k] = memory::allocate(k % 3 == 0 ? 100 : 40000);
    for (void* block : blocks) memory::release(block);
  }
  expect_back_to(before);
}

// A block made in a run and kept after it: usable, not handed out again by the process's pages,
// and its page goes back at the end of the first run after its release. A large block kept
// past its run goes back when it is freed.
TEST(Memory, BlockKeptPastItsRunStaysUsableAndItsPageGoesLater) {
  SKIP_UNLESS_POOLED();
  const memory::PageCounts before = settled();
  unsigned char* kept = nullptr;
  unsigned char* kept_large = nullptr;
  constexpr std::size_t kLarge = 100000;
  {
    const memory::RunScope run;
    std::vector<void*> others;
    for (int k = 0; k < 5000; ++k) others.push_back(memory::allocate(48));
    kept = static_cast<unsigned char*>(memory::allocate(48));
    kept_large = static_cast<unsigned char*>(memory::allocate(kLarge));
    std::memset(kept, 0xAB, 48);
    std::memset(kept_large, 0xCD, kLarge);
    for (void* block : others) memory::release(block);
  }
  EXPECT_EQ(memory::page_counts().pages, before.pages + 1) << "the run kept more than the page of its kept block";
  for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(kept[i], 0xAB) << i;
  for (std::size_t i = 0; i < kLarge; ++i) ASSERT_EQ(kept_large[i], 0xCD) << i;

  // Blocks of the same size made outside any run come from the process's pages, the kept
  // block's page among them: never the kept block itself.
  std::vector<unsigned char*> outside;
  for (int k = 0; k < 3000; ++k) {
    auto* block = static_cast<unsigned char*>(memory::allocate(48));
    ASSERT_NE(block, kept);
    std::memset(block, 0x11, 48);
    outside.push_back(block);
  }
  for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(kept[i], 0xAB) << i;
  std::memset(kept, 0x5A, 48);
  for (unsigned char* block : outside) memory::release(block);
  memory::release(kept_large);
  memory::release(kept);

  { const memory::RunScope next; }
  expect_back_to(before);
}

// Blocks a run made and another thread freed while the run still ran, and blocks another thread
// made that the run freed: all given back when the run ends.
TEST(Memory, BlocksFreedAcrossThreadsAreTakenBackAtTheRunsEnd) {
  SKIP_UNLESS_POOLED();
  const memory::PageCounts before = settled();
  {
    const memory::RunScope run;
    std::vector<void*> blocks;
    for (int k = 0; k < 6000; ++k) blocks.push_back(memory::allocate(k % 3 ? 32 : 700));
    for (int k = 0; k < 2000; ++k) blocks.push_back(memory::allocate_cell(sizeof(Cells)));
    blocks.push_back(memory::allocate(50000));
    std::vector<void*> theirs;
    std::thread([&] {
      for (void* block : blocks) memory::release(block);
      for (int k = 0; k < 3000; ++k) theirs.push_back(memory::allocate(32));
    }).join();
    // The run goes on making and freeing blocks of the classes freed over there.
    for (int k = 0; k < 3000; ++k) {
      void* block = memory::allocate(k % 3 ? 32 : 700);
      std::memset(block, 0x77, 32);
      memory::release(block);
    }
    for (void* block : theirs) memory::release(block);
  }
  expect_back_to(before);
}

// A run inside a run: the inner one frees blocks of the outer one and keeps one of its own that
// the outer one frees; the cells of each go with their own run.
TEST(Memory, NestedRunsGiveBackWhatEachMade) {
  SKIP_UNLESS_POOLED();
  const memory::PageCounts before = settled();
  {
    const memory::RunScope outer;
    std::vector<void*> outer_blocks;
    for (int k = 0; k < 4000; ++k) outer_blocks.push_back(memory::allocate(64));
    void* outer_cell = memory::allocate_cell(sizeof(Cells));
    EXPECT_TRUE(memory::goes_with_run(outer_cell));
    void* from_inner = nullptr;
    {
      const memory::RunScope inner;
      // The outer run's cell is still in run pages, but not in this run's: its containers must
      // drop their references to it.
      EXPECT_TRUE(memory::in_run_pages(outer_cell));
      EXPECT_FALSE(memory::goes_with_run(outer_cell));
      void* inner_cell = memory::allocate_cell(sizeof(Cells));
      EXPECT_TRUE(memory::goes_with_run(inner_cell));
      for (void* block : outer_blocks) memory::release(block);
      std::vector<void*> inner_blocks;
      for (int k = 0; k < 4000; ++k) inner_blocks.push_back(memory::allocate(64));
      for (void* block : inner_blocks) memory::release(block);
      from_inner = memory::allocate(64);
      std::memset(from_inner, 0x42, 64);
    }
    EXPECT_TRUE(memory::goes_with_run(outer_cell));
    EXPECT_EQ(static_cast<unsigned char*>(from_inner)[63], 0x42);
    memory::release(from_inner);
    for (int k = 0; k < 4000; ++k) memory::release(memory::allocate(64));
  }
  expect_back_to(before);
}

// Rounds of a run whose end races with another thread freeing a block of each of its full pages
// (the run keeps the other blocks, the thread frees the first), each round followed by a run
// whose end trims the process's pages.
void race_frees_with_run_ends(int rounds) {
  constexpr std::size_t kSize = 48;
  // The blocks of one page (its books take its first 128 bytes).
  const std::size_t per_page = (memory::detail::kPageBytes - 128) / class_size(size_class(kSize));
  std::vector<void*> victims;
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread freeing([&] {
    int seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int r = round.load(std::memory_order_acquire);
      if (r == seen) continue;
      seen = r;
      for (void* block : victims) memory::release(block);
      done.store(r, std::memory_order_release);
    }
  });
  for (int r = 1; r <= rounds; ++r) {
    std::vector<void*> kept;
    {
      const memory::RunScope run;
      std::vector<void*> others;
      for (int k = 0; k < 20000; ++k) others.push_back(memory::allocate(200));
      for (void* block : others) memory::release(block);
      victims.clear();
      for (int page = 0; page < 50; ++page) {
        for (std::size_t k = 0; k < per_page; ++k) (k == 0 ? victims : kept).push_back(memory::allocate(kSize));
      }
      round.store(r, std::memory_order_release);
    }
    while (done.load(std::memory_order_acquire) < r) {
    }
    for (void* block : kept) memory::release(block);
    { const memory::RunScope next; }
  }
  stop.store(true);
  freeing.join();
}

// Runs `checks` in a child process (the store remembers what the system refused there, and a
// fault fails the test instead of ending the run of tests): it passes when `checks` returns 0;
// any other number tells which check failed.
template <class Checks>
void expect_in_child(Checks checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

// Blocks freed on another thread while their run ends: each is taken over by the run or by the
// process's pages, whichever gets it first, and the pages stay sound for the runs after. A child
// process runs the race, so that a fault fails the test instead of hanging it. (A block freed on
// a full page between its joining the process's pages and the trim of the same run's end once
// linked the page into the process's lists twice, and the next run's end walked a loop.)
TEST(MemoryDeathTest, BlocksFreedOnAnotherThreadWhileTheirRunEnds) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    alarm(20);
    race_frees_with_run_ends(100);
    return 0;
  });
}

// Zeroed blocks are zero whatever they take over: a small block, a large one in a span or kept by
// the run for its next one (each written over before), and one with a mapping of its own.
TEST(Memory, ZeroedBlocksAreZeroWhateverTheyTakeOver) {
  const memory::RunScope run;
  for (const std::size_t size : {std::size_t{100}, std::size_t{20000}, std::size_t{1} << 20, std::size_t{40} << 20}) {
    void* used = memory::allocate(size);
    std::memset(used, 0xAB, size);
    memory::release(used);
    auto* zeroed = static_cast<const unsigned char*>(memory::allocate_zeroed(size));
    EXPECT_TRUE(std::all_of(zeroed, zeroed + size, [](unsigned char b) { return b == 0; })) << size;
    memory::release(const_cast<unsigned char*>(zeroed));
  }
}

// ---------------------------------------------------------------- the system's limits

// The resident memory of the process, in bytes (read by the test, never by the engine).
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0;
  unsigned long resident = 0;
  if (!statm) return 0;
  if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A run that touches `bytes` of blocks, cells and large blocks (one of them larger than half a
// span, with a mapping of its own) and leaves every one of them to its end or frees it, and
// `kept_every` pages (0: none) a block that outlives it, returned in `kept`; `before_end` runs
// last in the run. The list of blocks is kept from call to call, so that a smaller run needs no
// room of the C library's (near the limit of mappings it may have none left).
std::vector<void*> g_run_blocks;
template <class BeforeEnd = void (*)()>
void touching_run(std::size_t bytes, std::size_t kept_every, std::vector<void*>* kept, BeforeEnd before_end = [] {}) {
  std::vector<void*>& blocks = g_run_blocks;
  blocks.clear();
  blocks.reserve(bytes / 400 + 16);
  const memory::RunScope run;
  const std::size_t per_page = (memory::detail::kPageBytes - 128) / class_size(size_class(400));
  const std::size_t pages = bytes / 2 / memory::detail::kPageBytes;
  for (std::size_t page = 0; page < pages; ++page) {
    for (std::size_t k = 0; k < per_page; ++k) {
      void* block = memory::allocate(400);
      std::memset(block, 0x3C, 400);
      (kept && kept_every && page % kept_every == 0 && k == 0 ? *kept : blocks).push_back(block);
    }
  }
  for (std::size_t k = 0; k < bytes / 2 / 512; ++k) std::memset(memory::allocate_cell(512), 0x5A, 512);
  void* large = memory::allocate(std::size_t{3} << 20);
  std::memset(large, 0x11, std::size_t{3} << 20);
  blocks.push_back(large);
  for (void* block : blocks) memory::release(block);
  before_end();
}

int refuse_unmap(void*, std::size_t) {
  errno = ENOMEM;
  return -1;
}

// The system refuses to give mappings back (as it does at the process's limit of mappings): the
// memory of what a run made still goes back, and what stays mapped serves the next runs, which
// map nothing new. A child process runs it, since the refusals last as long as the test says.
TEST(MemoryDeathTest, RefusedUnmappingsKeepTheirMemoryForTheNextRuns) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    constexpr std::size_t kBytes = std::size_t{96} << 20;
    const memory::PageCounts before = settled();
    const std::size_t resident_before = resident_bytes();
    memory::detail::set_unmap_for_tests(refuse_unmap);
    touching_run(kBytes, 0, nullptr);
    const memory::PageCounts after = memory::page_counts();
    if (after.refused_unmaps == 0) return 10;              // nothing was refused
    if (after.held_bytes != before.held_bytes) return 11;  // a block stayed held
    if (resident_bytes() > resident_before + (std::size_t{24} << 20)) return 12;  // memory not given back
    // The next runs take what was kept: no new mapping, whatever they make.
    for (int round = 0; round < 3; ++round) {
      touching_run(kBytes, 0, nullptr);
      const memory::PageCounts now = memory::page_counts();
      if (now.mappings != after.mappings || now.mapped_bytes != after.mapped_bytes) return 13;
      if (now.held_bytes != before.held_bytes) return 14;
    }
    if (resident_bytes() > resident_before + (std::size_t{24} << 20)) return 15;
    // Once the system gives mappings back again, the large block's mapping goes too.
    memory::detail::set_unmap_for_tests(nullptr);
    { const memory::RunScope next; }
    if (memory::page_counts().mapped_bytes >= after.mapped_bytes) return 16;
    return 0;
  });
}

// A limit of address space (RLIMIT_AS) met by a run: the run fails for want of memory, and the
// spans it mapped go back when it ends, though the system refused one while it ran. Addresses kept
// after it are no more than the few empty spans the store keeps, so a block as large as the limit
// allowed before is had again, and so are the runs after it. (A store that kept every span once
// the system refused one would hold the limit's worth of addresses for good.)
TEST(MemoryDeathTest, ARunThatMeetsALimitOfAddressSpaceLeavesNoAddressesBehind) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    constexpr std::size_t kLimit = std::size_t{96} << 20;
    constexpr std::size_t kRun = std::size_t{512} << 20;
    g_run_blocks.reserve(kRun / 400 + 16);
    const memory::PageCounts before = settled();
    std::FILE* status = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!status || std::fscanf(status, "%lu", &pages) != 1) return 10;
    std::fclose(status);
    const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kLimit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 0;  // not allowed here: nothing to test
    const auto largest_mapping = [] {
      std::size_t bytes = kLimit;
      while (bytes > 0) {
        void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) {
          munmap(at, bytes);
          return bytes;
        }
        bytes -= std::size_t{4} << 20;
      }
      return bytes;
    };
    const std::size_t room = largest_mapping();
    for (int round = 0; round < 3; ++round) {
      // Blocks and cells until the system refuses, everything released as the run unwinds.
      std::vector<void*>& blocks = g_run_blocks;
      blocks.clear();
      bool met = false;
      {
        const memory::RunScope run;
        try {
          for (std::size_t made = 0; made < kRun; made += 1000) {
            void* block = memory::allocate(400);
            blocks.push_back(block);
            std::memset(block, 0x3C, 400);
            std::memset(memory::allocate_cell(600), 0x5A, 600);
          }
        } catch (const std::bad_alloc&) {
          met = true;
        }
        for (void* block : blocks) memory::release(block);
      }
      if (!met) return 11;
      const memory::PageCounts after = memory::page_counts();
      if (after.held_bytes != before.held_bytes) return 12;
      if (after.mapped_bytes > before.mapped_bytes + (std::size_t{9} << 20)) return 13;
      if (largest_mapping() + (std::size_t{12} << 20) < room) return 14;
    }
    return 0;
  });
}

// Whether every system page of [`block`, `block` + `bytes`) is mapped, asked of the system
// without touching the memory (mincore fails with ENOMEM where a page is not mapped).
bool mapped_range(const void* block, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident((end - first) / page);
  return mincore(reinterpret_cast<void*>(first), end - first, resident.data()) == 0;
}

// The end of a run while the store keeps every span that empties (the system refused to unmap,
// as at its limit of mappings, and takes mappings back again now): the run took its pages from
// the kept spans, and its end gives back the kept spans that are empty, and only those. What
// outlives the run — a small block on every page it filled (those pages join the process's),
// large blocks in its spans, one in a mapping the system refused before — stays mapped, with its
// contents, and usable; once freed, the next run's end leaves no more than the few empty spans
// the store keeps, so nothing decided at the refusal is kept for good.
TEST(MemoryDeathTest, BlocksKeptPastARunStayMappedWhenItsEndStopsKeepingSpans) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    constexpr std::size_t kSmall = 400;
    constexpr std::size_t kLarge = 100000;            // two pages of a span
    constexpr std::size_t kOwn = std::size_t{3} << 20;  // more than half a span: a mapping of its own
    const memory::PageCounts before = settled();
    memory::detail::set_unmap_for_tests(refuse_unmap);
    touching_run(kBytes, 0, nullptr);  // every span it had kept, the system refusing them
    const memory::PageCounts keeping = memory::page_counts();
    if (keeping.refused_unmaps == 0 || keeping.empty_spans <= 2) return 10;  // nothing kept to end
    memory::detail::set_unmap_for_tests(nullptr);

    struct Kept {
      unsigned char* block;
      std::size_t bytes;
      unsigned char fill;
    };
    std::vector<Kept> kept;
    kept.reserve(1024);
    const auto keep = [&](std::size_t bytes) {
      auto* block = static_cast<unsigned char*>(memory::allocate(bytes));
      const auto fill = static_cast<unsigned char>(kept.size() * 37 + 1);
      std::memset(block, fill, bytes);
      kept.push_back(Kept{block, bytes, fill});
    };
    {
      const memory::RunScope run;
      std::vector<void*>& freed = g_run_blocks;
      freed.clear();
      const std::size_t per_page = (memory::detail::kPageBytes - 128) / class_size(size_class(kSmall));
      for (std::size_t page = 0; page < 256; ++page) {
        keep(kSmall);
        for (std::size_t k = 1; k < per_page; ++k) freed.push_back(memory::allocate(kSmall));
        if (page % 16 == 0) keep(kLarge);
      }
      keep(kOwn);
      for (void* block : freed) memory::release(block);
    }
    // The empty spans kept went back (else this test would test nothing)...
    if (memory::page_counts().mapped_bytes + (std::size_t{16} << 20) > keeping.mapped_bytes) return 11;
    // ... and none that holds a kept block.
    for (const Kept& k : kept) {
      if (!mapped_range(k.block, k.bytes)) return 12;
    }
    for (const Kept& k : kept) {
      if (std::any_of(k.block, k.block + k.bytes, [&](unsigned char b) { return b != k.fill; })) return 13;
      std::memset(k.block, 0xEE, k.bytes);
    }
    for (const Kept& k : kept) memory::release(k.block);
    { const memory::RunScope next; }
    const memory::PageCounts after = memory::page_counts();
    if (after.held_bytes != before.held_bytes) return 14;
    if (after.mapped_bytes > before.mapped_bytes + (std::size_t{9} << 20)) return 15;
    return 0;
  });
}

// A mapping the system refused to unmap serves a smaller large block later, and goes whole once
// the system takes mappings back again: nothing of it stays mapped, and the books say so.
TEST(MemoryDeathTest, AMappingKeptAfterARefusalGoesWholeWhenReused) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    const memory::PageCounts before = settled();
    memory::detail::set_unmap_for_tests(refuse_unmap);
    void* first = nullptr;
    {
      const memory::RunScope run;
      first = memory::allocate(std::size_t{4} << 20);  // a mapping of its own, refused back
      memory::release(first);
    }
    if (memory::page_counts().refused_unmaps == 0) return 10;
    {
      const memory::RunScope run;
      void* smaller = memory::allocate(std::size_t{3} << 20);  // takes the kept mapping
      if (smaller != first) return 11;
      memory::release(smaller);
    }
    memory::detail::set_unmap_for_tests(nullptr);
    { const memory::RunScope next; }  // the kept mappings go now
    const memory::PageCounts after = memory::page_counts();
    if (after.mapped_bytes != before.mapped_bytes || after.mappings != before.mappings) return 12;
    return 0;
  });
}

// Memory locked into the process cannot be given back in place: the pages the system keeps
// are counted as holding their memory and handed out first, so runs after it reuse them and
// the process does not grow.
TEST(MemoryDeathTest, PagesTheSystemWillNotTakeBackAreUsedAgain) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return 0;  // not allowed here: nothing to test
    constexpr std::size_t kBytes = std::size_t{32} << 20;
    std::vector<void*> kept;  // a block in every span, so that no span goes whole
    kept.reserve(1024);
    const memory::PageCounts before = settled();
    touching_run(kBytes, 32, &kept);
    const memory::PageCounts after = memory::page_counts();
    if (after.refused_gives == 0) return 10;
    if (after.pages != before.pages + kept.size()) return 11;
    const std::size_t resident = resident_bytes();
    for (int round = 0; round < 3; ++round) touching_run(kBytes, 0, nullptr);
    if (memory::page_counts().mapped_bytes > after.mapped_bytes + (std::size_t{8} << 20)) return 12;
    if (resident_bytes() > resident + (std::size_t{8} << 20)) return 13;
    return 0;
  });
}

// The process's real limit of mappings: with every mapping it may have taken, a run whose pages
// lie between pages that others keep cannot unmap them (the system would have to split its
// mappings). Its memory still goes back, a next run at the limit needs no new mapping, and once the blocks kept and the mappings taken are gone, the memory is back.
TEST(MemoryDeathTest, RunsAtTheLimitOfMappingsGoOnAndGiveTheirMemoryBack) {
  SKIP_UNLESS_POOLED();
  expect_in_child([] {
    alarm(60);
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    const std::size_t resident_before = resident_bytes();
    std::vector<void*> kept;
    // Mappings of one system page that cannot merge (their rights alternate), up to the limit.
    std::vector<void*> fillers;
    const auto fill = [&] {
      for (;;) {
        const int rights = fillers.size() % 2 ? PROT_READ : PROT_READ | PROT_WRITE;
        void* page = mmap(nullptr, 4096, rights, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        fillers.push_back(page);
      }
    };
    fillers.reserve(1 << 20);
    kept.reserve(1024);
    g_run_blocks.reserve(kBytes / 400 + 16);
    fill();
    // Room for the run's spans, then the limit again while the run holds them.
    for (int k = 0; k < 400 && !fillers.empty(); ++k) {
      munmap(fillers.back(), 4096);
      fillers.pop_back();
    }
    touching_run(kBytes, 128, &kept, fill);  // a kept block every other span
    if (memory::page_counts().refused_unmaps == 0) return 10;  // the limit was not met
    if (resident_bytes() > resident_before + (std::size_t{12} << 20)) return 11;
    const memory::PageCounts at_limit = memory::page_counts();
    try {
      touching_run(kBytes / 4, 0, nullptr);  // no more than the run before kept in its spans
    } catch (const std::bad_alloc&) {
      return 12;  // the kept spans should have served it
    }
    if (memory::page_counts().mappings != at_limit.mappings) return 13;
    for (void* block : kept) memory::release(block);
    for (void* page : fillers) munmap(page, 4096);
    { const memory::RunScope next; }
    if (resident_bytes() > resident_before + (std::size_t{12} << 20)) return 14;
    return 0;
  });
}

// ---------------------------------------------------------------- paths that leave a run

// A path made in a run, over a tail made before it, copied out with `path_outside_run`: the
// copy is in ordinary blocks and reads the same, entry by entry, after the run's pages went.
TEST(Memory, PathCopiedOutOfARunReadsTheSameAfterIt) {
  const Path made_before = Cells::append(PathEntry{Action{7}, 1, 2}, Path());
  EXPECT_EQ(path_outside_run(made_before), made_before) << "a path outside any run is copied";
  std::vector<PathEntry> expected;  // newest first
  Path copy;
  {
    const memory::RunScope run;
    Path path = made_before;
    for (std::uint32_t k = 0; k < 3000; ++k) {
      path = Cells::append(PathEntry{Action{k * 31u + 5u}, k % 5, k * 7u}, std::move(path));
      // Siblings the run drops again.
      (void)Cells::append(PathEntry{Action{k}, 9, 9}, path);
    }
    EXPECT_EQ(memory::in_run_pages(path.get()), memory::pooled());
    EXPECT_EQ(memory::goes_with_run(path.get()), memory::pooled());
    for (const PathEntry& entry : Cells::iter_rev(path)) expected.push_back(entry);
    copy = path_outside_run(path);
    EXPECT_EQ(path_outside_run(copy), copy) << "a copied path is copied again";
  }
  std::vector<PathEntry> read;
  for (const Cells* cell = copy.get(); cell; cell = cell->tail.get()) {
    ASSERT_FALSE(memory::in_run_pages(cell)) << "cell " << read.size() << " of the copy is a run's";
    read.push_back(cell->elem);
  }
  EXPECT_EQ(read, expected);
  ASSERT_EQ(read.size(), 3001u);
  EXPECT_EQ(read.back(), (PathEntry{Action{7}, 1, 2}));
  // The copy shares the tail made before the run, which outlives it (in the sanitizer build,
  // where nothing comes from run pages, the path itself is handed on, and holds it too).
  EXPECT_EQ(copy.get() == made_before.get(), false);
  EXPECT_EQ(made_before->use_count(), 2u) << "the copy did not share the tail made before the run";
}

// The values of a state made in a run (more than one block of codes, and a number), copied out
// with `outside_run`: they read the same after the run.
TEST(Memory, ValuesCopiedOutOfARunReadTheSameAfterIt) {
  std::vector<N> expected;
  for (std::int64_t k = 0; k < 150; ++k) {
    expected.push_back(k % 3 == 0 ? N::integer(k) : k % 3 == 1 ? N::boolean(k % 2 == 0) : N::object("kept-value"));
  }
  StateValues copy;
  {
    const memory::RunScope run;
    StateValues values(expected);
    StateValues child = values;
    child.set(0, N::rational(mk_rational(1, 3)));
    child.set(140, N::integer(-7));
    expected[0] = N::rational(mk_rational(1, 3));
    expected[140] = N::integer(-7);
    CellCopies copies;
    copy = child.outside_run(copies);
  }
  ASSERT_EQ(copy.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(copy[i] == expected[i]) << "value " << i;
}

// A state of a temporal task made in a run (a network, running actions, durative conditions
// shared with their owner and one of its own, cached heuristic values), copied out with
// `full_clone_outside_run`: it reads the same
// after the run's pages went, and counts its own references to the shared conditions.
TEST(Memory, TemporalStateCopiedOutOfARunReadsTheSameAfterIt) {
  const auto shared = std::make_shared<const NodeList>(NodeList{N::fluent(0)});
  const NodeList own{N::boolean(true)};
  std::optional<State> copy;
  {
    const memory::RunScope run;
    State state(StateValues(std::vector<N>{N::integer(1)}), DeltaSTN<double>(0.001));
    for (std::uint64_t k = 0; k < 200; ++k) state.stn->add(k, k + 1, -1.0);  // k + 1 a unit after k
    state.todo.insert_or_assign(Action{4}, TodoEntry{1, 9});
    state.active_conditions.insert_shared(shared);
    state.active_conditions.insert_shared(shared);
    EXPECT_EQ(shared.use_count(), memory::pooled() ? 1 : 2) << "a run's array counts no reference";
    EXPECT_EQ(state.goes_whole_with_run(memory::goes_with_run), false) << "the record is no cell";
    EXPECT_EQ(state.plain_for_run(), memory::pooled());
    // Two cached numbers: the second takes a block, a cell of the run (the state belongs to it).
    state.cache_value(HeuristicCache::slot_of("hff"), 3.0);
    state.cache_value(HeuristicCache::slot_of("custom"), std::nullopt);
    state.cache_value(HeuristicCache::slot_of("hmax_explicit"), 4.5);
    EXPECT_EQ(state.heuristic_cache.holds_run_cells(), memory::pooled());
    copy.emplace(state.full_clone());
    copy->active_conditions.insert(own);  // the array counts its references from now on
    EXPECT_FALSE(copy->plain_for_run());
    CellCopies copies;
    State out = copy->full_clone_outside_run(copies);
    copy.emplace(std::move(out));
    EXPECT_FALSE(memory::in_run_pages(copy->stn.get()));
    EXPECT_FALSE(copy->heuristic_cache.holds_run_cells());
  }
  EXPECT_EQ(copy->heuristic_cache.lookup("hff"), std::optional<std::optional<double>>(3.0));
  EXPECT_EQ(copy->heuristic_cache.lookup("custom"), std::optional<std::optional<double>>(std::in_place, std::nullopt));
  EXPECT_EQ(copy->heuristic_cache.lookup("hmax_explicit"), std::optional<std::optional<double>>(4.5));
  ASSERT_TRUE(copy->stn.has_value());
  EXPECT_EQ(copy->stn->node_count(), 201u);
  EXPECT_EQ(*copy->stn->distance(200), -200.0);
  std::size_t constraints = 0;
  for (std::uint64_t k = 0; k <= 200; ++k) {
    for (const DeltaEdge<double>& edge : DeltaNeighbors<double>::iter_rev(*copy->stn->constraints(k))) {
      EXPECT_EQ(edge.dst, k + 1);
      ++constraints;
    }
  }
  EXPECT_EQ(constraints, 200u);
  ASSERT_NE(copy->todo.find(Action{4}), nullptr);
  EXPECT_EQ(*copy->todo.find(Action{4}), (TodoEntry{1, 9}));
  EXPECT_EQ(copy->active_conditions.count(*shared), 2u);
  EXPECT_EQ(copy->active_conditions.count(own), 1u);
  EXPECT_EQ(copy->active_conditions.total(), 3u);
  // The copy holds the shared list by a reference of its own, or a list of its own.
  copy.reset();
  EXPECT_EQ(shared.use_count(), 1);
}

// A state whose running actions and durative conditions grew past what a cell holds (their
// arrays take large blocks of their own), copied out of its run: it reads the same after
// the run, and holds no reference to the shared lists once it goes.
TEST(Memory, LargeTemporalTablesLeaveTheirRunWhole) {
  std::vector<std::shared_ptr<const NodeList>> lists;
  for (std::int64_t k = 0; k < 700; ++k) lists.push_back(std::make_shared<const NodeList>(NodeList{N::integer(k)}));
  std::optional<State> state;
  {
    const memory::RunScope run;
    state.emplace(StateValues(std::vector<N>{N::integer(1)}), DeltaSTN<double>(0.001));
    for (std::uint32_t k = 0; k < 600; ++k) state->todo.insert_or_assign(Action{k}, TodoEntry{k, k});
    for (const auto& list : lists) state->active_conditions.insert_shared(list);
    EXPECT_FALSE(state->plain_for_run());
    CellCopies copies;
    State out = state->full_clone_outside_run(copies);
    state.emplace(std::move(out));
  }
  ASSERT_EQ(state->todo.size(), 600u);
  for (std::uint32_t k = 0; k < 600; ++k) EXPECT_EQ(*state->todo.find(Action{k}), (TodoEntry{k, k}));
  EXPECT_EQ(state->active_conditions.total(), 700u);
  for (const auto& list : lists) EXPECT_EQ(state->active_conditions.count(*list), 1u);
  state.reset();
  for (const auto& list : lists) EXPECT_EQ(list.use_count(), 1);
}

// States handed out of a run (`KeptState`) share its cells while it goes on; those still held
// when it ends are copied out of them then, all together, so that what they shared is copied
// once and shared again: here 100 states along one line of 200 steps, each kept state's path
// the previous one's plus two cells, in a run that made much more than they hold (copies are
// made where they take a small share of the run's cells). A holder gone before the end leaves
// the books; a nested run copies out its own states at its own end, those of the run around it
// stay listed.
TEST(Memory, StatesKeptPastTheirRunAreCopiedOutSharingWhatTheyShared) {
  struct Expected {
    std::vector<PathEntry> path;  // newest first
    std::vector<N> values;
    double last_distance;
    std::size_t running;
  };
  const auto read = [](const State& state) {
    Expected e;
    for (const PathEntry& entry : Cells::iter_rev(state.path)) e.path.push_back(entry);
    for (std::size_t i = 0; i < state.values.size(); ++i) e.values.push_back(state.values[i]);
    e.last_distance = *state.stn->distance(state.path.empty() ? 0 : state.path->elem.instance);
    e.running = state.todo.size();
    return e;
  };
  const auto holds_no_cell = [](const State& state) {
    for (const Cells* cell = state.path.get(); cell; cell = cell->tail.get()) {
      if (memory::in_run_pages(cell)) return false;
    }
    bool none = !memory::in_run_pages(state.stn.get()) && !state.may_hold_run_cells();
    state.values.visit_nodes([&](const void* node, bool) { none = none && !memory::in_run_pages(node); });
    return none;
  };
  std::vector<std::unique_ptr<KeptState>> kept;
  std::vector<Expected> expected;
  std::unique_ptr<KeptState> inner_kept;
  Expected inner_expected;
  {
    const memory::RunScope run;
    const KeptStates books;
    Cells::Ref made;  // what the run made besides: 4 MiB or so of path cells, gone before its end
    for (std::uint32_t k = 0; k < 100000; ++k) made = Cells::append(PathEntry{Action{0}, 0, k}, made);
    std::vector<N> initial;
    for (std::int64_t k = 0; k < 150; ++k) initial.push_back(k % 2 ? N::integer(k) : N::boolean(true));
    std::optional<State> parent(std::in_place, StateValues(initial), DeltaSTN<double>(0.001));
    for (std::uint32_t k = 0; k < 200; ++k) {
      State child = parent->clone_for_child();
      child.values.set(k % 150, k % 7 ? N::integer(k) : N::rational(mk_rational(1, k + 2)));
      child.path = Cells::append(PathEntry{Action{k % 9}, 0, k + 1}, child.path);
      child.stn->add(k + 1, k, -1.0);
      if (k % 20 == 0) child.todo.insert_or_assign(Action{k}, TodoEntry{1, k});
      if (k % 2 == 1) {
        auto holder = std::make_unique<KeptState>(std::make_shared<const State>(child.full_clone()));
        holder->keep();
        EXPECT_EQ(holder->listed(), memory::pooled());
        expected.push_back(read(*holder->state_for_use()));
        kept.push_back(std::move(holder));
      }
      parent.emplace(std::move(child));
    }
    {
      KeptState gone(std::make_shared<const State>(parent->full_clone()));
      gone.keep();
    }
    {
      const memory::RunScope inner_run;
      const KeptStates inner_books;
      State child = parent->clone_for_child();
      child.path = Cells::append(PathEntry{Action{1}, 1, 201}, child.path);
      child.stn->add(201, 200, -1.0);
      inner_kept = std::make_unique<KeptState>(std::make_shared<const State>(std::move(child)));
      inner_kept->keep();
      inner_expected = read(*inner_kept->state_for_use());
    }
    EXPECT_FALSE(inner_kept->listed());
    EXPECT_TRUE(holds_no_cell(*inner_kept->state_for_use()));
    for (const auto& holder : kept) EXPECT_EQ(holder->listed(), memory::pooled());
  }
  std::size_t nodes = 0;
  std::vector<const void*> distinct;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_FALSE(kept[i]->listed());
    const State& state = *kept[i]->state_for_use();
    ASSERT_TRUE(holds_no_cell(state)) << "state " << i;
    const Expected now = read(state);
    EXPECT_EQ(now.path, expected[i].path) << "state " << i;
    EXPECT_EQ(now.last_distance, expected[i].last_distance) << "state " << i;
    EXPECT_EQ(now.running, expected[i].running) << "state " << i;
    ASSERT_EQ(now.values.size(), expected[i].values.size());
    for (std::size_t f = 0; f < now.values.size(); ++f) EXPECT_TRUE(now.values[f] == expected[i].values[f]) << i << ", " << f;
    // The path is the previous kept state's, two cells on: the same cells, not a copy of them.
    if (i > 0) {
      EXPECT_EQ(state.path->tail->tail.get(), kept[i - 1]->state_for_use()->path.get()) << "state " << i;
    }
    state.values.visit_nodes([&](const void* node, bool) {
      ++nodes;
      distinct.push_back(node);
    });
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Each state changed one leaf of three on its parent (and a node of numbers every seventh
  // step): the copies share the rest.
  EXPECT_LT(distinct.size() * 2, nodes) << distinct.size() << " distinct value nodes of " << nodes;
  const Expected inner_now = read(*inner_kept->state_for_use());
  EXPECT_EQ(inner_now.path, inner_expected.path);
  EXPECT_EQ(inner_now.last_distance, inner_expected.last_distance);
}

// States kept past their run beyond what copying them out may cost keep the run's pages of cells
// instead: here every state along a line of 30,000 steps, and 25,000 more from a run nested in it,
// which hands its states over to the run around it. After the run each reads as it did; the
// pages stay while one of them is held or read (a reading holds them even once every holder
// went), and go with the last; a state the engine uses is copied out of them first.
TEST(Memory, StatesBeyondWhatCopyingCostsKeepTheirRunsCells) {
  if (!memory::pooled()) GTEST_SKIP() << "the blocks come from operator new in this build";
  const auto read = [](const State& state) {
    std::vector<std::int64_t> e;
    for (const PathEntry& entry : Cells::iter_rev(state.path)) e.push_back(entry.instance);
    for (std::size_t i = 0; i < state.values.size(); ++i) e.push_back(state.values[i].int_value().small_value());
    return e;
  };
  const auto holds_no_cell = [](const State& state) {
    bool none = !memory::in_run_pages(state.path.get()) && !state.may_hold_run_cells();
    state.values.visit_nodes([&](const void* node, bool) { none = none && !memory::in_run_pages(node); });
    return none;
  };
  const std::size_t retained_before = memory::page_counts().retained_bytes;
  std::vector<std::unique_ptr<KeptState>> kept;
  std::vector<std::vector<std::int64_t>> expected;
  const auto line = [&](std::optional<State>& parent, std::uint32_t from, std::uint32_t steps) {
    for (std::uint32_t k = from; k < from + steps; ++k) {
      State child = parent->clone_for_child();
      child.values.set(k % 150, N::integer(k));
      child.path = Cells::append(PathEntry{Action{k % 9}, 0, k + 1}, child.path);
      auto holder = std::make_unique<KeptState>(std::make_shared<const State>(child.full_clone()));
      holder->keep();
      if (k % 500 == 0) expected.push_back(read(*holder->state_for_use()));
      kept.push_back(std::move(holder));
      parent.emplace(std::move(child));
    }
  };
  {
    const memory::RunScope run;
    const KeptStates books;
    std::vector<N> initial;
    for (std::int64_t k = 0; k < 150; ++k) initial.push_back(N::integer(k));
    std::optional<State> parent(std::in_place, StateValues(initial));
    line(parent, 0, 30000);
    {
      const memory::RunScope inner_run;
      const KeptStates inner_books;
      line(parent, 30000, 25000);
    }
    // Handed over, but for the few copied to measure what copying costs (the newest): listed
    // with the run around, which goes on, so read in place.
    std::size_t listed = 0;
    for (std::size_t i = 30000; i < kept.size(); ++i) listed += kept[i]->listed();
    EXPECT_GE(listed, 24000u);
    EXPECT_TRUE(kept[32500]->listed());
    EXPECT_FALSE(kept[32500]->reads_kept_cells());
    EXPECT_EQ(read(*kept[32500]->state_for_use()), expected[65]);
  }
  const std::size_t retained = memory::page_counts().retained_bytes - retained_before;
  EXPECT_GT(retained, std::size_t{1} << 20);
  std::size_t reading_kept = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each either reads the kept pages or was copied out of them.
    if (kept[i]->reads_kept_cells()) {
      ++reading_kept;
    } else {
      ASSERT_TRUE(holds_no_cell(*kept[i]->state_for_use())) << "state " << i;
    }
    if (i % 500 == 0) {
      ASSERT_EQ(read(*kept[i]->state_for_read()), expected[i / 500]) << "state " << i;
    }
  }
  EXPECT_GE(reading_kept, 54000u);
  // Used by the engine: copied out of the kept pages, which stay for the others.
  EXPECT_EQ(read(*kept[31000]->state_for_use()), expected[62]);
  EXPECT_FALSE(kept[31000]->listed());
  EXPECT_TRUE(holds_no_cell(*kept[31000]->state_for_use()));
  // A reading outlives every holder; the pages go with it.
  std::optional<KeptState::Reading> reading(kept[1000]->state_for_read());
  kept.erase(kept.begin() + 1, kept.end());
  EXPECT_EQ(memory::page_counts().retained_bytes - retained_before, retained);
  kept.clear();
  EXPECT_EQ(memory::page_counts().retained_bytes - retained_before, retained);
  EXPECT_EQ(read(**reading), expected[2]);
  reading.reset();
  EXPECT_EQ(memory::page_counts().retained_bytes, retained_before);
}

// States of a temporal task kept past their run, along a line of steps: each step records a
// chain of constraints from its new node to nodes still to come (held by that node's list alone;
// every fifth chain longer than a walk gathers on its stack) and one constraint on the previous
// step's node, and every state holds a durative condition that its run's arrays refer to
// without counting. After the run each reads as it did; a list two states shared is copied once
// and shared again; the condition's list is one copy for all of them, which outlives the
// search space's.
TEST(Memory, TemporalStatesKeptPastTheirRunShareTheirCopies) {
  using Edges = std::vector<std::pair<std::uint64_t, double>>;
  struct Reading {
    std::vector<std::optional<double>> distances;
    std::vector<Edges> lists;
  };
  std::vector<std::uint64_t> ids;
  for (std::uint64_t k = 0; k <= 60; ++k) ids.push_back(1000 + k);
  for (std::uint64_t j = 0; j < 80; ++j) ids.push_back(5000 + j);
  const auto read = [&](const DeltaSTN<double>& network) {
    Reading r;
    for (const std::uint64_t id : ids) {
      const double* d = network.distance(id);
      r.distances.push_back(d ? std::optional<double>(*d) : std::nullopt);
      Edges edges;
      if (const auto* list = network.constraints(id)) {
        for (const DeltaEdge<double>& edge : DeltaNeighbors<double>::iter_rev(*list)) edges.emplace_back(edge.dst, edge.bound);
      }
      r.lists.push_back(std::move(edges));
    }
    return r;
  };
  auto space_list = std::make_shared<const NodeList>(NodeList{N::fluent(0)});
  std::vector<std::unique_ptr<KeptState>> kept;
  std::vector<Reading> expected;
  {
    const memory::RunScope run;
    const KeptStates books;
    Cells::Ref made;  // what the run made besides (copies are made where they take a small share of it)
    for (std::uint32_t k = 0; k < 100000; ++k) made = Cells::append(PathEntry{Action{0}, 0, k}, made);
    std::optional<State> parent(std::in_place, StateValues(std::vector<N>{N::integer(0)}), DeltaSTN<double>(0.001));
    parent->stn->add(1000, 1000, 0.0);
    parent->active_conditions.insert_shared(space_list);
    for (std::uint64_t k = 1; k <= 60; ++k) {
      State child = parent->clone_for_child();
      const std::uint64_t node = 1000 + k;
      child.stn->add(node - 1, node, -1.0);  // the previous node's list: one cell on its parent's
      for (std::uint64_t j = 0, chain = k % 5 == 0 ? 80 : 12; j < chain; ++j) child.stn->add(node, 5000 + j, 0.0);
      auto holder = std::make_unique<KeptState>(std::make_shared<const State>(child.full_clone()));
      holder->keep();
      expected.push_back(read(*holder->state_for_use()->stn));
      kept.push_back(std::move(holder));
      parent.emplace(std::move(child));
    }
  }
  const NodeList* condition = kept[0]->state_for_use()->active_conditions.distinct()[0].condition.get();
  // Outside a pooled build the arrays counted the space's list from the start, and share it.
  EXPECT_EQ(condition == space_list.get(), !memory::pooled());
  space_list.reset();  // the search space goes
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const State& state = *kept[i]->state_for_use();
    EXPECT_FALSE(state.may_hold_run_cells()) << "state " << i;
    ASSERT_EQ(state.active_conditions.distinct().size(), 1u);
    EXPECT_EQ(state.active_conditions.distinct()[0].condition.get(), condition) << "state " << i;
    EXPECT_EQ(state.active_conditions.count(NodeList{N::fluent(0)}), 1u);
    const Reading now = read(*state.stn);
    EXPECT_EQ(now.distances, expected[i].distances) << "state " << i;
    EXPECT_EQ(now.lists, expected[i].lists) << "state " << i;
    for (const std::uint64_t id : ids) {
      for (const auto* cell = state.stn->constraints(id) ? state.stn->constraints(id)->get() : nullptr; cell;
           cell = cell->tail.get()) {
        ASSERT_FALSE(memory::in_run_pages(cell)) << "state " << i << ", node " << id;
      }
    }
    // The previous node's list is the one the state before held, one cell on.
    if (i > 0) {
      const std::uint64_t previous = 1000 + i;
      EXPECT_EQ(state.stn->constraints(previous)->get()->tail.get(),
                kept[i - 1]->state_for_use()->stn->constraints(previous)->get())
          << "state " << i;
    }
  }
}

// ---------------------------------------------------------------- heap accounting

// The owner of a durative condition that the containers' states share (a search space's).
const auto kShared = std::make_shared<const NodeList>(NodeList{N::fluent(1)});

// A run that makes states over a tree of paths and keeps them in the searches' containers,
// which leave their references to the run's cells for the run's end.
void run_with_containers() {
  const memory::RunScope run;
  StateQueue queue(3);
  StateRegistry registry(3);
  // States of a temporal task, held whole: each with its network, a running action and durative
  // conditions, shared with the owner below or (every fifth) a list of the state's own.
  // Every other state is a child of the root, which holds no condition.
  StateQueue held_whole(3);
  const State root(StateValues(std::vector<N>{N::integer(0), N::boolean(true), N::integer(0)}), DeltaSTN<double>(0.001));
  std::optional<State> temporal(root.clone_for_child());
  for (std::uint32_t k = 0; k < 3000; ++k) {
    State child = (k % 2 ? root : *temporal).clone_for_child();
    child.stn->add(k + 1, k, -1.0);
    child.todo.insert_or_assign(Action{k % 7}, TodoEntry{1, k});
    child.active_conditions.insert_shared(kShared);
    if (k % 5 == 0) child.active_conditions.insert(NodeList{N::boolean(k % 2 == 0)});
    child.path = Cells::append(PathEntry{Action{k % 7}, 0, k}, temporal->path);
    if (k % 3 == 0) temporal.emplace(child.clone_for_child());
    held_whole.push_back(std::move(child));
  }
  std::vector<Path> paths{Path()};
  BoundedPriorityQueue<PrioritizedItem<State>, IsBetter<State>> plain_bounded(1000);
  BoundedPriorityQueue<PrioritizedItem<State>, IsBetter<State>> bounded(1000);
  for (std::uint32_t k = 0; k < 30000; ++k) {
    const Path& parent = paths[k / 3];
    // Every seventh state holds a big number (and is kept whole by the containers).
    const N third = k % 7 ? N::integer(std::int64_t{k % 5}) : N::integer(BigInt::from_decimal("123456789012345678901234567890"));
    StateValues values(std::vector<N>{N::integer(std::int64_t{k % 11}), N::boolean(k % 2 == 0), third});
    State state(std::move(values));
    state.g = static_cast<double>(k);
    state.path = Cells::append(PathEntry{Action{k % 13}, 0, k}, parent);
    if (paths.size() < 12000) paths.push_back(state.path);
    (void)registry.insert(state);
    // Bounded open lists keep copies in their own storage: one never gets a state with a big
    // number (its entries are let go unread at the end), the other does.
    const auto entry = [&] { return PrioritizedItem<State>(state.clone_for_child(), double(k % 17), k); };
    if (k % 7) plain_bounded.push(entry());
    bounded.push(entry());
    if (k % 5 == 0) (void)bounded.pop();
    queue.push_back(std::move(state));
  }
  for (int k = 0; k < 10000; ++k) (void)queue.pop_front();
}

// A breadth-first search over a binary tree of 2^14 - 1 nodes to its last leaf.
ToySpace tree_space() {
  constexpr std::uint64_t kInner = (std::uint64_t{1} << 13) - 1;
  ToySpace::Edges edges(kInner);
  for (std::uint64_t v = 0; v < kInner; ++v) edges[v] = {2 * v + 1, 2 * v + 2};
  return ToySpace(std::move(edges), {2 * kInner}, {Action{0}, Action{1}});
}

// Every node is worth 0: the informed searches expand the tree breadth first.
struct ZeroHeuristic {
  HeuristicValue eval(const State&, const ToySpace&) const { return 0.0; }
};

TEST(Memory, HeapCountsComeBackAfterRunsThatLeaveCellsToTheirEnd) {
  const ToySpace space = tree_space();
  // The search's records are kept by the capture (whichever test installed it): they are
  // forgotten before each count.
  start_log_capture();
  // Once first: what the first use of the containers and the search sets up for good.
  run_with_containers();
  (void)basic_search(space, true, std::nullopt, false);
  captured_records().clear();
  const memory::PageCounts pages = settled();
  const auto before = heap_counts().live;
  run_with_containers();
  EXPECT_EQ(heap_counts().live, before) << "after the containers' run";
  EXPECT_EQ(kShared.use_count(), 1) << "a reference to a shared condition outlived the run";
  {
    const SearchResult found = basic_search(space, true, std::nullopt, false);
    ASSERT_TRUE(found.plan.has_value());
    EXPECT_EQ(found.plan->size(), 13u);
    for (const Action a : *found.plan) EXPECT_EQ(a.idx, 1u);
  }
  captured_records().clear();
  EXPECT_EQ(heap_counts().live, before) << "after the search";
  // Pure runs of the informed searches, whose open lists and duplicate tables let their states
  // go at once.
  {
    const SearchResult found = wastar_search(space, ZeroHeuristic{}, 0.5, std::nullopt, false, false);
    ASSERT_TRUE(found.plan.has_value());
    EXPECT_EQ(found.plan->size(), 13u);
    const std::vector<std::pair<ZeroHeuristic, double>> pairs{{ZeroHeuristic{}, 1.0}, {ZeroHeuristic{}, 2.0}};
    EXPECT_TRUE(_multiqueue_search(space, pairs, RoundRobinSwitchPolicy{2}, std::nullopt, false, false).plan.has_value());
  }
  captured_records().clear();
  EXPECT_EQ(heap_counts().live, before) << "after the informed searches";
  if (memory::pooled()) expect_back_to(pages);
}

// A heuristic that caches its value in the state as `Heuristic::eval` does, under `slot`, and
// notes whether a store ever left the run impure.
struct CachingHeuristic {
  HeuristicCache::Slot slot;
  std::shared_ptr<bool> made_impure = std::make_shared<bool>(false);
  HeuristicValue eval(const State& state, const ToySpace&) const {
    if (const auto stored = state.heuristic_cache.lookup(slot)) return *stored;
    const HeuristicValue value = static_cast<double>(ToySpace::node_of(state) % 3);
    state.cache_value(slot, value);
    if (!memory::run_pure()) *made_impure = true;
    return value;
  }
};

// Blocks made (ordinary or cells) by every informed search over the tree with `heuristics` (the
// first for the single-heuristic searches, all of them in multi-queue search).
std::uint64_t blocks_made_by_searches(const ToySpace& space, const std::vector<CachingHeuristic>& heuristics) {
  const auto before = heap_counts().allocations;
  (void)wastar_search(space, heuristics[0], 0.5, std::nullopt, false, false);
  (void)wastar_search_memory_bounded(space, heuristics[0], 1.0, std::nullopt, false, false);
  (void)ehc_search(space, heuristics[0], std::nullopt, false, false);
  std::vector<std::pair<CachingHeuristic, double>> pairs;
  pairs.reserve(heuristics.size());
  for (const CachingHeuristic& h : heuristics) pairs.emplace_back(h, 1.0);
  (void)_multiqueue_search(space, pairs, RoundRobinSwitchPolicy{pairs.size()}, std::nullopt, false, false);
  captured_records().clear();
  return heap_counts().allocations - before;
}

// The per-state cache costs the searches' states no block for one number and one block of 16
// bytes for two; a run stays pure with it (its states go with its pages unread) and gives
// everything back.
TEST(Memory, CachedHeuristicValuesCostNoBlockForOneNumberAndGoWithTheRun) {
  const ToySpace space = tree_space();
  start_log_capture();
  const CachingHeuristic hff{HeuristicCache::slot_of("hff")};
  const CachingHeuristic hff_again{HeuristicCache::slot_of("hff")};
  const CachingHeuristic hmax{HeuristicCache::slot_of("hmax")};
  // The reference: the same searches with a heuristic that stores nothing.
  struct Plain {
    HeuristicValue eval(const State& state, const ToySpace&) const {
      return static_cast<double>(ToySpace::node_of(state) % 3);
    }
  };
  const auto plain_searches = [&] {
    const auto before = heap_counts().allocations;
    (void)wastar_search(space, Plain{}, 0.5, std::nullopt, false, false);
    (void)wastar_search_memory_bounded(space, Plain{}, 1.0, std::nullopt, false, false);
    (void)ehc_search(space, Plain{}, std::nullopt, false, false);
    const std::vector<std::pair<Plain, double>> pairs{{Plain{}, 1.0}, {Plain{}, 1.0}};
    (void)_multiqueue_search(space, pairs, RoundRobinSwitchPolicy{2}, std::nullopt, false, false);
    captured_records().clear();
    return heap_counts().allocations - before;
  };
  // Once first: what the first searches set up for good.
  (void)plain_searches();
  (void)blocks_made_by_searches(space, {hff, hmax});
  const memory::PageCounts pages = settled();
  const auto live = heap_counts().live;
  const std::uint64_t plain = plain_searches();

  EXPECT_EQ(blocks_made_by_searches(space, {hff, hff_again}), plain) << "one name: the number beside the word";
  // Two names: at most one block per state that multi-queue search evaluates (16383 at most).
  const std::uint64_t two = blocks_made_by_searches(space, {hff, hmax});
  EXPECT_GT(two, plain);
  EXPECT_LE(two, plain + 16383);
  // Without the engine's pages (the sanitizer build) no run is pure and the sanitizer finds leaks.
  if (!memory::pooled()) return;
  for (const CachingHeuristic& h : {hff, hff_again, hmax}) EXPECT_FALSE(*h.made_impure) << "a store made the run impure";
  EXPECT_EQ(heap_counts().live, live);
  expect_back_to(pages);
}

}  // namespace
}  // namespace quendral::testing
