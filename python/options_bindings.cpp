#include "python/registrations.hpp"

namespace py = pybind11;

void register_pso_options(py::module_& /*m*/) {}
