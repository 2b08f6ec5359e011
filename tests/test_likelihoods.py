"""Likelihoods of the evaluation: the count likelihoods' error against scipy.stats, the refinement reaching the
maximum-likelihood point with standard errors from the observed information, series weights, the sum of squares
unchanged by default, and every refusal."""
import math

import numpy as np
import pytest
from scipy import optimize, special, stats

import _morvane_internals as internals
import morvane
from morvane import EFloat64

DAYS = np.arange(0.0, 40.0)
NAMES = ["a", "b"]
LOWER, UPPER = [0.1, 0.001], [50.0, 0.3]


def growth(p, t=DAYS):
    return p[0] * np.exp(p[1] * t)


def values_of(params, names):
    return [params.get_param(params.contains_position(n)).get_value_as_double() for n in names]


def simulate(t0, t1, params):
    return list(DAYS), list(growth(values_of(params, NAMES)))


def series(values):
    return [EFloat64(float(v)) for v in values]


def a_set(**values):
    return morvane.EVar64Manager([morvane.EVar64(EFloat64(v), EFloat64(0.0), EFloat64(1e9)) for v in values.values()],
                                 list(values))


def options(particles=20, iterations=20, seed=5, refine=True):
    o = morvane.PSOOptions()
    o.set_n_particles(particles)
    o.set_n_groups(2)
    o.set_max_iterations(iterations)
    o.set_seed(seed)
    o.set_refine(refine)
    o.set_verbosity(0)
    return o


def bounds_of(lower, upper):
    return [EFloat64(v) for pair in zip(lower, upper) for v in pair]


# --- the error of a set --------------------------------------------------------------------------------------

Y = np.array([0.0, 3.0, 7.0, 12.0, 0.0, 25.0, 1.0, 140.0])
MU = np.array([0.4, 2.5, 8.0, 11.0, 1e-3, 20.0, 6.0, 151.3])


def scipy_nll(kind, y, mu, k):
    if kind == "poisson":
        return -np.sum(stats.poisson.logpmf(y, mu))
    return -np.sum(stats.nbinom.logpmf(y, k, k / (k + mu)))


def gamma_nll(kind, y, mu, k):
    """The same terms for any y >= 0 through lgamma, the continuation that non-integer counts take."""
    if kind == "poisson":
        return np.sum(mu - y * np.log(mu) + special.gammaln(y + 1))
    return -np.sum(special.gammaln(y + k) - special.gammaln(k) - special.gammaln(y + 1) + k * np.log(k / (k + mu))
                   + y * np.log(mu / (k + mu)))


@pytest.mark.parametrize(
    "kind, dispersion, k",
    [("poisson", None, None), ("negative_binomial", 4.0, 4.0), ("negative_binomial", "k", 0.7),
     ("negative_binomial", "k", 250.0)],
)
@pytest.mark.parametrize("counts", ["integers", "non-integers"])
def test_the_error_is_the_negative_log_likelihood(kind, dispersion, k, counts):
    y = Y if counts == "integers" else Y + np.linspace(0.0, 0.9, Y.size)
    reference = scipy_nll(kind, y, MU, k) if counts == "integers" else gamma_nll(kind, y, MU, k)
    evaluation = morvane.EpidemicsEvaluation.from_arrays(np.arange(Y.size), y, simulate)
    evaluation.set_likelihood(kind, dispersion=dispersion)
    assert evaluation.get_likelihood() == kind
    the_set = a_set(k=k or 1.0, a=1.0)
    error = internals.compute_set_error(evaluation, series(y), series(MU), the_set)
    assert error.value == pytest.approx(reference, rel=1e-12)
    # The refinement's residuals: their half sum of squares plus the saturated constant is the error.
    r = np.array(internals.compute_set_residuals(evaluation, series(y), series(MU), the_set))
    assert r.size == (2 if kind == "negative_binomial" else 1) * y.size
    constant = internals.likelihood_constant(evaluation, series(y))
    assert 0.5 * np.sum(r**2) + constant == pytest.approx(reference, rel=1e-12)
    assert np.all(np.sign(r[: y.size]) == np.sign(y - MU))


@pytest.mark.parametrize("kind, dispersion", [("poisson", None), ("negative_binomial", 3.0)])
@pytest.mark.parametrize(
    "y, mu, finite",
    [
        ([2.0, 5.0], [1.0, 0.0], False),  # a positive count with mean 0
        ([2.0, 5.0], [1.0, -0.5], False),
        ([2.0, 5.0], [1.0, math.nan], False),
        ([2.0, 0.0], [1.0, 0.0], True),  # an empty day with mean 0: probability 1
        ([2.0, 0.0], [1.0, -1e-12], True),  # rounding noise around an empty day
        ([2.0, math.nan], [1.0, -3.0], True),  # not observed
    ],
)
def test_means_that_cannot_produce_a_count_fail_the_set_never_nan(kind, dispersion, y, mu, finite):
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], y, simulate)
    evaluation.set_likelihood(kind, dispersion=dispersion)
    error = internals.compute_set_error(evaluation, series(y), series(mu), a_set(a=1.0))
    assert not math.isnan(error.value)
    residuals = internals.compute_set_residuals(evaluation, series(y), series(mu), a_set(a=1.0))
    if finite:
        assert error.value == pytest.approx(scipy_nll(kind, np.array(y[:1]), np.array(mu[:1]), dispersion), rel=1e-12)
        assert len(residuals) > 0
    else:
        assert error.value == math.inf and residuals == []


def test_an_estimated_dispersion_missing_from_the_set_fails_it():
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], simulate)
    evaluation.set_likelihood("negative_binomial", dispersion="k")
    assert internals.compute_set_error(evaluation, series([1, 2]), series([1, 2]), a_set(a=1.0)).value == math.inf


# --- the sum of squares --------------------------------------------------------------------------------------


def efloat_sse(observed, simulated, weights=None):
    total = EFloat64(0.0)
    for i, (o, x) in enumerate(zip(observed, simulated)):
        d = EFloat64(x) - EFloat64(o)
        total += d * d if weights is None else EFloat64(weights[i % len(weights)]) * (d * d)
    return total


def bounds_of_efloat(e):
    return e.value, e.low, e.high


def test_gaussian_is_the_default_and_the_plain_sum_of_squares():
    observed, simulated = [1.0, 2.5, 0.1], [2.0, 4.0, 0.3]
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0, 2.0], observed, simulate)
    assert evaluation.get_likelihood() == "gaussian"
    want = bounds_of_efloat(efloat_sse(observed, simulated))
    assert bounds_of_efloat(internals.compute_error(evaluation, series(observed), series(simulated))) == want
    evaluation.set_likelihood("poisson")
    evaluation.set_likelihood("gaussian")
    got = internals.compute_set_error(evaluation, series(observed), series(simulated), a_set(a=1.0))
    assert bounds_of_efloat(got) == want


def seeded_report(capfd, switch):
    truth = (5.0, 0.08)
    y = growth(truth) + np.random.RandomState(1).normal(0.0, 1.0, DAYS.size)
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, y, simulate)
    if switch:
        evaluation.set_likelihood("negative_binomial", dispersion=2.0)
        evaluation.set_likelihood("gaussian")
    o = options(8, 3, refine=True)
    o.set_verbosity(2)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(o, evaluation)
    result = morvane.EVar64Manager()
    optimizer.run(result, NAMES, bounds_of(LOWER, UPPER))
    return capfd.readouterr().out, result.to_dict(), result.get_fit_error(), optimizer.get_history()


def test_an_explicit_gaussian_run_reports_as_the_default_does(capfd):
    default, explicit = seeded_report(capfd, False), seeded_report(capfd, True)
    assert "Refined error" in default[0]
    assert default == explicit


def test_series_weights_weigh_the_sum_of_squares_and_the_log_likelihood(capfd):
    times = np.arange(12.0)
    rs = np.random.RandomState(4)
    observed = np.column_stack([2.0 * times + rs.normal(0, 1, 12), 40.0 - times + rs.normal(0, 3, 12)])
    weights = [1.0, 1.0 / 9.0]

    def lines(t0, t1, params):
        a, b = values_of(params, NAMES)
        return list(times), list(np.column_stack([a * times, b - times]).ravel())

    evaluation = morvane.EpidemicsEvaluation.from_arrays(times, observed, lines)
    evaluation.set_series_weights(weights)
    flat, simulated = observed.ravel(), np.column_stack([2.1 * times, 39.0 - times]).ravel()
    got = internals.compute_set_error(evaluation, series(flat), series(simulated), a_set(a=1.0))
    assert bounds_of_efloat(got) == bounds_of_efloat(efloat_sse(flat, simulated, weights))
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(12, 10), evaluation)
    result = morvane.EVar64Manager()
    assert optimizer.run(result, NAMES, bounds_of([0.0, 0.0], [5.0, 80.0])) == morvane.NoError
    x = np.array(values_of(result, NAMES))
    w = np.tile(weights, 12)

    def wsse(p):
        return np.sum(w * (flat - np.column_stack([p[0] * times, p[1] - times]).ravel()) ** 2)

    reference = optimize.minimize(wsse, x, method="Nelder-Mead", options=dict(xatol=1e-12, fatol=1e-14))
    assert x == pytest.approx(reference.x, rel=1e-6)
    # Normal errors of variance s^2 / w, s^2 = WSSE / m profiled out.
    s2 = wsse(x) / flat.size
    log_l = np.sum(stats.norm.logpdf(flat, np.column_stack([x[0] * times, x[1] - times]).ravel(), np.sqrt(s2 / w)))
    assert optimizer.get_log_likelihood() == pytest.approx(log_l, rel=1e-10)
    assert optimizer.get_aic() == pytest.approx(2 * 3 - 2 * log_l, rel=1e-10)
    evaluation.set_series_weights(None)
    assert bounds_of_efloat(internals.compute_error(evaluation, series(flat), series(simulated))) == \
        bounds_of_efloat(efloat_sse(flat, simulated))


# --- recovery and the maximum-likelihood point ---------------------------------------------------------------

TRUTH = (5.0, 0.08)
K_TRUE = 8.0


def synthetic(kind):
    rs = np.random.RandomState({"gaussian": 11, "poisson": 12, "negative_binomial": 13}[kind])
    mu = growth(TRUTH)
    if kind == "gaussian":
        return mu + rs.normal(0.0, 2.0, mu.size)
    if kind == "poisson":
        return rs.poisson(mu).astype(float)
    return rs.negative_binomial(K_TRUE, K_TRUE / (K_TRUE + mu)).astype(float)


def negative_log_likelihood(kind, y, p):
    mu = growth(p[:2])
    if kind == "gaussian":  # s^2 profiled out
        m = y.size
        return 0.5 * m * (np.log(2 * np.pi * np.sum((y - mu) ** 2) / m) + 1)
    return scipy_nll(kind, y, mu, p[2] if len(p) > 2 else None)


def central_hessian(f, x, h=1e-4):
    x = np.asarray(x, float)
    n = x.size
    H = np.empty((n, n))
    steps = h * np.maximum(np.abs(x), 1e-3)
    for i in range(n):
        for j in range(n):
            def at(si, sj):
                z = x.copy()
                z[i] += si * steps[i]
                z[j] += sj * steps[j]
                return f(z)
            H[i, j] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * steps[i] * steps[j])
    return H


@pytest.mark.parametrize("kind", ["gaussian", "poisson", "negative_binomial"])
def test_a_refined_fit_reaches_the_maximum_likelihood_point(kind):
    y = synthetic(kind)
    names, lower, upper = list(NAMES), list(LOWER), list(UPPER)
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, y, simulate)
    if kind != "gaussian":
        evaluation.set_likelihood(kind, dispersion="k" if kind == "negative_binomial" else None)
    if kind == "negative_binomial":
        names, lower, upper = names + ["k"], lower + [0.5], upper + [100.0]
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    result = morvane.EVar64Manager()
    assert optimizer.run(result, names, bounds_of(lower, upper)) == morvane.NoError
    x = np.array(values_of(result, names))

    def nll(p):
        return negative_log_likelihood(kind, y, p)

    best = min((optimize.minimize(nll, start, method="L-BFGS-B", bounds=list(zip(lower, upper)),
                                  options=dict(ftol=1e-15, gtol=1e-11)) for start in (x, x * 1.05)),
               key=lambda r: r.fun)
    assert nll(x) <= best.fun * (1 + 1e-9)
    assert -optimizer.get_log_likelihood() == pytest.approx(nll(x), rel=1e-9)
    q = len(names) + (1 if kind == "gaussian" else 0)
    assert optimizer.get_aic() == pytest.approx(2 * q + 2 * nll(x), rel=1e-9)
    se = np.array(optimizer.get_standard_errors())
    if kind == "gaussian":  # Gauss-Newton, as without a likelihood
        assert np.all(np.isfinite(se))
    else:  # the observed information
        reference = np.sqrt(np.diag(np.linalg.inv(central_hessian(nll, x))))
        assert se == pytest.approx(reference, rel=2e-3)
    # The truth lies within a few standard errors.
    truth = np.array(TRUTH + ((K_TRUE,) if kind == "negative_binomial" else ()))
    assert np.all(np.abs(x - truth) < 4 * se)


def test_the_covariance_of_an_unrefined_count_fit_is_taken_at_its_result():
    y = synthetic("poisson")
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, y, simulate)
    evaluation.set_likelihood("poisson")
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(refine=False), evaluation)
    result = morvane.EVar64Manager()
    optimizer.run(result, NAMES, bounds_of(LOWER, UPPER))
    x = np.array(values_of(result, NAMES))
    reference = np.linalg.inv(central_hessian(lambda p: negative_log_likelihood("poisson", y, p), x))
    assert np.array(optimizer.get_covariance()) == pytest.approx(reference, rel=2e-3)


def test_before_a_run_there_is_no_log_likelihood():
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, synthetic("poisson"), simulate)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    assert math.isnan(optimizer.get_log_likelihood()) and math.isnan(optimizer.get_aic())


# --- refusals ------------------------------------------------------------------------------------------------


def never(t0, t1, params):
    raise AssertionError("no simulation expected")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.set_likelihood("binomial"),
         'the kind must be "gaussian", "poisson" or "negative_binomial", got "binomial"'),
        (lambda e: e.set_likelihood("poisson", dispersion=2.0), 'dispersion applies to "negative_binomial" only'),
        (lambda e: e.set_likelihood("gaussian", dispersion="k"), 'dispersion applies to "negative_binomial" only'),
        (lambda e: e.set_likelihood("negative_binomial"), '"negative_binomial" needs dispersion='),
        (lambda e: e.set_likelihood("negative_binomial", dispersion=0), "must be a finite number > 0, got 0"),
        (lambda e: e.set_likelihood("negative_binomial", dispersion=-2.5), "finite number > 0, got -2.5"),
        (lambda e: e.set_likelihood("negative_binomial", dispersion=math.inf), "finite number > 0, got inf"),
        (lambda e: e.set_likelihood("negative_binomial", dispersion=math.nan), "finite number > 0, got nan"),
        (lambda e: e.set_series_weights([1.0, 2.0]), "2 series weights for 1 observed series"),
        (lambda e: e.set_series_weights([0.0]), "weight 0 must be a finite number > 0, got 0"),
        (lambda e: e.set_series_weights([math.nan]), "weight 0 must be a finite number > 0, got nan"),
        (lambda e: e.set_series_weights([]), "give one weight per observed series, or None"),
    ],
)
def test_bad_settings_are_refused_and_change_nothing(call, message):
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], never)
    with pytest.raises(ValueError, match=message):
        call(evaluation)
    assert evaluation.get_likelihood() == "gaussian"
    assert bounds_of_efloat(internals.compute_error(evaluation, series([1, 2]), series([2, 4]))) == \
        bounds_of_efloat(efloat_sse([1, 2], [2, 4]))


def test_weights_and_count_likelihoods_exclude_each_other():
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], never)
    evaluation.set_series_weights([2.0])
    with pytest.raises(ValueError, match='series weights apply to "gaussian" only; clear them'):
        evaluation.set_likelihood("poisson")
    evaluation.set_series_weights(None)
    evaluation.set_likelihood("poisson")
    with pytest.raises(ValueError, match='series weights apply to "gaussian" only, the likelihood is "poisson"'):
        evaluation.set_series_weights([2.0])


@pytest.mark.parametrize("dispersion", [True, [1.0], {}])
def test_a_dispersion_of_another_type_is_a_type_error(dispersion):
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], never)
    with pytest.raises(TypeError, match="dispersion must be None, a number or a parameter's name"):
        evaluation.set_likelihood("negative_binomial", dispersion=dispersion)


@pytest.mark.parametrize(
    "values, message",
    [
        ([1.0, -1.0, 2.0], "-1 at time 3"),
        ([1.0, math.inf, 2.0], "inf at time 3"),
        ([[1.0, 0.0], [2.0, -0.5], [1.0, -7.0]], r"-0.5 at time 3 \(series 1\)"),
    ],
)
def test_counts_below_zero_are_refused_by_the_setter_and_by_the_run(tmp_path, capfd, values, message):
    message = 'the "poisson" likelihood needs observed counts >= 0, got ' + message
    times = [2.0, 3.0, 4.0]
    evaluation = morvane.EpidemicsEvaluation.from_arrays(times, values, never)
    with pytest.raises(ValueError, match="set_likelihood: " + message):
        evaluation.set_likelihood("poisson")
    assert evaluation.get_likelihood() == "gaussian"
    if not np.all(np.isfinite(values)):
        return  # a data file has no way to write inf
    # From a table the data are read at the run, and refused there before any simulation.
    rows = np.column_stack([times, np.array(values, dtype=float).reshape(3, -1)])
    (tmp_path / "y.txt").write_text("".join(" ".join("%.17g" % v for v in row) + "\n" for row in rows))
    columns = " ".join(str(c) for c in range(rows.shape[1]))
    (tmp_path / "table.txt").write_text('"y.txt" [%s]\n' % columns)
    evaluation = morvane.EpidemicsEvaluation(str(tmp_path), "table.txt", never)
    evaluation.set_likelihood("poisson")
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    with pytest.raises(ValueError, match="the run: " + message):
        optimizer.run(morvane.EVar64Manager(), ["a"], bounds_of([0.0], [1.0]))
    assert capfd.readouterr() == ("", "")


def test_an_estimated_dispersion_must_be_estimated():
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], never)
    evaluation.set_likelihood("negative_binomial", dispersion="k")
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    with pytest.raises(ValueError, match="the dispersion parameter 'k' of the \"negative_binomial\" likelihood is "
                                         "not among the parameters being estimated"):
        optimizer.run(morvane.EVar64Manager(), ["a"], bounds_of([0.0], [1.0]))
