"""The implicit runs on the structured factorizations (banded for the grid,
LU for the regions, the fixed-size LU for SEIRD and SEIRD_VARA) against the
dense QR of W kept in the test-only extension: the same accepted steps,
states within 1e-10 relative."""
import math

import numpy as np
import pytest

import morvane
from helpers import REGION_LISTS, random_region_parameters

mi = pytest.importorskip("_morvane_internals")

GRID = [0.5, 0.2, 0.01, 10.0, 4.0, 0.05]  # beta, f_I, f_D, tau_I, tau_E, Dc


def grid_state(hx, seed=3):
    n = int(math.ceil(1 / hx)) + 1
    rng = np.random.default_rng(seed)
    s, e, rest = rng.uniform(0.5, 1, n * n), rng.uniform(0, 0.3, n * n), rng.uniform(0, 0.1, 3 * n * n)
    return list(np.concatenate([s, e, rest]))


def assert_close(fitted, dense):
    # The step sizes follow the error estimates continuously, so the accepted
    # times agree to rounding, not bit for bit; the same steps are accepted.
    # States agree within 1e-10 of the largest value of their time point.
    assert len(fitted[0]) == len(dense[0])
    np.testing.assert_allclose(fitted[0], dense[0], rtol=1e-10, atol=0)
    a = np.reshape(fitted[1], (len(fitted[0]), -1))
    b = np.reshape(dense[1], a.shape)
    scale = np.abs(b).max(axis=1, keepdims=True)
    assert np.all(np.abs(a - b) <= 1e-10 * scale)


# hx 0.4 and 0.3 give 4 and 5 rows, where the boundary rows lie closest together.
@pytest.mark.parametrize("hx", [0.4, 0.3, 0.25, 0.2, 0.1])
@pytest.mark.parametrize("dt", [0.01, 0.2])
def test_grid_steps_match_the_dense_path_and_print_the_same_lines(capfd, hx, dt):
    u0 = grid_state(hx)
    fitted = mi.run_grid_implicit("fitted", GRID, hx, dt, 0.0, u0, 3 * dt)
    fitted_out = capfd.readouterr().out
    dense = mi.run_grid_implicit("dense_qr", GRID, hx, dt, 0.0, u0, 3 * dt)
    assert capfd.readouterr().out == fitted_out
    assert fitted_out.count("Jacobian min, max:\n") == 4
    assert_close(fitted, dense)


# The sparse LU against the band from the coarsest grid to 61 x 61 points:
# the same steps and console lines, states within 1e-10.
@pytest.mark.parametrize("hx", [0.4, 0.25, 0.1, 0.05, 0.025])
def test_grid_sparse_lu_matches_the_band(capfd, hx):
    u0 = grid_state(hx)
    sparse = mi.run_grid_implicit("sparse", GRID, hx, 0.01, 0.0, u0, 0.03)
    sparse_out = capfd.readouterr().out
    band = mi.run_grid_implicit("structured", GRID, hx, 0.01, 0.0, u0, 0.03)
    assert capfd.readouterr().out == sparse_out
    assert_close(sparse, band)


def smooth_grid_state(hx):
    n = int(math.ceil(1 / hx)) + 1
    x = np.arange(n) / (n - 1)
    X, Y = np.meshgrid(x, x)
    spot = (0.1 * np.exp(-((X - 0.4) ** 2 + (Y - 0.6) ** 2) / 0.02)).ravel()
    return list(np.concatenate([1 - spot, spot, np.zeros(3 * n * n)]))


# Fixed steps refine on the first step's factors while W changes little, and
# factorize again once it changes fast (a high contact rate): either way the
# states are the band's.
@pytest.mark.parametrize("beta, dt, refactorized",
                         [(0.5, 0.01, False), (0.5, 0.1, False), (10.0, 0.05, True), (50.0, 0.01, True)])
def test_grid_sparse_steps_refine_on_earlier_factors_and_match_the_band(beta, dt, refactorized):
    p = [beta] + GRID[1:]
    u0 = smooth_grid_state(0.04)
    times, states, factorizations = mi.run_grid_sparse(p, 0.04, dt, 0.0, u0, 10.5 * dt)
    assert len(times) == 13
    assert_close((times, states), mi.run_grid_implicit("structured", p, 0.04, dt, 0.0, u0, 10.5 * dt))
    assert (factorizations > 1) == refactorized


@pytest.mark.parametrize("hx, solver", [(0.1, "banded"), (0.05, "banded"), (1 / 22.5, "banded"), (1 / 23.5, "sparse"), (0.04, "sparse"),
                                        (0.01, "sparse")])
def test_grid_switch_point(hx, solver):
    # Up to 24 x 24 = 576 points the band, from 25 x 25 = 625 the sparse LU.
    assert mi.grid_solver(hx) == solver


def region_lists(n, times):
    p = random_region_parameters(n, n, times, contact_rates=(0.2, 0.9))
    return [p[name] for name in REGION_LISTS]


# A tight tolerance forces rejections (tighter still, the step-size sequence
# itself becomes sensitive to rounding); the change times put rate blends
# inside the run. At 20 regions the LU's 80 unknowns span two panels of the
# blocked factorization.
@pytest.mark.parametrize("n", [2, 5, 20])
@pytest.mark.parametrize("tol", [1e-2, 1e-6])
def test_regional_steps_match_the_dense_path(n, tol):
    lists = region_lists(n, times=(3.0, 7.5))
    u0 = list(np.random.default_rng(7).uniform(0.0, 1.0, 7 * n))
    settings = [0.01, 4.0, tol]
    fitted, fe, fi = mi.run_regions_implicit("fitted", n, lists, settings, 0.0, u0, 12.0)
    dense, de, di = mi.run_regions_implicit("dense_qr", n, lists, settings, 0.0, u0, 12.0)
    assert_close(fitted, dense)
    if tol < 1e-4:  # the first attempt, (hmax - hmin) / 2 long, was rejected
        assert fitted[0][1] < (4.0 - 0.01) / 2
    for a, b in zip(fe + fi, de + di):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=0)


# The dense LU fills W from the entries the model emits; working from the
# nonzeros of the model's dense J instead (how the step ran before) gives the
# same series to round-off, also where travel rates are zero (emitted, but no
# nonzeros of J). 40 regions: 160 unknowns, two panels.
@pytest.mark.parametrize("n, zero_share", [(3, 0.0), (20, 0.0), (20, 0.5), (40, 0.9)])
def test_regional_series_match_the_dense_jacobian_path(n, zero_share):
    lists = region_lists(n, times=(3.0, 7.5))
    rng = np.random.default_rng(n)
    travel = np.asarray(lists[6])
    lists[6] = list(np.where(rng.uniform(size=travel.size) < zero_share, 0.0, travel))
    u0 = list(rng.uniform(0.0, 1.0, 7 * n))
    settings = [0.01, 4.0, 1e-5]
    emitted, ee, ei = mi.run_regions_implicit("structured", n, lists, settings, 0.0, u0, 12.0)
    dense, de, di = mi.run_regions_implicit("dense_jacobian", n, lists, settings, 0.0, u0, 12.0)
    assert len(emitted[0]) == len(dense[0]) > 5
    np.testing.assert_allclose(emitted[0], dense[0], rtol=1e-14, atol=0)
    np.testing.assert_allclose(emitted[1], dense[1], rtol=1e-13, atol=1e-15)
    for a, b in zip(ee + ei, de + di):
        np.testing.assert_allclose(a, b, rtol=1e-13, atol=1e-15)


SEIRD_ARGS = [0.5, 0.2, 0.01, 5.0, 10.0]  # beta, f_I, f_D, tau_E, tau_I
START = [0.99, 0.01, 0.0, 0.0, 0.0]


def five_compartment_run(how, model, settings, tend):
    """(result, cumulated series): SEIRD has none, SEIRD_VARA blends its rate at 3 and 7.5."""
    if model == "SEIRD":
        return mi.run_seird_implicit(how, SEIRD_ARGS, settings, 0.0, START, tend), []
    result, exposed, infected = mi.run_vara_implicit(how, [0.5, 0.8, 0.3], [3.0, 7.5], SEIRD_ARGS[1:], settings,
                                                     0.0, START, tend)
    return result, [exposed, infected]


# The default settings, then long steps with tight tolerances that reject the
# first attempt and many after it.
@pytest.mark.parametrize(
    "model, hmax, tol, tend",
    [
        ("SEIRD", 0.125, 1e-2, 100.0),
        ("SEIRD", 4.0, 1e-6, 100.0),
        ("SEIRD", 4.0, 1e-8, 100.0),
        ("SEIRD_VARA", 0.125, 1e-2, 40.0),
        ("SEIRD_VARA", 4.0, 1e-6, 40.0),
        ("SEIRD_VARA", 4.0, 1e-8, 40.0),
    ],
)
def test_five_compartment_steps_match_the_dense_path(model, hmax, tol, tend):
    settings = [0.01, hmax, tol]
    fitted, fitted_series = five_compartment_run("fitted", model, settings, tend)
    dense, dense_series = five_compartment_run("dense_qr", model, settings, tend)
    assert_close(fitted, dense)
    assert fitted[0][-1] == pytest.approx(tend)
    if tol < 1e-7:
        assert fitted[0][1] < (hmax - 0.01) / 2
    for a, b in zip(fitted_series, dense_series):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=0)


def test_fine_grid_runs_implicit_steps():
    # hx 0.02: 51 x 51 points, 13,005 unknowns; the dense W would hold 1.3 GB.
    u0 = grid_state(0.02)
    times, states = mi.run_grid_implicit("fitted", GRID, 0.02, 0.01, 0.0, u0, 0.09)
    assert len(times) == 11
    assert np.all(np.isfinite(states))


def test_dense_jacobian_list_is_refused_past_1e8_entries():
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(0.02)
    with pytest.raises(ValueError, match=r"51 x 51 grid would hold 169130025 values \(\(5 N\)\^2 for N = 2601 points\), more than the 100000000"):
        model.jacobian(grid_state(0.02), 0.0)


def test_grid_beyond_the_machine_memory_is_refused_before_any_output(capfd):
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(2e-4)  # 5001 x 5001 points: terabytes of factors
    with pytest.raises(ValueError, match=r"5001 x 5001 grid needs about [\d.]+ GB of memory, more than the"):
        model.run_linear_implicit(0.0, [0.0], -1.0)  # even a run without steps: the factors come first
    assert capfd.readouterr().out == ""


def tailed_jacobian(dim=6, seed=5):
    """Unknowns 0-2 feed each other; 3 reads 0-2, 4 reads 0-3, 5 reads 3 and itself."""
    rng = np.random.default_rng(seed)
    J = rng.uniform(-1.0, 1.0, (dim, dim))
    J[:3, 3:] = 0.0
    J[3, 4:] = 0.0
    J[4, 5] = 0.0
    J[5, :3] = 0.0
    J[5, 4] = 0.0
    return J


@pytest.mark.parametrize(
    "tail, covered, poke",
    [
        ([3, 4, 5], 3, None),
        ([3, 5, 4], 3, None),  # 4 and 5 do not read each other
        ([4, 3, 5], 6, None),  # 4 reads 3: not an order for substitution, the LU covers all
        ([3, 4, 5], 6, (1, 4)),  # a row of the rest reads the tail
        ([3, 3], 6, None),
    ],
)
def test_dense_lu_substitutes_only_a_valid_tail(tail, covered, poke):
    J = tailed_jacobian()
    if poke:
        J[poke] = 0.5
    r = np.arange(1.0, 7.0)
    gh = 0.3
    k, lu_size = mi.dense_lu_solve(list(J.ravel()), 6, gh, tail, list(r))
    assert lu_size == covered
    np.testing.assert_allclose(k, np.linalg.solve(np.identity(6) - gh * J, r), rtol=1e-12)


# W of the five-compartment models is near the identity and never pivots;
# these matrices do, at every column or at some.
@pytest.mark.parametrize(
    "A",
    [
        np.fliplr(np.identity(5)) + 1e-3 * np.arange(25.0).reshape(5, 5),
        np.random.default_rng(4).uniform(-1.0, 1.0, (5, 5)),
        np.diag([1e-8, 2.0, 3.0, 1e-6, 5.0]) + np.tril(np.ones((5, 5)), -1),
    ],
)
def test_fixed_size_lu_solves_with_interchanges(A):
    b = np.linspace(1.0, 2.0, 5)
    np.testing.assert_allclose(mi.fixed_lu_solve(list(A.ravel()), list(b)), np.linalg.solve(A, b), rtol=1e-12)


def band_matrix(n, kl, ku, diagonal, seed=9):
    rng = np.random.default_rng(seed)
    A = rng.uniform(-1.0, 1.0, (n, n))
    rows, cols = np.indices((n, n))
    A[(cols < rows - kl) | (cols > rows + ku)] = 0.0
    # diagonal times the column's sum: above 1 no row interchange is needed,
    # small ones force interchanges.
    A[rows == cols] = diagonal * np.abs(A).sum(axis=0)
    return A


@pytest.mark.parametrize(
    "n, kl, ku, diagonal, widened",
    [
        (40, 3, 2, 2.0, False),  # no interchange, so no row widens
        (40, 3, 2, 1e-3, True),
        (40, 5, 1, 1e-3, True),
        (30, 1, 6, 1e-3, None),
        (12, 11, 11, 1.0, False),  # full bands: the dense LU of SEIRD_CK
        (1, 0, 0, 1.0, False),
    ],
)
def test_band_lu_solves_with_interchanges(n, kl, ku, diagonal, widened):
    A = band_matrix(n, kl, ku, diagonal)
    b = np.linspace(1.0, 2.0, n)
    x, rows = mi.band_lu_solve(list(A.ravel()), n, kl, ku, list(b))
    np.testing.assert_allclose(A @ x, b, rtol=0, atol=1e-10 * np.abs(A).sum(axis=1).max() * np.abs(x).max())
    if widened is not None:
        assert (rows > 0) == widened
