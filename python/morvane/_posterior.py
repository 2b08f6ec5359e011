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

from . import _morvane

__all__ = ["Posterior", "PosteriorSummary", "rhat", "ess_bulk", "ess_tail"]


# ---------------------------------------------------------------- diagnostics


def _diagnosed(x: np.ndarray) -> np.ndarray:
    """R-hat, bulk ESS and tail ESS of one parameter's draws (chains, draws)."""
    x = np.asarray(x, dtype=float)
    if x.ndim != 2:
        raise ValueError(f"diagnostics need one parameter's draws as (chains, draws), got shape {x.shape}")
    return _morvane._draw_diagnostics(x[:, :, None])[0]  # type: ignore[no-any-return]


def rhat(x: np.ndarray) -> float:
    """Rank-normalised split R-hat of one parameter's draws (chains, draws)."""
    return float(_diagnosed(x)[0])


def ess_bulk(x: np.ndarray) -> float:
    """Bulk effective sample size of one parameter's draws (chains, draws)."""
    return float(_diagnosed(x)[1])


def ess_tail(x: np.ndarray) -> float:
    """Tail effective sample size: the smaller ESS of the indicators of the
    5 % and 95 % quantiles."""
    return float(_diagnosed(x)[2])


def _ess(x: np.ndarray) -> float:
    """The ESS of draws (chains, draws) as they are: no split, no ranks."""
    return float(_morvane._effective_size(np.asarray(x, dtype=float)))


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
            found = _morvane._draw_diagnostics(self.draws)  # every parameter's R-hat and ESS in one native call
            for i, name in enumerate(self.names):
                x = self.draws[:, :, i]
                q = np.quantile(x, [0.025, 0.5, 0.975])
                rows[name] = {
                    "mean": float(np.mean(x)),
                    "sd": float(np.std(x, ddof=1)),
                    "2.5%": float(q[0]),
                    "50%": float(q[1]),
                    "97.5%": float(q[2]),
                    "rhat": float(found[i, 0]),
                    "ess_bulk": float(found[i, 1]),
                    "ess_tail": float(found[i, 2]),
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
