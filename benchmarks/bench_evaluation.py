"""Batch evaluation: EpidemicsEvaluation.evaluate on 64 parameter sets with a
Python simulation function returning 200 time points of 3 values each, on the
hardware threads (time per set, next to the Python function's own time per
call); and the throughput of the series tailoring alone on 10^5-point series.

evaluate is reached through the test-only extension _morvane_internals (the
optimizer's run is the public way in), so the benchmark needs a build of it.
"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "build", "internals", "lib"))

import morvane  # noqa: E402
from morvane import EFloat64, EVar64, EVar64Manager  # noqa: E402

try:
    import _morvane_internals as internals  # noqa: E402
except ImportError:
    print("bench_evaluation: skipped, _morvane_internals is not built (make internals)")
    sys.exit(0)

SETS, POINTS, QUANTITIES, OBSERVED_DAYS, REPEATS = 64, 200, 3, 50, 7
TAILOR_POINTS = 100_000


def simulation(t_start, t_end, params):
    """A stand-in for a model run: 200 time points from t_start to t_end, 3 values each."""
    scale = params.get_param(0).get_value_as_double()
    step = (t_end - t_start) / (POINTS - 1)
    times = [EFloat64(t_start + k * step) for k in range(POINTS)]
    values = [EFloat64(scale * (k + c)) for k in range(POINTS) for c in range(QUANTITIES)]
    return times, values


def batch():
    sets = []
    for i in range(SETS):
        s = EVar64Manager()
        s.add("scale", EVar64(EFloat64(1.0 + i / SETS), EFloat64(0.0), EFloat64(2.0)))
        sets.append(s)
    return sets


def observed_data(folder):
    with open(os.path.join(folder, "table.txt"), "w") as table:
        table.write('"observed.txt" [0 1 2 3]\n')
    with open(os.path.join(folder, "observed.txt"), "w") as data:
        for day in range(OBSERVED_DAYS):
            data.write("%d %d %d %d\n" % (day, 10 * day, 5 * day, day))


def bench_evaluate():
    with tempfile.TemporaryDirectory() as folder:
        observed_data(folder)
        evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", simulation)
        code, times, _ = internals.load_target_data(evaluation, [], [])
        assert code == morvane.ErrorCode.NoError
        sets = batch()
        results, code = internals.evaluate(evaluation, sets, times, "Evaluating Particles")
        assert code == morvane.ErrorCode.NoError and all(len(r) == len(times) * QUANTITIES for r in results)
        # Timed inside C++: the results are not converted back to Python.
        runs, code = internals.time_evaluate(evaluation, sets, times, REPEATS)
        assert code == morvane.ErrorCode.NoError
        alone = []
        for _ in range(REPEATS):
            start = time.perf_counter()
            for s in sets:
                simulation(0.0, OBSERVED_DAYS - 1.0, s)
            alone.append(time.perf_counter() - start)
    threads = internals.evaluation_state(evaluation)["thread_count"]
    per_set = statistics.median(runs) / SETS
    python_per_set = statistics.median(alone) / SETS
    print("evaluate, %d sets of %d points x %d values on %d threads: %.1f us per set (median of %d)"
          % (SETS, POINTS, QUANTITIES, threads, per_set * 1e6, REPEATS))
    print("  the Python function alone, called in a loop: %.1f us per call; evaluate adds %.1f us per set"
          % (python_per_set * 1e6, (per_set - python_per_set) * 1e6))


def bench_tailoring():
    for dim in (1, 3):
        seconds = internals.time_tailor_series(TAILOR_POINTS, dim, REPEATS)
        print("tailor_series, %d source and %d target points x %d values: %.2f ms, %.1f million values/s"
              % (TAILOR_POINTS, TAILOR_POINTS, dim, seconds * 1e3, TAILOR_POINTS * dim / seconds / 1e6))


if __name__ == "__main__":
    bench_evaluate()
    bench_tailoring()
