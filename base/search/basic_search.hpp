// Breadth- and depth-first search: the uninformed tree searches.
#pragma once

#include <cstdint>
#include <ostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/search/framework.hpp"
#include "base/search/state_queue.hpp"

namespace quendral {

// A tree search without heuristic and without duplicate detection: the open list is a queue of
// states held by value (packed, state_queue.hpp), new states enter at the back, and `bfs` takes
// from the front (oldest first), depth-first from the back (newest first). Logs as "bfs" or
// "dfs".
//
// With `early_termination` the root and every successor are tested for the goal when they are
// made (a goal successor is neither queued nor counted); without it, each state when it is
// taken. The generation count grows by one per queued successor.
//
// A task with a classical form (classical_form.hpp) is searched over value codes: a state taken
// from the queue is read as its codes, its successors are found and tested on them, and each
// child is queued as its parent's packed words with its writes applied; a `State` is made only
// for a goal. The states, counts, records and result are those of the search over states.
template <SearchSpaceTrait S>
SearchResult basic_search(const S& space, bool bfs, std::optional<float> timeout, bool early_termination) {
  SearchRun run(bfs ? "bfs" : "dfs", timeout, early_termination, [&](std::ostream& out) {
    out << "timeout=" << format_timeout(timeout) << " early_termination=" << format_flag(early_termination);
  });
  State root = space.initial_state();
  if (auto result = run.goal_at_root(space, root)) return std::move(*result);

  StateQueue open(root.values.size(), space_fluent_domains(space, root));
  const ClassicalForm* form = detail::classical_form_of(space);
  open.push_back(std::move(root));

  // The expansion of a state as a `State`: its goal test and its successors from the space's own
  // stream, which may skip the actions it knows to have none without trying them.
  const auto expand = [&](const State& state) -> std::optional<SearchResult> {
    if (auto result = run.goal_when_taken(space, state)) return result;
    auto successors = space.get_successor_states_iter(state);
    // The children are packed from their parent's packed values, prepared at the first one.
    const PackedParent* parent = nullptr;
    while (std::optional<State> successor = successors.next()) {
      if (auto result = run.goal_when_made(space, *successor)) return result;
      if (!parent) parent = &open.prepare_parent(state);
      open.push_back(std::move(*successor), *parent);
      run.count_generated();
    }
    return std::nullopt;
  };

  if (!form) {
    while (!open.empty()) {
      run.check_time();
      State state = bfs ? open.pop_front() : open.pop_back();
      run.count_expansion([&] { return open.size(); });
      if (auto result = expand(state)) return std::move(*result);
    }
    return run.exhausted();
  }

  if constexpr (requires { space.instance_counter(); }) {
    const PackedForm& packed = open.form();
    const std::size_t n = form->fluents();
    // The number every applied event of a task without durative actions receives.
    const auto instance = static_cast<std::uint32_t>(space.instance_counter());
    std::vector<std::uint64_t> words(packed.code_bytes() / sizeof(std::uint64_t) + 1);
    std::vector<std::uint64_t> child(words.size());
    std::vector<std::uint32_t> codes(n), child_codes(n);
    std::vector<std::uint64_t> candidates;
    StateQueue::Taken taken;
    std::optional<SearchResult> found;
    while (!open.empty()) {
      run.check_time();
      if (bfs) {
        open.take_front(taken, words.data());
      } else {
        open.take_back(taken, words.data());
      }
      run.count_expansion([&] { return open.size(); });
      if (taken.whole) {
        if (auto result = expand(*taken.whole)) return std::move(*result);
        continue;
      }
      packed.decode(reinterpret_cast<const std::byte*>(words.data()), codes.data());
      if (!run.early_termination() && form->goal(codes.data())) {
        return run.goal(detail::state_from_codes(codes, taken.g, taken.path));
      }
      const bool on = form->for_each_applying(codes.data(), candidates, [&](std::size_t p) {
        const PathEntry event{form->action(p), 0, instance};
        if (run.early_termination()) {
          form->child_codes(codes.data(), p, child_codes.data());
          if (form->goal(child_codes.data())) {
            found = run.goal(detail::state_from_codes(child_codes, taken.g + 1.0,
                                                      PersistentList<PathEntry>::append(event, taken.path)));
            return false;
          }
        }
        if (packed.child_words(*form, p, codes.data(), words.data(), child.data())) {
          open.push_back_words(child.data(), taken.g + 1.0, taken.path, event);
        } else {
          // A code the packing does not hold: the child is queued whole.
          form->child_codes(codes.data(), p, child_codes.data());
          open.push_back(detail::state_from_codes(child_codes, taken.g + 1.0,
                                                  PersistentList<PathEntry>::append(event, taken.path)));
        }
        run.count_generated();
        return true;
      });
      if (!on) return std::move(*found);
    }
  }
  return run.exhausted();
}

}  // namespace quendral
