"""The particle swarm optimizer: its step, draws, scans, reshuffle and report, whole runs against a recorded
fake evaluation, and estimation runs through morvane with a Python simulation of SEIRD."""
import collections
import gc
import math
import os
import signal
import threading
import weakref

import pytest

import _morvane_internals as internals
import morvane
from helpers import assert_unchanged, fields, prefilled_result, pso_options
from morvane import EFloat64

LARGEST = 1.7976931348623157e308
NO_USABLE_LINE = (
    "Particle Swarm Optimization stopped: no particle of the initial swarm has a complete simulated series "
    "with a finite error\n"
)
FINISHED = "Particle Swarm Optimization finished\n"


def interval(value, low, high):
    return internals.make_efloat(value, low, high)


# --- step_particle -------------------------------------------------------------------------------------------

HALF = [0, 2**31]  # twister words whose canonical draw is exactly 0.5: no spread around the centre
ZERO = [0, 0]  # draw 0: the spread takes its lowest value, -d
BOX = [EFloat64(0.0), EFloat64(1.0)]


def step(x, p, g, words=HALF, v=0.0, bounds=BOX, inertia=0.3, acceleration=1.0):
    wrap = lambda xs: [e if isinstance(e, EFloat64) else EFloat64(e) for e in xs]  # noqa: E731
    return internals.step_particle(wrap(x), wrap(v if isinstance(v, list) else [v] * len(x)), wrap(p), wrap(g),
                                   bounds, words, acceleration, inertia)


@pytest.mark.parametrize(
    "x,p,g,factor",
    [
        (0.2, 0.6, 0.6, 1 / 4),  # personal best is the group best: midpoint of x and x + a(p - x)
        (0.2, 0.6, 0.9, 1 / 3),  # centre of gravity of x, x + a(p - x), x + a(g - x)
        (0.7, 0.1, 0.4, 1 / 3),
    ],
)
def test_step_moves_to_the_centre_when_the_spread_is_zero(x, p, g, factor):
    position, velocity, _, _ = step([x], [p], [g])
    centre = x + factor * ((g - x) + (p - x))
    assert fields(position[0])[0] == pytest.approx(centre, rel=1e-12)
    assert fields(velocity[0])[0] == pytest.approx(centre - x, rel=1e-12)


def test_step_follows_the_order_of_interval_operations():
    x, p, g, v = EFloat64(0.2), interval(0.6, 0.59, 0.61), EFloat64(0.9), interval(0.05, 0.04, 0.06)
    position, velocity, _, _ = step([x], [p], [g], words=ZERO, v=[v], inertia=0.3, acceleration=1.0)
    f = EFloat64(1.0) / EFloat64(3.0)
    z = f * (EFloat64(1.0) * ((g + p) - x * EFloat64(2.0))) + x
    d = abs(0.2 - fields(z)[0])
    spread = z + EFloat64(0.0 * (2 * d) - d)
    want_velocity = (spread + EFloat64(0.3) * v) - x
    assert fields(velocity[0]) == fields(want_velocity)
    assert fields(position[0]) == fields(x + want_velocity)


def test_inertia_carries_the_previous_velocity():
    position, velocity, _, _ = step([0.2], [0.6], [0.6], v=0.1, inertia=0.3)
    assert fields(velocity[0])[0] == pytest.approx(0.2 + 0.03, rel=1e-12)
    assert fields(position[0])[0] == pytest.approx(0.4 + 0.03, rel=1e-12)


def test_a_draw_that_rounds_to_one_stays_below_the_top_of_the_spread():
    position, _, _, _ = step([0.2], [0.6], [0.9], words=[0xFFFFFFFF])
    z = 0.2 + ((0.9 - 0.2) + (0.6 - 0.2)) / 3
    d = z - 0.2
    assert fields(position[0])[0] == pytest.approx(z + d * (2 * 0.9999999999999999 - 1), rel=1e-12)


def test_fixed_point_keeps_the_value_and_widens_the_intervals():
    position, velocity, _, _ = step([0.5], [0.5], [0.5], words=ZERO)
    value, low, high = fields(position[0])
    assert value == 0.5 and low < 0.5 < high
    v_value, v_low, v_high = fields(velocity[0])
    assert v_value == 0.0 and v_low < 0.0 < v_high


LOW_BOUND = interval(0.5, 0.49, 0.51)
HIGH_BOUND = interval(0.5, 0.48, 0.52)


def test_landing_on_the_lower_bound_counts_as_leaving_the_box():
    # Equal bound values: every step ends on a bound entry, here the lower one.
    position, velocity, entry, _ = step([0.5], [0.5], [0.5], words=ZERO, bounds=[LOW_BOUND, HIGH_BOUND])
    assert fields(position[0]) == fields(LOW_BOUND)
    assert fields(velocity[0])[0] == 0.0


def test_landing_on_the_upper_bound_stays_inside():
    position, _, _, _ = step([0.5], [0.5], [0.5], words=ZERO, bounds=[EFloat64(0.0), HIGH_BOUND])
    assert fields(position[0])[0] == 0.5
    assert fields(position[0]) != fields(HIGH_BOUND)


@pytest.mark.parametrize(
    "x,v,bound_index,want_velocity",
    [
        (0.9, 0.5, 1, -(0.5 * 1.0)),  # 0.9 + 0.5 leaves at the top
        (0.1, -0.5, 0, 0.5),  # 0.1 - 0.5 leaves at the bottom
    ],
)
def test_leaving_the_box_puts_the_position_on_the_bound_and_reverses_the_velocity(x, v, bound_index, want_velocity):
    bounds = [interval(0.0, -0.01, 0.01), interval(1.0, 0.99, 1.01)]
    position, velocity, _, _ = step([x], [x], [x], words=HALF, v=v, inertia=1.0, bounds=bounds)
    assert fields(position[0]) == fields(bounds[bound_index])
    value, low, high = fields(velocity[0])
    assert value == pytest.approx(want_velocity, rel=1e-12) and low < value < high


def test_a_group_without_a_best_position_lends_the_personal_best():
    with_own, _, _, _ = step([0.2, 0.3], [0.6, 0.1], [0.6, 0.1], bounds=BOX * 2)
    without, _, _, _ = step([0.2, 0.3], [0.6, 0.1], [], bounds=BOX * 2)
    assert [fields(e) for e in without] == [fields(e) for e in with_own]


def test_the_batch_entry_holds_the_new_position_and_the_bound_entries():
    bounds = [interval(0.0, -0.5, 0.5), interval(1.0, 0.5, 1.5), EFloat64(-2.0), EFloat64(2.0)]
    position, _, entry, best = step([0.2, 0.3], [0.6, 0.1], [0.9, 0.2], bounds=bounds)
    assert [entry.contains_position(n) for n in ("p0", "p1")] == [0, 1]
    assert internals.manager_fit_error(entry) == -1.0
    for j, param in enumerate(entry.get_params()):
        current, lower, upper = internals.evar_fields(param)
        assert fields(current) == fields(position[j])
        assert (fields(lower), fields(upper)) == (fields(bounds[2 * j]), fields(bounds[2 * j + 1]))
    assert [fields(e)[0] for e in best] == [0.6, 0.1]  # the personal best is not touched


# --- draws ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "words,want",
    [
        ([0, 0], 0.0),
        ([0, 2**31], 0.5),
        ([1, 0], 2.0**-64),
        ([0xFFFFFFFF], 0.9999999999999999),  # (2^64 - 1) / 2^64 rounds to 1
    ],
)
def test_canonical_draw(words, want):
    assert internals.canonical_draw(words) == want


@pytest.mark.parametrize("seed", [1, 5489, 2**32 - 1])
def test_twister_uses_the_standard_seeding(seed):
    np = pytest.importorskip("numpy")
    a, b = np.random.RandomState(seed).randint(0, 2**32, size=2, dtype=np.uint64)  # the same MT19937 seeding
    assert internals.mt19937_canonical(seed) == (float(a) + float(b) * 2.0**32) / 2.0**64


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**32 - 1])
def test_twister_gives_the_standard_words_past_its_first_round(seed):
    # The run's twister seeds and twists lazily for its first 227 words and
    # hands over to a whole generator after them: the words must not tell.
    np = pytest.importorskip("numpy")
    want = np.random.RandomState(seed).randint(0, 2**32, size=1000, dtype=np.uint64).tolist()
    assert internals.twister_words(seed, 1000) == want
    assert internals.twister_words(seed, 227) == want[:227]


@pytest.mark.parametrize(
    "m,words,want",
    [
        (2, [0], (0, 1)),
        (2, [2147483647], (1, 1)),
        (2, [4294967294, 2147483646], (0, 2)),  # 2 * (2^32 - 1 // 2) and above are rejected
        (3, [0xFFFFFFFF, 1431655765 * 2], (2, 2)),
        (1, [0xFFFFFFFE], (0, 1)),
    ],
)
def test_uniform_index_rejects_the_uneven_top(m, words, want):
    assert internals.uniform_index(m, words) == want


# --- scans, stagnation, reshuffle ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "errors,ids,skip,want_group",
    [
        ([3.0, 1.0, 1.0], [0, 1, 2], False, 2),  # later groups win ties
        ([3.0, 0.5, 1.0], [0, -1, 2], True, 2),  # the report skips a group without a best particle
        ([3.0, 0.5, 1.0], [0, -1, 2], False, 1),
        ([LARGEST, LARGEST], [-1, -1], True, -1),
        ([LARGEST, LARGEST], [-1, -1], False, 1),
    ],
)
def test_scan_groups(errors, ids, skip, want_group):
    group, error = internals.scan_groups([EFloat64(e) for e in errors], ids, skip)
    assert group == want_group
    assert fields(error)[0] == (errors[group] if group >= 0 else LARGEST)


def test_a_better_value_with_a_wider_interval_does_not_replace_the_choice():
    group, _ = internals.scan_groups([interval(1.0, 0.9, 1.1), interval(0.5, 0.4, 1.2)], [0, 1], False)
    assert group == 0


@pytest.mark.parametrize("errors,want", [([LARGEST, LARGEST], 1), ([0.2, 0.2, 0.3], 1), ([0.1, 0.2], 0)])
def test_initial_choice_starts_from_group_zero(errors, want):
    assert internals.initial_choice([EFloat64(e) for e in errors])[0] == want


@pytest.mark.parametrize(
    "current,previous,want",
    [
        (LARGEST, LARGEST, True),
        (1.0, 1.0 + 1e-8, True),
        (1.0, 1.0 + 1e-6, False),
        (1.0, LARGEST, False),
        (math.nan, math.nan, False),
    ],
)
def test_stagnation(current, previous, want):
    assert internals.stagnates(EFloat64(current), EFloat64(previous)) is want


def reshuffled(assignment, times=1, errors=None, n_groups=3):
    n = len(assignment)
    errors = errors or [float(n - i) for i in range(n)]
    positions = [[EFloat64(float(i))] for i in range(n)]
    return internals.reshuffle(assignment, [EFloat64(e) for e in errors], positions, n_groups, times)


def test_reshuffle_applies_one_permutation_per_swarm_size():
    n = 9
    permutations = reshuffled(list(range(n)), times=3, n_groups=n)[0]
    assignment = [0, 1, 2, 0, 1, 2, 0, 0, 1]
    history = reshuffled(assignment, times=3)[0]
    for perm, shuffled in zip(permutations, history):
        assert shuffled == [assignment[k] for k in perm]
        assert collections.Counter(shuffled) == collections.Counter(assignment)
    assert reshuffled(assignment, times=1)[0] == history[:1]  # the k-th reshuffle is the same in every run
    assert history[0] != history[1]


def test_reshuffle_rebuilds_the_group_bests_from_the_personal_bests():
    errors = [5.0, 3.0, 3.0, 7.0, 1.0, 2.0]
    history, groups, (g_errors, g_ids, g_positions) = reshuffled([0, 1, 0, 1, 0, 1], errors=errors, n_groups=3)
    assert groups == history[-1]
    for g in (0, 1):
        members = [i for i, grp in enumerate(groups) if grp == g]
        best = min(errors[i] for i in members)
        last_best = max(i for i in members if errors[i] == best)  # later particles win ties
        assert (fields(g_errors[g])[0], g_ids[g], fields(g_positions[g][0])[0]) == (best, last_best, last_best)
    assert (fields(g_errors[2])[0], g_ids[2], g_positions[2]) == (LARGEST, -1, [])


# --- the report ----------------------------------------------------------------------------------------------


def test_report_text():
    third = EFloat64(1.0) / EFloat64(3.0)
    names = ["beta", "x" * 30, "a_parameter_name_longer_than_thirty"]
    errors = [third, EFloat64(LARGEST), EFloat64(0.25)]
    positions = [[EFloat64(0.5), third, EFloat64(1e-5)], [], [EFloat64(2.0), EFloat64(LARGEST), EFloat64(-3.0)]]
    text, group, error = internals.report(errors, [4, -1, 7], positions, names, 4)
    head = "Parameter".ljust(30) + "|" + "Estimate".ljust(25) + "\n"
    row = lambda name, value: name.ljust(30) + "|" + value.ljust(25) + "\n"  # noqa: E731
    assert text == (
        "Particle Swarm Optimization iteration: 5\n"
        + "Particle group ".ljust(30) + "0\n"
        + "Local fitness: ".ljust(30) + "0.333333333333\n"
        + head
        + row("beta", "0.5") + "x" * 30 + "|" + "0.333333333333".ljust(25) + "\n"
        + row("a_parameter_name_longer_than_thirty", "1e-05")
        + "\n"
        + "\n"  # the group without a best particle
        + "Particle group ".ljust(30) + "2\n"
        + "Local fitness: ".ljust(30) + "0.25\n"
        + head
        + row("beta", "2") + row("x" * 30, "1.79769313486e+308") + row("a_parameter_name_longer_than_thirty", "-3")
        + "\n"
        + "Best group: ".ljust(30) + "2\n"
        + "Best particle id: ".ljust(30) + "7\n"
        + "Minimum Error: ".ljust(30) + "0.25\n"
    )
    assert (group, fields(error)[0]) == (2, 0.25)


def test_report_of_groups_without_best_particles():
    text, group, _ = internals.report([EFloat64(LARGEST)] * 2, [-1, -1], [[], []], ["a"], 0)
    assert text == (
        "Particle Swarm Optimization iteration: 1\n\n\n"
        + "Best group: ".ljust(30) + "-1\n"
        + "Best particle id: ".ljust(30) + "-1\n"
        + "Minimum Error: ".ljust(30) + "1.79769313486e+308\n"
    )
    assert group == -1


@pytest.mark.parametrize("error,n,want", [(0.25, 25, "RMSE: 0.100000\n"), (2.0, 2, "RMSE: 1.000000\n")])
def test_rmse_line(error, n, want):
    assert internals.rmse_line(error, n) == want


# --- whole runs against the fake evaluation ------------------------------------------------------------------

TIMES = [0.0, 1.0, 2.0, 3.0]
VALUES = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]  # two quantities per time point


def config(**changes):
    base = dict(n_particles=6, n_groups=2, max_iterations=3, names=["beta", "gamma"], times=TIMES, values=VALUES,
                bounds=[EFloat64(0.0), EFloat64(1.0), EFloat64(0.0), EFloat64(1.0)], truth=[2.0, 3.0])
    base.update(changes)
    return base


def error_value(x):
    return fields(x)[0]


def expected_report(k, groups, names):
    """groups: per group None or (error, best id, position values)."""
    text = "Particle Swarm Optimization iteration: %d\n" % (k + 1)
    choice = (-1, LARGEST, -1)
    for g, best in enumerate(groups):
        if best is None:
            text += "\n"
            continue
        error, pid, position = best
        text += "Particle group ".ljust(30) + "%d\n" % g + "Local fitness: ".ljust(30) + "%.12g\n" % error
        text += "Parameter".ljust(30) + "|" + "Estimate".ljust(25) + "\n"
        text += "".join(n.ljust(30) + "|" + ("%.12g" % v).ljust(25) + "\n" for n, v in zip(names, position))
        text += "\n"
        if error <= choice[1]:
            choice = (g, error, pid)
    text += "Best group: ".ljust(30) + "%d\n" % choice[0] + "Best particle id: ".ljust(30) + "%d\n" % choice[2]
    return text + "Minimum Error: ".ljust(30) + "%.12g\n" % choice[1], choice


def test_two_group_two_parameter_report(capfd):
    # Groups pinned to 0, 1, 0, 1, ...; the iteration's errors are all worse, so the bests are the initial ones.
    groups_words = [0, 2147483647] * 3
    run = internals.run_fake(config(max_iterations=1, sources="scripted", device_script=[7] + groups_words,
                                    penalty=[0.0, 1e6]), morvane.EVar64Manager())
    out, err = capfd.readouterr()
    errors = run["errors"][0]
    positions = [[p[0][0] for p in s["params"]] for s in run["batches"][0]]
    bests = []
    for g in (0, 1):
        members = [i for i in range(6) if i % 2 == g]
        pid = min(members, key=lambda i: (error_value(errors[i]), -i))
        bests.append((error_value(errors[pid]), pid, positions[pid]))
    report, (group, minimum, _) = expected_report(0, bests, ["beta", "gamma"])
    initial = errors[bests[group][1]]
    assert out == (
        "Minimum error in this iteration is :" + internals.efloat_stream(initial) + "\n"
        + "Starting Particle Swarm Optimization iteration 0\n"
        + "RMSE: %f\n\n" % math.sqrt(minimum / len(TIMES))
        + report + "\n" + report + "\n"
        + FINISHED
    )
    assert err == ""
    assert run["code"] == morvane.NoError


def test_converged_swarm_prints_only_the_final_line(capfd):
    tight = [EFloat64(0.29), EFloat64(0.31), EFloat64(0.69), EFloat64(0.71)]
    result = morvane.EVar64Manager()
    run = internals.run_fake(config(bounds=tight, truth=[0.3, 0.7]), result)
    assert capfd.readouterr() == (FINISHED, "")
    assert run["labels"] == ["Initializing Particles"]
    best = min(range(6), key=lambda i: (error_value(run["errors"][0][i]), -i))
    assert internals.manager_fit_error(result) == error_value(run["errors"][0][best]) / len(TIMES)
    want = [p[0] for p in run["batches"][0][best]["params"]]
    assert [fields(internals.evar_fields(p)[0]) for p in result.get_params()] == want
    assert [result.contains_position(n) for n in ("beta", "gamma")] == [0, 1]


def test_run_records_batches_labels_and_lines(capfd):
    bounds = [interval(0.0, -0.1, 0.1), interval(1.0, 0.9, 1.1), EFloat64(-1.0), EFloat64(2.0)]
    run = internals.run_fake(config(bounds=bounds, max_iterations=4), morvane.EVar64Manager())
    out, _ = capfd.readouterr()
    assert run["labels"] == ["Initializing Particles"] + ["Evaluating Particles"] * 4
    assert run["loads"] == 1
    for k, batch in enumerate(run["batches"]):
        assert len(batch) == 6
        for s in batch:
            assert s["names"] == ["beta", "gamma"] and s["fit_error"] == -1.0
            for j, (current, lower, upper) in enumerate(s["params"]):
                assert (lower, upper) == (fields(bounds[2 * j]), fields(bounds[2 * j + 1]))
                assert bounds_value(bounds, 2 * j) <= current[0] <= bounds_value(bounds, 2 * j + 1)
                if k == 0:
                    assert current[0] == current[1] == current[2]  # drawn as point values
    assert [fields(t) for t in run["batch_times"][0]] == [(t, t, t) for t in TIMES]
    starts = [line for line in out.splitlines() if line.startswith("Starting Particle Swarm")]
    assert starts == ["Starting Particle Swarm Optimization iteration %d" % k for k in range(4)]
    assert out.count("Particle Swarm Optimization iteration: ") == 8
    assert out.count("RMSE: ") == 4
    assert out.endswith(FINISHED)


def bounds_value(bounds, i):
    return fields(bounds[i])[0]


def test_fit_error_is_the_minimum_error_over_the_time_points(capfd):
    result = morvane.EVar64Manager()
    run = internals.run_fake(config(), result)
    capfd.readouterr()
    assert internals.manager_fit_error(result) == run["minimum_error"] / len(TIMES)
    best_errors = [min(error_value(e) for e in errors) for errors in run["errors"]]
    assert run["minimum_error"] == min(best_errors)


def test_failed_load_leaves_the_result_alone(capfd):
    result = prefilled_result()
    run = internals.run_fake(config(load_code=morvane.ParseError), result)
    assert run["code"] == morvane.ParseError
    assert capfd.readouterr() == ("", "Error loading target data!\n")
    assert run["labels"] == []
    assert_unchanged(result)


@pytest.mark.parametrize(
    "changes",
    [dict(fail_above=-1.0), dict(nan_sets=[(0, i) for i in range(6)])],
    ids=["every-set-fails", "every-error-nan"],
)
def test_no_usable_particle_is_a_computation_error(capfd, changes):
    result = prefilled_result()
    run = internals.run_fake(config(**changes), result)
    assert run["code"] == morvane.ComputationError
    assert capfd.readouterr() == ("", NO_USABLE_LINE)
    assert run["labels"] == ["Initializing Particles"]
    assert_unchanged(result)


def test_incomplete_series_never_reach_compute_error_nor_become_best(capfd):
    # Sets with beta above 0.5 come back cut short; the fake raises if one reached compute_error.
    result = morvane.EVar64Manager()
    run = internals.run_fake(config(n_particles=12, max_iterations=5, fail_above=0.5, truth=[0.9, 0.5]), result)
    capfd.readouterr()
    assert run["code"] == morvane.NoError
    for batch, errors in zip(run["batches"], run["errors"]):
        assert len(errors) == sum(1 for s in batch if s["params"][0][0][0] <= 0.5)
    assert result.get_param(0).get_value_as_double() <= 0.5


def test_a_group_without_a_best_shows_as_an_empty_line(capfd):
    # Group 1 (odd particles) scores NaN at first and keeps a NaN personal best: it never gets a best particle.
    run = internals.run_fake(config(max_iterations=2, sources="scripted", device_script=[7] + [0, 2147483647] * 3,
                                    nan_sets=[(0, 1), (0, 3), (0, 5)]), morvane.EVar64Manager())
    out, _ = capfd.readouterr()
    assert run["code"] == morvane.NoError
    reports = out.split("Particle Swarm Optimization iteration: ")[1:]
    for report in reports:
        body = report.split("\n", 1)[1]
        assert body.startswith("Particle group ".ljust(30) + "0\n")
        assert "\n\n\n" + "Best group: ".ljust(30) + "0\n" in body  # group 0's empty line, then group 1's


def test_short_bound_list_is_rejected_before_any_work(capfd):
    result = prefilled_result()
    with pytest.raises(ValueError, match="2 names need 4 bounds, got 3"):
        internals.run_fake(config(bounds=[EFloat64(0.0)] * 3), result)
    assert capfd.readouterr() == ("", "")
    assert_unchanged(result)


@pytest.mark.parametrize("after,iterations", [(0, 0), (2, 2)])
def test_interrupt_stops_at_an_iteration_boundary(capfd, after, iterations):
    result = prefilled_result()
    run = internals.run_fake(config(max_iterations=5, interrupt_after=after), result)
    out, _ = capfd.readouterr()
    assert run["interrupted"]
    assert run["labels"] == ["Initializing Particles"] + ["Evaluating Particles"] * iterations
    assert out.count("Starting Particle Swarm Optimization iteration") == iterations
    assert FINISHED not in out
    assert_unchanged(result)


def test_fake_estimation_finds_the_optimum(capfd):
    result = morvane.EVar64Manager()
    internals.run_fake(config(n_particles=20, n_groups=2, max_iterations=100, truth=[0.3, 0.7], gain=100.0), result)
    capfd.readouterr()
    estimate = [p.get_value_as_double() for p in result.get_params()]
    assert estimate == pytest.approx([0.3, 0.7], abs=0.02)


# --- construction --------------------------------------------------------------------------------------------


def options(particles=4, groups=2, iterations=3):
    return pso_options(particles, groups, iterations)


def never_called(t0, t1, params):
    raise AssertionError("not expected to simulate")


@pytest.mark.parametrize("particles,groups,iterations", [(0, 1, 1), (1, 0, 1), (1, 1, 0), (-3, 2, 5)])
def test_invalid_options_are_rejected(particles, groups, iterations):
    evaluation = morvane.EpidemicsEvaluation(".", "table.txt", never_called)
    with pytest.raises(ValueError, match="^Number of Particles or Number of Groups or Max. Iterations is invalid$"):
        morvane.ParticleSwarmOptimizerEpidemics(options(particles, groups, iterations), evaluation)


def test_options_are_copied_at_construction(capfd, seird_data):
    o = options(4, 2, 1)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(o, seird_data.evaluation())
    o.set_max_iterations(5)
    optimizer.run(morvane.EVar64Manager(), ["beta", "tau_i"], seird_data.bounds)
    assert capfd.readouterr().out.count("Starting Particle Swarm Optimization iteration") == 1


# --- estimation through morvane ------------------------------------------------------------------------------

TRUE_BETA, TRUE_TAU_I = 0.6, 8.0
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]
SCALE = 1000.0  # observed per thousand inhabitants, so that errors are well above the convergence threshold
DAYS = list(range(0, 41, 2))


def simulate(beta, tau_i, t0, t1):
    model = morvane.SEIRD(beta, 0.2, 0.05, 5.0, tau_i)
    model.change_linear_implicit_maximum_stepsize(0.5)
    return model.run_linear_implicit(t0, U0, t1)


def seird_simulation(t0, t1, params):
    beta = params.get_param(params.contains_position("beta")).get_value_as_double()
    tau_i = params.get_param(params.contains_position("tau_i")).get_value_as_double()
    times, states = simulate(beta, tau_i, t0, t1)
    values = []
    for k in range(len(times)):
        values += [EFloat64(states[5 * k + 2] * SCALE), EFloat64(states[5 * k + 4] * SCALE)]
    return [EFloat64(t) for t in times], values


def interpolate(times, states, t, c):
    for k in range(len(times) - 1):
        if times[k] <= t <= times[k + 1]:
            w = (t - times[k]) / (times[k + 1] - times[k])
            return (1 - w) * states[5 * k + c] + w * states[5 * (k + 1) + c]
    return states[5 * (len(times) - 1) + c]


class SeirdData:
    def __init__(self, folder):
        self.folder = str(folder)
        self.bounds = [EFloat64(0.2), EFloat64(1.0), EFloat64(3.0), EFloat64(15.0)]
        times, states = simulate(TRUE_BETA, TRUE_TAU_I, 0.0, DAYS[-1])
        with open(os.path.join(self.folder, "infected.txt"), "w") as f:
            f.write("# day infected\n")
            f.writelines("%d %.10g\n" % (d, interpolate(times, states, d, 2) * SCALE) for d in DAYS)
        with open(os.path.join(self.folder, "deaths.txt"), "w") as f:
            f.write("# day deaths\n")
            f.writelines("%d %.10g\n" % (d, interpolate(times, states, d, 4) * SCALE) for d in DAYS)
        with open(os.path.join(self.folder, "table.txt"), "w") as f:
            f.write('"infected.txt" [0 1]\n"deaths.txt" [1]\n')

    def evaluation(self, simulation=seird_simulation, table="table.txt"):
        return morvane.EpidemicsEvaluation(self.folder, table, simulation)


@pytest.fixture
def seird_data(tmp_path):
    return SeirdData(tmp_path)


# Seeded draws: whether a swarm of this size gets within 5 % is then the same on every run.
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_estimation_recovers_known_parameters(capfd, seird_data, seed):
    opts = options(16, 2, 25)
    opts.set_seed(seed)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(opts, seird_data.evaluation())
    result = morvane.EVar64Manager()
    assert optimizer.run(result, ["beta", "tau_i"], seird_data.bounds) == morvane.NoError
    out, _ = capfd.readouterr()
    assert out.endswith(FINISHED)
    estimate = [p.get_value_as_double() for p in result.get_params()]
    assert estimate == pytest.approx([TRUE_BETA, TRUE_TAU_I], rel=0.05)
    assert 0.0 <= internals.manager_fit_error(result) < 0.5
    assert [result.contains_position(n) for n in ("beta", "tau_i")] == [0, 1]


def test_report_is_printed_twice_with_its_rmse(capfd, seird_data):
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(6, 2, 1), seird_data.evaluation())
    result = morvane.EVar64Manager()
    optimizer.run(result, ["beta", "tau_i"], seird_data.bounds)
    out, err = capfd.readouterr()
    assert err == ""
    head, rest = out.split("Starting Particle Swarm Optimization iteration 0\n")
    assert head.startswith("Minimum error in this iteration is :EFloat64(value: ")
    rmse, body = rest.split("\n\n", 1)
    assert body.endswith(FINISHED)
    doubled = body[: -len(FINISHED)]
    report = doubled[: len(doubled) // 2]
    assert doubled == report + report
    assert report.startswith("Particle Swarm Optimization iteration: 1\n") and report.endswith("\n\n")
    minimum = float(report.split("Minimum Error: ".ljust(30))[1].split("\n")[0])
    assert rmse == "RMSE: %f" % math.sqrt(minimum / len(DAYS))
    assert internals.manager_fit_error(result) == pytest.approx(minimum / len(DAYS), rel=1e-11)


def test_missing_table_returns_parse_error(capfd, seird_data):
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), seird_data.evaluation(never_called, "nothing.txt"))
    result = prefilled_result()
    assert optimizer.run(result, ["beta", "tau_i"], seird_data.bounds) == morvane.ParseError
    out, err = capfd.readouterr()
    assert out == ""
    assert err.endswith("Error loading target data!\n")
    assert "Couldn't open parse input table at " in err
    assert_unchanged(result)


def test_simulation_that_always_raises_is_a_computation_error(capfd, seird_data):
    def broken(t0, t1, params):
        raise RuntimeError("model blew up")

    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), seird_data.evaluation(broken))
    result = prefilled_result()
    assert optimizer.run(result, ["beta", "tau_i"], seird_data.bounds) == morvane.ComputationError
    out, err = capfd.readouterr()
    assert out == ""
    assert "model blew up" in err and err.endswith(NO_USABLE_LINE)
    assert_unchanged(result)


def test_simulation_that_raises_for_some_sets_keeps_them_out(capfd, seird_data):
    def picky(t0, t1, params):
        if params.get_param(0).get_value_as_double() > 0.9:
            raise ValueError("beta too large for this model")
        return seird_simulation(t0, t1, params)

    opts = options(12, 2, 6)
    opts.set_seed(5)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(opts, seird_data.evaluation(picky))
    result = morvane.EVar64Manager()
    assert optimizer.run(result, ["beta", "tau_i"], seird_data.bounds) == morvane.NoError
    assert "beta too large for this model" in capfd.readouterr().err
    assert result.get_param(0).get_value_as_double() <= 0.9


def test_short_bound_list_raises_before_simulating(capfd, seird_data):
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(), seird_data.evaluation(never_called))
    result = prefilled_result()
    with pytest.raises(ValueError, match="2 names need 4 bounds, got 2"):
        optimizer.run(result, ["beta", "tau_i"], seird_data.bounds[:2])
    assert capfd.readouterr() == ("", "")
    assert_unchanged(result)


def test_optimizer_keeps_its_evaluation_alive(capfd, seird_data):
    evaluation = seird_data.evaluation()
    alive = weakref.ref(evaluation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 1, 1), evaluation)
    del evaluation
    gc.collect()
    assert alive() is not None
    assert optimizer.run(morvane.EVar64Manager(), ["beta", "tau_i"], seird_data.bounds) == morvane.NoError
    del optimizer
    gc.collect()
    assert alive() is None
    capfd.readouterr()


@pytest.mark.parametrize("threads", [None, 1], ids=["workers", "calling thread"])
def test_ctrl_c_stops_the_run_at_an_iteration_boundary(capfd, seird_data, threads):
    calls = []

    def interrupting(t0, t1, params):
        calls.append(1)
        if len(calls) == 20:  # during iteration 1 of 4-particle batches
            os.kill(os.getpid(), signal.SIGINT)
        return seird_simulation(t0, t1, params)

    evaluation = seird_data.evaluation(interrupting)
    if threads:
        evaluation.set_thread_count(threads)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 50), evaluation)
    result = prefilled_result()
    with pytest.raises(KeyboardInterrupt):
        optimizer.run(result, ["beta", "tau_i"], seird_data.bounds)
    out, _ = capfd.readouterr()
    assert 1 <= out.count("Starting Particle Swarm Optimization iteration") < 50
    assert FINISHED not in out
    assert_unchanged(result)
    # The batch the signal came in ends whole: the run stops between batches.
    assert len(calls) % 4 == 0 and 20 <= len(calls) < 50 * 4


def test_a_second_run_on_a_busy_evaluation_is_refused(capfd, seird_data):
    started, release = threading.Event(), threading.Event()

    def waiting(t0, t1, params):
        started.set()
        release.wait(30)
        return seird_simulation(t0, t1, params)

    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(2, 1, 1), seird_data.evaluation(waiting))
    first = threading.Thread(target=optimizer.run, args=(morvane.EVar64Manager(), ["beta", "tau_i"],
                                                         seird_data.bounds))
    first.start()
    try:
        assert started.wait(30)
        with pytest.raises(RuntimeError, match="already in use by a running optimizer"):
            optimizer.run(morvane.EVar64Manager(), ["beta", "tau_i"], seird_data.bounds)
    finally:
        release.set()
        first.join(60)
    assert not first.is_alive()
    assert capfd.readouterr().out.endswith(FINISHED)
