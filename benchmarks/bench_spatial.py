"""Time per step of SEIRD_PDE.run_linear_implicit on the 11 x 11 grid (605
unknowns), state files included, next to one complete numpy QR of a matrix
of the same size.

The steps factorize only the band of the S-E block, so a step costs far less
than a dense factorization of that size; bench_structured_solves.py compares
it with a sparse LU."""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import contextlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import morvane  # noqa: E402

GOAL = 3.0
REPEATS = 3


@contextlib.contextmanager
def quiet_stdout():
    """The run prints three Jacobian lines per step; keep them off the report."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def implicit_step_seconds():
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 5.0, 0.01)
    model.change_step_size_spatial(0.1)
    model.change_minimum_stepsize(0.01)
    side = 11
    n = side * side
    u0 = [0.9] * n + [0.0] * (4 * n)
    u0[n + n // 2] = 0.1  # one exposed spot in the middle
    best = float("inf")
    for _ in range(REPEATS):
        with tempfile.TemporaryDirectory() as folder:
            model.set_store_to_file(False, folder + "/", "step")
            with quiet_stdout():
                start = time.perf_counter()
                model.run_linear_implicit(0.0, u0, 0.1)
                elapsed = time.perf_counter() - start
            steps = sum(1 for name in os.listdir(folder) if name.startswith("step")) - 1
        best = min(best, elapsed / steps)
    return best, 5 * n, steps


def numpy_qr_seconds(size):
    a = np.random.default_rng(0).standard_normal((size, size))
    best = float("inf")
    for _ in range(REPEATS * 3):
        start = time.perf_counter()
        np.linalg.qr(a, mode="complete")
        best = min(best, time.perf_counter() - start)
    return best


def step_without_files_seconds():
    """The same steps through the test-only extension, which returns the states instead of writing them."""
    sys.path.insert(0, os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR", "build/internals/lib")))
    import _morvane_internals as mi

    n = 11 * 11
    u0 = [0.9] * n + [0.0] * (4 * n)
    u0[n + n // 2] = 0.1
    best = float("inf")
    for _ in range(REPEATS):
        with quiet_stdout():
            start = time.perf_counter()
            times, _ = mi.run_grid_implicit("fitted", [0.5, 0.2, 0.01, 10.0, 5.0, 0.01], 0.1, 0.01, 0.0, u0, 0.1)
            elapsed = time.perf_counter() - start
        best = min(best, elapsed / (len(times) - 1))
    return best


FILE_GOAL = 1.5


def main():
    step, size, steps = implicit_step_seconds()
    bare = step_without_files_seconds()
    print("  with its state file %.3f ms, without %.3f ms: ratio %.2f (goal <= %.1f): %s"
          % (step * 1e3, bare * 1e3, step / bare, FILE_GOAL, "met" if step / bare <= FILE_GOAL else "NOT met"))
    qr = numpy_qr_seconds(size)
    ratio = step / qr
    print("SEIRD_PDE.run_linear_implicit, hx 0.1 (%d unknowns), dt 0.01 on [0, 0.1]: %d steps" % (size, steps))
    print("  time per step                  %9.2f ms" % (step * 1e3))
    print("  numpy.linalg.qr complete, %dx%d %6.2f ms (1 BLAS thread)" % (size, size, qr * 1e3))
    print("  ratio %.2f (goal <= %.0f): %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))


if __name__ == "__main__":
    main()
