#pragma once
// Several SEIRD regions coupled by travel: every region adds Traveling
// Susceptibles and Traveling Exposed, and its contact rate follows the shared
// schedule of change times.
#include <algorithm>
#include <climits>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/contact_rate_schedule.hpp"
#include "models/cumulated_series.hpp"
#include "models/observed_run.hpp"
#include "models/travel_links.hpp"
#include "solvers/dormand_prince.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/memory_limit.hpp"
#include "solvers/sparse_linearization.hpp"
#include "solvers/step_settings.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

template <class State>
class SEIRD_CK : public StepSetters<SEIRD_CK<State>> {
public:
    State contact_rates;
    State contact_rate_times;
    int region_count;
    int state_size;
    State infected_fraction;
    State fatality_fraction;
    State exposed_duration;
    State infected_duration;
    State travel_matrix;  // n * n rates, or empty when the travel is given as links
    TravelLinks travel_links;
    bool sparse_travel = false;
    State susceptible_departure_rate;
    State susceptible_return_rate;
    State exposed_return_rate;
    State exposed_departure_rate;
    double minimum_stepsize = 0.01;
    double linear_implicit_maximum_stepsize = 0.125;
    State running_infected;
    State running_exposed;
    std::vector<State> cumulated_infected;
    std::vector<State> cumulated_exposed;
    double linear_implicit_tol = 0.01;
    std::array<std::string, 7> compartment_names{"Susceptibles",          "Exposed",  "Infected", "Recovered",
                                                 "Deaths", "Traveling Susceptibles", "Traveling Exposed"};

    SEIRD_CK(int n, State rates, State rate_times, State f_i, State f_d, State tau_e, State tau_i, State travel,
             State sigma, State rho, State lambda, State kappa)
        : contact_rates(std::move(rates)), contact_rate_times(std::move(rate_times)), region_count(checked_count(n)),
          state_size(static_cast<int>(7LL * n)), infected_fraction(std::move(f_i)), fatality_fraction(std::move(f_d)),
          exposed_duration(std::move(tau_e)), infected_duration(std::move(tau_i)), travel_matrix(std::move(travel)),
          susceptible_departure_rate(std::move(sigma)), susceptible_return_rate(std::move(rho)),
          exposed_return_rate(std::move(lambda)), exposed_departure_rate(std::move(kappa)),
          running_infected(n > 0 ? n : 0, -1.0), running_exposed(n > 0 ? n : 0, -1.0) {}

    // Travel as links: the region count is bounded by memory, not by the
    // dense Jacobian, which only the dense paths build.
    SEIRD_CK(int n, State rates, State rate_times, State f_i, State f_d, State tau_e, State tau_i, TravelLinks travel,
             State sigma, State rho, State lambda, State kappa)
        : contact_rates(std::move(rates)), contact_rate_times(std::move(rate_times)),
          region_count(checked_sparse_count(n, travel)), state_size(static_cast<int>(7LL * n)),
          infected_fraction(std::move(f_i)), fatality_fraction(std::move(f_d)), exposed_duration(std::move(tau_e)),
          infected_duration(std::move(tau_i)), travel_links(std::move(travel)), sparse_travel(true),
          susceptible_departure_rate(std::move(sigma)), susceptible_return_rate(std::move(rho)),
          exposed_return_rate(std::move(lambda)), exposed_departure_rate(std::move(kappa)),
          running_infected(n > 0 ? n : 0, -1.0), running_exposed(n > 0 ? n : 0, -1.0) {}

    // Contact rate of region j at time t (region j's block of the rate table).
    double scheduled_contact_rate(std::size_t j, double t) const {
        const std::size_t block = contact_rates.size() / regions();
        return meshwork::epi::scheduled_contact_rate(contact_rates, block * j, contact_rate_times, t);
    }

    State system(const State& u, double t) const {
        require_valid_lists();
        require_min_length(u, states(), "u");
        State f(states());
        fill_system(u, t, f);
        return f;
    }

    State jacobian(const State& u, double t) const {
        require_valid_lists();
        require_min_length(u, states(), "u");
        require_dense_jacobian("jacobian");
        State J(states() * states());
        fill_jacobian(u, t, J);
        return J;
    }

    // Dormand-Prince 5(4) with step-size control, stepping onto every change
    // time: for travel that does not make the system stiff, far cheaper than
    // a factorization per step.
    ResultSeries run_adaptive(double t0, State u0, double tend, AdaptiveTolerances tol = {}) {
        require_valid_lists();
        require_min_length(u0, states(), "u0");
        require_adaptive_run(t0, tend, tol);
        u0.resize(states());
        Integration problem{*this, start_series(u0)};
        return DormandPrince54().solve(problem, t0, u0, tend, tol, contact_rate_times);
    }

    ResultSeries run_linear_implicit(double t0, State u0, double tend) {
        return run_linear_implicit_using(LinearSolve::Fitted, t0, std::move(u0), tend);
    }

    // The same run on the dense LU (a third of the QR's work at every size)
    // or on the dense QR kept as the reference. The LU covers S, E, TS, TE:
    // I, R and D feed nothing back and follow by substitution.
    ResultSeries run_linear_implicit_using(LinearSolve how, double t0, State u0, double tend) {
        require_valid_lists();
        require_min_length(u0, states(), "u0");
        LinearImplicitSolver23 solver = configured_solver(state_size, step_settings_of(*this));
        solver.require_runnable(t0, tend);  // before the series change
        require_solve_memory(how, u0, t0);
        u0.resize(states());
        Integration problem{*this, start_series(u0)};
        if (how == LinearSolve::DenseQr) return solver.solve(problem, t0, u0, tend);
        if (sparse_travel && how != LinearSolve::Structured) {
            SparseLuLinearization<Integration> linear(problem, states(), substituted_unknowns());
            reuse_factors(linear);
            return solver.solve(problem, linear, t0, u0, tend);
        }
        if (how == LinearSolve::DenseJacobianLu) {
            const DenseJacobianView<Integration> view{problem};
            DenseLuLinearization<const DenseJacobianView<Integration>> linear(view, state_size, substituted_unknowns());
            return solver.solve(problem, linear, t0, u0, tend);
        }
        DenseLuLinearization<Integration> linear(problem, state_size, substituted_unknowns());
        return solver.solve(problem, linear, t0, u0, tend);
    }


    // The implicit run handing its states to an observer instead of recording
    // them (see models/observed_run.hpp): the observer receives each step's
    // new cases per region as the cumulated series would (which stay as they
    // are); flows, when given, receive per region the totals of S -> E (the
    // whole infection term), E -> I and I -> D since t0, integrated beside
    // the state.
    template <class Observer>
    void run_linear_implicit_observed(double t0, State u0, double tend, Observer& observer,
                                      std::vector<double>* flows) const {
        require_valid_lists();
        require_min_length(u0, states(), "u0");
        LinearImplicitSolver23 solver = configured_solver(state_size, step_settings_of(*this));
        solver.require_runnable(t0, tend);
        u0.resize(states());
        ObservedIntegration<Observer> problem{*this, observer};
        if (sparse_travel) {
            require_memory(implicit_solve_bytes(LinearSolve::Sparse, u0, t0),
                           "the implicit solve of " + std::to_string(region_count) + " regions");
            SparseLuLinearization<ObservedIntegration<Observer>> linear(problem, states(), substituted_unknowns());
            reuse_factors(linear);
            solve_observed_with(solver, problem, linear, t0, u0, tend, observer, flows);
        } else {
            DenseLuLinearization<ObservedIntegration<Observer>> linear(problem, state_size, substituted_unknowns());
            solve_observed_with(solver, problem, linear, t0, u0, tend, observer, flows);
        }
    }

    // The adaptive run handing its states to an observer, with the flows
    // (per region, as above) integrated by the same stages; it steps onto
    // stops and the change times.
    template <class Observer>
    void run_adaptive_observed(double t0, State u0, double tend, const AdaptiveTolerances& tol,
                               std::vector<double> stops, Observer& observer, std::vector<double>* flows) const {
        require_valid_lists();
        stops.insert(stops.end(), contact_rate_times.begin(), contact_rate_times.end());
        require_min_length(u0, states(), "u0");
        u0.resize(states());
        ObservedIntegration<Observer> problem{*this, observer};
        adaptive_observed(problem, t0, u0, tend, tol, stops, observer, flows, flow_count * regions(),
                          [this](const State& u, double t, double* g) { fill_flows(u, t, g); });
    }

    template <class Problem, class Linear, class Observer>
    void solve_observed_with(LinearImplicitSolver23& solver, Problem& problem, Linear& linear, double t0,
                             const State& u0, double tend, Observer& observer, std::vector<double>* flows) const {
        if (!flows) {
            NoExtras none;
            solver.solve_observed(problem, linear, t0, u0, tend, observer, none);
            return;
        }
        flows->assign(flow_count * regions(), 0.0);
        FlowExtras extras{*this, *flows, State(2 * flow_count * regions())};
        solver.solve_observed(problem, linear, t0, u0, tend, observer, extras);
    }

    // New exposures (the local contact term) and infections of region j in a
    // step of size h from t_start that ends in u.
    NewCases step_cases(std::size_t j, const State& u, double t_start, double h) const {
        return new_cases(h, scheduled_contact_rate(j, t_start), infected_fraction[j], exposed_duration[j], u[7 * j],
                         u[7 * j + 1]);
    }

    std::vector<State> get_cumulated_exposed() const { return cumulated_exposed; }
    std::vector<State> get_cumulated_infected() const { return cumulated_infected; }

    // The dense (7 n)^2 Jacobian, which every linearly implicit attempt
    // builds and factorizes, must fit in this; it bounds the region count.
    static constexpr double max_jacobian_bytes = 1024.0 * 1024.0 * 1024.0;
    static constexpr int max_region_count = 1655;  // floor(sqrt(max_jacobian_bytes / 8) / 7)
    static_assert(8.0 * (7.0 * max_region_count) * (7.0 * max_region_count) <= max_jacobian_bytes &&
                      8.0 * (7.0 * (max_region_count + 1)) * (7.0 * (max_region_count + 1)) > max_jacobian_bytes,
                  "max_region_count is the largest count whose Jacobian fits");

    // Bytes the implicit run's linear algebra holds: the sparse LU's from the
    // exact symmetric fill of its ordering of the travel pattern, the dense
    // LU's from its (4 n)^2 block and the Jacobian's entries (16 per region,
    // 6 per link, twice over for the growth of their list) plus the (7 n)^2
    // J when it works from that, the QR's from four (7 n)^2 matrices.
    double implicit_solve_bytes(LinearSolve how, const State& u, double t) const {
        const double d = static_cast<double>(states()), n = static_cast<double>(regions());
        if (how == LinearSolve::DenseQr) return 32.0 * d * d;
        if (!sparse_travel || how == LinearSolve::Structured || how == LinearSolve::DenseJacobianLu) {
            const double links = sparse_travel ? static_cast<double>(travel_links.link_count()) : n * (n - 1);
            return 8.0 * (4.0 * n) * (4.0 * n) + 24.0 * (16.0 * n + 6.0 * links) + 200.0 * d +
                   (how == LinearSolve::DenseJacobianLu ? 8.0 * d * d : 0.0);
        }
        const double cap = 2.0 * physical_memory_bytes() + 1e9;
        const Equations probe{*this};
        const auto pattern = SparseLuLinearization<const Equations>::core_pattern(probe, states(),
                                                                              substituted_unknowns(), u, t);
        return SparseLu::bytes_needed(4 * regions(), pattern, cap) + 200.0 * d;
    }

private:
    // The sparse path keeps its factors while gh stays the same (most steps
    // of a long run sit at the largest step) and solves on them to round-off
    // (GCR preconditioned by them), factorizing only when that would be slow:
    // the series move by the solves' residual alone, far below the step's
    // error.
    template <class Linear>
    static void reuse_factors(Linear& linear) {
        linear.refine_on_earlier_factors(true);
    }

    void require_solve_memory(LinearSolve how, const State& u, double t) {
        if (sparse_travel && how != LinearSolve::Fitted && how != LinearSolve::Sparse)
            require_dense_jacobian("the dense implicit solve");
        require_memory(implicit_solve_bytes(how, u, t),
                       "the implicit solve of " + std::to_string(region_count) + " regions");
    }

    // The dense (7 n)^2 list of jacobian() and of the dense solves.
    void require_dense_jacobian(const char* what) const {
        const double d = static_cast<double>(states());
        if (8.0 * d * d > max_jacobian_bytes)
            throw std::invalid_argument(std::string(what) + " of " + std::to_string(region_count) +
                                        " regions would hold (7 n)^2 = " + exact_number(d * d) +
                                        " values, more than the 1 GiB a dense Jacobian may hold (at most " +
                                        std::to_string(max_region_count) + " regions)");
    }

    // Links name regions below n; 7 n states must fit the solver's int size.
    static int checked_sparse_count(int n, const TravelLinks& travel) {
        if (n < 0) throw std::invalid_argument("region_count must be at least 0, got " + std::to_string(n));
        if (n > INT_MAX / 7)
            throw std::invalid_argument("region_count " + std::to_string(n) + " is too large: at most " +
                                        std::to_string(INT_MAX / 7) + " regions");
        if (n >= 0 && travel.regions != static_cast<std::size_t>(n))
            throw std::invalid_argument("travel_matrix links are for " + std::to_string(travel.regions) +
                                        " regions, region_count is " + std::to_string(n));
        return n;
    }

    // Checked before any member is sized from it.
    static int checked_count(int n) {
        if (n < 0) throw std::invalid_argument("region_count must be at least 0, got " + std::to_string(n));
        if (n > max_region_count) {
            throw std::invalid_argument("region_count " + std::to_string(n) + " is too large: at most " +
                                        std::to_string(max_region_count) +
                                        " regions, whose dense Jacobian of (7 n)^2 values fits in 1 GiB");
        }
        return n;
    }

    std::size_t regions() const { return static_cast<std::size_t>(region_count); }
    std::size_t states() const { return 7 * regions(); }
    double travel(std::size_t k, std::size_t j) const { return travel_matrix[k * regions() + j]; }

    // Every evaluation reads n values of each per-region list, n*n of the
    // travel matrix and m + 1 rates per region (the count is never negative:
    // the constructor and the pickled-state reader refuse that).
    void require_valid_lists() const {
        const std::size_t n = regions();
        require_min_length(infected_fraction, n, "infected_fraction");
        require_min_length(fatality_fraction, n, "fatality_fraction");
        require_min_length(exposed_duration, n, "exposed_duration");
        require_min_length(infected_duration, n, "infected_duration");
        if (!sparse_travel) require_min_length(travel_matrix, n * n, "travel_matrix");
        require_min_length(susceptible_departure_rate, n, "susceptible_departure_rate");
        require_min_length(susceptible_return_rate, n, "susceptible_return_rate");
        require_min_length(exposed_return_rate, n, "exposed_return_rate");
        require_min_length(exposed_departure_rate, n, "exposed_departure_rate");
        require_min_length(contact_rates, n * (contact_rate_times.size() + 1), "contact_rates");
    }

    // Travel sums of region j over the other regions k.
    struct Coupling {
        double ts_in;  // sum of M(k, j) TS_k
        double te_in;  // sum of M(k, j) TE_k
        double l;      // L_j = sum of M(j, k) E_k
        double q;      // Q_j = sum of M(j, k) contact_rates[k] E_k
    };

    Coupling coupling(const State& u, std::size_t j) const {
        Coupling c{0.0, 0.0, 0.0, 0.0};
        for_each_arrival(j, 0, regions(), [&](std::size_t k, double rate) {
            c.ts_in += rate * u[7 * k + 5];
            c.te_in += rate * u[7 * k + 6];
        });
        for_each_departure(j, 0, regions(), [&](std::size_t k, double rate) {
            const double out = rate * u[7 * k + 1];
            c.l += out;
            c.q += out * contact_rates[k];
        });
        return c;
    }

    // f(region[p], rate[p]) for the links p of j (start[j] ... start[j + 1],
    // regions ascending) whose region lies in [first, last).
    template <class F>
    static void for_each_link(const std::vector<std::size_t>& start, const std::vector<std::size_t>& region,
                              const std::vector<double>& rate, std::size_t j, std::size_t first, std::size_t last,
                              F&& f) {
        const auto begin = region.begin();
        for (std::size_t p = std::lower_bound(begin + start[j], begin + start[j + 1], first) - begin;
             p < start[j + 1] && region[p] < last; ++p)
            f(region[p], rate[p]);
    }

    // f(k, M(k, j)) for the regions k in [first, last) travelling into j, k
    // ascending: the links, or every other region of the dense matrix (zero
    // rates too).
    template <class F>
    void for_each_arrival(std::size_t j, std::size_t first, std::size_t last, F&& f) const {
        if (sparse_travel) {
            const TravelLinks& m = travel_links;
            return for_each_link(m.in_start, m.in_region, m.in_rate, j, first, last, f);
        }
        for (std::size_t k = first; k < last; ++k)
            if (k != j) f(k, travel(k, j));
    }

    // f(k, M(j, k)) for the regions k in [first, last) that j travels to, k ascending.
    template <class F>
    void for_each_departure(std::size_t j, std::size_t first, std::size_t last, F&& f) const {
        if (sparse_travel) {
            const TravelLinks& m = travel_links;
            return for_each_link(m.out_start, m.out_region, m.out_rate, j, first, last, f);
        }
        const double* row = &travel_matrix[j * regions()];
        for (std::size_t k = first; k < last; ++k)
            if (k != j) f(k, row[k]);
    }

    // Region j's parameters at time t, as the right-hand side and the Jacobian use them.
    struct RegionRates {
        double beta, tau_e, tau_i, f_i, f_d, sigma, rho, lambda, kappa;
    };
    RegionRates region_rates(std::size_t j, double t) const {
        return {scheduled_contact_rate(j, t), exposed_duration[j], infected_duration[j],
                infected_fraction[j], fatality_fraction[j], susceptible_departure_rate[j],
                susceptible_return_rate[j], exposed_return_rate[j], exposed_departure_rate[j]};
    }

    void fill_system(const State& u, double t, State& f) const {
        for (std::size_t j = 0; j < regions(); ++j) {
            const std::size_t b = 7 * j;
            const double S = u[b], E = u[b + 1], I = u[b + 2], TS = u[b + 5], TE = u[b + 6];
            const auto [beta, tau_e, tau_i, f_i, f_d, sigma, rho, lambda, kappa] = region_rates(j, t);
            const Coupling c = coupling(u, j);
            // C_j = sum of M(k, j) (TS_k E_j + S_j TE_k)
            const double infection = beta * (S * E + E * c.ts_in + S * c.te_in);
            f[b] = -infection - sigma * S + rho * TS;
            f[b + 1] = infection - E / tau_e - kappa * E + lambda * TE;
            f[b + 2] = (f_i / tau_e) * E - I / tau_i;
            // The I-terms of R and D divide by the exposed duration: intended.
            f[b + 3] = ((1 - f_i) / tau_e) * E + ((1 - f_d) / tau_e) * I;
            f[b + 4] = (f_d / tau_e) * I;
            f[b + 5] = sigma * S - rho * TS - TS * c.l;
            f[b + 6] = kappa * E - lambda * TE - TS * c.q;
        }
    }

    // J must be zero on entry.
    void fill_jacobian(const State& u, double t, State& J) const {
        const std::size_t d = states();
        emit_jacobian_entries(u, t, [&](std::size_t i, std::size_t c, double v) { J[i * d + c] = v; });
    }

    // The entries of the Jacobian that can be nonzero, row by row, columns
    // ascending, with their values: the local ones and those of every
    // arrival and departure (for dense travel all other regions, 6 n^2 of
    // the (7 n)^2 entries).
    template <class Emit>
    void emit_jacobian_entries(const State& u, double t, Emit&& emit) const {
        const std::size_t n = regions();
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t b = 7 * j;
            const double S = u[b], E = u[b + 1], TS = u[b + 5];
            const auto [beta, tau_e, tau_i, f_i, f_d, sigma, rho, lambda, kappa] = region_rates(j, t);
            const Coupling c = coupling(u, j);
            const double dS = beta * (E + c.te_in), dE = beta * (S + c.ts_in);
            // Travel columns of the regions in [first, last) in row `row`, S's
            // (sign -1) or E's (+1). A structured binding is captured by copy,
            // by name: C++17 lets no lambda capture it implicitly.
            const auto arrivals = [&, beta = beta](std::size_t row, double sign, std::size_t first, std::size_t last) {
                for_each_arrival(j, first, last, [&](std::size_t k, double rate) {
                    emit(row, 7 * k + 5, sign * beta * rate * E);
                    emit(row, 7 * k + 6, sign * beta * rate * S);
                });
            };
            const auto departures = [&](std::size_t row, bool contact, std::size_t first, std::size_t last) {
                for_each_departure(j, first, last, [&](std::size_t k, double rate) {
                    emit(row, 7 * k + 1, contact ? -rate * contact_rates[k] * TS : -rate * TS);
                });
            };
            arrivals(b, -1.0, 0, j);
            emit(b, b, -dS - sigma);
            emit(b, b + 1, -dE);
            emit(b, b + 5, rho);
            arrivals(b, -1.0, j + 1, n);
            arrivals(b + 1, 1.0, 0, j);
            emit(b + 1, b, dS);
            emit(b + 1, b + 1, dE - 1 / tau_e - kappa);
            emit(b + 1, b + 6, lambda);
            arrivals(b + 1, 1.0, j + 1, n);
            emit(b + 2, b + 1, f_i / tau_e);
            emit(b + 2, b + 2, -1 / tau_i);
            emit(b + 3, b + 1, (1 - f_i) / tau_e);
            emit(b + 3, b + 2, (1 - f_d) / tau_e);
            emit(b + 4, b + 2, f_d / tau_e);
            departures(b + 5, false, 0, j);
            emit(b + 5, b, sigma);
            emit(b + 5, b + 5, -rho - c.l);
            departures(b + 5, false, j + 1, n);
            departures(b + 6, true, 0, j);
            emit(b + 6, b + 1, kappa);
            emit(b + 6, b + 5, -c.q);
            emit(b + 6, b + 6, -lambda);
            departures(b + 6, true, j + 1, n);
        }
    }

    // The flows of region j as fill_system computes them: the infection
    // term, E -> I and the inflow of D.
    void fill_flows(const State& u, double t, double* out) const {
        for (std::size_t j = 0; j < regions(); ++j) {
            const std::size_t b = 7 * j;
            const double S = u[b], E = u[b + 1], I = u[b + 2];
            const auto [beta, tau_e, tau_i, f_i, f_d, sigma, rho, lambda, kappa] = region_rates(j, t);
            const Coupling c = coupling(u, j);
            out[3 * j] = beta * (S * E + E * c.ts_in + S * c.te_in);
            out[3 * j + 1] = (f_i / tau_e) * E;
            out[3 * j + 2] = (f_d / tau_e) * I;
        }
    }

    // Their derivative along k at u.
    void fill_flows_derivative(const State& u, double t, const State& k, double* out) const {
        for (std::size_t j = 0; j < regions(); ++j) {
            const std::size_t b = 7 * j;
            const double S = u[b], E = u[b + 1];
            const double beta = scheduled_contact_rate(j, t);
            const Coupling c = coupling(u, j);
            double ts_k = 0.0, te_k = 0.0;  // sums of M(i, j) k_TS_i and M(i, j) k_TE_i
            for_each_arrival(j, 0, regions(), [&](std::size_t i, double rate) {
                ts_k += rate * k[7 * i + 5];
                te_k += rate * k[7 * i + 6];
            });
            out[3 * j] = beta * (k[b] * E + S * k[b + 1] + k[b + 1] * c.ts_in + E * ts_k + k[b] * c.te_in + S * te_k);
            out[3 * j + 1] = (infected_fraction[j] / exposed_duration[j]) * k[b + 1];
            out[3 * j + 2] = (fatality_fraction[j] / exposed_duration[j]) * k[b + 2];
        }
    }

    // The flows as extras of the implicit solver (see NoExtras).
    struct FlowExtras {
        static constexpr bool active = true;
        const SEIRD_CK& model;
        State& totals;
        State scratch;
        void advance(const State& u_mid, double t_mid, const State& u_old, double t, const State& dk, double h,
                     double gh) {
            const std::size_t m = totals.size();
            double* g = scratch.data();
            double* Gk = g + m;
            model.fill_flows(u_mid, t_mid, g);
            model.fill_flows_derivative(u_old, t, dk, Gk);
            for (std::size_t i = 0; i < m; ++i) totals[i] += h * (g[i] + gh * Gk[i]);
        }
    };

    // I of every region, then R and D, which read I.
    std::vector<std::size_t> substituted_unknowns() const {
        std::vector<std::size_t> tail;
        for (std::size_t c : {2, 3, 4})
            for (std::size_t j = 0; j < regions(); ++j) tail.push_back(7 * j + c);
        return tail;
    }

    // Resets the running totals to the start values and opens this run's n
    // series; returns the index of the first of them.
    std::size_t start_series(const State& u0) {
        const std::size_t first = cumulated_exposed.size();
        running_exposed.assign(regions(), 0.0);
        running_infected.assign(regions(), 0.0);
        cumulated_exposed.resize(first + regions());
        cumulated_infected.resize(first + regions());
        for (std::size_t j = 0; j < regions(); ++j) region_series(first, j).start(u0[7 * j + 1], u0[7 * j + 2]);
        return first;
    }

    // New exposures and infections of one accepted step from t_start, with
    // the rate at the start of the step and the new state.
    void accumulate(const State& u, double t_start, double h, std::size_t first) {
        for (std::size_t j = 0; j < regions(); ++j) region_series(first, j).add(step_cases(j, u, t_start, h));
    }

    // Region j's totals and its series of the run whose first series is `first`.
    CumulatedRegion region_series(std::size_t first, std::size_t j) {
        return {running_exposed[j], running_infected[j], cumulated_exposed[first + j], cumulated_infected[first + j]};
    }

    // What the integrator sees; the lists were checked when the run began.
    struct Equations {
        const SEIRD_CK& equations;
        void rhs(const State& u, double t, State& f) const { equations.fill_system(u, t, f); }
        void jac(const State& u, double t, State& J) const {
            std::fill(J.begin(), J.end(), 0.0);
            equations.fill_jacobian(u, t, J);
        }
        template <class Emit>
        void for_each_jacobian_entry(const State& u, double t, Emit&& emit) const {
            equations.emit_jacobian_entries(u, t, emit);
        }
    };
    struct Integration : Equations {
        SEIRD_CK& model;
        std::size_t first_series;
        Integration(SEIRD_CK& m, std::size_t first) : Equations{m}, model(m), first_series(first) {}
        void on_accepted_step(const State& u, double t_start, double h) { model.accumulate(u, t_start, h, first_series); }
    };
    template <class Observer>
    struct ObservedIntegration : Equations {
        Observer& observer;
        ObservedIntegration(const SEIRD_CK& m, Observer& o) : Equations{m}, observer(o) {}
        void on_accepted_step(const State& u, double t_start, double h) {
            if (!observer.wants_cases) return;
            for (std::size_t j = 0; j < this->equations.regions(); ++j)
                observer.cases(j, this->equations.step_cases(j, u, t_start, h));
        }
    };
};

}  // namespace meshwork::epi
