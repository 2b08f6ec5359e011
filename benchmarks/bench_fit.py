"""morvane.fit against a 20-start scipy.optimize.least_squares, side by side in one process.

The problem: four SEIRD parameters (contact rate, fatality fraction, exposed and infected duration) from
30 daily points of Infected and Deaths per 10,000 with Gaussian noise of σ = 2.6 % of each series' peak.
Both sides simulate through the same native ModelSimulation and score the same squared differences.

Goals: on 200 noisy data sets fit (defaults, seed k) reaches the best of the 20 least-squares starts within
1e-6 relative on at least 199; with the contact rate's upper bound 50 x its value, on at least 19 of 20 seeds;
every miss carries converged=False or a warning, and the warnings on fits that reached the optimum are
counted and listed (false alarms for this goal). fit with defaults costs at most 2 x the seeded swarm plus
refinement of PSOOptions on the same problem. The README's opening recipe runs in under 1 s and prints at
most 30 lines.

    python benchmarks/bench_fit.py [--sets N] [--seeds N]
"""
import argparse
import os
import re
import subprocess
import sys
import time
import warnings

import numpy as np
from scipy.optimize import least_squares

import morvane
from morvane import EFloat64

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = ["contact_rate", "fatality_fraction", "exposed_duration", "infected_duration"]
TRUE = np.array([0.6, 0.04, 4.0, 7.0])
LOWER = np.array([0.2, 0.0, 1.0, 2.0])
UPPER = np.array([1.5, 0.2, 10.0, 15.0])
DAYS = np.arange(30.0)
NOISE = 0.026
STARTS = 20
SIMULATION = morvane.ModelSimulation(
    morvane.SEIRD, ["contact_rate", 0.3, "fatality_fraction", "exposed_duration", "infected_duration"],
    [0.99, 0.01, 0.0, 0.0, 0.0], [2, 4], scale=1e4, method="run_linear_implicit",
    linear_implicit_maximum_stepsize=0.5)


def series(p):
    """Infected and Deaths at the observed days, a row per day."""
    params = morvane.EVar64Manager([morvane.EVar64(EFloat64(v), EFloat64(v), EFloat64(v)) for v in p], NAMES)
    t, v = SIMULATION(DAYS[0], DAYS[-1], params)
    v = np.asarray(v).reshape(len(t), 2)
    return np.column_stack([np.interp(DAYS, t, v[:, c]) for c in range(2)])


def data_set(k):
    clean = series(TRUE)
    rng = np.random.default_rng(1000 + k)
    return clean + rng.normal(0.0, 1.0, clean.shape) * NOISE * clean.max(axis=0)


def reference(observed, lower, upper, k):
    """The best sum of squares of 20 bounded least-squares starts drawn uniformly in the box."""
    rng = np.random.default_rng(k)
    best = np.inf
    for _ in range(STARTS):
        x0 = lower + rng.random(4) * (upper - lower)
        try:
            r = least_squares(lambda p: (series(p) - observed).ravel(), x0, bounds=(lower, upper),
                              x_scale=upper - lower, xtol=1e-12, ftol=1e-12, gtol=1e-12)
        except Exception:
            continue
        best = min(best, 2.0 * r.cost)
    return best


def parameters(lower, upper):
    return {n: (lo, hi) for n, lo, hi in zip(NAMES, lower, upper)}


def run_fit(observed, lower, upper, seed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", morvane.FitWarning)
        return morvane.fit(SIMULATION, (DAYS, observed), parameters(lower, upper), seed=seed)


def run_swarm(observed, seed):
    """Today's way: the seeded swarm plus refinement with the same swarm settings as fit's defaults."""
    options = morvane.PSOOptions()
    options.set_n_particles(30)
    options.set_n_groups(3)
    options.set_max_iterations(100)
    options.set_seed(seed)
    options.set_refine(True)
    options.set_verbosity(0)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(
        options, morvane.EpidemicsEvaluation.from_arrays(DAYS, observed, SIMULATION))
    result = morvane.EVar64Manager()
    optimizer.run(result, NAMES, [EFloat64(x) for pair in zip(LOWER, UPPER) for x in pair])
    return optimizer.get_history()[-1]


def hits(label, cases):
    """cases: (fit result, reference optimum); prints the count and the misses."""
    reached, alarms = 0, []
    for k, (result, best) in enumerate(cases):
        if result.objective <= best * (1 + 1e-6):
            reached += 1
            alarms += ["%d: %s" % (k, w) for w in result.warnings]
            continue
        flagged = (not result.converged) or bool(result.warnings)
        print("  miss %d: objective %.9g vs %.9g (%.3g x), converged=%s, warnings=%d%s" % (
            k, result.objective, best, result.objective / best, result.converged, len(result.warnings),
            "" if flagged else "  UNFLAGGED"))
    print("%s: fit reaches the 20-start least-squares optimum on %d of %d" % (label, reached, len(cases)))
    # A warning on a fit that reached the optimum is a false alarm for this goal (if not always for the user).
    print("  warnings on fits that reached it: %d" % len(alarms))
    for alarm in alarms:
        print("    " + alarm)


def recipe():
    """The README's opening recipe, run as a script: its wall time and its line count."""
    with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as f:
        text = f.read()
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", code.replace("result.plot()", "pass")], capture_output=True,
                          text=True, timeout=120)
    seconds = time.perf_counter() - start
    lines = proc.stdout.count("\n")
    print("README recipe: %d code lines, %.2f s, %d lines printed%s" % (
        len(code.strip().splitlines()), seconds, lines, "" if proc.returncode == 0 else " FAILED " + proc.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sets", type=int, default=200)
    parser.add_argument("--seeds", type=int, default=20)
    args = parser.parse_args()
    print("load: %.1f %.1f %.1f" % os.getloadavg())

    cases, fit_seconds, ref_seconds = [], 0.0, 0.0
    for k in range(args.sets):
        observed = data_set(k)
        t = time.perf_counter()
        result = run_fit(observed, LOWER, UPPER, k)
        fit_seconds += time.perf_counter() - t
        t = time.perf_counter()
        best = reference(observed, LOWER, UPPER, k)
        ref_seconds += time.perf_counter() - t
        cases.append((result, best))
    hits("noisy data sets", cases)
    print("  time per set: fit %.3f s, 20-start least_squares %.3f s" % (fit_seconds / args.sets,
                                                                        ref_seconds / args.sets))

    wide = UPPER.copy()
    wide[0] = 50 * TRUE[0]
    observed = data_set(0)
    best = reference(observed, LOWER, wide, 0)
    hits("contact rate's upper bound 50 x its value", [(run_fit(observed, LOWER, wide, s), best)
                                                        for s in range(args.seeds)])

    fit_t, swarm_t = [], []
    for k in range(10):
        observed = data_set(k)
        t = time.perf_counter()
        run_fit(observed, LOWER, UPPER, k)
        fit_t.append(time.perf_counter() - t)
        t = time.perf_counter()
        run_swarm(observed, k)
        swarm_t.append(time.perf_counter() - t)
    print("cost: fit with defaults %.1f ms, seeded swarm plus refinement %.1f ms per fit: ratio %.2f" % (
        1e3 * np.median(fit_t), 1e3 * np.median(swarm_t), np.median(fit_t) / np.median(swarm_t)))
    recipe()


if __name__ == "__main__":
    main()
