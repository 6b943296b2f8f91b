"""Allocation failures that the libraries under the engine meet: exact numbers that outgrow a limit
of address space (GMP's own failure would abort the process) and a thread whose first call comes
when malloc has nothing left (glibc's would, for thread-local data it allocates at a first use).
Each raises MemoryError from the call, and the process goes on as it was. Each check runs in a
child process of its own, which sets a limit for good and must end by no signal."""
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

PRELUDE = textwrap.dedent("""
    import gc, json, resource, sys
    sys.path.insert(0, TESTS_DIR)
    sys.set_int_max_str_digits(0)
    import quendral as q
    from process_memory import MIB, first_call_with_malloc_exhausted, largest_allocation, status
    from tasks import classical_events, conjunction, description

    def limit(extra):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + extra, resource.RLIM_INFINITY))

    def one_action(effect, start):
        # One action, always applicable, whose effect is x := effect(x); the goal is out of reach.
        events = classical_events([([], {0: effect})])
        ss = q.SearchSpace([None], events, [q.Action(0)], None, None, None,
                           initial_state=[start], goal=conjunction([(0, 1)]))
        return ss, description(events, 1, conjunction([(0, 1)]))

    x = [q.make_fluent_node(0)]
    def square():  # x := x * x
        return one_action(x + x + [q.make_operator_node("*", [0, 1])], q.make_int_constant_node(3))
    def fraction():  # x := x * x / 3 + 1/7 from 1/2: sums, products and quotients, the denominator squared
        nodes = x + x + [q.make_operator_node("*", [0, 1]), q.make_int_constant_node(3),
                         q.make_operator_node("/", [2, 3]), q.make_rational_constant_node(1, 7),
                         q.make_operator_node("+", [4, 5])]
        return one_action(nodes, q.make_rational_constant_node(1, 2))
    def reciprocal():  # x := x * x from 1/3: the denominator squared, the numerator 1
        return one_action(x + x + [q.make_operator_node("*", [0, 1])], q.make_rational_constant_node(1, 3))
    TASKS = {"product": square, "fraction": fraction, "reciprocal": reciprocal}

    def search(name, ss, h):
        if name in ("bfs_search", "dfs_search"):
            return getattr(q, name)(ss, 1000.0)
        if name == "multiqueue_search":
            return q.multiqueue_search(ss, [(h, 1.0), (h, 0.5)], 1000.0)
        if name.startswith("wastar"):
            return getattr(q, name)(ss, h, 0.75, 1000.0)
        return getattr(q, name)(ss, h, 1000.0)

    def outcome(call):
        try:
            call()
            return "returned"
        except MemoryError:
            return "MemoryError"
""").replace("TESTS_DIR", repr(str(HERE)))

SEARCHES = ["bfs_search", "dfs_search", "ehc_search", "gbfs_search", "astar_search", "wastar_search",
            "gbfs_search_memory_bounded", "astar_search_memory_bounded", "wastar_search_memory_bounded",
            "multiqueue_search"]


def in_child(body):
    """Runs `body` after the prelude in a fresh interpreter; returns what it printed last, as JSON.
    The child must end normally: an abort or any other signal is the failure these tests catch."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"the child ended with {done.returncode}: {done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def check_went_on(rows):
    for what, ended, grown, room_before, room_after in rows:
        assert ended == "MemoryError", f"{what}: {ended}"
        assert grown <= 64 * MIB, f"{what}: the process kept {grown / MIB:.1f} MiB more addresses"
        assert room_after >= room_before - 64 * MIB, \
            f"{what}: Python could allocate {room_before / MIB:.0f} MiB before, {room_after / MIB:.0f} after"


# A number that grows past the limit, as the walk of a task with get_successor_state meets it (the
# values read back as text at every step, as Python numbers while they are small) and as every kind of search does, with a
# heuristic written in Python and with an engine heuristic: a MemoryError each time, after which the
# process holds what it held before and Python can allocate what it could.
# (The fraction's gcds make each of its steps slow: it is only walked; the searches take the
# reciprocal, whose products reduce too.)
@pytest.mark.parametrize("task", ["product", "fraction", "reciprocal"])
def test_an_exact_number_that_outgrows_the_limit_raises_memory_error(task):
    rows = in_child(f"""
        ss, desc = TASKS[{task!r}]()
        def walk():
            state, steps = ss.initial_state(), 0
            while True:
                state = ss.get_successor_state(state, q.Action(0))
                value = state.get_value(0)
                repr(value)
                steps += 1
                if steps < 12:  # beyond, Python's own parsing of the text is what takes the time
                    value.real_constant
        def hff():
            return q.Heuristic.hff(**desc, internal_caching=False, cache_value_in_state=False,
                                   inadmissible_numeric_heuristic_variant=False)
        runs = [("walk", walk)]
        for name in ({SEARCHES!r} if {task!r} != "fraction" else []):
            runs.append((name, lambda name=name: search(name, ss, q.Heuristic.custom(lambda s: 0, False))))
        if {task!r} != "fraction":
            runs.append(("gbfs_search with hff", lambda: search("gbfs_search", ss, hff())))
        limit(64 * MIB)
        rows = []
        for what, call in runs:
            gc.collect()
            size, room = status("VmSize"), largest_allocation()
            ended = outcome(call)
            gc.collect()
            rows.append([what, ended, status("VmSize") - size, room, largest_allocation()])
        print(json.dumps(rows))
    """)
    check_went_on(rows)


# A Python thread made before the limit makes its first call into the engine when malloc has
# nothing left (the thread holds all it can get): the call raises MemoryError instead of the
# process dying for the thread's data, and once the thread lets go the same call works.
@pytest.mark.parametrize("call", ["get_successor_state", "bfs_search", "gbfs_search"])
def test_a_threads_first_call_with_malloc_exhausted_raises_memory_error(call):
    found = in_child(f"""
        ss, desc = one_action([q.make_int_constant_node(1)], q.make_int_constant_node(0))  # x := 1: the goal
        state, action = ss.initial_state(), q.Action(0)
        h = q.Heuristic.hff(**desc, internal_caching=False, cache_value_in_state=False,
                            inadmissible_numeric_heuristic_variant=False)
        calls = {{"get_successor_state": lambda: ss.get_successor_state(state, action),
                 "bfs_search": lambda: q.bfs_search(ss, 1000.0),
                 "gbfs_search": lambda: q.gbfs_search(ss, h, 1000.0)}}
        call = calls[{call!r}]
        found = first_call_with_malloc_exhausted(call, lambda: limit(64 * MIB))
        print(json.dumps({{"ended": found["ended"], "blocks": found["blocks"], "again": found["again"],
                          "grown": status("VmSize") - found["size"], "room": [found["room"], largest_allocation()]}}))
    """)
    assert found["blocks"] > 0, found
    assert found["again"] == "returned", found
    check_went_on([["the thread's first call", found["ended"], found["grown"], *found["room"]]])
