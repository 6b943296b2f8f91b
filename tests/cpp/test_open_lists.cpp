// The open and closed lists of the memory-bounded search: the min-max heap against a sorted
// reference, the bounded open list's discard rule against a literal model, and the Bloom filter;
// and the release of a search's shared states in address order.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "base/containers/bloom_filter.hpp"
#include "base/containers/min_max_heap.hpp"
#include "base/search/searches.hpp"
#include "tests/cpp/test_support.hpp"
#include "tests/cpp/toy_space.hpp"
#include "tests/support/heap_counts.hpp"

namespace quendral::testing {
namespace {

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

// Checks the min-max property of every entry against its descendants.
void expect_min_max_shape(std::span<const int> v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool min_level = (std::bit_width(i + 1) - 1) % 2 == 0;
    std::vector<std::size_t> stack = {2 * i + 1, 2 * i + 2};
    while (!stack.empty()) {
      const std::size_t j = stack.back();
      stack.pop_back();
      if (j >= v.size()) continue;
      if (min_level) {
        ASSERT_LE(v[i], v[j]) << i << " over " << j;
      } else {
        ASSERT_GE(v[i], v[j]) << i << " over " << j;
      }
      stack.push_back(2 * j + 1);
      stack.push_back(2 * j + 2);
    }
  }
}

TEST(MinMaxHeap, MatchesASortedReferenceOnRandomOperations) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    MinMaxHeap<int, IntLess> heap;
    std::multiset<int> reference;
    const int range = 1 + static_cast<int>(rng() % 50);  // small ranges give many equal entries
    for (int step = 0; step < 300; ++step) {
      const unsigned op = static_cast<unsigned>(rng() % 8);
      if (op < 4 || reference.empty()) {
        const int v = static_cast<int>(rng() % static_cast<unsigned>(range));
        heap.push(v);
        reference.insert(v);
      } else if (op == 4) {
        ASSERT_EQ(*heap.pop_min(), *reference.begin());
        reference.erase(reference.begin());
      } else if (op == 5) {
        ASSERT_EQ(*heap.pop_max(), *reference.rbegin());
        reference.erase(std::prev(reference.end()));
      } else if (op == 6) {
        const int v = static_cast<int>(rng() % static_cast<unsigned>(range));
        ASSERT_EQ(heap.replace_min(v), *reference.begin());
        reference.erase(reference.begin());
        reference.insert(v);
      } else {
        ASSERT_EQ(heap.peek_min(), *reference.begin());
        ASSERT_EQ(heap.peek_max(), *reference.rbegin());
      }
      ASSERT_EQ(heap.size(), reference.size());
      expect_min_max_shape(heap.entries());
    }
  }
  MinMaxHeap<int, IntLess> empty;
  EXPECT_FALSE(empty.pop_min());
  EXPECT_FALSE(empty.pop_max());
  EXPECT_NE(internal_failure_of([&] { (void)empty.peek_max(); }), "");
}

TEST(MinMaxHeap, MovesStatesThatCannotBeAssigned) {
  // Search states are move-constructible only; the heap relocates them.
  struct ByNode {
    bool operator()(const State& a, const State& b) const { return ToySpace::node_of(a) < ToySpace::node_of(b); }
  };
  MinMaxHeap<State, ByNode> heap;
  for (std::uint64_t v : {5, 1, 9, 3, 7, 2, 8}) heap.push(ToySpace::make_state(v));
  EXPECT_EQ(ToySpace::node_of(heap.replace_min(ToySpace::make_state(6))), 1u);
  std::vector<std::uint64_t> order;
  while (std::optional<State> s = heap.pop_max()) order.push_back(ToySpace::node_of(*s));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 8, 7, 6, 5, 3, 2}));
}

// ---------------------------------------------------------------- bounded open list

using Entry = PrioritizedItem<State>;
using Bounded = BoundedPriorityQueue<Entry, IsBetter<State>>;

Entry entry(double priority, std::size_t running, std::uint64_t counter) {
  State state = ToySpace::make_state(counter);
  for (std::size_t i = 0; i < running; ++i) state.todo.insert_or_assign(Action{i}, TodoEntry{0, 0});
  return Entry{std::move(state), priority, counter};
}

TEST(BoundedPriorityQueue, FullListAdmitsOnlyABetterEntryInPlaceOfTheWorst) {
  // Literal model: a list of (priority, running, counter); when full, a newcomer that is better
  // than the worst replaces it, anything else is dropped; takes yield the best.
  struct Key {
    double priority;
    std::size_t running;
    std::uint64_t counter;
  };
  auto better = [](const Key& a, const Key& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.running != b.running) return a.running < b.running;
    return a.counter < b.counter;
  };
  std::mt19937_64 rng(11);
  for (int round = 0; round < 100; ++round) {
    const std::size_t capacity = 1 + rng() % 6;
    Bounded queue(capacity);
    EXPECT_EQ(queue.reserved(), capacity);
    std::vector<Key> model;
    std::uint64_t counter = 0;
    for (int step = 0; step < 60; ++step) {
      if (rng() % 3 != 0) {
        const Key key{static_cast<double>(rng() % 4), static_cast<std::size_t>(rng() % 2), counter++};
        queue.push(entry(key.priority, key.running, key.counter));
        if (model.size() < capacity) {
          model.push_back(key);
        } else {
          auto worst = std::max_element(model.begin(), model.end(), better);
          if (better(key, *worst)) *worst = key;
        }
      } else {
        std::optional<Entry> taken = queue.pop();
        if (model.empty()) {
          ASSERT_FALSE(taken);
          continue;
        }
        auto best = std::min_element(model.begin(), model.end(), better);
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->counter, best->counter);
        model.erase(best);
      }
      ASSERT_EQ(queue.size(), model.size());
    }
  }
}

TEST(BoundedPriorityQueue, TiesWithTheWorstAreDiscardedAndCapacityZeroIsABrokenInvariant) {
  Bounded queue(2);
  queue.push(entry(1.0, 0, 0));
  queue.push(entry(3.0, 1, 1));
  queue.push(entry(3.0, 1, 2));  // tied on priority and running actions: the later counter loses
  EXPECT_EQ(queue.worst().counter, 1u);
  queue.push(entry(3.0, 0, 3));  // fewer running actions: better, replaces the worst
  EXPECT_EQ(queue.worst().counter, 3u);
  queue.push(entry(0.5, 2, 4));
  EXPECT_EQ(queue.pop()->counter, 4u);
  EXPECT_EQ(queue.pop()->counter, 0u);
  EXPECT_FALSE(queue.pop());
  Bounded none(0);
  EXPECT_NE(internal_failure_of([&] { none.push(entry(1.0, 0, 0)); }), "");
}

// ---------------------------------------------------------------- Bloom filter

// The rate of a blocked filter by another road: with the item's k draws and the load's j·k draws
// uniform over a block of B bits, inclusion–exclusion over the bits the load misses gives
// P(every draw of the item hits a set bit | j) = Σ_d P(d distinct draws) Σ_i (−1)^i C(d, i) (1 − i/B)^(jk),
// and the Poisson law of j turns each (1 − i/B)^(jk) into exp(−λ (1 − (1 − i/B)^k)). Its signs
// alternate, so it is sound only for small k, which is all it is checked at.
double inclusion_exclusion_rate(std::uint64_t blocks, std::uint32_t k, std::uint64_t n) {
  const double b = 512.0;
  const double lambda = static_cast<double>(n) / static_cast<double>(blocks);
  auto choose = [](std::uint32_t a, std::uint32_t c) {
    double r = 1.0;
    for (std::uint32_t i = 1; i <= c; ++i) r = r * (a - c + i) / i;
    return r;
  };
  // P(d) by counting: the k draws onto exactly d of B bits, by the surjections onto d bits.
  double rate = 0.0;
  for (std::uint32_t d = 1; d <= k; ++d) {
    double onto = 0.0;  // surjections of k draws onto d bits / d^k
    for (std::uint32_t i = 0; i <= d; ++i) onto += (i % 2 ? -1.0 : 1.0) * choose(d, i) * std::pow(1.0 - double(i) / d, k);
    const double pd = choose(512, d) * onto * std::pow(d / b, k);
    for (std::uint32_t i = 0; i <= d; ++i) {
      rate += pd * (i % 2 ? -1.0 : 1.0) * choose(d, i) * std::exp(-lambda * (1.0 - std::pow(1.0 - i / b, k)));
    }
  }
  return rate;
}

TEST(BloomFilter, RateOfBlocksAsComputedAnotherWay) {
  struct Case {
    std::uint64_t blocks;
    std::uint32_t k;
    std::uint64_t n;
  };
  for (const Case c : {Case{1, 1, 10}, Case{1, 3, 100}, Case{1000, 2, 30000}, Case{873051, 6, 20'000'000},
                       Case{873051, 12, 20'000'000}, Case{50, 5, 1'000'000}}) {
    const double expected = inclusion_exclusion_rate(c.blocks, c.k, c.n);
    EXPECT_NEAR(BloomFilter::rate_for(c.blocks, c.k, c.n), expected, 1e-8 * expected + 1e-15)
        << c.blocks << " blocks, k = " << c.k << ", n = " << c.n;
  }
}

// The sizing rule: the fewest blocks, over every k, whose computed rate at n items is at most 0.9·p.
TEST(BloomFilter, SizedByItsOwnRule) {
  struct Case {
    double p;
    std::uint64_t n;
  };
  for (const Case c : {Case{0.0001, 20'000'000}, Case{0.01, 20000}, Case{0.5, 10}, Case{0.5, 1000}, Case{1e-6, 100000}}) {
    const BloomFilter::Sizing s = BloomFilter::sizing_for(c.p, c.n);
    const double classic = -static_cast<double>(c.n) * std::log(c.p) / (std::log(2.0) * std::log(2.0));
    SCOPED_TRACE(c.p);
    SCOPED_TRACE(c.n);
    EXPECT_LE(BloomFilter::rate_for(s.blocks, s.hashes, c.n), 0.9 * c.p);
    // One block fewer meets the rate with no k.
    for (std::uint32_t k = 1; k <= 40 && s.blocks > 1; ++k) {
      EXPECT_GT(BloomFilter::rate_for(s.blocks - 1, k, c.n), 0.9 * c.p) << k;
    }
    EXPECT_GE(static_cast<double>(s.blocks) * 512, classic);
  }
  // The closed list of the memory-bounded search: 53.3 MiB, 1.17 times the classic 383,402,336 bits.
  const BloomFilter::Sizing s = BloomFilter::sizing_for(0.0001, 20'000'000);
  EXPECT_EQ(s.blocks, 873'051u);
  EXPECT_EQ(s.hashes, 12u);
  EXPECT_LE(static_cast<double>(s.blocks) * 512, 1.3 * 383'402'336);
  const BloomFilter filter = BloomFilter::with_random_seed(0.0001, 20'000'000);
  EXPECT_EQ(filter.block_count(), 873'051u);
  EXPECT_EQ(filter.bit_count(), 873'051u * 512);
  EXPECT_EQ(filter.hash_count(), 12u);
  EXPECT_EQ(BloomFilter::sizing_for(0.5, 10).blocks, 1u);
}

// The rate measured, at a scale the test suite can afford (the closed list's own size, 20,000,000
// items and as many probes, is measured by bench_search's BM_BloomFilterFalsePositives): a
// million items, then a million others probed.
TEST(BloomFilter, MeasuredRateAtTheDesignedLoadIsUnderItsRate) {
  const double p = 0.001;
  const std::uint64_t n = 1'000'000;
  std::mt19937_64 rng(11);
  BloomFilter filter(p, n, rng());
  std::vector<std::uint64_t> items(n);
  for (std::uint64_t& item : items) item = rng();
  for (std::uint64_t item : items) filter.insert(item);
  std::size_t false_positives = 0;
  for (std::uint64_t i = 0; i < n; ++i) false_positives += filter.contains(rng());
  EXPECT_LE(false_positives, p * n);
  // And near what the sizing computed (four spreads of the count): a layout that loads its
  // blocks otherwise than the rule assumes shows here.
  const double expected = BloomFilter::rate_for(filter.block_count(), filter.hash_count(), n) * n;
  EXPECT_NEAR(static_cast<double>(false_positives), expected, 4 * std::sqrt(expected));
}

// The closed list's bits are mapped fresh and fault in as items arrive: an item's bits lie in one
// block, and the block is written before it is read (a page read first maps the system's page of
// zeros and faults again when written), so a thousand inserts fault in at most a thousand pages
// (a classic filter's 12 positions would fault in about ten thousand of its 13,641).
TEST(BloomFilter, AnInsertFaultsInAtMostOnePage) {
  const auto minor_faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  BloomFilter filter(0.0001, 20'000'000, 5);
  std::mt19937_64 rng(5);
  const auto before = minor_faults();
  for (int i = 0; i < 1000; ++i) filter.insert(rng());
  const auto faults = minor_faults() - before;
#if defined(__x86_64__)
  EXPECT_LE(faults, 1000 + 20);
#endif
  EXPECT_LE(faults, 2000 + 20);
}

TEST(BloomFilter, NoFalseNegativesAndFewFalsePositivesAtTheDesignedLoad) {
  std::mt19937_64 rng(3);
  BloomFilter filter(0.01, 20000, rng());
  std::vector<std::uint64_t> items(20000);
  for (std::uint64_t& item : items) item = rng();
  std::size_t reported_present = 0;
  for (std::uint64_t item : items) reported_present += filter.insert(item);
  EXPECT_LT(reported_present, 400u);  // 1 % of what was new, with room
  for (std::uint64_t item : items) {
    ASSERT_TRUE(filter.contains(item));
    ASSERT_TRUE(filter.insert(item));  // present the second time
  }
  std::size_t false_positives = 0;
  for (int i = 0; i < 100000; ++i) false_positives += filter.contains(rng());
  EXPECT_LT(false_positives, 2000u);  // about 1 %
  // Fresh seeds differ.
  EXPECT_NE(BloomFilter::with_random_seed(0.5, 10).seed(), BloomFilter::with_random_seed(0.5, 10).seed());
}

// The filter's bits, literally: per digest one block of 512 bits and k positions in it, each
// bit set on insert; the item is present when all were set before.
class ModelBloom {
 public:
  ModelBloom(std::uint64_t blocks, std::uint32_t hashes, std::uint64_t seed)
      : blocks_(blocks), hashes_(hashes), seed_(seed), set_(blocks * 512) {}
  bool insert(std::uint64_t digest) {
    const std::vector<std::uint64_t> bits = positions(digest);
    bool present = true;
    for (const std::uint64_t bit : bits) present = present && set_[bit];
    for (const std::uint64_t bit : bits) set_[bit] = true;
    return present;
  }
  bool contains(std::uint64_t digest) const {
    for (const std::uint64_t bit : positions(digest)) {
      if (!set_[bit]) return false;
    }
    return true;
  }
  // The model's bits against the filter's, bit p of block b at bit p % 64 of word b · 8 + p / 64.
  bool same_bits(std::span<const std::uint64_t> words) const {
    if (words.size() * 64 != set_.size()) return false;
    for (std::size_t bit = 0; bit < set_.size(); ++bit) {
      if (set_[bit] != (((words[bit / 64] >> (bit % 64)) & 1) != 0)) return false;
    }
    return true;
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  std::vector<std::uint64_t> positions(std::uint64_t digest) const {
    const std::uint64_t h = mix(digest ^ seed_);
    const auto block = static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * blocks_) >> 64);
    std::vector<std::uint64_t> out;
    for (std::uint32_t i = 0; i < hashes_; ++i) {
      const std::uint64_t word = mix(h + (i / 7 + 1) * 0x9e3779b97f4a7c15ULL);  // seven 9-bit fields a word
      out.push_back(block * 512 + ((word >> (9 * (i % 7))) & 511));
    }
    return out;
  }
  std::uint64_t blocks_;
  std::uint32_t hashes_;
  std::uint64_t seed_;
  std::vector<bool> set_;
};

// The filter holds exactly the model's bits and answers as they do, false positives included,
// from its first item on: filters of one block, of a few, and of many. Repeats and the digest 0
// included.
TEST(BloomFilter, AnswersAsItsBitsDo) {
  struct Case {
    double p;
    std::uint64_t n;
    int operations;
  };
  for (const Case c : {Case{0.01, 100000, 60000}, Case{0.5, 1000, 3000}, Case{0.5, 10, 200}, Case{0.001, 300, 2000}}) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      std::mt19937_64 rng(seed);
      BloomFilter filter(c.p, c.n, rng());
      ModelBloom model(filter.block_count(), filter.hash_count(), filter.seed());
      std::vector<std::uint64_t> seen = {0};
      std::size_t present = 0;
      for (int i = 0; i < c.operations; ++i) {
        // New digests, repeats and the digest 0; a small range too, so that some repeats are new.
        const std::uint64_t digest = rng() % 5 == 0 ? seen[rng() % seen.size()] : (rng() % 3 == 0 ? rng() % 4000 : rng());
        ASSERT_EQ(filter.contains(digest), model.contains(digest)) << c.n << " " << i;
        const bool inserted = filter.insert(digest);
        ASSERT_EQ(inserted, model.insert(digest)) << c.n << " " << i;
        present += inserted;
        seen.push_back(digest);
        if (i < 50) {
          ASSERT_TRUE(model.same_bits(filter.words())) << c.n << " " << i;
        }
      }
      // The same bits, not only the same answers: any fixed relabelling of the bits (an item's
      // bits spread over two blocks, say) answers alike but differs here.
      ASSERT_TRUE(model.same_bits(filter.words())) << c.n;
      EXPECT_LT(present, static_cast<std::size_t>(c.operations));  // not a full filter only
      for (int i = 0; i < 20000; ++i) {
        const std::uint64_t digest = rng();
        ASSERT_EQ(filter.contains(digest), model.contains(digest)) << c.n;
      }
    }
  }
}

// Every size class of the release (plain, comparison sort, radix sort): the list ends empty, a
// state still held elsewhere survives with only that reference, every other block is freed.
TEST(ReleaseInAddressOrder, DropsEveryReferenceOnceWhateverTheSize) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9000}, std::size_t{70000}}) {
    std::vector<SharedState> kept;
    const auto before = heap_counts().live;
    {
      std::vector<SharedState> states;
      std::mt19937_64 rng(n);
      for (std::size_t i = 0; i < n; ++i) {
        states.push_back(share_state(State(StateValues(std::vector<ExpressionNode>{ExpressionNode::boolean(i % 2 == 0)}))));
        if (rng() % 100 == 0) kept.push_back(states.back());
      }
      std::shuffle(states.begin(), states.end(), rng);
      release_in_address_order(states);
      EXPECT_TRUE(states.empty()) << n;
    }
    for (const SharedState& s : kept) EXPECT_EQ(s.use_count(), 1) << n;
    std::vector<SharedState>().swap(kept);  // the states and the list's own block
    EXPECT_EQ(heap_counts().live, before) << n << " states";
  }
}

}  // namespace
}  // namespace quendral::testing
