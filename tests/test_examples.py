"""The example scripts run headless on small sizes, with and without matplotlib,
and the reader of the spatial files gives back what the module wrote."""
import importlib.util
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import morvane
from helpers import EXAMPLE_SCRIPTS, EXAMPLES

HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
NO_PLOT = (
    'install the plot extra to get the pictures (python -m pip install ".[plot]" in the source folder, '
    "with the Python that runs this example)"
)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Runs a script as `python script.py` would, but with matplotlib made unimportable.
WITHOUT_MATPLOTLIB = (
    "import os, runpy, sys\n"
    "sys.modules['matplotlib'] = None\n"
    "sys.argv = sys.argv[1:]\n"
    "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)

# The error each example shows for its common mistake, as the module words it.
MISTAKES = {
    "schedule_vs_constant.py": "ValueError: contact_rates must hold at least 3 values, got 2",
    "two_regions.py": "ValueError: u0 must hold at least 14 values, got 7",
    "cluster.py": "TypeError: set_executor: expected a concurrent.futures.Executor",
    "grid_heatmaps.py": "ValueError: step_size_spatial 0.5 gives a 3 x 3 grid",
    "reported_cases.py": 'ValueError: set_likelihood: "negative_binomial" needs dispersion=',
}


def run_example(name, tmp_path, with_matplotlib):
    out = tmp_path / "out"
    script = os.path.join(EXAMPLES, name)
    prelude = [] if with_matplotlib else ["-c", WITHOUT_MATPLOTLIB]
    module_dir = os.path.dirname(os.path.dirname(os.path.abspath(morvane.__file__)))
    path = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=path)
    proc = subprocess.run(
        [sys.executable, *prelude, script, "--small", "--out", str(out)],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert {p.name for p in tmp_path.iterdir()} <= {"out"}, "wrote outside its --out folder"
    return proc.stdout, sorted(tmp_path.rglob("*.png"))


def test_examples_are_found():
    assert {"schedule_vs_constant.py", "two_regions.py", "grid_heatmaps.py"} <= set(EXAMPLE_SCRIPTS)


@pytest.mark.skipif(not HAS_MATPLOTLIB, reason="matplotlib is not installed")
@pytest.mark.parametrize("name", EXAMPLE_SCRIPTS)
def test_example_writes_pictures(name, tmp_path):
    _, pictures = run_example(name, tmp_path, with_matplotlib=True)
    assert pictures, "no PNG written"
    for picture in pictures:
        assert picture.stat().st_size > len(PNG_SIGNATURE), picture
        assert picture.read_bytes().startswith(PNG_SIGNATURE), picture


@pytest.mark.parametrize("name", EXAMPLE_SCRIPTS)
def test_example_without_matplotlib_prints_table_and_hint(name, tmp_path):
    stdout, pictures = run_example(name, tmp_path, with_matplotlib=False)
    assert NO_PLOT in stdout
    assert not pictures
    if name in MISTAKES:
        assert MISTAKES[name] in stdout


# The examples that need an extra beyond the plot extra: the module that stands for it, and what the
# example says without it.
EXTRAS = {"cluster.py": ("distributed", 'This example needs the cluster extra: python -m pip install ".[cluster]"')}

WITHOUT_MODULE = (
    "import os, runpy, sys\n"
    "sys.modules[sys.argv[1]] = None\n"
    "sys.argv = sys.argv[2:]\n"
    "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


@pytest.mark.parametrize("name", sorted(EXTRAS))
def test_example_without_its_extra_says_which_to_install(name, tmp_path):
    module, message = EXTRAS[name]
    module_dir = os.path.dirname(os.path.dirname(os.path.abspath(morvane.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-c", WITHOUT_MODULE, module, os.path.join(EXAMPLES, name), "--small",
                           "--out", str(tmp_path / "out")], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert message in proc.stdout
    assert "Traceback" not in proc.stderr, proc.stderr[-2000:]


# --- the reader of the spatial files -------------------------------------------------------

NAMES = ["Susceptibles", "Exposed", "Infected", "Recovered", "Deaths"]


@pytest.fixture(scope="module")
def spatial_files():
    spec = importlib.util.spec_from_file_location("spatial_files", os.path.join(EXAMPLES, "spatial_files.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def grid_model(spacing):
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 5.0, 0.01)
    model.change_step_size_spatial(spacing)
    model.change_minimum_stepsize(0.01)
    return model


def asymmetric_state(n, seed=0):
    # Distinct values everywhere, so a swapped axis or compartment shows up.
    return np.random.default_rng(seed).uniform(0.05, 1.0, size=(5, n, n))


@pytest.mark.parametrize("spacing, prefix", [(0.25, ""), (0.3, "run_"), (0.2, "p"), (0.1, "grid_")])
def test_state_files_read_back_as_the_run_returns_them(spatial_files, tmp_path, spacing, prefix):
    n = math.ceil(1.0 / spacing) + 1
    u0 = asymmetric_state(n).ravel().tolist()
    model = grid_model(spacing)
    model.set_store_to_file(False, "", "")
    times, states = model.run(0.0, u0, 0.1)  # more than ten steps: file numbers need numeric order
    states = np.array(states).reshape(len(times), 5, n, n)

    folder = str(tmp_path) + os.sep
    model.set_store_to_file(True, folder, prefix)
    model.run(0.0, u0, 0.1)
    paths = spatial_files.state_files(folder, prefix)
    assert len(paths) == len(times) > 10
    for k, path in enumerate(paths):
        time, names, values = spatial_files.read_state(path)
        assert time == pytest.approx(times[k], abs=5e-7)  # six decimals in the header
        assert names == NAMES
        assert values.shape == (5, n, n)
        np.testing.assert_allclose(values, states[k], rtol=1e-5)  # six significant digits

    x, y = spatial_files.read_grid_mapping(spatial_files.grid_mapping_path(folder, prefix))
    assert x.shape == y.shape == (n, n)
    # Evenly divided unit square, row 0 on top, whatever the spacing.
    np.testing.assert_allclose(x, np.tile(np.linspace(0.0, 1.0, n), (n, 1)), atol=1e-6)
    np.testing.assert_allclose(y, np.tile(np.linspace(1.0, 0.0, n)[:, None], (1, n)), atol=1e-6)


@pytest.fixture
def written_state(tmp_path):
    """A state file and a grid mapping file of the default 5 x 5 grid."""
    model = grid_model(0.25)
    model.set_store_to_file(True, str(tmp_path) + os.sep, "s")
    model.run(0.0, asymmetric_state(5).ravel().tolist(), 0.0)
    return tmp_path / "s0.txt", tmp_path / "gridmapping_s.txt"


def drop_last_line(text):
    return "\n".join(text.splitlines()[:-1]) + "\n"


def drop_rows_line(text):
    return "\n".join(line for line in text.splitlines() if "Each dimension has" not in line) + "\n"


def ragged_row(text):
    lines = text.splitlines()
    lines[-1] += "0.5\t"
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "damage, message",
    [
        (drop_last_line, "expected 5 rows for each of 5 compartments (25 lines), found 24"),
        (drop_rows_line, "header has no 'Each dimension has N rows' line"),
        (ragged_row, "rows of different lengths [5, 6]"),
        (lambda text: text.replace("#[TIME]:", "#"), "not a state file"),
    ],
)
def test_damaged_state_file_is_rejected_with_its_path(spatial_files, written_state, damage, message):
    state_path, _ = written_state
    state_path.write_text(damage(state_path.read_text()))
    with pytest.raises(ValueError) as error:
        spatial_files.read_state(str(state_path))
    assert str(state_path) in str(error.value) and message in str(error.value)


def test_files_of_the_other_kind_are_rejected(spatial_files, written_state):
    state_path, mapping_path = written_state
    with pytest.raises(ValueError, match="not a state file"):
        spatial_files.read_state(str(mapping_path))
    with pytest.raises(ValueError, match="not a grid mapping file"):
        spatial_files.read_grid_mapping(str(state_path))
