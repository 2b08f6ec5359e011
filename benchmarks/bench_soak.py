"""Soak: many short estimations and model runs in one process, watching the resident memory and the reference
counts of the objects passed in.

The estimations (each refined) cycle through a simulation function that works, one that raises for part of the swarm and one
that always raises, so that the failure paths (Python exceptions with their tracebacks caught on worker threads)
are soaked as well as the good one. The model runs cycle through the explicit and linearly implicit runs of
SEIRD, SEIRD_VARA and SEIRD_CK.

Goal: flat memory after warm-up, under 1 MB of growth between the middle and the end of each phase, and
unchanged reference counts. Exits with 1 when the goal is not met.

SOAK_ESTIMATIONS and SOAK_MODEL_RUNS change the counts (2000 and 100000).
"""
import contextlib
import gc
import os
import sys
import tempfile
import time

import morvane
from morvane import EFloat64

ESTIMATIONS = int(os.environ.get("SOAK_ESTIMATIONS", "2000"))
MODEL_RUNS = int(os.environ.get("SOAK_MODEL_RUNS", "100000"))
GOAL_KB = 1024
DAYS = range(0, 21, 2)


def rss_kb():
    gc.collect()  # cycles (tracebacks, frames) are garbage, not growth
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


@contextlib.contextmanager
def quiet_output():
    # The optimizer reports on the process's stdout and the failures on its stderr; the soak only wants
    # its figures.
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [devnull]:
            os.close(fd)


def cases(t, rate):
    # Large enough that no swarm converges at once: every run iterates.
    return 10.0 * (1.0 + rate * t)


def write_data(folder):
    with open(os.path.join(folder, "table.txt"), "w") as f:
        f.write('"cases.txt" [0 1]\n')
    with open(os.path.join(folder, "cases.txt"), "w") as f:
        f.write("# t cases\n")
        f.writelines("%d %.10g\n" % (t, cases(t, 0.3)) for t in DAYS)


def simulate(t0, t1, params):
    rate = params.get_param(0).get_value_as_double()
    times = [t0 + (t1 - t0) * i / 10 for i in range(11)]
    return [EFloat64(t) for t in times], [EFloat64(cases(t, rate)) for t in times]


def simulate_partly(t0, t1, params):
    if params.get_param(0).get_value_as_double() > 0.5:
        raise ValueError("rate too large for this model")
    return simulate(t0, t1, params)


def simulate_never(t0, t1, params):
    raise RuntimeError("model blew up")


def report(phase, marks):
    start, middle, end = marks
    print(
        "%-12s RSS start %7d kB, middle %7d kB, end %7d kB, middle->end %+6d kB"
        % (phase, start, middle, end, end - middle)
    )
    return end - middle


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def options(particles):
    o = morvane.PSOOptions()
    o.set_n_particles(particles)
    o.set_n_groups(2)
    o.set_max_iterations(3)
    # Refined, so that the refinement's batches, covariance and restarts are soaked too.
    o.set_refine(True)
    return o


def estimations(folder):
    # The partly failing swarm is larger than the thread count, so the threads work through blocks of sets
    # and a failure stops the rest of its block.
    small, large = options(4), options(2 * (os.cpu_count() or 1) + 3)
    functions = [simulate, simulate_partly, simulate_never]
    optimizers = [
        morvane.ParticleSwarmOptimizerEpidemics(o, morvane.EpidemicsEvaluation(folder, "table.txt", f))
        for o, f in zip([small, large, small], functions)
    ]
    names = ["rate"]
    bounds = [EFloat64(0.0), EFloat64(1.0)]
    result = morvane.EVar64Manager()
    watched = functions + optimizers + [result, names, bounds, bounds[0], small, large]
    codes = {}
    marks = [rss_kb()]
    began = time.perf_counter()
    with quiet_output():
        for i in range(ESTIMATIONS):
            code = optimizers[i % 3].run(result, names, bounds)
            codes[code.name] = codes.get(code.name, 0) + 1
            if i == 2:
                refs_warm = refcounts(watched)
            if i == ESTIMATIONS // 2:
                marks.append(rss_kb())
    seconds = time.perf_counter() - began
    marks.append(rss_kb())
    refs_end = refcounts(watched)
    print("estimations: %d runs in %.1f s, codes %s, last fitted rate %.4f"
          % (ESTIMATIONS, seconds, codes, result.get_param(0).get_value_as_double()))
    print("reference counts (3 functions, 3 optimizers, result, names, bounds, a bound, 2 options)")
    print("  after warm-up", refs_warm, "\n  at the end   ", refs_end)
    return report("estimations", marks), refs_warm == refs_end


def vara():
    model = morvane.SEIRD_VARA([0.5, 0.3], [0.5], 0.2, 0.01, 5.0, 10.0)
    model.change_minimum_stepsize(0.1)
    return model


def regions():
    return morvane.SEIRD_CK(2, [0.5, 0.4], [], [0.2] * 2, [0.01] * 2, [5.0] * 2, [10.0] * 2, [0.1] * 4,
                            [0.0] * 2, [0.0] * 2, [0.0] * 2, [0.0] * 2)


def model_runs():
    # SEIRD_VARA and SEIRD_CK keep every run's cumulated series by design, so a fresh object takes each of
    # their runs (their construction and destruction are soaked too); one SEIRD serves all of its runs.
    u0 = [0.99, 0.01, 0.0, 0.0, 0.0]
    u0_regions = [0.99, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0] * 2
    seird = morvane.SEIRD(0.5, 0.2, 0.01, 5.0, 10.0)
    seird.change_minimum_stepsize(0.1)
    exposed, infected = [], []
    kinds = [
        lambda: seird.run(0.0, u0, 1.0),
        lambda: seird.run_linear_implicit(0.0, u0, 1.0),
        lambda: vara().run(0.0, u0, 1.0, exposed, infected),
        lambda: vara().run_linear_implicit(0.0, u0, 1.0),
        lambda: regions().run_linear_implicit(0.0, u0_regions, 1.0),
    ]
    watched = [u0, u0_regions, exposed, infected, seird]
    for run in kinds:
        run()
    refs_warm = refcounts(watched)
    marks = [rss_kb()]
    began = time.perf_counter()
    for i in range(MODEL_RUNS):
        kinds[i % len(kinds)]()
        if i == MODEL_RUNS // 2:
            marks.append(rss_kb())
    seconds = time.perf_counter() - began
    marks.append(rss_kb())
    refs_end = refcounts(watched)
    print("model runs: %d in %.1f s (SEIRD run and run_linear_implicit, SEIRD_VARA run and run_linear_implicit, "
          "SEIRD_CK run_linear_implicit in turn)" % (MODEL_RUNS, seconds))
    print("reference counts (u0, regional u0, the two VARA lists, the SEIRD model)")
    print("  after warm-up", refs_warm, "\n  at the end   ", refs_end)
    return report("model runs", marks), refs_warm == refs_end


def main():
    with tempfile.TemporaryDirectory() as folder:
        write_data(folder)
        growth_estimations, refs_estimations = estimations(folder)
    growth_models, refs_models = model_runs()
    ok = max(growth_estimations, growth_models) < GOAL_KB and refs_estimations and refs_models
    print("soak goal (growth < 1 MB between middle and end, reference counts unchanged):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
