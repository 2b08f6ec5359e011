"""The sparse LU's own solve on its factors, and the minimal-residual (GCR) solves on the factors of a nearby matrix
that the implicit steps use between factorizations: both against numpy's dense solve."""
import numpy as np
import pytest

import _morvane_internals as mi


def sparse_matrix(n, density, seed, diagonal=4.0):
    rng = np.random.default_rng(seed)
    A = np.where(rng.uniform(size=(n, n)) < density, rng.normal(size=(n, n)), 0.0)
    return A + diagonal * np.eye(n)


def arrow(n, dense):
    # A dense last block: supernodes of many columns, more than the solve's four at a time.
    A = sparse_matrix(n, 0.03, 3)
    A[-dense:, :] = np.random.default_rng(4).normal(size=(dense, n))
    A[:, -dense:] = np.random.default_rng(5).normal(size=(n, dense))
    return A + 2 * n * np.eye(n)


def weak_diagonal(n):
    # Diagonal entries below the pivot threshold: rows are exchanged.
    A = sparse_matrix(n, 0.1, 6, diagonal=0.0)
    A[np.arange(n), np.arange(n)] = 1e-4
    A[np.arange(n), (np.arange(n) + 1) % n] = 3.0
    return A


@pytest.mark.parametrize("A", [np.array([[2.0]]), sparse_matrix(60, 0.05, 1), sparse_matrix(200, 0.02, 2),
                               arrow(150, 40), weak_diagonal(80)],
                         ids=["one", "sparse60", "sparse200", "arrow", "weak_diagonal"])
@pytest.mark.parametrize("rounded, error", [(False, 1e-12), (True, 1e-5)])  # on the factors rounded to float
def test_sparse_lu_solves_match_a_dense_solve(A, rounded, error):
    n = A.shape[0]
    rhs = np.random.default_rng(n).normal(size=(3, n))
    xs, nonzeros = mi.sparse_lu_solve(list(A.ravel()), n, [list(b) for b in rhs], rounded)
    assert nonzeros >= np.count_nonzero(A) // 2
    for x, b in zip(xs, rhs):
        ref = np.linalg.solve(A, b)
        np.testing.assert_allclose(x, ref, rtol=0, atol=error * np.abs(ref).max())


def nearby(M, share, seed):
    # M changed on its own pattern by about `share` of each entry, as W moves between steps.
    rng = np.random.default_rng(seed)
    return M * (1.0 + share * rng.uniform(-1.0, 1.0, size=M.shape))


def gcr(A, M, rhs, tolerance=1e-13, max_directions=8):
    return mi.gcr_solve(list(A.ravel()), list(M.ravel()), A.shape[0], [list(b) for b in rhs], tolerance,
                        max_directions)


@pytest.mark.parametrize("share", [1e-3, 1e-2, 0.02])
def test_gcr_on_nearby_factors_reaches_the_direct_solution(share):
    M = sparse_matrix(120, 0.04, 7)
    A = nearby(M, share, 8)
    b = np.random.default_rng(9).normal(size=120)
    # The second right-hand side is the first moved a little, as the stages of one step; the third
    # repeats the first and is answered by the directions found already, with one solve to check.
    rhs = [b, b + 0.01 * np.random.default_rng(10).normal(size=120), b]
    results = gcr(A, M, rhs)
    for (x, _), r in zip(results, rhs):
        ref = np.linalg.solve(A, r)
        np.testing.assert_allclose(x, ref, rtol=0, atol=1e-12 * np.abs(ref).max())
    solves = [s for _, s in results]
    assert solves[0] <= 9 and solves[1] < solves[0] and solves[2] == 1


# Factors of a matrix too far away: the solve gives up (the caller factorizes), after few solves.
@pytest.mark.parametrize("share, max_directions", [(1.5, 8), (0.3, 1)])
def test_gcr_gives_up_on_factors_too_far_away(share, max_directions):
    M = sparse_matrix(120, 0.04, 7)
    A = nearby(M, share, 11) + np.diag(np.random.default_rng(12).uniform(-3.5, 3.5, 120))
    b = np.random.default_rng(13).normal(size=120)
    [(x, solves)] = gcr(A, M, [b], max_directions=max_directions)
    assert x == [] and solves <= max_directions + 1
