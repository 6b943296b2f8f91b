"""Interrupts that reach Python code the engine calls during a search, and the interpreter's exit
while a daemon thread is inside a search.

A log handler runs while the search goes on, so an exception it raises is reported and dropped;
an interrupt (KeyboardInterrupt, SystemExit: not an `Exception`) is reported too, but kept and
raised when the search call returns. An exception from a heuristic written in Python, Ctrl-C's
included, ends the search at once. A daemon thread that is inside a search calling Python when
the main thread exits must let the process end with the main thread's exit code.
"""
import contextlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quendral as q

TRUE = [q.make_bool_constant_node(True)]

# A counter counted up by one action; the goal `n <= x` is met after n expansions (breadth-first
# search expands n + 1 states), so a search writes a progress record every 10000 of them. With a
# negative n the goal is never met.
TASK = """
import quendral as q
TRUE = [q.make_bool_constant_node(True)]

def counter_to(n):
    count = q.Action(0)
    up = q.Effect(0, [q.make_fluent_node(0), q.make_int_constant_node(1), q.make_operator_node("+", [0, 1])])
    goal = ([q.make_int_constant_node(n), q.make_fluent_node(0), q.make_operator_node("<=", [0, 1])] if n >= 0 else
            [q.make_fluent_node(0), q.make_int_constant_node(n), q.make_operator_node("<=", [0, 1])])
    return q.SearchSpace([None], {count: [(q.Timing(True, 0), q.Event(count, 0, TRUE, [], [], [up]))]}, [count],
                         None, None, None, initial_state=[q.make_int_constant_node(0)], goal=goal)
"""
namespace = {}
exec(TASK, namespace)
counter_to = namespace["counter_to"]


def child(code):
    return [sys.executable, "-c", TASK + textwrap.dedent(code)]


# ---------------------------------------------------------------- a signal during a search

SIGNALLED = """
import logging, signal, sys, time
mode = sys.argv[1]
# Ctrl-C raises KeyboardInterrupt here whatever this process inherited: Python installs its
# handler only when SIGINT is not ignored at start-up, and a command started in the background
# (`cmd &`, nohup) starts with it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
if mode == "exception":
    def ordinary(signum, frame):
        raise RuntimeError("stop, please")
    signal.signal(signal.SIGINT, ordinary)
elif mode == "exit":
    signal.signal(signal.SIGINT, lambda signum, frame: sys.exit(3))

def await_the_signal():
    # The test sends the signal once it read the line just printed: the signal arrives while this
    # Python code runs, however slow the machine, and its handler raises here.
    while True:
        time.sleep(0.01)

class Echo(logging.Handler):
    def emit(self, record):
        print(record.getMessage(), flush=True)
        if "expanded=10000 " in record.getMessage():
            await_the_signal()

logging.getLogger("quendral_base").addHandler(Echo())
logging.getLogger("quendral_base").setLevel(logging.DEBUG)
if mode == "heuristic":
    def heuristic(state):
        print("evaluating", flush=True)
        await_the_signal()
        return 1
    plan, statistics = q.gbfs_search(counter_to(-1), q.Heuristic.custom(heuristic, False))
else:
    plan, statistics = q.bfs_search(counter_to(1000000))
print("returned", statistics, flush=True)
"""

GOAL = "bfs: goal found — expanded=1000001 depth=1000000"


@pytest.mark.parametrize("mode, trigger, exit_code, ran_to_its_end, last_error_line", [
    # Ctrl-C in a log handler ends the process as it does everywhere, once the search has returned.
    ("interrupt", "expanded=10000 ", -signal.SIGINT, True, "KeyboardInterrupt"),
    # An interrupt handler that exits: the SystemExit is raised at the return too.
    ("exit", "expanded=10000 ", 3, True, None),
    # An ordinary exception from a log handler is reported and the program carries on.
    ("exception", "expanded=10000 ", 0, True, "RuntimeError: stop, please"),
    # Ctrl-C in a heuristic written in Python ends the search at once, as its exceptions do.
    ("heuristic", "evaluating", -signal.SIGINT, False, "KeyboardInterrupt"),
])
def test_a_signal_during_a_search_that_runs_python_code(mode, trigger, exit_code, ran_to_its_end, last_error_line):
    process = subprocess.Popen(child(SIGNALLED) + [mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in process.stdout:
            seen.append(line.rstrip("\n"))
            if trigger in line:
                process.send_signal(signal.SIGINT)
                break
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    out = seen + out.splitlines()
    assert process.returncode == exit_code, err
    # The logged search went on to its goal after the signal: the interrupt waited for its return.
    assert (GOAL in out) == ran_to_its_end
    assert any(line.startswith("returned ") for line in out) == (exit_code == 0)
    assert "Fatal Python error" not in err and "internal failure" not in err and "TimeoutError" not in err
    if last_error_line:
        assert err.rstrip().splitlines()[-1] == last_error_line


# ---------------------------------------------------------------- how a kept interrupt is raised

class Raising(logging.Handler):
    """Raises what `make(n)` gives for the n-th progress record (nothing for None), and keeps the
    text of every record."""

    def __init__(self, make):
        super().__init__(logging.DEBUG)
        self.make = make
        self.records = []
        self.progress = 0

    def emit(self, record):
        self.records.append(record.getMessage())
        if " generated=" in self.records[-1]:
            self.progress += 1
            error = self.make(self.progress)
            if error is not None:
                raise error


@contextlib.contextmanager
def handler_raising(make):
    """A `Raising` handler on the searches' logger, with the unraisable reports collected in its
    `reported` list."""
    handler = Raising(make)
    handler.reported = []
    logger = logging.getLogger("quendral_base.search")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    hook, sys.unraisablehook = sys.unraisablehook, handler.reported.append
    try:
        yield handler
    finally:
        sys.unraisablehook = hook
        logger.removeHandler(handler)


def test_interrupts_raised_in_handlers_are_each_reported_and_the_first_is_raised_at_the_return():
    with handler_raising(lambda n: KeyboardInterrupt(f"record {n}")) as handler, \
            pytest.raises(KeyboardInterrupt) as raised:
        q.bfs_search(counter_to(30000))
    assert raised.value.args == ("record 1",)
    assert raised.value.__context__ is None
    # Every record reached the handler, the goal's included: the search ran to its end.
    assert handler.records[-1] == "bfs: goal found — expanded=30001 depth=30000"
    assert [type(r.exc_value) for r in handler.reported] == [KeyboardInterrupt] * 3
    # Nothing is left over for the next call.
    assert q.bfs_search(counter_to(3))[1] == {"expanded_states": "4", "goal_depth": "3"}


def test_an_ordinary_exception_in_a_handler_is_reported_and_the_search_returns():
    with handler_raising(lambda n: ValueError(f"record {n}")) as handler:
        plan, statistics = q.bfs_search(counter_to(20000))
    assert len(plan) == 20000 and statistics["expanded_states"] == "20001"
    assert [str(r.exc_value) for r in handler.reported] == ["record 1", "record 2"]


def test_a_search_that_fails_after_an_interrupt_raises_the_interrupt_with_its_own_error_as_context():
    timeout = 2.0  # far more than its first progress record takes on a busy machine

    def exit_once_the_time_is_up(n):
        if n != 1:
            return None
        # The handler outlasts the timeout, so the search fails at its next test of it.
        time.sleep(max(0.0, started + timeout + 0.05 - time.monotonic()))
        return SystemExit(5)

    started = time.monotonic()
    with handler_raising(exit_once_the_time_is_up), pytest.raises(SystemExit) as raised:
        q.bfs_search(counter_to(-1), timeout=timeout)
    assert raised.value.code == 5
    assert isinstance(raised.value.__context__, TimeoutError) and str(raised.value.__context__) == "Timeout"


def test_an_interrupt_takes_as_context_an_error_whose_contexts_form_a_cycle():
    first, second = ValueError("first"), ValueError("second")
    first.__context__, second.__context__ = second, first
    calls = []

    def heuristic(state):
        calls.append(None)
        if len(calls) > 10005:  # past the first progress record, whose handler raised
            raise first
        return 1

    with handler_raising(lambda n: KeyboardInterrupt("kept")), pytest.raises(KeyboardInterrupt) as raised:
        q.gbfs_search(counter_to(-1), q.Heuristic.custom(heuristic, False))
    assert raised.value.__context__ is first


def test_an_interrupt_kept_in_a_nested_search_ends_the_outer_search_at_once():
    calls = []

    def heuristic(state):
        calls.append(state)
        q.bfs_search(counter_to(10000))  # its progress record is interrupted: raised at its return
        return 1

    with handler_raising(lambda n: KeyboardInterrupt("inner") if n == 1 else None), \
            pytest.raises(KeyboardInterrupt, match="inner"):
        q.gbfs_search(counter_to(5), q.Heuristic.custom(heuristic, False))
    assert len(calls) == 1


# ---------------------------------------------------------------- the interpreter's exit

EXITING = """
import logging, sys, threading, time
kind, pause = sys.argv[1], float(sys.argv[2])
space = counter_to(-1)
if kind == "log handler":
    logging.basicConfig(level=logging.DEBUG, format="%(message)s")  # writes to stderr
    run = lambda: q.bfs_search(space)
elif kind == "callable heuristic":
    run = lambda: q.gbfs_search(space, q.Heuristic.custom(lambda state: 1, False))
else:  # a nested search, run from a callable heuristic
    def heuristic(state):
        try:
            q.gbfs_search(counter_to(-1), q.Heuristic.custom(lambda inner: 1, False), timeout=0.002)
        except TimeoutError:
            pass
        return 1
    run = lambda: q.gbfs_search(space, q.Heuristic.custom(heuristic, False))
threading.Thread(target=run, daemon=True).start()
time.sleep(pause)
sys.exit(7)
"""


@pytest.mark.parametrize("kind", ["log handler", "callable heuristic", "nested search"])
def test_the_interpreter_exits_while_a_daemon_thread_searches(kind):
    # A few pauses, so that the exit meets the thread at different points of its search.
    for pause in ("0.05", "0.2", "0.5"):
        done = subprocess.run(child(EXITING) + [kind, pause], capture_output=True, text=True, timeout=120,
                              env={**os.environ, "PYTHONFAULTHANDLER": ""})
        tail = done.stderr[-2000:]
        assert done.returncode == 7, tail
        assert "Fatal Python error" not in done.stderr and "internal failure" not in done.stderr, tail
        assert "terminate called" not in done.stderr, tail
