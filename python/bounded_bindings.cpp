#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "estimation/e_float64.hpp"
#include "estimation/e_var.hpp"
#include "estimation/e_var_manager.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::EFloat64;
using EVar64 = calib::EVar<EFloat64>;
using EVar64Manager = calib::EVarManager<EFloat64>;

// The arithmetic is registered as operators: a right operand that is not an
// EFloat64 then yields NotImplemented, so Python raises its own TypeError.
static void register_efloat64(py::module_& m) {
    py::class_<EFloat64>(m, "EFloat64")
        .def(py::init<double>())
        .def("__add__", [](const EFloat64& a, const EFloat64& b) { return a + b; }, py::is_operator())
        .def("__sub__", [](const EFloat64& a, const EFloat64& b) { return a - b; }, py::is_operator())
        .def("__mul__", [](const EFloat64& a, const EFloat64& b) { return a * b; }, py::is_operator())
        .def("__truediv__", [](const EFloat64& a, const EFloat64& b) { return a / b; }, py::is_operator())
        .def("__repr__", &EFloat64::repr);
}

static void register_evar64(py::module_& m) {
    py::class_<EVar64>(m, "EVar64")
        .def(py::init<EFloat64, EFloat64, EFloat64>())
        .def("get_value_as_double", &EVar64::get_value_as_double)
        .def("__repr__", &EVar64::repr);
}

// Results are returned by value so that every Python object owns a copy and
// never points into the set.
static void register_evar64_manager(py::module_& m) {
    py::class_<EVar64Manager>(m, "EVar64Manager")
        .def(py::init<>())
        .def(py::init<std::vector<EVar64>, std::vector<std::string>>())
        .def("add", &EVar64Manager::add)
        .def("get_params", [](const EVar64Manager& set) { return std::vector<EVar64>(set.get_params()); })
        .def("contains_position", &EVar64Manager::contains_position)
        .def("get_param", [](const EVar64Manager& set, int index) { return EVar64(set.get_param(index)); })
        .def("contains", &EVar64Manager::contains);
}

void register_bounded_values(py::module_& m) {
    register_efloat64(m);
    register_evar64(m);
    register_evar64_manager(m);
}
