"""Forecasts and their scores: hand-computed scores, an independent weighted interval score (from the quantile
loss), the CRPS against its double sum, and predicted bands against the delta method on a linear problem."""
import types
import warnings

import numpy as np
import pytest
from scipy import stats

import morvane
from morvane import _forecast

TIMES = np.arange(12.0)


def line(t0, t1, params):
    """a + b t at whole days."""
    p = params.to_dict()
    t = np.arange(t0, t1 + 0.5)
    return t, p["a"] + p["b"] * t


@pytest.fixture(scope="module")
def linear():
    data = 2.0 + 0.5 * TIMES + np.random.default_rng(11).normal(0.0, 0.3, TIMES.size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", morvane.FitWarning)
        return morvane.fit(line, (TIMES, data), {"a": (-10.0, 10.0), "b": (-5.0, 5.0)}, seed=2)


def uniform_forecast(levels=(0.5, 0.9)):
    """Samples 0, 1, ..., 100 at two times: every quantile q is 100 q."""
    samples = np.tile(np.arange(101.0)[:, None, None], (1, 2, 1))
    return morvane.Forecast([10.0, 11.0], samples, levels)


def test_score_against_hand_computed_values():
    score = uniform_forecast().score([10.0, 11.0], [80.0, 2.0])
    # y = 80: median 50, 50 % [25, 75] missed by 5, 90 % [5, 95] covers:
    #   (30 / 2 + 0.25 (50 + 4 x 5) + 0.05 x 90) / 2.5 = 14.8
    # y = 2: (48 / 2 + 0.25 (50 + 4 x 23) + 0.05 (90 + 20 x 3)) / 2.5 = 26.8
    assert score["wis"] == pytest.approx((14.8 + 26.8) / 2, abs=1e-12)
    assert score["coverage"] == {0.5: 0.0, 0.9: 0.5}
    assert score["mae"] == pytest.approx((30.0 + 48.0) / 2, abs=1e-12)
    assert score["n"] == 2
    # CRPS of {0, 1} at 0: E|X - y| = 1/2, E|X - X'| = 1/2, so 1/2 - 1/4.
    assert _forecast.crps_from_samples([0.0, 1.0], 0.0) == 0.25


def pinball_wis(samples, y, levels):
    """The weighted interval score as the mean quantile loss over the median and both ends of every band:
    (sum over quantiles tau of (1{y < q} - tau)(q - y)) / (K + 1/2)."""
    taus = [0.5] + [t for level in levels for t in ((1 - level) / 2, (1 + level) / 2)]
    total = 0.0
    for tau in taus:
        q = np.quantile(samples, tau)
        total += ((y < q) - tau) * (q - y)
    return total / (len(levels) + 0.5)


def crps_double_sum(samples, y):
    x = np.asarray(samples)
    return np.mean(np.abs(x - y)) - 0.5 * np.mean(np.abs(x[:, None] - x[None, :]))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_wis_and_crps_equal_independent_implementations(seed):
    rng = np.random.default_rng(seed)
    samples = rng.gamma(2.0, 10.0, (400, 5, 2))
    observed = rng.gamma(2.0, 12.0, (5, 2))
    levels = (0.5, 0.8, 0.9, 0.95)
    score = morvane.Forecast(np.arange(5.0), samples, levels).score(np.arange(5.0), observed)
    wis = np.mean([pinball_wis(samples[:, i, k], observed[i, k], levels) for i in range(5) for k in range(2)])
    crps = np.mean([crps_double_sum(samples[:, i, k], observed[i, k]) for i in range(5) for k in range(2)])
    assert abs(score["wis"] - wis) <= 1e-12 * max(1.0, wis)
    assert score["crps"] == pytest.approx(crps, rel=1e-12)


def test_score_leaves_out_values_not_observed_and_refuses_unknown_times():
    forecast = uniform_forecast()
    assert forecast.score([10.0, 11.0], [80.0, np.nan])["n"] == 1
    assert forecast.score([10.0], [80.0])["wis"] == pytest.approx(14.8, abs=1e-12)
    with pytest.raises(ValueError, match="not among the forecast's times"):
        forecast.score([12.0], [1.0])
    with pytest.raises(ValueError, match="rows"):
        forecast.score([10.0, 11.0], [1.0])


@pytest.mark.parametrize("noise", [False, True])
def test_bands_match_the_delta_method_on_a_linear_problem(linear, noise):
    times = np.arange(12.0, 20.0)
    forecast = linear.predict(times, samples=20000, seed=5, noise=noise)
    assert forecast.samples.shape == (20000, times.size, 1)
    gradient = np.column_stack([np.ones(times.size), times])  # d(a + b t) / d(a, b)
    variance = np.einsum("ij,jk,ik->i", gradient, linear.covariance, gradient)
    if noise:
        variance = variance + linear.objective / (linear.n_observations - 2)
    centre = linear.values["a"] + linear.values["b"] * times
    for level in forecast.levels:
        half = stats.norm.ppf((1 + level) / 2) * np.sqrt(variance)
        np.testing.assert_allclose(forecast.upper(level)[:, 0] - forecast.lower(level)[:, 0], 2 * half, rtol=0.04)
    np.testing.assert_allclose(forecast.median[:, 0], centre, atol=0.05 * np.sqrt(variance).max())


def test_draws_stay_inside_the_bounds_and_repeat_with_their_seed(linear):
    narrow = morvane.FitResult(**dict(vars(linear), bounds={"a": (linear.values["a"] - 0.01, 10.0),
                                                           "b": (-5.0, 5.0)}))
    draws = _forecast.draws_from_covariance(narrow, 500, np.random.default_rng(0))
    assert draws[:, 0].min() >= narrow.bounds["a"][0]
    one = linear.predict([13.0, 14.0], samples=50, seed=9)
    two = linear.predict([13.0, 14.0], samples=50, seed=9)
    assert np.array_equal(one.samples, two.samples)


def test_posterior_draws_are_the_sets_simulated(linear):
    draws = np.random.default_rng(1).normal([2.0, 0.5], 0.01, (2, 30, 2))  # chains x draws x parameters
    posterior = types.SimpleNamespace(draws=draws, names=["a", "b"])
    forecast = linear.predict([20.0], samples=40, method="posterior", posterior=posterior, noise=False, seed=0)
    simulated = draws[..., 0].ravel() + 20.0 * draws[..., 1].ravel()
    assert all(np.isclose(simulated, v, rtol=0, atol=1e-9).any() for v in forecast.samples[:, 0, 0])
    with pytest.raises(ValueError, match="posterior="):
        linear.predict([20.0], method="posterior")


def test_profile_draws_follow_the_profile_intervals(linear):
    intervals = linear.intervals(0.9, method="profile")
    sets = _forecast.draws_from_profiles(linear, 40000, np.random.default_rng(3))
    for j, name in enumerate(["a", "b"]):
        own = sets[j::2, j]  # the sets that follow this parameter's profile
        low, high = np.quantile(own, [0.05, 0.95])
        width = intervals[name][1] - intervals[name][0]
        assert low == pytest.approx(intervals[name][0], abs=0.02 * width)
        assert high == pytest.approx(intervals[name][1], abs=0.02 * width)
    forecast = linear.predict([15.0], samples=400, method="profile", noise=False, seed=3)
    assert forecast.samples.shape == (400, 1, 1) and forecast.failed == 0


@pytest.mark.parametrize("likelihood, dispersion", [("poisson", None), ("negative_binomial", 4.0)])
def test_count_noise_has_the_likelihood_s_mean_and_variance(likelihood, dispersion):
    result = types.SimpleNamespace(likelihood=likelihood, dispersion=dispersion, fixed={})
    mean = np.full((20000, 1, 1), 30.0)
    noisy = _forecast.add_noise(result, ["x"], np.zeros((20000, 1)), mean, np.random.default_rng(4))
    variance = 30.0 + (30.0 ** 2 / dispersion if dispersion else 0.0)
    assert noisy.mean() == pytest.approx(30.0, rel=0.02)
    assert noisy.var() == pytest.approx(variance, rel=0.05)
    assert np.all(noisy == np.round(noisy))
