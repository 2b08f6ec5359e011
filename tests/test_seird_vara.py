"""The time-varying model: the contact-rate schedule, agreement with SEIRD, cumulated series, input checks."""
import math

import numpy as np
import pytest

import morvane

F_I, F_D, TAU_E, TAU_I = 0.2, 0.01, 5.0, 10.0
U0 = [0.9, 0.1, 0.0, 0.0, 0.0]


def vara(rates, times=()):
    return morvane.SEIRD_VARA(list(rates), list(times), F_I, F_D, TAU_E, TAU_I)


def rate(model, t):
    """The scheduled contact rate, read back from dS/dt = -beta S E at S = E = 1."""
    return -model.system([1.0, 1.0, 0.0, 0.0, 0.0], t)[0]


# --- the contact-rate schedule ---------------------------------------------------------------


@pytest.mark.parametrize("t", [-100.0, 0.0, 9.75, 1e6])
def test_without_change_times_the_first_rate_always_applies(t):
    assert rate(vara([0.4, 0.9]), t) == 0.4


@pytest.mark.parametrize(
    "rates,t,want",
    [
        ([0.2, 0.5], 9.0, 0.2),
        ([0.2, 0.5], 9.5, 0.2),  # T - 0.5: the old value
        ([0.2, 0.5], 10.0, 0.5),  # T: the new value
        ([0.2, 0.5], 12.0, 0.5),
        ([0.5, 0.2], 9.5, 0.5),
        ([0.5, 0.2], 10.0, 0.2),
        ([0.3, 0.3], 9.8, 0.3),  # a zero step stays flat
        # Inside the window, rising: prev + d exp(-(t-T)^2 / (t-T+0.5)^2)
        ([0.2, 0.5], 9.9, 0.2 + 0.3 * math.exp(-0.01 / 0.16)),
        # falling: next + d exp(-(t-T+0.5)^2 / (t-T)^2)
        ([0.5, 0.2], 9.9, 0.2 + 0.3 * math.exp(-0.16 / 0.01)),
    ],
)
def test_one_change_time(rates, t, want):
    assert rate(vara(rates, [10.0]), t) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("rates", [[0.2, 0.5], [0.5, 0.2]])
def test_transition_is_monotone_and_stays_between_the_rates(rates):
    model = vara(rates, [10.0])
    values = np.array([rate(model, t) for t in np.linspace(9.5, 10.0, 51)])
    # Near the window's ends the exponential underflows or rounds to 1.
    assert np.all((values >= 0.2) & (values <= 0.5))
    assert np.all((values[10:-10] > 0.2) & (values[10:-10] < 0.5))
    steps = np.diff(values) * np.sign(rates[1] - rates[0])
    assert np.all(steps >= 0) and np.all(steps[10:-10] > 0)


def test_several_change_times():
    model = vara([0.1, 0.2, 0.3, 0.4], [10.0, 20.0, 30.0])
    for t, want in [(0.0, 0.1), (9.5, 0.1), (10.0, 0.2), (15.0, 0.2), (19.5, 0.2), (20.0, 0.3), (29.5, 0.3)]:
        assert rate(model, t) == pytest.approx(want, abs=1e-15), t
    assert rate(model, 30.0) == rate(model, 1e9) == 0.4
    assert 0.2 < rate(model, 19.8) < 0.3


def test_scheduled_rate_enters_system_and_jacobian_like_seird():
    model = vara([0.3, 0.1], [10.0])
    u = [0.6, 0.2, 0.1, 0.05, 0.05]
    for t in [9.0, 9.75, 10.0]:
        beta = rate(model, t)
        seird = morvane.SEIRD(beta, F_I, F_D, TAU_E, TAU_I)
        assert model.system(u, t) == pytest.approx(seird.system(u, t), abs=1e-15)
        assert model.jacobian(u, t) == pytest.approx(seird.jacobian(u, t), abs=1e-15)
    assert rate(model, 9.0) == 0.3 and rate(model, 10.0) == 0.1 and 0.1 < rate(model, 9.75) < 0.3


# --- agreement with SEIRD at a constant rate -------------------------------------------------


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_constant_rate_runs_like_seird(method):
    model, seird = vara([0.5]), morvane.SEIRD(0.5, F_I, F_D, TAU_E, TAU_I)
    args = (0.0, U0, 20.0)
    got = model.run(*args, [], []) if method == "run" else model.run_linear_implicit(*args)
    assert got == getattr(seird, method)(*args)


# --- cumulated series ------------------------------------------------------------------------


@pytest.fixture
def stepped():
    model = vara([0.2, 0.6], [0.6])  # the rate changes during the runs below
    model.change_minimum_stepsize(0.125)
    return model


def increments(model, times, states, rate_times):
    rows = np.asarray(states).reshape(len(times), 5)
    S, E = rows[1:, 0], rows[1:, 1]
    beta = np.array([rate(model, t) for t in rate_times])
    return beta * S * E, F_I / TAU_E * E


def test_run_series_follow_the_steps_with_the_rate_at_the_recorded_time(stepped):
    times, states = stepped.run(0.0, U0, 1.0, [], [])
    exposed, infected = stepped.get_cumulated_exposed(), stepped.get_cumulated_infected()
    assert len(times) == len(exposed) == len(infected) == 9
    assert exposed[0] == U0[1] and infected[0] == U0[2]
    new_exposed, new_infected = increments(stepped, times, states, times[1:])
    np.testing.assert_allclose(np.diff(exposed), 0.125 * new_exposed, rtol=1e-12)
    np.testing.assert_allclose(np.diff(infected), 0.125 * new_infected, rtol=1e-12)
    assert np.all(np.diff(exposed) >= 0) and np.all(np.diff(infected) >= 0)


def test_closing_step_counts_a_full_step(stepped):
    times, states = stepped.run(0.0, U0, 0.3, [], [])
    assert times == [0.0, 0.125, 0.25, 0.3]
    new_exposed, _ = increments(stepped, times, states, times[1:])
    np.testing.assert_allclose(np.diff(stepped.get_cumulated_exposed()), 0.125 * new_exposed, rtol=1e-12)


def test_implicit_series_take_the_rate_at_the_start_of_each_step():
    model = vara([0.2, 0.6], [0.6])
    times, states = model.run_linear_implicit(0.0, U0, 1.0)
    exposed, infected = model.get_cumulated_exposed(), model.get_cumulated_infected()
    assert len(exposed) == len(infected) == len(times)
    assert exposed[0] == U0[1] and infected[0] == U0[2]
    h = np.diff(times)
    new_exposed, new_infected = increments(model, times, states, times[:-1])
    np.testing.assert_allclose(np.diff(exposed), h * new_exposed, rtol=1e-9)
    np.testing.assert_allclose(np.diff(infected), h * new_infected, rtol=1e-9)


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_each_run_appends_to_the_same_series(stepped, method):
    def go(t0, tend):
        return stepped.run(t0, U0, tend, [], []) if method == "run" else stepped.run_linear_implicit(t0, U0, tend)

    stepped.change_minimum_stepsize(0.01)
    times1, _ = go(0.0, 1.0)
    first = stepped.get_cumulated_exposed()
    times2, _ = go(2.0, 2.5)
    exposed, infected = stepped.get_cumulated_exposed(), stepped.get_cumulated_infected()
    assert len(exposed) == len(infected) == len(times1) + len(times2)
    assert exposed[: len(first)] == first
    assert exposed[len(first)] == U0[1] and infected[len(first)] == U0[2]


def test_trailing_lists_of_run_are_left_unchanged(stepped):
    exposed_out, infected_out = [7.0], []
    stepped.run(0.0, U0, 1.0, exposed_out, infected_out)
    assert exposed_out == [7.0] and infected_out == []


def test_tend_a_step_before_t0_fails_with_the_reserve_length_error():
    model = vara([0.5])
    model.run(0.0, U0, 1.0, [], [])
    before = model.get_cumulated_exposed()
    for call in (lambda: model.run(5.0, U0, 4.0, [], []), lambda: model.run_linear_implicit(5.0, U0, 4.0)):
        with pytest.raises(ValueError, match="^vector::reserve$"):
            call()
        assert model.get_cumulated_exposed() == before


def test_tend_less_than_a_step_before_t0_makes_one_step():
    model = vara([0.5])
    times, states = model.run(5.0, U0, 4.995, [], [])
    assert times == [5.0, 4.995] and len(states) == 10
    assert len(model.get_cumulated_exposed()) == 2


def test_hmin_not_below_hmax_gives_empty_result_after_the_start_values(capfd):
    model = vara([0.5])
    model.change_minimum_stepsize(0.2)
    assert model.run_linear_implicit(0.0, U0, 1.0) == ([], [])
    assert "The solver stepsize hmin is greater or equal hmax\n" in capfd.readouterr().err
    assert model.get_cumulated_exposed() == [U0[1]] and model.get_cumulated_infected() == [U0[2]]


# --- rejected input --------------------------------------------------------------------------

RUNS = {
    "run": lambda model, u0: model.run(0.0, u0, 1.0, [], []),
    "run_linear_implicit": lambda model, u0: model.run_linear_implicit(0.0, u0, 1.0),
}
EVALUATIONS = {
    "system": lambda model: model.system(U0, 0.0),
    "jacobian": lambda model: model.jacobian(U0, 0.0),
    **{name: (lambda model, f=f: f(model, U0)) for name, f in RUNS.items()},
}


@pytest.mark.parametrize("call", EVALUATIONS.values(), ids=EVALUATIONS.keys())
@pytest.mark.parametrize("rates,times", [([], []), ([0.1, 0.2], [1.0, 2.0])])
def test_rate_table_shorter_than_the_change_times_need(call, rates, times):
    model = vara(rates, times)
    with pytest.raises(ValueError, match=f"^contact_rates must hold at least {len(times) + 1} values"):
        call(model)
    assert model.get_cumulated_exposed() == []


@pytest.mark.parametrize("call", RUNS.values(), ids=RUNS.keys())
def test_short_u0_is_rejected(call):
    model = vara([0.5])
    with pytest.raises(ValueError, match="^u0 must hold at least 5 values, got 4"):
        call(model, U0[:4])
    assert model.get_cumulated_exposed() == []


@pytest.mark.parametrize("call", RUNS.values(), ids=RUNS.keys())
@pytest.mark.parametrize("step", [0.0, -0.01, math.nan])
def test_non_positive_minimum_step_is_rejected_before_the_series_change(call, step):
    model = vara([0.5])
    model.change_minimum_stepsize(step)
    with pytest.raises(ValueError, match="minimum_stepsize"):
        call(model, U0)
    assert model.get_cumulated_exposed() == []


@pytest.mark.parametrize("u", [[0.9, 0.1, 0.0, 0.0], [0.9, 0.1, 0.0, 0.0, 0.0, 0.0]])
def test_system_needs_exactly_five_values(u):
    with pytest.raises(TypeError):
        vara([0.5]).system(u, 0.0)
