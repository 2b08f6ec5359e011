#pragma once
// The SEIRD equations with a contact rate that follows a schedule of change
// times, recording the cumulated new exposures and infections of every run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "models/contact_rate_schedule.hpp"
#include "models/cumulated_series.hpp"
#include "models/fixed_state.hpp"
#include "models/observed_run.hpp"
#include "models/rk4.hpp"
#include "models/seird.hpp"
#include "models/seird_equations.hpp"
#include "solvers/dormand_prince.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/step_settings.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

template <class State>
class SEIRD_VARA : public StepSetters<SEIRD_VARA<State>> {
public:
    State contact_rates;
    State contact_rate_times;
    double infected_fraction;
    double fatality_fraction;
    double exposed_duration;
    double infected_duration;
    double minimum_stepsize = 0.01;
    double linear_implicit_maximum_stepsize = 0.125;
    double running_infected = -1.0;
    double running_exposed = -1.0;
    State cumulated_infected;
    State cumulated_exposed;
    double linear_implicit_tol = 0.01;
    std::array<std::string, 5> compartment_names{"Susceptibles", "Exposed", "Infected", "Recovered", "Deaths"};

    SEIRD_VARA(State rates, State rate_times, double f_i, double f_d, double tau_e, double tau_i)
        : contact_rates(std::move(rates)), contact_rate_times(std::move(rate_times)), infected_fraction(f_i),
          fatality_fraction(f_d), exposed_duration(tau_e), infected_duration(tau_i) {}

    double scheduled_contact_rate(double t) const {
        return meshwork::epi::scheduled_contact_rate(contact_rates, 0, contact_rate_times, t);
    }

    std::array<double, 5> system(const std::array<double, 5>& u, double t) const {
        require_rate_table();
        return seird_rhs(rates_at(t), u);
    }

    std::array<double, 25> jacobian(const std::array<double, 5>& u, double t) const {
        require_rate_table();
        return seird_jacobian(rates_at(t), u);
    }

    // exposed_out and infected_out, when given, receive copies of the series
    // (infected_out only together with exposed_out).
    ResultSeries run(double t0, State u0, double tend, State* exposed_out = nullptr, State* infected_out = nullptr) {
        std::array<double, 5> y = start_state(u0);
        require_advancing_run(t0, tend, minimum_stepsize, y.size());
        prepare_series(y, t0, tend);
        Recorder out = Recorder::in_memory();
        out.initial(y, t0);
        const double h = minimum_stepsize;
        rk4_integrate(
            y, t0, tend, h,
            [this](const std::array<double, 5>& v, double t, std::array<double, 5>& f) {
                f = seird_rhs(rates_at(t), v);
            },
            [&](const std::array<double, 5>& v, double t_rec) {
                out.record(v, t_rec);
                accumulate(v[0], v[1], t_rec, h);
            });
        if (exposed_out) {
            *exposed_out = cumulated_exposed;
            if (infected_out) *infected_out = cumulated_infected;
        }
        return std::move(out.series());
    }

    // Dormand-Prince 5(4) with step-size control, stepping onto every change
    // time; the cumulated series gain one value per accepted step, as in the
    // implicit run.
    ResultSeries run_adaptive(double t0, State u0, double tend, AdaptiveTolerances tol = {}) {
        require_rate_table();
        const std::array<double, 5> y = first_five(u0);
        require_adaptive_run(t0, tend, tol);
        series().start(y[1], y[2]);
        Integration problem{*this};
        return DormandPrince54().solve(problem, t0, flat_state(y), tend, tol, contact_rate_times);
    }

    ResultSeries run_linear_implicit(double t0, State u0, double tend) {
        return run_linear_implicit_using(LinearSolve::Fitted, t0, std::move(u0), tend);
    }

    // The same run on the fixed-size LU or on the dense QR kept as the reference.
    ResultSeries run_linear_implicit_using(LinearSolve how, double t0, State u0, double tend) {
        const std::array<double, 5> y = start_state(u0);
        LinearImplicitSolver23 solver = configured_solver(5, step_settings_of(*this));
        solver.require_runnable(t0, tend);
        prepare_series(y, t0, tend);
        Integration problem{*this};
        return solve_seird_implicit(solver, how, problem, t0, y, tend);
    }

    State get_cumulated_exposed() const { return cumulated_exposed; }
    State get_cumulated_infected() const { return cumulated_infected; }

    // New exposures and infections of a step of size h that ends in (S, E),
    // at the contact rate of t_rate: what the cumulated series add.
    NewCases step_cases(double S, double E, double t_rate, double h) const {
        return new_cases(h, scheduled_contact_rate(t_rate), infected_fraction, exposed_duration, S, E);
    }

    // The runs that hand their states to an observer (models/observed_run.hpp)
    // instead of recording them: run until a step lands at or after t_last,
    // or run_linear_implicit to tend. The observer receives the steps' new
    // cases as the cumulated series would (which stay as they are); flows,
    // when given, the totals of S -> E, E -> I and I -> D since t0.
    template <class Observer>
    void run_observed(double t0, const State& u0, double t_last, Observer& observer, std::vector<double>* flows) const {
        const std::array<double, 5> y = start_state(u0);
        const double h = minimum_stepsize;
        seird_explicit_observed(t0, y, t_last, h, RatesAt{this}, observer, flows, [&](const auto& v, double t_rec) {
            if (observer.wants_cases) observer.cases(0, step_cases(v[0], v[1], t_rec, h));
        });
    }

    template <class Observer>
    void run_linear_implicit_observed(double t0, const State& u0, double tend, Observer& observer,
                                      std::vector<double>* flows) const {
        const std::array<double, 5> y = start_state(u0);
        LinearImplicitSolver23 solver = configured_solver(5, step_settings_of(*this));
        solver.require_runnable(t0, tend);
        seird_implicit_observed(solver, RatesAt{this}, t0, y, tend, observer, flows,
                                [&](const std::vector<double>& u, double t_start, double h) {
                                    if (observer.wants_cases) observer.cases(0, step_cases(u[0], u[1], t_start, h));
                                });
    }

    template <class Observer>
    void run_adaptive_observed(double t0, const State& u0, double tend, const AdaptiveTolerances& tol,
                               std::vector<double> stops, Observer& observer, std::vector<double>* flows) const {
        const std::array<double, 5> y = start_state(u0);
        stops.insert(stops.end(), contact_rate_times.begin(), contact_rate_times.end());
        seird_adaptive_observed(RatesAt{this}, t0, y, tend, tol, stops, observer, flows,
                                [&](const std::vector<double>& u, double t_start, double h) {
                                    if (observer.wants_cases) observer.cases(0, step_cases(u[0], u[1], t_start, h));
                                });
    }

private:
    // Largest capacity hint taken at once; the series still grow as needed.
    static constexpr double max_room_hint = 1 << 20;

    SeirdRates rates_at(double t) const {
        return {scheduled_contact_rate(t), infected_fraction, fatality_fraction, exposed_duration, infected_duration};
    }

    void require_rate_table() const {
        require_min_length(contact_rates, contact_rate_times.size() + 1, "contact_rates");
    }

    // Everything a run rejects, checked before the series change.
    std::array<double, 5> start_state(const State& u0) const {
        require_rate_table();
        const std::array<double, 5> y = first_five(u0);
        require_positive_step(minimum_stepsize);
        return y;
    }

    // The room comes first: its length error must leave the object as it was.
    void prepare_series(const std::array<double, 5>& y, double t0, double tend) {
        reserve_room(std::trunc((tend - t0) / minimum_stepsize));
        series().start(y[1], y[2]);
    }

    // A negative step count (tend at least one step before t0) is turned into
    // a size as it stands, which exceeds max_size(): reserve then reports the
    // standard library's length error.
    void reserve_room(double steps) {
        if (steps < 0.0) {
            cumulated_exposed.reserve(static_cast<std::size_t>(static_cast<long long>(std::max(steps, -1.0))));
        }
        if (!(steps > 0.0)) return;  // also skips NaN
        const auto room = static_cast<std::size_t>(std::min(steps, max_room_hint));
        cumulated_exposed.reserve(cumulated_exposed.size() + room);
        cumulated_infected.reserve(cumulated_infected.size() + room);
    }

    void accumulate(double S, double E, double t_rate, double h) { series().add(step_cases(S, E, t_rate, h)); }

    // The one region's totals and series.
    CumulatedRegion series() { return {running_exposed, running_infected, cumulated_exposed, cumulated_infected}; }

    // What the integrator sees: the equations on flat vectors, the rate taken
    // at the stage time; accepted steps use the rate at their start.
    struct RatesAt {
        const SEIRD_VARA* model;
        SeirdRates operator()(double t) const { return model->rates_at(t); }
    };
    struct Integration : SeirdVectorProblem<RatesAt> {
        SEIRD_VARA& model;
        explicit Integration(SEIRD_VARA& m) : SeirdVectorProblem<RatesAt>{RatesAt{&m}}, model(m) {}
        void on_accepted_step(const std::vector<double>& u, double t_start, double h) {
            model.accumulate(u[0], u[1], t_start, h);
        }
    };
};

}  // namespace meshwork::epi
