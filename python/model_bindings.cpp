#include <pybind11/stl.h>

#include <vector>

#include "models/seird.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using meshwork::epi::SEIRD;

void register_seird(py::module_& m) {
    using Model = SEIRD<std::vector<double>>;
    py::class_<Model>(m, "SEIRD")
        .def(py::init<double, double, double, double, double>())
        .def("run_linear_implicit", &Model::run_linear_implicit)
        .def("run", &Model::run)
        .def("system", &Model::system)
        .def("jacobian", &Model::jacobian)
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize);
}

void register_seird_ck(py::module_& /*m*/) {}
void register_seird_vara(py::module_& /*m*/) {}
