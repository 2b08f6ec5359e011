#include "estimation/pso_options.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::PSOOptions;

// The base calib::Options is not registered: Python sees PSOOptions alone.
void register_pso_options(py::module_& m) {
    py::class_<PSOOptions>(m, "PSOOptions", "Swarm size, group count and iteration count of the particle swarm optimizer.")
        .def(py::init<>(), "Defaults: 200 iterations, 0 particles, 0 groups (both counts must be set).")
        .def("set_max_iterations", &PSOOptions::set_max_iterations, py::arg("max_iterations"), py::pos_only(),
             "Number of iterations after initialisation.")
        .def("set_n_particles", &PSOOptions::set_n_particles, py::arg("n_particles"), py::pos_only(),
             "Number of particles in the swarm.")
        .def("set_n_groups", &PSOOptions::set_n_groups, py::arg("n_groups"), py::pos_only(),
             "Number of particle groups (neighbourhoods).")
        .def("__repr__", &PSOOptions::repr, "PSOOptions{ max_iterations:...,n_particles:...,n_pgroups:...}.");
}
