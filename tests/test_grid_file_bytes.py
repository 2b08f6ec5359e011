"""The grid's state files and mapping keep their bytes: a committed fixture, written before the files went
through the buffered writer, against a run of today's build; the output paths are checked before any file."""
import os

import numpy as np
import pytest

import morvane

FIXTURE = os.path.join(os.path.dirname(__file__), "data", "grid_files")
# Values that exercise every branch of the six-digit %g form: signed zero, exponents both ways, rounding up to
# a new power of ten, subnormals.
SPECIALS = [0.0, -0.0, 1e-7, 123456789.0, -0.5, 0.0001234567, 1.0, 999999.5, 1e-300, 5e-324, 0.1, 2.0 / 3]


def fixture_run(folder):
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 4.0, 0.05)
    model.change_step_size_spatial(0.3)
    n = 5 * 5
    rng = np.random.default_rng(11)
    u0 = list(rng.uniform(0, 1, 5 * n) * 10.0 ** rng.integers(-8, 8, 5 * n))
    u0[:len(SPECIALS)] = SPECIALS
    model.set_store_to_file(True, folder + "/", "g")
    model.change_minimum_stepsize(0.05)
    model.run_linear_implicit(0.0, u0, 0.1)


def test_files_keep_their_bytes(tmp_path, capfd):
    fixture_run(str(tmp_path))
    capfd.readouterr()
    names = sorted(os.listdir(FIXTURE))
    assert sorted(os.listdir(tmp_path)) == names
    for name in names:
        with open(os.path.join(FIXTURE, name), "rb") as a, open(tmp_path / name, "rb") as b:
            assert b.read() == a.read(), name


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_a_prefix_leaving_the_folder_writes_nothing(tmp_path, capfd, method):
    # "../x/s": the states would go to <tmp>/x, the mapping to <tmp>/d/gridmapping_../x, which does not exist.
    (tmp_path / "d").mkdir()
    (tmp_path / "x").mkdir()
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 4.0, 0.05)
    model.set_store_to_file(True, str(tmp_path / "d") + "/", "../x/s")
    u0 = [0.9] * 25 + [0.1] * 25 + [0.0] * 75
    with pytest.raises(FileNotFoundError):
        getattr(model, method)(0.0, u0, 0.02)
    capfd.readouterr()
    assert os.listdir(tmp_path / "x") == [] and os.listdir(tmp_path / "d") == []
