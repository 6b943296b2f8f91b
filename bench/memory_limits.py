"""Searches under the limits planners are run with: a limit of address space (RLIMIT_AS, as
`ulimit -v` or `resource.setrlimit` set it), met as MemoryError by a caller who goes on, and
memory locked into the process (`mlockall`).

    PYTHONPATH=build/python .venv/bin/python bench/memory_limits.py [--limit 256] [--timeout 5]
        [--drift 20] [--only SUBSTRING] [--mode rlimit|drift|mlock|numbers|threads|all]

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
- "numbers": exact numbers that outgrow a limit of `--limit` / 4 MiB (x := x * x from 3 and from 1/3,
  and the walk of x := x * x / 3 + 1/7 from 1/2), walked with get_successor_state and searched:
  each must end in MemoryError, then the bounds of "rlimit".
- "threads": a thread made before a limit of `--limit` / 4 MiB makes its first call into the engine
  (a walk step, a breadth-first and a greedy search) while it holds all that malloc can give: it
  must get MemoryError, the same call must work once it lets go, then the bounds of "rlimit".
- "mlock": the process locks its memory (MCL_CURRENT | MCL_FUTURE: every page mapped is resident,
  none goes back in place) and runs each search for 1 s without a limit: the resident size after
  it less before it (bound: 64 MiB).
"""
import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import late_return as lr  # noqa: E402 - the tasks and searches of the late-return benchmark
from process_memory import MIB, largest_allocation, status  # noqa: E402

KINDS = ["classical-packed", "numeric", "temporal"]
KEEP_EVERY = 50


def keeping_runs(kind):
    """The informed searches of `kind` with a Python heuristic that keeps every 50th State; each
    run returns its heuristic's kept list through `kept`."""
    import quendral as q

    task = None
    if kind == "classical-packed":
        ss, description, task = lr.gripper(q, "packed")
    elif kind == "numeric":
        ss, description = lr.counters(q, lr.COUNTERS)
    else:
        ss, description = lr.delivery(q)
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


def rlimit_worker(kind, limit_mib, timeout, only):
    runs = [(label, "engine", run) for label, run in lr.prepare(kind)]
    keeping, kept = keeping_runs(kind)
    runs += [(label, "keeping", run) for label, run in keeping]
    runs = [r for r in runs if not only or only in f"{kind} {r[0]} {r[1]}"]
    for _, _, run in runs[:1]:
        outcome(run, 0.05)  # what a first search sets up for good
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * MIB, resource.RLIM_INFINITY))
    for label, heuristic, run in runs:
        gc.collect()
        size, room = status("VmSize"), largest_allocation()
        ended, seconds = outcome(run, timeout)
        gc.collect()
        grown_keeping = status("VmSize") - size
        kept.clear()
        gc.collect()
        print(json.dumps({"kind": kind, "search": label, "heuristic": heuristic, "outcome": ended,
                          "seconds": seconds, "grown_keeping": grown_keeping, "grown": status("VmSize") - size,
                          "room_before": room, "room_after": largest_allocation()}), flush=True)


def drift_worker(kind, limit_mib, times):
    import quendral as q

    if kind.startswith("classical"):
        ss, description, _ = lr.gripper(q, "packed")
    elif kind == "numeric":
        ss, description = lr.counters(q, lr.COUNTERS)
    else:
        ss, description = lr.delivery(q)
    hff = q.Heuristic.hff(**description, **lr.FLAGS)

    def counting(state):
        counting.calls += 1
        return hff.eval(state, ss)
    h = q.Heuristic.custom(counting, False)
    counting.calls = 0
    outcome(lambda t: q.gbfs_search(ss, h, t), 0.05)
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * MIB, resource.RLIM_INFINITY))
    size = status("VmSize")
    reached = []
    for _ in range(times):
        counting.calls = 0
        ended, _ = outcome(lambda t: q.gbfs_search(ss, h, t), 600.0)
        reached.append([ended, counting.calls])
    gc.collect()
    print(json.dumps({"kind": kind, "reached": reached, "grown": status("VmSize") - size}), flush=True)


def mlock_worker(kind, timeout, only):
    import ctypes

    if ctypes.CDLL(None, use_errno=True).mlockall(1 | 2) != 0:  # MCL_CURRENT | MCL_FUTURE
        print(json.dumps({"kind": kind, "refused": os.strerror(ctypes.get_errno())}), flush=True)
        return
    for label, run in lr.prepare(kind):
        if only and only not in f"{kind} {label}":
            continue
        outcome(run, 0.05)
        gc.collect()
        resident = status("VmRSS")
        ended, seconds = outcome(run, timeout)
        gc.collect()
        print(json.dumps({"kind": kind, "search": label, "outcome": ended, "seconds": seconds,
                          "grown": status("VmRSS") - resident}), flush=True)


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


def numbers_worker(kind, limit_mib):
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
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * MIB, resource.RLIM_INFINITY))
    for label, heuristic, run in runs:
        gc.collect()
        size, room = status("VmSize"), largest_allocation()
        ended, seconds = outcome(run, 600.0)
        gc.collect()
        print(json.dumps({"kind": kind, "search": label, "heuristic": heuristic, "outcome": ended, "seconds": seconds,
                          "grown": status("VmSize") - size, "room_before": room,
                          "room_after": largest_allocation()}), flush=True)


def first_call_worker(call, limit_mib):
    """A thread made before the limit makes its first call into the engine while it holds all
    that malloc can give."""
    import ctypes
    import threading

    import quendral as q

    ss, description = one_action_task(q, [q.make_int_constant_node(1)], q.make_int_constant_node(0))
    state = ss.initial_state()
    hff = q.Heuristic.hff(**description, **lr.FLAGS)
    run = {"get_successor_state": lambda: ss.get_successor_state(state, q.Action(0)),
           "bfs_search": lambda: q.bfs_search(ss, 600.0), "gbfs_search": lambda: q.gbfs_search(ss, hff, 600.0)}[call]
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    held = (ctypes.c_void_p * 1_000_000)()

    def exhaust():
        n = 0
        for block in (1 << 20, 1 << 16, 1 << 12, 256, 16):
            while n < len(held):
                p = libc.malloc(block)
                if not p:
                    break
                held[n] = p
                n += 1
        return n

    def release(n):
        for i in range(n):
            libc.free(held[i])

    steps, found = [threading.Event() for _ in range(3)], {}

    def worker():
        libc.free(libc.malloc(16))  # the thread's arena of the C library, made before the limit
        steps[0].wait()
        release(exhaust())  # what holding all of malloc makes for good, before the measure
        steps[1].set()
        steps[2].wait()
        n = exhaust()
        found["outcome"], found["seconds"] = outcome(lambda _: (run(), None), 0)
        release(n)
        found["blocks"] = n
    thread = threading.Thread(target=worker)
    thread.start()
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * MIB, resource.RLIM_INFINITY))
    steps[0].set()
    steps[1].wait()
    gc.collect()
    size, room = status("VmSize"), largest_allocation()
    steps[2].set()
    thread.join()
    found["again"], _ = outcome(lambda _: (run(), None), 0)
    gc.collect()
    found.update(call=call, grown=status("VmSize") - size, room_before=room, room_after=largest_allocation())
    print(json.dumps(found), flush=True)


def in_worker(*args, timeout=3600):
    command = [sys.executable, __file__, "--worker", *map(str, args)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"worker {args}: failed ({done.returncode}):\n{done.stderr[-2000:]}", file=sys.stderr)
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def mib(n):
    return f"{n / MIB:+.1f}"


def number_rows(limit_mib):
    """Exact numbers that outgrow the limit: the walk and searches of x := x * x from 3 and from
    1/3, and the walk of x := x * x / 3 + 1/7. Bounds: MemoryError, and after it the process's
    bounds of the rlimit rows."""
    failed = 0
    print(f"\nexact numbers outgrowing RLIMIT_AS = VmSize + {limit_mib} MiB")
    print(f"{'number':18}{'search':30}{'heuristic':10}{'outcome':13}{'s':>6}{'+VmSize':>9}{'alloc before':>14}"
          f"{'alloc after':>13}  ok")
    for kind in ["product", "fraction", "reciprocal"]:
        rows = in_worker("numbers", kind, limit_mib)
        failed += not rows
        for m in rows:
            ok = m["outcome"] == "MemoryError" and m["grown"] <= 64 * MIB and m["room_after"] >= m["room_before"] - 64 * MIB
            failed += not ok
            print(f"{m['kind']:18}{m['search']:30}{m['heuristic']:10}{m['outcome']:13}{m['seconds']:6.2f}"
                  f"{mib(m['grown']):>9}{m['room_before'] // MIB:>14}{m['room_after'] // MIB:>13}  "
                  f"{'ok' if ok else 'FAIL'}", flush=True)
    return failed


def thread_rows(limit_mib):
    """A thread's first call into the engine while it holds all that malloc can give, under
    RLIMIT_AS. Bounds: MemoryError, the same call working once the thread lets go, and the
    bounds of the rlimit rows."""
    failed = 0
    print(f"\na thread's first call with malloc exhausted, under RLIMIT_AS = VmSize + {limit_mib} MiB")
    for call in ["get_successor_state", "bfs_search", "gbfs_search"]:
        rows = in_worker("first-call", call, limit_mib)
        failed += not rows
        for m in rows:
            ok = (m["outcome"] == "MemoryError" and m["again"] != "MemoryError" and m["grown"] <= 64 * MIB
                  and m["room_after"] >= m["room_before"] - 64 * MIB)
            failed += not ok
            print(f"{m['call']:22} malloc blocks held {m['blocks']:6}: {m['outcome']:12} then {m['again']:9} "
                  f"+VmSize {mib(m['grown'])} MiB, alloc {m['room_before'] // MIB} -> {m['room_after'] // MIB} MiB  "
                  f"{'ok' if ok else 'FAIL'}", flush=True)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=256, help="MiB of address space above the process's (default 256)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds per search under the limit (default 5)")
    parser.add_argument("--drift", type=int, default=20, help="searches in a row for the drift rows (default 20)")
    parser.add_argument("--only", help="measure only the rows whose 'kind search heuristic' contains this text")
    parser.add_argument("--mode", choices=["rlimit", "drift", "mlock", "numbers", "threads", "all"], default="all")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        mode, kind, *rest = options.worker
        if mode == "rlimit":
            rlimit_worker(kind, int(rest[0]), float(rest[1]), rest[2] if len(rest) > 2 else None)
        elif mode == "drift":
            drift_worker(kind, int(rest[0]), int(rest[1]))
        elif mode == "numbers":
            numbers_worker(kind, int(rest[0]))
        elif mode == "first-call":
            first_call_worker(kind, int(rest[0]))
        else:
            mlock_worker(kind, float(rest[0]), rest[1] if len(rest) > 1 else None)
        return

    import quendral

    print(f"searches under memory limits: module {quendral.__file__}")
    modes = ["rlimit", "drift", "mlock", "numbers", "threads"] if options.mode == "all" else [options.mode]
    failed = 0
    if "rlimit" in modes:
        print(f"\nunder RLIMIT_AS = VmSize + {options.limit} MiB, timeout {options.timeout:g} s")
        header = ("kind", "search", "heuristic", "outcome", "s", "+VmSize", "+VmSize dropped", "alloc before",
                  "alloc after", "ok")
        print(f"{header[0]:18}{header[1]:30}{header[2]:10}{header[3]:13}{header[4]:>6}{header[5]:>9}"
              f"{header[6]:>17}{header[7]:>14}{header[8]:>13}  {header[9]}")
        for kind in KINDS:
            extra = [options.only] if options.only else []
            first_room = None
            for m in in_worker("rlimit", kind, options.limit, options.timeout, *extra):
                first_room = m["room_before"] if first_room is None else first_room
                ok = (m["grown_keeping"] <= 64 * MIB and m["grown"] <= 64 * MIB
                      and m["room_after"] >= m["room_before"] - 64 * MIB and m["room_before"] >= first_room - 64 * MIB)
                failed += not ok
                print(f"{m['kind']:18}{m['search']:30}{m['heuristic']:10}{m['outcome']:13}{m['seconds']:6.2f}"
                      f"{mib(m['grown_keeping']):>9}{mib(m['grown']):>17}{m['room_before'] // MIB:>14}"
                      f"{m['room_after'] // MIB:>13}  {'ok' if ok else 'FAIL'}", flush=True)
    if "drift" in modes:
        limit = max(options.limit // 4, 32)
        print(f"\n{options.drift} greedy searches (hff, counted) in a row under RLIMIT_AS = VmSize + {limit} MiB")
        for kind in KINDS:
            if options.only and options.only not in kind:
                continue
            for m in in_worker("drift", kind, limit, options.drift):
                reached = [n for _, n in m["reached"]]
                errors = sum(ended == "MemoryError" for ended, _ in m["reached"])
                least = min(reached) / reached[0] if reached and reached[0] else 0.0
                ok = errors == len(reached) and least >= 0.95 and m["grown"] <= 64 * MIB
                failed += not ok
                print(f"{kind:18} MemoryError {errors}/{len(reached)}; heuristic calls: "
                      f"first {reached[0] if reached else 0}, least {min(reached, default=0)} ({least:.0%}); "
                      f"VmSize after the last {mib(m['grown'])} MiB  {'ok' if ok else 'FAIL'}", flush=True)
    if "mlock" in modes:
        print("\nmemory locked (mlockall MCL_CURRENT | MCL_FUTURE), 1 s per search")
        for kind in KINDS:
            extra = [options.only] if options.only else []
            for m in in_worker("mlock", kind, 1.0, *extra):
                if "refused" in m:
                    print(f"{kind}: mlockall refused ({m['refused']})")
                    continue
                ok = m["grown"] <= 64 * MIB
                failed += not ok
                print(f"{m['kind']:18}{m['search']:30}{m['outcome']:13}{m['seconds']:6.2f}  +VmRSS "
                      f"{mib(m['grown'])} MiB  {'ok' if ok else 'FAIL'}", flush=True)
    if "numbers" in modes:
        failed += number_rows(options.limit // 4)
    if "threads" in modes:
        failed += thread_rows(options.limit // 4)
    print(f"\nrows out of bounds: {failed}")


if __name__ == "__main__":
    main()
