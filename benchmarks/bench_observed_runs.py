"""Native sets that observe while they step: one-CPU cost of a native estimation on the boarding-school
problem (763 pupils, 14 days of Infected counts; 30 particles x 10 iterations + refinement, RK4 step 0.001
and 0.01), next to bench_native's plain C++ loop of the same RK4 simulations (-O2, the physical floor), with
the minor page faults per simulation and the system-time share; and ModelSimulation.__call__ against the cost
of a set inside that batch. Each measurement runs in a child pinned to one CPU.

Goals: within 1.3x of the floor; at most 1 page fault per simulation; __call__ within 1.5x of a batch's set.
"""
import json
import os
import resource
import statistics
import sys
import time

import numpy as np

import morvane
from bench_native import floor_seconds_per_simulation
from pinned_child import first_cpu, run_pinned
from morvane import EFloat64

ROUNDS = 5
NAMES = ["beta", "tau_e", "tau_i", "e0"]
BOX = [(0.0005, 0.005), (0.5, 5.0), (0.5, 6.0), (0.5, 10.0)]
DAYS = [float(d) for d in range(15)]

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


def main():
    print("load:", os.getloadavg(), flush=True)
    cpu = first_cpu()
    for step in (0.001, 0.01):
        command = [sys.executable, os.path.abspath(__file__), "--measure", str(step)]
        rows = [run_pinned(cpu, command) for _ in range(ROUNDS)]
        floor = floor_seconds_per_simulation(step, cpu)
        median = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        per_set = median["seconds"] / median["sets"]
        print(f"\nstep {step}: {median['sets']:.0f} simulations, median of {ROUNDS}, 1 CPU")
        print(f"  native estimation        {median['seconds'] * 1e3:8.1f} ms   {per_set * 1e6:7.1f} us a set   "
              f"{median['faults']:.2f} page faults a set   system {100 * median['system']:.1f} %")
        if floor is not None:
            print(f"  plain C++ loop (-O2)     {floor * 1e6:8.1f} us a set   native / floor {per_set / floor:.2f} "
                  f"(goal <= 1.3)")
        for label in ("call", "call with times"):
            print(f"  ModelSimulation {label:<16} {median[label] * 1e6:7.1f} us   / a batch's set "
                  f"{median[label] / per_set:.2f} (goal <= 1.5)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(json.dumps(measure(float(sys.argv[2]))))
    else:
        sys.exit(main())
