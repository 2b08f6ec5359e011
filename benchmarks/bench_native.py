"""Estimation speed on every core: morvane's swarm with a native ModelSimulation
and with Python simulation functions, against scipy's differential_evolution
and pyswarms' GlobalBestPSO, on two problems, side by side in one run.

Every optimizer gets the same number of simulations of the same model with the
same steps, runs with the seeds 0 to REPEATS - 1, and has every final estimate
scored by the same sum of squares. morvane runs in child processes pinned with
taskset to 1, 2, 4 and 8 CPUs (its default thread count follows the CPUs it
may use), the counts taking turns for ROUNDS rounds; the serial references run
pinned to the 8-CPU set. Goals: native at most 0.1 x differential_evolution's
time on 8 CPUs and at least 0.7 x linear speed-up from 1 to 8 CPUs; the Python
path no slower with more CPUs.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvane
from morvane import EFloat64

REPEATS = 5
ROUNDS = 3


class Problem:
    """Observed data in a folder, the model that simulates it, and the search box."""

    def __init__(self, name, model_args, u0, column, scale, method, steps, days, names, box, particles, iterations,
                 values):
        self.name, self.model_args, self.u0, self.column, self.scale = name, model_args, u0, column, scale
        self.method, self.steps, self.days, self.names, self.box = method, steps, np.array(days), names, box
        self.particles, self.iterations = particles, iterations
        self.folder = tempfile.mkdtemp(prefix="bench_native_")
        self.observed = np.array(values)
        rows = ["%.17g %.17g" % (d, v) for d, v in zip(days, values)]
        with open(os.path.join(self.folder, "data.txt"), "w") as f:
            f.write("# day value\n" + "\n".join(rows) + "\n")
        with open(os.path.join(self.folder, "table.txt"), "w") as f:
            f.write('"data.txt" [0 1]\n')

    @property
    def simulations(self):
        return self.particles * (self.iterations + 1)

    def run(self, x, t0, t1):
        """times, the observed series: the Python side of every path."""
        p = dict(zip(self.names, x))
        args = [p.get(a, a) if isinstance(a, str) else a for a in self.model_args]
        start = [p.get(a, a) if isinstance(a, str) else a for a in self.u0]
        if start[0] is None:
            start[0] = 763.0 - (start[1] + start[2] + start[3] + start[4])
        model = morvane.SEIRD(*args)
        for setting, v in self.steps.items():
            getattr(model, "change_" + setting)(v)
        times, states = getattr(model, self.method)(t0, start, t1)
        return times, np.asarray(states)[self.column::5] * self.scale

    def sse(self, x):
        times, series = self.run(x, self.days[0], self.days[-1])
        return float(np.sum((np.interp(self.days, times, series) - self.observed) ** 2))

    def native(self):
        return morvane.ModelSimulation(morvane.SEIRD, self.model_args, self.u0, [self.column], scale=self.scale,
                                       population=763.0, method=self.method, **self.steps)

    def python_floats(self, t0, t1, params):
        """The lighter path: the model's lists, sliced, straight back as floats."""
        p = {n: params.get_param(params.contains_position(n)).get_value_as_double() for n in self.names}
        model = morvane.SEIRD(*[p.get(a, a) if isinstance(a, str) else a for a in self.model_args])
        for setting, v in self.steps.items():
            getattr(model, "change_" + setting)(v)
        start = [p.get(a, a) if isinstance(a, str) else a for a in self.u0]
        if start[0] is None:
            start[0] = 763.0 - (start[1] + start[2] + start[3] + start[4])
        times, states = getattr(model, self.method)(t0, start, t1)
        series = states[self.column::5]
        return times, series if self.scale == 1.0 else [self.scale * v for v in series]

    def python_efloat(self, t0, t1, params):
        x = [params.get_param(params.contains_position(n)).get_value_as_double() for n in self.names]
        times, series = self.run(x, t0, t1)
        return [EFloat64(t) for t in times], [EFloat64(v) for v in series.tolist()]


def readme_problem():
    truth = morvane.SEIRD(0.5, 0.2, 0.01, 5.0, 10.0)
    times, states = truth.run(0.0, [0.99, 0.01, 0, 0, 0], 40.0)
    days = [times[k] for k in range(0, len(times), 400)]
    values = [float("%.6f" % (1e4 * states[5 * k + 2])) for k in range(0, len(times), 400)]
    return Problem("README (beta)", ["beta", 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0.0, 0.0, 0.0], 2, 1e4,
                   "run_linear_implicit", {}, days, ["beta"], [(0.1, 1.0)], 30, 20, values)


def outbreak_problem():
    """763 people, 14 days of infected counts with 5 % noise (seeded)."""
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [763.0 - 3.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    days = list(range(15))
    clean = np.interp(days, times, np.asarray(states)[2::5])
    noisy = clean * (1.0 + 0.05 * np.random.default_rng(20261218).standard_normal(len(days)))
    return Problem("outbreak (beta, tau_E, tau_I, E0)", ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                   [None, "e0", 0.0, 0.0, 0.0], 2, 1.0, "run", {"minimum_stepsize": 0.01}, days,
                   ["beta", "tau_e", "tau_i", "e0"], [(0.0005, 0.005), (0.5, 5.0), (0.5, 6.0), (0.5, 10.0)], 40, 30,
                   noisy.tolist())


PROBLEMS = {"readme": readme_problem, "outbreak": outbreak_problem}


class Silenced:
    """The optimizer's report goes to the process's standard output, written in C++."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved, self.null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
        os.dup2(self.null, 1)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)
        os.close(self.null)


def run_morvane(problem, path, seed, refine=False):
    simulation = {"native": problem.native, "python floats": lambda: problem.python_floats,
                  "python EFloat64": lambda: problem.python_efloat}[path]()
    options = morvane.PSOOptions()
    options.set_refine(refine)
    # Seeded, so that every CPU count simulates the same parameter sets: the
    # cost of a run depends on where the swarm goes.
    options.set_seed(seed)
    options.set_n_particles(problem.particles)
    options.set_n_groups(3)
    options.set_max_iterations(problem.iterations)
    evaluation = morvane.EpidemicsEvaluation(problem.folder, "table.txt", simulation)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    bounds = [EFloat64(b) for box in problem.box for b in box]
    result = morvane.EVar64Manager()
    start = time.perf_counter()
    with Silenced():
        code = optimizer.run(result, problem.names, bounds)
    elapsed = time.perf_counter() - start
    assert code == morvane.NoError, code
    return elapsed, [result.get_param(result.contains_position(n)).get_value_as_double() for n in problem.names]


def run_differential_evolution(problem, seed):
    from scipy.optimize import differential_evolution

    dim = len(problem.names)
    start = time.perf_counter()
    # popsize * dim members, maxiter generations after the first: the swarm's number of simulations.
    found = differential_evolution(problem.sse, problem.box, popsize=problem.particles // dim,
                                   maxiter=problem.iterations, polish=False, tol=0.0, seed=seed)
    return time.perf_counter() - start, list(found.x), found.nfev


def run_pyswarms(problem, seed):
    import logging

    import pyswarms as ps

    logging.getLogger("pyswarms").setLevel(logging.WARNING)
    np.random.seed(seed)
    low, high = np.array([b[0] for b in problem.box]), np.array([b[1] for b in problem.box])
    optimizer = ps.single.GlobalBestPSO(n_particles=problem.particles, dimensions=len(problem.names),
                                        options={"c1": 0.5, "c2": 0.3, "w": 0.9}, bounds=(low, high))
    start = time.perf_counter()
    _, position = optimizer.optimize(lambda swarm: np.array([problem.sse(x) for x in swarm]),
                                     iters=problem.iterations + 1, verbose=False)
    return time.perf_counter() - start, list(position)


def measure(problem_key, path, refine=False):
    """In a pinned child: the seconds of REPEATS runs and their median final SSE."""
    problem = PROBLEMS[problem_key]()
    runs = [run_morvane(problem, path, seed, refine) for seed in range(REPEATS)]
    return {"seconds": [t for t, _ in runs], "sse": statistics.median(problem.sse(x) for _, x in runs)}


def interleaved(key, path, cpu_sets):
    """Median seconds per CPU count over ROUNDS rounds that each visit every count once, so that a change
    of the machine's load falls on all counts alike."""
    seconds = {n: [] for n in cpu_sets}
    for _ in range(ROUNDS):
        for n, cpus in cpu_sets.items():
            got = pinned(cpus, "--measure", key, path)
            seconds[n] += got["seconds"]
            sse = got["sse"]
    return {n: {"seconds": statistics.median(times), "sse": sse} for n, times in seconds.items()}


def pinned(cpus, *args):
    command = [sys.executable, os.path.abspath(__file__), *args]
    if shutil.which("taskset"):
        command = ["taskset", "-c", cpus] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    allowed = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n <= len(allowed)]
    cpu_sets = {n: ",".join(str(c) for c in allowed[:n]) for n in counts}
    print("load:", os.getloadavg(), "CPUs allowed:", len(allowed), flush=True)
    for key in PROBLEMS:
        problem = PROBLEMS[key]()
        print(f"\n{problem.name}: {problem.simulations} simulations each ({problem.particles} particles x "
              f"{problem.iterations} iterations + the initial swarm), median of {REPEATS} runs "
              f"({ROUNDS} x {REPEATS} for morvane, its CPU counts taking turns)", flush=True)
        rows = {}
        for path in ("native", "python floats", "python EFloat64"):
            rows[path] = interleaved(key, path, {n: cpu_sets[n] for n in counts})
            line = "   ".join(f"{n} CPU {r['seconds'] * 1e3:8.1f} ms" for n, r in rows[path].items())
            print(f"  morvane {path:<16} {line}   SSE {rows[path][counts[-1]]['sse']:.4g}", flush=True)
        top = counts[-1]
        reference = pinned(cpu_sets[top], "--reference", key)
        print(f"  scipy differential_evolution {reference['de_seconds'] * 1e3:8.1f} ms ({reference['de_nfev']} "
              f"simulations)   SSE {reference['de_sse']:.4g}")
        if reference.get("ps_seconds") is not None:
            print(f"  pyswarms GlobalBestPSO       {reference['ps_seconds'] * 1e3:8.1f} ms   "
                  f"SSE {reference['ps_sse']:.4g}")
        else:
            print("  pyswarms is not installed (the bench extra brings it)")
        refined = pinned(cpu_sets[top], "--measure-refined", key)
        print(f"  morvane native, refined         {refined['seconds'] * 1e3:8.1f} ms on {top} CPUs   "
              f"SSE {refined['sse']:.4g} (the swarm's best refined by least squares)")
        native = rows["native"]
        print(f"  native on {top} CPUs / differential_evolution: "
              f"{native[top]['seconds'] / reference['de_seconds']:.3f} (goal <= 0.1)")
        print(f"  native speed-up 1 -> {top} CPUs: {native[1]['seconds'] / native[top]['seconds']:.2f} "
              f"= {native[1]['seconds'] / native[top]['seconds'] / top:.2f} x linear (goal >= 0.7)")
        for path in ("python floats", "python EFloat64"):
            print(f"  {path} 1 -> {top} CPUs: {rows[path][1]['seconds'] / rows[path][top]['seconds']:.2f} x "
                  f"(goal >= 1: no slower)")
    return 0


def references(problem_key):
    problem = PROBLEMS[problem_key]()
    de = [run_differential_evolution(problem, seed) for seed in range(REPEATS)]
    out = {"de_seconds": statistics.median(t for t, _, _ in de), "de_sse": statistics.median(problem.sse(x) for _, x, _ in de),
           "de_nfev": de[0][2], "ps_seconds": None}
    try:
        ps = [run_pyswarms(problem, seed) for seed in range(REPEATS)]
    except ImportError:
        return out
    out.update(ps_seconds=statistics.median(t for t, _ in ps), ps_sse=statistics.median(problem.sse(x) for _, x in ps))
    return out


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure-refined"]:
        refined = measure(sys.argv[2], "native", refine=True)
        print(json.dumps({"seconds": statistics.median(refined["seconds"]), "sse": refined["sse"]}))
    elif sys.argv[1:2] == ["--measure"]:
        print(json.dumps(measure(sys.argv[2], sys.argv[3])))
    elif sys.argv[1:2] == ["--reference"]:
        print(json.dumps(references(sys.argv[2])))
    else:
        sys.exit(main())
