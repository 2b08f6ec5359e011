#pragma once
// Batches handed to an executor with the concurrent.futures interface (a
// process pool, a Dask client's executor, an MPI pool): one task per set,
// each calling the user's simulation function with (t_start, t_end, set)
// and returning (times, values). Only those travel; the observed data and
// the tailoring stay on the calling side.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "estimation/config.hpp"
#include "estimation/e_float64.hpp"
#include "estimation/e_var_manager.hpp"
#include "estimation/interpreter_lock.hpp"

namespace executor_batch {

namespace py = pybind11;
using calib::EFloat64;
using calib::ErrorCode;
using Set = calib::EVarManager<EFloat64>;
using Series = std::vector<EFloat64>;
using SeriesList = std::vector<Series>;

// The user's callable and the executor (None: the threads). Only touched
// with the interpreter lock held.
struct Link {
    py::object simulation;
    py::object executor;
};

// How often the waiting thread looks at signals, so that Ctrl-C is seen
// within this time also when the executor's wait does not wake for it.
constexpr double signal_check_seconds = 0.1;

inline std::string describe(const py::handle exception) {
    return py::str(py::type::handle_of(exception).attr("__name__")).cast<std::string>() + ": " +
           py::str(exception).cast<std::string>();
}

// The batch runner of ComputationMode. Copies share one Link, released
// under the lock by the last of them.
class ExecutorRunner {
public:
    explicit ExecutorRunner(py::object simulation)
        : link_(new Link{std::move(simulation), py::none()}, [](Link* link) {
              py::gil_scoped_acquire lock;
              delete link;
          }) {}

    Link& link() const { return *link_; }

    // Called without the interpreter lock; returns false when no executor is set.
    bool operator()(double t_start, double t_end, const std::vector<Set>& batch, SeriesList& times,
                    SeriesList& values, std::vector<ErrorCode>& slots) const {
        py::gil_scoped_acquire lock;
        if (link_->executor.is_none()) return false;
        const py::module_ futures = py::module_::import("concurrent.futures");
        const py::list submitted = submit_all(t_start, t_end, batch);
        wait_all(futures, submitted);
        collect(futures, submitted, times, values, slots);
        return true;
    }

private:
    // A refused submission (an executor shut down or already broken) fails
    // the run before any of the batch is simulated.
    py::list submit_all(double t_start, double t_end, const std::vector<Set>& batch) const {
        py::list submitted;
        const py::object submit = link_->executor.attr("submit");
        try {
            for (const Set& set : batch) submitted.append(submit(link_->simulation, t_start, t_end, py::cast(set)));
        } catch (py::error_already_set& e) {
            cancel(submitted);
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            throw std::runtime_error("EpidemicsEvaluation: the executor refused the batch: " + describe(e.value()));
        }
        return submitted;
    }

    // The executor's wait gives up the interpreter lock while it blocks.
    // Ctrl-C (or any error while waiting) cancels whatever has not started.
    static void wait_all(const py::module_& futures, const py::list& submitted) {
        const py::object wait = futures.attr("wait");
        py::object pending = py::set(submitted);
        try {
            while (py::len(pending) > 0) {
                pending = wait(pending, py::arg("timeout") = signal_check_seconds).attr("not_done");
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            }
        } catch (...) {
            cancel(submitted);
            throw;
        }
    }

    static void cancel(const py::list& submitted) {
        for (const py::handle future : submitted) future.attr("cancel")();
    }

    // Results in batch order. A task that raised, was given up on by its
    // engine or was cancelled is a failed set. A broken pool (every task of
    // it fails) ends the run once the whole batch is in.
    static void collect(const py::module_& futures, const py::list& submitted, SeriesList& times, SeriesList& values,
                        std::vector<ErrorCode>& slots) {
        const py::object broken_type = futures.attr("BrokenExecutor");
        std::string broken;
        for (std::size_t i = 0; i < submitted.size(); ++i) {
            const py::object future = submitted[i];
            std::exception_ptr failure;
            if (future.attr("cancelled")().cast<bool>()) {
                failure = std::make_exception_ptr(std::runtime_error("the task was cancelled"));
            } else if (const py::object raised = future.attr("exception")(); !raised.is_none()) {
                if (broken.empty() && py::isinstance(raised, broken_type)) broken = describe(raised);
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
                failure = std::make_exception_ptr(py::error_already_set());
            } else {
                try {
                    auto series = future.attr("result")().cast<std::pair<Series, Series>>();
                    times[i] = std::move(series.first);
                    values[i] = std::move(series.second);
                } catch (const py::cast_error&) {
                    failure = std::current_exception();
                }
            }
            if (failure) {
                slots[i] = ErrorCode::ComputationError;
                if (broken.empty()) calib::report_worker_failure(i, failure);
            }
        }
        if (!broken.empty()) throw std::runtime_error("EpidemicsEvaluation: the executor broke during a batch: " + broken);
    }

    std::shared_ptr<Link> link_;
};

}  // namespace executor_batch
