#pragma once
// The one adapter between the fixed-size states of the five-compartment
// models and the flat vectors of the solver and the results.
#include <array>
#include <cstddef>
#include <vector>

#include "models/seird_equations.hpp"
#include "solvers/dense_linearization.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

// The first N values of u (which holds at least N).
template <std::size_t N, class Values>
std::array<double, N> fixed_state(const Values& u) {
    std::array<double, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = u[i];
    return a;
}

template <std::size_t N>
std::vector<double> flat_state(const std::array<double, N>& a) {
    return std::vector<double>(a.begin(), a.end());
}

inline std::array<double, 5> first_five(const std::vector<double>& u0) {
    require_min_length(u0, 5, "u0");
    return fixed_state<5>(u0);
}

// What the vector solver sees of the SEIRD equations: rates_at(t) gives
// the rates in force at time t.
template <class RatesAt>
struct SeirdVectorProblem {
    RatesAt rates_at;
    void rhs(const std::vector<double>& u, double t, std::vector<double>& f) const {
        const auto v = seird_rhs(rates_at(t), fixed_state<5>(u));
        f.assign(v.begin(), v.end());
    }
    std::array<double, 25> fixed_jacobian(const std::vector<double>& u, double t) const {
        return seird_jacobian(rates_at(t), fixed_state<5>(u));
    }
    void jac(const std::vector<double>& u, double t, std::vector<double>& J) const {
        const auto m = fixed_jacobian(u, t);
        J.assign(m.begin(), m.end());
    }
};

// The implicit run of the SEIRD equations from y: on the fixed-size LU, or on
// the dense QR kept as the reference.
template <class Problem>
ResultSeries solve_seird_implicit(LinearImplicitSolver23& solver, LinearSolve how, Problem& problem, double t0,
                                  const std::array<double, 5>& y, double tend) {
    if (how == LinearSolve::DenseQr) return solver.solve(problem, t0, flat_state(y), tend);
    FixedLuLinearization<Problem, 5> linear(problem);
    return solver.solve(problem, linear, t0, flat_state(y), tend);
}

}  // namespace meshwork::epi
