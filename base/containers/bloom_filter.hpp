// A blocked Bloom filter: the fixed-size closed list of the memory-bounded search.
//
// The bits are cut into blocks of 512 bits, one cache line each, and all the bits of an item lie
// in one block: an insert or a test reads and writes that one line, and in a fresh mapping faults
// in at most one page. (A classic filter sets its k bits at k independent places of the whole
// array: k cache lines, and k pages the first time, per item.)
//
// An item enters as a 64-bit digest. The filter mixes the digest with its own seed into a hash h;
// the block is h reduced onto the block count (multiply-shift), and the k positions within the
// block are successive 9-bit fields of the words mix(h + j·γ), j = 1, 2, … (seven fields per
// word, low bits first), drawn with replacement. So which items collide in the filter changes
// with the seed; `with_random_seed` draws a fresh one from the operating system.
//
// Sizing: a blocked filter's rate is not the classic formula's. Items fall into blocks as a
// Poisson process (λ = n / blocks items per block on average), and a block that holds j items
// answers a new item falsely with the probability that its k draws all land on bits that the
// j·k draws of those items set. `rate_for` sums the two exactly (no independence assumption
// within a block), and the filter takes, among all k, the fewest blocks whose computed rate at n
// items is at most 0.9·p. The tenth kept back is for a filter as it is measured rather than on
// average: at p = 1e-4 and n = 20,000,000, n fresh probes of the full filter find p·n = 2,000
// false positives with a spread of √2000 ≈ 45, and the tenth is four such spreads. For those
// numbers the rule gives k = 12 and 873,051 blocks (53.3 MiB), 1.17 times the classic filter's
// m = −n ln p / (ln 2)² bits.
//
// The bits are allocated, zeroed, when the filter is made and never grow; they come from the
// engine's store (`memory::allocate_zeroed`), which checks the unmapping that gives them back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/core/memory.hpp"

namespace quendral {

class BloomFilter {
 public:
  static constexpr std::uint32_t kBlockBits = 512;
  static constexpr std::uint32_t kBlockWords = kBlockBits / 64;

  struct Sizing {
    std::uint64_t blocks;
    std::uint32_t hashes;
  };
  // The sizes of a filter for rate `p` (0 < p < 1) and `n` items (n > 0), by the rule above.
  static Sizing sizing_for(double p, std::uint64_t n);
  // The computed false-positive rate of a filter of `blocks` blocks and `hashes` positions per
  // item that holds `n` items.
  static double rate_for(std::uint64_t blocks, std::uint32_t hashes, std::uint64_t n);

  BloomFilter(double false_positive_rate, std::uint64_t expected_items, std::uint64_t seed);
  static BloomFilter with_random_seed(double false_positive_rate, std::uint64_t expected_items);

  // Sets the item's bits; true when every one of them was already set before (the item counts as
  // present), false when it is new.
  bool insert(std::uint64_t digest) noexcept;
  // True when every bit of the item is set.
  bool contains(std::uint64_t digest) const noexcept;

  std::uint64_t block_count() const noexcept { return blocks_; }
  std::uint64_t bit_count() const noexcept { return blocks_ * kBlockBits; }
  std::uint32_t hash_count() const noexcept { return hashes_; }
  std::uint64_t seed() const noexcept { return seed_; }
  // The bits, block after block: bit p of block b is bit p % 64 of word b · 8 + p / 64.
  std::span<const std::uint64_t> words() const noexcept { return {words_, blocks_ * kBlockWords}; }

 private:
  struct Free {
    void operator()(void* bytes) const noexcept { memory::release(bytes); }
  };
  // The item's block, and its bits within the block as a 512-bit mask.
  std::uint64_t* block_and_mask(std::uint64_t digest, std::uint64_t (&mask)[kBlockWords]) const noexcept;

  std::uint64_t blocks_;
  std::uint32_t hashes_;
  std::uint64_t seed_;
  std::unique_ptr<void, Free> bytes_;
  // The first block, at the first cache line of the bytes: a block never straddles two lines.
  std::uint64_t* words_;
};

}  // namespace quendral
