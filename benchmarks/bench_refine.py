"""Refinement to the least-squares optimum: morvane's swarm with refinement
against 20-start scipy.optimize.least_squares, side by side in one process.

The problem: four SEIRD parameters (contact rate, fatality fraction, exposed
and infected duration) from a synthetic 28-day outbreak with 5 % noise,
Infected and Deaths per 10,000 (benchmarks/data/refine, written by
`python benchmarks/bench_refine.py --write-data`). Both sides simulate through
morvane.SEIRD.run_linear_implicit and score the same squared differences.
Goals: our refined error at most 1.01 x the best of the 20 least-squares
starts; our standard errors within 10 % of scipy's covariance at its best
point; the wall times side by side (a ratio).
"""
import os
import random
import subprocess
import sys
import time

import numpy as np

import morvane
from morvane import EFloat64

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "refine")
NAMES = ["contact_rate", "fatality_fraction", "exposed_duration", "infected_duration"]
TRUE = [0.6, 0.04, 4.0, 7.0]
LOWER = np.array([0.2, 0.0, 1.0, 2.0])
UPPER = np.array([1.5, 0.2, 10.0, 15.0])
INFECTED_FRACTION, U0, SCALE, MAXIMUM_STEP = 0.3, [0.99, 0.01, 0.0, 0.0, 0.0], 10000.0, 0.5
DAYS = np.arange(0.0, 29.0)
COMPARTMENTS = (2, 4)  # Infected, Deaths
PARTICLES, GROUPS, ITERATIONS, SEED, STARTS = 40, 4, 80, 7, 20


def simulate(p, t0, t1):
    model = morvane.SEIRD(p[0], INFECTED_FRACTION, p[1], p[2], p[3])
    model.change_linear_implicit_maximum_stepsize(MAXIMUM_STEP)
    times, states = model.run_linear_implicit(t0, U0, t1)
    return np.array(times), np.array(states).reshape(len(times), 5)


def at_days(p):
    """Infected and Deaths per 10,000 at the observed days, day after day (the layout of the observed values)."""
    times, states = simulate(p, DAYS[0], DAYS[-1])
    return np.column_stack([np.interp(DAYS, times, states[:, c]) * SCALE for c in COMPARTMENTS]).ravel()


def write_data():
    os.makedirs(DATA, exist_ok=True)
    rng = random.Random(2026)
    clean = at_days(TRUE).reshape(len(DAYS), 2)
    for column, name in enumerate(("infected.txt", "deaths.txt")):
        with open(os.path.join(DATA, name), "w") as f:
            f.write("# day value (per 10,000), 5 % noise\n")
            f.writelines("%g %.10g\n" % (d, v * (1 + 0.05 * rng.gauss(0, 1))) for d, v in zip(DAYS, clean[:, column]))
    with open(os.path.join(DATA, "table.txt"), "w") as f:
        f.write('"infected.txt" [0 1]\n"deaths.txt" [1]\n')


def observed():
    columns = [np.loadtxt(os.path.join(DATA, name))[:, 1] for name in ("infected.txt", "deaths.txt")]
    return np.column_stack(columns).ravel()


def simulation(t0, t1, params):
    p = [params.get_param(params.contains_position(n)).get_value_as_double() for n in NAMES]
    times, states = simulate(p, t0, t1)
    return [EFloat64(t) for t in times], [EFloat64(v * SCALE) for v in states[:, COMPARTMENTS].ravel()]


def run_morvane(particles=PARTICLES, iterations=ITERATIONS):
    options = morvane.PSOOptions()
    options.set_n_particles(particles)
    options.set_n_groups(GROUPS)
    options.set_max_iterations(iterations)
    options.set_seed(SEED)
    options.set_refine(True)
    options.set_verbosity(0)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, morvane.EpidemicsEvaluation(DATA, "table.txt",
                                                                                             simulation))
    result = morvane.EVar64Manager()
    bounds = [EFloat64(v) for pair in zip(LOWER, UPPER) for v in pair]
    start = time.perf_counter()
    code = optimizer.run(result, NAMES, bounds)
    elapsed = time.perf_counter() - start
    assert code == morvane.NoError, code
    history = optimizer.get_history()
    return elapsed, np.array([result.to_dict()[n] for n in NAMES]), history, np.array(optimizer.get_standard_errors())


def run_scipy(obs):
    from scipy.optimize import least_squares

    rng = np.random.default_rng(0)
    start = time.perf_counter()
    fits = [least_squares(lambda p: obs - at_days(p), LOWER + rng.random(4) * (UPPER - LOWER), bounds=(LOWER, UPPER))
            for _ in range(STARTS)]
    elapsed = time.perf_counter() - start
    best = min(fits, key=lambda f: f.cost)
    s2 = 2.0 * best.cost / (obs.size - best.x.size)
    covariance = s2 * np.linalg.inv(best.jac.T @ best.jac)
    return elapsed, best, sorted(2.0 * f.cost for f in fits), np.sqrt(np.diag(covariance))


def main():
    if "--write-data" in sys.argv:
        write_data()
        return 0
    obs = observed()
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"4-parameter SEIRD outbreak, {len(DAYS)} days x 2 series; load: {load}")
    ours_time, x, history, ours_se = run_morvane()
    ours = float(np.sum((obs - at_days(x)) ** 2))
    theirs_time, best, costs, theirs_se = run_scipy(obs)
    print(f"morvane swarm {PARTICLES} x {ITERATIONS} + refinement (seed {SEED}): {ours_time:7.2f} s, "
          f"swarm error {history[-2]:.6g}, refined {history[-1]:.6g} (recomputed {ours:.6g})")
    print(f"scipy least_squares, {STARTS} starts:            {theirs_time:7.2f} s, best error {costs[0]:.6g}, "
          f"median {np.median(costs):.6g}, worst {costs[-1]:.6g}")
    small_time, _, small_history, _ = run_morvane(8, 2)
    print(f"morvane swarm 8 x 2 + refinement (seed {SEED}):      {small_time:7.2f} s, "
          f"swarm error {small_history[-2]:.6g}, refined {small_history[-1]:.6g}")
    ratio = history[-1] / costs[0]
    print(f"error ratio (ours / best of {STARTS}) {ratio:.6f} (goal <= 1.01); "
          f"time ratio (ours / theirs) {ours_time / theirs_time:.2f}, with the small swarm "
          f"{small_time / theirs_time:.2f}")
    for name, a, b, xa, xb in zip(NAMES, ours_se, theirs_se, x, best.x):
        print(f"  {name:<18} estimate {xa:.6g} (scipy {xb:.6g})   standard error {a:.4g} (scipy {b:.4g}, "
              f"ratio {a / b:.3f}, goal within 10 %)")
    se_ok = bool(np.all(np.abs(ours_se / theirs_se - 1.0) <= 0.10))
    return 0 if ratio <= 1.01 and se_ok else 1


if __name__ == "__main__":
    sys.exit(main())
