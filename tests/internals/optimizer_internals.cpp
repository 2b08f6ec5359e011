#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_optimizer_internals(py::module_& /*m*/) {}
