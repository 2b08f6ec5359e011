"""The regional model with travel: equations, Jacobian, cumulated series, input checks."""
import math

import numpy as np
import pytest

import morvane
from helpers import REGION_LISTS as LISTS
from helpers import REGION_PER_REGION as PER_REGION
from helpers import random_region_parameters


def params(n, seed=0, times=()):
    """Random positive parameters for n regions, by list name."""
    return random_region_parameters(n, seed, times)


def build(n, p):
    return morvane.SEIRD_CK(n, *[p[name] for name in LISTS])


def state(n, seed=1):
    rng = np.random.default_rng(seed)
    return list(rng.uniform(0.0, 1.0, 7 * n))


def reference_rhs(n, p, u, column=0):
    """The regional equations written out, at a time when rate `column` of every block applies."""
    u = np.asarray(u, dtype=float).reshape(n, 7)
    S, E, I, R, D, TS, TE = u.T
    M = np.asarray(p["travel_matrix"]).reshape(n, n)
    Moff = M - np.diag(np.diag(M))
    table = np.asarray(p["contact_rates"])
    beta = table.reshape(n, -1)[:, column]
    f_i, f_d, tau_e, tau_i = (np.asarray(p[k]) for k in PER_REGION[:4])
    sigma, rho, lam, kappa = (np.asarray(p[k]) for k in PER_REGION[4:])
    C = (Moff * TS[:, None]).sum(0) * E + S * (Moff * TE[:, None]).sum(0)
    L = Moff @ E
    Q = Moff @ (table[:n] * E)  # the flat table's first n entries, not the scheduled rates
    infection = beta * (S * E + C)
    f = np.column_stack(
        [
            -infection - sigma * S + rho * TS,
            infection - E / tau_e - kappa * E + lam * TE,
            f_i / tau_e * E - I / tau_i,
            (1 - f_i) / tau_e * E + (1 - f_d) / tau_e * I,
            f_d / tau_e * I,
            sigma * S - rho * TS - TS * L,
            kappa * E - lam * TE - TS * Q,
        ]
    )
    return f.ravel()


def central_differences(model, u, t, eps=1e-6):
    u = np.asarray(u, dtype=float)
    d = len(u)
    J = np.empty((d, d))
    for c in range(d):
        up, down = u.copy(), u.copy()
        up[c] += eps
        down[c] -= eps
        J[:, c] = (np.asarray(model.system(list(up), t)) - np.asarray(model.system(list(down), t))) / (2 * eps)
    return J


# --- one region against the SEIRD equations -------------------------------------------------


@pytest.fixture
def single():
    """One region, constant rate, no travel: the SEIRD equations but for tau_E in the I-terms of R and D."""
    beta, f_i, f_d, tau_e, tau_i = 0.5, 0.2, 0.01, 5.0, 10.0
    model = morvane.SEIRD_CK(1, [beta], [], [f_i], [f_d], [tau_e], [tau_i], [0.0], [0.0], [0.0], [0.0], [0.0])
    return model, morvane.SEIRD(beta, f_i, f_d, tau_e, tau_i), (f_i, f_d, tau_e)


@pytest.mark.parametrize("u", [[0.9, 0.1, 0.0, 0.0, 0.0], [0.6, 0.2, 0.1, 0.05, 0.05], [1.0, 0.0, 0.0, 0.0, 0.0]])
def test_one_region_system_matches_seird_with_exposed_duration_in_r_and_d(single, u):
    model, seird, (f_i, f_d, tau_e) = single
    got = model.system(u + [0.0, 0.0], 3.0)
    want = seird.system(u, 3.0)
    assert got[:3] == pytest.approx(want[:3], abs=1e-15)
    assert got[3] == pytest.approx((1 - f_i) / tau_e * u[1] + (1 - f_d) / tau_e * u[2], abs=1e-15)
    assert got[4] == pytest.approx(f_d / tau_e * u[2], abs=1e-15)
    assert got[5:] == [0.0, 0.0]


def test_one_region_jacobian_matches_seird_block(single):
    model, seird, (f_i, f_d, tau_e) = single
    u = [0.9, 0.1, 0.02, 0.0, 0.0]
    J = np.asarray(model.jacobian(u + [0.0, 0.0], 0.0)).reshape(7, 7)
    want = np.asarray(seird.jacobian(u, 0.0)).reshape(5, 5)
    want[3, 2] = (1 - f_d) / tau_e
    want[4, 2] = f_d / tau_e
    np.testing.assert_allclose(J[:5, :5], want, rtol=0, atol=1e-15)
    assert not J[5:, :].any() and not J[:, 5:].any()


def test_one_region_travel_rates_move_between_home_and_travel():
    sigma, rho, lam, kappa = 0.1, 0.2, 0.3, 0.4
    model = morvane.SEIRD_CK(1, [0.5], [], [0.2], [0.01], [5.0], [10.0], [0.7], [sigma], [rho], [lam], [kappa])
    S, E, TS, TE = 0.8, 0.1, 0.05, 0.02
    f = model.system([S, E, 0.0, 0.0, 0.0, TS, TE], 0.0)
    assert f[0] == pytest.approx(-0.5 * S * E - sigma * S + rho * TS)
    assert f[1] == pytest.approx(0.5 * S * E - E / 5.0 - kappa * E + lam * TE)
    # With one region the travel sums are empty; the diagonal of M is never used.
    assert f[5] == pytest.approx(sigma * S - rho * TS)
    assert f[6] == pytest.approx(kappa * E - lam * TE)


# --- several regions -------------------------------------------------------------------------


@pytest.mark.parametrize("n", [2, 3, 4])
@pytest.mark.parametrize("t,column", [(1.0, 0), (30.0, 2)])
def test_system_matches_the_written_out_equations(n, t, column):
    p = params(n, seed=n, times=(10.0, 20.0))
    u = state(n, seed=10 + n)
    want = reference_rhs(n, p, u, column)
    np.testing.assert_allclose(build(n, p).system(u, t), want, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("t", [0.0, 9.8, 25.0])
def test_jacobian_matches_central_differences(n, t):
    # Change times put t = 9.8 inside a transition window; t is held fixed.
    p = params(n, seed=20 + n, times=(10.0, 20.0))
    model = build(n, p)
    u = state(n, seed=30 + n)
    J = np.asarray(model.jacobian(u, t)).reshape(7 * n, 7 * n)
    np.testing.assert_allclose(J, central_differences(model, u, t), rtol=1e-7, atol=1e-9)


def test_jacobian_is_sized_for_all_regions():
    n = 3
    assert len(build(n, params(n)).jacobian(state(n), 0.0)) == 49 * n * n


def test_each_region_reads_its_own_block_of_the_rate_table():
    # Blocks of length K = 6 / 2 = 3, longer than the m + 1 = 2 rates used.
    rates = [0.1, 0.2, 9.0, 0.3, 0.4, 9.0]
    zero = [0.0, 0.0]
    model = morvane.SEIRD_CK(2, rates, [10.0], [0.2] * 2, [0.0] * 2, [5.0] * 2, [10.0] * 2, [0.0] * 4, *[zero] * 4)
    u = [1.0, 1.0, 0, 0, 0, 0, 0] * 2  # dS_j = -beta_j
    for t, want in [(5.0, [0.1, 0.3]), (10.0, [0.2, 0.4]), (50.0, [0.2, 0.4])]:
        f = model.system(u, t)
        assert [-f[0], -f[7]] == pytest.approx(want, abs=1e-15)


def test_zero_regions_have_an_empty_state():
    model = morvane.SEIRD_CK(0, *[[] for _ in LISTS])
    assert model.system([], 0.0) == []
    assert model.jacobian([], 0.0) == []


def test_run_linear_implicit_returns_all_regions_and_conserves_population():
    n = 3
    p = params(n, seed=4)
    u0 = state(n, seed=5)
    times, states = build(n, p).run_linear_implicit(0.0, u0 + [99.0], 10.0)
    assert times[0] == 0.0 and times[-1] == pytest.approx(10.0)
    assert len(states) == 7 * n * len(times)
    assert states[: 7 * n] == pytest.approx(u0)  # the extra trailing value is not part of the state
    assert all(b > a for a, b in zip(times, times[1:]))


# --- cumulated series ------------------------------------------------------------------------


@pytest.fixture
def two_regions():
    p = params(2, seed=7)
    u0 = [0.9, 0.05, 0.02, 0.0, 0.0, 0.01, 0.0, 0.8, 0.1, 0.03, 0.0, 0.0, 0.0, 0.02]
    return build(2, p), p, u0


def test_fresh_object_has_no_series(two_regions):
    model = two_regions[0]
    assert model.get_cumulated_exposed() == []
    assert model.get_cumulated_infected() == []


def test_series_start_at_the_initial_values_and_grow_by_the_local_flows(two_regions):
    model, p, u0 = two_regions
    times, states = model.run_linear_implicit(0.0, u0, 5.0)
    exposed, infected = model.get_cumulated_exposed(), model.get_cumulated_infected()
    assert len(exposed) == len(infected) == 2
    rows = np.asarray(states).reshape(len(times), 14)
    h = np.diff(times)
    for j in range(2):
        assert len(exposed[j]) == len(infected[j]) == len(times)
        assert exposed[j][0] == u0[7 * j + 1] and infected[j][0] == u0[7 * j + 2]
        S, E = rows[1:, 7 * j], rows[1:, 7 * j + 1]
        # Constant rate: beta_j is entry j of the table (block length 1).
        np.testing.assert_allclose(np.diff(exposed[j]), h * p["contact_rates"][j] * S * E, rtol=1e-9)
        rate = p["infected_fraction"][j] / p["exposed_duration"][j]
        np.testing.assert_allclose(np.diff(infected[j]), h * rate * E, rtol=1e-9)
        assert np.all(np.diff(exposed[j]) >= 0) and np.all(np.diff(infected[j]) >= 0)


def test_exposures_take_the_rate_at_the_start_of_each_step():
    # One region, a rate rising inside the run: beta(t) read back from system at S = E = 1.
    model = morvane.SEIRD_CK(1, [0.2, 0.8], [0.6], [0.2], [0.01], [5.0], [10.0], [0.0], [0.0], [0.0], [0.0], [0.0])
    u0 = [0.9, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0]
    times, states = model.run_linear_implicit(0.0, u0, 1.0)
    rows = np.asarray(states).reshape(len(times), 7)
    beta = np.array([-model.system([1.0, 1.0, 0, 0, 0, 0, 0], t)[0] for t in times[:-1]])
    want = np.diff(times) * beta * rows[1:, 0] * rows[1:, 1]
    np.testing.assert_allclose(np.diff(model.get_cumulated_exposed()[0]), want, rtol=1e-9)


def test_a_second_run_adds_its_own_series(two_regions):
    model, _, u0 = two_regions
    times1, _ = model.run_linear_implicit(0.0, u0, 2.0)
    first = model.get_cumulated_exposed()
    u0b = [x * 0.5 for x in u0]
    times2, _ = model.run_linear_implicit(1.0, u0b, 4.0)
    exposed, infected = model.get_cumulated_exposed(), model.get_cumulated_infected()
    assert len(exposed) == len(infected) == 4
    assert exposed[:2] == first  # the first run's series are left as they were
    for j in range(2):
        assert len(exposed[2 + j]) == len(infected[2 + j]) == len(times2)
        assert exposed[2 + j][0] == u0b[7 * j + 1] and infected[2 + j][0] == u0b[7 * j + 2]
    assert len(times1) != len(times2)


def test_hmin_not_below_hmax_gives_empty_result_after_opening_the_series(two_regions, capfd):
    model, _, u0 = two_regions
    model.change_minimum_stepsize(0.125)
    assert model.run_linear_implicit(0.0, u0, 1.0) == ([], [])
    assert "The solver stepsize hmin is greater or equal hmax\n" in capfd.readouterr().err
    assert model.get_cumulated_exposed() == [[u0[1]], [u0[8]]]
    assert model.get_cumulated_infected() == [[u0[2]], [u0[9]]]


# --- rejected input --------------------------------------------------------------------------

CALLS = {
    "system": lambda model, u: model.system(u, 0.0),
    "jacobian": lambda model, u: model.jacobian(u, 0.0),
    "run_linear_implicit": lambda model, u: model.run_linear_implicit(0.0, u, 1.0),
}


@pytest.mark.parametrize("n", [-1, -(2**31)])
def test_negative_region_count_is_refused_at_construction(n):
    with pytest.raises(ValueError, match=f"^region_count must be at least 0, got {n}$"):
        build(n, params(1))


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("name", [n for n in LISTS if n != "contact_rate_times"])
def test_short_list_is_named(call, name):
    n = 2
    p = params(n, times=(10.0,))
    p[name] = p[name][:-1]
    model = build(n, p)
    with pytest.raises(ValueError, match="^" + name + " must hold at least"):
        call(model, state(n))
    assert model.get_cumulated_exposed() == []


def test_extra_change_time_makes_the_rate_table_short():
    p = params(2)
    p["contact_rate_times"] = [5.0]
    with pytest.raises(ValueError, match="^contact_rates must hold at least 4 values"):
        build(2, p).system(state(2), 0.0)


@pytest.mark.parametrize(
    "call,name",
    [(CALLS["system"], "u"), (CALLS["jacobian"], "u"), (CALLS["run_linear_implicit"], "u0")],
    ids=CALLS.keys(),
)
def test_short_state_is_rejected(call, name):
    model = build(2, params(2))
    with pytest.raises(ValueError, match=f"^{name} must hold at least 14 values, got 13"):
        call(model, state(2)[:-1])
    assert model.get_cumulated_exposed() == []


@pytest.mark.parametrize("step", [0.0, -0.01, math.nan])
def test_non_positive_minimum_step_is_rejected_before_the_series_change(two_regions, step):
    model, _, u0 = two_regions
    model.change_minimum_stepsize(step)
    with pytest.raises(ValueError, match="minimum_stepsize"):
        model.run_linear_implicit(0.0, u0, 1.0)
    assert model.get_cumulated_exposed() == []


def test_region_count_must_be_an_int():
    with pytest.raises(TypeError):
        morvane.SEIRD_CK(2.0, *[[0.1] * 4 for _ in LISTS])
