"""The implicit runs on the structured factorizations against the dense QR of W kept in the test-only
extension: the same accepted steps, states within 1e-10 relative."""
import math
import subprocess
import sys

import numpy as np
import pytest

import morvane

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
    assert len(fitted[0]) == len(dense[0])
    np.testing.assert_allclose(fitted[0], dense[0], rtol=1e-10, atol=0)
    np.testing.assert_allclose(fitted[1], dense[1], rtol=1e-10, atol=0)


@pytest.mark.parametrize("hx", [0.25, 0.2, 0.1])
@pytest.mark.parametrize("dt", [0.01, 0.2])
def test_grid_steps_match_the_dense_path_and_print_the_same_lines(capfd, hx, dt):
    u0 = grid_state(hx)
    fitted = mi.run_grid_implicit("fitted", GRID, hx, dt, 0.0, u0, 3 * dt)
    fitted_out = capfd.readouterr().out
    dense = mi.run_grid_implicit("dense_qr", GRID, hx, dt, 0.0, u0, 3 * dt)
    assert capfd.readouterr().out == fitted_out
    assert fitted_out.count("Jacobian min, max:\n") == 4
    assert_close(fitted, dense)


def test_fine_grid_runs_implicit_steps():
    # hx 0.02: 51 x 51 points, 13,005 unknowns; the dense W would hold 1.3 GB.
    u0 = grid_state(0.02)
    times, states = mi.run_grid_implicit("fitted", GRID, 0.02, 0.01, 0.0, u0, 0.09)
    assert len(times) == 11
    assert np.all(np.isfinite(states))


def test_dense_jacobian_list_is_refused_past_1e8_entries():
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(0.02)
    with pytest.raises(ValueError, match=r"51 x 51 grid would hold 1\.69\d*e\+08 values"):
        model.jacobian(grid_state(0.02), 0.0)


def test_grid_beyond_the_machine_memory_is_refused_before_any_output(capfd):
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(2e-4)  # 5001 x 5001 points: terabytes of factors
    with pytest.raises(ValueError, match=r"5001 x 5001 grid needs about [\d.]+ GB of memory, more than the"):
        model.run_linear_implicit(0.0, [0.0], 1.0)
    assert capfd.readouterr().out == ""
