#pragma once
#include <string>
#include <vector>

#include "console/config.hpp"
#include "numbers/e_var_manager.hpp"
#include "estimation/likelihood.hpp"

namespace calib {

// What an optimizer asks of the thing it calibrates against. The optimizer
// holds the concrete type, so the table is only for callers that work
// through the base.
template <class T, ConfigComputation C, ConfigOutput O>
class Evaluation {
public:
    // One fitted series per parameter set, in batch order.
    virtual std::vector<std::vector<T>> evaluate(const std::vector<EVarManager<T>>& batch,
                                                 const std::vector<T>& target_times, ErrorCode& error,
                                                 const std::string& label) = 0;
    virtual ErrorCode load_target_data(std::vector<T>& times, std::vector<T>& values) = 0;
    virtual void compute_residuals(const std::vector<T>& observed, const std::vector<T>& simulated,
                                   std::vector<T>& out, int offset) = 0;
    virtual T compute_error(const std::vector<T>& observed, const std::vector<T>& simulated) = 0;

    // How sets are scored: the sum of squares unless set otherwise.
    Likelihood likelihood;

    // The error of a set that knows its parameters: an estimated dispersion
    // is read from the set. The sum of squares is compute_error's.
    T compute_set_error(const std::vector<T>& observed, const std::vector<T>& simulated, const EVarManager<T>& set) {
        if (!likelihood.counts()) return compute_error(observed, simulated);
        return likelihood.error(observed, simulated, likelihood.dispersion_of(set));
    }

    // The residual vector that least squares refines (see Likelihood); for
    // the plain sum of squares observed - simulated from compute_residuals.
    // Empty for an incomplete series or a failed set.
    std::vector<double> compute_set_residuals(const std::vector<T>& observed, const std::vector<T>& simulated,
                                              const EVarManager<T>& set) {
        if (simulated.size() != observed.size()) return {};
        if (likelihood.counts() || !likelihood.series_weights.empty())
            return likelihood.residuals(observed, simulated, likelihood.dispersion_of(set));
        std::vector<T> differences(observed.size());
        compute_residuals(observed, simulated, differences, 0);
        std::vector<double> r;
        r.reserve(differences.size());
        for (const T& d : differences) r.push_back(-d.value);
        return r;
    }

protected:
    Evaluation() = default;
    Evaluation(const Evaluation&) = default;
    Evaluation& operator=(const Evaluation&) = default;
    ~Evaluation() = default;
};

}  // namespace calib
