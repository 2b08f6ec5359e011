"""Observed data from memory: EpidemicsEvaluation.from_arrays, dates as day numbers, NaN for a value not observed."""
import datetime
import math

import numpy as np
import pytest

import _morvane_internals as internals
import morvane
from morvane import EFloat64, ErrorCode, EVar64, EVar64Manager

NAN = math.nan
UTC = datetime.timezone.utc


def fields(series):
    return [internals.efloat_fields(x) for x in series]


def values_of(series):
    return [f[0] for f in fields(series)]


def no_simulation(t_start, t_end, params):
    raise AssertionError("not simulated here")


def loaded(evaluation):
    code, times, values = internals.load_target_data(evaluation, [], [])
    assert code == ErrorCode.NoError
    return times, values


def from_arrays(times, values):
    return morvane.EpidemicsEvaluation.from_arrays(times, values, no_simulation)


# --- the same estimation from files and from arrays ---------------------------------------------------------------

DAYS = [0.0, 4.0, 8.0, 12.0, 16.0]
START = datetime.date(2020, 3, 1)


def observed_row(day):
    """Two observed series that a = 1.5, b = 0.25 reproduce, slightly off so the fit is not exact."""
    return [1.5 * day + 0.125, 0.25 * day * day - 0.5]


class RecordedSimulation:
    """a * t and b * t^2 on a grid of its own that runs past the last observed day; records its arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, t_start, t_end, params):
        self.calls.append((t_start, t_end))
        a, b = (p.get_value_as_double() for p in params.get_params())
        grid = [t_start + 0.5 * k for k in range(int((t_end - t_start) / 0.5) + 3)]
        values = [v for t in grid for v in (a * t, b * t * t)]
        return [EFloat64(t) for t in grid], [EFloat64(v) for v in values]


def scripted_run(evaluation, names, bounds, capfd):
    options = morvane.PSOOptions()
    options.set_n_particles(8)
    options.set_n_groups(2)
    options.set_max_iterations(4)
    result = EVar64Manager()
    capfd.readouterr()
    code = internals.run_pinned(options, evaluation, result, names, [EFloat64(b) for b in bounds], 2024)
    estimate = [fields(internals.evar_fields(p)) for p in result.get_params()]
    return code, estimate, internals.manager_fit_error(result), capfd.readouterr()


def write_files(folder, days, rows):
    """The data file and parse input table that hold the same numbers."""
    columns = " ".join(str(c) for c in range(len(rows[0]) + 1))
    (folder / "cases.txt").write_text("# day values\n" + "".join(
        " ".join(repr(x) for x in (d, *row)) + "\n" for d, row in zip(days, rows)))
    (folder / "table.txt").write_text('"cases.txt" [%s]\n' % columns)
    return str(folder), "table.txt"


@pytest.mark.parametrize(
    "times",
    [
        DAYS,
        np.array([np.datetime64("2020-03-01") + np.timedelta64(int(d), "D") for d in DAYS]),
        [START + datetime.timedelta(days=d) for d in DAYS],
    ],
    ids=["numbers", "datetime64", "dates"],
)
def test_arrays_estimate_exactly_as_files_with_the_same_numbers(times, tmp_path, capfd):
    rows = [observed_row(d) for d in DAYS]
    from_files, from_memory = RecordedSimulation(), RecordedSimulation()
    files = morvane.EpidemicsEvaluation(*write_files(tmp_path, DAYS, rows), from_files)
    arrays = morvane.EpidemicsEvaluation.from_arrays(times=times, values=np.array(rows), simulate=from_memory)
    files_run, arrays_run = (scripted_run(e, ["a", "b"], [0.0, 3.0, 0.0, 1.0], capfd) for e in (files, arrays))
    assert files_run[0] == ErrorCode.NoError
    assert "RMSE" in files_run[3].out
    assert arrays_run == files_run  # code, estimate, fit error, report and messages
    assert from_memory.calls == from_files.calls
    assert set(from_files.calls) == {(0.0, 16.0)}


def test_arrays_take_a_model_simulation_as_files_do(tmp_path, capfd):
    infected = morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0, 0, 0], [2],
                                       scale=1e4)
    truth = EVar64Manager()
    truth.add("beta", EVar64(EFloat64(0.5), EFloat64(0.1), EFloat64(1.0)))
    times, values = infected(0.0, 16.0, truth)
    rows = [[values[min(range(len(times)), key=lambda k: abs(times[k] - d))]] for d in DAYS]
    files = morvane.EpidemicsEvaluation(*write_files(tmp_path, DAYS, rows), infected)
    dates = [START + datetime.timedelta(days=d) for d in DAYS]
    arrays = morvane.EpidemicsEvaluation.from_arrays(dates, [r[0] for r in rows], infected)
    files_run, arrays_run = (scripted_run(e, ["beta"], [0.1, 1.0], capfd) for e in (files, arrays))
    assert files_run[0] == ErrorCode.NoError
    assert arrays_run == files_run


# --- times and values as stored -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "times, days",
    [
        ([2.5, 3.0, 10.0], [2.5, 3.0, 10.0]),  # numbers are not shifted to start at 0
        (np.array([1, 2, 5]), [1.0, 2.0, 5.0]),
        ([datetime.date(2020, 2, 28), datetime.date(2020, 3, 1), datetime.date(2021, 3, 1)], [0.0, 2.0, 367.0]),
        ([datetime.datetime(2020, 3, 1), datetime.datetime(2020, 3, 1, 12), datetime.datetime(2020, 3, 2, 6)],
         [0.0, 0.5, 1.25]),
        (np.array(["2020-03-01T00", "2020-03-01T18", "2020-03-03T00"], dtype="datetime64[h]"), [0.0, 0.75, 2.0]),
        ([np.datetime64("2020-03-01"), np.datetime64("2020-03-01T06:00"), np.datetime64("2020-03-04T00:00:00.5")],
         [0.0, 0.25, 3.0 + 0.5 / 86400]),
        ([datetime.datetime(2020, 3, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
          datetime.datetime(2020, 3, 1, tzinfo=UTC)], [0.0, 1 / 24]),
        (np.array(["2020-01", "2020-02", "2020-03"], dtype="datetime64[M]"), [0.0, 31.0, 60.0]),
        (np.array(["1999", "2000", "2001"], dtype="datetime64[Y]"), [0.0, 365.0, 731.0]),
        (np.array([0, 86_400_000_000_001], dtype="datetime64[ns]"), [0.0, 1.0]),  # floored to microseconds
        (np.array(["1969-12-31", "1970-01-02"], dtype="datetime64[W]"), [0.0, 7.0]),
        (np.ma.masked_array([0.0, 1.0, 2.0], mask=False), [0.0, 1.0, 2.0]),
    ],
    ids=["floats", "ints", "dates", "datetimes", "datetime64-array", "datetime64-mixed-units", "aware", "months",
         "years", "nanoseconds", "weeks", "masked-nowhere"],
)
def test_times_become_day_numbers(times, days):
    stored, _ = loaded(from_arrays(times, [1.0] * len(days)))
    assert fields(stored) == [(d, d, d) for d in days]


@pytest.mark.parametrize(
    "values, flat",
    [
        ([1.0, NAN, 3.0], [1.0, NAN, 3.0]),
        ([[1.0], [NAN], [3.0]], [1.0, NAN, 3.0]),
        (np.array([[1, 2], [3, 4], [5, 6]]), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),  # row-major, like the reader
        ((np.array([1.0, 2.0]), [3.0, NAN], (5.0, 6.0)), [1.0, 2.0, 3.0, NAN, 5.0, 6.0]),
        (np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]), [1.0, NAN, 3.0]),  # masked: not observed
        (np.ma.masked_array([[1, 2], [3, 4], [5, 6]], mask=[[0, 0], [0, 1], [1, 0]]), [1, 2, 3, NAN, NAN, 6]),
    ],
    ids=["1-D", "one-column", "2-D", "rows-of-any-kind", "masked", "masked-2-D"],
)
def test_values_are_stored_row_by_row(values, flat):
    evaluation = from_arrays([0.0, 1.0, 2.0], values)
    times, stored = loaded(evaluation)
    assert len(times) == 3
    assert np.array_equal(values_of(stored), flat, equal_nan=True)
    assert internals.evaluation_state(evaluation)["target_value_count"] == len(flat)


# --- missing values -----------------------------------------------------------------------------------------------

OBSERVED = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]]
SIMULATED = [EFloat64(v) for v in (2.0, 4.0, 6.0, 9.0, 5.0, 3.0, 7.0, 12.0)]  # differences 1 2 3 5 0 -3 0 4


def with_nan(rows, entries):
    rows = [list(r) for r in rows]
    for k in entries:
        rows[k // 2][k % 2] = NAN
    return rows


@pytest.mark.parametrize("k", [0, 3, 5, 7])
def test_a_missing_value_takes_exactly_its_own_term_out(k):
    full = from_arrays([0.0, 1.0, 2.0, 3.0], OBSERVED)
    gap = from_arrays([0.0, 1.0, 2.0, 3.0], with_nan(OBSERVED, [k]))
    observed_full, observed_gap = loaded(full)[1], loaded(gap)[1]
    term = (values_of(SIMULATED)[k] - OBSERVED[k // 2][k % 2]) ** 2
    error_full = internals.efloat_fields(internals.compute_error(full, observed_full, SIMULATED))[0]
    error_gap = internals.efloat_fields(internals.compute_error(gap, observed_gap, SIMULATED))[0]
    assert error_full - error_gap == term
    residuals_full = values_of(internals.compute_residuals(full, observed_full, SIMULATED, [EFloat64(9.0)] * 8, 0))
    residuals_gap = values_of(internals.compute_residuals(gap, observed_gap, SIMULATED, [EFloat64(9.0)] * 8, 0))
    assert residuals_gap == [0.0 if i == k else r for i, r in enumerate(residuals_full)]
    assert internals.observed_count(observed_gap) == 7


def one_set():
    s = EVar64Manager()
    s.add("x", EVar64(EFloat64(0.0), EFloat64(0.0), EFloat64(1.0)))
    return s


@pytest.mark.parametrize("row", [1, 3])
def test_a_time_point_with_every_value_missing_stays_a_time_point(row):
    times = [0.0, 1.0, 2.0, 3.0]
    calls = []

    def simulate(t_start, t_end, params):
        calls.append((t_start, t_end))
        return [EFloat64(t) for t in times], SIMULATED

    evaluation = morvane.EpidemicsEvaluation.from_arrays(times, with_nan(OBSERVED, [2 * row, 2 * row + 1]), simulate)
    stored_times, observed = loaded(evaluation)
    assert values_of(stored_times) == times
    assert internals.observed_count(observed) == 6
    results, code = internals.evaluate(evaluation, [one_set()], stored_times, "")
    assert code == ErrorCode.NoError and calls == [(0.0, 3.0)]
    assert len(results[0]) == 8
    kept = [i for i in range(8) if i // 2 != row]
    expected = sum((values_of(SIMULATED)[i] - OBSERVED[i // 2][i % 2]) ** 2 for i in kept)
    assert internals.efloat_fields(internals.compute_error(evaluation, observed, results[0]))[0] == expected


def test_the_uncertainty_counts_only_observed_values():
    # A NaN day and no day at all must give the same fit and covariance: s^2 divides by m - p with m the
    # observed values, not the time points (the report's RMSE still divides by the time points).
    days = np.arange(0.0, 11.0)
    observed = 50.0 * np.exp(-0.3 * days) + 5.0 + np.where(days % 2 == 0, 0.5, -0.5)

    def decay(t_start, t_end, params):
        a, b, c = (p.get_value_as_double() for p in params.get_params())
        grid = np.arange(t_start, t_end + 1.0, 0.5)
        return [EFloat64(t) for t in grid], [EFloat64(y) for y in a * np.exp(-b * grid) + c]

    def fit(times, values):
        options = morvane.PSOOptions()
        options.set_n_particles(12)
        options.set_n_groups(2)
        options.set_max_iterations(6)
        options.set_seed(5)
        options.set_refine(True)
        optimizer = morvane.ParticleSwarmOptimizerEpidemics(
            options, morvane.EpidemicsEvaluation.from_arrays(times, values, decay))
        result = EVar64Manager()
        bounds = [EFloat64(v) for v in (1.0, 100.0, 0.01, 2.0, 0.0, 20.0)]
        assert optimizer.run(result, ["a", "b", "c"], bounds) == ErrorCode.NoError
        return [p.get_value_as_double() for p in result.get_params()], np.array(optimizer.get_covariance())

    with_gap = fit(days, np.where(days == 4.0, NAN, observed))
    without_day = fit(days[days != 4.0], observed[days != 4.0])
    assert np.all(np.isfinite(with_gap[1]))
    assert with_gap[0] == pytest.approx(without_day[0], rel=1e-6)  # the refinement stops within its tolerance
    assert with_gap[1] == pytest.approx(without_day[1], rel=1e-4)  # counting the NaN day would be 8/7 off


# --- bad input ----------------------------------------------------------------------------------------------------

GOOD_TIMES = [0.0, 1.0, 2.0]
GOOD_VALUES = [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "times, values, error, message",
    [
        ([0.0, 2.0, 1.0], GOOD_VALUES, ValueError, "times are not strictly increasing: entry 2"),
        ([0.0, 1.0, 1.0], GOOD_VALUES, ValueError, "times are not strictly increasing: entry 2"),
        ([datetime.date(2020, 3, 2), datetime.date(2020, 3, 1), datetime.date(2020, 3, 3)], GOOD_VALUES,
         ValueError, "times are not strictly increasing: entry 1"),
        ([0.0, NAN, 2.0], GOOD_VALUES, ValueError, "times entry 1 is not finite"),
        ([0.0, 1.0, math.inf], GOOD_VALUES, ValueError, "times entry 2 is not finite"),
        (np.array(["2020-03-01", "NaT", "2020-03-03"], dtype="datetime64[D]"), GOOD_VALUES, ValueError,
         r"times entry 1 is not finite \(NaT\)"),
        ([0.0, 1.0], GOOD_VALUES, ValueError, "times has 2 entries but values has 3 rows"),
        (GOOD_TIMES, [[1.0, 2.0]] * 4, ValueError, "times has 3 entries but values has 4 rows"),
        ([], [], ValueError, "times is empty"),
        (GOOD_TIMES, [[], [], []], ValueError, "values is empty"),
        (GOOD_TIMES, np.zeros((3, 2, 1)), ValueError, "values must be 1-D or 2-D, got a 3-D array"),
        (GOOD_TIMES, [[[1.0]], [[2.0]], [[3.0]]], ValueError, "values must be 1-D or 2-D, got a 3-D array"),
        (np.zeros((3, 1)), GOOD_VALUES, ValueError, "times must be 1-D, got a 2-D array"),
        (GOOD_TIMES, [NAN, NAN, NAN], ValueError, "every value is NaN"),
        (GOOD_TIMES, np.full((3, 2), NAN), ValueError, "every value is NaN"),
        ([datetime.date(2020, 3, 1), 1.0, 2.0], GOOD_VALUES, ValueError, "times mix dates and numbers"),
        ([0.0, np.datetime64("2020-03-01"), 2.0], GOOD_VALUES, ValueError, "times mix dates and numbers"),
        (GOOD_TIMES, [[1.0, 2.0], [3.0], [4.0, 5.0]], ValueError, "values row 1 has 1 value, row 0 has 2"),
        (GOOD_TIMES, [1.0, [2.0], 3.0], ValueError, "values mix numbers and rows"),
        (["0", "1", "2"], GOOD_VALUES, TypeError, "times entry 0 is a str, not a number"),
        (GOOD_TIMES, [1.0, "2", 3.0], TypeError, "values row 1 is a str, not a number"),
        (b"\x00\x01\x02", GOOD_VALUES, TypeError, "times must be a sequence or an array, got a bytes"),
        (GOOD_TIMES, bytearray(b"abc"), TypeError, "values must be a sequence or an array, got a bytearray"),
        ({0.0: 1, 1.0: 2, 2.0: 3}, GOOD_VALUES, TypeError, "times must be a sequence or an array, got a dict"),
        ({0.0, 1.0, 2.0}, GOOD_VALUES, TypeError, "times must be a sequence or an array, got a set"),
        (GOOD_TIMES, frozenset(GOOD_VALUES), TypeError, "values must be a sequence or an array, got a frozenset"),
        (GOOD_TIMES, [1.0, 2 + 1j, 3.0], TypeError, "values row 1 is a complex, not a number"),
        (GOOD_TIMES, np.array([1.0, 2.0, 3.0 + 1j]), TypeError, "values holds complex numbers, not numbers"),
        (GOOD_TIMES, [1.0, np.complex64(2.0), 3.0], TypeError, "values row 1 is a complex64, not a number"),
        ([0.0, True, 2.0], GOOD_VALUES, TypeError, "times entry 1 is a bool, not a number"),
        (GOOD_TIMES, [[1.0], [False], [3.0]], TypeError, "values row 1 is a bool, not a number"),
        (np.array([False, True, True]), GOOD_VALUES, TypeError, "times holds booleans, not numbers"),
        (GOOD_TIMES, [1.0, np.bool_(True), 3.0], TypeError, "values row 1 is a bool_?, not a number"),
        (np.array(["0", "1", "2"]), GOOD_VALUES, TypeError, "times holds text or bytes, not numbers"),
        (np.ma.masked_array(GOOD_TIMES, mask=[0, 0, 1]), GOOD_VALUES, ValueError,
         "times entry 2 is masked: every time point needs its time"),
        (np.array([0, 10**14], dtype="datetime64[D]"), [1.0, 2.0], ValueError,
         r"times entry 0 \(1970-01-01\) and entry 1 \(273790702668-11-07\) lie further apart than the 292 years"),
        ([datetime.date(1700, 1, 1), datetime.date(2020, 1, 1)], [1.0, 2.0], ValueError,
         r"times entry 0 \(1700-01-01\) and entry 1 \(2020-01-01\) lie further apart"),
        (np.array([-(2**62), 2**62], dtype="datetime64[D]"), [1.0, 2.0], ValueError, "times entry 0 .* lie further"),
    ],
)
def test_bad_input_is_refused_naming_the_fault(times, values, error, message):
    with pytest.raises(error, match="^from_arrays: " + message):
        from_arrays(times, values)


def test_simulate_must_be_callable():
    with pytest.raises(TypeError, match="must be callable"):
        morvane.EpidemicsEvaluation.from_arrays(GOOD_TIMES, GOOD_VALUES, None)
