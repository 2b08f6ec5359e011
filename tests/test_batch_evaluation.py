"""Batches of parameter sets simulated on threads by a Python function and fitted to the observed data."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import _morvane_internals as internals
import morvane
from helpers import values
from morvane import EFloat64, ErrorCode, EVar64, EVar64Manager

TIMES = [0.0, 7.0, 14.0]
THREAD_COUNT_MESSAGE = "ComputationMode error: Threadcount less than zero"


def make_set(index):
    s = EVar64Manager()
    s.add("id", EVar64(EFloat64(float(index)), EFloat64(0.0), EFloat64(100.0)))
    return s


def index_of(s):
    return int(s.get_param(0).get_value_as_double())


def series(index):
    """What set `index` simulates: the observed times, values index, index + 1, index + 2."""
    return [EFloat64(t) for t in TIMES], [EFloat64(index + k) for k in range(3)]


@pytest.fixture
def data_dir(tmp_path):
    (tmp_path / "table.txt").write_text('"cases.txt" [0 1]\n')
    (tmp_path / "cases.txt").write_text("# day cases\n0 1\n7 2\n14 3\n")
    return str(tmp_path)


@pytest.fixture
def loaded(data_dir):
    """An evaluation with `threads` threads around `simulate`, its observed data loaded."""

    def make(simulate, threads=4):
        evaluation = internals.make_evaluation(data_dir, "table.txt", simulate, threads)
        code, times, _ = internals.load_target_data(evaluation, [], [])
        assert code == ErrorCode.NoError
        return evaluation, times

    return make


def run(evaluation, times, n_sets, label="Evaluating Particles"):
    results, code = internals.evaluate(evaluation, [make_set(i) for i in range(n_sets)], times, label)
    return [values(r) for r in results], code


@pytest.mark.parametrize(
    "n_sets, threads, sizes, starts",
    [
        (10, 4, [3, 3, 2, 2], [0, 3, 6, 8]),
        (3, 4, [1, 1, 1], [0, 1, 2]),
        (8, 8, [1] * 8, list(range(8))),
        (7, 3, [3, 2, 2], [0, 3, 5]),
        (0, 4, [], []),
        (5, 0, [5], [0]),  # no thread count known: one thread
        (1, 0, [1], [0]),
        (4, -2, [4], [0]),
    ],
)
def test_batch_plan(n_sets, threads, sizes, starts):
    block_sizes, block_starts = internals.plan_batch(n_sets, threads)
    assert block_sizes == sizes + [0] * (n_sets - len(sizes))
    assert block_starts == starts


@pytest.mark.parametrize("caller_simulates", [False, True], ids=["workers only", "caller too"])
@pytest.mark.parametrize(
    "n_sets, threads, thread_of_set",
    [(10, 4, [0, 0, 0, 1, 1, 1, 2, 2, 3, 3]), (3, 4, [0, 1, 2]), (8, 8, list(range(8))), (3, 1, [0, 0, 0])],
)
def test_blocks_run_on_threads_and_results_keep_batch_order(n_sets, threads, thread_of_set, caller_simulates):
    # Later sets finish first (shorter pauses), the results still come in batch order.
    run_ = internals.run_recorded_batch(n_sets, threads, caller_simulates=caller_simulates)
    assert run_["thread"] == thread_of_set
    assert run_["results"] == [[i, i + 0.5] for i in range(n_sets)]
    assert run_["error"] == ErrorCode.NoError
    # Simulating on the calling thread, it takes the last block, so the
    # blocks still use as many threads as the count and no more.
    last = thread_of_set[-1]
    assert run_["on_caller"] == [int(caller_simulates and t == last) for t in thread_of_set]


@pytest.mark.parametrize("throw", [False, True], ids=["error slot", "exception"])
def test_failure_with_one_set_per_thread(capfd, throw):
    run_ = internals.run_recorded_batch(5, 8, failing_set=1, throw_failure=throw)
    assert run_["simulated"] == [1] * 5
    assert run_["results"] == [[0, 0.5], [], [2, 2.5], [3, 3.5], [4, 4.5]]  # the others still count
    assert run_["error"] == ErrorCode.ComputationError
    err = capfd.readouterr().err
    assert err.endswith("Error computing at least one evaluation (id 1)\n")
    assert ("Error in the simulation function for parameter set 1: set 1 refused\n" in err) == throw


def test_failure_inside_a_block_costs_only_its_own_set(capfd):
    run_ = internals.run_recorded_batch(10, 4, failing_set=4, throw_failure=True)
    assert run_["simulated"] == [1] * 10
    assert run_["results"] == [[i, i + 0.5] if i != 4 else [] for i in range(10)]
    assert run_["error"] == ErrorCode.ComputationError
    assert capfd.readouterr().err == (
        "Error in the simulation function for parameter set 4: set 4 refused\n"
        "Error computing at least one evaluation (id 1)\n"
    )


def test_evaluate_calls_the_function_once_per_set_with_the_observed_span(loaded):
    calls = []

    def simulate(t_start, t_end, s):
        calls.append((t_start, t_end, index_of(s)))
        return series(index_of(s))

    evaluation, times = loaded(simulate)
    results, code = run(evaluation, times, 6)
    assert code == ErrorCode.NoError
    assert sorted(calls) == [(0.0, 14.0, i) for i in range(6)]
    assert results == [[i, i + 1, i + 2] for i in range(6)]
    state = internals.evaluation_state(evaluation)
    assert (state["t_start"], state["t_end"], state["target_value_count"]) == (0.0, 14.0, 3)
    assert run(evaluation, times, 6, label="Initializing Particles") == (results, code)


def test_python_threads_hand_over_and_finish_in_any_order(loaded):
    # Sets that start a block meet at a barrier, so all four threads are alive at once; pauses make
    # the later sets finish first.
    barrier = threading.Barrier(4, timeout=60)
    thread_of = {}

    def simulate(t_start, t_end, s):
        i = index_of(s)
        if i in (0, 3, 6, 8):
            barrier.wait()
        thread_of[i] = threading.get_ident()
        time.sleep(0.002 * (10 - i))
        return series(i)

    evaluation, times = loaded(simulate, threads=4)
    results, code = run(evaluation, times, 10)
    assert code == ErrorCode.NoError
    assert results == [[i, i + 1, i + 2] for i in range(10)]
    blocks = [[thread_of[i] for i in block] for block in ([0, 1, 2], [3, 4, 5], [6, 7], [8, 9])]
    assert all(len(set(block)) == 1 for block in blocks)
    assert len({block[0] for block in blocks}) == 4
    assert threading.get_ident() not in thread_of.values()


def raise_error(s):
    raise ValueError("set %d is out of range" % index_of(s))


# simulation result of the failing set, what its message says
FAILURES = {
    "exception": (raise_error, "ValueError: set 2 is out of range"),
    "single list": (lambda s: [EFloat64(0.0)], "; got a sequence of 1 items"),
    "three lists": (lambda s: series(2) + ([],), "; got a sequence of 3 items"),
    "a string": (lambda s: "ab", "; got a str"),
    "None": (lambda s: None, "; got a NoneType"),
    "strings for values": (lambda s: ([0.0, 7.0, 14.0], ["1", "2", "3"]), "; item 0 of values is a str"),
    "a 2-D array": (lambda s: ([0.0, 7.0, 14.0], memoryview(b"\0" * 48).cast("d", (3, 2))), "; values has 2 dimensions"),
}


@pytest.mark.parametrize("fail, phrase", FAILURES.values(), ids=FAILURES.keys())
@pytest.mark.parametrize("threads", [8, 2])
def test_failing_simulation_function(loaded, capfd, fail, phrase, threads):
    def simulate(t_start, t_end, s):
        return fail(s) if index_of(s) == 2 else series(index_of(s))

    evaluation, times = loaded(simulate, threads=threads)
    results, code = run(evaluation, times, 5)
    assert code == ErrorCode.ComputationError
    slot = 2 if threads == 8 else 0  # with blocks of 3 and 2 sets, set 2 is in block 0
    assert results == [[i, i + 1, i + 2] if i != 2 else [] for i in range(5)]
    err = capfd.readouterr().err
    assert err.count("Error in the simulation function for parameter set 2: ") == 1
    assert phrase in err
    assert err.endswith("Error computing at least one evaluation (id %d)\n" % slot)


def test_failed_tailoring_leaves_the_entry_empty(loaded, capfd):
    def simulate(t_start, t_end, s):
        i = index_of(s)
        return ([EFloat64(0.0), EFloat64(10.0)], [EFloat64(0.0), EFloat64(1.0)]) if i == 1 else series(i)

    evaluation, times = loaded(simulate)
    results, code = run(evaluation, times, 3)
    assert code == ErrorCode.ComputationError
    assert results == [[0, 1, 2], [], [2, 3, 4]]
    assert capfd.readouterr().err.endswith(
        "Error tailoring the data of at least one computed evaluation (id 1)\n"
    )


def test_empty_batch(loaded):
    calls = []
    evaluation, times = loaded(lambda *args: calls.append(args))
    assert run(evaluation, times, 0) == ([], ErrorCode.NoError)
    assert calls == []


def test_no_observed_time_points(loaded, capfd):
    calls = []
    evaluation, _ = loaded(lambda *args: calls.append(args))
    assert run(evaluation, [], 2) == ([[], []], ErrorCode.ComputationError)
    assert calls == []
    assert "no observed time points" in capfd.readouterr().err


def test_thread_count_zero_reports_waits_and_uses_one_thread(data_dir, capfd):
    thread_of = []

    def simulate(t_start, t_end, s):
        thread_of.append(threading.get_ident())
        return series(index_of(s))

    evaluation = internals.make_evaluation(data_dir, "table.txt", simulate, 0)
    assert capfd.readouterr().err == THREAD_COUNT_MESSAGE
    assert internals.evaluation_state(evaluation)["thread_count"] == 0
    _, times, _ = internals.load_target_data(evaluation, [], [])
    results, code = run(evaluation, times, 5)
    assert (results, code) == ([[i, i + 1, i + 2] for i in range(5)], ErrorCode.NoError)
    assert len(set(thread_of)) == 1


def test_evaluate_with_the_lock_held_does_not_wait_forever(loaded):
    evaluation, times = loaded(lambda a, b, s: series(index_of(s)), threads=2)
    results, code = internals.evaluate_holding_lock(evaluation, [make_set(i) for i in range(3)], times)
    assert code == ErrorCode.NoError and [values(r) for r in results] == [[0, 1, 2], [1, 2, 3], [2, 3, 4]]


def test_public_constructor(data_dir):
    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", lambda a, b, s: series(0))
    state = internals.evaluation_state(evaluation)
    # The CPUs this process may use: the affinity mask, capped by a cgroup quota.
    assert state["thread_count"] == internals.available_thread_count() == evaluation.get_thread_count()
    assert 1 <= state["thread_count"] <= len(os.sched_getaffinity(0)) <= internals.hardware_thread_count()
    assert (state["data_directory"], state["table_file_name"], state["target_value_count"]) == (
        data_dir,
        "table.txt",
        0,
    )
    assert state["target_times"] == []


@pytest.mark.parametrize("bad", [None, 5, "f"])
def test_constructor_needs_a_callable(bad):
    with pytest.raises(TypeError):
        morvane.EpidemicsEvaluation("d", "t", bad)


def test_load_target_data(data_dir, tmp_path):
    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", lambda a, b, s: series(0))
    code, times, vals = internals.load_target_data(evaluation, [], [])
    assert (code, values(times), values(vals)) == (ErrorCode.NoError, TIMES, [1, 2, 3])
    assert internals.evaluation_state(evaluation)["target_value_count"] == 3
    missing = morvane.EpidemicsEvaluation(str(tmp_path / "nowhere"), "table.txt", lambda a, b, s: series(0))
    assert internals.load_target_data(missing, [], [])[0] == ErrorCode.ParseError
    assert internals.evaluation_state(missing)["target_value_count"] == 0


class Marker:
    pass


def test_python_objects_are_released(loaded):
    marks = []

    def simulate(t_start, t_end, s):
        marker = Marker()  # kept alive by the traceback of the exception below
        marks.append(weakref.ref(marker))
        raise RuntimeError("no")

    evaluation, times = loaded(simulate)
    function_ref = weakref.ref(simulate)
    assert run(evaluation, times, 3)[1] == ErrorCode.ComputationError
    gc.collect()
    assert len(marks) == 3 and all(ref() is None for ref in marks)
    del simulate
    gc.collect()
    assert function_ref() is not None  # the evaluation holds the function
    del evaluation
    gc.collect()
    assert function_ref() is None


EXIT_SCRIPT = textwrap.dedent(
    """
    import threading
    import _morvane_internals as internals
    from morvane import EFloat64, EVar64, EVar64Manager

    def simulate(a, b, s):
        if s.get_param(0).get_value_as_double() == 1.0:
            raise KeyError("one")
        return [EFloat64(0.0), EFloat64(1.0)], [EFloat64(1.0), EFloat64(2.0)]

    sets = []
    for i in range(6):
        s = EVar64Manager()
        s.add("id", EVar64(EFloat64(float(i)), EFloat64(0.0), EFloat64(1.0)))
        sets.append(s)
    evaluation = internals.make_evaluation("d", "t", simulate, 3)
    results, code = internals.evaluate(evaluation, sets, [EFloat64(0.0), EFloat64(1.0)], "")
    print(code)
    # the evaluation and its function stay alive until the interpreter goes
    """
)


def test_interpreter_exit_after_a_threaded_batch(tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(EXIT_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, str(script)], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ErrorCode.ComputationError\n"
    assert "Error in the simulation function for parameter set 1: KeyError: 'one'" in done.stderr


def test_a_first_time_moved_by_one_set_is_seen_by_the_sets_after_it(loaded):
    # Set 0 starts a day early, so its tailoring moves the first observed time
    # to -1; the later sets' first interval then reaches back to -1.
    def simulate(t_start, t_end, s):
        i = index_of(s)
        return ([-1.0, 7.0, 14.0] if i == 0 else [t_start, 10.0, t_end]), [i + 0.1, i + 1.3, i + 2.7]

    evaluation, times = loaded(simulate, threads=3)
    results, code = run(evaluation, times, 5)
    assert code == ErrorCode.NoError
    targets, expected = times, []
    for i in range(5):
        source = simulate(0.0, 14.0, make_set(i))
        ok, out, _, targets = internals.tailor_series([EFloat64(t) for t in source[0]],
                                                      [EFloat64(v) for v in source[1]], targets, 3)
        assert ok
        expected.append(values(out))
    assert results == expected
    _, unmoved, _, _ = internals.tailor_series([EFloat64(t) for t in (0.0, 10.0, 14.0)],
                                               [EFloat64(v) for v in (1.1, 2.3, 3.7)], times, 3)
    assert values(unmoved) != expected[1]
