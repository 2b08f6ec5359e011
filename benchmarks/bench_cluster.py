"""Cluster mode: an estimation whose simulation function is pure Python
(its own RK4 loop of SEIRD, about 5 ms a call), 64 particles x 10
iterations, on the threads (which the interpreter lock serialises), on a
ProcessPoolExecutor(8) and on a Dask LocalCluster of 8 single-threaded
worker processes. Next to each executor, its own map of the same calls
without morvane (the peer). Then the cost per task of a trivial simulation
on each executor, again next to the executor's own map.

Goals: at least 5 x the threads' speed with 8 processes, and below 2 ms per
task on the local cluster. Each executor runs with the chunks chosen by
default (chunk_size None: about two tasks per worker and batch) and with one
set per task (chunk_size 1); the cluster also with chunk_size 8 (one task
per worker and batch).
"""
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "build", "internals", "lib"))

import morvane  # noqa: E402
from morvane import EFloat64, EVar64, EVar64Manager  # noqa: E402

try:
    import _morvane_internals as internals  # noqa: E402
except ImportError:
    internals = None

WORKERS, PARTICLES, GROUPS, ITERATIONS = 8, 64, 4, 10
TARGET_SECONDS = 0.005
DAYS = list(range(0, 61, 2))
SEARCH = [("contact_rate", 0.2, 1.0), ("infected_duration", 3.0, 15.0)]
TRUTH = (0.5, 9.0)
TRIVIAL_BATCHES = 10


class PythonRK4:
    """SEIRD by classical RK4 in plain Python, `steps` steps from t_start to t_end; the Infected observed."""

    def __init__(self, steps):
        self.steps = steps

    def series(self, beta, tau_i, t0, t1):
        f_i, f_d, tau_e = 0.7, 0.05, 5.0

        def rhs(s, e, i):
            new = beta * s * e
            return (-new, new - e / tau_e, f_i * e / tau_e - i / tau_i, (1 - f_d) * i / tau_i, f_d * i / tau_i)

        h = (t1 - t0) / self.steps
        y = [0.99, 0.01, 0.0, 0.0, 0.0]
        times, infected = [t0], [y[2]]
        for k in range(self.steps):
            k1 = rhs(y[0], y[1], y[2])
            k2 = rhs(*(y[j] + h / 2 * k1[j] for j in range(3)))
            k3 = rhs(*(y[j] + h / 2 * k2[j] for j in range(3)))
            k4 = rhs(*(y[j] + h * k3[j] for j in range(3)))
            y = [y[j] + h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]) for j in range(5)]
            times.append(t1 if k == self.steps - 1 else t0 + (k + 1) * h)  # the series must reach t1
            infected.append(1e4 * y[2])
        return times, infected

    def __call__(self, t_start, t_end, params):
        beta = params.get_param(0).get_value_as_double()
        tau_i = params.get_param(1).get_value_as_double()
        return self.series(beta, tau_i, t_start, t_end)


def trivial(t_start, t_end, params):
    return [t_start, t_end], [1.0, 1.0]


def calibrated():
    """A PythonRK4 whose call takes about TARGET_SECONDS here."""
    probe = PythonRK4(2000)
    start = time.perf_counter()
    probe.series(0.5, 9.0, 0.0, 60.0)
    per_step = (time.perf_counter() - start) / probe.steps
    return PythonRK4(max(10, int(TARGET_SECONDS / per_step)))


def observed_data(folder, simulate):
    times, infected = simulate.series(*TRUTH, DAYS[0], DAYS[-1])
    rows = ["%g %.9g" % (day, infected[min(range(len(times)), key=lambda k: abs(times[k] - day))]) for day in DAYS]
    with open(os.path.join(folder, "table.txt"), "w") as table:
        table.write('"cases.txt" [0 1]\n')
    with open(os.path.join(folder, "cases.txt"), "w") as data:
        data.write("# day infected\n" + "\n".join(rows) + "\n")


def options():
    o = morvane.PSOOptions()
    o.set_n_particles(PARTICLES)
    o.set_n_groups(GROUPS)
    o.set_max_iterations(ITERATIONS)
    o.set_seed(1)
    return o


def bounds():
    return [EFloat64(x) for _, low, high in SEARCH for x in (low, high)]


def estimate(folder, simulate, executor, chunk_size=None):
    """Seconds for one whole seeded estimation: the same work wherever it runs."""
    evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", simulate)
    evaluation.set_executor(executor, chunk_size=chunk_size)
    result = EVar64Manager()
    names = [name for name, _, _ in SEARCH]
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the optimizer's report
    try:
        start = time.perf_counter()
        code = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation).run(result, names, bounds())
        elapsed = time.perf_counter() - start
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)
    assert code == morvane.NoError, code
    return elapsed


def sets(n):
    out = []
    for i in range(n):
        s = EVar64Manager()
        for (name, low, high) in SEARCH:
            s.add(name, EVar64(EFloat64(low + (high - low) * (i + 0.5) / n), EFloat64(low), EFloat64(high)))
        out.append(s)
    return out


def peer_map(executor, simulate, batches):
    """The executor's own map of the same number of calls, batch after batch."""
    batch = sets(PARTICLES)
    start = time.perf_counter()
    for _ in range(batches):
        list(executor.map(simulate, [0.0] * len(batch), [float(DAYS[-1])] * len(batch), batch))
    return time.perf_counter() - start


def trivial_batches(folder, executor, chunk_size=None):
    """Seconds per set of batches of trivial simulations through the evaluation."""
    evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", trivial)
    evaluation.set_executor(executor, chunk_size=chunk_size)
    if not internals:
        return float("nan")
    _, times, _ = internals.load_target_data(evaluation, [], [])
    batch = sets(PARTICLES)
    start = time.perf_counter()
    for _ in range(TRIVIAL_BATCHES):
        internals.evaluate(evaluation, batch, times, "Evaluating Particles")
    return (time.perf_counter() - start) / (TRIVIAL_BATCHES * PARTICLES)


def warm_up(executor):
    list(executor.map(trivial, [0.0] * WORKERS * 4, [1.0] * WORKERS * 4, sets(WORKERS * 4)))


def chunk_rows(name, folder, simulate, executor, chunk_sizes, batches):
    """One row per chunk size, each next to the executor's own map of the same calls."""
    peer = peer_map(executor, simulate, batches)
    peer_trivial = peer_map(executor, trivial, TRIVIAL_BATCHES) / (TRIVIAL_BATCHES * PARTICLES)
    return [("%s, chunk_size %s" % (name, "None (chosen)" if chunk is None else chunk),
             estimate(folder, simulate, executor, chunk), peer,
             (trivial_batches(folder, executor, chunk), peer_trivial)) for chunk in chunk_sizes]


def main():
    print("load average %.2f %.2f %.2f on %d CPUs" % (*os.getloadavg(), os.cpu_count()))
    simulate = calibrated()
    call = time.perf_counter()
    simulate.series(*TRUTH, DAYS[0], DAYS[-1])
    call = time.perf_counter() - call
    batches = ITERATIONS + 1
    print("simulation: pure Python RK4, %d steps, %.1f ms a call; %d particles x %d iterations (%d batches)"
          % (simulate.steps, 1e3 * call, PARTICLES, ITERATIONS, batches))
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        observed_data(folder, simulate)
        threads = estimate(folder, simulate, None)
        rows.append(("threads (interpreter lock)", threads, None, None))
        with ProcessPoolExecutor(WORKERS, mp_context=multiprocessing.get_context("spawn")) as pool:
            warm_up(pool)
            rows += chunk_rows("ProcessPoolExecutor(%d)" % WORKERS, folder, simulate, pool, (None, 1), batches)
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            print("LocalCluster: skipped, the cluster extra (dask[distributed]) is not installed")
        else:
            import logging

            with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=":0",
                              silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
                with client.get_executor() as executor:
                    warm_up(executor)
                    rows += chunk_rows("Dask LocalCluster, %d workers" % WORKERS, folder, simulate, executor,
                                       (None, 1, PARTICLES // WORKERS), batches)
    print()
    print("| where | estimation | speed vs threads | the executor's own map | morvane / map |")
    print("|---|---|---|---|---|")
    for name, seconds, peer, _ in rows:
        ratio = "" if peer is None else "%.2f" % (seconds / peer)
        print("| %s | %.2f s | %.1f x | %s | %s |" % (name, seconds, threads / seconds,
                                                    "" if peer is None else "%.2f s" % peer, ratio))
    print()
    print("| where | per set of a trivial simulation, through the evaluation | the executor's own map, per call | ratio |")
    print("|---|---|---|---|")
    for name, _, _, trivial_cost in rows:
        if trivial_cost:
            ours, theirs = trivial_cost
            print("| %s | %.2f ms | %.2f ms | %.2f |" % (name, 1e3 * ours, 1e3 * theirs, ours / theirs))



if __name__ == "__main__":
    main()
