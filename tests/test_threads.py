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


@pytest.mark.parametrize("bad", [0, -1])
def test_set_thread_count_refuses_fewer_than_one(data_dir, bad):
    evaluation = morvane.EpidemicsEvaluation(data_dir, "table.txt", lambda a, b, s: ([], []))
    before = evaluation.get_thread_count()
    with pytest.raises(ValueError, match="the thread count must be at least 1, got %d" % bad):
        evaluation.set_thread_count(bad)
    assert evaluation.get_thread_count() == before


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
    # Batches on one thread (all of them with a count of 1, the first one of
    # the adaptive choice otherwise) run on the calling thread itself.
    caller = threading.get_ident()
    if threads == 1:
        assert seen == {caller}
    else:
        assert len(seen - {caller}) == threads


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


@pytest.mark.parametrize("single, full, kept", [(1.0, 2.0, 1), (2.0, 1.0, 8)])
def test_adaptive_thread_choice_keeps_the_faster_count_and_probes_less_and_less(single, full, kept):
    used = internals.thread_choices(8, single, full, 200)
    assert used[:2] == [1, 8]  # one thread first, then the requested count
    probes = [k for k, n in enumerate(used[2:], start=2) if n != kept]
    assert used[2] == kept and len(probes) <= 6
    gaps = [b - a for a, b in zip(probes, probes[1:])]
    assert gaps == sorted(gaps) and gaps[-1] == 64


# Sets that hold the lock for 80 % of their time: 8 threads can at best gain
# 1 / (0.8 + 0.2 / 8) = 1.21 x, too little to try them but now and then.
def test_adaptive_thread_choice_rarely_tries_more_threads_for_mostly_locked_calls():
    confirmed = internals.thread_choices(8, 1.0, 2.0, 200, locked_share=0.8)
    assert [k for k, n in enumerate(confirmed) if n == 8] == [64, 128, 192]
    # A try that finds 8 threads faster overrules the estimate.
    refuted = internals.thread_choices(8, 1.0, 0.5, 200, locked_share=0.8)
    assert refuted[:65] == [1] * 64 + [8] and refuted[65:70] == [8] * 5 and refuted[65:].count(1) <= 6


def test_adaptive_thread_choice_stays_at_one_requested_thread():
    assert set(internals.thread_choices(1, 1.0, 2.0, 20)) == {1}
