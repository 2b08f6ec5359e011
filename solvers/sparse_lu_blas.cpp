// The three BLAS routines that the sparse LU's dense blocks call (its
// supernodes' products and triangular solves go through Eigen's BLAS route,
// EIGEN_USE_BLAS): written here over the project's dense kernels, whose
// product picks the widest tile the machine runs at run time, so that one
// build serves every x86-64 (Eigen's own kernels would be fixed at the
// baseline's 128-bit vectors). Hidden: they bind within each extension and
// never meet another library's BLAS in the process. Column-major, as BLAS;
// every argument combination is served ('C' as 'T' for real matrices).
// Also the sparse LU's solve on its factors (supernodal_solve, at the end).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "solvers/dense_kernels.hpp"
#include "solvers/supernodal_solve.hpp"

// Clang has no vector-width preference in the target attribute.
#if defined(__clang__)
#define MORVANE_SOLVE_AVX512_TARGET "avx512f,avx2,fma"
#else
#define MORVANE_SOLVE_AVX512_TARGET "avx512f,avx2,fma,prefer-vector-width=512"
#endif

namespace {

using Index = std::ptrdiff_t;

bool is(const char* flag, char upper) { return *flag == upper || *flag == upper - 'A' + 'a'; }

// Entry i of a BLAS vector of n entries with increment inc (a negative one
// walks it from its end).
double& at(double* v, Index n, Index inc, Index i) { return v[inc >= 0 ? i * inc : (i - n + 1) * inc]; }
double at(const double* v, Index n, Index inc, Index i) { return v[inc >= 0 ? i * inc : (i - n + 1) * inc]; }

// C := beta C, with beta = 0 overwriting (C is then not read).
void scale(double beta, Index m, Index n, double* c, Index ldc) {
    if (beta == 1.0) return;
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < m; ++i) c[i + j * ldc] = beta == 0.0 ? 0.0 : beta * c[i + j * ldc];
}

// Column-major X := alpha op(T)^-1 X for the m x m triangle of a, column by
// column of X (side 'L').
void solve_left(bool lower, bool trans, bool unit, Index m, Index n, double alpha, const double* a, Index lda,
                double* b, Index ldb) {
    for (Index j = 0; j < n; ++j) {
        double* x = b + j * ldb;
        for (Index i = 0; i < m; ++i) x[i] *= alpha;
        if (!trans && lower) {
            for (Index l = 0; l < m; ++l) {
                if (!unit) x[l] /= a[l + l * lda];
                for (Index i = l + 1; i < m; ++i) x[i] -= x[l] * a[i + l * lda];
            }
        } else if (!trans) {
            for (Index l = m - 1; l >= 0; --l) {
                if (!unit) x[l] /= a[l + l * lda];
                for (Index i = 0; i < l; ++i) x[i] -= x[l] * a[i + l * lda];
            }
        } else if (!lower) {  // op(T) = T^T is lower
            for (Index i = 0; i < m; ++i) {
                double s = x[i];
                for (Index l = 0; l < i; ++l) s -= a[l + i * lda] * x[l];
                x[i] = unit ? s : s / a[i + i * lda];
            }
        } else {
            for (Index i = m - 1; i >= 0; --i) {
                double s = x[i];
                for (Index l = i + 1; l < m; ++l) s -= a[l + i * lda] * x[l];
                x[i] = unit ? s : s / a[i + i * lda];
            }
        }
    }
}

// X := alpha X op(T)^-1 for the n x n triangle of a (side 'R'), by columns
// of X as the reference loops.
void solve_right(bool lower, bool trans, bool unit, Index m, Index n, double alpha, const double* a, Index lda,
                 double* b, Index ldb) {
    auto column = [&](Index j) { return b + j * ldb; };
    auto axpy = [&](double t, Index from, Index to) {  // column to -= t column from
        if (t == 0.0) return;
        for (Index i = 0; i < m; ++i) column(to)[i] -= t * column(from)[i];
    };
    auto divide = [&](Index j) {
        if (unit) return;
        for (Index i = 0; i < m; ++i) column(j)[i] /= a[j + j * lda];
    };
    scale(alpha, m, n, b, ldb);
    if (!trans && !lower) {  // X T = B, T upper: columns from the first
        for (Index j = 0; j < n; ++j) {
            for (Index l = 0; l < j; ++l) axpy(a[l + j * lda], l, j);
            divide(j);
        }
    } else if (!trans) {
        for (Index j = n - 1; j >= 0; --j) {
            for (Index l = j + 1; l < n; ++l) axpy(a[l + j * lda], l, j);
            divide(j);
        }
    } else if (!lower) {  // X T^T = B, T upper: columns from the last
        for (Index k = n - 1; k >= 0; --k) {
            divide(k);
            for (Index j = 0; j < k; ++j) axpy(a[j + k * lda], k, j);
        }
    } else {
        for (Index k = 0; k < n; ++k) {
            divide(k);
            for (Index j = k + 1; j < n; ++j) axpy(a[j + k * lda], k, j);
        }
    }
}

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

// C := alpha op(A) op(B) + beta C, C m x n. As row-major arrays the column-
// major C is C^T = op(B)^T op(A)^T: op(B)^T is read through strides, op(A)^T
// must be row-major and is copied (with alpha folded in) unless it already
// is and alpha is +-1.
int dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
           const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
           const int* ldc) {
    const Index M = *m, N = *n, K = *k;
    if (M <= 0 || N <= 0) return 0;
    scale(*beta, M, N, c, *ldc);
    if (K <= 0 || *alpha == 0.0) return 0;
    const bool ta = !is(transa, 'N'), tb = !is(transb, 'N');
    const double* y = a;  // op(A)^T, K x M row-major
    Index ldy = *lda;
    static thread_local std::vector<double> copy;
    if (ta || (*alpha != 1.0 && *alpha != -1.0)) {
        copy.resize(static_cast<std::size_t>(K * M));
        for (Index kk = 0; kk < K; ++kk)
            for (Index i = 0; i < M; ++i) copy[kk * M + i] = *alpha * (ta ? a[kk + i * *lda] : a[i + kk * *lda]);
        y = copy.data();
        ldy = M;
    }
    const bool subtract = y == a && *alpha == -1.0;
    const Index ars = tb ? 1 : *ldb, acs = tb ? *ldb : 1;
    meshwork::epi::mat_mul_add(N, M, K, b, ars, acs, y, ldy, c, *ldc, subtract);
    return 0;
}

// y := alpha op(A) x + beta y, A m x n.
int dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
           const double* x, const int* incx, const double* beta, double* y, const int* incy) {
    const Index M = *m, N = *n, ld = *lda, ix = *incx, iy = *incy;
    const bool t = !is(trans, 'N');
    const Index ny = t ? N : M, nx = t ? M : N;
    if (M <= 0 || N <= 0) return 0;
    for (Index i = 0; i < ny; ++i) {
        double& yi = at(y, ny, iy, i);
        yi = *beta == 0.0 ? 0.0 : *beta * yi;
    }
    if (*alpha == 0.0) return 0;
    if (!t) {
        for (Index j = 0; j < N; ++j) {
            const double s = *alpha * at(x, nx, ix, j);
            const double* column = a + j * ld;
            if (iy == 1)
                for (Index i = 0; i < M; ++i) y[i] += s * column[i];
            else
                for (Index i = 0; i < M; ++i) at(y, ny, iy, i) += s * column[i];
        }
    } else {
        for (Index j = 0; j < N; ++j) {
            const double* column = a + j * ld;
            double s = 0.0;
            for (Index i = 0; i < M; ++i) s += column[i] * at(x, nx, ix, i);
            at(y, ny, iy, j) += *alpha * s;
        }
    }
    return 0;
}

// B := alpha op(A)^-1 B (side 'L') or alpha B op(A)^-1 (side 'R'), B m x n,
// A triangular ('L' lower or 'U' upper; diag 'U' takes a unit diagonal).
int dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
           const double* alpha, const double* a, const int* lda, double* b, const int* ldb) {
    if (*m <= 0 || *n <= 0) return 0;
    const bool lower = is(uplo, 'L'), trans = !is(transa, 'N'), unit = is(diag, 'U');
    if (is(side, 'L'))
        solve_left(lower, trans, unit, *m, *n, *alpha, a, *lda, b, *ldb);
    else
        solve_right(lower, trans, unit, *m, *n, *alpha, a, *lda, b, *ldb);
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop

// The solve on the sparse LU's factors (declared in solvers/sparse_lu.hpp):
// L's supernodes as dense column blocks, U's entries outside them as runs of
// consecutive rows, so that every inner loop is a contiguous axpy that the
// compiler vectorizes. Compiled for the baseline and, picked at run time,
// for AVX2 and AVX-512 from the same body.
namespace meshwork::epi {
namespace {

template <class V>
MORVANE_KERNEL_BODY void supernodal_solve_body(const SupernodalFactors<V>& f, double* MORVANE_RESTRICT x,
                                               double* MORVANE_RESTRICT work) {
    for (Index k = 0; k < f.supernodes; ++k) {  // forward with L (unit diagonal)
        const Index first = f.sup_to_col[k], cols = f.sup_to_col[k + 1] - first;
        // The block's stride (lda) may exceed its rows: the factorization
        // leaves room in it. Only the rows the row index lists are read.
        const Index lda = f.col_ptr[first + 1] - f.col_ptr[first];
        const Index below = (f.row_ptr[first + 1] - f.row_ptr[first]) - cols;
        const V* a = f.l_values + f.col_ptr[first];
        const int* rows = f.row_index + f.row_ptr[first] + cols;
        double* MORVANE_RESTRICT xs = x + first;
        for (Index j = 0; j < cols; ++j) {
            const double xj = xs[j];
            const V* column = a + j * lda;
            for (Index i = j + 1; i < cols; ++i) xs[i] -= xj * double(column[i]);
        }
        if (below == 0) continue;
        for (Index i = 0; i < below; ++i) work[i] = 0.0;
        Index j = 0;
        for (; j + 4 <= cols; j += 4) {  // four columns a pass over work
            const V* c0 = a + j * lda + cols;
            const V *c1 = c0 + lda, *c2 = c1 + lda, *c3 = c2 + lda;
            const double x0 = xs[j], x1 = xs[j + 1], x2 = xs[j + 2], x3 = xs[j + 3];
            for (Index i = 0; i < below; ++i)
                work[i] += double(c0[i]) * x0 + double(c1[i]) * x1 + double(c2[i]) * x2 + double(c3[i]) * x3;
        }
        for (; j < cols; ++j) {
            const V* c0 = a + j * lda + cols;
            const double x0 = xs[j];
            for (Index i = 0; i < below; ++i) work[i] += double(c0[i]) * x0;
        }
        for (Index i = 0; i < below; ++i) x[rows[i]] -= work[i];
    }
    for (Index k = f.supernodes - 1; k >= 0; --k) {  // backward with U
        const Index first = f.sup_to_col[k], cols = f.sup_to_col[k + 1] - first;
        const Index lda = f.col_ptr[first + 1] - f.col_ptr[first];
        const V* a = f.l_values + f.col_ptr[first];
        double* MORVANE_RESTRICT xs = x + first;
        for (Index j = cols - 1; j >= 0; --j) {
            const V* column = a + j * lda;
            const double xj = xs[j] / double(column[j]);
            xs[j] = xj;
            for (Index i = 0; i < j; ++i) xs[i] -= xj * double(column[i]);
        }
        for (Index j = first; j < first + cols; ++j) {
            const double xj = x[j];
            for (std::size_t r = f.run_start[j]; r < f.run_start[j + 1]; ++r) {
                double* MORVANE_RESTRICT target = x + f.run_row[r];
                const V* u = f.u_values + f.run_value[r];
                const Index length = f.run_length[r];
                for (Index i = 0; i < length; ++i) target[i] -= xj * double(u[i]);
            }
        }
    }
}

template <class V>
void supernodal_solve_baseline(const SupernodalFactors<V>& f, double* x, double* work) {
    supernodal_solve_body(f, x, work);
}
#ifdef MORVANE_KERNEL_DISPATCH
template <class V>
__attribute__((target("avx2,fma"))) void supernodal_solve_avx2(const SupernodalFactors<V>& f, double* x,
                                                               double* work) {
    supernodal_solve_body(f, x, work);
}
template <class V>
__attribute__((target(MORVANE_SOLVE_AVX512_TARGET))) void supernodal_solve_avx512(const SupernodalFactors<V>& f,
                                                                                 double* x, double* work) {
    supernodal_solve_body(f, x, work);
}
#endif

template <class V>
void dispatch_supernodal_solve(const SupernodalFactors<V>& f, double* x, double* work) {
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx512()) return supernodal_solve_avx512(f, x, work);
    if (detail::cpu_has_avx2_fma()) return supernodal_solve_avx2(f, x, work);
#endif
    supernodal_solve_baseline(f, x, work);
}

}  // namespace

void supernodal_solve(const SupernodalFactors<double>& f, double* x, double* work) {
    dispatch_supernodal_solve(f, x, work);
}
void supernodal_solve(const SupernodalFactors<float>& f, double* x, double* work) {
    dispatch_supernodal_solve(f, x, work);
}

}  // namespace meshwork::epi
