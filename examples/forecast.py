"""A forecast scored on the days it did not see: fit the first 40 days of a synthetic outbreak, forecast the
next 28 with prediction bands, and score the bands against the held-back days.

    python examples/forecast.py [--out DIR] [--small]

Prints the fit's profile intervals beside the Wald ones, the forecast every fourth day and the scores of two
forecasts (parameter sets from the covariance, and along the profiles); with matplotlib it also writes
DIR/forecast.png (bands, observations and the truth).
"""
import argparse
import os
import sys
import warnings
from typing import Dict, Optional, Sequence, Tuple, Union

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure

POPULATION = 10000.0
NAMES = ["beta", "tau_e", "tau_i", "e0"]
# Contact rate (per person and day: new exposures are beta S E), exposed and infected durations (days), and
# the exposed at day 0 (persons).
TRUTH = [0.00005, 3.0, 5.0, 10.0]
BOUNDS: Dict[str, Union[float, Tuple[float, float]]] = {
    "beta": (0.00001, 0.0002), "tau_e": (0.5, 10.0), "tau_i": (0.5, 15.0), "e0": (1.0, 100.0)}
FITTED_DAYS, AHEAD_DAYS, SIGMA = 40, 28, 10.0


def simulation() -> morvane.ModelSimulation:
    """SEIRD with 90 % of the exposed falling ill and 1 % of the ill dying; observed: the infected (persons)."""
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                                   [None, "e0", 0.0, 0.0, 0.0], [2], population=POPULATION, method="run",
                                   minimum_stepsize=0.05)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Fit 40 days, forecast 28, score against the held-back days.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="fewer particles and samples (for tests)")
    args = parser.parse_args(argv)
    samples, particles, iterations = (200, 20, 30) if args.small else (1000, 30, 100)

    days = np.arange(float(FITTED_DAYS + AHEAD_DAYS))
    truth = morvane.EpidemicsEvaluation.from_arrays(days, np.zeros(days.size), simulation())
    clean = truth.simulate_batch(NAMES, np.array([TRUTH]), days)[0, :, 0]
    observed = clean + np.random.default_rng(3).normal(0.0, SIGMA, days.size)
    fitted, ahead = days[:FITTED_DAYS], days[FITTED_DAYS:]

    # The fit's findings (the ridge above all) come as FitWarning; the intervals below show them.
    warnings.simplefilter("ignore", morvane.FitWarning)
    result = morvane.fit(simulation(), (fitted, observed[:FITTED_DAYS]), BOUNDS, seed=1, particles=particles,
                         iterations=iterations)
    wald = result.intervals(0.95)
    profile = result.intervals(0.95, method="profile")
    print(f"Fitted days 0-{FITTED_DAYS - 1}; 95 % intervals, Wald and profile:")
    for name, true_value in zip(NAMES, TRUTH):
        print(f"  {name:6} estimate {result.values[name]:<11.5g} truth {true_value:<9g} "
              f"Wald [{wald[name][0]:.4g}, {wald[name][1]:.4g}]  profile [{profile[name][0]:.4g}, "
              f"{profile[name][1]:.4g}]")

    # Parameter sets from the covariance, or along the profiles, which follow the curved ridge of the contact
    # rate and the exposed duration where the covariance's straight line leaves it (but move one parameter at
    # a time, so that their bands are narrower than they should be on average).
    forecasts = {method: result.predict(ahead, samples=samples, seed=2, method=method)
                 for method in ("covariance", "profile")}
    forecast = forecasts["profile"]
    print(f"\n{'day':>4} {'observed':>9} {'median':>8} {'90 % band (sets along the profiles)':>36}")
    for i in range(0, AHEAD_DAYS, 4):
        low, high = forecast.lower(0.9)[i, 0], forecast.upper(0.9)[i, 0]
        print(f"{ahead[i]:4.0f} {observed[FITTED_DAYS + i]:9.1f} {forecast.median[i, 0]:8.1f} "
              f"[{low:8.1f}, {high:8.1f}]")
    print(f"\nScores over the {AHEAD_DAYS} held-back days (persons):")
    for method, each in forecasts.items():
        score = each.score(ahead, observed[FITTED_DAYS:])
        coverage = ", ".join(f"{100 * level:g} %: {100 * share:.0f} %" for level, share in score["coverage"].items())
        print(f"  sets from the {method + 's' if method == 'profile' else method:10}  coverage {coverage}; WIS {score['wis']:.2f}, CRPS {score['crps']:.2f}, "
              f"MAE of the median {score['mae']:.2f}")

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        fig, ax = plt.subplots(figsize=(8, 4.5))
        forecast.plot(ax=ax, observed=(days, observed))
        ax.plot(days, clean, color="grey", lw=0.8, ls="--", label="truth")
        ax.axvline(FITTED_DAYS - 0.5, color="black", lw=0.6)
        ax.set_xlabel("time (days)")
        ax.set_ylabel("infected (persons)")
        ax.set_title(f"Fitted on days 0-{FITTED_DAYS - 1}, forecast {AHEAD_DAYS} days: prediction bands of "
                     "parameter sets along the profiles, with observation noise")
        ax.legend()
        path = os.path.join(args.out, "forecast.png")
        save_figure(plt, fig, path)
        print(f"Wrote {path}")

    # The common mistake: scoring a day the forecast does not cover.
    try:
        forecast.score([ahead[-1] + 1.0], [0.0])
    except ValueError as error:
        print(f"\nValueError: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
