"""The BLAS routines behind the sparse LU's dense blocks against numpy, for every argument combination:
column-major arrays with leading dimensions above their row counts, across the product's slices."""
import itertools

import numpy as np
import pytest

mi = pytest.importorskip("_morvane_internals")


def padded(rng, rows, cols, pad=3):
    """A rows x cols matrix stored column-major with leading dimension rows + pad."""
    full = rng.standard_normal((rows + pad, cols))
    return full[:rows], list(full.ravel(order="F")), rows + pad


def op(M, t):
    return M.T if t in "TtCc" else M


@pytest.mark.parametrize("ta, tb", list(itertools.product("NT", "Nt")) + [("C", "N")])
@pytest.mark.parametrize("alpha, beta", [(1.0, 1.0), (-1.0, 1.0), (0.5, 0.0), (-2.0, 3.0), (0.0, 2.0)])
@pytest.mark.parametrize("m, n, k", [(1, 1, 1), (5, 3, 7), (37, 45, 300)])
def test_gemm(ta, tb, alpha, beta, m, n, k):
    rng = np.random.default_rng(m + n + k)
    A, a, lda = padded(rng, *((m, k) if ta == "N" else (k, m)))
    B, b, ldb = padded(rng, *((k, n) if tb == "N" else (n, k)))
    C, c, ldc = padded(rng, m, n)
    if beta == 0.0:  # not read: NaN must not survive
        c = [np.nan] * len(c)
    expected = alpha * op(A, ta) @ op(B, tb) + (beta * C if beta else 0.0)
    got = np.reshape(mi.blas_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), (n, ldc)).T
    np.testing.assert_allclose(got[:m], expected, rtol=1e-12, atol=1e-12 * k)
    if beta != 0.0:
        np.testing.assert_array_equal(got[m:], np.reshape(c, (n, ldc)).T[m:])  # padding untouched


@pytest.mark.parametrize("t", "NT")
@pytest.mark.parametrize("incx, incy", [(1, 1), (2, -1), (-3, 2)])
@pytest.mark.parametrize("alpha, beta", [(1.0, 1.0), (-0.5, 0.0), (2.0, -1.0)])
def test_gemv(t, incx, incy, alpha, beta):
    rng = np.random.default_rng(4)
    m, n = 9, 6
    A, a, lda = padded(rng, m, n)
    nx, ny = (n, m) if t == "N" else (m, n)
    x, y = rng.standard_normal(nx), rng.standard_normal(ny)

    def stored(v, inc):  # BLAS storage: a negative increment starts from the end
        s = np.zeros(abs(inc) * (len(v) - 1) + 1)
        s[::abs(inc)] = v if inc > 0 else v[::-1]
        return s

    ys = stored(y, incy)
    expected = alpha * op(A, t) @ x + beta * y
    got = np.asarray(mi.blas_gemv(t, m, n, alpha, a, lda, list(stored(x, incx)), incx, beta, list(ys), incy))
    got_y = got[::abs(incy)] if incy > 0 else got[::abs(incy)][::-1]
    np.testing.assert_allclose(got_y, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("side, uplo, ta, diag", list(itertools.product("LR", "LU", "NT", "NU")))
def test_trsm(side, uplo, ta, diag):
    rng = np.random.default_rng(5)
    m, n, alpha = 7, 5, -1.5
    size = m if side == "L" else n
    A, a, lda = padded(rng, size, size)
    A = A + 4.0 * np.eye(size)  # well conditioned
    a = list(np.vstack([A, np.reshape(a, (size, lda)).T[size:]]).ravel(order="F"))
    T = np.tril(A) if uplo == "L" else np.triu(A)
    if diag == "U":
        np.fill_diagonal(T, 1.0)
    B, b, ldb = padded(rng, m, n)
    expected = (np.linalg.solve(op(T, ta), alpha * B) if side == "L" else
                np.linalg.solve(op(T, ta).T, alpha * B.T).T)
    got = np.reshape(mi.blas_trsm(side, uplo, ta, diag, m, n, alpha, a, lda, b, ldb), (n, ldb)).T[:m]
    np.testing.assert_allclose(got, expected, rtol=1e-11, atol=1e-11)
