"""Estimation on a cluster: the demo's estimation, with every batch of
parameter sets handed to Dask workers instead of this process's threads.

    python examples/cluster.py [--out DIR] [--small] [--data DIR] [--scheduler ADDRESS]

The script starts a LocalCluster of worker processes on this machine. To use
workers on other machines, start a scheduler and workers there
(`dask scheduler`, `dask worker tcp://host:8786`) and change one line:

    client = Client(LocalCluster(...))   ->   client = Client("tcp://host:8786")

(or pass --scheduler tcp://host:8786). Each task is one call of the
simulation function with (t_start, t_end, parameter set); it returns the
simulated series, and the observed data never leave this process. Every
worker needs the same morvane wheel installed; the simulation function and
the modules registered below travel by value, so nothing else of this folder
is needed there. Needs the cluster extra: pip install "morvane[cluster]".
"""
import argparse
import os
import sys
from typing import Any, Optional, Sequence

import morvane

import demo
import make_demo_data
from make_demo_data import DEFAULT_OUT as DEFAULT_DATA
from plotting import NO_PLOT, load_pyplot

NO_CLUSTER = ('This example needs the cluster extra: python -m pip install ".[cluster]" in the source folder '
              '(or pip install "morvane[cluster]"), with the Python that runs this example')


def connect(scheduler: Optional[str], workers: int) -> Any:
    from distributed import Client, LocalCluster

    # (Dask's Client and LocalCluster carry no type annotations.)
    if scheduler:
        return Client(scheduler)  # type: ignore[no-untyped-call]
    # One single-threaded process per worker: a Python simulation function
    # holds its interpreter's lock, so processes are what run it in parallel.
    return Client(  # type: ignore[no-untyped-call]
        LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")  # type: ignore[no-untyped-call]
    )


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Estimate three SEIRD parameters on Dask workers.")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example_output"), help="folder for the PNG")
    parser.add_argument("--small", action="store_true", help="a small swarm, two workers (for tests)")
    parser.add_argument("--data", default=DEFAULT_DATA, help="folder of the observed data set")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    args = parser.parse_args(argv)
    try:
        import cloudpickle
        import distributed  # noqa: F401
    except ImportError:
        print(NO_CLUSTER)
        return 1
    # Workers then need no copy of these modules, only morvane itself.
    cloudpickle.register_pickle_by_value(demo)
    cloudpickle.register_pickle_by_value(make_demo_data)

    particles, groups, iterations, workers = (8, 2, 4, 2) if args.small else (30, 3, 40, 4)
    options = morvane.PSOOptions()
    options.set_n_particles(particles)
    options.set_n_groups(groups)
    options.set_max_iterations(iterations)
    options.set_seed(2024)  # the same estimate as the threads would find
    options.set_refine(True)  # least squares from the swarm's best, as the demo does
    options.set_verbosity(1)  # one progress line (redrawn in place on a terminal)

    client = connect(args.scheduler, workers)
    try:
        n_workers = len(client.scheduler_info()["workers"])
        print(f"Estimating {', '.join(demo.NAMES)} on {n_workers} Dask workers", flush=True)
        evaluation = morvane.EpidemicsEvaluation(args.data, "table.txt", demo.simulation)
        # Shut down when done: the client's executor holds its tasks until then.
        with client.get_executor() as executor:
            evaluation.set_executor(executor)
            print("computation mode:", evaluation.get_computation_mode(), flush=True)
            result = morvane.EVar64Manager()
            optimizer = morvane.ParticleSwarmOptimizerEpidemics(options, evaluation)
            code = optimizer.run(result, demo.NAMES, demo.bounds())
            errors = optimizer.get_standard_errors() if code == morvane.NoError else []  # also simulates
        show_common_mistake(evaluation, client)
    finally:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()
    if code != morvane.NoError:
        print("The estimation failed:", code)
        return 1

    truth = demo.read_truth(args.data)
    estimate = demo.print_comparison(result, errors, truth)
    plt = load_pyplot()
    if plt is None:
        print(NO_PLOT)
    else:
        os.makedirs(args.out, exist_ok=True)
        path = os.path.join(args.out, "cluster_fit.png")
        title = (f"SEIRD fitted on {n_workers} Dask workers:\nparticle swarm ({particles} particles, "
                 f"{iterations} iterations), refined by least squares")
        demo.plot_fit(plt, args.data, estimate, truth, [], path, title)
        print("wrote", path)
    return 0


def show_common_mistake(evaluation: morvane.EpidemicsEvaluation, client: Any) -> None:
    # The evaluation takes the client's executor, not the client itself.
    print("\nA common mistake: set_executor(client) instead of set_executor(client.get_executor())")
    try:
        evaluation.set_executor(client)
    except TypeError as error:
        print("TypeError:", error)


if __name__ == "__main__":
    sys.exit(main())
