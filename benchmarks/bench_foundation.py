"""Foundation figures, measured side by side in one run:

* householder_qr of a 605 x 605 matrix I - gamma h J against numpy.linalg.qr(mode="complete")
  with one BLAS thread, for a dense J and for J shaped like the spatial model's;
* SEIRD.run (step 0.01) and SEIRD.run_linear_implicit (defaults) over 0..100, including the
  conversion of the results to Python lists, against scipy's solve_ivp with RK45 and Radau.

householder_qr is reached through the test-only extension _morvane_internals, taken from the
folder named by MORVANE_INTERNALS_DIR (default build/internals/lib).
"""
import math
import os
import statistics
import sys
import time

# One BLAS thread for the reference; must be set before numpy is imported.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import morvane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GAMMA = 1 / 3.41
PARAMS = (0.5, 0.2, 0.01, 5.0, 10.0)  # beta, f_I, f_D, tau_E, tau_I
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]


def one_blas_thread():
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None, "environment variables"
    return threadpool_limits(limits=1, user_api="blas"), "threadpoolctl"


def median_ms(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def side_by_side(fns, repeats):
    """Median milliseconds of each function, the runs interleaved so that load hits all alike."""
    for fn in fns:
        fn()
    samples = [[] for _ in fns]
    for _ in range(repeats):
        for fn, out in zip(fns, samples):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return [statistics.median(s) * 1e3 for s in samples]


def dense_matrix(n=605, h=0.05):
    J = np.random.default_rng(1).standard_normal((n, n)) / math.sqrt(n)
    return np.eye(n) - GAMMA * h * J


def spatial_matrix(hx=0.1, dt=0.01, dc=0.1):
    """I - gamma dt J with J the Jacobian of the five compartments on an 11 x 11 grid
    (compartment-major, one-sided second differences at the border)."""
    nx = int(math.ceil(1 / hx)) + 1
    n = nx * nx
    lap = np.zeros((n, n))
    for r in range(nx):
        for c in range(nx):
            i = r * nx + c
            for pos, index in ((r, lambda k: k * nx + c), (c, lambda k: r * nx + k)):
                if 0 < pos < nx - 1:
                    stencil = ((pos - 1, 1), (pos, -2), (pos + 1, 1))
                elif pos == 0:
                    stencil = ((0, 2), (1, -5), (2, 4), (3, -1))
                else:
                    stencil = ((pos, 2), (pos - 1, -5), (pos - 2, 4), (pos - 3, -1))
                for k, w in stencil:
                    lap[i, index(k)] += w
    beta, f_i, f_d, tau_e, tau_i = PARAMS
    a = dc / hx ** 2
    rng = np.random.default_rng(0)
    S, E = 0.9 + 0.05 * rng.random(n), 0.05 * rng.random(n)
    eye, zero = np.eye(n), np.zeros((n, n))
    J = np.block([
        [a * lap - beta * np.diag(E), -beta * np.diag(S), zero, zero, zero],
        [beta * np.diag(E), a * lap + beta * np.diag(S) - eye / tau_e, zero, zero, zero],
        [zero, f_i / tau_e * eye, -eye / tau_i, zero, zero],
        [zero, -a * lap + (1 - f_i) * beta / tau_e * eye, (1 - f_d) / tau_i * eye, zero, zero],
        [zero, zero, f_d / tau_i * eye, zero, zero],
    ])
    return np.eye(5 * n) - GAMMA * dt * J


def load_internals():
    folder = os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR",
                                            os.path.join(HERE, "..", "build", "internals", "lib")))
    sys.path.insert(0, folder)
    try:
        import _morvane_internals
    except ImportError:
        return None, folder
    return _morvane_internals, folder


def bench_qr(repeats):
    internals, folder = load_internals()
    print("householder_qr, 605 x 605, median of %d runs:" % repeats)
    if internals is None:
        print("  _morvane_internals not found in %s: build it (make internals) or set MORVANE_INTERNALS_DIR;"
              " QR figures skipped" % folder)
        return
    for name, A in (("dense J", dense_matrix()), ("spatial-model J", spatial_matrix())):
        ours, ref = side_by_side([lambda: internals.householder_qr_array(A),
                                  lambda: np.linalg.qr(A, mode="complete")], repeats)
        Qt, R = internals.householder_qr_array(A)
        residual = np.abs(Qt @ A - R).max()
        print("  %-16s ours %8.2f ms   numpy %8.2f ms   ratio %5.2f (goal <= 3, aim 1.5)   |QtA-R| %.1e"
              % (name, ours, ref, ours / ref, residual))


def rhs(t, u):
    beta, f_i, f_d, tau_e, tau_i = PARAMS
    S, E, I = u[0], u[1], u[2]
    infection = beta * S * E
    return [-infection, infection - E / tau_e, f_i / tau_e * E - I / tau_i,
            (1 - f_i) / tau_e * E + (1 - f_d) / tau_i * I, f_d / tau_i * I]


def jac(t, u):
    beta, f_i, f_d, tau_e, tau_i = PARAMS
    S, E = u[0], u[1]
    return [[-beta * E, -beta * S, 0, 0, 0],
            [beta * E, beta * S - 1 / tau_e, 0, 0, 0],
            [0, f_i / tau_e, -1 / tau_i, 0, 0],
            [0, (1 - f_i) / tau_e, (1 - f_d) / tau_i, 0, 0],
            [0, 0, f_d / tau_i, 0, 0]]


def bench_seird(repeats):
    model = morvane.SEIRD(*PARAMS)
    fns = [
        lambda: model.run(0.0, U0, 100.0),
        lambda: model.run_linear_implicit(0.0, U0, 100.0),
        lambda: solve_ivp(rhs, (0.0, 100.0), U0, method="RK45", rtol=1e-6),
        lambda: solve_ivp(rhs, (0.0, 100.0), U0, method="Radau", rtol=1e-6, jac=jac),
    ]
    run_ms, implicit_ms, rk45_ms, radau_ms = side_by_side(fns, repeats)
    points = (len(model.run(0.0, U0, 100.0)[0]), len(model.run_linear_implicit(0.0, U0, 100.0)[0]))
    best = min(rk45_ms, radau_ms)
    print("SEIRD over 0..100, median of %d runs (ours include the conversion to lists):" % repeats)
    print("  SEIRD.run (step 0.01, %d points)          %8.3f ms   %6.1fx faster than the faster scipy"
          % (points[0], run_ms, best / run_ms))
    print("  SEIRD.run_linear_implicit (%d points)     %8.3f ms   %6.1fx faster than the faster scipy"
          % (points[1], implicit_ms, best / implicit_ms))
    print("  scipy solve_ivp RK45  rtol 1e-6            %8.3f ms" % rk45_ms)
    print("  scipy solve_ivp Radau rtol 1e-6 (with jac) %8.3f ms" % radau_ms)
    print("  goal: each of ours at least 10x faster than the faster scipy method")


def main():
    limiter, how = one_blas_thread()
    print("BLAS threads limited to 1 by %s; load average %.2f (figures scale with it)" % (how, os.getloadavg()[0]))
    bench_qr(repeats=int(os.environ.get("BENCH_QR_REPEATS", "9")))
    bench_seird(repeats=int(os.environ.get("BENCH_SEIRD_REPEATS", "15")))
    if limiter is not None:
        limiter.unregister()


if __name__ == "__main__":
    main()
