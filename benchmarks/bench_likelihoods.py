"""Count likelihoods on daily reported cases, side by side in one run.

Synthetic SEIRD outbreaks: 60 days of daily new infections (E -> I) of a
population of 1e6, 30 % reported after a gamma delay (mean 5, sd 2.5 days,
discretised to whole days), with negative-binomial noise of dispersion
k = 10. The data come from a tight scipy solve of the model and its flows.

- Recovery: on 50 such outbreaks morvane's native fit (ModelSimulation
  observing "new_infected" with the observation model, the
  "negative_binomial" likelihood with k estimated, refined) estimates the
  contact rate and k. Goals: median absolute relative error of the contact
  rate <= 2 %; that of k within 1.05 x that of an exact maximum-likelihood
  fit of the same sets (scipy L-BFGS-B on the tight scipy solve); the
  intervals estimate +- 1.96 SE cover the contact rate in 90-98 % of the sets.
- Optimum: with the contact rate, the reporting fraction, the delay's mean and
  k estimated, the refined negative log-likelihood within 1e-6 relative of
  the best of 20 scipy.optimize.minimize (L-BFGS-B) starts on the same
  likelihood and the same simulations (the ModelSimulation called from Python).
- Cost: on 8 threads, a "poisson" and a "negative_binomial" fit at most 1.5 x
  the "gaussian" fit of the same data with the same swarm; a fit with the
  delay convolution at most 1.3 x the same fit without it.
"""
import functools
import os
import statistics
import sys
import time

import numpy as np
from scipy import integrate, optimize, stats

import morvane
from morvane import EFloat64

POPULATION = 1e6
CONTACT_RATE, INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS = 0.55, 0.8, 0.01, 4.0, 6.0
U0 = [1.0 - 2e-5, 2e-5, 0.0, 0.0, 0.0]
FRACTION, DELAY_MEAN, DELAY_SD, K = 0.3, 5.0, 2.5, 10.0
DAYS = np.arange(0.0, 61.0)  # day 0 starts the run: its count (an empty interval) is not observed
SETS, STARTS, THREADS = 50, 20, 8
SMALL = "--small" in sys.argv
if SMALL:
    SETS, STARTS = 6, 4


# --- the exact side --------------------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def delay_probabilities(mean=DELAY_MEAN, sd=DELAY_SD):
    """P(delay = m days) = F(m + 1) - F(m), up to the day whose tail falls below 1e-9, renormalised."""
    shape, scale = (mean / sd) ** 2, sd * sd / mean
    edges = [0.0]
    while stats.gamma.sf(edges[-1], shape, scale=scale) >= 1e-9:
        edges.append(edges[-1] + 1.0)
    p = np.diff(stats.gamma.cdf(edges, shape, scale=scale))
    return p / p.sum()


def exact_daily_infections(beta):
    """New infections E -> I of every day 1 ... 60, from a tight solve of the model and the flow's integral."""
    def rhs(t, u):
        s, e, i = u[0], u[1], u[2]
        return [-beta * s * e, beta * s * e - e / EXPOSED_DAYS, INFECTED_FRACTION * e / EXPOSED_DAYS - i / INFECTED_DAYS,
                INFECTED_FRACTION * e / EXPOSED_DAYS]

    solution = integrate.solve_ivp(rhs, (DAYS[0], DAYS[-1]), U0[:3] + [0.0], t_eval=DAYS, method="DOP853",
                                   rtol=1e-12, atol=1e-16)
    return np.diff(solution.y[3]) * POPULATION


def exact_mean(beta, fraction=FRACTION, mean=DELAY_MEAN, sd=DELAY_SD):
    daily = exact_daily_infections(beta)
    return fraction * np.convolve(daily, delay_probabilities(mean, sd))[: daily.size]


def nb_nll(y, mu, k):
    return -np.sum(stats.nbinom.logpmf(y, k, k / (k + mu)))


def synthetic_sets():
    mu = exact_mean(CONTACT_RATE)
    rng = np.random.RandomState(2026)
    return [rng.negative_binomial(K, K / (K + mu)).astype(float) for _ in range(SETS)]


def exact_fit(y):
    """The maximum-likelihood contact rate and k on the tight solve, best of two starts."""
    def nll(p):
        return nb_nll(y, exact_mean(p[0]), p[1])

    fits = [optimize.minimize(nll, start, method="L-BFGS-B", bounds=[(0.3, 1.0), (0.5, 200.0)],
                              options=dict(ftol=1e-14, gtol=1e-9)) for start in ([0.5, 5.0], [0.6, 20.0])]
    return min(fits, key=lambda f: f.fun).x


# --- morvane's side --------------------------------------------------------------------------------------


def simulation(fraction="fraction", delay_mean="delay_mean", delay=True):
    return morvane.ModelSimulation(
        morvane.SEIRD, ["beta", INFECTED_FRACTION, FATALITY_FRACTION, EXPOSED_DAYS, INFECTED_DAYS], U0,
        ["new_infected"], scale=POPULATION, method="run", minimum_stepsize=0.01, reporting_fraction=fraction,
        reporting_delay=("gamma", delay_mean, DELAY_SD) if delay else None)


def with_day_zero(y):
    return np.concatenate([[np.nan], y])


def options(particles, iterations, seed, refine=True):
    o = morvane.PSOOptions()
    o.set_n_particles(particles)
    o.set_n_groups(4)
    o.set_max_iterations(iterations)
    o.set_seed(seed)
    o.set_refine(refine)
    o.set_verbosity(0)
    return o


def fit(y, sim, names, box, likelihood="negative_binomial", seed=1, particles=24, iterations=30, threads=THREADS,
        refine=True):
    evaluation = morvane.EpidemicsEvaluation.from_arrays(DAYS, with_day_zero(y), sim)
    evaluation.set_thread_count(threads)
    if likelihood != "gaussian":
        evaluation.set_likelihood(likelihood, dispersion="k" if likelihood == "negative_binomial" else None)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(particles, iterations, seed, refine), evaluation)
    result = morvane.EVar64Manager()
    bounds = [EFloat64(v) for pair in box for v in pair]
    code = optimizer.run(result, names, bounds)
    assert code == morvane.NoError, code
    estimate = result.to_dict()
    return [estimate[n] for n in names], optimizer


def recovery(sets):
    sim = simulation(fraction=FRACTION, delay_mean=DELAY_MEAN)
    names, box = ["beta", "k"], [(0.3, 1.0), (0.5, 200.0)]
    beta_errors, k_errors, exact_k_errors, covered = [], [], [], 0
    for s, y in enumerate(sets):
        (beta, k), optimizer = fit(y, sim, names, box, seed=s)
        se = optimizer.get_standard_errors()[0]
        covered += abs(beta - CONTACT_RATE) <= 1.96 * se
        beta_errors.append(abs(beta / CONTACT_RATE - 1))
        k_errors.append(abs(k / K - 1))
        exact_k_errors.append(abs(exact_fit(y)[1] / K - 1))
    beta_median, k_median, exact_median = (statistics.median(v) for v in (beta_errors, k_errors, exact_k_errors))
    coverage = covered / len(sets)
    print(f"Recovery on {len(sets)} sets: median |relative error| of the contact rate {beta_median:.4f} (goal <= 0.02)")
    print(f"  of k {k_median:.4f}, exact ML fit {exact_median:.4f}: ratio {k_median / exact_median:.3f} (goal <= 1.05)")
    print(f"  95 % intervals cover the contact rate in {coverage:.0%} of the sets (goal 90-98 %)")
    return beta_median <= 0.02 and k_median <= 1.05 * exact_median and 0.90 <= coverage <= 0.98


def optimum(y):
    sim = simulation()
    names = ["beta", "fraction", "delay_mean", "k"]
    box = [(0.3, 1.0), (0.05, 1.0), (1.0, 12.0), (0.5, 200.0)]
    x, optimizer = fit(y, sim, names, box, particles=32, iterations=40)
    refined = -optimizer.get_log_likelihood()

    def nll(p):
        params = morvane.EVar64Manager([morvane.EVar64(EFloat64(v), EFloat64(lo), EFloat64(hi))
                                        for v, (lo, hi) in zip(p, box)], names)
        mu = np.asarray(sim(DAYS[0], DAYS[-1], params, times=list(DAYS))[1], float)[1:]
        return nb_nll(y, mu, p[3]) if np.all(mu > 0) else np.inf

    rng = np.random.RandomState(5)
    lower, upper = np.array(box).T
    best = min(optimize.minimize(nll, lower + rng.uniform(size=4) * (upper - lower), method="L-BFGS-B", bounds=box,
                                 options=dict(ftol=1e-15, gtol=1e-10, maxfun=5000)).fun for _ in range(STARTS))
    gap = (refined - best) / abs(best)
    print(f"Optimum: refined NLL {refined:.10f}, best of {STARTS} L-BFGS-B starts {best:.10f}: relative gap "
          f"{gap:.2e} (goal <= 1e-6); estimate {np.round(x, 4).tolist()}")
    return gap <= 1e-6


def timed(runs, rounds=5):
    """Median seconds of every run, the runs taking turns round after round so that a change of the machine's
    load falls on all of them alike."""
    seconds = {key: [] for key in runs}
    for _ in range(rounds):
        for key, run in runs.items():
            start = time.perf_counter()
            run()
            seconds[key].append(time.perf_counter() - start)
    return {key: statistics.median(v) for key, v in seconds.items()}


def cost(y):
    """Seconds of fits of the same data, the swarm alone (the same simulations for every row) and refined."""
    sims = {"delay": simulation(fraction=FRACTION, delay_mean=DELAY_MEAN),
            "no delay": simulation(fraction=FRACTION, delay=False)}
    rows = [("gaussian", "delay"), ("poisson", "delay"), ("negative_binomial", "delay"),
            ("negative_binomial", "no delay")]
    def run(kind, delay, refine):
        names = ["beta", "k"] if kind == "negative_binomial" else ["beta"]
        box = [(0.3, 1.0), (0.5, 200.0)][: len(names)]
        return lambda: fit(y, sims[delay], names, box, likelihood=kind, refine=refine)

    seconds = timed({(kind, delay, refine): run(kind, delay, refine) for refine in (False, True)
                     for kind, delay in rows})
    print(f"Cost on {THREADS} threads, median of 5 rounds of fits of 24 particles x 31 batches, swarm alone | "
          "refined:")
    for kind, delay in rows:
        line = " | ".join(f"{seconds[kind, delay, r]:6.3f} s {seconds[kind, delay, r] / seconds['gaussian', 'delay', r]:5.2f} x"
                          for r in (False, True))
        print(f"  {kind:<18} {delay:<9} {line}   (x the gaussian fit)")
    ok = True
    for r in (False, True):
        worst = max(seconds["poisson", "delay", r], seconds["negative_binomial", "delay", r])
        delay_ratio = seconds["negative_binomial", "delay", r] / seconds["negative_binomial", "no delay", r]
        print(f"  {'refined' if r else 'swarm alone'}: count likelihoods {worst / seconds['gaussian', 'delay', r]:.2f} x "
              f"gaussian (goal <= 1.5), delay {delay_ratio:.2f} x none (goal <= 1.3)")
        ok = ok and worst <= 1.5 * seconds["gaussian", "delay", r] and delay_ratio <= 1.3
    return ok


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    sets = synthetic_sets()
    results = [cost(sets[0]), optimum(sets[0]), recovery(sets)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
