"""The type stub describes the live module: the same names, the same methods,
and the examples type-check against it."""
import ast
import inspect
import os
import re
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
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
    return {n for n in names if not n.startswith("_")} | {"__version__"}


def _is_enum(cls):
    return hasattr(cls, "__members__")


def _is_python(cls):
    """A class of the Python layer (its methods are functions with signatures of their own)."""
    return not cls.__mro__[1].__name__.startswith("pybind11")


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
    elif _is_python(cls):  # the stub also annotates its instances' attributes
        assert {n for n in stub if callable(getattr(cls, n, None))} == _live_methods(cls)
    else:
        assert stub == _live_methods(cls)


def _split_top_level(text):
    """Comma-separated items of text, ignoring commas inside brackets."""
    items, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            items.append(text[start:i].strip())
            start = i + 1
    return [item for item in items + [text[start:].strip()] if item]


def _live_signatures(cls, method):
    """Per overload, the parameter names and the / marker as pybind11 writes them into the docstring."""
    if inspect.isfunction(getattr(cls, method)):
        return [_python_signature(getattr(cls, method))]
    doc = getattr(cls, method).__doc__ or ""
    lines = [line for line in doc.splitlines() if re.match(r"(\d+\. )?%s\(" % re.escape(method), line)]
    if len(lines) > 1 or "Overloaded function." in doc:
        lines = [line for line in lines if re.match(r"\d+\. ", line)]
    signatures = []
    for line in lines:
        inner = line[line.index("(") + 1: line.rindex(") ->")]
        signatures.append([item.split(":")[0].strip() for item in _split_top_level(inner)])
    return signatures


def _python_signature(function):
    names, marked = [], False
    for p in inspect.signature(function).parameters.values():
        if p.kind is p.KEYWORD_ONLY and not marked:
            names.append("*")
            marked = True
        names.append(p.name if p.kind is not p.VAR_KEYWORD else "**" + p.name)
    return names


def _stub_signatures(name):
    """Per method of the stub's class, per overload, the parameter names and the / marker."""
    (node,) = [n for n in _stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name]
    methods = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and not any(getattr(d, "id", "") == "property" for d in
                                                         item.decorator_list):
            args = item.args
            names = [a.arg for a in args.posonlyargs] + (["/"] if args.posonlyargs else [])
            names += [a.arg for a in args.args] + (["*"] if args.kwonlyargs else []) + [a.arg for a in args.kwonlyargs]
            names += ["**" + args.kwarg.arg] if args.kwarg else []
            methods.setdefault(item.name, []).append(names)
    return methods


CLASSES = sorted(n for n in _stub_classes() if not n.startswith("_") and not _is_enum(getattr(morvane, n)))


@pytest.mark.parametrize("name", CLASSES)
def test_stub_parameter_names_match_the_module(name):
    cls = getattr(morvane, name)
    for method, signatures in _stub_signatures(name).items():
        assert _live_signatures(cls, method) == signatures, method


# The methods that take positional arguments only; methods added later may take keywords.
POSITIONAL_ONLY = {
    "SEIRD": "__init__ run_linear_implicit run system jacobian change_minimum_stepsize change_linear_implicit_tol "
             "change_linear_implicit_maximum_stepsize",
    "SEIRD_CK": "__init__ run_linear_implicit system jacobian change_minimum_stepsize change_linear_implicit_tol "
                "change_linear_implicit_maximum_stepsize",
    "SEIRD_VARA": "__init__ run_linear_implicit run system jacobian change_minimum_stepsize "
                  "change_linear_implicit_tol change_linear_implicit_maximum_stepsize",
    "SEIRD_PDE": "__init__ change_minimum_stepsize change_linear_implicit_tol change_step_size_spatial "
                 "change_linear_implicit_maximum_stepsize run run_linear_implicit set_store_to_file jacobian system",
    "EFloat64": "__init__ __add__ __sub__ __mul__ __truediv__",
    "EVar64": "__init__",
    "EVar64Manager": "__init__ add contains_position get_param contains",
    "PSOOptions": "set_max_iterations set_n_particles set_n_groups",
    "EpidemicsEvaluation": "__init__",
    "ParticleSwarmOptimizerEpidemics": "__init__ run",
}


@pytest.mark.parametrize("name", CLASSES)
def test_every_parameter_has_a_name(name):
    for method, signatures in _stub_signatures(name).items():
        for names in signatures:
            assert not any(re.fullmatch(r"arg\d+", n) for n in names), (method, names)


@pytest.mark.parametrize("name", sorted(POSITIONAL_ONLY))
def test_positional_only_methods_end_their_parameters_with_the_marker(name):
    signatures = _stub_signatures(name)
    for method in POSITIONAL_ONLY[name].split():
        for names in signatures[method]:
            assert names == ["self"] or names[-1] == "/", (method, names)


def test_a_keyword_argument_is_refused_and_the_names_are_shown():
    with pytest.raises(TypeError, match=r"infected_duration: .*, /\)") as error:
        morvane.SEIRD(0.5, 0.2, 0.01, 5.0, infected_duration=10.0)
    assert "kwargs: infected_duration=10.0" in str(error.value)


def test_every_class_and_method_has_a_docstring():
    for name in dir(morvane):
        cls = getattr(morvane, name)
        if not isinstance(cls, type) or _is_enum(cls):
            continue
        assert cls.__doc__, name
        for method in _live_methods(cls):
            doc = getattr(cls, method).__doc__ or ""
            if isinstance(vars(cls)[method], property) or inspect.isfunction(vars(cls)[method]):  # no signature line
                assert doc.strip(), name + "." + method
                continue
            # pybind11 puts the signature first; our text follows it.
            assert len(doc.strip().splitlines()) > 1, name + "." + method


def test_fit_has_the_stub_signature():
    (node,) = [n for n in _stub_tree().body if isinstance(n, ast.FunctionDef) and n.name == "fit"]
    args = node.args
    stub = [a.arg for a in args.args] + ["*"] + [a.arg for a in args.kwonlyargs]
    assert _python_signature(morvane.fit) == stub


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
