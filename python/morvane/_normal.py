"""The standard normal quantile for whole arrays at once, without scipy at
run time: Wichura's rational approximations (Applied Statistics 37, 1988,
algorithm AS 241), accurate to about 1e-16 over (0, 1)."""
from __future__ import annotations

from typing import Union

import numpy as np

# Numerator and denominator coefficients, highest power first, of the
# central region |p - 0.5| <= 0.425 (in r = 0.180625 - q²) and of the two
# tail regions (in r = sqrt(-log(min(p, 1 - p))) - 1.6, and - 5 beyond 5).
_CENTRAL = (
    (2.5090809287301226727e3, 3.3430575583588128105e4, 6.7265770927008700853e4, 4.5921953931549871457e4,
     1.3731693765509461125e4, 1.9715909503065514427e3, 1.3314166789178437745e2, 3.3871328727963666080e0),
    (5.2264952788528545610e3, 2.8729085735721942674e4, 3.9307895800092710610e4, 2.1213794301586595867e4,
     5.3941960214247511077e3, 6.8718700749205790830e2, 4.2313330701600911252e1, 1.0),
)
_NEAR = (
    (7.7454501427834140764e-4, 2.2723844989269184583e-2, 2.4178072517745061177e-1, 1.2704582524523683826e0,
     3.6478483247632046050e0, 5.7694972214606914055e0, 4.6303378461565452959e0, 1.4234371107496835773e0),
    (1.0507500716444168432e-9, 5.4759380849953449460e-4, 1.5198666563616457197e-2, 1.4810397642748007459e-1,
     6.8976733498510000455e-1, 1.6763848301838038494e0, 2.0531916266377588219e0, 1.0),
)
_FAR = (
    (2.0103343992922881327e-7, 2.7115555687434875782e-5, 1.2426609473880784386e-3, 2.6532189526576123093e-2,
     2.9656057182850489123e-1, 1.7848265399172913358e0, 5.4637849111641143699e0, 6.6579046435011037772e0),
    (2.0442631033899397856e-15, 1.4215117583164458887e-7, 1.8463183175100546818e-5, 7.8686913114561325910e-4,
     1.4875361290850614853e-2, 1.3692988092273580531e-1, 5.9983220655588793769e-1, 1.0),
)


def _ratio(coefficients: tuple, r: np.ndarray) -> np.ndarray:
    numerator, denominator = (np.polyval(c, r) for c in coefficients)
    return numerator / denominator  # type: ignore[no-any-return]


def normal_quantile(p: Union[float, np.ndarray]) -> Union[float, np.ndarray]:
    """Φ⁻¹(p) elementwise: ±inf at 1 and 0, NaN outside [0, 1]; a float for a float."""
    scalar = np.ndim(p) == 0
    p = np.asarray(p, dtype=float)
    q = p - 0.5
    out = np.full(p.shape, np.nan)
    central = np.abs(q) <= 0.425
    r = 0.180625 - q[central] ** 2
    out[central] = q[central] * _ratio(_CENTRAL, r)
    tail = ~central & (p >= 0.0) & (p <= 1.0)
    with np.errstate(divide="ignore"):
        s = np.sqrt(-np.log(np.minimum(p[tail], 1.0 - p[tail])))
    near, far = s <= 5.0, (s > 5.0) & np.isfinite(s)
    x = np.full(s.shape, np.inf)  # p of 0 or 1
    x[near] = _ratio(_NEAR, s[near] - 1.6)
    x[far] = _ratio(_FAR, s[far] - 5.0)
    out[tail] = np.where(q[tail] < 0.0, -x, x)
    return float(out) if scalar else out
