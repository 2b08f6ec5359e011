#pragma once
// An evaluation keeps per-batch working data, so two runs on one evaluation
// (an optimizer's, a sampler's, from two Python threads) must not overlap.
// The set is only touched with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <set>
#include <stdexcept>

class ExclusiveUse {
public:
    template <class Evaluation>
    explicit ExclusiveUse(const Evaluation& evaluation) : key_(&evaluation) {
        pybind11::gil_scoped_acquire lock;
        if (!busy().insert(key_).second)
            throw std::runtime_error("This EpidemicsEvaluation is already in use by a running optimizer");
    }
    ~ExclusiveUse() {
        pybind11::gil_scoped_acquire lock;
        busy().erase(key_);
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    static std::set<const void*>& busy() {
        static std::set<const void*> evaluations;
        return evaluations;
    }
    const void* key_;
};
