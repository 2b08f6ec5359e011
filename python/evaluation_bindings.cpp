#include "python/registrations.hpp"

namespace py = pybind11;

void register_evaluation(py::module_& /*m*/) {}
