"""Searches under the limits planners are run with: a limit of address space (RLIMIT_AS, as
`ulimit -v` or `resource.setrlimit` set it), met as MemoryError by a caller who goes on, and
memory locked into the process (`mlockall`).

    PYTHONPATH=build/python .venv/bin/python bench/memory_limits.py [--limit 256] [--timeout 5]
        [--drift 20] [--only SUBSTRING] [--mode rlimit|drift|heuristic|kept|numbers|threads|mlock|all]

The tasks and searches are bench/late_return.py's (classical-packed, numeric, temporal; greedy-like
searches with hff, A*-like ones with hmax), each search also with a heuristic written in Python
that counts the goal facts not yet true and keeps every 50th State it gets ("keeping"). Each kind
of task runs in a fresh process, its searches one after the other, as a caller that catches
MemoryError and goes on would run them.

Modes:
- "rlimit": the limit is set to the process's address space (VmSize) plus `--limit` MiB once
  the kind's runs are built. Per search: its outcome and wall time; the address space after it,
  less before it, with the States kept still held ("+VmSize") and once they went ("+VmSize
  dropped"); the largest block Python can allocate under the limit before and after it (to 4 MiB).
  Bounds: at most 64 MiB more address space, at most 64 MiB less to allocate, after the search
  and before it against before the kind's first search ("ok").
- "drift": `--drift` greedy searches in a row under a limit of `--limit` / 4 MiB, each ending in
  MemoryError, with a heuristic written in Python that counts its calls and returns hff's value:
  how many calls each search made, the least of them against the first (bound: 95 %), and the
  address space after the last less before the first (bound: 64 MiB).
- "heuristic": a heuristic dropped after a limit. Per engine heuristic and kind, a search with
  it meets the limit (no timeout): VmSize and the largest allocation before it, after it while the
  heuristic lives (what the heuristic keeps: the facts it interned, its value cache) and once it
  is dropped. Bounds: after the drop at most 64 MiB more address space and 64 MiB less to allocate.
- "kept": a greedy search whose heuristic written in Python keeps every State it gets, ended by
  the heuristic's raise after 100,000 and 500,000 calls without a limit, and after 300,000 calls
  under limits of the address space that run added plus 30, 60 and 90 MiB: how long after the
  raise the search returned, the address space it added (VmPeak), and whether a sample of the
  States (every 997th) reads afterwards as it did when it was handed over. Bounds: the return
  within 20 ms + 60 ms per GiB added of the raise; under a limit within twice the return without
  it + 50 ms; every State of the sample reads as it did.
- "numbers": exact numbers that outgrow a limit of `--limit` / 4 MiB (x := x * x from 3 and from 1/3,
  and the walk of x := x * x / 3 + 1/7 from 1/2), walked with get_successor_state and searched:
  each must end in MemoryError, then the bounds of "rlimit".
- "threads": a thread made before a limit of `--limit` / 4 MiB makes its first call into the engine
  (a walk step, a breadth-first and a greedy search) while it holds all that malloc can give: it
  must get MemoryError, the same call must work once it lets go, then the bounds of "rlimit".
- "mlock": the process locks its memory (MCL_CURRENT | MCL_FUTURE: every page mapped is resident,
  none goes back in place) and runs each search for 1 s without a limit: the resident size after
  it less before it (bound: 64 MiB).

Each row says what of its bounds broke ("FAIL: ..."). A worker process that dies (a signal, an
exit code other than 0) or outlives an hour is a failed row of its own, with how it ended and the
end of its error output. The script exits with 1 when any row is out of bounds, with 2 when no
row ran (--only matching nothing, say), else with 0.

A new kind of rows is a worker function that yields a `Row` per measurement, with `value` and
`bound` calls (`memory_after` adds the bounds that hold after any search under a limit), and a
`register` line: its --mode name, its title, the arguments of each worker process, the worker.
"""
import argparse
import gc
import json
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import late_return as lr  # noqa: E402 - the tasks and searches of the late-return benchmark
from process_memory import MIB, first_call_with_malloc_exhausted, largest_allocation, status  # noqa: E402

KINDS = ["classical-packed", "numeric", "temporal"]
KEEP_EVERY = 50


def task_of(q, kind):
    """The late-return benchmark's task of `kind`: its space, its description and (classical) the task."""
    if kind.startswith("classical"):
        return lr.gripper(q, "packed")
    if kind == "numeric":
        return (*lr.counters(q, lr.COUNTERS), None)
    return (*lr.delivery(q), None)


def keeping_runs(kind):
    """The informed searches of `kind` with a Python heuristic that keeps every 50th State; each
    run returns its heuristic's kept list through `kept`."""
    import quendral as q

    ss, description, task = task_of(q, kind)
    count = lr.goal_counter(q, kind, description, task)
    kept = []

    def keeping(state):
        keeping.calls += 1
        if keeping.calls % KEEP_EVERY == 0:
            kept.append(state)
        return count(state)
    keeping.calls = 0
    h = q.Heuristic.custom(keeping, False)
    runs = {
        "ehc_search": lambda t: q.ehc_search(ss, h, t),
        "gbfs_search": lambda t: q.gbfs_search(ss, h, t),
        "astar_search": lambda t: q.astar_search(ss, h, t),
        "wastar_search": lambda t: q.wastar_search(ss, h, lr.WEIGHT, t),
        "gbfs_search_memory_bounded": lambda t: q.gbfs_search_memory_bounded(ss, h, t),
        "astar_search_memory_bounded": lambda t: q.astar_search_memory_bounded(ss, h, t),
        "wastar_search_memory_bounded": lambda t: q.wastar_search_memory_bounded(ss, h, lr.WEIGHT, t),
        "multiqueue_search": lambda t: q.multiqueue_search(ss, [(h, 1.0), (h, 0.5)], t),
    }
    return [(label, run) for label, run in runs.items()], kept


def outcome(search, timeout):
    start = time.perf_counter()
    try:
        plan, _ = search(timeout)
        ended = "no plan" if plan is None else "plan"
    except MemoryError:
        ended = "MemoryError"
    except TimeoutError:
        ended = "timeout"
    return ended, time.perf_counter() - start


def limit_to(extra):
    """Sets RLIMIT_AS to the process's address space now plus `extra` bytes."""
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + extra, resource.RLIM_INFINITY))


# ---------------------------------------------------------------- rows and their bounds
#
# A kind of rows is a worker, a function run in a fresh process of its own (a limit, once set, is
# the process's for good), that yields one `Row` per measurement with its values and its bounds
# checked; and a registration line, which names the kind (for --mode), titles its table and
# says with which arguments each worker process is started. The parent prints every row, counts
# the rows out of bounds and every worker that dies, and exits non-zero on either, or when no
# row ran at all.


class Row(dict):
    """One line of the table: its `label`, the values measured (in order) and its bounds, each
    with whether it held."""

    def __init__(self, label):
        super().__init__(label=label, values={}, bounds={})

    def value(self, name, value):
        self["values"][name] = value
        return value

    def bound(self, text, held):
        self["bounds"][text] = bool(held)

    def memory_after(self, size_before, room_before, what=""):
        """Reads the process after a measurement and bounds it as after any search: its address
        space within 64 MiB of `size_before`, and Python able to allocate what it could
        (`room_before`) less 64 MiB."""
        gc.collect()
        grown = self.value(f"+VmSize{what} MiB", (status("VmSize") - size_before) / MIB)
        room = largest_allocation()
        self.value(f"alloc{what} MiB", room // MIB)
        self.bound(f"VmSize{what} within 64 MiB of before", grown <= 64)
        self.bound(f"allocation{what} within 64 MiB of before", room >= room_before - 64 * MIB)


KINDS_OF_ROWS = {}  # name -> (title(options), jobs(options) -> [worker arguments], worker)


def register(name, title, jobs, worker):
    KINDS_OF_ROWS[name] = (title, jobs, worker)


def rlimit_rows(kind, limit_mib, timeout, only=None):
    """Every search of `kind` under one limit, one after the other, with an engine heuristic and
    with one that keeps States: the process after each as before it."""
    runs = [(label, "engine", run) for label, run in lr.prepare(kind)]
    keeping, kept = keeping_runs(kind)
    runs += [(label, "keeping", run) for label, run in keeping]
    runs = [r for r in runs if not only or only in f"{kind} {r[0]} {r[1]}"]
    for _, _, run in runs[:1]:
        outcome(run, 0.05)  # what a first search sets up for good
    limit_to(limit_mib * MIB)
    first_room = None
    for label, heuristic, run in runs:
        row = Row(f"{kind} {label} {heuristic}")
        gc.collect()
        size, room = status("VmSize"), largest_allocation()
        first_room = room if first_room is None else first_room
        ended, seconds = outcome(run, timeout)
        row.value("outcome", ended)
        row.value("s", seconds)
        gc.collect()
        grown_keeping = row.value("+VmSize keeping MiB", (status("VmSize") - size) / MIB)
        row.bound("VmSize with the States kept within 64 MiB of before", grown_keeping <= 64)
        kept.clear()
        row.value("alloc before MiB", room // MIB)
        row.bound("allocation before within 64 MiB of before the first search", room >= first_room - 64 * MIB)
        row.memory_after(size, room)
        yield row


def drift_rows(kind, limit_mib, times):
    """Greedy searches in a row under one limit, each ending in MemoryError, each getting as far
    as the first (its heuristic's calls)."""
    import quendral as q

    ss, description, _ = task_of(q, kind)
    hff = q.Heuristic.hff(**description, **lr.FLAGS)

    def counting(state):
        counting.calls += 1
        return hff.eval(state, ss)
    h = q.Heuristic.custom(counting, False)
    counting.calls = 0
    outcome(lambda t: q.gbfs_search(ss, h, t), 0.05)
    limit_to(limit_mib * MIB)
    size = status("VmSize")
    reached = []
    for _ in range(times):
        counting.calls = 0
        ended, _ = outcome(lambda t: q.gbfs_search(ss, h, t), 600.0)
        reached.append([ended, counting.calls])
    gc.collect()
    row = Row(f"{kind} gbfs_search x{times}")
    errors = row.value("MemoryErrors", sum(ended == "MemoryError" for ended, _ in reached))
    calls = [n for _, n in reached]
    first = row.value("first calls", calls[0] if calls else 0)
    least = row.value("least calls", min(calls, default=0))
    row.bound("every search ends in MemoryError", errors == times)
    row.bound("each gets at least 95 % as far as the first", first > 0 and least >= 0.95 * first)
    grown = row.value("+VmSize after the last MiB", (status("VmSize") - size) / MIB)
    row.bound("VmSize after the last within 64 MiB of before the first", grown <= 64)
    yield row


def mlock_rows(kind, timeout, only=None):
    """Each search for `timeout` seconds with the process's memory locked: resident memory after
    it as before it."""
    import ctypes

    if ctypes.CDLL(None, use_errno=True).mlockall(1 | 2) != 0:  # MCL_CURRENT | MCL_FUTURE
        print(f"{kind}: mlockall refused ({os.strerror(ctypes.get_errno())}): no row", file=sys.stderr)
        return
    for label, run in lr.prepare(kind):
        if only and only not in f"{kind} {label}":
            continue
        outcome(run, 0.05)
        gc.collect()
        resident = status("VmRSS")
        ended, seconds = outcome(run, timeout)
        gc.collect()
        row = Row(f"{kind} {label}")
        row.value("outcome", ended)
        row.value("s", seconds)
        grown = row.value("+VmRSS MiB", (status("VmRSS") - resident) / MIB)
        row.bound("VmRSS within 64 MiB of before", grown <= 64)
        yield row


HEURISTIC_FACTORIES = ["hff", "hadd", "hmax", "hff_no_numbers", "hmax_explicit"]


def heuristic_rows(kind, limit_mib, factory):
    """A greedy search (enforced hill-climbing on the numeric counters, whose climb makes the
    heuristic grow with every value it meets; greedy best-first with the value cache elsewhere)
    with the engine heuristic `factory` under the limit: VmSize and the largest allocation before
    it, after it with the heuristic alive, and once the heuristic is dropped."""
    import quendral as q

    ss, description, _ = task_of(q, kind)
    flags = dict(lr.FLAGS, internal_caching=kind != "numeric")
    name = factory
    if factory == "hff_no_numbers":
        factory, flags["disable_numeric_reasoning"] = "hff", True
    search = q.ehc_search if kind == "numeric" else q.gbfs_search

    def make():
        return getattr(q.Heuristic, factory)(**description, **flags)
    outcome(lambda t: search(ss, make(), t), 0.05)  # what a first search sets up for good
    limit_to(limit_mib * MIB)
    h = make()
    gc.collect()
    size, room = status("VmSize"), largest_allocation()
    row = Row(f"{kind} {name} {search.__name__}")
    ended, seconds = outcome(lambda t: search(ss, h, t), 600.0)
    row.value("outcome", ended)
    row.value("s", seconds)
    gc.collect()
    row.value("+VmSize living MiB", (status("VmSize") - size) / MIB)
    row.value("alloc before MiB", room // MIB)
    row.value("alloc living MiB", largest_allocation() // MIB)
    h = None
    row.memory_after(size, room, " dropped")
    yield row


class Enough(Exception):
    """The heuristic's raise that ends a search of the "kept" rows."""


def kept_one(kind, calls, limit_mib):
    """One search of the "kept" rows in this process (under RLIMIT_AS = VmSize + `limit_mib` MiB
    when given): its outcome, how long after the heuristic's raise it returned, the address space
    it added, and how many States of the sample read otherwise afterwards."""
    import quendral as q

    ss, description, task = task_of(q, kind)
    count = lr.goal_counter(q, kind, description, task)

    def read(state):
        values = []
        while True:
            try:
                values.append(repr(state.get_value(len(values))))
            except Exception:  # past the last fluent
                break
        todo = sorted((a.idx, v) for a, v in state.todo.items())
        return [state.g, [(a.idx, x, y) for a, x, y in state.path], values, todo]

    kept, sample, raised = [], [], [0.0]

    def keeping(state):
        if len(kept) == calls:
            raised[0] = time.perf_counter()
            raise Enough()
        kept.append(state)
        if len(kept) % 997 == 0:
            sample.append((len(kept) - 1, read(state)))
        return count(state)
    h = q.Heuristic.custom(keeping, False)
    gc.collect()
    size = status("VmSize")
    if limit_mib:
        limit_to(limit_mib * MIB)
    try:
        q.gbfs_search(ss, h, 3600.0)
        ended = "plan"
    except Enough:
        ended = "raise"
    except MemoryError:
        ended = "MemoryError"
    returned = time.perf_counter()
    wrong = 0
    for i, seen in sample:
        try:
            wrong += read(kept[i]) != seen
        except MemoryError:
            wrong += 1
    return {"outcome": ended, "kept": len(kept), "late ms": (returned - raised[0]) * 1000 if raised[0] else None,
            "added MiB": (status("VmPeak") - size) / MIB, "sample": len(sample), "wrong": wrong}


def kept_rows(kind, calls, limits):
    """The "kept" rows of `kind`: the search without a limit, then under each limit of `limits`
    (MiB beyond what the search added without one), each in a process of its own."""
    def child(limit_mib):
        command = [sys.executable, __file__, "--worker", "kept-one", json.dumps([kind, calls, limit_mib])]
        done = subprocess.run(command, capture_output=True, text=True, timeout=3600, stdin=subprocess.DEVNULL)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or not lines:
            raise RuntimeError(f"the search's process ended with {done.returncode}: {done.stderr[-1500:]}")
        return json.loads(lines[-1])

    free = child(0)
    row = Row(f"{kind} keeping {calls} States")
    row.value("outcome", free["outcome"])
    late = row.value("late ms", free["late ms"] or 0.0)
    added = row.value("added MiB", free["added MiB"])
    row.value("sample", free["sample"])
    row.bound("ended by the heuristic's raise", free["outcome"] == "raise")
    row.bound("returned within 20 ms + 60 ms per GiB added of the raise", late <= 20 + 60 * added / 1024)
    row.bound("the sample reads as it did", free["wrong"] == 0)
    yield row
    for extra in limits:
        limited = child(int(added) + extra)
        row = Row(f"{kind} keeping {calls} States, limit added + {extra} MiB")
        row.value("outcome", limited["outcome"])
        row.value("late ms", limited["late ms"] or 0.0)
        row.value("sample", limited["sample"])
        row.bound("ended by the heuristic's raise or MemoryError", limited["outcome"] in ("raise", "MemoryError"))
        if limited["late ms"] is not None:
            row.bound("returned within twice the time without a limit + 50 ms", limited["late ms"] <= 2 * late + 50)
        row.bound("the sample reads as it did", limited["wrong"] == 0)
        yield row


def one_action_task(q, effect, start):
    """One action, always applicable, with the effect x := effect(x); the goal out of reach."""
    from tasks import classical_events, conjunction, description
    events = classical_events([([], {0: effect})])
    ss = q.SearchSpace([None], events, [q.Action(0)], None, None, None, initial_state=[start],
                       goal=conjunction([(0, 1)]))
    return ss, description(events, 1, conjunction([(0, 1)]))


def growing_number(q, kind):
    x = [q.make_fluent_node(0)]
    if kind == "product":  # x := x * x from 3
        return one_action_task(q, x + x + [q.make_operator_node("*", [0, 1])], q.make_int_constant_node(3))
    if kind == "reciprocal":  # x := x * x from 1/3
        return one_action_task(q, x + x + [q.make_operator_node("*", [0, 1])], q.make_rational_constant_node(1, 3))
    # x := x * x / 3 + 1/7 from 1/2: the denominator squared at each step
    return one_action_task(q, x + x + [q.make_operator_node("*", [0, 1]), q.make_int_constant_node(3),
                                       q.make_operator_node("/", [2, 3]), q.make_rational_constant_node(1, 7),
                                       q.make_operator_node("+", [4, 5])], q.make_rational_constant_node(1, 2))


def numbers_rows(kind, limit_mib):
    """The walk and searches of a number that outgrows the limit: each ends in MemoryError, and
    the process after it is as before it."""
    import quendral as q

    ss, description = growing_number(q, kind)

    def walk(_):
        state = ss.initial_state()
        while True:
            state = ss.get_successor_state(state, q.Action(0))
            repr(state.get_value(0))
    python_h = q.Heuristic.custom(lambda state: 0, False)
    hff = q.Heuristic.hff(**description, **lr.FLAGS)
    runs = [("walk", "-", walk), ("bfs_search", "-", lambda t: q.bfs_search(ss, t)),
            ("dfs_search", "-", lambda t: q.dfs_search(ss, t)),
            ("gbfs_search", "python", lambda t: q.gbfs_search(ss, python_h, t)),
            ("gbfs_search", "hff", lambda t: q.gbfs_search(ss, hff, t)),
            ("astar_search_memory_bounded", "python", lambda t: q.astar_search_memory_bounded(ss, python_h, t))]
    if kind == "fraction":  # walked only: a search hashes it by its continued fraction, as long as the value
        runs = runs[:1]
    limit_to(limit_mib * MIB)
    for label, heuristic, run in runs:
        row = Row(f"{kind} {label} {heuristic}")
        gc.collect()
        size, room = status("VmSize"), largest_allocation()
        ended, seconds = outcome(run, 600.0)
        row.value("outcome", ended)
        row.value("s", seconds)
        row.bound("ends in MemoryError", ended == "MemoryError")
        row.memory_after(size, room)
        yield row


def thread_rows(call, limit_mib):
    """A thread made before the limit makes its first call into the engine while it holds all
    that malloc can give."""
    import quendral as q

    ss, description = one_action_task(q, [q.make_int_constant_node(1)], q.make_int_constant_node(0))
    state = ss.initial_state()
    hff = q.Heuristic.hff(**description, **lr.FLAGS)
    run = {"get_successor_state": lambda: ss.get_successor_state(state, q.Action(0)),
           "bfs_search": lambda: q.bfs_search(ss, 600.0), "gbfs_search": lambda: q.gbfs_search(ss, hff, 600.0)}[call]
    found = first_call_with_malloc_exhausted(run, lambda: limit_to(limit_mib * MIB))
    row = Row(f"first call {call}")
    row.value("malloc blocks held", found["blocks"])
    row.value("outcome", found["ended"])
    row.value("then", found["again"])
    row.bound("the first call ends in MemoryError", found["ended"] == "MemoryError")
    row.bound("the same call works once the thread lets go", found["again"] == "returned")
    row.memory_after(found["size"], found["room"])
    yield row


def only_of(options):
    return [options.only] if options.only else []


register("rlimit", lambda o: f"every search under RLIMIT_AS = VmSize + {o.limit} MiB, timeout {o.timeout:g} s",
         lambda o: [(kind, o.limit, o.timeout, *only_of(o)) for kind in KINDS], rlimit_rows)
register("drift", lambda o: f"{o.drift} greedy searches (hff, counted) in a row under RLIMIT_AS = VmSize + "
         f"{max(o.limit // 4, 32)} MiB",
         lambda o: [(kind, max(o.limit // 4, 32), o.drift) for kind in KINDS
                    if not o.only or o.only in kind], drift_rows)
register("heuristic", lambda o: f"a heuristic dropped after a limit: RLIMIT_AS = VmSize + {o.limit} MiB, no timeout",
         lambda o: [(kind, o.limit, factory) for kind in KINDS for factory in HEURISTIC_FACTORIES
                    if not o.only or o.only in f"{kind} {factory}"], heuristic_rows)
register("kept", lambda o: "a greedy search whose heuristic keeps every State, ended by the heuristic's raise",
         lambda o: [(kind, calls, limits) for kind in KINDS if not o.only or o.only in kind
                    for calls, limits in ((100000, []), (500000, []), (300000, [30, 60, 90]))], kept_rows)
register("numbers", lambda o: f"exact numbers outgrowing RLIMIT_AS = VmSize + {max(o.limit // 4, 32)} MiB",
         lambda o: [(kind, max(o.limit // 4, 32)) for kind in ["product", "fraction", "reciprocal"]
                    if not o.only or o.only in kind], numbers_rows)
register("threads", lambda o: "a thread's first call with malloc exhausted, under RLIMIT_AS = VmSize + "
         f"{max(o.limit // 4, 32)} MiB",
         lambda o: [(call, max(o.limit // 4, 32)) for call in ["get_successor_state", "bfs_search", "gbfs_search"]
                    if not o.only or o.only in call], thread_rows)
register("mlock", lambda o: "memory locked (mlockall MCL_CURRENT | MCL_FUTURE), 1 s per search",
         lambda o: [(kind, 1.0, *only_of(o)) for kind in KINDS], mlock_rows)


# ---------------------------------------------------------------- the parent


def run_worker(name, args):
    """Runs one worker in a process of its own and yields its rows; a worker that dies, or
    outlives its time, yields a failed row that says so."""
    command = [sys.executable, __file__, "--worker", name, json.dumps(list(args))]
    label = f"worker {name} {' '.join(map(str, args))}"
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=3600, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as expired:
        out, code, how = expired.stdout or "", None, "still running after 3600 s (killed)"
        err = expired.stderr or ""
        out, err = (out.decode() if isinstance(out, bytes) else out), (err.decode() if isinstance(err, bytes) else err)
    else:
        out, err, code = done.stdout, done.stderr, done.returncode
        how = (f"died by {signal.Signals(-code).name}" if code < 0 else f"exited with {code}") if code else ""
    for line in out.splitlines():
        if line.startswith("{"):
            yield json.loads(line)
    if how:
        row = Row(label)
        row.bound(f"the worker ends normally: it {how}", False)
        row["stderr"] = err[-2000:]
        yield row
    elif err.strip():
        print(err.rstrip(), file=sys.stderr)


def show(row):
    def text(value):
        return f"{value:.2f}" if isinstance(value, float) else str(value)
    values = "  ".join(f"{name} {text(value)}" for name, value in row["values"].items())
    broken = [bound for bound, held in row["bounds"].items() if not held]
    verdict = "ok" if not broken else "FAIL: " + "; ".join(broken)
    return f"{row['label']:44} {values}  {verdict}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=256, help="MiB of address space above the process's (default 256)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds per search under the limit (default 5)")
    parser.add_argument("--drift", type=int, default=20, help="searches in a row for the drift rows (default 20)")
    parser.add_argument("--only", help="measure only the rows whose 'kind search heuristic' contains this text")
    parser.add_argument("--mode", choices=[*KINDS_OF_ROWS, "all"], default="all")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        name, args = options.worker
        if name == "kept-one":
            print(json.dumps(kept_one(*json.loads(args))), flush=True)
            return
        for row in KINDS_OF_ROWS[name][2](*json.loads(args)):
            print(json.dumps(row), flush=True)
        return

    import quendral

    print(f"searches under memory limits: module {quendral.__file__}")
    names = list(KINDS_OF_ROWS) if options.mode == "all" else [options.mode]
    rows = failed = 0
    for name in names:
        title, jobs, _ = KINDS_OF_ROWS[name]
        print(f"\n{title(options)}")
        for args in jobs(options):
            for row in run_worker(name, args):
                rows += 1
                failed += not all(row["bounds"].values())
                print(show(row), flush=True)
                if "stderr" in row:
                    print(row["stderr"], file=sys.stderr)
    if rows == 0:
        print("\nno row ran", file=sys.stderr)
        sys.exit(2)
    print(f"\nrows: {rows}, out of bounds: {failed}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
