"""Fitting reported cases natively: the cost of the new_... series and of the observation model, side by side
in one run on one CPU (each fit in a child pinned with taskset, the configurations taking turns).

Rows: a fit of 40 days of daily new cases with "new_infected" against the same fit of the Infected state
(goal: within 1.2x), and a fit of the daily cases with a gamma reporting delay and a reporting fraction against
the same fit without the delay (goal: at most 1.3x), the delay fixed or its mean estimated. Every fit is a seeded swarm of 30 particles x 20 iterations on
SEIRD with RK4 step 0.01, estimating beta and the exposed duration (and the fraction where there is one).
"""
import json
import os
import statistics
import sys
import time

import numpy as np

import morvane
from morvane import EFloat64
from pinned_child import first_cpu, run_pinned

REPEATS = 5
ROUNDS = 3
DAYS = [float(d) for d in range(41)]
ARGS = ["beta", 0.9, 0.01, "tau_e", 3.0]
U0 = [None, 3.0, 0.0, 0.0, 0.0]

CONFIGS = {
    "state (Infected)": dict(observed=[2]),
    "new_infected": dict(observed=["new_infected"]),
    "new_infected, delay + fraction": dict(observed=["new_infected"], reporting_fraction="rho",
                                           reporting_delay=("gamma", 5.0, 2.5)),
    "new_infected, estimated delay": dict(observed=["new_infected"], reporting_fraction="rho",
                                          reporting_delay=("gamma", "delay_mean", 2.5)),
    "new_infected, fraction only": dict(observed=["new_infected"], reporting_fraction="rho"),
}


def simulation(config):
    keywords = dict(CONFIGS[config])
    return morvane.ModelSimulation(morvane.SEIRD, ARGS, U0, keywords.pop("observed"), population=763.0,
                                   minimum_stepsize=0.01, **keywords)


def observed(config):
    """The series of the true parameters, with 5 % noise (seeded)."""
    truth = morvane.EVar64Manager()
    for name, v in (("beta", 0.0025), ("tau_e", 2.0), ("rho", 0.3), ("delay_mean", 5.0)):
        truth.add(name, morvane.EVar64(EFloat64(v), EFloat64(0.0), EFloat64(10.0)))
    _, values = simulation(config)(0.0, DAYS[-1], truth, times=DAYS)
    return np.array(values) * (1.0 + 0.05 * np.random.default_rng(7).standard_normal(len(values)))


def fit(config, seed):
    sim = simulation(config)
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, observed(config), sim)
    options = morvane.PSOOptions()
    options.set_seed(seed)
    options.set_n_particles(30)
    options.set_n_groups(3)
    options.set_max_iterations(20)
    options.set_verbosity(0)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    names = sim.parameter_names()
    box = {"beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "rho": (0.05, 1.0), "delay_mean": (2.0, 8.0)}
    bounds = [EFloat64(b) for n in names for b in box[n]]
    start = time.perf_counter()
    code = optimizer.run(morvane.EVar64Manager(), names, bounds)
    elapsed = time.perf_counter() - start
    assert code == morvane.NoError, code
    return elapsed


def pinned(*args):
    return run_pinned(first_cpu(), [sys.executable, os.path.abspath(__file__), *args])


def main():
    print("load:", os.getloadavg(), flush=True)
    seconds = {c: [] for c in CONFIGS}
    for _ in range(ROUNDS):
        for config in CONFIGS:
            seconds[config] += pinned("--measure", config)
    median = {c: statistics.median(s) for c, s in seconds.items()}
    for config, s in median.items():
        print(f"  {config:<34} {s * 1e3:8.1f} ms a fit (median of {ROUNDS} x {REPEATS}, 1 CPU)")
    print(f"  new_infected / state: {median['new_infected'] / median['state (Infected)']:.3f} (goal <= 1.2)")
    for delayed in ("new_infected, delay + fraction", "new_infected, estimated delay"):
        print(f"  {delayed} / fraction only: "
              f"{median[delayed] / median['new_infected, fraction only']:.3f} (goal <= 1.3)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(json.dumps([fit(sys.argv[2], seed) for seed in range(REPEATS)]))
    else:
        sys.exit(main())
