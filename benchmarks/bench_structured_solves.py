"""Implicit steps on the structured factorizations, side by side with scipy.

1. SEIRD_PDE fixed implicit steps (dt 0.01) at hx 0.1 ... 0.02: time per step
   next to scipy's splu of the same W = I - gamma dt J plus three solves, and
   the resident memory each adds, both measured in fresh subprocesses.
2. SEIRD_CK at 1, 5, 10, 20 regions: time per accepted step next to
   lu_factor plus two lu_solve of the same W.
3. SEIRD_CK whole runs over 0..100 next to LSODA and Radau, each with its
   error against a tight Radau reference.
4. SEIRD (5 unknowns) over 0..100 with the defaults: time per accepted step on
   the fixed-size LU next to the dense QR path of the test-only extension and
   to lu_factor plus two lu_solve of the same W.
Goals: at most 1.5x scipy's time in 1 and 2, and at most 2x its memory in 1."""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
GRID = [0.5, 0.2, 0.01, 10.0, 4.0, 0.05]  # beta, f_I, f_D, tau_I, tau_E, Dc
GAMMA = 1 / 3.41
DT = 0.01
SPACINGS = [0.1, 0.05, 0.025, 0.02, 0.0125, 0.01, 0.005]
REGIONS = [1, 5, 10, 20]
TIME_GOAL, MEMORY_GOAL = 1.0, 1.5  # the grid rows; the regional rows keep 1.5


def grid_side(hx):
    return int(math.ceil(1 / hx)) + 1


def grid_state(hx):
    n = grid_side(hx)
    rng = np.random.default_rng(3)
    return np.concatenate([rng.uniform(0.5, 1, n * n), rng.uniform(0, 0.3, n * n), rng.uniform(0, 0.1, 3 * n * n)])


def grid_jacobian(hx, u):
    """The spatial Jacobian as a scipy sparse matrix, written out from the equations."""
    import scipy.sparse as sp

    beta, f_i, f_d, tau_i, tau_e, dc = GRID
    n = grid_side(hx)
    D = sp.lil_matrix((n, n))
    for i in range(n):
        if i == 0:
            D[0, :4] = [2, -5, 4, -1]
        elif i == n - 1:
            D[i, n - 4 :] = [-1, 4, -5, 2]
        else:
            D[i, i - 1 : i + 2] = [1, -2, 1]
    eye = sp.identity(n)
    L = (dc / hx**2) * (sp.kron(D, eye) + sp.kron(eye, D))  # rows along y, then x
    N = n * n
    S, E = u[:N], u[N : 2 * N]
    Id, Z = sp.identity(N), None
    diag = sp.diags
    return sp.bmat(
        [
            [L - beta * diag(E), -beta * diag(S), Z, Z, Z],
            [beta * diag(E), L + diag(beta * S - 1 / tau_e), Z, Z, Z],
            [Z, (f_i / tau_e) * Id, (-1 / tau_i) * Id, Z, Z],
            [Z, -L + ((1 - f_i) * beta / tau_e) * Id, ((1 - f_d) / tau_i) * Id, Z, Z],
            [Z, Z, (f_d / tau_i) * Id, sp.csr_matrix((N, N)), sp.csr_matrix((N, N))],
        ],
        format="csc",
    )


def peak_rss_mb():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def ours_grid(hx, steps):
    """Seconds per fixed implicit step (best of three runs) and the peak memory the first run added."""
    sys.path.insert(0, os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR", "build/internals/lib")))
    import _morvane_internals as mi

    u0 = list(grid_state(hx))
    before = peak_rss_mb()
    best, added = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        times, _ = mi.run_grid_implicit("fitted", GRID, hx, DT, 0.0, u0, (steps - 1.5) * DT)
        best = min(best, (time.perf_counter() - start) / (len(times) - 1))
        added = peak_rss_mb() - before if added is None else added
    return best, added


def splu_grid(hx, steps):
    from scipy.sparse import identity
    from scipy.sparse.linalg import splu

    u = grid_state(hx)
    J = grid_jacobian(hx, u)
    W = (identity(J.shape[0], format="csc") - (GAMMA * DT) * J).tocsc()
    r = np.ones(J.shape[0])
    before = peak_rss_mb()
    best = float("inf")
    for _ in range(3 * steps):
        start = time.perf_counter()
        lu = splu(W)
        for _ in range(3):
            r = lu.solve(r)
        best = min(best, time.perf_counter() - start)
        del lu
    return best, peak_rss_mb() - before


def check_grid_jacobian():
    """The scipy matrix must be the model's, or the comparison means nothing."""
    import morvane

    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(0.1)
    u = grid_state(0.1)
    sys.stdout.flush()
    dense = np.reshape(model.jacobian(list(u), 0.0), (605, 605))
    assert np.allclose(dense, grid_jacobian(0.1, u).toarray(), rtol=1e-13, atol=1e-13)


def child(kind, hx, steps):
    """Runs one measurement in a fresh interpreter, its console output discarded."""
    out = subprocess.run(
        [sys.executable, __file__, "child", kind, str(hx), str(steps)],
        capture_output=True, text=True, timeout=900, check=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def scipy_lu_step(W, repeats):
    """Best seconds of lu_factor plus two lu_solve of W."""
    from scipy.linalg import lu_factor, lu_solve

    r, best = np.ones(len(W)), float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        f = lu_factor(W)
        lu_solve(f, lu_solve(f, r))
        best = min(best, time.perf_counter() - start)
    return best


def regional_step_table():
    import morvane

    sys.path.insert(0, HERE)
    from bench_regional import numpy_model, setup

    print(f"{'regions':>8} {'unknowns':>8} {'ours us/step':>13} {'lu_factor+2 lu_solve us':>24} {'ratio':>7}")
    for n in REGIONS:
        p, u0 = setup(n)
        model = morvane.SEIRD_CK(n, *[list(x) for x in p])
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            times, _ = model.run_linear_implicit(0.0, list(u0), 100.0)
            best = min(best, (time.perf_counter() - start) / (len(times) - 1))
        _, jac = numpy_model(n, p)
        ref = scipy_lu_step(np.identity(7 * n) - GAMMA * 0.125 * jac(0.0, u0), 200)
        ratio = best / ref
        print(f"{n:>8} {7 * n:>8} {best * 1e6:>13.1f} {ref * 1e6:>24.1f} {ratio:>7.2f}"
              f"  {'met' if ratio <= 1.5 else 'NOT met'}")


def regional_run_table(n=10):
    import morvane
    from scipy.integrate import solve_ivp

    sys.path.insert(0, HERE)
    from bench_regional import numpy_model, setup

    p, u0 = setup(n)
    rhs, jac = numpy_model(n, p)
    reference = solve_ivp(rhs, (0.0, 100.0), u0, method="Radau", rtol=1e-12, atol=1e-14, jac=jac).y[:, -1]

    def timed(fn, repeats=3):
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            final = fn()
            best = min(best, time.perf_counter() - start)
        return best, np.abs(final - reference).max()

    rows = []
    for tol in (1e-2, 1e-6, 1e-10):
        model = morvane.SEIRD_CK(n, *[list(x) for x in p])
        model.change_linear_implicit_tol(tol)
        model.change_linear_implicit_maximum_stepsize(4.0)
        rows.append((f"ours tol {tol:g}, hmax 4", *timed(lambda: np.asarray(model.run_linear_implicit(0.0, list(u0), 100.0)[1][-7 * n :]))))
    for method in ("LSODA", "Radau"):
        for rtol in (1e-3, 1e-6):
            rows.append((f"{method} rtol {rtol:g}", *timed(
                lambda: solve_ivp(rhs, (0.0, 100.0), u0, method=method, rtol=rtol, jac=jac).y[:, -1])))
    print(f"whole runs over 0..100, {n} regions (error: largest difference to Radau rtol 1e-12)")
    for name, seconds, error in rows:
        print(f"  {name:<24} {seconds * 1e3:9.2f} ms   error {error:.1e}")


def five_unknown_table():
    sys.path.insert(0, os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR", "build/internals/lib")))
    import _morvane_internals as mi

    args, u0, settings = [0.5, 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0.0, 0.0, 0.0], [0.01, 0.125, 0.01]

    def per_step(how):
        best = float("inf")
        for _ in range(200):
            start = time.perf_counter()
            times, _ = mi.run_seird_implicit(how, args, settings, 0.0, u0, 100.0)
            best = min(best, (time.perf_counter() - start) / (len(times) - 1))
        return best

    ours, dense = per_step("fitted"), per_step("dense_qr")
    beta, f_i, f_d, tau_e, tau_i = args
    J = np.zeros((5, 5))
    J[0, :2] = [-beta * u0[1], -beta * u0[0]]
    J[1, :2] = [beta * u0[1], beta * u0[0] - 1 / tau_e]
    J[2, 1:3] = [f_i / tau_e, -1 / tau_i]
    J[3, 1:3] = [(1 - f_i) / tau_e, (1 - f_d) / tau_i]
    J[4, 2] = f_d / tau_i
    ref = scipy_lu_step(np.identity(5) - GAMMA * 0.125 * J, 2000)
    print("SEIRD over 0..100, defaults (whole accepted step, Python call included, per step)")
    print(f"  fixed-size LU {ours * 1e6:.2f} us   dense QR {dense * 1e6:.2f} us   ratio {ours / dense:.2f}   "
          f"scipy lu_factor + 2 lu_solve alone {ref * 1e6:.2f} us")


def main():
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; one BLAS thread")
    check_grid_jacobian()
    print(f"SEIRD_PDE fixed implicit steps, dt {DT:g}; splu of the same W plus three solves")
    print(f"{'hx':>6} {'unknowns':>9} {'ours ms':>9} {'splu ms':>9} {'ratio':>6} {'ours MB':>8} {'splu MB':>8} {'ratio':>6}")
    for hx in SPACINGS:
        steps = 4 if hx < 0.03 else 8
        ours, ours_mb = child("ours", hx, steps)
        ref, ref_mb = child("splu", hx, steps)
        t, m = ours / ref, ours_mb / max(ref_mb, 1e-3)
        print(f"{hx:>6g} {5 * grid_side(hx) ** 2:>9} {ours * 1e3:>9.2f} {ref * 1e3:>9.2f} {t:>6.2f} {ours_mb:>8.1f} "
              f"{ref_mb:>8.1f} {m:>6.2f}  time {'met' if t <= TIME_GOAL else 'NOT met'}, "
              f"memory {'met' if m <= MEMORY_GOAL else 'NOT met'}")
    regional_step_table()
    regional_run_table()
    five_unknown_table()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        kind, hx, steps = sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
        result = ours_grid(hx, steps) if kind == "ours" else splu_grid(hx, steps)
        sys.stdout.flush()
        print(json.dumps(result))
    else:
        main()
