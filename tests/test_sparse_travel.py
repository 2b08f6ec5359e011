"""SEIRD_CK with travel given as links: the same model as the dense list, checked input, pickling, guards."""
import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import morvane
from helpers import REGION_LISTS, random_region_parameters

TRAVEL = REGION_LISTS.index("travel_matrix")


def sparse_travel(n, links, seed):
    """A travel matrix with about `links` links per region, zero elsewhere, as a dense list and a scipy matrix."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), links)
    cols = rng.integers(0, n, n * links)
    M = sp.coo_matrix((rng.uniform(0.0, 0.3, n * links), (rows, cols)), shape=(n, n)).tocsr()
    return M


def lists(n, M, seed=0, times=(30.5,)):
    """The constructor's lists with M as the travel; the helper's dense n*n list only for small n."""
    p = random_region_parameters(min(n, 8), seed, times)
    values = [list(np.resize(p[name], n * len(p[name]) // min(n, 8))) for name in REGION_LISTS]
    values[REGION_LISTS.index("contact_rate_times")] = list(times)
    values[TRAVEL] = M
    return values


def state(n, seed=1):
    return list(np.random.default_rng(seed).uniform(0.0, 0.5, 7 * n))


def models(n=6, links=2, seed=2):
    M = sparse_travel(n, links, seed)
    values = lists(n, M)
    dense = list(M.toarray().ravel())
    coo = M.tocoo()
    triplet = (list(coo.row), list(coo.col), list(coo.data))
    build = lambda travel: morvane.SEIRD_CK(n, *values[:TRAVEL], travel, *values[TRAVEL + 1:])  # noqa: E731
    return build(dense), build(M), build(triplet)


def test_links_give_the_dense_model_exactly():
    n = 6
    dense, scipy_form, triplet = models(n)
    u = state(n)
    for model in (scipy_form, triplet):
        for t in (0.0, 30.2):
            assert model.system(u, t) == dense.system(u, t)
            assert model.jacobian(u, t) == dense.jacobian(u, t)
        assert model.run_adaptive(0.0, u, 60.0) == dense.run_adaptive(0.0, u, 60.0)
        assert model.get_cumulated_exposed() == dense.get_cumulated_exposed()[-n:]


@pytest.mark.parametrize("tol", [1e-2, 1e-6])
def test_implicit_runs_agree_with_the_dense_path(tol):
    n = 8
    dense, sparse, _ = models(n, links=3)
    u = state(n)
    for model in (dense, sparse):
        model.change_linear_implicit_tol(tol)
    a, b = dense.run_linear_implicit(0.0, u, 60.0), sparse.run_linear_implicit(0.0, u, 60.0)
    assert len(a[0]) == len(b[0])
    np.testing.assert_allclose(b[0], a[0], rtol=1e-12, atol=0)
    x, y = np.reshape(a[1], (len(a[0]), -1)), np.reshape(b[1], (len(b[0]), -1))
    assert np.all(np.abs(x - y) <= 1e-12 * np.abs(x).max(axis=1, keepdims=True))
    np.testing.assert_allclose(sparse.get_cumulated_infected(), dense.get_cumulated_infected(), rtol=1e-12, atol=0)


@pytest.mark.parametrize("travel, error, message", [
    (([0, 1], [1], [0.1, 0.2]), ValueError, r"same length, got 2, 1 and 2"),
    (([0, 4], [1, 2], [0.1, 0.2]), ValueError, r"entry 1 \(row 4, column 2\): row 4 is out of range for 3 regions"),
    (([0, 1], [1, -1], [0.1, 0.2]), ValueError, r"entry 1 \(row 1, column -1\): column -1 is out of range"),
    (([0, 1], [1, 2], [0.1, -0.2]), ValueError, r"entry 1 \(row 1, column 2\): rate -0.2 must be a finite number"),
    (([0], [1], [float("nan")]), ValueError, r"entry 0 \(row 0, column 1\): rate nan"),
    ((["a"], [1], [0.1]), TypeError, r"travel_matrix rows must be integers"),
    (([0.5], [1], [0.1]), TypeError, r"travel_matrix rows must be integers"),
    (sp.csr_matrix((3, 4)), ValueError, r"shape \(3, 4\); 3 regions need \(3, 3\)"),
    ("text", TypeError, r"travel_matrix must be a list of n\*n rates"),
])
def test_bad_links_are_refused_naming_the_entry(travel, error, message):
    values = lists(3, None)
    with pytest.raises(error, match=message):
        morvane.SEIRD_CK(3, *values[:TRAVEL], travel, *values[TRAVEL + 1:])


def test_duplicates_add_up_and_the_diagonal_is_not_used():
    values = lists(3, None)
    build = lambda travel: morvane.SEIRD_CK(3, *values[:TRAVEL], travel, *values[TRAVEL + 1:])  # noqa: E731
    twice = build(([0, 0, 2, 1], [1, 1, 0, 1], [0.1, 0.2, 0.3, 5.0]))
    once = build([0.0, 0.1 + 0.2, 0.0, 0.0, 7.0, 0.0, 0.3, 0.0, 0.0])
    u = state(3)
    assert twice.system(u, 0.0) == once.system(u, 0.0)


def test_pickled_links_restore_the_same_model():
    n = 6
    _, sparse, _ = models(n)
    u = state(n)
    sparse.run_adaptive(0.0, u, 5.0)
    copy = pickle.loads(pickle.dumps(sparse))
    assert copy.get_cumulated_exposed() == sparse.get_cumulated_exposed()
    assert copy.run_linear_implicit(0.0, u, 20.0) == sparse.run_linear_implicit(0.0, u, 20.0)
    state_ = sparse.__getstate__()
    lists_ = list(state_[2])
    assert len(lists_) == 16 and len(state_[2][6]) == 0  # the dense list stays empty
    lists_[13] = lists_[13][:-8] + np.array([99.0]).tobytes()  # a row past the regions
    with pytest.raises(ValueError, match="out of range for 6 regions"):
        morvane.SEIRD_CK.__new__(morvane.SEIRD_CK).__setstate__((*state_[:2], lists_, *state_[3:]))


def test_many_regions_with_links_are_accepted_and_the_dense_list_refused():
    n = 20000
    M = sparse_travel(n, 10, 5)
    model = morvane.SEIRD_CK(n, *lists(n, M, times=())[:TRAVEL], M, *lists(n, M, times=())[TRAVEL + 1:])
    u = state(n)
    t, x = model.run_adaptive(0.0, u, 0.5)
    assert t[-1] == 0.5 and len(x) == 7 * n * len(t)
    with pytest.raises(ValueError, match=r"jacobian of 20000 regions would hold \(7 n\)\^2"):
        model.jacobian(u, 0.0)
