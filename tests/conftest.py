"""Shared fixtures and helpers for the Python tests."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# Under pytest-xdist the workers share the CPUs: each runs BLAS on one thread.
# OpenBLAS threads wait for each other by spinning, and a worker's full set of
# them beside the other workers' runs many times slower than one thread. Set
# before any test module loads NumPy (OpenBLAS reads it once, at load).
if os.environ.get("PYTEST_XDIST_WORKER"):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# A run started in the background by a script inherits SIGINT ignored, and
# then no Ctrl+C test can press it: give SIGINT its usual meaning (a
# KeyboardInterrupt) in every test process, whoever started it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run_py(code, env=None, check=True, timeout=300):
    """Run `code` in a fresh interpreter (process-wide switches are read once,
    so each setting needs its own process; a call that might not end cannot
    hang the suite there). Returns the CompletedProcess."""
    full_env = {k: v for k, v in os.environ.items()
                if not (k.startswith("QV_") or k.startswith("QORVEL_"))}
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def rng():
    import numpy as np
    return np.random.default_rng(12345)
