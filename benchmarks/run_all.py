"""Runs every benchmarks/bench_*.py in name order, each in its own process."""
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
env = dict(os.environ)
# numpy's reference figures are taken with one BLAS thread.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    env[var] = "1"
failed = 0
for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    print("==", os.path.basename(script), flush=True)
    failed |= subprocess.call([sys.executable, script], env=env) != 0
sys.exit(1 if failed else 0)
