#pragma once
// Checks on caller input that would otherwise lead to reads past the end of a
// vector or to loops that never end. They throw std::invalid_argument, which
// reaches Python as ValueError.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace meshwork::epi {

template <class Container>
void require_min_length(const Container& values, std::size_t needed, const char* name) {
    if (values.size() < needed) {
        throw std::invalid_argument(std::string(name) + " must hold at least " + std::to_string(needed) +
                                    " values, got " + std::to_string(values.size()));
    }
}

template <class Container>
void require_length(const Container& values, std::size_t needed, const std::string& name) {
    if (values.size() != needed) {
        throw std::invalid_argument(name + " must hold exactly " + std::to_string(needed) + " values, got " +
                                    std::to_string(values.size()));
    }
}

inline void require_positive_step(double step, const char* name = "minimum_stepsize") {
    if (!(step > 0.0)) {  // also rejects NaN
        throw std::invalid_argument(std::string(name) + " must be a positive number, got " + std::to_string(step));
    }
}

// An infinite or NaN start or end time keeps a time loop from ever ending.
inline void require_finite_times(double t0, double tend) {
    if (!std::isfinite(t0) || !std::isfinite(tend)) {
        throw std::invalid_argument("t0 and tend must be finite numbers, got " + std::to_string(t0) + " and " +
                                    std::to_string(tend));
    }
}

}  // namespace meshwork::epi
