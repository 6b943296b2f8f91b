/*
 * Builds the code-level successor form from relevant-action steps. It flattens each step's tests
 * and writes into shared arrays, indexed by per-position spans. It builds an index that keys each
 * step on its first positive test. candidates uses that index to mark, from a state's codes, the
 * steps that may apply; applies then checks all tests, and child_codes writes the child's codes. A
 * step whose tests all negate, or that has no tests, is always a candidate; a never step is
 * neither keyed nor unkeyed.
 */
#include "base/space/classical_form.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/core/errors.hpp"

namespace quendral {

ClassicalForm::ClassicalForm(std::size_t fluents, std::vector<Step> steps, std::vector<Test> goal, bool goal_never)
    : fluents_(fluents), goal_(std::move(goal)), goal_never_(goal_never) {
  // Below kNever, so a position fits in 32 bits and is never confused with the kNever marker.
  QUENDRAL_CHECK(steps.size() < kNever, "the classical form has too many relevant actions");
  actions_.reserve(steps.size());
  // (fluent, code, position) of every keyed step: its first positive test, which it cannot
  // apply without.
  struct Keyed {
    std::uint32_t fluent, code, position;
  };
  std::vector<Keyed> keyed;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    Step& step = steps[p];
    actions_.push_back(step.action);
    const auto position = static_cast<std::uint32_t>(p);
    writes_of_.push_back({static_cast<std::uint32_t>(writes_.size()),
                          static_cast<std::uint32_t>(writes_.size() + step.writes.size())});
    writes_.insert(writes_.end(), step.writes.begin(), step.writes.end());
    if (step.never) {
      // A never step has no test span and is not indexed, so candidates never marks it.
      tests_of_.push_back({kNever, kNever});
      continue;
    }
    tests_of_.push_back({static_cast<std::uint32_t>(tests_.size()),
                         static_cast<std::uint32_t>(tests_.size() + step.tests.size())});
    tests_.insert(tests_.end(), step.tests.begin(), step.tests.end());
    // A step can apply only where its first positive test holds, so that test's (fluent, code) can
    // key it.
    const auto key = std::find_if(step.tests.begin(), step.tests.end(), [](const Test& t) { return !t.negate; });
    if (key == step.tests.end()) {
      unkeyed_.push_back(position);
    } else {
      keyed.push_back({key->fluent, key->code, position});
    }
  }
  QUENDRAL_CHECK(tests_.size() < kNever && writes_.size() < kNever, "the classical form has too many tests");
  // The stable sort keeps positions ascending within one key. For example, keys (2,1,p0),
  // (0,3,p1), (2,1,p2) sort to (0,3,p1), (2,1,p0), (2,1,p2).
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.fluent != b.fluent ? a.fluent < b.fluent : a.code < b.code;
  });
  for (const Keyed& k : keyed) {
    if (key_fluents_.empty() || key_fluents_.back().fluent != k.fluent) {
      key_fluents_.push_back({k.fluent, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(keys_.size())});
    }
    KeyFluent& group = key_fluents_.back();
    // A new fluent group starts empty, so it gets a key of its own even when the previous fluent's
    // last code matches.
    if (group.end == group.begin || keys_.back().code != k.code) {
      const auto at = static_cast<std::uint32_t>(key_positions_.size());
      keys_.push_back({k.code, at, at});
      group.end = static_cast<std::uint32_t>(keys_.size());
    }
    key_positions_.push_back(k.position);
    keys_.back().end = static_cast<std::uint32_t>(key_positions_.size());
  }
}

void ClassicalForm::child_codes(const std::uint32_t* codes, std::size_t position, std::uint32_t* child) const noexcept {
  std::memcpy(child, codes, fluents_ * sizeof(std::uint32_t));
  // Sources are read from the parent's codes, not from child. Writes f0 := source 1 and f1 :=
  // source 0 therefore swap the two values.
  for (const Write& w : writes(position)) child[w.fluent] = w.source == kConstant ? w.code : codes[w.source];
}

bool ClassicalForm::goal(const std::uint32_t* codes) const noexcept {
  if (goal_never_) return false;
  for (const Test& t : goal_) {
    // A test fails when the match result equals negate. With negate false, unequal codes give
    // false == false, so the goal fails.
    if ((codes[t.fluent] == t.code) == t.negate) return false;
  }
  return true;
}

void ClassicalForm::candidates(const std::uint32_t* codes, std::vector<std::uint64_t>& bits) const {
  // The bitmap uses one word per 64 positions, rounded up: 70 positions need 2 words.
  bits.assign((actions_.size() + 63) / 64, 0);
  const auto set = [&bits](std::uint32_t p) { bits[p / 64] |= std::uint64_t{1} << (p % 64); };
  for (const std::uint32_t p : unkeyed_) set(p);
  for (const KeyFluent& group : key_fluents_) {
    const std::uint32_t code = codes[group.fluent];
    // A fluent's keys are distinct codes in ascending order: at most one matches.
    for (std::uint32_t k = group.begin; k < group.end && keys_[k].code <= code; ++k) {
      if (keys_[k].code != code) continue;
      for (std::uint32_t i = keys_[k].begin; i < keys_[k].end; ++i) set(key_positions_[i]);
      break;
    }
  }
}

}  // namespace quendral
