"""Shared fixtures and helpers for the Python tests."""
import os
import subprocess
import sys
import textwrap

import pytest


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


# Prelude of a subprocess that keeps sending itself SIGINT while it calls
# `call()` up to `attempts` times. The handler raises KeyboardInterrupt only
# when the signal is handled inside `call` (during the native call or on its
# way in or out) and ignores it elsewhere, so a signal that lands between two
# attempts cannot break the script. Prints the list of outcomes: "completed",
# or the text of the exception that ended an attempt (the first non-empty
# text ends the loop).
PESTER_PRELUDE = """
import os, signal, threading

def _handler(sig, frame):
    if frame is not None and frame.f_code.co_name == "call":
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, _handler)

def pester(call, attempts):
    done = threading.Event()

    def send():
        while not done.wait(0.01):
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    outcomes = []
    for _ in range(attempts):
        try:
            call()
            outcomes.append("completed")
        except (KeyboardInterrupt, RuntimeError) as e:
            outcomes.append(type(e).__name__ + ":" + str(e))
            if str(e):
                break
    done.set()
    print(outcomes)
"""

