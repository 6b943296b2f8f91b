"""What a State handed to a Python heuristic costs: time per call, and memory per State kept.

    PYTHONPATH=build/python .venv/bin/python bench/kept_states.py [--repeat 5] [--only SUBSTRING]
    .venv/bin/python bench/kept_states.py --modules FOLDER_A FOLDER_B [--pairs 7] [--repeat 30]

Each row runs in a fresh process. With --modules, each row runs `--pairs` times in each of the two
module folders (given as PYTHONPATH), alternating A, B, A, B, ..., and the table gives the median
of each figure for A and for B and their ratio B / A. The tasks:

- line-F-D: F fluents, fluent 0 (x) counts 0 -> D; each of four actions adds 1 to x and flips
  a Boolean of its own among the others (spread over the state: actions 0..3 flip fluents
  1, 1 + (F - 1) / 4, ...), so successive states differ in a few places and the successors of
  a state are few. Greedy search with the callable D - x: about 4 D calls, on states down to
  depth D.
- temporal-F-D: a walk of D durative actions (step k: a start event that needs x == k and opens
  the durative condition x == k, an end event 1 later that moves x on, sets fluent
  1 + k mod (F - 1) and closes the condition; two more actions toggle the last fluent), so
  every State carries a temporal network, running actions and durative conditions.
- running-R-D: D durative actions (duration 10) of which about R run at once: action k starts
  once action k - R has ended and ends once action k + R - 1 has started (one counter fluent
  orders the events, so each state has one successor on the way, plus the start of one of two
  actions that toggle the last fluent), and each opens a durative condition of its own until its
  end: every State carries R running actions and R durative conditions, and a network of every
  event before it.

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
import statistics
import subprocess
import sys
import time
from fractions import Fraction

ROWS = ["line-2001-300", "line-11-2000", "temporal-51-300", "running-20-300", "running-40-300"]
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


def running_task(q, running, actions_count):
    """The task of a running-R-D row and its goal's value of the counter (fluent 0)."""
    const, fluent, op = q.make_int_constant_node, q.make_fluent_node, q.make_operator_node
    # The events in the order the counter allows them: the first R starts, then each further
    # start after the end of the action it replaces, then the last ends.
    order = [("start", k) for k in range(min(running, actions_count))]
    for k in range(running, actions_count):
        order += [("end", k - running), ("start", k)]
    order += [("end", k) for k in range(max(0, actions_count - running), actions_count)]
    position = {event: i for i, event in enumerate(order)}
    at_start, at_end = q.Timing(True, Fraction(0)), q.Timing(False, Fraction(0))
    actions, events, durations = [], {}, []
    last = 1

    def step(i):  # needs the counter at i and moves it on
        return conjunction(q, [(0, i)]), [q.Effect(0, [const(i + 1)])]

    for k in range(actions_count):
        a = q.Action(len(actions))
        actions.append(a)
        durations.append(([const(10)], [const(10)], False, False))
        begun = position[("start", k)]
        holds = [const(begun), fluent(0), op("<=", [0, 1])]  # true from its start on
        start_condition, start_effects = step(begun)
        end_condition, end_effects = step(position[("end", k)])
        events[a] = [(at_start, q.Event(a, 0, start_condition, [holds], [], start_effects)),
                     (at_end, q.Event(a, 1, end_condition, [], [holds], end_effects))]
    for value in (0, 1):
        a = q.Action(len(actions))
        actions.append(a)
        durations.append(([const(1)], [const(1)], False, False))
        events[a] = [(at_start, q.Event(a, 0, conjunction(q, [(last, value)]), [], [], [q.Effect(last, [const(1 - value)])])),
                     (at_end, q.Event(a, 1, [q.make_bool_constant_node(True)], [], [], []))]
    init = [const(0)] * 2
    space = q.SearchSpace(durations, events, actions, None, None, None, initial_state=init,
                          goal=conjunction(q, [(0, len(order))]))
    return space, len(order)


def measure(row, repeat):
    import quendral as q

    kind, fluents, depth = row.split("-")
    fluents, depth = int(fluents), int(depth)
    if kind == "running":
        ss, depth = running_task(q, fluents, depth)
    else:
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


def run_row(row, repeat, folder=None):
    """The row's figures from a fresh process (with `folder` as PYTHONPATH when given), or None."""
    env = dict(os.environ)
    if folder is not None:
        env["PYTHONPATH"] = folder
    out = subprocess.run([sys.executable, __file__, "--worker", row, "--repeat", str(repeat)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        print(f"{row:<18} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout)


FIGURES = ["us/call", "KiB/kept", "keep us/call"]


def compare(rows, repeat, folders, pairs):
    print(f"A: {folders[0]}\nB: {folders[1]}\nmedians of {pairs} alternating pairs, --repeat {repeat}")
    print(f"{'row':<18} {'calls':>7} {'kept':>7}" + "".join(f" {f + ' A':>15} {f + ' B':>15} {'B/A':>6}" for f in FIGURES))
    for row in rows:
        runs = ([], [])
        for _ in range(pairs):
            for side in (0, 1):
                m = run_row(row, repeat, folders[side])
                if m is not None:
                    runs[side].append(m)
        if not runs[0] or not runs[1]:
            continue
        line = f"{row:<18} {runs[1][0]['calls']:>7} {runs[1][0]['kept']:>7}"
        for figure in FIGURES:
            a = statistics.median(m[figure] for m in runs[0])
            b = statistics.median(m[figure] for m in runs[1])
            line += f" {a:>15.2f} {b:>15.2f} {b / a:>6.2f}"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--modules", nargs=2, metavar=("FOLDER_A", "FOLDER_B"))
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(measure(args.worker, args.repeat)))
        return
    rows = [row for row in ROWS if args.only in row]
    if args.modules:
        compare(rows, args.repeat, [os.path.abspath(f) for f in args.modules], args.pairs)
        return
    print(f"{'row':<18} {'calls':>7} {'us/call':>8} {'search s':>9} {'kept':>7} {'KiB/kept':>9} {'keep us/call':>12}")
    for row in rows:
        m = run_row(row, args.repeat)
        if m is None:
            continue
        print(f"{m['row']:<18} {m['calls']:>7} {m['us/call']:>8.2f} {m['search s']:>9.3f} {m['kept']:>7} "
              f"{m['KiB/kept']:>9.2f} {m['keep us/call']:>12.2f}")


if __name__ == "__main__":
    main()
