"""What a State handed to a Python heuristic costs: time per call, and memory per State kept.

    PYTHONPATH=build/python .venv/bin/python bench/kept_states.py [--repeat 5] [--only SUBSTRING]

Each row runs in a fresh process. The tasks:

- line-F-D: F fluents, fluent 0 (x) counts 0 -> D; each of four actions adds 1 to x and flips
  a Boolean of its own among the others (spread over the state: actions 0..3 flip fluents
  1, 1 + (F - 1) / 4, ...), so successive states differ in a few places and the successors of
  a state are few. Greedy search with the callable D - x: about 4 D calls, on states down to
  depth D.
- temporal-F-D: a walk of D durative actions (step k: a start event that needs x == k and opens
  the durative condition x == k, an end event 1 later that moves x on, sets fluent
  1 + k mod (F - 1) and closes the condition; two more actions toggle the last fluent), so
  every State carries a temporal network, running actions and durative conditions.

Per row:
- "us/call": the search's wall time divided by the calls of the callable, with a callable that
  keeps nothing (it reads x and returns D - x): the search's own work per state included;
- "search s": that search's wall time;
- "KiB/kept": the resident size the process holds after `--repeat` searches whose callable keeps
  every State it gets (collected, after the searches returned), less the size before, per State
  kept. States along one search share their history, so this is what one more State costs, not
  its width times its depth;
- "keep us/call": the same per call for a search whose callable keeps every State it gets (the
  fastest of the `--repeat` searches): what keeping costs, at the search's end included.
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
STEPS = 4  # the actions of a line task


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


def line_task(q, fluents, depth):
    const, fluent, op = q.make_int_constant_node, q.make_fluent_node, q.make_operator_node
    actions, events = [], {}
    below = [fluent(0), const(depth), op("<", [0, 1])]
    for j in range(STEPS):
        a = q.Action(j)
        actions.append(a)
        flipped = 1 + j * (fluents - 1) // STEPS
        effects = [q.Effect(0, [fluent(0), const(1), op("+", [0, 1])]),
                   q.Effect(flipped, [fluent(flipped), op("not", [0])])]
        events[a] = [(q.Timing(True, Fraction(0)), q.Event(a, 0, below, [], [], effects))]
    init = [const(0)] + [q.make_bool_constant_node(False)] * (fluents - 1)
    return q.SearchSpace([None] * STEPS, events, actions, None, None, None, initial_state=init,
                         goal=conjunction(q, [(0, depth)]))


def temporal_task(q, fluents, depth):
    const = q.make_int_constant_node
    actions, events, durations = [], {}, []
    at_start, at_end = q.Timing(True, Fraction(0)), q.Timing(False, Fraction(0))
    true = [q.make_bool_constant_node(True)]
    for k in range(depth):
        a = q.Action(len(actions))
        actions.append(a)
        effects = [q.Effect(0, [const(k + 1)]), q.Effect(1 + k % (fluents - 1), [const((k + 1) % 7)])]
        stays = conjunction(q, [(0, k)])
        durations.append(([const(1)], [const(1)], False, False))
        events[a] = [(at_start, q.Event(a, 0, conjunction(q, [(0, k)]), [stays], [], [])),
                     (at_end, q.Event(a, 1, true, [], [stays], effects))]
    last = fluents - 1
    for value in (0, 1):
        a = q.Action(len(actions))
        actions.append(a)
        durations.append(([const(1)], [const(1)], False, False))
        events[a] = [(at_start, q.Event(a, 0, conjunction(q, [(last, value)]), [], [], [q.Effect(last, [const(1 - value)])])),
                     (at_end, q.Event(a, 1, true, [], [], []))]
    init = [const(0)] * fluents
    return q.SearchSpace(durations, events, actions, None, None, None, initial_state=init,
                         goal=conjunction(q, [(0, depth)]))


def measure(row, repeat):
    import quendral as q

    kind, fluents, depth = row.split("-")
    fluents, depth = int(fluents), int(depth)
    ss = (temporal_task if kind == "temporal" else line_task)(q, fluents, depth)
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
    keep_s = []
    for _ in range(repeat):
        start = time.perf_counter()
        q.gbfs_search(ss, keeper, 600.0)
        keep_s.append(time.perf_counter() - start)
    gc.collect()
    after = rss_kib()
    # What was kept still reads as it should (the deepest State's path is the whole plan).
    deepest = max(kept, key=lambda s: s.g)
    assert len(deepest.path) == int(deepest.g)
    return {"row": row, "calls": n_calls, "us/call": 1e6 * search_s / n_calls, "search s": search_s,
            "kept": len(kept), "KiB/kept": (after - before) / len(kept), "keep us/call": 1e6 * min(keep_s) / n_calls}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(measure(args.worker, args.repeat)))
        return
    print(f"{'row':<18} {'calls':>7} {'us/call':>8} {'search s':>9} {'kept':>7} {'KiB/kept':>9} {'keep us/call':>12}")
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
              f"{m['KiB/kept']:>9.2f} {m['keep us/call']:>12.2f}")


if __name__ == "__main__":
    main()
