"""Durative conditions at the instants of the events that open and close them.

A match burns for 8 minutes: it is struck at its start, lit 1 minute later, and goes out at its
end. Mending a seam takes 6.99 minutes and needs the match lit all the while: "lit" is a durative
condition of the mend, opened by its start event and closed by its end event. With epsilon 1/100
the durations leave no slack at one of the two instants, chosen by `tight`:

  "opening"  the match goes out only once the seam is mended (its end event tests "mended", a
             read of what the mend's end writes, so the two are epsilon apart): the mend must
             start at the very instant the match is lit.
  "closing"  the mend's start event also tests "lit" in its own condition (a read of what the
             lighting writes, so epsilon after it): the mend must end at the very instant the
             match goes out.

Both are accepted. Moving the lighting a hair later, or the going out a hair earlier, is refused.
"""
from fractions import Fraction

import quendral as q

LIT, MENDED = 0, 1
EPSILON = Fraction(1, 100)
MEND_MINUTES = Fraction(7) - EPSILON

TRUE = [q.make_bool_constant_node(True)]
FALSE = [q.make_bool_constant_node(False)]
lit = [q.make_fluent_node(LIT)]
mended = [q.make_fluent_node(MENDED)]


def minutes(value):
    value = Fraction(value)
    return [q.make_rational_constant_node(value.numerator, value.denominator)]


def task(tight, light=1, out=8):
    """The match lit `light` minutes after it is struck and out at `out` (its duration)."""
    match, mend = actions = [q.Action(0), q.Action(1)]
    events = {
        match: [(q.Timing(True, 0), q.Event(match, 0, TRUE, [], [], [])),
                (q.Timing(True, light), q.Event(match, 1, TRUE, [], [], [q.Effect(LIT, TRUE)])),
                (q.Timing(False, 0), q.Event(match, 2, mended if tight == "opening" else TRUE, [], [],
                                             [q.Effect(LIT, FALSE)]))],
        # The same node list `lit` opens and closes the durative condition.
        mend: [(q.Timing(True, 0), q.Event(mend, 0, lit if tight == "closing" else TRUE, [lit], [], [])),
               (q.Timing(False, 0), q.Event(mend, 1, TRUE, [], [lit], [q.Effect(MENDED, TRUE)]))],
    }
    durations = [(minutes(out), minutes(out), False, False),
                 (minutes(MEND_MINUTES), minutes(MEND_MINUTES), False, False)]
    space = q.SearchSpace(durations, events, actions, None, None, None, initial_state=FALSE + FALSE, goal=mended,
                          epsilon=EPSILON)
    return space, actions


def applied(space, order):
    """How many steps of `order` apply, one after the other, from the root."""
    state = space.initial_state()
    for step, action in enumerate(order):
        state = space.get_successor_state(state, action)
        if state is None:
            return step
    return len(order)


NAMES = ["match", "mend"]

if __name__ == "__main__":
    for tight in ("closing", "opening"):
        space, (match, mend) = task(tight)
        plan, statistics = q.bfs_search(space, timeout=10.0)
        print(f"tight at the {tight}:", ", ".join(NAMES[a.idx] for a in plan))
        for start, action, duration in space.build_plan(plan):
            begin = Fraction(start)
            print(f"  {NAMES[action.idx]:<5} from {begin} to {begin + Fraction(duration)}")
    # The one order the conditions allow: strike, light, start the mend, end it, the match goes out.
    order = [match, match, mend, mend, match]
    hair = Fraction(1, 1000)
    for tight, moved, text in (("opening", {"light": 1 + hair}, f"lit at {1 + hair}"),
                               ("closing", {"out": 8 - hair}, f"out at {8 - hair}")):
        print(f"tight at the {tight}, the match {text}: {applied(task(tight, **moved)[0], order)} of 5 steps apply")
    # At one instant events happen in plan order: the mend cannot start before the lighting, even
    # at the same minute.
    print("mend started before the lighting:", applied(space, [match, mend]), "of 2 steps apply")
