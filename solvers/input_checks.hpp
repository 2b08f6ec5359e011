#pragma once
// Checks on caller input that would otherwise lead to reads past the end of a
// vector or to loops that never end. They throw std::invalid_argument, which
// reaches Python as ValueError.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <sstream>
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

// The memory a run's recorded times and states may take. A run that would
// record more is refused up front: past this it is almost surely a typo in
// the step or the span, and the interpreter lock is held while it grows.
constexpr double max_result_bytes = 1024.0 * 1024.0 * 1024.0;
constexpr const char* max_result_text = "1 GiB";

// The shortest decimal form that reads back as the same double, so that
// times differing in the last bits are told apart in a message.
inline std::string exact_number(double value) {
    std::ostringstream text;
    for (int digits = 6; digits <= 17; ++digits) {
        text.str("");
        text.precision(digits);
        text << value;
        if (std::strtod(text.str().c_str(), nullptr) == value) break;  // stod throws for subnormals
    }
    return text.str();
}

// Every time loop adds `step` to a time that runs from t0 to tend and
// records each point with values_per_record state values. Refuses, before
// the run does anything, a loop that could not end or whose records could
// not be held: a non-positive or NaN step, non-finite times, a step lost in
// the rounding of a time at either end (the time would stand still), and
// more points than fit in max_result_bytes.
inline void require_advancing_run(double t0, double tend, double step, std::size_t values_per_record,
                                  const char* step_name = "minimum_stepsize") {
    require_positive_step(step, step_name);
    require_finite_times(t0, tend);
    if (tend < t0) return;  // no loop step is taken
    const auto run = [&] {
        return "run from t0 = " + exact_number(t0) + " to tend = " + exact_number(tend) + " with " + step_name + " " +
               exact_number(step);
    };
    if (!(t0 + step > t0) || !(tend + step > tend)) {
        throw std::invalid_argument(run() + " cannot advance: the step is lost in the rounding of the time");
    }
    // Records: the initial one, one per step and a closing or overshooting one.
    const double points = std::floor((tend - t0) / step) + 3.0;
    const double bytes_per_point = 8.0 * (static_cast<double>(values_per_record) + 1.0);
    const double max_points = std::floor(max_result_bytes / bytes_per_point);
    if (points > max_points) {
        throw std::invalid_argument(run() + " would record about " + exact_number(points) + " points; at most " +
                                    exact_number(max_points) + " fit in the " + max_result_text +
                                    " allowed for a result (" + std::to_string(values_per_record) +
                                    " values and a time per point)");
    }
}

}  // namespace meshwork::epi
