"""Particle swarm estimation on the demo problem: morvane's optimizer against
pyswarms' GlobalBestPSO, side by side in one process.

Both estimate the demo's three SEIRD parameters from examples/data with the
same swarm size and number of iterations, and both simulate through
morvane.SEIRD.run_linear_implicit. Reported per optimizer: the median wall
time over a few runs and the final sum of squared differences of each run,
computed for both estimates by the same function. Goal: our error no worse,
our time at most 1.2 times theirs.
"""
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import morvane  # noqa: E402
from demo import NAMES, OBSERVED, SEARCH, bounds, read_columns, simulation  # noqa: E402
from make_demo_data import DEFAULT_OUT as DATA  # noqa: E402
from make_demo_data import SCALE, simulate  # noqa: E402

PARTICLES, GROUPS, ITERATIONS, REPEATS = 30, 3, 40, 3

DAYS = np.array(read_columns(os.path.join(DATA, OBSERVED[0][2]))[0])
OBSERVATIONS = [np.array(read_columns(os.path.join(DATA, name))[1]) for _, _, name in OBSERVED]


def sum_of_squares(values):
    """Squared differences over all observed values, for one parameter vector in NAMES order."""
    times, states = simulate(dict(zip(NAMES, values)), DAYS[0], DAYS[-1])
    states = np.asarray(states).reshape(len(times), 5)
    return sum(float(np.sum((np.interp(DAYS, times, states[:, c]) * SCALE - obs) ** 2))
               for (_, c, _), obs in zip(OBSERVED, OBSERVATIONS))


class Silenced:
    """Sends the process's standard output to /dev/null (the optimizer's report is written in C++)."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        self.null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(self.null, 1)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)
        os.close(self.null)


def simulation_at_days(t0, t1, params):
    """The demo's simulation, but handing back only the observed days: fewer EFloat64 to build."""
    values = {name: params.get_param(params.contains_position(name)).get_value_as_double() for name in NAMES}
    times, states = simulate(values, t0, t1)
    states = np.asarray(states).reshape(len(times), 5)
    columns = [np.interp(DAYS, times, states[:, c]) * SCALE for _, c, _ in OBSERVED]
    rows = np.column_stack(columns).ravel().tolist()
    return [morvane.EFloat64(t) for t in DAYS.tolist()], [morvane.EFloat64(v) for v in rows]


def run_morvane(simulation_function=simulation):
    options = morvane.PSOOptions()
    options.set_n_particles(PARTICLES)
    options.set_n_groups(GROUPS)
    options.set_max_iterations(ITERATIONS)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, morvane.EpidemicsEvaluation(DATA, "table.txt",
                                                                                             simulation_function))
    result = morvane.EVar64Manager()
    start = time.perf_counter()
    with Silenced():
        code = optimizer.run(result, NAMES, bounds())
    elapsed = time.perf_counter() - start
    assert code == morvane.NoError, code
    return elapsed, [p.get_value_as_double() for p in result.get_params()]


def run_pyswarms(ps, seed):
    np.random.seed(seed)
    low = np.array([low for _, low, _ in SEARCH])
    high = np.array([high for _, _, high in SEARCH])
    optimizer = ps.single.GlobalBestPSO(n_particles=PARTICLES, dimensions=len(NAMES),
                                        options={"c1": 0.5, "c2": 0.3, "w": 0.9}, bounds=(low, high))
    start = time.perf_counter()
    _, position = optimizer.optimize(lambda swarm: np.array([sum_of_squares(x) for x in swarm]), iters=ITERATIONS,
                                     verbose=False)
    return time.perf_counter() - start, list(position)


def summary(label, runs):
    times = [t for t, _ in runs]
    errors = [sum_of_squares(x) for _, x in runs]
    print(f"{label:<28} median {statistics.median(times):7.3f} s   final SSE "
          + ", ".join(f"{e:.1f}" for e in errors) + f"   (median {statistics.median(errors):.1f})")
    return statistics.median(times), statistics.median(errors)


def main():
    print(f"demo problem: {len(NAMES)} parameters, {PARTICLES} particles, {ITERATIONS} iterations, "
          f"{len(DAYS)} observed days x {len(OBSERVED)} series; {REPEATS} runs each")
    ours = summary("morvane PSO (3 groups)", [run_morvane() for _ in range(REPEATS)])
    summary("  same, series at the days", [run_morvane(simulation_at_days) for _ in range(REPEATS)])
    try:
        import pyswarms as ps
    except ImportError:
        print("pyswarms is not installed, so there is nothing to compare with "
              "(pip install pyswarms, or the package's bench extra)")
        return 0
    import logging

    logging.getLogger("pyswarms").setLevel(logging.WARNING)
    theirs = summary("pyswarms GlobalBestPSO", [run_pyswarms(ps, seed) for seed in range(REPEATS)])
    print(f"time ratio (ours / theirs) {ours[0] / theirs[0]:.2f} (goal <= 1.2); "
          f"median SSE ratio {ours[1] / theirs[1]:.3f} (goal <= 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
