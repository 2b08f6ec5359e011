"""A first fit: morvane.fit estimates two SEIRD parameters from 30 days of Infected counts and says whether
to trust the result.

    python examples/first_fit.py [--out DIR] [--small]

Prints the fit report; with matplotlib (the plot extra) it also writes DIR/first_fit.png with the data and
the fitted curve.
"""
import argparse
import os
import sys
from typing import List, Optional, Sequence

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure

DAYS = np.arange(30.0)
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]  # S, E, I, R, D as fractions of the population


def observed() -> List[float]:
    """Infected per 10,000 of a SEIRD run (contact rate 0.6 per day, infected for 7 days) with 5 % noise."""
    times, states = morvane.SEIRD(0.6, 0.3, 0.01, 4.0, 7.0).run_linear_implicit(0.0, U0, 29.0)
    infected = 1e4 * np.interp(DAYS, times, np.asarray(states)[2::5])
    noise = np.random.default_rng(1).normal(1.0, 0.05, DAYS.size)
    return [float(x) for x in infected * noise]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="A first fit with morvane.fit.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="a smaller swarm (for tests)")
    args = parser.parse_args(argv)

    # SEIRD's arguments: contact rate (per day), infected fraction, fatality fraction, exposed and infected
    # duration (days); a str names a parameter to estimate. Observed: compartment 2 (Infected), per 10,000.
    simulation = morvane.ModelSimulation(
        morvane.SEIRD, ["contact_rate", 0.3, 0.01, 4.0, "infected_duration"], U0, [2], scale=1e4,
        method="run_linear_implicit")
    parameters = {"contact_rate": (0.1, 2.0), "infected_duration": (2.0, 20.0)}
    result = morvane.fit(simulation, (DAYS, observed()), parameters, seed=1,
                         particles=12 if args.small else 30)
    print(result.report())

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
        return 0
    os.makedirs(args.out, exist_ok=True)
    fig, ax = plt.subplots(figsize=(7, 4))
    result.plot(ax)
    ax.set_ylabel("Infected (persons per 10,000)")
    ax.set_title("SEIRD fitted to 30 days of Infected: contact rate and infected duration estimated")
    path = os.path.join(args.out, "first_fit.png")
    save_figure(plt, fig, path)
    print("wrote", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
