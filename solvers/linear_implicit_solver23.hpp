#pragma once
// Linearly implicit (Rosenbrock-type) integrator: a second-order solution with
// a third-order companion for the error estimate, and a fixed-step variant.
#include <cmath>
#include <iostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/dense_linearization.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/output_writer.hpp"
#include "solvers/recorder.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

// True when a state of `size` values fits a solver of dimension dim;
// otherwise prints the solver's dimension message.
inline bool state_fits_solver(std::size_t size, int dim) {
    if (static_cast<long>(size) == dim) return true;
    std::cerr << "Error: Input dimension of u0 in LinearImplicitSolver23 is different than the dimension "
                 "previously given in the constructor\n";
    std::cerr << "u.size() = " << size << std::endl;
    std::cerr << "dim = " << dim << std::endl;
    return false;
}

namespace detail {
template <class M, class = void>
struct has_accepted_step_hook : std::false_type {};
template <class M>
struct has_accepted_step_hook<M, std::void_t<decltype(std::declval<M&>().on_accepted_step(
                                     std::declval<const std::vector<double>&>(), 0.0, 0.0))>> : std::true_type {};
}  // namespace detail

// Quantities integrated beside the state, outside its error control: an
// Extras with active = true offers advance(u_mid, t_mid, u_old, t, dk, h, gh)
// adding h (g(u_mid, t_mid) + gh G(u_old, t) dk) to its values, where
// g(u, t) are their rates and G = dg/du; these none.
struct NoExtras {
    static constexpr bool active = false;
    void advance(const std::vector<double>&, double, const std::vector<double>&, double, const std::vector<double>&,
                 double, double) {}
};

// The model handed to solve()/solve_fixed_step() provides
//   rhs(u, t, f)  writing dim values of f(u, t) into f,
//   jac(u, t, J)  writing the dim*dim row-major Jacobian into J,
// and optionally on_accepted_step(u_new, t_start, h). A model whose Jacobian
// has a structure passes its own linearization (see dense_linearization.hpp)
// and then needs no jac; without one, W is factorized by the dense QR.
class LinearImplicitSolver23 {
public:
    static constexpr double gamma = 1.0 / 3.41;
    static constexpr double c31 = 5.41 / 3.41;
    static constexpr double c32 = -7.41 / 3.41;
    static constexpr double error_floor = 1e-30;
    static constexpr int attempt_limit = 31;

    int dim;
    double hmin = 0.25;
    double hmax = 1.0;
    double tol = 2.5e-5;
    int order = 2;
    bool store_to_file = false;
    OutputWriter<std::vector<double>, double>* writer = nullptr;
    std::string folder;
    std::string prefix = "output";

    explicit LinearImplicitSolver23(int dimension) : dim(dimension) {}

    // Refuses, before the owner changes anything for the run, a span that
    // solve could not finish or whose records could not be held: every step
    // but the last is at least hmin. Settings with hmin >= hmax are left to
    // solve, which reports them.
    void require_runnable(double t0, double tend) const {
        if (!(hmin >= hmax)) require_advancing_run(t0, tend, hmin, values_per_record(), "minimum_stepsize");
    }

    template <class Model>
    ResultSeries solve(Model& model, double t0, const std::vector<double>& u0, double tend) {
        DenseQrLinearization<Model> linear(model, dim);
        return solve(model, linear, t0, u0, tend);
    }

    template <class Model>
    ResultSeries solve_fixed_step(Model& model, double t0, const std::vector<double>& u0, double tend) {
        DenseQrLinearization<Model> linear(model, dim);
        return solve_fixed_step(model, linear, t0, u0, tend);
    }

    template <class Model, class Linear>
    ResultSeries solve(Model& model, Linear& linear, double t0, const std::vector<double>& u0, double tend) {
        Recorder out = recorder();
        NoExtras none;
        if (!solve_observed(model, linear, t0, u0, tend, out, none)) return {};
        out.flush();
        return std::move(out.series());
    }

    // The adaptive mode with the accepted states handed to an observer
    // instead of a recorder: observer.initial(u0, t0), then
    // observer.record(u, t) after every accepted step (after the model's
    // hook and after extras have advanced over the step); observer.reserve
    // (records, values per record) is a capacity hint. Extras are quantities
    // integrated beside the state (see NoExtras). False, with the message
    // written, when the settings or the state's length are refused.
    template <class Model, class Linear, class Observer, class Extras>
    bool solve_observed(Model& model, Linear& linear, double t0, const std::vector<double>& u0, double tend,
                        Observer& out, Extras& extras) {
        if (!state_fits_solver(u0.size(), dim)) return false;
        if (hmin >= hmax) {
            std::cerr << "The solver stepsize hmin is greater or equal hmax\n";
            return false;
        }
        require_runnable(t0, tend);
        Workspace ws(dim);
        std::vector<double>& u = ws.u;
        std::vector<double>& u_old = ws.u_old;
        u = u0;
        double t = t0;
        out.initial(u, t0);
        double h = (hmax - hmin) * 0.5;
        bool force = false;
        double e = squared_norm(u);
        if (tend < t0) return true;
        // Every step is at most hmax long, so this many records are certain.
        out.reserve(std::floor((tend - t0) / hmax) + 2.0, values_per_record());
        for (;;) {
            u_old = u;  // same length: copies without allocating
            const double thr = e * tol;
            for (int attempt = 1;; ++attempt) {
                stages(model, linear, ws, t, h);
                const double err2 = error_estimate(ws, h);
                const double ratio = thr / err2;
                const bool accepted = ratio >= 1.0 || force;
                if (accepted) {
                    if constexpr (detail::has_accepted_step_hook<Model>::value) model.on_accepted_step(u, t, h);
                    if constexpr (Extras::active) advance_extras(extras, ws, t, h);
                    u_old = u;
                    t += h;
                    out.record(u, t);
                    e = squared_norm(u);
                } else {
                    u = u_old;
                }
                const double candidate = std::fmin(h * std::pow(ratio, 1.0 / (order + 1)), hmax);
                if (candidate < hmin || attempt >= attempt_limit) {
                    h = hmin;
                    force = true;
                } else {
                    h = candidate;
                    force = false;
                }
                if (tend <= t + h) h = tend - t;
                if (accepted) break;
            }
            if (tend <= t) break;
        }
        return true;
    }

    template <class Model, class Linear>
    ResultSeries solve_fixed_step(Model& model, Linear& linear, double t0, const std::vector<double>& u0,
                                  double tend) {
        if (!state_fits_solver(u0.size(), dim)) return {};
        require_advancing_run(t0, tend, hmin, values_per_record());
        Workspace ws(dim);
        std::vector<double>& u = ws.u;
        u = u0;
        double t = t0;
        const double h = hmin;
        Recorder out = recorder();
        out.initial(u, t0);
        if (t < tend + h) out.reserve(std::floor((tend + h - t) / h + 1) + 2.0, values_per_record());
        while (t < tend + h) {
            ws.u_old = u;
            two_stages(model, linear, ws, t, h);
            t += h;
            out.record(u, t);
        }
        out.flush();
        return std::move(out.series());
    }

private:
    // Everything an attempt works on, allocated once per run: u is the
    // working state, u_old the last accepted one.
    struct Workspace {
        std::vector<double> u, u_old, F, k1, k2, k3, r;
        explicit Workspace(int d) : u(d), u_old(d), F(d), k1(d), k2(d), k3(d), r(d) {}
    };

    // The second-order solution of the augmented system (u, q) for the
    // extras, from the accepted attempt's stages: q' = g(u, t) does not feed
    // back, so W's rows for q give k_q = r_q + gh G k_u, and
    // q += h (g(u_mid, t + h/2) + gh G (k2 - k1)), G = dg/du at (u_old, t)
    // like J. F and r are free once an attempt is done.
    template <class Extras>
    void advance_extras(Extras& extras, Workspace& ws, double t, double h) const {
        const std::size_t d = static_cast<std::size_t>(dim);
        for (std::size_t i = 0; i < d; ++i) ws.r[i] = ws.u_old[i] + (h / 2) * ws.k1[i];  // as in two_stages
        for (std::size_t i = 0; i < d; ++i) ws.F[i] = ws.k2[i] - ws.k1[i];
        extras.advance(ws.r, t + h / 2, ws.u_old, t, ws.F, h, gamma * h);
    }

    std::size_t values_per_record() const { return dim > 0 ? static_cast<std::size_t>(dim) : 0; }

    // The fields name where the states go.
    Recorder recorder() const {
        // An implicit step costs about as much as its file: the file is written beside the next one.
        return store_to_file ? Recorder::to_files(writer, folder, prefix, false, true) : Recorder::in_memory();
    }

    static double squared_norm(const std::vector<double>& u) {
        double s = 0.0;
        for (double x : u) s += x * x;
        return s;
    }

    // First two stages, shared by both modes: factorizes W = I - gamma h J at
    // ws.u_old and leaves the second-order solution in ws.u, k1 and k2 in ws.
    template <class Model, class Linear>
    void two_stages(Model& model, Linear& linear, Workspace& ws, double t, double h) {
        const std::vector<double>& u_old = ws.u_old;
        std::vector<double>& u = ws.u;
        const std::size_t d = static_cast<std::size_t>(dim);
        model.rhs(u_old, t, ws.F);
        const double gh = gamma * h;
        linear.linearize(u_old, t, gh);
        linear.solve(ws.F, ws.k1);
        for (std::size_t i = 0; i < d; ++i) u[i] = u_old[i] + (h / 2) * ws.k1[i];
        model.rhs(u, t + h / 2, ws.r);
        linear.add_jacobian_times(-gh, ws.k1, ws.r);
        linear.solve(ws.r, ws.k2);
        for (std::size_t i = 0; i < d; ++i) u[i] = u_old[i] + h * ws.k2[i];
    }

    // One attempt of the adaptive mode from ws.u_old; k3 for the error estimate.
    template <class Model, class Linear>
    void stages(Model& model, Linear& linear, Workspace& ws, double t, double h) {
        two_stages(model, linear, ws, t, h);
        model.rhs(ws.u, t + h, ws.r);
        linear.add_jacobian_times(c31 * h, ws.k1, ws.r);
        linear.add_jacobian_times(c32 * h, ws.k2, ws.r);
        linear.solve(ws.r, ws.k3);
    }

    double error_estimate(const Workspace& ws, double h) const {
        if (dim < 1) return error_floor;
        double err2 = 0.0;
        for (int i = 0; i < dim; ++i) {
            const double diff = h * ws.k2[i] - (h / 6) * (ws.k1[i] + 4 * ws.k2[i] + ws.k3[i]);
            err2 += diff * diff;
        }
        return err2 == 0.0 ? error_floor : err2;
    }
};

}  // namespace meshwork::epi
