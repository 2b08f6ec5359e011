"""A posterior for a boarding-school-sized outbreak: 763 pupils, 15 daily counts of the infected with 5 %
noise, a SEIRD model with four unknowns (the contact rate beta, the exposed and infected durations tau_e and
tau_i in days, the exposed at the start e0). morvane.fit finds the optimum, FitResult.sample runs adaptive
Metropolis from it on every core, and the draws give credible intervals and posterior bands.

    python examples/posterior.py [--out DIR] [--small]

Prints the fit, the posterior summary (mean, sd, 2.5/50/97.5 % quantiles, R-hat, bulk and tail ESS) and the
sampler's cost; with matplotlib it also writes DIR/posterior_trace.png, DIR/posterior_pairs.png and
DIR/posterior_bands.png.
"""
import argparse
import os
import sys
import time
import warnings
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np

import morvane
from plotting import NO_PLOT, load_pyplot, save_figure

PUPILS = 763.0
DAYS = np.arange(15.0)
BOUNDS: Dict[str, Union[float, Tuple[float, float]]] = {
    "beta": (0.0005, 0.005), "tau_e": (0.5, 5.0), "tau_i": (0.5, 6.0), "e0": (0.5, 10.0)}


def model() -> morvane.ModelSimulation:
    # SEIRD(beta, infected fraction 0.9, fatality fraction 0.01, tau_e, tau_i); S starts at the pupils
    # less the exposed; the observed series is the Infected compartment (index 2), in persons.
    return morvane.ModelSimulation(morvane.SEIRD, ["beta", 0.9, 0.01, "tau_e", "tau_i"],
                                   [None, "e0", 0.0, 0.0, 0.0], [2], population=PUPILS, method="run",
                                   minimum_stepsize=0.01)


def observed() -> Any:
    truth = morvane.SEIRD(0.0025, 0.9, 0.01, 2.0, 3.0)
    times, states = truth.run(0.0, [PUPILS - 3.0, 3.0, 0.0, 0.0, 0.0], 14.0)
    clean = np.interp(DAYS, times, np.asarray(states)[2::5])
    return np.asarray(clean * (1.0 + 0.05 * np.random.default_rng(20261218).standard_normal(DAYS.size)))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Posterior of a SEIRD outbreak by adaptive Metropolis.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNGs")
    parser.add_argument("--small", action="store_true", help="short chains (for tests)")
    args = parser.parse_args(argv)
    draws, tune = (200, 200) if args.small else (2500, 1000)

    values = observed()
    result = morvane.fit(model(), (DAYS, values), BOUNDS, seed=1)
    print(result.report())

    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:  # short chains warn; they are shown below
        warnings.simplefilter("always", morvane.FitWarning)
        posterior = result.sample(method="adaptive", chains=8, draws=draws, tune=tune, thin=2, seed=7)
    seconds = time.perf_counter() - start
    print(f"\nadaptive Metropolis, 8 chains x {draws} kept draws (thinned by 2, after {tune} tuning steps): "
          f"{posterior.simulations} simulations in {seconds:.2f} s")
    print("acceptance per chain:", " ".join(f"{a:.2f}" for a in posterior.acceptance))
    print(posterior.summary())
    for w in caught:
        print("FitWarning:", w.message)

    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
        return 0
    os.makedirs(args.out, exist_ok=True)
    axes = posterior.plot_trace()
    axes[0][0].set_title("draws of each chain after tuning")
    path = os.path.join(args.out, "posterior_trace.png")
    save_figure(plt, axes[0][0].figure, path)
    print("wrote", path)

    axes = posterior.plot_pairs()
    axes[0][0].set_title("posterior marginals and pairs")
    path = os.path.join(args.out, "posterior_pairs.png")
    save_figure(plt, axes[0][0].figure, path)
    print("wrote", path)

    times = np.linspace(0.0, 14.0, 57)
    forecast = result.predict(times, samples=400 if args.small else 2000, method="posterior", posterior=posterior,
                              noise=False, seed=3)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.fill_between(times, forecast.lower(0.95)[:, 0], forecast.upper(0.95)[:, 0], alpha=0.3,
                    label="95 % posterior band of the infected curve")
    ax.plot(times, forecast.median[:, 0], label="posterior median")
    ax.plot(DAYS, values, "o", color="black", label="observed")
    ax.set_xlabel("time (days)")
    ax.set_ylabel("infected pupils (persons)")
    ax.set_title("SEIRD posterior for a boarding-school outbreak")
    ax.legend()
    path = os.path.join(args.out, "posterior_bands.png")
    save_figure(plt, fig, path)
    print("wrote", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
