"""Faults and bad input around an estimation: simulation functions that misbehave, data directories that are
broken, Ctrl-C in the middle of a batch, objects dropped, reused or shared between threads. Every case ends
without a crash or a hang, says what went wrong (a message or an error code) and, when it fails, leaves the
caller's result as it was."""
import contextlib
import gc
import io
import math
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import _morvane_internals as internals
import morvane
from helpers import assert_unchanged, prefilled_result, pso_options
from morvane import EFloat64

DAYS = list(range(0, 21, 2))
TRUE_RATE = 0.3
BOUNDS = [EFloat64(0.0), EFloat64(1.0)]
NO_USABLE_LINE = (
    "Particle Swarm Optimization stopped: no particle of the initial swarm has a complete simulated series "
    "with a finite error\n"
)
FINISHED = "Particle Swarm Optimization finished\n"
TAILORING = "Error tailoring the data of at least one computed evaluation"


def cases(t, rate):
    return 10.0 * (1.0 + rate * t)


def rate_of(params):
    return params.get_param(0).get_value_as_double()


def linear(t0, t1, params, n=11):
    """The model of the observed data: n time points from t0 to t1, one value each."""
    times = [t0 + (t1 - t0) * i / (n - 1) for i in range(n)]
    return [EFloat64(t) for t in times], [EFloat64(cases(t, rate_of(params))) for t in times]


def write_cases(folder, days=DAYS):
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").write_text("# day cases\n" + "".join("%.10g %.10g\n" % (d, cases(d, TRUE_RATE)) for d in days))


@pytest.fixture
def data(tmp_path):
    write_cases(tmp_path)
    return tmp_path


def options(particles=4, groups=2, iterations=2):
    return pso_options(particles, groups, iterations)


def assert_estimated(result):
    assert result.contains_position("rate") == 0 and len(result.get_params()) == 1
    assert 0.0 <= rate_of(result) <= 1.0
    assert math.isfinite(internals.manager_fit_error(result)) and internals.manager_fit_error(result) >= 0.0


def estimate(folder, simulation, table="table.txt", opts=None):
    evaluation = morvane.EpidemicsEvaluation(str(folder), table, simulation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(opts or options(), evaluation)
    result = prefilled_result()
    return optimizer.run(result, ["rate"], BOUNDS), result


def run_script(source, timeout=120, **popen):
    """A script in a fresh interpreter that sees this build of morvane; a hang fails by its timeout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(source)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


# --- simulation functions that misbehave ---------------------------------------------------------------------


class UnreadablePair:
    """Looks like a pair, but reading an item raises."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise LookupError("item %d is unreadable" % i)


def raising(exception):
    def simulation(t0, t1, params):
        raise exception

    return simulation


def with_series(change):
    """The model's series passed through change(times, values) -> (times, values)."""
    return lambda t0, t1, params: change(*linear(t0, t1, params))


def swap_two_times(times, values):
    times[5], times[6] = times[6], times[5]
    return times, values


def sleeping(t0, t1, params):
    time.sleep(0.02)
    return linear(t0, t1, params)


def running_models(t0, t1, params):
    model = morvane.SEIRD(rate_of(params), 0.2, 0.01, 5.0, 10.0)
    times, states = model.run_linear_implicit(t0, [0.99, 0.01, 0.0, 0.0, 0.0], t1)
    assert len(states) == 5 * len(times)
    return linear(t0, t1, params)


NAN = float("nan")

# simulation, code of the run, a phrase of its output (standard output and error together)
SIMULATIONS = {
    "raises": (raising(ValueError("rate out of reach")), morvane.ComputationError, "ValueError: rate out of reach"),
    "returns one list": (lambda t0, t1, p: linear(t0, t1, p)[1], morvane.ComputationError,
                         "simulation function must return (times, values)"),
    "returns None": (lambda t0, t1, p: None, morvane.ComputationError, "simulation function must return (times, values)"),
    "returns strings": (lambda t0, t1, p: ([t0, t1], ["10", "20"]), morvane.ComputationError,
                        "; item 0 of values is a str"),
    "result unreadable": (lambda t0, t1, p: UnreadablePair(), morvane.ComputationError, "item 0 is unreadable"),
    "two values per time point": (with_series(lambda t, v: (t, v + v)), morvane.ComputationError,
                                  "The dimension of the output of the target function is different"),
    "values not a multiple of the times": (with_series(lambda t, v: (t, v + v[:1])), morvane.NoError,
                                           "The number of timepoints does not match the the data output"),
    "NaN values": (with_series(lambda t, v: (t, [EFloat64(NAN)] * len(v))), morvane.ComputationError,
                   NO_USABLE_LINE),
    "NaN times": (with_series(lambda t, v: ([EFloat64(NAN)] * len(t), v)), morvane.ComputationError, TAILORING),
    "decreasing times": (with_series(swap_two_times), morvane.ComputationError,
                         "Error: The sourcetimes vector is not monotonically increasing.\n"),
    "times in reverse": (with_series(lambda t, v: (t[::-1], v)), morvane.ComputationError,
                         "The target vector's last time value is higher"),
    "one time point": (with_series(lambda t, v: (t[:1], v[:1])), morvane.ComputationError, TAILORING),
    "empty series": (lambda t0, t1, p: ([], []), morvane.ComputationError, TAILORING),
    "stops early": (lambda t0, t1, p: linear(t0, t1 - 1.0, p), morvane.ComputationError,
                    "The target vector's last time value is higher"),
    "sleeps": (sleeping, morvane.NoError, FINISHED),
    "runs morvane models": (running_models, morvane.NoError, FINISHED),
}


@pytest.mark.parametrize("simulation, code, phrase", SIMULATIONS.values(), ids=SIMULATIONS.keys())
def test_simulation_faults(capfd, data, simulation, code, phrase):
    got, result = estimate(data, simulation)
    out, err = capfd.readouterr()
    assert got == code
    assert phrase in out + err
    if code == morvane.NoError:
        assert out.endswith(FINISHED)
        assert_estimated(result)
    else:
        assert err.endswith(NO_USABLE_LINE) and FINISHED not in out
        assert_unchanged(result)


def test_simulation_that_runs_the_same_estimation_again(capfd, data):
    # The inner run is refused at once (the evaluation is busy); the refusal fails that set.
    runs = []

    def recursive(t0, t1, params):
        runs[0].run(morvane.EVar64Manager(), ["rate"], BOUNDS)
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", recursive)
    runs.append(morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation))
    result = prefilled_result()
    assert runs[0].run(result, ["rate"], BOUNDS) == morvane.ComputationError
    err = capfd.readouterr().err
    assert "RuntimeError: This EpidemicsEvaluation is already in use by a running optimizer" in err
    assert err.endswith(NO_USABLE_LINE)
    assert_unchanged(result)


NESTED_SCRIPT = """
    import morvane
    from morvane import EFloat64

    def linear(t0, t1, params):
        times = [t0 + (t1 - t0) * i / 10 for i in range(11)]
        rate = params.get_param(0).get_value_as_double()
        return [EFloat64(t) for t in times], [EFloat64(10.0 * (1.0 + rate * t)) for t in times]

    def options(particles, iterations):
        o = morvane.PSOOptions()
        o.set_n_particles(particles)
        o.set_n_groups(1)
        o.set_max_iterations(iterations)
        return o

    inner = morvane.ParticleSwarmOptimizerEpidemics(options(2, 1), morvane.EpidemicsEvaluation({folder!r}, "table.txt", linear))
    inner_codes = []

    def outer_simulation(t0, t1, params):
        inner_codes.append(int(inner.run(morvane.EVar64Manager(), ["rate"], [EFloat64(0.0), EFloat64(1.0)])))
        return linear(t0, t1, params)

    outer = morvane.ParticleSwarmOptimizerEpidemics(options(1, 1),
                                                    morvane.EpidemicsEvaluation({folder!r}, "table.txt", outer_simulation))
    result = morvane.EVar64Manager()
    code = outer.run(result, ["rate"], [EFloat64(0.0), EFloat64(1.0)])
    print("RESULT", int(code), len(result.get_params()), sorted(set(inner_codes)))
"""


def test_simulation_that_runs_another_estimation(data):
    # The worker that runs the inner estimation holds the interpreter lock while it calls Python; the inner
    # run must hand it to its own workers, or the process would hang.
    child = run_script(NESTED_SCRIPT.format(folder=str(data)))
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    assert out.endswith("RESULT 0 1 [0]\n")


# --- data directories that are broken ------------------------------------------------------------------------


def garbage(n, seed, drop=b""):
    data = random.Random(seed).randbytes(n)
    return bytes(b for b in data if b not in drop)


def missing_directory(folder):
    return folder / "nowhere"


def empty_directory(folder):
    return folder


def table_is_a_directory(folder):
    (folder / "table.txt").mkdir()
    return folder


def unreadable_table(folder):
    write_cases(folder)
    (folder / "table.txt").chmod(0)
    return folder


def empty_table(folder):
    (folder / "table.txt").write_text("")
    return folder


def table_naming_missing_files(folder):
    (folder / "table.txt").write_text('"gone.txt" [0 1] "lost.txt" [1]\n')
    return folder


def data_file_is_a_directory(folder):
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").mkdir()
    return folder


def garbage_table(folder):
    (folder / "table.txt").write_bytes(garbage(1 << 16, 9))
    return folder


def garbage_data_file(folder):
    # No characters that can begin a number, so not one value comes out of it.
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").write_bytes(garbage(1 << 16, 10, drop=b"+-.0123456789"))
    return folder


def garbage_with_numbers(folder):
    # Numbers come out, but many lines lack their value column.
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").write_bytes(garbage(1 << 16, 11))
    return folder


MILLION = 10**6


def million_line_data_file(folder):
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").write_text("".join("%d %d\n" % (d, 10 + 3 * d) for d in range(MILLION)))
    return folder


def million_line_table(folder):
    write_cases(folder)
    (folder / "table.txt").write_text("no entry here\n" * MILLION + '"cases.txt" [0 1]\n')
    return folder


def million_comment_lines(folder):
    write_cases(folder)
    with open(folder / "cases.txt", "a") as f:
        f.write("# more to come\n" * MILLION)
    return folder


as_root = pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not stop root from reading")

# how the folder is prepared, code of the run, phrases of standard error
DIRECTORIES = {
    "missing": (missing_directory, morvane.ParseError, ["Couldn't open parse input table at "]),
    "empty": (empty_directory, morvane.ParseError, ["Couldn't open parse input table at "]),
    "table is a directory": (table_is_a_directory, morvane.ParseError, ["Couldn't open parse input table at "]),
    "unreadable table": pytest.param(unreadable_table, morvane.ParseError, ["Couldn't open parse input table at "],
                                     marks=as_root),
    "empty table": (empty_table, morvane.ParseError, ["yields no time points"]),
    "table naming missing files": (table_naming_missing_files, morvane.ParseError,
                                   ["Couldn't open  ", "/gone.txt\n", "/lost.txt\n", "yields no time points"]),
    "data file is a directory": (data_file_is_a_directory, morvane.ParseError, ["Couldn't open  ", "/cases.txt\n"]),
    # Among its quoted names is an empty one, which names the folder itself.
    "binary garbage table": (garbage_table, morvane.ParseError, ["Couldn't open  ", "/\n"]),
    "binary garbage data file": (garbage_data_file, morvane.ParseError, ["yields no time points"]),
    "binary garbage with numbers": (garbage_with_numbers, morvane.ParseError,
                                    ["the time column of ", " has 228 rows but the values of \"cases.txt\" fill 209"]),
    "data file of 10^6 lines": (million_line_data_file, morvane.NoError, []),
    "table of 10^6 lines": (million_line_table, morvane.NoError, []),
    "10^6 comment lines": (million_comment_lines, morvane.NoError, []),
}


@pytest.mark.parametrize("prepare, code, phrases", DIRECTORIES.values(), ids=DIRECTORIES.keys())
def test_data_directory_faults(capfd, tmp_path, prepare, code, phrases):
    calls = []

    def simulation(t0, t1, params):
        calls.append((t0, t1))
        return linear(t0, t1, params, n=2)  # exact for the straight line of the data

    got, result = estimate(prepare(tmp_path), simulation, opts=options(1, 1, 1))
    out, err = capfd.readouterr()
    assert got == code
    assert all(phrase in err for phrase in phrases)
    if code == morvane.ParseError:
        assert err.endswith("Error loading target data!\n") and out == "" and calls == []
    if code == morvane.NoError:
        assert out.endswith(FINISHED) and err == ""
        assert_estimated(result)
        assert len(set(calls)) == 1 and calls[0][0] == 0.0
    else:
        assert_unchanged(result)


# --- Ctrl-C --------------------------------------------------------------------------------------------------


# A batch on worker threads, and one that the calling thread simulates
# itself (one thread): either way the signal, sent to the process from
# another thread, waits for the end of the batch rather than break into a set.
@pytest.mark.parametrize("threads", [4, 1], ids=["workers", "calling thread"])
def test_ctrl_c_in_the_middle_of_a_batch(capfd, data, threads):
    calls, pause = [], [0.3]

    def slow(t0, t1, params):
        calls.append(1)
        # With 4 threads the first batch is quick, and the signal comes
        # during the second; both on the workers.
        time.sleep(0.005 if threads > 1 and len(calls) <= 4 else pause[0])
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", slow)
    evaluation.set_thread_count(threads)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 50), evaluation)
    result = prefilled_result()
    timer = threading.Timer(0.1 if threads == 1 else 0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            optimizer.run(result, ["rate"], BOUNDS)
    finally:
        timer.join()
    out, _ = capfd.readouterr()
    assert FINISHED not in out
    assert len(calls) == (4 if threads == 1 else 8)  # the batch in progress ends, no further batch starts
    assert_unchanged(result)
    # The optimizer and its evaluation are usable afterwards.
    pause[0] = 0.0
    assert optimizer.run(result, ["rate"], BOUNDS) == morvane.NoError
    capfd.readouterr()


def test_ctrl_c_works_as_before_after_a_batch_on_the_calling_thread(data):
    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", linear)
    evaluation.set_thread_count(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 2), evaluation)
    with contextlib.redirect_stdout(io.StringIO()):
        assert optimizer.run(prefilled_result(), ["rate"], BOUNDS) == morvane.NoError
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)


def test_an_ignored_ctrl_c_stays_ignored_on_the_calling_thread(data):
    def interrupting(t0, t1, params):
        os.kill(os.getpid(), signal.SIGINT)
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", interrupting)
    evaluation.set_thread_count(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 2), evaluation)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            assert optimizer.run(prefilled_result(), ["rate"], BOUNDS) == morvane.NoError
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)


def test_a_ctrl_c_action_set_by_the_function_stays(data):
    def ignoring(t0, t1, params):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", ignoring)
    evaluation.set_thread_count(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 1), evaluation)
    previous = signal.getsignal(signal.SIGINT)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            assert optimizer.run(prefilled_result(), ["rate"], BOUNDS) == morvane.NoError
        os.kill(os.getpid(), signal.SIGINT)  # ignored by the process, as the function asked
        time.sleep(0.05)
    finally:
        signal.signal(signal.SIGINT, previous)


CTRL_C_SCRIPT = """
    import sys, time
    import morvane
    from morvane import EFloat64

    def slow(t0, t1, params):
        sys.stdout.write("simulating\\n")  # one write: the workers' lines do not interleave
        sys.stdout.flush()
        time.sleep(0.5)
        times = [t0 + (t1 - t0) * i / 10 for i in range(11)]
        rate = params.get_param(0).get_value_as_double()
        return [EFloat64(t) for t in times], [EFloat64(10.0 * (1.0 + rate * t)) for t in times]

    o = morvane.PSOOptions()
    o.set_n_particles(4)
    o.set_n_groups(2)
    o.set_max_iterations(1000)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(o, morvane.EpidemicsEvaluation({folder!r}, "table.txt", slow))
    result = morvane.EVar64Manager()
    try:
        optimizer.run(result, ["rate"], [EFloat64(0.0), EFloat64(1.0)])
    except KeyboardInterrupt:
        print("interrupted with", len(result.get_params()), "parameters", flush=True)
        sys.exit(130)
"""


def test_ctrl_c_from_outside_ends_the_process(data):
    child = run_script(CTRL_C_SCRIPT.format(folder=str(data)))
    try:
        assert child.stdout.readline() == "simulating\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 130, err
    assert out.endswith("interrupted with 0 parameters\n")


# --- objects dropped, reused, shared -------------------------------------------------------------------------


def test_optimizer_whose_evaluation_was_dropped(capfd, data):
    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", lambda t0, t1, p: linear(t0, t1, p))
    alive = weakref.ref(evaluation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    del evaluation
    gc.collect()
    result = morvane.EVar64Manager()
    assert optimizer.run(result, ["rate"], BOUNDS) == morvane.NoError
    assert_estimated(result)
    del optimizer
    gc.collect()
    assert alive() is None
    assert capfd.readouterr().out.endswith(FINISHED)


def test_estimation_run_twice_on_the_same_objects(capfd, data):
    def simulation(t0, t1, params):
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", simulation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(particles=16, iterations=10), evaluation)
    result, names = morvane.EVar64Manager(), ["rate"]
    inputs = (simulation, evaluation, optimizer, result, names, BOUNDS, BOUNDS[0])
    assert optimizer.run(result, names, BOUNDS) == morvane.NoError
    counts = [sys.getrefcount(x) for x in inputs]
    assert optimizer.run(result, names, BOUNDS) == morvane.NoError
    assert [sys.getrefcount(x) for x in inputs] == counts
    assert_estimated(result)  # replaced, not appended to
    assert capfd.readouterr().out.count(FINISHED) == 2


def test_a_first_estimation_leaves_nothing_that_changes_the_second(capfd, data):
    # The same scripted draws twice on one evaluation give the same estimate, near the true rate.
    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", lambda t0, t1, p: linear(t0, t1, p))
    estimates = []
    for _ in range(2):
        result = morvane.EVar64Manager()
        assert internals.run_pinned(options(particles=16, iterations=10), evaluation, result, ["rate"], BOUNDS,
                                    1) == morvane.NoError
        estimates.append((rate_of(result), internals.manager_fit_error(result)))
    capfd.readouterr()
    assert estimates[0] == estimates[1]
    assert estimates[0][0] == pytest.approx(TRUE_RATE, abs=0.05)


@pytest.mark.parametrize("shared", [False, True], ids=["two evaluations", "one shared evaluation"])
def test_two_estimations_on_two_threads(capfd, data, shared):
    # Two evaluations: the first call of each run waits at a barrier for the other run, so both runs are
    # inside a batch at the same time. One shared evaluation: the second run is refused while the first
    # waits inside its batch.
    barrier = threading.Barrier(2, timeout=60)
    started, release = threading.Event(), threading.Event()

    def meeting():
        first = [True]

        def simulation(t0, t1, params):
            if first:  # only touched with the interpreter lock held
                first.pop()
                barrier.wait()
            return linear(t0, t1, params)

        return simulation

    def waiting(t0, t1, params):
        started.set()
        release.wait(60)
        return linear(t0, t1, params)

    if shared:
        evaluations = [morvane.EpidemicsEvaluation(str(data), "table.txt", waiting)] * 2
    else:
        evaluations = [morvane.EpidemicsEvaluation(str(data), "table.txt", meeting()) for _ in range(2)]
    optimizers = [morvane.ParticleSwarmOptimizerEpidemics(options(), e) for e in evaluations]
    results = [prefilled_result(), prefilled_result()]
    outcomes = [None, None]

    def run(k):
        try:
            outcomes[k] = optimizers[k].run(results[k], ["rate"], BOUNDS)
        except RuntimeError as e:
            outcomes[k] = e

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    try:
        threads[0].start()
        if shared:
            assert started.wait(60)
        threads[1].start()
        threads[1].join(120)
    finally:
        release.set()
        threads[0].join(120)
    assert not any(t.is_alive() for t in threads)
    capfd.readouterr()
    if shared:
        assert outcomes[0] == morvane.NoError
        assert isinstance(outcomes[1], RuntimeError)
        assert "already in use by a running optimizer" in str(outcomes[1])
        assert_estimated(results[0])
        assert_unchanged(results[1])
    else:
        assert outcomes == [morvane.NoError, morvane.NoError]
        for result in results:
            assert_estimated(result)
