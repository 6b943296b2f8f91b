"""What the user's guide states about durative conditions at their instants, whole numbers against
fractions, and watching a long search, checked on the examples that show it."""
import pathlib
import re
import runpy
import subprocess
import sys
from fractions import Fraction

import pytest

import quendral as q

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
instants = runpy.run_path(str(EXAMPLES / "instants.py"))
jugs = runpy.run_path(str(EXAMPLES / "jugs.py"))

HAIR = Fraction(1, 1000)
T, F = q.make_bool_constant_node(True), q.make_bool_constant_node(False)


def timed(space, order):
    """name → (start, end) of each action run of the timed plan."""
    names = instants["NAMES"]
    return {names[action.idx]: (Fraction(start), Fraction(start) + Fraction(duration))
            for start, action, duration in space.build_plan(order)}


# The match is struck at 0, lit at `light` and out at `out`; the mend lasts 7 − epsilon. Only
# the order strike, light, start the mend, end it, out satisfies the conditions; a plan that
# cannot be timed is refused at the mend's end, its fourth step.
@pytest.mark.parametrize("tight, moved, accepted", [
    ("opening", {}, True),                   # the mend starts at the instant of the lighting
    ("opening", {"light": 1 + HAIR}, False),  # it would start a hair before
    ("closing", {}, True),                   # the mend ends at the instant the match goes out
    ("closing", {"out": 8 - HAIR}, False),    # the match would go out a hair before
])
def test_a_durative_condition_holds_from_its_opening_instant_to_its_closing_instant(tight, moved, accepted):
    space, (match, mend) = instants["task"](tight, **moved)
    order = [match, match, mend, mend, match]
    if not accepted:
        assert instants["applied"](space, order) == 3
        return
    assert instants["applied"](space, order) == 5
    times = timed(space, order)
    if tight == "opening":
        assert times["mend"][0] == times["match"][0] + 1 == 1
    else:
        assert times["mend"][1] == times["match"][1] == 8
    plan, _ = q.bfs_search(space, timeout=10.0)
    assert [a.idx for a in plan] == [a.idx for a in order]


def test_a_hair_below_the_search_tolerance_passes_and_its_timed_plan_breaks_by_it():
    # The search times events in floating point with a tolerance of a thousandth of epsilon.
    hair = Fraction(1, 10**6)
    space, (match, mend) = instants["task"]("opening", light=1 + hair)
    order = [match, match, mend, mend, match]
    assert instants["applied"](space, order) == 5
    times = timed(space, order)
    assert times["match"][1] - times["mend"][1] == instants["EPSILON"] - hair


def test_events_at_one_instant_happen_in_plan_order():
    space, (match, mend) = instants["task"]("opening")
    applied = instants["applied"]
    # The mend's start before the lighting is refused, though both could be at minute 1 ...
    assert applied(space, [match, mend]) == 1
    # ... and so is the going out before the mend's end.
    assert applied(space, [match, match, mend, match]) == 3


def one_action(start_effects, end_effects, initially):
    """An action of duration 1 holding fluent 0 from its start event to its end event."""
    a = q.Action(0)
    held = [q.make_fluent_node(0)]
    one = [q.make_int_constant_node(1)]
    events = {a: [(q.Timing(True, 0), q.Event(a, 0, [T], [held], [], start_effects)),
                  (q.Timing(False, 0), q.Event(a, 1, [T], [], [held], end_effects))]}
    space = q.SearchSpace([(one, one, False, False)], events, [a], None, None, None, initial_state=[initially],
                          goal=[T])
    return space, a


@pytest.mark.parametrize("start_effects, end_effects, initially, applies", [
    ([q.Effect(0, [T])], [], F, 2),   # the opening event's own effect makes it true
    ([], [q.Effect(0, [F])], T, 2),   # the closing event's own effect makes it false
    ([], [], F, 0),                   # false after the opening event: refused
])
def test_the_opening_and_closing_events_own_effects(start_effects, end_effects, initially, applies):
    space, a = one_action(start_effects, end_effects, initially)
    assert instants["applied"](space, [a, a]) == applies


def test_whole_numbers_written_as_fractions():
    found = []
    for _, number, equality in jugs["WRITINGS"]:
        space, hff = jugs["jugs"](number, equality)
        plan, statistics = q.gbfs_search(space, hff, timeout=10.0)
        blind, _ = q.astar_search(space, q.Heuristic.custom(lambda state: 0, False), timeout=10.0)
        found.append((plan and len(plan), blind and len(blind), int(statistics["expanded_states"])))
    fractions_by_equality, fractions_by_comparisons, integers = found
    # The 4 that pouring makes is an integer node, never the fraction 4/1 of the goal.
    assert fractions_by_equality[:2] == (None, None)
    assert fractions_by_comparisons[:2] == integers[:2] == (6, 6)
    # The jugs at the integer 0 and at the fraction 0/1 (and so on) are two states, both expanded.
    assert fractions_by_comparisons[2] > integers[2]


def test_int_and_fraction_of_one_value():
    four, four_over_one = q.make_int_constant_node(4), q.make_rational_constant_node(4, 1)
    assert four_over_one.real_constant == 4 and four_over_one.int_constant is None
    state = q.SearchSpace([None], {}, [], None, None, None, initial_state=[F], goal=[T]).initial_state()

    def compare(kind):
        return q.evaluate([four, four_over_one, q.make_operator_node(kind, [0, 1])], state).bool_constant

    assert (compare("=="), compare("<=")) == (False, True)
    assert jugs["constant"](Fraction(8, 2)).int_constant == 4
    assert jugs["constant"](Fraction(3, 2)).real_constant == Fraction(3, 2)


def test_watching_a_long_search():
    done = subprocess.run([sys.executable, str(EXAMPLES / "long_search.py")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    records = done.stderr.splitlines()
    assert records[0] == ("INFO quendral_base.search: wastar_search: weight=0.5 timeout=Some(60.0) "
                          "early_termination=false weak_equality=false")
    progress = [r for r in records[1:4] if re.fullmatch(r"DEBUG quendral_base\.search: wastar_search: "
                                                        r"expanded=\d+0000 generated=\d+ open=\d+", r)]
    assert [int(re.search(r"expanded=(\d+)", r)[1]) for r in progress] == [10000, 20000, 30000]
    assert records[4] == "INFO quendral_base.search: wastar_search: goal found — expanded=32768 depth=15"
    # The timeout says nothing more; the last record kept says how far the search got.
    stopped = done.stdout.splitlines()[-1]
    assert re.fullmatch(r"TimeoutError\('Timeout'\) after: wastar_search: "
                        r"(weight=1 timeout=Some\(0\.05\) .*|expanded=\d+0000 generated=\d+ open=0)", stopped)
