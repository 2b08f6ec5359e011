#pragma once
// One registration function per class group, called by the module entry in
// the fixed registration order.
#include <pybind11/pybind11.h>

void register_seird(pybind11::module_& m);
void register_seird_ck(pybind11::module_& m);
void register_seird_vara(pybind11::module_& m);
void register_seird_pde(pybind11::module_& m);
void register_bounded_values(pybind11::module_& m);  // EFloat64, EVar64, EVar64Manager
void register_pso_options(pybind11::module_& m);
void register_enums(pybind11::module_& m);
void register_evaluation(pybind11::module_& m);
void register_evaluation_batches(pybind11::module_& m);  // simulate_batch, refine_profiles
void register_optimizer(pybind11::module_& m);
void register_model_simulation(pybind11::module_& m);
void register_sampler(pybind11::module_& m);  // priors and posterior samplers
void register_draw_diagnostics(pybind11::module_& m);  // R-hat, ESS and the normal quantile
void register_pickling(pybind11::module_& m);  // after every class it pickles
void guard_uninitialised(pybind11::module_& m);  // last: checks the arguments of every bound function
