"""ModelSimulation: a simulation described by data and run natively, against
the same model run by a Python function through the same batch."""
import pickle

import numpy as np
import pytest

import _morvane_internals as internals
import morvane
from morvane import EFloat64, EVar64, EVar64Manager

DAYS = [0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 12.0, 14.0]


def make_set(**values):
    s = EVar64Manager()
    for name, v in values.items():
        s.add(name, EVar64(EFloat64(v), EFloat64(0.0), EFloat64(10.0)))
    return s


def value(params, name):
    return params.get_param(params.contains_position(name)).get_value_as_double()


def write_data(folder, rows):
    """A data directory whose one file has the days and the given value columns."""
    columns = len(rows[0])
    (folder / "table.txt").write_text('"data.txt" [%s]\n' % " ".join(str(c) for c in range(columns + 1)))
    lines = ["%.17g %s" % (day, " ".join("%.17g" % v for v in row)) for day, row in zip(DAYS, rows)]
    (folder / "data.txt").write_text("# day values\n" + "\n".join(lines) + "\n")
    return str(folder)


def loaded(evaluation):
    code, times, _ = internals.load_target_data(evaluation, [], [])
    assert code == morvane.NoError
    return times


# --- the three models, each as a ModelSimulation and as the Python function a user would write ---

def run_far_enough(model, method, steps, t0, u0, t1, *trailing):
    """The model's run as a ModelSimulation makes it: a fixed step goes on until a step lands at or after t1
    (the model's own run, one step longer, cut after that step), so that no state stands under a time it was
    not computed for."""
    if method != "run":
        return model.run_linear_implicit(t0, u0, t1)
    times, states = model.run(t0, u0, t1 + steps.get("minimum_stepsize", 0.01), *trailing)
    keep = next(k for k in range(1, len(times)) if times[k] >= t1) + 1
    return times[:keep], states[:keep * (len(states) // len(times))]


def seird_native(method, steps):
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.2, 0.01, "tau_e", 10.0], [None, "e0", 0.0, 0.0, 0.0],
                                   [2, 1], population=1.0, scale=[1e4, 0.5], method=method, **steps)


def seird_python(method, steps, form):
    def simulate(t0, t1, p):
        e0 = value(p, "e0")
        model = morvane.SEIRD(value(p, "beta"), 0.2, 0.01, value(p, "tau_e"), 10.0)
        for name, v in steps.items():
            getattr(model, "change_" + name)(v)
        times, states = run_far_enough(model, method, steps, t0, [1.0 - (e0 + 0.0 + 0.0 + 0.0), e0, 0.0, 0.0, 0.0], t1)
        values = [x for k in range(len(times)) for x in (states[5 * k + 2] * 1e4, states[5 * k + 1] * 0.5)]
        return form(times), form(values)

    return simulate


def vara_native(method, steps):
    return morvane.ModelSimulation(morvane.SEIRD_VARA, [["b0", 0.3], [7.0], 0.2, 0.01, 5.0, "tau_i"],
                                   [0.99, 0.01, 0.0, 0.0, 0.0], ["cumulated_infected", 2], scale=1e4, method=method,
                                   **steps)


def vara_python(method, steps, form):
    def simulate(t0, t1, p):
        model = morvane.SEIRD_VARA([value(p, "b0"), 0.3], [7.0], 0.2, 0.01, 5.0, value(p, "tau_i"))
        for name, v in steps.items():
            getattr(model, "change_" + name)(v)
        trailing = ([], []) if method == "run" else ()  # the two lists that run takes and leaves alone
        times, states = run_far_enough(model, method, steps, t0, [0.99, 0.01, 0.0, 0.0, 0.0], t1, *trailing)
        cumulated = model.get_cumulated_infected()
        values = [x for k in range(len(times)) for x in (cumulated[k] * 1e4, states[5 * k + 2] * 1e4)]
        return form(times), form(values)

    return simulate


CK_FIXED = [[0.2, 0.2], [0.01, 0.01], [5.0, 5.0], [10.0, 10.0], [0.0, 0.1, 0.1, 0.0], [0.01, 0.01], [0.1, 0.1],
            [0.1, 0.1], [0.01, 0.01]]


def ck_native(method, steps):
    u0 = [None, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, None, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0]
    return morvane.ModelSimulation(morvane.SEIRD_CK, [2, ["b0", "b1"], []] + CK_FIXED, u0,
                                   [2, 9, ("cumulated_exposed", 1)], population=[1.0, 1.0], scale=1e4,
                                   method=method, **steps)


def ck_python(method, steps, form):
    def simulate(t0, t1, p):
        model = morvane.SEIRD_CK(2, [value(p, "b0"), value(p, "b1")], [], *CK_FIXED)
        for name, v in steps.items():
            getattr(model, "change_" + name)(v)
        u0 = [1.0 - 0.01, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0 - 0.001, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0]
        times, states = model.run_linear_implicit(t0, u0, t1)
        cumulated = model.get_cumulated_exposed()[1]
        values = [x for k in range(len(times))
                  for x in (states[14 * k + 2] * 1e4, states[14 * k + 9] * 1e4, cumulated[k] * 1e4)]
        return form(times), form(values)

    return simulate


FORMS = {"floats": list, "tuple": tuple, "numpy": np.array, "EFloat64": lambda xs: [EFloat64(x) for x in xs]}

# native, python, method, step settings, the sets of a batch, the form the Python function returns
CASES = {
    "SEIRD run": (seird_native, seird_python, "run", {"minimum_stepsize": 0.05},
                  [dict(beta=b, tau_e=t, e0=e) for b, t, e in [(0.5, 5.0, 0.01), (0.8, 4.0, 0.02), (0.3, 6.0, 0.001)]],
                  "floats"),
    "SEIRD implicit": (seird_native, seird_python, "run_linear_implicit", {"linear_implicit_maximum_stepsize": 0.5},
                       [dict(beta=b, tau_e=5.0, e0=0.01) for b in (0.4, 0.6, 0.9)], "numpy"),
    "SEIRD_VARA run": (vara_native, vara_python, "run", {}, [dict(b0=b, tau_i=t) for b, t in [(0.5, 10.0), (0.7, 8.0)]],
                       "EFloat64"),
    "SEIRD_VARA implicit": (vara_native, vara_python, "run_linear_implicit", {"linear_implicit_tol": 0.001},
                            [dict(b0=b, tau_i=9.0) for b in (0.5, 0.2)], "tuple"),
    "SEIRD_CK implicit": (ck_native, ck_python, "run_linear_implicit", {},
                          [dict(b0=b0, b1=b1) for b0, b1 in [(0.5, 0.4), (0.9, 0.1), (0.3, 0.6)]], "numpy"),
}





@pytest.mark.parametrize("native, python, method, steps, sets, form", CASES.values(), ids=CASES.keys())
def test_native_and_python_series_are_identical_through_the_batch(tmp_path, native, python, method, steps, sets, form):
    rows = [[1.0] * (3 if native is ck_native else 2)] * len(DAYS)
    folder = write_data(tmp_path, rows)
    ours = morvane.EpidemicsEvaluation(folder, "table.txt", native(method, steps))
    theirs = internals.make_evaluation(folder, "table.txt", python(method, steps, FORMS[form]), 2)
    batch = [make_set(**s) for s in sets]
    native_results, native_code = internals.evaluate(ours, batch, loaded(ours), "")
    python_results, python_code = internals.evaluate(theirs, batch, loaded(theirs), "")
    assert native_code == python_code == morvane.NoError
    fields = [[internals.efloat_fields(x) for x in series] for series in native_results]
    assert fields == [[internals.efloat_fields(x) for x in series] for series in python_results]
    assert all(len(series) == len(rows) * len(rows[0]) for series in fields)


# native simulation, the true set, names and bounds to estimate
ESTIMATIONS = {
    "SEIRD": (seird_native("run", {"minimum_stepsize": 0.05}), dict(beta=0.6, tau_e=4.0, e0=0.01),
              {"beta": (0.1, 1.5), "tau_e": (2.0, 8.0)}),
    "SEIRD_VARA fitted rate": (vara_native("run", {"minimum_stepsize": 0.05}), dict(b0=0.6, tau_i=10.0),
                               {"b0": (0.1, 1.5)}),
    "SEIRD_CK two regions": (ck_native("run_linear_implicit", {}), dict(b0=0.7, b1=0.3),
                             {"b0": (0.1, 1.5), "b1": (0.1, 1.5)}),
    "SEIRD adaptive": (seird_native("run_adaptive", {"rtol": 1e-8, "atol": 1e-10}), dict(beta=0.6, tau_e=4.0, e0=0.01),
                       {"beta": (0.1, 1.5), "tau_e": (2.0, 8.0)}),
}


@pytest.mark.parametrize("simulation, truth, search", ESTIMATIONS.values(), ids=ESTIMATIONS.keys())
def test_native_estimation_recovers_known_parameters(tmp_path, capfd, simulation, truth, search):
    columns = 3 if simulation.__getstate__()[0] == "SEIRD_CK" else 2
    probe = morvane.EpidemicsEvaluation(write_data(tmp_path, [[0.0] * columns] * len(DAYS)), "table.txt", simulation)
    (observed,), _ = internals.evaluate(probe, [make_set(**truth)], loaded(probe), "")
    values = [internals.efloat_fields(x)[0] for x in observed]
    folder = write_data(tmp_path, [values[k:k + columns] for k in range(0, len(values), columns)])
    evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", simulation)
    fixed = {n: v for n, v in truth.items() if n not in search}
    # The fixed parameters ride along with bounds that pin them.
    names = list(search) + list(fixed)
    bounds = [EFloat64(b) for n in search for b in search[n]] + [EFloat64(v) for v in fixed.values() for _ in "lu"]
    code, result = internals.estimate_pinned(evaluation, 24, 3, 30, names, bounds, 7)
    capfd.readouterr()
    assert code == morvane.NoError
    for name in search:
        assert value(result, name) == pytest.approx(truth[name], rel=0.02), name


# positional arguments, keyword arguments, the start of the message
CONSTRUCTION_ERRORS = {
    "unknown model": ((morvane.SEIRD_PDE, [], [], [0]), {}, "model must be morvane.SEIRD, morvane.SEIRD_VARA"),
    "too few arguments": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0], [0.99, 0.01, 0, 0, 0], [2]), {},
                          "SEIRD takes 5 arguments, got 4"),
    "too many arguments": ((morvane.SEIRD_VARA, [[0.5], [], 0.2, 0.01, 5.0, 10.0, 1.0], [0.99, 0.01, 0, 0, 0], [2]),
                           {}, "SEIRD_VARA takes 6 arguments, got 7"),
    "a name for the region count": ((morvane.SEIRD_CK, ["n"] + [[1.0]] * 11, [0.0] * 7, [2]), {},
                                    "arguments[0] (region_count) must be an int, got the name 'n'"),
    "a float for the region count": ((morvane.SEIRD_CK, [1.0] + [[1.0]] * 11, [0.0] * 7, [2]), {},
                                     "arguments[0] (region_count) must be an int, got float"),
    "a number where a list is needed": ((morvane.SEIRD_VARA, [0.5, [], 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]), {},
                                        "arguments[0] (contact_rates) of SEIRD_VARA must be a list"),
    "a list where a number is needed": ((morvane.SEIRD, [[0.5], 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]), {},
                                        "arguments[0] (contact_rate) of SEIRD must be a number or a name"),
    "an object as a value": ((morvane.SEIRD, [0.5, 0.2, object(), 5.0, 10.0], [0.0] * 5, [2]), {},
                             "arguments[2] must be a number or a name, got object"),
    "a short rate table": ((morvane.SEIRD_VARA, [["b0"], [7.0], 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]), {},
                           "SEIRD_VARA refuses its arguments: contact_rates must hold at least 2 values"),
    "a short u0": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0, 0], [2]), {},
                   "u0 must hold 5 values for SEIRD, got 4"),
    "observed index past the state": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2, 5]), {},
                                      "observed[1] = 5 is outside the state (0 ... 4)"),
    "negative observed index": ((morvane.SEIRD_CK, [1] + [[1.0]] * 11, [0.0] * 7, [-1]), {"method": "run_linear_implicit"},
                                "observed[0] = -1 is outside the state (0 ... 6)"),
    "cumulated series of SEIRD": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, ["cumulated_infected"]), {},
                                  "observed[0]: SEIRD records no cumulated series"),
    "cumulated series of a region too many": ((morvane.SEIRD_CK, [1] + [[1.0]] * 11, [0.0] * 7,
                                               [("cumulated_exposed", 1)]), {"method": "run_linear_implicit"},
                                              "observed[0]: region 1 is outside 0 ... 0"),
    "an unknown observed name": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, ["infected"]), {},
                                 "observed[0] must be an int, \"cumulated_infected\""),
    "nothing observed": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, []), {},
                         "observed must name at least one series"),
    "None without population": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [None, 0.01, 0, 0, 0], [2]), {},
                                "u0[0] is None, which needs population="),
    "two None in a region": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [None, None, 0, 0, 0], [2]),
                             {"population": 1.0}, "u0[1] is a second None in region 0"),
    "None as an argument": ((morvane.SEIRD, [None, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]), {},
                            "arguments[0] (contact_rate): None stands for a start value only"),
    "a population per region wrong": ((morvane.SEIRD_CK, [2] + [[1.0] * 4] * 11, [None] + [0.0] * 13, [2]),
                                      {"population": [1.0, 2.0, 3.0], "method": "run_linear_implicit"},
                                      "population must be a float or one per region (2), got 3"),
    "a scale per series wrong": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2, 3]),
                                 {"scale": [1.0, 2.0, 3.0]}, "scale must be a float or one per observed series (2)"),
    "an unknown method": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]), {"method": "euler"},
                          "method must be \"run\", \"run_linear_implicit\" or \"run_adaptive\", got 'euler'"),
    **{f"{name} {value}": ((morvane.SEIRD, [0.5, 0.2, 0.01, 5.0, 10.0], [0.0] * 5, [2]),
                           {"method": "run_adaptive", name: value}, f"{name} must be a finite number > 0")
       for name in ("rtol", "atol") for value in (0.0, -1e-6, float("nan"), float("inf"))},
    "SEIRD_CK with run": ((morvane.SEIRD_CK, [1] + [[1.0]] * 11, [0.0] * 7, [2]), {},
                          "method \"run\": SEIRD_CK integrates with \"run_linear_implicit\" only"),
}


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTION_ERRORS.values(), ids=CONSTRUCTION_ERRORS.keys())
def test_construction_errors_name_the_position(args, kwargs, message):
    with pytest.raises(ValueError) as raised:
        morvane.ModelSimulation(*args, **kwargs)
    assert str(raised.value).startswith("ModelSimulation: " + message)


def test_a_name_missing_from_the_run_is_a_value_error_and_leaves_the_result(tmp_path, capfd):
    folder = write_data(tmp_path, [[1.0, 1.0]] * len(DAYS))
    evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", seird_native("run", {}))
    options = morvane.PSOOptions()
    options.set_n_particles(4)
    options.set_n_groups(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    result = make_set(untouched=1.0)
    with pytest.raises(ValueError, match="the parameter 'e0' is not among the parameters being estimated"):
        optimizer.run(result, ["beta", "tau_e"], [EFloat64(0.1), EFloat64(1.0), EFloat64(2.0), EFloat64(8.0)])
    assert [n for n in ("untouched", "beta") if result.contains(n)] == ["untouched"]
    assert capfd.readouterr().out == ""


def test_call_without_the_name_is_a_value_error():
    with pytest.raises(ValueError, match="the parameter set has no parameter 'tau_e'"):
        seird_native("run", {})(0.0, 1.0, make_set(beta=0.5, e0=0.01))


@pytest.mark.parametrize("method, steps, t_end", [
    ("run", {"minimum_stepsize": 0.3}, 14.0),
    ("run", {"minimum_stepsize": 0.1}, 13.7),
    ("run_linear_implicit", {}, 14.0),
    ("run_linear_implicit", {"linear_implicit_maximum_stepsize": 3.0, "minimum_stepsize": 0.7}, 13.9),
])
def test_call_returns_floats_that_cover_the_last_time(method, steps, t_end):
    times, values = seird_native(method, steps)(0.5, t_end, make_set(beta=0.5, tau_e=5.0, e0=0.01))
    assert times[0] == 0.5 and times[-1] >= t_end
    assert all(type(x) is float for x in times + values) and len(values) == 2 * len(times)


def test_a_run_that_cannot_reach_the_end_is_an_error():
    stuck = seird_native("run_linear_implicit", {"minimum_stepsize": 0.2, "linear_implicit_maximum_stepsize": 0.1})
    with pytest.raises(ValueError, match="before the last observed time"):
        stuck(0.0, 1.0, make_set(beta=0.5, tau_e=5.0, e0=0.01))


@pytest.mark.parametrize("simulation", [seird_native("run_linear_implicit", {"linear_implicit_tol": 1e-3}),
                                        vara_native("run", {"minimum_stepsize": 0.1}),
                                        ck_native("run_linear_implicit", {})], ids=["SEIRD", "SEIRD_VARA", "SEIRD_CK"])
def test_pickling_is_exact(simulation):
    copy = pickle.loads(pickle.dumps(simulation))
    assert copy.__getstate__() == simulation.__getstate__()
    s = make_set(beta=0.1 + 0.2, tau_e=4.0, e0=1 / 3, b0=0.1 + 0.2, tau_i=7.0, b1=2 / 3)
    assert copy(0.0, 3.0, s) == simulation(0.0, 3.0, s)
    assert copy.parameter_names() == simulation.parameter_names()
