"""Watching a long search through `logging`.

Fifteen switches, each turned on by an action of its own; the goal is all of them on. A* with
hmax (1 for every state short of the goal) expands all 2^15 states, so it writes a progress
record at its 10000th, 20000th and 30000th expansion. Then a search that never ends (a counter
counted up towards a goal it never meets, guided by a heuristic written in Python) is stopped by
its timeout: the TimeoutError says only "Timeout", and the last record, kept by a handler, says
how far the search had got.
"""
import logging

import quendral as q

# Before the first search: the module keeps the level each logger accepted at its first record.
# "quendral_base" is the parent of both search loggers, "quendral_base.search" and
# "quendral_base.multiqueue".
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
logging.getLogger("quendral_base").setLevel(logging.DEBUG)


class LastRecord(logging.Handler):
    """Keeps the text of the last record of the searches."""

    def __init__(self):
        super().__init__()
        self.text = None

    def emit(self, record):
        self.text = record.getMessage()


last = LastRecord()
logging.getLogger("quendral_base").addHandler(last)

SWITCHES = 15
TRUE = [q.make_bool_constant_node(True)]
actions = [q.Action(i) for i in range(SWITCHES)]
events = {a: [(q.Timing(True, 0), q.Event(a, 0, TRUE, [], [], [q.Effect(a.idx, TRUE)]))] for a in actions}
all_on = [q.make_fluent_node(i) for i in range(SWITCHES)] + [q.make_operator_node("and", list(range(SWITCHES)))]
space = q.SearchSpace([None] * SWITCHES, events, actions, None, None, None,
                      initial_state=[q.make_bool_constant_node(False)] * SWITCHES, goal=all_on)
hmax = q.Heuristic.hmax(actions, ["bool"] * SWITCHES, {}, events, all_on, internal_caching=False,
                        cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)


def endless_counter():
    """x := x + 1 from 0, with the goal x <= -1."""
    count = q.Action(0)
    up = q.Effect(0, [q.make_fluent_node(0), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])])
    goal = [q.make_fluent_node(0), q.make_int_constant_node(-1), q.make_operator_node("<=", [0, 1])]
    return q.SearchSpace([None], {count: [(q.Timing(True, 0), q.Event(count, 0, TRUE, [], [], [up]))]}, [count],
                         None, None, None, initial_state=[q.make_int_constant_node(0)], goal=goal)


if __name__ == "__main__":
    plan, statistics = q.astar_search(space, hmax, timeout=60.0)
    print("plan: switch on", ", ".join(str(a.idx) for a in plan))
    print("statistics:", statistics)
    try:
        q.gbfs_search(endless_counter(), q.Heuristic.custom(lambda state: 1, False), timeout=0.05)
    except TimeoutError as error:
        print(f"{error!r} after: {last.text}")
