"""Value classes and models survive pickling (and copying) exactly to the bit."""
import copy
import copyreg
import io
import math
import pickle
import struct
import threading

import pytest

import _morvane_internals as internals
import morvane
from morvane import EFloat64, EVar64, EVar64Manager, PSOOptions

INF = math.inf
TINY = 5e-324
HUGE = 1.7976931348623157e308
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000123))[0]  # sign and payload set
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)  # 0 is the text protocol


def bits(x):
    return struct.pack("<d", x)


def efloat_bits(x):
    return tuple(bits(v) for v in internals.efloat_fields(x))


def evar_bits(p):
    return tuple(efloat_bits(x) for x in internals.evar_fields(p))


def round_trip(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


# Fields that the checked constructors would never let through (NaN, high < low).
FIELD_TRIPLES = [
    (1.5, 1.5, 1.5),
    (-0.0, -TINY, 0.0),
    (INF, HUGE, INF),
    (-INF, -INF, -HUGE),
    (math.nan, NEG_NAN, math.nan),
    (TINY, 2.0, -2.0),
    (1.0 / 3.0, math.nextafter(1.0 / 3.0, 0.0), math.nextafter(1.0 / 3.0, 1.0)),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("fields", FIELD_TRIPLES)
def test_efloat64_round_trip_is_exact(fields, protocol):
    x = internals.raw_efloat(*fields)
    assert efloat_bits(round_trip(x, protocol)) == tuple(bits(v) for v in fields)


class StateForm(pickle.Pickler):
    """Pickles EFloat64 as earlier versions did: __newobj__ and its state."""

    def reducer_override(self, obj):
        if type(obj) is EFloat64:
            return copyreg.__newobj__, (EFloat64,), obj.__getstate__()
        return NotImplemented


@pytest.mark.parametrize("protocol", PROTOCOLS[2:])
def test_efloat64_states_pickled_before_stay_readable(protocol):
    values = [internals.raw_efloat(*f) for f in FIELD_TRIPLES]
    out = io.BytesIO()
    StateForm(out, protocol=protocol).dump(values)
    assert [efloat_bits(x) for x in pickle.loads(out.getvalue())] == [efloat_bits(x) for x in values]


def test_efloat64_pickles_compactly():
    # A simulation's result: thousands of values whose bounds are the value, and a few that are not.
    plain = pickle.dumps([EFloat64(0.1 * k) for k in range(4000)], protocol=pickle.HIGHEST_PROTOCOL)
    bounded = pickle.dumps([internals.raw_efloat(0.1 * k, 0.0, 1e3) for k in range(4000)],
                           protocol=pickle.HIGHEST_PROTOCOL)
    assert len(plain) < 4000 * 16 and len(bounded) < 4000 * 36


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_evar64_round_trip_is_exact(protocol):
    p = EVar64(*(internals.raw_efloat(*f) for f in FIELD_TRIPLES[2:5]))
    assert evar_bits(round_trip(p, protocol)) == evar_bits(p)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("names", [[], ["beta", "beta", ""], [b"\xff\xfe raw", "gamma"]])
def test_evar64_manager_round_trip_keeps_parameters_names_and_fit_error(names, protocol):
    params = [EVar64(internals.raw_efloat(*f), EFloat64(-0.0), EFloat64(INF)) for f in FIELD_TRIPLES[: len(names)]]
    s = EVar64Manager()
    for name, p in zip(names, params):
        s.add(name, p)
    r = round_trip(s, protocol)
    assert [evar_bits(p) for p in r.get_params()] == [evar_bits(p) for p in params]
    assert internals.manager_sizes(r) == internals.manager_sizes(s)
    assert bits(internals.manager_fit_error(r)) == bits(-1.0)
    for name in names:
        assert r.contains_position(name) == s.contains_position(name)


@pytest.mark.parametrize("error", [0.125, NEG_NAN, INF, -0.0])
def test_evar64_manager_keeps_a_stored_fit_error(error):
    s = internals.with_fit_error(EVar64Manager(), error)
    assert bits(internals.manager_fit_error(copy.deepcopy(s))) == bits(error)
    assert bits(internals.manager_fit_error(round_trip(s, 0))) == bits(error)


def test_evar64_manager_keeps_unequal_lists():
    # Reported on construction (stdin is empty, so no wait), but legal to hold.
    s = EVar64Manager([EVar64(EFloat64(1.0), EFloat64(0.0), EFloat64(2.0))] * 2, ["a"])
    assert internals.manager_sizes(pickle.loads(pickle.dumps(s))) == (2, 1)


@pytest.mark.parametrize("counts", [(200, 0, 0), (-3, 2**31 - 1, -(2**31))])
def test_pso_options_round_trip(counts):
    o = PSOOptions()
    o.set_max_iterations(counts[0])
    o.set_n_particles(counts[1])
    o.set_n_groups(counts[2])
    r = pickle.loads(pickle.dumps(o))
    assert repr(r) == repr(o)
    assert internals.pso_fields(r) == internals.pso_fields(o)


def _seird():
    m = morvane.SEIRD(0.6, 0.7, 0.05, 5.0, 7.0)
    m.change_minimum_stepsize(0.3)
    m.change_linear_implicit_maximum_stepsize(0.7)
    m.change_linear_implicit_tol(1e-4)
    return m, lambda model: (model.run(0.0, [0.99, 0.01, 0, 0, 0], 3.0),
                             model.run_linear_implicit(0.0, [0.99, 0.01, 0, 0, 0], 3.0))


def _vara():
    m = morvane.SEIRD_VARA([0.5, 0.2], [1.0], 0.7, 0.05, 5.0, 7.0)
    m.change_minimum_stepsize(0.25)
    m.change_linear_implicit_tol(1e-3)
    m.run(0.0, [0.99, 0.01, 0, 0, 0], 2.0, [], [])  # cumulated series to carry along
    return m, lambda model: (model.run_linear_implicit(0.0, [0.9, 0.1, 0, 0, 0], 2.0),
                             model.get_cumulated_exposed(), model.get_cumulated_infected())


def _ck():
    m = morvane.SEIRD_CK(2, [0.5, 0.3, 0.4, 0.2], [1.0], [0.7, 0.6], [0.05, 0.04], [5.0, 4.0], [7.0, 6.0],
                         [0.0, 0.1, 0.2, 0.0], [0.01, 0.02], [0.1, 0.2], [0.1, 0.2], [0.01, 0.02])
    m.change_linear_implicit_maximum_stepsize(0.5)
    state = [0.99, 0.01, 0, 0, 0, 0, 0] * 2
    m.run_linear_implicit(0.0, state, 1.0)
    return m, lambda model: (model.run_linear_implicit(0.0, state, 2.0), model.get_cumulated_exposed(),
                             model.get_cumulated_infected())


def _pde(tmp_path):
    m = morvane.SEIRD_PDE(0.6, 0.7, 0.05, 7.0, 5.0, 0.01)
    m.change_step_size_spatial(0.25)
    m.change_minimum_stepsize(0.05)
    m.set_store_to_file(False, str(tmp_path) + "/", "run_")
    u0 = [1.0] * 25 + [0.01] * 25 + [0.0] * 75
    return m, lambda model: (model.run(0.0, u0, 0.2), model.system(u0, 0.0))


@pytest.mark.parametrize("make", [_seird, _vara, _ck, _pde])
def test_model_round_trip_behaves_the_same(make, tmp_path):
    model, observe = make(tmp_path) if make is _pde else make()
    restored = pickle.loads(pickle.dumps(model))
    copied = copy.deepcopy(model)
    expected = repr(observe(model))  # repr keeps every float exactly
    assert repr(observe(restored)) == expected
    assert repr(observe(copied)) == expected


def test_pde_keeps_its_output_target(tmp_path):
    m = morvane.SEIRD_PDE(0.6, 0.7, 0.05, 7.0, 5.0, 0.01)
    m.change_step_size_spatial(0.25)
    m.set_store_to_file(True, str(tmp_path) + "/", "p_")
    restored = pickle.loads(pickle.dumps(m))
    assert restored.run(0.0, [1.0] * 25 + [0.0] * 100, 0.02) == ([], [])
    assert any(f.name.startswith("p_") for f in tmp_path.iterdir())


@pytest.mark.parametrize(
    "cls, state",
    [
        (EFloat64, (b"\x00" * 16,)),
        (EFloat64, (1.0,)),
        (EVar64, ()),
        (EVar64Manager, (b"\x00" * 8, ["not bytes"])),
        (EVar64Manager, (b"\x00" * 16, [])),
        (PSOOptions, (1, 2, True, b"\x00" * 16)),
        (morvane.SEIRD, (b"\x00" * 7 * 8,)),
        (morvane.SEIRD_CK, (1, 7, [b""] * 12, b"\x00" * 24, [], [])),
        (morvane.SEIRD_PDE, (b"\x00" * 96, 5, 1, b"", b"")),
    ],
)
def test_foreign_state_is_refused(cls, state):
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match="not a pickled state of this class"):
        obj.__setstate__(state)


def ck_state_with(change):
    state = list(_ck()[0].__getstate__())
    state[2] = list(state[2])
    change(state)
    return tuple(state)


def set_item(k, value):
    return lambda state: state.__setitem__(k, value)


def set_list(k, values):
    return lambda state: state[2].__setitem__(k, struct.pack(f"<{len(values)}d", *values))


# (class, a state that disagrees with itself, the field the message names)
INCONSISTENT = {
    "ck-region-count": (morvane.SEIRD_CK, ck_state_with(set_item(0, 3)), "state_size is 14 but region_count 3"),
    "ck-negative-regions": (morvane.SEIRD_CK, ck_state_with(set_item(0, -1)), "region_count is -1, below 0"),
    "ck-state-size": (morvane.SEIRD_CK, ck_state_with(set_item(1, 15)), "state_size is 15 but region_count 2"),
    "ck-running-infected": (morvane.SEIRD_CK, ck_state_with(set_list(11, [0.0])), "running_infected holds 1 values"),
    "ck-running-exposed": (morvane.SEIRD_CK, ck_state_with(set_list(12, [0.0] * 3)), "running_exposed holds 3 values"),
    "ck-series-count": (morvane.SEIRD_CK, ck_state_with(lambda s: s.__setitem__(5, s[5][:1])),
                        "cumulated_exposed holds 1 series, not a whole number of runs"),
    "ck-series-pairs": (morvane.SEIRD_CK, ck_state_with(lambda s: s.__setitem__(4, s[4] + s[4])),
                        "cumulated_infected holds 4 series, cumulated_exposed 2"),
    "ck-series-length": (morvane.SEIRD_CK, ck_state_with(lambda s: s.__setitem__(5, [s[5][0][:8], s[5][1]])),
                         r"cumulated_infected\[0\] and cumulated_exposed\[0\] differ in length"),
    "vara-series": (morvane.SEIRD_VARA, _vara()[0].__getstate__()[:4] + (b"",),
                    "cumulated_infected holds .* values and cumulated_exposed 0"),
    "pde-compartments": (morvane.SEIRD_PDE, (b"\x00" * 96, 7, False, b"", b""), "compartment_count is 7"),
}


@pytest.mark.parametrize("cls, state, field", INCONSISTENT.values(), ids=INCONSISTENT.keys())
def test_a_state_that_disagrees_with_itself_is_refused_naming_the_field(cls, state, field):
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match=f"^{cls.__name__}: the pickled state disagrees with itself: {field}"):
        obj.__setstate__(state)
    with pytest.raises(TypeError, match=f"^{cls.__name__} was not initialised$"):
        obj.__getstate__()  # nothing was half restored


@pytest.mark.parametrize("make", [_seird, _vara, _ck], ids=["SEIRD", "SEIRD_VARA", "SEIRD_CK"])
def test_restoring_into_a_live_model_is_refused_and_changes_nothing(make):
    model, _ = make()
    before = model.__getstate__()
    with pytest.raises(TypeError, match=r"__setstate__: the object already holds a value"):
        model.__setstate__(before)
    assert pickle.dumps(model.__getstate__()) == pickle.dumps(before)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_model_simulation_round_trip_simulates_the_same(protocol):
    simulation = morvane.ModelSimulation(morvane.SEIRD_VARA, [["beta", 0.2], [3.0], 0.7, 0.05, 5.0, 7.0],
                                         [None, 0.01, 0.0, 0.0, 0.0], [2, "cumulated_exposed"], scale=[1.0, 100.0],
                                         population=1.0, minimum_stepsize=0.125)
    s = EVar64Manager()
    s.add("beta", EVar64(EFloat64(0.45), EFloat64(0.0), EFloat64(1.0)))
    restored = round_trip(simulation, protocol)
    assert restored.parameter_names() == ["beta"]
    assert repr(restored(0.0, 6.0, s)) == repr(simulation(0.0, 6.0, s))


@pytest.mark.parametrize("make", [
    lambda: morvane.SEIRD_VARA([0.5, 0.2], [3.0], 0.2, 0.01, 5.0, 10.0),
    lambda: morvane.SEIRD_CK(1, [0.5], [], [0.2], [0.01], [5.0], [10.0], [0.0], [0.0], [0.0], [0.0], [0.0]),
], ids=["SEIRD_VARA", "SEIRD_CK"])
def test_pickling_during_runs_takes_whole_runs(make):
    # Runs go on without the interpreter lock; a state taken meanwhile holds
    # whole runs only: every series a multiple of one run's length.

    model = make()
    u0 = [0.99, 0.01, 0.0, 0.0, 0.0] + ([0.0, 0.0] if isinstance(model, morvane.SEIRD_CK) else [])
    fresh = make()
    fresh.run_linear_implicit(0.0, u0, 5.0)
    one_run = len(fresh.get_cumulated_exposed())
    stop = threading.Event()

    def runs():
        while not stop.is_set():
            model.run_linear_implicit(0.0, u0, 5.0)

    worker = threading.Thread(target=runs)
    worker.start()
    try:
        states = [pickle.loads(pickle.dumps(model)) for _ in range(20)]
    finally:
        stop.set()
        worker.join(timeout=60)
    assert not worker.is_alive()
    for s in states:
        exposed, infected = s.get_cumulated_exposed(), s.get_cumulated_infected()
        assert len(exposed) == len(infected)
        assert len(exposed) % one_run == 0
