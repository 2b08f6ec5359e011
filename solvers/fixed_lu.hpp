#pragma once
// LU with partial pivoting of a matrix whose size is known at compile time.
// The factors live in the object, so refactorizing allocates nothing, and the
// constant bounds let the compiler unroll every loop.
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace meshwork::epi {

template <std::size_t N>
class FixedLu {
public:
    using Matrix = std::array<double, N * N>;

    // P A = L U for a row-major A: L (unit diagonal) below the diagonal of the
    // stored factors, U on and above it. A zero pivot is not tested; it gives
    // the IEEE result (infinities or NaNs) in the solves, as the QR does.
    void factor(const Matrix& A) {
        lu_ = A;
        for (std::size_t k = 0; k < N; ++k) {
            std::size_t p = k;
            double largest = std::fabs(lu_[k * N + k]);
            for (std::size_t i = k + 1; i < N; ++i) {
                const double v = std::fabs(lu_[i * N + k]);
                if (v > largest) {
                    largest = v;
                    p = i;
                }
            }
            pivot_[k] = p;
            if (p != k)
                for (std::size_t j = 0; j < N; ++j) std::swap(lu_[k * N + j], lu_[p * N + j]);
            for (std::size_t i = k + 1; i < N; ++i) {
                const double l = lu_[i * N + k] / lu_[k * N + k];
                lu_[i * N + k] = l;
                for (std::size_t j = k + 1; j < N; ++j) lu_[i * N + j] -= l * lu_[k * N + j];
            }
        }
    }

    // x := A^-1 x with the factors of the last factor().
    void solve(std::array<double, N>& x) const {
        for (std::size_t k = 0; k < N; ++k) std::swap(x[k], x[pivot_[k]]);
        for (std::size_t i = 1; i < N; ++i)
            for (std::size_t j = 0; j < i; ++j) x[i] -= lu_[i * N + j] * x[j];
        for (std::size_t i = N; i-- > 0;) {
            for (std::size_t j = i + 1; j < N; ++j) x[i] -= lu_[i * N + j] * x[j];
            x[i] /= lu_[i * N + i];
        }
    }

private:
    Matrix lu_{};
    std::array<std::size_t, N> pivot_{};
};

}  // namespace meshwork::epi
