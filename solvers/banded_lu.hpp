#pragma once
// LU factorization with partial pivoting of a band matrix (kl entries below
// the diagonal, ku above), solving in place. Row i keeps the columns
// i - kl ... i + kl + ku: the extra kl hold the fill that row interchanges
// bring, and the eliminated part below the diagonal keeps the multipliers.
// Memory and work are linear in n for a fixed band.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "solvers/dense_kernels.hpp"

namespace meshwork::epi {

class BandedLu {
public:
    // Values a factorization of n rows with these bands holds.
    static double stored_values(std::size_t n, std::size_t kl, std::size_t ku) {
        return static_cast<double>(n) * static_cast<double>(2 * kl + ku + 1);
    }

    // Zeroes an n x n matrix with these bands (storage reused between calls).
    void reset(std::size_t n, std::size_t kl, std::size_t ku) {
        n_ = n;
        kl_ = kl;
        ku_ = ku;
        width_ = 2 * kl + ku + 1;
        a_.assign(n * width_, 0.0);
        pivot_.resize(n);
        last_.resize(n);
        for (std::size_t i = 0; i < n; ++i) last_[i] = std::min(i + ku, n - 1);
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
            double s = 0.0;
            for (std::size_t c = 1; c <= last_[k] - k; ++c) s += row[c] * b[k + c];
            b[k] = (b[k] - s) / row[0];
        }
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
            const std::size_t end = last_[k];
            const double* top = &at(k, k);
            for (std::size_t i = k + 1; i <= bottom; ++i) {
                double& below = at(i, k);
                if (below == 0.0) continue;  // most of the band is still empty
                const double m = below / pivot;
                below = m;
                eliminate(&at(i, k), top, end - k, m);
                last_[i] = std::max(last_[i], end);
            }
        }
    }

    std::size_t n_ = 0, kl_ = 0, ku_ = 0, width_ = 1;
    std::vector<double> a_;
    std::vector<std::size_t> pivot_, last_;

    const double& entry(std::size_t i, std::size_t c) const { return a_[i * width_ + c + kl_ - i]; }

    // Rows k < p exchange their columns k ... (the band's right end): the
    // multipliers left of column k stay with their row positions.
    void swap_rows(std::size_t k, std::size_t p) {
        const std::size_t end = std::max(last_[k], last_[p]);
        std::swap_ranges(&at(k, k), &at(k, k) + (end - k + 1), &at(p, k));
        std::swap(last_[k], last_[p]);
    }

    // row[c] -= m * top[c] for c = 1 ... count.
    MORVANE_KERNEL_BODY static void eliminate(double* MORVANE_RESTRICT row, const double* MORVANE_RESTRICT top,
                                              std::size_t count, double m) {
        for (std::size_t c = 1; c <= count; ++c) row[c] -= m * top[c];
    }
};

}  // namespace meshwork::epi
