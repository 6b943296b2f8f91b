"""What a search does to the process that calls it: it starts no thread and opens no file or
library, the State copies a callable heuristic keeps outlive it, a search runs inside another
one's heuristic, the process forks cleanly after it, and it gives back the memory it took."""
import gc
import logging
import os
import queue
import resource
import threading
import time
import warnings

import pytest

import quendral as q
from tasks import classical, classical_events, conjunction, const, description, durative, increment

# ---------------------------------------------------------------- tasks and searches

N_LINE = 12
WIDE = 70  # fluents of the wide line task: its states' values take more than one block


def line_task(wide=False):
    """x (fluent 0) walks 0 -> N_LINE one step at a time (action k needs x == k), while two
    switches (fluents 1 and 2) toggle freely: plans are N_LINE steps, and the informed searches
    meet many states on the way. The wide task has WIDE fluents, the last a fraction that every
    step of x increases (so that its states are searched whole, numbers and all)."""
    n = WIDE if wide else 3
    actions = []
    for k in range(N_LINE):
        effects = {0: const(k + 1)}
        if wide:
            effects[n - 1] = [q.make_fluent_node(n - 1), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])]
        actions.append(([(0, k)], effects))
    for f in (1, 2):
        actions += [([(f, 0)], {f: const(1)}), ([(f, 1)], {f: const(0)})]
    goal = conjunction([(0, N_LINE)])
    events = classical_events(actions)
    init = [q.make_int_constant_node(0)] * n
    if wide:
        init[-1] = q.make_rational_constant_node(1, 3)
    ss = q.SearchSpace([None] * len(actions), events, [q.Action(i) for i in range(len(actions))], None, None, None,
                       initial_state=init, goal=goal)
    return ss, description(events, n, goal, fluent_types=["int"] * (n - 1) + ["real"])


def switches_task(n=4):
    """n switches, each switched on once (so that depth-first search ends too): plans of n steps."""
    actions = [([(f, 0)], {f: const(1)}) for f in range(n)]
    goal = [(f, 1) for f in range(n)]
    return classical([0] * n, actions, goal), description(classical_events(actions), n, conjunction(goal))


def toggles_task():
    """Three switches that toggle, the goal out of reach: the tree searches grow without bound."""
    toggles = [a for f in range(3) for a in (([(f, 0)], {f: const(1)}), ([(f, 1)], {f: const(0)}))]
    return classical([0, 0, 0], toggles, [(0, 5)])


def x_of(state):
    return state.get_value(0).int_constant


def distance(state):
    """Steps left on the line task: admissible, and exact along the line."""
    return N_LINE - x_of(state)


def run(name, ss, h, **kwargs):
    """Search `name` (one of SEARCHES) on `ss`, with heuristic `h` where it takes one."""
    if name in ("bfs_search", "dfs_search"):
        return getattr(q, name)(ss, **kwargs)
    if name == "multiqueue_search":
        return q.multiqueue_search(ss, [(h, 1.0)], **kwargs)
    if name.startswith("wastar"):
        return getattr(q, name)(ss, h, 0.75, **kwargs)
    return getattr(q, name)(ss, h, **kwargs)


SEARCHES = ["bfs_search", "dfs_search", "gbfs_search", "astar_search", "wastar_search", "ehc_search",
            "gbfs_search_memory_bounded", "astar_search_memory_bounded", "wastar_search_memory_bounded",
            "multiqueue_search"]


def replays(ss, plan):
    state = ss.initial_state()
    for action in plan:
        state = ss.get_successor_state(state, action)
        if state is None:
            return False
    return ss.goal_reached(state)


class OnRecord(logging.Handler):
    """Calls `hook` on every record the searches write (their start record included), so that a
    test sees the process from inside every search, those without a heuristic too."""

    def __init__(self, hook):
        super().__init__(logging.NOTSET)
        self.hook = hook

    def emit(self, record):
        self.hook()


@pytest.fixture
def on_record():
    logger = logging.getLogger("quendral_base")
    handlers = []

    def attach(hook):
        handler = OnRecord(hook)
        logger.addHandler(handler)
        handlers.append(handler)

    yield attach
    for handler in handlers:
        logger.removeHandler(handler)


def thread_count():
    return len(os.listdir("/proc/self/task"))


def file_mappings():
    """The files mapped into the process (libraries, data files), by path."""
    with open("/proc/self/maps") as maps:
        return {fields[5] for fields in (line.split(maxsplit=5) for line in maps.read().splitlines())
                if len(fields) == 6 and fields[5].startswith("/")}


def open_files():
    """What the process's descriptors point to (the listing's own descriptor aside)."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # the descriptor of the listing itself, closed by now
    return sorted(found)


# ---------------------------------------------------------------- no thread, no file


@pytest.mark.parametrize("name", SEARCHES)
def test_a_search_starts_no_thread(name, on_record):
    ss, _ = switches_task()
    before = thread_count()
    during = []
    on_record(lambda: during.append(thread_count()))

    def h(state):
        during.append(thread_count())
        return sum(1 for f in range(4) if state.get_value(f).int_constant == 0)

    plan, _ = run(name, ss, q.Heuristic.custom(h, False), timeout=30.0)
    assert plan is not None and replays(ss, plan)
    assert during, "nothing was seen from inside the search"
    assert set(during) == {before}, f"threads during {name}: {sorted(set(during))}, before: {before}"
    assert thread_count() == before


def test_a_search_opens_no_file_and_maps_no_library(on_record):
    ss, task = switches_task(5)
    # Its value table, kept from one search to the next, is read by every later search.
    hff = q.Heuristic.hff(**task, internal_caching=True, cache_value_in_state=True,
                          inadmissible_numeric_heuristic_variant=False)
    run("gbfs_search", ss, hff)  # the module imported and warmed up
    descriptors = open_files()
    during = []
    on_record(lambda: during.append(open_files()))
    for name in SEARCHES:
        mapped = file_mappings()
        plan, _ = run(name, ss, hff, timeout=30.0)
        assert plan is not None and replays(ss, plan), name
        assert file_mappings() == mapped, f"{name} mapped {sorted(file_mappings() - mapped)}"
        assert open_files() == descriptors, name
    assert during and all(seen == descriptors for seen in during), "a file was open during a search"


# ---------------------------------------------------------------- State copies kept by a heuristic


def reading(state, fluents=3):
    """Everything a State tells, as plain Python values."""
    return ([(a.idx, pos, instance) for a, pos, instance in state.path], state.g,
            [repr(state.get_value(f)) for f in range(fluents)],
            {a.idx: entry for a, entry in state.todo.items()})


def keeping(kept, read, fluents=3):
    """A callable heuristic that keeps every State it gets, with what it read of it then."""

    def h(state):
        kept.append(state)
        read.append(reading(state, fluents))
        return distance(state)

    return q.Heuristic.custom(h, False)


@pytest.mark.parametrize("wide", [False, True], ids=["line", "wide"])
@pytest.mark.parametrize("name", ["astar_search", "gbfs_search", "ehc_search", "multiqueue_search",
                                  "astar_search_memory_bounded"])
def test_state_copies_kept_by_a_heuristic_outlive_the_search(name, wide):
    ss, _ = line_task(wide)
    fluents = WIDE if wide else 3
    kept, read = [], []
    plan, _ = run(name, ss, keeping(kept, read, fluents), timeout=30.0)
    assert plan is not None and len(plan) == N_LINE
    assert len(kept) > N_LINE
    assert max(len(r[0]) for r in read) >= N_LINE  # the goal's copy, with the whole plan as its path
    gc.collect()
    assert [reading(s, fluents) for s in kept] == read
    # A second search, which reuses whatever memory the first gave back.
    second_kept, second_read = [], []
    run(name, ss, keeping(second_kept, second_read, fluents), timeout=30.0)
    try:
        q.bfs_search(toggles_task(), timeout=0.2)
    except TimeoutError:
        pass
    assert [reading(s, fluents) for s in kept] == read
    assert [reading(s, fluents) for s in second_kept] == second_read
    for state, (path, g, _, _) in zip(kept, read):
        assert state.g == g == len(path)


def test_temporal_state_copies_outlive_the_search():
    # Action 0 lasts 2 and sets fluent 0 at its end; action 1 needs it, and keeps needing it while
    # it runs, and sets fluent 1; action 2 clears fluent 0 (so that action 1 can fail halfway).
    actions = [((2, 2, False, False), [(True, 0, [], {}), (False, 0, [], {0: const(1)})]),
               ((1, 3, False, False), [(True, 0, [(0, 1)], {}, [(0, 1)]), (False, 0, [], {1: const(1)}, [], [(0, 1)])]),
               ((1, 1, False, False), [(True, 0, [(1, 0)], {0: const(0)}), (False, 0, [], {})])]
    ss = durative([0, 0, 0], actions, [(1, 1)])
    kept, read = [], []

    def successors(state):
        # What the successors tell but for instance numbers, which each call numbers anew: the
        # state's network, running actions and durative conditions make them.
        return [([(a.idx, pos) for a, pos, _ in s.path], s.g, [repr(s.get_value(f)) for f in range(3)],
                 sorted((a.idx, entry[0]) for a, entry in s.todo.items()))
                for s in ss.get_successor_states(state)]

    made, made_read = [], []

    def h(state):
        kept.append(state)
        read.append((reading(state), successors(state)))
        # Successors made inside the search, kept past it too.
        for s in ss.get_successor_states(state):
            made.append(s)
            made_read.append(reading(s))
        return 2 - state.get_value(0).int_constant - state.get_value(1).int_constant

    plan, _ = q.gbfs_search(ss, q.Heuristic.custom(h, False), timeout=30.0, weak_equality=True)
    assert plan is not None and replays(ss, plan)
    assert any(r[0][3] for r in read), "no copy had a running action"
    assert any(r[3] for r in made_read), "no successor had a running action"
    q.bfs_search(ss, timeout=30.0)
    gc.collect()
    assert [(reading(s), successors(s)) for s in kept] == read
    assert [reading(s) for s in made] == made_read


def test_states_kept_from_a_search_that_fails_outlive_it():
    """A search that its callable's exception or its timeout ends copies out what Python keeps."""
    ss, _ = line_task(wide=True)
    timeout = 2.0  # far more than twenty calls take on a busy machine
    for ending in ("raise", "timeout"):
        kept, read = [], []
        wrapped = keeping(kept, read, WIDE)

        def h(state):
            if len(kept) == 20 and ending == "raise":
                raise ValueError("enough")
            if len(kept) == 20:
                # Outlasts the timeout: the search fails at its next test of it.
                time.sleep(max(0.0, started + timeout + 0.05 - time.monotonic()))
            return wrapped.eval(state, ss)

        started = time.monotonic()
        with pytest.raises(ValueError if ending == "raise" else TimeoutError):
            q.astar_search(ss, q.Heuristic.custom(h, False), timeout=None if ending == "raise" else timeout)
        assert len(kept) >= 20
        try:
            q.bfs_search(toggles_task(), timeout=0.2)  # reuses what the failed search gave back
        except TimeoutError:
            pass
        gc.collect()
        assert [reading(s, WIDE) for s in kept] == read, ending


def test_states_handed_to_another_thread_during_a_search_outlive_it():
    """A thread that gets States from a search running on another thread reads them, makes
    successors of them and keeps all, while the search goes on and after it ended."""
    ss, _ = line_task(wide=True)
    handed, done = queue.Queue(), threading.Event()
    made, made_read, kept, kept_read = [], [], [], []

    def worker():
        while (state := handed.get()) is not None:
            kept.append(state)
            kept_read.append(reading(state, WIDE))
            for s in ss.get_successor_states(state):
                made.append(s)
                made_read.append(reading(s, WIDE))
            done.set()

    thread = threading.Thread(target=worker)
    thread.start()

    def h(state):
        if state.g % 3 == 0:
            done.clear()
            handed.put(state)
            done.wait()
        return distance(state)

    try:
        plan, _ = q.gbfs_search(ss, q.Heuristic.custom(h, False), timeout=30.0)
    finally:
        handed.put(None)
        thread.join()
    assert plan is not None and len(plan) == N_LINE
    assert len(made) > N_LINE
    q.bfs_search(switches_task(6)[0], timeout=30.0)
    gc.collect()
    assert [reading(s, WIDE) for s in kept] == kept_read
    assert [reading(s, WIDE) for s in made] == made_read


def wide_line(fluents, depth):
    """Fluent 0 walks 0 -> depth; step k also sets fluent 1 + k mod (fluents - 1)."""
    actions = [([(0, k)], {0: const(k + 1), 1 + k % (fluents - 1): const(k % 5 + 1)}) for k in range(depth)]
    return classical([0] * fluents, actions, [(0, depth)])


def test_states_kept_along_a_search_share_what_they_share():
    """States kept along one search cost what is their own, not their width times their depth:
    at 2,001 fluents and depth 300, a copy of its own would take some 75 KiB a State."""
    fluents, depth = 2001, 300
    ss = wide_line(fluents, depth)
    kept = []

    def h(state):
        kept.append(state)
        return depth - state.get_value(0).int_constant

    q.gbfs_search(ss, q.Heuristic.custom(lambda state: depth - state.get_value(0).int_constant, False))
    gc.collect()
    before = rss()
    for _ in range(4):
        plan, _ = q.gbfs_search(ss, q.Heuristic.custom(h, False), timeout=60.0)
        assert plan is not None and len(plan) == depth
    gc.collect()
    per_state = (rss() - before) / len(kept)
    deepest = max(kept, key=lambda s: s.g)
    assert len(deepest.path) == depth and deepest.get_value(1 + (depth - 1) % (fluents - 1)).int_constant == (depth - 1) % 5 + 1
    assert per_state < 16 * 1024, f"{per_state / 1024:.1f} KiB per kept State"


# ---------------------------------------------------------------- a search inside a heuristic


def test_a_search_nested_in_a_heuristic_works():
    ss, _ = line_task()
    inner_ss, inner_task = switches_task(3)
    hmax = q.Heuristic.hmax(**inner_task, internal_caching=False, cache_value_in_state=False,
                            inadmissible_numeric_heuristic_variant=False, disable_numeric_reasoning=False)
    calls = []
    inner_kept, inner_read = [], []

    def h(state):
        before = reading(state)
        k = len(calls)
        name = SEARCHES[k % len(SEARCHES)]
        plan, stats = run(name, inner_ss, hmax if k % 2 else keeping(inner_kept, inner_read), timeout=30.0)
        calls.append((name, plan is not None and len(plan) == 3 and replays(inner_ss, plan),
                      stats["goal_depth"] == "3"))
        if k < 3:
            # An inner search that ends by its timeout, inside the outer one.
            with pytest.raises(TimeoutError):
                q.bfs_search(toggles_task(), timeout=0.02)
        assert reading(state) == before
        return distance(state)

    plan, stats = q.astar_search(ss, q.Heuristic.custom(h, False), timeout=60.0)
    assert plan is not None and len(plan) == N_LINE and replays(ss, plan)
    assert stats["goal_depth"] == str(N_LINE)
    assert len(calls) >= len(SEARCHES)
    assert all(ok and depth for _, ok, depth in calls), [c for c in calls if not all(c[1:])]
    gc.collect()
    assert [reading(s) for s in inner_kept] == inner_read


def test_states_kept_across_nested_searches_outlive_them():
    """The outer search's State, its successors made inside an inner search's callable, and the
    inner search's own States, all kept: each reads the same once both searches ended."""
    ss, _ = line_task()
    inner_ss, _ = switches_task(3)
    kept, read = [], []

    def keep(state):
        kept.append(state)
        read.append(reading(state))

    def h(outer):
        keep(outer)

        def inner_h(state):
            keep(state)
            for s in ss.get_successor_states(outer):
                keep(s)
            return sum(1 for f in range(3) if state.get_value(f).int_constant == 0)

        q.gbfs_search(inner_ss, q.Heuristic.custom(inner_h, False), timeout=30.0)
        assert reading(outer) == read[kept.index(outer)]
        return distance(outer)

    plan, _ = q.astar_search(ss, q.Heuristic.custom(h, False), timeout=60.0)
    assert plan is not None and len(plan) == N_LINE
    try:
        q.bfs_search(toggles_task(), timeout=0.2)
    except TimeoutError:
        pass
    gc.collect()
    assert [reading(s) for s in kept] == read


# ---------------------------------------------------------------- fork


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_fork_after_a_search_works():
    ss, _ = line_task()
    alone = thread_count() == 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for name in ("bfs_search", "astar_search"):
            try:
                q.bfs_search(toggles_task(), timeout=0.2)
            except TimeoutError:
                pass
            run(name, ss, keeping([], []))
            pid = os.fork()
            if pid == 0:
                try:
                    plan, stats = run(name, ss, keeping([], []), timeout=30.0)
                    ok = plan is not None and len(plan) == N_LINE and replays(ss, plan)
                    os._exit(0 if ok else 1)
                finally:
                    os._exit(2)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, name
    # The interpreter warns of a fork in a process with threads: none where the test had none.
    if alone:
        assert not [w for w in caught if "fork" in str(w.message)], [str(w.message) for w in caught]


# ---------------------------------------------------------------- memory given back


PAGE = resource.getpagesize()
MIB = 1 << 20


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def counters_task(n=6):
    """n counters that count up and down, the goal far away: the informed searches grow without
    end, over states with numbers."""
    def dec(f):
        return [q.make_fluent_node(f), q.make_int_constant_node(1), q.make_operator_node("-", [0, 1])]

    actions = [a for f in range(n) for a in (([], {f: increment(f)}), ([], {f: dec(f)}))]
    goal = conjunction([(0, 10 ** 9)])
    events = classical_events(actions)
    ss = q.SearchSpace([None] * len(actions), events, [q.Action(i) for i in range(len(actions))], None, None, None,
                       initial_state=[q.make_int_constant_node(0)] * n, goal=goal)
    hadd = q.Heuristic.hadd(**description(events, n, goal), internal_caching=False, cache_value_in_state=False,
                            inadmissible_numeric_heuristic_variant=False)
    return ss, hadd


def deep_toggles_task(depth):
    """Three switches that toggle, each toggle counted: breadth-first search, a tree search here,
    expands every state above `depth` (3^depth / 2 of them) before its goal, the count at `depth`."""
    toggles = [a for f in range(3)
               for a in (([(f, 0)], {f: const(1), 3: increment(3)}), ([(f, 1)], {f: const(0), 3: increment(3)}))]
    return classical([0, 0, 0, 0], toggles, [(3, depth)])


class Grown(Exception):
    """Ends a search once the process grew by what the test needs."""


def until_grown(ss, h, bytes_):
    """A heuristic written in Python that returns `h`'s value and raises `Grown` once the process
    holds `bytes_` more than when it was made: the search ends by what it made, not by a clock."""
    start, calls = rss(), [0]

    def heuristic(state):
        calls[0] += 1
        if calls[0] % 1024 == 0 and rss() - start > bytes_:
            raise Grown
        return h.eval(state, ss)
    return q.Heuristic.custom(heuristic, False)


# bfs keeps packed states, gbfs value codes and a duplicate table, multi-queue search whole states.
# Each search ends by its work: breadth-first search at its goal (some 570 MiB in), the others
# when their heuristic raises at 256 MiB.
@pytest.mark.parametrize("name", ["bfs_search", "gbfs_search", "multiqueue_search"])
def test_a_search_gives_its_memory_back(name, on_record):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer build takes its blocks from malloc, which holds freed ones in its quarantine")
    if name == "bfs_search":
        def search():
            plan, _ = run(name, deep_toggles_task(13), None)
            assert len(plan) == 13
        run(name, deep_toggles_task(6), None)  # what a first search sets up for good
    else:
        ss, hadd = counters_task()

        def search():
            with pytest.raises(Grown):
                run(name, ss, until_grown(ss, hadd, 256 * MIB))
        with pytest.raises(Grown):
            run(name, ss, until_grown(ss, hadd, -1))  # raised at its first test: a short search
    gc.collect()
    before = rss()
    samples = []
    on_record(lambda: samples.append(rss()))
    search()
    gc.collect()
    after = rss()
    grown = max(samples) - before
    assert grown > 200 * MIB, f"the search grew by {grown / MIB:.0f} MiB only: no test of the memory"
    held = after - before
    assert held <= 64 * MIB + 0.05 * grown, f"held {held / MIB:.0f} MiB of {grown / MIB:.0f} MiB"


def mapping_count():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


# Searches that each keep something made inside them (a State handed to the heuristic, a
# SearchSpace and an expression made in it): the process's mappings do not grow with their
# number, nor does its memory beyond what is kept.
def test_many_searches_that_each_keep_an_object_add_no_mapping():
    ss, desc = switches_task(2)
    kept = []

    def keeping_heuristic(state):
        if not kept or kept[-1] is not state:
            kept.append(state)
            kept.append(switches_task(1)[0])
            kept.append(q.make_int_constant_node(len(kept)))
        return 0

    h = q.Heuristic.custom(keeping_heuristic, False)
    for _ in range(200):  # what the first searches set up for good
        q.gbfs_search(ss, h)
    gc.collect()
    before = mapping_count()
    for _ in range(3000):
        q.gbfs_search(ss, h)
    assert mapping_count() - before <= 30, f"{mapping_count() - before} mappings added by 3000 searches"
    assert all(state.path == [] or len(state.path) <= 2 for state in kept[::3])


# Once the process is warm, a small search takes nothing new from the system: no page it has to
# fault in (a fresh mapping, or memory given back and taken again). The memory-bounded searches
# are the exception by design: each maps its Bloom filter's bits and its open list's room whole
# when it starts and unmaps them when it returns.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer build takes every block from malloc")
@pytest.mark.parametrize("name", [name for name in SEARCHES if not name.endswith("_memory_bounded")])
def test_warm_small_searches_fault_in_no_memory(name):
    ss, _ = switches_task(2)
    h = q.Heuristic.custom(lambda state: 0, False)
    for _ in range(50):
        run(name, ss, h)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(200):
        run(name, ss, h)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    assert faults < 50, f"{faults} page faults in 200 warm searches"
