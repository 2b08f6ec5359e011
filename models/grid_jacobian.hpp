#pragma once
// The nonzero entries of the spatial model's Jacobian, each with the value
// the dense matrix holds, for the dense matrix and the structured solve alike.
#include <cstddef>
#include <iostream>
#include <vector>

#include "models/grid.hpp"

namespace meshwork::epi {

namespace detail {
// Terms of the second difference at position i of a line of n >= 4 points;
// the end points use the one-sided second-order formula instead of a
// boundary condition.
struct SecondDifference {
    int count;
    int position[4];
    double weight[4];
};

inline SecondDifference second_difference(int i, int n) {
    if (i == 0) return {4, {0, 1, 2, 3}, {2.0, -5.0, 4.0, -1.0}};
    if (i == n - 1) return {4, {n - 1, n - 2, n - 3, n - 4}, {2.0, -5.0, 4.0, -1.0}};
    return {3, {i - 1, i, i + 1, 0}, {1.0, -2.0, 1.0, 0.0}};
}
}  // namespace detail

struct GridRates {
    double a;  // diffusion coefficient / hx^2
    double beta, f_i, f_d, tau_e, tau_i;
};

// a times the Laplacian stencil, point by point: the neighbours with their
// weights and the point's own weight (the y term added before the x term).
struct GridStencil {
    GridShape grid;
    std::vector<std::size_t> start;  // neighbours of point p: start[p] ... start[p + 1]
    std::vector<std::size_t> neighbour;
    std::vector<double> weight;
    std::vector<double> own;

    GridStencil(const GridShape& g, double a) : grid(g) {
        start.push_back(0);
        for (int r = 0; r < g.ny; ++r) {
            const detail::SecondDifference along_y = detail::second_difference(r, g.ny);
            for (int j = 0; j < g.nx; ++j) {
                const detail::SecondDifference along_x = detail::second_difference(j, g.nx);
                double self = 0.0;
                for (int k = 0; k < along_y.count; ++k)
                    add(g.index(along_y.position[k], j), a * along_y.weight[k], r, j, self);
                for (int k = 0; k < along_x.count; ++k)
                    add(g.index(r, along_x.position[k]), a * along_x.weight[k], r, j, self);
                own.push_back(self);
                start.push_back(neighbour.size());
            }
        }
    }

private:
    void add(std::size_t q, double w, int r, int j, double& self) {
        if (q == grid.index(r, j)) {
            self += w;
        } else {
            neighbour.push_back(q);
            weight.push_back(w);
        }
    }
};

// emit(row, column, value) for every entry that can be nonzero, row by row
// (all S rows, then E, I, R, D); column and row are indices c * N + p.
template <class Emit>
void for_each_jacobian_entry(const GridStencil& st, const GridRates& k, const std::vector<double>& u, Emit&& emit) {
    const std::size_t N = st.grid.points();
    const std::size_t S = 0, E = N, I = 2 * N, R = 3 * N, D = 4 * N;
    auto diffusion = [&](std::size_t row, std::size_t block, std::size_t p, double sign) {
        for (std::size_t n = st.start[p]; n < st.start[p + 1]; ++n)
            emit(row, block + st.neighbour[n], sign * st.weight[n]);
    };
    for (std::size_t p = 0; p < N; ++p) {
        diffusion(S + p, S, p, 1.0);
        emit(S + p, S + p, st.own[p] - k.beta * u[E + p]);
        emit(S + p, E + p, -k.beta * u[S + p]);
    }
    for (std::size_t p = 0; p < N; ++p) {
        emit(E + p, S + p, k.beta * u[E + p]);
        diffusion(E + p, E, p, 1.0);
        emit(E + p, E + p, st.own[p] + (k.beta * u[S + p] - 1 / k.tau_e));
    }
    for (std::size_t p = 0; p < N; ++p) {
        emit(I + p, E + p, k.f_i / k.tau_e);
        emit(I + p, I + p, -1 / k.tau_i);
    }
    for (std::size_t p = 0; p < N; ++p) {
        diffusion(R + p, E, p, -1.0);
        emit(R + p, E + p, -st.own[p] + (1 - k.f_i) * k.beta / k.tau_e);
        emit(R + p, I + p, (1 - k.f_d) / k.tau_i);
    }
    for (std::size_t p = 0; p < N; ++p) emit(D + p, I + p, k.f_d / k.tau_i);
}

// Every evaluation of the Jacobian reports the range of its entries.
inline void print_jacobian_range(double smallest, double largest) {
    std::cout << "Jacobian min, max:\n" << smallest << "\n" << largest << "\n";
}

}  // namespace meshwork::epi
