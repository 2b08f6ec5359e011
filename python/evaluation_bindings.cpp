#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "estimation/epidemics_evaluation.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;

// pybind11's std::function wrapper takes the interpreter lock when the
// callable is copied, called or destroyed, so worker threads may use it. It
// also turns None into an empty function, which could never be called: that
// is refused here rather than failing every set later.
void register_evaluation(py::module_& m) {
    py::class_<Evaluation>(m, "EpidemicsEvaluation",
                           "Observed data (a directory and its parse input table) and the simulation function "
                           "that the optimizer fits to it.")
        .def(py::init([](std::string directory, std::string table_name, calib::SimulationFunction simulation) {
                 if (!simulation)
                     throw py::type_error("EpidemicsEvaluation: the simulation function must be callable");
                 return std::make_unique<Evaluation>(std::move(directory), std::move(table_name),
                                                     std::move(simulation));
             }),
             py::arg("data_directory"), py::arg("table_file_name"), py::arg("simulation"), py::pos_only(),
             "EpidemicsEvaluation(data_directory, table_file_name, simulation); simulation(t_start, t_end, params) "
             "returns (times, values) as lists of EFloat64; TypeError if simulation is None.");
}
