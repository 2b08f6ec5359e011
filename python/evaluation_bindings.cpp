#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "estimation/epidemics_evaluation.hpp"
#include "python/observed_series_arrays.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;

namespace {

// pybind11's std::function wrapper takes the interpreter lock when the
// callable is copied, called or destroyed, so worker threads may use it. It
// also turns None into an empty function, which could never be called: that
// is refused here rather than failing every set later.
void require_callable(const calib::SimulationFunction& simulation) {
    if (!simulation) throw py::type_error("EpidemicsEvaluation: the simulation function must be callable");
}

}  // namespace

void register_evaluation(py::module_& m) {
    py::class_<Evaluation>(m, "EpidemicsEvaluation",
                           "Observed data (a directory and its parse input table, or arrays) and the simulation "
                           "function that the optimizer fits to it.")
        .def(py::init([](std::string directory, std::string table_name, calib::SimulationFunction simulation) {
                 require_callable(simulation);
                 return std::make_unique<Evaluation>(std::move(directory), std::move(table_name),
                                                     std::move(simulation));
             }),
             "EpidemicsEvaluation(data_directory, table_file_name, simulate); simulate(t_start, t_end, params) "
             "returns (times, values) as lists of EFloat64; TypeError if simulate is None.")
        .def_static(
            "from_arrays",
            [](py::object times, py::object values, calib::SimulationFunction simulation) {
                require_callable(simulation);
                return std::make_unique<Evaluation>(observed_arrays::observed_series(times, values),
                                                    std::move(simulation));
            },
            py::arg("times"), py::arg("values"), py::arg("simulate"),
            "The observed data from memory: times as numbers, or as dates (datetime.date, numpy.datetime64) that "
            "become days since the first; values 1-D (one series) or 2-D (a row per time point, a column per "
            "series), NaN where a value was not observed. ValueError for bad data, before anything is stored.");
}
