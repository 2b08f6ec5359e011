#pragma once
// The evaluation the optimizer calibrates against: observed data from a parse
// input table or held in memory, batches of parameter sets simulated by the
// user's (Python) function on threads, and the fit of each simulated series.
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parallel/computation_mode.hpp"
#include "console/config.hpp"
#include "console/console_sink.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "estimation/evaluation.hpp"
#include "estimation/likelihood.hpp"
#include "parallel/hardware_threads.hpp"
#include "parallel/lock_policy.hpp"
#include "data/observed_data.hpp"
#include "data/table_reader.hpp"
#include "data/tailor_series.hpp"

namespace calib {

// (t_start, t_end, parameter set) -> (time points, values, time-major).
template <class T>
using SimulationFunctionOf = std::function<std::pair<std::vector<T>, std::vector<T>>(double, double, EVarManager<T>)>;
using SimulationFunction = SimulationFunctionOf<EFloat64>;

template <class T, ConfigComputation C, ConfigOutput O>
class EpidemicsEvaluation;

// Only local threads with results handed back in memory exist.
template <class T>
class EpidemicsEvaluation<T, ConfigComputation::Local, ConfigOutput::Direct> final
    : public Evaluation<T, ConfigComputation::Local, ConfigOutput::Direct> {
public:
    using SimulationFunction = SimulationFunctionOf<T>;
    using WorkerFunction = WorkerFunctionOf<T>;
    using Computation = ComputationMode<ConfigComputation::Local, ConfigOutput::Direct, EpidemicsEvaluation, T>;

    std::string data_directory;
    std::string table_file_name;
    double t_start = 0.0;
    double t_end = 0.0;
    WorkerFunction worker;  // simulate_one bound to this evaluation and the simulation function
    int target_value_count = 0;
    Computation computation;
    std::vector<T> target_times;  // working copy for the batch being evaluated
    std::optional<ObservedData<T>> observed_in_memory;  // read instead of the table when set

    // Called with the names being estimated before a run starts; throws
    // std::invalid_argument when the simulation reads a parameter not among
    // them. Empty for simulations that cannot tell.
    std::function<void(const std::vector<std::string>&)> parameter_check;

    // Called with the observed time points once they are loaded, before any
    // simulation; throws std::invalid_argument when the simulation cannot
    // observe at them. Empty for simulations that take any times.
    std::function<void(const std::vector<T>&)> target_check;

    // thread_count defaults to the CPUs this process may use, read at module
    // load. lock says how to let go of the host's lock while a batch runs.
    EpidemicsEvaluation(std::string directory, std::string table_name, SimulationFunction simulation,
                        int thread_count = available_thread_count, const LockPolicy& lock = no_host_lock())
        : data_directory(std::move(directory)),
          table_file_name(std::move(table_name)),
          worker(bind_worker(std::move(simulation))),
          computation(this, worker, thread_count),
          lock_policy(&lock),
          requested_thread_count(thread_count) {}

    // worker and computation point back at this object.
    EpidemicsEvaluation(const EpidemicsEvaluation&) = delete;
    EpidemicsEvaluation& operator=(const EpidemicsEvaluation&) = delete;

    // The fitted series of every set, in batch order. error becomes
    // ComputationError when any set failed; such a set's entry is shorter
    // than target_value_count (usually empty). label is for the caller.
    std::vector<std::vector<T>> evaluate(const std::vector<EVarManager<T>>& batch, const std::vector<T>& times,
                                         ErrorCode& error, const std::string& /*label*/) override {
        target_times = times;
        if (target_times.empty()) {
            console_err() << "EpidemicsEvaluation error: there are no observed time points to evaluate against\n";
            error = ErrorCode::ComputationError;
            return std::vector<std::vector<T>>(batch.size());
        }
        t_start = target_times.front().value;
        t_end = target_times.back().value;
        computation.thread_count = requested_thread_count.load();
        std::vector<std::vector<T>> results;
        lock_policy->run_released([&] { results = computation.run_batch(t_start, t_end, batch, error); });
        return results;
    }

    // Threads of the batches from the next one on; may be called while a
    // batch runs.
    // More threads than max_thread_count would only be a way to run out of
    // memory for their stacks.
    static constexpr long long max_thread_count = 4096;
    void set_thread_count(long long count) {
        if (count < 1 || count > max_thread_count)
            throw std::invalid_argument("set_thread_count: the thread count must be from 1 to " +
                                        std::to_string(max_thread_count) + ", got " + std::to_string(count));
        requested_thread_count = static_cast<int>(count);
    }
    int get_thread_count() const { return requested_thread_count.load(); }

    // The observed data; std::invalid_argument when the likelihood cannot
    // take them (Likelihood::check), before any set is simulated.
    ErrorCode load_target_data(std::vector<T>& times, std::vector<T>& values) override {
        // Appended like the reader does, so both sources fill the vectors alike.
        const ErrorCode code = observed_in_memory ? append_observed(times, values)
                                                  : read_table(data_directory, table_file_name, times, values,
                                                               std::string());
        target_value_count = static_cast<int>(values.size());
        if (code == ErrorCode::NoError) this->likelihood.check(times, values, "the run");
        if (code == ErrorCode::NoError && target_check) target_check(times);
        return code;
    }

    // kind "gaussian" (the sum of squares), "poisson" or "negative_binomial"
    // (variance mu + mu^2 / k), dispersion k as a number or as the name of an
    // estimated parameter (negative_binomial only). Nothing changes when
    // std::invalid_argument says why it cannot be, and data held in memory
    // are checked at once (tables at the run).
    void set_likelihood(const std::string& kind, std::optional<double> dispersion, const std::string& dispersion_name) {
        Likelihood next = this->likelihood;
        next.kind = likelihood_kind(kind);
        const bool given = dispersion || !dispersion_name.empty();
        if (next.kind != LikelihoodKind::NegativeBinomial && given)
            throw std::invalid_argument("set_likelihood: dispersion applies to \"negative_binomial\" only");
        if (next.kind == LikelihoodKind::NegativeBinomial && !given)
            throw std::invalid_argument("set_likelihood: \"negative_binomial\" needs dispersion=, a number > 0 or "
                                        "the name of an estimated parameter");
        if (dispersion && !(*dispersion > 0.0 && std::isfinite(*dispersion)))
            throw std::invalid_argument("set_likelihood: the dispersion must be a finite number > 0, got " +
                                        likelihood_detail::number(*dispersion));
        if (next.counts() && !next.series_weights.empty())
            throw std::invalid_argument("set_likelihood: series weights apply to \"gaussian\" only; clear them "
                                        "with set_series_weights(None) first");
        next.dispersion = dispersion ? *dispersion : std::numeric_limits<double>::quiet_NaN();
        next.dispersion_name = dispersion ? std::string() : dispersion_name;
        check_in_memory(next, "set_likelihood");
        this->likelihood = std::move(next);
    }

    std::string get_likelihood() const { return likelihood_name(this->likelihood.kind); }

    // One finite weight > 0 per observed series, for "gaussian"; empty:
    // every series weighs 1.
    void set_series_weights(const std::vector<double>& weights) {
        if (this->likelihood.counts() && !weights.empty())
            throw std::invalid_argument(std::string("set_series_weights: series weights apply to \"gaussian\" only, "
                                                    "the likelihood is \"") +
                                        likelihood_name(this->likelihood.kind) + "\"");
        for (std::size_t s = 0; s < weights.size(); ++s)
            if (!(weights[s] > 0.0 && std::isfinite(weights[s])))
                throw std::invalid_argument("set_series_weights: weight " + std::to_string(s) +
                                            " must be a finite number > 0, got " +
                                            likelihood_detail::number(weights[s]));
        Likelihood next = this->likelihood;
        next.series_weights = weights;
        check_in_memory(next, "set_series_weights");
        this->likelihood = std::move(next);
    }

    // out[offset + i] = simulated[i] - observed[i]; out must hold offset + |observed| entries.
    // A value not observed (NaN) keeps its slot with a zero residual, so it
    // adds nothing to any sum of squares and slot i stays observed value i.
    void compute_residuals(const std::vector<T>& observed, const std::vector<T>& simulated, std::vector<T>& out,
                           int offset) override {
        if (offset < 0 || simulated.size() < observed.size() ||
            out.size() < static_cast<std::size_t>(offset) + observed.size())
            throw std::length_error("compute_residuals: the simulated series or the output is too short");
        for (std::size_t i = 0; i < observed.size(); ++i) {
            const bool seen = is_observed(observed[i]);
            out[static_cast<std::size_t>(offset) + i] = seen ? simulated[i] - observed[i] : T(0.0);
        }
    }

    // The error under the likelihood with its fixed dispersion (Likelihood::
    // error): by default the sum of squared differences over the observed
    // values, values not observed (NaN) left out. A simulated series shorter
    // than the observed one (a failed set) scores +infinity in value and
    // bounds instead of being read past its end, so it never becomes a best fit.
    T compute_error(const std::vector<T>& observed, const std::vector<T>& simulated) override {
        return this->likelihood.error(observed, simulated, this->likelihood.dispersion);
    }

    // One set on a worker thread: the returned series replace times and
    // values. Failures of the simulation function are thrown to the caller.
    void simulate_one(SimulationFunction simulation, double start, double end, EVarManager<T> set,
                      std::vector<T>& times, std::vector<T>& values, ErrorCode& /*error*/) {
        auto series = simulation(start, end, std::move(set));
        times = std::move(series.first);
        values = std::move(series.second);
    }

private:
    void check_in_memory(const Likelihood& next, const std::string& who) const {
        if (observed_in_memory) next.check(observed_in_memory->times, observed_in_memory->values, who);
    }

    ErrorCode append_observed(std::vector<T>& times, std::vector<T>& values) const {
        times.insert(times.end(), observed_in_memory->times.begin(), observed_in_memory->times.end());
        values.insert(values.end(), observed_in_memory->values.begin(), observed_in_memory->values.end());
        return ErrorCode::NoError;
    }

    const LockPolicy* lock_policy;
    std::atomic<int> requested_thread_count;

    WorkerFunction bind_worker(SimulationFunction simulation) {
        return [this, simulation](double start, double end, const EVarManager<T>& set, std::vector<T>& times,
                                  std::vector<T>& values, ErrorCode& error) {
            simulate_one(simulation, start, end, set, times, values, error);
        };
    }
};

}  // namespace calib
