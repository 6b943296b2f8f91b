"""Searches under the limits planners are run with: a limit of address space (RLIMIT_AS, as
`ulimit -v` or `resource.setrlimit` set it), met as MemoryError by a caller who goes on, and
memory locked into the process (`mlockall`).

    PYTHONPATH=build/python .venv/bin/python bench/memory_limits.py [--limit 256] [--timeout 5]
        [--drift 20] [--only SUBSTRING] [--mode rlimit|drift|mlock|all]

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


HEURISTIC_FACTORIES = ["hff", "hadd", "hmax", "hff_no_numbers", "hmax_explicit"]


def heuristic_worker(kind, limit_mib, factory):
    """A greedy search (enforced hill-climbing on the numeric counters, whose climb makes the
    heuristic grow with every value it meets; greedy best-first with the value cache elsewhere)
    with the engine heuristic `factory` under the limit: VmSize and the largest allocation before
    it, after it with the heuristic alive, and once the heuristic is dropped."""
    import quendral as q

    if kind.startswith("classical"):
        ss, description, _ = lr.gripper(q, "packed")
    elif kind == "numeric":
        ss, description = lr.counters(q, lr.COUNTERS)
    else:
        ss, description = lr.delivery(q)
    flags = dict(lr.FLAGS, internal_caching=kind != "numeric")
    name = factory
    if factory == "hff_no_numbers":
        factory, flags["disable_numeric_reasoning"] = "hff", True
    search = q.ehc_search if kind == "numeric" else q.gbfs_search

    def make():
        return getattr(q.Heuristic, factory)(**description, **flags)
    outcome(lambda t: search(ss, make(), t), 0.05)
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * MIB, resource.RLIM_INFINITY))
    h = make()
    gc.collect()
    size, room = status("VmSize"), largest_allocation()
    ended, seconds = outcome(lambda t: search(ss, h, t), 600.0)
    gc.collect()
    living, room_living = status("VmSize") - size, largest_allocation()
    h = None
    gc.collect()
    print(json.dumps({"kind": kind, "heuristic": name, "search": search.__name__, "outcome": ended,
                      "seconds": seconds, "living": living, "room_before": room, "room_living": room_living,
                      "grown": status("VmSize") - size, "room_after": largest_allocation()}), flush=True)


def heuristic_rows(options):
    """The rows of "a heuristic dropped after a limit"; returns how many are out of bounds."""
    failed = 0
    print(f"\na heuristic dropped after a limit: RLIMIT_AS = VmSize + {options.limit} MiB, no timeout")
    print(f"{'kind':18}{'heuristic':16}{'search':14}{'outcome':13}{'s':>6}{'+VmSize living':>16}"
          f"{'alloc before':>14}{'alloc living':>14}{'+VmSize dropped':>17}{'alloc dropped':>15}  ok")
    for kind in KINDS:
        for factory in HEURISTIC_FACTORIES:
            if options.only and options.only not in f"{kind} {factory}":
                continue
            for m in in_worker("heuristic", kind, options.limit, factory):
                ok = m["grown"] <= 64 * MIB and m["room_after"] >= m["room_before"] - 64 * MIB
                failed += not ok
                print(f"{m['kind']:18}{m['heuristic']:16}{m['search']:14}{m['outcome']:13}{m['seconds']:6.2f}"
                      f"{mib(m['living']):>16}{m['room_before'] // MIB:>14}{m['room_living'] // MIB:>14}"
                      f"{mib(m['grown']):>17}{m['room_after'] // MIB:>15}  {'ok' if ok else 'FAIL'}", flush=True)
    return failed


def in_worker(*args, timeout=3600):
    command = [sys.executable, __file__, "--worker", *map(str, args)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"worker {args}: failed ({done.returncode}):\n{done.stderr[-2000:]}", file=sys.stderr)
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def mib(n):
    return f"{n / MIB:+.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=256, help="MiB of address space above the process's (default 256)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds per search under the limit (default 5)")
    parser.add_argument("--drift", type=int, default=20, help="searches in a row for the drift rows (default 20)")
    parser.add_argument("--only", help="measure only the rows whose 'kind search heuristic' contains this text")
    parser.add_argument("--mode", choices=["rlimit", "drift", "mlock", "heuristic", "all"], default="all")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        mode, kind, *rest = options.worker
        if mode == "rlimit":
            rlimit_worker(kind, int(rest[0]), float(rest[1]), rest[2] if len(rest) > 2 else None)
        elif mode == "drift":
            drift_worker(kind, int(rest[0]), int(rest[1]))
        elif mode == "heuristic":
            heuristic_worker(kind, int(rest[0]), rest[1])
        else:
            mlock_worker(kind, float(rest[0]), rest[1] if len(rest) > 1 else None)
        return

    import quendral

    print(f"searches under memory limits: module {quendral.__file__}")
    modes = ["rlimit", "drift", "mlock", "heuristic"] if options.mode == "all" else [options.mode]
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
    if "heuristic" in modes:
        failed += heuristic_rows(options)
    print(f"\nrows out of bounds: {failed}")


if __name__ == "__main__":
    main()
