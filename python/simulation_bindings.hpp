#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "estimation/model_simulation.hpp"

// The native simulation held by a Python object, or null when the object is
// something else.
std::shared_ptr<const calib::ModelSimulation> as_model_simulation(pybind11::handle object);
