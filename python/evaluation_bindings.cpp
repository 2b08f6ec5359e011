#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "estimation/epidemics_evaluation.hpp"
#include "python/executor_batch.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;

namespace {

// Every evaluation built from Python carries an executor runner (idle until
// set_executor), which keeps the Python callable for the tasks it submits.
executor_batch::Link* executor_link(Evaluation& evaluation) {
    const auto* runner = evaluation.computation.remote.target<executor_batch::ExecutorRunner>();
    return runner ? &runner->link() : nullptr;
}

void set_executor(Evaluation& evaluation, py::object executor) {
    if (!executor.is_none() && !py::hasattr(executor, "submit"))
        throw py::type_error("set_executor: expected an executor with a submit method "
                             "(a concurrent.futures.Executor) or None");
    executor_batch::Link* link = executor_link(evaluation);
    if (!link) throw std::runtime_error("set_executor: this evaluation was not built from Python");
    link->executor = std::move(executor);
}

calib::ConfigComputation computation_mode(Evaluation& evaluation) {
    const executor_batch::Link* link = executor_link(evaluation);
    return link && !link->executor.is_none() ? calib::ConfigComputation::Cluster : calib::ConfigComputation::Local;
}

}  // namespace

// pybind11's std::function wrapper takes the interpreter lock when the
// callable is copied, called or destroyed, so worker threads may use it. It
// would also turn None into an empty function, which could never be called:
// that is refused here rather than failing every set later.
void register_evaluation(py::module_& m) {
    py::class_<Evaluation>(m, "EpidemicsEvaluation",
                           "Observed data (a directory and its parse input table) and the simulation function "
                           "that the optimizer fits to it.")
        .def(py::init([](std::string directory, std::string table_name, py::object simulate) {
                 if (simulate.is_none() || !PyCallable_Check(simulate.ptr()))
                     throw py::type_error("EpidemicsEvaluation: the simulation function must be callable");
                 auto evaluation = std::make_unique<Evaluation>(std::move(directory), std::move(table_name),
                                                                simulate.cast<calib::SimulationFunction>());
                 evaluation->computation.remote = executor_batch::ExecutorRunner(std::move(simulate));
                 return evaluation;
             }),
             "EpidemicsEvaluation(data_directory, table_file_name, simulate); simulate(t_start, t_end, params) "
             "returns (times, values) as lists of EFloat64; TypeError if simulate is None.")
        .def("set_executor", &set_executor, py::arg("executor"),
             "set_executor(executor): from now on every batch is submitted to this concurrent.futures-style "
             "executor, one task simulate(t_start, t_end, params) per set (simulate, the sets and the results "
             "must pickle); None returns to the threads of this process.")
        .def("get_computation_mode", &computation_mode,
             "ConfigComputation.Cluster while an executor is set, ConfigComputation.Local otherwise.");
}
