// CellCopies: the copies made of a run's cells (base/core/memory.hpp) when values built of them
// must outlive the run, by the cell copied.
//
// Values that leave a run together (the states Python still holds when a search ends) share most
// of their cells: the states along one search share their paths' older cells and most nodes of
// their value tries. Copying each value on its own would cost its width and its depth each; with
// one CellCopies for all of them, a cell is copied once, and every later value that held it takes
// the same copy, so the copies share as the originals did and cost what the distinct cells cost.
//
// It holds no reference: a copy stays valid while the values made with it live, and a cell must
// not be freed while the copies are made (its address could be taken by another). The copies
// are the thread's own until the values made with them are handed on (a copy's count may be
// raised without a locked instruction meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/core/hashing.hpp"
#include "base/core/memory.hpp"

namespace quendral {

class CellCopies {
 public:
  // The copy made of `cell`, or null.
  const void* find(const void* cell) const noexcept {
    const auto it = copies_.find(cell);
    return it == copies_.end() ? nullptr : it->second;
  }
  void add(const void* cell, const void* copy) { copies_.emplace(cell, copy); }
  // The copies recorded.
  std::size_t size() const noexcept { return copies_.size(); }
  // Forgets every copy (after a failed copy freed some of them).
  void clear() noexcept {
    copies_.clear();
    recent_count_ = 0;
    scratch_ = Recent{};
  }
  // Room for `n` copies (without room, copies are recorded all the same).
  void reserve(std::size_t n) noexcept {
    try {
      copies_.reserve(n);
    } catch (const std::bad_alloc&) {
    }
  }

  // The node last copied at one level of the trees of one kind (`kind`: an address that tells the
  // kind apart), and its copy. Trees copied one after another share most of their nodes, and the
  // node copied before at the same level mostly holds the same children as the next: where it
  // does, the next copy takes the children of its copy without looking them up.
  struct Recent {
    const void* cell = nullptr;
    const void* copy = nullptr;
    std::uint32_t own = 0;  // which of the copy's first 32 children are copies made here
  };
  Recent& recent(const void* kind, unsigned level) noexcept {
    for (std::size_t k = 0; k < recent_count_; ++k) {
      if (recent_[k].kind == kind && recent_[k].level == level) return recent_[k].recent;
    }
    if (recent_count_ == kRecent) {
      scratch_ = Recent{};
      return scratch_;
    }
    recent_[recent_count_] = {kind, level, Recent{}};
    return recent_[recent_count_++].recent;
  }

 private:
  static constexpr std::size_t kRecent = 32;
  struct RecentSlot {
    const void* kind = nullptr;
    unsigned level = 0;
    Recent recent;
  };
  RecentSlot recent_[kRecent];
  std::size_t recent_count_ = 0;
  Recent scratch_;

  struct AddressHash {
    std::size_t operator()(const void* cell) const noexcept {
      return fx_hash_word(reinterpret_cast<std::uintptr_t>(cell));
    }
  };
  // Its table from the engine's blocks: at a run's end under a limit of memory, that is where
  // the memory set aside for the copies is (`memory::reserve_headroom`).
  boost::unordered_flat_map<const void*, const void*, AddressHash, std::equal_to<const void*>,
                            memory::Allocator<std::pair<const void* const, const void*>>>
      copies_;
};

}  // namespace quendral
