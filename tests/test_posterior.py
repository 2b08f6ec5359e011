"""Priors, posterior samplers and their diagnostics: densities against scipy.stats, R-hat and ESS against a
direct implementation written here, known gaussian posteriors recovered, seeded runs identical on any number of
threads and on an executor, and the warnings."""
import math
import pickle
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.stats as st

import morvane
from morvane import priors

# ------------------------------------------------------------------ priors

PRIORS = [
    (priors.Uniform(-1.0, 2.0), st.uniform(-1.0, 3.0)),
    (priors.Normal(1.5, 0.3), st.norm(1.5, 0.3)),
    (priors.LogNormal(0.2, 0.7), st.lognorm(0.7, scale=math.exp(0.2))),
    (priors.Gamma(2.5, 4.0), st.gamma(2.5, scale=0.25)),
    (priors.Gamma(0.6, 1.0), st.gamma(0.6)),
    (priors.Gamma(1.0, 2.0), st.gamma(1.0, scale=0.5)),
    (priors.HalfNormal(0.4), st.halfnorm(scale=0.4)),
    (priors.Beta(2.0, 5.0), st.beta(2.0, 5.0)),
    (priors.Beta(1.0, 3.0), st.beta(1.0, 3.0)),
    (priors.Beta(0.5, 0.5), st.beta(0.5, 0.5)),
]
POINTS = np.array([-1.5, -1.0, -1e-9, 0.0, 1e-6, 0.05, 0.3, 0.5, 0.999, 1.0, 1.7, 2.0, 2.5, 40.0])


@pytest.mark.parametrize("prior, reference", PRIORS, ids=[repr(p) for p, _ in PRIORS])
def test_logpdf_matches_scipy(prior, reference):
    with np.errstate(divide="ignore"):
        expected = reference.logpdf(POINTS)
    np.testing.assert_allclose(prior.logpdf(POINTS), expected, rtol=1e-12, atol=1e-12)
    assert isinstance(prior.logpdf(0.3), float)


@pytest.mark.parametrize("prior, reference", PRIORS, ids=[repr(p) for p, _ in PRIORS])
def test_sample_follows_the_distribution_and_repeats_with_its_seed(prior, reference):
    draws = prior.sample(4000, seed=7)
    assert st.kstest(draws, reference.cdf).pvalue > 1e-3
    np.testing.assert_array_equal(draws, prior.sample(4000, seed=7))
    assert not np.array_equal(draws, prior.sample(4000, seed=8))


@pytest.mark.parametrize(
    "make",
    [
        lambda: priors.Uniform(1.0, 1.0),
        lambda: priors.Normal(0.0, 0.0),
        lambda: priors.LogNormal(0.0, -1.0),
        lambda: priors.Gamma(0.0, 1.0),
        lambda: priors.HalfNormal(math.nan),
        lambda: priors.Beta(1.0, math.inf),
    ],
)
def test_bad_prior_numbers_are_value_errors(make):
    with pytest.raises(ValueError):
        make()


def test_priors_pickle_and_compare():
    p = priors.Gamma(2.0, 3.0)
    assert pickle.loads(pickle.dumps(p)) == p
    assert p != priors.Gamma(2.0, 3.5)
    assert repr(p) == "Gamma(shape=2.0, rate=3.0)"


# ------------------------------------------------------------- diagnostics
# A direct implementation of the rank-normalised split R-hat and the bulk and
# tail ESS (loops over lags, scipy's ranks and normal quantiles).


def ref_split(x):
    n = x.shape[1] // 2
    return np.vstack([x[:, :n], x[:, -n:]])


def ref_z(x):
    r = st.rankdata(x, method="average").reshape(x.shape)
    return st.norm.ppf((r - 3.0 / 8.0) / (x.size + 1.0 / 4.0))


def ref_rhat_basic(x):
    m, n = x.shape
    means = x.mean(axis=1)
    w = sum(((row - row.mean()) ** 2).sum() / (n - 1) for row in x) / m
    b = n * ((means - means.mean()) ** 2).sum() / (m - 1)
    return math.sqrt(((n - 1) / n * w + b / n) / w)


def ref_rhat(x):
    s = ref_split(x)
    return max(ref_rhat_basic(ref_z(s)), ref_rhat_basic(ref_z(np.abs(s - np.median(s)))))


def ref_ess(x):
    m, n = x.shape
    acov = np.array([[np.dot(row[: n - t] - row.mean(), row[t:] - row.mean()) / n for t in range(n)] for row in x])
    w = acov[:, 0].mean() * n / (n - 1)
    var_plus = w * (n - 1) / n + x.mean(axis=1).var(ddof=1)
    rho = [1.0 - (w - acov[:, t].mean()) / var_plus for t in range(n)]
    rho[0] = 1.0
    # Geyer: sums of consecutive pairs, kept while positive, made non-increasing; the first autocorrelation of
    # the first negative pair still counts once when it is positive. Where no pair turns negative, the last
    # pair counts by its first autocorrelation, once.
    pairs, extra = [], 0.0
    for t in range(0, n - 3, 2):
        p = rho[t] + rho[t + 1]
        if p < 0:
            extra = max(rho[t], 0.0)
            break
        pairs.append(min(p, pairs[-1]) if pairs else p)
    else:
        pairs.pop()
        extra = rho[t]
    tau = -1.0 + 2.0 * sum(pairs) + extra
    return m * n / max(tau, 1.0 / math.log10(m * n))


def ref_ess_tail(x):
    s = ref_split(x)
    q05, q95 = np.quantile(s, [0.05, 0.95])
    return min(ref_ess((s <= q05).astype(float)), ref_ess((s <= q95).astype(float)))


def ar1_chains(phi, shifts, n=400, seed=3):
    rng = np.random.default_rng(seed)
    out = np.zeros((len(shifts), n))
    for c, shift in enumerate(shifts):
        x = 0.0
        for t in range(n):
            x = phi * x + rng.standard_normal()
            out[c, t] = x + shift
    return out


CHAINS = {
    "independent": ar1_chains(0.0, [0, 0, 0, 0]),
    "correlated": ar1_chains(0.9, [0, 0, 0, 0]),
    "shifted": ar1_chains(0.5, [0, 0, 0, 1.5]),
    "heavy tails": np.sinh(ar1_chains(0.3, [0, 0, 0]) * 1.5),
    "odd length": ar1_chains(0.6, [0, 0.1, 0], n=301),
    # Metropolis chains repeat a value on every rejection: ranks of ties are averaged
    "ties": np.round(ar1_chains(0.7, [0, 0, 0.2, 0]), 1),
    "eight draws": ar1_chains(0.2, [0, 0, 0], n=8),  # halves of four: no pair of lags is summed
    "one chain": ar1_chains(0.5, [0], n=200),
}


@pytest.mark.parametrize("name", CHAINS)
def test_rhat_and_ess_match_a_direct_implementation(name):
    from morvane._posterior import ess_bulk, ess_tail, rhat

    x = CHAINS[name]
    assert rhat(x) == pytest.approx(ref_rhat(x), rel=1e-10)
    assert ess_bulk(x) == pytest.approx(ref_ess(ref_z(ref_split(x))), rel=1e-8)
    assert ess_tail(x) == pytest.approx(ref_ess_tail(x), rel=1e-8)


def test_normal_quantile_matches_scipy_over_the_whole_range():
    normal_quantile = morvane._morvane._normal_quantile

    p = np.concatenate([np.linspace(0.0, 1.0, 20001), np.logspace(-300, -1, 300), 1.0 - np.logspace(-16, -1, 100)])
    z = normal_quantile(p)
    ref = st.norm.ppf(p)
    finite = np.isfinite(ref)
    assert np.all(np.abs(z[finite] - ref[finite]) <= 4e-15 * np.maximum(1.0, np.abs(ref[finite])))
    assert np.array_equal(z[~finite], ref[~finite])  # -inf at 0, inf at 1
    assert np.isnan(normal_quantile(np.array([-0.1, 1.1, np.nan]))).all()
    assert normal_quantile(0.975) == pytest.approx(1.959963984540054, abs=1e-15)


@pytest.mark.parametrize("x", [
    CHAINS["independent"][:, :7],  # too few draws
    np.ones((4, 50)),  # no variation
    np.where(np.arange(200) == 7, np.inf, CHAINS["independent"][:, :200]),  # a draw that is not finite
])
def test_draws_that_cannot_be_diagnosed_give_nan(x):
    from morvane._posterior import ess_bulk, ess_tail, rhat

    assert all(math.isnan(f(x)) for f in (rhat, ess_bulk, ess_tail))


def test_diagnostics_tell_mixed_from_stuck_chains():
    from morvane._posterior import ess_bulk, rhat

    assert rhat(CHAINS["independent"]) < 1.01 and ess_bulk(CHAINS["independent"]) > 1200
    assert rhat(CHAINS["shifted"]) > 1.1
    assert ess_bulk(CHAINS["correlated"]) < 400


# --------------------------------------------------- known posteriors

DAYS = np.arange(0.0, 12.0)
TRUE_A, TRUE_B, NOISE = 2.0, 0.5, 0.3
OBSERVED = TRUE_A + TRUE_B * DAYS + NOISE * np.random.default_rng(11).standard_normal(DAYS.size)
X = np.column_stack([np.ones_like(DAYS), DAYS])


def line(t0, t1, p):
    v = p.to_dict()
    return list(DAYS), [v["a"] + v["b"] * t for t in DAYS]


def exact_gaussian():
    cov = NOISE**2 * np.linalg.inv(X.T @ X)
    return np.linalg.solve(X.T @ X, X.T @ OBSERVED), cov


LINE_BOUNDS = {"a": (-5.0, 10.0), "b": (-3.0, 3.0)}


@pytest.mark.parametrize(
    "options",
    [
        {"method": "ensemble", "draws": 1500},
        {"method": "slice", "chains": 16, "draws": 500, "tune": 200},
        {"method": "slice", "chains": 8, "draws": 400, "tune": 100, "temperatures": [1.0, 2.0, 4.0]},
        {"method": "mixture", "chains": 6, "draws": 1500, "tune": 500},
        {"method": "adaptive", "chains": 6, "draws": 3000},
        {"method": "adaptive", "chains": 4, "draws": 2000, "temperatures": [1.0, 2.0, 4.0]},
        {"method": "adaptive", "chains": 6, "draws": 3000, "unconstrained": True},
    ],
    ids=["ensemble", "slice", "slice-tempered", "mixture", "adaptive", "tempered", "adaptive-unconstrained"],
)
def test_known_gaussian_posterior_recovered(options):
    mean, cov = exact_gaussian()
    # an ensemble's walkers mix slowly each (a 2-D gaussian: about 25 steps per independent draw, as with
    # emcee), so its R-hat over 16 walkers needs longer runs than this to fall below 1.01
    ensemble = options["method"] == "ensemble"
    post = morvane.sample(line, (DAYS, OBSERVED), dict(LINE_BOUNDS, sigma=NOISE), seed=5, warn=not ensemble,
                          **options)
    assert post.draws.shape == (post.chains, options["draws"], 2)
    flat = post.draws.reshape(-1, 2)
    ess = np.array([post.ess["a"], post.ess["b"]])
    sd = np.sqrt(np.diag(cov))
    # within 4 Monte Carlo standard errors
    np.testing.assert_array_less(np.abs(flat.mean(axis=0) - mean), 4 * sd / np.sqrt(ess))
    np.testing.assert_allclose(flat.std(axis=0), sd, rtol=6 / np.sqrt(ess.min()))
    corr = np.corrcoef(flat.T)[0, 1]
    assert corr == pytest.approx(cov[0, 1] / (sd[0] * sd[1]), abs=0.05)
    assert all(v < (1.05 if ensemble else 1.01) for v in post.rhat.values())
    if options["method"] == "slice":
        assert np.all(post.acceptance == 1.0)  # a slice step always moves
    else:
        assert np.all((post.acceptance > 0.1) & (post.acceptance < 0.9))
    if "temperatures" in options:
        assert post.swap_acceptance.shape == (2,) and np.all(post.swap_acceptance > 0.2)


@pytest.mark.parametrize("method", ["adaptive", "ensemble"])
def test_unconstrained_coordinates_keep_the_gaussian_posterior_with_its_prior(method):
    # a: an upper bound only (the log of its distance), b: two bounds (log odds); the normal prior of a makes
    # the exact posterior that of the line with one more gaussian observation
    prior_sd = 2.0
    precision = X.T @ X / NOISE**2 + np.diag([1.0 / prior_sd**2, 0.0])
    cov = np.linalg.inv(precision)
    mean = cov @ (X.T @ OBSERVED / NOISE**2)
    post = morvane.sample(line, (DAYS, OBSERVED), {"a": (-math.inf, 10.0), "b": (-3.0, 3.0), "sigma": NOISE},
                          priors={"a": priors.Normal(0.0, prior_sd)}, method=method, draws=2500, seed=12, warn=False,
                          unconstrained=True)
    flat = post.draws.reshape(-1, 2)
    ess = np.array([post.ess["a"], post.ess["b"]])
    sd = np.sqrt(np.diag(cov))
    np.testing.assert_array_less(np.abs(flat.mean(axis=0) - mean), 4 * sd / np.sqrt(ess))
    np.testing.assert_allclose(flat.std(axis=0), sd, rtol=6 / np.sqrt(ess.min()))
    # the recorded density is the parameters', without the coordinates' Jacobian
    residuals = flat[:, :1] + flat[:, 1:] * DAYS - OBSERVED
    expected = (st.norm(0.0, prior_sd).logpdf(flat[:, 0]) + np.log(1 / 6.0)
                + st.norm(0.0, NOISE).logpdf(residuals).sum(axis=1))
    np.testing.assert_allclose(post.log_posterior.ravel(), expected, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("unconstrained", [False, True])
def test_a_posterior_over_orders_of_magnitude(unconstrained):
    # three zero counts under a wide lognormal prior: the posterior density is prior x e^(-3 lam), its
    # quantiles by quadrature
    def constant(t0, t1, p):
        return list(DAYS[:3]), [p.to_dict()["lam"]] * 3

    prior = st.lognorm(2.0)
    grid = np.exp(np.linspace(-14.0, 6.0, 40001))
    cdf = np.cumsum(prior.pdf(grid) * np.exp(-3.0 * grid) * np.gradient(grid))
    exact = np.interp([0.05, 0.5, 0.95], cdf / cdf[-1], grid)
    post = morvane.sample(constant, (DAYS[:3], np.zeros(3)), {"lam": priors.LogNormal(0.0, 2.0)},
                          likelihood="poisson", method="adaptive", draws=2000, seed=3, unconstrained=unconstrained)
    q = np.quantile(post["lam"], [0.05, 0.5, 0.95])
    np.testing.assert_allclose(np.log(q), np.log(exact), atol=6 / math.sqrt(post.ess["lam"]))


@pytest.mark.parametrize("unconstrained", [None, False])
def test_the_mixture_on_a_posterior_piled_against_a_bound(unconstrained):
    # three zero counts and a uniform prior on [0, 5]: the density e^(-3 lam) is highest at the bound
    def constant(t0, t1, p):
        return list(DAYS[:3]), [p.to_dict()["lam"]] * 3

    exact = st.truncexpon(15.0, scale=1 / 3.0)
    post = morvane.sample(constant, (DAYS[:3], np.zeros(3)), {"lam": (0.0, 5.0)}, likelihood="poisson",
                          method="mixture", chains=8, draws=1000, tune=500, seed=5, unconstrained=unconstrained)
    ess = min(post.summary()["lam"]["ess_bulk"], post.summary()["lam"]["ess_tail"])
    for level in (0.05, 0.25, 0.5, 0.75, 0.95):
        q = exact.ppf(level)
        error = math.sqrt(level * (1 - level)) / (exact.pdf(q) * math.sqrt(ess))
        assert abs(np.quantile(post["lam"], level) - q) < 4 * error, level


def banana(t0, t1, p):
    v = p.to_dict()
    return [0.0, 1.0], [v["a"], 4.0 * (v["b"] - v["a"] ** 2)]


@pytest.mark.parametrize("method, chains, draws", [("mixture", 16, 1000)])
def test_a_curved_posterior_against_direct_draws(method, chains, draws):
    # a ~ N(0, 1) and b | a ~ N(a², 1/16): a thin curved ridge; the reference draws it directly
    rng = np.random.default_rng(4)
    a = rng.standard_normal(400_000)
    b = a**2 + 0.25 * rng.standard_normal(a.size)
    post = morvane.sample(banana, ([0.0, 1.0], [0.0, 0.0]), {"a": (-8.0, 8.0), "b": (-4.0, 70.0), "sigma": 1.0},
                          method=method, chains=chains, draws=draws, tune=1000, seed=8, warn=False)
    assert max(post.rhat.values()) < 1.02
    for name, reference in (("a", a), ("b", b)):
        ess = min(post.summary()[name]["ess_bulk"], post.summary()[name]["ess_tail"])
        for level in (0.1, 0.25, 0.5, 0.75, 0.9):
            exact = np.quantile(reference, level)
            # a quantile's Monte Carlo error: sqrt(p(1-p)) / (density at the quantile · sqrt(ESS))
            h = 0.05 * reference.std()
            density = np.mean(np.abs(reference - exact) < h) / (2 * h)
            error = math.sqrt(level * (1 - level)) / (density * math.sqrt(ess))
            assert abs(np.quantile(post[name], level) - exact) < 4 * error, (name, level)


def test_sigma_integrated_out_gives_the_student_posterior():
    m, p = DAYS.size, 2
    beta, _ = exact_gaussian()
    nu = m - p
    s2 = np.sum((OBSERVED - X @ beta) ** 2) / nu
    scale = s2 * np.linalg.inv(X.T @ X)
    post = morvane.sample(line, (DAYS, OBSERVED), LINE_BOUNDS, method="adaptive", chains=6, draws=3000, seed=9)
    flat = post.draws.reshape(-1, 2)
    # each marginal is a Student t with nu degrees of freedom
    for i, name in enumerate(post.names):
        ref = st.t(nu, loc=beta[i], scale=math.sqrt(scale[i, i]))
        q = np.quantile(flat[:, i], [0.1, 0.5, 0.9])
        np.testing.assert_allclose(q, ref.ppf([0.1, 0.5, 0.9]), atol=5 * math.sqrt(scale[i, i] / post.ess[name]))


def test_sampled_sigma_is_recovered_and_not_passed_to_the_simulation():
    seen = set()

    def simulate(t0, t1, p):
        seen.update(p.get_names())
        return line(t0, t1, p)

    post = morvane.sample(
        simulate, (DAYS, OBSERVED), dict(LINE_BOUNDS, sigma=priors.HalfNormal(2.0)), draws=400, seed=2, warn=False
    )
    assert seen == {"a", "b"}
    assert post.names == ["a", "b", "sigma"]
    assert 0.1 < np.median(post["sigma"]) < 0.8


# ------------------------------------------------------------ determinism


def seird_problem():
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [760.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    days = np.arange(15.0)
    values = np.interp(days, times, np.asarray(states)[2::5])
    values *= 1.0 + 0.05 * np.random.default_rng(1).standard_normal(days.size)
    simulation = morvane.ModelSimulation(
        morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"], [None, "e0", 0.0, 0.0, 0.0], [2], population=763.0,
        method="run", minimum_stepsize=0.05,
    )
    bounds = {"beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "tau_i": (0.5, 6.0), "e0": (0.5, 10.0)}
    return simulation, (days, values), bounds


@pytest.mark.parametrize("method, chains, unconstrained", [("ensemble", 16, False), ("adaptive", 8, False),
                                                          ("adaptive", 8, True), ("slice", 8, False),
                                                          ("mixture", 8, False)])
def test_seeded_runs_are_identical_on_any_thread_count_and_an_executor(method, chains, unconstrained):
    simulation, data, bounds = seird_problem()
    # the mixture is fitted from 50 tuning steps on
    options = dict(method=method, chains=chains, draws=30, tune=60 if method == "mixture" else 30, seed=123,
                   warn=False, temperatures=[1.0, 3.0],
                   unconstrained=unconstrained)
    runs = [morvane.sample(simulation, data, bounds, threads=n, **options) for n in (1, 2, 4, 8)]
    with ThreadPoolExecutor(3) as pool:
        runs.append(morvane.sample(simulation, data, bounds, executor=pool, **options))
    for other in runs[1:]:
        np.testing.assert_array_equal(other.draws, runs[0].draws)
        np.testing.assert_array_equal(other.log_posterior, runs[0].log_posterior)
    assert not np.array_equal(morvane.sample(simulation, data, bounds, **dict(options, seed=124)).draws, runs[0].draws)


def test_unseeded_runs_record_their_seed():
    simulation, data, bounds = seird_problem()
    post = morvane.sample(simulation, data, bounds, draws=10, tune=5, warn=False)
    again = morvane.sample(simulation, data, bounds, draws=10, tune=5, seed=post.seed, warn=False)
    np.testing.assert_array_equal(post.draws, again.draws)


# --------------------------------------------------------------- warnings


def test_short_chains_warn_naming_the_parameter():
    simulation, data, bounds = seird_problem()
    with pytest.warns(morvane.FitWarning) as caught:
        morvane.sample(simulation, data, bounds, draws=20, tune=10, seed=1)
    texts = [str(w.message) for w in caught]
    assert any(t.startswith("bulk ESS of beta is") and "below 100 per chain (1600)" in t for t in texts)
    assert any(t.startswith("R-hat of ") for t in texts)


def test_failed_simulations_count_as_impossible_and_warn(capfd):
    def simulate(t0, t1, p):
        if p.to_dict()["b"] > 0.6:
            raise RuntimeError("diverged")
        return line(t0, t1, p)

    with pytest.warns(morvane.FitWarning) as caught:
        post = morvane.sample(simulate, (DAYS, OBSERVED), dict(LINE_BOUNDS, sigma=NOISE), draws=200, tune=100,
                              seed=4, method="adaptive")
    texts = [str(w.message) for w in caught]
    assert f"{post.failures} of {post.simulations} simulations failed; they counted as points of zero posterior " \
           f"density: RuntimeError: diverged ({post.failures} sets)" in texts
    assert post.failures > 0 and post.draws[:, :, 1].max() <= 0.6
    assert "diverged" not in capfd.readouterr().err  # counted, not printed per set


@pytest.mark.parametrize(
    "options, error",
    [
        ({"method": "gibbs"}, "method must be one of"),
        ({"chains": 3}, "an even number of at least twice the parameters"),
        ({"method": "slice", "chains": 2}, r"an even number of at least twice the parameters \(4\)"),
        ({"temperatures": [2.0, 3.0]}, "temperatures must begin with 1"),
        ({"temperatures": [1.0, 1.0]}, "temperatures must begin with 1 and increase"),
        ({"draws": 0}, "draws must be an int >= 1"),
        ({"seed": -1}, "seed must be an int"),
        ({"priors": {"c": priors.Normal(0, 1)}}, "priors names 'c'"),
        ({"unconstrained": "yes"}, "unconstrained must be True, False or None"),
    ],
)
def test_bad_options_are_value_errors(options, error):
    with pytest.raises(ValueError, match=error):
        morvane.sample(line, (DAYS, OBSERVED), LINE_BOUNDS, **options)


# ---------------------------------------------------------------- results


@pytest.fixture(scope="module")
def posterior():
    return morvane.sample(line, (DAYS, OBSERVED), dict(LINE_BOUNDS, sigma=NOISE), draws=500, seed=3, warn=False)


def test_summary_and_pickling(posterior):
    summary = posterior.summary()
    assert list(summary) == ["a", "b"]
    row = summary["a"]
    flat = posterior["a"].ravel()
    assert row["mean"] == pytest.approx(flat.mean()) and row["97.5%"] == pytest.approx(np.quantile(flat, 0.975))
    assert str(summary).splitlines()[0].split() == ["mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk",
                                                    "ess_tail"]
    again = pickle.loads(pickle.dumps(posterior))
    np.testing.assert_array_equal(again.draws, posterior.draws)
    assert again.rhat == posterior.rhat and again.seed == posterior.seed


def test_data_frame(posterior):
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    frame = posterior.to_dataframe()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["chain", "draw", "a", "b", "log_posterior"]
    assert len(frame) == posterior.chains * 500


def test_arviz(posterior):
    pytest.importorskip("arviz", exc_type=ImportError)
    data = posterior.to_arviz()
    assert data.posterior["a"].shape == (posterior.chains, 500)


def test_plots(posterior):
    with warnings.catch_warnings():  # matplotlib's own parser deprecations on import
        warnings.simplefilter("ignore", DeprecationWarning)
        matplotlib = pytest.importorskip("matplotlib")
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

    assert np.shape(posterior.plot_trace()) == (2, 2)
    assert np.shape(posterior.plot_pairs()) == (2, 2)
    plt.close("all")


def test_poisson_counts_give_the_conjugate_gamma_posterior():
    counts = np.random.default_rng(8).poisson(6.0, size=10).astype(float)

    def constant(t0, t1, p):
        return list(DAYS[:10]), [p.to_dict()["lam"]] * 10

    post = morvane.sample(constant, (DAYS[:10], counts), {"lam": priors.Gamma(2.0, 0.5)}, likelihood="poisson",
                          method="adaptive", chains=4, draws=3000, seed=6)
    exact = st.gamma(2.0 + counts.sum(), scale=1.0 / (0.5 + counts.size))
    levels = [0.05, 0.5, 0.95]
    np.testing.assert_allclose(np.quantile(post["lam"], levels), exact.ppf(levels),
                               atol=4 * exact.std() / math.sqrt(post.ess["lam"]))


def test_fit_result_sample_starts_from_the_optimum_and_repeats_with_its_seed():
    simulation, data, bounds = seird_problem()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", morvane.FitWarning)
        result = morvane.fit(simulation, data, bounds, seed=1)
    post = result.sample(method="adaptive", chains=4, draws=40, tune=0, seed=3, warn=False)
    assert post.names == result.names
    errors = np.array([result.errors[n] for n in result.names])
    centre = np.array([result.values[n] for n in result.names])
    assert np.all(np.abs(post.draws[:, 0, :] - centre) < 6 * errors)
    low, high = np.array([result.bounds[n] for n in result.names]).T
    assert np.all((post.draws >= low) & (post.draws <= high))
    again = result.sample(method="adaptive", chains=4, draws=40, tune=0, seed=3, warn=False)
    np.testing.assert_array_equal(again.draws, post.draws)


def test_a_name_the_model_never_reads_is_a_value_error():
    simulation, data, bounds = seird_problem()
    with pytest.raises(ValueError, match="the simulation never reads 'gamma'"):
        morvane.sample(simulation, data, dict(bounds, gamma=(0.0, 1.0)))
    # sigma belongs to the gaussian likelihood, not to the model
    post = morvane.sample(simulation, data, dict(bounds, sigma=priors.HalfNormal(20.0)), draws=10, tune=0, seed=1,
                          warn=False, chains=10)
    assert post.names[-1] == "sigma"
