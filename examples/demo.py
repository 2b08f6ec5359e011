"""Estimation demo: recover three SEIRD parameters from observed data by
particle swarm optimization, refined to the least-squares optimum.

    python examples/demo.py [--out DIR] [--small] [--data DIR] [--seed N]

The observed data (examples/data, written by make_demo_data.py from SEIRD
with known parameters plus noise) are Infected and Deaths per 10,000
inhabitants on 71 days. A Python simulation function built on
morvane.SEIRD.run_linear_implicit turns every parameter set of the swarm
into a simulated series; the optimizer resamples it at the observed days,
scores it by the sum of squared differences and prints one progress line per
iteration; the swarm's best is then refined by least squares. The seed makes
the run repeatable (--seed -1 draws from the system's random source instead).
Then the demo compares the estimate and its standard errors with the true
values; with matplotlib it also writes DIR/demo_fit.png (data against the
fitted curves with a 95 % band) and DIR/demo_convergence.png (best error per
iteration).
"""
import argparse
import math
import os
import random
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

import morvane
from morvane import EFloat64

from make_demo_data import DEFAULT_OUT as DEFAULT_DATA
from make_demo_data import SCALE, at, simulate
from plotting import NO_PLOT, load_pyplot, save_figure


# Estimated parameters with their search ranges, in the order the bounds list expects them.
SEARCH = [("contact_rate", 0.2, 1.0), ("fatality_fraction", 0.0, 0.2), ("infected_duration", 3.0, 15.0)]
NAMES = [name for name, _, _ in SEARCH]
OBSERVED = [("Infected", 2, "infected.txt"), ("Deaths", 4, "deaths.txt")]  # compartment index, data file
BAND_LABEL = "95 % band of the fitted curve from parameter uncertainty"


def simulation(t0: float, t1: float, params: morvane.EVar64Manager) -> Tuple[List[EFloat64], List[EFloat64]]:
    """Called by the optimizer's worker threads, one parameter set at a time."""
    values = {name: params.get_param(params.contains_position(name)).get_value_as_double() for name in NAMES}
    times, states = simulate(values, t0, t1)
    series = []
    for k in range(len(times)):  # per time point, one value per observed column, in table order
        series += [EFloat64(states[5 * k + compartment] * SCALE) for _, compartment, _ in OBSERVED]
    return [EFloat64(t) for t in times], series


def bounds() -> List[EFloat64]:
    """Lower and upper bound of every parameter, one after the other."""
    return [EFloat64(value) for _, low, high in SEARCH for value in (low, high)]


def read_columns(path: str) -> Tuple[List[float], List[float]]:
    days, values = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            day, value = line.split()[:2]
            days.append(float(day))
            values.append(float(value))
    return days, values


def read_truth(data: str) -> Dict[str, float]:
    truth = {}
    with open(os.path.join(data, "true_parameters.txt")) as f:
        for line in f:
            if not line.startswith("#") and line.strip():
                name, value = line.split()
                truth[name] = float(value)
    return truth


def print_comparison(result: morvane.EVar64Manager, errors: List[float], truth: Dict[str, float]) -> Dict[str, float]:
    estimate = result.to_dict()
    print("\nEstimate against the true values")
    print(f"{'parameter':<20} {'true':>10} {'estimate':>12}    {'std. error':<10} {'deviation':>10}   search range")
    for (name, low, high), error in zip(SEARCH, errors):
        deviation = 100.0 * (estimate[name] - truth[name]) / truth[name]
        print(f"{name:<20} {truth[name]:>10.4g} {estimate[name]:>12.6g} +/- {error:<10.3g} {deviation:>9.2f}%   "
              f"[{low:g}, {high:g}]")
    return estimate


def draw_parameters(estimate: Dict[str, float], covariance: List[List[float]], n: int, seed: int) -> List[Dict[str, float]]:
    """n parameter sets from the normal distribution of the estimate and its covariance, kept inside the bounds."""
    p = len(NAMES)
    chol = [[0.0] * p for _ in range(p)]  # covariance = L L^T
    for i in range(p):
        for j in range(i + 1):
            s = covariance[i][j] - sum(chol[i][k] * chol[j][k] for k in range(j))
            chol[i][j] = math.sqrt(max(s, 0.0)) if i == j else (s / chol[j][j] if chol[j][j] > 0 else 0.0)
    rng = random.Random(seed)
    draws = []
    for _ in range(n):
        z = [rng.gauss(0.0, 1.0) for _ in range(p)]
        draws.append({name: min(max(estimate[name] + sum(chol[i][k] * z[k] for k in range(i + 1)), low), high)
                      for i, (name, low, high) in enumerate(SEARCH)})
    return draws


def band(draws: List[Dict[str, float]], days: List[float], compartment: int) -> Tuple[List[float], List[float]]:
    """The 2.5 % and 97.5 % quantiles of the drawn curves at every day."""
    curves = []
    for params in draws:
        times, states = simulate(params, days[0], days[-1])
        curves.append([at(times, states, day, compartment) * SCALE for day in days])
    lows, highs = [], []
    for column in zip(*curves):
        ranked = sorted(column)
        lows.append(ranked[int(0.025 * (len(ranked) - 1))])
        highs.append(ranked[int(math.ceil(0.975 * (len(ranked) - 1)))])
    return lows, highs



def plot_fit(plt: Any, data: str, estimate: Dict[str, float], truth: Dict[str, float],
             draws: List[Dict[str, float]], path: str,
             title: str = "SEIRD fitted by particle swarm optimization and least squares") -> None:
    fig, axes = plt.subplots(len(OBSERVED), 1, sharex=True, figsize=(7, 6))
    for ax, (series, compartment, file_name) in zip(axes, OBSERVED):
        days, values = read_columns(os.path.join(data, file_name))
        if draws:
            low, high = band(draws, days, compartment)
            ax.fill_between(days, low, high, alpha=0.3, label=BAND_LABEL)
        ax.plot(days, values, "o", markersize=3, label="observed")
        for label, params, style in (("fitted", estimate, "-"), ("true", truth, ":")):
            times, states = simulate(params, days[0], days[-1])
            ax.plot(times, [states[5 * k + compartment] * SCALE for k in range(len(times))], style, label=label)
        ax.set_ylabel(f"{series} (persons per 10,000)")
        ax.legend()
    axes[-1].set_xlabel("time (days)")
    axes[0].set_title(title)
    save_figure(plt, fig, path)


def plot_convergence(plt: Any, history: List[float], path: str) -> None:
    """The swarm's best error per iteration; the last point is the refinement."""
    fig, ax = plt.subplots(figsize=(7, 4))
    swarm = history[:-1]
    ax.semilogy(range(len(swarm)), swarm, "-", label="particle swarm (best so far)")
    ax.semilogy([len(swarm) - 1, len(swarm)], [swarm[-1], history[-1]], "o--", label="least-squares refinement")
    ax.set_xlabel("iteration (0: initial swarm)")
    ax.set_ylabel("sum of squared differences ((persons per 10,000)²)")
    ax.legend()
    save_figure(plt, fig, path)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Estimate three SEIRD parameters from observed data.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="a small swarm and few iterations (for tests)")
    parser.add_argument("--data", default=DEFAULT_DATA, help="folder of the observed data set")
    parser.add_argument("--seed", type=int, default=2024, help="seed of the run's draws; -1: none (varies)")
    args = parser.parse_args(argv)
    particles, groups, iterations = (8, 2, 4) if args.small else (30, 3, 40)

    options = morvane.PSOOptions()
    options.set_n_particles(particles)
    options.set_n_groups(groups)
    options.set_max_iterations(iterations)
    if args.seed >= 0:
        options.set_seed(args.seed)
    options.set_refine(True)
    options.set_verbosity(1)
    print(f"Estimating {', '.join(NAMES)} from {args.data}: {options!r}, seed {args.seed}", flush=True)

    evaluation = morvane.EpidemicsEvaluation(args.data, "table.txt", simulation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    result = morvane.EVar64Manager()
    code = optimizer.run(result, NAMES, bounds())  # prints the optimizer's report
    if code != morvane.NoError:
        print("The estimation failed:", code)
        return 1

    truth = read_truth(args.data)
    errors = optimizer.get_standard_errors()
    estimate = print_comparison(result, errors, truth)
    print(f"sum of squared differences: {sum_of_squares(estimate, args.data):.6g} for the estimate, "
          f"{sum_of_squares(truth, args.data):.6g} for the true values (the noise)")

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        known = all(math.isfinite(e) for e in errors)
        draws = draw_parameters(estimate, optimizer.get_covariance(), 40 if args.small else 200, 1) if known else []
        path = os.path.join(args.out, "demo_fit.png")
        plot_fit(plt, args.data, estimate, truth, draws, path)
        print("wrote", path)
        path = os.path.join(args.out, "demo_convergence.png")
        plot_convergence(plt, optimizer.get_history(), path)
        print("wrote", path)

    show_common_mistake(optimizer)
    return 0


def sum_of_squares(params: Dict[str, float], data: str) -> float:
    """The score the optimizer gives a parameter set: squared differences over all observed values."""
    days = read_columns(os.path.join(data, OBSERVED[0][2]))[0]
    times, states = simulate(params, days[0], days[-1])
    total = 0.0
    for _, compartment, file_name in OBSERVED:
        for day, value in zip(*read_columns(os.path.join(data, file_name))):
            total += (at(times, states, day, compartment) * SCALE - value) ** 2
    return total


def show_common_mistake(optimizer: morvane.ParticleSwarmOptimizerEpidemics) -> None:
    # The bounds list holds a lower and an upper bound for every name, not one range for all.
    print("\nA common mistake: one pair of bounds for three parameters")
    try:
        optimizer.run(morvane.EVar64Manager(), NAMES, [EFloat64(0.0), EFloat64(1.0)])
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    sys.exit(main())
