"""Profiles, their intervals and forecasts, side by side with their peers in one run.

Speed: the profiles of the 4 parameters of the boarding-school-sized problem (763 people, 14 daily counts of
infected, SEIRD with RK4 at a 0.01-day step) by FitResult.profiles() on 8 CPUs, against a profile loop of
warm-started scipy.optimize.least_squares over the same values on the same simulations (the same native
ModelSimulation, called once per residual vector). Goals: <= 0.5 s, a ratio <= 0.05.

Coverage: 200 synthetic replicates of that problem at sigma = 10, each fitted by morvane.fit; the share of
replicates whose 95 % interval holds the true value, per parameter, for the Wald interval, the profile interval
with the chi-square threshold and with the small-sample threshold m log(1 + F(1, m - p) / (m - p)). Goal: the
default profile form 92-98 %.

Forecast: 1,000 samples x 28 days by FitResult.predict() on 8 CPUs (goal <= 0.5 s); over 100 synthetic outbreaks
(40 days fitted, 28 held back, sigma = 10) the share of held-back points inside the 90 % band with noise (goal
85-95 %); the weighted interval score against an independent one from the quantile loss (goal: equal to 1e-12).

Seeds are fixed: every run draws the same data. `--quick` runs 40 replicates and 20 outbreaks.
"""
import os
import sys
import time
import warnings

# The 8 CPUs are chosen before morvane reads how many it may use.
CPUS = sorted(os.sched_getaffinity(0))[:8]
os.sched_setaffinity(0, CPUS)

import numpy as np  # noqa: E402
from scipy import optimize  # noqa: E402

import morvane  # noqa: E402
from morvane import _forecast  # noqa: E402

NAMES = ["beta", "tau_e", "tau_i", "e0"]
TRUE = np.array([0.0025, 2.0, 3.0, 3.0])
BOUNDS = {"beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "tau_i": (0.5, 6.0), "e0": (0.5, 10.0)}
SIGMA = 10.0
QUICK = "--quick" in sys.argv
REPLICATES, OUTBREAKS = (40, 20) if QUICK else (200, 100)


def simulation(population=763.0, beta="beta"):
    return morvane.ModelSimulation(morvane.SEIRD, [beta, 0.9, 0.01, "tau_e", "tau_i"], [None, "e0", 0.0, 0.0, 0.0],
                                   [2], population=population, method="run", minimum_stepsize=0.01)


def clean_series(days, truth=TRUE, population=763.0):
    evaluation = morvane.EpidemicsEvaluation.from_arrays(days, np.zeros(days.size), simulation(population))
    return evaluation.simulate_batch(NAMES, np.array([truth]), days)[0, :, 0]


def quiet_fit(days, data, seed, population=763.0, bounds=BOUNDS):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", morvane.FitWarning)
        return morvane.fit(simulation(population), (days, data), bounds, seed=seed)


def scipy_profiles(result, found, days, data):
    """The peer: per parameter and side, least_squares from the previous point's answer, point after point."""
    native = simulation()
    lower = np.array([BOUNDS[n][0] for n in NAMES])
    upper = np.array([BOUNDS[n][1] for n in NAMES])
    x_hat = np.array([result.values[n] for n in NAMES])
    sse = {}

    def residuals(x):
        params = morvane.EVar64Manager()
        for n, v in zip(NAMES, x):
            params.add(n, morvane.EVar64(morvane.EFloat64(v), morvane.EFloat64(v), morvane.EFloat64(v)))
        t, v = native(days[0], days[-1], params)
        return np.interp(days, t, v) - data

    for j, name in enumerate(NAMES):
        free = [k for k in range(len(NAMES)) if k != j]
        values = found[name].values
        centre = int(np.argmin(np.abs(values - x_hat[j])))
        for side in (values[centre::-1], values[centre:]):
            warm = x_hat.copy()
            for v in side:
                def held(z):
                    x = warm.copy()
                    x[free], x[j] = z, v
                    return residuals(x)

                fit = optimize.least_squares(held, warm[free], bounds=(lower[free], upper[free]))
                warm[free], warm[j] = fit.x, v
                sse[(name, v)] = 2.0 * fit.cost
    return sse


def speed():
    days = np.arange(14.0)
    data = clean_series(days) + np.random.default_rng(1).normal(0.0, SIGMA, days.size)
    result = quiet_fit(days, data, seed=1)
    warnings.simplefilter("ignore", morvane.FitWarning)
    result.profiles()  # the first call also builds the evaluation
    times = []
    for _ in range(3):
        start = time.perf_counter()
        found = result.profiles()
        times.append(time.perf_counter() - start)
    ours = min(times)
    start = time.perf_counter()
    reference = scipy_profiles(result, found, days, data)
    peer = time.perf_counter() - start
    worst = max(found[n].objective[i] / reference[(n, v)] - 1.0 for n in NAMES
                for i, v in enumerate(found[n].values) if (n, v) in reference)
    points = sum(p.values.size for p in found.values())
    print("profiles of 4 parameters, %d points on %d CPUs: %.3f s (goal <= 0.5 s); warm-started "
          "scipy.optimize.least_squares loop over the same points: %.3f s; ratio %.3f (goal <= 0.05); our "
          "objective at most %.2g relative above scipy's at any point" % (points, len(CPUS), ours, peer,
                                                                       ours / peer, worst))


def coverage():
    days = np.arange(14.0)
    clean = clean_series(days)
    rng = np.random.default_rng(2026)
    hits = {k: np.zeros(len(NAMES)) for k in ("wald", "chi2", "small-sample")}
    counted = 0
    start = time.perf_counter()
    for r in range(REPLICATES):
        data = clean + rng.normal(0.0, SIGMA, days.size)
        result = quiet_fit(days, data, seed=r)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", morvane.FitWarning)  # a profile that finds a better point says so
            found = result.profiles()
        wald = result.intervals(0.95)
        for j, name in enumerate(NAMES):
            low, high = wald[name]
            hits["wald"][j] += low <= TRUE[j] <= high
            for form in ("chi2", "small-sample"):
                low, high = found[name].interval(0.95, form)
                hits[form][j] += low <= TRUE[j] <= high
        counted += 1
    elapsed = time.perf_counter() - start
    print("95 %% intervals over %d replicates at sigma = %g (%.0f s), share holding the truth per parameter "
          "(%s):" % (counted, SIGMA, elapsed, ", ".join(NAMES)))
    for form, label in (("wald", "Wald +- 1.96 SE"), ("chi2", "profile, chi-square threshold"),
                        ("small-sample", "profile, small-sample threshold (the gaussian default)")):
        shares = 100.0 * hits[form] / counted
        print("  %-55s %s   mean %.1f %%" % (label, "  ".join("%5.1f %%" % s for s in shares), shares.mean()))


def pinball_wis(forecast, times, observed):
    """The weighted interval score as the mean quantile loss over the median and both ends of every band."""
    rows = np.searchsorted(forecast.times, times)
    taus = [0.5] + [t for level in forecast.levels for t in ((1 - level) / 2, (1 + level) / 2)]
    total = 0.0
    for tau in taus:
        q = np.quantile(forecast.samples[:, rows, 0], tau, axis=0)
        total = total + ((observed < q) - tau) * (q - observed)
    return float(np.mean(total / (len(forecast.levels) + 0.5)))


def forecasts():
    population, truth = 10000.0, np.array([0.00005, 3.0, 5.0, 10.0])
    bounds = {"beta": (0.00001, 0.0002), "tau_e": (0.5, 10.0), "tau_i": (0.5, 15.0), "e0": (1.0, 100.0)}
    days, ahead = np.arange(40.0), np.arange(40.0, 68.0)
    everything = np.concatenate([days, ahead])
    evaluation = morvane.EpidemicsEvaluation.from_arrays(everything, np.zeros(everything.size),
                                                         simulation(population))
    clean = evaluation.simulate_batch(NAMES, truth[None], everything)[0, :, 0]
    rng = np.random.default_rng(7)
    methods = ("covariance", "profile")
    inside, points, seconds, wis_gap = dict.fromkeys(methods, 0), 0, [], 0.0
    start = time.perf_counter()
    for k in range(OUTBREAKS):
        data = clean + rng.normal(0.0, SIGMA, clean.size)
        result = quiet_fit(days, data[:days.size], seed=k, population=population, bounds=bounds)
        held = data[days.size:]
        points += held.size
        for method in methods:
            began = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", morvane.FitWarning)
                forecast = result.predict(ahead, samples=1000, seed=k, method=method)
            if method == "covariance":
                seconds.append(time.perf_counter() - began)
            inside[method] += int(np.sum((forecast.lower(0.9)[:, 0] <= held) & (held <= forecast.upper(0.9)[:, 0])))
            score = forecast.score(ahead, held)
            gap = abs(score["wis"] - pinball_wis(forecast, ahead, held)) / max(1.0, score["wis"])
            wis_gap = max(wis_gap, gap)
    elapsed = time.perf_counter() - start
    print("forecast of 1,000 samples x 28 days on %d CPUs (sets from the covariance): median %.3f s (goal <= 0.5 s)"
          % (len(CPUS), np.median(seconds)))
    print("90 %% bands with noise over %d outbreaks (40 days fitted, 28 held back, %.0f s), share of the %d held-back "
          "points inside (goal 85-95 %%): sets from the covariance %.1f %%, along the profiles %.1f %%; wis against "
          "the quantile-loss form: largest relative difference %.1e (goal <= 1e-12)" % (
              OUTBREAKS, elapsed, points, 100.0 * inside["covariance"] / points, 100.0 * inside["profile"] / points,
              wis_gap))


def main():
    print("machine: %d CPUs used of %d, load average %.1f" % (len(CPUS), os.cpu_count(), os.getloadavg()[0]))
    speed()
    coverage()
    forecasts()
    return 0


if __name__ == "__main__":
    sys.exit(main())
