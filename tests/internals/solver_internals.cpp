// The integrator on a linear test model u' = A u, with a recording writer
// and an optional accepted-step hook, so that tests can see the file output,
// the hook calls and the number of right-hand side evaluations.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "models/seird.hpp"
#include "models/seird_ck.hpp"
#include "models/seird_pde.hpp"
#include "models/seird_vara.hpp"
#include "solvers/banded_lu.hpp"
#include "solvers/gcr_solver.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/sparse_lu.hpp"

namespace py = pybind11;
namespace me = meshwork::epi;

namespace {
using Vec = std::vector<double>;

struct LinearModel {
    Vec A;
    std::size_t n;
    long rhs_calls = 0;
    long fail_at_rhs = -1;  // this call throws, as a step that fails mid-run

    void rhs(const Vec& u, double, Vec& f) {
        if (rhs_calls++ == fail_at_rhs) throw std::runtime_error("step failed");
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < n; ++j) s += A[i * n + j] * u[j];
            f[i] = s;
        }
    }
    void jac(const Vec&, double, Vec& J) const { J.assign(A.begin(), A.end()); }
};

struct HookedLinearModel : LinearModel {
    std::vector<std::tuple<Vec, double, double>> accepted;
    void on_accepted_step(const Vec& u, double t, double h) { accepted.emplace_back(u, t, h); }
};

// Optionally refuses its file number fail_at, and takes `pause` per file so
// that a run's next step overlaps it.
class RecordingWriter final : public me::OutputWriter<Vec, double> {
public:
    std::vector<std::tuple<std::string, std::string, Vec, double>> writes;
    long fail_at = -1;
    std::chrono::milliseconds pause{0};
    void write(const std::string& folder, const std::string& file_name, const Vec& state, double t) override {
        std::this_thread::sleep_for(pause);
        if (static_cast<long>(writes.size()) == fail_at) throw std::runtime_error("cannot write " + file_name);
        writes.emplace_back(folder, file_name, state, t);
    }
};

struct Settings {
    double hmin, hmax, tol;
    bool store_to_file, with_writer, with_hook;
    std::string folder, prefix;
};

template <class Model>
py::dict run(me::LinearImplicitSolver23& solver, Model& model, bool fixed, double t0, const Vec& u0, double tend) {
    const auto [times, states] = fixed ? solver.solve_fixed_step(model, t0, u0, tend) : solver.solve(model, t0, u0, tend);
    py::dict out;
    out["times"] = times;
    out["states"] = states;
    out["rhs_calls"] = model.rhs_calls;
    return out;
}

// mode "adaptive" or "fixed"; settings as keyword-free tuple for brevity.
py::dict solve_linear(const std::string& mode, int dim, const Vec& A, double t0, const Vec& u0, double tend,
                      double hmin, double hmax, double tol, bool store_to_file, bool with_writer, bool with_hook,
                      const std::string& folder, const std::string& prefix, long fail_file, long fail_rhs,
                      int pause_ms) {
    if (mode != "adaptive" && mode != "fixed") throw std::invalid_argument("mode must be adaptive or fixed");
    if (dim < 0 || A.size() != static_cast<std::size_t>(dim) * dim)
        throw std::invalid_argument("A must hold dim * dim values");
    me::LinearImplicitSolver23 solver(dim);
    solver.hmin = hmin;
    solver.hmax = hmax;
    solver.tol = tol;
    RecordingWriter writer;
    writer.fail_at = fail_file;
    writer.pause = std::chrono::milliseconds(pause_ms);
    solver.store_to_file = store_to_file;
    if (with_writer) solver.writer = &writer;
    solver.folder = folder;
    solver.prefix = prefix;
    const bool fixed = mode == "fixed";
    const auto n = static_cast<std::size_t>(dim);
    py::dict out;
    py::list hook;
    // A failure comes back beside the writes that were made.
    try {
        if (with_hook) {
            HookedLinearModel model{{A, n, 0, fail_rhs}, {}};
            out = run(solver, model, fixed, t0, u0, tend);
            for (const auto& call : model.accepted) hook.append(py::cast(call));
        } else {
            LinearModel model{A, n, 0, fail_rhs};
            out = run(solver, model, fixed, t0, u0, tend);
        }
    } catch (const std::runtime_error& e) {
        out["error"] = std::string(e.what());
    }
    out["hook"] = hook;
    py::list writes;
    for (const auto& w : writer.writes) writes.append(py::cast(w));
    out["writes"] = writes;
    return out;
}

py::dict solver_defaults(int dim) {
    const me::LinearImplicitSolver23 s(dim);
    py::dict d;
    d["dim"] = s.dim;
    d["hmin"] = s.hmin;
    d["hmax"] = s.hmax;
    d["tol"] = s.tol;
    d["order"] = s.order;
    d["store_to_file"] = s.store_to_file;
    d["has_writer"] = s.writer != nullptr;
    d["folder"] = s.folder;
    d["prefix"] = s.prefix;
    d["gamma"] = me::LinearImplicitSolver23::gamma;
    d["c31"] = me::LinearImplicitSolver23::c31;
    d["c32"] = me::LinearImplicitSolver23::c32;
    return d;
}

using Grid = me::SEIRD_PDE<Vec, me::seird::Geometry::Rectangular>;
using Regions = me::SEIRD_CK<Vec>;

// settings: hmin, hmax, tol, through the model's setters.
template <class Model>
void apply_step_settings(Model& model, const Vec& settings) {
    if (settings.size() != 3) throw std::invalid_argument("settings must hold hmin, hmax, tol");
    model.change_minimum_stepsize(settings[0]);
    model.change_linear_implicit_maximum_stepsize(settings[1]);
    model.change_linear_implicit_tol(settings[2]);
}

me::LinearSolve linear_solve(const std::string& how) {
    if (how == "fitted") return me::LinearSolve::Fitted;
    if (how == "dense_qr") return me::LinearSolve::DenseQr;
    if (how == "structured") return me::LinearSolve::Structured;
    if (how == "sparse") return me::LinearSolve::Sparse;
    if (how == "dense_jacobian") return me::LinearSolve::DenseJacobianLu;
    throw std::invalid_argument("how must be fitted, dense_qr, structured, sparse or dense_jacobian");
}

// A model whose Jacobian is a given matrix, for the factorizations alone.
struct FixedJacobian {
    Vec J;
    void jac(const Vec&, double, Vec& out) const { out = J; }
};

// k := (I - gh J)^-1 r by the dense LU with the given tail; also returns how
// many unknowns the LU covered.
py::tuple dense_lu_solve(const Vec& J, int dim, double gh, const std::vector<std::size_t>& tail, const Vec& r) {
    if (dim < 0 || J.size() != static_cast<std::size_t>(dim) * dim || r.size() != static_cast<std::size_t>(dim))
        throw std::invalid_argument("J must hold dim * dim values and r dim");
    FixedJacobian model{J};
    me::DenseLuLinearization<FixedJacobian> lu(model, dim, tail);
    lu.linearize(r, 0.0, gh);
    Vec k(r.size());
    lu.solve(r, k);
    return py::make_tuple(k, lu.factorized_unknowns());
}

// x := A^-1 b by the fixed-size LU of a 5 x 5 A.
Vec fixed_lu_solve(const Vec& A, const Vec& b) {
    if (A.size() != 25 || b.size() != 5) throw std::invalid_argument("A must hold 25 values and b 5");
    me::FixedLu<5> lu;
    me::FixedLu<5>::Matrix a;
    std::copy(A.begin(), A.end(), a.begin());
    lu.factor(a);
    std::array<double, 5> x;
    std::copy(b.begin(), b.end(), x.begin());
    lu.solve(x);
    return Vec(x.begin(), x.end());
}

// x := A^-1 b by the band LU, A given dense (n x n) with entries outside the
// bands ignored; also returns the rows whose overflow was needed.
py::tuple band_lu_solve(const Vec& A, std::size_t n, std::size_t kl, std::size_t ku, Vec b) {
    if (A.size() != n * n || b.size() != n) throw std::invalid_argument("A must hold n * n values and b n");
    me::BandedLu lu;
    lu.reset(n, kl, ku);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = i > kl ? i - kl : 0; c < n && c <= i + ku; ++c) lu.at(i, c) = A[i * n + c];
    lu.factor();
    lu.solve(b.data());
    return py::make_tuple(b, lu.widened_rows());
}

// The sparse LU of the nonzeros of a dense n x n row-major matrix.
void factor_nonzeros(me::SparseLu& lu, const Vec& A, std::size_t n) {
    if (A.size() != n * n) throw std::invalid_argument("the matrix must hold n * n values");
    std::vector<me::SparseLu::Entry> entries;
    Vec values;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (A[i * n + j] != 0.0) {
                entries.emplace_back(i, j);
                values.push_back(A[i * n + j]);
            }
    lu.analyze(n, entries);
    lu.clear_values();
    for (std::size_t e = 0; e < entries.size(); ++e) lu.add(lu.slot(e), values[e]);
    lu.factor();
}
}  // namespace

void register_solver_internals(py::module_& m) {
    m.def("dense_lu_solve", &dense_lu_solve);
    m.def("band_lu_solve", &band_lu_solve);
    m.def("fixed_lu_solve", &fixed_lu_solve);
    m.def("solve_linear", &solve_linear);
    m.def("solver_defaults", &solver_defaults);
    // The models' implicit runs on a chosen factorization, to compare the
    // structured solves against the dense QR. The models are built here from
    // their constructor arguments and step settings.
    m.def("run_grid_implicit", [](const std::string& how, const Vec& p, double hx, double dt, double t0, const Vec& u0,
                                  double tend) {
        if (p.size() != 6) throw std::invalid_argument("p must hold the six constructor values");
        Grid model(p[0], p[1], p[2], p[3], p[4], p[5]);
        model.change_step_size_spatial(hx);
        model.change_minimum_stepsize(dt);
        return model.implicit_series(linear_solve(how), t0, u0, tend);
    });
    // The same on the sparse LU, with how many times it factorized.
    m.def("run_grid_sparse", [](const Vec& p, double hx, double dt, double t0, const Vec& u0, double tend) {
        if (p.size() != 6) throw std::invalid_argument("p must hold the six constructor values");
        Grid model(p[0], p[1], p[2], p[3], p[4], p[5]);
        model.change_step_size_spatial(hx);
        model.change_minimum_stepsize(dt);
        std::size_t factorizations = 0;
        me::ResultSeries result = model.implicit_series(me::LinearSolve::Sparse, t0, u0, tend, &factorizations);
        return py::make_tuple(std::get<0>(result), std::get<1>(result), factorizations);
    });
    m.def("grid_solver", [](double hx) {
        return me::grid_uses_sparse_lu(me::grid_shape(1.0, 1.0, hx)) ? "sparse" : "banded";
    });
    m.def("run_regions_implicit",
          [](const std::string& how, int n, const std::vector<Vec>& lists, const Vec& settings, double t0, const Vec& u0,
             double tend) {
              if (lists.size() != 11) throw std::invalid_argument("lists must hold the eleven lists");
              Regions model(n, lists[0], lists[1], lists[2], lists[3], lists[4], lists[5], lists[6], lists[7],
                            lists[8], lists[9], lists[10]);
              apply_step_settings(model, settings);
              auto result = model.run_linear_implicit_using(linear_solve(how), t0, u0, tend);
              return py::make_tuple(result, model.cumulated_exposed, model.cumulated_infected);
          });
    // args: beta, f_i, f_d, tau_e, tau_i.
    m.def("run_seird_implicit",
          [](const std::string& how, const Vec& args, const Vec& settings, double t0, const Vec& u0, double tend) {
              if (args.size() != 5) throw std::invalid_argument("args must hold the five constructor values");
              me::SEIRD<Vec> model(args[0], args[1], args[2], args[3], args[4]);
              apply_step_settings(model, settings);
              return model.run_linear_implicit_using(linear_solve(how), t0, u0, tend);
          });
    // args: f_i, f_d, tau_e, tau_i after the rate schedule.
    m.def("run_vara_implicit", [](const std::string& how, const Vec& rates, const Vec& rate_times, const Vec& args,
                                  const Vec& settings, double t0, const Vec& u0, double tend) {
        if (args.size() != 4) throw std::invalid_argument("args must hold f_i, f_d, tau_e, tau_i");
        me::SEIRD_VARA<Vec> model(rates, rate_times, args[0], args[1], args[2], args[3]);
        apply_step_settings(model, settings);
        auto result = model.run_linear_implicit_using(linear_solve(how), t0, u0, tend);
        return py::make_tuple(result, model.cumulated_exposed, model.cumulated_infected);
    });
    // The sparse LU's solves: A^-1 b for each b, on one factorization.
    // With rounded, on the factors rounded to float (the preconditioning solve).
    m.def("sparse_lu_solve", [](const Vec& A, std::size_t n, std::vector<Vec> rhs, bool rounded) {
        me::SparseLu lu;
        factor_nonzeros(lu, A, n);
        for (Vec& b : rhs) {
            if (b.size() != n) throw std::invalid_argument("b must hold n values");
            if (rounded)
                lu.solve_rounded(b.data());
            else
                lu.solve(b.data());
        }
        return std::make_tuple(rhs, lu.factor_nonzeros());
    });
    // GCR on A preconditioned by the sparse LU of M (rounded, as the steps do), the right-hand sides in
    // turn on the same A: each solution (empty where it gave up) and the
    // preconditioner's solves it took.
    m.def("gcr_solve", [](const Vec& A, const Vec& M, std::size_t n, const std::vector<Vec>& rhs, double tolerance,
                          int max_directions) {
        if (A.size() != n * n) throw std::invalid_argument("the matrix must hold n * n values");
        me::SparseLu lu;
        factor_nonzeros(lu, M, n);
        me::GcrSolver gcr;
        gcr.reset(n);
        const auto apply = [&](const double* x, double* y) {
            for (std::size_t i = 0; i < n; ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < n; ++j) s += A[i * n + j] * x[j];
                y[i] = s;
            }
        };
        const auto precondition = [&](double* v) { lu.solve_rounded(v); };
        std::vector<std::tuple<Vec, std::size_t>> out;
        for (const Vec& b : rhs) {
            if (b.size() != n) throw std::invalid_argument("b must hold n values");
            Vec x(n);
            const std::size_t before = gcr.preconditioner_solves();
            if (!gcr.solve(b.data(), x.data(), apply, precondition, {tolerance, max_directions})) x.clear();
            out.emplace_back(x, gcr.preconditioner_solves() - before);
        }
        return out;
    });
}
