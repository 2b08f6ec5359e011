#include "python/registrations.hpp"

namespace py = pybind11;

void register_optimizer(py::module_& /*m*/) {}
