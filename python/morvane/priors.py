"""Prior distributions of sampled parameters.

Each prior is described by its kind and two numbers, so that the samplers
evaluate it natively, with no Python call per draw. ``logpdf`` and
``sample`` call the same native code the samplers use.
"""
from __future__ import annotations

import secrets
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _morvane

__all__ = ["Prior", "Uniform", "Normal", "LogNormal", "Gamma", "HalfNormal", "Beta"]


class Prior:
    """A univariate prior: ``logpdf(x)`` and ``sample(n, seed)``."""

    _kind = ""
    _fields: Tuple[str, ...] = ()

    def __init__(self, a: float, b: float = 0.0) -> None:
        self._a = float(a)
        self._b = float(b)
        _morvane._prior_logpdf(self._native(), np.empty(0))  # ValueError for bad numbers

    def _native(self) -> Tuple[str, float, float]:
        return (self._kind, self._a, self._b)

    def logpdf(self, x: Any) -> Union[float, np.ndarray]:
        """Log density at x (a number or an array); -inf outside the support."""
        values = np.asarray(x, dtype=float)
        out = _morvane._prior_logpdf(self._native(), values)
        return float(out) if values.ndim == 0 else out

    def sample(self, n: int, seed: Optional[int] = None) -> np.ndarray:
        """n independent draws; a seed (an int >= 0) gives the same draws every time."""
        if seed is None:
            seed = secrets.randbits(64)
        if not 0 <= int(seed) < 2**64:
            raise ValueError(f"sample: seed must be an int in [0, 2**64), got {seed}")
        return _morvane._prior_sample(self._native(), int(n), int(seed))

    @property
    def support(self) -> Tuple[float, float]:
        """(lowest, highest) value the prior allows."""
        low, high = -np.inf, np.inf
        if self._kind == "uniform":
            low, high = self._a, self._b
        elif self._kind in ("lognormal", "gamma", "halfnormal"):
            low = 0.0
        elif self._kind == "beta":
            low, high = 0.0, 1.0
        return (low, high)

    def _numbers(self) -> Tuple[float, ...]:
        return (self._a, self._b)[: len(self._fields)]

    def __repr__(self) -> str:
        args = ", ".join(f"{f}={v!r}" for f, v in zip(self._fields, self._numbers()))
        return f"{type(self).__name__}({args})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other._native() == self._native()  # type: ignore[attr-defined]

    def __hash__(self) -> int:
        return hash(self._native())


class Uniform(Prior):
    """Uniform on [low, high]."""

    _kind, _fields = "uniform", ("low", "high")

    def __init__(self, low: float, high: float) -> None:
        super().__init__(low, high)


class Normal(Prior):
    """Normal with mean and standard deviation sd."""

    _kind, _fields = "normal", ("mean", "sd")

    def __init__(self, mean: float, sd: float) -> None:
        super().__init__(mean, sd)


class LogNormal(Prior):
    """exp of a Normal(mu, sigma): log x has mean mu and sd sigma."""

    _kind, _fields = "lognormal", ("mu", "sigma")

    def __init__(self, mu: float, sigma: float) -> None:
        super().__init__(mu, sigma)


class Gamma(Prior):
    """Gamma with shape and rate (mean shape / rate)."""

    _kind, _fields = "gamma", ("shape", "rate")

    def __init__(self, shape: float, rate: float) -> None:
        super().__init__(shape, rate)


class HalfNormal(Prior):
    """|Normal(0, sd)|, on x >= 0."""

    _kind, _fields = "halfnormal", ("sd",)

    def __init__(self, sd: float) -> None:
        super().__init__(sd, 0.0)


class Beta(Prior):
    """Beta(a, b) on [0, 1]."""

    _kind, _fields = "beta", ("a", "b")

    def __init__(self, a: float, b: float) -> None:
        super().__init__(a, b)
