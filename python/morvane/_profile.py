"""Profile likelihoods of a fit, the intervals they give, and what they say about identifiability.

The points of all profiles of one call are refined natively, as batches of the fit's evaluation
(EpidemicsEvaluation.refine_profiles): each point holds its parameter at a value and refines the others,
warm-started from the point before it, the points of every profile advancing in lockstep.
"""
import math
import statistics
import warnings

import numpy as np

from ._warnings import FitWarning

# The forms of the threshold that the deviance is compared with.
CHI2 = "chi2"
SMALL_SAMPLE = "small-sample"
# The deviance of a flat profile stays below this over its whole span.
FLAT = 1e-6
# A profile point this much below the fit's optimum (on the deviance scale) is reported as an improvement.
IMPROVEMENT = 1e-3
# Levels of the profile ends that the automatic span widens to.
SPAN_LEVEL = 0.99
WIDENINGS = 8
# Each further point past a side's span steps this much farther than the one before: dense where a profile
# crosses soon after its span, quick to the bound where it is flat.
EXTENSION_GROWTH = 1.25
# The relative decrease of the objective at which a point's refinement stops: its deviance is then known to
# about m x 1e-9, far inside the flat limit.
ERROR_CHANGE = 1e-9


def _incomplete_beta(a, b, x):
    """The regularised incomplete beta function I_x(a, b), by its continued fraction (modified Lentz)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    if x > (a + 1.0) / (a + b + 2.0):
        return 1.0 - _incomplete_beta(b, a, 1.0 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x)) / a
    tiny = 1e-300
    f, c, d = 1.0, 1.0, 0.0
    for i in range(400):
        m = i // 2
        if i == 0:
            numerator = 1.0
        elif i % 2 == 0:
            numerator = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
        else:
            numerator = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
        d = 1.0 + numerator * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + numerator / (c if abs(c) > tiny else tiny)
        f *= c * d
        if abs(1.0 - c * d) < 1e-15:
            break
    return front * (f - 1.0)


def _f1_quantile(level, dof):
    """The level quantile of the F distribution with 1 and dof degrees of freedom (the square of Student's t)."""
    # P(F <= q) = 1 - I_{dof / (dof + q)}(dof / 2, 1 / 2), increasing in q: bisection on log q.
    def cdf(q):
        return 1.0 - _incomplete_beta(dof / 2.0, 0.5, dof / (dof + q))

    low, high = 1e-12, 1.0
    while cdf(high) < level:
        high *= 2.0
    for _ in range(200):
        mid = math.sqrt(low * high)
        low, high = (mid, high) if cdf(mid) < level else (low, mid)
    return math.sqrt(low * high)


def threshold(level, likelihood="gaussian", n_observations=None, n_parameters=None, form=None):
    """The deviance that a level profile interval ends at.

    form "chi2": the chi-square quantile with one degree of freedom. form "small-sample" (gaussian only):
    m log(1 + F(1, m - p) / (m - p)), exact for a linear model with unknown variance. None: "small-sample" for
    the gaussian likelihood (it covers better, see the README's "Intervals and forecasts"), "chi2" otherwise.
    """
    if not 0.0 < level < 1.0:
        raise ValueError("level must lie between 0 and 1, got %r" % (level,))
    if form is None:
        form = SMALL_SAMPLE if likelihood == "gaussian" else CHI2
    z = statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)
    if form == CHI2:
        return z * z
    if form != SMALL_SAMPLE:
        raise ValueError("form must be %r or %r, got %r" % (CHI2, SMALL_SAMPLE, form))
    if likelihood != "gaussian":
        raise ValueError("the small-sample form is for the gaussian likelihood only")
    m, p = n_observations, n_parameters
    if m is None or p is None or m - p < 1:
        return z * z
    return m * math.log1p(_f1_quantile(level, m - p) / (m - p))


def confidence(deviance, likelihood="gaussian", n_observations=None, n_parameters=None, form=None):
    """The inverse of threshold(): the level whose interval ends where the deviance is deviance."""
    d = max(float(deviance), 0.0)
    if form is None:
        form = SMALL_SAMPLE if likelihood == "gaussian" else CHI2
    m, p = n_observations, n_parameters
    if form == CHI2 or m is None or p is None or m - p < 1:
        return 2.0 * statistics.NormalDist().cdf(math.sqrt(d)) - 1.0
    dof = m - p
    q = dof * math.expm1(d / m)
    return 1.0 - _incomplete_beta(dof / 2.0, 0.5, dof / (dof + q))


class ProfileInterval(tuple):
    """(low, high), with open_low / open_high set where the deviance does not cross inside the bounds (the
    end is then the bound)."""

    def __new__(cls, low, high, open_low=False, open_high=False):
        self = super().__new__(cls, (float(low), float(high)))
        self.low, self.high = self[0], self[1]
        self.open_low, self.open_high = bool(open_low), bool(open_high)
        return self

    def __repr__(self):
        """ProfileInterval(low, high, open_low=..., open_high=...)."""
        return "ProfileInterval(%r, %r, open_low=%r, open_high=%r)" % (self[0], self[1], self.open_low,
                                                                      self.open_high)

    def __reduce__(self):
        return (ProfileInterval, (self[0], self[1], self.open_low, self.open_high))


class Profile:
    """The profile likelihood of one parameter.

    values: the parameter's values (ascending); objective: the minimised objective with the parameter held at
    each; deviance: twice the rise of the negative log-likelihood over the smallest objective found (for the
    gaussian likelihood m log(SSE / SSE_min)); parameters: every parameter at each point (points x names);
    converged: whether each point's refinement ended on its criteria; improved: a point lies below the fit's
    optimum, whose parameter set is then better (a dict), else None.
    """

    def __init__(self, name, names, values, parameters, objective, converged, likelihood, n_observations,
                 estimate, bounds, reference, fit_objective):
        """Made by FitResult.profile(); reference is the smallest objective of the call."""
        self.name, self.names = name, list(names)
        self.values, self.parameters = np.asarray(values, float), np.asarray(parameters, float)
        self.objective, self.converged = np.asarray(objective, float), np.asarray(converged, bool)
        self.likelihood, self.n_observations = likelihood, int(n_observations)
        self.n_parameters = len(self.names)
        self.estimate, self.bounds = float(estimate), (float(bounds[0]), float(bounds[1]))
        self.deviance = _deviance(self.objective, reference, likelihood, self.n_observations)
        fit_deviance = _deviance(np.array([fit_objective]), np.nanmin(self.objective), likelihood,
                                 self.n_observations)[0]
        best = int(np.nanargmin(self.objective)) if np.isfinite(self.objective).any() else None
        self.improved = bool(best is not None and fit_deviance > IMPROVEMENT)
        self.better = dict(zip(self.names, self.parameters[best].tolist())) if self.improved else None

    def threshold(self, level=0.95, form=None):
        """The deviance that the level interval ends at (see morvane._profile.threshold)."""
        return threshold(level, self.likelihood, self.n_observations, self.n_parameters, form)

    def interval(self, level=0.95, form=None):
        """Where the deviance crosses the level threshold on either side of its minimum, interpolated linearly;
        an end that does not cross inside the bounds is the bound, flagged open. form: see threshold()."""
        return _crossings(self.values, self.deviance, self.threshold(level, form), self.bounds)

    def plot(self, ax=None, levels=(0.95,)):
        """The deviance against the parameter's value with the thresholds of levels (matplotlib)."""
        import matplotlib.pyplot as plt

        ax = ax if ax is not None else plt.gca()
        ax.plot(self.values, self.deviance, "o-", ms=3, label="profile")
        for level in levels:
            ax.axhline(self.threshold(level), ls="--", lw=0.8, color="grey",
                       label="%g %% threshold" % (100 * level))
        ax.axvline(self.estimate, lw=0.8, color="black", label="estimate")
        ax.set_xlabel(self.name)
        ax.set_ylabel("deviance")
        ax.legend()
        return ax

    def __repr__(self):
        """The name, the point count and the 95 % interval."""
        low, high = self.interval()
        return "Profile(%r, %d points, 95 %% interval [%.6g, %.6g])" % (self.name, self.values.size, low, high)


def _deviance(objective, reference, likelihood, m):
    with np.errstate(divide="ignore", invalid="ignore"):
        if likelihood == "gaussian":
            return m * np.log(objective / reference)
        return 2.0 * (objective - reference)


def _crossings(values, deviance, level_threshold, bounds):
    ok = np.isfinite(deviance)
    x, d = values[ok], deviance[ok]
    if x.size == 0:
        return ProfileInterval(bounds[0], bounds[1], True, True)
    centre = int(np.argmin(d))

    def walk(indices):
        previous = centre
        for i in indices:
            if d[i] > level_threshold:
                w = (level_threshold - d[previous]) / (d[i] - d[previous])
                return x[previous] + w * (x[i] - x[previous]), False
            previous = i
        return None, True

    low, open_low = walk(range(centre - 1, -1, -1))
    high, open_high = walk(range(centre + 1, x.size))
    return ProfileInterval(bounds[0] if open_low else low, bounds[1] if open_high else high, open_low, open_high)


def _span_of(result, name, span):
    """The range a profile starts on: span as given ((low, high), or a half-width), else four standard errors
    either side (a quadratic profile crosses the 99 % chi-square threshold at 2.6), the whole range when the
    error is unknown or wider than it; always within the bounds."""
    low_bound, high_bound = result.bounds[name]
    x = result.values[name]
    if span is None:
        error = result.errors.get(name, float("nan"))
        width = 4.0 * error if np.isfinite(error) and error > 0 else math.inf
        if not width < high_bound - low_bound:
            return low_bound, high_bound
        low, high = x - width, x + width
    elif np.ndim(span) == 0:
        low, high = x - float(span), x + float(span)
    else:
        low, high = (float(v) for v in span)
    return max(low, low_bound), min(high, high_bound)


class _Side:
    """The values of one side of a profile, walked outward from the estimate."""

    def __init__(self, j, estimate, end, count, bound):
        self.j, self.estimate, self.bound = j, estimate, bound
        self.values = list(np.linspace(estimate, end, count + 1)[1:]) if end != estimate else []
        self.points, self.objective, self.converged = [], [], []

    def extend(self, count):
        """count more values beyond the last, out to twice the side's extent (at most to the bound)."""
        last = self.values[-1]
        end = last + (last - self.estimate)
        end = min(end, self.bound) if end > last else max(end, self.bound)
        if end == last:
            return []
        new = list(np.linspace(last, end, count + 1)[1:])
        self.values += new
        return new

    def spacing(self):
        """The step between the side's values, signed outward; 0 for a side without two values."""
        steps = np.diff([self.estimate] + self.values)
        steps = steps[steps != 0]
        return float(steps[-1]) if steps.size else 0.0

    def at_bound(self):
        return not self.values or self.values[-1] == self.bound


MAX_POINTS = 10_001


def profiles(result, names=None, points=41, span=None):
    """The profiles of names (all estimated parameters when None) as one native call: a dict name -> Profile.

    Each profile runs from the estimate to either end of its span, points in all (the estimate among them);
    with span None a side whose deviance has not reached the 99 % threshold before its end goes on, in the same
    native call, at its spacing growing by 1.25 a point, out to the bound (at most points more), and what is
    still short of it is widened in up to 8 further rounds. The refinement of each point is bounded (50 iterations).
    """
    estimated = list(result.names)
    names = estimated if names is None else [names] if isinstance(names, str) else list(names)
    for name in names:
        if name not in estimated:
            raise ValueError("%r is not an estimated parameter (estimated: %s)" % (name, ", ".join(estimated)))
    if isinstance(points, bool) or not isinstance(points, (int, np.integer)):
        raise TypeError("points must be an int, got %s" % type(points).__name__)
    if points < 3:
        raise ValueError("points must be at least 3, got %r" % (points,))
    if points > MAX_POINTS:  # each point is a refined estimation: more is a typo, and would never end
        raise ValueError("points must be at most %d, got %r" % (MAX_POINTS, points))
    x_hat = np.array([result.values[n] for n in estimated], float)
    lower = [result.bounds[n][0] for n in estimated]
    upper = [result.bounds[n][1] for n in estimated]
    per_side = (points - 1) // 2
    sides = {}
    for name in names:
        j = estimated.index(name)
        low, high = _span_of(result, name, span)
        # The estimate itself is the first point of the upper side.
        up = _Side(j, x_hat[j], high, points - 1 - per_side, upper[j])
        up.values.insert(0, x_hat[j])
        sides[name] = (_Side(j, x_hat[j], low, per_side, lower[j]), up)
    # With span None each side goes on natively, at its spacing and in the same lockstep, until its objective
    # passes the 99 % threshold of the fit's optimum (at most as many points again); the rounds below widen
    # what is still short of it.
    limit = threshold(SPAN_LEVEL, result.likelihood, result.n_observations, len(estimated))
    reference = float(result.objective)
    stop = reference * math.exp(limit / result.n_observations) if result.likelihood == "gaussian" \
        else reference + limit / 2.0
    extension = (lambda side: (side.spacing(), stop, points, EXTENSION_GROWTH)) if span is None \
        else (lambda side: (0.0, stop, 0, 1.0))

    def run(walks):
        chains = [(side.j, start, values) + extension(side) for side, values, start in walks]
        answers = result._evaluation.refine_profiles(estimated, lower, upper, chains,
                                                        error_change=ERROR_CHANGE) if chains else []
        for (side, _, _), answer in zip(walks, answers):
            side.values = side.values[:len(side.points)] + list(answer["x"][:, side.j])
            side.points += list(answer["x"])
            side.objective += list(answer["objective"])
            side.converged += list(answer["converged"])

    run([(side, side.values, x_hat) for pair in sides.values() for side in pair if side.values])
    reference = _reference(result, sides)
    for _ in range(WIDENINGS if span is None else 0):
        walks = []
        for name, pair in sides.items():
            for side in pair:
                crossed = bool(side.objective) and _deviance(np.array(side.objective), reference, result.likelihood,
                                                             result.n_observations).max() > limit
                if crossed or side.at_bound() or not side.points:
                    continue
                new = side.extend(max(per_side // 2, 5))
                if new:
                    walks.append((side, new, np.asarray(side.points[-1])))
                    side.values = side.values[:len(side.points)]  # run() appends what was walked
        if not walks:
            break
        run(walks)
        reference = _reference(result, sides)
    out = {}
    for name, (down, up) in sides.items():
        values = down.values[::-1] + up.values
        parameters = down.points[::-1] + up.points
        objective = down.objective[::-1] + up.objective
        converged = down.converged[::-1] + up.converged
        out[name] = Profile(name, estimated, values, np.array(parameters).reshape(len(values), len(estimated)),
                            objective, converged, result.likelihood, result.n_observations,
                            result.values[name], result.bounds[name], reference, result.objective)
    _warn_improved(out)
    return out


def _reference(result, sides):
    """The smallest objective known: the fit's, or a profile point's below it."""
    found = [v for pair in sides.values() for side in pair for v in side.objective if np.isfinite(v)]
    return min([float(result.objective)] + found)


def _warn_improved(found):
    improved = [p for p in found.values() if p.improved]
    if not improved:
        return
    best = min(improved, key=lambda p: np.nanmin(p.objective))
    warnings.warn("the profile of %s found a point below the fit's optimum (objective %.10g): %s" % (
        best.name, np.nanmin(best.objective), ", ".join("%s=%.6g" % kv for kv in best.better.items())),
        FitWarning, stacklevel=3)


def intervals(result, level=0.95, method="wald", form=None):
    """name -> (low, high) for every estimated parameter: "wald" estimate +- z SE, "profile" the profile
    intervals (ProfileInterval, open ends flagged)."""
    if method == "profile":
        return {name: p.interval(level, form) for name, p in profiles(result).items()}
    if method != "wald":
        raise ValueError("method must be \"wald\" or \"profile\", got %r" % (method,))
    z = statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)
    return {n: (result.values[n] - z * result.errors[n], result.values[n] + z * result.errors[n])
            for n in result.names}


class Identifiability:
    """status: name -> "identifiable", "practically unidentifiable" (the profile does not cross on one or both
    sides within the bounds) or "structurally unidentifiable" (flat: the deviance stays below 1e-6 over the
    span); pairs: (name, name, correlation) with |correlation| > 0.99; profiles and intervals behind them."""

    def __init__(self, status, pairs, found, found_intervals):
        """Made by FitResult.identifiability()."""
        self.status, self.pairs, self.profiles, self.intervals = status, pairs, found, found_intervals

    def __repr__(self):
        """One line per parameter and per correlated pair."""
        lines = ["%s: %s" % kv for kv in self.status.items()]
        lines += ["%s and %s correlate at %.4f" % pair for pair in self.pairs]
        return "Identifiability(\n  " + "\n  ".join(lines) + ")"


def identifiability(result, level=0.95):
    found = profiles(result)
    status, found_intervals = {}, {}
    for name, p in found.items():
        interval = found_intervals[name] = p.interval(level)
        if not np.nanmax(np.abs(p.deviance)) >= FLAT:
            status[name] = "structurally unidentifiable"
        elif interval.open_low or interval.open_high:
            status[name] = "practically unidentifiable"
        else:
            status[name] = "identifiable"
    return Identifiability(status, _correlated_pairs(result), found, found_intervals)


def _correlated_pairs(result, limit=0.99):
    covariance = np.asarray(getattr(result, "covariance", None), float)
    names = list(result.names)
    if covariance.shape != (len(names), len(names)):
        return []
    with np.errstate(invalid="ignore", divide="ignore"):
        sd = np.sqrt(np.diag(covariance))
        correlation = covariance / np.outer(sd, sd)
    return [(names[a], names[b], float(correlation[a, b])) for a in range(len(names)) for b in range(a + 1, len(names))
            if abs(correlation[a, b]) > limit]


for _cls in (Profile, ProfileInterval, Identifiability):
    _cls.__module__ = "morvane"  # they answer to the package, where they are exported
del _cls
