"""Batches on executors of other processes: a process pool and a local Dask cluster, both started and shut down
here. The same estimate as on threads; failed sets, dead workers, shut-down executors and Ctrl-C end the way the
run promises, never in a hang."""
import asyncio
import json
import logging
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor

import pytest

import _morvane_internals as internals
import cluster_tasks
import morvane
from morvane import EFloat64, EVar64, EVar64Manager

DAYS = list(range(0, 21, 2))
BOUNDS = [EFloat64(0.0), EFloat64(1.0)]
RATES = [0.1, 0.5, 0.3, 0.7]
SPAWN = multiprocessing.get_context("spawn")  # no fork of a process that runs worker threads
TIMEOUT = 60


def write_cases(folder):
    (folder / "table.txt").write_text('"cases.txt" [0 1]\n')
    (folder / "cases.txt").write_text(
        "# day cases\n" + "".join("%.10g %.10g\n" % (d, cluster_tasks.cases(d, 0.3)) for d in DAYS))


@pytest.fixture
def data(tmp_path):
    write_cases(tmp_path)
    return tmp_path


def options(particles=8, groups=2, iterations=4):
    o = morvane.PSOOptions()
    o.set_n_particles(particles)
    o.set_n_groups(groups)
    o.set_max_iterations(iterations)
    return o


def prefilled_result():
    return EVar64Manager([EVar64(EFloat64(9.0), EFloat64(8.0), EFloat64(10.0))], ["kept"])


def assert_unchanged(result):
    assert repr(result.get_params()) == "[EVar64(EFloat64(9), EFloat64(8),EFloat64(10))]"
    assert internals.manager_fit_error(result) == -1.0


def evaluation(folder, simulate, executor=None, chunk_size=1):
    e = morvane.EpidemicsEvaluation(str(folder), "table.txt", simulate)
    e.set_executor(executor, chunk_size=chunk_size)
    return e


def batch_of(rates):
    sets = []
    for rate in rates:
        s = EVar64Manager()
        s.add("rate", EVar64(EFloat64(rate), EFloat64(0.0), EFloat64(1.0)))
        sets.append(s)
    return sets


def evaluate(e, rates=RATES):
    """The fitted series of a batch as (value, low, high) floats, compared exactly, and the batch's code."""
    code, times, _ = internals.load_target_data(e, [], [])
    assert code == morvane.NoError
    results, code = internals.evaluate(e, batch_of(rates), times, "Evaluating Particles")
    return [[internals.efloat_fields(x) for x in r] for r in results], code


@pytest.fixture(scope="module")
def process_pool():
    pool = ProcessPoolExecutor(2, mp_context=SPAWN)
    yield pool
    pool.shutdown(wait=True, cancel_futures=True)


def start_cluster(**config):
    distributed = pytest.importorskip("distributed", reason="the cluster extra (dask[distributed]) is not installed")
    import dask

    with dask.config.set(config):
        # Its HTTP server on a free port: the default one may be taken by another cluster on the machine.
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                           silence_logs=logging.CRITICAL)
    return cluster, distributed.Client(cluster, timeout=TIMEOUT)


def close_cluster(cluster, client):
    client.close(timeout=TIMEOUT)
    try:
        cluster.close(timeout=10)
    except (TimeoutError, asyncio.TimeoutError):
        # Now and then a nanny that restarted a killed worker does not close
        # (a race of the engine's): end the worker processes started here.
        for process in multiprocessing.active_children():
            if process.name.startswith("Dask"):
                process.kill()


@pytest.fixture(scope="module")
def dask_cluster():
    cluster, client = start_cluster()
    yield cluster, client
    close_cluster(cluster, client)


@pytest.fixture
def dask_client(dask_cluster):
    return dask_cluster[1]


@pytest.fixture
def dask_executor(dask_client):
    executor = dask_client.get_executor()
    yield executor
    executor.shutdown()


@pytest.fixture
def killable_executor():
    """An executor on a cluster of its own for a test that kills workers; the
    scheduler gives a task up after its second worker died."""
    cluster, client = start_cluster(**{"distributed.scheduler.allowed-failures": 1})
    executor = client.get_executor()
    yield executor
    executor.shutdown()
    close_cluster(cluster, client)


@pytest.fixture(params=["process pool", "local cluster"])
def executor(request):
    return request.getfixturevalue("process_pool" if request.param == "process pool" else "dask_executor")


def test_import_needs_no_dask():
    script = "import sys; sys.modules['dask'] = sys.modules['distributed'] = None; import morvane; print('ok')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.stdout == "ok\n", done.stderr


def test_computation_mode_follows_the_executor(data, process_pool):
    e = morvane.EpidemicsEvaluation(str(data), "table.txt", cluster_tasks.simulate)
    assert e.get_computation_mode() == morvane.Local
    e.set_executor(executor=process_pool)
    assert e.get_computation_mode() == morvane.Cluster
    e.set_executor(None)
    assert e.get_computation_mode() == morvane.Local
    assert e.get_computation_mode() == morvane.Local


@pytest.mark.parametrize("chunk_size", [0, -1])
def test_chunk_size_is_at_least_one(data, process_pool, chunk_size):
    e = morvane.EpidemicsEvaluation(str(data), "table.txt", cluster_tasks.simulate)
    with pytest.raises(ValueError, match="chunk_size must be at least 1, got %d" % chunk_size):
        e.set_executor(process_pool, chunk_size=chunk_size)
    assert e.get_computation_mode() == morvane.Local


@pytest.mark.parametrize("wrong", [object(), "tcp://host:8786", lambda fn, *args: None])
def test_set_executor_wants_an_executor(data, wrong):
    e = morvane.EpidemicsEvaluation(str(data), "table.txt", cluster_tasks.simulate)
    with pytest.raises(TypeError, match="expected a concurrent.futures.Executor .* or None, got "):
        e.set_executor(wrong)
    assert e.get_computation_mode() == morvane.Local


def test_a_dask_client_itself_is_refused(data, dask_client):
    e = morvane.EpidemicsEvaluation(str(data), "table.txt", cluster_tasks.simulate)
    with pytest.raises(TypeError, match=r"Client\(\.\.\.\)\.get_executor\(\).*got Client"):
        e.set_executor(dask_client)


def seeded_estimate(e, seed=7):
    o = options()
    o.set_seed(seed)
    result = EVar64Manager()
    code = morvane.ParticleSwarmOptimizerEpidemics(o, e).run(result, ["rate"], BOUNDS)
    params = [[internals.efloat_fields(x) for x in internals.evar_fields(p)] for p in result.get_params()]
    return code, params, internals.manager_fit_error(result)  # compared exactly


@pytest.mark.parametrize("chunk_size", [1, 3, None])  # None: chosen from the executor's workers
def test_same_estimate_as_on_threads(capfd, data, executor, chunk_size):
    expected = seeded_estimate(evaluation(data, cluster_tasks.simulate))
    assert expected[0] == morvane.NoError
    assert seeded_estimate(evaluation(data, cluster_tasks.simulate, executor, chunk_size)) == expected
    out, _ = capfd.readouterr()
    assert out.count("Particle Swarm Optimization finished\n") == 2


@pytest.mark.parametrize("simulate", [cluster_tasks.simulate, cluster_tasks.simulate_floats, cluster_tasks.model(),
                                      cluster_tasks.counts_model()],
                         ids=["function", "floats", "ModelSimulation", "ModelSimulation counts"])
def test_batch_comes_back_in_order(data, executor, simulate):
    expected = evaluate(evaluation(data, simulate))
    assert expected[1] == morvane.NoError
    assert evaluate(evaluation(data, simulate, executor)) == expected


@pytest.fixture(params=["thread pool", "process pool"])
def pool_of_two(request):
    if request.param == "process pool":
        yield request.getfixturevalue("process_pool")
        return
    pool = ThreadPoolExecutor(2)
    yield pool
    pool.shutdown(wait=True, cancel_futures=True)


@pytest.mark.parametrize("chunk_size", [1, None])
def test_daily_counts_same_estimate_as_on_threads(capfd, tmp_path, pool_of_two, chunk_size):
    # Counts need the observed times: the tasks simulate at them, and their values stand as fitted.
    days = [float(d) for d in range(15)]
    _, counts = cluster_tasks.counts_model()(0.0, 14.0, batch_of([0.3])[0], times=days)
    (tmp_path / "table.txt").write_text('"cases.txt" [0 1]\n')
    (tmp_path / "cases.txt").write_text("".join("%d %.10g\n" % (d, c) for d, c in zip(range(15), counts)))
    expected = seeded_estimate(evaluation(tmp_path, cluster_tasks.counts_model()))
    assert expected[0] == morvane.NoError
    e = morvane.EpidemicsEvaluation(str(tmp_path), "table.txt", cluster_tasks.counts_model())
    e.set_executor(pool_of_two, chunk_size=chunk_size, timeout=TIMEOUT)
    assert seeded_estimate(e) == expected
    out, err = capfd.readouterr()
    assert not any(failed in out + err for failed in ("Error computing", "Error tailoring", "Error in the executor"))


@pytest.mark.parametrize("chunk_size", [1, 3, None])  # 4 sets: a chunk of 3 with the raising set, then 1
def test_a_raising_task_fails_its_set_alone(capfd, data, executor, chunk_size):
    raising = cluster_tasks.RaiseOn(0.5)
    results, code = evaluate(evaluation(data, raising, executor, chunk_size))
    assert code == morvane.ComputationError
    assert results[1] == []
    assert results == evaluate(evaluation(data, raising))[0]  # the others as on threads
    _, err = capfd.readouterr()
    assert err.count("Error in the simulation function for parameter set 1: ValueError: no simulation for rate 0.5") == 2


class CountingPool(ThreadPoolExecutor):
    """A thread pool that counts the tasks submitted to it."""

    def __init__(self, workers):
        super().__init__(workers)
        self.tasks = 0

    def submit(self, fn, *args, **kwargs):
        self.tasks += 1
        return super().submit(fn, *args, **kwargs)


class SilentExecutor(Executor):
    """Runs each task at once, here, and does not tell how many workers it has."""

    def __init__(self):
        self.tasks = 0

    def submit(self, fn, *args, **kwargs):
        self.tasks += 1
        future = Future()
        future.set_result(fn(*args, **kwargs))
        return future


@pytest.mark.parametrize("make, chunk_size, n_sets, tasks", [
    (lambda: CountingPool(2), None, 8, 4),   # two tasks per worker
    (lambda: CountingPool(2), None, 9, 3),   # chunks of 3, the last one short
    (lambda: CountingPool(2), None, 3, 3),   # fewer sets than that: one per task
    (lambda: CountingPool(3), None, 64, 6),
    (lambda: CountingPool(2), 1, 8, 8),      # an explicit size is kept
    (lambda: CountingPool(2), 3, 8, 3),
    (SilentExecutor, None, 8, 8),            # no worker count: one set per task
])
def test_chunks_chosen_from_the_workers(data, make, chunk_size, n_sets, tasks):
    rates = [(k + 0.5) / n_sets for k in range(n_sets)]
    executor = make()
    try:
        assert evaluate(evaluation(data, cluster_tasks.simulate, executor, chunk_size), rates) == \
            evaluate(evaluation(data, cluster_tasks.simulate), rates)
        assert executor.tasks == tasks
    finally:
        executor.shutdown()


def test_worker_count_of_the_local_cluster(dask_executor):
    assert morvane._executor_workers(dask_executor) == 2  # its two single-threaded workers


def test_system_exit_in_a_task_stops_the_run(data, process_pool):
    # As on threads: a request to leave the program is not a failed set.
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(
        options(), evaluation(data, cluster_tasks.RaiseOn(None, SystemExit(3)), process_pool))
    result = prefilled_result()
    with pytest.raises(SystemExit):
        optimizer.run(result, ["rate"], BOUNDS)
    assert_unchanged(result)


def test_evaluation_from_arrays_runs_on_an_executor(data, process_pool):
    days = [float(d) for d in DAYS]
    observed = [cluster_tasks.cases(d, 0.3) for d in DAYS]
    threads = morvane.EpidemicsEvaluation.from_arrays(days, observed, cluster_tasks.simulate)
    pool = morvane.EpidemicsEvaluation.from_arrays(days, observed, cluster_tasks.simulate)
    pool.set_executor(process_pool)
    assert pool.get_computation_mode() == morvane.Cluster
    assert seeded_estimate(pool) == seeded_estimate(threads)


def test_shut_down_executor_fails_before_any_work(capfd, data, tmp_path_factory):
    log = tmp_path_factory.mktemp("calls") / "calls.txt"
    pool = ProcessPoolExecutor(2, mp_context=SPAWN)
    pool.shutdown()
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation(data, cluster_tasks.Logged(log), pool))
    result = prefilled_result()
    with pytest.raises(RuntimeError, match="the executor refused the batch: RuntimeError: cannot schedule new futures"):
        optimizer.run(result, ["rate"], BOUNDS)
    assert_unchanged(result)
    assert not log.exists()
    assert "Particle Swarm Optimization finished" not in capfd.readouterr().out


def test_closed_dask_executor_fails_too(data, dask_executor):
    dask_executor.shutdown()
    with pytest.raises(RuntimeError, match="the executor refused the batch"):
        evaluate(evaluation(data, cluster_tasks.simulate, dask_executor))


def test_killed_worker_on_the_local_cluster_is_retried(data, killable_executor, tmp_path):
    marker = tmp_path / "killed"
    expected = evaluate(evaluation(data, cluster_tasks.simulate))
    assert evaluate(evaluation(data, cluster_tasks.KillOn(0.5, str(marker)), killable_executor)) == expected
    assert marker.exists()  # a worker did die


def test_a_task_the_cluster_gives_up_on_fails_its_sets(capfd, data, killable_executor):
    # The chunk of sets 0 and 1 kills every worker that runs it, until the scheduler gives up.
    results, code = evaluate(evaluation(data, cluster_tasks.KillOn(0.5), killable_executor, chunk_size=2))
    assert code == morvane.ComputationError
    assert results[:2] == [[], []]
    _, err = capfd.readouterr()
    assert "Error in the simulation function for parameter set 1: KilledWorker" in err


def test_broken_process_pool_stops_the_run(capfd, data):
    pool = ProcessPoolExecutor(2, mp_context=SPAWN)
    try:
        optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation(data, cluster_tasks.KillOn(None), pool))
        result = prefilled_result()
        with pytest.raises(RuntimeError, match="the executor broke during a batch: BrokenProcessPool"):
            optimizer.run(result, ["rate"], BOUNDS)
        assert_unchanged(result)
        assert "Particle Swarm Optimization finished" not in capfd.readouterr().out
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


CTRL_C_SCRIPT = """
    import multiprocessing, sys, time
    from concurrent.futures import ProcessPoolExecutor
    import cluster_tasks, morvane
    from morvane import EFloat64

    if __name__ == "__main__":
        pool = ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
        e = morvane.EpidemicsEvaluation({folder!r}, "table.txt", cluster_tasks.Logged({log!r}, pause=0.5))
        e.set_executor(pool, chunk_size=1)  # single sets, so that some are still pending at Ctrl-C
        o = morvane.PSOOptions()
        o.set_n_particles(16)
        o.set_n_groups(2)
        o.set_max_iterations(1000)
        result = morvane.EVar64Manager()
        try:
            morvane.ParticleSwarmOptimizerEpidemics(o, e).run(result, ["rate"], [EFloat64(0.0), EFloat64(1.0)])
        except KeyboardInterrupt:
            print("interrupted at", time.time(), "with", len(result.get_params()), "parameters", flush=True)
        pool.shutdown(wait=True)
"""


def test_ctrl_c_cancels_pending_tasks(data, tmp_path):
    log = tmp_path / "calls.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CTRL_C_SCRIPT.format(folder=str(data), log=str(log)))],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not log.exists() and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert log.exists(), "no task started"
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    words = out.split()
    assert words[0] == "interrupted" and words[3:] == ["with", "0", "parameters"], out
    assert float(words[2]) - sent < 1.0
    # Running and queued tasks finish; the rest of the 16 were cancelled.
    assert len(log.read_text().splitlines()) < 16


def test_a_dask_worker_killed_during_an_estimation_is_retried(capfd, data, killable_executor, tmp_path):
    # The first worker to simulate a set dies (once: a marker tells); the
    # scheduler runs its task again elsewhere, and the estimate is the one on threads.
    marker = tmp_path / "killed"
    expected = seeded_estimate(evaluation(data, cluster_tasks.simulate))
    assert expected[0] == morvane.NoError
    assert seeded_estimate(evaluation(data, cluster_tasks.KillOn(None, str(marker)), killable_executor, 2)) == expected
    assert marker.exists()
    capfd.readouterr()


MPI_SCRIPT = """
    import json, sys
    sys.path[:0] = {path!r}
    from mpi4py.futures import MPIPoolExecutor
    import _morvane_internals as internals
    import cluster_tasks, morvane
    from morvane import EFloat64, EVar64Manager

    def estimate(executor):
        e = morvane.EpidemicsEvaluation({folder!r}, "table.txt", cluster_tasks.simulate)
        e.set_executor(executor, chunk_size=3, timeout=60.0)
        o = morvane.PSOOptions()
        o.set_n_particles(8)
        o.set_n_groups(2)
        o.set_max_iterations(4)
        o.set_seed(7)
        result = EVar64Manager()
        code = morvane.ParticleSwarmOptimizerEpidemics(o, e).run(result, ["rate"], [EFloat64(0.0), EFloat64(1.0)])
        return int(code), [[internals.efloat_fields(x) for x in internals.evar_fields(p)] for p in result.get_params()]

    if __name__ == "__main__":
        threads = estimate(None)
        with MPIPoolExecutor(max_workers=2) as pool:
            print(json.dumps([estimate(pool), threads]))
"""


def test_an_mpi_pool_estimates_as_the_threads(data):
    pytest.importorskip("mpi4py", reason="mpi4py is not installed (the CI installs it with the system's Open MPI)")
    try:
        from mpi4py import MPI  # noqa: F401  (the library itself loads here)
    except ImportError as error:
        pytest.skip("mpi4py finds no MPI library: %s" % error)
    tests = os.path.dirname(os.path.abspath(__file__))
    script = textwrap.dedent(MPI_SCRIPT.format(path=[tests] + [p for p in sys.path if p], folder=str(data)))
    # Open MPI refuses root unless told; one CPU may run both workers.
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1", PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)  # the pool's spawned workers with it
            child.wait()
    assert child.returncode == 0, err
    pool, threads = json.loads(out.splitlines()[-1])
    assert threads[0] == int(morvane.NoError) and pool == threads
