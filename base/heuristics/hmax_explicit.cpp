#include "base/heuristics/hmax_explicit.hpp"

#include <algorithm>
#include <string>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/core/errors.hpp"
#include "base/expressions/expressions_utils.hpp"

namespace quendral {

namespace {

// Lets the boost set below hash expression nodes through their own `hash_into`.
struct NodeHash {
  std::size_t operator()(const ExpressionNode& node) const noexcept {
    FxHasher h;
    node.hash_into(h);
    return h.finish();
  }
};

// The values a fluent may hold, in the order they were first added.
class ValueSet {
 public:
  // The index rejects duplicates, so `values_` keeps each value once and in first-insertion order,
  // which fixes the enumeration order of `any_value`.
  bool insert(const ExpressionNode& value) {
    if (!index_.insert(value).second) return false;
    values_.push_back(value);
    return true;
  }
  // Resets the set to a single value, as when a fluent is seeded from the state or from a stage
  // flag.
  void assign(const ExpressionNode& value) {
    values_.clear();
    index_.clear();
    insert(value);
  }
  const HeuristicTable<ExpressionNode>& values() const noexcept { return values_; }

 private:
  HeuristicTable<ExpressionNode> values_;
  boost::unordered_flat_set<ExpressionNode, NodeHash, std::equal_to<ExpressionNode>, memory::Allocator<ExpressionNode>>
      index_;
};

// True only for a one-node list that is the Boolean constant `flag`, such as a condition that is
// literally true or literally false.
bool is_only(const NodeList& nodes, bool flag) { return nodes.size() == 1 && nodes[0].is_bool(flag); }

// The fluents read by `lists`, ascending and distinct.
std::vector<std::uint64_t> fluents_of(const std::vector<NodeList>& lists) {
  std::vector<std::uint64_t> out;
  for (const NodeList& nodes : lists) {
    for (const ExpressionNode& node : nodes) {
      if (node.kind() == NodeKind::Fluent) out.push_back(node.fluent_index());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One exploration: the possible-value sets and what the layers share. Its tables are the
// engine's blocks (the run's, during a search), so that an exploration that grew its sets until
// memory ran out leaves nothing in malloc's heap.
struct Exploration {
  HeuristicTable<ValueSet> sets;
  HeuristicTable<char> changed;  // per fluent: its set grew in the last merge
  HeuristicTable<std::int8_t> memo;  // per condition id: -1 unknown, 0 false, 1 true
  FluentAssignments assignments;
  HeuristicTable<std::uint64_t> fluents;
  HeuristicTable<std::size_t> odometer;

  // Calls `visit(value)` for the value of `expression` under every combination of possible
  // values of its fluent occurrences (the last occurrence varying fastest) until `visit` returns
  // true; returns whether it did.
  template <class Visit>
  bool any_value(std::span<const ExpressionNode> expression, Visit&& visit) {
    fluents.clear();
    for (const ExpressionNode& node : expression) {
      if (node.kind() != NodeKind::Fluent) continue;
      QUENDRAL_CHECK(node.fluent_index() < sets.size(), "fluent " + std::to_string(node.fluent_index()) +
                                                            " is beyond the " + std::to_string(sets.size()) +
                                                            " fluents of the task");
      // A fluent with no possible value yet rules out every combination, so the expression yields
      // nothing and `visit` is never called.
      if (sets[node.fluent_index()].values().empty()) return false;
      fluents.push_back(node.fluent_index());
    }
    // One odometer digit per fluent occurrence, each an index into that fluent's value list; a
    // fluent that occurs twice gets two digits.
    odometer.assign(fluents.size(), 0);
    while (true) {
      assignments.assignments.clear();
      for (std::size_t j = 0; j < fluents.size(); ++j) {
        // Binds each occurrence to a pointer into its set's vector; the sets do not change during
        // this loop, because new values wait in `pending` until the merge.
        assignments.assignments.insert_or_assign(fluents[j], &sets[fluents[j]].values()[odometer[j]]);
      }
      ExpressionNode value;
      try {
        value = internal_evaluate(expression, assignments);
      } catch (const Error& error) {
        internal_failure("an expression fails for possible values: " + error.message());
      }
      if (visit(value)) return true;
      // Advances like a counter: the last digit moves first, and a digit that wraps resets to 0
      // and carries left; wrapping the first digit means every combination was seen. With two
      // fluents of 2 and 3 values, `visit` sees (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
      std::size_t j = fluents.size();
      while (j > 0) {
        --j;
        if (++odometer[j] < sets[fluents[j]].values().size()) break;
        odometer[j] = 0;
        if (j == 0) return false;
      }
      // With no fluent occurrence the expression is constant and is evaluated exactly once.
      if (fluents.empty()) return false;
    }
  }

  bool touches_changed(std::span<const std::uint64_t> fluent_set) const {
    return std::any_of(fluent_set.begin(), fluent_set.end(), [&](std::uint64_t f) { return changed[f] != 0; });
  }

  bool can_be_true(const std::vector<NodeList>& conditions, const std::vector<Expression>& ids) {
    QUENDRAL_CHECK(ids.size() >= conditions.size(), "conditions without identifiers");
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      // `memo` is indexed by interned condition id, so it must span every id the manager handed
      // out (`condition_count_`).
      std::int8_t& verdict = memo[ids[i].id];
      // A true verdict is kept for good: values are only ever added, so the combination that made
      // the condition true stays available.
      if (verdict == 1) continue;
      if (verdict == 0) {
        // Sets only grow: a false verdict can change only when a fluent of the condition grew.
        bool grew = false;
        for (const ExpressionNode& node : conditions[i]) {
          if (node.kind() == NodeKind::Fluent && node.fluent_index() < changed.size() && changed[node.fluent_index()]) {
            grew = true;
            break;
          }
        }
        // Stops at the first condition that cannot hold; the conditions after it are not evaluated
        // and keep their memo entries.
        if (!grew) return false;
      }
      const bool found = any_value(conditions[i], [](const ExpressionNode& v) { return v.is_bool(true); });
      verdict = found ? 1 : 0;
      if (!found) return false;
    }
    return true;
  }
};

}  // namespace

HMaxExplicit::HMaxExplicit(std::vector<Action> actions_in, const FluentTypes& fluent_types, EventsTable events_in,
                           NodeList goal_nodes, bool internal_caching)
    : actions(std::move(actions_in)), events(std::move(events_in)) {
  // Stage fluents are numbered after the task's own fluents.
  std::uint64_t next = fluent_types.size();
  ExpressionManager manager;
  std::vector<NodeList> extra_goals;
  for (const auto& [action, timed] : events) {
    const std::uint64_t k = timed.size();
    // An action without events can never be started: no stage fluents, no goal of being idle.
    if (k == 0) continue;
    // Stage j of the action is fluent next + j, and the last one doubles as the idle stage. With 5
    // task fluents and an action of 3 events, the stages are 5, 6 and 7, fluent 7 must be true in
    // the goal, and `next` ends at 8.
    const std::uint64_t last = next + k - 1;
    extra_goals.push_back({ExpressionNode::fluent(last)});
    // The first event requires the idle stage and each later event the stage set by the event
    // before it, so an action's events can only fire in order.
    NodeList previous{ExpressionNode::fluent(last)};
    std::vector<NodeList> stages;
    stages.reserve(k);
    for (std::uint64_t j = 0; j < k; ++j) {
      const Event& event = timed[j].second;
      const std::uint64_t s = next;
      stages.push_back({ExpressionNode::fluent(s)});
      OperatorHmax op;
      op.action = action;
      // Reaching stage s makes its fluent true; no operator here makes a stage false, since values
      // only accumulate.
      op.effects.push_back(Effect{s, {ExpressionNode::boolean(true)}});
      op.effects.insert(op.effects.end(), event.effects.begin(), event.effects.end());
      op.conditions.push_back(previous);
      for (const NodeList& condition : get_event_conditions(event, manager)) {
        // Literal-true conditions add nothing; the others are split into conjuncts, so each
        // conjunct is interned and memoised on its own.
        if (condition.empty() || is_only(condition, true)) continue;
        for (NodeList& conjunct : split_expression(condition)) op.conditions.push_back(std::move(conjunct));
      }
      // An operator with a literal-false conjunct can never apply, so it is left out, yet its
      // stage fluent is still allocated.
      const bool never = std::any_of(op.conditions.begin(), op.conditions.end(),
                                     [](const NodeList& c) { return is_only(c, false); });
      if (!never) {
        // Ids are interned only for the kept operators, so `condition_ids` runs parallel to
        // `conditions`.
        for (const NodeList& condition : op.conditions) op.condition_ids.push_back(manager.put(condition));
        operators.push_back(std::move(op));
      }
      previous = {ExpressionNode::fluent(s)};
      next = s + 1;
    }
    stage_fluents.insert_or_assign(action, std::move(stages));
  }
  goals = split_expression(goal_nodes);
  goals.insert(goals.end(), std::make_move_iterator(extra_goals.begin()), std::make_move_iterator(extra_goals.end()));
  for (const NodeList& goal : goals) goal_ids.push_back(manager.put(goal));
  // Per operator, the sorted fluents that its conditions and its effect values read;
  // `touches_changed` uses them to skip operators whose inputs did not grow in the last merge.
  for (const OperatorHmax& op : operators) {
    condition_fluents.push_back(fluents_of(op.conditions));
    std::vector<NodeList> values;
    for (const Effect& effect : op.effects) values.push_back(effect.value);
    effect_fluents.push_back(fluents_of(values));
  }
  value_cache = std::make_shared<SharedValueCache>();
  // Without internal caching the map stays empty, and `eval` evaluates every state afresh.
  if (internal_caching) value_cache->map.emplace();
  num_fluents = next;
  // Every id interned above lies below this count, which sizes the memo.
  condition_count_ = manager.size();
  for (const auto& entry : events) key_actions.push_back(entry.first);
  key_actions.insert(key_actions.end(), actions.begin(), actions.end());
}

HeuristicValue HMaxExplicit::eval(const State& state) const {
  SharedValueCache& cache = *value_cache;
  const std::lock_guard lock(cache.mutex);
  // The whole evaluation runs under the cache mutex, so copies sharing this cache evaluate one at
  // a time.
  if (!cache.map) return _eval(state);
  {
    const memory::OutsideRun outside;  // the cache outlives the run that calls
    fill_cache_key(cache.probe, state, key_actions);
    // `probe` is a reused key buffer; on a hit, the stored value is returned without exploring.
    if (const auto it = cache.map->find(cache.probe); it != cache.map->end()) return it->second;
  }
  const HeuristicValue value = _eval(state);
  const memory::OutsideRun outside;
  // Stores under the probe filled above, which `_eval` leaves untouched.
  cache.map->emplace(cache.probe, value);
  return value;
}

HeuristicValue HMaxExplicit::_eval(const State& state) const {
  Exploration x;
  x.sets.resize(num_fluents);
  QUENDRAL_CHECK(state.values.size() <= num_fluents, "the state has " + std::to_string(state.values.size()) +
                                                         " values for " + std::to_string(num_fluents) + " fluents");
  {
    std::uint64_t i = 0;
    // State values seed the first fluents. Any other task fluent starts empty, so an expression
    // reading it yields no value until some effect gives it one.
    for (const ExpressionNode& value : state.values) x.sets[i++].assign(value);
  }
  for (const auto& [action, stages] : stage_fluents) {
    const TodoEntry* running = state.todo.find(action);
    // An idle action counts as being at position stages.size(), so only its last stage is true.
    // With 3 stages and a running position of 2, only stage index 1 is true.
    const std::uint64_t p = running != nullptr ? running->pos : stages.size();
    for (std::uint64_t j = 0; j < stages.size(); ++j) {
      x.sets[stages[j][0].fluent_index()].assign(ExpressionNode::boolean(j + 1 == p));
    }
  }
  if (num_fluents == 0) return std::nullopt;
  // Every fluent counts as changed before layer 0, so every operator is tested at least once.
  x.changed.assign(num_fluents, 1);
  x.memo.assign(condition_count_, -1);
  HeuristicTable<char> applied(operators.size(), 0);
  // New values of a layer, per fluent, and the fluents that received some, in first-touch order.
  HeuristicTable<HeuristicTable<ExpressionNode>> pending(num_fluents);
  HeuristicTable<std::uint64_t> touched;

  for (std::uint32_t layer = 0;; ++layer) {
    // The value is the number of merges needed before all goal conjuncts can be true; it is 0 when
    // they already can in the state.
    if (x.can_be_true(goals, goal_ids)) return static_cast<double>(layer);
    // `max_layers` caps the search: the cap is returned rather than a dead end.
    if (layer == max_layers) return static_cast<double>(layer);
    const auto apply = [&](const OperatorHmax& op) {
      for (const Effect& effect : op.effects) {
        QUENDRAL_CHECK(effect.fluent < num_fluents, "effect on fluent " + std::to_string(effect.fluent) + " beyond the " +
                                                        std::to_string(num_fluents) + " fluents");
        HeuristicTable<ExpressionNode>& into = pending[effect.fluent];
        // `touched` gets the fluent with its first pending value; if this effect produced none and
        // nothing was pending before, the entry just pushed is removed again.
        if (into.empty()) touched.push_back(effect.fluent);
        x.any_value(effect.value, [&](const ExpressionNode& v) {
          into.push_back(v);
          return false;
        });
        if (into.empty()) touched.pop_back();
      }
    };
    for (std::size_t o = 0; o < operators.size(); ++o) {
      // An applied operator stays applicable, but its effect values may have grown with the
      // fluents they read, so it is applied again when one of those changed.
      if (applied[o]) {
        if (x.touches_changed(effect_fluents[o])) apply(operators[o]);
      } else if (x.touches_changed(condition_fluents[o]) &&
                 x.can_be_true(operators[o].conditions, operators[o].condition_ids)) {
        // An unapplied operator is tested only when one of its condition fluents changed, since
        // otherwise its verdicts cannot differ; once it applies, it is never tested again.
        applied[o] = 1;
        apply(operators[o]);
      }
    }
    // Pending values merge only after all operators ran, so every operator of a layer saw the same
    // sets; `changed` now marks just the fluents this merge grows.
    std::fill(x.changed.begin(), x.changed.end(), 0);
    bool grew = false;
    for (const std::uint64_t f : touched) {
      for (const ExpressionNode& v : pending[f]) {
        if (x.sets[f].insert(v)) {
          x.changed[f] = 1;
          grew = true;
        }
      }
      pending[f].clear();
    }
    touched.clear();
    // A layer that adds no value is a fixpoint without the goal, so the state gets no value.
    if (!grew) return std::nullopt;
  }
}

}  // namespace quendral
