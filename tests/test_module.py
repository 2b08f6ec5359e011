import glob
import os
import subprocess

import pytest

import morvane

CLASSES = [
    "SEIRD",
    "SEIRD_CK",
    "SEIRD_VARA",
    "SEIRD_PDE",
    "EFloat64",
    "EVar64",
    "EVar64Manager",
    "PSOOptions",
    "EpidemicsEvaluation",
    "ParticleSwarmOptimizerEpidemics",
]
ENUMS = {
    "ConfigOutput": ["File", "Direct"],
    "ConfigComputation": ["Local", "Cluster"],
    "ErrorCode": ["NoError", "PathError", "ParseError", "OptimizationError", "ComputationError"],
}

# Classes added after the first release, each registered after the original ones.
ADDED_CLASSES = {"ModelSimulation"}
# The Python layer beside the compiled core.
PYTHON_LAYER = {"fit", "FitResult", "FitWarning", "Profile", "ProfileInterval", "Identifiability", "Forecast"}
PYTHON_LAYER |= {"sample", "Posterior"}
SUBMODULES = {"priors"}

DOC = (
    "\n"
    "        Pybind11 example plugin\n"
    "        -----------------------\n"
    "\n"
    "        .. currentmodule:: morvane\n"
    "\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n"
    "\n"
    "           add\n"
    "           subtract\n"
    "    "
)


def test_doc_and_version():
    assert morvane.__doc__ == DOC
    assert morvane.__version__ == "1.0.3"


def test_public_surface_is_exactly_the_classes_enums_and_exported_members():
    public = {name for name in dir(morvane) if not name.startswith("_")}
    members = {m for names in ENUMS.values() for m in names}
    assert public == set(CLASSES) | set(ENUMS) | members | ADDED_CLASSES | PYTHON_LAYER | SUBMODULES


def test_registration_order():
    registered = [name for name in vars(morvane) if name in CLASSES or name in ENUMS]
    assert registered == CLASSES[:8] + list(ENUMS) + CLASSES[8:]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_python_base(name):
    assert getattr(morvane, name).__bases__[0].__name__ == "pybind11_object"


def _other_interpreter():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() if _has("pyenv") else ""
    for pattern in [os.path.join(root, "versions", "3.1*", "bin", "python3.1*"), "/usr/bin/python3.1*"]:
        for path in sorted(glob.glob(pattern)):
            if os.access(path, os.X_OK) and not path.endswith("-config"):
                return path
    return None


def _has(cmd):
    return any(os.access(os.path.join(p, cmd), os.X_OK) for p in os.environ.get("PATH", "").split(os.pathsep))


def test_import_under_another_interpreter_raises_version_mismatch():
    python = _other_interpreter()
    if python is None:
        pytest.skip("no second interpreter of another minor version here")
    code = (
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('morvane._morvane', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([python, "-c", code, morvane._morvane.__file__], capture_output=True, text=True, timeout=60)
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.9, "
        "but the interpreter version is incompatible: " + version.strip() + "."
    )


# --- the package around the compiled core ----------------------------------------------------------------


@pytest.mark.parametrize("name", CLASSES + sorted(ENUMS) + sorted(ADDED_CLASSES))
def test_every_class_and_enum_lives_in_the_package(name):
    cls = getattr(morvane, name)
    assert cls.__module__ == "morvane"
    assert cls is getattr(morvane._morvane, name)


def test_pickles_name_the_package_and_old_pickles_still_load():
    import pickle

    old = b"\x80\x04cmorvane\nSEIRD_CK\n)\x81."
    assert type(pickle.loads(old)) is morvane.SEIRD_CK
    data = pickle.dumps(morvane.SEIRD(0.5, 0.2, 0.01, 5.0, 10.0))
    assert b"morvane" in data and b"_morvane" not in data
    assert b"_morvane" not in pickle.dumps(morvane.ErrorCode.NoError)


@pytest.mark.parametrize("name", sorted(PYTHON_LAYER))
def test_the_python_layer_answers_to_the_package(name):
    assert getattr(morvane, name).__module__ == "morvane"
