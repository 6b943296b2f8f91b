"""Searches under the limits users set on a planner's process: a limit of address space
(RLIMIT_AS), which a caller meets as MemoryError and goes on from, and memory locked into the
process (mlockall). Whatever a search ends with, it leaves the process as it found it: its
addresses given back, so that the next search and Python itself can have them. Each check runs in
a child process of its own, since it sets a limit for good."""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import under_address_limits

pytestmark = under_address_limits

HERE = Path(__file__).resolve().parent

# A search's timeout in these tests is only a net for a fault: each search ends by its work (the
# limit met, its space exhausted, its heuristic's raise) well before it on any machine, and one
# that times out fails its test.
NET = 300.0

# What every child starts with: the tasks, searches and readings of the process.
PRELUDE = textwrap.dedent("""
    NET = NET_SECONDS
    import gc, json, logging, re, resource, sys
    from fractions import Fraction
    sys.path.insert(0, TESTS_DIR)
    import quendral as q
    from process_memory import MIB, largest_allocation, status
    from tasks import classical_events, conjunction, const, description, increment

    def limit(extra):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + extra, resource.RLIM_INFINITY))

    def space(durations, events, n, goal):
        ss = q.SearchSpace(durations, events, [q.Action(i) for i in range(len(events))], None, None, None,
                           initial_state=[q.make_int_constant_node(0)] * n, goal=conjunction(goal))
        return ss, description(events, n, conjunction(goal))

    def toggles(switches=20):
        # Switches that toggle freely, the goal out of reach: every search grows without end.
        actions = [a for f in range(switches) for a in (([(f, 0)], {f: const(1)}), ([(f, 1)], {f: const(0)}))]
        return space([None] * len(actions), classical_events(actions), switches + 1, [(switches, 1)])

    def counters(n=6):
        # Counters that count up and down, the goal far away.
        def dec(f):
            return [q.make_fluent_node(f), q.make_int_constant_node(1), q.make_operator_node("-", [0, 1])]
        actions = [a for f in range(n) for a in (([], {f: increment(f)}), ([], {f: dec(f)}))]
        return space([None] * len(actions), classical_events(actions), n, [(0, 10 ** 9)])

    def durative_toggles(n=8):
        # Durative switches: each is turned on at the start of an action that lasts 1 to 3 and off
        # at the end of another, so states differ in their running actions and networks too.
        events, durations = {}, []
        for i in range(2 * n):
            f, on = divmod(i, 2)
            durations.append((const(1), const(3), False, False))
            start = q.Event(q.Action(i), 0, conjunction([(f, 1 - on)] if on else [(f, 0)]), [], [],
                            [q.Effect(f, const(1))] if not on else [])
            end = q.Event(q.Action(i), 1, conjunction([]), [], [], [q.Effect(f, const(0))] if on else [])
            events[q.Action(i)] = [(q.Timing(True, Fraction(0)), start), (q.Timing(False, Fraction(0)), end)]
        return space(durations, events, n + 1, [(n, 1)])

    TASKS = {"classical": toggles, "numeric": counters, "temporal": durative_toggles}

    class Counting:
        # A heuristic written in Python that counts its calls and keeps every `keep_every`-th
        # State it gets (0: none).
        def __init__(self, keep_every=0):
            self.calls, self.kept, self.keep_every = 0, [], keep_every
        def __call__(self, state):
            self.calls += 1
            if self.keep_every and self.calls % self.keep_every == 0:
                self.kept.append(state)
            return 0

    def search(name, ss, h, timeout):
        if name in ("bfs_search", "dfs_search"):
            return getattr(q, name)(ss, timeout)
        if name == "multiqueue_search":
            return q.multiqueue_search(ss, [(h, 1.0), (h, 0.5)], timeout)
        if name.startswith("wastar"):
            return getattr(q, name)(ss, h, 0.75, timeout)
        return getattr(q, name)(ss, h, timeout)

    def outcome(name, ss, h, timeout):
        try:
            plan, _ = search(name, ss, h, timeout)
            return "plan" if plan is not None else "no plan"
        except MemoryError:
            return "MemoryError"
        except TimeoutError:
            return "timeout"

    class Progress(logging.Handler):
        # The expansions of the searches' last progress record.
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.expanded = 0
        def emit(self, record):
            found = re.search(r"expanded=(\\d+)", record.getMessage())
            if found:
                self.expanded = int(found.group(1))
""").replace("TESTS_DIR", repr(str(HERE))).replace("NET_SECONDS", repr(NET))

SEARCHES = ["bfs_search", "dfs_search", "ehc_search", "gbfs_search", "astar_search", "wastar_search",
            "gbfs_search_memory_bounded", "astar_search_memory_bounded", "wastar_search_memory_bounded",
            "multiqueue_search"]
MIB = 1 << 20


def in_child(body, timeout=3600):
    """Runs `body` after the prelude in a fresh interpreter; returns what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# Every kind of search, with an engine heuristic and with a heuristic written in Python that keeps
# States, one after the other under one limit: each grows until it meets the limit (MemoryError),
# but for the engine heuristic on the classical and temporal tasks, which sees at the root that the
# goal is out of reach (no plan). Afterwards the process's addresses are what they were before
# it (the States kept aside), and Python can allocate what it could. A store that kept the spans it
# had once the system refused one would keep the limit's worth of addresses from then on.
# (The delete-relaxation heuristics keep every numeric fact they meet for their own life, so the
# numeric task takes the Python heuristic throughout.)
@pytest.mark.parametrize("task", ["classical", "numeric", "temporal"])
def test_a_search_that_meets_a_limit_of_address_space_leaves_nothing_behind(task):
    rows = in_child(f"""
        ss, desc = TASKS[{task!r}]()
        flags = dict(internal_caching=False, cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)
        def heuristic(keep_every):
            if keep_every or {task!r} == "numeric":
                return q.Heuristic.custom(Counting(keep_every), False)
            return q.Heuristic.hff(**desc, **flags)
        outcome("gbfs_search", ss, heuristic(0), 0.05)  # what a first search sets up for good
        limit(128 * MIB)
        rows = []
        for name in {SEARCHES!r}:
            for keep_every in ([0] if name in ("bfs_search", "dfs_search") else [0, 50]):
                h = heuristic(keep_every)
                gc.collect()
                size, room = status("VmSize"), largest_allocation()
                ended = outcome(name, ss, h, {NET})
                gc.collect()
                kept = status("VmSize") - size
                h = None  # the States kept go
                gc.collect()
                rows.append([name, keep_every, ended, kept, status("VmSize") - size, room, largest_allocation()])
        print(json.dumps(rows))
    """)
    for name, keep_every, ended, grown_keeping, grown, room_before, room_after in rows:
        what = f"{name} keeping {f'every {keep_every}th' if keep_every else 'no'} State, {ended}"
        sees_no_goal = task != "numeric" and not keep_every and name not in ("bfs_search", "dfs_search")
        assert ended == ("no plan" if sees_no_goal else "MemoryError"), what
        assert grown_keeping <= 64 * MIB, f"{what}: the process kept {grown_keeping / MIB:.1f} MiB more addresses"
        assert grown <= 64 * MIB, f"{what}: {grown / MIB:.1f} MiB more addresses once the States went"
        assert room_after >= room_before - 64 * MIB, \
            f"{what}: Python could allocate {room_before / MIB:.0f} MiB before, {room_after / MIB:.0f} after"


# Twenty searches in a row under one limit, each ending in MemoryError, each get as far as the
# first (the calls of a counting heuristic; breadth-first search's expansions at its last progress
# record): the limit met by one leaves nothing that the next has to do without.
def test_twenty_memory_errors_in_a_row_show_no_drift():
    runs = in_child("""
        wide, _ = TASKS["classical"]()
        narrow, _ = toggles(3)
        progress = Progress()
        logging.getLogger("quendral_base.search").setLevel(logging.DEBUG)
        logging.getLogger("quendral_base.search").addHandler(progress)
        outcome("gbfs_search", wide, q.Heuristic.custom(Counting(), False), 0.05)
        outcome("bfs_search", narrow, None, 0.05)
        limit(64 * MIB)
        size = status("VmSize")
        runs = {"gbfs_search": [], "bfs_search": []}
        for _ in range(20):
            for name, reach in runs.items():
                counting = Counting()
                progress.expanded = 0
                if name == "gbfs_search":
                    ended = outcome(name, wide, q.Heuristic.custom(counting, False), NET)
                else:
                    ended = outcome(name, narrow, None, NET)
                reach.append([ended, counting.calls if name == "gbfs_search" else progress.expanded])
        gc.collect()
        print(json.dumps({"runs": runs, "grown": status("VmSize") - size}))
    """)
    for name, reach in runs["runs"].items():
        assert all(ended == "MemoryError" for ended, _ in reach), f"{name}: {reach}"
        first = reach[0][1]
        assert first > 0, f"{name}: no progress to compare"
        assert all(far >= 0.95 * first for _, far in reach), f"{name} got less far than its first run: {reach}"
    assert runs["grown"] <= 64 * MIB, f"the process kept {runs['grown'] / MIB:.1f} MiB more addresses"


# The memory-bounded search allocates its Bloom filter's bits whole before it evaluates the root
# and its open list's room once the root has a value, and gives both back when it returns: under a
# limit that cannot hold the bits it fails before its heuristic is called, under one that holds
# the bits but not the room after the root's call, and without a limit the process holds both
# while the search runs and neither after.
def test_the_memory_bounded_search_allocates_its_filter_and_room_when_it_starts():
    found = in_child("""
        ss, _ = TASKS["classical"]()
        def calls_under(extra):
            counting = Counting()
            h = q.Heuristic.custom(counting, False)
            outcome("gbfs_search_memory_bounded", ss, h, 0.05)  # warm, without a limit
            counting.calls = 0
            limit(extra)
            ended = outcome("gbfs_search_memory_bounded", ss, h, NET)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            return [ended, counting.calls]
        found = {"no bits": calls_under(24 * MIB), "no room": calls_under(72 * MIB)}
        gc.collect()
        size = status("VmSize")
        during = []
        def reading(state):
            during.append(status("VmSize"))
            if len(during) == 2:
                raise LookupError("read twice")  # ends the search
            return 0
        try:
            outcome("gbfs_search_memory_bounded", ss, q.Heuristic.custom(reading, False), NET)
        except LookupError:
            pass
        gc.collect()
        found["at the root"] = during[0] - size
        found["after the root"] = during[1] - size
        found["after"] = status("VmSize") - size
        print(json.dumps(found))
    """)
    assert found["no bits"] == ["MemoryError", 0]
    assert found["no room"] == ["MemoryError", 1]
    # The bits (about 53 MiB) are there when the root is evaluated, the room (about 52 MiB) after.
    assert found["at the root"] >= 40 * MIB, found
    assert found["after the root"] >= found["at the root"] + 45 * MIB, found
    assert found["after"] <= 24 * MIB, found


# After a search returns, what the engine keeps for the next one (empty spans, a reserve of pages)
# is little, whatever the search took: in addresses, and with the process's memory locked (every
# mapped page resident, none given back in place), in resident memory too.
@pytest.mark.parametrize("locked", [False, True], ids=["addresses", "memory locked"])
def test_a_search_keeps_little_for_the_next(locked):
    rows = in_child(f"""
        import ctypes
        MCL_CURRENT, MCL_FUTURE = 1, 2
        if {locked!r} and ctypes.CDLL(None, use_errno=True).mlockall(MCL_CURRENT | MCL_FUTURE) != 0:
            print(json.dumps(None))
            sys.exit(0)
        field = "VmRSS" if {locked!r} else "VmSize"
        ss, _ = TASKS["classical"]()
        rows = []
        for name in {SEARCHES!r}:
            h = q.Heuristic.custom(Counting(), False)
            outcome(name, ss, h, 0.05)
            gc.collect()
            size = status(field)
            ended = outcome(name, ss, h, 0.4)
            gc.collect()
            rows.append([name, ended, status(field) - size])
        print(json.dumps(rows))
    """)
    if rows is None:
        pytest.skip("this process may not lock its memory")
    for name, ended, grown in rows:
        assert grown <= 64 * MIB, f"{name} ({ended}): {grown / MIB:.1f} MiB more {'resident' if locked else 'mapped'}"


# States a search handed to a Python heuristic read after it as they did in it, whatever its end
# meets, and the engine goes on from them: a heuristic that keeps every State (more than the end
# copies out: they keep the run's memory) or every 50th (copied out), in searches that meet the
# limit and one that ends at the heuristic's raise. A sample is read, with its successors, when
# it is handed over, and again afterwards; a State lost at the end would raise MemoryError, one
# whose memory went would read otherwise.
@pytest.mark.parametrize("task", ["classical", "numeric", "temporal"])
def test_states_kept_from_a_search_read_as_they_did_whatever_its_end_meets(task):
    rows = in_child(f"""
        ss, desc = TASKS[{task!r}]()

        def read(state):
            values, f = [], 0
            while True:
                try:
                    values.append(repr(state.get_value(f)))
                except Exception:
                    break
                f += 1
            todo = sorted((a.idx, v) for a, v in state.todo.items())
            return [state.g, [(a.idx, x, y) for a, x, y in state.path], values, todo]

        def successors(state):
            # What they read but for the instance numbers of their new events (a counter of the space's).
            return [[r[0], r[1][:-1], r[2], [entry[0] for entry in r[3]]] for r in map(read, ss.get_successor_states(state))]

        class Keeping:
            def __init__(self, every, stop):
                self.calls, self.every, self.stop, self.kept = 0, every, stop, []
            def __call__(self, state):
                self.calls += 1
                if self.stop and self.calls > self.stop:
                    raise KeyError("enough")
                if self.calls % self.every == 0:
                    sample = len(self.kept) % 101 == 0
                    seen = (read(state), successors(state)) if sample else None
                    self.kept.append((state, seen))
                return 0

        limit(128 * MIB)
        rows = []
        for every, stop in [(1, 0), (50, 0), (1, 30000)]:
            h = Keeping(every, stop)
            try:
                q.gbfs_search(ss, q.Heuristic.custom(h, False), NET)
                ended = "plan"
            except MemoryError:
                ended = "MemoryError"
            except KeyError:
                ended = "raise"
            wrong = 0
            for state, seen in h.kept:
                if seen is not None and (read(state), successors(state)) != seen:
                    wrong += 1
            rows.append([every, stop, ended, len(h.kept), wrong])
            h = None
        print(json.dumps(rows))
    """)
    for every, stop, ended, kept, wrong in rows:
        assert ended == ("raise" if stop else "MemoryError"), rows
        assert kept >= 100 and wrong == 0, f"keeping every {every}th State: {wrong} of the sample read otherwise: {rows}"
