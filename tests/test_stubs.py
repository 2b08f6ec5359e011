"""The type stub describes the live module: the same names, the same methods,
and the examples type-check against it."""
import ast
import os
import shutil
import subprocess
import sys

import pytest

import morvane

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STUB = os.path.join(ROOT, "python", "morvane.pyi")
ENUM_EXTRAS = {"__members__", "__int__", "__index__", "__eq__", "__ne__", "__hash__", "name", "value", "__init__"}
OPERATORS = {"__init__", "__add__", "__sub__", "__mul__", "__truediv__", "__repr__", "__call__", "__float__"}


def _stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


def _stub_classes():
    classes = {}
    for node in _stub_tree().body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {
                item.name if isinstance(item, ast.FunctionDef) else item.target.id
                for item in node.body
                if isinstance(item, ast.FunctionDef) or isinstance(item, ast.AnnAssign)
            }
    return classes


def _stub_names():
    names = set(_stub_classes())
    for node in _stub_tree().body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return {n for n in names if not n.startswith("_")} | {"__version__"}


def _is_enum(cls):
    return hasattr(cls, "__members__")


def _live_methods(cls):
    return {
        name
        for name, value in vars(cls).items()
        if (callable(value) or isinstance(value, (staticmethod, property)))
        and (not name.startswith("_") or name in OPERATORS)
        and name != "_pybind11_conduit_v1_"
    }


def test_stub_names_match_the_module():
    live = {n for n in dir(morvane) if not n.startswith("_")} | {"__version__"}
    assert _stub_names() == live


@pytest.mark.parametrize("name", sorted(n for n in _stub_classes() if not n.startswith("_")))
def test_stub_methods_match_the_class(name):
    cls = getattr(morvane, name)
    stub = _stub_classes()[name]
    if _is_enum(cls):
        assert stub - ENUM_EXTRAS == set(cls.__members__)
    else:
        assert stub == _live_methods(cls)


def test_every_class_and_method_has_a_docstring():
    for name in dir(morvane):
        cls = getattr(morvane, name)
        if not isinstance(cls, type) or _is_enum(cls):
            continue
        assert cls.__doc__, name
        for method in _live_methods(cls):
            doc = getattr(cls, method).__doc__ or ""
            if isinstance(vars(cls)[method], property):  # no signature line
                assert doc.strip(), name + "." + method
                continue
            # pybind11 puts the signature first; our text follows it.
            assert len(doc.strip().splitlines()) > 1, name + "." + method


def test_examples_type_check_strictly(tmp_path):
    pytest.importorskip("mypy")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "morvane.pyi")
    examples = os.path.join(ROOT, "examples")
    scripts = sorted(os.path.join(examples, f) for f in os.listdir(examples) if f.endswith(".py"))
    env = dict(os.environ, MYPYPATH=str(stubs) + os.pathsep + examples)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports",
         "--follow-imports=silent", *scripts],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
