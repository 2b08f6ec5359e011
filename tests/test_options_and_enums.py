import operator
import pickle

import pytest

import _morvane_internals as internals
import morvane
from helpers import pso_options
from morvane import PSOOptions

INVALID = "Number of Particles or Number of Groups or Max. Iterations is invalid"


# --- PSOOptions ---------------------------------------------------------------------------------------


def test_defaults():
    assert repr(PSOOptions()) == "PSOOptions{ max_iterations:200,n_particles:0,n_pgroups:0}"
    assert internals.pso_fields(PSOOptions()) == {
        "max_iterations": 200,
        "n_groups": 0,
        "n_particles": 0,
        "acceleration": 1.0,
        "inertia": 0.3,
        "seed": -1,
        "refine": False,
        "verbosity": 2,
        "stop_after_stagnation": 0,
    }


@pytest.mark.parametrize(
    "particles, groups, iterations, text",
    [
        (10, 2, 50, "PSOOptions{ max_iterations:50,n_particles:10,n_pgroups:2}"),
        (-3, None, None, "PSOOptions{ max_iterations:200,n_particles:-3,n_pgroups:0}"),
        (None, 7, 0, "PSOOptions{ max_iterations:0,n_particles:0,n_pgroups:7}"),
        (2**31 - 1, -(2**31), -1, "PSOOptions{ max_iterations:-1,n_particles:2147483647,n_pgroups:-2147483648}"),
    ],
)
def test_setters_store_unchecked_and_repr_lists_iterations_particles_groups(particles, groups, iterations, text):
    assert repr(pso_options(particles, groups, iterations)) == text


def test_last_setting_wins_and_coefficients_stay():
    o = pso_options(5, 5, 5)
    o.set_n_particles(8)
    assert internals.pso_fields(o) == {
        "max_iterations": 5,
        "n_groups": 5,
        "n_particles": 8,
        "acceleration": 1.0,
        "inertia": 0.3,
        "seed": -1,
        "refine": False,
        "verbosity": 2,
        "stop_after_stagnation": 0,
    }


@pytest.mark.parametrize("setter", ["set_max_iterations", "set_n_particles", "set_n_groups"])
@pytest.mark.parametrize("value", [1.0, 2**31, -(2**31) - 1, "3", None])
def test_setters_take_a_32_bit_int_only(setter, value):
    with pytest.raises(TypeError):
        getattr(PSOOptions(), setter)(value)


@pytest.mark.parametrize(
    "particles, groups, iterations, valid",
    [
        (None, None, None, False),  # the defaults are not usable
        (10, None, None, False),
        (10, 1, None, True),
        (10, 1, 0, False),
        (5, 20, None, True),  # more groups than particles is allowed
        (-3, 1, None, False),
        (1, -1, None, False),
        (1, 1, -1, False),
        (1, 1, 1, True),
    ],
)
def test_validation(particles, groups, iterations, valid):
    o = pso_options(particles, groups, iterations)
    before = repr(o)
    if valid:
        internals.validate_pso_options(o)
    else:
        with pytest.raises(ValueError) as caught:
            internals.validate_pso_options(o)
        assert str(caught.value) == INVALID
    assert repr(o) == before


def test_options_offer_only_their_setters():
    assert {n for n in dir(PSOOptions) if not n.startswith("_")} == {
        "set_max_iterations",
        "set_n_particles",
        "set_n_groups",
        "set_seed",
        "get_seed",
        "set_refine",
        "set_verbosity",
        "set_stop_after_stagnation",
        "set_restarts",
    }


# --- enumerations -----------------------------------------------------------------------------------

ENUMS = {
    "ConfigOutput": [("File", 0), ("Direct", 1)],
    "ConfigComputation": [("Local", 0), ("Cluster", 1)],
    "ErrorCode": [
        ("NoError", 0),
        ("PathError", 1),
        ("ParseError", 2),
        ("OptimizationError", 3),
        ("ComputationError", 4),
    ],
}
MEMBERS = [(enum, name, value) for enum, members in ENUMS.items() for name, value in members]


@pytest.mark.parametrize("enum, members", ENUMS.items())
def test_members_in_order(enum, members):
    cls = getattr(morvane, enum)
    assert [(name, member.value) for name, member in cls.__members__.items()] == members


@pytest.mark.parametrize("enum, name, value", MEMBERS)
def test_member_names_values_and_text_forms(enum, name, value):
    member = getattr(getattr(morvane, enum), name)
    assert member.name == name
    assert member.value == value and int(member) == value and operator.index(member) == value
    assert str(member) == "{}.{}".format(enum, name)
    assert repr(member) == "<{}.{}: {}>".format(enum, name, value)
    assert getattr(morvane, enum)(value) == member


@pytest.mark.parametrize("enum, name, value", MEMBERS)
def test_members_are_exported_into_the_module(enum, name, value):
    assert getattr(morvane, name) == getattr(getattr(morvane, enum), name)
    assert isinstance(getattr(morvane, name), getattr(morvane, enum))


@pytest.mark.parametrize("enum, name, value", MEMBERS)
def test_members_hash_compare_and_pickle(enum, name, value):
    member = getattr(morvane, name)
    assert pickle.loads(pickle.dumps(member)) == member
    assert {member: 1}[getattr(getattr(morvane, enum), name)] == 1


def test_enumerations_are_not_arithmetic():
    assert morvane.NoError != 0  # no comparison with plain ints
    assert morvane.File != morvane.Local  # nor across enumerations of equal value
    assert morvane.ParseError != morvane.PathError
    with pytest.raises(TypeError):
        morvane.PathError + 1
    with pytest.raises(TypeError):
        morvane.PathError < morvane.ParseError


def test_int_of_computation_error_and_str_of_parse_error():
    assert int(morvane.ErrorCode.ComputationError) == 4
    assert str(morvane.ParseError) == "ErrorCode.ParseError"
