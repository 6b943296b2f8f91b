#include "base/containers/bloom_filter.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "base/core/errors.hpp"

namespace quendral {

namespace {

// A full-avalanche 64-bit finaliser (the one of SplitMix64).
std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The step between the words that give an item's positions (SplitMix64's increment).
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
constexpr std::uint32_t kFieldBits = 9;  // one position in a block of 512 bits
constexpr std::uint32_t kFieldsPerWord = 64 / kFieldBits;
static_assert(BloomFilter::kBlockBits == 1u << kFieldBits);

// The share of the rate the sizing keeps back (see the header).
constexpr double kSizedFor = 0.9;

// The false-positive rate of blocks of 512 bits for one count k of positions per item, as a
// function of the mean load λ. A block that holds j items answers a new item falsely when the
// item's k draws hit only set bits. If they hit d distinct bits (probability P(d)), that is the
// chance Q(d, j·k) that the j·k draws of the items held cover d given bits. The rate is the sum
// of these over the Poisson law of j.
class BlockRates {
 public:
  explicit BlockRates(std::uint32_t k) : k_(k), pd_(k + 1, 0.0), q_(k + 1, 0.0) {
    // P(d) = B (B−1) … (B−d+1) · S(k, d) / B^k, with S the Stirling numbers of the second kind:
    // T(a, d) = S(a, d) / B^(a−d) follows S's recurrence without overflow.
    const double b = BloomFilter::kBlockBits;
    std::vector<double> t(k + 1, 0.0);
    t[0] = 1.0;
    for (std::uint32_t a = 1; a <= k; ++a) {
      for (std::uint32_t d = a; d >= 1; --d) t[d] = d / b * t[d] + t[d - 1];
      t[0] = 0.0;
    }
    double falling = 1.0;
    for (std::uint32_t d = 1; d <= k; ++d) {
      falling *= (b - (d - 1)) / b;
      pd_[d] = falling * t[d];
    }
    q_[0] = 1.0;  // Q(·, 0): no draw yet covers nothing but the empty set
    by_load_.push_back(k == 0 ? 1.0 : 0.0);
  }

  // The rate of a block holding j items.
  double at_load(std::uint64_t j) {
    const double b = BloomFilter::kBlockBits;
    while (by_load_.size() <= j) {
      // k more draws: Q(d, t+1) = d/B · Q(d−1, t) + (1 − d/B) · Q(d, t) (the next draw hits one of
      // the d bits, or misses them all).
      for (std::uint32_t step = 0; step < k_; ++step) {
        for (std::uint32_t d = k_; d >= 1; --d) q_[d] = d / b * q_[d - 1] + (1.0 - d / b) * q_[d];
      }
      double rate = 0.0;
      for (std::uint32_t d = 1; d <= k_; ++d) rate += pd_[d] * q_[d];
      by_load_.push_back(rate);
    }
    return by_load_[j];
  }

  // The rate at mean load λ: the sum over j of Poisson(j; λ) · rate(j), from the mode outwards
  // until the terms are negligible (a rate is at most 1).
  double at_mean_load(double lambda) {
    const auto mode = static_cast<std::uint64_t>(lambda);
    const double at_mode = std::exp(static_cast<double>(mode) * std::log(lambda) - lambda -
                                    std::lgamma(static_cast<double>(mode) + 1.0));
    double sum = at_mode * at_load(mode);
    double p = at_mode;
    for (std::uint64_t j = mode + 1; p > 1e-20 * at_mode || static_cast<double>(j) < lambda + 1.0; ++j) {
      p *= lambda / static_cast<double>(j);
      sum += p * at_load(j);
    }
    p = at_mode;
    for (std::uint64_t j = mode; j > 0 && p > 1e-20 * at_mode; --j) {
      p *= static_cast<double>(j) / lambda;
      sum += p * at_load(j - 1);
    }
    return sum;
  }

 private:
  std::uint32_t k_;
  std::vector<double> pd_;
  std::vector<double> q_;  // Q(d, k · (by_load_.size() − 1)) for d = 0 … k
  std::vector<double> by_load_;
};

}  // namespace

double BloomFilter::rate_for(std::uint64_t blocks, std::uint32_t hashes, std::uint64_t n) {
  QUENDRAL_CHECK(blocks > 0 && hashes > 0 && n > 0, "a Bloom filter's rate needs a block, a position and an item");
  return BlockRates(hashes).at_mean_load(static_cast<double>(n) / static_cast<double>(blocks));
}

BloomFilter::Sizing BloomFilter::sizing_for(double p, std::uint64_t n) {
  QUENDRAL_CHECK(p > 0.0 && p < 1.0 && n > 0, "a Bloom filter needs a rate in (0, 1) and at least one item");
  // The search over k and the block count costs a millisecond or so; the search makes one filter
  // for the same two numbers every time.
  static std::mutex mutex;
  static double last_p = 0.0;
  static std::uint64_t last_n = 0;
  static Sizing last{0, 0};
  std::lock_guard<std::mutex> lock(mutex);
  if (p == last_p && n == last_n) return last;

  const double target = kSizedFor * p;
  // No blocked filter meets a rate with fewer bits than the classic one needs for it: a block's
  // rate is convex in its load, so spreading the same items unevenly only raises the rate, and
  // the classic formula's m is the least for any k. So the search starts at its m.
  const double ln2 = std::log(2.0);
  const double classic = std::ceil(-static_cast<double>(n) * std::log(p) / (ln2 * ln2));
  const std::uint64_t least = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(classic / kBlockBits)));
  const double items = static_cast<double>(n);
  Sizing best{0, 0};
  for (std::uint32_t k = 1;; ++k) {
    BlockRates rates(k);
    const auto meets = [&](std::uint64_t blocks) {
      return rates.at_mean_load(items / static_cast<double>(blocks)) <= target;
    };
    // The fewest blocks for k, bounded by the best so far: once a k cannot beat the best, the
    // larger ones cannot either (the block count needed falls with k to its least and rises after).
    if (best.blocks != 0 && (best.blocks == least || !meets(best.blocks - 1))) break;
    std::uint64_t low = least - 1;  // fails (or is no block at all)
    std::uint64_t high = least;
    while (!meets(high)) {
      low = high;
      high *= 2;
    }
    while (high - low > 1) {
      const std::uint64_t mid = low + (high - low) / 2;
      (meets(mid) ? high : low) = mid;
    }
    best = {high, k};
  }
  last_p = p;
  last_n = n;
  last = best;
  return best;
}

BloomFilter::BloomFilter(double false_positive_rate, std::uint64_t expected_items, std::uint64_t seed)
    : seed_(seed) {
  const Sizing sizing = sizing_for(false_positive_rate, expected_items);
  blocks_ = sizing.blocks;
  hashes_ = sizing.hashes;
  // The store's blocks are aligned to 16 bytes: 48 more put the first block on a cache line.
  constexpr std::size_t kLine = kBlockWords * sizeof(std::uint64_t);
  // Zeroed in full now, but fresh pages of the system are zero already and are not touched.
  bytes_.reset(memory::allocate_zeroed(blocks_ * kLine + (kLine - 16)));
  const auto address = reinterpret_cast<std::uintptr_t>(bytes_.get());
  words_ = reinterpret_cast<std::uint64_t*>((address + kLine - 1) & ~(std::uintptr_t{kLine} - 1));
}

BloomFilter BloomFilter::with_random_seed(double false_positive_rate, std::uint64_t expected_items) {
  std::random_device device;
  const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return BloomFilter(false_positive_rate, expected_items, seed);
}

std::uint64_t* BloomFilter::block_and_mask(std::uint64_t digest, std::uint64_t (&mask)[kBlockWords]) const noexcept {
  const std::uint64_t h = mix64(digest ^ seed_);
  // Multiply-shift reduction onto [0, blocks) instead of a division.
  const auto block = static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * blocks_) >> 64);
  std::uint64_t word = 0;
  for (std::uint32_t i = 0; i < hashes_; ++i) {
    if (i % kFieldsPerWord == 0) word = mix64(h + (i / kFieldsPerWord + 1) * kGamma);
    const auto bit = static_cast<std::uint32_t>(word & (kBlockBits - 1));
    word >>= kFieldBits;
    mask[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  return words_ + block * kBlockWords;
}

bool BloomFilter::insert(std::uint64_t digest) noexcept {
  std::uint64_t mask[kBlockWords] = {};
  std::uint64_t* block = block_and_mask(digest, mask);
  // A page of a fresh mapping that is read first maps the system's page of zeros and faults a
  // second time when it is written: the block's first touch is a write (an `or` of nothing into
  // memory), so that a new page faults in once.
#if defined(__x86_64__)
  asm volatile("orq $0, %0" : "+m"(block[0]));
#endif
  bool present = true;
  for (std::uint32_t w = 0; w < kBlockWords; ++w) {
    present &= (block[w] & mask[w]) == mask[w];
    block[w] |= mask[w];
  }
  return present;
}

bool BloomFilter::contains(std::uint64_t digest) const noexcept {
  std::uint64_t mask[kBlockWords] = {};
  const std::uint64_t* block = block_and_mask(digest, mask);
  bool present = true;
  for (std::uint32_t w = 0; w < kBlockWords; ++w) present &= (block[w] & mask[w]) == mask[w];
  return present;
}

}  // namespace quendral
