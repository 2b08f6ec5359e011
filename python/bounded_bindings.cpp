/*
 * Gives Python three nested value classes: a number with its enclosing interval, a parameter made
 * of three such numbers, and a set that pairs parameters with names. The bindings keep no state of
 * their own; they forward to the C++ types, with small lambdas where an operator, a plain field or
 * a copy has to become a method. Lists of parameters and names are converted by pybind11/stl.h:
 * without that include the file would still compile, but calls that take or return such lists
 * would raise a TypeError.
 */
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "numbers/e_float64.hpp"
#include "numbers/e_var.hpp"
#include "numbers/e_var_manager.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::EFloat64;
using EVar64 = calib::EVar<EFloat64>;
using EVar64Manager = calib::EVarManager<EFloat64>;

// The arithmetic is registered as operators: a right operand that is not an
// EFloat64 then yields NotImplemented, so Python raises its own TypeError.
static void register_efloat64(py::module_& m) {
    // No conversion from float is registered here and there are no reflected operators, so x + 1.0
    // is a TypeError and has to be written x + EFloat64(1.0). The fields are exposed for reading
    // alone; arithmetic hands back a new object and leaves both operands as they were.
    py::class_<EFloat64>(m, "EFloat64", "A double with an enclosing interval [low, high], rounded outward by + - * /.")
        .def(py::init<double>(), py::arg("value"), py::pos_only(), "EFloat64(value): the point interval at value.")
        .def("__add__", [](const EFloat64& a, const EFloat64& b) { return a + b; }, py::is_operator(),
             py::arg("other"), py::pos_only(),
             "Sum; the interval is rounded outward. Only another EFloat64 is accepted.")
        .def("__sub__", [](const EFloat64& a, const EFloat64& b) { return a - b; }, py::is_operator(),
             py::arg("other"), py::pos_only(),
             "Difference; the interval is rounded outward. Only another EFloat64 is accepted.")
        .def("__mul__", [](const EFloat64& a, const EFloat64& b) { return a * b; }, py::is_operator(),
             py::arg("other"), py::pos_only(),
             "Product; the interval is rounded outward. Only another EFloat64 is accepted.")
        .def("__truediv__", [](const EFloat64& a, const EFloat64& b) { return a / b; }, py::is_operator(),
             py::arg("other"), py::pos_only(),
             "Quotient; a divisor interval strictly around zero gives the bounds (-inf, inf).")
        .def("__repr__", &EFloat64::repr, "EFloat64{ val:...,low:...high:...} with six decimals.")
        .def("__float__", [](const EFloat64& x) { return x.value; }, "The value as a float.")
        .def_property_readonly("value", [](const EFloat64& x) { return x.value; }, "The value.")
        .def_property_readonly("low", [](const EFloat64& x) { return x.low; }, "Lower end of the interval.")
        .def_property_readonly("high", [](const EFloat64& x) { return x.high; }, "Upper end of the interval.");
}

static void register_evar64(py::module_& m) {
    // The constructor wants EFloat64 objects, not floats: EVar64(EFloat64(0.5), EFloat64(0.0),
    // EFloat64(1.0)). The bounds have no getter here; Python sees them through repr.
    py::class_<EVar64>(m, "EVar64", "One parameter: current value, lower and upper bound, each an EFloat64.")
        .def(py::init<EFloat64, EFloat64, EFloat64>(), py::arg("current"), py::arg("lower"), py::arg("upper"),
             py::pos_only(), "EVar64(current, lower, upper).")
        .def("get_value_as_double", &EVar64::get_value_as_double, "The current value as a float.")
        .def("__repr__", &EVar64::repr, "EVar64(EFloat64(current), EFloat64(lower),EFloat64(upper)) with 12 digits.");
}

static py::dict current_values(const EVar64Manager& set) {
    py::dict values;
    // The constructor from two lists reports different lengths but does not refuse them, so the
    // shorter list bounds the index. With three names and two parameters the third name is left
    // out of the dict.
    const std::size_t n = std::min(set.names.size(), set.params.size());
    for (std::size_t i = 0; i < n; ++i) {
        py::str name(set.names[i]);
        // Testing before storing lets the first parameter of a name win; a plain assignment would
        // keep the last. Names a, b, a with values 1, 2, 3 give {a: 1, b: 2}.
        if (!values.contains(name)) values[name] = set.params[i].get_value_as_double();
    }
    return values;
}

// Results are returned by value so that every Python object owns a copy and
// never points into the set.
static void register_evar64_manager(py::module_& m) {
    // The lists that get_params and get_names return are fresh Python lists, so appending to one
    // does not change the set; add is the method that does.
    py::class_<EVar64Manager>(m, "EVar64Manager", "A named parameter set with the fit error it achieved (-1 while none).")
        .def(py::init<>(), "An empty set.")
        .def(py::init<std::vector<EVar64>, std::vector<std::string>>(), py::arg("params"), py::arg("names"),
             py::pos_only(),
             "A set from parameters and their names; lists of different lengths are reported on stderr.")
        .def("add", &EVar64Manager::add, py::arg("name"), py::arg("param"), py::pos_only(),
             "Append a parameter under a name (duplicates allowed); returns True.")
        .def("get_params", [](const EVar64Manager& set) { return std::vector<EVar64>(set.get_params()); },
             "Copies of the parameters, in insertion order.")
        .def("contains_position", &EVar64Manager::contains_position, py::arg("name"), py::pos_only(),
             "Index of the first parameter with this name, -1 when there is none.")
        .def("get_param", [](const EVar64Manager& set, int index) { return EVar64(set.get_param(index)); },
             py::arg("index"), py::pos_only(),
             "A copy of the parameter at an index; IndexError outside 0 ... size - 1.")
        .def("contains", &EVar64Manager::contains, py::arg("name"), py::pos_only(),
             "Whether some parameter has this name.")
        .def("get_fit_error", [](const EVar64Manager& set) { return set.fit_error; },
             "The fit error stored by an estimation (mean squared error per observed time point), -1 while none.")
        .def("get_names", [](const EVar64Manager& set) { return set.names; }, "The parameter names, in order.")
        .def("to_dict", &current_values,
             "{name: current value as float}; a name that occurs twice keeps its first parameter, as lookups do.");
}

// Element types come before the classes that use them: pybind11 writes a method's signature into
// its docstring at registration, with the Python names known by then. With the order reversed,
// help() would show C++ type names.
void register_bounded_values(py::module_& m) {
    register_efloat64(m);
    register_evar64(m);
    register_evar64_manager(m);
}
