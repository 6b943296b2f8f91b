"""How late a search that its timeout ends returns, and the memory it holds after the return.

    PYTHONPATH=build/python .venv/bin/python bench/late_return.py [--timeout 2] [--mode alone|sequence|both]
        [--only SUBSTRING] [--csv FILE] [--repeat N]

Every search runs on every kind of task below with the given timeout; each kind is sized so that
every search runs into its timeout:

- classical-packed: gripper prob10 of ../shared/tasks/classical in its natural grounding
  (bench/sas_task.py), which the searches read as value codes. Its goal is the task's own plus the
  left gripper holding ball1: no state reaches it (a carried ball is in no room), while the
  relaxation does, so the heuristics stay finite and every search runs until its timeout.
- classical-number: the same task with one more fluent, an integer that nothing reads or writes.
  A number among the initial values keeps the task on the general path.
- classical-or: the same task with its goal written `goal or false`, which is no conjunction of
  facts: the general path for the searches and for the heuristics.
- numeric: n integer counters, each with an increment and a decrement, goal
  c0 + 1 <= c1, c1 + 1 <= c2, ... (hff guides poorly there).
- temporal, temporal-weak: trucks carry packages over a road map with durative drive, load and
  unload actions (10 places, 4 trucks, 36 packages: 2,984 durative actions), without and with
  `weak_equality` (the searches that take it).
- classical-callable: greedy search on classical-packed with a heuristic written in Python
  (`Heuristic.custom`, the number of goal facts not yet true).
- The per-state cache, "<task>/<factory>/cache" and its reference "<task>/<factory>": every
  informed search with one factory (hff, hadd, hmax, hmax_explicit, custom) on classical-packed,
  numeric and temporal, with `cache_value_in_state` on and off; multi-queue search takes the
  factory's heuristic twice (weights 1 and 0.5), so the second queue finds the first one's values.
  The custom heuristic counts the goal facts not yet true (the goal conjuncts not yet holding on
  numeric). `--cache` runs these kinds alone, `--cache-too` after the others.

Greedy-like searches take hff, the A*-like ones hmax (as bench/race.py does); weighted A* uses the
weight 0.75, and multi-queue search greedy hff beside A* hmax.

Per (search, kind of task) the table gives:
- "call ms": the wall time of the search call; "late ms": that time minus the timeout, for a
  call that raised TimeoutError; the bound on it is 20 ms + 60 ms per GiB the search added at its
  peak ("late ok").
- "before MiB": the process's resident memory just before the call; "added at peak MiB": its
  high-water mark during the call less that (the mark is reset before the call through
  /proc/self/clear_refs; where the system refuses, a sampler process reads the resident size every
  millisecond instead, and the header says so); "held after MiB": the resident memory right after
  the call returned less the memory before. The bound on what is held is 64 MiB + 5 % of what was
  added at the peak ("held ok").

Two modes: "alone" runs each measurement in a fresh process; "sequence" runs all the searches of
a kind one after the other in one process (a fresh one per kind), each measured the same way.
Everything a run needs (the task grounded, the heuristics made) is built before its first timed
call, so only the search is timed. The process memory is read from /proc by this harness only.
For the cache kinds the worker also reads the searches' progress records (one every 10,000
expansions; hill-climbing writes none but its improvement lines), notes the resident size at each
and carries the last count on to the end of the call at the rate of the last two records; a
second table sets memory per expansion with the cache against without it (see
`show_cache_table`). Runs of fewer than 10,000 expansions have no count: give them a longer
timeout.
Breadth- and depth-first search on the numeric task grow by about a GiB a second: mind the timeout.
"""
import argparse
import csv
import gc
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

GRIPPER = "gripper/prob10.sas"
COUNTERS = 16
PLACES, TRUCKS, PACKAGES, EXTRA_ROADS = 10, 4, 36, 4
WEIGHT = 0.75
FLAGS = {"internal_caching": False, "cache_value_in_state": False, "inadmissible_numeric_heuristic_variant": False}

SEARCHES = ["bfs_search", "dfs_search", "ehc_search", "gbfs_search", "astar_search", "wastar_search",
            "gbfs_search_memory_bounded", "astar_search_memory_bounded", "wastar_search_memory_bounded",
            "multiqueue_search"]
TAKES_WEAK_EQUALITY = SEARCHES[2:]
KINDS = ["classical-packed", "classical-number", "classical-or", "numeric", "temporal", "temporal-weak",
         "classical-callable"]
INFORMED = SEARCHES[2:]
CACHE_TASKS = ["classical-packed", "numeric", "temporal"]
FACTORIES = ["hff", "hadd", "hmax", "hmax_explicit", "custom"]
CACHE_KINDS = [f"{task}/{factory}{suffix}" for task in CACHE_TASKS for factory in FACTORIES
               for suffix in ("", "/cache")]

MIB = 1024 * 1024


# ---------------------------------------------------------------- the tasks (in a worker process)


def conjunction(q, tests):
    """The node list of `fluent == value and ...` over (fluent, value node) pairs."""
    nodes, roots = [], []
    for fluent, value in tests:
        nodes += [q.make_fluent_node(fluent), value]
        nodes.append(q.make_operator_node("==", [len(nodes) - 2, len(nodes) - 1]))
        roots.append(len(nodes) - 1)
    if len(roots) > 1:
        nodes.append(q.make_operator_node("and", roots))
    return nodes


def gripper(q, variant):
    """The classical task and its heuristics' description: packed, with a number, or with `or`."""
    from sas_task import TASKS_DIR, ground, read_sas

    task = read_sas(TASKS_DIR / GRIPPER)
    left = task.names.index("var1")
    task.goal = task.goal + [(left, task.variables[left].index("Atom carry(ball1, left)"))]
    ss, description = ground(task, q)
    if variant == "packed":
        return ss, description, task
    actions, events, goal = description["actions"], description["events"], description["goals"]
    initial = [q.make_object_node(task.variables[v][x]) for v, x in enumerate(task.init)]
    fluent_types = list(description["fluent_types"])
    if variant == "number":
        initial.append(q.make_int_constant_node(0))
        fluent_types.append("int")
    else:
        goal = goal + [q.make_bool_constant_node(False), q.make_operator_node("or", [len(goal) - 1, len(goal)])]
    ss = q.SearchSpace([None] * len(actions), events, actions, None, None, None, initial_state=initial, goal=goal)
    return ss, dict(description, fluent_types=fluent_types, goals=goal), task


def counters(q, n):
    """n integer counters from 0, each raised or lowered by 1 within 0..n; goal c0 < c1 < ... ."""
    F, I = q.make_fluent_node, q.make_int_constant_node

    def op(kind, *positions):
        return q.make_operator_node(kind, list(positions))

    steps = []
    for c in range(n):
        steps.append(([F(c), I(1), op("+", 0, 1), I(n), op("<=", 2, 3)], [F(c), I(1), op("+", 0, 1)]))
        steps.append(([I(1), F(c), op("<=", 0, 1)], [F(c), I(1), op("-", 0, 1)]))
    actions = [q.Action(i) for i in range(len(steps))]
    events = {a: [(q.Timing(True, 0), q.Event(a, 0, pre, [], [], [q.Effect(i // 2, value)]))]
              for i, (a, (pre, value)) in enumerate(zip(actions, steps))}
    goal, roots = [], []
    for c in range(n - 1):
        at = len(goal)
        goal += [F(c), I(1), op("+", at, at + 1), F(c + 1), op("<=", at + 2, at + 3)]
        roots.append(len(goal) - 1)
    goal.append(op("and", *roots))
    ss = q.SearchSpace([None] * len(actions), events, actions, None, None, None,
                       initial_state=[I(0)] * n, goal=goal)
    return ss, {"actions": actions, "fluent_types": ["int"] * n, "objects": {}, "events": events, "goals": goal}


def delivery(q, seed=1):
    """Trucks carry packages over a connected road map. drive(t, a, b) takes the truck off the map
    at its start and puts it at b at its end; load and unload move a package at their start, and
    the truck must stay where it is until they end."""
    rng = random.Random(seed)
    places = [f"p{i}" for i in range(PLACES)]
    trucks = [f"t{k}" for k in range(TRUCKS)]
    edges = {(i, rng.randrange(i)) for i in range(1, PLACES)}
    while len(edges) < PLACES - 1 + EXTRA_ROADS:
        a, b = rng.sample(range(PLACES), 2)
        if (a, b) not in edges and (b, a) not in edges:
            edges.add((a, b))
    roads = sorted({(a, b) for a, b in edges} | {(b, a) for a, b in edges})
    length = {road: rng.randint(2, 6) for road in roads}
    obj, const = q.make_object_node, q.make_int_constant_node
    truck = list(range(TRUCKS))                           # fluent: the truck's place, or "road"
    package = [TRUCKS + i for i in range(PACKAGES)]       # fluent: the package's place, or its truck
    at_start, at_end = q.Timing(True, 0), q.Timing(False, 0)
    true = [q.make_bool_constant_node(True)]
    durations, events, actions = [], {}, []

    def action(duration, start, end):
        a = q.Action(len(actions))
        actions.append(a)
        durations.append(([const(duration)], [const(duration)], False, False))
        events[a] = [(at_start, q.Event(a, 0, *start)), (at_end, q.Event(a, 1, *end))]

    for k in truck:
        for a, b in roads:
            action(length[(a, b)],
                   (conjunction(q, [(k, obj(places[a]))]), [], [], [q.Effect(k, [obj("road")])]),
                   (true, [], [], [q.Effect(k, [obj(places[b])])]))
        for p in package:
            for x, place in enumerate(places):
                stays = conjunction(q, [(k, obj(place))])  # one list, opened at the start and closed at the end
                action(1, (conjunction(q, [(k, obj(place)), (p, obj(place))]), [stays], [],
                           [q.Effect(p, [obj(trucks[k])])]),
                       (true, [], [stays], []))
                stays = conjunction(q, [(k, obj(place))])
                action(1, (conjunction(q, [(k, obj(place)), (p, obj(trucks[k]))]), [stays], [],
                           [q.Effect(p, [obj(place)])]),
                       (true, [], [stays], []))
    initial = [obj(places[rng.randrange(PLACES)]) for _ in truck]
    origin = [rng.randrange(PLACES) for _ in package]
    initial += [obj(places[x]) for x in origin]
    goal = conjunction(q, [(p, obj(places[(x + rng.randrange(1, PLACES)) % PLACES])) for p, x in zip(package, origin)])
    ss = q.SearchSpace(durations, events, actions, None, None, None, initial_state=initial, goal=goal)
    description = {"actions": actions, "fluent_types": ["truck_place"] * TRUCKS + ["package_place"] * PACKAGES,
                   "objects": {"truck_place": places + ["road"], "package_place": places + trucks},
                   "events": events, "goals": goal}
    return ss, description


def goal_counter(q, kind, description, task):
    """A callable heuristic for the task of `kind`: the goal facts (numeric: goal conjuncts) not yet true."""
    if kind == "numeric":
        def unordered_counters(state):
            values = [state.get_value(c).int_constant for c in range(COUNTERS)]
            return sum(a + 1 > b for a, b in zip(values, values[1:]))
        return unordered_counters
    if task is not None:
        facts = [(v, task.variables[v][x]) for v, x in task.goal]
    else:  # the delivery task: its goal is `package == place and ...` over fluent, object pairs
        goal = description["goals"]
        facts = [(goal[i].fluent, goal[i + 1].object) for i in range(0, len(goal) - 1, 3)]

    def goal_facts_missing(state):
        return sum(state.get_value(v).object != name for v, name in facts)
    return goal_facts_missing


def prepare_cache(kind):
    """The runs of a cache kind: every informed search with one factory, the cache on or off."""
    import quendral as q

    task_kind, factory, *cached = kind.split("/")
    task = None
    if task_kind == "classical-packed":
        ss, description, task = gripper(q, "packed")
    elif task_kind == "numeric":
        ss, description = counters(q, COUNTERS)
    else:
        ss, description = delivery(q)
    flags = dict(FLAGS, cache_value_in_state=bool(cached))
    if factory == "custom":
        h = q.Heuristic.custom(goal_counter(q, task_kind, description, task), bool(cached))
    elif factory == "hmax_explicit":
        h = q.Heuristic.hmax_explicit(**description, **flags)
    else:
        h = getattr(q.Heuristic, factory)(**description, **flags)
    runs = {
        "ehc_search": lambda t: q.ehc_search(ss, h, t),
        "gbfs_search": lambda t: q.gbfs_search(ss, h, t),
        "astar_search": lambda t: q.astar_search(ss, h, t),
        "wastar_search": lambda t: q.wastar_search(ss, h, WEIGHT, t),
        "gbfs_search_memory_bounded": lambda t: q.gbfs_search_memory_bounded(ss, h, t),
        "astar_search_memory_bounded": lambda t: q.astar_search_memory_bounded(ss, h, t),
        "wastar_search_memory_bounded": lambda t: q.wastar_search_memory_bounded(ss, h, WEIGHT, t),
        "multiqueue_search": lambda t: q.multiqueue_search(ss, [(h, 1.0), (h, 0.5)], t),
    }
    return list(runs.items())


class ExpansionCounter:
    """The expansion counts the searches' log records show (progress and improvement lines), with
    the time each was written; `estimate` carries the last one on to the end of the call at the
    rate seen so far (none without a record)."""

    def __init__(self):
        import logging
        import re

        self.seen = []
        self.resident = {}  # expansions at a progress line -> resident KiB then
        pattern = re.compile(r"expanded=(\d+)")
        counter = self

        class Handler(logging.Handler):
            def emit(self, record):
                found = pattern.search(record.getMessage())
                if found:
                    counter.seen.append((time.perf_counter(), int(found.group(1))))
                    if record.getMessage().count("open="):  # a progress line: the resident size now
                        counter.resident[int(found.group(1))] = status_kib("VmRSS")

        for name in ("quendral_base.search", "quendral_base.multiqueue"):
            logger = logging.getLogger(name)
            logger.setLevel(logging.DEBUG)
            logger.addHandler(Handler())
            logger.propagate = False

    def estimate(self, start, end):
        if not self.seen:
            return None
        (t0, n0), (t1, n1) = ((start, 0), self.seen[-1]) if len(self.seen) == 1 else self.seen[-2:]
        rate = (n1 - n0) / (t1 - t0) if t1 > t0 else 0.0
        return round(n1 + rate * max(end - t1, 0.0))


def prepare(kind):
    """The kind's runs: (search label, function of the timeout), everything built beforehand."""
    import quendral as q

    if kind in CACHE_KINDS:
        return prepare_cache(kind)
    if kind.startswith("classical"):
        variant = {"classical-number": "number", "classical-or": "or"}.get(kind, "packed")
        ss, description, task = gripper(q, variant)
    elif kind == "numeric":
        ss, description = counters(q, COUNTERS)
    else:
        ss, description = delivery(q)
    hff = q.Heuristic.hff(**description, **FLAGS)
    hmax = q.Heuristic.hmax(**description, **FLAGS)

    if kind == "classical-callable":
        facts = [(v, task.variables[v][x]) for v, x in task.goal]

        def goal_facts_missing(state):
            return sum(state.get_value(v).object != name for v, name in facts)

        custom = q.Heuristic.custom(goal_facts_missing, False)
        return [("gbfs_search", lambda t: q.gbfs_search(ss, custom, t))]

    weak = {"weak_equality": True} if kind == "temporal-weak" else {}
    runs = {
        "bfs_search": lambda t: q.bfs_search(ss, t),
        "dfs_search": lambda t: q.dfs_search(ss, t),
        "ehc_search": lambda t: q.ehc_search(ss, hff, t, **weak),
        "gbfs_search": lambda t: q.gbfs_search(ss, hff, t, **weak),
        "astar_search": lambda t: q.astar_search(ss, hmax, t, **weak),
        "wastar_search": lambda t: q.wastar_search(ss, hff, WEIGHT, t, **weak),
        "gbfs_search_memory_bounded": lambda t: q.gbfs_search_memory_bounded(ss, hff, t, **weak),
        "astar_search_memory_bounded": lambda t: q.astar_search_memory_bounded(ss, hmax, t, **weak),
        "wastar_search_memory_bounded": lambda t: q.wastar_search_memory_bounded(ss, hff, WEIGHT, t, **weak),
        "multiqueue_search": lambda t: q.multiqueue_search(ss, [(hff, 1.0), (hmax, 0.5)], t, **weak),
    }
    labels = TAKES_WEAK_EQUALITY if weak else SEARCHES
    return [(label, runs[label]) for label in labels]


def labels_of(kind):
    if kind in CACHE_KINDS:
        return INFORMED
    if kind == "classical-callable":
        return ["gbfs_search"]
    return TAKES_WEAK_EQUALITY if kind == "temporal-weak" else SEARCHES


# ---------------------------------------------------------------- memory of this process


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def reset_peak():
    """Resets the high-water mark to the present resident size; False where that is refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


SAMPLER = """
import select, sys
path, peak = sys.argv[1], 0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0.001)[0]:
    try:
        with open(path) as f:
            peak = max(peak, int(f.read().split()[1]) * int(sys.argv[2]))
    except OSError:
        break
print(peak // 1024, flush=True)
"""


class Sampler:
    """The peak resident size of this process as another process reads it every millisecond."""

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, "-c", SAMPLER, f"/proc/{os.getpid()}/statm",
                                         str(os.sysconf("SC_PAGE_SIZE"))],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()
        return self

    def __exit__(self, *exc):
        out, _ = self.process.communicate("stop\n")
        self.peak_kib = int(out.split()[-1])


# ---------------------------------------------------------------- one measurement (a worker process)


def measure(kind, label, search, timeout, counter=None):
    gc.collect()
    if counter:
        counter.seen = []
        counter.resident = {}
    resettable = reset_peak()
    sampler = None if resettable else Sampler().__enter__()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    try:
        plan, _ = search(timeout)
        outcome = "no plan" if plan is None else f"plan of {len(plan)}"
    except TimeoutError:
        outcome = "timeout"
    except Exception as e:  # reported in the table: the run is not measured against the bounds
        outcome = f"{type(e).__name__}: {e}"
    end = time.perf_counter()
    seconds = end - start
    after = status_kib("VmRSS")
    if sampler:
        sampler.__exit__(None, None, None)
        peak = max(sampler.peak_kib, before, after)
    else:
        peak = status_kib("VmHWM")
    return {"kind": kind, "search": label, "outcome": outcome, "timeout": timeout, "call_ms": seconds * 1000,
            "before_kib": before, "peak_kib": peak, "after_kib": after, "peak_by": "mark" if resettable else "sampled",
            "expanded": counter.estimate(start, end) if counter else None,
            "resident_at": {str(n): kib - before for n, kib in counter.resident.items()} if counter else {}}


def worker(kind, labels, timeout):
    counter = ExpansionCounter() if kind in CACHE_KINDS else None
    runs = dict(prepare(kind))
    for label in labels:
        print(json.dumps(measure(kind, label, runs[label], timeout, counter)), flush=True)


# ---------------------------------------------------------------- the table


COLUMNS = ["mode", "kind", "search", "outcome", "call ms", "late ms", "late bound ms", "late ok", "before MiB",
           "added at peak MiB", "held after MiB", "held bound MiB", "held ok", "peak by"]
WIDTHS = [8, 18, 28, 10, 8, 8, 13, 7, 10, 17, 14, 14, 7, 7]
CACHE_COLUMNS = ["mode", "task/factory", "search", "expanded", "KiB/1k exp", "cached expanded",
                 "cached KiB/1k exp", "ratio", "basis", "ratio ok"]
CACHE_WIDTHS = [8, 24, 28, 10, 15, 16, 22, 6, 7, 8]


def row_of(mode, m):
    added = max(m["peak_kib"] - m["before_kib"], 0) / 1024
    held = (m["after_kib"] - m["before_kib"]) / 1024
    late = late_bound = late_ok = None
    if m["outcome"] == "timeout":
        late = m["call_ms"] - m["timeout"] * 1000
        late_bound = 20 + 60 * added / 1024
        late_ok = "pass" if late <= late_bound else "fail"
    held_bound = 64 + 0.05 * added
    return [mode, m["kind"], m["search"], m["outcome"], m["call_ms"], late, late_bound, late_ok,
            m["before_kib"] / 1024, added, held, held_bound, "pass" if held <= held_bound else "fail", m["peak_by"]]


def show(row, widths=WIDTHS):
    cells = []
    for value, width in zip(row, widths):
        text = "-" if value is None else f"{value:.1f}" if isinstance(value, float) else str(value)
        cells.append(text.rjust(width) if isinstance(value, float) else text.ljust(width))
    return " ".join(cells).rstrip()


def per_kilo_expansion(expanded, added_mib):
    return None if not expanded else added_mib * 1024 / expanded * 1000


def show_cache_table(expansions):
    """Memory per expansion with the cache against without it (bound: 1.1 times). The searches
    expand the same states in the same order with and without the cache, so where both runs wrote
    progress lines the resident memory added at the last expansion count both reached is compared
    ("basis" at N); else the peaks per estimated expansion ("per exp"), else the peaks ("peak": a
    search that the cache makes faster, as multi-queue search with one name twice, reaches more
    states in the same time)."""
    pairs = [(key, expansions.get((key[0], key[1] + "/cache", key[2]))) for key in expansions
             if key[1] in CACHE_KINDS and not key[1].endswith("/cache")]
    pairs = [(key, cached) for key, cached in pairs if cached]
    if not pairs:
        return
    print("memory per expansion, the cache on against off (bound: ratio at most 1.1)")
    print(show(CACHE_COLUMNS, CACHE_WIDTHS))
    passed = 0
    for (mode, kind, label), (cached_expanded, cached_added, cached_at) in pairs:
        expanded, added, at = expansions[(mode, kind, label)]
        plain, cached = per_kilo_expansion(expanded, added), per_kilo_expansion(cached_expanded, cached_added)
        common = sorted(set(at) & set(cached_at), key=int)
        if common and max(at[common[-1]], cached_at[common[-1]]) >= 8 * 1024:
            n = common[-1]
            basis, ratio = f"at {int(n) // 1000}k", cached_at[n] / at[n] if at[n] > 0 else None
            expanded, cached_expanded = int(n), int(n)
            plain, cached = per_kilo_expansion(int(n), at[n] / 1024), per_kilo_expansion(int(n), cached_at[n] / 1024)
        elif plain and cached:
            basis, ratio = "per exp", cached / plain
        else:
            basis, ratio = "peak", cached_added / added if added else None
        # Below a few MiB the resident size is noise: no ratio is taken.
        if basis == "peak" and max(added, cached_added) < 8:
            ratio = None
        ok = "-" if ratio is None else "pass" if ratio <= 1.1 else "fail"
        passed += ok != "fail"
        shown = None if ratio is None else f"{ratio:.2f}"
        print(show([mode, kind, label, expanded, plain, cached_expanded, cached, shown, basis, ok], CACHE_WIDTHS),
              flush=True)
    print(f"{len(pairs)} pairs; ratio ok (or below 8 MiB): {passed}/{len(pairs)}")


def run_worker(kind, labels, timeout):
    """Measurements of `labels` on `kind`, one after the other in one fresh process."""
    command = [sys.executable, __file__, "--worker", kind, *labels, "--timeout", str(timeout)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=len(labels) * (timeout * 5 + 60) + 60)
    except subprocess.TimeoutExpired:
        print(f"{kind} {' '.join(labels)}: the worker did not end in time", file=sys.stderr)
        return []
    measured = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0:
        print(f"{kind} {' '.join(labels)}: the worker failed ({done.returncode}):\n{done.stderr[-2000:]}",
              file=sys.stderr)
    return measured


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=2.0, help="seconds per search (default 2)")
    parser.add_argument("--mode", choices=["alone", "sequence", "both"], default="both")
    parser.add_argument("--only", help="measure only the rows whose 'kind search' contains this text")
    parser.add_argument("--csv", help="also write the table to this CSV file")
    parser.add_argument("--repeat", type=int, default=1,
                        help="run each measurement this many times and show the one of median call time "
                             "(a loaded machine delays a run now and then by tens of milliseconds)")
    parser.add_argument("--cache", action="store_true",
                        help="measure only the kinds of the per-state cache (every factory, cache on and off)")
    parser.add_argument("--cache-too", action="store_true", help="measure the kinds of the per-state cache as well")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.worker:
        worker(options.worker[0], options.worker[1:], options.timeout)
        return

    kinds = CACHE_KINDS if options.cache else KINDS + CACHE_KINDS if options.cache_too else KINDS
    plan = [(kind, [label for label in labels_of(kind) if not options.only or options.only in f"{kind} {label}"])
            for kind in kinds]
    plan = [(kind, labels) for kind, labels in plan if labels]
    modes = ["alone", "sequence"] if options.mode == "both" else [options.mode]
    import quendral

    print(f"late return and memory held: timeout {options.timeout:g} s, module {quendral.__file__}")
    print("peak: the high-water mark, reset before each call" if reset_peak() else
          "peak: the resident size sampled every millisecond (this system refuses to reset the high-water mark)")
    print(show(COLUMNS))
    rows = []
    expansions = {}  # (mode, kind, search) -> (expansions or None, MiB added at the peak)
    for mode in modes:
        for kind, labels in plan:
            batches = [[label] for label in labels] if mode == "alone" else [labels]
            for batch in batches:
                runs = [run_worker(kind, batch, options.timeout) for _ in range(max(options.repeat, 1))]
                for label in batch:
                    tries = sorted((m for measured in runs for m in measured if m["search"] == label),
                                   key=lambda m: m["call_ms"])
                    if tries:
                        chosen = tries[(len(tries) - 1) // 2]
                        rows.append(row_of(mode, chosen))
                        expansions[(mode, kind, label)] = (chosen["expanded"], rows[-1][9], chosen["resident_at"])
                        print(show(rows[-1]), flush=True)
    timed_out = [r for r in rows if r[3] == "timeout"]
    print(f"{len(rows)} rows, {len(timed_out)} timed out; late ok: "
          f"{sum(r[7] == 'pass' for r in timed_out)}/{len(timed_out)}, held ok: "
          f"{sum(r[12] == 'pass' for r in rows)}/{len(rows)}")
    # What a process keeps over a sequence: the memory before its first search and after its last.
    for kind, _ in plan:
        measured = [r for r in rows if r[0] == "sequence" and r[1] == kind]
        if measured:
            print(f"sequence {kind}: {measured[0][8]:.1f} MiB before the first search, "
                  f"{measured[-1][8] + measured[-1][10]:.1f} MiB after the last")
    show_cache_table(expansions)
    if options.csv:
        with open(options.csv, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(COLUMNS)
            writer.writerows(rows)
        print(f"written: {options.csv}")


if __name__ == "__main__":
    main()
