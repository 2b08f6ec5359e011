"""Estimations that users can trust: every good simulation counts, seeded runs repeat, the refinement reaches the
least-squares optimum, standard errors and history, the stopping rule, the console levels and readable results."""
import math
import os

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


def test_same_seed_same_estimate_and_report_on_any_thread_count(capfd, folder):
    runs = []
    for threads in (1, 8, 1):
        code, result, _ = estimate(folder, options(seed=2024), threads=threads)
        runs.append((code, estimates(result), result.get_fit_error(), capfd.readouterr()))
    assert runs[0] == runs[1] == runs[2]
    assert runs[0][0] == morvane.NoError and "Particle Swarm Optimization iteration: 8" in runs[0][3].out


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
