#pragma once
// Registration pieces that several model classes share, with their docstrings.
#include <pybind11/pybind11.h>

#include <utility>

namespace docs {
inline constexpr const char* change_minimum_stepsize =
    "Set minimum_stepsize: the fixed step of run and the smallest step of run_linear_implicit (time units).";
inline constexpr const char* change_linear_implicit_tol =
    "Set the error tolerance of run_linear_implicit (acts on the squared relative error of a step).";
inline constexpr const char* change_linear_implicit_maximum_stepsize =
    "Set the largest step of run_linear_implicit (time units); it must stay above minimum_stepsize.";
inline constexpr const char* run_rk4 =
    "Integrate from t0 to tend with classical RK4 at the fixed step minimum_stepsize; returns (times, states); "
    "ValueError for a short u0, a step <= 0 or a non-finite time.";
inline constexpr const char* run_linear_implicit =
    "Integrate from t0 to tend with the linearly implicit scheme and step-size control; returns (times, states), "
    "([], []) when minimum_stepsize >= the largest step; ValueError for a short u0.";
}  // namespace docs

// Every method carries its argument names, for help() and TypeErrors, and is
// positional-only, so keywords stay refused.

// A run from t0 to tend starting at state u0.
template <class Class, class Function>
Class& def_run(Class& cls, const char* name, Function&& f, const char* doc) {
    namespace py = pybind11;
    return cls.def(name, std::forward<Function>(f), py::arg("t0"), py::arg("u0"), py::arg("tend"), py::pos_only(),
                   doc);
}

// A function of the state u at time t (the right-hand side, the Jacobian).
template <class Class, class Function>
Class& def_at_state(Class& cls, const char* name, Function&& f, const char* doc) {
    namespace py = pybind11;
    return cls.def(name, std::forward<Function>(f), py::arg("u"), py::arg("t"), py::pos_only(), doc);
}

// The three step-setting methods, in the order the ODE models register them.
template <class Class>
Class& def_step_settings(Class& cls) {
    using Model = typename Class::type;
    namespace py = pybind11;
    cls.def("change_minimum_stepsize", &Model::change_minimum_stepsize, py::arg("minimum_stepsize"), py::pos_only(),
            docs::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol, py::arg("linear_implicit_tol"),
             py::pos_only(), docs::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize,
             py::arg("linear_implicit_maximum_stepsize"), py::pos_only(),
             docs::change_linear_implicit_maximum_stepsize);
    return cls;
}
