#include <pybind11/stl.h>

#include <vector>

#include "models/seird_pde.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using meshwork::epi::SEIRD_PDE;

void register_seird_pde(py::module_& m) {
    using Model = SEIRD_PDE<std::vector<double>, static_cast<meshwork::epi::seird::Geometry>(0)>;
    py::class_<Model>(m, "SEIRD_PDE")
        .def(py::init<double, double, double, double, double, double>())
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol)
        .def("change_step_size_spatial", &Model::change_step_size_spatial)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize)
        .def("run", &Model::run)
        .def("run_linear_implicit", &Model::run_linear_implicit)
        .def("set_store_to_file", &Model::set_store_to_file)
        .def("jacobian", &Model::jacobian)
        .def("system", &Model::system);
}
