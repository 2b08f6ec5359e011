/*
 * Makes the dense kernels and the BLAS routines callable from Python on flat lists or numpy
 * arrays. Each wrapper passes raw pointers and sizes to the routine and returns its outputs by
 * value, so in-place work happens on copies and the caller's data stays as it was. The kernels see
 * no lengths, so their wrappers compare the lengths with the sizes first, while the BLAS wrappers
 * leave that to the test. The kernels' matrices are stored row by row, those of BLAS column by
 * column.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "solvers/dense_kernels.hpp"

namespace py = pybind11;
namespace me = meshwork::epi;

// The core's BLAS routines behind the sparse LU (solvers/sparse_lu_blas.cpp).
extern "C" {
// BLAS follows the Fortran convention: sizes and scalars go by address too, and options are read
// from the first character of a string. With C linkage nothing compares these declarations with
// the definitions, so both must be changed together.
int dgemm_(const char*, const char*, const int*, const int*, const int*, const double*, const double*, const int*,
           const double*, const int*, const double*, double*, const int*);
int dgemv_(const char*, const int*, const int*, const double*, const double*, const int*, const double*, const int*,
           const double*, double*, const int*);
int dtrsm_(const char*, const char*, const char*, const char*, const int*, const int*, const double*, const double*,
           const int*, double*, const int*);
}

namespace {
using Vec = std::vector<double>;

// Only a lower bound: longer lists pass, which lets a test append guard values. The exception
// becomes a ValueError in Python.
void need(const Vec& v, std::size_t n, const char* what) {
    if (v.size() < n) throw std::invalid_argument(std::string(what) + " too short");
}

Vec mat_vec(std::uint64_t m, std::uint64_t n, const Vec& A, std::uint64_t lda, const Vec& x, Vec y, double alpha,
            double beta) {
    // The last row needs n values rather than a full stride: m = 3, n = 2, lda = 4 gives 2 * 4 + 2
    // = 10, not 12. Testing m > 0 first also keeps the unsigned m - 1 from wrapping. With alpha 0,
    // A and x may be empty.
    if (m > 0 && n > 0 && alpha != 0.0) need(A, (m - 1) * lda + n, "A");
    if (alpha != 0.0) need(x, n, "x");
    need(y, m, "y");
    me::mat_vec(m, n, A.data(), lda, x.data(), y.data(), alpha, beta);
    return y;
}

Vec mat_mul(std::uint64_t M, std::uint64_t N, std::uint64_t K, const Vec& A, const Vec& B, Vec P) {
    need(A, M * K, "A");
    need(B, K * N, "B");
    need(P, M * N, "P");
    // The strides K, N and N mean that the rows are packed without gaps.
    me::mat_mul(M, N, K, A.data(), K, B.data(), N, P.data(), N);
    return P;
}

std::tuple<Vec, Vec> householder_qr(const Vec& A, int rows, int cols) {
    // This must precede the casts below, where a negative int would turn into a huge size.
    if (rows < 0 || cols < 0) throw std::invalid_argument("negative size");
    need(A, static_cast<std::size_t>(rows) * cols, "A");
    // Qt is square in the rows and R keeps the shape of A: a 3 by 2 matrix gives 9 and 6 values.
    Vec Qt(static_cast<std::size_t>(rows) * rows), R(static_cast<std::size_t>(rows) * cols);
    me::householder_qr(A.data(), rows, cols, Qt.data(), R.data());
    return {Qt, R};
}

// The same on numpy arrays, so that benchmarks time the factorization and
// not the conversion of lists.
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
// The Array type makes pybind11 convert other element types and memory layouts to contiguous
// row-major doubles before the call, so A.data() can be handed on directly.
std::tuple<Array, Array> householder_qr_array(const Array& A) {
    if (A.ndim() != 2) throw std::invalid_argument("A must be a matrix");
    const auto rows = static_cast<int>(A.shape(0)), cols = static_cast<int>(A.shape(1));
    Array Qt({rows, rows}), R({rows, cols});
    me::householder_qr(A.data(), rows, cols, Qt.mutable_data(), R.mutable_data());
    return {Qt, R};
}

Vec back_substitute(const Vec& R, const Vec& b, int n) {
    need(R, static_cast<std::size_t>(n) * n, "R");
    need(b, n, "b");
    Vec x(n);
    me::back_substitute(R.data(), x.data(), b.data(), n);
    return x;
}

// Takes Qt and R as householder_qr returns them for a square matrix. y is workspace for the kernel
// and is not returned.
Vec qr_solve(const Vec& Qt, const Vec& R, const Vec& r, int n) {
    need(Qt, static_cast<std::size_t>(n) * n, "Qt");
    need(R, static_cast<std::size_t>(n) * n, "R");
    need(r, n, "r");
    Vec y(n), x(n);
    me::qr_solve(Qt.data(), R.data(), r.data(), y.data(), x.data(), n);
    return x;
}

// The blocked LU of a square A and x = A^-1 b: (factors, pivots, x).
std::tuple<Array, std::vector<std::uint64_t>, Array> lu_factor_solve(const Array& A, const Array& b) {
    if (A.ndim() != 2 || A.shape(0) != A.shape(1)) throw std::invalid_argument("A must be square");
    const auto n = static_cast<std::uint64_t>(A.shape(0));
    if (b.ndim() != 1 || static_cast<std::uint64_t>(b.shape(0)) != n) throw std::invalid_argument("b must have n entries");
    Array LU({n, n}), x(b.shape(0));
    // The factorization and the solve overwrite their arguments, and A and b may share memory with
    // the caller's arrays, so both work on copies.
    std::copy(A.data(), A.data() + n * n, LU.mutable_data());
    std::copy(b.data(), b.data() + n, x.mutable_data());
    std::vector<std::uint64_t> pivots(n);
    Vec scratch(me::lu_scratch_doubles);
    // The order matters: lu_solve reads the factors and pivots that lu_factor leaves in LU and
    // pivots.
    me::lu_factor(LU.mutable_data(), n, n, pivots.data(), scratch.data());
    me::lu_solve(LU.data(), n, n, pivots.data(), x.mutable_data());
    return {LU, pivots, x};
}
// Column-major arrays as flat lists, sized by the caller's test.
Vec blas_gemm(const std::string& ta, const std::string& tb, int m, int n, int k, double alpha, const Vec& A, int lda,
              const Vec& B, int ldb, double beta, Vec C, int ldc) {
    // C arrives by value because it is both input, scaled by beta, and output.
    dgemm_(ta.c_str(), tb.c_str(), &m, &n, &k, &alpha, A.data(), &lda, B.data(), &ldb, &beta, C.data(), &ldc);
    return C;
}

Vec blas_gemv(const std::string& t, int m, int n, double alpha, const Vec& A, int lda, const Vec& x, int incx,
              double beta, Vec y, int incy) {
    dgemv_(t.c_str(), &m, &n, &alpha, A.data(), &lda, x.data(), &incx, &beta, y.data(), &incy);
    return y;
}

Vec blas_trsm(const std::string& side, const std::string& uplo, const std::string& ta, const std::string& diag, int m,
              int n, double alpha, const Vec& A, int lda, Vec B, int ldb) {
    // dtrsm overwrites the right-hand side B with the solution, so the local copy is the result.
    dtrsm_(side.c_str(), uplo.c_str(), ta.c_str(), diag.c_str(), &m, &n, &alpha, A.data(), &lda, B.data(), &ldb);
    return B;
}
}  // namespace

void register_dense_kernels_internals(py::module_& m) {
    m.def("blas_gemm", &blas_gemm);
    m.def("blas_gemv", &blas_gemv);
    m.def("blas_trsm", &blas_trsm);
    m.def("mat_vec", &mat_vec);
    m.def("mat_mul", &mat_mul);
    m.def("householder_qr", &householder_qr);
    m.def("householder_qr_array", &householder_qr_array);
    m.def("back_substitute", &back_substitute);
    m.def("qr_solve", &qr_solve);
    m.def("lu_factor_solve", &lu_factor_solve);
}
