"""SEIRD_CK.run_linear_implicit over 0..100 for 1 to 20 regions, and scipy's Radau
(rtol 1e-6) on the same right-hand side and Jacobian written in numpy, for 10 regions."""
import os
import time

import numpy as np
from scipy.integrate import solve_ivp

import morvane

T0, TEND = 0.0, 100.0
REGIONS = [1, 5, 10, 20]
SCIPY_REGIONS = 10
GOAL = 10.0


def setup(n, seed=0):
    """Parameters (in constructor order) and an initial state with some exposed in every region.

    The drain TS_j Q_j of the traveling exposed is not bounded by TE_j: a region without exposed
    of its own would see TE_j and then E_j turn negative, and the solution would blow up."""
    rng = np.random.default_rng(seed)
    p = [
        rng.uniform(0.3, 0.6, n),  # contact_rates, one per region
        np.zeros(0),  # no change times
        rng.uniform(0.1, 0.3, n),  # infected_fraction
        rng.uniform(0.005, 0.02, n),  # fatality_fraction
        rng.uniform(4.0, 6.0, n),  # exposed_duration
        rng.uniform(8.0, 12.0, n),  # infected_duration
        rng.uniform(0.0, 0.1 / n, n * n),  # travel_matrix: the same total weight per region for every n
        rng.uniform(0.01, 0.05, n),  # susceptible_departure_rate
        rng.uniform(0.1, 0.3, n),  # susceptible_return_rate
        rng.uniform(0.1, 0.3, n),  # exposed_return_rate
        rng.uniform(0.01, 0.05, n),  # exposed_departure_rate
    ]
    u0 = np.zeros((n, 7))
    u0[:, 1] = rng.uniform(0.005, 0.015, n)
    u0[:, 0] = 1.0 - u0[:, 1]
    return p, u0.ravel()


def numpy_model(n, p):
    """The regional equations and their Jacobian, vectorized over regions."""
    beta, _, f_i, f_d, tau_e, tau_i, travel, sigma, rho, lam, kappa = p
    M = travel.reshape(n, n).copy()
    np.fill_diagonal(M, 0.0)
    Mq = M * beta[None, :]  # Q uses the flat rate table entry of the other region
    idx = np.arange(n) * 7

    def rhs(_t, u):
        S, E, I, _, _, TS, TE = u.reshape(n, 7).T
        ts_in, te_in, L, Q = M.T @ TS, M.T @ TE, M @ E, Mq @ E
        infection = beta * (S * E + E * ts_in + S * te_in)
        return np.column_stack(
            [
                -infection - sigma * S + rho * TS,
                infection - E / tau_e - kappa * E + lam * TE,
                f_i / tau_e * E - I / tau_i,
                (1 - f_i) / tau_e * E + (1 - f_d) / tau_e * I,
                f_d / tau_e * I,
                sigma * S - rho * TS - TS * L,
                kappa * E - lam * TE - TS * Q,
            ]
        ).ravel()

    def jac(_t, u):
        S, E, _, _, _, TS, TE = u.reshape(n, 7).T
        ts_in, te_in, L, Q = M.T @ TS, M.T @ TE, M @ E, Mq @ E
        J = np.zeros((7 * n, 7 * n))
        dS, dE = beta * (E + te_in), beta * (S + ts_in)
        for r, c, v in [
            (0, 0, -dS - sigma), (0, 1, -dE), (0, 5, rho),
            (1, 0, dS), (1, 1, dE - 1 / tau_e - kappa), (1, 6, lam),
            (2, 1, f_i / tau_e), (2, 2, -1 / tau_i),
            (3, 1, (1 - f_i) / tau_e), (3, 2, (1 - f_d) / tau_e), (4, 2, f_d / tau_e),
            (5, 0, sigma), (5, 5, -rho - L),
            (6, 1, kappa), (6, 5, -Q), (6, 6, -lam),
        ]:  # fmt: skip
            J[idx + r, idx + c] = v
        # Couplings to the other regions k (M's diagonal is zero): rows of region j, columns of region k.
        B = beta[:, None] * M.T  # B[j, k] = beta_j M(k, j)
        J[np.ix_(idx, idx + 5)] += -B * E[:, None]
        J[np.ix_(idx, idx + 6)] += -B * S[:, None]
        J[np.ix_(idx + 1, idx + 5)] += B * E[:, None]
        J[np.ix_(idx + 1, idx + 6)] += B * S[:, None]
        J[np.ix_(idx + 5, idx + 1)] += -M * TS[:, None]
        J[np.ix_(idx + 6, idx + 1)] += -Mq * TS[:, None]
        return J

    return rhs, jac


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def ours(n, max_step=None, repeats=5):
    """Best time of one run, the number of accepted steps and the final state."""
    p, u0 = setup(n)
    model = morvane.SEIRD_CK(n, *[list(x) for x in p])
    if max_step is not None:
        model.change_linear_implicit_maximum_stepsize(max_step)
    seconds, (times, states) = best_time(lambda: model.run_linear_implicit(T0, list(u0), TEND), repeats)
    return seconds, len(times) - 1, np.asarray(states[-7 * n :])


def check_numpy_model(n):
    """The numpy version must be the same model, or the comparison means nothing."""
    p, u0 = setup(n)
    model = morvane.SEIRD_CK(n, *[list(x) for x in p])
    rhs, jac = numpy_model(n, p)
    u = u0 + np.random.default_rng(1).uniform(0.0, 0.1, u0.size)
    assert np.allclose(model.system(list(u), 0.0), rhs(0.0, u), rtol=1e-12, atol=1e-15)
    assert np.allclose(np.reshape(model.jacobian(list(u), 0.0), (7 * n, 7 * n)), jac(0.0, u), rtol=1e-12, atol=1e-15)


def main():
    print(f"SEIRD_CK.run_linear_implicit over {T0:g}..{TEND:g} (default steps 0.01..0.125, tol 0.01); "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'regions':>8} {'state':>6} {'steps':>6} {'ms/run':>9} {'ms/step':>8} {'x n=1':>8}")
    timings, finals = {}, {}
    for n in REGIONS:
        seconds, steps, finals[n] = ours(n)
        timings[n] = seconds
        print(f"{n:>8} {7 * n:>6} {steps:>6} {seconds * 1e3:>9.2f} {seconds / steps * 1e3:>8.3f} "
              f"{seconds / timings[REGIONS[0]]:>8.1f}")

    n = SCIPY_REGIONS
    check_numpy_model(n)
    p, u0 = setup(n)
    rhs, jac = numpy_model(n, p)
    seconds, sol = best_time(lambda: solve_ivp(rhs, (T0, TEND), u0, method="Radau", rtol=1e-6, jac=jac), 3)
    ratio = seconds / timings[n]
    print(f"scipy solve_ivp Radau rtol 1e-6, numpy rhs + jac, {n} regions: {seconds * 1e3:.2f} ms/run "
          f"({sol.t.size - 1} steps, {sol.nfev} rhs, {sol.njev} jac evaluations)")
    print(f"  largest difference of the final states: {np.abs(finals[n] - sol.y[:, -1]).max():.2e}")
    print(f"ours {ratio:.2f}x as fast at {n} regions (goal {GOAL:g}x): {'met' if ratio >= GOAL else 'NOT met'}")
    # The default largest step caps the run at 800 steps; what a larger cap would give:
    for max_step in (1.0, 4.0):
        fast, steps, final = ours(n, max_step, repeats=3)
        print(f"  with linear_implicit_maximum_stepsize {max_step:g}: {steps} steps, {fast * 1e3:.2f} ms/run, "
              f"{seconds / fast:.2f}x as fast, final state within {np.abs(final - sol.y[:, -1]).max():.2e}")




# ---- Large systems: the adaptive explicit run and sparse travel, side by side with scipy in one run ----

LINKS = 10


def sparse_setup(n, seed=0, local=True):
    """setup(n) with LINKS links per region (the same total weight per region as the dense travel)."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed + 1)
    if n <= 2000:
        p, u0 = setup(n, seed)
    else:  # setup's dense n*n travel list would not fit: the same draws per region without it
        rng0 = np.random.default_rng(seed)
        p = [rng0.uniform(0.3, 0.6, n), np.zeros(0), rng0.uniform(0.1, 0.3, n), rng0.uniform(0.005, 0.02, n),
             rng0.uniform(4.0, 6.0, n), rng0.uniform(8.0, 12.0, n), None, rng0.uniform(0.01, 0.05, n),
             rng0.uniform(0.1, 0.3, n), rng0.uniform(0.1, 0.3, n), rng0.uniform(0.01, 0.05, n)]
        u = np.zeros((n, 7))
        u[:, 1] = rng0.uniform(0.005, 0.015, n)
        u[:, 0] = 1.0 - u[:, 1]
        u0 = u.ravel()
    rows = np.repeat(np.arange(n), LINKS)
    if local:  # regions on a square lattice, each linked to LINKS others within 3 places (counties and neighbours)
        side = int(np.ceil(np.sqrt(n)))
        step = rng.integers(-3, 4, (n * LINKS, 2))
        step[(step == 0).all(axis=1)] = (1, 0)
        x = np.clip(rows % side + step[:, 0], 0, side - 1)
        y = np.clip(rows // side + step[:, 1], 0, side - 1)
        cols = np.minimum(y * side + x, n - 1)
        cols = np.where(cols == rows, (rows + 1) % n, cols)
    else:  # anywhere: the worst case for any sparse factorization
        cols = (rows + rng.integers(1, n, n * LINKS)) % n  # never the diagonal
    M = sp.coo_matrix((rng.uniform(0.0, 0.1 / LINKS, n * LINKS), (rows, cols)), shape=(n, n)).tocsr()
    p = list(p)
    p[6] = M
    return p, u0


def numpy_sparse_model(n, p):
    """The regional equations with a scipy sparse travel matrix, and their sparse Jacobian."""
    import scipy.sparse as sp

    beta, _, f_i, f_d, tau_e, tau_i, M, sigma, rho, lam, kappa = p
    M = sp.csr_matrix(M)
    M.setdiag(0.0)
    M.eliminate_zeros()
    Mt = M.T.tocsr()
    Mq = M @ sp.diags(beta)
    idx = np.arange(n) * 7

    def rhs(_t, u):
        S, E, I, _, _, TS, TE = u.reshape(n, 7).T
        ts_in, te_in, L, Q = Mt @ TS, Mt @ TE, M @ E, Mq @ E
        infection = beta * (S * E + E * ts_in + S * te_in)
        return np.column_stack([
            -infection - sigma * S + rho * TS, infection - E / tau_e - kappa * E + lam * TE,
            f_i / tau_e * E - I / tau_i, (1 - f_i) / tau_e * E + (1 - f_d) / tau_e * I, f_d / tau_e * I,
            sigma * S - rho * TS - TS * L, kappa * E - lam * TE - TS * Q]).ravel()

    def jac(_t, u):
        S, E, _, _, _, TS, TE = u.reshape(n, 7).T
        ts_in, te_in, L, Q = Mt @ TS, Mt @ TE, M @ E, Mq @ E
        dS, dE = beta * (E + te_in), beta * (S + ts_in)
        r, c, v = [], [], []
        for a, b, val in [(0, 0, -dS - sigma), (0, 1, -dE), (0, 5, rho + 0 * S), (1, 0, dS),
                          (1, 1, dE - 1 / tau_e - kappa), (1, 6, lam + 0 * S), (2, 1, f_i / tau_e),
                          (2, 2, -1 / tau_i), (3, 1, (1 - f_i) / tau_e), (3, 2, (1 - f_d) / tau_e),
                          (4, 2, f_d / tau_e), (5, 0, sigma), (5, 5, -rho - L), (6, 1, kappa), (6, 5, -Q),
                          (6, 6, -lam + 0 * S)]:
            r.append(idx + a), c.append(idx + b), v.append(val)
        B = (sp.diags(beta) @ Mt).tocoo()  # B[j, k] = beta_j M(k, j)
        for a, b, val in [(0, 5, -B.data * E[B.row]), (0, 6, -B.data * S[B.row]), (1, 5, B.data * E[B.row]),
                          (1, 6, B.data * S[B.row])]:
            r.append(7 * B.row + a), c.append(7 * B.col + b), v.append(val)
        for mat, a in ((M.tocoo(), 5), (Mq.tocoo(), 6)):
            r.append(7 * mat.row + a), c.append(7 * mat.col + 1), v.append(-mat.data * TS[mat.row])
        return sp.csc_matrix((np.concatenate(v), (np.concatenate(r), np.concatenate(c))), shape=(7 * n, 7 * n))

    return rhs, jac


def build(n, p):
    return morvane.SEIRD_CK(n, *[x if i == 6 and not isinstance(x, np.ndarray) else list(x)
                                 for i, x in enumerate(p)])


def adaptive_table():
    print(f"\nrun_adaptive (rtol 1e-6, atol 1e-9) next to LSODA (same tolerances, numpy rhs), 0..100; errors "
          f"against DOP853 rtol 1e-11; load average {os.getloadavg()[0]:.2f}")
    print(f"{'regions':>8} {'travel':>7} {'ours ms':>9} {'err':>9} {'LSODA ms':>9} {'err':>9} {'ratio':>6}")
    for n, sparse in ((20, False), (100, False), (1000, True)):
        p, u0 = sparse_setup(n) if sparse else setup(n)
        rhs = (numpy_sparse_model if sparse else numpy_model)(n, p)[0]
        model = build(n, p)
        ref = solve_ivp(rhs, (T0, TEND), u0, method="DOP853", rtol=1e-11, atol=1e-13).y[:, -1]
        ours_s, (t, x) = best_time(lambda: model.run_adaptive(T0, list(u0), TEND, rtol=1e-6, atol=1e-9), 3)
        peer_s, sol = best_time(lambda: solve_ivp(rhs, (T0, TEND), u0, method="LSODA", rtol=1e-6, atol=1e-9), 3)
        ratio = ours_s / peer_s
        print(f"{n:>8} {'sparse' if sparse else 'dense':>7} {ours_s * 1e3:>9.2f} "
              f"{np.abs(np.asarray(x[-7 * n:]) - ref).max():>9.1e} {peer_s * 1e3:>9.2f} "
              f"{np.abs(sol.y[:, -1] - ref).max():>9.1e} {ratio:>6.2f}  {'met' if ratio <= 1 else 'NOT met'} (<= 1)")


def core_block(model, n, u0, h=0.125):
    """W = I - gamma h J on S, E, TS, TE of every region: the block the implicit step factorizes."""
    J = np.reshape(model.jacobian(list(u0), 0.0), (7 * n, 7 * n))
    core = (np.arange(n)[:, None] * 7 + np.array([0, 1, 5, 6])[None, :]).ravel()
    return np.identity(4 * n) - (1 / 3.41) * h * J[np.ix_(core, core)]


def dense_step_table(sizes=(100, 500, 1000)):
    """Dense travel: one implicit step (fixed at 0.125) against LAPACK's lu_factor and two lu_solve of its
    block, interleaved. Our step runs on one thread; the peer as its BLAS is set up (see OPENBLAS_NUM_THREADS
    in the header line)."""
    from scipy.linalg import lu_factor, lu_solve

    print(f"\ndense travel, one step of run_linear_implicit (h = 0.125) next to lu_factor + 2 lu_solve of its "
          f"4n x 4n block; OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    print(f"{'regions':>8} {'block':>6} {'ours ms':>9} {'peer ms':>9} {'ratio':>6}  load")
    for n in sizes:
        p, u0 = setup(n)
        model = morvane.SEIRD_CK(n, *[list(x) for x in p])
        model.change_minimum_stepsize(0.1249)
        model.change_linear_implicit_maximum_stepsize(0.125)
        W, r, u = core_block(model, n, u0), np.ones(4 * n), list(u0)
        tend = 0.375 if n >= 1000 else 1.0
        ours_s = peer_s = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            t, _ = model.run_linear_implicit(0.0, u, tend)
            ours_s = min(ours_s, (time.perf_counter() - start) / (len(t) - 1))
            start = time.perf_counter()
            lu = lu_factor(W)
            lu_solve(lu, lu_solve(lu, r))
            peer_s = min(peer_s, time.perf_counter() - start)
        ratio = ours_s / peer_s
        print(f"{n:>8} {4 * n:>6} {ours_s * 1e3:>9.1f} {peer_s * 1e3:>9.1f} {ratio:>6.2f}  {os.getloadavg()[0]:.1f}  "
              f"{'met' if ratio <= 1.5 else 'NOT met'} (<= 1.5)", flush=True)


# Our run's settings for the whole-run comparison: the default steps (0.01..0.125, tol 0.01) cap the run
# at 801 steps; larger steps and a tighter tolerance reach the accuracy of BDF's runs with fewer steps.
IMPLICIT_SETTINGS = [(2.5, 0.01), (2.5, 1e-3), (1.0, 1e-3)]
BDF_RTOLS = [1e-3, 1e-4]


def sparse_implicit_table(n=1000):
    from scipy.sparse import identity
    from scipy.sparse.linalg import splu

    p, u0 = sparse_setup(n)
    rhs, jac = numpy_sparse_model(n, p)
    ref = solve_ivp(rhs, (T0, TEND), u0, method="DOP853", rtol=1e-11, atol=1e-13).y[:, -1]
    scale = np.abs(ref).max()
    print(f"\nrun_linear_implicit, {n} regions, {LINKS} links each (sparse LU), 0..100, next to solve_ivp BDF "
          f"with the sparse Jacobian; errors: largest difference of the final state to DOP853 rtol 1e-11, "
          f"over the largest entry; load average {os.getloadavg()[0]:.2f}")
    peers = []
    for rtol in BDF_RTOLS:
        seconds, sol = best_time(lambda: solve_ivp(rhs, (T0, TEND), u0, method="BDF", rtol=rtol, jac=jac), 2)
        err = np.abs(sol.y[:, -1] - ref).max() / scale
        peers.append((seconds, err))
        print(f"  BDF rtol {rtol:g}: {seconds * 1e3:.0f} ms, {sol.t.size - 1} steps, error {err:.1e}", flush=True)
    model = build(n, p)
    per_step = []
    for max_step, tol in IMPLICIT_SETTINGS:
        model.change_linear_implicit_maximum_stepsize(max_step)
        model.change_linear_implicit_tol(tol)
        seconds, (t, x) = best_time(lambda: model.run_linear_implicit(T0, list(u0), TEND), 2)
        err = np.abs(np.asarray(x[-7 * n:]) - ref).max() / scale
        per_step.append(seconds / (len(t) - 1))
        # Like accuracy: against the fastest BDF run that is no more accurate than ours.
        peer = min((s for s, e in peers if e >= err), default=None)
        verdict = ("no BDF run here is as inaccurate: compare with the tightest" if peer is None else
                   f"ratio {seconds / peer:.2f} to the BDF run of like accuracy "
                   f"({'met' if seconds <= peer else 'NOT met'}, <= 1)")
        print(f"  ours, largest step {max_step:g}, tol {tol:g}: {seconds * 1e3:.0f} ms, {len(t) - 1} steps, "
              f"error {err:.1e}; {verdict}", flush=True)
    W = (identity(7 * n, format="csc") - (1 / 3.41) * 0.125 * jac(0.0, u0)).tocsc()
    r = np.ones(7 * n)

    def splu_step():
        lu = splu(W)
        lu.solve(lu.solve(r))

    lu_s, _ = best_time(splu_step, 10)
    step = min(per_step)
    print(f"  per step {step * 1e3:.1f} ms (the fastest of our runs, steps on kept factors included), splu + 2 "
          f"solves of W {lu_s * 1e3:.1f} ms: ratio {step / lu_s:.2f} ({'met' if step <= 1.5 * lu_s else 'NOT met'}, "
          f"<= 1.5)")


def national_run(n=10000):
    """run_adaptive at n regions with sparse travel over 0..100, in a child for its peak memory."""
    import subprocess
    import sys

    code = ("import sys, time, resource; sys.path.insert(0, %r); import bench_regional as b; "
            "p, u0 = b.sparse_setup(%d); m = b.build(%d, p); s = time.perf_counter(); "
            "t, _ = m.run_adaptive(0.0, list(u0), 100.0); "
            "print(time.perf_counter() - s, len(t), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
            % (os.path.dirname(os.path.abspath(__file__)), n, n))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, check=True)
    seconds, points, rss_kb = out.stdout.split()
    print(f"\nrun_adaptive, {n} regions, {LINKS} links each, 0..100: {float(seconds):.2f} s, {points} points, "
          f"peak memory {int(rss_kb) / 1e6:.2f} GB (goal <= 10 s and <= 2 GB: "
          f"{'met' if float(seconds) <= 10 and int(rss_kb) <= 2e6 else 'NOT met'})")


def large_main():
    adaptive_table()
    dense_step_table()
    sparse_implicit_table()
    national_run()


if __name__ == "__main__":
    import sys

    if "--dense" in sys.argv:  # only the dense step's table
        dense_step_table()
        sys.exit()
    if "--large" not in sys.argv:  # the small regional table; --large runs only the large systems' tables
        main()
    large_main()
