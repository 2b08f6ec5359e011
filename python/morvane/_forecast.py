"""Forecasts of a fit: parameter sets drawn from its uncertainty, simulated natively as one batch
(EpidemicsEvaluation.simulate_batch), with the likelihood's observation noise, summarised as bands and scored
against what was observed later."""
import math

import numpy as np

DEFAULT_LEVELS = (0.5, 0.9, 0.95)
# Rounds of redraws for the multivariate normal truncated to the bounds, before the rest is clipped.
TRUNCATION_ROUNDS = 100


class Forecast:
    """times; samples (samples x times x series); levels; median (times x series); lower(level) and
    upper(level), the central band of level from the samples' quantiles; score(times, observed); plot()."""

    def __init__(self, times, samples, levels=DEFAULT_LEVELS, method=None, noise=None):
        """From the simulated samples (made by FitResult.predict()); a set with a NaN anywhere (its simulation
        failed) is left out of every summary and counted in failed."""
        self.times = np.asarray(times, float)
        self.samples = np.asarray(samples, float)
        if self.samples.ndim != 3 or self.samples.shape[1] != self.times.size:
            raise ValueError("samples must be an array samples x times x series with one entry per time")
        self.levels = tuple(float(level) for level in levels)
        for level in self.levels:
            _check_level(level)
        self.method, self.noise = method, noise
        finite = np.isfinite(self.samples).all(axis=(1, 2))
        self.failed = int(self.samples.shape[0] - finite.sum())  # sets whose simulation failed
        self._kept = self.samples[finite]
        self.median = self.quantile(0.5)

    def quantile(self, q):
        """The q quantile of the samples at every time and series (times x series)."""
        if self._kept.shape[0] == 0:
            return np.full(self.samples.shape[1:], np.nan)
        return np.quantile(self._kept, q, axis=0)

    def lower(self, level):
        """The lower end of the central band of level (times x series)."""
        return self.quantile((1.0 - _check_level(level)) / 2.0)

    def upper(self, level):
        """The upper end of the central band of level (times x series)."""
        return self.quantile((1.0 + _check_level(level)) / 2.0)

    def score(self, times, observed):
        """Scores against observed values at times (each one of the forecast's times; observed with a row per
        time, a column per series, or 1-D for one series; NaN values are left out), averaged over every observed
        value: coverage (level -> the share inside the band of level), wis (the weighted interval score over
        the forecast's levels and its median: (|y - median| / 2 + sum of alpha / 2 x interval score of level
        1 - alpha) / (K + 1/2)), crps (of the samples' empirical distribution), mae (of the median), n."""
        rows = self._rows_of(times)
        y = np.asarray(observed, float)
        if y.ndim == 1:
            y = y[:, None]
        if y.shape != (rows.size, self.samples.shape[2]):
            raise ValueError("observed must hold %d rows of %d series, got shape %s" % (
                rows.size, self.samples.shape[2], np.shape(observed)))
        seen = np.isfinite(y)
        quantiles = {level: (self.lower(level)[rows], self.upper(level)[rows]) for level in self.levels}
        median = self.median[rows]
        coverage = {level: float(np.mean(((lo <= y) & (y <= hi))[seen])) for level, (lo, hi) in quantiles.items()}
        wis = weighted_interval_score(y, median, [(1.0 - level, *quantiles[level]) for level in self.levels])
        samples = self._kept[:, rows, :]
        crps = np.array([[crps_from_samples(samples[:, i, k], y[i, k]) if seen[i, k] else np.nan
                          for k in range(y.shape[1])] for i in range(y.shape[0])])
        return {"coverage": coverage, "wis": float(np.mean(wis[seen])), "crps": float(np.mean(crps[seen])),
                "mae": float(np.mean(np.abs(median - y)[seen])), "n": int(seen.sum())}

    def _rows_of(self, times):
        rows = []
        for t in np.atleast_1d(np.asarray(times, float)):
            match = np.flatnonzero(np.isclose(self.times, t, rtol=0.0, atol=1e-9 * max(1.0, abs(t))))
            if match.size == 0:
                raise ValueError("time %g is not among the forecast's times" % (t,))
            rows.append(match[0])
        return np.array(rows, int)

    def plot(self, ax=None, series=0, observed=None, levels=None):
        """The median and the bands of levels (default all) of one series, with observed (times, values) as
        points (matplotlib)."""
        import matplotlib.pyplot as plt

        ax = ax if ax is not None else plt.gca()
        for level in sorted(levels or self.levels, reverse=True):
            ax.fill_between(self.times, self.lower(level)[:, series], self.upper(level)[:, series], alpha=0.2,
                            color="C0", lw=0, label="%g %% prediction band" % (100 * level))
        ax.plot(self.times, self.median[:, series], color="C0", label="median forecast")
        if observed is not None:
            ax.plot(np.asarray(observed[0]), np.asarray(observed[1]), "k.", label="observed")
        ax.legend()
        return ax

    def __repr__(self):
        """The shape of the samples and the levels."""
        return "Forecast(%d samples x %d times x %d series, levels %s)" % (self.samples.shape + (self.levels,))


def _check_level(level):
    if not 0.0 < level < 1.0:
        raise ValueError("level must lie between 0 and 1, got %r" % (level,))
    return level


def weighted_interval_score(y, median, intervals):
    """Per value: (|y - m| / 2 + sum_k alpha_k / 2 x IS_alpha_k) / (K + 1/2), with the interval score
    IS_alpha = (u - l) + 2 / alpha (l - y) [y < l] + 2 / alpha (y - u) [y > u]; intervals as (alpha, l, u)."""
    y, median = np.asarray(y, float), np.asarray(median, float)
    total = 0.5 * np.abs(y - median)
    for alpha, low, high in intervals:
        score = (high - low) + 2.0 / alpha * (low - y) * (y < low) + 2.0 / alpha * (y - high) * (y > high)
        total = total + alpha / 2.0 * score
    return total / (len(intervals) + 0.5)


def crps_from_samples(samples, y):
    """The CRPS of the samples' empirical distribution at y: E|X - y| - E|X - X'| / 2, the second term from the
    sorted samples as 2 / n^2 sum_i (2 i - n - 1) x_(i)."""
    x = np.sort(np.asarray(samples, float))
    n = x.size
    spread = 2.0 / (n * n) * np.dot(2.0 * np.arange(1, n + 1) - n - 1.0, x)
    return float(np.mean(np.abs(x - y)) - 0.5 * spread)


def _estimated(result):
    names = list(result.names)
    return names, np.array([result.values[n] for n in names], float), np.array([result.bounds[n] for n in names])


def draws_from_covariance(result, samples, rng):
    """The multivariate normal of the fit's covariance truncated to the bounds (redrawn, then clipped); a
    parameter without a variance (NaN) stays at its estimate."""
    names, x_hat, bounds = _estimated(result)
    covariance = np.array(result.covariance, float).reshape(len(names), len(names))
    diagonal = np.diag(covariance)
    known = np.isfinite(diagonal) & (diagonal > 0)
    sub = np.nan_to_num(covariance[np.ix_(known, known)], nan=0.0, posinf=0.0, neginf=0.0)
    values, vectors = np.linalg.eigh((sub + sub.T) / 2.0)
    root = vectors * np.sqrt(np.clip(values, 0.0, None))
    out = np.empty((0, len(names)))
    for _ in range(TRUNCATION_ROUNDS):
        batch = np.tile(x_hat, (samples, 1))
        batch[:, known] += rng.standard_normal((samples, int(known.sum()))) @ root.T
        inside = ((batch >= bounds[:, 0]) & (batch <= bounds[:, 1])).all(axis=1)
        out = np.vstack([out, batch[inside]])
        if out.shape[0] >= samples:
            return out[:samples]
    return np.vstack([out, np.clip(batch, bounds[:, 0], bounds[:, 1])])[:samples]


def draws_from_profiles(result, samples, rng, found=None):
    """Parameter sets along the profiles: sample i follows the profile of parameter i mod p, at a value whose
    profile interval of a uniformly drawn level ends there (on a side drawn with it), the other parameters at
    their refined values there. The central level band of each parameter's draws is then its level profile
    interval."""
    from . import _profile

    names, x_hat, _ = _estimated(result)
    found = found if found is not None else _profile.profiles(result)
    u = rng.random(samples)
    out = np.tile(x_hat, (samples, 1))
    for j, name in enumerate(names):
        rows = np.arange(j, samples, len(names))
        out[rows] = _points_at_levels(found[name], np.abs(2.0 * u[rows] - 1.0), u[rows] > 0.5)
    return out


def _points_at_levels(profile, levels, upper):
    """Per level, the profile's point (all parameters) on the upper or the lower side where the level
    interval ends, interpolated; the side's last point where the profile never gets that far."""
    from ._profile import confidence

    ok = np.isfinite(profile.deviance)
    deviance, points = profile.deviance[ok], profile.parameters[ok]
    centre = int(np.argmin(deviance))
    out = np.empty((levels.size, points.shape[1]))
    for side, order in ((True, np.arange(centre, deviance.size)), (False, np.arange(centre, -1, -1))):
        chosen = upper == side
        reached = np.maximum.accumulate([confidence(deviance[i], profile.likelihood, profile.n_observations,
                                                    profile.n_parameters) for i in order])
        reached[0] = 0.0
        # Walking outward, the level an end stands for only grows: flat stretches keep their first point.
        keep = np.concatenate([[True], np.diff(reached) > 0])
        for k in range(points.shape[1]):
            out[chosen, k] = np.interp(levels[chosen], reached[keep], points[order[keep], k])
    return out


def draws_from_posterior(result, samples, rng, posterior):
    """Rows of the posterior's draws (chains x draws x parameters, in posterior.names), without replacement
    when there are enough; a fit parameter the posterior lacks stays at its estimate."""
    names, x_hat, _ = _estimated(result)
    draws = np.asarray(posterior.draws, float)
    flat = draws.reshape(-1, draws.shape[-1])
    chosen = flat[rng.choice(flat.shape[0], size=samples, replace=flat.shape[0] < samples)]
    out = np.tile(x_hat, (samples, 1))
    columns = list(posterior.names)
    for j, name in enumerate(names):
        if name in columns:
            out[:, j] = chosen[:, columns.index(name)]
    return out


def add_noise(result, names, sets, series, rng):
    """The likelihood's observation noise around the simulated means: gaussian with s^2 = SSE / (m - p),
    Poisson, or negative binomial of variance mu + mu^2 / k (k the dispersion, a number or an estimated
    parameter's drawn value)."""
    likelihood = getattr(result, "likelihood", "gaussian") or "gaussian"
    if likelihood == "gaussian":
        m, p = result.n_observations, len(names)
        sigma = math.sqrt(result.objective / (m - p)) if m > p else float("nan")
        return series + rng.normal(0.0, 1.0, series.shape) * sigma
    mean = np.clip(np.nan_to_num(series, nan=0.0), 0.0, None)
    if likelihood == "poisson":
        noisy = rng.poisson(mean).astype(float)
    elif likelihood == "negative_binomial":
        k = _dispersion(result, names, sets)[:, None, None]
        noisy = rng.negative_binomial(np.broadcast_to(k, mean.shape), k / (k + mean + 1e-300)).astype(float)
        noisy = np.where(mean > 0, noisy, 0.0)
    else:
        raise ValueError("no observation noise is known for the likelihood %r" % (likelihood,))
    return np.where(np.isfinite(series), noisy, np.nan)


def _dispersion(result, names, sets):
    dispersion = getattr(result, "dispersion", None)
    if isinstance(dispersion, str):
        if dispersion in names:
            return sets[:, names.index(dispersion)]
        dispersion = dict(getattr(result, "fixed", None) or {})[dispersion]
    if dispersion is None:
        raise ValueError("the negative binomial noise needs the fit's dispersion")
    return np.full(sets.shape[0], float(dispersion))


MAX_SAMPLES = 10**6


def predict(result, times, samples=1000, levels=DEFAULT_LEVELS, method="covariance", noise=True, seed=None,
            posterior=None, profiles=None):
    """A Forecast at times: samples parameter sets drawn by method ("covariance": the multivariate normal of
    the covariance truncated to the bounds; "profile": along the profiles, see draws_from_profiles;
    "posterior": rows of posterior.draws), simulated natively in one batch; with noise the likelihood's
    observation noise is added. seed pins every draw."""
    if isinstance(samples, bool) or not isinstance(samples, (int, np.integer)):
        raise TypeError("samples must be an int, got %s" % type(samples).__name__)
    if samples < 1:
        raise ValueError("samples must be at least 1, got %r" % (samples,))
    if samples > MAX_SAMPLES:  # each is a simulation kept whole: more is a typo that would exhaust memory
        raise ValueError("samples must be at most %d, got %r" % (MAX_SAMPLES, samples))
    rng = np.random.default_rng(seed)
    if method == "covariance":
        sets = draws_from_covariance(result, samples, rng)
    elif method == "profile":
        sets = draws_from_profiles(result, samples, rng, profiles)
    elif method == "posterior":
        if posterior is None:
            raise ValueError("method \"posterior\" needs posterior=, a Posterior of this fit's parameters")
        sets = draws_from_posterior(result, samples, rng, posterior)
    else:
        raise ValueError("method must be \"covariance\", \"profile\" or \"posterior\", got %r" % (method,))
    names = list(result.names)
    times = np.atleast_1d(np.asarray(times, float))
    # The fit's evaluation passes its fixed values on itself.
    series = np.asarray(result._evaluation.simulate_batch(names, sets, times.tolist()))
    if noise:
        series = add_noise(result, names, sets, series, rng)
    return Forecast(times, series, levels, method=method, noise=bool(noise))


Forecast.__module__ = "morvane"  # it answers to the package, where it is exported
