"""The random-call fuzzer (call_fuzzer.py), and the objects without a C++ value, each case in a child process."""

import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import morvane

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def run_child(args, cwd, timeout):
    """A fresh interpreter; a crash shows as a signal, a hang as the timeout."""
    try:
        done = subprocess.run([sys.executable, *args], cwd=cwd, env=child_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        out = hung.stdout.decode() if isinstance(hung.stdout, bytes) else (hung.stdout or "")
        pytest.fail(f"hung after {timeout} s; last call: {last_call(out)}")
    return done


def last_call(out):
    calls = [line for line in out.splitlines() if line.startswith("call ")]
    return calls[-1] if calls else "(none)"


# Seeds pinned: every run makes the same calls.
@pytest.mark.parametrize("seed", range(6))
def test_random_calls_never_crash_hang_or_report_an_internal_error(tmp_path, seed):
    done = run_child([os.path.join(HERE, "call_fuzzer.py"), str(seed), "1000"], tmp_path, timeout=120)
    faults = [line for line in done.stdout.splitlines() if line.startswith("FAULT")]
    assert done.returncode == 0, (
        f"exit {done.returncode}; last call: {last_call(done.stdout)}\n" + "\n".join(faults) + done.stderr[-2000:])


# --- objects without a C++ value ------------------------------------------------------------------

def bound_classes():
    return [v for k, v in sorted(vars(morvane).items())
            if not k.startswith("_") and isinstance(v, type) and type(v).__name__ == "pybind11_type"]


def own_methods(cls):
    """Every function the class itself defines, but the ones that make a value."""
    skip = {"__init__", "__new__", "__setstate__", "__init_subclass__", "__subclasshook__", "__class_getitem__"}
    return sorted(n for n, v in vars(cls).items() if n not in skip and (callable(v) or isinstance(v, property)))


CASES = [(cls.__name__, name) for cls in bound_classes() for name in own_methods(cls)]

UNINITIALISED_SCRIPT = """
import pickle, sys
import morvane
cls_name, names = sys.argv[1], sys.argv[2:]
cls = getattr(morvane, cls_name)
for name in names:
    member = vars(cls)[name]
    for obj in (cls.__new__(cls), pickle.loads(b"\\x80\\x04cmorvane\\n" + cls_name.encode() + b"\\n)\\x81.")):
        function = member.fget if isinstance(member, property) else getattr(member, "__func__", None)
        function = function or (lambda *args: getattr(obj, name)(*args[1:]))
        for n in range(6):  # the arity is not known here: every count must refuse
            print(name, end=" ", flush=True)
            try:
                print("returned", function(obj, *[obj] * n) is NotImplemented)
            except TypeError as e:
                print("TypeError", str(e).splitlines()[0])
"""


@pytest.mark.parametrize("cls_name", sorted({c for c, _ in CASES}))
def test_every_method_of_an_object_without_a_value_raises_type_error(tmp_path, cls_name):
    names = [n for c, n in CASES if c == cls_name]
    script = tmp_path / "probe.py"
    script.write_text(textwrap.dedent(UNINITIALISED_SCRIPT))
    done = run_child([str(script), cls_name, *names], tmp_path, timeout=60)
    assert done.returncode == 0, f"exit {done.returncode} in {done.stdout.splitlines()[-1:]}\n{done.stderr[-1500:]}"
    answers = {}
    for line in done.stdout.splitlines():
        name, answer = line.split(" ", 1)
        answers.setdefault(name, []).append(answer)
    for name in names:
        # An operator given the wrong count answers NotImplemented, as Python's own do.
        assert all(a.startswith("TypeError") or a == "returned True" for a in answers[name]), (name, answers[name])
        assert f"TypeError {cls_name} was not initialised" in answers[name], (name, answers[name])


def test_the_six_byte_pickle_loads_an_object_that_refuses_every_call():
    obj = pickle.loads(b"\x80\x04cmorvane\nSEIRD_CK\n)\x81.")
    with pytest.raises(TypeError, match="^SEIRD_CK was not initialised$"):
        obj.get_cumulated_exposed()
    with pytest.raises(TypeError, match="^SEIRD_CK was not initialised$"):
        pickle.dumps(obj)


def test_an_object_without_a_value_is_refused_as_an_argument():
    options = morvane.PSOOptions.__new__(morvane.PSOOptions)
    evaluation = morvane.EpidemicsEvaluation.from_arrays([0.0, 1.0], [1.0, 2.0], lambda a, b, p: ([0.0], [0.0]))
    with pytest.raises(TypeError, match="^PSOOptions was not initialised$"):
        morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    with pytest.raises(TypeError, match="^EVar64 was not initialised$"):
        morvane.EVar64Manager([morvane.EVar64.__new__(morvane.EVar64)], ["a"])
    with pytest.raises(TypeError, match="^EFloat64 was not initialised$"):
        morvane.EFloat64(1.0) + morvane.EFloat64.__new__(morvane.EFloat64)


def test_a_state_restored_into_a_new_object_works_and_a_live_object_refuses_it():
    live = morvane.EFloat64(2.5)
    fresh = morvane.EFloat64.__new__(morvane.EFloat64)
    fresh.__setstate__(live.__getstate__())
    assert float(fresh) == 2.5
    with pytest.raises(TypeError, match=r"^EFloat64.__setstate__: the object already holds a value"):
        live.__setstate__(morvane.EFloat64(1.0).__getstate__())
    assert float(live) == 2.5
