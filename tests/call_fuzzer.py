"""Random calls into morvane from Python, run as a child process by test_call_fuzzer.py.

Every public class and function of the package is called: first with a good call from GOOD_CALLS (a
receiver and arguments that work), then with that call mutated (one argument swapped for an entry of
BAD_INPUTS, an argument dropped or added, the receiver swapped for an object without a C++ value or a
restored pickle). A surface without a good call is called with random arguments. Ordinary exceptions
are the expected answers; the child fails by a crash, a hang (the parent's timeout) or an exception
that reports a fault of the module instead of the input (FAULTS). Each call is printed before it is
made, so the parent can name the call that crashed.

    python call_fuzzer.py SEED CALLS
"""

import datetime
import math
import os
import pickle
import random
import sys
import warnings

import numpy as np

import morvane
from morvane import EFloat64, EVar64, EVar64Manager, ModelSimulation, PSOOptions

# An exception of these types, or one whose text is a binding's internal
# message, is a fault of the module, whatever the input was.
FAULTS = (SystemError, MemoryError, AssertionError, RecursionError)
INTERNAL_TEXTS = ("Unable to cast", "unable to convert", "make_tuple()", "std::", "basic_string", "vector::")


def uninitialised(cls):
    return cls.__new__(cls)


class Unpicklable:
    def __reduce__(self):
        raise TypeError("not picklable")


class Exploding:
    """Every protocol a converter might try raises."""

    def __len__(self):
        raise ZeroDivisionError("len")

    def __iter__(self):
        raise ZeroDivisionError("iter")

    def __float__(self):
        raise ZeroDivisionError("float")

    def __index__(self):
        raise ZeroDivisionError("index")


def raising_simulation(t0, t1, params):
    raise ValueError("raised on purpose")


def garbage_simulation(t0, t1, params):
    return {"not": "a pair"}


def bad_inputs():
    """The bad-input table: each entry is made fresh, so no call can change another's."""
    classes = [c for c in public_classes() if is_bound(c)]
    table = [
        None, True, False, 0, -1, 1, 2**31, -(2**31) - 1, 2**63, 10**400, -0.0, math.nan, math.inf, -math.inf,
        1e-300, 1e300, 5e-324, 1 + 2j, "", "x", "\ud800", "\x00", b"", b"\xff\xfe", bytearray(b"ab"),
        [], [math.nan], [None], [[]], [[1.0, 2.0], [3.0]], [1.0] * 3, [-1.0] * 7, [math.inf] * 5, (), {}, {1.0},
        frozenset(), object(), Exploding(), Unpicklable(), raising_simulation, garbage_simulation, len,
        np.array([]), np.zeros((2, 2, 2)), np.array([True, False]), np.array([1 + 1j, 2]), np.array(["a", "b"]),
        np.ma.masked_array([1.0, 2.0], mask=[1, 1]), np.array([0, 10**14], dtype="datetime64[D]"),
        np.datetime64("NaT"), np.float32(math.nan), np.int64(-1), np.bool_(True),
        datetime.date(1, 1, 1), datetime.datetime(9999, 12, 31), datetime.timedelta(days=-1),
        morvane.ErrorCode.NoError, morvane.ConfigOutput.File,
    ]
    table += [uninitialised(c) for c in classes]
    table += [[uninitialised(EFloat64)] * 2, [uninitialised(EVar64)], (uninitialised(EFloat64), 1.0)]
    return table


def public_classes():
    return [v for k, v in sorted(vars(morvane).items()) if not k.startswith("_") and isinstance(v, type)]


def public_functions():
    return [v for k, v in sorted(vars(morvane).items())
            if not k.startswith("_") and callable(v) and not isinstance(v, type)]


def is_bound(cls):
    """A class of the compiled core (its instances carry a C++ value)."""
    return type(cls).__name__ == "pybind11_type"


# --- good calls ---------------------------------------------------------------------------------------

U0 = [0.99, 0.01, 0.0, 0.0, 0.0]


def seird():
    return morvane.SEIRD(0.5, 0.1, 0.01, 3.0, 5.0)


def vara():
    return morvane.SEIRD_VARA([0.5, 0.3], [1.0], 0.1, 0.01, 3.0, 5.0)


def ck():
    n = 2
    return morvane.SEIRD_CK(n, [0.5] * n, [], [0.1] * n, [0.01] * n, [3.0] * n, [5.0] * n, [0.0, 0.01, 0.01, 0.0],
                            [0.01] * n, [0.1] * n, [0.1] * n, [0.01] * n)


def pde():
    m = morvane.SEIRD_PDE(0.5, 0.1, 0.01, 5.0, 3.0, 0.01)
    m.change_step_size_spatial(0.25)
    m.set_store_to_file(False, "", "")
    return m


def pde_u0():
    return [0.99] * 25 + [0.01] * 25 + [0.0] * 75


def efloat():
    return EFloat64(0.25)


def evar():
    return EVar64(EFloat64(0.5), EFloat64(0.0), EFloat64(1.0))


def manager():
    m = EVar64Manager()
    m.add("beta", evar())
    return m


def options():
    o = PSOOptions()
    o.set_n_particles(4)
    o.set_n_groups(2)
    o.set_max_iterations(2)
    o.set_seed(1)
    o.set_verbosity(0)
    return o


def simulation():
    return ModelSimulation(morvane.SEIRD, ["beta", 0.1, 0.01, 3.0, 5.0], [None, 0.01, 0.0, 0.0, 0.0], [2],
                           population=1.0)


DAYS = [0.0, 1.0, 2.0, 3.0]


def linear(t0, t1, params):
    b = params.to_dict().get("beta", 0.5)
    return DAYS, [b * t for t in DAYS]


def evaluation():
    return morvane.EpidemicsEvaluation.from_arrays(DAYS, [0.0, 0.5, 1.0, 1.5], linear)


def optimizer():
    return morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation())


def bounds():
    return [EFloat64(0.0), EFloat64(1.0)]


class Call:
    """Arguments with keywords; a mutation swaps one positional or one keyword value."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = list(args), dict(kwargs)


SMALL_FIT = dict(particles=4, groups=2, iterations=2, seed=1, restarts=1, stop_after_stagnation=0)
OBSERVED = (DAYS, [0.0, 0.5, 1.0, 1.5])


def once(make):
    """A fresh copy of one object made once: the fits behind these receivers take time."""
    made = []

    def copy():
        if not made:
            try:
                made.append(pickle.dumps(make()))
            except (TypeError, AttributeError, pickle.PicklingError):
                made.append(None)  # not picklable: made anew each time
        return make() if made[0] is None else pickle.loads(made[0])
    return copy


fitted = once(lambda: morvane.fit(linear, OBSERVED, {"beta": (0.0, 1.0)}, **SMALL_FIT))
forecast = once(lambda: fitted().predict([4.0, 5.0], samples=20, seed=1))
profile = once(lambda: fitted().profile("beta", points=5))


def priors():
    import morvane.priors

    return morvane.priors


# (receiver factory or None for a class or function, name, argument factory)
GOOD_CALLS = {
    "SEIRD": [(None, None, lambda: (0.5, 0.1, 0.01, 3.0, 5.0)),
              (seird, "run", lambda: (0.0, U0, 1.0)), (seird, "run_linear_implicit", lambda: (0.0, U0, 1.0)),
              (seird, "system", lambda: (U0, 0.0)), (seird, "jacobian", lambda: (U0, 0.0)),
              (seird, "change_minimum_stepsize", lambda: (0.05,)),
              (seird, "change_linear_implicit_tol", lambda: (0.01,)),
              (seird, "change_linear_implicit_maximum_stepsize", lambda: (0.1,)),
              (seird, "__getstate__", tuple), (seird, "__reduce__", tuple)],
    "SEIRD_VARA": [(None, None, lambda: ([0.5, 0.3], [1.0], 0.1, 0.01, 3.0, 5.0)),
                   (vara, "run", lambda: (0.0, U0, 1.0, [], [])), (vara, "run_linear_implicit", lambda: (0.0, U0, 1.0)),
                   (vara, "system", lambda: (U0, 0.0)), (vara, "jacobian", lambda: (U0, 0.0)),
                   (vara, "get_cumulated_exposed", tuple), (vara, "get_cumulated_infected", tuple),
                   (vara, "__getstate__", tuple)],
    "SEIRD_CK": [(None, None, lambda: (1, [0.5], [], [0.1], [0.01], [3.0], [5.0], [0.0], [0.0], [0.0], [0.0], [0.0])),
                 (ck, "run_linear_implicit", lambda: (0.0, [0.99, 0.01, 0, 0, 0, 0, 0] * 2, 1.0)),
                 (ck, "system", lambda: ([0.99, 0.01, 0, 0, 0, 0, 0] * 2, 0.0)),
                 (ck, "jacobian", lambda: ([0.99, 0.01, 0, 0, 0, 0, 0] * 2, 0.0)),
                 (ck, "get_cumulated_exposed", tuple), (ck, "get_cumulated_infected", tuple),
                 (ck, "__setstate__", lambda: (ck().__getstate__(),)), (ck, "__getstate__", tuple)],
    "SEIRD_PDE": [(None, None, lambda: (0.5, 0.1, 0.01, 5.0, 3.0, 0.01)),
                  (pde, "run", lambda: (0.0, pde_u0(), 0.05)), (pde, "system", lambda: (pde_u0(), 0.0)),
                  (pde, "change_step_size_spatial", lambda: (0.25,)),
                  (pde, "set_store_to_file", lambda: (False, "", "")), (pde, "__getstate__", tuple)],
    "EFloat64": [(None, None, lambda: (0.5,)), (efloat, "__add__", lambda: (efloat(),)),
                 (efloat, "__truediv__", lambda: (EFloat64(0.0),)), (efloat, "__float__", tuple),
                 (efloat, "__repr__", tuple), (efloat, "__setstate__", lambda: (efloat().__getstate__(),))],
    "EVar64": [(None, None, lambda: (efloat(), efloat(), efloat())), (evar, "get_value_as_double", tuple),
               (evar, "__repr__", tuple)],
    "EVar64Manager": [(None, None, lambda: ([evar()], ["beta"])), (manager, "add", lambda: ("gamma", evar())),
                      (manager, "get_param", lambda: (0,)), (manager, "contains_position", lambda: ("beta",)),
                      (manager, "to_dict", tuple), (manager, "get_params", tuple),
                      (manager, "__setstate__", lambda: (manager().__getstate__(),))],
    "PSOOptions": [(None, None, tuple), (options, "set_n_particles", lambda: (3,)), (options, "set_seed", lambda: (2,)),
                   (options, "set_refine", lambda: (True,)), (options, "set_verbosity", lambda: (1,)),
                   (options, "set_stop_after_stagnation", lambda: (3,)), (options, "__repr__", tuple),
                   (options, "__setstate__", lambda: (options().__getstate__(),))],
    "ModelSimulation": [(None, None, lambda: (morvane.SEIRD, ["beta", 0.1, 0.01, 3.0, 5.0], [0.99, 0.01, 0, 0, 0], [2])),
                        (simulation, "__call__", lambda: (0.0, 2.0, manager())),
                        (simulation, "parameter_names", tuple), (simulation, "__getstate__", tuple)],
    "EpidemicsEvaluation": [(None, None, lambda: ("no-such-folder", "table.txt", linear)),
                            (None, "from_arrays", lambda: (DAYS, [0.0, 0.5, 1.0, 1.5], linear)),
                            (evaluation, "set_thread_count", lambda: (2,)), (evaluation, "get_thread_count", tuple),
                            (evaluation, "get_computation_mode", tuple)],
    "ParticleSwarmOptimizerEpidemics": [(None, None, lambda: (options(), evaluation())),
                                        (optimizer, "run", lambda: (EVar64Manager(), ["beta"], bounds())),
                                        (optimizer, "get_history", tuple), (optimizer, "get_covariance", tuple),
                                        (optimizer, "get_standard_errors", tuple)],
    "ErrorCode": [(None, None, lambda: (0,))],
    # The surfaces of the inference wave.
    "fit": [(None, None, lambda: Call(linear, OBSERVED, {"beta": (0.0, 1.0)}, **SMALL_FIT)),
            (None, None, lambda: Call(simulation(), OBSERVED, {"beta": (0.0, 1.0)}, likelihood="poisson",
                                      **SMALL_FIT))],
    "FitResult": [(fitted, "intervals", lambda: Call(0.9)), (fitted, "profile", lambda: Call("beta", points=5)),
                  (fitted, "profiles", lambda: Call(points=5)), (fitted, "identifiability", tuple),
                  (fitted, "predict", lambda: Call([4.0, 5.0], samples=20, seed=1)),
                  (fitted, "simulate", lambda: Call([0.5, 1.5])), (fitted, "report", tuple),
                  (fitted, "_repr_html_", tuple), (fitted, "__reduce_ex__", lambda: (4,))],
    "Forecast": [(forecast, "quantile", lambda: (0.5,)), (forecast, "lower", lambda: (0.9,)),
                 (forecast, "upper", lambda: (0.9,)), (forecast, "score", lambda: ([4.0, 5.0], [2.0, 2.5]))],
    "Profile": [(profile, "threshold", tuple), (profile, "interval", lambda: (0.9,))],
    "SEIRD.run_adaptive": [(seird, "run_adaptive", lambda: Call(0.0, U0, 1.0, rtol=1e-6, atol=1e-9)),
                           (vara, "run_adaptive", lambda: Call(0.0, U0, 1.0)),
                           (ck, "run_adaptive", lambda: Call(0.0, [0.99, 0.01, 0, 0, 0, 0, 0] * 2, 1.0))],
    "EpidemicsEvaluation.likelihoods": [
        (evaluation, "set_likelihood", lambda: Call("negative_binomial", dispersion=2.0)),
        (evaluation, "set_likelihood", lambda: Call("poisson")), (evaluation, "get_likelihood", tuple),
        (evaluation, "set_series_weights", lambda: ([2.0],)),
        (evaluation, "simulate_batch", lambda: Call(["beta"], [[0.5], [0.7]], DAYS))],
    "priors": [(priors, "Normal", lambda: (0.0, 1.0)), (priors, "Gamma", lambda: (2.0, 1.0)),
               (priors, "Beta", lambda: (2.0, 3.0)), (priors, "Uniform", lambda: (0.0, 1.0)),
               (lambda: priors().LogNormal(0.0, 1.0), "logpdf", lambda: ([0.5, -1.0, math.nan],)),
               (lambda: priors().HalfNormal(1.0), "sample", lambda: Call(5, seed=1)),
               (lambda: priors().Beta(2.0, 3.0), "support", tuple)],
    "sample_fit": [(None, None, lambda: Call(fitted(), draws=20, tune=10, chains=4, seed=1, warn=False))],
}

# Where a name of GOOD_CALLS is not a class of the package, what it calls.
TARGETS = {"fit": lambda: morvane.fit, "sample_fit": lambda: __import__("morvane._sampling").
           _sampling.sample_fit}

# Calls whose good form takes long enough that random repeats would only slow the run.
SLOW = {("ParticleSwarmOptimizerEpidemics", "run")}


# --- the calls ------------------------------------------------------------------------------------------

def target_of(cls_name, receiver, name):
    if cls_name in TARGETS:
        return TARGETS[cls_name]()
    owner = getattr(morvane, cls_name)
    if receiver is None:
        return owner if name is None else getattr(owner, name)
    return receiver, name


# The end time of an adaptive run: a huge one is only refused when the run's records reach their memory
# limit, minutes later, so the fuzzer keeps it to numbers that end soon or are refused at once.
HUGE_SPANS = {"run_adaptive"}


def tame(bad):
    def huge(b):
        if isinstance(b, bool) or not isinstance(b, (int, float)):
            return False
        return abs(b) > 1000 and (isinstance(b, int) or math.isfinite(b))
    return [b for b in bad if not huge(b)]


def mutated(rng, args, bad):
    if isinstance(args, Call):
        if args.kwargs and (not args.args or rng.random() < 0.5):
            key = rng.choice(sorted(args.kwargs))
            kwargs = dict(args.kwargs, **{key: rng.choice(bad)})
            if rng.random() < 0.2:
                kwargs[rng.choice(["nonsense", "seed", "points"])] = rng.choice(bad)
            return Call(*args.args, **kwargs)
        return Call(*mutated(rng, args.args, bad), **args.kwargs)
    args = list(args)
    roll = rng.random()
    if args and roll < 0.7:
        k = rng.randrange(len(args))
        if isinstance(args[k], list) and args[k] and rng.random() < 0.4:  # one entry of a list
            args[k] = list(args[k])
            args[k][rng.randrange(len(args[k]))] = rng.choice(bad)
        else:
            args[k] = rng.choice(bad)
    elif args and roll < 0.85:
        del args[rng.randrange(len(args))]
    else:
        args.insert(rng.randrange(len(args) + 1), rng.choice(bad))
    return args


def other_receiver(rng, obj):
    cls = type(obj)
    if rng.random() < 0.5 or not is_bound(cls):
        return uninitialised(cls)
    # A restored pickle that never got its state (the class alone).
    return pickle.loads(b"\x80\x04c" + cls.__module__.encode() + b"\n" + cls.__name__.encode() + b"\n)\x81.")


def one_call(rng, bad):
    """A description of the call and a thunk that makes it."""
    roll = rng.random()
    names = sorted(GOOD_CALLS)
    extra = [c.__name__ for c in public_classes() if c.__name__ not in GOOD_CALLS]
    extra += [f.__name__ for f in public_functions()]
    if roll < 0.05:  # the compiled core's private functions, reachable from Python all the same
        private = sorted(n for n, v in vars(morvane._morvane).items()
                         if n.startswith("_") and not n.startswith("__") and callable(v) and not isinstance(v, type))
        target = getattr(morvane._morvane, rng.choice(private))
        args = [rng.choice(bad) for _ in range(rng.randrange(5))]
        return f"_morvane.{target.__name__}{tuple(map(short, args))}", lambda: target(*args)
    if extra and roll < 0.12:
        target = getattr(morvane, rng.choice(extra))
        member = [m for m in dir(target) if not m.startswith("_")] if isinstance(target, type) else []
        if member and rng.random() < 0.7:
            target = getattr(target, rng.choice(member))
        args = [rng.choice(bad) for _ in range(rng.randrange(4))]
        return f"{getattr(target, '__qualname__', target)}{tuple(map(short, args))}", lambda: target(*args)
    cls_name = rng.choice(names)
    make, name, arg_factory = rng.choice(GOOD_CALLS[cls_name])
    if (cls_name, name) in SLOW and rng.random() < 0.7:
        make, name, arg_factory = GOOD_CALLS[cls_name][0]
    args = arg_factory()
    args = args if isinstance(args, Call) else list(args)
    receiver = make() if make else None
    if roll < 0.25:
        pass  # the good call itself
    elif receiver is not None and roll < 0.4:
        receiver = other_receiver(rng, receiver)
    else:
        args = mutated(rng, args, tame(bad) if name in HUGE_SPANS else bad)
    call = args if isinstance(args, Call) else Call(*args)
    shown = tuple(map(short, call.args)) + tuple(f"{k}={short(v)}" for k, v in call.kwargs.items())
    label = f"{cls_name}.{name or '__init__'}{shown}" + (f" on {short(receiver)}" if receiver is not None else "")
    if receiver is None:
        function = target_of(cls_name, None, name)
        return label, lambda: function(*call.args, **call.kwargs)
    return label, lambda: getattr(receiver, name)(*call.args, **call.kwargs)


def short(value):
    try:
        text = repr(value)
    except Exception as e:  # an uninitialised object's repr may refuse
        text = f"<{type(value).__name__}: {type(e).__name__}>"
    return text if len(text) < 60 else text[:57] + "..."


def is_fault(error):
    if isinstance(error, FAULTS) or not isinstance(error, Exception):
        return True
    return isinstance(error, RuntimeError) and any(t in str(error) for t in INTERNAL_TEXTS)


def main(seed, calls):
    rng = random.Random(seed)
    warnings.simplefilter("ignore")  # warnings are answers too; the run must go on
    faults = []
    for k in range(calls):
        bad = bad_inputs()
        label, thunk = one_call(rng, bad)
        print(f"call {k}: {label}", flush=True)
        try:
            with open(os.devnull, "w") as quiet:
                stdout, sys.stdout = sys.stdout, quiet
                try:
                    thunk()
                finally:
                    sys.stdout = stdout
        except BaseException as error:  # noqa: B036 - every kind is judged
            if is_fault(error):
                faults.append(f"{label}: {type(error).__name__}: {error}")
    for fault in faults:
        print("FAULT", fault, flush=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
