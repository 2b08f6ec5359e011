// Test-only access to the evaluation: the table and data-file readers, the
// tailoring, the error measures through the evaluation's base, the batch plan,
// batches on threads with a C++ worker, and evaluate on a real evaluation with
// the interpreter lock released (as the optimizer's entry point does).
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parallel/computation_mode.hpp"
#include "estimation/epidemics_evaluation.hpp"
#include "parallel/hardware_threads.hpp"
#include "data/table_reader.hpp"
#include "data/tailor_series.hpp"
#include "python/python_adapter.hpp"

namespace py = pybind11;
using calib::EFloat64;
using calib::ErrorCode;
using Series = std::vector<EFloat64>;
using Set = calib::EVarManager<EFloat64>;
using Batch = std::vector<Set>;
using Evaluation = calib::EpidemicsEvaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct>;
using EvaluationBase = calib::Evaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct>;

namespace {

// pybind11 builds new vectors from Python lists, so what the reader writes through its reference
// parameters would not reach the caller's lists. They are therefore returned beside the code, also
// when the code reports a failure.
std::tuple<ErrorCode, Series, Series> read_table(const std::string& directory, const std::string& table,
                                                 Series times, Series values, const std::string& override_directory) {
    const ErrorCode code = calib::read_table(directory, table, times, values, override_directory);
    return {code, times, values};
}

Series read_data_file(const std::string& path, Series destination, const std::vector<int>& columns) {
    calib::read_data_file(path, destination, columns);
    return destination;
}

// Both time series are passed as modifiable references and returned after the call, so a test can
// see what tailoring did to them, even when ok is false.
std::tuple<bool, Series, Series, Series> tailor(Series source_times, const Series& source_values,
                                                Series target_times, int target_value_count) {
    Series out;
    const bool ok = calib::tailor_series(source_times, source_values, target_times, target_value_count, out);
    return {ok, out, source_times, target_times};
}

// Seconds per tailor_series call on a source series of n_points time points
// with dim values each, sampled at n_points target times between them; timed
// here so that the conversion of Python lists does not count.
double time_tailor_series(std::size_t n_points, std::size_t dim, int repeats) {
    Series source_times, source_values, targets;
    for (std::size_t i = 0; i < n_points; ++i) {
        source_times.emplace_back(static_cast<double>(i));
        // Each target lies halfway to the next source time, except the last, which sits on the
        // final one so that no target lies beyond the source. Three points give source times 0, 1,
        // 2 and targets 0.5, 1.5, 2.
        targets.emplace_back(i + 1 == n_points ? static_cast<double>(i) : i + 0.5);
        for (std::size_t c = 0; c < dim; ++c) source_values.emplace_back(static_cast<double>(i * dim + c));
    }
    double best = 0.0;
    for (int r = 0; r < repeats; ++r) {
        // Tailoring may change the times it is given, so each repeat starts from fresh copies and
        // an empty output. They are made before the clock starts and do not count.
        Series s = source_times, t = targets, out;
        const auto start = std::chrono::steady_clock::now();
        // The expected count covers every value of every target time: 3 points of 2 values make 6.
        const bool ok = calib::tailor_series(s, source_values, t, static_cast<int>(n_points * dim), out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) throw std::runtime_error("tailoring failed");
        // The shortest run is kept, as it is the least disturbed by other load. The first run is
        // taken unconditionally because best starts at 0, which is also the result when repeats is
        // 0.
        if (r == 0 || took.count() < best) best = took.count();
    }
    return best;
}

void register_reader_internals(py::module_& m) {
    m.def("read_table", &read_table, py::arg("directory"), py::arg("table"), py::arg("times") = Series(),
          py::arg("values") = Series(), py::arg("override_directory") = std::string(),
          "(code, times, values): the table reader appending to copies of times and values");
    m.def("read_data_file", &read_data_file, py::arg("path"), py::arg("destination"), py::arg("columns"),
          "the data-file reader appending to a copy of destination");
    m.def("tailor_series", &tailor,
          "(ok, tailored, source times after, target times after) of one simulated series");
    m.def("time_tailor_series", &time_tailor_series, "best seconds per tailor_series call (benchmark)");
}

void register_evaluation_access(py::module_& m) {
    // The lambdas read the two counts at each call instead of fixing them when the module is
    // loaded.
    m.def("hardware_thread_count", [] { return calib::hardware_thread_count; });
    m.def("available_thread_count", [] { return calib::available_thread_count; });
    m.def("cgroup_cpu_limit", &calib::threads_detail::cgroup_cpu_limit, py::arg("root"),
          "the CPUs a cgroup CPU quota under root allows, 0 for none");
    m.def(
        "make_evaluation",
        [](std::string directory, std::string table, py::object simulation, int thread_count) {
            // The unique_ptr hands ownership of the new evaluation to Python. The strings and the
            // Python function are moved into it, since the lambda has no further use for them.
            return std::make_unique<Evaluation>(std::move(directory), std::move(table),
                                                python_adapter::simulation_function(std::move(simulation)),
                                                thread_count, python_adapter::interpreter_lock());
        },
        "an EpidemicsEvaluation of a Python function with an explicit thread count");
    // A snapshot: the dict holds copies, so it does not follow later changes of the evaluation.
    m.def("evaluation_state", [](const Evaluation& e) {
        return py::dict(py::arg("data_directory") = e.data_directory, py::arg("table_file_name") = e.table_file_name,
                        py::arg("t_start") = e.t_start, py::arg("t_end") = e.t_end,
                        py::arg("target_value_count") = e.target_value_count,
                        py::arg("thread_count") = e.computation.thread_count,
                        py::arg("target_times") = e.target_times);
    });
    m.def("load_target_data", [](Evaluation& e, Series times, Series values) {
        // Called through the base reference, so name lookup and access follow the base's
        // declaration rather than the derived class's. The other calls with this cast do the same.
        const ErrorCode code = static_cast<EvaluationBase&>(e).load_target_data(times, values);
        return std::make_tuple(code, times, values);
    });
    // The call guard covers only the lambda's body. pybind11 has turned the arguments into C++
    // values before the lock is released and converts the tuple after it is taken back, so the
    // body itself must not touch Python objects.
    m.def(
        "evaluate",
        [](Evaluation& e, const Batch& batch, const Series& times, const std::string& label) {
            ErrorCode error = ErrorCode::ParseError;  // evaluate must overwrite it
            auto results = static_cast<EvaluationBase&>(e).evaluate(batch, times, error, label);
            return std::make_tuple(std::move(results), error);
        },
        py::call_guard<py::gil_scoped_release>(), "(results, code) of evaluate, the interpreter lock released");
    // With no call guard the caller arrives holding the lock. A thread that runs a Python
    // simulation cannot take the lock until the caller lets go, so waiting for such a thread with
    // the lock held would never end.
    m.def(
        "evaluate_holding_lock",
        [](Evaluation& e, const Batch& batch, const Series& times) {
            ErrorCode error = ErrorCode::ParseError;
            auto results = e.evaluate(batch, times, error, "");
            return std::make_tuple(std::move(results), error);
        },
        "evaluate called with the interpreter lock held");
    m.def(
        "time_evaluate",
        [](Evaluation& e, const Batch& batch, const Series& times, int repeats) {
            std::vector<double> seconds;
            ErrorCode error = ErrorCode::NoError;
            for (int r = 0; r < repeats; ++r) {
                const auto start = std::chrono::steady_clock::now();
                // The discarded results are destroyed at the end of this statement, so freeing
                // them is part of the measured time. The error code is overwritten by the next
                // repeat.
                e.evaluate(batch, times, error, "");
                seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            return std::make_tuple(seconds, error);
        },
        py::call_guard<py::gil_scoped_release>(),
        "(seconds of each evaluate call, last code), timed without converting the results (benchmark)");
    m.def("observed_count", &calib::observed_count<EFloat64>, "m: the values that are not NaN");
    m.def("compute_error", [](Evaluation& e, const Series& observed, const Series& simulated) {
        return static_cast<EvaluationBase&>(e).compute_error(observed, simulated);
    });
    m.def("compute_set_error", [](Evaluation& e, const Series& observed, const Series& simulated, const Set& set) {
        return static_cast<EvaluationBase&>(e).compute_set_error(observed, simulated, set);
    });
    m.def("compute_set_residuals", [](Evaluation& e, const Series& observed, const Series& simulated,
                                      const Set& set) {
        return static_cast<EvaluationBase&>(e).compute_set_residuals(observed, simulated, set);
    });
    m.def("likelihood_constant", [](Evaluation& e, const Series& observed) {
        return e.likelihood.constant_of(observed);
    }, "what the error of a set exceeds its residuals' half sum of squares by");
    m.def("compute_residuals", [](Evaluation& e, const Series& observed, const Series& simulated, Series out,
                                  int offset) {
        // The whole of out is returned, so a test can check the entries before offset, and any
        // others the call leaves alone, along with the written ones.
        static_cast<EvaluationBase&>(e).compute_residuals(observed, simulated, out, offset);
        return out;
    });
}

// Stands in for the evaluation: what the tailoring reads from its owner.
struct FixedTargets {
    // These match what the recorded batch's worker returns, times 0 and 1 with one value each, so
    // no target falls between two simulated times.
    Series target_times{EFloat64(0.0), EFloat64(1.0)};
    int target_value_count = 2;
};

// A batch of n sets with a C++ worker: set i returns times (0, 1) and values
// (i, i + 0.5) after a pause that shrinks with i, so later sets finish first.
// Set failing_set either reports ComputationError in its slot or throws.
py::dict run_recorded_batch(int n_sets, int thread_count, int failing_set, bool throw_failure, bool caller_simulates) {
    const auto n = static_cast<std::size_t>(n_sets);
    // One slot per set, sized before any thread starts: each set writes only its own elements, so
    // no lock is needed. The flags are int because vector<bool> packs several into one word, where
    // writes from different threads would collide.
    std::vector<std::thread::id> thread_of(n);
    std::vector<int> simulated(n, 0);
    auto worker = [&, n_sets](double, double, const Set& set, Series& times, Series& values, ErrorCode& slot) {
        // The batch loop below stores i as the current value of the set's only parameter, which is
        // how the worker learns which set it was given.
        const int index = static_cast<int>(set.params.at(0).current.value);
        // The thread and the flag are recorded before the failure branch, so a failing set still
        // counts as simulated.
        thread_of[static_cast<std::size_t>(index)] = std::this_thread::get_id();
        simulated[static_cast<std::size_t>(index)] = 1;
        // With 4 sets the pauses are 8, 6, 4 and 2 ms. Sets on different threads therefore tend to
        // finish in reverse, which would expose results stored in order of completion.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (n_sets - index)));
        // The default failing_set of -1 equals no index, so no set fails.
        if (index == failing_set) {
            if (throw_failure) throw std::runtime_error("set " + std::to_string(index) + " refused");
            slot = ErrorCode::ComputationError;
            return;
        }
        times = {EFloat64(0.0), EFloat64(1.0)};
        values = {EFloat64(index), EFloat64(index + 0.5)};
    };
    FixedTargets targets;
    // The mode receives the address of targets, and the worker refers to the vectors above. All of
    // them are declared earlier and so outlive the mode.
    calib::ComputationMode<calib::ConfigComputation::Local, calib::ConfigOutput::Direct, FixedTargets, EFloat64> mode(
        &targets, worker, thread_count);
    using CallerPart = decltype(mode)::CallerPart;
    // This decides whether the calling thread takes the last block of sets itself or none;
    // on_caller reports what happened.
    mode.caller_part = caller_simulates ? CallerPart::LastBlock : CallerPart::None;
    const std::thread::id caller = std::this_thread::get_id();
    Batch batch(n);
    for (int i = 0; i < n_sets; ++i) batch[static_cast<std::size_t>(i)].add("id", {EFloat64(i), EFloat64(0), EFloat64(0)});
    ErrorCode error = ErrorCode::ParseError;
    std::vector<Series> results;
    {
        // The worker is plain C++ and needs no interpreter lock. The scope ends before the dict is
        // built, because creating Python objects requires the lock, and it takes the lock back on
        // an exception too.
        py::gil_scoped_release unlocked;
        results = mode.run_batch(0.0, 1.0, batch, error);
    }
    // Threads numbered by their first set, in batch order.
    std::map<std::thread::id, int> number;
    std::vector<int> thread_number(n, -1), on_caller(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A set that never ran holds a default thread id. Without this test all such sets would be
        // numbered as one more thread; instead they keep -1.
        if (!simulated[i]) continue;
        // emplace inserts only an unseen thread and otherwise returns the existing entry. The
        // map's size is read before the insertion, so it is the next free number: sets run by
        // threads A, A, B, A get 0, 0, 1, 0.
        thread_number[i] = number.emplace(thread_of[i], static_cast<int>(number.size())).first->second;
        on_caller[i] = thread_of[i] == caller;
    }
    std::vector<std::vector<double>> result_values;
    for (const auto& series : results) {
        result_values.emplace_back();
        // Only the value is passed on; the bounds low and high are dropped.
        for (const auto& x : series) result_values.back().push_back(x.value);
    }
    return py::dict(py::arg("results") = result_values, py::arg("error") = error,
                    py::arg("thread") = thread_number, py::arg("simulated") = simulated,
                    py::arg("on_caller") = on_caller);
}

// batches batches of n_sets sets on one pool of `threads` tasks that claim
// the sets from a counter, as a claimed batch does; every pause-th batch the
// caller waits 3 ms first, so that the workers go to sleep and are woken.
// Per set and per task: how often it was claimed or run, over all batches.
py::dict pool_claims(std::size_t threads, std::size_t n_sets, int batches, bool helpers, bool caller_works, int pause) {
    // The pool lives across all batches, so later batches meet threads that have already worked or
    // gone to sleep. The two count vectors add up over the batches as well.
    calib::WorkerPool pool;
    std::vector<int> claimed(n_sets, 0), ran(threads, 0);
    {
        py::gil_scoped_release unlocked;
        for (int b = 0; b < batches; ++b) {
            // Testing pause > 0 first turns the waiting off for 0 and avoids a division by zero. A
            // pause of 4 waits before batches 0, 4, 8 and so on.
            if (pause > 0 && b % pause == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            // The counter and the task function belong to one batch and are used by reference, so
            // no task may still be using them once run returns.
            std::atomic<std::size_t> next{0};
            const std::function<void(std::size_t)> claim = [&](std::size_t k) {
                ++ran[k];
                // fetch_add returns the old value, so no two tasks get the same index and the
                // plain increment needs no lock within a batch. Each task stops at its first index
                // past the end: 2 tasks sharing 3 sets leave the counter at 5. If no set is lost
                // or repeated, each entry of claimed ends equal to batches.
                for (std::size_t i; (i = next.fetch_add(1)) < n_sets;) ++claimed[i];
            };
            pool.run(threads, claim, caller_works,
                     helpers ? calib::WorkerPool::Needed::Helpers : calib::WorkerPool::Needed::Every);
        }
    }
    return py::dict(py::arg("claimed") = claimed, py::arg("ran") = ran);
}

void register_batch_internals(py::module_& m) {
    m.def("pool_claims", &pool_claims, py::arg("threads"), py::arg("n_sets"), py::arg("batches"),
          py::arg("helpers"), py::arg("caller_works"), py::arg("pause"),
          "claimed batches on one worker pool: how often each set was claimed and each task ran");
    // Returns the plan alone, without starting threads, so the split can be checked for many
    // combinations of sets and threads.
    m.def("plan_batch", [](std::size_t n_sets, int thread_count) {
        const calib::BatchPlan plan = calib::plan_batch(n_sets, thread_count);
        return std::make_tuple(plan.block_sizes, plan.block_starts);
    }, "(block sizes per slot, first set of each thread)");
    m.def("run_recorded_batch", &run_recorded_batch, py::arg("n_sets"), py::arg("thread_count"),
          py::arg("failing_set") = -1, py::arg("throw_failure") = false, py::arg("caller_simulates") = false,
          "a batch on threads with a C++ worker: results, error code, thread number, simulated flag and "
          "whether the calling thread ran it, per set");
    // The counts an adaptive choice gives batch after batch when a set takes
    // per_set_single seconds on one thread and per_set_full at `requested`,
    // the threads of a batch at that count holding the host's lock for
    // locked_share of its time and computing unlocked_share of it in the
    // host without the lock (summed over the threads).
    m.def("thread_choices", [](int requested, double per_set_single, double per_set_full, int batches,
                               double locked_share, double unlocked_share) {
        // One object serves all batches of a call, since each choice may depend on what was
        // recorded before. The next call starts afresh.
        calib::ThreadChoice choice;
        choice.adaptive = true;
        std::vector<int> used;
        for (int b = 0; b < batches; ++b) {
            used.push_back(choice.choose(requested));
            // Nothing is run or waited for: the time of a batch of 10 sets is computed. At 0.01 s
            // per set it is 0.1 s, and a locked_share of 0.3 reports 0.03 s of it under the lock.
            // Every count other than 1 is charged per_set_full, also one below requested.
            const double seconds = 10 * (used.back() == 1 ? per_set_single : per_set_full);
            choice.record(used.back(), requested, 10, seconds,
                          calib::BatchClock{locked_share * seconds, unlocked_share * seconds});
        }
        return used;
    }, py::arg("requested"), py::arg("per_set_single"), py::arg("per_set_full"), py::arg("batches"),
       py::arg("locked_share") = 0.0, py::arg("unlocked_share") = 0.0);
}

}  // namespace

void register_evaluation_internals(py::module_& m) {
    // The evaluation, set and value classes are not registered in this file, so their conversions
    // depend on this import. It comes first, so that a failing import leaves before anything is
    // defined.
    py::module_::import("morvane");
    register_reader_internals(m);
    register_evaluation_access(m);
    register_batch_internals(m);
}
