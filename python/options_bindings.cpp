#include "estimation/pso_options.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::PSOOptions;

// The base calib::Options is not registered: Python sees PSOOptions alone.
void register_pso_options(py::module_& m) {
    py::class_<PSOOptions>(m, "PSOOptions", "Swarm size, group count and iteration count of the particle swarm optimizer.")
        .def(py::init<>(), "Defaults: 200 iterations, 0 particles, 0 groups (both counts must be set).")
        .def("set_max_iterations", &PSOOptions::set_max_iterations, "Number of iterations after initialisation.")
        .def("set_n_particles", &PSOOptions::set_n_particles, "Number of particles in the swarm.")
        .def("set_n_groups", &PSOOptions::set_n_groups, "Number of particle groups (neighbourhoods).")
        .def("set_seed", &PSOOptions::set_seed, py::arg("seed"),
             "Seed (>= 0) for every random draw of a run: equal seeds, data and options give equal estimates and "
             "reports whatever the thread count. ValueError when negative.")
        .def("get_seed", &PSOOptions::get_seed, "The seed, -1 when none is set (draws from the system's source).")
        .def("__repr__", &PSOOptions::repr, "PSOOptions{ max_iterations:...,n_particles:...,n_pgroups:...}.");
}
