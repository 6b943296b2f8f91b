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
// not be freed while the copies are made (its address could be taken by another).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/core/hashing.hpp"

namespace quendral {

class CellCopies {
 public:
  // The copy made of `cell`, or null.
  const void* find(const void* cell) const noexcept {
    const auto it = copies_.find(cell);
    return it == copies_.end() ? nullptr : it->second;
  }
  void add(const void* cell, const void* copy) { copies_.emplace(cell, copy); }
  std::size_t size() const noexcept { return copies_.size(); }

 private:
  struct AddressHash {
    std::size_t operator()(const void* cell) const noexcept {
      return fx_hash_word(reinterpret_cast<std::uintptr_t>(cell));
    }
  };
  boost::unordered_flat_map<const void*, const void*, AddressHash> copies_;
};

}  // namespace quendral
