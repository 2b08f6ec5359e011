"""Threads: the batch's thread count and model objects run from several Python threads at once."""
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import _morvane_internals as internals
import morvane
from morvane import EFloat64, EVar64, EVar64Manager

COUNT_SCRIPT = """
import sys
sys.path[:0] = {path!r}
import morvane
evaluation = morvane.EpidemicsEvaluation(".", "table.txt", lambda a, b, s: ([], []))
print(evaluation.get_thread_count())
"""


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
@pytest.mark.parametrize("cpus", [1, 2])
def test_default_thread_count_is_the_cpus_the_process_may_use(cpus):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus:
        pytest.skip("fewer CPUs allowed than the test needs")
    chosen = ",".join(str(c) for c in allowed[:cpus])
    script = COUNT_SCRIPT.format(path=[p for p in sys.path if p])
    done = subprocess.run(["taskset", "-c", chosen, sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(cpus)


# files under the cgroup mount point, the CPUs they allow (0: no limit)
QUOTAS = {
    "v2 no limit": ({"cpu.max": "max 100000\n"}, 0),
    "v2 two and a half CPUs": ({"cpu.max": "250000 100000\n"}, 3),
    "v2 one CPU": ({"cpu.max": "100000 100000\n"}, 1),
    "v1 no limit": ({"cpu/cpu.cfs_quota_us": "-1\n", "cpu/cpu.cfs_period_us": "100000\n"}, 0),
    "v1 four CPUs": ({"cpu/cpu.cfs_quota_us": "400000\n", "cpu/cpu.cfs_period_us": "100000\n"}, 4),
    "no files": ({}, 0),
    "unreadable v2 file": ({"cpu.max": "\n"}, 0),
}


@pytest.mark.parametrize("files, cpus", QUOTAS.values(), ids=QUOTAS.keys())
def test_cgroup_quota(tmp_path, files, cpus):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert internals.cgroup_cpu_limit(str(tmp_path)) == cpus


@pytest.fixture
def data_dir(tmp_path):
    (tmp_path / "table.txt").write_text('"cases.txt" [0 1]\n')
    (tmp_path / "cases.txt").write_text("# day cases\n0 1\n7 2\n14 3\n")
    return str(tmp_path)


@pytest.mark.parametrize("bad", [0, -1, 4097, 10**6, 10**30, -10**30])
def test_set_thread_count_refuses_counts_out_of_range(data_dir, bad):
    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", lambda a, b, s: ([], []))
    before = evaluation.get_thread_count()
    with pytest.raises(ValueError, match="the thread count must be from 1 to 4096, got "):
        evaluation.set_thread_count(bad)
    assert evaluation.get_thread_count() == before


# Threads whose stacks do not fit under the address-space limit: the batches
# run on those that could be started, after one warning line.
THREAD_LIMIT_SCRIPT = """
import resource, sys
sys.path[:0] = {path!r}
import morvane
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
simulation = morvane.ModelSimulation(morvane.SEIRD, ["rate", 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0.0, 0.0, 0.0], [2],
                                     minimum_stepsize=0.5)
evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 5.0, 10.0], [0.01, 0.02, 0.03], simulation)
evaluation.set_thread_count(4096)
options = morvane.PSOOptions()
options.set_n_particles(1000)
options.set_n_groups(1)
options.set_max_iterations(1)
options.set_seed(1)
result = morvane.EVar64Manager()
code = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation).run(
    result, ["rate"], [morvane.EFloat64(0.1), morvane.EFloat64(1.0)])
print("code", int(code))
"""


def test_threads_that_cannot_be_started_leave_the_batches_to_those_that_could():
    if os.environ.get("LD_PRELOAD") or "ASAN_OPTIONS" in os.environ:
        pytest.skip("a sanitizer's shadow memory does not fit under the address-space limit")
    script = THREAD_LIMIT_SCRIPT.format(path=[p for p in sys.path if p])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == ["code", str(int(morvane.NoError))]
    warnings = [line for line in done.stderr.splitlines() if "worker threads could be started" in line]
    assert len(warnings) == 1 and warnings[0].startswith("Warning: only "), done.stderr


# Threads x sets x caller's part x pauses that let the workers fall asleep:
# every set is claimed exactly once per batch; where every task must run, each
# ran once per batch; where the workers only help, the caller's task always ran
# and a worker's at most once.
@pytest.mark.parametrize("helpers", [False, True])
@pytest.mark.parametrize("threads, sets, caller_works, pause", [
    (1, 5, True, 0), (4, 0, True, 0), (4, 3, True, 2), (6, 40, True, 5), (6, 40, False, 3), (8, 9, True, 1)])
def test_a_pool_batch_claims_every_set_once(threads, sets, caller_works, pause, helpers):
    batches = 60
    got = internals.pool_claims(threads, sets, batches, helpers, caller_works, pause)
    assert got["claimed"] == [batches] * sets
    if helpers and caller_works:
        assert got["ran"][-1] == batches and all(0 <= r <= batches for r in got["ran"])
    else:
        assert got["ran"] == [batches] * threads


@pytest.mark.parametrize("threads", [1, 3])
def test_the_thread_count_set_is_what_a_run_uses(data_dir, capfd, threads):
    seen = set()

    def simulate(t0, t1, s):
        seen.add(threading.get_ident())
        time.sleep(0.01)  # a wait that holds no lock, so that more threads are worth a try
        return [t0, 7.0, t1], [5.0, 5.0, 5.0]  # no perfect fit: the iteration runs

    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", simulate)
    evaluation.set_thread_count(threads)
    assert evaluation.get_thread_count() == threads
    options = morvane.PSOOptions()
    options.set_n_particles(6)
    options.set_n_groups(1)
    options.set_max_iterations(1)
    result = EVar64Manager()
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    assert optimizer.run(result, ["x"], [EFloat64(0.0), EFloat64(1.0)]) == morvane.NoError
    capfd.readouterr()
    # Batches on one thread run on the calling thread itself; a function
    # that waits without the lock gets the count asked for from the first batch.
    caller = threading.get_ident()
    if threads == 1:
        assert seen == {caller}
    else:
        assert len(seen - {caller}) == threads


def native_estimate(capfd, threads, refine):
    simulation = morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.2, 0.01, "tau_e", 10.0], [0.99, 0.01, 0.0, 0.0, 0.0],
                                         [2], scale=1e4, minimum_stepsize=0.05)
    truth = morvane.SEIRD(0.5, 0.2, 0.01, 5.0, 10.0)
    times, states = truth.run(0.0, [0.99, 0.01, 0, 0, 0], 30.0)
    days = [times[k] for k in range(0, len(times), 60)]
    evaluation = morvane.EpidemicsEvaluation.from_arrays(days, [1e4 * states[5 * k + 2] for k in range(0, len(times), 60)],
                                                         simulation)
    evaluation.set_thread_count(threads)
    options = morvane.PSOOptions()
    options.set_n_particles(23)  # not a multiple of any count: the last claims are uneven
    options.set_n_groups(2)
    options.set_max_iterations(6)
    options.set_seed(11)
    options.set_refine(refine)
    result = EVar64Manager()
    code = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation).run(
        result, ["beta", "tau_e"], [EFloat64(0.1), EFloat64(1.0), EFloat64(1.0), EFloat64(9.0)])
    out, err = capfd.readouterr()
    params = [[internals.efloat_fields(x) for x in internals.evar_fields(p)] for p in result.get_params()]
    return code, params, internals.manager_fit_error(result), out, err


@pytest.mark.parametrize("refine", [False, True], ids=["swarm", "refined"])
def test_native_estimates_and_reports_are_the_same_on_any_thread_count(capfd, refine):
    one = native_estimate(capfd, 1, refine)
    assert one[0] == morvane.NoError
    for threads in (3, 8):
        assert native_estimate(capfd, threads, refine) == one, threads


def test_concurrent_runs_on_one_seird_vara_keep_every_run_contiguous():
    model = morvane.SEIRD_VARA([0.5, 0.2], [3.0], 0.2, 0.01, 5.0, 10.0)
    model.change_minimum_stepsize(0.01)
    starts = [[0.99 - 0.001 * k, 0.01 + 0.001 * k, 0.0, 0.0, 0.0] for k in range(8)]

    def expected(u0):
        fresh = morvane.SEIRD_VARA([0.5, 0.2], [3.0], 0.2, 0.01, 5.0, 10.0)
        fresh.run(0.0, u0, 5.0, [], [])
        return fresh.get_cumulated_exposed(), fresh.get_cumulated_infected()

    reference = [expected(u0) for u0 in starts]
    barrier = threading.Barrier(len(starts))

    def runs(u0):
        barrier.wait(timeout=30)
        for _ in range(3):
            model.run(0.0, u0, 5.0, [], [])

    threads = [threading.Thread(target=runs, args=(u0,)) for u0 in starts]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    exposed, infected = model.get_cumulated_exposed(), model.get_cumulated_infected()
    length = len(reference[0][0])
    assert len(exposed) == len(infected) == 3 * len(starts) * length
    pieces = [(exposed[i:i + length], infected[i:i + length]) for i in range(0, len(exposed), length)]
    for k, want in enumerate(reference):
        assert pieces.count(want) == 3, k


FORK_SCRIPT = """
import os, sys
sys.path[:0] = {path!r}
import morvane
evaluation = morvane.EpidemicsEvaluation({folder!r}, "table.txt", lambda t0, t1, s: ([t0, 7.0, t1], [1.0, 2.0, 3.0]))
options = morvane.PSOOptions()
options.set_n_particles(4)
options.set_n_groups(1)
options.set_max_iterations(1)

def estimate():
    result = morvane.EVar64Manager()
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    return optimizer.run(result, ["x"], [morvane.EFloat64(0.0), morvane.EFloat64(1.0)])

assert estimate() == morvane.NoError  # the workers exist now
pid = os.fork()
if pid == 0:
    code = estimate()
    del evaluation
    os._exit(0 if code == morvane.NoError else 1)
_, status = os.waitpid(pid, 0)
print("child", os.WEXITSTATUS(status))
"""


def test_a_forked_child_runs_batches_on_workers_of_its_own(data_dir):
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("ThreadSanitizer cannot follow threads started in a forked child")
    script = FORK_SCRIPT.format(path=[p for p in sys.path if p], folder=data_dir)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("child 0")


# (share of a threaded batch's time the lock was held, share the host
# computed without it, summed over the threads): the counts of 200 batches
LOCK_CASES = {
    "waits without the lock": (0.0, 0.0),
    "mostly in the host's solver": (0.9, 6.0),
    "lock free four fifths of the time": (0.2, 0.0),
}


@pytest.mark.parametrize("locked, unlocked", LOCK_CASES.values(), ids=LOCK_CASES.keys())
def test_threads_that_do_not_wait_for_the_lock_keep_the_count_from_the_first_batch(locked, unlocked):
    # Even where one thread would be faster per set: nothing ever measures it.
    assert set(internals.thread_choices(8, 0.5, 1.0, 200, locked_share=locked, unlocked_share=unlocked)) == {8}


@pytest.mark.parametrize("single, full, kept", [(1.0, 2.0, 1), (2.0, 1.0, 8)])
def test_a_busy_lock_moves_to_the_calling_thread_and_keeps_the_faster_way(single, full, kept):
    used = internals.thread_choices(8, single, full, 200, locked_share=0.95)
    assert used[:2] == [8, 1]  # the count asked for first, then one thread: the lock was busy
    probes = [k for k, n in enumerate(used[2:], start=2) if n != kept]
    assert used[2] == kept and len(probes) <= 6
    gaps = [b - a for a, b in zip(probes, probes[1:])]
    assert gaps == sorted(gaps) and gaps[-1] == 64


def test_an_unmeasured_lock_is_measured_both_ways():
    assert internals.thread_choices(8, 1.0, 2.0, 3, locked_share=float("nan"))[:3] == [8, 1, 1]


def test_adaptive_thread_choice_stays_at_one_requested_thread():
    assert set(internals.thread_choices(1, 1.0, 2.0, 20)) == {1}


def busy_python(t0, t1, params):
    """Holds the interpreter lock the whole time."""
    total = 0
    for k in range(20000):
        total += k * k
    return [t0, 7.0, t1], [5.0 + total * 0.0, 5.0, 5.0]  # no perfect fit: the iterations run


def sleeping(t0, t1, params):
    """Waits without the lock, long enough that the lock's share stays small under a sanitizer's slower
    interpreter too."""
    time.sleep(0.02)
    return [t0, 7.0, t1], [5.0, 5.0, 5.0]


@pytest.mark.parametrize("simulate, on_caller", [(sleeping, False), (busy_python, True)], ids=["sleeps", "computes"])
def test_the_thread_choice_of_a_real_function(data_dir, capfd, simulate, on_caller):
    calls = []

    def recorded(t0, t1, params):
        calls.append(threading.get_ident())
        return simulate(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", recorded)
    evaluation.set_thread_count(4)
    options = morvane.PSOOptions()
    options.set_n_particles(8)
    options.set_n_groups(1)
    options.set_max_iterations(2)
    options.set_seed(3)
    result = EVar64Manager()
    assert morvane.ParticleSwarmOptimizerEpidemics(options, evaluation).run(
        result, ["x"], [EFloat64(0.0), EFloat64(1.0)]) == morvane.NoError
    capfd.readouterr()
    caller = threading.get_ident()
    assert caller not in calls[:8]  # the first batch on the threads asked for
    # A busy lock sends the next batch to the calling thread.
    assert (caller in calls[8:16]) == on_caller and all(c == caller for c in calls[8:16]) == on_caller
