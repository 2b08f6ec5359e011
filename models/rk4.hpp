#pragma once
// The classical fourth-order Runge-Kutta loop shared by every explicit run:
// fixed step h, time advanced by repeated addition, and a closing step of full
// size whose state is recorded under tend when the loop does not land on it.
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "solvers/input_checks.hpp"
#include "solvers/recorder.hpp"

namespace meshwork::epi {

namespace detail {
template <class State>
State same_shape(const State& y) {
    return y;
}
}  // namespace detail

// rhs(y, t, out) writes f(y, t) into out (same shape as y).
template <class State, class Rhs>
void rk4_step(State& y, double t, double h, Rhs& rhs, State& k1, State& k2, State& k3, State& k4, State& tmp) {
    const std::size_t n = y.size();
    rhs(y, t, k1);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = y[i] + (h / 2) * k1[i];
    rhs(tmp, t + h / 2, k2);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = y[i] + (h / 2) * k2[i];
    rhs(tmp, t + h / 2, k3);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = y[i] + h * k3[i];
    rhs(tmp, t + h, k4);
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + (h / 6) * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
}

// Refuses a run that could not end or not be held (require_advancing_run),
// then reserves the recorder's series for every record of rk4_integrate from
// t0 to tend with step h, the caller's initial one included: floor((tend -
// t0) / h) + 1 loop and closing records at most, one more for the drift of
// the repeated addition.
inline void rk4_reserve(Recorder& out, double t0, double tend, double h, std::size_t values_per_record) {
    require_advancing_run(t0, tend, h, values_per_record);
    const double steps = (tend - t0) / h;
    if (!(steps >= 0.0) || values_per_record == 0) return;  // NaN, or nothing to integrate
    out.reserve(std::floor(steps) + 3.0, values_per_record);
}

// Advances y from t0 to tend; record(y, t_rec) is called after every step
// (the initial state is the caller's to record). Each step starts at the last
// recorded time.
template <class State, class Rhs, class Record>
void rk4_integrate(State& y, double t0, double tend, double h, Rhs&& rhs, Record&& record) {
    require_advancing_run(t0, tend, h, y.size());
    State k1 = detail::same_shape(y), k2 = k1, k3 = k1, k4 = k1, tmp = k1;
    double last = t0;
    for (double t = t0 + h; t <= tend; t += h) {
        rk4_step(y, last, h, rhs, k1, k2, k3, k4, tmp);
        record(static_cast<const State&>(y), t);
        last = t;
    }
    if (last != tend) {
        rk4_step(y, last, h, rhs, k1, k2, k3, k4, tmp);
        record(static_cast<const State&>(y), tend);
    }
}

}  // namespace meshwork::epi
