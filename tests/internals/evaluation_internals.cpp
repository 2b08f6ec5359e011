#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_evaluation_internals(py::module_& /*m*/) {}
