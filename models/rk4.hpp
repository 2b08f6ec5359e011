#pragma once
// The classical fourth-order Runge-Kutta loop shared by every explicit run:
// fixed step h, time advanced by repeated addition, and a closing step of full
// size whose state is recorded under tend when the loop does not land on it.
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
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

// The stages' scratch of one run.
template <class State>
struct Rk4Scratch {
    State k1, k2, k3, k4, tmp;
    explicit Rk4Scratch(const State& y) : k1(detail::same_shape(y)), k2(k1), k3(k1), k4(k1), tmp(k1) {}
};

// The loop of every explicit run: steps y from t0 while more(last, t) holds
// for the last record time and the next one, calling record(y, t) after
// every step; t advances by repeated addition and each step starts at the
// last recorded time. Returns that time.
template <class State, class Rhs, class More, class Record>
double rk4_march(State& y, double t0, double h, Rhs& rhs, Rk4Scratch<State>& s, More&& more, Record&& record) {
    double last = t0;
    for (double t = t0 + h; more(last, t); t += h) {
        rk4_step(y, last, h, rhs, s.k1, s.k2, s.k3, s.k4, s.tmp);
        record(static_cast<const State&>(y), t);
        last = t;
    }
    return last;
}

// Advances y from t0 to tend; record(y, t_rec) is called after every step
// (the initial state is the caller's to record).
template <class State, class Rhs, class Record>
void rk4_integrate(State& y, double t0, double tend, double h, Rhs&& rhs, Record&& record) {
    require_advancing_run(t0, tend, h, y.size());
    Rk4Scratch<State> s(y);
    const double last = rk4_march(y, t0, h, rhs, s, [tend](double, double t) { return t <= tend; }, record);
    if (last != tend) {
        rk4_step(y, last, h, rhs, s.k1, s.k2, s.k3, s.k4, s.tmp);
        record(static_cast<const State&>(y), tend);
    }
}

// Advances y from t0 until a step has been recorded at or after t_last, at
// the time the loop reached (at least one step): every time up to t_last
// then lies between two states recorded at their own times. Refused like
// rk4_integrate to t_last + h, whose records up to there are these.
template <class State, class Rhs, class Record>
void rk4_integrate_past(State& y, double t0, double t_last, double h, Rhs&& rhs, Record&& record) {
    require_advancing_run(t0, t_last + h, h, y.size());
    Rk4Scratch<State> s(y);
    bool first = true;
    rk4_march(y, t0, h, rhs, s, [&first, t_last](double last, double) { return std::exchange(first, false) || last < t_last; },
              record);
}

}  // namespace meshwork::epi
