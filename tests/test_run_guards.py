"""Runs that could not end or not be held are refused up front; sizes are checked before allocating;
a failed run leaves the model as it was."""
import math
import os
import subprocess
import sys
import textwrap

import pytest

import morvane

U0 = [0.99, 0.01, 0.0, 0.0, 0.0]

# Each child builds `model`, sets its step, makes one call and prints the outcome. Its address space is
# capped a little above what it holds after the import, so a run that records without bound fails with
# MemoryError instead of filling the machine; the timeout catches a loop that does not even record.
CHILD = textwrap.dedent(
    """
    import os, resource, sys
    import morvane
    u0 = [0.99, 0.01, 0.0, 0.0, 0.0]
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * os.sysconf("SC_PAGE_SIZE") + 256 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    {setup}
    try:
        {call}
    except BaseException as e:
        print(type(e).__name__ + ": " + str(e))
    else:
        print("returned")
    """
)

MODELS = {
    "SEIRD": "model = morvane.SEIRD(.5, .2, .01, 5, 10)",
    "SEIRD_VARA": "model = morvane.SEIRD_VARA([.5], [], .2, .01, 5, 10)",
    "SEIRD_CK": "model = morvane.SEIRD_CK(1, [.5], [], [.2], [.01], [5], [10], [0], [0], [0], [0], [0])\n"
    "u0 = u0 + [0, 0]",
    "SEIRD_PDE": "model = morvane.SEIRD_PDE(.5, .2, .01, 10, 4, .05)\nmodel.set_store_to_file(False, '', '')\n"
    "u0 = [.9] * 25 + [.1] * 25 + [0] * 75",
}
CALLS = {
    "SEIRD": ["run", "run_linear_implicit"],
    "SEIRD_VARA": ["run", "run_linear_implicit"],
    "SEIRD_CK": ["run_linear_implicit"],
    "SEIRD_PDE": ["run"],  # the implicit mode writes files: see test_refused_spatial_runs_write_nothing
}
EXTRA = {("SEIRD_VARA", "run"): ", [], []"}
# (t0, tend, step, what the message says after "with minimum_stepsize <step>")
SPANS = [
    pytest.param(1e17, 1e17 + 1, 0.01, "0.01 cannot advance", id="lost-at-start"),
    pytest.param(0.0, 1e17, 0.01, "0.01 cannot advance", id="lost-at-end"),
    pytest.param(0.0, 5.0, 1e-300, "1e-300 cannot advance", id="tiny-step"),
    pytest.param(0.0, 1e-290, 1e-300, "1e-300 would record about 1000000000", id="tiny-span-tinier-step"),
    pytest.param(0.0, 1e12, 0.1, "0.1 would record about 1", id="long-span"),
]
CASES = [(name, method) for name, methods in CALLS.items() for method in methods]


def run_child(setup, call):
    script = CHILD.format(setup=setup, call=call)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("t0, tend, step, says", SPANS)
@pytest.mark.parametrize("name, method", CASES, ids=[f"{n}.{m}" for n, m in CASES])
def test_runaway_runs_are_refused_with_memory_flat(name, method, t0, tend, step, says):
    setup = MODELS[name] + f"\nmodel.change_minimum_stepsize({step!r})"
    outcome = run_child(setup, f"model.{method}({t0!r}, u0, {tend!r}{EXTRA.get((name, method), '')})")
    assert outcome.startswith(f"ValueError: run from t0 = {t0:g} to tend = {tend:g} with minimum_stepsize {says}")


def test_the_message_states_the_limit_of_a_result():
    with pytest.raises(ValueError, match=r"at most 22369621 fit in the 1 GiB allowed for a result "
                                         r"\(5 values and a time per point\)$"):
        morvane.SEIRD(.5, .2, .01, 5, 10).run(0.0, U0, 1e6)


# Numbers are named in their shortest exact form: 1e17 + 16 is the next double, 5e-324 the smallest.
@pytest.mark.parametrize("tend, step, says", [
    (1e17 + 16, 0.01, "to tend = 1.0000000000000002e+17 with minimum_stepsize 0.01 cannot"),
    (1e17, 5e-324, "to tend = 1e+17 with minimum_stepsize 4.94066e-324 cannot"),
])
def test_numbers_in_the_message_are_exact(tend, step, says):
    model = morvane.SEIRD(.5, .2, .01, 5, 10)
    model.change_minimum_stepsize(step)
    with pytest.raises(ValueError) as raised:
        model.run(1e17, U0, tend)
    assert str(raised.value).startswith("run from t0 = 1e+17 " + says)


@pytest.mark.parametrize("t0, tend", [(1e17, 0.0), (1e6, 1e6 + 1)])
def test_runs_that_advance_still_run(t0, tend):
    times, _ = morvane.SEIRD(.5, .2, .01, 5, 10).run(t0, U0, tend)
    assert times[0] == t0 and times[-1] == tend


@pytest.mark.parametrize("tend, step, says", [(5.0, 1e-300, "cannot advance"), (1e9, 1e-3, "would record")])
@pytest.mark.parametrize("method", ["run", "run_linear_implicit"])
def test_refused_spatial_runs_write_nothing(tmp_path, capfd, method, tend, step, says):
    model = morvane.SEIRD_PDE(.5, .2, .01, 10, 4, .05)
    model.set_store_to_file(True, str(tmp_path) + os.sep, "out")
    model.change_minimum_stepsize(step)
    with pytest.raises(ValueError, match=says):
        getattr(model, method)(0.0, [0.5] * 125, tend)
    assert os.listdir(tmp_path) == [] and capfd.readouterr().out == ""


# --- region counts -------------------------------------------------------------------------------

CK_LISTS = "[], [], [], [], [], [], [], [], [], [], []"


@pytest.mark.parametrize("count", [2**31 - 1, 1656])
def test_region_count_that_cannot_be_held_is_refused_before_allocating(count):
    outcome = run_child("", f"morvane.SEIRD_CK({count}, {CK_LISTS})")
    assert outcome == (f"ValueError: region_count {count} is too large: at most 1655 regions, "
                       "whose dense Jacobian of (7 n)^2 values fits in 1 GiB")


@pytest.mark.parametrize("count", [1655, 0])
def test_region_counts_within_the_limit_construct(count):
    assert morvane.SEIRD_CK(count, *([[]] * 11)).get_cumulated_exposed() == []


def test_a_negative_count_is_refused_at_construction():
    with pytest.raises(ValueError, match="^region_count must be at least 0, got -1$"):
        morvane.SEIRD_CK(-1, *([[]] * 11))


# --- object state around failing runs -----------------------------------------------------------

def vara_model():
    model = morvane.SEIRD_VARA([.5], [], .2, .01, 5, 10)
    model.change_minimum_stepsize(0.1)
    model.run(0.0, U0, 1.0, [], [])
    return model, U0


def ck_model():
    model = morvane.SEIRD_CK(1, [.5], [], [.2], [.01], [5], [10], [0], [.1], [.1], [.1], [.1])
    u0 = U0 + [0.0, 0.0]
    model.run_linear_implicit(0.0, u0, 1.0)
    return model, u0


RUNS = {
    "SEIRD_VARA.run": (vara_model, lambda m, t0, u0, tend: m.run(t0, u0, tend, [], [])),
    "SEIRD_VARA.run_linear_implicit": (vara_model, lambda m, *a: m.run_linear_implicit(*a)),
    "SEIRD_CK.run_linear_implicit": (ck_model, lambda m, *a: m.run_linear_implicit(*a)),
}
FAILING = {
    "tend-nan": (0.0, math.nan, "finite"),
    "t0-inf": (math.inf, 1.0, "finite"),
    "lost-step": (1e17, 1e17 + 1, "cannot advance"),
    "too-many-points": (0.0, 1e12, "would record"),
}
STATE_CASES = [pytest.param(*RUNS[r], *FAILING[f], id=f"{r}-{f}") for r in RUNS for f in FAILING] + [
    # Only the time-varying model sizes its series by the step count, with the length error of a step back.
    pytest.param(*RUNS[r], 5.0, 4.0, "^vector::reserve$", id=f"{r}-a-step-back") for r in list(RUNS)[:2]
]


@pytest.mark.parametrize("make, run, t0, tend, says", STATE_CASES)
def test_failed_run_leaves_the_cumulated_series_as_they_were(make, run, t0, tend, says):
    model, u0 = make()
    before = (model.get_cumulated_exposed(), model.get_cumulated_infected())
    with pytest.raises(ValueError, match=says):
        run(model, t0, u0, tend)
    assert (model.get_cumulated_exposed(), model.get_cumulated_infected()) == before
