// The classical form of a search space against the space's own successor generation: on seeded
// random classical tasks (Boolean and object fluents, negated tests, tests against numbers and
// Boolean constants, constant conditions, fluent conditions, copies of another fluent's value,
// relevant actions repeated or without events), every position applies exactly when
// `get_successor_state` makes a successor, the child's codes are the successor's, every applying
// position is a candidate, and the goal test agrees; the tasks the form does not fit have none;
// and the searches that read states by the form (breadth- and depth-first, weighted A*) give the
// plans, statistics, log records and heuristic calls of the same searches over states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/hashing.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/search/searches.hpp"
#include "base/space/search_space.hpp"
#include "tests/cpp/log_capture.hpp"
#include "tests/cpp/task_builders.hpp"

namespace quendral::testing {
namespace {

std::vector<std::uint32_t> codes_of(const State& state) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < state.values.size(); ++i) out.push_back(state.values.code(i));
  return out;
}

NodeList equals(std::uint64_t f, const ExpressionNode& value) {
  return {N::fluent(f), value, N::binary_operator(NodeKind::Equals, 0, 1)};
}

NodeList negated(NodeList nodes) {
  nodes.push_back(N::not_operator(nodes.size() - 1));
  return nodes;
}

NodeList conjunction(const std::vector<NodeList>& parts) {
  if (parts.empty()) return truth();
  if (parts.size() == 1) return parts[0];
  NodeList nodes;
  std::vector<std::uint64_t> roots;
  for (const NodeList& part : parts) {
    const NodeList shifted = shift_expression(part, nodes.size(), false);
    nodes.insert(nodes.end(), shifted.begin(), shifted.end());
    roots.push_back(nodes.size() - 1);
  }
  nodes.push_back(N::list_operator(NodeKind::And, roots));
  return nodes;
}

struct RandomClassical {
  std::mt19937_64 random;
  int booleans = 0, objects = 0;
  bool copies = true;

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  bool chance(int percent) { return below(100) < percent; }
  int fluents() const { return booleans + objects; }
  bool is_boolean(int f) const { return f < booleans; }
  ExpressionNode value(int f) {
    if (is_boolean(f)) return N::boolean(chance(50));
    std::string name = "o";
    name += std::to_string(f);
    name += '_';
    name += std::to_string(below(3));
    return N::object(name);
  }
  // One literal: a Boolean fluent or its negation, an equality or inequality with a value, a
  // test against a number or a Boolean constant, or a constant.
  NodeList literal() {
    const int f = below(fluents());
    const auto uf = static_cast<std::uint64_t>(f);
    switch (below(10)) {
      case 0: return chance(50) ? truth() : boolean(chance(80));
      case 1: return equals(uf, N::integer(below(3)));
      case 2: return equals(uf, N::boolean(chance(50)));
      default: break;
    }
    if (is_boolean(f)) return chance(50) ? fluent(uf) : not_fluent(uf);
    NodeList test = equals(uf, value(f));
    return chance(30) ? negated(test) : test;
  }
  NodeList condition() {
    // A lone Boolean fluent is a fluent root.
    if (booleans > 0 && chance(10)) return fluent(static_cast<std::uint64_t>(below(booleans)));
    std::vector<NodeList> parts;
    for (int i = below(4); i > 0; --i) parts.push_back(literal());
    return conjunction(parts);
  }
  std::vector<Effect> effects() {
    std::vector<Effect> out;
    for (int i = below(3); i > 0; --i) {
      const int f = below(fluents());
      if (copies && chance(10)) {
        // A copy of a fluent of the same kind, so that Boolean fluents stay Boolean.
        const int g = is_boolean(f) ? below(booleans) : booleans + below(objects);
        out.push_back(set(static_cast<std::uint64_t>(f), fluent(static_cast<std::uint64_t>(g))));
      } else {
        out.push_back(set(static_cast<std::uint64_t>(f), {value(f)}));
      }
    }
    return out;
  }
  // With `levels`, a clock fluent follows the others (object c0 … c<levels>) and every action is
  // copied once per level, needing the clock at its level and moving it on: every path then
  // ends within `levels` steps, so that a tree search ends too.
  Task task(int most_actions = 20, int levels = 0) {
    Task t;
    booleans = 1 + below(4);
    objects = 1 + below(4);
    const int actions = 2 + below(most_actions - 1);
    const auto clock = static_cast<std::uint64_t>(fluents());
    const auto tick = [](int i) {
      std::string name = "c";
      name += std::to_string(i);
      return N::object(name);
    };
    t.action_count = static_cast<std::size_t>(actions * std::max(levels, 1));
    for (std::size_t a = 0; a < static_cast<std::size_t>(actions); ++a) {
      if (chance(10)) continue;  // an action without events
      const NodeList c = condition();
      const std::vector<Effect> e = effects();
      if (levels == 0) {
        t.add(a, {{at_start(), event(a, 0, c, e)}});
        continue;
      }
      for (int level = 0; level < levels; ++level) {
        const std::uint64_t copy = a * static_cast<std::uint64_t>(levels) + static_cast<std::uint64_t>(level);
        std::vector<Effect> moved = e;
        moved.push_back(set(clock, {tick(level + 1)}));
        t.add(copy, {{at_start(), event(copy, 0, conjunction({c, equals(clock, tick(level))}), moved)}});
      }
    }
    NodeList initial;
    for (int f = 0; f < fluents(); ++f) initial.push_back(value(f));
    if (levels > 0) initial.push_back(tick(0));
    t.initial = initial;
    t.goal = condition();
    if (chance(50)) {
      std::vector<Action> relevant;
      for (int i = below(static_cast<int>(t.action_count) + 5); i > 0; --i) {
        relevant.push_back(Action{static_cast<std::uint64_t>(below(static_cast<int>(t.action_count)))});
      }
      t.relevant = relevant;
    }
    return t;
  }
  // The root's values, drawn afresh (a task's goal or root is made harder or easier).
  State state(const SearchSpace& space) {
    NodeList values;
    for (int f = 0; f < fluents(); ++f) values.push_back(value(f));
    return space.initial_state(values);
  }
};

TEST(ClassicalForm, AgreesWithTheSpaceOnRandomTasks) {
  int with_form = 0, applied = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    RandomClassical gen{std::mt19937_64(seed + 5100)};
    const Task task = gen.task();
    const auto space = task.build();
    const ClassicalForm* form = space->classical_form();
    if (!form) continue;
    ++with_form;
    ASSERT_EQ(form->fluents(), static_cast<std::size_t>(gen.fluents()));
    ASSERT_EQ(form->positions(), space->relevant_actions().size());
    std::vector<std::uint64_t> bits;
    std::vector<std::uint32_t> child(form->fluents());
    for (int k = 0; k < 8; ++k) {
      const State state = gen.state(*space);
      const std::vector<std::uint32_t> codes = codes_of(state);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " state " << k);
      EXPECT_EQ(form->goal(codes.data()), space->goal_reached(state));
      form->candidates(codes.data(), bits);
      for (std::size_t p = 0; p < form->positions(); ++p) {
        EXPECT_EQ(form->action(p), space->relevant_actions()[p]);
        const std::optional<State> successor = space->get_successor_state(state, form->action(p));
        ASSERT_EQ(form->applies(codes.data(), p), successor.has_value()) << "position " << p;
        if (!successor) continue;
        ++applied;
        EXPECT_TRUE(bits[p / 64] >> (p % 64) & 1) << "position " << p << " applies but is no candidate";
        form->child_codes(codes.data(), p, child.data());
        EXPECT_EQ(child, codes_of(*successor)) << "position " << p;
        EXPECT_EQ(successor->g, state.g + 1.0);
        EXPECT_TRUE(successor->todo.empty());
        EXPECT_EQ(path_of(*successor), (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>{
                                           {form->action(p).idx, 0, 0}}));
      }
    }
  }
  EXPECT_GT(with_form, 200);
  EXPECT_GT(applied, 1000);
}

// Each of these departs from the form in one way: the space offers none.
TEST(ClassicalForm, TasksOutsideTheFormHaveNone) {
  const auto base = [] {
    Task t;
    t.action_count = 2;
    t.add(0, {{at_start(), event(0, 0, fluent(0), {set(1, boolean(true))})}});
    t.add(1, {{at_start(), event(1, 0, not_fluent(1), {set(0, boolean(false))})}});
    t.initial = bools({true, false});
    t.goal = fluent(1);
    return t;
  };
  ASSERT_NE(base().build()->classical_form(), nullptr);
  struct Case {
    std::string name;
    void (*change)(Task&);
  };
  const Case cases[] = {
      {"NumberAtTheRoot", [](Task& t) { t.initial = NodeList{N::boolean(true), N::integer(3)}; }},
      {"NumberWritten", [](Task& t) { t.add(1, {{at_start(), event(1, 0, truth(), {set(1, constant(2))})}}); }},
      {"ComputedValue", [](Task& t) { t.add(1, {{at_start(), event(1, 0, truth(), {set(1, not_fluent(0))})}}); }},
      {"TwoEvents",
       [](Task& t) {
         t.add(1, {{at_start(), event(1, 0, truth())}, {at_end(), event(1, 1, truth())}});
       }},
      {"DurativeCondition",
       [](Task& t) { t.add(1, {{at_start(), event(1, 0, truth(), {}, {fluent(0)})}}); }},
      {"TwoFluentsCompared",
       [](Task& t) {
         t.add(1, {{at_start(), event(1, 0, {N::fluent(0), N::fluent(1), N::binary_operator(NodeKind::Equals, 0, 1)})}});
       }},
      {"FluentConditionOnAnObject",
       [](Task& t) {
         t.initial = NodeList{N::boolean(true), N::object("a")};
         t.add(1, {{at_start(), event(1, 0, fluent(1))}});
       }},
      {"NoGoal", [](Task& t) { t.goal.reset(); }},
      {"GoalNotCompiled", [](Task& t) { t.goal = fluent_plus(0, 1); }},
      {"Temporal", [](Task& t) { t.durations = {duration(1, 1), std::nullopt}; }},
      {"ObjectPruning",
       [](Task& t) {
         t.action_objects = std::vector<std::vector<std::string>>{{"a"}, {}};
         t.obj_to_prev = ObjectPrevActionsMap{};
       }},
      {"ShortCompressionTable", [](Task& t) { t.compression_safe = std::vector<bool>{true}; }},
      {"EventOfAnotherAction", [](Task& t) { t.add(1, {{at_start(), event(0, 0, truth())}}); }},
      {"EventAtAnotherPosition", [](Task& t) { t.add(1, {{at_start(), event(1, 3, truth())}}); }},
  };
  for (const Case& c : cases) {
    Task t = base();
    c.change(t);
    EXPECT_EQ(t.build()->classical_form(), nullptr) << c.name;
  }
  // Replacing the relevant actions rebuilds the form for them.
  auto space = base().build();
  space->set_relevant_actions({Action{1}, Action{1}, Action{0}});
  ASSERT_NE(space->classical_form(), nullptr);
  EXPECT_EQ(space->classical_form()->positions(), 3u);
  EXPECT_EQ(space->classical_form()->action(2), Action{0});
}

// ---------------------------------------------------------------- the searches over value codes

// What a run shows: its plan, statistics, log records, error, and the states its heuristic was
// asked about (values, g and path).
struct Outcome {
  std::optional<std::vector<std::uint64_t>> plan;
  std::vector<std::pair<std::string, std::string>> statistics;
  std::vector<std::string> log;
  std::optional<std::string> error;
  std::vector<std::string> calls;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const State& state) {
  std::ostringstream out;
  out << "g=" << state.g << " values=";
  for (const std::uint32_t c : codes_of(state)) out << c << ',';
  out << " path=";
  for (const auto& [action, pos, instance] : path_of(state)) out << action << '/' << pos << '/' << instance << ',';
  return out.str();
}

// A seeded function of the state's values (now and then a dead end) that records every state.
struct RecordingHeuristic {
  std::uint64_t salt;
  mutable std::vector<std::string> calls;
  HeuristicValue eval(const State& state, const SearchSpace&) const {
    calls.push_back(describe(state));
    FxHasher h;
    h.write_u64(salt);
    for (const std::uint32_t c : codes_of(state)) h.write_u64(c);
    const std::uint64_t mixed = h.finish();
    if ((mixed >> 60) == 0) return std::nullopt;
    return static_cast<double>((mixed >> 32) % 6);
  }
};

template <class Run>
Outcome outcome(Run&& run, const RecordingHeuristic* h = nullptr) {
  Outcome out;
  if (h) h->calls.clear();
  start_log_capture();
  try {
    SearchResult result = run();
    if (result.plan) {
      out.plan.emplace();
      for (const Action a : *result.plan) out.plan->push_back(a.idx);
    }
    out.statistics.assign(result.statistics.begin(), result.statistics.end());
    std::sort(out.statistics.begin(), out.statistics.end());
  } catch (const Error& error) {
    out.error = error.message();
  }
  out.log = captured_messages();
  if (h) out.calls = h->calls;
  return out;
}

TEST(ClassicalForm, TreeSearchesOverCodesAgreeWithTheSearchesOverStates) {
  int with_form = 0, plans = 0;
  for (std::uint64_t seed = 0; seed < 150; ++seed) {
    RandomClassical gen{std::mt19937_64(seed + 7300)};
    const Task task = gen.task(6, 3);
    const auto space = task.build();
    if (!space->classical_form()) continue;
    ++with_form;
    for (const bool bfs : {true, false}) {
      for (const bool early : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << (bfs ? " bfs" : " dfs") << (early ? " early" : ""));
        const auto run = [&] { return basic_search(*space, bfs, std::nullopt, early); };
        const Outcome by_codes = outcome(run);
        space->use_classical_form(false);
        const Outcome by_states = outcome(run);
        space->use_classical_form(true);
        EXPECT_EQ(by_codes, by_states);
        plans += by_codes.plan ? 1 : 0;
      }
    }
  }
  EXPECT_GT(with_form, 80);
  EXPECT_GT(plans, 100);
}

TEST(ClassicalForm, BestFirstSearchesOverCodesAgreeWithTheSearchesOverStates) {
  int with_form = 0, plans = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    RandomClassical gen{std::mt19937_64(seed + 8100)};
    const Task task = gen.task(12, seed % 3 == 0 ? 3 : 0);
    const auto space = task.build();
    if (!space->classical_form()) continue;
    ++with_form;
    const RecordingHeuristic h{seed * 77, {}};
    for (const double w : {1.0, 0.5}) {
      for (const bool early : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " w " << w << (early ? " early" : ""));
        const auto run = [&] { return wastar_search(*space, h, w, std::nullopt, early, false); };
        const Outcome by_codes = outcome(run, &h);
        space->use_classical_form(false);
        const Outcome by_states = outcome(run, &h);
        space->use_classical_form(true);
        EXPECT_EQ(by_codes, by_states);
        plans += by_codes.plan ? 1 : 0;
      }
    }
  }
  EXPECT_GT(with_form, 100);
  EXPECT_GT(plans, 150);
}

}  // namespace
}  // namespace quendral::testing
