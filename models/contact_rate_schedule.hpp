#pragma once
// Piecewise-constant contact rate with smooth half-unit transitions, shared by
// the regional and the time-varying model.
#include <cmath>
#include <cstddef>
#include <vector>

namespace meshwork::epi {

// Length of the window before each change time in which the rate moves from
// its old to its new value (in the caller's time unit).
constexpr double transition_window = 0.5;

// Rate at time t from the block of m + 1 rates starting at rates[base], with
// the m change times `times`. The caller guarantees base + m < rates.size().
inline double scheduled_contact_rate(const std::vector<double>& rates, std::size_t base,
                                     const std::vector<double>& times, double t) {
    // The last change whose window has opened, in list order (not sorted).
    std::size_t k = times.size();
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (t > times[i] - transition_window) k = i;
    }
    if (k == times.size()) return rates[base];
    const double next = rates[base + k + 1];
    const double dt = t - times[k];
    if (!(dt < 0.0)) return next;
    // Inside the window: both exponents are finite since -0.5 < dt < 0.
    const double prev = rates[base + k];
    const double d = std::fabs(prev - next);
    if (prev < next) return prev + d * std::exp(-(dt * dt) / ((dt + transition_window) * (dt + transition_window)));
    return next + d * std::exp(-((dt + transition_window) * (dt + transition_window)) / (dt * dt));
}

}  // namespace meshwork::epi
