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

inline std::string dtype_kind(py::handle x);
inline bool is_refused_kind(const std::string& kind);
inline std::string kind_text(const std::string& kind);

// Containers whose iteration is not a list of entries in order: bytes give
// byte values, a dict its keys, a set an arbitrary order.
inline void refuse_container(py::handle x, const char* name) {
    PyObject* o = x.ptr();
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o) || PyDict_Check(o) || PyAnySet_Check(o))
        throw py::type_error("from_arrays: " + std::string(name) + " must be a sequence or an array, got a " +
                             type_name(x));
}

inline std::string dtype_kind(py::handle x) {
    if (!py::hasattr(x, "dtype")) return "";
    const py::object dtype = x.attr("dtype");
    return py::hasattr(dtype, "kind") ? py::str(dtype.attr("kind")).cast<std::string>() : "";
}

// Booleans, complex numbers and text are not numbers of a series, even where
// numpy would convert them (dropping an imaginary part, reading "1" as 1.0).
inline bool is_refused_kind(const std::string& kind) {
    return kind == "b" || kind == "c" || kind == "S" || kind == "U" || kind == "V";
}

// numpy arrays, pandas frames and series, anything with __array__: as a numpy
// array (values as float64), so that a frame gives its cells, not its labels.
// A masked array's masked values become NaN, not observed; a masked time
// cannot be anything and is refused.
inline py::object as_array_if_array_like(py::handle x, bool as_float, const char* name) {
    refuse_container(x, name);
    if (!py::hasattr(x, "__array__")) return py::reinterpret_borrow<py::object>(x);
    const std::string kind = dtype_kind(x);
    if (is_refused_kind(kind))
        throw py::type_error("from_arrays: " + std::string(name) + " holds " + kind_text(kind) + ", not numbers");
    py::module_ numpy = py::module_::import("numpy");
    const py::object ma = numpy.attr("ma");
    if (ma.attr("isMaskedArray")(x).cast<bool>()) {
        if (!as_float) {
            const py::object masked = numpy.attr("flatnonzero")(ma.attr("getmaskarray")(x));
            if (py::len(masked) > 0)
                reject(std::string(name) + " entry " + std::string(py::str(masked[py::int_(0)])) +
                       " is masked: every time point needs its time");
            return numpy.attr("asarray")(ma.attr("getdata")(x));
        }
        return ma.attr("filled")(ma.attr("asarray")(x, "float64"), std::nan(""));
    }
    return as_float ? numpy.attr("asarray")(x, "float64") : numpy.attr("asarray")(x);
}

inline int ndim_of(py::handle x) { return py::hasattr(x, "ndim") ? x.attr("ndim").cast<int>() : -1; }

inline std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

inline std::string kind_text(const std::string& kind) {
    if (kind == "b") return "booleans";
    if (kind == "c") return "complex numbers";
    return "text or bytes";
}

inline std::string dimensions(int ndim) { return std::to_string(ndim) + "-D"; }

inline double number(py::handle x, const std::string& where) {
    const std::string kind = dtype_kind(x);
    if (PyBool_Check(x.ptr()) || PyComplex_Check(x.ptr()) || is_refused_kind(kind))
        throw py::type_error("from_arrays: " + where + " is a " + type_name(x) + ", not a number");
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
    __int128 microseconds = 0;  // wide: a numpy date of a coarse unit may lie beyond int64 microseconds
    py::object given;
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

inline bool is_datetime64(py::handle x) { return dtype_kind(x) == "M"; }

// Days from 1970-01-01 to the first of a month, months counted from January
// 1970, in the proleptic Gregorian calendar (as numpy counts them).
inline __int128 days_to_month(__int128 months) {
    __int128 y = 1970 + (months >= 0 ? months / 12 : -((-months + 11) / 12));
    const int m = static_cast<int>(months - (y - 1970) * 12) + 1;  // 1 ... 12
    y -= m <= 2;
    const __int128 era = (y >= 0 ? y : y - 399) / 400;
    const __int128 yoe = y - era * 400;
    const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A numpy datetime64 in microseconds since 1970, computed from its own unit
// in wide integers: numpy's own conversion to another unit wraps silently.
inline __int128 datetime64_microseconds(py::handle x, const py::module_& numpy) {
    const py::tuple unit = numpy.attr("datetime_data")(x.attr("dtype"));
    const std::string name = unit[0].cast<std::string>();
    const __int128 count = unit[1].cast<std::int64_t>();
    const __int128 value = x.attr("astype")("int64").cast<std::int64_t>() * count;
    constexpr __int128 us_per_day = microseconds_per_day;
    if (name == "Y") return days_to_month(value * 12) * us_per_day;
    if (name == "M") return days_to_month(value) * us_per_day;
    const std::pair<const char*, std::int64_t> coarse[] = {
        {"W", 7 * microseconds_per_day}, {"D", microseconds_per_day}, {"h", 3600000000LL}, {"m", 60000000LL},
        {"s", 1000000LL}, {"ms", 1000LL}, {"us", 1LL}};
    for (const auto& [unit_name, us] : coarse)
        if (name == unit_name) return value * us;
    const std::pair<const char*, std::int64_t> fine[] = {
        {"ns", 1000LL}, {"ps", 1000000LL}, {"fs", 1000000000LL}, {"as", 1000000000000LL}};
    for (const auto& [unit_name, per_us] : fine)  // floored, as numpy's conversion does
        if (name == unit_name) return value >= 0 ? value / per_us : -((-value + per_us - 1) / per_us);
    reject("a datetime64 in the unit '" + name + "' has no fixed length");
}

inline TimePoint time_point(py::handle x, std::size_t i, const py::module_& datetime) {
    const std::string where = "times entry " + std::to_string(i);
    TimePoint t;
    t.given = py::reinterpret_borrow<py::object>(x);
    t.is_date = py::isinstance(x, datetime.attr("date")) || is_datetime64(x);
    if (!t.is_date) {
        t.number = number(x, where);
        if (!std::isfinite(t.number)) reject(where + " is not finite");
    } else if (differs_from_itself(x)) {
        reject(where + " is not finite (NaT)");
    } else if (is_datetime64(x)) {
        t.microseconds = datetime64_microseconds(x, py::module_::import("numpy"));
    } else {
        t.microseconds = date_microseconds(x, datetime);
    }
    return t;
}

// Dates further apart than int64 nanoseconds reach (about 292 years) are
// surely not one outbreak's record, and would overflow the tools that read
// such times next (numpy's and pandas' nanosecond dates).
inline void require_span(const TimePoint& first, const TimePoint& t, std::size_t i) {
    constexpr __int128 max_span_us = static_cast<__int128>(INT64_MAX) / 1000;
    const __int128 span = t.microseconds - first.microseconds;
    if (span > max_span_us || span < -max_span_us)
        reject("times entry 0 (" + std::string(py::str(first.given)) + ") and entry " + std::to_string(i) + " (" +
               std::string(py::str(t.given)) + ") lie further apart than the 292 years that int64 nanoseconds "
               "can hold");
}

// Numbers stay as given; dates become days since the first one.
inline std::vector<double> times_from(py::handle given) {
    const py::object times = as_array_if_array_like(given, false, "times");
    const int ndim = ndim_of(times);
    if (ndim != -1 && ndim != 1) reject("times must be 1-D, got a " + dimensions(ndim) + " array");
    const py::module_ datetime = py::module_::import("datetime");
    std::vector<TimePoint> points;
    for (py::handle x : times) points.push_back(time_point(x, points.size(), datetime));
    if (points.empty()) reject("times is empty");
    std::vector<double> days;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TimePoint& t = points[i];
        if (t.is_date != points.front().is_date) reject("times mix dates and numbers");
        if (t.is_date) require_span(points.front(), t, i);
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
    const py::object values = as_array_if_array_like(given, true, "values");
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
