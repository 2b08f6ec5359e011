"""Profile likelihoods, their intervals and the identifiability verdict, against references written here: a
brute-force profile by scipy, the thresholds from scipy.stats."""
import warnings

import numpy as np
import pytest
from scipy import optimize, stats

import morvane
from morvane import _profile

TIMES = np.arange(10.0)
TRUE = {"a": 5.0, "b": 0.3}


def decay(t0, t1, params):
    """a exp(-b t) (+ c, a parameter the data cannot see when it is estimated), at whole days."""
    p = params.to_dict()
    t = np.arange(t0, t1 + 0.5)
    return t, p["a"] * np.exp(-p["b"] * t) * (p.get("scale", 1.0)) + 0.0 * p.get("c", 0.0)


def product(t0, t1, params):
    p = params.to_dict()
    t = np.arange(t0, t1 + 0.5)
    return t, p["a"] * p["b"] * np.exp(-0.3 * t)


def noisy(seed=4, sigma=0.2):
    return TRUE["a"] * np.exp(-TRUE["b"] * TIMES) + np.random.default_rng(seed).normal(0.0, sigma, TIMES.size)


def quiet_fit(simulation, data, parameters, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", morvane.FitWarning)
        return morvane.fit(simulation, data, parameters, seed=3, **options)


@pytest.fixture(scope="module")
def observed():
    return noisy()


@pytest.fixture(scope="module")
def two(observed):
    return quiet_fit(decay, (TIMES, observed), {"a": (0.1, 20.0), "b": (0.01, 2.0)})


def brute_force_sse(observed, name, value, bounds):
    """The smallest sum of squares with name held at value, by a tight bounded scalar search on the other."""
    other = "b" if name == "a" else "a"

    def sse(x):
        p = {name: value, other: x}
        return float(np.sum((p["a"] * np.exp(-p["b"] * TIMES) - observed) ** 2))

    low, high = bounds[other]
    grid = np.linspace(low, high, 101)
    start = grid[np.argmin([sse(x) for x in grid])]
    step = grid[1] - grid[0]
    found = optimize.minimize_scalar(sse, bounds=(max(low, start - 2 * step), min(high, start + 2 * step)),
                                     method="bounded", options={"xatol": 1e-12})
    return found.fun


@pytest.mark.parametrize("name", ["a", "b"])
def test_profile_objective_and_interval_match_a_brute_force_profile(two, observed, name):
    profile = two.profile(name)
    assert profile.values.size >= 41 and np.all(np.diff(profile.values) > 0)
    expected = np.array([brute_force_sse(observed, name, v, two.bounds) for v in profile.values])
    np.testing.assert_allclose(profile.objective, expected, rtol=1e-7)
    m = two.n_observations
    np.testing.assert_allclose(profile.deviance, m * np.log(expected / expected.min()), atol=1e-5)
    assert profile.converged.all() and not profile.improved

    def deviance(v):
        return m * np.log(brute_force_sse(observed, name, v, two.bounds) / expected.min())

    for form in ("chi2", "small-sample"):
        interval = profile.interval(0.95, form)
        limit = profile.threshold(0.95, form)
        x = two.values[name]
        width = interval[1] - interval[0]
        low = optimize.brentq(lambda v: deviance(v) - limit, two.bounds[name][0], x)
        high = optimize.brentq(lambda v: deviance(v) - limit, x, interval[1] + width)
        assert interval[0] == pytest.approx(low, abs=0.01 * width)
        assert interval[1] == pytest.approx(high, abs=0.01 * width)
        assert not interval.open_low and not interval.open_high
    assert profile.interval(0.95) == profile.interval(0.95, "small-sample")  # the gaussian default


@pytest.mark.parametrize("level", [0.5, 0.9, 0.95, 0.99])
@pytest.mark.parametrize("m, p", [(14, 4), (30, 2), (6, 5)])
def test_thresholds_are_the_chi_square_and_the_small_sample_quantiles(level, m, p):
    assert _profile.threshold(level, "gaussian", m, p, "chi2") == pytest.approx(stats.chi2.ppf(level, 1), rel=1e-12)
    small = m * np.log1p(stats.f.ppf(level, 1, m - p) / (m - p))
    assert _profile.threshold(level, "gaussian", m, p) == pytest.approx(small, rel=1e-9)
    assert _profile.threshold(level, "poisson", m, p) == pytest.approx(stats.chi2.ppf(level, 1), rel=1e-12)


def test_profile_intervals_and_the_wald_ones(two):
    wald = two.intervals(0.9)
    profile = two.intervals(0.9, method="profile")
    assert set(wald) == set(profile) == {"a", "b"}
    for name in wald:
        assert profile[name][0] < two.values[name] < profile[name][1]
        # Nearly linear here: the two agree to a few per cent of their width.
        assert profile[name] == pytest.approx(wald[name], abs=0.1 * (wald[name][1] - wald[name][0]))
    with pytest.raises(ValueError, match="method"):
        two.intervals(0.9, method="bootstrap")


def test_an_end_that_does_not_cross_inside_the_bounds_is_the_bound_flagged_open(observed, two):
    tight = quiet_fit(decay, (TIMES, observed), {"a": (0.1, 20.0), "b": (two.values["b"] - 0.002, 2.0)})
    interval = tight.profile("b").interval(0.95)
    assert interval.open_low and not interval.open_high
    assert interval[0] == tight.bounds["b"][0]
    assert tight.identifiability().status["b"] == "practically unidentifiable"


def test_a_span_as_given(two):
    profile = two.profile("a", points=11, span=(4.0, 6.0))
    assert profile.values[0] == 4.0 and profile.values[-1] == 6.0 and profile.values.size == 11
    assert two.values["a"] in profile.values


def test_identifiability_of_a_product_and_of_a_parameter_the_data_do_not_see(observed):
    data = np.exp(-0.3 * TIMES) + np.random.default_rng(5).normal(0.0, 0.05, TIMES.size)  # a b = 1
    shape = np.exp(-0.3 * TIMES)
    c = float(data @ shape / (shape @ shape))  # the best product
    # Either factor can make up for the other over the whole range of both.
    both = quiet_fit(product, (TIMES, data), {"a": (0.5, 2.0), "b": (c / 2.0, c / 0.5)})
    verdict = both.identifiability()
    assert verdict.status == {"a": "structurally unidentifiable", "b": "structurally unidentifiable"}
    flat = quiet_fit(decay, (TIMES, observed), {"a": (0.1, 20.0), "b": (0.01, 2.0), "c": (0.0, 1.0)})
    verdict = flat.identifiability()
    assert verdict.status == {"a": "identifiable", "b": "identifiable", "c": "structurally unidentifiable"}
    assert verdict.intervals["c"].open_low and verdict.intervals["c"].open_high


def test_the_pairs_above_the_correlation_limit():
    fake = type("Fit", (), {"names": ["x", "y", "z"],
                            "covariance": np.array([[1.0, 0.995, 0.0], [0.995, 1.0, 0.5], [0.0, 0.5, 1.0]])})
    assert _profile._correlated_pairs(fake) == [("x", "y", pytest.approx(0.995))]


def test_a_point_below_the_optimum_is_reported_with_the_better_set(two, observed):
    worse = dict(two.values, b=two.values["b"] * 1.03)
    sse = float(np.sum((worse["a"] * np.exp(-worse["b"] * TIMES) - observed) ** 2))
    off = morvane.FitResult(**dict(vars(two), values=worse, objective=sse))
    with pytest.warns(morvane.FitWarning, match="below the fit's optimum"):
        profile = off.profile("a")
    assert profile.improved
    assert profile.better["b"] == pytest.approx(two.values["b"], rel=1e-3)
    assert np.nanmin(profile.objective) < sse


SEIRD_NAMES = ["beta", "tau_e", "tau_i", "e0"]


@pytest.fixture(scope="module")
def outbreak():
    """The boarding-school-sized problem: 763 people, 15 daily counts of infected."""
    simulation = morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                                         [None, "e0", 0.0, 0.0, 0.0], [2], population=763.0, method="run",
                                         minimum_stepsize=0.05)
    days = np.arange(15.0)
    truth = morvane.EpidemicsEvaluation.from_arrays(days, np.zeros(days.size), simulation)
    clean = truth.simulate_batch(SEIRD_NAMES, np.array([[0.0025, 2.0, 3.0, 3.0]]), days)[0, :, 0]
    data = clean + np.random.default_rng(8).normal(0.0, 10.0, days.size)
    bounds = {"beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "tau_i": (0.5, 6.0), "e0": (0.5, 10.0)}
    return quiet_fit(simulation, (days, data), bounds)


def test_profiles_are_the_same_on_one_thread_and_on_eight(outbreak):
    found = {}
    for threads in (1, 8):
        outbreak._evaluation.set_thread_count(threads)
        found[threads] = outbreak.profiles(points=9)
    for name in SEIRD_NAMES:
        one, eight = found[1][name], found[8][name]
        assert np.array_equal(one.values, eight.values)
        assert np.array_equal(one.parameters, eight.parameters)
        assert np.array_equal(one.objective, eight.objective)


def test_the_native_batch_entries_refuse_bad_input(two):
    evaluation = two._evaluation
    with pytest.raises(ValueError, match="one column per name"):
        evaluation.simulate_batch(["a", "b"], np.zeros((2, 3)), [0.0, 1.0])
    with pytest.raises(ValueError, match="ascend"):
        evaluation.simulate_batch(["a", "b"], np.ones((1, 2)), [3.0, 1.0])
    with pytest.raises(ValueError, match="held index"):
        evaluation.refine_profiles(["a", "b"], [0.1, 0.01], [20.0, 2.0], [(2, [1.0, 0.1], [1.0])])
    with pytest.raises(ValueError, match="points"):
        two.profile("a", points=2)
    with pytest.raises(ValueError, match="not an estimated parameter"):
        two.profile("c")


def test_a_profile_plots_its_deviance_and_thresholds(two):
    pytest.importorskip("matplotlib")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what matplotlib's own dependencies say on import
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    assert two.profile("a", points=11).plot(ax=ax, levels=(0.9, 0.95)) is ax
    assert len(ax.lines) == 4  # the profile, two thresholds, the estimate
    plt.close(fig)
