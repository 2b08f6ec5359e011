"""Posterior sampling: the layer between ``morvane.sample`` /
``FitResult.sample`` and the native samplers.

Every step of a sampler is one batch of the evaluation (its threads or its
executor); the priors travel as data, so no Python code runs per draw
except a Python simulation function itself.
"""
from __future__ import annotations

import math
import secrets
import sys
import warnings
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from . import _morvane
from ._posterior import Posterior
from .priors import Prior, Uniform

__all__ = ["sample", "sample_fit"]

_METHODS = ("ensemble", "adaptive", "slice", "mixture")
_METROPOLIS = ("adaptive", "mixture")  # lockstep chains, not an ensemble of walkers
_NOISE = "sigma"  # the gaussian likelihood's noise sd when sampled or given


def _fit_warning() -> type:
    from ._warnings import FitWarning  # the package's, beside the fit

    return FitWarning  # type: ignore[no-any-return]


class _Plan:
    """What is sampled: names, bounds and priors; fixed values; the noise sd."""

    def __init__(self) -> None:
        self.names: List[str] = []
        self.low: List[float] = []
        self.high: List[float] = []
        self.priors: List[Prior] = []
        self.fixed: Dict[str, float] = {}

    def add(self, name: str, low: float, high: float, prior: Prior) -> None:
        if not low < high:
            raise ValueError(f"sample: the bounds of '{name}' must increase, got ({low}, {high})")
        self.names.append(name)
        self.low.append(float(low))
        self.high.append(float(high))
        self.priors.append(prior)

    def native(self, gaussian: bool = True) -> Dict[str, Any]:
        """The native description; sigma is the noise sd of a gaussian
        likelihood only, an ordinary parameter otherwise."""
        noise = _NOISE if gaussian else None
        simulated_fixed = {n: v for n, v in self.fixed.items() if n != noise}
        return {
            "names": self.names,
            "low": self.low,
            "high": self.high,
            "priors": [p._native() for p in self.priors],
            "fixed_names": list(simulated_fixed),
            "fixed_values": [float(v) for v in simulated_fixed.values()],
            "sigma": self.names.index(_NOISE) if noise in self.names else -1,
            "fixed_sigma": float(self.fixed.get(noise, math.nan)) if noise else math.nan,
        }


def _checked_priors(priors: Optional[Mapping[str, Prior]], known: Sequence[str]) -> Dict[str, Prior]:
    priors = dict(priors or {})
    for name, prior in priors.items():
        if name not in known:
            raise ValueError(f"sample: priors names '{name}', which is not a sampled parameter ({', '.join(known)})")
        if not isinstance(prior, Prior):
            raise TypeError(f"sample: the prior of '{name}' must be a morvane.priors distribution, got {prior!r}")
    return priors


def _plan_from_parameters(parameters: Mapping[str, Any], priors: Optional[Mapping[str, Prior]]) -> _Plan:
    """name -> (low, high), a Prior (its support as the bounds) or a number (fixed)."""
    plan = _Plan()
    sampled = [n for n, v in parameters.items() if not isinstance(v, (int, float))]
    chosen = _checked_priors(priors, sampled)
    for name, spec in parameters.items():
        if isinstance(spec, (int, float)) and not isinstance(spec, bool):
            plan.fixed[name] = float(spec)
        elif isinstance(spec, Prior):
            low, high = spec.support
            plan.add(name, low, high, chosen.get(name, spec))
        else:
            try:
                low, high = (float(v) for v in spec)
            except (TypeError, ValueError):
                raise TypeError(
                    f"sample: parameters['{name}'] must be (low, high), a prior or a number, got {spec!r}"
                ) from None
            prior = chosen.get(name)
            if prior is None:
                if not (math.isfinite(low) and math.isfinite(high)):
                    raise ValueError(f"sample: '{name}' has infinite bounds and no prior")
                prior = Uniform(low, high)
            plan.add(name, low, high, prior)
    if not plan.names:
        raise ValueError("sample: no parameter to sample (every one is fixed)")
    return plan


def _seed(seed: Optional[int]) -> int:
    if seed is None:
        return secrets.randbits(63)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= int(seed) < 2**63:
        raise ValueError(f"sample: seed must be an int in [0, 2**63) or None, got {seed!r}")
    return int(seed)


# Counts past these are typos: the run would never end or its draws not fit in memory.
MAX_COUNT = 10**8
MAX_STORED = 2**27  # numbers kept of the draws (1 GiB of doubles)


def _positive_int(name: str, value: Any, least: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"sample: {name} must be an int >= {least}, got {value!r}")
    if value > MAX_COUNT:
        raise ValueError(f"sample: {name} must be at most {MAX_COUNT}, got {value!r}")
    return int(value)


def _options(
    method: str,
    chains: Optional[int],
    draws: int,
    tune: int,
    thin: int,
    temperatures: Optional[Sequence[float]],
    d: int,
    unconstrained: Optional[bool] = None,
) -> Dict[str, Any]:
    if method not in _METHODS:
        raise ValueError(f"sample: method must be one of {', '.join(map(repr, _METHODS))}, got {method!r}")
    if chains is None:
        # The stretch move needs an ensemble that spans the space: about
        # four walkers per parameter, and at least 16 to spread a batch.
        chains = max(16, 2 * ((4 * d + 1) // 2)) if method not in _METROPOLIS else 4
    chains = _positive_int("chains", chains)
    # A slice walker's direction is the difference of two walkers of the other half.
    least = 2 * d if method == "ensemble" else max(2 * d, 4)
    if method not in _METROPOLIS and (chains % 2 or chains < least):
        raise ValueError(
            f"sample: the ensemble's chains are its walkers: an even number of at least twice the "
            f"parameters ({least}), got {chains}"
        )
    temps = [1.0] if temperatures is None else [float(t) for t in temperatures]
    if not temps or temps[0] != 1.0 or any(not b > a for a, b in zip(temps, temps[1:])) or not all(
        math.isfinite(t) for t in temps
    ):
        raise ValueError(f"sample: temperatures must begin with 1 and increase, got {temperatures!r}")
    stored = chains * _positive_int("draws", draws) * len(temps) * (d + 1)
    if stored > MAX_STORED:
        raise ValueError(f"sample: {chains} chains of {draws} draws of {d} parameters would keep {stored} numbers, "
                         f"more than the {MAX_STORED} (1 GiB) a posterior may hold")
    if unconstrained is None:
        # The mixture's components fit a posterior piled against a bound, or
        # spreading along a long arm, far better in coordinates on the whole
        # line: on the benchmark's SEIRD only there did its tuning reach the
        # whole arm. The other methods keep the parameters themselves.
        unconstrained = method == "mixture"
    if not isinstance(unconstrained, (bool, np.bool_)):
        raise ValueError(f"sample: unconstrained must be True, False or None, got {unconstrained!r}")
    return {
        "method": method,
        "unconstrained": bool(unconstrained),
        "chains": chains,
        "draws": _positive_int("draws", draws),
        "tune": _positive_int("tune", tune, 0),
        "thin": _positive_int("thin", thin),
        "temperatures": temps,
    }


def _usable_covariance(cov: np.ndarray, plan: _Plan, centre: Sequence[float]) -> np.ndarray:
    """The fit's covariance with what it could not tell replaced: a row or
    column with NaN (a parameter at its bound, one the data do not
    determine) becomes a small diagonal entry, and a matrix that is still
    not positive definite keeps only its diagonal."""
    d = len(plan.names)
    cov = np.array(cov, dtype=float).reshape(d, d)
    for i in range(d):
        if not (np.all(np.isfinite(cov[i])) and np.all(np.isfinite(cov[:, i])) and cov[i, i] > 0):
            span = plan.high[i] - plan.low[i]
            scale = span * 1e-3 if math.isfinite(span) else max(abs(centre[i]), 1.0) * 1e-3
            cov[i, :] = cov[:, i] = 0.0
            cov[i, i] = scale**2
    try:
        np.linalg.cholesky(cov)
    except np.linalg.LinAlgError:
        cov = np.diag(np.abs(np.diag(cov)))
    return cov


def _run(
    evaluation: Any,
    plan: _Plan,
    options: Dict[str, Any],
    seed: int,
    centre: Optional[Sequence[float]],
    covariance: Optional[np.ndarray],
    warn: bool,
) -> Posterior:
    d = len(plan.names)
    spec = dict(plan.native(evaluation.get_likelihood() == "gaussian"), **options, seed=seed)
    if centre is not None and covariance is not None:
        spec["centre"] = [float(v) for v in centre]
        spec["start_covariance"] = covariance.ravel().tolist()
    else:
        spec["centre"], spec["start_covariance"] = [], []
    # Adaptive Metropolis starts from the fit's covariance, else (empty) from the priors' spread.
    spec["proposal_covariance"] = spec["start_covariance"] if options["method"] in _METROPOLIS else []
    # A failed set's message is counted, as in a fit, not printed once per set.
    from ._fit import _Errors

    stderr = sys.stderr
    errors = _Errors(stderr)
    sys.stderr = errors
    try:
        out = _morvane._run_sampler(evaluation, spec)
    finally:
        sys.stderr = stderr
    posterior = Posterior(
        plan.names,
        out["draws"],
        out["log_posterior"],
        out["acceptance"],
        log_likelihood=out["log_likelihood"],
        method=options["method"],
        seed=seed,
        temperatures=options["temperatures"],
        swap_acceptance=out["swap_acceptance"],
        simulations=out["simulations"],
        failures=out["failures"],
        fixed=plan.fixed,
        failure_messages=errors.failures,
    )
    if warn:
        category = _fit_warning()
        for text in posterior.diagnostics():
            warnings.warn(text, category, stacklevel=3)
    assert posterior.draws.shape[2] == d
    return posterior


def sample_fit(
    result: Any,
    *,
    draws: int = 2000,
    chains: Optional[int] = None,
    method: str = "ensemble",
    priors: Optional[Mapping[str, Prior]] = None,
    tune: int = 1000,
    thin: int = 1,
    temperatures: Optional[Sequence[float]] = None,
    seed: Optional[int] = None,
    warn: bool = True,
    unconstrained: Optional[bool] = None,
) -> Posterior:
    """The posterior around a fit: chains start from the fit's optimum,
    spread by its covariance, inside its bounds; the fit's evaluation (its
    threads or executor, its likelihood) scores every batch. The fit's
    fixed values are already part of its simulation."""
    names = list(result.names)
    chosen = _checked_priors(priors, names)
    plan = _Plan()
    for name in names:
        low, high = result.bounds[name]
        plan.add(name, low, high, chosen.get(name, Uniform(low, high)))
    centre = [float(result.values[n]) for n in names]
    covariance = _usable_covariance(np.asarray(result.covariance, dtype=float), plan, centre)
    options = _options(method, chains, draws, tune, thin, temperatures, len(names), unconstrained)
    posterior = _run(result._evaluation, plan, options, _seed(seed), centre, covariance, warn)
    posterior.fixed = dict(getattr(result, "fixed", {}) or {})
    return posterior


def sample(
    simulation: Any,
    data: Any,
    parameters: Mapping[str, Any],
    *,
    draws: int = 2000,
    chains: Optional[int] = None,
    method: str = "ensemble",
    priors: Optional[Mapping[str, Prior]] = None,
    tune: int = 1000,
    thin: int = 1,
    temperatures: Optional[Sequence[float]] = None,
    seed: Optional[int] = None,
    likelihood: str = "gaussian",
    dispersion: Any = None,
    threads: Optional[int] = None,
    executor: Any = None,
    warn: bool = True,
    unconstrained: Optional[bool] = None,
) -> Posterior:
    """Samples the posterior of a simulation's parameters given data,
    without a fit first; chains start from the priors, inside the bounds.

    parameters: name -> (low, high) (a uniform prior unless ``priors`` gives
    one), name -> a prior (its support as the bounds), or name -> a number
    (held fixed). A parameter named ``sigma`` is the noise sd of the
    gaussian likelihood and is not passed to the simulation; without one, σ
    is integrated out under a 1/σ prior. likelihood and dispersion are the
    evaluation's (``"poisson"``, ``"negative_binomial"`` with a number or the
    name of a sampled parameter). unconstrained=True moves the chains in
    coordinates on the whole line (the log of the distance from a single
    bound, the log odds between two), the draws still of the parameters;
    False: in the parameters themselves; None: True for ``"mixture"``, False
    for the other methods.
    """
    if not isinstance(parameters, Mapping) or not parameters:
        raise TypeError("sample: parameters must be a non-empty dict")
    plan = _plan_from_parameters(parameters, priors)
    options = _options(method, chains, draws, tune, thin, temperatures, len(plan.names), unconstrained)
    from ._fit import _check_model_names, _observed, make_evaluation

    times, values = _observed(data)
    if isinstance(simulation, _morvane.ModelSimulation):
        # The gaussian likelihood's noise sd is not the simulation's (the dispersion the check knows).
        noise = _NOISE if likelihood == "gaussian" else None
        _check_model_names(simulation, [n for n in plan.names if n != noise], [n for n in plan.fixed if n != noise],
                           dispersion)
    evaluation = make_evaluation(times, values, simulation, threads=threads, executor=executor,
                                 likelihood=likelihood, dispersion=dispersion)
    return _run(evaluation, plan, options, _seed(seed), None, None, warn)
