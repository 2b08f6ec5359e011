import math
import operator
import os
import select
import subprocess
import sys

import pytest

import _morvane_internals as internals
import morvane
from helpers import fields
from morvane import EFloat64, EVar64, EVar64Manager

INF = math.inf
NAN = math.nan
MAX = sys.float_info.max  # 1.7976931348623157e308
TINY = 5e-324  # smallest subnormal
MIN_NORMAL = sys.float_info.min  # 2.2250738585072014e-308
LARGEST_SUBNORMAL = 2.225073858507201e-308


def down(x):
    return math.nextafter(x, -INF)


def up(x):
    return math.nextafter(x, INF)


def raw(value, low, high):
    """An EFloat64 with exactly these fields (no bounds check)."""
    return internals.raw_efloat(value, low, high)


def same(actual, expected):
    """Field-wise equality that also matches NaN with NaN and keeps the sign of zero."""
    return len(actual) == len(expected) and all(
        (math.isnan(a) and math.isnan(e)) or (a == e and math.copysign(1, a) == math.copysign(1, e))
        for a, e in zip(actual, expected)
    )


BOUNDS_MESSAGE = "EFloat64 error: low>high in class initialization! high:{} low: {}\n"
MISMATCH_MESSAGE = "EVarManager error: Parameter names are not the same length as parameter vector\n"


# --- construction -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arg, expected",
    [(2.5, (2.5, 2.5, 2.5)), (3, (3.0, 3.0, 3.0)), (True, (1.0, 1.0, 1.0)), (-INF, (-INF, -INF, -INF))],
)
def test_one_number_gives_a_point_interval(arg, expected):
    assert fields(EFloat64(arg)) == expected


def test_default_construction_is_zero():
    assert fields(internals.default_efloat()) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("args", [(), ("1.5",), (None,), (1.0, 0.0, 2.0)])
def test_python_constructor_takes_exactly_one_number(args):
    with pytest.raises(TypeError):
        EFloat64(*args)


@pytest.mark.parametrize(
    "value, low, high",
    [(1.0, 0.5, 2.0), (5.0, 2.0, 2.0), (9.0, 0.0, 1.0), (1.0, NAN, 0.0), (1.0, 3.0, NAN), (0.0, -INF, INF)],
    ids=["ordered", "equal-bounds", "value-outside", "nan-low", "nan-high", "infinite"],
)
def test_three_doubles_in_order_are_stored_unrounded(capfd, value, low, high):
    assert same(fields(internals.make_efloat(value, low, high)), (value, low, high))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "value, low, high, message",
    [
        (5.0, 2.0, 1.0, BOUNDS_MESSAGE.format("1", "2")),
        (0.1, 1 / 3, 0.25, BOUNDS_MESSAGE.format("0.25", "0.333333")),
        (-7.0, INF, -INF, BOUNDS_MESSAGE.format("-inf", "inf")),
        (0.0, 1e-300, -123456789.0, BOUNDS_MESSAGE.format("-1.23457e+08", "1e-300")),
    ],
)
def test_rejected_bounds_are_reported_and_become_the_point_interval(capfd, value, low, high, message):
    assert fields(internals.make_efloat(value, low, high)) == (value, value, value)
    assert capfd.readouterr().err == message


# --- arithmetic with outward rounding -------------------------------------------------------------

ADD, SUB, MUL, DIV = operator.add, operator.sub, operator.mul, operator.truediv

ROUNDING_CASES = [
    # (operation, a fields, b fields, expected result fields)
    ("1+2", ADD, (1, 1, 1), (2, 2, 2), (3.0, down(3.0), up(3.0))),
    ("1-1 gives zero", SUB, (1, 1, 1), (1, 1, 1), (0.0, -TINY, TINY)),
    ("-0 + -0", ADD, (-0.0, -0.0, -0.0), (-0.0, -0.0, -0.0), (-0.0, -TINY, TINY)),
    ("0 * 5", MUL, (0, 0, 0), (5, 5, 5), (0.0, -TINY, TINY)),
    ("max+max", ADD, (MAX, MAX, MAX), (MAX, MAX, MAX), (INF, MAX, INF)),
    ("-max-max", SUB, (-MAX, -MAX, -MAX), (MAX, MAX, MAX), (-INF, -INF, -MAX)),
    ("inf+1", ADD, (INF, INF, INF), (1, 1, 1), (INF, MAX, INF)),
    ("-inf+1", ADD, (-INF, -INF, -INF), (1, 1, 1), (-INF, -INF, -MAX)),
    ("max bound below inf", ADD, (MAX, MAX, MAX), (0, 0, 0), (MAX, down(MAX), INF)),
    ("subnormal+0", ADD, (TINY, TINY, TINY), (0, 0, 0), (TINY, 0.0, 2 * TINY)),
    ("subnormal-subnormal", SUB, (TINY, TINY, TINY), (TINY, TINY, TINY), (0.0, -TINY, TINY)),
    ("-subnormal+0", ADD, (-TINY, -TINY, -TINY), (0, 0, 0), (-TINY, -2 * TINY, -0.0)),
    ("smallest normal", ADD, (MIN_NORMAL,) * 3, (0, 0, 0), (MIN_NORMAL, LARGEST_SUBNORMAL, up(MIN_NORMAL))),
    ("2*-3", MUL, (2, 2, 2), (-3, -3, -3), (-6.0, down(-6.0), up(-6.0))),
    ("nan", ADD, (NAN, NAN, NAN), (1, 1, 1), (NAN, NAN, NAN)),
    ("sub crosses bounds", SUB, (1.5, 1, 2), (1, 0.5, 3), (0.5, down(-2.0), up(1.5))),
    ("mul picks extremes", MUL, (1, -1, 2), (1, -3, 4), (1.0, down(-6.0), up(8.0))),
    ("div positive", DIV, (1.5, 1, 2), (6, 4, 8), (0.25, down(0.125), up(0.5))),
    ("div negative divisor", DIV, (1.5, 1, 2), (-3, -4, -2), (-0.5, down(-1.0), up(-0.25))),
]


@pytest.mark.parametrize("op, a, b, expected", [c[1:] for c in ROUNDING_CASES], ids=[c[0] for c in ROUNDING_CASES])
def test_arithmetic_rounds_outward(capfd, op, a, b, expected):
    assert same(fields(op(raw(*a), raw(*b))), expected)
    assert capfd.readouterr().err == ""


def test_outward_rounding_takes_the_neighbouring_doubles_at_every_magnitude():
    # Doubles from seeded random bit patterns (every exponent, both signs, subnormals); NaN left to the table.
    import random
    import struct

    rng = random.Random(20261219)
    xs = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(400)]
    for x in [x for x in xs if not math.isnan(x)]:
        assert same(fields(EFloat64(x) + EFloat64(0.0)), (x + 0.0, down(x + 0.0), up(x + 0.0))), x


def test_operands_are_left_unchanged():
    a, b = EFloat64(1.0), EFloat64(2.0)
    a + b, a - b, a * b, a / b
    assert fields(a) == (1.0, 1.0, 1.0) and fields(b) == (2.0, 2.0, 2.0)


def test_sum_prints_as_its_value_though_its_bounds_moved():
    total = EFloat64(1.0) + EFloat64(2.0)
    assert repr(total) == "EFloat64{ val:3.000000,low:3.000000high:3.000000}"
    assert fields(total) != (3.0, 3.0, 3.0)


def test_arithmetic_result_with_bounds_out_of_order_is_rejected(capfd):
    # Only operands that already carry reversed bounds can produce this.
    result = raw(1.0, 2.0, 1.0) + EFloat64(0.0)
    assert fields(result) == (1.0, 1.0, 1.0)
    assert capfd.readouterr().err == BOUNDS_MESSAGE.format("1", "2")  # rounded bounds, six digits


DIVISION_CASES = [
    # (case, a fields, b fields, expected result fields)
    ("divisor strictly contains zero", (1, 1, 1), (0.5, -1, 1), (2.0, -INF, INF)),
    ("plain quotient of the values", (1, 1, 1), (3, -1, 1), (1 / 3, -INF, INF)),
    ("value may be infinite", (1, 1, 1), (0, -1, 1), (INF, -INF, INF)),
    ("divisor touches zero from above", (1, 1, 1), (1, 0, 2), (1.0, down(0.5), INF)),
    ("divisor touches zero from below", (1, 1, 1), (-1, -2, 0), (-1.0, down(-0.5), INF)),
    ("upper bound is negative zero", (1, 1, 1), (-1, -2, -0.0), (-1.0, -INF, up(-0.5))),
    ("divisor is the point zero", (1, 1, 1), (0, 0, 0), (INF, MAX, INF)),
    # 0/0 candidates say nothing about the range: the others decide, in any order.
    ("zero over an interval touching zero", (0, 0, 0), (1, 0, 2), (0.0, down(0.0), up(0.0))),
    ("0/0 does not hide the range", (0.5, 0, 1), (1, 0, 2), (0.5, down(0.0), INF)),
]


def test_nan_products_do_not_hide_the_range():
    # 0 * inf is one of the four candidate products.
    assert same(fields(raw(0.5, 0.0, 1.0) * raw(2.0, 1.0, INF)), (1.0, down(0.0), INF))


@pytest.mark.parametrize("a, b, expected", [c[1:] for c in DIVISION_CASES], ids=[c[0] for c in DIVISION_CASES])
def test_division_paths(a, b, expected):
    assert same(fields(raw(*a) / raw(*b)), expected)


def test_division_by_an_interval_around_zero_neither_rounds_nor_checks(capfd):
    # Reversed dividend bounds would be reported on the ordinary path.
    assert fields(raw(3.0, 2.0, 1.0) / raw(2.0, -1.0, 1.0)) == (1.5, -INF, INF)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("op", [ADD, SUB, MUL, DIV])
@pytest.mark.parametrize("other", [1, 1.0, None, "1", [1.0]])
def test_right_operand_must_be_an_efloat64(op, other):
    with pytest.raises(TypeError):
        op(EFloat64(1.0), other)
    with pytest.raises(TypeError):
        op(other, EFloat64(1.0))


@pytest.mark.parametrize("method", ["__add__", "__sub__", "__mul__", "__truediv__"])
def test_arithmetic_methods_answer_not_implemented(method):
    assert getattr(EFloat64(1.0), method)(1.0) is NotImplemented


def test_negation_swaps_bounds_without_rounding():
    assert fields(internals.efloat_neg(raw(0.5, 1.0, 2.0))) == (-0.5, -2.0, -1.0)
    assert same(fields(internals.efloat_neg(EFloat64(0.0))), (-0.0, -0.0, -0.0))


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((1, 1, 1), (2, 2, 2), (3.0, down(3.0), up(3.0))),
        ((0, 0, 0), (0, 0, 0), (0.0, -TINY, TINY)),
        ((MAX, MAX, MAX), (MAX, MAX, MAX), (INF, MAX, INF)),
        # No bounds test: reversed bounds stay reversed, and nothing is reported.
        ((0, 2, 1), (0, 0, 0), (0.0, down(2.0), up(1.0))),
    ],
)
def test_compound_addition(capfd, a, b, expected):
    assert fields(internals.efloat_iadd(raw(*a), raw(*b))) == expected
    assert capfd.readouterr().err == ""


# --- relations --------------------------------------------------------------------------------------

RELATION_CASES = [
    # (case, a fields, b fields, a < b, a <= b)
    ("points ascending", (1, 1, 1), (2, 2, 2), True, True),
    ("equal points", (1, 1, 1), (1, 1, 1), False, True),
    ("points descending", (2, 2, 2), (1, 1, 1), False, False),
    ("value smaller but high is not", (1, 0, 5), (2, 1, 3), False, False),
    ("value smaller but low is not", (1, 2, 3), (2, 1, 4), False, False),
    ("equal highs only", (1, 0, 3), (2, 1, 3), False, True),
    ("nan value left", (NAN, 1, 1), (2, 2, 2), False, False),
    ("nan value right", (1, 1, 1), (NAN, 2, 2), False, False),
    ("nan low", (1, NAN, 1), (2, 2, 2), False, False),
    ("nan high", (1, 1, NAN), (2, 2, 2), False, False),
    ("infinities", (-INF, -INF, -INF), (INF, INF, INF), True, True),
]


@pytest.mark.parametrize(
    "a, b, less, less_equal", [c[1:] for c in RELATION_CASES], ids=[c[0] for c in RELATION_CASES]
)
def test_relations_hold_only_for_value_and_both_bounds(a, b, less, less_equal):
    assert internals.efloat_less(raw(*a), raw(*b)) is less
    assert internals.efloat_less_equal(raw(*a), raw(*b)) is less_equal


def test_python_has_no_relations():
    with pytest.raises(TypeError):
        EFloat64(1.0) < EFloat64(2.0)


# --- text forms -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        (EFloat64(2.5), "EFloat64{ val:2.500000,low:2.500000high:2.500000}"),
        (EFloat64(1.5), "EFloat64{ val:1.500000,low:1.500000high:1.500000}"),
        (EFloat64(1 / 3), "EFloat64{ val:0.333333,low:0.333333high:0.333333}"),
        (raw(-2 / 3, -INF, INF), "EFloat64{ val:-0.666667,low:-infhigh:inf}"),
        (raw(-TINY, 1e-7, 123456.5), "EFloat64{ val:-0.000000,low:0.000000high:123456.500000}"),
        (EFloat64(1e20), "EFloat64{ val:100000000000000000000.000000,low:100000000000000000000.000000"
                         "high:100000000000000000000.000000}"),
    ],
)
def test_repr_is_fixed_with_six_decimals(x, expected):
    assert repr(x) == expected


@pytest.mark.parametrize("value", [MAX, -MAX])
def test_repr_of_the_largest_doubles_is_complete(value):
    digits = "%f" % value
    assert len(digits) > 300
    assert repr(EFloat64(value)) == "EFloat64{ val:%s,low:%shigh:%s}" % (digits, digits, digits)


@pytest.mark.parametrize(
    "x, expected",
    [
        (EFloat64(1.5), "EFloat64(value: 1.5,low: 1.5,high: 1.5)"),
        (EFloat64(1 / 3), "EFloat64(value: 0.333333,low: 0.333333,high: 0.333333)"),
        (EFloat64(1.0) + EFloat64(2.0), "EFloat64(value: 3,low: 3,high: 3)"),
        (raw(1234567.0, MAX, 1e-5), "EFloat64(value: 1.23457e+06,low: 1.79769e+308,high: 1e-05)"),
        (raw(0.0, -INF, INF), "EFloat64(value: 0,low: -inf,high: inf)"),
    ],
)
def test_stream_form_uses_default_stream_formatting(x, expected):
    assert internals.efloat_stream(x) == expected


# --- parameters -------------------------------------------------------------------------------------


def param(current, lower=0.0, upper=1.0):
    return EVar64(EFloat64(current), EFloat64(lower), EFloat64(upper))


def test_parameter_keeps_its_three_values_with_their_bounds():
    current = EFloat64(1.0) + EFloat64(2.0)
    p = EVar64(current, EFloat64(5.0), EFloat64(-5.0))  # never checked against each other
    assert [fields(x) for x in internals.evar_fields(p)] == [fields(current), (5.0,) * 3, (-5.0,) * 3]
    assert p.get_value_as_double() == 3.0


@pytest.mark.parametrize(
    "p, expected",
    [
        (param(0.5, 0.0, 1.0), "EVar64(EFloat64(0.5), EFloat64(0),EFloat64(1))"),
        (param(1 / 3), "EVar64(EFloat64(0.333333333333), EFloat64(0),EFloat64(1))"),
        (param(2 / 3, -2.5, 1e20), "EVar64(EFloat64(0.666666666667), EFloat64(-2.5),EFloat64(1e+20))"),
        (param(123456789012345.0, 1e-5, INF), "EVar64(EFloat64(1.23456789012e+14), EFloat64(1e-05),EFloat64(inf))"),
        (EVar64(EFloat64(1.0) + EFloat64(2.0), EFloat64(0), EFloat64(1)),
         "EVar64(EFloat64(3), EFloat64(0),EFloat64(1))"),
    ],
)
def test_parameter_repr_shows_twelve_significant_digits_of_the_values(p, expected):
    assert repr(p) == expected


@pytest.mark.parametrize("args", [(), (1.0, 0.0, 1.0), (EFloat64(1.0), EFloat64(0.0))])
def test_parameter_needs_three_efloat64(args):
    with pytest.raises(TypeError):
        EVar64(*args)


# --- parameter sets --------------------------------------------------------------------------------


@pytest.fixture
def abc():
    s = EVar64Manager()
    for i, name in enumerate(["alpha", "beta", "gamma"]):
        assert s.add(name, param(i / 10)) is True
    return s


@pytest.mark.parametrize("make", [lambda: EVar64Manager(), lambda: EVar64Manager([param(0.1)], ["a"])])
def test_fresh_set_has_no_fit_error(make):
    assert internals.manager_fit_error(make()) == -1.0


def test_empty_set_finds_nothing():
    s = EVar64Manager()
    assert s.get_params() == [] and s.contains_position("a") == -1 and s.contains("a") is False


@pytest.mark.parametrize(
    "name, position",
    [("alpha", 0), ("gamma", 2), (b"beta", 1), ("Beta", -1), ("beta ", -1), ("bet", -1), ("", -1)],
)
def test_lookup_compares_names_byte_for_byte(abc, name, position):
    assert abc.contains_position(name) == position
    assert abc.contains(name) is (position >= 0)


def test_duplicate_name_is_appended_and_lookup_finds_the_first(abc):
    assert abc.add("beta", param(0.9)) is True
    assert len(abc.get_params()) == 4
    assert abc.contains_position("beta") == 1
    assert abc.get_param(3).get_value_as_double() == 0.9


def test_non_ascii_names_round_trip():
    s = EVar64Manager([param(0.5)], ["β₀"])
    assert s.contains_position("β₀") == 0 and s.contains_position("β".encode()) == -1


def test_get_params_returns_copies_in_insertion_order(abc):
    first, second = abc.get_params(), abc.get_params()
    assert [p.get_value_as_double() for p in first] == [0.0, 0.1, 0.2]
    assert all(a is not b for a, b in zip(first, second))


def test_copies_keep_the_bounds_of_every_member():
    current = EFloat64(1.0) + EFloat64(2.0)
    s = EVar64Manager([EVar64(current, EFloat64(0.5), EFloat64(4.0))], ["x"])
    for p in (s.get_params()[0], s.get_param(0)):
        assert [fields(x) for x in internals.evar_fields(p)] == [fields(current), (0.5,) * 3, (4.0,) * 3]


@pytest.mark.parametrize("index", [-1, 3, 2**31 - 1, -(2**31)])
def test_get_param_out_of_range_raises_index_error(abc, index):
    with pytest.raises(IndexError, match="out of range"):
        abc.get_param(index)


@pytest.mark.parametrize("index", [2**31, 1.0, "0"])
def test_get_param_takes_a_32_bit_int(abc, index):
    with pytest.raises(TypeError):
        abc.get_param(index)


def test_mismatched_lists_are_reported_and_kept_as_given(capfd):
    s = EVar64Manager([param(0.1), param(0.2)], ["a"])
    assert capfd.readouterr().err == MISMATCH_MESSAGE
    assert internals.manager_sizes(s) == (2, 1)
    assert len(s.get_params()) == 2
    assert s.contains_position("a") == 0 and s.get_param(1).get_value_as_double() == 0.2
    with pytest.raises(IndexError):
        s.get_param(2)


def test_lists_of_equal_length_are_not_reported(capfd):
    EVar64Manager([param(0.1), param(0.2)], ["a", "b"])
    EVar64Manager([], [])
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("args", [([1.0], ["a"]), ("ab", ["a", "b"]), ([param(0.1)], "a"), ([param(0.1)],)])
def test_set_constructor_rejects_other_arguments(args):
    with pytest.raises(TypeError):
        EVar64Manager(*args)


# --- the report-and-wait ----------------------------------------------------------------------------

CHILD = """
import os, sys
import _morvane_internals as internals
from morvane import EFloat64, EVar64, EVar64Manager
{trigger}
print("returned", flush=True)
print(os.read(0, 16), flush=True)
"""

TRIGGERS = [
    ("internals.make_efloat(5.0, 2.0, 1.0)", BOUNDS_MESSAGE.format("1", "2")),
    ("p = EVar64(EFloat64(0.5), EFloat64(0.0), EFloat64(1.0))\nEVar64Manager([p, p], ['a'])", MISMATCH_MESSAGE),
]


def _child(trigger, stdin):
    folders = {os.path.dirname(os.path.dirname(morvane.__file__)), os.path.dirname(internals.__file__)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(folders))
    return subprocess.Popen(
        [sys.executable, "-c", CHILD.format(trigger=trigger)],
        stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
    )


def _read_line(stream, limit=60.0):
    """One line, or whatever came before the limit (a safeguard against a hang, not a timing check)."""
    data = b""
    while not data.endswith(b"\n") and select.select([stream], [], [], limit)[0]:
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("trigger, message", TRIGGERS, ids=["bounds", "mismatch"])
def test_wait_returns_after_one_character_and_consumes_it(trigger, message):
    with _child(trigger, subprocess.PIPE) as child:  # closes the pipes
        try:
            child.stdin.write(b"x")
            child.stdin.flush()
            # Still open: the wait must have been satisfied by the character itself.
            assert _read_line(child.stdout) == b"returned\n"
        finally:
            child.stdin.close()  # lets the child's own read end
            out, err = child.stdout.read(), child.stderr.read()
            child.wait(timeout=60)
    assert child.returncode == 0
    assert out == b"b''\n"  # the wait took the character
    assert err.decode() == message


@pytest.mark.parametrize("trigger, message", TRIGGERS, ids=["bounds", "mismatch"])
def test_wait_returns_at_end_of_input(trigger, message):
    child = _child(trigger, subprocess.DEVNULL)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0
    assert out == b"returned\nb''\n"
    assert err.decode() == message


# --- the Python surface ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, methods",
    [
        (EFloat64, {"value", "low", "high"}),
        (EVar64, {"get_value_as_double"}),
        (EVar64Manager, {"add", "get_params", "contains_position", "get_param", "contains", "get_fit_error",
                         "get_names", "to_dict"}),
    ],
)
def test_classes_offer_only_their_methods(cls, methods):
    assert {name for name in dir(cls) if not name.startswith("_")} == methods
