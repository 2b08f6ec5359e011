"""Estimations that users can trust: every good simulation counts, seeded runs repeat, the refinement reaches the
least-squares optimum, standard errors and history, the stopping rule, the console levels and readable results."""
import contextlib
import io
import math
import re
import sys

import numpy as np
import pytest

import _morvane_internals as internals
import morvane
from morvane import EFloat64

# y(t) = a exp(-b t) + c at the observed days, with pinned noise: a small problem with a known least-squares answer.
DAYS = np.arange(0.0, 21.0)
TRUE = (50.0, 0.3, 5.0)
NOISE = np.random.RandomState(7).normal(0.0, 1.0, DAYS.size)
OBSERVED = TRUE[0] * np.exp(-TRUE[1] * DAYS) + TRUE[2] + NOISE
NAMES = ["a", "b", "c"]
LOWER, UPPER = np.array([1.0, 0.01, 0.0]), np.array([100.0, 2.0, 20.0])
BOUNDS = [EFloat64(v) for pair in zip(LOWER, UPPER) for v in pair]


def curve(p, t=DAYS):
    return p[0] * np.exp(-p[1] * t) + p[2]


def values_of(params):
    return [params.get_param(params.contains_position(n)).get_value_as_double() for n in NAMES]


def decay(t0, t1, params):
    return [EFloat64(t) for t in DAYS], [EFloat64(y) for y in curve(values_of(params))]


@pytest.fixture
def folder(tmp_path):
    with open(tmp_path / "y.txt", "w") as f:
        f.write("# day y\n")
        f.writelines("%g %.17g\n" % (d, y) for d, y in zip(DAYS, OBSERVED))
    (tmp_path / "table.txt").write_text('"y.txt" [0 1]\n')
    return str(tmp_path)


def options(particles=12, groups=2, iterations=8, seed=11, **extra):
    o = morvane.PSOOptions()
    o.set_n_particles(particles)
    o.set_n_groups(groups)
    o.set_max_iterations(iterations)
    if seed is not None:
        o.set_seed(seed)
    for name, value in extra.items():
        getattr(o, "set_" + name)(value)
    return o


def estimate(folder, opts, simulation=decay, threads=None, names=NAMES, bounds=BOUNDS):
    if threads is None:
        evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", simulation)
    else:
        evaluation = internals.make_evaluation(folder, "table.txt", simulation, threads)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(opts, evaluation)
    result = morvane.EVar64Manager()
    code = optimizer.run(result, names, bounds)
    return code, result, optimizer


def estimates(result):
    return [p.get_value_as_double() for p in result.get_params()]


# --- every good simulation counts ----------------------------------------------------------------------------


def sse(p):
    return float(np.sum((curve(p) - OBSERVED) ** 2))


@pytest.mark.parametrize("threads", [1, 3, 16])
def test_a_set_that_fails_costs_only_itself(capfd, folder, threads):
    scored = []

    def refuses_large_a(t0, t1, params):
        if values_of(params)[0] > 50.0:
            raise RuntimeError("a too large")
        scored.append(values_of(params))
        return decay(t0, t1, params)

    code, result, _ = estimate(folder, options(16, 2, 1, seed=3), refuses_large_a, threads)
    err = capfd.readouterr().err
    assert code == morvane.NoError
    assert "a too large" in err and "Error computing at least one evaluation (id " in err
    assert 0 < len(scored) < 32
    # The best of every set that was simulated, whatever its place in its batch or block.
    best = min(scored, key=sse)
    assert estimates(result) == best
    assert result.get_fit_error() == pytest.approx(sse(best) / DAYS.size, rel=1e-12)


# --- seeded runs ---------------------------------------------------------------------------------------------


def test_seed_accessors():
    o = morvane.PSOOptions()
    assert o.get_seed() == -1
    o.set_seed(0)
    assert o.get_seed() == 0
    o.set_seed(2**40)
    assert o.get_seed() == 2**40
    with pytest.raises(ValueError, match="The seed must be zero or positive, got -1"):
        o.set_seed(-1)
    assert o.get_seed() == 2**40
    assert repr(o) == "PSOOptions{ max_iterations:200,n_particles:0,n_pgroups:0}"


def test_the_opt_in_settings_survive_pickling():
    import pickle

    o = options(seed=2**40, refine=True, verbosity=1, stop_after_stagnation=4)
    copy = pickle.loads(pickle.dumps(o))
    assert internals.pso_fields(copy) == internals.pso_fields(o)
    assert internals.pso_fields(copy)["seed"] == 2**40 and copy.get_seed() == 2**40


@pytest.mark.parametrize("setter, value, phrase", [
    ("set_verbosity", 3, "The verbosity must be 0, 1 or 2, got 3"),
    ("set_verbosity", -1, "The verbosity must be 0, 1 or 2, got -1"),
    ("set_stop_after_stagnation", -2, "The stagnation count must be zero or positive, got -2"),
])
def test_options_refuse_what_they_cannot_use(setter, value, phrase):
    o = morvane.PSOOptions()
    with pytest.raises(ValueError, match=phrase):
        getattr(o, setter)(value)
    fields = internals.pso_fields(o)
    assert (fields["verbosity"], fields["stop_after_stagnation"]) == (2, 0)


@pytest.mark.parametrize("refine", [False, True])
def test_same_seed_same_estimate_and_report_on_any_thread_count(capfd, folder, refine):
    runs = []
    for threads in (1, 8, 1):
        code, result, optimizer = estimate(folder, options(seed=2024, refine=refine), threads=threads)
        runs.append((code, estimates(result), result.get_fit_error(), optimizer.get_standard_errors(),
                     capfd.readouterr()))
    assert runs[0] == runs[1] == runs[2]
    assert runs[0][0] == morvane.NoError and "Particle Swarm Optimization iteration: 8" in runs[0][4].out


def test_other_seeds_draw_other_swarms(capfd, folder):
    drawn = []
    for seed in (1, 2):
        calls = []

        def recording(t0, t1, params):
            calls.append(values_of(params))
            return decay(t0, t1, params)

        estimate(folder, options(4, 1, 1, seed=seed), recording, threads=1)
        drawn.append(calls)
    capfd.readouterr()
    assert drawn[0] != drawn[1]


# --- readable results ----------------------------------------------------------------------------------------


def test_efloat64_parts_are_read_only_floats():
    x = internals.make_efloat(0.5, 0.25, 0.75)
    assert (x.value, x.low, x.high, float(x)) == (0.5, 0.25, 0.75, 0.5)
    with pytest.raises(AttributeError):
        x.value = 1.0
    assert math.isnan(float(EFloat64(math.nan)))


def test_parameter_set_accessors():
    fresh = morvane.EVar64Manager()
    assert (fresh.get_fit_error(), fresh.get_names(), fresh.to_dict()) == (-1.0, [], {})
    params = [morvane.EVar64(EFloat64(v), EFloat64(0.0), EFloat64(9.0)) for v in (1.0, 2.0, 3.0)]
    s = morvane.EVar64Manager(params, ["x", "y", "x"])
    assert s.get_names() == ["x", "y", "x"]
    assert s.to_dict() == {"x": 1.0, "y": 2.0}  # a repeated name keeps its first parameter, as lookups do


def test_estimate_is_readable(capfd, folder):
    code, result, _ = estimate(folder, options())
    capfd.readouterr()
    assert code == morvane.NoError
    assert result.get_names() == NAMES
    assert result.to_dict() == dict(zip(NAMES, estimates(result)))
    assert result.get_fit_error() == internals.manager_fit_error(result) > 0.0


@pytest.mark.parametrize(
    "bounds, phrase",
    [
        ([EFloat64(1.0), EFloat64(100.0), EFloat64(2.0), EFloat64(0.01), EFloat64(0.0), EFloat64(20.0)],
         "parameter b are reversed or not numbers: lower 2, upper 0.01"),
        ([EFloat64(1.0), EFloat64(100.0), EFloat64(0.01), EFloat64(2.0), EFloat64(math.nan), EFloat64(20.0)],
         "parameter c are reversed or not numbers: lower nan, upper 20"),
    ],
)
def test_reversed_bounds_are_refused_before_any_work(capfd, folder, bounds, phrase):
    def never(t0, t1, params):
        raise AssertionError("no simulation expected")

    evaluation = morvane.EpidemicsEvaluation(folder, "table.txt", never)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), evaluation)
    result = morvane.EVar64Manager([morvane.EVar64(EFloat64(9.0), EFloat64(8.0), EFloat64(10.0))], ["kept"])
    with pytest.raises(ValueError, match=phrase):
        optimizer.run(result, NAMES, bounds)
    assert capfd.readouterr() == ("", "")
    assert (result.get_names(), result.to_dict(), result.get_fit_error()) == (["kept"], {"kept": 9.0}, -1.0)


# --- refinement, uncertainty, history ------------------------------------------------------------------------


def scipy_fit(start, lower=LOWER, upper=UPPER):
    from scipy.optimize import least_squares

    return least_squares(lambda p: OBSERVED - curve(p), start, bounds=(lower, upper), xtol=1e-15, ftol=1e-15,
                         gtol=1e-15, max_nfev=2000)


def scipy_covariance(fit):
    s2 = 2.0 * fit.cost / (DAYS.size - len(fit.x))
    return s2 * np.linalg.inv(fit.jac.T @ fit.jac)


TIGHT_UPPER = np.array([100.0, 2.0, 4.0])  # c's optimum (about 5) lies outside: it ends on its bound


@pytest.mark.parametrize("upper", [UPPER, TIGHT_UPPER], ids=["inside", "on-a-bound"])
def test_refinement_reaches_the_least_squares_optimum(capfd, folder, upper):
    bounds = [EFloat64(v) for pair in zip(LOWER, upper) for v in pair]
    _, swarm, _ = estimate(folder, options(8, 2, 3), bounds=bounds)
    _, refined, optimizer = estimate(folder, options(8, 2, 3, refine=True), bounds=bounds)
    capfd.readouterr()
    start, x = np.array(estimates(swarm)), np.array(estimates(refined))
    reference = scipy_fit(start, LOWER, upper)
    assert np.all(LOWER <= x) and np.all(x <= upper)
    assert sse(x) <= 2.0 * reference.cost * (1 + 1e-9)
    assert x == pytest.approx(reference.x, rel=1e-6)
    assert refined.get_fit_error() == pytest.approx(sse(x) / DAYS.size, rel=1e-12)
    assert refined.get_fit_error() <= swarm.get_fit_error()
    history = optimizer.get_history()
    assert history[-1] == pytest.approx(sse(x), rel=1e-12) and history[-1] <= history[-2]


def test_refinement_never_returns_a_worse_point(capfd, folder):
    # From the 17th call on (after the initial swarm and one iteration of 8) every simulation comes out shifted, so
    # no point the refinement sees beats the swarm's.
    calls = []

    def drifting(t0, t1, params):
        calls.append(1)
        t, v = decay(t0, t1, params)
        return t, v if len(calls) <= 16 else [y + EFloat64(1000.0) for y in v]

    _, swarm, _ = estimate(folder, options(8, 2, 1), decay)
    code, refined, optimizer = estimate(folder, options(8, 2, 1, refine=True, verbosity=1), drifting)
    out = capfd.readouterr().out
    assert code == morvane.NoError and len(calls) > 16
    assert estimates(refined) == estimates(swarm)
    assert refined.get_fit_error() == swarm.get_fit_error()
    history = optimizer.get_history()
    assert history[-1] == history[-2] == swarm.get_fit_error() * DAYS.size
    assert out.endswith(refined_block(optimizer, refined) + FINISHED)


def test_refinement_steps_around_sets_that_fail(capfd, folder):
    def fails_below(t0, t1, params):
        if values_of(params)[2] < 5.2:  # the optimum's c (about 5.09) and everything below cannot be simulated
            raise RuntimeError("c too small")
        return decay(t0, t1, params)

    _, swarm, _ = estimate(folder, options(8, 2, 3), fails_below)
    code, refined, optimizer = estimate(folder, options(8, 2, 3, refine=True), fails_below)
    capfd.readouterr()
    assert code == morvane.NoError
    assert estimates(refined)[2] >= 5.2
    assert refined.get_fit_error() <= swarm.get_fit_error()
    assert len(optimizer.get_standard_errors()) == 3


def test_standard_errors_match_the_scipy_covariance(capfd, folder):
    _, result, optimizer = estimate(folder, options(8, 2, 3, refine=True))
    capfd.readouterr()
    reference = scipy_covariance(scipy_fit(np.array(estimates(result))))
    covariance = np.array(optimizer.get_covariance())
    assert covariance == pytest.approx(reference, rel=1e-4)
    assert optimizer.get_standard_errors() == pytest.approx(np.sqrt(np.diag(reference)), rel=1e-4)


def jacobian(p):
    """d (observed - curve) / d (a, b, c)."""
    e = np.exp(-p[1] * DAYS)
    return -np.column_stack([e, -p[0] * DAYS * e, np.ones_like(DAYS)])


def test_covariance_without_refinement_is_taken_at_the_returned_point(capfd, folder):
    _, result, optimizer = estimate(folder, options(8, 2, 3))
    out = capfd.readouterr().out
    assert "Standard error" not in out and "Refined" not in out
    x = np.array(estimates(result))
    j = jacobian(x)
    want = sse(x) / (DAYS.size - 3) * np.linalg.inv(j.T @ j)
    assert np.array(optimizer.get_covariance()) == pytest.approx(want, rel=1e-4)
    assert optimizer.get_history()[-1] == pytest.approx(sse(x), rel=1e-12)


def test_values_not_observed_stay_out_of_the_fit_and_of_m(capfd):
    gappy = OBSERVED.copy()
    gappy[[4, 11]] = np.nan
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, gappy, decay)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(8, 2, 3, refine=True), evaluation)
    result = morvane.EVar64Manager()
    assert optimizer.run(result, NAMES, BOUNDS) == morvane.NoError
    capfd.readouterr()
    seen = ~np.isnan(gappy)
    x = np.array(estimates(result))
    reference = least_squares_on(seen, x)
    assert x == pytest.approx(reference.x, rel=1e-6)
    j = jacobian(x)[seen]
    residual = np.sum((gappy[seen] - curve(x)[seen]) ** 2)
    want = residual / (seen.sum() - 3) * np.linalg.inv(j.T @ j)
    assert np.array(optimizer.get_covariance()) == pytest.approx(want, rel=1e-4)


def least_squares_on(seen, start):
    from scipy.optimize import least_squares

    return least_squares(lambda p: (OBSERVED - curve(p))[seen], start, bounds=(LOWER, UPPER), xtol=1e-15,
                         ftol=1e-15, gtol=1e-15)


def unseen(t0, t1, params):
    return decay(t0, t1, params)  # ignores "d"


def test_a_parameter_the_data_cannot_see_gets_nan(capfd, folder):
    names, bounds = NAMES + ["d"], BOUNDS + [EFloat64(0.0), EFloat64(1.0)]
    _, result, optimizer = estimate(folder, options(8, 2, 3, refine=True), unseen, names=names, bounds=bounds)
    capfd.readouterr()
    covariance = np.array(optimizer.get_covariance())
    assert np.all(np.isnan(covariance[3])) and np.all(np.isnan(covariance[:, 3]))
    x = np.array(estimates(result))[:3]
    j = jacobian(x)
    want = sse(x) / (DAYS.size - 4) * np.linalg.inv(j.T @ j)
    assert covariance[:3, :3] == pytest.approx(want, rel=1e-4)
    assert math.isnan(optimizer.get_standard_errors()[3])


def test_as_many_parameters_as_values_gives_nan_everywhere(capfd, tmp_path):
    (tmp_path / "y.txt").write_text("0 55\n1 42\n2 33\n")
    (tmp_path / "table.txt").write_text('"y.txt" [0 1]\n')

    def three_days(t0, t1, params):
        t = np.arange(3.0)
        return [EFloat64(v) for v in t], [EFloat64(y) for y in curve(values_of(params), t)]

    _, _, optimizer = estimate(str(tmp_path), options(6, 2, 2, refine=True), three_days)
    capfd.readouterr()
    assert np.all(np.isnan(optimizer.get_covariance()))
    assert len(optimizer.get_standard_errors()) == 3


def test_history_of_a_run(capfd, folder):
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(8, 2, 6), morvane.EpidemicsEvaluation(
        folder, "table.txt", decay))
    assert (optimizer.get_history(), optimizer.get_covariance(), optimizer.get_standard_errors()) == ([], [], [])
    result = morvane.EVar64Manager()
    optimizer.run(result, NAMES, BOUNDS)
    capfd.readouterr()
    history = optimizer.get_history()
    assert len(history) == 1 + 6
    assert all(later <= earlier for earlier, later in zip(history, history[1:]))
    assert history[-1] == pytest.approx(result.get_fit_error() * DAYS.size, rel=1e-12)


@pytest.mark.parametrize("k", [1, 3])
def test_stopping_rule_ends_a_stagnating_swarm(capfd, folder, k):
    _, result, optimizer = estimate(folder, options(6, 2, 300, seed=5, stop_after_stagnation=k))
    out = capfd.readouterr().out
    history = optimizer.get_history()
    ran = len(history) - 1
    assert out.count("Starting Particle Swarm Optimization iteration") == ran < 300

    def stalled(n):  # after n iterations
        before = history[n - k]
        return before - history[n] < 1e-9 * abs(before)

    assert stalled(ran) and not any(stalled(n) for n in range(k, ran))


# --- the console ---------------------------------------------------------------------------------------------

FINISHED = "Particle Swarm Optimization finished\n"
PROGRESS = r"Iteration %d/3: best error [0-9.e+]+, RMSE [0-9.]+, [0-9.]+ s elapsed"


def refined_block(optimizer, result):
    text = "Refined error: ".ljust(30) + "%.12g\n" % optimizer.get_history()[-1]
    text += "Parameter".ljust(30) + "|" + "Estimate".ljust(25) + "|Standard error\n"
    for name, value, se in zip(NAMES, estimates(result), optimizer.get_standard_errors()):
        text += name.ljust(30) + "|" + ("%.12g" % value).ljust(25) + "|" + "%.12g\n" % se
    return text + "\n"


@pytest.mark.parametrize("refine", [False, True], ids=["swarm", "refined"])
@pytest.mark.parametrize("verbosity", [0, 1, 2])
def test_every_verbosity_through_sys_stdout(capsys, folder, verbosity, refine):
    _, result, optimizer = estimate(folder, options(8, 2, 3, refine=refine, verbosity=verbosity))
    out, err = capsys.readouterr()
    assert err == ""
    block = refined_block(optimizer, result) if refine else ""
    if verbosity == 0:
        assert out == ""
    elif verbosity == 1:
        lines = out.split("\n")
        assert [bool(re.fullmatch(PROGRESS % (k + 1), line)) for k, line in enumerate(lines[:3])] == [True] * 3
        assert "\n".join(lines[3:]) == block + FINISHED
    else:
        assert out.startswith("Minimum error in this iteration is :EFloat64(value: ")
        assert out.count("Starting Particle Swarm Optimization iteration") == 3
        assert out.count("Particle Swarm Optimization iteration: ") == 6
        assert out.endswith("Minimum Error: ".ljust(30) + "%.12g\n\n" % (optimizer.get_history()[3]) + block + FINISHED)


def test_progress_is_redrawn_on_a_terminal(monkeypatch, folder):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    screen = Terminal()
    monkeypatch.setattr(sys, "stdout", screen)
    estimate(folder, options(8, 2, 3, verbosity=1))
    monkeypatch.undo()
    text = screen.getvalue()
    assert text.startswith("\rIteration 1/3: ") and text.endswith("\n" + FINISHED)
    drawn = text[: -len(FINISHED) - 1].split("\r")[1:]
    assert len(drawn) == 3 and all("\n" not in line for line in drawn)
    assert len({len(line) for line in drawn[1:]}) <= 2  # padded over the longer line before


def test_redirect_stdout_sees_the_report(capfd, folder):
    with contextlib.redirect_stdout(io.StringIO()) as caught:
        estimate(folder, options(4, 1, 1))
    assert caught.getvalue().endswith(FINISHED) and "RMSE: " in caught.getvalue()
    assert capfd.readouterr().out == ""


def test_messages_of_the_evaluation_reach_sys_stderr(capsys, folder):
    def stops_early(t0, t1, params):
        t, v = decay(t0, t1, params)
        return t[:-1], v[:-1]

    code, _, _ = estimate(folder, options(4, 1, 1), stops_early)
    out, err = capsys.readouterr()
    assert code == morvane.ComputationError
    assert "Error: The target vector's last time value is higher" in err
    assert "Error tailoring the data of at least one computed evaluation (id 0)\n" in err
