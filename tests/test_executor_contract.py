"""The executor contract: whatever an executor answers, each chunk's answer is checked against the chunk it
answers. One that is short, long, garbled, never done or cancelled fails exactly that chunk's sets, with one line
naming the executor's fault, never another set's slot. Each case runs in a child process, where a crash would
only fail its case."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 60

CHILD = """
    import json, struct, sys
    from concurrent.futures import Executor, Future
    sys.path[:0] = {path!r}
    import _morvane_internals as internals
    import cluster_tasks, morvane
    from morvane import EFloat64, EVar64, EVar64Manager

    def lie(case, result):
        tag, count, packed, raised = result
        return {{
            "short": lambda: (tag, count, packed[:len(packed) // 2 // 8 * 8], raised),
            "none of its sets": lambda: [],
            "long": lambda: (tag, count, packed + packed, raised),
            "one set more": lambda: (tag, count + 1, packed, raised),
            "header garbled": lambda: (tag, count, struct.pack("<d", float("nan")) + packed[8:], raised),
            "widths garbled": lambda: (tag, count, packed[:16] + struct.pack("<d", 2.0) + packed[24:], raised),
            "not whole doubles": lambda: (tag, count, packed[:-3], raised),
            "failure of no set": lambda: (tag, count, packed, {{7: ValueError("x")}}),
            "failure not an exception": lambda: (tag, count, packed, {{0: "x"}}),
            "no tag": lambda: ("chunk", count, packed, raised),
            "a plain result": lambda: ([0.0, 1.0], [1.0, 2.0]),
            "None": lambda: None,
        }}[case]()

    class Liar(Executor):
        '''Runs every task here and now; the first task's answer is altered as `case` says.'''

        def __init__(self, case):
            self.case, self.tasks = case, 0

        def submit(self, fn, *args):
            self.tasks += 1
            first = self.tasks == 1
            if first and self.case == "not a future":
                return "a future, honestly"
            future = Future()
            if first and self.case == "hangs":
                return future  # never done
            if first and self.case == "cancelled":
                future.cancel()  # CANCELLED, with nobody told
                return future
            result = fn(*args)
            if first and self.case == "result raises":
                future.set_exception(RuntimeError("the engine lost it"))
            else:
                future.set_result(lie(self.case, result) if first and self.case != "honest" else result)
            return future

    def batch(rates):
        sets = []
        for rate in rates:
            s = EVar64Manager()
            s.add("rate", EVar64(EFloat64(rate), EFloat64(0.0), EFloat64(1.0)))
            sets.append(s)
        return sets

    def evaluate(executor):
        e = morvane.EpidemicsEvaluation.from_arrays({days!r}, {observed!r}, cluster_tasks.simulate)
        if executor is not None:
            e.set_executor(executor, chunk_size=2, timeout=0.5)
        code, times, _ = internals.load_target_data(e, [], [])
        results, code = internals.evaluate(e, batch([0.1, 0.5, 0.3, 0.7]), times, "Evaluating Particles")
        return [[internals.efloat_fields(x) for x in r] for r in results], int(code)

    print(json.dumps([evaluate(Liar({case!r})), evaluate(None), int(morvane.ComputationError)]))
"""

DAYS = [0.0, 2.0, 4.0, 6.0]
OBSERVED = [10.0, 16.0, 22.0, 28.0]

# case: what the fault line says after "Error in the executor for parameter sets 0 to 1: "
FAULTS = {
    "short": "its result holds fewer series than the chunk's 2 sets, or garbled ones",
    "none of its sets": "its result is a list, not what the chunk task returns",
    "long": "its result holds more than the series of the chunk's 2 sets",
    "one set more": "its result answers 3 sets where the chunk has 2",
    "header garbled": "its result holds fewer series than the chunk's 2 sets, or garbled ones",
    "widths garbled": "its result holds fewer series than the chunk's 2 sets, or garbled ones",
    "not whole doubles": "the series of its result are not whole doubles",
    "failure of no set": "its result's failures name 7 -> a ValueError, not a set of the chunk and its exception",
    "failure not an exception": "its result's failures name 0 -> a str, not a set of the chunk and its exception",
    "no tag": "its result is not what the chunk task returns",
    "a plain result": "its result is a tuple, not what the chunk task returns",
    "None": "its result is a NoneType, not what the chunk task returns",
    "not a future": "its submit returned a str, not a concurrent.futures.Future",
    "hangs": "not done within the timeout of 0.5 s; cancelled",
    "cancelled": "its task was cancelled",
}


def run_case(case):
    tests = os.path.dirname(os.path.abspath(__file__))
    script = textwrap.dedent(CHILD.format(path=[tests] + [p for p in sys.path if p], case=case, days=DAYS,
                                          observed=OBSERVED))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    (lied, lied_code), (threads, threads_code), failed = json.loads(done.stdout.splitlines()[-1])
    return lied, lied_code, threads, threads_code, failed, done.stderr


@pytest.mark.parametrize("case, fault", FAULTS.items(), ids=FAULTS.keys())
def test_a_wrong_answer_fails_exactly_its_chunk(case, fault):
    lied, code, threads, threads_code, failed, err = run_case(case)
    assert threads_code == 0 and all(threads)
    assert code == failed
    assert lied[:2] == [[], []] and lied[2:] == threads[2:]  # the second chunk as on threads
    lines = [line for line in err.splitlines() if line.startswith("Error in the executor")]
    assert lines == ["Error in the executor for parameter sets 0 to 1: " + fault], err


def test_an_honest_executor_answers_as_the_threads():
    lied, code, threads, threads_code, _, err = run_case("honest")
    assert (lied, code) == (threads, threads_code) and "Error" not in err


def test_a_task_that_raised_fails_its_sets_as_theirs():
    lied, code, threads, _, failed, err = run_case("result raises")
    assert code == failed and lied[:2] == [[], []] and lied[2:] == threads[2:]
    assert err.count("RuntimeError: the engine lost it") == 2  # one line per set, as for a raising simulation
    assert "Error in the executor" not in err


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan")])
def test_timeout_is_a_positive_number_of_seconds(timeout):
    import morvane

    e = morvane.EpidemicsEvaluation.from_arrays(DAYS, OBSERVED, lambda t0, t1, p: ([], []))
    with pytest.raises(ValueError, match="timeout must be a positive number of seconds or None"):
        e.set_executor(None, timeout=timeout)
