"""Whole numbers as integer nodes: the water jugs, written three ways.

A 3-litre and a 5-litre jug, a tap and a drain: fill a jug, empty it, or pour one into the other
until the first is empty or the second is full. Goal: exactly 4 litres in the big jug.

`==` compares nodes, kind included, and arithmetic gives an integer node for every whole result,
so the integer 4 that pouring makes is not the fraction 4/1:

  every constant a fraction, goal big == 4/1    no plan: the informed searches return None;
  every constant a fraction, goal 4/1 <= big <= 4/1
                                                the plan, but a jug at the integer 0 and at the
                                                fraction 0/1 makes two states, both expanded;
  whole constants as integers (`constant`)      the plan, each state once.
"""
from fractions import Fraction

import quendral as q

SMALL, BIG = 0, 1
CAPACITY = {SMALL: 3, BIG: 5}
NAMES = ["fill small", "empty small", "pour small into big", "top up big from small",
         "fill big", "empty big", "pour big into small", "top up small from big"]


def constant(value):
    """An exact constant: an integer node when the value is whole, a fraction node otherwise."""
    value = Fraction(value)
    if value.denominator == 1:
        return q.make_int_constant_node(value.numerator)
    return q.make_rational_constant_node(value.numerator, value.denominator)


def fraction(value):
    """A fraction node whatever the value: the writing that falls into the trap."""
    value = Fraction(value)
    return q.make_rational_constant_node(value.numerator, value.denominator)


def combine(kind, *parts):
    nodes, roots = [], []
    for part in parts:
        nodes += q.shift_expression(part, len(nodes))
        roots.append(len(nodes) - 1)
    return nodes + [q.make_operator_node(kind, roots)]


def jugs(number, equality):
    """The task with its constants made by `number`, the goal tested by `equality`."""
    actions, events = [], {}
    for jug, other in ((SMALL, BIG), (BIG, SMALL)):
        level, capacity = [q.make_fluent_node(jug)], [number(CAPACITY[other])]
        both = combine("+", level, [q.make_fluent_node(other)])
        for condition, effects in (
                ([q.make_bool_constant_node(True)], [q.Effect(jug, [number(CAPACITY[jug])])]),
                ([q.make_bool_constant_node(True)], [q.Effect(jug, [number(0)])]),
                (combine("<=", both, capacity), [q.Effect(other, both), q.Effect(jug, [number(0)])]),
                (combine("<", capacity, both), [q.Effect(other, capacity),
                                                q.Effect(jug, combine("-", both, capacity))])):
            action = q.Action(len(actions))
            actions.append(action)
            events[action] = [(q.Timing(True, 0), q.Event(action, 0, condition, [], [], effects))]
    big, four = [q.make_fluent_node(BIG)], [number(4)]
    if equality == "==":
        goal = combine("==", big, four)
    else:  # a = b written as a <= b and b <= a
        goal = combine("and", combine("<=", big, four), combine("<=", four, big))
    space = q.SearchSpace([None] * len(actions), events, actions, None, None, None,
                          initial_state=[number(0), number(0)], goal=goal)
    hff = q.Heuristic.hff(actions, ["int", "int"], {}, events, goal, internal_caching=False,
                          cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)
    return space, hff


WRITINGS = [("fractions, goal big == 4/1", fraction, "=="),
            ("fractions, goal 4/1 <= big <= 4/1", fraction, "<="),
            ("whole constants as integers, goal big == 4", constant, "==")]

if __name__ == "__main__":
    for label, number, equality in WRITINGS:
        space, hff = jugs(number, equality)
        plan, statistics = q.gbfs_search(space, hff, timeout=10.0)
        print(f"{label}: {statistics['expanded_states']} states expanded")
        print("  ", "no plan" if plan is None else ", ".join(NAMES[a.idx] for a in plan))
