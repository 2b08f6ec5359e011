#pragma once
// Sparse LU of a matrix whose pattern stays fixed over a run (the W = I - gh J
// of every implicit step): the ordering and the symbolic analysis are done
// once, each step only refactorizes. The ordering is approximate minimum
// degree on the symmetrized pattern, applied to rows and columns alike, and
// pivoting prefers the diagonal (threshold 0.01): the matrices of the implicit
// steps are nearly diagonally dominant, and this keeps the fill near that of
// a symmetric factorization, about half of what a column ordering with strict
// partial pivoting gives on the grids. The factorization is Eigen's supernodal
// LU, its dense blocks through the BLAS routines of solvers/sparse_lu_blas.cpp
// (the machine's widest vectors); the solves are the project's own on the same
// factors (supernodal_solve: contiguous runs instead of Eigen's scattered U
// updates), since a run solves many times on each factorization. The memory
// estimate counts the symmetric factor's nonzeros exactly, before anything of
// the factorization is allocated.
#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "solvers/supernodal_solve.hpp"

namespace meshwork::epi {

class SparseLu {
public:
    using Entry = std::pair<std::size_t, std::size_t>;  // (row, column)

    // The pattern of an n x n matrix as entries in any order (duplicates and
    // a missing diagonal allowed). Fixes the ordering; slot(e) then names
    // where the value of entries[e] goes.
    void analyze(std::size_t n, const std::vector<Entry>& entries) {
        n_ = n;
        order(entries);
        build_pattern(entries);
        lu_.setPivotThreshold(pivot_threshold);
        lu_.analyzePattern(B_);
        x_.assign(n, 0.0);
        scratch_.assign(n, 0.0);
    }

    std::size_t slot(std::size_t entry) const { return slot_[entry]; }
    std::size_t size() const { return n_; }

    // Every value zero, then added to by slot (duplicates add up).
    void clear_values() { std::fill(B_.valuePtr(), B_.valuePtr() + B_.nonZeros(), 0.0); }
    void add(std::size_t slot, double value) { B_.valuePtr()[slot] += value; }

    // Factorizes the values given. A singular matrix is not refused here: its
    // solves give infinities and NaNs, as a dense factorization's would. So
    // do those of a matrix with a value that is not finite, which is not
    // factorized at all: pivoting on NaNs fills the factors without bound.
    void factor() {
        const double* v = B_.valuePtr();
        factored_ = std::all_of(v, v + B_.nonZeros(), [](double x) { return std::isfinite(x); });
        if (!factored_) return;
        lu_.factorize(B_);
        factored_ = lu_.info() == Eigen::Success;
        if (factored_) view_factors();
    }

    // b := A^-1 b, on the factors as supernodal_solve reads them.
    void solve(double* b) { solve_on(factors_, b); }

    // b := about A^-1 b, on the factors rounded to float: half the memory
    // traffic of solve(). For preconditioning, where their relative error
    // of ~1e-7 is far below that of factors of an earlier matrix.
    void solve_rounded(double* b) {
        if (factored_ && rounded_.l_values == nullptr) round_factors();
        solve_on(rounded_, b);
    }

    std::size_t factor_nonzeros() const { return static_cast<std::size_t>(lu_.nnzL() + lu_.nnzU()); }

    // Whether the last factor() succeeded; values added since then do not
    // change the factors that solve() uses.
    bool factored() const { return factored_; }

    // Bytes the factorization of this pattern is expected to hold: L and U
    // as large as the symmetric factor, each value with its row index and
    // its rounded copy, the supernodal bookkeeping and the pattern itself. Counting stops once the
    // count passes `cap_bytes` (the answer is then above it).
    static double bytes_needed(std::size_t n, const std::vector<Entry>& entries, double cap_bytes) {
        SparseLu probe;
        probe.n_ = n;
        probe.order(entries);
        const double per_value = 2.0 * (8.0 + 4.0 + 4.0) * overhead;
        const double fixed = static_cast<double>(entries.size()) * 40.0 + static_cast<double>(n) * 200.0;
        const double cap_values = cap_bytes > fixed ? (cap_bytes - fixed) / per_value : 0.0;
        return fixed + per_value * probe.symmetric_factor_count(entries, cap_values);
    }

private:
    static constexpr double pivot_threshold = 0.01;
    static constexpr double overhead = 1.5;  // measured factor nonzeros over the symmetric count, with room
    std::size_t n_ = 0;
    std::vector<std::size_t> position_;  // position of unknown i in the ordering
    std::vector<std::size_t> slot_;
    Eigen::SparseMatrix<double> B_;      // the matrix in the ordering, column-compressed
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::NaturalOrdering<int>> lu_;
    bool factored_ = false;
    // The solve's view of the factors: where each unknown goes into the
    // factorization's order (rows pivoted) and where it comes out (columns),
    // and U's entries outside the supernodes as runs of consecutive rows.
    SupernodalFactors<double> factors_;
    SupernodalFactors<float> rounded_;  // made at the first solve_rounded of each factorization
    std::vector<float> rounded_l_, rounded_u_;
    std::vector<std::size_t> into_, out_of_, run_start_, run_value_;
    std::vector<int> run_row_, run_length_;
    std::vector<double> x_, scratch_;

    void view_factors() {
        const auto& L = lu_.matrixL().m_mapL;
        const auto& U = lu_.matrixU().m_mapU;
        const auto& rows = lu_.rowsPermutation().indices();
        const auto& columns = lu_.colsPermutation().indices();
        into_.resize(n_);
        out_of_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            into_[i] = static_cast<std::size_t>(rows[static_cast<Eigen::Index>(position_[i])]);
            out_of_[i] = static_cast<std::size_t>(columns[static_cast<Eigen::Index>(position_[i])]);
        }
        const int* start = U.outerIndexPtr();
        const int* row = U.innerIndexPtr();
        run_start_.assign(n_ + 1, 0);
        run_row_.clear();
        run_length_.clear();
        run_value_.clear();
        for (std::size_t j = 0; j < n_; ++j) {
            for (int p = start[j]; p < start[j + 1]; ++p) {
                if (p > start[j] && row[p] == row[p - 1] + 1) {
                    ++run_length_.back();
                    continue;
                }
                run_row_.push_back(row[p]);
                run_length_.push_back(1);
                run_value_.push_back(static_cast<std::size_t>(p));
            }
            run_start_[j + 1] = run_row_.size();
        }
        factors_.supernodes = static_cast<std::ptrdiff_t>(L.nsuper() + 1);
        factors_.sup_to_col = L.supToCol();
        factors_.col_ptr = L.colIndexPtr();
        factors_.row_ptr = L.rowIndexPtr();
        factors_.row_index = L.rowIndex();
        factors_.l_values = L.valuePtr();
        factors_.run_start = run_start_.data();
        factors_.run_row = run_row_.data();
        factors_.run_length = run_length_.data();
        factors_.run_value = run_value_.data();
        factors_.u_values = U.valuePtr();
        rounded_ = SupernodalFactors<float>{};
    }

    template <class Value>
    void solve_on(const SupernodalFactors<Value>& factors, double* b) {
        if (!factored_) {
            std::fill(b, b + n_, std::numeric_limits<double>::quiet_NaN());
            return;
        }
        for (std::size_t i = 0; i < n_; ++i) x_[into_[i]] = b[i];
        supernodal_solve(factors, x_.data(), scratch_.data());
        for (std::size_t i = 0; i < n_; ++i) b[i] = x_[out_of_[i]];
    }

    void round_factors() {
        const std::size_t l_count = static_cast<std::size_t>(factors_.col_ptr[n_]);
        const std::size_t u_count = static_cast<std::size_t>(lu_.matrixU().m_mapU.outerIndexPtr()[n_]);
        // Only the rows each supernode's row index lists: the factorization
        // pads the blocks' strides and leaves the padding unset.
        rounded_l_.assign(l_count, 0.0f);
        for (std::ptrdiff_t k = 0; k < factors_.supernodes; ++k) {
            const int first = factors_.sup_to_col[k];
            const int rows = factors_.row_ptr[first + 1] - factors_.row_ptr[first];
            for (int j = first; j < factors_.sup_to_col[k + 1]; ++j)
                std::copy(factors_.l_values + factors_.col_ptr[j], factors_.l_values + factors_.col_ptr[j] + rows,
                          rounded_l_.begin() + factors_.col_ptr[j]);
        }
        rounded_u_.assign(factors_.u_values, factors_.u_values + u_count);
        rounded_ = SupernodalFactors<float>{factors_.supernodes, factors_.sup_to_col, factors_.col_ptr, factors_.row_ptr,
                                            factors_.row_index,  rounded_l_.data(),   factors_.run_start,
                                            factors_.run_row,    factors_.run_length, factors_.run_value,
                                            rounded_u_.data()};
    }

    // Minimum degree on the pattern of A + A^T.
    void order(const std::vector<Entry>& entries) {
        std::vector<Eigen::Triplet<double, int>> t;
        t.reserve(2 * entries.size() + n_);
        for (const Entry& e : entries) {
            t.emplace_back(static_cast<int>(e.first), static_cast<int>(e.second), 1.0);
            t.emplace_back(static_cast<int>(e.second), static_cast<int>(e.first), 1.0);
        }
        for (std::size_t i = 0; i < n_; ++i) t.emplace_back(static_cast<int>(i), static_cast<int>(i), 1.0);
        Eigen::SparseMatrix<double, Eigen::ColMajor, int> sym(static_cast<int>(n_), static_cast<int>(n_));
        sym.setFromTriplets(t.begin(), t.end());
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> p;
        Eigen::AMDOrdering<int>()(sym, p);
        // p maps a position of the ordering to its unknown.
        position_.assign(n_, 0);
        for (std::size_t k = 0; k < n_; ++k) position_[static_cast<std::size_t>(p.indices()[k])] = k;
    }

    void build_pattern(const std::vector<Entry>& entries) {
        std::vector<Eigen::Triplet<double, int>> t;
        t.reserve(entries.size() + n_);
        for (const Entry& e : entries)
            t.emplace_back(static_cast<int>(position_[e.first]), static_cast<int>(position_[e.second]), 0.0);
        for (std::size_t i = 0; i < n_; ++i)
            t.emplace_back(static_cast<int>(position_[i]), static_cast<int>(position_[i]), 0.0);
        B_.resize(static_cast<Eigen::Index>(n_), static_cast<Eigen::Index>(n_));
        B_.setFromTriplets(t.begin(), t.end());
        B_.makeCompressed();
        slot_.resize(entries.size());
        const int* start = B_.outerIndexPtr();
        const int* row = B_.innerIndexPtr();
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const int r = static_cast<int>(position_[entries[e].first]);
            const int c = static_cast<int>(position_[entries[e].second]);
            slot_[e] = static_cast<std::size_t>(std::lower_bound(row + start[c], row + start[c + 1], r) - row);
        }
    }

    // Nonzeros of the Cholesky factor of the symmetrized pattern in the
    // ordering (diagonal included), by row subtrees of the elimination tree;
    // stops past cap.
    double symmetric_factor_count(const std::vector<Entry>& entries, double cap) const {
        // Lower part of each row of the ordered symmetric pattern.
        std::vector<std::size_t> start(n_ + 1, 0);
        for (const Entry& e : entries) {
            const std::size_t a = position_[e.first], b = position_[e.second];
            if (a != b) ++start[std::max(a, b) + 1];
        }
        for (std::size_t i = 0; i < n_; ++i) start[i + 1] += start[i];
        std::vector<std::size_t> column(start[n_]), fill = start;
        for (const Entry& e : entries) {
            const std::size_t a = position_[e.first], b = position_[e.second];
            if (a != b) column[fill[std::max(a, b)]++] = std::min(a, b);
        }
        const std::size_t none = n_;
        std::vector<std::size_t> parent(n_, none), ancestor(n_, none), mark(n_, none);
        double count = static_cast<double>(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            mark[i] = i;
            for (std::size_t p = start[i]; p < start[i + 1]; ++p) {
                // The elimination tree by path compression...
                for (std::size_t k = column[p]; k != none && k < i;) {
                    const std::size_t next = ancestor[k];
                    ancestor[k] = i;
                    if (next == none) {
                        parent[k] = i;
                        break;
                    }
                    k = next;
                }
                // ...and row i of the factor: the path from column[p] up to i.
                for (std::size_t k = column[p]; k != none && mark[k] != i; k = parent[k]) {
                    mark[k] = i;
                    count += 1.0;
                }
            }
            if (count > cap) return count;
        }
        return count;
    }
};

}  // namespace meshwork::epi
