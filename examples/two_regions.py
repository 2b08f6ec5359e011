"""Two regions coupled by travel: SEIRD_CK with the outbreak seeded in region 0
only; travelling exposed residents carry it into region 1.

    python examples/two_regions.py [--out DIR] [--small]

Prints a table of the Infected and the cumulated new exposures of both
regions; with matplotlib it also writes DIR/two_regions.png.
"""
import argparse
import os
import sys
from typing import List, Optional, Sequence

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure


REGIONS = 2
BLOCK = 7  # S, E, I, R, D, Traveling Susceptibles, Traveling Exposed per region


def per_region(value: float) -> List[float]:
    return [value] * REGIONS


def build_model() -> morvane.SEIRD_CK:
    return morvane.SEIRD_CK(
        REGIONS,
        [0.35, 0.35],  # one contact rate per region (no change times)
        [],  # change times of the schedule
        per_region(0.2),  # infected fraction
        per_region(0.01),  # fatality fraction
        per_region(5.0),  # exposed duration (days)
        per_region(10.0),  # infected duration (days)
        [0.0, 0.2, 0.2, 0.0],  # travel matrix, row-major REGIONS x REGIONS
        per_region(0.02),  # susceptible departure rate
        per_region(0.2),  # susceptible return rate
        per_region(0.2),  # exposed return rate
        per_region(0.02),  # exposed departure rate
    )


# Region 0 starts with a few exposed, region 1 with none.
U0 = [0.999, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0] + [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]



def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Two regions coupled by travel (SEIRD_CK), outbreak seeded in region 0."
    )
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="short run with a loose tolerance (for tests)")
    args = parser.parse_args(argv)
    tend = 120.0 if args.small else 200.0

    model = build_model()
    if args.small:
        model.change_linear_implicit_maximum_stepsize(0.5)
    # The regional model integrates with the linearly implicit scheme only.
    times, states = model.run_linear_implicit(0.0, U0, tend)
    blocks = np.array(states).reshape(len(times), REGIONS, BLOCK)
    infected = blocks[:, :, 2]  # (time, region)
    exposures = np.array(model.get_cumulated_exposed())  # (region, time), one value per time point

    print(f"{len(times)} accepted steps up to t = {times[-1]:g}")
    print(f"{'t':>6} {'I region 0':>11} {'I region 1':>11} {'cum. exp. 0':>12} {'cum. exp. 1':>12}")
    for t in np.arange(0.0, tend + 1e-9, 20.0):
        row = [np.interp(t, times, infected[:, r]) for r in range(REGIONS)]
        row += [np.interp(t, times, exposures[r]) for r in range(REGIONS)]
        print(f"{t:6.0f} {row[0]:11.5f} {row[1]:11.5f} {row[2]:12.5f} {row[3]:12.5f}")
    peaks = [times[int(np.argmax(infected[:, r]))] for r in range(REGIONS)]
    print(f"Infected peak in region 0 at t = {peaks[0]:.1f}, in region 1 at t = {peaks[1]:.1f}")

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        path = os.path.join(args.out, "two_regions.png")
        fig, (ax_inf, ax_cum) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
        for r in range(REGIONS):
            ax_inf.plot(times, infected[:, r], label=f"region {r}")
            ax_cum.plot(times, exposures[r], label=f"region {r}")
        ax_inf.set_ylabel("Infected (fraction of the population)")
        ax_inf.set_title("outbreak seeded in region 0 only")
        ax_inf.legend()
        ax_cum.set_ylabel("cumulated exposures\n(fraction of the population)")
        ax_cum.set_xlabel("time (days)")
        save_figure(plt, fig, path)
        print("wrote", path)

    show_common_mistake()
    return 0


def show_common_mistake() -> None:
    # The state holds seven compartments for every region, not for one.
    print("\nA common mistake: a u0 of seven values for two regions")
    try:
        build_model().run_linear_implicit(0.0, U0[:BLOCK], 10.0)
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    sys.exit(main())
