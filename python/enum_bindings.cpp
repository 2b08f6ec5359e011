#include "python/registrations.hpp"

namespace py = pybind11;

void register_enums(py::module_& /*m*/) {}
