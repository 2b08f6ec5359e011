#pragma once
// Runs of the five-compartment equations that hand every state to an
// observer as it is reached instead of recording the trajectory, and that can
// integrate the flows S -> E, E -> I and I -> D beside the state, as extra
// quantities of every step to the integrator's own order.
//
// An observer offers initial(u, t) and record(u, t) (u: at least the five
// compartments, by index), reserve(records, values per record) (a hint it
// may ignore), and wants_cases with cases(region, NewCases), which receives
// the step's new cases of the cumulated series where the model keeps them.
// Flows, when asked for, are written to a vector of three totals since t0
// (per region for several) before every record.
#include <array>
#include <cstddef>
#include <vector>

#include "models/cumulated_series.hpp"
#include "models/fixed_state.hpp"
#include "models/rk4.hpp"
#include "models/seird_equations.hpp"
#include "solvers/dense_linearization.hpp"
#include "solvers/linear_implicit_solver23.hpp"

namespace meshwork::epi {

constexpr std::size_t flow_count = 3;  // S -> E, E -> I, I -> D

// The explicit run until a step lands at or after t_last (rk4_integrate_past);
// on_record(y, t) is called before the observer sees each step.
template <class RatesAt, class Observer, class OnRecord>
void seird_explicit_observed(double t0, const std::array<double, 5>& y0, double t_last, double h, RatesAt rates_at,
                             Observer& observer, std::vector<double>* flows, OnRecord on_record) {
    if (!flows) {
        observer.initial(y0, t0);
        std::array<double, 5> y = y0;
        rk4_integrate_past(
            y, t0, t_last, h,
            [&rates_at](const std::array<double, 5>& v, double t, std::array<double, 5>& f) {
                f = seird_rhs(rates_at(t), v);
            },
            [&](const std::array<double, 5>& v, double t) {
                on_record(v, t);
                observer.record(v, t);
            });
        return;
    }
    // The compartments of the augmented state step exactly as without it.
    flows->assign(flow_count, 0.0);
    observer.initial(y0, t0);
    std::array<double, 5 + flow_count> z{};
    for (std::size_t i = 0; i < 5; ++i) z[i] = y0[i];
    rk4_integrate_past(
        z, t0, t_last, h,
        [&rates_at](const std::array<double, 5 + flow_count>& v, double t, std::array<double, 5 + flow_count>& f) {
            const SeirdRates p = rates_at(t);
            const std::array<double, 5> u = fixed_state<5>(v);
            const std::array<double, 5> a = seird_rhs(p, u);
            const std::array<double, flow_count> g = seird_flows(p, u);
            for (std::size_t i = 0; i < 5; ++i) f[i] = a[i];
            for (std::size_t i = 0; i < flow_count; ++i) f[5 + i] = g[i];
        },
        [&](const std::array<double, 5 + flow_count>& v, double t) {
            for (std::size_t i = 0; i < flow_count; ++i) (*flows)[i] = v[5 + i];
            on_record(v, t);
            observer.record(v, t);
        });
}

// The flows as extras of the implicit solver (see NoExtras).
template <class RatesAt>
struct SeirdFlowExtras {
    static constexpr bool active = true;
    RatesAt rates_at;
    std::vector<double>& totals;
    void advance(const std::vector<double>& u_mid, double t_mid, const std::vector<double>& u_old, double t,
                 const std::vector<double>& dk, double h, double gh) {
        const std::array<double, flow_count> g = seird_flows(rates_at(t_mid), fixed_state<5>(u_mid));
        const std::array<double, flow_count> Gk =
            seird_flows_derivative(rates_at(t), fixed_state<5>(u_old), fixed_state<5>(dk));
        for (std::size_t i = 0; i < flow_count; ++i) totals[i] += h * (g[i] + gh * Gk[i]);
    }
};

// The implicit run on the fixed-size LU (the models' fitted solve);
// on_accepted(u, t_start, h) is the accepted-step hook.
template <class RatesAt, class Observer, class OnAccepted>
void seird_implicit_observed(LinearImplicitSolver23& solver, RatesAt rates_at, double t0,
                             const std::array<double, 5>& y, double tend, Observer& observer,
                             std::vector<double>* flows, OnAccepted on_accepted) {
    struct Problem : SeirdVectorProblem<RatesAt> {
        OnAccepted hook;
        void on_accepted_step(const std::vector<double>& u, double t_start, double h) { hook(u, t_start, h); }
    };
    Problem problem{{rates_at}, on_accepted};
    FixedLuLinearization<Problem, 5> linear(problem);
    if (!flows) {
        NoExtras none;
        solver.solve_observed(problem, linear, t0, flat_state(y), tend, observer, none);
        return;
    }
    flows->assign(flow_count, 0.0);
    SeirdFlowExtras<RatesAt> extras{rates_at, *flows};
    solver.solve_observed(problem, linear, t0, flat_state(y), tend, observer, extras);
}

}  // namespace meshwork::epi
