#pragma once
// Dense kernels of the linearly implicit integrator: row-major arrays owned by
// the caller, element (i, j) at i * ld + j.
#include <cmath>
#include <cstdint>
#include <vector>

namespace meshwork::epi {

// y := alpha * A * x + beta * y; beta == 0 overwrites y (NaN in y does not survive).
inline void mat_vec(std::uint64_t m, std::uint64_t n, const double* A, std::uint64_t lda, const double* x, double* y,
                    double alpha, double beta) {
    if (alpha == 0.0 || n == 0) {
        for (std::uint64_t i = 0; i < m; ++i) y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        return;
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        const double* row = A + i * lda;
        double s = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) s += row[j] * x[j];
        y[i] = beta == 0.0 ? alpha * s : alpha * s + beta * y[i];
    }
}

// P := A * B with A M x K, B K x N; the former contents of P are ignored.
inline void mat_mul(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t lda,
                    const double* B, std::uint64_t ldb, double* P, std::uint64_t ldp) {
    for (std::uint64_t i = 0; i < M; ++i) {
        double* prow = P + i * ldp;
        for (std::uint64_t j = 0; j < N; ++j) prow[j] = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            const double a = A[i * lda + k];
            const double* brow = B + k * ldb;
            for (std::uint64_t j = 0; j < N; ++j) prow[j] += a * brow[j];
        }
    }
}

// A (rows x cols, not modified) = Q * R; writes Qt = Q^T (rows x rows) and R.
// Reflections are applied as rank-one updates (O(p^3) in all) instead of full
// reflection matrices; a column that is already zero from the diagonal down
// is left alone rather than divided by zero.
inline void householder_qr(const double* A, int rows, int cols, double* Qt, double* R) {
    const int p = rows, q = cols;
    if (p <= 0) return;
    for (long i = 0; i < static_cast<long>(p) * q; ++i) R[i] = A[i];
    const int m = q < p - 1 ? q : p - 1;
    std::vector<double> vs(static_cast<std::size_t>(p) * (m > 0 ? m : 0), 0.0);  // reflection k in column k
    std::vector<double> ds(m > 0 ? m : 0, 0.0);
    std::vector<double> w(q > p ? q : p);
    for (int k = 0; k < m; ++k) {
        double* v = vs.data() + static_cast<std::size_t>(k) * p;
        double norm2 = 0.0;
        for (int l = k; l < p; ++l) {
            v[l] = R[static_cast<long>(l) * q + k];
            norm2 += v[l] * v[l];
        }
        const double norm = std::sqrt(norm2);
        v[k] = v[k] > 0.0 ? v[k] + norm : v[k] - norm;
        double d = 0.0;
        for (int l = k; l < p; ++l) d += v[l] * v[l];
        ds[k] = d;
        if (d == 0.0) continue;
        // R[k:, k:] -= (2/d) v (v^T R[k:, k:])
        for (int j = k; j < q; ++j) w[j] = 0.0;
        for (int l = k; l < p; ++l) {
            const double vl = v[l];
            const double* row = R + static_cast<long>(l) * q;
            for (int j = k; j < q; ++j) w[j] += vl * row[j];
        }
        const double f = 2.0 / d;
        for (int l = k; l < p; ++l) {
            const double c = f * v[l];
            double* row = R + static_cast<long>(l) * q;
            for (int j = k; j < q; ++j) row[j] -= c * w[j];
        }
    }
    // Q = H_0 H_1 ... H_{m-1}, accumulated from the right so that each
    // reflection only touches the trailing block; Qt is its transpose.
    std::vector<double> Q(static_cast<std::size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i) Q[static_cast<std::size_t>(i) * p + i] = 1.0;
    for (int k = m - 1; k >= 0; --k) {
        const double d = ds[k];
        if (d == 0.0) continue;
        const double* v = vs.data() + static_cast<std::size_t>(k) * p;
        for (int j = k; j < p; ++j) w[j] = 0.0;
        for (int l = k; l < p; ++l) {
            const double vl = v[l];
            const double* row = Q.data() + static_cast<std::size_t>(l) * p;
            for (int j = k; j < p; ++j) w[j] += vl * row[j];
        }
        const double f = 2.0 / d;
        for (int l = k; l < p; ++l) {
            const double c = f * v[l];
            double* row = Q.data() + static_cast<std::size_t>(l) * p;
            for (int j = k; j < p; ++j) row[j] -= c * w[j];
        }
    }
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) Qt[static_cast<long>(i) * p + j] = Q[static_cast<std::size_t>(j) * p + i];
}

// Solves R x = b for upper triangular R (n x n); the sum runs from j = n-1 down.
inline void back_substitute(const double* R, double* x, const double* b, int n) {
    for (int i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int j = n - 1; j > i; --j) s += R[static_cast<long>(i) * n + j] * x[j];
        x[i] = (b[i] - s) / R[static_cast<long>(i) * n + i];
    }
}

// x := R^-1 (Qt r); y is caller-provided scratch of n entries.
inline void qr_solve(const double* Qt, const double* R, const double* r, double* y, double* x, int n) {
    mat_vec(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), Qt, static_cast<std::uint64_t>(n), r, y, 1.0,
            0.0);
    back_substitute(R, x, y, n);
}

}  // namespace meshwork::epi
