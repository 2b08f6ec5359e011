#pragma once
// LU factorization with partial pivoting of a band matrix (kl entries below
// the diagonal, ku above), solving in place. Row i keeps the columns
// i - kl ... i + ku, and the eliminated part below the diagonal keeps the
// multipliers. Row interchanges can widen a row of U by up to kl columns;
// those columns live in a row's overflow, allocated only for the rows that
// need it (a few in the matrices of the implicit steps), so memory stays
// near n (kl + ku + 1) instead of the n (2 kl + ku + 1) of a fixed layout.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "solvers/dense_kernels.hpp"

namespace meshwork::epi {

class BandedLu {
public:
    // Values a factorization of n rows with these bands may hold at most.
    static double stored_values(std::size_t n, std::size_t kl, std::size_t ku) {
        return static_cast<double>(n) * static_cast<double>(2 * kl + ku + 1);
    }

    // Zeroes an n x n matrix with these bands (storage reused between calls).
    void reset(std::size_t n, std::size_t kl, std::size_t ku) {
        n_ = n;
        kl_ = kl;
        ku_ = ku;
        width_ = kl + ku + 1;
        a_.assign(n * width_, 0.0);
        pivot_.resize(n);
        last_.resize(n);
        for (std::size_t i = 0; i < n; ++i) last_[i] = std::min(i + ku, n - 1);
        extra_.resize(n);
        for (auto& row : extra_) row.clear();
    }

    // Entry (i, c), |c - i| within the bands given to reset.
    double& at(std::size_t i, std::size_t c) { return a_[i * width_ + c + kl_ - i]; }

    // Factorizes in place. A zero pivot is not refused: the solves then give
    // the IEEE infinities and NaNs a dense factorization would. Compiled a
    // second time for AVX2 like the dense kernels.
    void factor() {
#ifdef MORVANE_KERNEL_DISPATCH
        if (detail::cpu_has_avx2_fma()) return factor_avx2();
#endif
        factor_body();
    }

    // b := A^-1 b with the factors of the last factor().
    void solve(double* b) const {
        for (std::size_t k = 0; k < n_; ++k) {
            if (pivot_[k] != k) std::swap(b[k], b[pivot_[k]]);
            const double bk = b[k];
            if (bk == 0.0) continue;
            const std::size_t bottom = std::min(k + kl_, n_ - 1);
            for (std::size_t i = k + 1; i <= bottom; ++i) b[i] -= entry(i, k) * bk;
        }
        for (std::size_t k = n_; k-- > 0;) {
            const double* row = &entry(k, k);
            const std::size_t main_end = std::min(last_[k], k + ku_);
            double s = 0.0;
            for (std::size_t c = 1; c <= main_end - k; ++c) s += row[c] * b[k + c];
            for (std::size_t c = main_end + 1; c <= last_[k]; ++c) s += extra_[k][c - k - ku_ - 1] * b[c];
            b[k] = (b[k] - s) / row[0];
        }
    }

    // Rows whose overflow the last factor() needed.
    std::size_t widened_rows() const {
        return static_cast<std::size_t>(
            std::count_if(extra_.begin(), extra_.end(), [](const std::vector<double>& row) { return !row.empty(); }));
    }

private:
#ifdef MORVANE_KERNEL_DISPATCH
    __attribute__((target("avx2,fma"))) void factor_avx2() { factor_body(); }
#endif

    MORVANE_KERNEL_BODY void factor_body() {
        for (std::size_t k = 0; k < n_; ++k) {
            const std::size_t bottom = std::min(k + kl_, n_ - 1);
            std::size_t p = k;
            double largest = std::fabs(at(k, k));
            for (std::size_t i = k + 1; i <= bottom; ++i) {
                const double v = std::fabs(at(i, k));
                if (v > largest) largest = v, p = i;
            }
            pivot_[k] = p;
            if (p != k) swap_rows(k, p);
            const double pivot = at(k, k);
            const std::size_t end = last_[k], main_end = std::min(end, k + ku_);
            const double* top = &at(k, k);
            for (std::size_t i = k + 1; i <= bottom; ++i) {
                double& below = at(i, k);
                if (below == 0.0) continue;  // most of the band is still empty
                const double m = below / pivot;
                below = m;
                eliminate(&at(i, k), top, main_end - k, m);
                if (end > main_end) eliminate_overflow(i, k, end, m);
                last_[i] = std::max(last_[i], end);
            }
        }
    }

    std::size_t n_ = 0, kl_ = 0, ku_ = 0, width_ = 1;
    std::vector<double> a_;
    std::vector<std::size_t> pivot_, last_;
    std::vector<std::vector<double>> extra_;  // row i's columns i + ku + 1 ... i + ku + kl

    const double& entry(std::size_t i, std::size_t c) const { return a_[i * width_ + c + kl_ - i]; }

    // Entry (i, c) for c anywhere in i - kl ... i + ku + kl.
    double& cell(std::size_t i, std::size_t c) {
        if (c <= i + ku_) return at(i, c);
        if (extra_[i].empty()) extra_[i].assign(kl_, 0.0);
        return extra_[i][c - i - ku_ - 1];
    }

    // Rows k < p exchange their columns k ... (the band's right end): the
    // multipliers left of column k stay with their row positions.
    void swap_rows(std::size_t k, std::size_t p) {
        const std::size_t end = std::max(last_[k], last_[p]);
        for (std::size_t c = k; c <= end; ++c) std::swap(cell(k, c), cell(p, c));
        std::swap(last_[k], last_[p]);
    }

    // Columns main_end + 1 ... end of pivot row k, which lie in its overflow;
    // in row i they lie in the band up to i + ku and in its overflow after.
    void eliminate_overflow(std::size_t i, std::size_t k, std::size_t end, double m) {
        for (std::size_t c = k + ku_ + 1; c <= end; ++c) cell(i, c) -= m * extra_[k][c - k - ku_ - 1];
    }

    // row[c] -= m * top[c] for c = 1 ... count.
    MORVANE_KERNEL_BODY static void eliminate(double* MORVANE_RESTRICT row, const double* MORVANE_RESTRICT top,
                                              std::size_t count, double m) {
        for (std::size_t c = 1; c <= count; ++c) row[c] -= m * top[c];
    }
};

}  // namespace meshwork::epi
