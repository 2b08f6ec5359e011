#pragma once
// The implicit step of the spatial model without a dense matrix. W = I - gh J
// is block lower triangular below its S-E block: only S and E feed each
// other, and the I, R, D rows read E and I without feeding back. So the S-E
// block is factorized as a band matrix, its unknowns ordered point by point,
// and I, R, D follow by substitution.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/grid_jacobian.hpp"
#include "solvers/banded_lu.hpp"
#include "solvers/sparse_linearization.hpp"

namespace meshwork::epi {

class GridLinearization {
public:
    GridLinearization(const GridShape& grid, const GridRates& rates)
        : stencil_(grid, rates.a), rates_(rates), N_(grid.points()), position_(N_) {
        order_points();
        band_ = 2 * reach() + 1;
    }

    // Bytes a run on this grid holds, worked out before anything is allocated.
    static double bytes_needed(const GridShape& grid) {
        constexpr double per_point = 1024;  // Jacobian entries, stencil, the solver's vectors
        const std::size_t b = band(grid);
        return 8.0 * BandedLu::stored_values(2 * grid.points(), b, b) + per_point * static_cast<double>(grid.points());
    }

    void linearize(const std::vector<double>& u, double, double gh) {
        row_start_.clear();
        column_.clear();
        value_.clear();
        lu_.reset(2 * N_, band_, band_);
        double smallest = 0.0, largest = 0.0;  // the dense matrix's zeros count
        std::size_t row = 0;
        row_start_.push_back(0);
        for_each_jacobian_entry(stencil_, rates_, u, [&](std::size_t i, std::size_t c, double v) {
            for (; row < i; ++row) row_start_.push_back(column_.size());
            column_.push_back(c);
            value_.push_back(v);
            smallest = std::min(smallest, v);
            largest = std::max(largest, v);
            if (i < 2 * N_) lu_.at(unknown(i), unknown(c)) = (i == c ? 1.0 : 0.0) - gh * v;
        });
        for (; row < 5 * N_; ++row) row_start_.push_back(column_.size());
        print_jacobian_range(smallest, largest);
        lu_.factor();
        gh_ = gh;
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        work_.resize(2 * N_);
        for (std::size_t i = 0; i < 2 * N_; ++i) work_[unknown(i)] = r[i];
        lu_.solve(work_.data());
        for (std::size_t i = 0; i < 2 * N_; ++i) k[i] = work_[unknown(i)];
        // Rows I, R, D in order: each reads only earlier blocks and itself.
        for (std::size_t i = 2 * N_; i < 5 * N_; ++i) {
            double s = r[i], diagonal = 1.0;
            for (std::size_t n = row_start_[i]; n < row_start_[i + 1]; ++n) {
                const double w = -gh_ * value_[n];
                if (column_[n] == i)
                    diagonal += w;
                else
                    s -= w * k[column_[n]];
            }
            k[i] = s / diagonal;
        }
    }

    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t i = 0; i < 5 * N_; ++i) {
            double s = 0.0;
            for (std::size_t n = row_start_[i]; n < row_start_[i + 1]; ++n) s += value_[n] * x[column_[n]];
            y[i] += alpha * s;
        }
    }

private:
    GridStencil stencil_;
    GridRates rates_;
    std::size_t N_;
    std::vector<std::size_t> position_;  // band position of each grid point
    std::size_t band_ = 0;
    BandedLu lu_;
    std::vector<std::size_t> row_start_, column_;
    std::vector<double> value_, work_;
    double gh_ = 0.0;

    // Band index of S or E unknown i (i = c * N + p, c = 0 or 1).
    std::size_t unknown(std::size_t i) const { return 2 * position_[i % N_] + i / N_; }

    // Rows in the order 1, 0, 2, 3, ..., ny - 3, ny - 1, ny - 2: the
    // one-sided boundary rows reach three rows inwards, and this order keeps
    // every coupled pair of rows within two places of each other.
    void order_points() {
        const GridShape& g = stencil_.grid;
        std::vector<int> place(static_cast<std::size_t>(g.ny));
        for (int r = 0; r < g.ny; ++r) place[r] = r;
        std::swap(place[0], place[1]);
        std::swap(place[g.ny - 1], place[g.ny - 2]);
        for (int r = 0; r < g.ny; ++r)
            for (int j = 0; j < g.nx; ++j) position_[g.index(r, j)] = static_cast<std::size_t>(place[r]) * g.nx + j;
    }

    // Largest distance of two coupled points in that order.
    std::size_t reach() const {
        std::size_t d = 0;
        for (std::size_t p = 0; p < N_; ++p)
            for (std::size_t n = stencil_.start[p]; n < stencil_.start[p + 1]; ++n) {
                const std::size_t a = position_[p], b = position_[stencil_.neighbour[n]];
                d = std::max(d, a > b ? a - b : b - a);
            }
        return d;
    }

    // The bands reach() finds, worked out without a stencil: coupled rows lie
    // at most two places apart, three with four or five rows, where the
    // boundary rows reach across the whole grid; two unknowns per point.
    static std::size_t band(const GridShape& grid) {
        const std::size_t rows_apart = grid.ny <= 5 ? 3 : 2;
        return 2 * rows_apart * static_cast<std::size_t>(grid.nx) + 1;
    }
};

// The grid's Jacobian as the sparse LU reads it, entry by entry.
struct GridJacobianEntries {
    GridStencil stencil;
    GridRates rates;
    template <class Emit>
    void for_each_jacobian_entry(const std::vector<double>& u, double, Emit&& emit) const {
        meshwork::epi::for_each_jacobian_entry(stencil, rates, u, emit);
    }
    void report_jacobian_range(double smallest, double largest) const { print_jacobian_range(smallest, largest); }

    // I, R and D follow by substitution.
    std::vector<std::size_t> tail() const {
        std::vector<std::size_t> t;
        for (std::size_t i = 2 * stencil.grid.points(); i < 5 * stencil.grid.points(); ++i) t.push_back(i);
        return t;
    }
};
using GridSparseLinearization = SparseLuLinearization<const GridJacobianEntries>;

// From this many points on, the sparse LU's step beats the band's (measured:
// the band is faster up to 21 x 21 points, hx 0.05, and slower from 26 x 26,
// hx 0.04; at 101 x 101 it takes five times as long).
constexpr std::size_t grid_sparse_lu_points = 600;

inline bool grid_uses_sparse_lu(const GridShape& grid) { return grid.points() >= grid_sparse_lu_points; }

// Bytes the implicit solve chosen for this grid holds, worked out before
// anything of it is allocated. The sparse LU's factors of n = 2 N unknowns
// hold about c n log2 n values (the fill of a minimum degree ordering on a
// grid); c = 8 lies above the counts measured from hx 0.1 to 0.0025.
inline double grid_solve_bytes(const GridShape& grid) {
    if (!grid_uses_sparse_lu(grid)) return GridLinearization::bytes_needed(grid);
    const double n = 2.0 * static_cast<double>(grid.points());
    constexpr double fill_constant = 8.0;
    // A value and its row index, and room for the supernodal layout, whose
    // arrays grow by half at a time (measured: 1.9 GB peak at hx 0.0025).
    constexpr double per_value = 36.0;
    constexpr double per_point = 5 * 5 * 16 + 40 * 8;  // the Jacobian's rows, the solver's vectors, the ordering
    return per_value * fill_constant * n * std::log2(n) + per_point * static_cast<double>(grid.points());
}

}  // namespace meshwork::epi
