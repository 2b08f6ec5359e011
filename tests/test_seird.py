"""SEIRD: equations, the explicit run and the conversion of its arguments."""
import math

import numpy as np
import pytest

import morvane

PARAMS = (0.5, 0.2, 0.01, 5.0, 10.0)  # beta, f_I, f_D, tau_E, tau_I
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]


@pytest.fixture
def model():
    return morvane.SEIRD(*PARAMS)


def rhs(u, beta=PARAMS[0], f_i=PARAMS[1], f_d=PARAMS[2], tau_e=PARAMS[3], tau_i=PARAMS[4]):
    S, E, I = u[0], u[1], u[2]
    return np.array([
        -beta * S * E,
        beta * S * E - E / tau_e,
        f_i / tau_e * E - I / tau_i,
        (1 - f_i) / tau_e * E + (1 - f_d) / tau_i * I,
        f_d / tau_i * I,
    ])


def rk4_step(y, h):
    k1 = rhs(y)
    k2 = rhs(y + h / 2 * k1)
    k3 = rhs(y + h / 2 * k2)
    k4 = rhs(y + h * k3)
    return y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)


# --- system and jacobian ---------------------------------------------------------------------

def test_system_vanishes_without_exposed_or_infected(model):
    assert model.system([1.0, 0.0, 0.0, 0.0, 0.0], 0.0) == [0.0] * 5


@pytest.mark.parametrize("u", [[0.9, 0.1, 0.0, 0.0, 0.0], [0.5, 0.2, 0.2, 0.05, 0.05], [120.0, 7.0, 3.0, 1.0, 2.0]])
def test_system_follows_the_equations_and_conserves_the_total(model, u):
    f = model.system(u, 3.0)
    assert f == pytest.approx(rhs(np.array(u)).tolist(), rel=1e-14, abs=1e-16)
    assert sum(f) == pytest.approx(0.0, abs=1e-13 * max(1.0, max(map(abs, f))))


def test_system_ignores_time(model):
    assert model.system(U0, 0.0) == model.system(U0, 1e6)


def test_jacobian_entries(model):
    J = model.jacobian([0.9, 0.1, 0.0, 0.0, 0.0], 0.0)
    assert len(J) == 25
    assert J[0] == pytest.approx(-0.05)
    assert J[1] == pytest.approx(-0.45)
    assert J[6] == pytest.approx(0.25)
    assert J[22] == pytest.approx(0.001)


@pytest.mark.parametrize("u", [[0.9, 0.1, 0.0, 0.0, 0.0], [0.4, 0.3, 0.2, 0.05, 0.05]])
def test_jacobian_is_the_derivative_of_system(model, u):
    J = np.array(model.jacobian(u, 0.0)).reshape(5, 5)
    eps = 1e-7
    for j in range(5):
        up, down = list(u), list(u)
        up[j] += eps
        down[j] -= eps
        column = (np.array(model.system(up, 0.0)) - np.array(model.system(down, 0.0))) / (2 * eps)
        assert np.allclose(J[:, j], column, atol=1e-8)


# --- run (explicit) --------------------------------------------------------------------------

def test_run_with_step_eighth_lands_on_tend(model):
    model.change_minimum_stepsize(0.125)
    times, states = model.run(0.0, U0, 1.0)
    assert times == [k * 0.125 for k in range(9)]
    assert len(states) == 45 and times.count(1.0) == 1


def test_run_with_default_step_records_accumulated_times(model):
    times, states = model.run(0.0, U0, 1.0)
    assert len(times) == 101 and len(states) == 505
    t, expected = 0.0, [0.0]
    for _ in range(99):
        t += 0.01
        expected.append(t)
    assert times[:100] == expected and times[99] < 1.0
    assert times[100] == 1.0


def test_run_from_t0_to_t0_returns_the_initial_state(model):
    assert model.run(2.0, U0, 2.0) == ([2.0], U0)


def test_run_shorter_than_one_step_takes_one_full_step(model):
    times, states = model.run(0.0, U0, 0.005)
    assert times == [0.0, 0.005]
    assert states[5:] == pytest.approx(rk4_step(np.array(U0), 0.01).tolist(), rel=1e-14)


def test_run_with_tend_before_t0_makes_the_closing_step(model):
    times, states = model.run(1.0, U0, 0.0)
    assert times == [1.0, 0.0]
    assert states[5:] == pytest.approx(rk4_step(np.array(U0), 0.01).tolist(), rel=1e-14)


def test_run_steps_are_classical_runge_kutta(model):
    model.change_minimum_stepsize(0.1)
    times, states = model.run(0.0, U0, 0.5)
    y = np.array(U0)
    for k in range(1, len(times)):
        y = rk4_step(y, 0.1)
        assert states[5 * k:5 * k + 5] == pytest.approx(y.tolist(), rel=1e-13, abs=1e-16)


def test_run_ignores_values_beyond_five(model):
    assert model.run(0.0, U0 + [5.0, 6.0], 0.3) == model.run(0.0, U0, 0.3)


def test_run_is_accurate_and_conserves_the_total(model):
    from scipy.integrate import solve_ivp

    times, states = model.run(0.0, U0, 100.0)
    ref = solve_ivp(lambda t, u: rhs(u), (0.0, 100.0), U0, method="DOP853", rtol=1e-12, atol=1e-14)
    assert times[-1] == 100.0
    assert states[-5:] == pytest.approx(ref.y[:, -1].tolist(), abs=1e-9)
    totals = np.array(states).reshape(-1, 5).sum(axis=1)
    assert np.abs(totals - 1.0).max() < 1e-12


def test_zero_duration_propagates_without_error():
    times, states = morvane.SEIRD(0.5, 0.2, 0.01, 0.0, 10.0).run(0.0, U0, 0.05)
    assert len(times) == 6 and not all(math.isfinite(v) for v in states[5:])


def test_step_setting_affects_later_runs_only(model):
    before = model.run(0.0, U0, 1.0)
    model.change_minimum_stepsize(0.25)
    assert len(model.run(0.0, U0, 1.0)[0]) == 5
    model.change_minimum_stepsize(0.01)
    assert model.run(0.0, U0, 1.0) == before


@pytest.mark.parametrize("step", [0.0, -0.01, math.nan])
@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_non_positive_minimum_step_is_rejected(model, step, method):
    model.change_minimum_stepsize(step)  # stored without a check
    with pytest.raises(ValueError, match="minimum_stepsize"):
        getattr(model, method)(0.0, U0, 1.0)


@pytest.mark.parametrize("t0, tend", [(0.0, math.inf), (-math.inf, 1.0), (0.0, math.nan), (math.nan, 1.0)])
@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_non_finite_times_are_rejected(model, t0, tend, method):
    with pytest.raises(ValueError, match="finite"):
        getattr(model, method)(t0, U0, tend)


# --- argument conversion -----------------------------------------------------------------------

def test_run_returns_a_tuple_of_two_lists(model):
    result = model.run(0.0, U0, 0.02)
    assert type(result) is tuple and len(result) == 2
    assert type(result[0]) is list and result[0][0] == 0.0


def test_ints_convert_as_floats(model):
    assert model.system((1, 0, 0, 0, 0), 0) == [0.0] * 5
    assert model.run(0, (1, 0, 0, 0, 0), 1) == model.run(0.0, [1.0, 0.0, 0.0, 0.0, 0.0], 1.0)
    assert morvane.SEIRD(1, 0, 0, 5, 10).system([1, 1, 0, 0, 0], 0) == [-1.0, 0.8, 0.0, 0.2, 0.0]


def test_numpy_array_is_accepted_as_a_list(model):
    assert model.run(0.0, np.array(U0), 0.05) == model.run(0.0, U0, 0.05)


@pytest.mark.parametrize("method", ["system", "jacobian"])
@pytest.mark.parametrize("u", [[1.0, 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0, 0.0, 0.0], "12345", b"12345", 1.0])
def test_fixed_arrays_need_exactly_five_numbers(model, method, u):
    with pytest.raises(TypeError):
        getattr(model, method)(u, 0.0)


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
@pytest.mark.parametrize("u0", ["12345", b"12345", ["a", 0.0, 0.0, 0.0, 0.0], None])
def test_state_must_be_a_sequence_of_numbers(model, method, u0):
    with pytest.raises(TypeError):
        getattr(model, method)(0.0, u0, 1.0)


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
@pytest.mark.parametrize("u0", [[], [1.0, 0.0, 0.0, 0.0]])
def test_short_state_is_rejected(model, method, u0):
    with pytest.raises(ValueError, match="u0"):
        getattr(model, method)(0.0, u0, 1.0)


@pytest.mark.parametrize("call", [
    lambda m: m.run(t0=0.0, u0=U0, tend=1.0),
    lambda m: m.run(0.0, U0, tend=1.0),
    lambda m: m.system(u=U0, t=0.0),
    lambda m: m.change_minimum_stepsize(value=0.1),
])
def test_keyword_arguments_are_rejected(model, call):
    with pytest.raises(TypeError):
        call(model)


@pytest.mark.parametrize("args", [(0.5, 0.2, 0.01, 5.0), (0.5, 0.2, 0.01, 5.0, 10.0, 1.0), ("0.5", 0.2, 0.01, 5.0, 10.0)])
def test_constructor_needs_five_numbers(args):
    with pytest.raises(TypeError):
        morvane.SEIRD(*args)


def test_constructor_rejects_keywords():
    with pytest.raises(TypeError):
        morvane.SEIRD(0.5, 0.2, 0.01, 5.0, infected_duration=10.0)


def test_caller_list_is_not_changed(model):
    u0 = list(U0)
    model.run(0.0, u0, 1.0)
    model.run_linear_implicit(0.0, u0, 1.0)
    assert u0 == U0
