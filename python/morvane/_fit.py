"""morvane.fit: the front door to the estimation, over EpidemicsEvaluation and ParticleSwarmOptimizerEpidemics."""
import numbers
import re
import sys
import time
import warnings

import numpy as np

from . import _morvane
from ._results import FitResult
from ._warnings import FitWarning

# --- the data ------------------------------------------------------------------------------------------------


def _days(times):
    """Numbers as they are; dates (datetime, numpy.datetime64) as days since the first, as from_arrays does."""
    array = np.asarray(times)
    if array.dtype.kind in "fiu":
        return array.astype(float)
    stamps = np.asarray(array, dtype="datetime64[ns]")
    return (stamps - stamps[0]) / np.timedelta64(1, "D")


def _observed(data):
    """(times, values) as numpy, values with a row per time; a pandas DataFrame gives its index and columns."""
    if hasattr(data, "index") and hasattr(data, "columns"):  # a DataFrame, without importing pandas
        times, values = data.index, data.to_numpy(dtype=float)
    else:
        try:
            times, values = data
        except (TypeError, ValueError):
            raise TypeError("data must be (times, values) or a pandas DataFrame, got %s" % type(data).__name__) \
                from None
    values = np.asarray(values, dtype=float)
    if values.ndim == 1:
        values = values[:, None]
    return _days(times), values


def make_evaluation(times, values, simulate, threads=None, executor=None, likelihood="gaussian",
                    dispersion=None):
    """An EpidemicsEvaluation on the arrays, with the fit's threads, executor and likelihood."""
    evaluation = _morvane.EpidemicsEvaluation.from_arrays(times, values, simulate)
    if threads is not None:
        evaluation.set_thread_count(threads)
    if executor is not None:
        evaluation.set_executor(executor)
    if likelihood != "gaussian" or dispersion is not None:
        evaluation.set_likelihood(likelihood, dispersion=dispersion)
    return evaluation


# --- the parameters ------------------------------------------------------------------------------------------


def _split_parameters(parameters):
    """(bounds of the estimated ones, fixed values), in the caller's order."""
    if not isinstance(parameters, dict) or not parameters:
        raise TypeError("parameters must be a non-empty dict: name -> (low, high) to estimate, or name -> number "
                        "to hold fixed")
    bounds, fixed = {}, {}
    for name, spec in parameters.items():
        if not isinstance(name, str):
            raise TypeError("parameter names must be str, got %r" % (name,))
        if isinstance(spec, numbers.Real):
            fixed[name] = float(spec)
            continue
        try:
            low, high = (float(x) for x in spec)
        except (TypeError, ValueError):
            raise TypeError("parameters[%r] must be (low, high) or a number, got %r" % (name, spec)) from None
        if not low < high:
            raise ValueError("parameters[%r]: the low bound %g must be below the high bound %g" % (name, low, high))
        bounds[name] = (low, high)
    if not bounds:
        raise ValueError("parameters holds no (low, high) pair: there is nothing to estimate")
    return bounds, fixed


# Where a ModelSimulation's state holds slots (a number, or the name of a parameter): the constructor's
# arguments, u0, the reported fraction, the delay's mean and sd (after its kind), the weekday factors.
SLOTS = (1, 2, 10, 12)
DELAY = 11


def _with_fixed(simulation, fixed):
    """A ModelSimulation whose fixed names are numbers in its description (it stays native)."""
    def put(slot):
        if isinstance(slot, (list, tuple)):
            return type(slot)(put(s) for s in slot)
        return fixed.get(slot, slot) if isinstance(slot, str) else slot

    state = list(simulation.__getstate__())
    first = 1 if state[0] == "SEIRD_CK" else 0  # the region count stays an int
    state[1] = state[1][:first] + put(state[1][first:])
    for k in SLOTS[1:]:
        if k < len(state):
            state[k] = put(state[k])
    if DELAY < len(state) and state[DELAY] is not None:
        state[DELAY] = (state[DELAY][0],) + put(tuple(state[DELAY][1:]))
    rebuilt = _morvane.ModelSimulation.__new__(_morvane.ModelSimulation)
    rebuilt.__setstate__(tuple(state))
    return rebuilt


def _check_model_names(simulation, bounds, fixed, dispersion=None):
    """Every name given is read (by the simulation, or as the likelihood's dispersion), and every name the
    simulation reads is given: ValueError before any work."""
    read = simulation.parameter_names() + ([dispersion] if isinstance(dispersion, str) else [])
    unused = [n for n in list(bounds) + list(fixed) if n not in read]
    if unused:
        raise ValueError("the simulation never reads %s (it reads %s)" % (
            ", ".join(repr(n) for n in unused), ", ".join(repr(n) for n in read)))
    missing = [n for n in read if n not in bounds and n not in fixed]
    if missing:
        raise ValueError("the simulation reads %s, which parameters neither estimates nor fixes" %
                         ", ".join(repr(n) for n in missing))


class GuardedSimulation:
    """The caller's function with the fixed values added to every set; it keeps the first exception (with its
    traceback) for fit to raise when no set of the first batch could be simulated."""

    def __init__(self, function, fixed):
        self.function = function
        self.fixed = fixed
        self.first_failure = None

    def __call__(self, t_start, t_end, params):
        E = _morvane.EFloat64
        for name, value in self.fixed.items():
            params.add(name, _morvane.EVar64(E(value), E(value), E(value)))
        try:
            return self.function(t_start, t_end, params)
        except Exception as error:
            if self.first_failure is None:
                self.first_failure = error
            raise

    def __getstate__(self):
        return {"function": self.function, "fixed": self.fixed, "first_failure": None}


# --- the console during a fit -------------------------------------------------------------------------------

FAILURE = re.compile(r"Error in the simulation function for parameter set \d+: (.*)", re.S)
# Said by the batch engine and the optimizer around failed sets: fit says it once itself.
BATCH_FAILURES = ("Error computing at least one evaluation (id ",
                  "Particle Swarm Optimization stopped: no particle of the initial swarm")
PROGRESS = re.compile(r"Iteration (\d+)/(\d+): best error (\S+),")


def _first_line(text):
    for line in text.strip().splitlines():
        if line.strip():
            return line.strip()
    return text.strip()


class _Errors:
    """sys.stderr during a fit: a failed set's message is counted instead of printed; the rest passes."""

    def __init__(self, target):
        self.target = target
        self.failures = {}

    def write(self, text):
        match = FAILURE.match(text)
        if match:
            message = _first_line(match.group(1))
            self.failures[message] = self.failures.get(message, 0) + 1
        elif not text.startswith(BATCH_FAILURES):
            self.target.write(text)
        return len(text)

    def flush(self):
        self.target.flush()

    def isatty(self):
        return False


class _Progress:
    """sys.stdout during a fit with verbosity 1: the optimizer's progress as one line redrawn in place."""

    def __init__(self, target):
        self.target = target
        self.started = time.perf_counter()
        self.width = 0
        self.shown = False

    def show(self, text):
        padded = text.ljust(self.width)
        self.width = len(text)
        self.target.write("\r" + padded)
        self.target.flush()
        self.shown = True

    def write(self, text):
        match = PROGRESS.match(text)
        if match:
            k, n, best = match.groups()
            k, n = int(k), int(n)
            bar = "#" * (20 * k // n) + "-" * (20 - 20 * k // n)
            self.show("fit: |%s| %d/%d iterations, best %s, %.1f s" % (bar, k, n, best,
                                                                      time.perf_counter() - self.started))
        return len(text)  # the refinement's block and the closing line give way to fit's own

    def close(self, text):
        self.show(text)
        self.target.write("\n")
        self.target.flush()

    def flush(self):
        self.target.flush()

    def isatty(self):
        return False


# --- the fit -------------------------------------------------------------------------------------------------


def _options(particles, groups, iterations, seed, refine, restarts, stop_after_stagnation, verbosity):
    options = _morvane.PSOOptions()
    options.set_n_particles(particles)
    options.set_n_groups(groups)
    options.set_max_iterations(iterations)
    if seed is not None:
        options.set_seed(seed)
    options.set_refine(refine)
    options.set_restarts(restarts if refine else 1)
    options.set_stop_after_stagnation(stop_after_stagnation)
    options.set_verbosity(1 if verbosity else 0)
    return options


def _raise_first_failure(simulate, failures):
    first = getattr(simulate, "first_failure", None)
    if first is not None:
        raise first
    summary = "; ".join("%s (%d sets)" % item for item in failures.items())
    raise RuntimeError("no parameter set of the first batch could be simulated" + (": " + summary if summary else ""))


def _run(optimizer, names, bounds, verbosity):
    """Runs the optimizer with the console filtered; returns (code, result, failure counts)."""
    result = _morvane.EVar64Manager()
    E = _morvane.EFloat64
    flat = [E(x) for n in names for x in bounds[n]]
    stdout, stderr = sys.stdout, sys.stderr
    errors = _Errors(stderr)
    progress = _Progress(stdout) if verbosity else None
    sys.stderr = errors
    if progress:
        sys.stdout = progress
    try:
        code = optimizer.run(result, names, flat)
    finally:
        sys.stdout, sys.stderr = stdout, stderr
    if progress and code == _morvane.NoError:
        history = optimizer.get_history()
        progress.close("fit: done, objective %.6g after %d iterations, %.1f s" % (
            history[-1], len(history) - 2 if len(history) > 1 else 0, time.perf_counter() - progress.started))
    return code, result, errors.failures


def fit(simulation, data, parameters, *, likelihood="gaussian", dispersion=None, particles=30, groups=3,
        iterations=100, seed=None, refine=True, restarts=3, stop_after_stagnation=20, threads=None, executor=None,
        verbosity=0):
    """Fits a simulation to observed data and says whether to trust the fit.

    simulation: a ModelSimulation, or a function (t_start, t_end, params) -> (times, values) as
    EpidemicsEvaluation takes it. data: (times, values) as EpidemicsEvaluation.from_arrays takes them, or a
    pandas DataFrame (index: times or dates; a column per observed series). parameters: name -> (low, high)
    to estimate, name -> number to hold fixed. Returns a FitResult; its findings (not converged, at a bound,
    unidentifiable, a second optimum the data do not reject) also come as FitWarning, once each."""
    bounds, fixed = _split_parameters(parameters)
    names = list(bounds)
    if isinstance(simulation, _morvane.ModelSimulation):
        _check_model_names(simulation, bounds, fixed, dispersion)
        simulate = _with_fixed(simulation, fixed) if fixed else simulation
    elif callable(simulation):
        simulate = GuardedSimulation(simulation, fixed)
    else:
        raise TypeError("simulation must be a ModelSimulation or a function (t_start, t_end, params) -> "
                        "(times, values), got %s" % type(simulation).__name__)
    times, values = _observed(data)
    settings = {"threads": threads, "executor": executor, "likelihood": likelihood, "dispersion": dispersion}
    evaluation = make_evaluation(times, values, simulate, **settings)
    options = _options(particles, groups, iterations, seed, refine, restarts, stop_after_stagnation, verbosity)
    optimizer = _morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    code, result, failures = _run(optimizer, names, bounds, verbosity)
    if code != _morvane.NoError:
        if code == _morvane.ComputationError:
            _raise_first_failure(simulate, failures)
        raise RuntimeError("the estimation failed with %s" % code.name)
    return _result(optimizer, result, names, bounds, fixed, times, values, simulation, simulate, evaluation,
                   settings, failures)


def _correlation(covariance):
    d = np.sqrt(np.diag(covariance))
    with np.errstate(invalid="ignore", divide="ignore"):
        return covariance / np.outer(d, d)


def _result(optimizer, result, names, bounds, fixed, times, values, simulation, simulate, evaluation, settings,
            failures):
    estimates = result.to_dict()
    covariance = np.array(optimizer.get_covariance(), dtype=float).reshape(len(names), len(names))
    errors = optimizer.get_standard_errors()
    history = np.array(optimizer.get_history(), dtype=float)
    diagnostics = optimizer.get_diagnostics()
    m = int(np.count_nonzero(~np.isnan(values)))
    objective = float(history[-1])
    log_likelihood, aic = optimizer.get_log_likelihood(), optimizer.get_aic()
    fit_result = FitResult(
        names=names, values={n: estimates[n] for n in names}, errors=dict(zip(names, errors)),
        covariance=covariance, correlation=_correlation(covariance), bounds=bounds, fixed=fixed,
        likelihood=settings["likelihood"], dispersion=settings["dispersion"], objective=objective,
        log_likelihood=log_likelihood, aic=aic, n_observations=m, history=history,
        converged=bool(diagnostics["converged"]), at_bound=list(diagnostics["at_bound"]),
        unidentifiable=list(diagnostics["unidentifiable"]), warnings=list(diagnostics["warnings"]),
        diagnostics=diagnostics, failures=failures, data_times=times, data_values=values, simulation=simulation,
        _simulate=simulate, _evaluation_cache=evaluation, _evaluation_settings=settings)
    for text in fit_result.warnings:
        warnings.warn(text, FitWarning, stacklevel=3)
    if failures:
        for message, count in failures.items():
            sys.stderr.write("%d parameter set%s failed: %s\n" % (count, "" if count == 1 else "s", message))
    return fit_result
