"""FitResult: what morvane.fit found, with the verdict on whether to trust it."""
import math
import pickle

import numpy as np

from . import _morvane

# The report's threshold for naming a correlation.
REPORTED_CORRELATION = 0.9


def parameter_set(values, bounds):
    """An EVar64Manager holding every name of values (bounds as given, a fixed value its own bounds)."""
    E = _morvane.EFloat64
    names = list(values)
    params = []
    for name in names:
        low, high = bounds.get(name, (values[name], values[name]))
        params.append(_morvane.EVar64(E(float(values[name])), E(float(low)), E(float(high))))
    return _morvane.EVar64Manager(params, names)


class FitResult:
    """The result of morvane.fit: estimates, their uncertainty, and the verdict (converged, at_bound,
    unidentifiable, warnings). report() prints it; intervals(), simulate() and plot() use it."""

    def __init__(self, **fields):
        """Made by morvane.fit; the fields given replace the empty defaults."""
        self.names = []  # the estimated parameters, in order
        self.values = {}
        self.errors = {}
        self.covariance = np.zeros((0, 0))
        self.correlation = np.zeros((0, 0))
        self.bounds = {}  # name -> (low, high)
        self.fixed = {}  # name -> number
        self.likelihood = "gaussian"
        self.dispersion = None
        self.objective = math.nan
        self.log_likelihood = math.nan
        self.aic = math.nan
        self.n_observations = 0
        self.history = np.zeros(0)
        self.converged = False
        self.at_bound = []
        self.unidentifiable = []
        self.warnings = []
        self.diagnostics = {}
        self.failures = {}  # message -> count of parameter sets that failed with it
        self.data_times = np.zeros(0)
        self.data_values = np.zeros((0, 0))
        self.simulation = None  # what the caller passed
        self._simulate = None  # the simulation as the evaluation calls it (fixed values included)
        self._evaluation_cache = None
        self._evaluation_settings = {}
        for key, value in fields.items():
            setattr(self, key, value)

    # --- the evaluation behind the fit -------------------------------------------------------------------

    @property
    def _evaluation(self):
        """An EpidemicsEvaluation on the fit's data and simulation, configured as the fit's was."""
        if self._evaluation_cache is None:
            from ._fit import make_evaluation

            if self._simulate is None:
                raise RuntimeError("this FitResult was unpickled without its simulation, which did not pickle")
            self._evaluation_cache = make_evaluation(self.data_times, self.data_values, self._simulate,
                                                     **self._evaluation_settings)
        return self._evaluation_cache

    # --- uncertainty -------------------------------------------------------------------------------------

    def intervals(self, level=0.95, method="wald"):
        """name -> (low, high) at the given level. method "wald": value ± z·error, NaN where the error is;
        "profile": where every estimated parameter's profile deviance crosses its threshold (a ProfileInterval,
        an open end being the bound, flagged), see profile()."""
        if method == "profile":
            from ._profile import intervals

            return intervals(self, level, "profile")
        if method != "wald":
            raise ValueError("method must be \"wald\" or \"profile\", got %r" % (method,))
        return self._wald_intervals(level)

    def profile(self, name, points=41, span=None):
        """The profile likelihood of one estimated parameter (a Profile: values, objective, deviance,
        interval(level), plot()); span (low, high) or a half-width, None to choose it from the standard error
        and widen it until the deviance crosses its 99 % threshold or the bound is reached."""
        from ._profile import profiles

        return profiles(self, [name], points, span)[name]

    def profiles(self, names=None, points=41, span=None):
        """name -> Profile for names (every estimated parameter by default), all computed in one native call
        whose batches hold the points of every profile."""
        from ._profile import profiles

        return profiles(self, names, points, span)

    def identifiability(self, level=0.95):
        """Per parameter "identifiable", "practically unidentifiable" or "structurally unidentifiable" from its
        profile, with the pairs whose |correlation| exceeds 0.99 (an Identifiability)."""
        from ._profile import identifiability

        return identifiability(self, level)

    def predict(self, times, samples=1000, levels=(0.5, 0.9, 0.95), method="covariance", noise=True, seed=None,
                posterior=None):
        """A Forecast at times: parameter sets drawn by method ("covariance", "profile", or "posterior" with
        posterior=, a Posterior of this fit's parameters), simulated natively in batches, with the likelihood's
        observation noise when noise is true."""
        from ._forecast import predict

        return predict(self, times, samples, levels, method, noise, seed, posterior)

    def sample(self, draws=2000, chains=None, method="ensemble", priors=None, tune=1000, thin=1, temperatures=None,
               seed=None, warn=True, unconstrained=None):
        """A Posterior of the fit's parameters: chains start from the optimum spread by the covariance, inside the
        bounds; "ensemble" (the stretch move, chains = walkers) or "adaptive" (adaptive Metropolis), tempered
        with temperatures=[1, ...]; priors name -> morvane.priors distribution (default uniform over the
        bounds). Every step is one batch on the fit's threads or executor. unconstrained=True moves the chains
        in log / log-odds coordinates of the bounds (default: so for "mixture", the parameters themselves for
        the other methods)."""
        from ._sampling import sample_fit

        return sample_fit(self, draws=draws, chains=chains, method=method, priors=priors, tune=tune, thin=thin,
                          temperatures=temperatures, seed=seed, warn=warn, unconstrained=unconstrained)

    def _wald_intervals(self, level):
        if not 0.0 < level < 1.0:
            raise ValueError("level must lie between 0 and 1, got %r" % (level,))
        z = float(_morvane._normal_quantile(0.5 + level / 2.0))
        return {n: (self.values[n] - z * self.errors[n], self.values[n] + z * self.errors[n]) for n in self.names}

    # --- the fitted series -------------------------------------------------------------------------------

    def _all_values(self):
        values = dict(self.values)
        values.update(self.fixed)
        return values

    def simulate(self, times=None):
        """The fitted series at times (default: the observed times): an array with a row per time and a column
        per observed series."""
        times = self.data_times if times is None else np.asarray(times, dtype=float)
        if self._simulate is None:
            raise RuntimeError("this FitResult was unpickled without its simulation, which did not pickle")
        t0 = float(self.data_times[0])
        t1 = float(max(np.max(times), self.data_times[-1]))
        t, v = self._simulate(t0, t1, parameter_set(self.values, self.bounds))
        t = np.array([float(x) for x in t])
        v = np.array([float(x) for x in v])
        series = v.reshape(len(t), -1)
        return np.column_stack([np.interp(times, t, series[:, c]) for c in range(series.shape[1])])

    # --- what a reader sees ------------------------------------------------------------------------------

    def _flag(self, name):
        if name in self.at_bound:
            return "at bound"
        if name in self.unidentifiable:
            return "unidentifiable"
        return ""

    def _rows(self):
        """Per parameter: name, value, error, relative error, low, high, flag."""
        rows = []
        for name in self.names:
            value, error = self.values[name], self.errors[name]
            relative = abs(error / value) if value != 0 and not math.isnan(error) else math.nan
            low, high = self.bounds[name]
            rows.append((name, value, error, relative, low, high, self._flag(name)))
        return rows

    def _correlated(self):
        pairs = []
        for i, a in enumerate(self.names):
            for j in range(i + 1, len(self.names)):
                c = self.correlation[i, j]
                if abs(c) > REPORTED_CORRELATION:
                    pairs.append((a, self.names[j], c))
        return pairs

    def _headline(self):
        kind = "sum of squares" if self.likelihood == "gaussian" else "negative log-likelihood"
        return [
            "Fit of %d parameter%s to %d observations (%s likelihood)" % (
                len(self.names), "" if len(self.names) == 1 else "s", self.n_observations, self.likelihood),
            "objective (%s): %.6g   log-likelihood: %.6g   AIC: %.6g" % (
                kind, self.objective, self.log_likelihood, self.aic),
            "converged: %s" % ("yes" if self.converged else "no") + self._restart_text(),
        ]

    def _restart_text(self):
        errors = [e for e in self.diagnostics.get("restart_errors", []) if not math.isnan(e)]
        if len(errors) < 2:
            return ""
        best = min(errors)
        reached = sum(e <= best * (1 + 1e-6) for e in errors)
        return "   restarts: %d, %d reached the best" % (len(self.diagnostics["restart_errors"]), reached)

    def report(self):
        """The fit report as plain text: the objective, the observation count, each parameter with value,
        standard error, relative error, bounds and a flag, the correlations above 0.9, the warnings."""
        lines = self._headline()
        lines.append("")
        lines.append("%-20s %12s %12s %9s %12s %12s  %s" % (
            "parameter", "value", "std. error", "rel. err", "low", "high", "flag"))
        for name, value, error, relative, low, high, flag in self._rows():
            rel = "%8.2f%%" % (100 * relative) if not math.isnan(relative) else "%9s" % "nan"
            lines.append(("%-20s %12.6g %12.4g %s %12.6g %12.6g  %s" % (
                name, value, error, rel, low, high, flag)).rstrip())
        for name, value in self.fixed.items():
            lines.append("%-20s %12.6g %12s %9s %12s %12s  fixed" % (name, value, "", "", "", ""))
        pairs = self._correlated()
        if pairs:
            lines.append("")
            lines.append("correlations above %g:" % REPORTED_CORRELATION)
            lines.extend("  %s ~ %s: %+.4f" % pair for pair in pairs)
        notes = list(self.warnings) + ["%d parameter sets failed: %s" % (n, m) for m, n in self.failures.items()]
        if notes:
            lines.append("")
            lines.append("warnings:")
            lines.extend("  " + w for w in notes)
        return "\n".join(lines)

    def __repr__(self):
        """A short summary: each estimate with its standard error, the objective, the verdict."""
        parts = ", ".join("%s=%.4g±%.2g" % (n, self.values[n], self.errors[n]) for n in self.names)
        return "FitResult(%s; objective=%.6g, converged=%s, warnings=%d)" % (
            parts, self.objective, self.converged, len(self.warnings))

    def _repr_html_(self):
        import html

        head = "".join("<p>%s</p>" % html.escape(line) for line in self._headline())
        cells = ["<tr><th>parameter</th><th>value</th><th>std. error</th><th>rel. error</th><th>low</th>"
                 "<th>high</th><th>flag</th></tr>"]
        for name, value, error, relative, low, high, flag in self._rows():
            cells.append("<tr><td>%s</td><td>%.6g</td><td>%.4g</td><td>%.2f %%</td><td>%.6g</td><td>%.6g</td>"
                         "<td>%s</td></tr>" % (html.escape(name), value, error, 100 * relative, low, high, flag))
        for name, value in self.fixed.items():
            cells.append("<tr><td>%s</td><td>%.6g</td><td></td><td></td><td></td><td></td><td>fixed</td></tr>"
                         % (html.escape(name), value))
        notes = "".join("<li>%s</li>" % html.escape(w) for w in self.warnings)
        return head + "<table>%s</table>" % "".join(cells) + ("<ul>%s</ul>" % notes if notes else "")

    def plot(self, ax=None):
        """The observed data (points) and the fitted series (lines) on a matplotlib axes; returns the axes.
        Needs the plot extra (pip install morvane[plot])."""
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError("FitResult.plot needs matplotlib: pip install morvane[plot]") from None
        if ax is None:
            ax = plt.figure().add_subplot()
        fine = np.linspace(self.data_times[0], self.data_times[-1], 200)
        fitted = self.simulate(fine)
        for c in range(self.data_values.shape[1]):
            points = ax.plot(self.data_times, self.data_values[:, c], "o", ms=3, label="observed %d" % c)
            ax.plot(fine, fitted[:, c], "-", color=points[0].get_color(), label="fit %d" % c)
        ax.set_xlabel("time (days)")
        ax.set_ylabel("observed value")
        ax.legend()
        return ax

    # --- pickling ----------------------------------------------------------------------------------------

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_evaluation_cache"] = None  # made anew from the data and the simulation
        for key in ("simulation", "_simulate"):
            try:
                pickle.dumps(state[key])
            except Exception:  # a lambda or a closure: the numbers still travel
                state[key] = None
        state["_evaluation_settings"] = {k: v for k, v in self._evaluation_settings.items() if k != "executor"}
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)


FitResult.__module__ = "morvane"
