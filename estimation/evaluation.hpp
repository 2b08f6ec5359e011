#pragma once
#include <string>
#include <vector>

#include "console/config.hpp"
#include "numbers/e_var_manager.hpp"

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

protected:
    Evaluation() = default;
    Evaluation(const Evaluation&) = default;
    Evaluation& operator=(const Evaluation&) = default;
    ~Evaluation() = default;
};

}  // namespace calib
