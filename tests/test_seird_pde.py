import math
import os
import re

import numpy as np
import pytest

import morvane

# beta, f_I, f_D, tau_I, tau_E, Dc (the Infected duration comes first)
BETA, F_I, F_D, TAU_I, TAU_E, DC = 0.5, 0.2, 0.01, 10.0, 4.0, 0.05
DEFAULT_N = 25
DIMENSION_MESSAGE = (
    "Error: Input dimension of u0 in LinearImplicitSolver23 is different than the dimension "
    "previously given in the constructor\n"
    "u.size() = {}\n"
    "dim = {}\n"
)
JACOBIAN_LINES = r"Jacobian min, max:\n[^\n]+\n[^\n]+\n"


def make_model(hx=None, dt=None):
    model = morvane.SEIRD_PDE(BETA, F_I, F_D, TAU_I, TAU_E, DC)
    if hx is not None:
        model.change_step_size_spatial(hx)
    if dt is not None:
        model.change_minimum_stepsize(dt)
    return model


@pytest.fixture
def model():
    return make_model()


@pytest.fixture
def quiet(model):
    """Default model that returns its states instead of writing files."""
    model.set_store_to_file(False, "", "")
    return model


def state(side, *blocks):
    """Flat state from five blocks, each a function of (row, column) or a number."""
    values = []
    for block in blocks:
        for r in range(side):
            for j in range(side):
                values.append(block(r, j) if callable(block) else float(block))
    return values


def varied_state(side, seed=1):
    rng = np.random.default_rng(seed)
    s = rng.uniform(0.5, 1.0, side * side)
    e = rng.uniform(0.0, 0.3, side * side)
    rest = rng.uniform(0.0, 0.1, 3 * side * side)
    return list(np.concatenate([s, e, rest]))


def blocks_of(values, n):
    return [np.array(values[c * n:(c + 1) * n]) for c in range(5)]


def files_in(folder):
    return sorted(os.listdir(folder))


def numbered(prefix, count):
    return ["%s%d.txt" % (prefix, k) for k in range(count)]


# --- grid and right-hand side ------------------------------------------------


@pytest.mark.parametrize("hx, side", [(None, 5), (0.1, 11), (0.3, 5), (0.4, 4)])
def test_grid_size_follows_spacing(hx, side):
    model = make_model(hx)
    n = side * side
    u = state(side, 0.9, 0.1, 0, 0, 0)
    assert len(model.system(u, 0.0)) == 5 * n
    assert len(model.jacobian(u, 0.0)) == (5 * n) ** 2


def test_new_spacing_applies_to_the_next_call(model):
    model.change_step_size_spatial(0.1)
    with pytest.raises(ValueError):
        model.system(state(5, 1, 0, 0, 0, 0), 0.0)
    assert len(model.system(state(11, 1, 0, 0, 0, 0), 0.0)) == 5 * 121


@pytest.mark.parametrize(
    "s, e, i, r, d", [(1.0, 0.0, 0.0, 0.0, 0.0), (0.9, 0.1, 0.0, 0.0, 0.0), (0.6, 0.2, 0.1, 0.05, 0.05)]
)
def test_uniform_state_follows_the_point_equations(model, s, e, i, r, d):
    f = blocks_of(model.system(state(5, s, e, i, r, d), 0.0), DEFAULT_N)
    point = morvane.SEIRD(BETA, F_I, F_D, TAU_E, TAU_I).system([s, e, i, r, d], 0.0)
    for c in (0, 1, 2, 4):
        assert f[c] == pytest.approx(np.full(DEFAULT_N, point[c]), abs=1e-12)
    # Recovered takes beta times the Exposed outflow share here.
    recovered = (1 - F_I) * BETA * e / TAU_E + (1 - F_D) * i / TAU_I
    assert f[3] == pytest.approx(np.full(DEFAULT_N, recovered), abs=1e-12)


@pytest.mark.parametrize(
    "profile",
    [lambda r, j: j, lambda r, j: r, lambda r, j: 3.0 * j - 2.0 * r + 7.0],
    ids=["along-x", "along-y", "plane"],
)
def test_linear_data_has_no_diffusion(model, profile):
    u = state(5, profile, lambda r, j: 0.1 * profile(r, j), 0.2, 0.0, 0.0)
    S, E, I, _, _ = blocks_of(u, DEFAULT_N)
    f = blocks_of(model.system(u, 0.0), DEFAULT_N)
    assert f[0] == pytest.approx(-BETA * S * E, abs=1e-12)
    assert f[1] == pytest.approx(BETA * S * E - E / TAU_E, abs=1e-12)
    assert f[3] == pytest.approx((1 - F_I) * BETA * E / TAU_E + (1 - F_D) * I / TAU_I, abs=1e-12)


# Second differences, the one-sided ones included, are exact for cubics:
# L(r^2 + j^2) = 4 and L(r^3 + j^3) = 6 (r + j) at every point.
PROFILES = [
    pytest.param(lambda r, j: float(r * r + j * j), lambda r, j: 4.0, id="quadratic"),
    pytest.param(lambda r, j: float(r**3 + j**3), lambda r, j: 6.0 * (r + j), id="cubic"),
]


@pytest.mark.parametrize("profile, second_difference", PROFILES)
@pytest.mark.parametrize("hx, side", [(0.25, 5), (0.3, 5), (0.4, 4), (0.1, 11)])
def test_diffusion_is_dc_over_hx_squared_times_the_stencil(hx, side, profile, second_difference):
    model = make_model(hx)
    a = DC / hx**2
    n = side * side
    lap = np.array(state(side, second_difference))
    f = blocks_of(model.system(state(side, profile, 0, 0, 0, 0), 0.0), n)
    assert f[0] == pytest.approx(a * lap, rel=1e-12)
    assert np.all(f[1] == 0) and np.all(f[3] == 0)
    # S = 0: only diffusion and the outflow move E; Recovered loses what E gains by diffusion.
    u = state(side, 0, profile, 0, 0, 0)
    E = blocks_of(u, n)[1]
    f = blocks_of(model.system(u, 0.0), n)
    assert np.all(f[0] == 0)
    assert f[1] == pytest.approx(a * lap - E / TAU_E, rel=1e-12, abs=1e-12)
    assert f[3] == pytest.approx((1 - F_I) * BETA * E / TAU_E - a * lap, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("hx, side", [(0.25, 5), (0.4, 4)])
def test_jacobian_matches_central_differences_and_prints_its_range(capfd, hx, side):
    model = make_model(hx)
    u = np.array(varied_state(side))
    dim = u.size
    J = np.array(model.jacobian(list(u), 0.0)).reshape(dim, dim)
    out, _ = capfd.readouterr()
    assert out == "Jacobian min, max:\n%g\n%g\n" % (J.min(), J.max())
    numeric = np.empty((dim, dim))
    eps = 1e-6
    for k in range(dim):
        up, down = u.copy(), u.copy()
        up[k] += eps
        down[k] -= eps
        numeric[:, k] = (np.array(model.system(list(up), 0.0)) - np.array(model.system(list(down), 0.0))) / (2 * eps)
    assert J == pytest.approx(numeric, abs=1e-7)


def test_jacobian_prints_on_every_call(model, capfd):
    u = state(5, 0.9, 0.1, 0, 0, 0)
    model.jacobian(u, 0.0)
    model.jacobian(u, 1.0)
    out, _ = capfd.readouterr()
    assert re.fullmatch(JACOBIAN_LINES * 2, out)


# --- output files ------------------------------------------------------------


def header(time, rows):
    return (
        "#[TIME]:%s\n"
        "#Seen are the grid output values for t=%s. If you want to see which gridpoints correspond to which "
        "coordinate entries, look for gridmapping text file (if you generated it)\n"
        "#The following dimensions are plotted:\n"
        "#Susceptibles\n#Exposed\n#Infected\n#Recovered\n#Deaths\n"
        "#The values are plotted in the above order. Each dimension has %d rows \n" % (time, time, rows)
    )


def test_state_and_grid_mapping_files_of_a_four_point_grid(tmp_path):
    model = make_model(hx=0.4)  # ceil(2.5) + 1 = 4 points per direction
    model.set_store_to_file(True, str(tmp_path) + "/", "s")
    u0 = state(4, lambda r, j: 0.25 * (4 * r + j), lambda r, j: 1e-7, 1.0 / 3.0, 123456789.0, -2.5)
    assert model.run(0.0, u0, 0.0) == ([], [])
    assert files_in(tmp_path) == ["gridmapping_s.txt", "s0.txt"]
    data = (
        "0\t0.25\t0.5\t0.75\t\n"
        "1\t1.25\t1.5\t1.75\t\n"
        "2\t2.25\t2.5\t2.75\t\n"
        "3\t3.25\t3.5\t3.75\t\n"
        + "1e-07\t1e-07\t1e-07\t1e-07\t\n" * 4
        + "0.333333\t0.333333\t0.333333\t0.333333\t\n" * 4
        + "1.23457e+08\t1.23457e+08\t1.23457e+08\t1.23457e+08\t\n" * 4
        + "-2.5\t-2.5\t-2.5\t-2.5\t\n" * 4
    )
    assert (tmp_path / "s0.txt").read_text() == header("0.000000", 4) + data
    assert (tmp_path / "gridmapping_s.txt").read_text() == (
        "# Coordinate mapping in the format (posX, posY)\n"
        "(0,1)\t(0.333333,1)\t(0.666667,1)\t(1,1)\t\n"
        "(0,0.666667)\t(0.333333,0.666667)\t(0.666667,0.666667)\t(1,0.666667)\t\n"
        "(0,0.333333)\t(0.333333,0.333333)\t(0.666667,0.333333)\t(1,0.333333)\t\n"
        "(0,0)\t(0.333333,0)\t(0.666667,0)\t(1,0)\t\n"
    )


def test_state_file_header_carries_the_time_in_six_decimals(tmp_path):
    model = make_model()
    model.set_store_to_file(True, str(tmp_path) + "/", "")
    model.run(0.0, state(5, 0.9, 0.1, 0, 0, 0), 0.01)
    lines = (tmp_path / "1.txt").read_text().splitlines(keepends=True)
    assert "".join(lines[:9]) == header("0.010000", 5)
    assert len(lines) == 9 + 25 and all(line.count("\t") == 5 for line in lines[9:])


@pytest.mark.parametrize("hx", [0.25, 0.3])
def test_grid_mapping_divides_the_unit_square_evenly(tmp_path, hx):
    model = make_model(hx)
    model.set_store_to_file(True, str(tmp_path) + "/", "m")
    model.run(0.0, state(5, 1, 0, 0, 0, 0), 0.0)
    lines = (tmp_path / "gridmapping_m.txt").read_text().splitlines()
    assert len(lines) == 6
    assert lines[1] == "(0,1)\t(0.25,1)\t(0.5,1)\t(0.75,1)\t(1,1)\t"
    assert lines[5] == "(0,0)\t(0.25,0)\t(0.5,0)\t(0.75,0)\t(1,0)\t"


# run stores files 0..1, run_linear_implicit files 0..2 for dt 0.1 on [0, 0.1].
@pytest.mark.parametrize("method, count", [("run", 2), ("run_linear_implicit", 3)])
@pytest.mark.parametrize(
    "folder, prefix, made",
    [
        ("", "", lambda names, grid: names + [grid]),
        ("", "run", lambda names, grid: names + [grid]),
        ("out", "run", lambda names, grid: ["out" + n for n in names + [grid]]),
        ("sub/", "p", lambda names, grid: ["sub"]),
    ],
    ids=["empty", "prefix-only", "folder-without-separator", "subfolder"],
)
def test_file_names_concatenate_folder_prefix_and_counter(tmp_path, monkeypatch, method, count, folder, prefix, made):
    monkeypatch.chdir(tmp_path)
    if folder == "sub/":
        (tmp_path / "sub").mkdir()
    model = make_model(dt=0.1)
    model.set_store_to_file(True, folder, prefix)
    getattr(model, method)(0.0, state(5, 0.9, 0.1, 0, 0, 0), 0.1)
    names = numbered(prefix, count)
    grid = "gridmapping_" + prefix + ".txt"
    assert files_in(tmp_path) == sorted(made(names, grid))
    if folder == "sub/":
        assert files_in(tmp_path / "sub") == sorted(names + [grid])


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
@pytest.mark.parametrize("folder, prefix, missing", [("missing/", "x", "missing"), ("", "sub/x", "sub"),
                                                     ("out", "/x", "out")])
def test_missing_folder_is_an_oserror_before_the_first_step(tmp_path, monkeypatch, capfd, method, folder, prefix,
                                                              missing):
    monkeypatch.chdir(tmp_path)
    model = make_model()
    model.set_store_to_file(True, folder, prefix)
    with pytest.raises(FileNotFoundError) as raised:
        getattr(model, method)(0.0, state(5, 0.9, 0.1, 0, 0, 0), 0.02)
    assert raised.value.filename == missing
    assert files_in(tmp_path) == []
    assert capfd.readouterr() == ("", "")


# --- run ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "dt, t0, tend, times",
    [
        (0.01, 0.0, 0.05, [0.0, 0.01, 0.02, 0.03, 0.04, 0.05]),
        (0.1, 0.0, 0.35, [0.0, 0.1, 0.2, 0.30000000000000004, 0.35]),
        (0.25, 0.0, 1.0, [0.0, 0.25, 0.5, 0.75, 1.0]),
        (0.01, 1.0, 0.5, [1.0, 0.5]),
        (0.01, 0.0, 0.0, [0.0]),
    ],
)
def test_run_records_the_accumulated_times(quiet, dt, t0, tend, times):
    quiet.change_minimum_stepsize(dt)
    u0 = varied_state(5)
    got_times, states = quiet.run(t0, u0, tend)
    assert got_times == times
    assert len(states) == 125 * len(times)
    assert states[:125] == u0


def test_run_closing_step_has_full_length(quiet):
    quiet.change_minimum_stepsize(0.1)
    u0 = varied_state(5)
    _, short = quiet.run(0.0, u0, 0.35)
    times, full = quiet.run(0.0, u0, 0.4)
    assert times[-1] == 0.4
    assert short[-125:] == full[-125:]


def test_run_writing_to_files_returns_empty_lists(tmp_path, model, capfd):
    model.set_store_to_file(True, str(tmp_path) + "/", "")
    assert model.run(0.0, state(5, 0.9, 0.1, 0, 0, 0), 0.05) == ([], [])
    assert capfd.readouterr().out == "Writing to file\n" * 5
    assert files_in(tmp_path) == sorted(numbered("", 6) + ["gridmapping_.txt"])


# --- run_linear_implicit -----------------------------------------------------


def read_state_file(path):
    lines = path.read_text().splitlines()
    return lines[0], [float(v) for line in lines[9:] for v in line.split("\t") if v]


def test_run_linear_implicit_writes_every_step(tmp_path, monkeypatch, capfd, model):
    monkeypatch.chdir(tmp_path)
    model.set_store_to_file(False, "", "")  # files are written all the same
    u0 = varied_state(5)
    assert model.run_linear_implicit(0.0, u0, 0.05) == ([0.0], u0)
    assert files_in(tmp_path) == sorted(numbered("", 7) + ["gridmapping_.txt"])
    out, err = capfd.readouterr()
    assert err == ""
    expected = r"hx = 0\.250000\nStaring linear implicit solver\n" + JACOBIAN_LINES * 6
    assert re.fullmatch(expected + r"Ended linear implicit solver\n125", out)
    time_line, values = read_state_file(tmp_path / "6.txt")
    assert time_line == "#[TIME]:0.060000"
    # The same span by RK4: the two schemes agree to their order.
    model.set_store_to_file(False, "", "")
    _, states = model.run(0.0, u0, 0.06)
    assert values == pytest.approx(states[-125:], rel=1e-4, abs=1e-5)
    assert read_state_file(tmp_path / "0.txt")[1] == pytest.approx(u0, rel=1e-5)


def test_run_linear_implicit_prints_the_spacing(tmp_path, capfd):
    model = make_model(hx=0.1, dt=0.1)
    model.set_store_to_file(True, str(tmp_path) + "/", "")
    assert model.run_linear_implicit(0.0, state(11, 0.9, 0.1, 0, 0, 0), -1.0)[0] == [0.0]
    assert capfd.readouterr().out == "hx = 0.100000\nStaring linear implicit solver\nEnded linear implicit solver\n605"
    assert files_in(tmp_path) == ["0.txt", "gridmapping_.txt"]


def test_tolerance_and_maximum_step_do_not_matter(tmp_path):
    u0 = varied_state(5)
    texts = []
    for tol, hmax in [(1e-9, 0.1), (0.5, 1e-6)]:
        model = make_model()
        model.change_linear_implicit_tol(tol)
        model.change_linear_implicit_maximum_stepsize(hmax)
        folder = tmp_path / str(len(texts))
        folder.mkdir()
        model.set_store_to_file(True, str(folder) + "/", "")
        model.run_linear_implicit(0.0, u0, 0.03)
        model.set_store_to_file(False, "", "")
        texts.append((model.run(0.0, u0, 0.03), [(folder / n).read_text() for n in numbered("", 5)]))
    assert texts[0] == texts[1]


# --- argument conversions and error paths ------------------------------------


def test_store_flag_accepts_none_and_numpy_bool(tmp_path):
    model = make_model()
    u0 = state(5, 0.9, 0.1, 0, 0, 0)
    model.set_store_to_file(None, str(tmp_path) + "/", "n")
    assert model.run(0.0, u0, 0.01)[0] == [0.0, 0.01]
    model.set_store_to_file(np.bool_(True), str(tmp_path) + "/", b"b")
    assert model.run(0.0, u0, 0.01) == ([], [])
    assert files_in(tmp_path) == ["b0.txt", "b1.txt", "gridmapping_b.txt"]


def call(model, method, u):
    if method in ("system", "jacobian"):
        return getattr(model, method)(u, 0.0)
    return getattr(model, method)(0.0, u, 0.05)


ALL_METHODS = ["system", "jacobian", "run", "run_linear_implicit"]


@pytest.mark.parametrize("method", ALL_METHODS)
@pytest.mark.parametrize("hx", [0.5, 1.0, 0.0, -0.25, math.nan, math.inf, 1e-6])
def test_unusable_spacing_is_stored_then_refused_before_any_output(tmp_path, monkeypatch, capfd, method, hx):
    monkeypatch.chdir(tmp_path)
    model = make_model()
    model.set_store_to_file(True, "", "")
    model.change_step_size_spatial(hx)  # stored without a check
    with pytest.raises(ValueError, match="step_size_spatial"):
        call(model, method, state(5, 0.9, 0.1, 0, 0, 0))
    assert capfd.readouterr() == ("", "")
    assert files_in(tmp_path) == []
    model.change_step_size_spatial(0.25)
    model.set_store_to_file(False, "", "")
    call(model, method, state(5, 0.9, 0.1, 0, 0, 0))


@pytest.mark.parametrize("method", ["system", "jacobian"])
@pytest.mark.parametrize("length", [0, 124, 126, 605])
def test_state_of_another_grid_is_refused(model, method, length):
    with pytest.raises(ValueError, match="exactly 125 values, got %d" % length):
        getattr(model, method)([0.1] * length, 0.0)


@pytest.mark.parametrize("length", [0, 124, 126])
def test_run_with_a_misfit_u0_reports_the_dimension(tmp_path, monkeypatch, capfd, model, length):
    monkeypatch.chdir(tmp_path)
    assert model.run(0.0, [0.1] * length, 0.05) == ([], [])
    assert capfd.readouterr() == ("", DIMENSION_MESSAGE.format(length, 125))
    assert files_in(tmp_path) == []
    assert model.run_linear_implicit(0.0, [0.1] * length, 0.05) == ([], [])
    out, err = capfd.readouterr()
    assert out == "hx = 0.250000\nStaring linear implicit solver\nEnded linear implicit solver\n0"
    assert err == DIMENSION_MESSAGE.format(length, 125)
    assert files_in(tmp_path) == ["gridmapping_.txt"]


@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
@pytest.mark.parametrize("dt", [0.0, -0.01, math.nan])
def test_nonpositive_time_step_is_refused_before_any_output(tmp_path, monkeypatch, capfd, method, dt):
    monkeypatch.chdir(tmp_path)
    model = make_model(dt=dt)
    with pytest.raises(ValueError, match="minimum_stepsize"):
        getattr(model, method)(0.0, state(5, 0.9, 0.1, 0, 0, 0), 0.05)
    assert capfd.readouterr() == ("", "")
    assert files_in(tmp_path) == []
