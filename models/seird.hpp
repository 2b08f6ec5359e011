/*
 * Integrates one five-compartment epidemic model whose parameters stay constant during a run, by
 * RK4, by adaptive Dormand-Prince or by a linearly implicit solver. A run takes a snapshot of the
 * parameters through rates(), turns the start state into a five-element array and hands both to
 * the integrator. Plain runs return a ResultSeries, while the observed ones return nothing and
 * pass their states to the caller's observer. The runs are const, so a parameter changed between
 * two of them takes effect from the next one.
 */
#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "models/fixed_state.hpp"
#include "models/observed_run.hpp"
#include "models/rk4.hpp"
#include "models/seird_equations.hpp"
#include "solvers/dormand_prince.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/step_settings.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

// State is only the type in which callers pass start states; the runs convert it with first_five
// and integrate a std::array<double, 5>.
template <class State>
class SEIRD : public StepSetters<SEIRD<State>> {
public:
    double contact_rate;
    double infected_fraction;
    double fatality_fraction;
    double exposed_duration;
    double infected_duration;
    // Despite its name, this is the step handed to the explicit runs, run and run_observed;
    // run_adaptive does not read it.
    double minimum_stepsize = 0.01;
    double linear_implicit_maximum_stepsize = 0.125;
    double linear_implicit_tol = 0.01;
    std::array<std::string, 5> compartment_names{"Susceptibles", "Exposed", "Infected", "Recovered", "Deaths"};

    // All five arguments are doubles, so swapped fractions or durations still compile; the order
    // here is the only guard.
    SEIRD(double beta, double f_i, double f_d, double tau_e, double tau_i)
        : contact_rate(beta), infected_fraction(f_i), fatality_fraction(f_d), exposed_duration(tau_e),
          infected_duration(tau_i) {}

    // The rates do not vary with time, so t is ignored and equal u gives equal results at every t.
    std::array<double, 5> system(const std::array<double, 5>& u, double /*t*/) const { return seird_rhs(rates(), u); }
    std::array<double, 25> jacobian(const std::array<double, 5>& u, double /*t*/) const {
        return seird_jacobian(rates(), u);
    }

    ResultSeries run(double t0, State u0, double tend) const {
        std::array<double, 5> y = first_five(u0);
        Recorder out = Recorder::in_memory();
        rk4_reserve(out, t0, tend, minimum_stepsize, y.size());
        // The start state is recorded before integration begins, so the series opens at t0.
        out.initial(y, t0);
        const SeirdRates p = rates();
        // The first callback writes the derivative into f and ignores the time; the second records
        // the states it is given. Both capture locals by reference, which must outlive this call.
        rk4_integrate(
            y, t0, tend, minimum_stepsize,
            [&p](const std::array<double, 5>& v, double, std::array<double, 5>& f) { f = seird_rhs(p, v); },
            [&](const std::array<double, 5>& v, double t) { out.record(v, t); });
        return std::move(out.series());
    }

    // Dormand-Prince 5(4) with step-size control: the accepted steps and tend.
    ResultSeries run_adaptive(double t0, State u0, double tend, AdaptiveTolerances tol = {}) const {
        const std::array<double, 5> y = first_five(u0);
        const SeirdRates p = rates();
        // The problem type takes its rates as a function of time; this one returns the same copy
        // for any argument.
        const auto constant = [p](double) { return p; };
        SeirdVectorProblem<decltype(constant)> problem{constant};
        return DormandPrince54().solve(problem, t0, flat_state(y), tend, tol);
    }

    ResultSeries run_linear_implicit(double t0, State u0, double tend) const {
        return run_linear_implicit_using(LinearSolve::Fitted, t0, std::move(u0), tend);
    }

    // The same run on the fixed-size LU or on the dense QR kept as the reference.
    ResultSeries run_linear_implicit_using(LinearSolve how, double t0, State u0, double tend) const {
        const std::array<double, 5> y = first_five(u0);
        // The solver is built afresh for each run from the model's current step settings; 5 is the
        // number of unknowns.
        LinearImplicitSolver23 solver = configured_solver(5, step_settings_of(*this));
        const SeirdRates p = rates();
        const auto constant = [p](double) { return p; };
        SeirdVectorProblem<decltype(constant)> problem{constant};
        return solve_seird_implicit(solver, how, problem, t0, y, tend);
    }

    // The runs that hand their states to an observer (models/observed_run.hpp)
    // instead of recording them: run until a step lands at or after t_last,
    // or run_linear_implicit or run_adaptive (stepping onto stops) to tend; flows, when given, receive the totals
    // of S -> E, E -> I and I -> D since t0 at every state.
    template <class Observer>
    void run_observed(double t0, const State& u0, double t_last, Observer& observer,
                      std::vector<double>* flows) const {
        const SeirdRates p = rates();
        seird_explicit_observed(t0, first_five(u0), t_last, minimum_stepsize, [p](double) { return p; }, observer,
                                flows, [](const auto&, double) {});
    }

    template <class Observer>
    void run_linear_implicit_observed(double t0, const State& u0, double tend, Observer& observer,
                                      std::vector<double>* flows) const {
        const std::array<double, 5> y = first_five(u0);
        LinearImplicitSolver23 solver = configured_solver(5, step_settings_of(*this));
        const SeirdRates p = rates();
        seird_implicit_observed(solver, [p](double) { return p; }, t0, y, tend, observer, flows,
                                [](const std::vector<double>&, double, double) {});
    }

    template <class Observer>
    void run_adaptive_observed(double t0, const State& u0, double tend, const AdaptiveTolerances& tol,
                               const std::vector<double>& stops, Observer& observer, std::vector<double>* flows) const {
        const SeirdRates p = rates();
        // The stops go through unchanged: constant rates have no change times to add, unlike
        // SEIRD_CK, which appends its own.
        seird_adaptive_observed([p](double) { return p; }, t0, first_five(u0), tend, tol, stops, observer, flows,
                                [](const std::vector<double>&, double, double) {});
    }

private:
    SeirdRates rates() const {
        // The values are matched to the fields of SeirdRates by position, so reordering either
        // side would silently mix up parameters.
        return {contact_rate, infected_fraction, fatality_fraction, exposed_duration, infected_duration};
    }
};

}  // namespace meshwork::epi
