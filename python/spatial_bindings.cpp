#include "python/registrations.hpp"

namespace py = pybind11;

void register_seird_pde(py::module_& /*m*/) {}
