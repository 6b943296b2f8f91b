// ClassicalForm: the successors of a classical task, read straight from value codes.
//
// Most grounded tasks are classical: every action has one event, whose condition is a
// conjunction of tests of single fluents against constants and whose effects assign Boolean and
// object constants (or copy another fluent's value), and nothing is durative, temporal or pruned
// by objects. For such a task the space (search_space.hpp) offers this form of its successor
// generation: over an array of a state's value codes it says which relevant actions apply, in
// the order of `relevant_actions`, and what each writes. In a state of Boolean and object values
// with nothing running, it gives exactly the successors `get_successor_state` gives, in the same
// order: the same actions apply, and each child's values are the parent's with the writes
// applied in order, each write's value read in the parent. Its g is the parent's plus 1 and its
// path the parent's with the event (action, position 0, the space's instance counter) on top,
// as the space makes it.
//
// A search that keeps its states packed then tests conditions and the goal on a code array and
// packs a child from its parent's words, making a `State` only for the children a heuristic reads
// or a result returns, and none for a duplicate.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/task/records.hpp"

namespace quendral {

class ClassicalForm {
 public:
  // Holds when the fluent's code equals `code` exactly when `negate` is false.
  struct Test {
    std::uint32_t fluent;
    std::uint32_t code;
    bool negate;
  };
  // fluent := `code`, or, when `source` is not kConstant, the parent's code at `source`.
  struct Write {
    std::uint32_t fluent;
    std::uint32_t code;
    std::uint32_t source;
  };
  static constexpr std::uint32_t kConstant = 0xFFFFFFFFu;

  // One relevant action: never applicable (no event, or a constant false condition), or
  // applicable where all its tests hold.
  struct Step {
    Action action;
    bool never = false;
    std::vector<Test> tests;
    std::vector<Write> writes;
  };

  // The form over states of `fluents` values, for the relevant actions' `steps` in order and
  // the goal's `goal` tests (a constant false goal: `goal_never`).
  ClassicalForm(std::size_t fluents, std::vector<Step> steps, std::vector<Test> goal, bool goal_never);

  std::size_t fluents() const noexcept { return fluents_; }
  std::size_t positions() const noexcept { return actions_.size(); }
  Action action(std::size_t position) const noexcept { return actions_[position]; }

  // Whether the relevant action at `position` applies in the state of value codes `codes`.
  bool applies(const std::uint32_t* codes, std::size_t position) const noexcept {
    const Span& span = tests_of_[position];
    if (span.begin == kNever) return false;
    for (std::uint32_t k = span.begin; k < span.end; ++k) {
      const Test& t = tests_[k];
      if ((codes[t.fluent] == t.code) == t.negate) return false;
    }
    return true;
  }
  std::span<const Write> writes(std::size_t position) const noexcept {
    const Span& span = writes_of_[position];
    return {writes_.data() + span.begin, span.end - span.begin};
  }
  // Writes the codes of the child for `position` into `child` (the parent's codes, `codes`, with
  // the writes applied; the two arrays must not overlap).
  void child_codes(const std::uint32_t* codes, std::size_t position, std::uint32_t* child) const noexcept;
  bool goal(const std::uint32_t* codes) const noexcept;

  // The positions that may apply in `codes`, as a bitmap of `positions()` bits; every position
  // that applies is among them.
  void candidates(const std::uint32_t* codes, std::vector<std::uint64_t>& bits) const;
  // Calls `visit(position)` for each position that applies in `codes`, in ascending order (the
  // order of the relevant actions), until it returns false (then false); `bits` is scratch room
  // for the candidates.
  template <class Visit>
  bool for_each_applying(const std::uint32_t* codes, std::vector<std::uint64_t>& bits, Visit&& visit) const {
    candidates(codes, bits);
    for (std::size_t word = 0; word < bits.size(); ++word) {
      for (std::uint64_t left = bits[word]; left != 0; left &= left - 1) {
        const std::size_t position = word * 64 + static_cast<std::size_t>(std::countr_zero(left));
        if (applies(codes, position) && !visit(position)) return false;
      }
    }
    return true;
  }

 private:
  struct Span {
    std::uint32_t begin;
    std::uint32_t end;
  };
  static constexpr std::uint32_t kNever = 0xFFFFFFFFu;  // the tests of a step that never applies
  // The applicability index: positions keyed on one test each ((fluent, code), grouped by
  // fluent), and those without a key.
  struct Key {
    std::uint32_t code;
    std::uint32_t begin, end;  // in key_positions_
  };
  struct KeyFluent {
    std::uint32_t fluent;
    std::uint32_t begin, end;  // in keys_
  };

  std::size_t fluents_;
  std::vector<Action> actions_;
  std::vector<Span> tests_of_;
  std::vector<Span> writes_of_;
  std::vector<Test> tests_;
  std::vector<Write> writes_;
  std::vector<Test> goal_;
  bool goal_never_;
  std::vector<KeyFluent> key_fluents_;
  std::vector<Key> keys_;
  std::vector<std::uint32_t> key_positions_;
  std::vector<std::uint32_t> unkeyed_;
};

}  // namespace quendral
