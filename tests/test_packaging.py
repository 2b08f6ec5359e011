"""The newcomer's path: the Makefile refuses a wrong interpreter before it creates anything and makes a .venv of
another Python anew, and the examples run in a venv that holds nothing but the package with its plot extra."""
import os
import shutil
import subprocess
import sys

import pytest

from helpers import EXAMPLE_SCRIPTS, EXAMPLES

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# A stand-in interpreter that answers the Makefile's probes (version, version test, headers) as the given Python
# would; an empty version stands for an interpreter that does not run at all.
FAKE_PYTHON = """#!/bin/sh
[ -n "{version}" ] || exit 1
case "$2" in
    *Python.h*) {headers} ;;
    *'sys.exit'*) [ "{version}" = 3.9 ] ;;
    *'print('*) echo {version} ;;
    *) exit 1 ;;
esac
"""


def fake_python(path, version, headers=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(FAKE_PYTHON.format(version=version, headers="true" if headers else "false"))
    path.chmod(0o755)
    return path


@pytest.fixture
def tree(tmp_path):
    """The files that the Makefile's setup rules read, in a scratch folder."""
    for name in ("Makefile", "pyproject.toml"):
        shutil.copy(os.path.join(ROOT, name), tmp_path / name)
    return tmp_path


def make(tree, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "MFLAGS"))}
    return subprocess.run(["make", "--no-print-directory", *args], cwd=tree, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "version, headers, message",
    [
        ("3.11", True, "morvane needs Python 3.9: {python} is Python 3.11 (set PYTHON=/path/to/python3.9)"),
        ("", True, "morvane needs Python 3.9: {python} is not a working Python (set PYTHON=/path/to/python3.9)"),
        ("3.9", False, "morvane needs the headers of Python 3.9: {python} has no Python.h (install its development "
                       "package)"),
    ],
    ids=["other version", "not working", "no headers"],
)
def test_a_wrong_interpreter_is_refused_before_the_venv_exists(tree, version, headers, message):
    python = fake_python(tree / "bin" / "python", version, headers)
    proc = make(tree, "demo", "PYTHON=%s" % python)
    assert proc.returncode != 0
    assert message.format(python=python) in proc.stdout
    assert not (tree / ".venv").exists()


@pytest.mark.parametrize("version, remade", [("3.11", True), ("3.9", False)])
def test_a_venv_of_another_python_is_made_anew(tree, version, remade):
    fake_python(tree / ".venv" / "bin" / "python", version)
    (tree / ".venv" / ".deps-installed").touch()  # newer than pyproject.toml: up to date but for its interpreter
    proc = make(tree, "-n", "install", "PYTHON=%s" % sys.executable)
    assert proc.returncode == 0, proc.stderr
    assert ("-m venv .venv" in proc.stdout) is remade


# --- the examples with nothing but the plot extra ------------------------------------------------------------


@pytest.fixture(scope="module")
def plot_venv(tmp_path_factory):
    """A venv made by pip install of the package with its plot extra, from a wheel of this tree built once."""
    if os.environ.get("MORVANE_MODULE_DIR"):
        pytest.skip("checks the package as pip installs it; direct builds do not make one")
    folder = tmp_path_factory.mktemp("plot_venv")

    def run(*command):
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]

    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", ROOT, "-w",
        str(folder / "wheel"))
    (wheel,) = (folder / "wheel").glob("morvane-*.whl")
    run(sys.executable, "-m", "venv", str(folder / "venv"))
    python = str(folder / "venv" / "bin" / "python")
    run(python, "-m", "pip", "install", "-q", "%s[plot]" % wheel)
    return python


# The grid example draws one figure, and its small run has values below zero near the edges, which the heat
# maps start at: it has to say so.
PICTURES = {"grid_heatmaps.py": (["grid_infected.png"], "negative Infected values, down to ")}


# The cluster example needs the cluster extra besides; every other one the plot extra alone.
PLOT_EXAMPLES = [name for name in EXAMPLE_SCRIPTS if name != "cluster.py"]


@pytest.mark.parametrize("name", PLOT_EXAMPLES)
def test_example_runs_headless_with_the_plot_extra_alone(plot_venv, tmp_path, name):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    proc = subprocess.run([plot_venv, os.path.join(EXAMPLES, name), "--small", "--out", str(tmp_path / "out")],
                          cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    pictures = sorted(p.name for p in (tmp_path / "out").glob("*.png"))
    assert pictures
    if name in PICTURES:
        names, note = PICTURES[name]
        assert pictures == names
        assert note in proc.stdout
