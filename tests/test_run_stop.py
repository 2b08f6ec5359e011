"""A simulation function that raises a BaseException other than an Exception (sys.exit, KeyboardInterrupt, ...)
stops the estimation at the end of its batch; the exception reaches the caller of run and the result is unchanged."""
import pytest

import morvane
from test_faults import BOUNDS, FINISHED, assert_estimated, assert_unchanged, data, linear, options, \
    prefilled_result, run_script  # noqa: F401 (data is a fixture)


class Farewell(BaseException):
    pass


STOPS = {
    "SystemExit": lambda: SystemExit(3),
    "KeyboardInterrupt": KeyboardInterrupt,
    "GeneratorExit": GeneratorExit,
    "own BaseException": Farewell,
}


@pytest.mark.parametrize("make", STOPS.values(), ids=STOPS.keys())
def test_base_exception_from_the_simulation_stops_the_run(capfd, data, make):
    stop = make()
    calls = []

    def simulation(t0, t1, params):
        calls.append(1)
        if len(calls) == 2 and stop is not None:
            raise stop
        return linear(t0, t1, params)

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", simulation)
    evaluation.set_thread_count(1)  # one block: the sets after the stop are never started
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(4, 2, 5), evaluation)
    result = prefilled_result()
    with pytest.raises(type(stop)) as raised:
        optimizer.run(result, ["rate"], BOUNDS)
    assert raised.value is stop
    assert len(calls) == 2
    assert_unchanged(result)
    out, err = capfd.readouterr()
    assert FINISHED not in out and "Error in the simulation function" not in err
    # The next run on the same optimizer starts afresh.
    stop = None
    assert optimizer.run(result, ["rate"], BOUNDS) == morvane.NoError
    assert_estimated(result)


def test_stops_on_several_threads_end_the_run_within_the_batch(capfd, data):
    calls = []

    def simulation(t0, t1, params):
        calls.append(1)
        raise KeyboardInterrupt

    evaluation = morvane.EpidemicsEvaluation(str(data), "table.txt", simulation)
    evaluation.set_thread_count(4)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(options(8, 2, 5), evaluation)
    result = prefilled_result()
    with pytest.raises(KeyboardInterrupt):
        optimizer.run(result, ["rate"], BOUNDS)
    assert 1 <= len(calls) <= 8  # no set of a later batch
    assert_unchanged(result)
    capfd.readouterr()


SYS_EXIT_SCRIPT = """
    import sys
    import morvane
    from morvane import EFloat64

    def leave(t0, t1, params):
        sys.exit(7)

    o = morvane.PSOOptions()
    o.set_n_particles(4)
    o.set_n_groups(2)
    o.set_max_iterations(3)
    optimizer = morvane.ParticleSwarmOptimizerEpidemics(o, morvane.EpidemicsEvaluation({folder!r}, "table.txt", leave))
    optimizer.run(morvane.EVar64Manager(), ["rate"], [EFloat64(0.0), EFloat64(1.0)])
    print("still running")
"""


def test_sys_exit_inside_a_simulation_function_ends_the_program(data):
    child = run_script(SYS_EXIT_SCRIPT.format(folder=str(data)))
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 7, err
    assert "still running" not in out and "Error in the simulation function" not in err
