#include "python/registrations.hpp"

namespace py = pybind11;

void register_bounded_values(py::module_& /*m*/) {}
