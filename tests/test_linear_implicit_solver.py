"""The linearly implicit integrator: through SEIRD.run_linear_implicit and, for file output,
the accepted-step hook, the fixed-step mode and the dimension check, on a linear test model."""
import math

import numpy as np
import pytest

import morvane

mi = pytest.importorskip("_morvane_internals")

PARAMS = (0.5, 0.2, 0.01, 5.0, 10.0)
U0 = [0.99, 0.01, 0.0, 0.0, 0.0]
HMINMAX_MESSAGE = "The solver stepsize hmin is greater or equal hmax\n"
DIM_MESSAGE = ("Error: Input dimension of u0 in LinearImplicitSolver23 is different than the dimension "
               "previously given in the constructor\n")
DECAY = [-1.0, 0.5, 0.0, -2.0]  # u' = A u, eigenvalues -1 and -2


@pytest.fixture
def model():
    return morvane.SEIRD(*PARAMS)


def solve(A=DECAY, u0=(1.0, 1.0), t0=0.0, tend=1.0, mode="adaptive", hmin=0.01, hmax=0.125, tol=1e-6,
          store_to_file=False, writer=False, hook=False, folder="", prefix="output", dim=None, fail_file=-1,
          fail_rhs=-1, pause_ms=0):
    dim = int(math.isqrt(len(A))) if dim is None else dim
    return mi.solve_linear(mode, dim, list(A), t0, list(u0), tend, hmin, hmax, tol, store_to_file, writer, hook,
                           folder, prefix, fail_file, fail_rhs, pause_ms)


def exact_decay(t, u0=(1.0, 1.0)):
    # Solution of u' = DECAY u.
    b = u0[1] * math.exp(-2 * t)
    a = (u0[0] + u0[1] / 2) * math.exp(-t) - u0[1] / 2 * math.exp(-2 * t)
    return [a, b]


def steps(times):
    return np.diff(times)


def reference(model, tend=100.0):
    from scipy.integrate import solve_ivp

    return solve_ivp(lambda t, u: model.system(list(u), t), (0.0, tend), U0, method="Radau", rtol=1e-11,
                     atol=1e-13, dense_output=True)


# --- settings and start -------------------------------------------------------------------------

def test_constructor_values_and_constants():
    d = mi.solver_defaults(7)
    assert (d["dim"], d["hmin"], d["hmax"], d["tol"], d["order"]) == (7, 0.25, 1.0, 2.5e-5, 2)
    assert (d["store_to_file"], d["has_writer"], d["folder"], d["prefix"]) == (False, False, "", "output")
    assert (d["gamma"], d["c31"], d["c32"]) == (0.29325513196480935, 1.5865102639296187, -2.1730205278592374)


def test_first_step_with_default_settings(model):
    times, states = model.run_linear_implicit(0.0, U0, 1.0)
    assert times[0] == 0.0 and states[:5] == U0
    assert times[1] == pytest.approx(0.0575, abs=1e-15)


def test_tend_before_t0_returns_the_start(model):
    assert model.run_linear_implicit(1.0, U0 + [9.0], 0.5) == ([1.0], U0)


def test_short_span_ends_beyond_tend_when_the_first_attempt_passes(model):
    times, _ = model.run_linear_implicit(0.0, U0, 0.03)
    assert times == [0.0, pytest.approx(0.0575, abs=1e-15)]


def test_tend_equal_t0_records_the_full_first_step(model):
    times, states = model.run_linear_implicit(2.0, U0, 2.0)
    assert times == [2.0, pytest.approx(2.0575, abs=1e-15)] and len(states) == 10


def test_tend_equal_t0_with_a_rejected_first_attempt_records_t0_again():
    out = solve(t0=1.0, tend=1.0, tol=1e-14)
    assert out["times"] == [1.0, 1.0]
    assert out["states"] == [1.0, 1.0, 1.0, 1.0]


def test_rejected_first_attempt_shortens_later_attempts_to_tend():
    out = solve(tend=0.03, tol=1e-14)
    assert out["times"][-1] == pytest.approx(0.03, abs=1e-15) and max(out["times"]) <= 0.03 + 1e-15


@pytest.mark.parametrize("hmin, hmax", [(0.1, 0.1), (0.2, 0.1)])
def test_hmin_not_below_hmax_gives_message_and_empty_lists(model, capfd, hmin, hmax):
    model.change_minimum_stepsize(hmin)
    model.change_linear_implicit_maximum_stepsize(hmax)
    assert model.run_linear_implicit(0.0, U0, 1.0) == ([], [])
    assert capfd.readouterr().err == HMINMAX_MESSAGE


def test_hmin_hmax_message_comes_before_the_step_check(capfd):
    out = solve(hmin=0.0, hmax=0.0)
    assert out["times"] == [] and out["states"] == []
    assert capfd.readouterr().err == HMINMAX_MESSAGE


# --- step-size control ----------------------------------------------------------------------------

def test_all_zero_state_is_forced_through_in_minimum_steps(model):
    times, states = model.run_linear_implicit(0.0, [0.0] * 5, 1.0)
    assert np.allclose(steps(times), 0.01, atol=1e-12)
    assert times[-1] == pytest.approx(1.0, abs=1e-12) and len(times) == 101
    assert states == [0.0] * len(states)


def test_equilibrium_takes_maximum_steps(model):
    times, states = model.run_linear_implicit(0.0, [1.0, 0.0, 0.0, 0.0, 0.0], 1.0)
    assert times[1] == pytest.approx(0.0575, abs=1e-15)
    assert np.allclose(steps(times)[1:-1], 0.125, atol=1e-14)
    assert times[-1] == pytest.approx(1.0, abs=1e-14) and steps(times)[-1] <= 0.125 + 1e-15
    assert states == [1.0, 0.0, 0.0, 0.0, 0.0] * len(times)


def test_later_steps_end_at_tend(model):
    times, _ = model.run_linear_implicit(0.0, U0, 10.0)
    assert times[-1] == pytest.approx(10.0, abs=1e-12) and max(times) <= 10.0 + 1e-12
    assert all(s > 0 for s in steps(times))
    assert all(s <= 0.125 + 1e-15 for s in steps(times)[1:])


def test_steps_stay_between_hmin_and_hmax(model):
    model.change_linear_implicit_tol(1e-9)
    times, _ = model.run_linear_implicit(0.0, U0, 20.0)
    inner = steps(times)[:-1]
    assert inner.min() >= 0.01 - 1e-15 and inner.max() <= 0.125 + 1e-15


def test_non_finite_error_is_forced_after_31_attempts():
    out = solve(A=[math.nan, 0.0, 0.0, -1.0], hmin=0.1, hmax=1.0, tend=0.1)
    assert out["times"] == [0.0, pytest.approx(0.1, abs=1e-15)]
    assert out["rhs_calls"] == 32 * 3  # 31 rejected attempts and the forced one, three evaluations each


def test_tolerance_drives_the_accuracy(model):
    ref = reference(model)
    errors = []
    for tol in (1e-4, 1e-16):  # the loose one runs at hmax all the way
        model.change_linear_implicit_tol(tol)
        times, states = model.run_linear_implicit(0.0, U0, 100.0)
        got = np.array(states).reshape(-1, 5)
        errors.append(np.abs(got - ref.sol(times).T).max())
        assert np.abs(got.sum(axis=1) - 1.0).max() < 1e-12  # the stages conserve the total
    assert errors[0] < 1e-4 and errors[1] < errors[0] / 10


def test_default_run_follows_the_reference(model):
    times, states = model.run_linear_implicit(0.0, U0, 100.0)
    assert times[-1] == pytest.approx(100.0, abs=1e-12)
    assert np.abs(np.array(states).reshape(-1, 5) - reference(model).sol(times).T).max() < 5e-3


def test_linear_model_is_accurate():
    out = solve(tend=2.0, tol=1e-10)
    assert out["states"][-2:] == pytest.approx(exact_decay(out["times"][-1]), abs=1e-4)


def test_settings_change_later_runs_only(model):
    model.change_minimum_stepsize(0.02)
    model.change_linear_implicit_maximum_stepsize(0.5)
    times, _ = model.run_linear_implicit(0.0, U0, 1.0)
    assert times[1] == pytest.approx(0.24, abs=1e-15)


# --- accepted-step hook and file output ---------------------------------------------------------

def test_hook_sees_every_accepted_step():
    out = solve(hook=True, tol=1e-8)
    times, states, hook = out["times"], out["states"], out["hook"]
    assert len(hook) == len(times) - 1
    for k, (u, t, h) in enumerate(hook, start=1):
        assert u == states[2 * k:2 * k + 2]
        assert t == times[k - 1] and t + h == times[k]


def test_hook_does_not_change_the_result():
    assert solve(hook=True)["times"] == solve()["times"]


def test_file_output_goes_through_the_writer():
    plain = solve(tol=1e-8)
    out = solve(tol=1e-8, store_to_file=True, writer=True, folder="results/", prefix="run")
    assert out["times"] == [0.0] and out["states"] == [1.0, 1.0]
    writes = out["writes"]
    assert [w[1] for w in writes] == ["run%d.txt" % n for n in range(len(plain["times"]))]
    assert all(w[0] == "results/" for w in writes)
    assert [w[3] for w in writes] == plain["times"]
    assert [v for w in writes for v in w[2]] == plain["states"]


@pytest.mark.parametrize("mode", ["adaptive", "fixed"])
@pytest.mark.parametrize("fail_file", [0, 1, 3])
def test_a_file_that_fails_ends_the_run_and_no_later_file_is_written(mode, fail_file):
    # Files are written beside the next step: the failure still surfaces from the run, and only the files
    # before it exist.
    full = solve(mode=mode, hmin=0.1, store_to_file=True, writer=True)["writes"]
    out = solve(mode=mode, hmin=0.1, store_to_file=True, writer=True, fail_file=fail_file, pause_ms=2)
    assert out["error"] == "cannot write output%d.txt" % fail_file
    assert out["writes"] == full[:fail_file]


@pytest.mark.parametrize("mode", ["adaptive", "fixed"])
def test_a_step_that_fails_leaves_the_files_before_it_complete(mode):
    out = solve(mode=mode, hmin=0.1, store_to_file=True, writer=True, fail_rhs=12, pause_ms=5)
    assert out["error"] == "step failed"
    full = solve(mode=mode, hmin=0.1, store_to_file=True, writer=True)["writes"]
    assert 0 < len(out["writes"]) < len(full) and out["writes"] == full[:len(out["writes"])]


def test_file_output_with_default_prefix():
    names = [w[1] for w in solve(store_to_file=True, writer=True, tend=2.0, tol=1e-8)["writes"]]
    assert names[:3] == ["output0.txt", "output1.txt", "output2.txt"] and "output12.txt" in names


def test_file_output_without_writer_is_silent():
    out = solve(store_to_file=True, writer=False)
    assert out["times"] == [0.0] and out["writes"] == []


def test_writer_is_unused_without_store_to_file():
    assert solve(writer=True)["writes"] == []


# --- fixed-step mode --------------------------------------------------------------------------------

def test_fixed_step_runs_past_tend():
    out = solve(mode="fixed", tend=0.05, hmin=0.01)
    t, expected = 0.0, [0.0]
    while t < 0.05 + 0.01:
        t += 0.01
        expected.append(t)
    assert out["times"] == expected and expected[-1] == 0.060000000000000005
    assert len(out["states"]) == 2 * len(expected)


def test_fixed_step_ignores_hmax_and_tol():
    a = solve(mode="fixed", hmin=0.1, hmax=0.05, tol=-1.0)
    b = solve(mode="fixed", hmin=0.1, hmax=5.0, tol=1.0)
    assert a["times"] == b["times"] and a["states"] == b["states"]


def test_fixed_step_is_second_order():
    errors = []
    for h in (0.02, 0.01):
        out = solve(mode="fixed", hmin=h, tend=1.0)
        t = out["times"][-1]
        errors.append(max(abs(a - b) for a, b in zip(out["states"][-2:], exact_decay(t))))
    assert 3.0 < errors[0] / errors[1] < 5.0


def test_fixed_step_with_t0_after_tend_takes_no_step():
    out = solve(mode="fixed", t0=1.0, tend=0.5, hmin=0.1)
    assert out["times"] == [1.0] and out["states"] == [1.0, 1.0]


def test_fixed_step_writes_files():
    out = solve(mode="fixed", hmin=0.25, tend=0.5, store_to_file=True, writer=True, folder="f/")
    assert out["times"] == [0.0]
    assert [(w[0], w[1], w[3]) for w in out["writes"]] == [("f/", "output%d.txt" % n, 0.25 * n) for n in range(4)]


@pytest.mark.parametrize("hmin", [0.0, -0.1, math.nan])
def test_fixed_step_rejects_a_step_that_cannot_advance(hmin):
    with pytest.raises(ValueError, match="positive"):
        solve(mode="fixed", hmin=hmin)


@pytest.mark.parametrize("mode", ["adaptive", "fixed"])
def test_dimension_mismatch_gives_three_lines_and_empty_lists(capfd, mode):
    out = solve(u0=(1.0, 2.0, 3.0), dim=2, mode=mode)
    assert out["times"] == [] and out["states"] == [] and out["writes"] == []
    assert capfd.readouterr().err == DIM_MESSAGE + "u.size() = 3\ndim = 2\n"


@pytest.mark.parametrize("mode", ["adaptive", "fixed"])
def test_empty_system_terminates(mode):
    out = solve(A=[], u0=(), dim=0, mode=mode, tend=0.05)
    assert out["times"][0] == 0.0 and out["states"] == []
