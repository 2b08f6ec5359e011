"""Native sets that observe while they step: one-CPU cost of a native estimation on the boarding-school
problem (763 pupils, 14 days of Infected counts; 30 particles x 10 iterations + refinement, RK4 step 0.001
and 0.01), next to a plain C++ loop of the same RK4 simulations compiled here (-O2, the physical floor), with
the minor page faults per simulation and the system-time share; and ModelSimulation.__call__ against the cost
of a set inside that batch. Each measurement runs in a child pinned to one CPU, the rows taking turns.

Goals: within 1.3x of the floor; at most 1 page fault per simulation; __call__ within 1.5x of a batch's set.
"""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvane
from morvane import EFloat64

ROUNDS = 5
NAMES = ["beta", "tau_e", "tau_i", "e0"]
BOX = [(0.0005, 0.005), (0.5, 5.0), (0.5, 6.0), (0.5, 10.0)]
DAYS = [float(d) for d in range(15)]

FLOOR_SOURCE = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
// The same RK4 simulations as plainly as they can be written: SEIRD, fixed step, n sets.
int main(int argc, char** argv) {
    const int sets = std::atoi(argv[1]);
    const double h = std::atof(argv[2]), tend = std::atof(argv[3]);
    double sink = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < sets; ++s) {
        const double beta = 0.0025 * (1.0 + 1e-3 * s), fi = 0.9, fd = 0.01, te = 2.0, ti = 3.0;
        double y[5] = {760.0, 3.0, 0.0, 0.0, 0.0}, k[4][5], tmp[5];
        auto f = [&](const double* u, double* o) {
            const double inf = beta * u[0] * u[1];
            o[0] = -inf; o[1] = inf - u[1] / te; o[2] = (fi / te) * u[1] - u[2] / ti;
            o[3] = ((1 - fi) / te) * u[1] + ((1 - fd) / ti) * u[2]; o[4] = (fd / ti) * u[2];
        };
        for (double t = h; t <= tend + h; t += h) {
            f(y, k[0]); for (int i = 0; i < 5; ++i) tmp[i] = y[i] + h / 2 * k[0][i];
            f(tmp, k[1]); for (int i = 0; i < 5; ++i) tmp[i] = y[i] + h / 2 * k[1][i];
            f(tmp, k[2]); for (int i = 0; i < 5; ++i) tmp[i] = y[i] + h * k[2][i];
            f(tmp, k[3]);
            for (int i = 0; i < 5; ++i) y[i] += h / 6 * (k[0][i] + 2 * k[1][i] + 2 * k[2][i] + k[3][i]);
        }
        sink += y[2];
    }
    std::printf("{\"seconds\": %.9g, \"sink\": %.3g}\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sink);
}
"""


def observed():
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [760.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    clean = np.interp(DAYS, times, np.asarray(states)[2::5])
    return clean * (1.0 + 0.05 * np.random.default_rng(20261218).standard_normal(len(DAYS)))


def simulation(step):
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                                   [None, "e0", 0.0, 0.0, 0.0], [2], population=763.0, method="run",
                                   minimum_stepsize=step)


def estimate(simulate, seed):
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, observed(), simulate)
    options = morvane.PSOOptions()
    options.set_seed(seed)
    options.set_n_particles(30)
    options.set_n_groups(3)
    options.set_max_iterations(10)
    options.set_refine(True)
    options.set_verbosity(0)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    code = optimizer.run(morvane.EVar64Manager(), NAMES, [EFloat64(b) for box in BOX for b in box])
    assert code == morvane.NoError, code


def count_sets(step, seed):
    """How many sets the estimation simulates: the same run through a counting Python function."""
    native = simulation(step)
    calls = [0]

    def counted(t0, t1, params):
        calls[0] += 1
        return native(t0, t1, params)

    estimate(counted, seed)
    return calls[0]


def measure(step):
    """In a pinned child: seconds, sets, page faults and system share of a seeded native estimation, and the
    seconds of __call__ (with and without times)."""
    sets = count_sets(step, 0)
    native = simulation(step)
    estimate(native, 0)  # warm: the first run maps what later ones reuse
    before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    estimate(native, 0)
    seconds, after = time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF)
    params = morvane.EVar64Manager()
    for name, v in zip(NAMES, (0.0025, 2.0, 3.0, 3.0)):
        params.add(name, morvane.EVar64(EFloat64(v), EFloat64(0.0), EFloat64(10.0)))
    calls = {}
    for label, kwargs in (("call", {}), ("call with times", {"times": DAYS})):
        try:
            start = time.perf_counter()
            for _ in range(50):
                native(0.0, 14.0, params, **kwargs)
            calls[label] = (time.perf_counter() - start) / 50
        except TypeError:  # a build from before times=
            calls[label] = float("nan")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"seconds": seconds, "sets": sets, "faults": (after.ru_minflt - before.ru_minflt) / sets,
            "system": (after.ru_stime - before.ru_stime) / cpu if cpu > 0 else 0.0, **calls}


def pinned(command):
    cpu = str(sorted(os.sched_getaffinity(0))[0])
    if shutil.which("taskset"):
        command = ["taskset", "-c", cpu] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    folder = tempfile.mkdtemp(prefix="bench_observed_")
    floor = os.path.join(folder, "floor")
    with open(floor + ".cpp", "w") as f:
        f.write(FLOOR_SOURCE)
    compiler = shutil.which("c++") or shutil.which("g++")
    subprocess.run([compiler, "-O2", "-o", floor, floor + ".cpp"], check=True)
    print("load:", os.getloadavg(), flush=True)
    for step in (0.001, 0.01):
        rows, floors = [], []
        for _ in range(ROUNDS):
            rows.append(pinned([sys.executable, os.path.abspath(__file__), "--measure", str(step)]))
            floors.append(pinned([floor, str(rows[-1]["sets"]), str(step), "14"])["seconds"])
        median = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        per_set = median["seconds"] / median["sets"]
        print(f"\nstep {step}: {median['sets']:.0f} simulations, median of {ROUNDS}, 1 CPU")
        print(f"  native estimation        {median['seconds'] * 1e3:8.1f} ms   {per_set * 1e6:7.1f} us a set   "
              f"{median['faults']:.2f} page faults a set   system {100 * median['system']:.1f} %")
        print(f"  plain C++ loop (-O2)     {statistics.median(floors) * 1e3:8.1f} ms   "
              f"native / floor {median['seconds'] / statistics.median(floors):.2f} (goal <= 1.3)")
        for label in ("call", "call with times"):
            print(f"  ModelSimulation {label:<16} {median[label] * 1e6:7.1f} us   / a batch's set "
                  f"{median[label] / per_set:.2f} (goal <= 1.5)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(json.dumps(measure(float(sys.argv[2]))))
    else:
        sys.exit(main())
