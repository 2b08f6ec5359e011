/*
 * Registers the particle swarm settings as a Python class whose methods are bound straight to the
 * C++ setters, so a ValueError for a bad setting comes from those and not from the binding. The
 * optimizer's constructor takes the options by value: settings changed afterwards do not reach an
 * optimizer already built. Registration has to come before register_pickling, which looks this
 * class up to add its pickle methods.
 */
#include "search/pso_options.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::PSOOptions;

// The base calib::Options is not registered: Python sees PSOOptions alone.
void register_pso_options(py::module_& m) {
    // A new object cannot be used as it is: both counts start at 0, and the optimizer refuses
    // counts that are not positive. The three count setters take their argument by position only,
    // so a keyword such as n_particles=50 raises TypeError, while the later setters accept
    // keywords. The noconvert on refine makes pybind11 insist on a real boolean; without it None
    // would pass as False and 1 as True.
    py::class_<PSOOptions>(m, "PSOOptions", "Swarm size, group count and iteration count of the particle swarm optimizer.")
        .def(py::init<>(), "Defaults: 200 iterations, 0 particles, 0 groups (both counts must be set).")
        .def("set_max_iterations", &PSOOptions::set_max_iterations, py::arg("max_iterations"), py::pos_only(),
             "Number of iterations after initialisation.")
        .def("set_n_particles", &PSOOptions::set_n_particles, py::arg("n_particles"), py::pos_only(),
             "Number of particles in the swarm.")
        .def("set_n_groups", &PSOOptions::set_n_groups, py::arg("n_groups"), py::pos_only(),
             "Number of particle groups (neighbourhoods).")
        .def("set_seed", &PSOOptions::set_seed, py::arg("seed"),
             "Seed (>= 0) for every random draw of a run: equal seeds, data and options give equal estimates and "
             "reports whatever the thread count. ValueError when negative.")
        .def("get_seed", &PSOOptions::get_seed, "The seed, -1 when none is set (draws from the system's source).")
        .def("set_refine", &PSOOptions::set_refine, py::arg("refine").noconvert(),
             "After the last iteration, refine the swarm's best by bounded Levenberg-Marquardt least squares "
             "(never worse than the swarm's point, always inside the bounds).")
        .def("set_verbosity", &PSOOptions::set_verbosity, py::arg("verbosity"),
             "2 (default) the full report per iteration, 1 one progress line per iteration, 0 errors only; "
             "ValueError otherwise.")
        .def("set_stop_after_stagnation", &PSOOptions::set_stop_after_stagnation, py::arg("iterations"),
             "End the iterations when the best error improved by less than a relative 1e-9 over this many "
             "iterations in a row; 0 (default) always runs max_iterations. ValueError when negative.")
        .def("set_restarts", &PSOOptions::set_restarts, py::arg("count"),
             "With refinement and count > 1: every candidate start (the swarm's best, the initial swarm, the "
             "personal bests, each apart by more than 1 % of a range) takes 10 least-squares steps, side by side; "
             "the best count of them by error, apart by more than 1 % of a range where the steps left them, are "
             "refined to the end and the best answer is kept. 1 (default) refines the swarm's best alone. "
             "ValueError below 1.")
        .def("__repr__", &PSOOptions::repr, "PSOOptions{ max_iterations:...,n_particles:...,n_pgroups:...}.");
}
