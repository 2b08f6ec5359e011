"""Posterior draws and their diagnostics.

R-hat and the effective sample sizes follow the rank-normalised split
definitions of Vehtari, Gelman, Simpson, Carpenter and Bürkner (2021):
chains are split in halves, draws are replaced by the normal scores of
their ranks, R-hat is the larger of the bulk and the folded (tail) value,
bulk ESS uses Geyer's initial monotone sequence on the rank-normalised
draws, tail ESS is the smaller ESS of the 5 % and 95 % quantile indicators.
"""
from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from ._normal import normal_quantile

__all__ = ["Posterior", "PosteriorSummary", "rhat", "ess_bulk", "ess_tail"]


# ---------------------------------------------------------------- diagnostics


def _split(x: np.ndarray) -> np.ndarray:
    """(chains, draws) -> (2 chains, draws // 2); an odd middle draw is dropped."""
    half = x.shape[1] // 2
    return np.concatenate([x[:, :half], x[:, x.shape[1] - half :]], axis=0)


def _rank_normalise(x: np.ndarray) -> np.ndarray:
    """Normal scores of the pooled ranks (ties averaged), Blom's offset 3/8."""
    flat = x.ravel()
    order = np.argsort(flat, kind="stable")
    ordered = flat[order]
    # A run of equal values from position `first` (0-based) of length `count`
    # shares the rank first + (count + 1) / 2.
    first = np.flatnonzero(np.concatenate(([True], ordered[1:] != ordered[:-1])))
    count = np.diff(np.append(first, flat.size))
    ranks = np.empty(flat.size)
    ranks[order] = np.repeat(first + (count + 1) / 2.0, count)
    return np.asarray(normal_quantile((ranks - 0.375) / (flat.size + 0.25))).reshape(x.shape)


def _plain_rhat(x: np.ndarray) -> float:
    n = x.shape[1]
    within = np.mean(np.var(x, axis=1, ddof=1))
    between = n * np.var(np.mean(x, axis=1), ddof=1)
    if within == 0.0:
        return float("nan")
    return float(np.sqrt(((n - 1) / n * within + between / n) / within))


def rhat(x: np.ndarray) -> float:
    """Rank-normalised split R-hat of one parameter's draws (chains, draws)."""
    x = np.asarray(x, dtype=float)
    if x.shape[1] < 8 or not np.all(np.isfinite(x)):
        return float("nan")
    split = _split(x)
    bulk = _plain_rhat(_rank_normalise(split))
    tail = _plain_rhat(_rank_normalise(np.abs(split - np.median(split))))
    return float(max(bulk, tail))


def _autocovariance(x: np.ndarray) -> np.ndarray:
    """Biased autocovariances (divided by n) of every row, by FFT."""
    n = x.shape[1]
    centred = x - x.mean(axis=1, keepdims=True)
    size = 1 << (2 * n - 1).bit_length()
    spectrum = np.fft.rfft(centred, size, axis=1)
    return np.fft.irfft(spectrum * np.conj(spectrum), size, axis=1)[:, :n] / n


def _ess(x: np.ndarray) -> float:
    """ESS of (chains, draws) from the combined autocorrelations, truncated
    where the sums of pairs turn negative and made monotone (Geyer)."""
    m, n = x.shape
    if n < 4:
        return float("nan")
    acov = _autocovariance(x)
    mean_var = np.mean(acov[:, 0]) * n / (n - 1)
    var_plus = mean_var * (n - 1) / n
    if m > 1:
        var_plus += np.var(np.mean(x, axis=1), ddof=1)
    if var_plus == 0.0:
        return float("nan")
    rho = 1.0 - (mean_var - np.mean(acov, axis=0)) / var_plus
    rho[0] = 1.0
    kept = np.zeros(n)
    kept[0], kept[1] = 1.0, rho[1]
    t = 1
    even, odd = 1.0, rho[1]
    while t < n - 3 and even + odd > 0.0:
        even, odd = rho[t + 1], rho[t + 2]
        if even + odd >= 0.0:
            kept[t + 1], kept[t + 2] = even, odd
        t += 2
    last = t - 2
    if even > 0.0:
        kept[last + 1] = even
    t = 1
    while t <= last - 2:
        if kept[t + 1] + kept[t + 2] > kept[t - 1] + kept[t]:
            kept[t + 1] = kept[t + 2] = (kept[t - 1] + kept[t]) / 2.0
        t += 2
    tau = -1.0 + 2.0 * np.sum(kept[: last + 1]) + kept[last + 1]
    tau = max(tau, 1.0 / np.log10(m * n))
    return float(m * n / tau)


def ess_bulk(x: np.ndarray) -> float:
    """Bulk effective sample size of one parameter's draws (chains, draws)."""
    x = np.asarray(x, dtype=float)
    if x.shape[1] < 8 or not np.all(np.isfinite(x)):
        return float("nan")
    return _ess(_rank_normalise(_split(x)))


def ess_tail(x: np.ndarray) -> float:
    """Tail effective sample size: the smaller ESS of the indicators of the
    5 % and 95 % quantiles."""
    x = np.asarray(x, dtype=float)
    if x.shape[1] < 8 or not np.all(np.isfinite(x)):
        return float("nan")
    split = _split(x)
    low, high = np.quantile(split, [0.05, 0.95])
    return float(min(_ess((split <= low).astype(float)), _ess((split <= high).astype(float))))


# ------------------------------------------------------------------ posterior


_COLUMNS = ("mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk", "ess_tail")


class PosteriorSummary(dict):  # type: ignore[type-arg]
    """name -> {"mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk",
    "ess_tail"}; prints as a table."""

    def __str__(self) -> str:
        width = max([9] + [len(n) for n in self])
        lines = [" " * width + "".join(f"{c:>11}" for c in _COLUMNS)]
        for name, row in self.items():
            cells = []
            for c in _COLUMNS:
                v = row[c]
                cells.append(f"{v:>11.0f}" if c.startswith("ess") else f"{v:>11.4g}")
            lines.append(f"{name:<{width}}" + "".join(cells))
        return "\n".join(lines)

    __repr__ = __str__


class Posterior:
    """Draws of a posterior sampler.

    ``draws`` is a numpy array (chains, draws, parameters) in ``names``
    order; ``log_posterior`` and ``log_likelihood`` are (chains, draws);
    ``acceptance`` holds each chain's acceptance rate over the kept steps.
    """

    def __init__(
        self,
        names: Sequence[str],
        draws: np.ndarray,
        log_posterior: np.ndarray,
        acceptance: np.ndarray,
        *,
        log_likelihood: Optional[np.ndarray] = None,
        method: str = "",
        seed: Optional[int] = None,
        temperatures: Sequence[float] = (1.0,),
        swap_acceptance: Optional[np.ndarray] = None,
        simulations: int = 0,
        failures: int = 0,
        fixed: Optional[Dict[str, float]] = None,
        failure_messages: Optional[Dict[str, int]] = None,
    ) -> None:
        """Made by the samplers; also from any draws (chains, draws, parameters), to diagnose them alike."""
        self.names: List[str] = list(names)
        self.draws = np.asarray(draws, dtype=float)
        if self.draws.ndim != 3 or self.draws.shape[2] != len(self.names):
            raise ValueError("Posterior: draws must be (chains, draws, parameters), one parameter per name")
        self.log_posterior = np.asarray(log_posterior, dtype=float)
        self.log_likelihood = None if log_likelihood is None else np.asarray(log_likelihood, dtype=float)
        self.acceptance = np.asarray(acceptance, dtype=float)
        self.method = method
        self.seed = seed
        self.temperatures = [float(t) for t in temperatures]
        self.swap_acceptance = np.asarray([] if swap_acceptance is None else swap_acceptance, dtype=float)
        self.simulations = int(simulations)
        self.failures = int(failures)
        self.fixed = dict(fixed or {})
        self.failure_messages = dict(failure_messages or {})  # message -> sets that failed with it
        self.chains = int(self.draws.shape[0])
        self._summary: Optional[PosteriorSummary] = None
        #: Rank-normalised split R-hat per parameter.
        self.rhat: Dict[str, float] = {n: row["rhat"] for n, row in self.summary().items()}
        #: Bulk effective sample size per parameter.
        self.ess: Dict[str, float] = {n: row["ess_bulk"] for n, row in self.summary().items()}

    def __getitem__(self, name: str) -> np.ndarray:
        """The draws of one parameter, (chains, draws)."""
        return self.draws[:, :, self.names.index(name)]

    def summary(self) -> PosteriorSummary:
        """Per parameter: mean, sd, the 2.5/50/97.5 % quantiles, R-hat, bulk and tail ESS."""
        if self._summary is None:
            rows = PosteriorSummary()
            for i, name in enumerate(self.names):
                x = self.draws[:, :, i]
                q = np.quantile(x, [0.025, 0.5, 0.975])
                rows[name] = {
                    "mean": float(np.mean(x)),
                    "sd": float(np.std(x, ddof=1)),
                    "2.5%": float(q[0]),
                    "50%": float(q[1]),
                    "97.5%": float(q[2]),
                    "rhat": rhat(x),
                    "ess_bulk": ess_bulk(x),
                    "ess_tail": ess_tail(x),
                }
            self._summary = rows
        return self._summary

    def diagnostics(self) -> List[str]:
        """The findings that make a posterior doubtful: R-hat above 1.01, bulk
        ESS below 100 per chain, failed simulations."""
        found = []
        for name, row in self.summary().items():
            if math.isnan(row["rhat"]) or math.isnan(row["ess_bulk"]):
                found.append(
                    f"R-hat and ESS of {name} cannot be told from {self.draws.shape[1]} draws per chain "
                    "(at least 8 finite ones are needed)"
                )
                continue
            if not row["rhat"] <= 1.01:
                found.append(
                    f"R-hat of {name} is {row['rhat']:.3f} (above 1.01): the chains disagree; "
                    "sample longer (tune, draws) or check the start"
                )
            if not row["ess_bulk"] >= 100 * self.chains:
                found.append(
                    f"bulk ESS of {name} is {row['ess_bulk']:.0f}, below 100 per chain "
                    f"({100 * self.chains}): draw more or thin less"
                )
        if self.failures:
            messages = "; ".join(f"{m} ({n} sets)" for m, n in self.failure_messages.items())
            found.append(
                f"{self.failures} of {self.simulations} simulations failed; "
                "they counted as points of zero posterior density" + (f": {messages}" if messages else "")
            )
        return found

    def to_dataframe(self) -> Any:
        """A pandas DataFrame, one row per draw: chain, draw, the parameters, log_posterior."""
        try:
            import pandas as pd
        except ImportError as error:
            raise ImportError("to_dataframe needs pandas: pip install pandas") from error
        c, n, _ = self.draws.shape
        columns: Dict[str, Any] = {"chain": np.repeat(np.arange(c), n), "draw": np.tile(np.arange(n), c)}
        for i, name in enumerate(self.names):
            columns[name] = self.draws[:, :, i].ravel()
        columns["log_posterior"] = self.log_posterior.ravel()
        return pd.DataFrame(columns)

    def to_arviz(self) -> Any:
        """An ArviZ InferenceData (needs arviz installed)."""
        try:
            import arviz as az
        except ImportError as error:
            raise ImportError("to_arviz needs ArviZ: pip install arviz") from error
        stats = {"lp": self.log_posterior}
        if self.log_likelihood is not None:
            stats["log_likelihood"] = self.log_likelihood
        return az.from_dict(posterior={n: self.draws[:, :, i] for i, n in enumerate(self.names)}, sample_stats=stats)

    def plot_trace(self, axes: Any = None) -> Any:
        """Each parameter's draws against the step, one line per chain, beside
        its histogram (matplotlib: the plot extra)."""
        plt = _pyplot("plot_trace")
        d = len(self.names)
        if axes is None:
            _, axes = plt.subplots(d, 2, figsize=(9, 2.2 * d), squeeze=False)
        for i, name in enumerate(self.names):
            for chain in self.draws[:, :, i]:
                axes[i][0].plot(chain, lw=0.5, alpha=0.7)
            axes[i][0].set_ylabel(name)
            axes[i][1].hist(self.draws[:, :, i].ravel(), bins=50, color="0.4")
            axes[i][1].set_yticks([])
        axes[-1][0].set_xlabel("draw (after tuning)")
        axes[-1][1].set_xlabel("value")
        return axes

    def plot_pairs(self, axes: Any = None, max_points: int = 4000) -> Any:
        """Histograms on the diagonal, scatter plots of every pair below it
        (matplotlib: the plot extra)."""
        plt = _pyplot("plot_pairs")
        d = len(self.names)
        flat = self.draws.reshape(-1, d)
        step = max(1, len(flat) // max_points)
        shown = flat[::step]
        if axes is None:
            _, axes = plt.subplots(d, d, figsize=(2.4 * d, 2.4 * d), squeeze=False)
        for i in range(d):
            for j in range(d):
                ax = axes[i][j]
                if j > i:
                    ax.set_visible(False)
                elif i == j:
                    ax.hist(flat[:, i], bins=50, color="0.4")
                    ax.set_yticks([])
                else:
                    ax.scatter(shown[:, j], shown[:, i], s=2, alpha=0.3)
                if i == d - 1:
                    ax.set_xlabel(self.names[j])
                if j == 0 and i > 0:
                    ax.set_ylabel(self.names[i])
        return axes

    def __repr__(self) -> str:
        """The method, the shape of the draws, the parameters and the simulations spent."""
        c, n, d = self.draws.shape
        return (
            f"<morvane.Posterior {self.method}: {c} chains x {n} draws of {d} parameters "
            f"({', '.join(self.names)}), {self.simulations} simulations>"
        )


def _pyplot(what: str) -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(f"{what} needs matplotlib: pip install 'morvane[plot]'") from error
    return plt
