#pragma once
// The module's one boundary towards Python code: everything in C++ that calls
// back into the interpreter goes through here. The estimation core never
// sees the interpreter; it gets a lock policy, simulation functions and an
// interrupt check made here.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/config.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "estimation/epidemics_evaluation.hpp"
#include "parallel/lock_policy.hpp"
#include "search/particle_swarm_optimizer.hpp"

namespace python_adapter {

using Series = std::vector<calib::EFloat64>;
using SeriesList = std::vector<Series>;

// The name of an object's type, for messages.
std::string type_name(pybind11::handle object);

// Points the estimation's console text at sys.stdout / sys.stderr, so that
// capsys, contextlib.redirect_stdout and notebooks see it. Once, at load.
void install_console_sink();

// Releases the interpreter lock around a batch when the calling thread holds it.
const calib::LockPolicy& interpreter_lock();

// Runs work, a batch of the user's function on the calling thread, with
// Ctrl-C held back: a SIGINT that arrives meanwhile, on whichever thread,
// reaches Python when work returns, so that it ends the batch, not a set in
// the middle of the user's code. Where SIGINT is not Python's (ignored,
// default, or another program's handler), work just runs.
void with_interrupt_held(const std::function<void()>& work);
// Notes Python's SIGINT handler for it. Once, at load.
void note_interrupt_handler();

// The user's simulation function as the core calls it. Every call takes the
// interpreter lock for itself, converts the set and the result, and throws a
// std::exception whose text says what went wrong; a Python failure is turned
// into text, and dropped, with the lock held. Copies share the callable and
// take no lock; the last one takes it to let the callable go.
calib::SimulationFunction simulation_function(pybind11::object callable);

// (times, values) from what a simulation function returned: two sequences of
// floats or EFloat64 (lists, tuples, 1-D float64 buffers such as numpy arrays,
// read without a Python object per value). Call with the lock held; throws
// std::invalid_argument for a wrong shape, the Python error for an item that
// cannot be read.
std::pair<Series, Series> convert_result(pybind11::handle result);

// What a failure of the user's function means for the run, and its text.
// The one place that decides it: an Exception fails just its set; any other
// BaseException (SystemExit, KeyboardInterrupt, ...) asks the program to end,
// so it stops the run at the end of the batch and reaches the caller of run.
// An executor's report that it broke for good (a pool whose worker died)
// also stops the run at the end of the batch, as a RuntimeError.
struct Failure {
    enum class Kind { SetFailed, StopRun, ExecutorBroken } kind;
    std::string text;
};
Failure classify_failure(const pybind11::error_already_set& error);

// The module-level functions of the executor path: the task that runs a
// chunk of sets, and the look-up of an executor's worker count.
void register_executor_tasks(pybind11::module_& m);

// Batches submitted to an executor with the concurrent.futures interface (a
// process pool, a Dask client's executor, an MPI pool) instead of the
// threads: one task per chunk of sets, which calls simulate(t_start, t_end,
// set) (a ModelSimulation with times=, the observed times) for each and returns their (times, values) packed into flat doubles;
// only those travel, the observed data stay here. The answer of every task
// is checked against its chunk: one that does not fit fails exactly that
// chunk's sets, as the executor's fault. Construct and set the executor with the lock held; copies share
// both objects and the last one lets them go with the lock.

class ExecutorBatch {
public:
    using Set = calib::EVarManager<calib::EFloat64>;
    using SeriesList = python_adapter::SeriesList;

    // at_observed_times: simulate is a ModelSimulation, whose tasks are
    // given the observed times and return the tailored series at them.
    explicit ExecutorBatch(pybind11::object simulate, bool at_observed_times = false);
    // None: the threads. chunk_size sets per task: fewer, larger tasks where
    // an engine's cost per task counts; 0 chooses per batch from the
    // executor's worker count (a few tasks per worker), one set per task
    // where the executor does not tell it. timeout > 0: the seconds a batch
    // waits for its chunks after submitting them; a chunk still not done
    // then is cancelled and its sets fail.
    void set_executor(pybind11::object executor, std::size_t chunk_size = 0, double timeout = 0.0);
    bool has_executor() const;

    // The batch runner of ComputationMode, called without the lock: false
    // while no executor is set. A raising task (or one its engine gave up
    // on) is a failed set, unless classify_failure says it stops the run;
    // a refused submission or a broken executor throws std::runtime_error,
    // Ctrl-C the Python error, with the pending tasks cancelled.
    // With at_observed_times, every set that returned is marked in tailored.
    bool operator()(double t_start, double t_end, const std::vector<Set>& batch,
                    const std::vector<calib::EFloat64>& targets, SeriesList& times, SeriesList& values,
                    std::vector<calib::ErrorCode>& slots, std::vector<char>& tailored) const;

private:
    struct Link;
    std::shared_ptr<Link> link_;
};

// Asked by the optimizer between iterations: true after Ctrl-C (or another
// signal handler that raised); the Python error is kept in signal, to be
// raised once the run has ended.
calib::InterruptCheck interrupt_check(std::exception_ptr& signal);

}  // namespace python_adapter
