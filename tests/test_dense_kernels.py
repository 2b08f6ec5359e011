"""Dense kernels of the implicit integrator, reached through the test-only extension."""
import math

import numpy as np
import pytest

mi = pytest.importorskip("_morvane_internals")

GAMMA = 1 / 3.41


def qr(A):
    A = np.asarray(A, dtype=float)
    rows, cols = A.shape
    Qt, R = mi.householder_qr(A.ravel().tolist(), rows, cols)
    return np.array(Qt).reshape(rows, rows), np.array(R).reshape(rows, cols)


def plain_qr(A):
    """The textbook triangularization with full reflection matrices and the sign rule."""
    A = np.array(A, dtype=float)
    p, q = A.shape
    Qacc = np.eye(p)
    for k in range(min(q, p - 1)):
        x = A[k:, k]
        v = x.copy()
        norm = math.sqrt(float(np.sum(x * x)))
        v[0] = x[0] + norm if x[0] > 0 else x[0] - norm
        d = float(np.sum(v * v))
        if d == 0.0:
            continue
        H = np.eye(p)
        H[k:, k:] -= 2.0 * np.outer(v, v) / d
        A = H @ A
        Qacc = H @ Qacc
    return Qacc, A


def implicit_matrix(n, seed, h=0.05):
    """W = I - gamma h J for a dense random J: diagonally dominant."""
    J = np.random.default_rng(seed).standard_normal((n, n)) / math.sqrt(n)
    return np.eye(n) - GAMMA * h * J


def banded_matrix(n, lower, upper, seed):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    i, j = np.indices((n, n))
    A[(i - j > lower) | (j - i > upper)] = 0.0
    return A + 3.0 * np.eye(n)


def sparse_matrix(n, seed, density=0.08):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) * (rng.random((n, n)) < density) + np.eye(n)


def block_matrix(n_block):
    """Shaped like W of the spatial model: coupled diagonal blocks, identity columns at the end."""
    rng = np.random.default_rng(3)
    n = 5 * n_block
    A = np.eye(n)
    for rb, cb in ((0, 0), (0, 1), (1, 0), (1, 1), (2, 1), (2, 2), (3, 1), (3, 2), (4, 2)):
        blk = np.diag(rng.standard_normal(n_block)) * 0.05
        if rb == cb:
            blk += 0.02 * (np.eye(n_block, k=1) + np.eye(n_block, k=-1) - 2 * np.eye(n_block))
        A[rb * n_block:(rb + 1) * n_block, cb * n_block:(cb + 1) * n_block] -= blk
    return A


def assert_factorization(A, Qt, R, tol=1e-12):
    p, q = A.shape
    scale = max(1.0, float(np.abs(A).max()))
    assert np.abs(Qt @ A - R).max() <= tol * scale * p
    assert np.abs(Qt @ Qt.T - np.eye(p)).max() <= tol * p
    assert np.abs(np.tril(R, -1)).max() <= tol * scale * p


# --- householder_qr -------------------------------------------------------------------------

def test_one_by_one_makes_no_reflection():
    Qt, R = qr([[-2.5]])
    assert Qt.tolist() == [[1.0]] and R.tolist() == [[-2.5]]
    assert mi.qr_solve([1.0], [-2.5], [5.0], 1) == [-2.0]


@pytest.mark.parametrize("a00, a10, r00", [
    (3.0, 4.0, -5.0),     # positive pivot: minus the norm
    (0.0, -2.0, 2.0),     # zero pivot takes the minus branch: plus the norm
    (-3.0, 4.0, 5.0),     # negative pivot: plus the norm
])
def test_two_by_two_sign_rule(a00, a10, r00):
    A = np.array([[a00, 1.0], [a10, 2.0]])
    Qt, R = qr(A)
    assert R[0, 0] == pytest.approx(r00, rel=1e-15)
    assert_factorization(A, Qt, R)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 16, 17, 32, 33, 65, 100])
def test_identity_gives_minus_ones_and_solves_exactly(n):
    Qt, R = qr(np.eye(n))
    expected = np.diag([-1.0] * (n - 1) + [1.0])
    assert np.array_equal(Qt, expected) and np.array_equal(R, expected)
    r = np.random.default_rng(n).standard_normal(n).tolist()
    assert mi.qr_solve(Qt.ravel().tolist(), R.ravel().tolist(), r, n) == r


MATRICES = {
    "square 5": lambda: np.random.default_rng(1).standard_normal((5, 5)),
    "square 16": lambda: np.random.default_rng(13).standard_normal((16, 16)),
    "square 17": lambda: np.random.default_rng(14).standard_normal((17, 17)),
    "wide 16x20": lambda: np.random.default_rng(15).standard_normal((16, 20)),
    "square 31": lambda: np.random.default_rng(2).standard_normal((31, 31)),
    "square 33": lambda: np.random.default_rng(3).standard_normal((33, 33)),
    "square 70": lambda: np.random.default_rng(4).standard_normal((70, 70)),
    "tall 40x25": lambda: np.random.default_rng(5).standard_normal((40, 25)),
    "wide 25x40": lambda: np.random.default_rng(6).standard_normal((25, 40)),
    "column 6x1": lambda: np.random.default_rng(7).standard_normal((6, 1)),
    "row 1x6": lambda: np.random.default_rng(8).standard_normal((1, 6)),
    "implicit 64": lambda: implicit_matrix(64, 9),
    "banded 90": lambda: banded_matrix(90, 3, 5, 10),
    "sparse 80": lambda: sparse_matrix(80, 11),
    "blocks 5x14": lambda: block_matrix(14),
    "upper triangular 40": lambda: np.triu(np.random.default_rng(12).standard_normal((40, 40))),
}


@pytest.mark.parametrize("name", MATRICES)
def test_matches_plain_algorithm(name):
    A = MATRICES[name]()
    Qt, R = qr(A)
    Qt_ref, R_ref = plain_qr(A)
    scale = max(1.0, float(np.abs(A).max()))
    assert np.abs(Qt - Qt_ref).max() <= 1e-12 * A.shape[0]
    # Below the diagonal the plain algorithm leaves rounding residue only.
    assert np.abs(np.triu(R - R_ref)).max() <= 1e-12 * scale * A.shape[0]
    assert_factorization(A, Qt, R)


@pytest.mark.parametrize("name", ["square 70", "tall 40x25", "implicit 64", "sparse 80"])
def test_r_agrees_with_numpy_up_to_row_signs(name):
    A = MATRICES[name]()
    _, R = qr(A)
    R_np = np.linalg.qr(A, mode="complete")[1]
    k = min(A.shape)
    signs = np.sign(np.diag(R)[:k]) * np.sign(np.diag(R_np)[:k])
    assert np.allclose(R[:k], signs[:, None] * R_np[:k], atol=1e-11)


@pytest.fixture(scope="module")
def large_implicit():
    A = implicit_matrix(605, 42)
    return A, mi.householder_qr_array(A)


def test_large_implicit_matrix_is_factorized(large_implicit):
    A, (Qt, R) = large_implicit
    assert_factorization(A, Qt, R)
    # Every pivot of I - gamma h J is positive, so every diagonal entry of R is minus a norm.
    assert (np.diag(R)[:-1] < 0).all()


def test_large_implicit_matrix_list_and_array_entries_agree(large_implicit):
    A, (Qt, R) = large_implicit
    Qt_list, R_list = mi.householder_qr(A.ravel().tolist(), 605, 605)
    assert np.array_equal(np.array(Qt_list).reshape(605, 605), Qt)
    assert np.array_equal(np.array(R_list).reshape(605, 605), R)


def test_large_implicit_matrix_solves(large_implicit):
    A, (Qt, R) = large_implicit
    r = np.random.default_rng(0).standard_normal(605)
    x = mi.qr_solve(Qt.ravel().tolist(), R.ravel().tolist(), r.tolist(), 605)
    assert np.allclose(x, np.linalg.solve(A, r), rtol=1e-11, atol=1e-12)


def test_large_block_matrix_is_factorized():
    A = block_matrix(121)
    Qt, R = mi.householder_qr_array(A)
    assert_factorization(A, Qt, R)


@pytest.mark.parametrize("A", [
    np.zeros((4, 4)),
    np.array([[0.0, 1.0, 2.0], [0.0, 3.0, 4.0], [0.0, 5.0, 6.0]]),                # first column zero
    np.array([[1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 5.0, 6.0], [0.0, 0.0, 7.0, 8.0],
              [0.0, 0.0, 9.0, 1.0]]),                                              # zero below and on the diagonal
], ids=["zero matrix", "zero first column", "zero middle column"])
def test_zero_column_is_skipped(A):
    Qt, R = qr(A)
    assert np.isfinite(Qt).all() and np.isfinite(R).all()
    assert_factorization(A, Qt, R)
    Qt_ref, R_ref = plain_qr(A)
    assert np.allclose(Qt, Qt_ref, atol=1e-14) and np.allclose(np.triu(R), np.triu(R_ref), atol=1e-14)


def test_zero_matrix_keeps_identity():
    Qt, R = qr(np.zeros((3, 3)))
    assert np.array_equal(Qt, np.eye(3)) and np.array_equal(R, np.zeros((3, 3)))


def test_input_is_not_modified():
    A = np.random.default_rng(5).standard_normal((40, 40))
    copy = A.copy()
    mi.householder_qr_array(A)
    assert np.array_equal(A, copy)


# --- mat_vec ---------------------------------------------------------------------------------

@pytest.mark.parametrize("m, n, lda", [(1, 1, 1), (7, 5, 5), (9, 13, 16), (130, 300, 301)])
@pytest.mark.parametrize("alpha, beta", [(1.0, 0.0), (-0.7, 1.0), (2.5, -3.0)])
def test_mat_vec_against_numpy(m, n, lda, alpha, beta):
    rng = np.random.default_rng(m * n)
    A = rng.standard_normal((m, lda))
    x, y = rng.standard_normal(n), rng.standard_normal(m)
    out = mi.mat_vec(m, n, A.ravel().tolist(), lda, x.tolist(), y.tolist(), alpha, beta)
    assert np.allclose(out, alpha * A[:, :n] @ x + beta * y, rtol=1e-13, atol=1e-13)


def test_mat_vec_beta_zero_overwrites_nan():
    A = np.ones((3, 3)).ravel().tolist()
    assert mi.mat_vec(3, 3, A, 3, [1.0, 2.0, 3.0], [math.nan, math.inf, -math.inf], 2.0, 0.0) == [12.0] * 3


@pytest.mark.parametrize("beta, expected", [(0.0, [0.0, 0.0, 0.0]), (2.0, [2.0, -4.0, math.inf])])
def test_mat_vec_alpha_zero_does_not_read_a(beta, expected):
    y = [math.nan, math.nan, math.nan] if beta == 0.0 else [1.0, -2.0, math.inf]
    out = mi.mat_vec(3, 3, [], 3, [], y, 0.0, beta)  # A and x are empty: reading them would fault
    assert out == expected
    assert all(math.copysign(1.0, v) == 1.0 for v in out if beta == 0.0)


def test_mat_vec_without_columns_scales_y():
    assert mi.mat_vec(2, 0, [], 0, [], [1.5, math.nan], 3.0, 2.0)[0] == 3.0


# --- mat_mul ---------------------------------------------------------------------------------

@pytest.mark.parametrize("M, N, K", [(1, 1, 1), (4, 4, 4), (5, 7, 3), (70, 37, 300), (33, 129, 257)])
def test_mat_mul_against_numpy(M, N, K):
    rng = np.random.default_rng(M + N + K)
    A, B = rng.standard_normal((M, K)), rng.standard_normal((K, N))
    P = mi.mat_mul(M, N, K, A.ravel().tolist(), B.ravel().tolist(), [math.nan] * (M * N))
    assert np.allclose(np.array(P).reshape(M, N), A @ B, rtol=1e-13, atol=1e-12)


def test_mat_mul_with_empty_inner_dimension_zeroes_p():
    assert mi.mat_mul(2, 3, 0, [], [], [math.nan] * 6) == [0.0] * 6


@pytest.mark.parametrize("M, N", [(0, 3), (3, 0)])
def test_mat_mul_without_rows_or_columns_writes_nothing(M, N):
    assert mi.mat_mul(M, N, 2, [1.0] * (2 * M), [1.0] * (2 * N), [7.0] * 4) == [7.0] * 4


# --- back substitution and qr_solve ------------------------------------------------------------

def test_back_substitute_reads_only_the_upper_triangle():
    rng = np.random.default_rng(8)
    R = np.triu(rng.standard_normal((6, 6))) + 4 * np.eye(6)
    b = rng.standard_normal(6)
    R_nan = R + np.tril(np.full((6, 6), math.nan), -1)
    x = mi.back_substitute(R_nan.ravel().tolist(), b.tolist(), 6)
    assert np.allclose(x, np.linalg.solve(R, b), rtol=1e-13)


def test_back_substitute_zero_pivot_gives_ieee_values():
    x = mi.back_substitute([1.0, 1.0, 0.0, 0.0], [1.0, 1.0], 2)
    assert math.isinf(x[1]) and not math.isfinite(x[0])


def test_qr_solve_solves_implicit_systems():
    A = implicit_matrix(40, 1)
    Qt, R = qr(A)
    r = np.random.default_rng(2).standard_normal(40)
    x = mi.qr_solve(Qt.ravel().tolist(), R.ravel().tolist(), r.tolist(), 40)
    assert np.allclose(A @ np.array(x), r, rtol=1e-13, atol=1e-13)


def lu_matrix(n, kind, seed=3):
    rng = np.random.default_rng(seed)
    if kind == "pivots everywhere":
        return rng.uniform(-1.0, 1.0, (n, n))
    if kind == "near the identity":
        return np.identity(n) + 0.01 * rng.standard_normal((n, n))
    A = rng.uniform(-1.0, 1.0, (n, n))  # sparse rows and a column of ties
    A[rng.uniform(size=(n, n)) < 0.7] = 0.0
    A[:, 0] = np.where(np.arange(n) % 3 == 0, 1.0, -1.0)
    return A + np.diag(np.full(n, 1e-3))


# Sizes across the panels (128 columns), their leaves (16) and the row blocks
# of the update (256 rows).
@pytest.mark.parametrize("n", [1, 2, 15, 16, 17, 127, 128, 129, 260, 300])
@pytest.mark.parametrize("kind", ["pivots everywhere", "near the identity", "sparse with ties"])
def test_blocked_lu_matches_lapack(n, kind):
    from scipy.linalg import lu_factor

    A = lu_matrix(n, kind)
    b = np.linspace(1.0, 2.0, n)
    LU, pivots, x = mi.lu_factor_solve(A, b)
    ref, ref_pivots = lu_factor(A)
    # The same pivot rule (first of the largest magnitudes) gives the same
    # interchanges, hence the same factors up to rounding.
    assert list(pivots) == list(ref_pivots)
    np.testing.assert_allclose(LU, ref, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(A @ x, b, rtol=1e-10, atol=1e-10)


def test_blocked_lu_zero_pivot_gives_ieee_values():
    _, _, x = mi.lu_factor_solve(np.array([[1.0, 1.0], [1.0, 1.0]]), np.array([1.0, 2.0]))
    assert not np.isfinite(x).all()
