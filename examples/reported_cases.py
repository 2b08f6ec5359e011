"""Fitting reported cases: daily counts of which only a fraction is reported,
after a delay, with more noise than Poisson.

    python examples/reported_cases.py [--out DIR] [--small]

Makes 60 days of synthetic reported cases of a SEIRD outbreak (30 % of the
new infections reported, after a gamma delay of mean 5 days, with
negative-binomial noise of dispersion k = 10) and fits the contact rate, the
reporting fraction, the delay's mean and k natively with the
"negative_binomial" likelihood. Prints the estimates with their standard
errors; with matplotlib it also writes DIR/reported_cases.png with the data,
the fit and the true curve.
"""
import argparse
import os
import sys
from typing import Dict, List, Optional, Sequence, Union

import numpy as np
from numpy.typing import NDArray

import morvane
from morvane import EFloat64
from plotting import NO_PLOT, load_pyplot, save_figure

POPULATION = 1e6
INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS = 0.8, 0.01, 4.0, 6.0
U0 = [1.0 - 2e-5, 2e-5, 0.0, 0.0, 0.0]  # S, E, I, R, D as fractions of the population
DELAY_SD = 2.5
TRUTH = {"beta": 0.55, "fraction": 0.3, "delay_mean": 5.0, "k": 10.0}
BOUNDS = {"beta": (0.3, 1.0), "fraction": (0.05, 1.0), "delay_mean": (1.0, 12.0), "k": (0.5, 200.0)}
DAYS = list(np.arange(0.0, 61.0))  # day 0 starts the run; its count (an empty interval) is not observed


def reported_cases(beta: Union[float, str], fraction: Union[float, str],
                   delay_mean: Union[float, str]) -> morvane.ModelSimulation:
    """Expected reported cases per day: new infections (E -> I) of the population, a fraction of them reported
    after a gamma-distributed delay."""
    return morvane.ModelSimulation(
        morvane.SEIRD, [beta, INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS], U0,
        ["new_infected"], scale=POPULATION, reporting_fraction=fraction,
        reporting_delay=("gamma", delay_mean, DELAY_SD))


def parameter_set(values: Dict[str, float]) -> morvane.EVar64Manager:
    params = [morvane.EVar64(EFloat64(v), EFloat64(BOUNDS[n][0]), EFloat64(BOUNDS[n][1])) for n, v in values.items()]
    return morvane.EVar64Manager(params, list(values))


def expected(simulation: morvane.ModelSimulation, values: Dict[str, float]) -> NDArray[np.float64]:
    _, counts = simulation(DAYS[0], DAYS[-1], parameter_set(values), times=DAYS)
    return np.array(counts, dtype=float)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Fit reported daily cases with a count likelihood.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="a smaller swarm (for tests)")
    args = parser.parse_args(argv)

    model = reported_cases("beta", "fraction", "delay_mean")
    truth = expected(model, TRUTH)
    k = TRUTH["k"]
    rng = np.random.RandomState(7)
    cases = rng.negative_binomial(k, k / (k + truth[1:])).astype(float)
    observed = np.concatenate([[np.nan], cases])

    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, observed, model)
    evaluation.set_likelihood("negative_binomial", dispersion="k")  # variance mu + mu^2 / k, k estimated
    options = morvane.PSOOptions()
    options.set_n_particles(12 if args.small else 40)
    options.set_n_groups(4)
    options.set_max_iterations(6 if args.small else 60)
    options.set_seed(3)
    options.set_refine(True)  # to the maximum-likelihood point
    options.set_verbosity(0)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    result = morvane.EVar64Manager()
    names: List[str] = list(BOUNDS)
    bounds = [EFloat64(v) for n in names for v in BOUNDS[n]]
    code = optimizer.run(result, names, bounds)
    if code != morvane.NoError:
        print("the estimation failed:", code)
        return 1
    estimate = result.to_dict()
    errors = optimizer.get_standard_errors()

    print(f"{sum(cases):.0f} reported cases in 60 days; fitted natively with the negative-binomial likelihood")
    print(f"{'parameter':<12} {'truth':>8} {'estimate':>10} {'std. error':>11}")
    for name, error in zip(names, errors):
        print(f"{name:<12} {TRUTH[name]:8.3f} {estimate[name]:10.4f} {error:11.4f}")
    print(f"log-likelihood {optimizer.get_log_likelihood():.2f}, AIC {optimizer.get_aic():.2f}")

    fitted = expected(model, estimate)
    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        path = os.path.join(args.out, "reported_cases.png")
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.plot(DAYS[1:], cases, "o", markersize=3, color="grey", label="reported cases (data)")
        ax.plot(DAYS[1:], truth[1:], color="black", linestyle="--", label="true expected cases")
        ax.plot(DAYS[1:], fitted[1:], color="tab:red", label="fit (negative binomial)")
        ax.set_xlabel("time (days)")
        ax.set_ylabel("reported cases (persons per day)")
        ax.legend()
        save_figure(plt, fig, path)
        print("wrote", path)

    show_common_mistake()
    return 0


def show_common_mistake() -> None:
    # The negative binomial needs its dispersion k: a number, or the name of a parameter to estimate.
    print("\nA common mistake: the negative binomial without its dispersion")
    evaluation = morvane.EpidemicsEvaluation.from_arrays([1.0, 2.0], [3.0, 5.0], reported_cases(0.5, 0.3, 5.0))
    try:
        evaluation.set_likelihood("negative_binomial")
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    sys.exit(main())
