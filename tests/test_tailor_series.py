"""Fitting simulated series to the observed time points, and the error measures."""
import math

import pytest

import _morvane_internals as internals
import morvane
from helpers import fields, values
from morvane import EFloat64

INF = math.inf

TIME_POINTS_MESSAGE = (
    "The number of timepoints does not match the the data output. Check if each data entry in your simulation "
    "has one corresponding time value\n"
)
LAST_TIME_MESSAGE = (
    "Error: The target vector's last time value is higher than the source vectors last time value. This error is "
    "often caused by Meshwork not finishing the computation. Check the most recent console_output.log in the "
    "respective evaluation folders."
)
MONOTONIC_MESSAGE = "Error: The sourcetimes vector is not monotonically increasing.\n"
DIMENSION_MESSAGE = (
    "The dimension of the output of the target function is different than the dimension of the experimental data\n"
)


def points(xs):
    return [EFloat64(float(x)) for x in xs]


def tailor(source_times, source_values, target_times, count):
    ok, out, s_after, t_after = internals.tailor_series(
        points(source_times), points(source_values), points(target_times), count
    )
    return ok, out, s_after, t_after


def test_interpolates_between_two_points_with_enclosing_bounds():
    ok, out, _, _ = tailor([0, 2], [0, 10], [0, 1, 2], 3)
    assert ok and values(out) == [0, 5, 10]
    value, low, high = fields(out[1])
    assert low < 5 < high and high - low < 1e-13


@pytest.mark.parametrize(
    "source_times, source_values, target_times, count, expected",
    [
        ([0, 1, 2], [1, 2, 3, 4, 5, 6], [0, 1, 2], 6, [1, 2, 3, 4, 5, 6]),  # equal times, last row by shortcut
        ([1, 2, 3], [10, 20, 30], [0, 2], 2, [10, 20]),  # simulation starts later
        ([0, 2, 4], [0, 20, 40], [1, 3], 2, [0, 30]),  # simulation starts earlier
        ([0, 1, 2], [0, 10, 20], [0, 1], 2, [0, 10]),  # a time equal to S[i+1] comes from the current interval
        ([0, 1, 3], [0, 10, 30], [0, 2, 2.5], 3, [0, 20, 25]),  # several targets in one interval
        ([0, 4], [0, 4, 8, 12], [0, 1, 4], 6, [0, 4, 2, 6, 8, 12]),  # two quantities per time point
    ],
)
def test_tailored_values(capfd, source_times, source_values, target_times, count, expected):
    ok, out, _, _ = tailor(source_times, source_values, target_times, count)
    assert ok and values(out) == pytest.approx(expected, rel=1e-15, abs=1e-15)
    assert capfd.readouterr() == ("", "")


def test_first_times_are_aligned_in_the_working_copies():
    _, _, source_after, _ = tailor([1, 2, 3], [10, 20, 30], [0, 2], 2)
    assert fields(source_after[0]) == (0.0, 0.0, 0.0)
    later = internals.raw_efloat(0.0, -0.5, 0.5)
    ok, _, source_after, target_after = internals.tailor_series(
        [later] + points([2, 4]), points([0, 20, 40]), points([1, 3]), 2
    )
    assert ok and fields(target_after[0]) == (0.0, -0.5, 0.5) and fields(source_after[0]) == (0.0, -0.5, 0.5)


def test_time_points_not_matching_values_warns_and_rounds_down(capfd):
    ok, out, _, _ = tailor(range(10), range(49), range(10), 40)
    assert ok and len(out) == 40
    assert capfd.readouterr().err == TIME_POINTS_MESSAGE


@pytest.mark.parametrize(
    "count, err",
    [(2, LAST_TIME_MESSAGE), (3, LAST_TIME_MESSAGE + DIMENSION_MESSAGE)],
    ids=["lengths agree", "lengths differ"],
)
def test_simulation_ending_before_the_last_observation_fails(capfd, count, err):
    ok, out, _, _ = tailor([0, 29.5], [0, 1], [0, 30], count)
    assert not ok and len(out) == 2
    assert capfd.readouterr() == ("", err)


def test_non_monotonic_source_times_only_where_the_search_goes(capfd):
    ok, _, _, _ = tailor([0, 3, 2, 4], [0, 1, 2, 3], [0, 3.5], 2)
    assert not ok
    assert capfd.readouterr() == (MONOTONIC_MESSAGE, "")
    ok, out, _, _ = tailor([0, 3, 2, 4], [0, 1, 2, 3], [0, 1], 2)
    assert ok and values(out) == pytest.approx([0, 1 / 3])
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "source_times, source_values, target_times, count",
    [
        ([], [], [0, 1], 0),  # no source points
        ([0], [5], [0], 1),  # one source point
        ([0, 1], [], [0, 1], 0),  # no values
        ([0, 1, 2], [0, 1, 2], [0, 1.5, 1.2], 3),  # decreasing target times
        ([0, 1, 2], [0, 1, 2], [], 0),  # no target times
        ([0, 1, 2], [0, 1, 2], [0, math.nan], 2),  # a target time in no interval
        ([0, math.nan, 2], [0, 1, 2], [0, 1.5], 2),  # a source time that orders with nothing
    ],
    ids=["no source", "one source point", "no values", "decreasing targets", "no targets", "nan target", "nan source"],
)
def test_unfittable_series_fail_without_reading_past_an_end(capfd, source_times, source_values, target_times, count):
    ok, out, _, _ = tailor(source_times, source_values, target_times, count)
    assert not ok
    err = capfd.readouterr().err
    assert err in ("", DIMENSION_MESSAGE, TIME_POINTS_MESSAGE)


def test_failure_keeps_full_length_with_rows_so_far():
    ok, out, _, _ = tailor([0, 1, 3, 2, 5], [0, 10, 30, 20, 50], [0, 0.5, 4], 3)
    assert not ok and values(out) == [0, 5, 0]


def test_wrong_length_against_the_observed_count(capfd):
    ok, out, _, _ = tailor([0, 1], [0, 1], [0, 1], 3)
    assert not ok and values(out) == [0, 1]
    assert capfd.readouterr().err == DIMENSION_MESSAGE


@pytest.fixture(scope="module")
def evaluation():
    return morvane.EpidemicsEvaluation("data", "table.txt", lambda a, b, s: ([], []))


def test_compute_error_sums_squared_differences(evaluation):
    error = fields(internals.compute_error(evaluation, points([1, 2]), points([2, 4])))
    assert error[0] == 5 and error[1] < 5 < error[2] and error[2] - error[1] < 1e-14


def test_compute_error_term_with_an_interval_around_zero(evaluation):
    simulated = internals.raw_efloat(0.5, -1.0, 2.0)
    value, low, high = fields(internals.compute_error(evaluation, points([0]), [simulated]))
    assert value == 0.25
    assert math.nextafter(-2.0, -INF) > low > -2.0 - 1e-14
    assert 4.0 < high < 4.0 + 1e-14


def test_compute_error_of_a_short_series_is_infinite(evaluation):
    assert fields(internals.compute_error(evaluation, points([1, 2]), points([1]))) == (INF, INF, INF)
    assert fields(internals.compute_error(evaluation, [], [])) == (0.0, 0.0, 0.0)


def test_compute_residuals(evaluation):
    out = internals.compute_residuals(evaluation, points([1, 2]), points([4, 1]), points([9, 9, 9, 9]), 1)
    assert values(out) == [9, 3, -1, 9]
    with pytest.raises(ValueError):
        internals.compute_residuals(evaluation, points([1, 2]), points([4, 1]), points([9, 9]), 1)
    with pytest.raises(ValueError):
        internals.compute_residuals(evaluation, points([1, 2]), points([4]), points([9, 9]), 0)
