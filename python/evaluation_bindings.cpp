/*
 * Builds the evaluation object that an optimizer fits with, and registers it in Python. Both ways
 * to construct it, from files or from arrays, pass through make_evaluation, which wires the hooks
 * for either a native ModelSimulation or a Python callable and then attaches an executor batch.
 * The setters convert and check Python arguments before they hand them on, so an argument refused
 * here leaves the evaluation as it was. The executor batch lives inside the evaluation and is
 * looked up again whenever it is needed.
 */
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "estimation/epidemics_evaluation.hpp"
#include "python/binding_helpers.hpp"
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
std::unique_ptr<Evaluation> make_threaded(std::string directory, std::string table_name, const py::object& simulation) {
    const auto& lock = python_adapter::interpreter_lock();
    // Tested before the callable check below, so a ModelSimulation is accepted whether or not it
    // can be called from Python. Each lambda of this branch captures its own copy of native,
    // because the hooks outlive this function.
    if (const auto native = as_model_simulation(simulation)) {
        auto evaluation = std::make_unique<Evaluation>(
            std::move(directory), std::move(table_name),
            [native](double t_start, double t_end, calib::EVarManager<calib::EFloat64> set) {
                return (*native)(t_start, t_end, set);
            },
            calib::available_thread_count, lock);
        // Set in this branch alone: a model can be asked about its parameter names up front, while
        // a Python callable offers nothing to ask.
        evaluation->parameter_check = [native](const std::vector<std::string>& names) {
            native->require_parameters(names);
        };
        evaluation->computation.caller_part = Evaluation::Computation::CallerPart::LastBlock;
        // Each set observes while it steps, straight at the observed times.
        evaluation->computation.direct = [native](double t_start, const calib::EVarManager<calib::EFloat64>& set,
                                                  const std::vector<calib::EFloat64>& targets, int value_count,
                                                  std::vector<calib::EFloat64>& out, calib::EFloat64& first) {
            // out and first are passed on by reference, so the model writes its results straight
            // into the caller's storage.
            return native->observe_at(t_start, set, targets, value_count, out, first);
        };
        // Reduces the interval numbers to plain doubles and passes the first observed time as the
        // start: times 0, 1, 2 become require_observed_times(0, {0, 1, 2}). The empty case is
        // skipped because front() of an empty vector is undefined.
        evaluation->target_check = [native](const std::vector<calib::EFloat64>& times) {
            std::vector<double> values;
            for (const auto& t : times) values.push_back(t.value);
            if (!values.empty()) native->require_observed_times(values.front(), values);
        };
        evaluation->computation.spread = Evaluation::Computation::Spread::Claimed;
        return evaluation;
    }
    if (!PyCallable_Check(simulation.ptr()))
        throw py::type_error("EpidemicsEvaluation: the simulation function must be callable");
    auto evaluation = std::make_unique<Evaluation>(std::move(directory), std::move(table_name),
                                                   python_adapter::simulation_function(simulation),
                                                   calib::available_thread_count, lock);
    // Its calls take turns on the interpreter lock: the batches find out
    // whether more threads help it, and one thread is the caller itself.
    evaluation->computation.thread_choice.adaptive = true;
    evaluation->computation.caller_part = Evaluation::Computation::CallerPart::OnlyBlock;
    // The counter is thread-local and grows when an Unlocked object ends, so it has to be read on
    // the thread that made the calls, as a difference of two readings. If a simulate call takes 10
    // ms and the counter grows by 0.008, 2 ms were spent outside the unlocked computing calls.
    evaluation->computation.host_unlocked_seconds = &unlocked_seconds;
    evaluation->computation.caller_scope = &python_adapter::with_interrupt_held;
    return evaluation;
}

// Every evaluation also carries an executor batch, idle until set_executor;
// it keeps the Python object (function or ModelSimulation) its tasks call.
std::unique_ptr<Evaluation> make_evaluation(std::string directory, std::string table_name, py::object simulation) {
    // Goes first and takes simulation by reference: an object that is not callable is refused
    // before a batch is built, and the object is still whole for the two lines below.
    auto evaluation = make_threaded(std::move(directory), std::move(table_name), simulation);
    // Has to be worked out before the next line, which moves simulation away and leaves it empty.
    const bool native = static_cast<bool>(as_model_simulation(simulation));
    evaluation->computation.remote = python_adapter::ExecutorBatch(std::move(simulation), native);
    return evaluation;
}

// Returns a pointer into the evaluation's own storage, valid until remote is reassigned or the
// evaluation is destroyed; null when remote holds something other than an ExecutorBatch.
python_adapter::ExecutorBatch* executor_batch(Evaluation& evaluation) {
    return evaluation.computation.remote.target<python_adapter::ExecutorBatch>();
}

// All checks come before the one call that changes anything, so a refused executor, chunk size or
// timeout leaves the earlier executor in place.
void set_executor(Evaluation& evaluation, py::object executor, std::optional<long long> chunk_size,
                  std::optional<double> timeout) {
    // A Dask client itself also has a submit method, but its futures are not
    // concurrent.futures ones: the executor interface is required.
    const py::object executor_type = py::module_::import("concurrent.futures").attr("Executor");
    // None passes this test on purpose: it is how a caller goes back to the threads of this
    // process.
    if (!executor.is_none() && !py::isinstance(executor, executor_type))
        throw py::type_error("set_executor: expected a concurrent.futures.Executor (a process pool, "
                             "Client(...).get_executor(), an MPI pool) or None, got " +
                             std::string(Py_TYPE(executor.ptr())->tp_name));
    python_adapter::ExecutorBatch* batch = executor_batch(evaluation);
    if (!batch) throw std::runtime_error("set_executor: this evaluation was not built from Python");
    // chunk_size arrives as a signed number so that 0 or -5 reaches this check and gets a clear
    // ValueError; an unsigned parameter would refuse -5 with a general TypeError about the
    // arguments.
    if (chunk_size && *chunk_size < 1)
        throw py::value_error("set_executor: chunk_size must be at least 1, got " + std::to_string(*chunk_size));
    // Written as a negated comparison because NaN compares false with everything: timeout <= 0.0
    // would let it through.
    if (timeout && !(*timeout > 0.0))
        throw py::value_error("set_executor: timeout must be a positive number of seconds or None, got " +
                              py::repr(py::float_(*timeout)).cast<std::string>());
    // Zero stands for "not given" in both values, which the checks above make unambiguous. An
    // infinite timeout passes them and becomes 0.0 here, the same as None; 30 stays 30.0.
    batch->set_executor(std::move(executor), chunk_size ? static_cast<std::size_t>(*chunk_size) : 0,
                        timeout && std::isfinite(*timeout) ? *timeout : 0.0);
}

// dispersion: None, a number, or the name of an estimated parameter.
void set_likelihood(Evaluation& evaluation, const std::string& kind, const py::object& dispersion) {
    // At most one of number and name is handed on: None gives neither, "k" gives the name k, and
    // 10 gives the number 10.0.
    if (dispersion.is_none()) return evaluation.set_likelihood(kind, std::nullopt, std::string());
    if (py::isinstance<py::str>(dispersion))
        return evaluation.set_likelihood(kind, std::nullopt, utf8_text(dispersion, "set_likelihood: dispersion"));
    // bool is a subclass of int in Python, so without its own test True would count as a
    // dispersion of 1.0. PyNumber_Check also lets through numpy scalars and other objects that
    // convert to float.
    if (py::isinstance<py::bool_>(dispersion) || !PyNumber_Check(dispersion.ptr()))
        throw py::type_error("set_likelihood: dispersion must be None, a number or a parameter's name, got " +
                             std::string(Py_TYPE(dispersion.ptr())->tp_name));
    // Passing PyNumber_Check does not promise a conversion: a complex number gets this far, and
    // py::float_ then throws Python's own TypeError.
    evaluation.set_likelihood(kind, py::float_(dispersion).cast<double>(), std::string());
}

void set_series_weights(Evaluation& evaluation, const std::optional<std::vector<double>>& weights) {
    // An empty vector is what None turns into below, so an empty list has to be refused here;
    // otherwise it would quietly reset the weights.
    if (weights && weights->empty())
        throw py::value_error("set_series_weights: give one weight per observed series, or None");
    evaluation.set_series_weights(weights ? *weights : std::vector<double>());
}

// The template argument of Evaluation is Local in either case, so the mode is read from the batch:
// Cluster while it has an executor, Local otherwise, also when there is no batch.
calib::ConfigComputation computation_mode(Evaluation& evaluation) {
    const python_adapter::ExecutorBatch* batch = executor_batch(evaluation);
    return batch && batch->has_executor() ? calib::ConfigComputation::Cluster : calib::ConfigComputation::Local;
}

}  // namespace

void register_evaluation(py::module_& m) {
    python_adapter::register_executor_tasks(m);
    // The factories return std::unique_ptr, which is also the default holder of py::class_, so the
    // Python object takes over ownership without a copy.
    py::class_<Evaluation>(m, "EpidemicsEvaluation",
                           "Observed data (a directory and its parse input table, or arrays) and the simulation "
                           "function that the optimizer fits to it.")
        .def(py::init(&make_evaluation), py::arg("data_directory"), py::arg("table_file_name"), py::arg("simulate"),
             py::pos_only(),
             "EpidemicsEvaluation(data_directory, table_file_name, simulate); simulate(t_start, t_end, params) "
             "returns (times, values), two sequences of floats or EFloat64 (lists, tuples or 1-D numpy arrays), or "
             "is a ModelSimulation; TypeError if simulate is not callable.")
        .def_static(
            "from_arrays",
            [](py::handle times, py::handle values, py::object simulation) {
                // The data are converted before the evaluation is built, so bad data are reported
                // first even when simulate is not callable either. The move into
                // observed_in_memory comes last, once nothing else can be refused.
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
        .def("set_thread_count",
             [](Evaluation& evaluation, const py::int_& n) {
                 // Any int: one beyond long long is as far out of range as it looks.
                 int overflow = 0;
                 // Beyond the range of long long this call returns -1 and raises nothing; just the
                 // flag tells that apart from a real -1. So 10**30 sets overflow to 1 and is
                 // passed on as LLONG_MAX, and -10**30 as LLONG_MIN, which lets set_thread_count
                 // refuse them like other counts out of range.
                 const long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
                 evaluation.set_thread_count(overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : count);
             },
             py::arg("n"),
             "Threads of every later batch (1 to 4096, else ValueError); the default is the CPUs this process may "
             "use. Where fewer threads can be started, batches use those that could (one warning line).")
        .def("get_thread_count", &Evaluation::get_thread_count, "Threads of every later batch.")
        .def("set_executor", &set_executor, py::arg("executor"), py::kw_only(), py::arg("chunk_size") = py::none(),
             py::arg("timeout") = py::none(),
             "Every later batch is submitted to this concurrent.futures executor, one task per chunk_size sets "
             "that calls simulate(t_start, t_end, params) for each (simulate, the sets and the results must "
             "pickle); chunk_size None (the default) chooses per batch: about two tasks per worker where the "
             "executor tells its workers (a process pool, a Dask client's executor), one set per task otherwise. "
             "A failed set fails alone either way; a task whose answer does not fit its chunk fails that chunk's "
             "sets, with one line naming the executor's fault. timeout (seconds, None: no limit): a chunk not "
             "done that long after its batch was submitted is cancelled and its sets fail. None returns to the "
             "threads of this process.")
        .def("get_computation_mode", &computation_mode,
             "ConfigComputation.Cluster while an executor is set, ConfigComputation.Local otherwise.")
        .def("set_likelihood", &set_likelihood, py::arg("kind"), py::pos_only(), py::arg("dispersion") = py::none(),
             "How sets are scored: \"gaussian\" (the default: the sum of squared differences), \"poisson\" or "
             "\"negative_binomial\" (variance mu + mu^2 / k, k = dispersion: a number > 0 or the name of an "
             "estimated parameter). For the count likelihoods the simulated series is the expected count and the "
             "error is the negative log-likelihood with all constants (lgamma of the counts included); a mean <= 0 "
             "where a count is positive scores the set as failed. Observed counts must be >= 0 (non-integers are "
             "accepted): ValueError naming the first other value and its time, here for data from arrays, at the "
             "run (before any simulation) for tables. ValueError for an unknown kind or a bad dispersion; nothing "
             "changes then.")
        .def("get_likelihood", &Evaluation::get_likelihood, "The likelihood's kind: \"gaussian\", \"poisson\" or "
             "\"negative_binomial\".")
        .def("set_series_weights", &set_series_weights, py::arg("weights"), py::pos_only(),
             "One finite weight > 0 per observed series for \"gaussian\": the error becomes the weighted sum of "
             "squares; None: every series weighs 1. ValueError for a count likelihood, a weight <= 0, or (for data "
             "from arrays here, for tables at the run) a count that differs from the observed series.");
}
