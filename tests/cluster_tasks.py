"""Simulation functions that travel to worker processes: module-level (or
instances of module-level classes), so that plain pickle finds them by name."""
import os
import signal
import time

import morvane
from morvane import EFloat64


def rate_of(params):
    return params.get_param(0).get_value_as_double()


def cases(t, rate):
    return 10.0 * (1.0 + rate * t)


def simulate_floats(t0, t1, params, n=11):
    """The observed model as plain floats: a tuple of times and a list of values."""
    times = tuple(t0 + (t1 - t0) * i / (n - 1) for i in range(n))
    return times, [cases(t, rate_of(params)) for t in times]


def simulate(t0, t1, params):
    times, values = simulate_floats(t0, t1, params)
    return [EFloat64(t) for t in times], [EFloat64(v) for v in values]


def model():
    """A native simulation: SEIRD with the contact rate estimated, the Infected observed."""
    return morvane.ModelSimulation(morvane.SEIRD, ["rate", 0.7, 0.05, 5.0, 7.0], [0.99, 0.01, 0.0, 0.0, 0.0], [2],
                                   minimum_stepsize=0.05)


def counts_model():
    """A native simulation of counts between observed times: the new infections, 40 % of them reported."""
    return morvane.ModelSimulation(morvane.SEIRD, ["rate", 0.7, 0.05, 5.0, 7.0], [0.99, 0.01, 0.0, 0.0, 0.0],
                                   ["new_infected"], scale=1e3, minimum_stepsize=0.05, reporting_fraction=0.4)


class RaiseOn:
    """Raises for the set whose rate is `rate` (None: every set), a ValueError or the exception `error`."""

    def __init__(self, rate, error=None):
        self.rate, self.error = rate, error

    def __call__(self, t0, t1, params):
        if self.rate in (None, rate_of(params)):
            raise self.error or ValueError("no simulation for rate %g" % self.rate)
        return simulate(t0, t1, params)


class KillOn:
    """Kills its worker process at the set whose rate is `rate` (None: at any
    set); with a marker path only the first time (the marker tells a retry
    from the first try)."""

    def __init__(self, rate, marker=None):
        self.rate, self.marker = rate, marker

    def __call__(self, t0, t1, params):
        if self.rate in (None, rate_of(params)) and not (self.marker and os.path.exists(self.marker)):
            if self.marker:
                open(self.marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return simulate(t0, t1, params)


class Logged:
    """Notes every call in a file (one line each), then simulates after a pause."""

    def __init__(self, path, pause=0.0):
        self.path, self.pause = path, pause

    def __call__(self, t0, t1, params):
        with open(self.path, "a") as log:
            log.write("%r\n" % rate_of(params))
        time.sleep(self.pause)
        return simulate(t0, t1, params)
