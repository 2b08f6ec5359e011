#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "estimation/epidemics_evaluation.hpp"
#include "python/observed_data_arrays.hpp"
#include "python/python_adapter.hpp"
#include "python/registrations.hpp"
#include "python/simulation_bindings.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;

namespace {

// A ModelSimulation runs natively on the workers, without the interpreter;
// any other callable is called through the adapter. None, or anything not
// callable, could never be called: it is refused here rather than failing
// every set later.
std::unique_ptr<Evaluation> make_evaluation(std::string directory, std::string table_name, py::object simulation) {
    const auto& lock = python_adapter::interpreter_lock();
    if (const auto native = as_model_simulation(simulation)) {
        auto evaluation = std::make_unique<Evaluation>(
            std::move(directory), std::move(table_name),
            [native](double t_start, double t_end, calib::EVarManager<calib::EFloat64> set) {
                return (*native)(t_start, t_end, set);
            },
            calib::available_thread_count, lock);
        evaluation->parameter_check = [native](const std::vector<std::string>& names) {
            native->require_parameters(names);
        };
        return evaluation;
    }
    if (!PyCallable_Check(simulation.ptr()))
        throw py::type_error("EpidemicsEvaluation: the simulation function must be callable");
    return std::make_unique<Evaluation>(std::move(directory), std::move(table_name),
                                        python_adapter::simulation_function(std::move(simulation)),
                                        calib::available_thread_count, lock);
}

}  // namespace

void register_evaluation(py::module_& m) {
    py::class_<Evaluation>(m, "EpidemicsEvaluation",
                           "Observed data (a directory and its parse input table, or arrays) and the simulation "
                           "function that the optimizer fits to it.")
        .def(py::init(&make_evaluation),
             "EpidemicsEvaluation(data_directory, table_file_name, simulate); simulate(t_start, t_end, params) "
             "returns (times, values), two sequences of floats or EFloat64 (lists, tuples or 1-D numpy arrays), or "
             "is a ModelSimulation; TypeError if simulate is not callable.")
        .def_static(
            "from_arrays",
            [](py::handle times, py::handle values, py::object simulation) {
                auto observed = observed_arrays::observed_data(times, values);
                auto evaluation = make_evaluation(std::string(), std::string(), std::move(simulation));
                evaluation->observed_in_memory = std::move(observed);
                return evaluation;
            },
            py::arg("times"), py::arg("values"), py::arg("simulate"),
            "The observed data from memory: times as numbers, or as dates (datetime.date, numpy.datetime64) that "
            "become days since the first; values 1-D (one series) or 2-D (a row per time point, a column per "
            "series), NaN where a value was not observed; simulate as for the constructor. ValueError for bad "
            "data, before anything is stored.")
        .def("set_thread_count", &Evaluation::set_thread_count, py::arg("n"),
             "Threads of every later batch (n >= 1, else ValueError); the default is the CPUs this process may use.")
        .def("get_thread_count", &Evaluation::get_thread_count, "Threads of every later batch.");
}
