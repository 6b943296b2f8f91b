/*
 * Turns conditions into the relaxed form that the delete-relaxation heuristics read: a postfix
 * list of And/Or entries over facts, each fact an interned expression.
 * `convert_to_heuristic_expression` walks the And/Or tree of a postfix node list and cuts every
 * other subtree out as one fact. `simplify_condition` then replaces facts by small And/Or groups,
 * turning numeric equalities and negated comparisons into linear comparisons and a negated object
 * equality into a disjunction over the type's other objects. The operand-swapping helpers rebuild
 * a comparison with its operands exchanged, and `get_event_conditions` collects an event's
 * distinct conditions. Node lists are postfix, with every operand at a lower position than its
 * user.
 */
#include "base/heuristics/relaxation_conditions.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/core/errors.hpp"
#include "base/expressions/expressions_utils.hpp"
#include "base/heuristics/relaxation_linear.hpp"

namespace quendral {

// A short text for error messages: the entry's kind with its payload.
std::string HeuristicExpressionNode::repr() const {
  switch (kind) {
    case Kind::And: return "And(" + std::to_string(payload) + ")";
    case Kind::Or: return "Or(" + std::to_string(payload) + ")";
    case Kind::Fact: return "Fact(" + std::to_string(payload) + ")";
  }
  return "?";
}

// ---------------------------------------------------------------- conversion

namespace {

// The first position of the subtree rooted at `p`: down through first operands to a leaf.
std::uint64_t subtree_start(std::span<const ExpressionNode> nodes, std::uint64_t p) {
  // In postfix order a subtree is one contiguous run ending at its root, so following first
  // operands down to a leaf finds the run's start. For [F0, F1, Plus(0,1), F2, LE(2,3)] and p = 4,
  // the walk goes 4, 2, 0.
  std::uint64_t s = p;
  while (!is_leaf(nodes[s].kind())) {
    const std::span<const std::uint64_t> operands = nodes[s].operands();
    QUENDRAL_CHECK(!operands.empty(), std::string(kind_name(nodes[s].kind())) + " without operands at position " +
                                          std::to_string(s) + " inside a condition fact");
    // Requiring each first operand to stand strictly earlier also guarantees that the walk ends.
    QUENDRAL_CHECK(operands[0] < s, "operand " + std::to_string(operands[0]) + " does not stand before its user at " +
                                        std::to_string(s));
    s = operands[0];
  }
  return s;
}

}  // namespace

RelaxedCondition convert_to_heuristic_expression(std::span<const ExpressionNode> nodes, ExpressionManager& manager) {
  QUENDRAL_CHECK(!nodes.empty(), "an empty condition cannot be converted");
  RelaxedCondition result;
  // Each And or Or is visited twice: first to push its operands, then, marked expanded, to emit
  // its own entry after theirs, which gives postfix output without recursion.
  struct Work {
    std::uint64_t position;
    bool expanded;
  };
  std::vector<Work> work;
  work.push_back({nodes.size() - 1, false});
  while (!work.empty()) {
    const Work top = work.back();
    work.pop_back();
    const ExpressionNode& node = nodes[top.position];
    const NodeKind kind = node.kind();
    if (kind == NodeKind::And || kind == NodeKind::Or) {
      const std::span<const std::uint64_t> operands = node.operand_list();
      if (top.expanded) {
        // Only the operand count is kept: in the output, an And or Or combines the last that many
        // values.
        result.nodes.push_back(kind == NodeKind::And ? HeuristicExpressionNode::conjunction(operands.size())
                                                     : HeuristicExpressionNode::disjunction(operands.size()));
        if (kind == NodeKind::Or) result.has_or = true;
        continue;
      }
      work.push_back({top.position, true});
      // Operands are pushed in order and popped in reverse, so they are emitted last operand
      // first: [F0, F1, And(0,1)] becomes Fact(F1), Fact(F0), And(2).
      for (const std::uint64_t q : operands) {
        QUENDRAL_CHECK(q < top.position, "operand " + std::to_string(q) + " does not stand before its user at " +
                                             std::to_string(top.position));
        work.push_back({q, false});
      }
    } else if (is_leaf(kind)) {
      // A leaf node becomes a one-node fact.
      result.nodes.push_back(HeuristicExpressionNode::fact(manager.put(nodes.subspan(top.position, 1))));
    } else {
      // Any other node, such as a comparison, negation or arithmetic, becomes one fact as a whole:
      // its contiguous run is copied with operand positions moved down by s, so that it starts at
      // 0.
      const std::uint64_t s = subtree_start(nodes, top.position);
      const NodeList fact = shift_expression(nodes.subspan(s, top.position - s + 1), s, true);
      result.nodes.push_back(HeuristicExpressionNode::fact(manager.put(fact)));
    }
  }
  return result;
}

bool is_numeric_fact(std::span<const ExpressionNode> fact) {
  if (fact.empty()) return false;
  // A negation is looked through once, so not(x <= y) counts as numeric like x <= y.
  const ExpressionNode* tested = &fact.back();
  if (tested->kind() == NodeKind::Not) {
    const std::uint64_t q = tested->unary_operand();
    QUENDRAL_CHECK(q + 1 < fact.size(), "the operand of a negation does not stand before it");
    tested = &fact[q];
  }
  switch (tested->kind()) {
    case NodeKind::LE:
    case NodeKind::LT:
    case NodeKind::Plus:
    case NodeKind::Minus:
    case NodeKind::Times:
    case NodeKind::Div: return true;
    // An equality is numeric unless either operand's root node is an object; unlike the
    // simplification's test, fluent types are not consulted here.
    case NodeKind::Equals: {
      const std::uint64_t a = tested->left_operand(), b = tested->right_operand();
      QUENDRAL_CHECK(a < fact.size() && b < fact.size(), "an operand of an equality lies beyond its fact");
      return fact[a].kind() != NodeKind::Object && fact[b].kind() != NodeKind::Object;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------- operand swapping

std::pair<NodeList, NodeList> inverted_operands(std::span<const ExpressionNode> nodes, std::uint64_t a,
                                                std::uint64_t b) {
  QUENDRAL_CHECK(a < b && b < nodes.size(), "comparison operands " + std::to_string(a) + ", " + std::to_string(b) +
                                                " out of order in a list of " + std::to_string(nodes.size()));
  // The right operand's run a+1..b moves to the front, rebased to 0. The left operand, taken as
  // the run 0..a, follows it, shifted up by b - a. Nodes after b, such as the comparison itself
  // and a negation, are dropped.
  NodeList second = shift_expression(nodes.subspan(a + 1, b - a), a + 1, true);
  NodeList first = shift_expression(nodes.subspan(0, a + 1), b - a, false);
  return {std::move(second), std::move(first)};
}

Expression invert_operands(NodeKind kind, std::span<const ExpressionNode> nodes, std::uint64_t a, std::uint64_t b,
                           ExpressionManager& manager) {
  auto [second, first] = inverted_operands(nodes, a, b);
  const std::uint64_t m = second.size(), k = first.size();
  NodeList swapped = std::move(second);
  swapped.reserve(m + k + 1);
  for (ExpressionNode& node : first) swapped.push_back(std::move(node));
  // The new root compares the old right operand (now ending at m - 1) with the old left (ending at
  // m + k - 1). For [F0, F1, Plus(0,1), F2, LE(2,3)] with a = 2 and b = 3, the result is [F2, F0,
  // F1, Plus(1,2), LE(0,3)], that is, F2 <= F0 + F1.
  swapped.push_back(ExpressionNode::binary_operator(kind, m - 1, m + k - 1));
  return manager.put(swapped);
}

// ---------------------------------------------------------------- simplification

namespace {

// An equality the numeric rewrites may split: no operand node is an object, and no operand node
// is a fluent whose type is not numeric (or unknown).
bool is_numeric_equality(std::span<const ExpressionNode> fact, const ExpressionNode& equality,
                         const FluentTypes& fluent_types) {
  for (const std::uint64_t p : {equality.left_operand(), equality.right_operand()}) {
    QUENDRAL_CHECK(p < fact.size(), "an operand of an equality lies beyond its fact");
    const ExpressionNode& operand = fact[p];
    if (operand.kind() == NodeKind::Object) return false;
    if (operand.kind() == NodeKind::Fluent) {
      const std::uint64_t f = operand.fluent_index();
      // A fluent whose index lies beyond the type table is treated as not numeric.
      if (f >= fluent_types.size() || !is_numeric_type(fluent_types[f])) return false;
    }
  }
  return true;
}

// `fact` with its root comparison replaced by the difference of its operands: linear or not?
bool difference_is_linear(std::span<const ExpressionNode> fact) {
  // All nodes except the root comparison are kept, so both operand runs stay in place and the new
  // Minus reads the same positions.
  NodeList difference(fact.begin(), fact.end() - 1);
  const ExpressionNode& root = fact.back();
  difference.push_back(ExpressionNode::binary_operator(NodeKind::Minus, root.left_operand(), root.right_operand()));
  return to_linear_polynomial(difference).has_value();
}

using Entries = std::vector<HeuristicExpressionNode>;

// The numeric rewrites. Returns false when the fact is not numeric, so that the object rule may
// be tried; true when the fact was handled here (rewritten, or copied because no rewrite applies).
bool rewrite_numeric(const HeuristicExpressionNode& entry, std::span<const ExpressionNode> fact, const FluentTypes& fluent_types,
                     ExpressionManager& manager, Entries& out, bool& has_or) {
  if (fact.empty()) return false;
  const std::size_t n = fact.size();
  const ExpressionNode& root = fact.back();
  const bool negated = root.kind() == NodeKind::Not;
  const ExpressionNode* tested = &root;
  if (negated) {
    QUENDRAL_CHECK(root.unary_operand() + 1 < n, "the operand of a negation does not stand before it");
    tested = &fact[root.unary_operand()];
  }
  const NodeKind kind = tested->kind();
  switch (kind) {
    case NodeKind::LE:
    case NodeKind::LT:
    case NodeKind::Plus:
    case NodeKind::Minus:
    case NodeKind::Times:
    case NodeKind::Div: break;
    case NodeKind::Equals:
      if (!is_numeric_equality(fact, *tested, fluent_types)) return false;
      break;
    default: return false;
  }
  // Only the first rewritten fact is tested for linearity: the second compares the same operands
  // swapped, whose difference is just the negation, so it is linear exactly when the first is.
  const auto gate = [&](Expression f1) { return difference_is_linear(manager.get(f1)); };
  if (kind == NodeKind::Equals || kind == NodeKind::LE || kind == NodeKind::LT) {
    const std::uint64_t a = tested->left_operand(), b = tested->right_operand();
    if (negated && kind == NodeKind::Equals) {
      QUENDRAL_CHECK(a < b && b < n, "equality operands out of order");
      // not(a == b) becomes a < b or b < a. Dropping the last two nodes (the Not and the Equals)
      // and appending LT keeps every operand position valid.
      NodeList less(fact.begin(), fact.end() - 2);
      less.push_back(ExpressionNode::binary_operator(NodeKind::LT, a, b));
      const Expression f1 = manager.put(less);
      const Expression f2 = invert_operands(NodeKind::LT, fact, a, b, manager);
      if (gate(f1)) {
        // Each rewrite leaves a single value in postfix, namely two facts followed by a
        // two-operand Or or And, so the operand counts of enclosing entries stay correct.
        out.push_back(HeuristicExpressionNode::fact(f1));
        out.push_back(HeuristicExpressionNode::fact(f2));
        out.push_back(HeuristicExpressionNode::disjunction(2));
        has_or = true;
        return true;
      }
    } else if (negated) {
      // not(a <= b) is b < a; not(a < b) is b <= a.
      const Expression f1 = invert_operands(kind == NodeKind::LE ? NodeKind::LT : NodeKind::LE, fact, a, b, manager);
      if (gate(f1)) {
        out.push_back(HeuristicExpressionNode::fact(f1));
        return true;
      }
    } else if (kind == NodeKind::Equals) {
      // a == b becomes a <= b and b <= a; only the Equals root is replaced, so the positions stay
      // valid.
      NodeList at_most(fact.begin(), fact.end() - 1);
      at_most.push_back(ExpressionNode::binary_operator(NodeKind::LE, a, b));
      const Expression f1 = manager.put(at_most);
      const Expression f2 = invert_operands(NodeKind::LE, fact, a, b, manager);
      if (gate(f1)) {
        out.push_back(HeuristicExpressionNode::fact(f1));
        out.push_back(HeuristicExpressionNode::fact(f2));
        out.push_back(HeuristicExpressionNode::conjunction(2));
        return true;
      }
    }
  }
  out.push_back(entry);  // a bare comparison, arithmetic, or a rewrite that is not linear
  return true;
}

// not(f == o) over an object type with a known object list.
bool rewrite_excluded_object(std::span<const ExpressionNode> fact, const ObjectsTable& objects, const FluentTypes& fluent_types,
                             ExpressionManager& manager, Entries& out, bool& has_or) {
  // The pattern is matched by node kinds and positions alone: four nodes, namely a fluent, an
  // object, an Equals and a Not, in that order.
  if (fact.size() != 4 || fact[0].kind() != NodeKind::Fluent || fact[1].kind() != NodeKind::Object ||
      fact[2].kind() != NodeKind::Equals || fact[3].kind() != NodeKind::Not) {
    return false;
  }
  const std::uint64_t f = fact[0].fluent_index();
  if (f >= fluent_types.size()) return false;
  // A type with no object list is left to the caller, which copies the fact unchanged.
  const auto type = objects.find(fluent_types[f]);
  if (type == objects.end()) return false;
  const std::string_view excluded = fact[1].object_name();
  std::size_t kept = 0;
  // The placeholder at position 1 is overwritten with each kept object in turn before interning.
  NodeList equality{ExpressionNode::fluent(f), ExpressionNode(), ExpressionNode::binary_operator(NodeKind::Equals, 0, 1)};
  for (const std::string& name : type->second) {
    if (name == excluded) continue;
    equality[1] = ExpressionNode::object(name);
    out.push_back(HeuristicExpressionNode::fact(manager.put(equality)));
    ++kept;
  }
  // With no other object the fact can never hold, so the Boolean false is interned as a one-node
  // fact. With exactly one other object, its equality stands alone without an Or. Objects a, b and
  // c with b excluded give Fact(f == a), Fact(f == c), Or(2).
  if (kept == 0) {
    const ExpressionNode never = ExpressionNode::boolean(false);
    out.push_back(HeuristicExpressionNode::fact(manager.put(std::span(&never, 1))));
  } else if (kept > 1) {
    out.push_back(HeuristicExpressionNode::disjunction(kept));
    has_or = true;
  }
  return true;
}

}  // namespace

RelaxedCondition simplify_condition(const RelaxedCondition& condition, const ObjectsTable& objects,
                                    const FluentTypes& fluent_types, bool disable_numeric_reasoning,
                                    ExpressionManager& manager) {
  RelaxedCondition result;
  // The flag is copied from the input and set again by any rewrite that adds an Or.
  result.has_or = condition.has_or;
  result.nodes.reserve(condition.nodes.size());
  for (const HeuristicExpressionNode& entry : condition.nodes) {
    if (!entry.is_fact()) {
      result.nodes.push_back(entry);
      continue;
    }
    // The reference stays valid while facts are interned: the manager never moves its lists.
    const std::span<const ExpressionNode> fact = manager.get(entry.expression());
    // Numeric rewrites run first and claim every numeric fact, even ones they leave unchanged. The
    // object rule therefore sees only facts the numeric rewrites reject, or every fact when
    // numeric reasoning is disabled.
    if (!disable_numeric_reasoning &&
        rewrite_numeric(entry, fact, fluent_types, manager, result.nodes, result.has_or)) {
      continue;
    }
    if (rewrite_excluded_object(fact, objects, fluent_types, manager, result.nodes, result.has_or)) continue;
    // A fact that no rule handles is copied as it stands.
    result.nodes.push_back(entry);
  }
  return result;
}

// ---------------------------------------------------------------- event conditions

std::vector<NodeList> get_event_conditions(const Event& event, ExpressionManager& manager) {
  std::vector<NodeList> conditions;
  // Duplicates are detected through interned ids, so equal node lists collapse to their first
  // occurrence, and the returned order is first-seen order.
  boost::unordered_flat_set<Expression, ExpressionHash> seen;
  // The event's conditions are split into conjuncts, while each end condition is kept whole; an
  // end condition equal to an earlier conjunct is dropped.
  for (NodeList& conjunct : split_expression(event.conditions)) {
    if (seen.insert(manager.put(conjunct)).second) conditions.push_back(std::move(conjunct));
  }
  for (const NodeList& condition : event.end_conditions) {
    if (seen.insert(manager.put(condition)).second) conditions.push_back(condition);
  }
  return conditions;
}

}  // namespace quendral
