"""Measurements in child processes pinned with taskset, shared by the benchmarks: each child runs on the CPUs it
is given, so that a figure of one CPU count is that count's, and prints its figures as JSON on its last line."""
import json
import os
import shutil
import subprocess


def first_cpu():
    """The first CPU this process may use, as a taskset list."""
    return str(sorted(os.sched_getaffinity(0))[0])


def pinned_command(cpus, command):
    """command run on the CPUs of the taskset list cpus ("0", "0,1,2"); as it is where taskset is missing."""
    return ["taskset", "-c", cpus] + list(command) if shutil.which("taskset") else list(command)


def run_pinned(cpus, command, timeout=900):
    """Runs command pinned to cpus and returns the JSON of its last line of standard output; RuntimeError with
    its standard error when it failed."""
    done = subprocess.run(pinned_command(cpus, command), capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])
