/*
 * Registers three enumerations as Python types. Because export_values also sets each member as a
 * module attribute, the members share one namespace with each other and with the module's
 * remaining names: a new member with a name already in use would silently replace that attribute.
 */
#include "console/config.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

// Members are also exported into the module scope (morvane.Local, ...).
void register_enums(py::module_& m) {
    py::enum_<calib::ConfigOutput>(m, "ConfigOutput", "How simulation results are handed back (only Direct is implemented).")
        .value("File", calib::ConfigOutput::File)
        .value("Direct", calib::ConfigOutput::Direct)
        .export_values();
    // EpidemicsEvaluation.get_computation_mode answers with these members, depending on whether an
    // executor is set.
    py::enum_<calib::ConfigComputation>(m, "ConfigComputation", "Where a batch is simulated: Local threads, or an executor of other processes (Cluster).")
        .value("Local", calib::ConfigComputation::Local)
        .value("Cluster", calib::ConfigComputation::Cluster)
        .export_values();
    py::enum_<calib::ErrorCode>(m, "ErrorCode", "Outcome of ParticleSwarmOptimizerEpidemics.run.")
        .value("NoError", calib::ErrorCode::NoError)
        .value("PathError", calib::ErrorCode::PathError)
        .value("ParseError", calib::ErrorCode::ParseError)
        .value("OptimizationError", calib::ErrorCode::OptimizationError)
        .value("ComputationError", calib::ErrorCode::ComputationError)
        .export_values();
}
