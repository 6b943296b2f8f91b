"""Numeric tasks run into their timeout: how many states a search expands, and the peak memory.

    PYTHONPATH=build/python .venv/bin/python bench/numeric_tasks.py [--seconds 8] [--runs 1] [--only SUBSTRING]
    .venv/bin/python bench/numeric_tasks.py --modules FOLDER_A FOLDER_B [--runs 3] [--seconds 8] [--only SUBSTRING]

The cases, each a search with the heuristic the race gives it (greedy hff, A* h-max):

- counters-gbfs-hff, counters-astar-hmax: 16 integer counters from 0, each raised or lowered by 1
  within 0..16, goal c0 + 1 <= c1, c1 + 1 <= c2, ... (bench/late_return.py builds it); hff guides
  poorly there, and no search reaches the goal in seconds.
- fuel-gbfs-hff, fuel-astar-hmax: a truck visits every one of 22 cities over a random road map; each
  road takes a unit of fuel (an integer from 0 to 5) and six cities sell one unit at a time.

Every run is a fresh process that builds the task and the heuristic, then calls the search with the
timeout. It reads the progress records ("expanded=<n> generated=<n>", every 10000th expansion) and
prints the expansions and generations of the last one before the timeout, the time since the call
started at that record, the expansions per second up to it (finer than the records' step of 10000)
and the process's peak resident memory (getrusage). A search that solves its task in time reports
its own count instead.

With --modules, the runs alternate between the two module folders (given as PYTHONPATH), the first
one first in odd runs and the second one first in even runs, and the table gives per run both
counts, their ratio (A / B) and both peaks; a summary gives per case the median ratios of the
expansions and of the rates, the highest peak of each side and the median peak per 100,000
expansions (a faster side holds more states at the timeout: this compares memory per state).
Without it, every run uses the environment's module. The machine is shared: compare runs made
side by side, never numbers of different sessions.
"""
import argparse
import json
import logging
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
COUNTERS = 16
CASES = ["counters-gbfs-hff", "counters-astar-hmax", "fuel-gbfs-hff", "fuel-astar-hmax"]
FLAGS = {"internal_caching": False, "cache_value_in_state": False, "inadmissible_numeric_heuristic_variant": False}


# ---------------------------------------------------------------- one run (in a worker process)


def fuel(q, n=22, cap=5, seed=3):
    """A truck at c0 with `cap` units of fuel must visit every city; a move costs one unit, and six
    cities sell one unit at a time up to `cap`. Fluents: 0 the truck's city, 1 its fuel, then one
    Boolean per city, whether it was visited."""
    F, I = q.make_fluent_node, q.make_int_constant_node

    def op(kind, *positions):
        return q.make_operator_node(kind, list(positions))

    rng = random.Random(seed)
    edges = set()
    for c in range(1, n):
        edges.add((rng.randrange(c), c))
    while len(edges) < n + n // 2:
        a, b = rng.sample(range(n), 2)
        edges.add((min(a, b), max(a, b)))
    stations = set(rng.sample(range(n), 6))
    steps = []
    for a, b in sorted(edges):
        for x, y in ((a, b), (b, a)):
            pre = [F(0), q.make_object_node(f"c{x}"), op("==", 0, 1), I(1), F(1), op("<=", 3, 4), op("and", 2, 5)]
            effects = [(0, [q.make_object_node(f"c{y}")]), (1, [F(1), I(1), op("-", 0, 1)]),
                       (2 + y, [q.make_bool_constant_node(True)])]
            steps.append((pre, effects))
    for s in sorted(stations):
        pre = [F(0), q.make_object_node(f"c{s}"), op("==", 0, 1), F(1), I(cap - 1), op("<=", 3, 4), op("and", 2, 5)]
        steps.append((pre, [(1, [F(1), I(1), op("+", 0, 1)])]))
    actions = [q.Action(i) for i in range(len(steps))]
    events = {a: [(q.Timing(True, 0), q.Event(a, 0, pre, [], [], [q.Effect(f, v) for f, v in effects]))]
              for a, (pre, effects) in zip(actions, steps)}
    goal = [F(2 + c) for c in range(n)] + [op("and", *range(n))]
    initial = [q.make_object_node("c0"), I(cap)] + [q.make_bool_constant_node(c == 0) for c in range(n)]
    ss = q.SearchSpace([None] * len(actions), events, actions, None, None, None, initial_state=initial, goal=goal)
    fluent_types = ["object", "int"] + ["bool"] * n
    return ss, {"actions": actions, "fluent_types": fluent_types, "objects": {}, "events": events, "goals": goal}


def run_case(case, seconds):
    import quendral as q

    sys.path.insert(0, str(HERE))
    import late_return

    task, search, heuristic = case.split("-")
    ss, description = late_return.counters(q, COUNTERS) if task == "counters" else fuel(q)
    h = (q.Heuristic.hff if heuristic == "hff" else q.Heuristic.hmax)(**description, **FLAGS)
    records = []
    pattern = re.compile(r"expanded=(\d+) generated=(\d+)")

    class Progress(logging.Handler):
        def emit(self, record):
            m = pattern.search(record.getMessage())
            if m:
                records.append((time.perf_counter(), int(m.group(1)), int(m.group(2))))

    logger = logging.getLogger("quendral_base.search")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Progress())
    call = q.gbfs_search if search == "gbfs" else q.astar_search
    out = {"case": case, "solved": False}
    start = time.perf_counter()
    try:
        plan, statistics_ = call(ss, h, seconds)
        out["solved"] = plan is not None
        out["expanded"] = int(statistics_["expanded_states"])
        out["generated"] = int(statistics_.get("generated_states", 0))
        out["at"] = time.perf_counter() - start
    except TimeoutError:
        last = records[-1] if records else (start, 0, 0)
        out["expanded"], out["generated"], out["at"] = last[1], last[2], last[0] - start
    out["rate"] = out["expanded"] / out["at"] if out["at"] > 0 else 0.0
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


# ---------------------------------------------------------------- the harness


def run_worker(case, seconds, folder):
    env = dict(os.environ)
    if folder is not None:
        env["PYTHONPATH"] = str(Path(folder).resolve())
    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--worker", case, "--seconds", str(seconds)],
                          env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{case} with {folder or 'the environment'} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def cell(result):
    return f"{result['expanded']:>9}{'*' if result['solved'] else ' '} {result['rate'] / 1000:>7.1f} {result['peak_mib']:>7.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="", help="the cases whose name contains this")
    parser.add_argument("--modules", nargs=2, metavar=("FOLDER_A", "FOLDER_B"))
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_case(args.worker, args.seconds)))
        return
    cases = [c for c in CASES if args.only in c]
    if not cases:
        raise SystemExit(f"no case contains {args.only!r}: {', '.join(CASES)}")
    print(f"timeout {args.seconds:g} s, {args.runs} run(s) per case; expanded at the last progress record "
          "(* solved), k exp/s up to it, peak MiB")
    if not args.modules:
        print(f"{'case':<20} {'run':>3} {'expanded':>10} {'k exp/s':>7} {'peak':>7}")
        for case in cases:
            for run in range(1, args.runs + 1):
                print(f"{case:<20} {run:>3} {cell(run_worker(case, args.seconds, None))}", flush=True)
        return
    a, b = args.modules
    print(f"A = {a}\nB = {b}")
    print(f"{'case':<20} {'run':>3} | {'A expanded':>10} {'k exp/s':>7} {'peak':>7} | "
          f"{'B expanded':>10} {'k exp/s':>7} {'peak':>7} | {'exp A/B':>7} {'rate A/B':>8}")
    summary = []
    for case in cases:
        ratios, rates, peaks_a, peaks_b, per_a, per_b = [], [], [], [], [], []
        for run in range(1, args.runs + 1):
            order = (a, b) if run % 2 == 1 else (b, a)
            results = {folder: run_worker(case, args.seconds, folder) for folder in order}
            ra, rb = results[a], results[b]
            ratio = ra["expanded"] / rb["expanded"] if rb["expanded"] else float("nan")
            rate = ra["rate"] / rb["rate"] if rb["rate"] else float("nan")
            ratios.append(ratio)
            rates.append(rate)
            peaks_a.append(ra["peak_mib"])
            peaks_b.append(rb["peak_mib"])
            per_a.append(ra["peak_mib"] * 1e5 / ra["expanded"] if ra["expanded"] else float("nan"))
            per_b.append(rb["peak_mib"] * 1e5 / rb["expanded"] if rb["expanded"] else float("nan"))
            print(f"{case:<20} {run:>3} | {cell(ra)} | {cell(rb)} | {ratio:>7.3f} {rate:>8.3f}", flush=True)
        summary.append((case, statistics.median(ratios), statistics.median(rates), max(peaks_a), max(peaks_b),
                        statistics.median(per_a), statistics.median(per_b)))
    print(f"\n{'case':<20} {'median exp A/B':>14} {'median rate A/B':>15} {'peak A':>7} {'peak B':>7} "
          f"{'MiB/100k A':>10} {'MiB/100k B':>10}")
    for case, ratio, rate, peak_a, peak_b, mib_a, mib_b in summary:
        print(f"{case:<20} {ratio:>14.3f} {rate:>15.3f} {peak_a:>7.0f} {peak_b:>7.0f} {mib_a:>10.0f} {mib_b:>10.0f}")


if __name__ == "__main__":
    main()
