"""What the user's guide answers about running an action twice, A* and the fewest events, what ends
a search, the weights of the weighted and multi-queue searches, a Python heuristic's NaN, a State
kept past its search, the duration `build_plan` gives an action whose duration is a range, and
other threads during a search, checked on the examples and tasks it describes."""
import functools
import gc
import logging
import math
import pathlib
import runpy
import sys
import threading
from fractions import Fraction

import pytest

import quendral as q

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
breakfast = runpy.run_path(str(EXAMPLES / "temporal.py"))

T = q.make_bool_constant_node(True)


def instantaneous(action, condition, effects):
    return {action: [(q.Timing(True, 0), q.Event(action, 0, condition, [], [], effects))]}


def blind():
    return q.Heuristic.custom(lambda state: 0, False)


def remaining_events_along(space, plan):
    """The states along `plan` with the number of events still to come from each."""
    state = space.initial_state()
    states = [state]
    for action in plan:
        state = space.get_successor_state(state, action)
        states.append(state)
    return [(state, len(plan) - i) for i, state in enumerate(states)]


def test_an_action_runs_once_at_a_time():
    space, fill = breakfast["solve"]()[0], breakfast["fill"]
    filling = space.get_successor_state(space.initial_state(), fill)
    assert [(a.idx, pos) for a, (pos, _) in filling.todo.items()] == [(fill.idx, 1)]
    # Applying it again is its next event, which ends the run; no second run starts.
    again = space.get_successor_state(filling, fill)
    assert again.todo == {} and [(a.idx, pos) for a, pos, _ in again.path] == [(fill.idx, 0), (fill.idx, 1)]
    for successor in space.get_successor_states(filling):
        starts_of_fill = [pos for a, pos, _ in successor.path if a.idx == fill.idx and pos == 0]
        assert len(starts_of_fill) == 1


# ---------------------------------------------------------------- A* and the fewest events

# A walk: the short way r, p2, s and the long way r, q1, q2, p1, s meet at s, four roads from the
# goal. At p1 an action jumps to the goal on the condition "key and not key", which no state meets
# but the relaxation does once the key can be turned there, so hmax finds p1 closer to the goal
# than p2.
PLACES = ["r", "q1", "q2", "p1", "p2", "s", "t1", "t2", "t3", "goal"]
ROADS = [("r", "p2"), ("r", "q1"), ("q1", "q2"), ("q2", "p1"), ("p1", "s"), ("p2", "s"), ("s", "t1"), ("t1", "t2"),
         ("t2", "t3"), ("t3", "goal")]
AT, KEY = 0, 1


def at(place):
    return [q.make_fluent_node(AT), q.make_object_node(place), q.make_operator_node("==", [0, 1])]


def walk():
    actions = [q.Action(i) for i in range(len(ROADS) + 2)]
    events = {}
    for action, (start, to) in zip(actions, ROADS):
        events.update(instantaneous(action, at(start), [q.Effect(AT, [q.make_object_node(to)])]))
    turn_key, jump = actions[-2:]
    events.update(instantaneous(turn_key, at("p1"), [q.Effect(KEY, [T])]))
    key_and_not_key = at("p1") + [q.make_fluent_node(KEY), q.make_fluent_node(KEY), q.make_operator_node("not", [4]),
                                  q.make_operator_node("and", [2, 3, 5])]
    events.update(instantaneous(jump, key_and_not_key, [q.Effect(AT, [q.make_object_node("goal")])]))
    space = q.SearchSpace([None] * len(actions), events, actions, None, None, None,
                          initial_state=[q.make_object_node("r"), q.make_bool_constant_node(False)], goal=at("goal"))
    hmax = q.Heuristic.hmax(actions, ["place", "bool"], {"place": PLACES}, events, at("goal"), False, False, False)
    return space, hmax


def test_astar_with_hmax_keeps_the_first_path_to_a_state_and_can_miss_the_fewest_events():
    space, hmax = walk()
    plan, statistics = q.astar_search(space, hmax, timeout=10.0)
    assert [ROADS[a.idx] for a in plan][:4] == [("r", "q1"), ("q1", "q2"), ("q2", "p1"), ("p1", "s")]
    assert statistics["goal_depth"] == "8"
    # hmax did not overestimate: not on the shortest plan's states ...
    shortest, _ = q.astar_search(space, blind(), timeout=10.0)
    assert len(shortest) == 6
    assert all(hmax.eval(state, space) <= left for state, left in remaining_events_along(space, shortest))
    # ... and ordering by g alone finds the 6 roads, with either way of writing it.
    plan, statistics = q.wastar_search(space, hmax, 0.0, timeout=10.0)
    assert statistics["goal_depth"] == "6"


def test_astar_with_hmax_finds_the_fewest_events_on_a_temporal_task_without_weak_equality():
    space = breakfast["solve"]()[0]
    actions, events, goal = breakfast["actions"], breakfast["events"], breakfast["goal"]
    hmax = q.Heuristic.hmax(actions, ["bool"] * 5, {}, events, goal, False, False, False)
    plan, statistics = q.astar_search(space, hmax, timeout=30.0)
    assert statistics == {"expanded_states": "296", "goal_depth": "9"}
    _, statistics = q.astar_search(space, blind(), timeout=60.0)
    assert statistics == {"expanded_states": "10536", "goal_depth": "9"}
    assert all(hmax.eval(state, space) <= left for state, left in remaining_events_along(space, plan))


def test_hmax_and_hadd_overestimate_in_the_inadmissible_numeric_variant():
    # x = 6, an action x := 0, the goal x <= 0: one event.
    reset = q.Action(0)
    goal = [q.make_fluent_node(0), q.make_int_constant_node(0), q.make_operator_node("<=", [0, 1])]
    events = instantaneous(reset, [T], [q.Effect(0, [q.make_int_constant_node(0)])])
    space = q.SearchSpace([None], events, [reset], None, None, None, initial_state=[q.make_int_constant_node(6)],
                          goal=goal)
    root = space.initial_state()
    values = {(factory, variant): getattr(q.Heuristic, factory)([reset], ["int"], {}, events, goal, False, False,
                                                                variant).eval(root, space)
              for factory in ("hmax", "hff", "hadd") for variant in (False, True)}
    # hff counts the actions of its relaxed plan once each, whatever the variant.
    assert values == {("hmax", False): 1.0, ("hff", False): 1.0, ("hadd", False): 1.0,
                      ("hmax", True): 6.0, ("hff", True): 1.0, ("hadd", True): 6.0}


def test_hff_and_hadd_overestimate_a_goal_that_one_action_achieves_whole():
    # Action 0 makes p and q true, actions 1 and 2 one of them each: one event suffices.
    actions = [q.Action(i) for i in range(3)]
    p, q_ = q.Effect(0, [T]), q.Effect(1, [T])
    events = {}
    for action, effects in zip(actions, [[p, q_], [p], [q_]]):
        events.update(instantaneous(action, [T], effects))
    goal = [q.make_fluent_node(0), q.make_fluent_node(1), q.make_operator_node("and", [0, 1])]
    space = q.SearchSpace([None] * 3, events, actions, None, None, None,
                          initial_state=[q.make_bool_constant_node(False)] * 2, goal=goal)
    values = {factory: getattr(q.Heuristic, factory)(actions, ["bool"] * 2, {}, events, goal, False, False,
                                                     False).eval(space.initial_state(), space)
              for factory in ("hmax", "hff", "hadd")}
    assert values == {"hmax": 1.0, "hff": 2.0, "hadd": 2.0}
    assert len(q.bfs_search(space, timeout=10.0)[0]) == 1


# ---------------------------------------------------------------- what ends a search

def counter(goal):
    """x := x + 1 from 0, with the goal `goal`."""
    count = q.Action(0)
    up = [q.make_fluent_node(0), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])]
    return q.SearchSpace([None], instantaneous(count, [T], [q.Effect(0, up)]), [count], None, None, None,
                         initial_state=[q.make_int_constant_node(0)], goal=goal)


def x_at_least(n):
    return [q.make_int_constant_node(n), q.make_fluent_node(0), q.make_operator_node("<=", [0, 1])]


@pytest.mark.parametrize("raised", [ValueError("no idea"), KeyboardInterrupt()], ids=["ValueError", "Ctrl-C"])
def test_an_exception_of_a_python_heuristic_ends_the_search_at_once(raised):
    calls = []

    def heuristic(state):
        calls.append(state)
        if len(calls) == 3:
            raise raised
        return 1

    with pytest.raises(type(raised)) as caught:
        q.gbfs_search(counter(x_at_least(100)), q.Heuristic.custom(heuristic, False))
    assert caught.value is raised and len(calls) == 3


def test_an_error_of_the_task_ends_the_search():
    # The goal 10 <= x / (2 - x) divides by zero when x reaches 2.
    goal = [q.make_int_constant_node(10), q.make_fluent_node(0), q.make_int_constant_node(2), q.make_fluent_node(0),
            q.make_operator_node("-", [2, 3]), q.make_operator_node("/", [1, 4]), q.make_operator_node("<=", [0, 5])]
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        q.bfs_search(counter(goal), timeout=10.0)


def counters(n, goal):
    """n counters from 0, each counted up by its own action, with the goal `goal`."""
    actions = [q.Action(i) for i in range(n)]
    events = {}
    for fluent, action in enumerate(actions):
        up = [q.make_fluent_node(fluent), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])]
        events.update(instantaneous(action, [T], [q.Effect(fluent, up)]))
    return q.SearchSpace([None] * n, events, actions, None, None, None, initial_state=[q.make_int_constant_node(0)] * n,
                         goal=goal)


def all_at_least(n, k):
    """k <= x for each of the fluents 0 to n - 1."""
    nodes, roots = [], []
    for fluent in range(n):
        nodes += [q.make_int_constant_node(k), q.make_fluent_node(fluent),
                  q.make_operator_node("<=", [len(nodes), len(nodes) + 1])]
        roots.append(len(nodes) - 1)
    return nodes + [q.make_operator_node("and", roots)]


def result(found):
    plan, statistics = found
    return (None if plan is None else [a.idx for a in plan]), statistics


def ordered_by(space, heuristic, priority):
    """A Python heuristic whose value is `priority(g, h)`, h being `heuristic`'s value (None stays None):
    greedy search with it orders states by that priority."""
    def value(state):
        h = heuristic.eval(state, space)
        return None if h is None else priority(state.g, h)
    return q.Heuristic.custom(value, False)


# ---------------------------------------------------------------- the weights

@pytest.mark.parametrize("weight, priority", [
    (0.5, lambda g, h: g + h),
    (0.75, lambda g, h: g + 3 * h),
    (1.0, lambda g, h: h),
    (0.0, lambda g, h: g),
    (2.0, lambda g, h: 2 * h - g),
], ids=["0.5 as g+h", "0.75 as g+3h", "1 as h", "0 as g", "2 as 2h-g"])
def test_weighted_astar_orders_by_one_minus_the_weight_times_g_plus_the_weight_times_h(weight, priority):
    space, hmax = walk()
    assert result(q.wastar_search(space, hmax, weight, timeout=10.0)) == \
        result(q.gbfs_search(space, ordered_by(space, hmax, priority), timeout=10.0))


# A plateau: h is 1 everywhere. `wander` counts c up to N and changes nothing else; a and then b
# reach the goal. relevant_actions tries wander first, so among equal priorities its successor
# was generated first.
N = 5


def plateau():
    wander, a, b = actions = [q.Action(i) for i in range(3)]
    c, stage = 0, 1

    def compare(kind, fluent, value):
        return [q.make_fluent_node(fluent), q.make_int_constant_node(value), q.make_operator_node(kind, [0, 1])]

    def step(fluent):
        up = [q.make_fluent_node(fluent), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])]
        return [q.Effect(fluent, up)]

    events = {}
    events.update(instantaneous(wander, compare("<", c, N), step(c)))
    events.update(instantaneous(a, compare("==", stage, 0), step(stage)))
    events.update(instantaneous(b, compare("==", stage, 1), step(stage)))
    return q.SearchSpace([None] * 3, events, actions, None, None, None,
                         initial_state=[q.make_int_constant_node(0)] * 2, goal=compare("==", stage, 2))


@pytest.mark.parametrize("order, plan", [
    (0.5, [1, 2]), (0.75, [1, 2]), (1.0, [1, 2]),
    # 2h - g: on the plateau the deepest state first, so the search dives along wander to its end.
    (2.0, [0] * N + [1, 2]),
    # g + 2h, what a weight 2 means in g + w h, finds the two events.
    ("g + 2h", [1, 2]),
])
def test_a_weight_above_one_puts_the_deepest_state_first_among_equal_h(order, plan):
    space = plateau()
    if order == "g + 2h":
        found = q.gbfs_search(space, q.Heuristic.custom(lambda state: state.g + 2 * 1, False), timeout=10.0)
    else:
        found = q.wastar_search(space, q.Heuristic.custom(lambda state: 1, False), order, timeout=10.0)
    assert result(found)[0] == plan


def walk_without_ties():
    """The walk with hmax plus a tiny amount that differs for every state, so that no two states
    have equal priority under the weights used below: the multi-queue search breaks ties in
    another way than weighted A*."""
    space, hmax = walk()

    def value(state):
        h = hmax.eval(state, space)
        if h is None:
            return None
        place, key = PLACES.index(state.get_value(AT).object), state.get_value(KEY).bool_constant
        return h + 1e-6 * math.sqrt(2) * place + 1e-7 * math.sqrt(3) * key

    return space, q.Heuristic.custom(value, False)


@pytest.mark.parametrize("weight", [0.25, 0.5, 0.75, 1.0, 2.0])
def test_a_multiqueue_pair_orders_its_queue_as_weighted_astar_with_that_weight(weight):
    space, h = walk_without_ties()
    assert result(q.multiqueue_search(space, [(h, weight)], timeout=10.0)) == \
        result(q.wastar_search(space, h, weight, timeout=10.0))


def test_a_multiqueue_search_expands_its_root_unevaluated():
    space, _ = walk()
    dead_end = q.Heuristic.custom(lambda state: None, False)
    assert result(q.wastar_search(space, dead_end, 1.0, timeout=10.0)) == (None, {"expanded_states": "0"})
    assert result(q.multiqueue_search(space, [(dead_end, 1.0)], timeout=10.0)) == (None, {"expanded_states": "1"})


def test_multiqueue_takes_its_queues_in_turn_whatever_their_weights():
    space, hmax = walk()
    alone = result(q.multiqueue_search(space, [(hmax, 1.0)], timeout=10.0))
    # A blind queue orders by g under any weight below 1; were a weight a share of the turns,
    # 0.01 and 0.99 would give it few or most of them.
    runs = {weight: result(q.multiqueue_search(space, [(hmax, 1.0), (blind(), weight)], timeout=10.0))
            for weight in (0.01, 0.5, 0.99)}
    assert len({repr(run) for run in runs.values()}) == 1
    assert int(runs[0.5][1]["expanded_states"]) > int(alone[1]["expanded_states"])


# ---------------------------------------------------------------- a heuristic's NaN

SEARCHES = {
    "gbfs": lambda space, h: q.gbfs_search(space, h, timeout=10.0),
    "astar": lambda space, h: q.astar_search(space, h, timeout=10.0),
    "wastar 2": lambda space, h: q.wastar_search(space, h, 2.0, timeout=10.0),
}


@pytest.mark.parametrize("search", SEARCHES)
def test_nan_or_infinity_everywhere_is_no_dead_end_and_leaves_the_order_to_generation(search):
    space, _ = walk()
    run = SEARCHES[search]
    # Every priority ties, so the states go in the order they were generated: breadth-first.
    in_order = result(q.gbfs_search(space, q.Heuristic.custom(lambda state: 1, False), timeout=10.0))
    assert result(run(space, q.Heuristic.custom(lambda state: math.nan, False))) == in_order
    assert result(run(space, q.Heuristic.custom(lambda state: math.inf, False))) == in_order
    # None is a dead end: the root's None ends the search at once.
    assert result(run(space, q.Heuristic.custom(lambda state: None, False))) == (None, {"expanded_states": "0"})


@pytest.mark.parametrize("value, expanded", [(5.0, "2"), (math.nan, "3")])
def test_a_nan_state_is_taken_before_states_of_lower_value(value, expanded):
    # The root's successors: by action 0 a state valued `value`, then by action 1 the goal, valued 0.
    actions = [q.Action(0), q.Action(1)]
    events = {}
    for action in actions:
        events.update(instantaneous(action, [T], [q.Effect(action.idx, [T])]))
    space = q.SearchSpace([None] * 2, events, actions, None, None, None,
                          initial_state=[q.make_bool_constant_node(False)] * 2, goal=[q.make_fluent_node(1)])

    def h(state):
        if state.get_value(1).bool_constant:
            return 0
        return value if state.get_value(0).bool_constant else 1

    _, statistics = q.gbfs_search(space, q.Heuristic.custom(h, False), timeout=10.0)
    assert statistics == {"expanded_states": expanded, "goal_depth": "1"}


def test_with_nan_everywhere_a_search_that_a_good_heuristic_finishes_runs_to_its_timeout():
    # Three counters; the goal 1000 <= x0 is 1000 events away along one action.
    space = counters(3, x_at_least(1000))
    distance = q.Heuristic.custom(lambda state: 1000 - state.get_value(0).int_constant, False)
    assert q.gbfs_search(space, distance, timeout=10.0)[1] == {"expanded_states": "1001", "goal_depth": "1000"}
    with pytest.raises(TimeoutError):
        q.gbfs_search(space, q.Heuristic.custom(lambda state: math.nan, False), timeout=0.2)


# ---------------------------------------------------------------- a State kept past its search

def reading(state, fluents):
    return ([repr(state.get_value(f)) for f in range(fluents)], state.g,
            [(a.idx, pos) for a, pos, _ in state.path], sorted((a.idx, pos) for a, (pos, _) in state.todo.items()))


def breakfast_with_hff():
    space = breakfast["solve"]()[0]
    actions, events, goal = breakfast["actions"], breakfast["events"], breakfast["goal"]
    return space, q.Heuristic.hff(actions, ["bool"] * 5, {}, events, goal, False, False, False)


@pytest.mark.parametrize("task, fluents, running", [(walk, 2, False), (breakfast_with_hff, 5, True)],
                         ids=["classical", "temporal"])
def test_a_kept_state_reads_the_same_after_its_search_and_space_are_gone(task, fluents, running):
    kept, seen = [], []

    def keeping(space, inner):
        def value(state):
            kept.append(state)
            seen.append(reading(state, fluents))
            return inner.eval(state, space)
        return q.Heuristic.custom(value, False)

    space, inner = task()
    plan, _ = q.gbfs_search(space, keeping(space, inner), timeout=10.0)
    assert plan
    del space, inner
    gc.collect()
    q.bfs_search(walk()[0], timeout=10.0)  # another search, on memory the first one gave back
    assert [reading(state, fluents) for state in kept] == seen
    assert any(state.todo for state in kept) == running


# ---------------------------------------------------------------- a duration inside a range

def door_and_piano(carry, lower, upper, lower_open=False, epsilon=None):
    """b (fixed duration `carry`) sets p at its end; a (duration from `lower` to `upper`) needs p
    at its end, where it sets the goal q. So a's end comes at least epsilon after b's."""
    a, b = q.Action(0), q.Action(1)
    p, q_ = 0, 1
    events = {a: [(q.Timing(True, 0), q.Event(a, 0, [T], [], [], [])),
                  (q.Timing(False, 0), q.Event(a, 1, [q.make_fluent_node(p)], [], [], [q.Effect(q_, [T])]))],
              b: [(q.Timing(True, 0), q.Event(b, 0, [T], [], [], [])),
                  (q.Timing(False, 0), q.Event(b, 1, [T], [], [], [q.Effect(p, [T])]))]}

    def exact(value):
        value = Fraction(value)
        return [q.make_rational_constant_node(value.numerator, value.denominator)]

    durations = [(exact(lower), exact(upper), lower_open, False), (exact(carry), exact(carry), False, False)]
    return q.SearchSpace(durations, events, [a, b], None, None, None,
                         initial_state=[q.make_bool_constant_node(False)] * 2, goal=[q.make_fluent_node(q_)],
                         epsilon=epsilon)


@pytest.mark.parametrize("carry, bounds, start, duration", [
    (3, (4, Fraction(11, 2)), "0/1", "4/1"),                        # the lower bound
    (3, (4, Fraction(11, 2), True), "0/1", "401/100"),              # an open lower bound: plus epsilon
    (5, (4, Fraction(11, 2)), "0/1", "501/100"),                    # stretched to end epsilon after b
    (5, (4, Fraction(11, 2), False, Fraction(1, 200)), "0/1", "1001/200"),
    (6, (4, Fraction(11, 2)), "51/100", "11/2"),                    # the upper bound, and a later start
], ids=["lower", "open lower", "stretched", "stretched by another epsilon", "upper and a later start"])
def test_build_plan_gives_a_ranged_duration_the_earliest_end_after_the_earliest_start(carry, bounds, start, duration):
    space = door_and_piano(carry, *bounds)
    plan, _ = q.bfs_search(space, timeout=10.0)
    timed = {action.idx: (begin, length) for begin, action, length in space.build_plan(plan)}
    assert timed == {0: (start, duration), 1: ("0/1", f"{carry}/1")}


# ---------------------------------------------------------------- other threads during a search

def beside_a_busy_main_thread(search, box):
    """Runs `search()` on a thread of its own while this thread counts `box["k"]` down, asking for
    the interpreter every microsecond; returns what `search()` returned, or raises what it raised."""
    interval = sys.getswitchinterval()
    done = {}

    def work():
        try:
            done["result"] = search()
        except BaseException as e:  # noqa: BLE001 - raised again on this thread
            done["error"] = e

    worker = threading.Thread(target=work)
    sys.setswitchinterval(1e-6)
    try:
        worker.start()
        while worker.is_alive():
            box["k"] -= 1
    finally:
        sys.setswitchinterval(interval)
        worker.join()
    if "error" in done:
        raise done["error"]
    return done["result"]


def test_other_threads_do_not_run_while_a_search_runs_no_python_code():
    # Some thousand expansions, fewer than make a progress record (whose handlers are Python code).
    space = counters(3, all_at_least(3, 8))
    box = {"k": 0}
    # A builtin as the heuristic runs no Python code: its value is the count when it is called.
    # Were the main thread let in between two calls, later states would get lower values and the
    # search would take other states first, as it does with `lambda state: box["k"]`.
    reads_the_count = q.Heuristic.custom(functools.partial(box.get, "k"), False)
    constant = result(q.gbfs_search(space, q.Heuristic.custom(lambda state: 1, False), timeout=10.0))
    assert constant[1] == {"expanded_states": "2745", "goal_depth": "24"}
    for _ in range(5):
        found = beside_a_busy_main_thread(lambda: q.gbfs_search(space, reads_the_count, timeout=10.0), box)
        assert result(found) == constant


@pytest.mark.parametrize("where", ["heuristic", "log handler"])
def test_other_threads_run_while_a_search_calls_python_code(where):
    box = {"k": 0}

    def wait_for_the_main_thread():
        seen = box["k"]
        while box["k"] == seen:  # ends only when the main thread has counted meanwhile
            pass

    class Waiting(logging.Handler):
        def emit(self, record):
            wait_for_the_main_thread()

    def heuristic(state):
        if where == "heuristic":
            wait_for_the_main_thread()
        return 1

    handler = Waiting()
    if where == "log handler":
        logging.getLogger("quendral_base.search").addHandler(handler)
    try:
        found = beside_a_busy_main_thread(
            lambda: q.gbfs_search(counter(x_at_least(2)), q.Heuristic.custom(heuristic, False), timeout=10.0), box)
    finally:
        logging.getLogger("quendral_base.search").removeHandler(handler)
    assert found[1] == {"expanded_states": "3", "goal_depth": "2"}
