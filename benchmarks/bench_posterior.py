"""Posterior sampling on every core: morvane's samplers (adaptive Metropolis, the stretch-move and slice ensembles,
mixture Metropolis) against emcee, side
by side in one run, on the 4-parameter SEIRD fitted to 15 daily points (763 people, 5 % noise, seeded).

morvane starts from the fit's optimum spread by its covariance; emcee gets the same start, the same uniform
priors inside the same bounds and the same σ-integrated gaussian likelihood, with the model called from
Python: morvane's SEIRD.run, or a scipy odeint model. Every run's effective sample size is the smallest bulk
ESS over the parameters, by morvane's rank-normalised definition for all, so the figure compared is seconds
per effective sample. The CPU counts of morvane's scaling rows run in pinned child processes that take turns
for ROUNDS rounds; emcee runs pinned to the 8-CPU set. Goals: ESS >= 1000 with R-hat < 1.01 in <= 1 s on 8
CPUs after tuning; >= 20 x better seconds per effective sample than emcee; >= 0.8 x linear speed-up from 1 to
8 CPUs with 32 walkers (each child's CPUs obtained, its processor time per second, printed beside). And the
correctness rows: a 2-parameter SEIRD's posterior means and sds within 3 Monte Carlo standard errors of a
quadrature grid computed here with numpy alone; on a linear-gaussian problem the quantiles within 1 %.
"""
import json
import os
import resource
import statistics
import sys
import time
import warnings

import numpy as np

import morvane
from pinned_child import run_pinned

ROUNDS = 3
DAYS = np.arange(15.0)
BOUNDS = {"beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "tau_i": (0.5, 6.0), "e0": (0.5, 10.0)}
NAMES = list(BOUNDS)
STEP = 0.01  # the fixed step of every model's explicit run


def observed():
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [760.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    clean = np.interp(DAYS, times, np.asarray(states)[2::5])
    return clean * (1.0 + 0.05 * np.random.default_rng(20261218).standard_normal(DAYS.size))


VALUES = observed()


def simulation():
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"], [None, "e0", 0.0, 0.0, 0.0],
                                   [2], population=763.0, method="run", minimum_stepsize=STEP)


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def the_fit():
    return quiet(morvane.fit, simulation(), (DAYS, VALUES), BOUNDS, seed=1)


def arm(draws):
    """The 90 % quantile of tau_e: the posterior's arm reaches far from the fit's optimum (about 2.4 on 30 tempered
    or log-odds runs), and a sampler that never finds it reports a high ESS of the wrong posterior."""
    return float(np.quantile(np.asarray(draws)[..., NAMES.index("tau_e")], 0.9))


def worst(posterior):
    return min(posterior.ess.values()), max(posterior.rhat.values())


def run_morvane(method, chains, draws, thin, tune, seed=0):
    """Seconds of the tuning alone and of the whole run, and the run's worst ESS and R-hat."""
    fit = the_fit()
    start = time.perf_counter()
    quiet(fit.sample, method=method, chains=chains, draws=1, tune=tune, seed=seed)
    tuning = time.perf_counter() - start
    before, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    post = quiet(fit.sample, method=method, chains=chains, draws=draws, thin=thin, tune=tune, seed=seed)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    ess, rhat = worst(post)
    return {"tuning": tuning, "seconds": seconds, "ess": ess, "rhat": rhat, "simulations": post.simulations,
            "obtained": cpu / seconds, "arm": arm(post.draws)}


# --- the peer: emcee with the model called from Python ---------------------------------------------------------


def morvane_model(x):
    beta, tau_e, tau_i, e0 = x
    model = morvane.SEIRD(beta, 0.9, 0.01, tau_e, tau_i)
    model.change_minimum_stepsize(STEP)
    times, states = model.run(0.0, [763.0 - e0, e0, 0.0, 0.0, 0.0], 14.0)
    return np.interp(DAYS, times, np.asarray(states)[2::5])


def odeint_model(x):
    from scipy.integrate import odeint

    beta, tau_e, tau_i, e0 = x

    def rhs(u, t):
        s, e, i, r, d = u
        infection = beta * s * e
        return [-infection, infection - e / tau_e, 0.9 * e / tau_e - i / tau_i, (1 - 0.01) * i / tau_i + 0.1 * e / tau_e,
                0.01 * i / tau_i]

    return odeint(rhs, [763.0 - e0, e0, 0.0, 0.0, 0.0], DAYS)[:, 2]


def log_posterior(model):
    low = np.array([b[0] for b in BOUNDS.values()])
    high = np.array([b[1] for b in BOUNDS.values()])
    m = DAYS.size

    def lp(x):
        if np.any(x < low) or np.any(x > high):
            return -np.inf
        sse = float(np.sum((model(x) - VALUES) ** 2))
        return -0.5 * m * np.log(sse) if np.isfinite(sse) else -np.inf

    return lp


def run_emcee(model_key, walkers, steps, tune):
    import emcee

    fit = the_fit()
    centre = np.array([fit.values[n] for n in NAMES])
    rng = np.random.default_rng(0)
    start = rng.multivariate_normal(centre, fit.covariance, size=walkers)
    low = np.array([b[0] for b in BOUNDS.values()])
    high = np.array([b[1] for b in BOUNDS.values()])
    start = np.clip(start, low + 1e-9, high - 1e-9)
    model = {"SEIRD.run": morvane_model, "odeint": odeint_model}[model_key]
    sampler = emcee.EnsembleSampler(walkers, len(NAMES), log_posterior(model))
    began = time.perf_counter()
    sampler.run_mcmc(start, tune + steps, progress=False)
    seconds = time.perf_counter() - began
    chain = np.transpose(sampler.get_chain()[tune:], (1, 0, 2))
    post = morvane.Posterior(NAMES, chain, np.zeros(chain.shape[:2]), sampler.acceptance_fraction)
    ess, rhat = worst(post)
    return {"seconds": seconds, "ess": ess, "rhat": rhat, "simulations": walkers * (tune + steps), "arm": arm(chain)}


# --- correctness: a linear-gaussian problem with a known posterior ---------------------------------------------


def linear_gaussian():
    import scipy.stats as st

    days = np.arange(12.0)
    y = 2.0 + 0.5 * days + 0.3 * np.random.default_rng(11).standard_normal(days.size)
    X = np.column_stack([np.ones_like(days), days])

    def line(t0, t1, p):
        v = p.to_dict()
        return list(days), [v["a"] + v["b"] * t for t in days]

    post = quiet(morvane.sample, line, (days, y), {"a": (-5.0, 10.0), "b": (-3.0, 3.0), "sigma": 0.3},
                 method="adaptive", chains=8, draws=20000, seed=1)
    cov = 0.09 * np.linalg.inv(X.T @ X)
    mean = np.linalg.solve(X.T @ X, X.T @ y)
    worst_error = 0.0
    for i, name in enumerate(post.names):
        levels = [0.025, 0.25, 0.5, 0.75, 0.975]
        q = np.quantile(post[name], levels)
        exact = st.norm(mean[i], np.sqrt(cov[i, i])).ppf(levels)
        worst_error = max(worst_error, float(np.max(np.abs(q / exact - 1.0))))
    return worst_error


# --- correctness: a 2-parameter SEIRD against a quadrature grid ----------------------------------------------
# The reference is independent of morvane: its own RK4 of the same equations in numpy, vectorised over a grid of
# (beta, tau_i), and the posterior's moments by the trapezoid rule. The step is 2^-7 so that the steps land on
# every day exactly, in both integrations.

REFERENCE_STEP = 2.0**-7
REFERENCE_BOUNDS = {"beta": BOUNDS["beta"], "tau_i": BOUNDS["tau_i"]}
TAU_E, E0 = 2.0, 3.0


def reference_simulation():
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, TAU_E, "tau_i"], [None, E0, 0.0, 0.0, 0.0],
                                   [2], population=763.0, method="run", minimum_stepsize=REFERENCE_STEP)


def numpy_infected(beta, tau_i):
    """I at DAYS for every (beta, tau_i) of the broadcast arrays: classical RK4 at REFERENCE_STEP."""
    beta, tau_i = np.broadcast_arrays(np.asarray(beta, float), np.asarray(tau_i, float))
    zero = np.zeros_like(beta)
    u = np.stack([zero + 763.0 - E0, zero + E0, zero, zero, zero])

    def rhs(u):
        s, e, i = u[0], u[1], u[2]
        infection = beta * s * e
        return np.stack([-infection, infection - e / TAU_E, 0.9 * e / TAU_E - i / tau_i,
                         0.1 * e / TAU_E + 0.99 * i / tau_i, 0.01 * i / tau_i])

    h, out = REFERENCE_STEP, [u[2].copy()]
    for _ in DAYS[1:]:
        for _ in range(int(round(1.0 / h))):
            k1 = rhs(u)
            k2 = rhs(u + 0.5 * h * k1)
            k3 = rhs(u + 0.5 * h * k2)
            k4 = rhs(u + h * k3)
            u = u + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4)
        out.append(u[2].copy())
    return np.stack(out, axis=-1)


def grid_moments(centre, sd, points=121, width=9.0):
    """Posterior mean and sd of each parameter on a grid of centre +- width sd (inside the bounds), and the
    largest density on the grid's edge relative to its peak (what the grid leaves out)."""
    axes = [np.linspace(max(lo, c - width * s), min(hi, c + width * s), points)
            for (lo, hi), c, s in zip(REFERENCE_BOUNDS.values(), centre, sd)]
    b, t = np.meshgrid(*axes, indexing="ij")
    sse = np.sum((numpy_infected(b, t) - VALUES) ** 2, axis=-1)
    log_density = -0.5 * DAYS.size * np.log(sse)  # sigma integrated out, uniform priors
    density = np.exp(log_density - log_density.max())
    edge = max(density[0].max(), density[-1].max(), density[:, 0].max(), density[:, -1].max())
    total = np.trapz(np.trapz(density, axes[1], axis=1), axes[0])
    moments = []
    for grid in (b, t):
        mean = np.trapz(np.trapz(density * grid, axes[1], axis=1), axes[0]) / total
        var = np.trapz(np.trapz(density * (grid - mean) ** 2, axes[1], axis=1), axes[0]) / total
        moments.append((mean, np.sqrt(var)))
    return moments, edge


def monte_carlo_errors(draws):
    """Mean, sd and their Monte Carlo standard errors of one parameter's draws (chains, draws): the mean's from
    the draws' ESS, the sd's by the delta method from the ESS of the squared deviations."""
    from morvane._posterior import _ess

    mean, sd = float(draws.mean()), float(draws.std())
    squared = (draws - mean) ** 2
    mean_error = sd / np.sqrt(_ess(draws))
    sd_error = float(np.std(squared)) / np.sqrt(_ess(squared)) / (2.0 * sd)
    return mean, sd, mean_error, sd_error


def reference_check():
    fit = quiet(morvane.fit, reference_simulation(), (DAYS, VALUES), REFERENCE_BOUNDS, seed=1)
    names = list(REFERENCE_BOUNDS)
    start = time.perf_counter()
    moments, edge = grid_moments([fit.values[n] for n in names], [fit.errors[n] for n in names])
    grid_seconds = time.perf_counter() - start
    post = quiet(fit.sample, method="adaptive", chains=8, draws=10000, thin=2, tune=2000, seed=7)
    rows, worst_ratio = [], 0.0
    for i, name in enumerate(names):
        mean, sd, mean_error, sd_error = monte_carlo_errors(post.draws[:, :, i])
        exact_mean, exact_sd = moments[i]
        ratios = abs(mean - exact_mean) / mean_error, abs(sd - exact_sd) / sd_error
        worst_ratio = max(worst_ratio, *ratios)
        rows.append(f"    {name:<6} mean {mean:.6g} (grid {exact_mean:.6g}, {ratios[0]:.2f} MCSE)   "
                    f"sd {sd:.4g} (grid {exact_sd:.4g}, {ratios[1]:.2f} MCSE)")
    return rows, worst_ratio, edge, grid_seconds, post


# --- pinned children -------------------------------------------------------------------------------------------


def pinned(cpus, *args):
    return run_pinned(cpus, [sys.executable, os.path.abspath(__file__), *args], timeout=1800)


SCALING = ("ensemble", 32, 200, 1, 100)  # method, chains, draws, thin, tune: 32 walkers


def plain_team_scaling(cpu_sets, top):
    """The same simulations in plain C++ on a team of spinning threads, in batches of half the walkers (the
    stretch move's half-steps) with nothing else between them: the fraction of linear such batches get on this
    host from 1 to top CPUs, measured beside the sampler's (it moves with the host's minute as they do); None
    without a compiler."""
    from bench_native import floor_seconds_per_simulation

    batch = SCALING[1] // 2
    n = batch * 2 * (SCALING[2] + SCALING[4])
    one = floor_seconds_per_simulation(STEP, cpu_sets[1], n, 1, batch)
    many = floor_seconds_per_simulation(STEP, cpu_sets[top], n, top, batch)
    return None if one is None or many is None else one / many / top


def main():
    allowed = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n <= len(allowed)]
    cpu_sets = {n: ",".join(str(c) for c in allowed[:n]) for n in counts}
    top = counts[-1]
    print("load:", os.getloadavg(), "CPUs allowed:", len(allowed), flush=True)
    print(f"\nSEIRD, 4 parameters, 15 daily points, fixed step {STEP}; from the fit's optimum and covariance", flush=True)
    rows = {
        "adaptive": pinned(cpu_sets[top], "--morvane", "adaptive", "8", "1250", "4", "1000"),
        "ensemble": pinned(cpu_sets[top], "--morvane", "ensemble", "32", "625", "4", "500"),
        "slice": pinned(cpu_sets[top], "--morvane", "slice", "32", "313", "4", "500"),
        # independence proposals, in log-odds coordinates by default; thinned by 3: R-hat < 1.01 on 6 of 8 seeds (by 2: 3 of 8)
        "mixture": pinned(cpu_sets[top], "--morvane", "mixture", "32", "313", "3", "1000"),
    }
    for key, r in rows.items():
        print(f"  morvane {key:<9} on {top} CPUs: {r['seconds']:6.2f} s ({r['tuning']:.2f} s tuning), "
              f"{r['simulations']} simulations, min ESS {r['ess']:7.0f}, max R-hat {r['rhat']:.3f}, "
              f"{r['seconds'] / r['ess'] * 1e3:7.3f} ms per effective sample, tau_e 90 % {r['arm']:.2f}", flush=True)
    peers = {}
    for model in ("SEIRD.run", "odeint"):
        peers[model] = pinned(cpu_sets[top], "--emcee", model, "32", "1000", "500")
        p = peers[model]
        print(f"  emcee, {model:<9} (32 walkers): {p['seconds']:6.2f} s, {p['simulations']} simulations, "
              f"min ESS {p['ess']:7.0f}, max R-hat {p['rhat']:.3f}, "
              f"{p['seconds'] / p['ess'] * 1e3:7.3f} ms per effective sample, tau_e 90 % {p['arm']:.2f}", flush=True)
    best = min(rows.values(), key=lambda r: r["seconds"] / r["ess"])
    for model, p in peers.items():
        ratio = (p["seconds"] / p["ess"]) / (best["seconds"] / best["ess"])
        print(f"  seconds per effective sample, emcee with {model} / morvane's best: {ratio:.1f} x (goal >= 20)")
    for key, a in rows.items():
        after = a["seconds"] - a["tuning"]
        print(f"  {key} after tuning: {after:.2f} s for min ESS {a['ess']:.0f}, R-hat {a['rhat']:.3f}, "
              f"{a['ess'] / a['simulations']:.4f} ESS per simulation (goal: ESS >= 1000, R-hat < 1.01 in <= 1 s)")
    seconds = {n: [] for n in counts}
    obtained = {n: [] for n in counts}
    print(f"\n  load before the scaling rows: {os.getloadavg()}")
    for _ in range(ROUNDS):
        for n in counts:
            r = pinned(cpu_sets[n], "--morvane", *map(str, SCALING))
            seconds[n].append(r["seconds"])
            obtained[n].append(r["obtained"])
    median = {n: statistics.median(s) for n, s in seconds.items()}
    line = "   ".join(f"{n} CPU {median[n]:6.2f} s ({statistics.median(obtained[n]):.2f} obtained)" for n in counts)
    print(f"  ensemble, 32 walkers, {SCALING[2] + SCALING[4]} steps: {line}")
    print(f"  speed-up 1 -> {top} CPUs: {median[1] / median[top]:.2f} = {median[1] / median[top] / top:.2f} x linear "
          f"(goal >= 0.8)")
    team = plain_team_scaling(cpu_sets, top)
    if team is not None:
        print(f"  beside it, plain C++ on a team of spinning threads, batches of {SCALING[1] // 2} of the same "
              f"simulations (pinned): 1 -> {top} CPUs {team:.2f} x linear; load {os.getloadavg()[0]:.1f}")
    rows, worst_ratio, edge, grid_seconds, post = reference_check()
    print(f"\n  2-parameter SEIRD (beta, tau_i), adaptive {post.chains} x {post.draws.shape[1]} draws (ESS "
          f"{min(post.ess.values()):.0f}, R-hat {max(post.rhat.values()):.3f}) against a 121 x 121 quadrature grid "
          f"({grid_seconds:.1f} s; edge density {edge:.1e} of the peak):")
    print("\n".join(rows))
    print(f"  largest difference {worst_ratio:.2f} Monte Carlo standard errors (goal: within 3)")
    print(f"\n  linear-gaussian posterior, 8 x 20000 adaptive draws: quantiles 2.5 ... 97.5 % within "
          f"{linear_gaussian() * 100:.2f} % of the exact ones (goal: within 1 %)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--morvane":
        method, chains, draws, thin, tune = sys.argv[2], *map(int, sys.argv[3:7])
        print(json.dumps(run_morvane(method, chains, draws, thin, tune)))
    elif len(sys.argv) > 1 and sys.argv[1] == "--emcee":
        print(json.dumps(run_emcee(sys.argv[2], *map(int, sys.argv[3:6]))))
    else:
        sys.exit(main())
