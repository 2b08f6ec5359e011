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


if __name__ == "__main__":
    main()
