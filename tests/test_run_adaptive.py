"""The adaptive explicit run of the ODE models against a tight scipy reference."""
import numpy as np
import pytest
from scipy.integrate import solve_ivp

import morvane
from helpers import REGION_LISTS, random_region_parameters

U5 = [0.99, 0.01, 0.0, 0.0, 0.0]
TIMES = (20.3, 50.7)


def seird():
    return morvane.SEIRD(0.5, 0.5, 0.1, 4.0, 7.0), U5


def vara():
    return morvane.SEIRD_VARA([0.5, 0.2, 0.4], list(TIMES), 0.5, 0.1, 4.0, 7.0), U5


def ck():
    n = 4
    p = random_region_parameters(n, 3, TIMES)
    u0 = list(np.random.default_rng(4).uniform(0.0, 0.5, 7 * n))
    return morvane.SEIRD_CK(n, *[p[k] for k in REGION_LISTS]), u0


MODELS = {"SEIRD": seird, "SEIRD_VARA": vara, "SEIRD_CK": ck}


def reference(model, u0, times):
    sol = solve_ivp(lambda t, y: model.system(list(y), t), (times[0], times[-1]), u0, method="DOP853",
                    rtol=1e-12, atol=1e-14, t_eval=times)
    return sol.y.T


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("rtol", [1e-5, 1e-8])
def test_against_a_tight_reference(name, rtol):
    model, u0 = MODELS[name]()
    t, x = model.run_adaptive(0.0, u0, 100.0, rtol=rtol, atol=1e-12)
    x = np.asarray(x).reshape(len(t), len(u0))
    assert t[0] == 0.0 and t[-1] == 100.0 and np.all(np.diff(t) > 0)
    np.testing.assert_array_equal(x[0], u0)
    error = np.abs(x - reference(model, u0, t)).max()
    assert error < 50 * rtol * np.abs(x).max()
    # A tighter tolerance takes more steps and lands closer.
    t2, _ = model.run_adaptive(0.0, u0, 100.0, rtol=rtol / 100, atol=1e-14)
    assert len(t2) > len(t)


@pytest.mark.parametrize("name", ["SEIRD_VARA", "SEIRD_CK"])
def test_change_times_and_end_hit_exactly_with_the_cumulated_series(name):
    model, u0 = MODELS[name]()
    t, _ = model.run_adaptive(0.0, u0, 73.25)
    assert set(TIMES) <= set(t) and t[-1] == 73.25
    exposed = model.get_cumulated_exposed()
    series = exposed if name == "SEIRD_VARA" else exposed[0]
    assert len(series) == len(t)
    assert np.all(np.diff(series) >= 0)
    # Every run adds its series, as the implicit run does.
    before = len(series) if name == "SEIRD_VARA" else len(exposed)
    t_next, _ = model.run_adaptive(0.0, u0, 10.0)
    after = len(model.get_cumulated_exposed())
    assert after == (before + len(t_next) if name == "SEIRD_VARA" else 2 * before)


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("args, message", [
    ((0.0, 10.0, {"rtol": 0.0}), "rtol"),
    ((0.0, 10.0, {"atol": float("nan")}), "atol"),
    ((10.0, 0.0, {}), "tend >= t0"),
    ((0.0, float("inf"), {}), "finite"),
])
def test_bad_arguments_are_value_errors(name, args, message):
    model, u0 = MODELS[name]()
    t0, tend, keywords = args
    with pytest.raises(ValueError, match=message):
        model.run_adaptive(t0, u0, tend, **keywords)


def test_short_state_and_empty_span():
    model, u0 = seird()
    with pytest.raises(ValueError, match="u0"):
        model.run_adaptive(0.0, u0[:4], 1.0)
    t, x = model.run_adaptive(2.0, u0, 2.0)
    assert t == [2.0] and x == U5


@pytest.mark.parametrize("name", MODELS)
def test_a_span_whose_records_cannot_fit_is_refused_early(name):
    model, u0 = MODELS[name]()
    # Far beyond what fits in memory: refused from the pace of the steps,
    # after a few thousand of them, not after filling 1 GiB.
    with pytest.raises(ValueError, match=r"would record more than the 1 GiB allowed for a result: at the pace"):
        model.run_adaptive(0.0, u0, 1e12)
    # A long run that fits is not refused by the projection.
    t, _ = model.run_adaptive(0.0, u0, 3e5)
    assert len(t) > 3 * 4096 and t[-1] == 3e5
