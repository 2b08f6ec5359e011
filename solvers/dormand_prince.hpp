#pragma once
// Explicit embedded Runge-Kutta pair of orders 5 and 4 (Dormand-Prince) with
// a PI step-size controller, for problems that are not stiff: no Jacobian and
// no linear solve, so a step costs six right-hand sides and no more memory
// than seven states. Accepted steps are recorded; the run ends on tend
// exactly and steps onto every given stop (the schedule's change times), so
// that no step straddles a kink of the contact rate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/recorder.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

struct AdaptiveTolerances {
    double rtol = 1e-6;
    double atol = 1e-9;
};

// Everything an adaptive run refuses, checked before its owner changes anything.
inline void require_adaptive_run(double t0, double tend, const AdaptiveTolerances& tol) {
    const auto check = [](double v, const char* name) {
        if (!(v > 0.0) || !std::isfinite(v))
            throw std::invalid_argument(std::string(name) + " must be a positive finite number, got " +
                                        exact_number(v));
    };
    check(tol.rtol, "rtol");
    check(tol.atol, "atol");
    require_finite_times(t0, tend);
    if (tend < t0)
        throw std::invalid_argument("run_adaptive needs tend >= t0, got t0 = " + exact_number(t0) + " and tend = " +
                                    exact_number(tend));
}

// Quantities integrated beside the state with the same stages (they do not
// feed back): at_stage(s, u, t) sees every stage state as its right-hand
// side is taken, advance(h, b) adds a step with the weights b, and
// first_same_as_last() moves the last stage to the first.
struct NoStageExtras {
    void at_stage(int, const std::vector<double>&, double) {}
    void advance(double, const double*) {}
    void first_same_as_last() {}
};

// Refuses early a run whose records could not fit, instead of after filling
// the memory (a huge span takes minutes to get there): every `window`
// accepted steps it projects the steps still needed from the span the last
// window covered, letting the steps go on growing as fast as they grew since
// the window before (never assuming they shrink). Only a projection beyond
// twice the records that fit is refused, so a run that the guard on the
// records themselves would let through is not refused by a projection.
class RecordProjection {
public:
    static constexpr double window = 4096.0;

    RecordProjection(double max_records, double t0) : max_records_(max_records), window_start_(t0) {}

    // After every accepted step (records so far, time reached): the steps
    // still needed, when they cannot fit, else 0.
    double hopeless_after_step(double records, double t, double tend) {
        if (++steps_ < window) return 0.0;
        const double span = t - window_start_, before = previous_span_;
        steps_ = 0.0;
        window_start_ = t;
        previous_span_ = span;
        if (!(before > 0.0) || !(span > 0.0)) return 0.0;
        const double growth = std::max(1.0, span / before), remaining = tend - t;
        const double windows = growth < 1.0 + 1e-12
                                   ? remaining / span
                                   : std::log1p(remaining * (growth - 1.0) / (span * growth)) / std::log(growth);
        const double needed = windows * window;
        return records + needed > 2.0 * max_records_ ? needed : 0.0;
    }

private:
    double max_records_, window_start_, previous_span_ = 0.0, steps_ = 0.0;
};

// The model provides rhs(u, t, f) on flat vectors and optionally
// on_accepted_step(u_new, t_start, h), as for the implicit solver.
class DormandPrince54 {
public:
    // Runs from t0 to tend; stops outside (t0, tend) are ignored.
    template <class Model>
    ResultSeries solve(Model& model, double t0, const std::vector<double>& u0, double tend,
                       const AdaptiveTolerances& tol, std::vector<double> stops = {}) {
        Recorder out = Recorder::in_memory();
        NoStageExtras none;
        solve_observed(model, t0, u0, tend, tol, std::move(stops), out, none);
        return std::move(out.series());
    }

    // The same run handing its states to an observer: initial(u0, t0), then
    // record(u, t) after every accepted step (after the model's hook and after
    // extras have advanced). Only a recording observer is held to the size
    // limit of a result.
    template <class Model, class Observer, class Extras>
    void solve_observed(Model& model, double t0, const std::vector<double>& u0, double tend,
                        const AdaptiveTolerances& tol, std::vector<double> stops, Observer& out, Extras& extras) {
        require_adaptive_run(t0, tend, tol);
        const std::size_t d = u0.size();
        Work w(d);
        w.y = u0;
        out.initial(w.y, t0);
        if (tend == t0 || d == 0) {
            if (d == 0 && tend > t0) out.record(w.y, tend);
            return;
        }
        stops.erase(std::remove_if(stops.begin(), stops.end(), [&](double s) { return !(s > t0 && s < tend); }),
                    stops.end());
        stops.push_back(tend);
        std::sort(stops.begin(), stops.end());
        stops.erase(std::unique(stops.begin(), stops.end()), stops.end());

        double t = t0;
        model.rhs(w.y, t, w.k[0]);
        extras.at_stage(0, w.y, t);
        double h = initial_step(model, w, t, tend - t0, tol);
        double previous_error = 1e-4;
        std::size_t next_stop = 0;
        bool rejected_last = false;
        const double max_records = std::floor(max_result_bytes / (8.0 * (static_cast<double>(d) + 1.0)));
        double records = 1.0;
        RecordProjection projection(max_records, t0);
        while (t < tend) {
            const double stop = stops[next_stop];
            bool lands = false;
            if (t + h >= stop || t + 1.01 * h >= stop) {  // stretch a step by 1 % rather than leave a sliver
                h = stop - t;
                lands = true;
            }
            if (!(t + h > t))
                throw std::runtime_error("run_adaptive cannot advance at t = " + exact_number(t) +
                                         ": the step size " + exact_number(h) + " is lost in the rounding of the time");
            attempt(model, w, t, h, extras);
            const double err = error_norm(w, tol);
            if (err <= 1.0) {
                const double t_new = lands ? stop : t + h;
                if constexpr (detail::has_accepted_step_hook<Model>::value) model.on_accepted_step(w.y_new, t, h);
                extras.advance(h, fifth_order_weights);
                std::swap(w.y, w.y_new);
                std::swap(w.k[0], w.k[6]);  // first same as last
                extras.first_same_as_last();
                t = t_new;
                out.record(w.y, t);
                if (std::is_same_v<Observer, Recorder> && ++records > max_records)
                    throw std::invalid_argument("run_adaptive would record more than the " +
                                                std::string(max_result_text) +
                                                " allowed for a result: loosen rtol or atol, or shorten the run");
                if (std::is_same_v<Observer, Recorder>) {
                    const double needed = projection.hopeless_after_step(records, t, tend);
                    if (needed > 0.0)
                        throw std::invalid_argument(
                            "run_adaptive would record more than the " + std::string(max_result_text) +
                            " allowed for a result: at the pace of its last steps it needs about " +
                            exact_number(std::ceil(needed)) + " more after t = " + exact_number(t) +
                            ", where at most " + exact_number(max_records) +
                            " fit; loosen rtol or atol, or shorten the run");
                }
                if (lands) {
                    ++next_stop;
                    // A stop may be a kink of the right-hand side: the last stage
                    // was taken at its left, so it is taken anew.
                    if (t < tend) {
                        model.rhs(w.y, t, w.k[0]);
                        extras.at_stage(0, w.y, t);
                    }
                }
                double factor = safety * std::pow(err > 0.0 ? err : 1e-10, -alpha) *
                                std::pow(previous_error, beta);
                factor = std::clamp(factor, min_factor, max_factor);
                if (rejected_last) factor = std::min(factor, 1.0);
                previous_error = std::max(err, 1e-4);
                h *= factor;
                rejected_last = false;
            } else {
                if (!std::isfinite(err))
                    h *= min_factor;
                else
                    h *= std::max(min_factor, safety * std::pow(err, -1.0 / 5.0));
                rejected_last = true;
            }
        }
    }

private:
    static constexpr double safety = 0.9, min_factor = 0.2, max_factor = 10.0;
    static constexpr double beta = 0.04, alpha = 0.2 - 0.75 * beta;
    // The fifth-order solution's weights (the last row of the stages).
    static constexpr double fifth_order_weights[7] = {35.0 / 384, 0.0, 500.0 / 1113, 125.0 / 192,
                                                      -2187.0 / 6784, 11.0 / 84, 0.0};

    struct Work {
        std::vector<double> y, y_new, tmp, err;
        std::vector<double> k[7];
        explicit Work(std::size_t d) : y(d), y_new(d), tmp(d), err(d) {
            for (auto& v : k) v.assign(d, 0.0);
        }
    };

    // The stages of one step of size h from (t, w.y), w.k[0] = f(t, y) given;
    // leaves the fifth-order solution in y_new, f(t + h, y_new) in k[6] and
    // the difference of the two solutions in err.
    template <class Model, class Extras>
    static void attempt(Model& model, Work& w, double t, double h, Extras& extras) {
        static constexpr double c[7] = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0, 1.0};
        static constexpr double a[7][6] = {
            {},
            {1.0 / 5},
            {3.0 / 40, 9.0 / 40},
            {44.0 / 45, -56.0 / 15, 32.0 / 9},
            {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
            {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
            {35.0 / 384, 0.0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84}};
        // Fifth order minus fourth order weights.
        static constexpr double e[7] = {71.0 / 57600,      0.0, -71.0 / 16695, 71.0 / 1920,
                                        -17253.0 / 339200, 22.0 / 525,     -1.0 / 40};
        const std::size_t d = w.y.size();
        for (int s = 1; s < 7; ++s) {
            std::vector<double>& target = s == 6 ? w.y_new : w.tmp;
            for (std::size_t i = 0; i < d; ++i) {
                double sum = 0.0;
                for (int j = 0; j < s; ++j) sum += a[s][j] * w.k[j][i];
                target[i] = w.y[i] + h * sum;
            }
            model.rhs(target, t + c[s] * h, w.k[s]);
            extras.at_stage(s, target, t + c[s] * h);
        }
        for (std::size_t i = 0; i < d; ++i) {
            double sum = 0.0;
            for (int j = 0; j < 7; ++j) sum += e[j] * w.k[j][i];
            w.err[i] = h * sum;
        }
    }

    static double error_norm(const Work& w, const AdaptiveTolerances& tol) {
        const std::size_t d = w.y.size();
        double sum = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const double scale = tol.atol + tol.rtol * std::max(std::fabs(w.y[i]), std::fabs(w.y_new[i]));
            const double r = w.err[i] / scale;
            sum += r * r;
        }
        const double norm = std::sqrt(sum / static_cast<double>(d));
        return std::isnan(norm) ? INFINITY : norm;
    }

    // The usual starting guess from the sizes of y, f and a trial Euler step.
    template <class Model>
    static double initial_step(Model& model, Work& w, double t, double span, const AdaptiveTolerances& tol) {
        const std::size_t d = w.y.size();
        double d0 = 0.0, d1 = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const double scale = tol.atol + tol.rtol * std::fabs(w.y[i]);
            d0 += (w.y[i] / scale) * (w.y[i] / scale);
            d1 += (w.k[0][i] / scale) * (w.k[0][i] / scale);
        }
        d0 = std::sqrt(d0 / d);
        d1 = std::sqrt(d1 / d);
        double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
        h0 = std::min(h0, span);
        for (std::size_t i = 0; i < d; ++i) w.tmp[i] = w.y[i] + h0 * w.k[0][i];
        model.rhs(w.tmp, t + h0, w.k[1]);
        double d2 = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const double scale = tol.atol + tol.rtol * std::fabs(w.y[i]);
            const double r = (w.k[1][i] - w.k[0][i]) / scale;
            d2 += r * r;
        }
        d2 = std::sqrt(d2 / d) / h0;
        const double larger = std::max(d1, d2);
        const double h1 = larger <= 1e-15 ? std::max(1e-6, h0 * 1e-3) : std::pow(0.01 / larger, 1.0 / 5.0);
        const double h = std::min({100 * h0, h1, span});
        return std::isfinite(h) && h > 0.0 ? h : span;
    }
};

}  // namespace meshwork::epi
