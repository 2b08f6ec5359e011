"""morvane.fit and its FitResult: the verdict on built cases, the fields against the optimizer's getters, the
report, failures of the caller's simulation, and the names of a ModelSimulation."""
import math
import pickle
import warnings

import numpy as np
import pytest
from scipy import stats

import morvane
from morvane import EFloat64

DAYS = np.arange(20.0)


def decay(t0, t1, params):
    """100 a exp(-c t) on a grid of its own (the fit resamples it at the observed days)."""
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 100 * p["a"] * np.exp(-p["c"] * t)


def mirrored(t0, t1, params):
    """a and -a give the same series: two optima, each determined where it lies."""
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 100 * p["a"] ** 2 * np.exp(-p["c"] * t)


def product(t0, t1, params):
    """Only the product a b reaches the series."""
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 100 * p["a"] * p["b"] * np.exp(-0.2 * t)


def blind(t0, t1, params):
    """z is read but never reaches the series."""
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 100 * p["a"] * np.exp(-0.2 * t) + 0.0 * p["z"]


def noisy(function, truth, seed=0):
    params = morvane.EVar64Manager()
    for name, value in truth.items():
        params.add(name, morvane.EVar64(EFloat64(value), EFloat64(value), EFloat64(value)))
    t, v = function(DAYS[0], DAYS[-1], params)
    clean = np.interp(DAYS, t, v)
    return DAYS, clean + np.random.default_rng(seed).normal(0.0, 2.0, clean.shape)


def quiet_fit(*args, **options):
    """A fit whose FitWarnings are collected instead of raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", morvane.FitWarning)
        result = morvane.fit(*args, seed=3, **options)
    return result, [str(w.message) for w in caught if issubclass(w.category, morvane.FitWarning)]


# --- the verdict on built cases ------------------------------------------------------------------------------


def test_a_product_of_two_parameters_is_unidentifiable_and_named_as_a_pair():
    result, caught = quiet_fit(product, noisy(product, {"a": 1.0, "b": 1.0}), {"a": (0.5, 2.0), "b": (0.5, 2.0)})
    assert set(result.unidentifiable) == {"a", "b"}
    assert any("a and b are not determined separately" in w for w in result.warnings)
    assert caught == result.warnings
    assert result.values["a"] * result.values["b"] == pytest.approx(1.0, abs=0.02)


def test_an_optimum_outside_the_range_ends_at_the_bound_with_the_others_covariance_holding_it_fixed():
    data = noisy(decay, {"a": 1.0, "c": 0.3})
    result, caught = quiet_fit(decay, data, {"a": (0.1, 3.0), "c": (0.5, 1.0)})
    assert result.at_bound == ["c"] and result.values["c"] == 0.5
    assert math.isnan(result.errors["c"]) and np.isnan(result.covariance[1]).all()
    assert "c ends at its lower bound 0.5" in caught[0]
    # The reference: a alone, with c held at 0.5, s^2 = SSE / (m - p).
    g = noisy(decay, {"a": 1.0, "c": 0.5})[1] - noisy(decay, {"a": 0.0, "c": 0.5})[1]  # the curve as resampled
    a = g @ data[1] / (g @ g)
    sse = np.sum((data[1] - a * g) ** 2)
    assert result.values["a"] == pytest.approx(a, rel=1e-6)
    assert result.errors["a"] == pytest.approx(math.sqrt(sse / (len(g) - 2) / (g @ g)), rel=1e-4)
    assert "a" not in result.unidentifiable


def test_a_second_optimum_as_good_as_the_best_is_a_warning():
    result, caught = quiet_fit(mirrored, noisy(mirrored, {"a": 1.0, "c": 0.3}),
                               {"a": (-2.0, 2.0), "c": (0.05, 1.0)})
    assert abs(result.values["a"]) == pytest.approx(1.0, abs=0.05) and result.unidentifiable == []
    error, distance, ratio = result.diagnostics["rival"]
    assert distance == pytest.approx(abs(result.values["a"]) / 2, rel=1e-3) and ratio == pytest.approx(0, abs=1e-6)
    assert caught == [w for w in result.warnings if w.startswith("refined optima differ: another optimum 0.")]
    assert len(caught) == 1 and "(1 times the best)" in caught[0]


def test_a_count_likelihood_at_its_bound_gives_nan_and_the_others_information_with_it_fixed():
    g = noisy(decay, {"a": 1.0, "c": 0.5})[1] - noisy(decay, {"a": 0.0, "c": 0.5})[1]  # the curve as resampled
    observed = np.random.default_rng(2).poisson(100 * np.exp(-0.3 * DAYS)).astype(float)
    result, caught = quiet_fit(decay, (DAYS, observed), {"a": (0.1, 3.0), "c": (0.5, 1.0)}, likelihood="poisson")
    assert result.at_bound == ["c"] and "c ends at its lower bound 0.5" in caught[0]
    assert math.isnan(result.errors["c"]) and np.isnan(result.covariance[1]).all()
    # The reference with c held at 0.5: the Poisson information of mu = a g in a alone, sum(y) / a^2 at
    # a = sum(y) / sum(g); with c free as well a's variance would take in their correlation.
    a = observed.sum() / g.sum()
    assert result.values["a"] == pytest.approx(a, rel=1e-6)
    assert result.errors["a"] == pytest.approx(a / math.sqrt(observed.sum()), rel=1e-4)


def test_a_parameter_that_does_not_touch_the_series_has_a_nan_error():
    result, caught = quiet_fit(blind, noisy(blind, {"a": 1.0, "z": 0.0}), {"a": (0.1, 3.0), "z": (-1.0, 1.0)})
    assert math.isnan(result.errors["z"]) and result.unidentifiable == ["z"]
    assert math.isfinite(result.errors["a"])
    assert caught == ["z is not determined by the data: its standard error is NaN"]


def test_a_clean_fit_converges_without_findings():
    with warnings.catch_warnings():
        warnings.simplefilter("error", morvane.FitWarning)
        result = morvane.fit(decay, noisy(decay, {"a": 1.0, "c": 0.3}), {"a": (0.1, 3.0), "c": (0.05, 1.0)}, seed=1)
    assert result.converged and result.warnings == [] and result.at_bound == [] and result.unidentifiable == []
    assert result.diagnostics["restarts"] == 3
    low, high = result.intervals(0.9)["c"]
    z = stats.norm.ppf(0.95)
    assert (low, high) == pytest.approx((result.values["c"] - z * result.errors["c"],
                                         result.values["c"] + z * result.errors["c"]), rel=1e-9)
    assert result.correlation[0, 1] == pytest.approx(
        result.covariance[0, 1] / math.sqrt(result.covariance[0, 0] * result.covariance[1, 1]))


# --- the fields against the optimizer -----------------------------------------------------------------------


def test_the_fields_are_the_optimizers():
    data = noisy(decay, {"a": 1.0, "c": 0.3})
    result = morvane.fit(decay, data, {"a": (0.1, 3.0), "c": (0.05, 1.0)}, seed=5, particles=12, groups=2,
                         iterations=15, restarts=2, stop_after_stagnation=0)
    options = morvane.PSOOptions()
    for setter, value in (("set_n_particles", 12), ("set_n_groups", 2), ("set_max_iterations", 15),
                          ("set_seed", 5), ("set_refine", True), ("set_restarts", 2), ("set_verbosity", 0)):
        getattr(options, setter)(value)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options,
                                                        morvane.EpidemicsEvaluation.from_arrays(*data, decay))
    estimate = morvane.EVar64Manager()
    assert optimizer.run(estimate, ["a", "c"], [EFloat64(x) for x in (0.1, 3.0, 0.05, 1.0)]) == morvane.NoError
    assert result.values == estimate.to_dict()
    assert list(result.errors.values()) == optimizer.get_standard_errors()
    assert result.covariance.tolist() == optimizer.get_covariance()
    assert result.history.tolist() == optimizer.get_history() and result.objective == optimizer.get_history()[-1]
    assert result.diagnostics == optimizer.get_diagnostics()
    assert result.n_observations == 20
    assert result.log_likelihood == pytest.approx(stats.norm.logpdf(
        data[1], result.simulate()[:, 0], math.sqrt(result.objective / 20)).sum())


def test_the_diagnostics_before_a_run_are_empty():
    options = morvane.PSOOptions()
    options.set_n_particles(2)
    options.set_n_groups(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(
        options, morvane.EpidemicsEvaluation.from_arrays(DAYS, DAYS, decay))
    d = optimizer.get_diagnostics()
    assert d["converged"] is False and d["stop"] == "not refined" and d["warnings"] == []


# --- what a reader sees -------------------------------------------------------------------------------------

REPORT = """\
Fit of 2 parameters to 20 observations (gaussian likelihood)
objective (sum of squares): 60.0264   log-likelihood: -39.3693   AIC: 84.7386
converged: yes   restarts: 3, 3 reached the best

parameter                   value   std. error  rel. err          low         high  flag
a                         1.00623      0.01528     1.52%          0.1            3
c                        0.302162     0.007514     2.49%         0.05            1
k                             0.5                                                   fixed"""


def decay_with_k(t0, t1, params):
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 100 * p["a"] * np.exp(-p["c"] * t) * 2 * p["k"]


def pinned_fit():
    return morvane.fit(decay_with_k, noisy(decay, {"a": 1.0, "c": 0.3}),
                       {"a": (0.1, 3.0), "c": (0.05, 1.0), "k": 0.5}, seed=1)


def test_the_report_of_a_pinned_fit():
    result = pinned_fit()
    assert result.report() == REPORT
    assert repr(result) == "FitResult(a=1.006±0.015, c=0.3022±0.0075; objective=60.0264, converged=True, warnings=0)"
    assert "<table>" in result._repr_html_() and "fixed" in result._repr_html_()


def test_a_result_pickles_and_simulates_again():
    result = pinned_fit()
    back = pickle.loads(pickle.dumps(result))
    assert back.values == result.values and back.report() == result.report()
    assert np.array_equal(back.simulate(), result.simulate())
    assert back._evaluation is not None


def test_verbosity_1_shows_one_progress_line(capsys):
    morvane.fit(decay, noisy(decay, {"a": 1.0, "c": 0.3}), {"a": (0.1, 3.0), "c": (0.05, 1.0)}, seed=1,
                verbosity=1)
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith("\rfit: |") and "fit: done, objective" in out


def test_plot_draws_data_and_fit(tmp_path):
    result = pinned_fit()
    with warnings.catch_warnings():  # matplotlib's parser library warns about its own use of it
        warnings.simplefilter("ignore", DeprecationWarning)
        matplotlib = pytest.importorskip("matplotlib")
        matplotlib.use("Agg")
        ax = result.plot()
        ax.figure.savefig(tmp_path / "fit.png")
    assert len(ax.lines) == 2


# --- failures of the caller's simulation ---------------------------------------------------------------------


def typo(t0, t1, params):
    return undefined_name  # noqa: F821


def test_a_first_batch_that_fails_throughout_raises_the_first_exception(capsys):
    with pytest.raises(NameError, match="undefined_name") as error:
        morvane.fit(typo, noisy(decay, {"a": 1.0, "c": 0.3}), {"a": (0.1, 3.0)})
    assert error.traceback[-1].name == "typo"
    assert capsys.readouterr().err == ""


def sometimes(t0, t1, params):
    if params.to_dict()["c"] > 0.8:
        raise ValueError("c too large for this model")
    return decay(t0, t1, params)


def test_partial_failures_are_summarised_in_one_line(capsys):
    result = morvane.fit(sometimes, noisy(decay, {"a": 1.0, "c": 0.3}), {"a": (0.1, 3.0), "c": (0.05, 1.0)},
                         seed=2)
    err = capsys.readouterr().err
    (message,) = result.failures
    assert message == "ValueError: c too large for this model"
    assert err == "%d parameter sets failed: %s\n" % (result.failures[message], message)
    assert result.converged


# --- parameters and a ModelSimulation ------------------------------------------------------------------------

SIMULATION = morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.2, 0.01, "tau_e", 10.0], [0.99, 0.01, 0, 0, 0],
                                     [2], scale=1e4)


@pytest.mark.parametrize("parameters, message", [
    ({"beta": (0.1, 1.0), "tau_e": 5.0, "gamma": (0.1, 1.0)}, "the simulation never reads 'gamma'"),
    ({"beta": (0.1, 1.0)}, "the simulation reads 'tau_e', which parameters neither estimates nor fixes"),
    ({"beta": 0.5, "tau_e": 5.0}, "parameters holds no \\(low, high\\) pair"),
    ({"beta": (1.0, 0.1), "tau_e": 5.0}, "the low bound 1 must be below the high bound 0.1"),
])
def test_names_and_bounds_are_checked_before_any_work(parameters, message):
    with pytest.raises(ValueError, match=message):
        morvane.fit(SIMULATION, (DAYS, DAYS), parameters)


def test_a_fixed_value_reaches_a_model_simulation():
    params = morvane.EVar64Manager()
    for name, value in (("beta", 0.5), ("tau_e", 5.0)):
        params.add(name, morvane.EVar64(EFloat64(value), EFloat64(value), EFloat64(value)))
    t, v = SIMULATION(0.0, 19.0, params)
    observed = np.interp(DAYS, t, v)
    result = morvane.fit(SIMULATION, (DAYS, observed), {"beta": (0.1, 1.0), "tau_e": 5.0}, seed=1)
    assert result.values["beta"] == pytest.approx(0.5, rel=1e-6)
    assert result.fixed == {"tau_e": 5.0}
    assert result.simulate()[:, 0] == pytest.approx(observed, rel=1e-6)


def test_a_data_frame_gives_times_and_series():
    pandas = pytest.importorskip("pandas")
    days, values = noisy(decay, {"a": 1.0, "c": 0.3})
    frame = pandas.DataFrame({"y": values}, index=pandas.date_range("2020-03-01", periods=len(days)))
    result = morvane.fit(decay, frame, {"a": (0.1, 3.0), "c": (0.05, 1.0)}, seed=1)
    assert result.data_times.tolist() == days.tolist()
    assert result.values["c"] == pytest.approx(0.3022, abs=1e-3)


def counts(t0, t1, params):
    p = params.to_dict()
    t = np.linspace(t0, t1, 41)
    return t, 50 * np.exp(-p["c"] * t)


def test_the_likelihood_passes_through_to_the_evaluation():
    observed = np.random.default_rng(4).poisson(50 * np.exp(-0.2 * DAYS)).astype(float)
    result = morvane.fit(counts, (DAYS, observed), {"c": (0.05, 1.0)}, likelihood="poisson", seed=1)
    assert result.likelihood == "poisson" and result._evaluation.get_likelihood() == "poisson"
    assert result.objective == pytest.approx(-result.log_likelihood)
    fitted = result.simulate()[:, 0]
    assert result.log_likelihood == pytest.approx(stats.poisson.logpmf(observed, fitted).sum(), rel=1e-6)
    with pytest.raises(ValueError):
        morvane.fit(counts, (DAYS, observed), {"c": (0.05, 1.0)}, likelihood="cauchy")
