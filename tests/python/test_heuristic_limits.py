"""The engine heuristics under a limit of address space (RLIMIT_AS): a search with one of them
meets the limit and raises MemoryError, the caller drops the heuristic and goes on. What the
heuristic kept for its life (the facts its evaluations interned, its value cache, its working
tables) then goes back to the system: the process's addresses are what they were before the
search, and Python can allocate what it could. Each case runs in a child process of its own,
since it sets a limit for good."""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import under_address_limits

pytestmark = under_address_limits

HERE = Path(__file__).resolve().parent
MIB = 1 << 20

# Tasks whose goal the relaxation reaches in two steps and the real actions never: s and g must
# both become 1, but s is set only while g is 0 and g only while s is 0 (each can be reset). Free
# switches (classical), counters without bounds (numeric, whose every value the delete relaxation
# interns as a fact) or durative switches (temporal) beside them make the space the searches walk
# grow until the limit stops them: they meet it by the work they do, whatever the machine's speed.
# On the climbing task it is the heuristic that grows (and the search that does not).
PRELUDE = textwrap.dedent("""
    import gc, json, resource, sys
    from fractions import Fraction
    sys.path.insert(0, TESTS_DIR)
    import quendral as q
    from process_memory import MIB, largest_allocation, status
    from tasks import classical_events, conjunction, const, description, increment

    def trap(s, g):
        # (precondition, effects) of the four actions on s and g.
        return [([(s, 0)], {g: const(1)}), ([(g, 0)], {s: const(1)}),
                ([(g, 1)], {g: const(0)}), ([(s, 1)], {s: const(0)})]

    def instantaneous(actions, n):
        events = classical_events(actions)
        return [None] * len(actions), events, n

    def classical(switches=16):
        actions = [a for f in range(switches) for a in (([(f, 0)], {f: const(1)}), ([(f, 1)], {f: const(0)}))]
        return instantaneous(actions + trap(switches, switches + 1), switches + 2)

    def numeric(counters=4):
        def dec(f):
            return [q.make_fluent_node(f), q.make_int_constant_node(1), q.make_operator_node("-", [0, 1])]
        actions = [a for f in range(counters) for a in (([], {f: increment(f)}), ([], {f: dec(f)}))]
        return instantaneous(actions + trap(counters, counters + 1), counters + 2)

    def temporal(switches=6):
        # Every action lasts 1 to 3; its condition holds at its start and at its end, where its
        # effects take place, so that no two trap actions can overlap their way to the goal.
        actions = [a for f in range(switches) for a in (([(f, 0)], {f: const(1)}), ([(f, 1)], {f: const(0)}))]
        actions += trap(switches, switches + 1)
        events, durations = {}, []
        for i, (pre, effects) in enumerate(actions):
            durations.append((const(1), const(3), False, False))
            start = q.Event(q.Action(i), 0, conjunction(pre), [], [], [])
            end = q.Event(q.Action(i), 1, conjunction(pre), [], [], [q.Effect(f, v) for f, v in effects.items()])
            events[q.Action(i)] = [(q.Timing(True, Fraction(0)), start), (q.Timing(False, Fraction(0)), end)]
        return durations, events, switches + 2

    def climbing(counters=6):
        # Counters alone, the goal one of them at 10**9: a greedy search climbs towards it, its
        # heuristic interning a fact for every new value, until the heuristic itself meets the limit.
        durations, events, n = numeric(counters)
        return durations, {a: e for a, e in events.items() if a.idx < 2 * counters}, counters

    def task(kind):
        durations, events, n = {"classical": classical, "numeric": numeric, "temporal": temporal,
                                "climbing": climbing}[kind]()
        goal = conjunction([(0, 10 ** 9)] if kind == "climbing" else [(n - 2, 1), (n - 1, 1)])
        ss = q.SearchSpace(durations, events, [q.Action(i) for i in range(len(events))], None, None, None,
                           initial_state=[q.make_int_constant_node(0)] * n, goal=goal)
        return ss, description(events, n, goal)

    def outcome(search, ss, h, timeout):
        try:
            plan, _ = getattr(q, search)(ss, h, timeout)
            return "plan" if plan is not None else "no plan"
        except MemoryError:
            return "MemoryError"
        except TimeoutError:
            return "timeout"
""").replace("TESTS_DIR", repr(str(HERE)))


def in_child(body, timeout=600):
    """Runs `body` after the prelude in a fresh interpreter; returns what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


HEURISTICS = ["hff", "hadd", "hmax", "hff_no_numbers", "hmax_explicit"]
CASES = [(kind, heuristic, search, caching)
         for kind in ["classical", "numeric", "temporal"]
         for heuristic in HEURISTICS
         if not (heuristic == "hff_no_numbers" and kind != "numeric")
         for search, caching in [("ehc_search", False), ("gbfs_search", True)]]
CASES += [("climbing", heuristic, "ehc_search", False) for heuristic in ["hff", "hadd", "hmax"]]


# The timeouts are far beyond what the searches take to meet the limit; none is reached.
@pytest.mark.parametrize("kind, heuristic, search, caching", CASES,
                         ids=[f"{k}-{h}-{s}{'-cached' if c else ''}" for k, h, s, c in CASES])
def test_a_heuristic_dropped_after_a_memory_error_leaves_the_limit_as_it_found_it(kind, heuristic, search, caching):
    found = in_child(f"""
        ss, desc = task({kind!r})
        factory, flags = {heuristic!r}, dict(internal_caching={caching!r}, cache_value_in_state=False,
                                             inadmissible_numeric_heuristic_variant=False)
        if factory == "hff_no_numbers":
            factory, flags["disable_numeric_reasoning"] = "hff", True
        make = lambda: getattr(q.Heuristic, factory)(**desc, **flags)
        outcome({search!r}, ss, make(), 0.05)  # what a first search sets up for good
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 128 * MIB, resource.RLIM_INFINITY))
        h = make()
        gc.collect()
        size, room = status("VmSize"), largest_allocation()
        ended = outcome({search!r}, ss, h, 600.0)
        gc.collect()
        living = status("VmSize") - size
        h.eval(ss.initial_state(), ss)  # it still evaluates
        h = None
        gc.collect()
        print(json.dumps({{"ended": ended, "living": living, "grown": status("VmSize") - size, "room": room,
                           "room_after": largest_allocation()}}))
    """)
    assert found["ended"] == "MemoryError", found
    assert found["grown"] <= 64 * MIB, f"{found['grown'] / MIB:.1f} MiB more addresses once the heuristic went: {found}"
    assert found["room_after"] >= found["room"] - 64 * MIB, \
        f"Python could allocate {found['room'] / MIB:.0f} MiB before, {found['room_after'] / MIB:.0f} after: {found}"
