"""Many small searches in one long-lived process: what each costs and what the process grows by.

    PYTHONPATH=build/python .venv/bin/python bench/many_searches.py [--searches 10000] [--kept 20000]
        [--modules DIR ...]

Three measurements, each in a fresh process per module folder (with --modules, the folders run
one after another and the table shows each):

- "loop": --searches greedy searches on a task of two switches, each of which keeps two objects
  made inside it (the State its Python heuristic receives, and a search space it makes). Per thousand searches: the process's
  mappings (lines of /proc/self/maps), its resident memory and the time per search; the table
  shows the first and the last thousand.
- "one step": the time of a breadth-first search that expands one state, with nothing kept and
  with --kept States that a Python heuristic received in earlier searches (300 fluents each) held
  by Python (a search's end should cost what the search made, not what the process holds).
- "warm": minor page faults per one-step breadth-first search once the process is warm, and system
  calls (from strace, when it is installed) per warm one-step search of every kind: the seven
  searches that map nothing, and the three memory-bounded ones, which map their Bloom filter's bits
  and their open list's room whole each time and unmap them at their end (four calls of their own).
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def child(searches, kept_count):
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    import quendral as q
    from tasks import classical

    ss = classical([0, 0], [([(0, 0)], {0: [q.make_int_constant_node(1)]}),
                            ([(1, 0)], {1: [q.make_int_constant_node(1)]})], [(0, 1), (1, 1)])
    one_step = classical([0], [([(0, 0)], {0: [q.make_int_constant_node(1)]})], [(0, 1)])

    def maps():
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f)

    def rss_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20

    kept = []

    def keeping(state):
        if not kept or kept[-1] is not state:
            kept.append(state)
        return 0

    def keeping_more(state):
        # One object made inside the search: a search space.
        if not kept or kept[-1] is not state:
            kept.append(classical([0], [([(0, 0)], {0: [q.make_int_constant_node(1)]})], [(0, 1)]))
            kept.append(state)
        return 0

    # The States kept by the second measurement: every state a greedy search over 15 switches
    # meets, on a task of 300 fluents (the other 285 never change).
    wide = classical([0] * 300, [([(f, 0)], {f: [q.make_int_constant_node(1)]}) for f in range(15)],
                     [(f, 1) for f in range(15)])
    kept_states = []

    def keep_all(state):
        if len(kept_states) < kept_count:
            kept_states.append(state)
        return 0

    h = q.Heuristic.custom(keeping_more, False)
    out = {"maps_start": maps(), "rss_start": rss_mib(), "thousands": []}
    t = time.perf_counter()
    for k in range(1, searches + 1):
        q.gbfs_search(ss, h)
        if k % 1000 == 0:
            now = time.perf_counter()
            out["thousands"].append({"searches": k, "maps": maps(), "rss": rss_mib(), "us": (now - t) * 1e3})
            t = now
    kept.clear()

    def one_step_us(n=3000):
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            for _ in range(n):
                q.bfs_search(one_step)
            per = (time.perf_counter() - t0) / n * 1e6
            best = per if best is None else min(best, per)
        return best

    out["one_step_none"] = one_step_us()
    rss_before = rss_mib()
    while len(kept_states) < kept_count:
        q.gbfs_search(wide, q.Heuristic.custom(keep_all, False))
    out["kept_mib"] = rss_mib() - rss_before
    out["one_step_kept"] = one_step_us()
    kept_states.clear()
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(1000):
        q.bfs_search(one_step)
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    out["faults_per_search"] = (ru1.ru_minflt - ru0.ru_minflt) / 1000
    print(json.dumps(out))


def syscalls_per_search(python, module_dir):
    """System calls per warm one-step search, from strace (None without it): of the seven searches
    that keep nothing of their own between calls (700 searches), and of the three memory-bounded
    ones (300 searches), which map their Bloom filter's bits and their open list's room each time."""
    if not shutil.which("strace"):
        return None
    code = (
        "import sys, os; sys.path.insert(0, %r)\n"
        "import quendral as q\n"
        "from tasks import classical\n"
        "ss = classical([0], [([(0, 0)], {0: [q.make_int_constant_node(1)]})], [(0, 1)])\n"
        "h = q.Heuristic.custom(lambda s: 0, False)\n"
        "def others():\n"
        "    for _ in range(100):\n"
        "        q.bfs_search(ss); q.dfs_search(ss); q.gbfs_search(ss, h); q.astar_search(ss, h)\n"
        "        q.wastar_search(ss, h, 0.75); q.ehc_search(ss, h); q.multiqueue_search(ss, [(h, 1.0)])\n"
        "def bounded():\n"
        "    for _ in range(100):\n"
        "        q.gbfs_search_memory_bounded(ss, h); q.astar_search_memory_bounded(ss, h)\n"
        "        q.wastar_search_memory_bounded(ss, h, 0.75)\n"
        "others(); bounded()\n"
        "os.write(1, b'MARK\\n')\n"
        "others()\n"
        "os.write(1, b'MARK\\n')\n"
        "bounded()\n"
        "os.write(1, b'MARK\\n')\n") % str(HERE.parent / "tests" / "python")
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        env = dict(os.environ, PYTHONPATH=module_dir)
        subprocess.run(["strace", "-f", "-o", trace.name, python, "-c", code], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        lines = trace.read().splitlines()
    marks = [i for i, line in enumerate(lines) if "write(1, \"MARK" in line]

    def calls(first, last):
        return sum(1 for line in lines[first + 1:last] if "(" in line and "resumed" not in line)
    return calls(marks[0], marks[1]) / 700, calls(marks[1], marks[2]) / 300


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--searches", type=int, default=10000)
    parser.add_argument("--kept", type=int, default=20000)
    parser.add_argument("--modules", nargs="*", default=None, help="module folders (default: PYTHONPATH)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.searches, args.kept)
        return
    folders = args.modules or [os.environ.get("PYTHONPATH", "")]
    for folder in folders:
        env = dict(os.environ, PYTHONPATH=folder)
        done = subprocess.run([sys.executable, __file__, "--child", "--searches", str(args.searches),
                               "--kept", str(args.kept)], env=env, check=True, capture_output=True, text=True)
        out = json.loads(done.stdout.strip().splitlines()[-1])
        first, last = out["thousands"][0], out["thousands"][-1]
        print(f"== {folder or '(PYTHONPATH)'}")
        print(f"loop of {args.searches} searches, each keeping a State and a search space: mappings {out['maps_start']} at the start, "
              f"{first['maps']} after the first thousand, {last['maps']} after the last")
        print(f"  resident MiB: {out['rss_start']:.1f} at the start, {first['rss']:.1f} after the first thousand, "
              f"{last['rss']:.1f} after the last")
        print(f"  time per search: {first['us']:.1f} us in the first thousand, {last['us']:.1f} us in the last")
        print(f"one-step search: {out['one_step_none']:.1f} us with nothing kept, {out['one_step_kept']:.1f} us "
              f"with {args.kept} States kept ({out['one_step_kept'] / out['one_step_none']:.2f}x; they hold "
              f"{out['kept_mib']:.0f} MiB)")
        calls = syscalls_per_search(sys.executable, folder)
        print(f"warm one-step searches: {out['faults_per_search']:.2f} page faults per search; system calls per "
              f"search {'n/a' if calls is None else f'{calls[0]:.2f} (the seven others), {calls[1]:.2f} (memory-bounded)'}")


if __name__ == "__main__":
    main()
