"""The state files of both spatial runs, byte for byte against files written
by an earlier build (tests/data/recorder); regenerate them only on purpose:
    python tests/test_recorder_files.py tests/data/recorder
"""
import filecmp
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "data", "recorder")

# Both runs in a child process, whose standard output is part of what is compared.
SCRIPT = r"""
import math, sys
import morvane
folder = sys.argv[1] + "/"
model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 4.0, 0.05)
side = 5
u0 = []
for c, scale in enumerate((0.9, 0.2, 0.05, 0.01, 0.0)):
    for r in range(side):
        for j in range(side):
            u0.append(scale * (1.0 + 0.3 * math.sin(1.7 * r + 0.9 * j + c)))
model.set_store_to_file(True, folder, "explicit")
model.run(0.0, u0, 0.035)
model.set_store_to_file(False, folder, "implicit")
model.run_linear_implicit(0.0, u0, 0.03)
print()
"""


def write_runs(folder, env=None):
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, folder], capture_output=True, text=True, timeout=120, env=env, check=True
    )
    with open(os.path.join(folder, "stdout.txt"), "w") as f:
        f.write(out.stdout)


def test_both_runs_write_the_recorded_files(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    write_runs(str(tmp_path), env)
    expected = sorted(os.listdir(FIXTURE))
    assert sorted(os.listdir(tmp_path)) == expected
    _, mismatch, errors = filecmp.cmpfiles(FIXTURE, tmp_path, expected, shallow=False)
    assert mismatch == [] and errors == []


if __name__ == "__main__":
    write_runs(sys.argv[1])
