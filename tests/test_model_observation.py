"""ModelSimulation observing while it steps: the series of a batch against the model's own run and the
tailoring, the new_... counts against a tight scipy solve, the observation model against scipy.stats, and the
faults it refuses."""
import pickle

import numpy as np
import pytest
from scipy import integrate, stats

import _morvane_internals as internals
import morvane
from morvane import EFloat64, EVar64, EVar64Manager


def make_set(**values):
    s = EVar64Manager()
    for name, v in values.items():
        s.add(name, EVar64(EFloat64(v), EFloat64(0.0), EFloat64(100.0)))
    return s


def batch_values(simulation, times, sets, columns):
    """The fitted series of a native batch (EFloat64 fields) and the evaluation's observed times."""
    evaluation = morvane.EpidemicsEvaluation.from_arrays(times, np.zeros((len(times), columns)), simulation)
    code, targets, _ = internals.load_target_data(evaluation, [], [])
    assert code == morvane.NoError
    results, code = internals.evaluate(evaluation, [make_set(**s) for s in sets], targets, "")
    assert code == morvane.NoError
    return [[internals.efloat_fields(x) for x in r] for r in results], targets


def far_enough(model, method, step, t0, u0, t1):
    """The run a ModelSimulation observes: the model's own, a fixed step going on until a step lands at or
    after t1."""
    if method != "run":
        return model.run_linear_implicit(t0, u0, t1)
    trailing = ([], []) if isinstance(model, morvane.SEIRD_VARA) else ()  # lists that run takes and leaves alone
    times, states = model.run(t0, u0, t1 + step, *trailing)
    keep = next(k for k in range(1, len(times)) if times[k] >= t1) + 1
    return times[:keep], states[:keep * (len(states) // len(times))]


def tailored(times, states, dim, columns, scale, targets, cumulated=()):
    """internals.tailor_series of the observed columns (state indices, then cumulated lists) of a run."""
    n = len(times)
    rows = [[states[dim * k + c] * scale for c in columns] + [series[k] * scale for series in cumulated]
            for k in range(n)]
    values = [EFloat64(v) for row in rows for v in row]
    ok, out, _, _ = internals.tailor_series([EFloat64(t) for t in times], values, list(targets),
                                            len(targets) * len(rows[0]))
    assert ok
    return [internals.efloat_fields(x) for x in out]


UNEVEN = [0.0, 0.37, 1.5, 2.0, 3.999, 5.25, 7.0, 9.5, 11.0, 13.2, 14.0]
DAILY = [float(d) for d in range(15)]

# model, arguments, u0, method, step settings, sets, observed times
SEIRD_ARGS = ["beta", 0.2, 0.01, "tau_e", 10.0]
VARA_ARGS = [["b0", 0.3], [7.0], 0.2, 0.01, 5.0, "tau_i"]
CK_ARGS = [2, ["b0", "b1"], [], [0.2, 0.3], [0.01, 0.02], [5.0, 4.0], [10.0, 9.0], [0.0, 0.1, 0.2, 0.0],
           [0.01, 0.02], [0.1, 0.2], [0.1, 0.15], [0.01, 0.03]]
CK_U0 = [0.99, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.999, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0]
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]
SEIRD_SETS = [dict(beta=0.5, tau_e=5.0), dict(beta=0.9, tau_e=3.0)]
VARA_SETS = [dict(b0=0.6, tau_i=9.0), dict(b0=0.2, tau_i=12.0)]
CK_SETS = [dict(b0=0.5, b1=0.4), dict(b0=0.9, b1=0.2)]

IDENTITY = {
    "SEIRD run uneven": (morvane.SEIRD, SEIRD_ARGS, U0, "run", {"minimum_stepsize": 0.03}, SEIRD_SETS, UNEVEN),
    "SEIRD run a step a day": (morvane.SEIRD, SEIRD_ARGS, U0, "run", {"minimum_stepsize": 1.0}, SEIRD_SETS, DAILY),
    "SEIRD implicit": (morvane.SEIRD, SEIRD_ARGS, U0, "run_linear_implicit", {"linear_implicit_tol": 1e-4},
                       SEIRD_SETS, UNEVEN),
    "SEIRD_VARA run": (morvane.SEIRD_VARA, VARA_ARGS, U0, "run", {"minimum_stepsize": 0.07}, VARA_SETS, UNEVEN),
    "SEIRD_VARA implicit": (morvane.SEIRD_VARA, VARA_ARGS, U0, "run_linear_implicit", {}, VARA_SETS, DAILY),
    "SEIRD_CK implicit": (morvane.SEIRD_CK, CK_ARGS, CK_U0, "run_linear_implicit",
                          {"linear_implicit_maximum_stepsize": 0.4}, CK_SETS, UNEVEN),
}


def model_of(cls, arguments, values):
    return cls(*[[values.get(a, a) for a in x] if isinstance(x, list) else values.get(x, x) for x in arguments])


@pytest.mark.parametrize("cls, arguments, u0, method, steps, sets, times", IDENTITY.values(), ids=IDENTITY.keys())
def test_every_existing_kind_is_bit_identical_to_the_tailored_run(cls, arguments, u0, method, steps, sets, times):
    dim = len(u0)
    regions = dim // 7 if cls is morvane.SEIRD_CK else 1
    cumulated = [] if cls is morvane.SEIRD else [(kind, r) for r in range(regions)
                                                  for kind in ("cumulated_infected", "cumulated_exposed")]
    simulation = morvane.ModelSimulation(cls, arguments, u0, list(range(dim)) + cumulated, scale=3.0,
                                         method=method, **steps)
    ours, targets = batch_values(simulation, times, sets, dim + len(cumulated))
    for values, got in zip(sets, ours):
        model = model_of(cls, arguments, values)
        for name, v in steps.items():
            getattr(model, "change_" + name)(v)
        run = far_enough(model, method, steps.get("minimum_stepsize", 0.01), times[0], u0, times[-1])
        series = []
        if cls is not morvane.SEIRD:
            infected, exposed = model.get_cumulated_infected(), model.get_cumulated_exposed()
            if cls is morvane.SEIRD_VARA:
                infected, exposed = [infected], [exposed]
            series = [s[r][:len(run[0])] for r in range(regions) for s in (infected, exposed)]
        assert got == tailored(*run, dim, range(dim), 3.0, targets, series)


@pytest.mark.parametrize("step", [0.3, 0.03])
def test_the_last_observed_time_comes_from_states_at_their_own_times(step):
    """A run to tend records its last state one full step late when the loop does not land on tend: the
    fit interpolates between states computed for their times instead."""
    simulation = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, [2], method="run", minimum_stepsize=step)
    (got,), _ = batch_values(simulation, [0.0, 7.0, 14.0], [SEIRD_SETS[0]], 1)
    model = model_of(morvane.SEIRD, SEIRD_ARGS, SEIRD_SETS[0])
    model.change_minimum_stepsize(step)
    times, states = model.run(0.0, U0, 14.0 + 2 * step)
    longer = np.interp(14.0, times, np.asarray(states)[2::5])
    assert got[-1][0] == pytest.approx(longer, rel=1e-12)
    late_times, late = model.run(0.0, U0, 14.0)
    if abs(late_times[-2] + step - 14.0) > 1e-9:  # the loop did not land on 14
        assert abs(late[-3] - longer) > 1e3 * abs(got[-1][0] - longer)


# --- the flows against a tight scipy solve ---

def reference_flows(cls, arguments, u0, values, times):
    """Counts of S -> E, E -> I, I -> D per region between consecutive times (the first from times[0]), from
    the model's right-hand side and the flows written out here, solved by DOP853 at rtol 1e-12."""
    model = model_of(cls, arguments, values)
    dim = len(u0)
    regions = dim // 7 if cls is morvane.SEIRD_CK else 1
    a = [[values.get(x, x) for x in v] if isinstance(v, list) else values.get(v, v) for v in arguments]

    def rates(y, t):
        f = np.asarray(model.system(list(y[:dim]), t))
        out = []
        for r in range(regions):
            if cls is morvane.SEIRD_CK:
                b = 7 * r
                f_i, tau_e, sigma, rho = a[3][r], a[5][r], a[8][r], a[9][r]
                infection = -f[b] - sigma * y[b] + rho * y[b + 5]
                out += [infection, f_i / tau_e * y[b + 1], f[b + 4]]
            else:
                f_i, tau_e = (a[1], a[3]) if cls is morvane.SEIRD else (a[2], a[4])
                out += [-f[0], f_i / tau_e * y[1], f[4]]
        return np.concatenate([f, out])

    y0 = np.concatenate([u0, np.zeros(3 * regions)])
    solved = integrate.solve_ivp(lambda t, y: rates(y, t), (times[0], times[-1]), y0, method="DOP853",
                                 rtol=1e-12, atol=1e-15, t_eval=times)
    totals = solved.y[dim:].T
    return np.vstack([totals[:1], np.diff(totals, axis=0)])


FLOWS = {
    "SEIRD run": (morvane.SEIRD, SEIRD_ARGS, U0, "run", {"minimum_stepsize": 0.02}, SEIRD_SETS[1], 1e-7),
    "SEIRD implicit": (morvane.SEIRD, SEIRD_ARGS, U0, "run_linear_implicit",
                       {"linear_implicit_tol": 1e-9, "linear_implicit_maximum_stepsize": 0.05,
                        "minimum_stepsize": 1e-4}, SEIRD_SETS[1], 2e-3),
    "SEIRD_VARA run": (morvane.SEIRD_VARA, VARA_ARGS, U0, "run", {"minimum_stepsize": 0.02}, VARA_SETS[0], 1e-6),
    "SEIRD_VARA implicit": (morvane.SEIRD_VARA, VARA_ARGS, U0, "run_linear_implicit",
                            {"linear_implicit_tol": 1e-9, "linear_implicit_maximum_stepsize": 0.05,
                             "minimum_stepsize": 1e-4}, VARA_SETS[0], 2e-3),
    "SEIRD_CK implicit": (morvane.SEIRD_CK, CK_ARGS, CK_U0, "run_linear_implicit",
                          {"linear_implicit_tol": 1e-9, "linear_implicit_maximum_stepsize": 0.05,
                           "minimum_stepsize": 1e-4}, CK_SETS[0], 2e-3),
    **{f"{cls.__name__} adaptive": (cls, arguments, u0, "run_adaptive", {"rtol": 1e-8, "atol": 1e-12}, values, 1e-6)
       for cls, arguments, u0, values in [(morvane.SEIRD, SEIRD_ARGS, U0, SEIRD_SETS[1]),
                                          (morvane.SEIRD_VARA, VARA_ARGS, U0, VARA_SETS[0]),
                                          (morvane.SEIRD_CK, CK_ARGS, CK_U0, CK_SETS[0])]},
}


@pytest.mark.parametrize("cls, arguments, u0, method, steps, values, rel", FLOWS.values(), ids=FLOWS.keys())
def test_new_counts_follow_the_exact_flows(cls, arguments, u0, method, steps, values, rel):
    regions = len(u0) // 7 if cls is morvane.SEIRD_CK else 1
    kinds = [(kind, r) for r in range(regions) for kind in ("new_exposed", "new_infected", "new_deaths")]
    simulation = morvane.ModelSimulation(cls, arguments, u0, kinds, scale=1e4, method=method, **steps)
    (got,), _ = batch_values(simulation, DAILY, [values], len(kinds))
    counts = np.array([x[0] for x in got]).reshape(len(DAILY), len(kinds))
    exact = 1e4 * reference_flows(cls, arguments, u0, values, DAILY)
    assert np.all(counts[0] == 0.0)
    np.testing.assert_allclose(counts[1:], exact[1:], rtol=rel, atol=1e-12)
    # The same at the times through the call.
    times, flat = simulation(0.0, 14.0, make_set(**values), times=DAILY)
    assert times == DAILY and flat == [x[0] for x in got]


@pytest.mark.parametrize("rtol", [1e-6, 1e-9])
def test_adaptive_states_follow_a_tight_solve_and_survive_pickling(rtol):
    simulation = morvane.ModelSimulation(morvane.SEIRD_VARA, VARA_ARGS, U0, [1, 2, "new_infected"],
                                         method="run_adaptive", rtol=rtol, atol=rtol * 1e-3)
    values = VARA_SETS[0]
    _, got = simulation(0.0, 14.0, make_set(**values), times=DAILY)
    got = np.array(got).reshape(len(DAILY), 3)
    model = model_of(morvane.SEIRD_VARA, VARA_ARGS, values)
    exact = integrate.solve_ivp(lambda t, y: model.system(list(y), t), (0.0, 14.0), U0, method="DOP853",
                                rtol=1e-12, atol=1e-15, t_eval=DAILY).y.T
    error = np.max(np.abs(got[:, :2] - exact[:, 1:3]) / (np.abs(exact[:, 1:3]) + 1e-3))
    assert error < 100 * rtol
    counts = reference_flows(morvane.SEIRD_VARA, VARA_ARGS, U0, values, DAILY)[1:, 1]
    assert np.max(np.abs(got[1:, 2] / counts - 1)) < 100 * rtol
    copy = pickle.loads(pickle.dumps(simulation))
    assert copy.__getstate__() == simulation.__getstate__()
    assert copy.__getstate__()[6:7] + copy.__getstate__()[13:] == ("run_adaptive", rtol, rtol * 1e-3)
    assert copy(0.0, 14.0, make_set(**values), times=DAILY) == simulation(0.0, 14.0, make_set(**values), times=DAILY)
    # A state from before the tolerances loads with the defaults.
    old = simulation.__getstate__()[:13]
    restored = morvane.ModelSimulation.__new__(morvane.ModelSimulation)
    restored.__setstate__(old)
    assert restored.__getstate__()[13:] == (1e-6, 1e-9)


@pytest.mark.parametrize("method, setting, step, order", [
    ("run", "minimum_stepsize", 0.2, 4),
    ("run_linear_implicit", "linear_implicit_maximum_stepsize", 0.1, 2),
])
def test_the_counts_converge_with_the_integrators_order(method, setting, step, order):
    kinds = ["new_exposed", "new_infected", "new_deaths"]
    exact = reference_flows(morvane.SEIRD, SEIRD_ARGS, U0, SEIRD_SETS[1], DAILY)[1:]
    errors = []
    for h in (step, step / 2):
        steps = {setting: h} if method == "run" else {setting: h, "linear_implicit_tol": 1e-12,
                                                       "minimum_stepsize": 1e-5}
        simulation = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, kinds, method=method, **steps)
        _, got = simulation(0.0, 14.0, make_set(**SEIRD_SETS[1]), times=DAILY)
        errors.append(np.max(np.abs(np.array(got).reshape(len(DAILY), 3)[1:] / exact - 1)))
    assert errors[0] / errors[1] == pytest.approx(2 ** order, rel=0.25)


def test_new_infected_beats_the_differenced_cumulated_series():
    """The cumulated series accumulate by a first-order rule; the flows keep the integrator's order."""
    observed = ["new_infected", "cumulated_infected"]
    simulation = morvane.ModelSimulation(morvane.SEIRD_VARA, VARA_ARGS, U0, observed, method="run")
    (got,), _ = batch_values(simulation, DAILY, [VARA_SETS[0]], 2)
    values = np.array([x[0] for x in got]).reshape(len(DAILY), 2)
    exact = reference_flows(morvane.SEIRD_VARA, VARA_ARGS, U0, VARA_SETS[0], DAILY)[1:, 1]
    flow_error = np.max(np.abs(values[1:, 0] / exact - 1))
    cumulated_error = np.max(np.abs(np.diff(values[:, 1]) / exact - 1))
    assert flow_error < 1e-3 * cumulated_error


# --- the observation model ---

def discretised(kind, mean, sd):
    """P(delay = m days) = F(m + 1) - F(m), cut where the tail falls below 1e-9, renormalised."""
    if kind == "gamma":
        dist = stats.gamma(a=(mean / sd) ** 2, scale=sd ** 2 / mean)
    else:
        sigma2 = np.log1p((sd / mean) ** 2)
        dist = stats.lognorm(s=np.sqrt(sigma2), scale=np.exp(np.log(mean) - sigma2 / 2))
    last = next(m for m in range(10000) if dist.sf(m + 1) < 1e-9)
    p = np.diff(dist.cdf(np.arange(last + 2)))
    return p / p.sum()


def expected_reported(plain, fraction, delay, weekday):
    """Daily counts reported: fraction x weekday factor (mean 1) x the daily flow convolved with the delay."""
    p = discretised(*delay) if delay else np.array([1.0])
    reported = np.convolve(plain, p)[:len(plain)]
    if weekday:
        w = np.asarray(weekday, dtype=float)
        reported = reported * (w / w.mean())[np.arange(len(plain)) % 7]
    return fraction * reported


OBSERVATIONS = {
    "a fraction": (0.3, None, None),
    "a gamma delay": (1.0, ("gamma", 5.0, 2.5), None),
    "a lognormal delay": (1.0, ("lognormal", 4.0, 3.0), None),
    "a weekday effect": (1.0, None, [1.2, 1.0, 1.0, 0.9, 1.1, 0.4, 0.3]),
    "all of them": (0.25, ("gamma", 3.0, 1.0), [1.0, 2.0, 1.0, 1.0, 1.0, 0.5, 0.5]),
}


@pytest.mark.parametrize("fraction, delay, weekday", OBSERVATIONS.values(), ids=OBSERVATIONS.keys())
def test_the_observation_model_against_scipy_stats(fraction, delay, weekday):
    days = [float(d) for d in range(41)]
    plain = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, ["new_infected"], scale=1e4)
    reported = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, ["new_infected"], scale=1e4,
                                       reporting_fraction=fraction, reporting_delay=delay, weekday_effect=weekday)
    params = make_set(**SEIRD_SETS[0])
    _, daily = plain(0.0, 40.0, params, times=days)
    _, got = reported(0.0, 40.0, params, times=days)
    np.testing.assert_allclose(got, expected_reported(np.array(daily), fraction, delay, weekday), rtol=1e-9,
                               atol=1e-12)
    # Weekly observations sum the reported days of each week.
    weeks = days[::7]
    _, weekly = reported(0.0, 40.0, params, times=weeks)
    sums = [got[0]] + [sum(got[a + 1:b + 1]) for a, b in zip(range(0, 36, 7), range(7, 36, 7))]
    np.testing.assert_allclose(weekly, sums, rtol=1e-12)


def test_named_observation_parameters_are_estimated_parameters():
    simulation = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, ["new_deaths", 2],
                                         reporting_fraction="rho", reporting_delay=("gamma", "delay", 2.0),
                                         weekday_effect=["w0", 1.0, 1.0, 1.0, 1.0, "w5", "w5"])
    assert simulation.parameter_names() == ["beta", "tau_e", "rho", "delay", "w0", "w5"]
    named = make_set(beta=0.5, tau_e=5.0, rho=0.4, delay=4.0, w0=1.5, w5=0.5)
    fixed = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, ["new_deaths", 2], reporting_fraction=0.4,
                                    reporting_delay=("gamma", 4.0, 2.0),
                                    weekday_effect=[1.5, 1.0, 1.0, 1.0, 1.0, 0.5, 0.5])
    assert simulation(0.0, 20.0, named, times=DAILY) == fixed(0.0, 20.0, named, times=DAILY)
    copy = pickle.loads(pickle.dumps(simulation))
    assert copy.__getstate__() == simulation.__getstate__()
    assert copy(0.0, 20.0, named, times=DAILY) == simulation(0.0, 20.0, named, times=DAILY)


def test_states_beside_flows_keep_their_values():
    both = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, [2, "new_infected"], reporting_fraction=0.5,
                                   reporting_delay=("lognormal", 3.0, 1.0))
    alone = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, [2])
    (with_flows,), _ = batch_values(both, DAILY, [SEIRD_SETS[0]], 2)
    (without,), _ = batch_values(alone, DAILY, [SEIRD_SETS[0]], 1)
    assert with_flows[0::2] == without


# --- what is refused ---

BAD = [0.5, 0.2, 0.01, 5.0, 10.0]
CONSTRUCTION = {
    "reporting without a flow": ([2], {"reporting_fraction": 0.5},
                                 "reporting_fraction, reporting_delay and weekday_effect apply to the series"),
    "a fraction above 1": (["new_infected"], {"reporting_fraction": 1.5}, "reporting_fraction must lie in (0, 1]"),
    "a fraction of 0": (["new_infected"], {"reporting_fraction": 0.0}, "reporting_fraction must lie in (0, 1]"),
    "an unknown delay": (["new_infected"], {"reporting_delay": ("weibull", 5.0, 1.0)},
                         "reporting_delay must be None, (\"gamma\", mean, sd) or (\"lognormal\", mean, sd), got the "
                         "kind 'weibull'"),
    "a delay of two numbers": (["new_infected"], {"reporting_delay": ("gamma", 5.0)},
                               "reporting_delay must be None, (\"gamma\", mean, sd)"),
    "a delay of mean 0": (["new_infected"], {"reporting_delay": ("gamma", 0.0, 1.0)},
                          "reporting_delay: the mean must be a positive number, got 0"),
    "a delay of negative sd": (["new_infected"], {"reporting_delay": ("lognormal", 2.0, -1.0)},
                               "reporting_delay: the sd must be a positive number, got -1"),
    "six weekdays": (["new_infected"], {"weekday_effect": [1.0] * 6}, "weekday_effect must hold 7 numbers or names"),
    "a negative weekday": (["new_infected"], {"weekday_effect": [1.0] * 6 + [-1.0]},
                           "weekday_effect[6] must be a number >= 0, got -1"),
    "no weekday at all": (["new_infected"], {"weekday_effect": [0.0] * 7},
                          "weekday_effect needs factors of a positive, finite sum, got 0"),
    "a flow of region 1 of SEIRD": ([("new_deaths", 1)], {}, "observed[0]: region 1 is outside 0 ... 0"),
    "an unknown kind": (["new_recovered"], {}, "observed[0] must be an int, \"cumulated_infected\""),
}


@pytest.mark.parametrize("observed, keywords, message", CONSTRUCTION.values(), ids=CONSTRUCTION.keys())
def test_construction_refuses_a_bad_observation_model(observed, keywords, message):
    with pytest.raises(ValueError) as raised:
        morvane.ModelSimulation(morvane.SEIRD, BAD, U0, observed, **keywords)
    assert str(raised.value).startswith("ModelSimulation: " + message)


DELAYED = morvane.ModelSimulation(morvane.SEIRD, BAD, U0, ["new_infected"], reporting_delay=("gamma", 5.0, 2.0))
CALLS = {
    "flows without times": (morvane.ModelSimulation(morvane.SEIRD, BAD, U0, ["new_infected"]), 0.0, 5.0, None,
                            "the new_... series are counts between observed times: call with times=[...]"),
    "a time of half a day": (DELAYED, 0.0, 5.0, [0.0, 2.5, 5.0],
                             "with a reporting_delay, the observed times must be whole days, got 2.5 (observed "
                             "time 1)"),
    "a start of half a day": (DELAYED, 0.5, 5.0, [1.0, 5.0], "with a reporting_delay, the run must start on a whole "
                                                             "day, got 0.5"),
    "a weekday effect and a fraction of a day": (
        morvane.ModelSimulation(morvane.SEIRD, BAD, U0, ["new_infected"], weekday_effect=[1.0] * 7), 0.0, 5.0,
        [0.0, 4.75], "with a weekday_effect, the observed times must be whole days, got 4.75"),
    "times past t_end": (DELAYED, 0.0, 5.0, [0.0, 6.0], "times must lie from t_start to t_end"),
    "times out of order": (DELAYED, 0.0, 5.0, [0.0, 3.0, 2.0], "times must be in ascending order"),
}


@pytest.mark.parametrize("simulation, t_start, t_end, times, message", CALLS.values(), ids=CALLS.keys())
def test_calls_refuse_times_that_do_not_fit(simulation, t_start, t_end, times, message):
    with pytest.raises(ValueError) as raised:
        simulation(t_start, t_end, make_set(), times=times)
    assert str(raised.value).startswith("ModelSimulation: " + message)


def test_an_estimation_refuses_fractional_days_before_any_simulation(capfd):
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.5, 3.0], [0.0, 1.0, 2.0], morvane.ModelSimulation(
        morvane.SEIRD, ["beta", 0.2, 0.01, 5.0, 10.0], U0, ["new_infected"], reporting_delay=("gamma", 5.0, 2.0)))
    options = morvane.PSOOptions()
    options.set_n_particles(4)
    options.set_n_groups(1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    with pytest.raises(ValueError, match=r"the observed times must be whole days, got 1\.5 \(observed time 1\)"):
        optimizer.run(EVar64Manager(), ["beta"], [EFloat64(0.1), EFloat64(1.0)])
    assert "Error in the simulation function" not in capfd.readouterr().err


def test_bounds_give_the_values_with_their_intervals():
    simulation = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, ["new_infected", 2], reporting_fraction=0.5)
    params, days = make_set(**SEIRD_SETS[0]), [float(d) for d in range(11)]
    times, values = simulation(0.0, 10.0, params, times=days)
    bounded_times, bounded = simulation(0.0, 10.0, params, times=[EFloat64(d) for d in days], bounds=True)
    assert [t.value for t in bounded_times] == times == days
    assert [x.value for x in bounded] == values
    assert all(x.low <= x.value <= x.high for x in bounded) and any(x.low < x.high for x in bounded)
    states = morvane.ModelSimulation(morvane.SEIRD, SEIRD_ARGS, U0, [2])
    with pytest.raises(ValueError, match="bounds=True needs times"):
        states(0.0, 10.0, params, bounds=True)
