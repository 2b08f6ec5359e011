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
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "models/cumulated_series.hpp"
#include "models/fixed_state.hpp"
#include "models/rk4.hpp"
#include "models/seird_equations.hpp"
#include "solvers/dormand_prince.hpp"
#include "solvers/dense_linearization.hpp"
#include "solvers/linear_implicit_solver23.hpp"

namespace meshwork::epi {

constexpr std::size_t flow_count = 3;  // S -> E, E -> I, I -> D

// The explicit run until a step lands at or after t_last (rk4_integrate_past);
// on_record(y, t) is called before the observer sees each step. The flows
// are the step's extra quantities: their rates at the four stage states,
// combined as rk4_step combines the state's, which is the classical scheme
// on the state augmented by them (they do not feed back) at the cost of
// their rates alone.
template <class RatesAt, class Observer, class OnRecord>
void seird_explicit_observed(double t0, const std::array<double, 5>& y0, double t_last, double h, RatesAt rates_at,
                             Observer& observer, std::vector<double>* flows, OnRecord on_record) {
    if (flows) flows->assign(flow_count, 0.0);
    observer.reserve(std::floor((t_last - t0) / h) + 3.0, 5);
    observer.initial(y0, t0);
    std::array<double, 5> y = y0;
    if (!flows) {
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
    std::array<std::array<double, flow_count>, 4> g{};  // the rates at stages 1 ... 4 of the step
    int stage = 0;                                       // rk4_step evaluates the stages in order
    rk4_integrate_past(
        y, t0, t_last, h,
        [&](const std::array<double, 5>& v, double t, std::array<double, 5>& f) {
            const SeirdRates p = rates_at(t);
            f = seird_rhs(p, v);
            g[static_cast<std::size_t>(stage)] = seird_flows(p, v);
            stage = (stage + 1) % 4;
        },
        [&](const std::array<double, 5>& v, double t) {
            std::vector<double>& q = *flows;
            for (std::size_t i = 0; i < flow_count; ++i)
                q[i] = q[i] + (h / 6) * (g[0][i] + 2 * g[1][i] + 2 * g[2][i] + g[3][i]);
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

// The equations with an accepted-step hook, for the observed runs.
template <class RatesAt, class OnAccepted>
struct SeirdObservedProblem : SeirdVectorProblem<RatesAt> {
    OnAccepted hook;
    void on_accepted_step(const std::vector<double>& u, double t_start, double h) { hook(u, t_start, h); }
};

// The implicit run on the fixed-size LU (the models' fitted solve);
// on_accepted(u, t_start, h) is the accepted-step hook.
template <class RatesAt, class Observer, class OnAccepted>
void seird_implicit_observed(LinearImplicitSolver23& solver, RatesAt rates_at, double t0,
                             const std::array<double, 5>& y, double tend, Observer& observer,
                             std::vector<double>* flows, OnAccepted on_accepted) {
    SeirdObservedProblem<RatesAt, OnAccepted> problem{{rates_at}, on_accepted};
    FixedLuLinearization<SeirdObservedProblem<RatesAt, OnAccepted>, 5> linear(problem);
    if (!flows) {
        NoExtras none;
        solver.solve_observed(problem, linear, t0, flat_state(y), tend, observer, none);
        return;
    }
    flows->assign(flow_count, 0.0);
    SeirdFlowExtras<RatesAt> extras{rates_at, *flows};
    solver.solve_observed(problem, linear, t0, flat_state(y), tend, observer, extras);
}

// The flows as extras of the adaptive run (see NoStageExtras):
// flows_at(u, t, g) writes the flow rates of a stage state into g.
template <class FlowsAt>
struct StageFlowExtras {
    FlowsAt flows_at;
    std::vector<double>& totals;
    std::array<std::vector<double>, 7> g;
    StageFlowExtras(FlowsAt f, std::vector<double>& t) : flows_at(f), totals(t) {
        for (auto& v : g) v.assign(t.size(), 0.0);
    }
    void at_stage(int s, const std::vector<double>& u, double t) { flows_at(u, t, g[static_cast<std::size_t>(s)].data()); }
    void advance(double h, const double* b) {
        for (std::size_t i = 0; i < totals.size(); ++i) {
            double sum = 0.0;
            for (std::size_t j = 0; j < 7; ++j) sum += b[j] * g[j][i];
            totals[i] += h * sum;
        }
    }
    void first_same_as_last() { std::swap(g[0], g[6]); }
};

// The adaptive run (Dormand-Prince 5(4)) handing its states to observer;
// flows, when given (flow_count per region), are integrated with the same
// stages by flows_at(u, t, g). on_accepted(u, t_start, h) is the
// accepted-step hook.
template <class Problem, class FlowsAt, class Observer>
void adaptive_observed(Problem& problem, double t0, const std::vector<double>& u0, double tend,
                       const AdaptiveTolerances& tol, const std::vector<double>& stops, Observer& observer,
                       std::vector<double>* flows, std::size_t flow_values, FlowsAt flows_at) {
    if (!flows) {
        NoStageExtras none;
        DormandPrince54().solve_observed(problem, t0, u0, tend, tol, stops, observer, none);
        return;
    }
    flows->assign(flow_values, 0.0);
    StageFlowExtras<FlowsAt> extras(flows_at, *flows);
    DormandPrince54().solve_observed(problem, t0, u0, tend, tol, stops, observer, extras);
}

// The five-compartment equations' adaptive run for an observer.
template <class RatesAt, class Observer, class OnAccepted>
void seird_adaptive_observed(RatesAt rates_at, double t0, const std::array<double, 5>& y, double tend,
                             const AdaptiveTolerances& tol, const std::vector<double>& stops, Observer& observer,
                             std::vector<double>* flows, OnAccepted on_accepted) {
    SeirdObservedProblem<RatesAt, OnAccepted> problem{{rates_at}, on_accepted};
    adaptive_observed(problem, t0, flat_state(y), tend, tol, stops, observer, flows, flow_count,
                      [rates_at](const std::vector<double>& u, double t, double* g) {
                          const std::array<double, flow_count> f = seird_flows(rates_at(t), fixed_state<5>(u));
                          std::copy(f.begin(), f.end(), g);
                      });
}

}  // namespace meshwork::epi
