#pragma once
// Observed data from Python arrays for EpidemicsEvaluation.from_arrays: times
// as numbers or as dates (days since the first, fractions kept), values as one
// series or as a table with one row per time point, NaN where a value was not
// observed. Everything is checked before an evaluation is made, so bad input
// is never stored. numpy is used only when the caller hands over an
// array-like object, which means it is installed.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "numbers/e_float64.hpp"
#include "data/observed_data.hpp"

namespace observed_arrays {

namespace py = pybind11;

[[noreturn]] inline void reject(const std::string& what) { throw py::value_error("from_arrays: " + what); }

inline std::string type_name(py::handle x) { return py::str(py::type::handle_of(x).attr("__name__")); }

// numpy arrays, pandas frames and series, anything with __array__: as a numpy
// array (values as float64), so that a frame gives its cells, not its labels.
inline py::object as_array_if_array_like(py::handle x, bool as_float) {
    if (!py::hasattr(x, "__array__")) return py::reinterpret_borrow<py::object>(x);
    py::module_ numpy = py::module_::import("numpy");
    return as_float ? numpy.attr("asarray")(x, "float64") : numpy.attr("asarray")(x);
}

inline int ndim_of(py::handle x) { return py::hasattr(x, "ndim") ? x.attr("ndim").cast<int>() : -1; }

inline std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

inline std::string dimensions(int ndim) { return std::to_string(ndim) + "-D"; }

inline double number(py::handle x, const std::string& where) {
    if (!py::isinstance<py::str>(x) && !py::isinstance<py::bytes>(x)) {
        const double v = PyFloat_AsDouble(x.ptr());
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    throw py::type_error("from_arrays: " + where + " is a " + type_name(x) + ", not a number");
}

// NaT (numpy's or pandas') is the one date that differs from itself.
inline bool differs_from_itself(py::handle x) {
    const py::object ne = py::reinterpret_steal<py::object>(PyObject_RichCompare(x.ptr(), x.ptr(), Py_NE));
    if (!ne) throw py::error_already_set();
    return PyObject_IsTrue(ne.ptr()) == 1;
}

// A time point as given: a number, or a date in microseconds since
// 1970-01-01 (aware datetimes in UTC), kept whole so differences are exact.
struct TimePoint {
    bool is_date = false;
    double number = 0.0;
    std::int64_t microseconds = 0;
};

constexpr std::int64_t microseconds_per_day = 86400LL * 1000000LL;

inline std::int64_t timedelta_microseconds(py::handle delta) {
    return delta.attr("days").cast<std::int64_t>() * microseconds_per_day +
           delta.attr("seconds").cast<std::int64_t>() * 1000000LL + delta.attr("microseconds").cast<std::int64_t>();
}

inline std::int64_t date_microseconds(py::handle x, const py::module_& datetime) {
    constexpr std::int64_t ordinal_of_1970_01_01 = 719163;
    std::int64_t us = (x.attr("toordinal")().cast<std::int64_t>() - ordinal_of_1970_01_01) * microseconds_per_day;
    if (!py::isinstance(x, datetime.attr("datetime"))) return us;
    const auto field = [&x](const char* name) { return x.attr(name).cast<std::int64_t>(); };
    us += ((field("hour") * 60 + field("minute")) * 60 + field("second")) * 1000000LL + field("microsecond");
    const py::object offset = x.attr("utcoffset")();
    return offset.is_none() ? us : us - timedelta_microseconds(offset);
}

inline bool is_datetime64(py::handle x) {
    return py::hasattr(x, "dtype") && py::str(x.attr("dtype").attr("kind")).cast<std::string>() == "M";
}

inline TimePoint time_point(py::handle x, std::size_t i, const py::module_& datetime) {
    const std::string where = "times entry " + std::to_string(i);
    TimePoint t;
    t.is_date = py::isinstance(x, datetime.attr("date")) || is_datetime64(x);
    if (!t.is_date) {
        t.number = number(x, where);
        if (!std::isfinite(t.number)) reject(where + " is not finite");
    } else if (differs_from_itself(x)) {
        reject(where + " is not finite (NaT)");
    } else if (is_datetime64(x)) {
        t.microseconds = x.attr("astype")("datetime64[us]").attr("astype")("int64").cast<std::int64_t>();
    } else {
        t.microseconds = date_microseconds(x, datetime);
    }
    return t;
}

// Numbers stay as given; dates become days since the first one.
inline std::vector<double> times_from(py::handle given) {
    const py::object times = as_array_if_array_like(given, false);
    const int ndim = ndim_of(times);
    if (ndim != -1 && ndim != 1) reject("times must be 1-D, got a " + dimensions(ndim) + " array");
    const py::module_ datetime = py::module_::import("datetime");
    std::vector<TimePoint> points;
    for (py::handle x : times) points.push_back(time_point(x, points.size(), datetime));
    if (points.empty()) reject("times is empty");
    std::vector<double> days;
    for (const TimePoint& t : points) {
        if (t.is_date != points.front().is_date) reject("times mix dates and numbers");
        days.push_back(t.is_date ? static_cast<double>(t.microseconds - points.front().microseconds) /
                                       static_cast<double>(microseconds_per_day)
                                 : t.number);
    }
    for (std::size_t i = 1; i < days.size(); ++i)
        if (!(days[i] > days[i - 1]))
            reject("times are not strictly increasing: entry " + std::to_string(i) + " does not follow entry " +
                   std::to_string(i - 1));
    return days;
}

// Values time-major, with the table's shape.
struct Table {
    std::vector<double> values;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

inline bool is_row(py::handle x) {
    return !py::isinstance<py::str>(x) && !py::isinstance<py::bytes>(x) && PySequence_Check(x.ptr()) == 1;
}

// Appends one row (a number when the values are 1-D) and returns its width.
inline std::size_t append_row(py::handle row, bool two_d, const std::string& where, std::vector<double>& out) {
    if (!two_d) {
        out.push_back(number(row, where));
        return 1;
    }
    std::size_t width = 0;
    for (py::handle x : row) {
        if (is_row(x)) reject("values must be 1-D or 2-D, got a 3-D array");
        out.push_back(number(x, where));
        ++width;
    }
    return width;
}

inline Table table_from(py::handle given) {
    const py::object values = as_array_if_array_like(given, true);
    const int ndim = ndim_of(values);
    if (ndim == 0 || ndim > 2) reject("values must be 1-D or 2-D, got a " + dimensions(ndim) + " array");
    Table table;
    bool two_d = false;
    for (py::handle row : values) {
        const std::string where = "values row " + std::to_string(table.rows);
        if (table.rows == 0) two_d = is_row(row);
        if (is_row(row) != two_d) reject("values mix numbers and rows");
        const std::size_t width = append_row(row, two_d, where, table.values);
        if (table.rows > 0 && width != table.columns)
            reject(where + " has " + counted(width, "value", "values") + ", row 0 has " +
                   std::to_string(table.columns));
        table.columns = width;
        ++table.rows;
    }
    if (table.values.empty()) reject("values is empty");
    return table;
}

inline calib::ObservedData<calib::EFloat64> observed_data(py::handle times, py::handle values) {
    const std::vector<double> days = times_from(times);
    const Table table = table_from(values);
    if (table.rows != days.size())
        reject("times has " + counted(days.size(), "entry", "entries") + " but values has " +
               counted(table.rows, "row", "rows"));
    calib::ObservedData<calib::EFloat64> observed;
    for (double t : days) observed.times.emplace_back(t);
    for (double v : table.values) observed.values.emplace_back(v);
    if (calib::observed_count(observed.values) == 0) reject("every value is NaN: nothing is observed");
    return observed;
}

}  // namespace observed_arrays
