"""Estimation speed on every core: morvane's swarm with a native ModelSimulation and with Python simulation
functions, against scipy's differential_evolution and a 20-start least_squares on the same simulations, and a
plain C++ loop of the same RK4 simulations (compiled here, -O2) as the physical floor; side by side in one run.

morvane runs in child processes pinned with taskset to 1, 2, 4, 8 and 15 CPUs (those this process may use; its
default thread count follows them), the counts taking turns for ROUNDS rounds of REPEATS seeded runs each, so that
a change of the machine's load falls on all counts alike; every figure is a median. Per configuration and CPU
count: time, speed-up over one CPU, fraction of linear, the system time's share of the processor time and the
minor page faults per simulation (resource.getrusage of the child), and the CPUs obtained: the child's processor
time per second of its runs, which tells a busy machine (fewer than the count) from a slow engine. The serial references run pinned to one CPU.

Goals: native 1 -> 8 CPUs >= 0.85 x linear on the 40 x 20 swarm at step 0.001, >= 0.7 x on the refined problem,
8 -> 15 CPUs >= 1.6 x; system time <= 5 %; page faults per simulation <= 1; one CPU within 1.3 x the C++ floor.
The Python paths no slower on 8 CPUs than on one, a lock-releasing function within 1.5 x of the ideal (its time on
one CPU over the count), a pure-Python simulation returning EFloat64 lists >= 5 x faster on a process pool of 8
than on the threads.

MORVANE_BENCH_QUICK=1 runs one round of one run (a smoke test of this script, not a measurement);
MORVANE_BENCH_ONLY=text keeps the configurations whose names contain it.
"""
import functools
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvane
from morvane import EFloat64
from pinned_child import pinned_command, run_pinned

QUICK = os.environ.get("MORVANE_BENCH_QUICK") == "1"
REPEATS = 1 if QUICK else 5
ROUNDS = 1 if QUICK else 3
CPU_COUNTS = (1, 2, 4, 8, 15)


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

    def model_and_start(self, p):
        model = morvane.SEIRD(*[p.get(a, a) if isinstance(a, str) else a for a in self.model_args])
        for setting, v in self.steps.items():
            getattr(model, "change_" + setting)(v)
        start = [p.get(a, a) if isinstance(a, str) else a for a in self.u0]
        if start[0] is None:
            start[0] = 763.0 - (start[1] + start[2] + start[3] + start[4])
        return model, start

    def run(self, x, t0, t1):
        """times, the observed series: the Python side of every path."""
        model, start = self.model_and_start(dict(zip(self.names, x)))
        times, states = getattr(model, self.method)(t0, start, t1)
        return times, np.asarray(states)[self.column::5] * self.scale

    def residuals(self, x):
        times, series = self.run(x, self.days[0], self.days[-1])
        return np.interp(self.days, times, series) - self.observed

    def sse(self, x):
        return float(np.sum(self.residuals(x) ** 2))

    def native(self):
        return morvane.ModelSimulation(morvane.SEIRD, self.model_args, self.u0, [self.column], scale=self.scale,
                                       population=763.0, method=self.method, **self.steps)

    def parameters(self, params):
        return {n: params.get_param(params.contains_position(n)).get_value_as_double() for n in self.names}

    def python_floats(self, t0, t1, params):
        """The lighter path: the model's lists, sliced, straight back as floats."""
        model, start = self.model_and_start(self.parameters(params))
        times, states = getattr(model, self.method)(t0, start, t1)
        series = states[self.column::5]
        return times, series if self.scale == 1.0 else [self.scale * v for v in series]

    def python_efloat(self, t0, t1, params):
        x = [self.parameters(params)[n] for n in self.names]
        times, series = self.run(x, t0, t1)
        return [EFloat64(t) for t in times], [EFloat64(v) for v in series.tolist()]

    def python_numpy(self, t0, t1, params):
        """numpy arrays both ways: small array operations that hold the interpreter lock."""
        x = [self.parameters(params)[n] for n in self.names]
        times, series = self.run(x, t0, t1)
        return np.asarray(times), series


def sleeping(t0, t1, params):
    """Waits 2 ms without the interpreter lock (a program, a C library), then a fixed series."""
    time.sleep(0.002)
    return [t0, 0.5 * (t0 + t1), t1], [1.0, 2.0, 3.0]


def pure_python_efloat(t0, t1, params, step=0.02):
    """SEIRD by RK4 in Python itself, 2,000 steps: 4,000 EFloat64 times and values back."""
    beta = params.get_param(0).get_value_as_double()
    f_i, f_d, tau_e, tau_i = 0.2, 0.01, 5.0, 10.0

    def rhs(u):
        s, e, i = u[0], u[1], u[2]
        infection = beta * s * e
        return (-infection, infection - e / tau_e, f_i / tau_e * e - i / tau_i,
                (1 - f_i) / tau_e * e + (1 - f_d) / tau_i * i, f_d / tau_i * i)

    u, t, times, values = (0.99, 0.01, 0.0, 0.0, 0.0), t0, [t0], [1e4 * 0.0]
    while t < t1 - 1e-12:
        k1 = rhs(u)
        k2 = rhs([a + step / 2 * b for a, b in zip(u, k1)])
        k3 = rhs([a + step / 2 * b for a, b in zip(u, k2)])
        k4 = rhs([a + step * b for a, b in zip(u, k3)])
        u = [a + step / 6 * (b + 2 * c + 2 * d + e) for a, b, c, d, e in zip(u, k1, k2, k3, k4)]
        t += step
        times.append(t)
        values.append(1e4 * u[2])
    return [EFloat64(x) for x in times], [EFloat64(v) for v in values]


def readme_problem():
    truth = morvane.SEIRD(0.5, 0.2, 0.01, 5.0, 10.0)
    times, states = truth.run(0.0, [0.99, 0.01, 0, 0, 0], 40.0)
    days = [times[k] for k in range(0, len(times), 400)]
    values = [float("%.6f" % (1e4 * states[5 * k + 2])) for k in range(0, len(times), 400)]
    return Problem("README (beta)", ["beta", 0.2, 0.01, 5.0, 10.0], [0.99, 0.01, 0.0, 0.0, 0.0], 2, 1e4,
                   "run_linear_implicit", {}, days, ["beta"], [(0.1, 1.0)], 30, 20, values)


def outbreak_problem(step=0.01, particles=40, iterations=30):
    """The boarding school: 763 people, 14 days of infected counts with 5 % noise (seeded), RK4."""
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [763.0 - 3.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    days = list(range(15))
    clean = np.interp(days, times, np.asarray(states)[2::5])
    noisy = clean * (1.0 + 0.05 * np.random.default_rng(20261218).standard_normal(len(days)))
    return Problem(f"boarding school {particles} x {iterations}, RK4 step {step:g}", ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                   [None, "e0", 0.0, 0.0, 0.0], 2, 1.0, "run", {"minimum_stepsize": step}, days,
                   ["beta", "tau_e", "tau_i", "e0"], [(0.0005, 0.005), (0.5, 5.0), (0.5, 6.0), (0.5, 10.0)], particles,
                   iterations, noisy.tolist())


# name: (problem, simulation path, refinement: False, True, or the number of restarts refined)
CONFIGS = {
    "native swarm 40 x 20, step 0.001": (lambda: outbreak_problem(0.001, 40, 20), "native", False),
    "native refined 30 x 10, step 0.001": (lambda: outbreak_problem(0.001, 30, 10), "native", True),
    # The front door's default: three restarts refined side by side, so that
    # the refinement's batches hold 3 (p + 1) sets instead of p + 1.
    "native refined 30 x 10, 3 restarts, step 0.001": (lambda: outbreak_problem(0.001, 30, 10), "native", 3),
    "native swarm 40 x 30, step 0.01": (lambda: outbreak_problem(0.01, 40, 30), "native", False),
    "native refined 30 x 10, step 0.01": (lambda: outbreak_problem(0.01, 30, 10), "native", True),
    "python floats (README)": (readme_problem, "python floats", False),
    "python EFloat64 (README)": (readme_problem, "python EFloat64", False),
    "python numpy (README)": (readme_problem, "python numpy", False),
    "python sleeping 2 ms (README)": (readme_problem, "python sleeping", False),
}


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


class Counted:
    """Counts the calls of a simulation function."""

    def __init__(self, simulate):
        self.simulate, self.calls = simulate, 0

    def __call__(self, t0, t1, params):
        self.calls += 1
        return self.simulate(t0, t1, params)


def simulation_of(problem, path):
    return {"native": problem.native, "python floats": lambda: problem.python_floats,
            "python EFloat64": lambda: problem.python_efloat, "python numpy": lambda: problem.python_numpy,
            "python sleeping": lambda: sleeping}[path]()


def run_morvane(problem, simulation, seed, refine=False, executor=None, particles=None, iterations=None):
    options = morvane.PSOOptions()
    options.set_refine(bool(refine))
    if refine is not True and refine:
        options.set_restarts(int(refine))
    # Seeded, so that every CPU count simulates the same parameter sets: the
    # cost of a run depends on where the swarm goes.
    options.set_seed(seed)
    options.set_n_particles(particles or problem.particles)
    options.set_n_groups(3)
    options.set_max_iterations(iterations or problem.iterations)
    evaluation = morvane.EpidemicsEvaluation(problem.folder, "table.txt", simulation)
    if executor is not None:
        evaluation.set_executor(executor)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
    bounds = [EFloat64(b) for box in problem.box for b in box]
    result = morvane.EVar64Manager()
    start = time.perf_counter()
    with Silenced():
        code = optimizer.run(result, problem.names, bounds)
    elapsed = time.perf_counter() - start
    assert code == morvane.NoError, code
    return elapsed, [result.get_param(result.contains_position(n)).get_value_as_double() for n in problem.names]


def simulations_of(problem, path, refine, seed):
    """How many sets a seeded run simulates: counted once through a Python twin of the run (native runs
    simulate the same sets; the refinement's count depends on where the swarm ends)."""
    if not refine:
        return problem.simulations
    counted = Counted(problem.python_floats)
    run_morvane(problem, counted, seed, refine)
    return counted.calls


def measure(config, count):
    """In a pinned child: the seconds of REPEATS runs, the median final SSE, the system time's share and the
    minor page faults over all of them; with count, also the simulations of a run."""
    make, path, refine = CONFIGS[config]
    problem = make()
    simulation = simulation_of(problem, path)
    run_morvane(problem, simulation, 0, refine)  # warm: threads, pages, imports
    before = resource.getrusage(resource.RUSAGE_SELF)
    runs = [run_morvane(problem, simulation, seed, refine) for seed in range(REPEATS)]
    after = resource.getrusage(resource.RUSAGE_SELF)
    user, system = after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
    out = {"seconds": [t for t, _ in runs], "sse": statistics.median(problem.sse(x) for _, x in runs),
           "system_share": system / max(user + system, 1e-12), "faults": after.ru_minflt - before.ru_minflt,
           # The processor time the machine gave per second: below the CPU count, other work had the rest.
           "cpus_obtained": (user + system) / sum(t for t, _ in runs)}
    if count:
        out["simulations"] = sum(simulations_of(problem, path, refine, seed) for seed in range(REPEATS))
    return out


def measure_pool():
    """In a child pinned to 8 CPUs: a pure-Python simulation returning EFloat64 lists on the threads and on a
    process pool of 8, the median seconds of each."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    problem = readme_problem()
    kwargs = {"particles": 16, "iterations": 4}
    threads = [run_morvane(problem, pure_python_efloat, seed, **kwargs)[0] for seed in range(REPEATS)]
    with ProcessPoolExecutor(8, mp_context=multiprocessing.get_context("spawn")) as pool:
        run_morvane(problem, pure_python_efloat, 0, executor=pool, **kwargs)  # the workers start and import
        processes = [run_morvane(problem, pure_python_efloat, seed, executor=pool, **kwargs)[0]
                     for seed in range(REPEATS)]
    return {"threads": statistics.median(threads), "processes": statistics.median(processes)}


def run_differential_evolution(problem, seed):
    from scipy.optimize import differential_evolution

    dim = len(problem.names)
    start = time.perf_counter()
    # popsize * dim members, maxiter generations after the first: the swarm's number of simulations.
    found = differential_evolution(problem.sse, problem.box, popsize=problem.particles // dim,
                                   maxiter=problem.iterations, polish=False, tol=0.0, seed=seed)
    return time.perf_counter() - start, list(found.x), found.nfev


def run_least_squares(problem, seed, starts=20):
    """least_squares from 20 seeded starts in the box, the best kept; every simulation counted (the finite
    differences of the Jacobian included)."""
    from scipy.optimize import least_squares

    calls = [0]

    def residuals(x):
        calls[0] += 1
        return problem.residuals(x)

    rng = np.random.default_rng(seed)
    low, high = np.array([b[0] for b in problem.box]), np.array([b[1] for b in problem.box])
    start = time.perf_counter()
    fits = [least_squares(residuals, rng.uniform(low, high), bounds=(low, high)) for _ in range(starts)]
    best = min(fits, key=lambda f: f.cost)
    return time.perf_counter() - start, list(best.x), calls[0]


def references(config):
    make, _, _ = CONFIGS[config]
    problem = make()
    # Fewer repeats than morvane's: the serial references take minutes at the small step.
    de = [run_differential_evolution(problem, seed) for seed in range(min(REPEATS, 3))]
    ls = [run_least_squares(problem, seed) for seed in range(min(REPEATS, 3))]
    return {"de_seconds": statistics.median(t for t, _, _ in de),
            "de_sse": statistics.median(problem.sse(x) for _, x, _ in de), "de_simulations": de[0][2],
            "ls_seconds": statistics.median(t for t, _, _ in ls),
            "ls_sse": statistics.median(problem.sse(x) for _, x, _ in ls),
            "ls_simulations": statistics.median(n for _, _, n in ls)}


# The same RK4 simulations in plain C++: SEIRD at a fixed step from day 0 to 14, parameters drawn in the box, the
# observed compartment interpolated at the 15 observed days, a sum of squares kept so nothing is optimised away.
# With a thread count and a batch size it also runs batches of that many sets, claimed one at a time from a shared
# counter by a team of spinning threads that meet at the end of every batch, as a swarm's iterations do, with no
# scheduler, no allocation and no bookkeeping between them: what such batches get from this host's CPUs.
FLOOR_SOURCE = r"""
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using State = std::array<double, 5>;

static State rhs(const State& u, double beta, double tau_e, double tau_i) {
    const double f_i = 0.9, f_d = 0.01, infection = beta * u[0] * u[1];
    return {-infection, infection - u[1] / tau_e, f_i / tau_e * u[1] - u[2] / tau_i,
            (1 - f_i) / tau_e * u[1] + (1 - f_d) / tau_i * u[2], f_d / tau_i * u[2]};
}

static double simulate(const std::array<double, 4>& p, double h) {
    const double beta = p[0], tau_e = p[1], tau_i = p[2], e0 = p[3];
    State u{763.0 - e0, e0, 0.0, 0.0, 0.0};
    double t = 0.0, last_t = 0.0, last_i = u[2], sse = 0.0;
    int day = 1;
    for (double next = h; next <= 14.0 + 1e-9; next += h) {
        const State k1 = rhs(u, beta, tau_e, tau_i);
        State v;
        for (int i = 0; i < 5; ++i) v[i] = u[i] + h / 2 * k1[i];
        const State k2 = rhs(v, beta, tau_e, tau_i);
        for (int i = 0; i < 5; ++i) v[i] = u[i] + h / 2 * k2[i];
        const State k3 = rhs(v, beta, tau_e, tau_i);
        for (int i = 0; i < 5; ++i) v[i] = u[i] + h * k3[i];
        const State k4 = rhs(v, beta, tau_e, tau_i);
        for (int i = 0; i < 5; ++i) u[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        t = next;
        while (day < 15 && day <= t) {
            const double at = last_i + (u[2] - last_i) * (day - last_t) / (t - last_t);
            sse += (at - 100.0) * (at - 100.0);
            ++day;
        }
        last_t = t;
        last_i = u[2];
    }
    return sse;
}

int main(int argc, char** argv) {
    const int n = std::atoi(argv[1]);
    const double h = std::atof(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1, batch = argc > 4 ? std::atoi(argv[4]) : n;
    unsigned long long seed = 88172645463325252ull;
    auto uniform = [&](double a, double b) {
        seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17;
        return a + (b - a) * static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    std::vector<std::array<double, 4>> sets(n);
    for (auto& p : sets) p = {uniform(0.0005, 0.005), uniform(0.5, 5.0), uniform(0.5, 6.0), uniform(0.5, 10.0)};
    std::vector<double> sse(n, 0.0);
    std::atomic<int> next{0}, generation{0}, arrived{0};
    std::atomic<bool> stop{false};
    int end = 0;  // the current batch's end, published by generation
    auto claim = [&] {
        for (int i; (i = next.fetch_add(1)) < end;) sse[i] = simulate(sets[i], h);
    };
    std::vector<std::thread> team;
    for (int k = 1; k < threads; ++k)
        team.emplace_back([&] {
            for (int seen = 0;;) {
                while (generation.load() == seen && !stop.load()) {}
                if (stop.load()) return;
                seen = generation.load();
                claim();
                arrived.fetch_add(1);
            }
        });
    const auto start = std::chrono::steady_clock::now();
    for (int first = 0; first < n; first += batch) {
        next = first;
        end = first + batch < n ? first + batch : n;
        arrived = 0;
        generation.fetch_add(1);
        claim();
        while (arrived.load() < threads - 1) {}
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& t : team) t.join();
    double total = 0.0;
    for (double v : sse) total += v;
    std::printf("%.9g %.6g\n", seconds / n, total);
    return 0;
}
"""


@functools.lru_cache(maxsize=None)
def floor_binary():
    """The C++ loop compiled once (-O2); None without a compiler."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        return None
    folder = tempfile.mkdtemp(prefix="bench_floor_")
    source, binary = os.path.join(folder, "floor.cpp"), os.path.join(folder, "floor")
    with open(source, "w") as f:
        f.write(FLOOR_SOURCE)
    subprocess.run([compiler, "-O2", "-std=c++17", "-pthread", source, "-o", binary], check=True, timeout=300)
    return binary


def floor_seconds_per_simulation(step, cpus, simulations=None, threads=1, batch=None):
    """The C++ loop's median seconds per simulation, pinned to cpus: on one thread, or on a team of threads in
    batches of `batch` sets; None without a compiler."""
    binary = floor_binary()
    if binary is None:
        return None
    n = simulations or (200 if step < 0.005 else 2000)
    command = pinned_command(cpus, [binary, str(n), repr(step), str(threads), str(batch or n)])
    return statistics.median(float(subprocess.run(command, capture_output=True, text=True, check=True,
                                                  timeout=300).stdout.split()[0]) for _ in range(REPEATS))


def print_scaling_floor(problem, cpu_sets, rows):
    """The thread team's speed-ups on the swarm's batches beside the native ones of the same run."""
    step, batch = problem.steps["minimum_stepsize"], problem.particles
    n = batch * problem.iterations
    floor = {c: floor_seconds_per_simulation(step, cpu_sets[c], n, c, batch) for c in cpu_sets if c in (1, 8, 15)}
    parts = []
    if 8 in floor:
        parts.append(f"1 -> 8 CPUs {floor[1] / floor[8] / 8:.2f} x linear (native "
                     f"{rows[1]['seconds'] / rows[8]['seconds'] / 8:.2f})")
    if 15 in floor:
        parts.append(f"8 -> 15 CPUs {floor[8] / floor[15]:.2f} x (native {rows[8]['seconds'] / rows[15]['seconds']:.2f})")
    if parts:
        print(f"  C++ thread team (batches of {batch} sets, spinning, pinned): " + "; ".join(parts)
              + f"; load {os.getloadavg()[0]:.1f}")


def interleaved(config, cpu_sets):
    """Per CPU count over ROUNDS rounds that each visit every count once: the median seconds, and the last
    round's SSE and system share; the faults per simulation over all runs."""
    seconds = {n: [] for n in cpu_sets}
    faults = {n: 0 for n in cpu_sets}
    last, simulations = {}, None
    for round_ in range(ROUNDS):
        for n, cpus in cpu_sets.items():
            count = round_ == 0 and simulations is None
            got = pinned(cpus, "--measure", config, "count" if count else "-")
            simulations = got.get("simulations", simulations)
            seconds[n] += got["seconds"]
            faults[n] += got["faults"]
            last[n] = got
    return {n: dict(last[n], seconds=statistics.median(times), simulations=simulations / REPEATS,
                    faults_per_simulation=faults[n] / (ROUNDS * simulations))
            for n, times in seconds.items()}


def pinned(cpus, *args):
    return run_pinned(cpus, [sys.executable, os.path.abspath(__file__), *args], timeout=3600)


def print_rows(config, rows):
    one = rows[min(rows)]["seconds"]
    print(f"\n{config}: {rows[min(rows)]['simulations']:.0f} simulations a run, SSE {rows[max(rows)]['sse']:.4g}")
    print("   CPUs      time   speed-up   x linear   system   faults/simulation   CPUs obtained")
    for n, r in rows.items():
        print(f"  {n:5d} {r['seconds'] * 1e3:9.1f} ms {one / r['seconds']:8.2f} {one / r['seconds'] / n:10.2f}"
              f" {100 * r['system_share']:7.1f} % {r['faults_per_simulation']:12.2f} {r['cpus_obtained']:15.2f}",
              flush=True)


def main():
    allowed = sorted(os.sched_getaffinity(0))
    counts = [n for n in CPU_COUNTS if n <= len(allowed)]
    cpu_sets = {n: ",".join(str(c) for c in allowed[:n]) for n in counts}
    print("load:", os.getloadavg(), "CPUs allowed:", len(allowed), "(other work on the machine slows the larger "
          "counts most: read the ratios beside the load)", flush=True)
    print(f"median of {ROUNDS} rounds x {REPEATS} seeded runs, the CPU counts taking turns")
    results = {}
    chosen = {c: v for c, v in CONFIGS.items() if os.environ.get("MORVANE_BENCH_ONLY", "") in c}
    for config, (make, path, refine) in chosen.items():
        results[config] = interleaved(config, cpu_sets)
        print_rows(config, results[config])
        if path == "native":
            reference = pinned(cpu_sets[1], "--reference", config)
            native_one = results[config][1]["seconds"]
            print(f"  scipy differential_evolution {reference['de_seconds'] * 1e3:9.1f} ms "
                  f"({reference['de_simulations']} simulations, 1 CPU)   SSE {reference['de_sse']:.4g}   native on "
                  f"1 CPU / it: {native_one / reference['de_seconds']:.3f}")
            print(f"  scipy least_squares, 20 starts {reference['ls_seconds'] * 1e3:7.1f} ms "
                  f"({reference['ls_simulations']:.0f} simulations, 1 CPU)   SSE {reference['ls_sse']:.4g}   native on "
                  f"1 CPU / it: {native_one / reference['ls_seconds']:.3f}")
            problem = make()
            step = problem.steps["minimum_stepsize"]
            floor = floor_seconds_per_simulation(step, cpu_sets[1])
            if floor is None:
                print("  no C++ compiler: no floor")
            else:
                per_simulation = native_one / results[config][1]["simulations"]
                print(f"  C++ floor (-O2, same RK4 simulations) {floor * 1e6:8.1f} us a simulation; native on 1 CPU "
                      f"{per_simulation * 1e6:8.1f} us: {per_simulation / floor:.2f} x the floor (goal <= 1.3)")
                if not refine:
                    print_scaling_floor(problem, cpu_sets, results[config])
    print("\nGoals")
    for config in ("native swarm 40 x 20, step 0.001", "native refined 30 x 10, step 0.001",
                   "native refined 30 x 10, 3 restarts, step 0.001"):
        if config not in results:
            continue
        rows, goal = results[config], 0.85 if "swarm" in config else 0.7
        if 8 in rows:
            print(f"  {config}: 1 -> 8 CPUs {rows[1]['seconds'] / rows[8]['seconds'] / 8:.2f} x linear "
                  f"(goal >= {goal})")
        if 15 in rows:
            print(f"  {config}: 8 -> 15 CPUs {rows[8]['seconds'] / rows[15]['seconds']:.2f} x (goal >= 1.6)")
    top = 8 if 8 in counts else counts[-1]
    if "python sleeping 2 ms (README)" not in results:
        return 0
    for config in ("python floats (README)", "python EFloat64 (README)", "python numpy (README)"):
        rows = results[config]
        print(f"  {config}: 1 -> {top} CPUs {rows[1]['seconds'] / rows[top]['seconds']:.2f} x (goal >= 1: no slower)")
    rows = results["python sleeping 2 ms (README)"]
    print(f"  python sleeping: {top} CPUs at {rows[top]['seconds'] / (rows[1]['seconds'] / top):.2f} x the ideal "
          f"(goal <= 1.5)")
    pool = pinned(cpu_sets[top], "--pool")
    print(f"  pure-Python EFloat64 simulation on {top} CPUs: threads {pool['threads'] * 1e3:.1f} ms, a process pool "
          f"of 8 {pool['processes'] * 1e3:.1f} ms: {pool['threads'] / pool['processes']:.2f} x (goal >= 5)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(json.dumps(measure(sys.argv[2], sys.argv[3] == "count")))
    elif sys.argv[1:2] == ["--reference"]:
        print(json.dumps(references(sys.argv[2])))
    elif sys.argv[1:2] == ["--pool"]:
        print(json.dumps(measure_pool()))
    else:
        sys.exit(main())
