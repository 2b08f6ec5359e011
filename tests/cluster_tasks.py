"""Simulation functions that travel to worker processes: module-level (or
instances of module-level classes), so that plain pickle finds them by name."""
import os
import signal
import time

from morvane import EFloat64


def rate_of(params):
    return params.get_param(0).get_value_as_double()


def cases(t, rate):
    return 10.0 * (1.0 + rate * t)


def simulate(t0, t1, params, n=11):
    times = [t0 + (t1 - t0) * i / (n - 1) for i in range(n)]
    return [EFloat64(t) for t in times], [EFloat64(cases(t, rate_of(params))) for t in times]


class RaiseOn:
    """Raises for the set whose rate is `rate`."""

    def __init__(self, rate):
        self.rate = rate

    def __call__(self, t0, t1, params):
        if rate_of(params) == self.rate:
            raise ValueError("no simulation for rate %g" % self.rate)
        return simulate(t0, t1, params)


class KillOn:
    """Kills its worker process at the set whose rate is `rate`; with a marker
    path only the first time (the marker tells a retry from the first try)."""

    def __init__(self, rate, marker=None):
        self.rate, self.marker = rate, marker

    def __call__(self, t0, t1, params):
        if rate_of(params) == self.rate and not (self.marker and os.path.exists(self.marker)):
            if self.marker:
                open(self.marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return simulate(t0, t1, params)


def slow(t0, t1, params):
    time.sleep(0.5)
    return simulate(t0, t1, params)
