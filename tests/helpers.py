"""Helpers that several test files share: plain functions, since module-level helpers and parameter tables
call them too."""
import os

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
