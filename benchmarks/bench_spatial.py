"""SEIRD_PDE.run_linear_implicit against numpy and scipy.

1. Time per step on the 11 x 11 grid (605 unknowns), state files included,
   next to one complete numpy QR of a matrix of the same size, and next to
   the same steps without files.
2. Whole runs at hx 0.01 and 0.005 (51,005 and 202,005 unknowns), state
   files included, next to scipy's solve_ivp(BDF) with the sparse Jacobian at
   like accuracy: both errors are the largest difference at the end time to
   a tight BDF reference (rtol 1e-10), relative to its largest value; BDF's
   rtol (atol = rtol, the states being of order one) is the loosest of a
   ladder whose error is not above ours. Every run is timed in a fresh child
   with a timeout. Goal: at most 1.5x BDF's time.
3. hx 0.0025 (804,005 unknowns): ten steps through the public run, files
   included, in a fresh child; its peak resident memory. Goal: within 4 GB.

bench_structured_solves.py compares single steps with scipy's splu."""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import contextlib  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import morvane  # noqa: E402

GOAL = 3.0
REPEATS = 3
STEP_REPEATS = 30  # a run of a few small steps is short: best of many, with and without files in turn


@contextlib.contextmanager
def quiet_stdout():
    """The run prints three Jacobian lines per step; keep them off the report."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def implicit_step_seconds():
    """Per step with its state file and without, best of STEP_REPEATS rounds that take one run of each in turn,
    so that both sides see the same spells of load."""
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 5.0, 0.01)
    model.change_step_size_spatial(0.1)
    model.change_minimum_stepsize(0.01)
    side = 11
    n = side * side
    u0 = [0.9] * n + [0.0] * (4 * n)
    u0[n + n // 2] = 0.1  # one exposed spot in the middle
    with_files = without = float("inf")
    for _ in range(STEP_REPEATS):
        with tempfile.TemporaryDirectory() as folder:
            model.set_store_to_file(False, folder + "/", "step")
            with quiet_stdout():
                start = time.perf_counter()
                model.run_linear_implicit(0.0, u0, 0.1)
                elapsed = time.perf_counter() - start
            steps = sum(1 for name in os.listdir(folder) if name.startswith("step")) - 1
        with_files = min(with_files, elapsed / steps)
        without = min(without, step_without_files_seconds(u0))
    return with_files, without, 5 * n, steps


def numpy_qr_seconds(size):
    a = np.random.default_rng(0).standard_normal((size, size))
    best = float("inf")
    for _ in range(REPEATS * 3):
        start = time.perf_counter()
        np.linalg.qr(a, mode="complete")
        best = min(best, time.perf_counter() - start)
    return best


def step_without_files_seconds(u0):
    """One run of the same steps through the test-only extension, which returns the states instead of writing
    them; seconds per step."""
    sys.path.insert(0, os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR", "build/internals/lib")))
    import _morvane_internals as mi

    with quiet_stdout():
        start = time.perf_counter()
        times, _ = mi.run_grid_implicit("fitted", [0.5, 0.2, 0.01, 10.0, 5.0, 0.01], 0.1, 0.01, 0.0, u0, 0.1)
        elapsed = time.perf_counter() - start
    return elapsed / (len(times) - 1)


FILE_GOAL = 1.5


GRID = [0.5, 0.2, 0.01, 10.0, 4.0, 0.05]  # beta, f_I, f_D, tau_I, tau_E, Dc
RUN_SPACINGS = (0.01, 0.005)
RUN_DT, RUN_TEND = 0.01, 0.2
RUN_GOAL = 1.5
BDF_RTOLS = (1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6, 3e-7, 1e-7, 3e-8, 1e-8)
REFERENCE_RTOL = 1e-10
CHILD_TIMEOUT = 1800
FINE_HX, FINE_STEPS, FINE_MEMORY_GOAL_GB = 0.0025, 10, 4.0


def grid_side(hx):
    return int(math.ceil(1 / hx)) + 1


def smooth_state(hx):
    """Everyone susceptible but for an exposed spot off the centre."""
    n = grid_side(hx)
    x = np.arange(n) / (n - 1)
    X, Y = np.meshgrid(x, x)  # a point's row runs along y, its column along x
    spot = (0.1 * np.exp(-((X - 0.4) ** 2 + (Y - 0.6) ** 2) / 0.02)).ravel()
    return np.concatenate([1 - spot, spot, np.zeros(3 * n * n)])


def numpy_grid_model(hx):
    """The grid's right-hand side and sparse Jacobian written out in numpy and scipy."""
    import scipy.sparse as sp

    beta, f_i, f_d, tau_i, tau_e, dc = GRID
    n = grid_side(hx)
    D = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="lil")
    D[0, :4] = [2, -5, 4, -1]
    D[n - 1, n - 4:] = [-1, 4, -5, 2]
    eye = sp.identity(n)
    L = ((dc / hx**2) * (sp.kron(D, eye) + sp.kron(eye, D))).tocsr()  # along y, then x
    N = n * n
    Id, Z, diag = sp.identity(N), None, sp.diags

    def rhs(_t, u):
        S, E, I = u[:N], u[N:2 * N], u[2 * N:3 * N]
        lap_e, infection = L @ E, beta * S * E
        return np.concatenate([L @ S - infection, infection + lap_e - E / tau_e, f_i * E / tau_e - I / tau_i,
                               (1 - f_i) * beta * E / tau_e + (1 - f_d) * I / tau_i - lap_e, f_d * I / tau_i])

    def jac(_t, u):
        S, E = u[:N], u[N:2 * N]
        return sp.bmat([
            [L - beta * diag(E), -beta * diag(S), Z, Z, Z],
            [beta * diag(E), L + diag(beta * S - 1 / tau_e), Z, Z, Z],
            [Z, (f_i / tau_e) * Id, (-1 / tau_i) * Id, Z, Z],
            [Z, -L + ((1 - f_i) * beta / tau_e) * Id, ((1 - f_d) / tau_i) * Id, Z, Z],
            [Z, Z, (f_d / tau_i) * Id, sp.csr_matrix((N, N)), sp.csr_matrix((N, N))],
        ], format="csc")

    return rhs, jac


def check_numpy_grid_model():
    """The peer must integrate the model's own equations, or the comparison means nothing."""
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(0.1)
    u = smooth_state(0.1) + np.random.default_rng(1).uniform(0, 0.1, 605)
    rhs, jac = numpy_grid_model(0.1)
    with quiet_stdout():
        dense = np.reshape(model.jacobian(list(u), 0.0), (605, 605))
    assert np.allclose(model.system(list(u), 0.0), rhs(0.0, u), rtol=1e-13, atol=1e-13)
    assert np.allclose(dense, jac(0.0, u).toarray(), rtol=1e-13, atol=1e-13)


def stored_grid_model(hx, folder, prefix):
    """The benchmark's grid at hx, storing its states under folder, and its smooth start."""
    model = morvane.SEIRD_PDE(*GRID)
    model.change_step_size_spatial(hx)
    model.change_minimum_stepsize(RUN_DT)
    model.set_store_to_file(True, folder + "/", prefix)
    return model, list(smooth_state(hx))


def our_run(hx, folder):
    """Seconds of the public run (files included) and its end time and state, which the
    test-only extension returns for the same steps."""
    model, u0 = stored_grid_model(hx, folder, "run")
    with quiet_stdout():
        start = time.perf_counter()
        model.run_linear_implicit(0.0, u0, RUN_TEND)
        seconds = time.perf_counter() - start
        sys.path.insert(0, os.path.abspath(os.environ.get("MORVANE_INTERNALS_DIR", "build/internals/lib")))
        import _morvane_internals as mi

        times, states = mi.run_grid_implicit("fitted", GRID, hx, RUN_DT, 0.0, u0, RUN_TEND)
    return seconds, times[-1], np.asarray(states[-len(u0):]), len(times) - 1


def bdf_run(hx, tend, rtol):
    from scipy.integrate import solve_ivp

    rhs, jac = numpy_grid_model(hx)
    start = time.perf_counter()
    sol = solve_ivp(rhs, (0.0, tend), smooth_state(hx), method="BDF", rtol=rtol, atol=rtol, jac=jac,
                    t_eval=[tend])
    seconds = time.perf_counter() - start
    assert sol.success, sol.message
    return seconds, sol.y[:, -1], sol.nlu, sol.nfev


def relative_error(state, reference):
    return float(np.abs(state - reference).max() / np.abs(reference).max())


def fine_grid_run(hx, folder):
    """Seconds and steps of the public run (files included) and this process's peak memory."""
    import resource

    model, u0 = stored_grid_model(hx, folder, "fine")
    with quiet_stdout():
        start = time.perf_counter()
        model.run_linear_implicit(0.0, u0, (FINE_STEPS - 1.5) * RUN_DT)
        seconds = time.perf_counter() - start
    steps = sum(1 for name in os.listdir(folder) if name.startswith("fine")) - 1
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    return {"seconds": seconds, "steps": steps, "peak_gb": peak}


def fine_grid_row():
    with tempfile.TemporaryDirectory() as folder:
        r = child("fine", FINE_HX, folder)
    ok = r["steps"] == FINE_STEPS and r["peak_gb"] <= FINE_MEMORY_GOAL_GB
    print(f"hx {FINE_HX:g} ({5 * grid_side(FINE_HX) ** 2} unknowns), smooth start, dt {RUN_DT:g}, files included: "
          f"{r['steps']} steps in {r['seconds']:.1f} s, peak resident memory {r['peak_gb']:.2f} GB (goal "
          f"{FINE_STEPS} steps within {FINE_MEMORY_GOAL_GB:g} GB): {'met' if ok else 'NOT met'}; "
          f"load {os.getloadavg()[0]:.1f}")


def child_main(kind, hx, folder):
    """One measurement in this fresh interpreter; the result as a line of JSON."""
    if kind == "fine":
        return fine_grid_run(hx, folder)
    if kind == "ours":
        seconds, tend, state, steps = our_run(hx, folder)
        np.save(os.path.join(folder, "ours.npy"), state)
        return {"seconds": seconds, "tend": tend, "steps": steps}
    tend = float(sys.argv[5])
    rtol = REFERENCE_RTOL if kind == "reference" else float(kind)
    seconds, state, lus, rhs_calls = bdf_run(hx, tend, rtol)
    if kind == "reference":
        np.save(os.path.join(folder, "reference.npy"), state)
        return {"seconds": seconds}
    reference = np.load(os.path.join(folder, "reference.npy"))
    return {"seconds": seconds, "error": relative_error(state, reference), "lus": lus, "rhs": rhs_calls}


def child(*args):
    out = subprocess.run([sys.executable, __file__, "child", *map(str, args)], capture_output=True, text=True,
                         timeout=CHILD_TIMEOUT, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def whole_run_table():
    print(f"whole runs over 0..{RUN_TEND:g}, smooth start; ours dt {RUN_DT:g} with its state files, BDF with the "
          f"sparse Jacobian; errors relative to BDF rtol {REFERENCE_RTOL:g}")
    for hx in RUN_SPACINGS:
        with tempfile.TemporaryDirectory() as folder:
            ours = child("ours", hx, folder)
            reference = child("reference", hx, folder, ours["tend"])
            mine = relative_error(np.load(os.path.join(folder, "ours.npy")),
                                  np.load(os.path.join(folder, "reference.npy")))
            for rtol in BDF_RTOLS:
                peer = child(rtol, hx, folder, ours["tend"])
                if peer["error"] <= mine:
                    break
        ratio = ours["seconds"] / peer["seconds"]
        print(f"  hx {hx:g} ({5 * grid_side(hx) ** 2} unknowns), to t = {ours['tend']:g}: ours {ours['steps']} steps "
              f"{ours['seconds']:.2f} s, error {mine:.1e}; BDF rtol {rtol:g} {peer['seconds']:.2f} s "
              f"({peer['lus']} LU, {peer['rhs']} rhs), error {peer['error']:.1e}; ratio {ratio:.2f} "
              f"(goal <= {RUN_GOAL:g}): {'met' if ratio <= RUN_GOAL and peer['error'] <= mine else 'NOT met'}; "
              f"reference {reference['seconds']:.0f} s; load {os.getloadavg()[0]:.1f}")
        sys.stdout.flush()


def main():
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; one BLAS thread")
    step, bare, size, steps = implicit_step_seconds()
    print("  with its state file %.3f ms, without %.3f ms: ratio %.2f (goal <= %.1f): %s"
          % (step * 1e3, bare * 1e3, step / bare, FILE_GOAL, "met" if step / bare <= FILE_GOAL else "NOT met"))
    qr = numpy_qr_seconds(size)
    ratio = step / qr
    print("SEIRD_PDE.run_linear_implicit, hx 0.1 (%d unknowns), dt 0.01 on [0, 0.1]: %d steps" % (size, steps))
    print("  time per step                  %9.2f ms" % (step * 1e3))
    print("  numpy.linalg.qr complete, %dx%d %6.2f ms (1 BLAS thread)" % (size, size, qr * 1e3))
    print("  ratio %.2f (goal <= %.0f): %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    check_numpy_grid_model()
    whole_run_table()
    fine_grid_row()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        sys.stdout.flush()
        result = child_main(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        print(json.dumps(result))
    else:
        main()
