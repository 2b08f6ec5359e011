"""A lockdown and a reopening: SEIRD_VARA with a contact-rate schedule against
SEIRD with the constant rate of before the lockdown.

    python examples/schedule_vs_constant.py [--out DIR] [--small]

Prints a table of the Infected under both models and the cumulated new
exposures under the schedule; with matplotlib it also writes
DIR/schedule_vs_constant.png.
"""
import argparse
import os
import sys
from typing import List, Optional, Sequence

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure


# Infected fraction, fatality fraction, exposed and infected durations (days).
INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS = 0.2, 0.01, 5.0, 10.0
RATES = [0.35, 0.12, 0.30]  # before the lockdown, during it, after the reopening
CHANGE_TIMES = [30.0, 60.0]  # lockdown, reopening
U0 = [0.999, 0.001, 0.0, 0.0, 0.0]  # S, E, I, R, D as fractions of the population



def contact_rate(model: morvane.SEIRD_VARA, t: float) -> float:
    # dS/dt = -beta(t) * S * E, so at S = E = 1 the first derivative is -beta(t).
    return -model.system([1.0, 1.0, 0.0, 0.0, 0.0], t)[0]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="A contact-rate schedule (SEIRD_VARA) against a constant rate (SEIRD)."
    )
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="short run with a coarse step (for tests)")
    args = parser.parse_args(argv)
    tend, step = (90.0, 0.25) if args.small else (180.0, 0.05)

    scheduled = morvane.SEIRD_VARA(
        RATES, CHANGE_TIMES, INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS
    )
    constant = morvane.SEIRD(RATES[0], INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS)
    for model in (scheduled, constant):
        model.change_minimum_stepsize(step)

    # RK4 with the fixed step; SEIRD_VARA.run takes two trailing lists that
    # it leaves untouched: the cumulated series are read with the getters.
    times_s, states_s = scheduled.run(0.0, U0, tend, [], [])
    times_c, states_c = constant.run(0.0, U0, tend)
    infected_s = np.array(states_s).reshape(-1, 5)[:, 2]
    infected_c = np.array(states_c).reshape(-1, 5)[:, 2]
    exposures = np.array(scheduled.get_cumulated_exposed())  # one value per time point

    print(f"Lockdown at t = {CHANGE_TIMES[0]:g} (rate {RATES[0]:g} -> {RATES[1]:g}), "
          f"reopening at t = {CHANGE_TIMES[1]:g} (-> {RATES[2]:g})")
    print(f"{'t':>6} {'rate':>6} {'I constant':>11} {'I schedule':>11} {'cum. exposures':>15}")
    for t in np.arange(0.0, tend + 1e-9, 15.0):
        print(f"{t:6.0f} {contact_rate(scheduled, t):6.3f} {np.interp(t, times_c, infected_c):11.5f} "
              f"{np.interp(t, times_s, infected_s):11.5f} {np.interp(t, times_s, exposures):15.5f}")

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        path = os.path.join(args.out, "schedule_vs_constant.png")
        fig, (ax_rate, ax_inf, ax_cum) = plt.subplots(3, 1, sharex=True, figsize=(7, 8))
        ax_rate.plot(times_s, [contact_rate(scheduled, t) for t in times_s], color="tab:purple")
        ax_rate.set_ylabel("contact rate (per day)")
        ax_inf.plot(times_c, infected_c, label="constant rate (SEIRD)")
        ax_inf.plot(times_s, infected_s, label="schedule (SEIRD_VARA)")
        ax_inf.set_ylabel("Infected (fraction of the population)")
        ax_inf.legend()
        ax_cum.plot(times_s, exposures, color="tab:orange")
        ax_cum.set_ylabel("cumulated exposures\n(fraction of the population)")
        ax_cum.set_xlabel("time (days)")
        for ax in (ax_rate, ax_inf, ax_cum):
            for change in CHANGE_TIMES:
                ax.axvline(change, color="grey", linestyle=":")
        save_figure(plt, fig, path)
        print("wrote", path)

    show_common_mistake()
    return 0


def show_common_mistake() -> None:
    # Two change times need three rates: the one after the last change is easy to forget.
    print("\nA common mistake: two change times but only two rates")
    short: List[float] = RATES[:2]
    model = morvane.SEIRD_VARA(short, CHANGE_TIMES, INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS)
    try:
        model.run(0.0, U0, 10.0, [], [])
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    sys.exit(main())
