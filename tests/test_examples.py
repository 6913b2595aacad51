"""The workflow scripts of examples/: each runs to its end in a fresh
interpreter (the one running the tests, with its environment, so that it
imports the module under test) from an unrelated working folder, and its
own assertions pass."""
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py"))


def test_every_workflow_has_a_script():
    assert set(SCRIPTS) >= {"quickstart.py", "gwas_mixed_model.py", "ld_prune_vcf_merge.py",
                            "genomic_prediction.py", "variance_components.py", "trees.py",
                            "admixture_rsvd.py", "simulate_and_scan.py"}


@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, tmp_path):
    env = {k: v for k, v in os.environ.items() if not (k.startswith("QV_") or k.startswith("QORVEL_"))}
    # One BLAS thread: on a machine whose cores are busy with other work,
    # multi-threaded BLAS calls from the main thread (the eigen-decompositions,
    # AI-REML) slow down by orders of magnitude.
    env["OPENBLAS_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"{script} failed:\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.strip(), script
    assert list(tmp_path.iterdir()) == [], "an example wrote into the working folder"
