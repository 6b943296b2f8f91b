"""What a State handed to a Python heuristic costs: time per call, and memory per State kept.

    PYTHONPATH=build/python .venv/bin/python bench/kept_states.py [--repeat 5] [--only SUBSTRING]

Each row runs in a fresh process. The tasks:

- line-F-D: F fluents, fluent 0 (x) walks 0 -> D one step at a time (step k needs x == k and also
  sets fluent 1 + k mod (F - 1), so successive states differ in several places), and a toggle on
  the last fluent widens the search. Greedy search with the callable D - x: about 2 D calls,
  on states down to depth D.
- temporal-F-D: the same walk made of durative actions (a start event that opens the durative
  condition x == k, an end event 1 later that moves x on and closes it), so every State carries
  a temporal network, running actions and durative conditions.

Per row:
- "us/call": the search's wall time divided by the calls of the callable, with a callable that
  keeps nothing (it reads x and returns D - x): the search's own work per state included;
- "search s": that search's wall time;
- "KiB/kept": the resident size the process holds after `--repeat` searches whose callable keeps
  every State it gets (collected, after the searches returned), less the size before, per State
  kept. States along one search share their history, so this is what one more State costs, not
  its width times its depth;
- "keep s": the wall time of one search that keeps every State.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time
from fractions import Fraction

ROWS = ["line-2001-300", "line-11-2000", "temporal-51-300"]


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def conjunction(q, facts):
    nodes, roots = [], []
    for fluent, value in facts:
        nodes += [q.make_fluent_node(fluent), q.make_int_constant_node(value)]
        nodes.append(q.make_operator_node("==", [len(nodes) - 2, len(nodes) - 1]))
        roots.append(len(nodes) - 1)
    if len(roots) > 1:
        nodes.append(q.make_operator_node("and", roots))
    return nodes


def line_task(q, fluents, depth, temporal):
    const = q.make_int_constant_node
    actions, events, durations = [], {}, []
    at_start, at_end = q.Timing(True, Fraction(0)), q.Timing(False, Fraction(0))
    true = [q.make_bool_constant_node(True)]
    for k in range(depth):
        a = q.Action(len(actions))
        actions.append(a)
        effects = [q.Effect(0, [const(k + 1)]), q.Effect(1 + k % (fluents - 1), [const((k + 1) % 7)])]
        if temporal:
            stays = conjunction(q, [(0, k)])
            durations.append(([const(1)], [const(1)], False, False))
            events[a] = [(at_start, q.Event(a, 0, conjunction(q, [(0, k)]), [stays], [], [])),
                         (at_end, q.Event(a, 1, true, [], [stays], effects))]
        else:
            durations.append(None)
            events[a] = [(at_start, q.Event(a, 0, conjunction(q, [(0, k)]), [], [], effects))]
    last = fluents - 1
    for value in (0, 1):
        a = q.Action(len(actions))
        actions.append(a)
        durations.append(([const(1)], [const(1)], False, False) if temporal else None)
        flip = (at_start, q.Event(a, 0, conjunction(q, [(last, value)]), [], [], [q.Effect(last, [const(1 - value)])]))
        events[a] = [flip, (at_end, q.Event(a, 1, true, [], [], []))] if temporal else [flip]
    init = [const(0)] * fluents
    return q.SearchSpace(durations, events, actions, None, None, None, initial_state=init,
                         goal=conjunction(q, [(0, depth)]))


def measure(row, repeat):
    import quendral as q

    kind, fluents, depth = row.split("-")
    fluents, depth = int(fluents), int(depth)
    temporal = kind == "temporal"
    ss = line_task(q, fluents, depth, temporal)
    calls = [0]

    def h(state):
        calls[0] += 1
        return depth - state.get_value(0).int_constant

    plain = q.Heuristic.custom(h, False)
    q.gbfs_search(ss, plain, 600.0)  # warm up
    calls[0] = 0
    start = time.perf_counter()
    plan, _ = q.gbfs_search(ss, plain, 600.0)
    search_s = time.perf_counter() - start
    assert plan is not None
    n_calls = calls[0]

    kept = []

    def keeping(state):
        kept.append(state)
        return depth - state.get_value(0).int_constant

    keeper = q.Heuristic.custom(keeping, False)
    gc.collect()
    before = rss_kib()
    keep_s = None
    for _ in range(repeat):
        start = time.perf_counter()
        q.gbfs_search(ss, keeper, 600.0)
        keep_s = keep_s or time.perf_counter() - start
    gc.collect()
    after = rss_kib()
    # What was kept still reads as it should (the deepest State's path is the whole plan).
    deepest = max(kept, key=lambda s: s.g)
    assert len(deepest.path) == int(deepest.g)
    return {"row": row, "calls": n_calls, "us/call": 1e6 * search_s / n_calls, "search s": search_s,
            "kept": len(kept), "KiB/kept": (after - before) / len(kept), "keep s": keep_s}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(measure(args.worker, args.repeat)))
        return
    print(f"{'row':<18} {'calls':>7} {'us/call':>8} {'search s':>9} {'kept':>7} {'KiB/kept':>9} {'keep s':>7}")
    for row in ROWS:
        if args.only not in row:
            continue
        out = subprocess.run([sys.executable, __file__, "--worker", row, "--repeat", str(args.repeat)],
                             capture_output=True, text=True, env=os.environ)
        if out.returncode != 0:
            print(f"{row:<18} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        m = json.loads(out.stdout)
        print(f"{m['row']:<18} {m['calls']:>7} {m['us/call']:>8.2f} {m['search s']:>9.3f} {m['kept']:>7} "
              f"{m['KiB/kept']:>9.2f} {m['keep s']:>7.3f}")


if __name__ == "__main__":
    main()
