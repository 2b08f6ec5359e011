#include "estimation/pso_options.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::PSOOptions;

// The base calib::Options is not registered: Python sees PSOOptions alone.
void register_pso_options(py::module_& m) {
    py::class_<PSOOptions>(m, "PSOOptions")
        .def(py::init<>())
        .def("set_max_iterations", &PSOOptions::set_max_iterations)
        .def("set_n_particles", &PSOOptions::set_n_particles)
        .def("set_n_groups", &PSOOptions::set_n_groups)
        .def("__repr__", &PSOOptions::repr);
}
