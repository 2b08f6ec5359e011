#include "python/python_adapter.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

// The module's established documentation string, kept word for word (it is
// what help(morvane) has always shown); the README describes the module.
static const char* const module_doc =
    "\n"
    "        Pybind11 example plugin\n"
    "        -----------------------\n"
    "\n"
    "        .. currentmodule:: morvane\n"
    "\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n"
    "\n"
    "           add\n"
    "           subtract\n"
    "    ";

// PYBIND11_MODULE performs the interpreter version check (ImportError on a
// mismatch) and wraps the body in the standard initialisation guard.
PYBIND11_MODULE(_morvane, m) {
    // The package morvane re-exports everything registered here: while the
    // classes are made, the module answers to the package's name, so that
    // their __module__, reprs, signatures and pickles say morvane.X.
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "morvane";
    m.doc() = module_doc;
    python_adapter::install_console_sink();
    python_adapter::note_interrupt_handler();
    register_seird(m);
    register_seird_ck(m);
    register_seird_vara(m);
    register_seird_pde(m);
    register_bounded_values(m);
    register_pso_options(m);
    register_enums(m);
    register_evaluation(m);
    register_evaluation_batches(m);
    register_optimizer(m);
    register_model_simulation(m);
    register_sampler(m);
    register_draw_diagnostics(m);
    register_pickling(m);
    guard_uninitialised(m);
    m.attr("__version__") = "1.0.3";
    m.attr("__name__") = own_name;
}
