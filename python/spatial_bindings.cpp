/*
 * Exposes a two-dimensional reaction-diffusion epidemic model to Python as one class, and turns
 * the library's output-file errors into Python's OSError family. A caller constructs the model
 * from six rates and durations, adjusts steps, grid and output through setters that change the
 * held object, then asks for a run, a Jacobian or a right-hand side. Settings therefore have to be
 * made before the call that uses them. The computing methods are all bound through
 * unlocked_on_copy, while the setters are bound directly.
 */
#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <vector>

#include "python/binding_helpers.hpp"
#include "python/model_types.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

void register_seird_pde(py::module_& m) {
    // OSError(errno, text, path) becomes the subclass of the error number,
    // such as FileNotFoundError or PermissionError.
    py::register_exception_translator([](std::exception_ptr raised) {
        // Rethrowing is how the stored exception's type can be tested. Any other type leaves the
        // lambda uncaught, which tells pybind11 to try the next translator.
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const meshwork::epi::OutputFileError& e) {
            // The tuple becomes the constructor arguments of OSError, which picks the subclass
            // from the first one: ENOENT gives FileNotFoundError.
            const py::tuple args = py::make_tuple(e.error_number, std::strerror(e.error_number), e.path);
            PyErr_SetObject(PyExc_OSError, args.ptr());
        }
    });
    using Model = SEIRD_PDE_Model;
    // Kept as a named variable because def_run and def_at_state take the class as their first
    // argument.
    py::class_<Model> cls(m, "SEIRD_PDE",
                          "The SEIRD compartments on a grid over the unit square; S and E diffuse. With a = "
                          "diffusion_coefficient / h^2 and the five-point Laplacian L of the grid spacing h:\n\n"
                          "    dS/dt = a L(S) - beta S E\n"
                          "    dE/dt = beta S E + a L(E) - E/tau_E\n"
                          "    dI/dt = alpha E/tau_E - I/tau_I\n"
                          "    dR/dt = (1 - alpha) beta E/tau_E + (1 - mu) I/tau_I - a L(E)\n"
                          "    dD/dt = mu I/tau_I\n\n"
                          "Parameters (mind the order: infected before exposed duration): contact_rate beta (per day, per "
                          "unit of the state), infected_fraction alpha and fatality_fraction mu (0-1), infected_duration "
                          "tau_I and exposed_duration tau_E (days), diffusion_coefficient (area of the unit square per "
                          "day). The Exposed compartment transmits.");
    // All six arguments are doubles and positional only, so swapped durations raise no type error
    // and keywords are rejected. For the spacing setter below, 0.25 and 0.3 both give 5 points per
    // direction, while 0.5 gives 3, below the minimum of 4.
    cls.def(py::init<double, double, double, double, double, double>(), py::arg("contact_rate"),
            py::arg("infected_fraction"), py::arg("fatality_fraction"), py::arg("infected_duration"),
            py::arg("exposed_duration"), py::arg("diffusion_coefficient"), py::pos_only(),
            "SEIRD_PDE(contact_rate, infected_fraction, fatality_fraction, infected_duration, exposed_duration, "
            "diffusion_coefficient).")
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize, py::arg("minimum_stepsize"), py::pos_only(),
             "Set minimum_stepsize: the fixed time step of run and run_linear_implicit.")
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol, py::arg("linear_implicit_tol"),
             py::pos_only(), "Set linear_implicit_tol (stored; the fixed-step implicit run does not use it).")
        .def("change_step_size_spatial", &Model::change_step_size_spatial, py::arg("step_size_spatial"),
             py::pos_only(),
             "Set the grid spacing hx; the grid has ceil(1/hx) + 1 points per direction (at least 4 needed).")
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize,
             py::arg("linear_implicit_maximum_stepsize"), py::pos_only(),
             "Set linear_implicit_maximum_stepsize (stored; the fixed-step implicit run does not use it).");
    // File output is on by default, so a caller who wants the states returned must first turn it
    // off with set_store_to_file.
    def_run(cls, "run", unlocked_on_copy(&Model::run),
            "RK4 from t0 to tend at the fixed step; returns (times, states), or writes files and returns ([], []) "
            "when storing to file; ValueError for a bad grid or step.");
    def_run(cls, "run_linear_implicit", unlocked_on_copy(&Model::run_linear_implicit),
            "Fixed-step linearly implicit run that always writes its states to files; returns ([t0], u0), or "
            "([], []) for a u0 that is not 5*N long.");
    // Folder and prefix are joined without a separator: "out" and "a" give names starting with
    // "outa", not "out/a".
    cls.def("set_store_to_file", &Model::set_store_to_file, py::arg("store_to_file"), py::arg("folder"),
            py::arg("prefix"), py::pos_only(),
            "Whether run writes its states to files (on by default) and where: folder + prefix + step number + "
            "\".txt\"; folder is used verbatim (end it with /).");
    // The dense result grows with the square of N: N = 100 means 500 values in and 250,000 out.
    def_at_state(cls, "jacobian", unlocked_on_copy(&Model::jacobian),
                 "Dense Jacobian at state u (5*N values); returns (5N)^2 values and prints its min and max.");
    def_at_state(cls, "system", unlocked_on_copy(&Model::system),
                 "Right-hand side at state u (5*N values); returns 5*N values.");
}
