"""The memory-bounded searches beside greedy best-first search on the same tasks, in one process.

    PYTHONPATH=build/python .venv/bin/python bench/memory_bounded.py [--rounds 5] [--modules DIR ...]

Each memory-bounded search maps its Bloom filter's bits (about 53 MiB) and its open list's room
when it starts and unmaps them at its return, so a short search pays for the pages it touches in
a fresh mapping. Tasks: a chain of n states (one counter, one action that adds 1, the goal
"counter == n"; one successor per expansion, so one filter insert each) searched to its end with
hadd towards an empty goal (0 everywhere: no heuristic cost to speak of), for n = 1,000, 10,000
and 100,000; and a one-step task (one action reaches the goal). Rows: `gbfs_search`,
`gbfs_search_memory_bounded` and `astar_search_memory_bounded`, each the best of --rounds runs
(a one-step row: the best of --rounds batches of 200 searches, per search), with the minor page
faults per expansion of the best run. With --modules, each folder runs in a fresh process, one
after another, and the table shows them side by side.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SEARCHES = ["gbfs_search", "gbfs_search_memory_bounded", "astar_search_memory_bounded"]
CHAINS = [1000, 10000, 100000]


def child(rounds):
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    import quendral as q
    from tasks import classical, classical_events, description, increment

    def chain(n):
        events = classical_events([([], {0: increment(0)})])
        goal = [q.make_fluent_node(0), q.make_int_constant_node(n), q.make_operator_node("==", [0, 1])]
        ss = q.SearchSpace([None], events, [q.Action(0)], None, None, None,
                           initial_state=[q.make_int_constant_node(0)], goal=goal)
        h = q.Heuristic.hadd(**description(events, 1, [q.make_bool_constant_node(True)]), internal_caching=False,
                             cache_value_in_state=False, inadmissible_numeric_heuristic_variant=False)
        return ss, h

    def best_of(run, per):
        best = None
        for _ in range(rounds):
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            start = time.perf_counter()
            expanded = run()
            seconds = time.perf_counter() - start
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
            if best is None or seconds < best[0]:
                best = (seconds, faults, expanded)
        seconds, faults, expanded = best
        return {"us": seconds / per * 1e6, "faults": faults / max(expanded, 1)}

    rows = {}
    for n in CHAINS:
        ss, h = chain(n)
        for name in SEARCHES:
            search = getattr(q, name)
            search(ss, h)  # warm

            def run():
                return int(search(ss, h)[1]["expanded_states"])
            rows[f"{name} {n}"] = best_of(run, 1)
    one_step = classical([0], [([(0, 0)], {0: [q.make_int_constant_node(1)]})], [(0, 1)])
    _, h = chain(1)
    for name in SEARCHES:
        search = getattr(q, name)
        search(one_step, h)

        def run():
            expanded = 0
            for _ in range(200):
                expanded += int(search(one_step, h)[1]["expanded_states"])
            return expanded
        rows[f"{name} one step"] = best_of(run, 200)
    print(json.dumps(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modules", nargs="*", default=None, help="module folders (default: PYTHONPATH)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rounds)
        return
    folders = args.modules or [os.environ.get("PYTHONPATH", "")]
    results = []
    for folder in folders:
        env = dict(os.environ, PYTHONPATH=folder)
        done = subprocess.run([sys.executable, __file__, "--child", "--rounds", str(args.rounds)], env=env,
                              check=True, capture_output=True, text=True)
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
    print("best of %d; us per search, minor page faults per expansion" % args.rounds)
    for i, folder in enumerate(folders):
        print(f"  [{i}] {folder or '(PYTHONPATH)'}")
    header = f"{'search':<42}" + "".join(f"{f'[{i}] us':>12}{'faults/exp':>11}" for i in range(len(folders)))
    print(header)
    for key in results[0]:
        line = f"{key:<42}"
        for result in results:
            row = result[key]
            line += f"{row['us']:>12.1f}{row['faults']:>11.2f}"
        print(line)
    # The memory-bounded search against greedy best-first search on the same task, per module.
    for n in CHAINS:
        line = f"{f'gbfs_search_memory_bounded / gbfs_search {n}':<42}"
        for result in results:
            ratio = result[f"gbfs_search_memory_bounded {n}"]["us"] / result[f"gbfs_search {n}"]["us"]
            line += f"{ratio:>12.2f}{'':>11}"
        print(line)


if __name__ == "__main__":
    main()
