#pragma once
// The five SEIRD compartments on a rectangular grid: Susceptibles and Exposed
// diffuse, infection is local. The grid is derived from the spacing at every
// use, so a new spacing applies to the next call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/grid.hpp"
#include "models/grid_jacobian.hpp"
#include "models/grid_linearization.hpp"
#include "models/output_pde_writer.hpp"
#include "models/rk4.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/linear_implicit_solver23.hpp"
#include "solvers/step_settings.hpp"
#include "solvers/memory_limit.hpp"
#include "solvers/recorder.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

namespace seird {
enum class Geometry { Rectangular = 0 };
}  // namespace seird

namespace detail {
// Discrete Laplacian of one block X at (r, j): second difference along y,
// then along x.
inline double laplacian(const GridShape& g, const double* X, int r, int j) {
    double sum = 0.0;
    const SecondDifference along_y = second_difference(r, g.ny);
    for (int k = 0; k < along_y.count; ++k) sum += along_y.weight[k] * X[g.index(along_y.position[k], j)];
    const SecondDifference along_x = second_difference(j, g.nx);
    for (int k = 0; k < along_x.count; ++k) sum += along_x.weight[k] * X[g.index(r, along_x.position[k])];
    return sum;
}
}  // namespace detail

template <class State, seird::Geometry Shape>
class SEIRD_PDE : public StepSetters<SEIRD_PDE<State, Shape>> {
    static_assert(Shape == seird::Geometry::Rectangular, "only the rectangular grid is provided");

public:
    double contact_rate;
    double infected_duration;
    double infected_fraction;
    double fatality_fraction;
    double exposed_duration;
    double domain_length_x = 1.0;
    double domain_length_y = 1.0;
    double diffusion_coefficient;
    std::int64_t compartment_count = 5;
    double step_size_spatial = 0.25;
    double minimum_stepsize = 0.01;
    double linear_implicit_tol = 1e-9;
    double linear_implicit_maximum_stepsize = 0.1;
    std::string output_folder;
    std::string output_prefix;
    bool store_to_file = true;
    std::vector<std::string> compartment_names{"Susceptibles", "Exposed", "Infected", "Recovered", "Deaths"};

    // Note the order: the Infected duration comes before the Exposed one.
    SEIRD_PDE(double beta, double f_i, double f_d, double tau_i, double tau_e, double dc)
        : contact_rate(beta), infected_duration(tau_i), infected_fraction(f_i), fatality_fraction(f_d),
          exposed_duration(tau_e), diffusion_coefficient(dc) {}

    State system(const State& u, double /*t*/) const {
        const GridShape grid = checked_grid();
        require_state(u, grid);
        State f(u.size());
        eval_system(grid, u, f);
        return f;
    }

    // Prints the range of the entries, as every Jacobian evaluation does.
    // Refuses grids whose dense matrix would not be a list one can hold.
    State jacobian(const State& u, double /*t*/) const {
        const GridShape grid = checked_grid();
        require_state(u, grid);
        require_dense_size(grid);
        State J;
        eval_jacobian(grid, u, J);
        std::cout.flush();
        return J;
    }

    void change_step_size_spatial(double value) { step_size_spatial = value; }

    void set_store_to_file(bool store, std::string folder, std::string prefix) {
        store_to_file = store;
        output_folder = std::move(folder);
        output_prefix = std::move(prefix);
    }

    // Explicit RK4 with the fixed step minimum_stepsize; states are returned,
    // or written to files (and both lists left empty) when store_to_file.
    ResultSeries run(double t0, State u0, double tend) const {
        const GridShape grid = checked_grid();
        require_advancing_run(t0, tend, minimum_stepsize, state_length(grid));
        if (store_to_file) require_output_directory(output_folder, output_prefix);
        if (!state_fits_solver(u0.size(), static_cast<int>(state_length(grid)))) return {};
        Writer writer = make_writer();
        Recorder out = store_to_file ? Recorder::to_files(&writer, output_folder, output_prefix, true)
                                     : Recorder::in_memory();
        out.initial(u0, t0);
        out.flush();  // file 0 before the grid mapping, as the first file's failure names it
        if (store_to_file) writer.write_grid_mapping(output_folder, output_prefix + ".txt");
        rk4_integrate(
            u0, t0, tend, minimum_stepsize, [&](const State& y, double, State& f) { eval_system(grid, y, f); },
            [&](const State& y, double t) { out.record(y, t); });
        out.flush();
        std::cout.flush();
        if (store_to_file) return {};  // the states are in the files
        return std::move(out.series());
    }

    // Fixed-step linearly implicit run; the states always go to files, the
    // result holds only t0 and u0 (or nothing when u0 does not fit the grid).
    ResultSeries run_linear_implicit(double t0, State u0, double tend) const {
        return run_linear_implicit_using(LinearSolve::Fitted, t0, std::move(u0), tend);
    }

    // The same run on the structured solve or on the dense QR of W.
    ResultSeries run_linear_implicit_using(LinearSolve how, double t0, State u0, double tend) const {
        const GridShape grid = checked_grid();
        require_advancing_run(t0, tend, minimum_stepsize, state_length(grid));
        require_output_directory(output_folder, output_prefix);
        if (how == LinearSolve::Fitted)
            require_memory(grid_solve_bytes(grid),
                           "the implicit solve on the " + std::to_string(grid.nx) + " x " + std::to_string(grid.ny) +
                               " grid");
        std::cout << "hx = " << fixed_six(step_size_spatial) << "\n";
        LinearImplicitSolver23 solver =
            configured_solver(static_cast<int>(state_length(grid)), step_settings_of(*this));
        // The established console line, spelling included: output is compared against it.
        std::cout << "Staring linear implicit solver\n";
        Writer writer = make_writer();
        solver.store_to_file = true;
        solver.folder = output_folder;
        solver.prefix = output_prefix;
        solver.writer = &writer;
        writer.write_grid_mapping(output_folder, output_prefix + ".txt");
        ResultSeries result = fixed_steps(how, solver, grid, t0, u0, tend);
        std::cout << "Ended linear implicit solver\n" << std::get<1>(result).size();
        std::cout.flush();
        return result;
    }

    // The implicit steps of run_linear_implicit_using, returned instead of
    // written to files; on the sparse LU, *factorizations counts how often it
    // factorized.
    ResultSeries implicit_series(LinearSolve how, double t0, const State& u0, double tend,
                                 std::size_t* factorizations = nullptr) const {
        const GridShape grid = checked_grid();
        LinearImplicitSolver23 solver =
            configured_solver(static_cast<int>(state_length(grid)), step_settings_of(*this));
        return fixed_steps(how, solver, grid, t0, u0, tend, factorizations);
    }

private:
    using Writer = OutputPDEWriter<State, double>;

    ResultSeries fixed_steps(LinearSolve how, LinearImplicitSolver23& solver, const GridShape& grid, double t0,
                             const State& u0, double tend, std::size_t* factorizations = nullptr) const {
        Problem problem{*this, grid};
        if (how == LinearSolve::DenseQr) return solver.solve_fixed_step(problem, t0, u0, tend);
        if (how == LinearSolve::Fitted ? grid_uses_sparse_lu(grid) : how == LinearSolve::Sparse) {
            const GridJacobianEntries entries{GridStencil(grid, rates().a), rates()};
            GridSparseLinearization linear(entries, state_length(grid), entries.tail());
            linear.refine_on_earlier_factors(true);  // one step's W is close to the last one's
            ResultSeries result = solver.solve_fixed_step(problem, linear, t0, u0, tend);
            if (factorizations) *factorizations = linear.factorizations();
            return result;
        }
        GridLinearization linear(grid, rates());
        return solver.solve_fixed_step(problem, linear, t0, u0, tend);
    }

    // What the integrator sees: the equations on the grid fixed for the run.
    struct Problem {
        const SEIRD_PDE& model;
        GridShape grid;
        void rhs(const State& u, double, State& f) const { model.eval_system(grid, u, f); }
        void jac(const State& u, double, State& J) const { model.eval_jacobian(grid, u, J); }
    };

    GridShape checked_grid() const {
        return grid_shape(domain_length_x, domain_length_y, step_size_spatial, static_cast<int>(compartment_count));
    }

    std::size_t state_length(const GridShape& grid) const {
        return static_cast<std::size_t>(compartment_count) * grid.points();
    }

    void require_state(const State& u, const GridShape& grid) const {
        require_length(u, state_length(grid),
                       "u (5 compartments on the " + std::to_string(grid.nx) + " x " + std::to_string(grid.ny) +
                           " grid)");
    }

    Writer make_writer() const {
        return Writer(static_cast<int>(compartment_count), domain_length_x, domain_length_y, step_size_spatial,
                      compartment_names);
    }

    // f := right-hand side at u (both 5N values for this grid).
    void eval_system(const GridShape& grid, const State& u, State& f) const {
        const std::size_t N = grid.points();
        f.resize(5 * N);
        const double a = diffusion_coefficient / (step_size_spatial * step_size_spatial);
        const double beta = contact_rate, f_i = infected_fraction, f_d = fatality_fraction;
        const double tau_e = exposed_duration, tau_i = infected_duration;
        const double* S = u.data();
        const double* E = S + N;
        const double* I = E + N;
        for (int r = 0; r < grid.ny; ++r) {
            for (int j = 0; j < grid.nx; ++j) {
                const std::size_t p = grid.index(r, j);
                const double lap_s = detail::laplacian(grid, S, r, j);
                const double lap_e = detail::laplacian(grid, E, r, j);
                f[p] = a * lap_s - beta * S[p] * E[p];
                f[N + p] = beta * S[p] * E[p] + a * lap_e - E[p] / tau_e;
                f[2 * N + p] = f_i * E[p] / tau_e - I[p] / tau_i;
                f[3 * N + p] = (1 - f_i) * beta * E[p] / tau_e + (1 - f_d) * I[p] / tau_i - a * lap_e;
                f[4 * N + p] = f_d * I[p] / tau_i;
            }
        }
    }

    GridRates rates() const {
        return {diffusion_coefficient / (step_size_spatial * step_size_spatial), contact_rate, infected_fraction,
                fatality_fraction, exposed_duration, infected_duration};
    }

    // A list of (5N)^2 floats past this many entries is refused.
    static constexpr unsigned long long max_dense_entries = 100000000;

    void require_dense_size(const GridShape& grid) const {
        const unsigned long long d = state_length(grid), entries = d * d;  // d < 2^31: no overflow
        if (entries > max_dense_entries)
            throw std::invalid_argument("jacobian on the " + std::to_string(grid.nx) + " x " + std::to_string(grid.ny) +
                                        " grid would hold " + std::to_string(entries) + " values ((5 N)^2 for N = " +
                                        std::to_string(grid.points()) + " points), more than the " +
                                        std::to_string(max_dense_entries) + " a dense list may hold");
    }

    // J := dense (5N)^2 Jacobian at u, then its range printed. The nonzeros
    // are a few per row, so the cost is that of zeroing.
    void eval_jacobian(const GridShape& grid, const State& u, State& J) const {
        const std::size_t dim = state_length(grid);
        J.assign(dim * dim, 0.0);
        for_each_jacobian_entry(GridStencil(grid, rates().a), rates(), u,
                                [&](std::size_t i, std::size_t c, double v) { J[i * dim + c] = v; });
        const auto range = std::minmax_element(J.begin(), J.end());
        print_jacobian_range(*range.first, *range.second);
    }
};

}  // namespace meshwork::epi
