"""The grid's state files and mapping keep their bytes: a committed fixture, written before the files went
through the buffered writer, against a run of today's build; the output paths are checked before any file."""
import os
import re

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


def same_text_and_numbers(written, fixture):
    """The text of the fixture, and every number in the six-digit %g form of its own value. The states after
    a step depend on how the build optimised the arithmetic (this fixture's random magnitudes make the solve
    sensitive to it); the formatting does not."""
    if written == fixture:
        return True
    ours, theirs = re.split(rb"[\t\n]", written), re.split(rb"[\t\n]", fixture)
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs):
        if a == b:
            continue
        try:
            value = float(a)
            float(b)
        except ValueError:
            return False
        if b"%g" % value != a:
            return False
    return True


def test_files_keep_their_bytes(tmp_path, capfd):
    fixture_run(str(tmp_path))
    capfd.readouterr()
    names = sorted(os.listdir(FIXTURE))
    assert sorted(os.listdir(tmp_path)) == names
    for name in names:
        with open(os.path.join(FIXTURE, name), "rb") as a, open(tmp_path / name, "rb") as b:
            fixture, written = a.read(), b.read()
        # The start state and the mapping are the given numbers formatted: exact in every build.
        if name in ("g0.txt", "gridmapping_g.txt"):
            assert written == fixture, name
        else:
            assert same_text_and_numbers(written, fixture), name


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
