"""Writes the observed data set of the estimation demo: an SEIRD outbreak with
known parameters, observed daily as Infected and Deaths per 10,000 inhabitants,
with seeded noise.

    python examples/make_demo_data.py [--out DIR]

DIR (default examples/data) receives the parse input table table.txt, the
data files infected.txt and deaths.txt, and true_parameters.txt with the
values that the demo should recover. The files in examples/data were written
by this script; running it again gives the same files.
"""
import argparse
import os
import random
import sys
from typing import Dict, List, Optional, Sequence, Tuple

import morvane

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "data")

# The parameters the demo estimates, at their true values, and the fixed ones.
TRUE_PARAMETERS = {"contact_rate": 0.45, "fatality_fraction": 0.05, "infected_duration": 9.0}
INFECTED_FRACTION = 0.3
EXPOSED_DURATION = 5.0
U0 = [0.995, 0.005, 0.0, 0.0, 0.0]  # S, E, I, R, D as fractions of the population
SCALE = 10000.0  # observed per 10,000 inhabitants
DAYS = 70
MAXIMUM_STEP = 0.5
NOISE = 0.03  # relative standard deviation of the observations
SEED = 2024


def simulate(params: Dict[str, float], t0: float, t1: float) -> Tuple[List[float], List[float]]:
    """(times, states) of SEIRD; the demo and this script share it."""
    model = morvane.SEIRD(params["contact_rate"], INFECTED_FRACTION, params["fatality_fraction"], EXPOSED_DURATION,
                          params["infected_duration"])
    model.change_linear_implicit_maximum_stepsize(MAXIMUM_STEP)
    return model.run_linear_implicit(t0, U0, t1)


def at(times: List[float], states: List[float], t: float, compartment: int) -> float:
    """Linear interpolation of one compartment at time t."""
    k = max(i for i in range(len(times)) if times[i] <= t)
    if k == len(times) - 1:
        return states[5 * k + compartment]
    w = (t - times[k]) / (times[k + 1] - times[k])
    return (1 - w) * states[5 * k + compartment] + w * states[5 * (k + 1) + compartment]


def write_series(path: str, title: str, rows: List[float]) -> None:
    with open(path, "w") as f:
        f.write(f"# {title} per 10,000 inhabitants, synthetic (make_demo_data.py, seed {SEED})\n")
        f.write("# day value\n")
        for day, value in enumerate(rows):
            f.write(f"{day} {value:.6f}\n")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Write the synthetic observed data of the estimation demo.")
    parser.add_argument("--out", default=DEFAULT_OUT, help="folder for the data set")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)

    times, states = simulate(TRUE_PARAMETERS, 0.0, float(DAYS))
    noise = random.Random(SEED)
    observed: Dict[str, List[float]] = {name: [] for name in ("infected", "deaths")}
    for day in range(DAYS + 1):
        for name, compartment in (("infected", 2), ("deaths", 4)):
            value = at(times, states, float(day), compartment) * SCALE
            observed[name].append(max(0.0, value * (1.0 + noise.gauss(0.0, NOISE))))

    write_series(os.path.join(args.out, "infected.txt"), "Infected", observed["infected"])
    write_series(os.path.join(args.out, "deaths.txt"), "Deaths", observed["deaths"])
    # The first entry's first column is the time; then one value column per file.
    with open(os.path.join(args.out, "table.txt"), "w") as f:
        f.write('"infected.txt" [0 1]\n"deaths.txt" [1]\n')
    with open(os.path.join(args.out, "true_parameters.txt"), "w") as f:
        f.write("# parameter true_value\n")
        f.writelines(f"{name} {value}\n" for name, value in TRUE_PARAMETERS.items())
    print("wrote the demo data set to", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
