/*
 * Builds the printed forms of the planning records, nesting each record's repr in its parent's,
 * and copies a state's path out of a run's pages into ordinary blocks.
 */
#include "base/task/records.hpp"

#include "base/core/memory.hpp"

namespace quendral {
namespace {

// Prints a fraction as its numerator and denominator, e.g. a delay of -1/2 gives "Ratio { numer:
// -1, denom: 2 }".
void append_rational(std::string& out, const Rational& value) {
  out += "Ratio { numer: ";
  out += value.numer().to_string();
  out += ", denom: ";
  out += value.denom().to_string();
  out += " }";
}

// Puts brackets around the items with ", " between them; `append_item` writes each item into `out`
// itself, so an empty list prints as "[]".
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F&& append_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_item(items[i]);
  }
  out += ']';
}

}  // namespace

std::string node_list_repr(std::span<const ExpressionNode> nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += nodes[i].repr();
  }
  out += ']';
  return out;
}

std::string Action::repr() const { return "Action { idx: " + std::to_string(idx) + " }"; }

std::string Timing::repr() const {
  std::string out = "Timing { start: ";
  out += start ? "true" : "false";
  out += ", delay: ";
  append_rational(out, delay);
  out += " }";
  return out;
}

std::string Effect::repr() const {
  return "Effect { fluent: " + std::to_string(fluent) + ", value: " + node_list_repr(value) + " }";
}

std::string Event::repr() const {
  std::string out = "Event { action: " + action.repr() + ", pos: " + std::to_string(pos) + ", conditions: ";
  out += node_list_repr(conditions);
  const auto append_node_list = [&](const NodeList& nodes) { out += node_list_repr(nodes); };
  out += ", start_conditions: ";
  append_list(out, start_conditions, append_node_list);
  out += ", end_conditions: ";
  append_list(out, end_conditions, append_node_list);
  out += ", effects: ";
  append_list(out, effects, [&](const Effect& effect) { out += effect.repr(); });
  out += " }";
  return out;
}

Path path_outside_run(const Path& path) {
  // Only the head cell is checked: when it is no cell of a run, the path is returned shared and
  // uncopied.
  if (!memory::in_run_pages(path.get())) return path;
  CellCopies copies;
  return path_outside_run(path, copies);
}

Path path_outside_run(const Path& path, CellCopies& copies) {
  // While this guard lives, the copies are made in ordinary blocks, so the copied path may outlive
  // the run.
  const memory::OutsideRun outside;
  return PersistentList<PathEntry>::copied_out(path, copies);
}

}  // namespace quendral
