"""An outbreak on a grid: SEIRD_PDE writes one state file per time step into
DIR/grid_states/, the files are read back with spatial_files.py and the
Infected compartment is drawn as heat maps at four times.

    python examples/grid_heatmaps.py [--out DIR] [--small]

Prints a summary table per chosen time; with matplotlib it writes
DIR/grid_infected.png, one panel per time, each with its own colour scale,
without it a coarse text table of the Infected values. The heat maps start at
zero: a panel with negative values (the integration can undershoot near the
edges) says so, and so does the console.
"""
import argparse
import contextlib
import math
import os
import sys
from typing import Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spatial_files import FloatArray, grid_mapping_path, read_grid_mapping, read_state, state_files  # noqa: E402


# Constructor order: contact rate, infected fraction, fatality fraction,
# infected duration, exposed duration, diffusion coefficient.
PARAMETERS = (0.5, 0.2, 0.01, 10.0, 5.0, 0.002)
PREFIX = "grid_"
SNAPSHOTS = 4



def initial_state(spacing: float) -> Tuple[List[float], int]:
    """Everyone susceptible, a smooth patch of exposed towards the top left corner."""
    n = math.ceil(1.0 / spacing) + 1  # points per row and rows, as the model counts them
    coords = np.linspace(0.0, 1.0, n)
    x, y = np.meshgrid(coords, coords[::-1])  # row 0 is the top row (y = 1)
    seed = 0.01 * np.exp(-((x - 0.3) ** 2 + (y - 0.7) ** 2) / (2 * 0.2**2))
    u = np.zeros((5, n, n))
    u[0], u[1] = 1.0 - seed, seed
    return [float(v) for v in u.ravel()], n  # compartment-major, then row, then column


@contextlib.contextmanager
def stdout_to(path: str) -> Iterator[None]:
    # The model prints "Writing to file" for every step straight to the
    # process's standard output; keep that in a log instead of the console.
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(path, "w") as log:
            os.dup2(log.fileno(), 1)
            yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Heat maps of the Infected on a grid (SEIRD_PDE), read back from its state files."
    )
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for files and PNGs")
    parser.add_argument("--small", action="store_true", help="coarser grid and a short run (for tests)")
    args = parser.parse_args(argv)
    spacing, step, tend = (0.125, 0.1, 6.0) if args.small else (0.1, 0.1, 30.0)

    # The model puts the folder string and the file name side by side, so the
    # folder must end with a separator; it does not create the folder either.
    folder = os.path.join(args.out, "grid_states") + os.sep
    os.makedirs(folder, exist_ok=True)
    for stale in state_files(folder, PREFIX):  # files of an earlier, longer run
        os.remove(stale)

    model = morvane.SEIRD_PDE(*PARAMETERS)
    model.change_step_size_spatial(spacing)
    model.change_minimum_stepsize(step)
    model.set_store_to_file(True, folder, PREFIX)
    u0, n = initial_state(spacing)
    log = os.path.join(args.out, "grid_run.log")
    with stdout_to(log):
        times, states = model.run(0.0, u0, tend)
    paths = state_files(folder, PREFIX)
    print(f"run returned {len(times)} times and {len(states)} values: with files on, states are not returned")
    print(f"{n} x {n} grid, {len(paths)} state files {PREFIX}0.txt ... in {folder}")
    print(f"grid mapping in {grid_mapping_path(folder, PREFIX)}, console output of the run in {log}")

    x, y = read_grid_mapping(grid_mapping_path(folder, PREFIX))
    chosen = snapshots(paths, tend)
    print(f"{'t':>6} {'min I':>9} {'max I':>9} {'I top left':>11} {'I bottom right':>15}")
    for t, infected in chosen:
        print(f"{t:6.1f} {infected.min():9.5f} {infected.max():9.5f} {infected[0, 0]:11.5f} {infected[-1, -1]:15.5f}")

    plt = load_pyplot()
    if plt is None:
        for t, infected in chosen:
            print_coarse(t, infected, x, y)
        print(NO_PLOT)
    else:
        draw(plt, chosen, x, y, args.out)

    show_common_mistake()
    return 0


def snapshots(paths: List[str], tend: float) -> List[Tuple[float, FloatArray]]:
    """Infected at SNAPSHOTS times spread evenly over the run, the last at tend."""
    records = []
    for path in paths:
        time, names, values = read_state(path)
        records.append((time, values[names.index("Infected")]))
    start = records[0][0]
    wanted = start + (tend - start) * np.arange(1, SNAPSHOTS + 1) / SNAPSHOTS
    return [min(records, key=lambda record: abs(record[0] - t)) for t in wanted]


def draw(plt: Any, chosen: List[Tuple[float, FloatArray]], x: FloatArray, y: FloatArray, out: str) -> None:
    extent = (float(x.min()), float(x.max()), float(y.min()), float(y.max()))
    columns = 2
    rows = math.ceil(len(chosen) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.8 * columns, 4.0 * rows), squeeze=False)
    for ax, (t, infected) in zip(axes.flat, chosen):
        # Each panel has its own scale: on the last panel's, the early ones
        # would be almost black.
        top = max(float(infected.max()), 1e-12)
        # Row 0 of the files is the top of the domain, as imshow's default origin.
        image = ax.imshow(infected, extent=extent, origin="upper", vmin=0.0, vmax=top, cmap="inferno")
        fig.colorbar(image, ax=ax, label="Infected (fraction of the population)")
        title = f"Infected at t = {t:g} days (own colour scale)"
        negative = int((infected < 0.0).sum())
        if negative:
            title += "\n(values below 0 drawn as 0)"
            print(f"t = {t:g}: {negative} negative Infected values, down to {infected.min():.3g}, drawn as 0")
        ax.set_title(title)
        ax.set_xlabel("x (unit square)")
        ax.set_ylabel("y (unit square)")
    for ax in axes.flat[len(chosen):]:
        ax.axis("off")
    fig.suptitle("SEIRD on a grid: Infected at four times; the panels do not share a colour scale")
    path = os.path.join(out, "grid_infected.png")
    save_figure(plt, fig, path)
    print("wrote", path)


def print_coarse(t: float, infected: FloatArray, x: FloatArray, y: FloatArray) -> None:
    """At most 6 x 6 of the grid points, in thousandths."""
    every = max(1, math.ceil(infected.shape[0] / 6))
    rows = range(0, infected.shape[0], every)
    columns = range(0, infected.shape[1], every)
    print(f"\nInfected x 1000 at t = {t:g} (rows: y, columns: x)")
    print("  y \\ x " + "".join(f"{x[0, j]:7.2f}" for j in columns))
    for i in rows:
        print(f"{y[i, 0]:7.2f} " + "".join(f"{1000 * infected[i, j]:7.2f}" for j in columns))


def show_common_mistake() -> None:
    # The boundary stencil reaches three points inwards: a grid needs at
    # least four points per direction, so on the unit square hx < 0.5.
    print("\nA common mistake: a spatial step too coarse for the grid (hx = 0.5)")
    model = morvane.SEIRD_PDE(*PARAMETERS)
    model.set_store_to_file(False, "", "")
    model.change_step_size_spatial(0.5)
    try:
        model.run(0.0, [1.0] * 45, 1.0)
    except ValueError as error:
        print("ValueError:", error)


if __name__ == "__main__":
    sys.exit(main())
