/*
 * Builds one Python extension module from six register functions, each declared here and called
 * once with the same module object, so a new group of bindings needs both a declaration and a
 * call.
 */
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_dense_kernels_internals(py::module_& m);
void register_bounded_internals(py::module_& m);
void register_evaluation_internals(py::module_& m);
void register_optimizer_internals(py::module_& m);
void register_solver_internals(py::module_& m);
void register_simulation_internals(py::module_& m);

PYBIND11_MODULE(_morvane_internals, m) {
    m.doc() = "Test-only access to morvane internals";
    register_dense_kernels_internals(m);
    register_bounded_internals(m);
    register_evaluation_internals(m);
    register_optimizer_internals(m);
    register_solver_internals(m);
    register_simulation_internals(m);
}
