"""Helpers that several test files share: plain functions, since module-level helpers and parameter tables
call them too."""
import os

import numpy as np

import _morvane_internals as internals
import morvane
from morvane import EFloat64


def fields(x):
    """(value, low, high) of an EFloat64, read through the test-only extension."""
    return internals.efloat_fields(x)


def values(series):
    return [fields(x)[0] for x in series]


def pso_options(particles=None, groups=None, iterations=None):
    """Options with the given counts; a count left out keeps its default."""
    o = morvane.PSOOptions()
    if particles is not None:
        o.set_n_particles(particles)
    if groups is not None:
        o.set_n_groups(groups)
    if iterations is not None:
        o.set_max_iterations(iterations)
    return o


def prefilled_result():
    """A result that a failed estimation must leave as it is (see assert_unchanged)."""
    return morvane.EVar64Manager([morvane.EVar64(EFloat64(9.0), EFloat64(8.0), EFloat64(10.0))], ["kept"])


def assert_unchanged(result):
    assert repr(result.get_params()) == "[EVar64(EFloat64(9), EFloat64(8),EFloat64(10))]"
    assert result.contains_position("kept") == 0
    assert internals.manager_fit_error(result) == -1.0


EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
# Modules the examples import or that prepare data; they are not examples themselves.
EXAMPLE_HELPERS = {"spatial_files.py", "make_demo_data.py", "plotting.py"}
EXAMPLE_SCRIPTS = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".py") and n not in EXAMPLE_HELPERS)


# SEIRD_CK's lists that hold one value per region, and all its lists in constructor order (after the count).
REGION_PER_REGION = [
    "infected_fraction",
    "fatality_fraction",
    "exposed_duration",
    "infected_duration",
    "susceptible_departure_rate",
    "susceptible_return_rate",
    "exposed_return_rate",
    "exposed_departure_rate",
]
REGION_LISTS = (["contact_rates", "contact_rate_times"] + REGION_PER_REGION[:4] + ["travel_matrix"]
                + REGION_PER_REGION[4:])


def random_region_parameters(n, seed, times=(), contact_rates=(0.1, 0.9)):
    """Random positive SEIRD_CK parameters for n regions, by list name; contact rates uniform in contact_rates."""
    rng = np.random.default_rng(seed)
    p = {
        "contact_rates": list(rng.uniform(*contact_rates, n * (len(times) + 1))),
        "contact_rate_times": list(times),
        "infected_fraction": list(rng.uniform(0.1, 0.5, n)),
        "fatality_fraction": list(rng.uniform(0.01, 0.1, n)),
        "exposed_duration": list(rng.uniform(3.0, 6.0, n)),
        "infected_duration": list(rng.uniform(7.0, 12.0, n)),
        "travel_matrix": list(rng.uniform(0.0, 0.3, n * n)),
    }
    for name in REGION_PER_REGION[4:]:
        p[name] = list(rng.uniform(0.01, 0.2, n))
    return p
