"""Null fit and per-marker REML scan against gemma -lmm 1 given the same
eigen-decomposition (-d/-u files)."""
import re
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from fixtures import random_codes, read_bed_payload, write_plink

pytestmark = pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma is not installed")


def test_packed_reml_scan_agrees_with_gemma(tmp_path):
    rng = np.random.default_rng(1)
    n, m = 200, 300
    codes = random_codes(rng, m, n, p_missing=0.0, freqs=rng.uniform(0.1, 0.9, m))
    write_plink(tmp_path / "set", codes)
    dosage = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    z = dosage - dosage.mean(1, keepdims=True)
    K = z.T @ z / m
    # The module's own decomposition on one thread (NumPy's threaded eigh
    # crawls on a loaded machine).
    s, U = qorvel.native_eigh_from_array_f64(K, threads=1)[:2]
    np.testing.assert_allclose(K @ U, U * s, atol=1e-10)
    # A polygenic phenotype, h2 about 0.5.
    y = z.T @ rng.normal(size=m) * np.sqrt(0.5 / m / z.var(1).mean()) + \
        rng.normal(size=n) * np.sqrt(0.5)
    fam = (tmp_path / "set.fam").read_text().splitlines()
    (tmp_path / "set.fam").write_text(
        "".join(line.rsplit("\t", 1)[0] + f"\t{v:.10f}\n" for line, v in zip(fam, y)))
    np.savetxt(tmp_path / "d.txt", s, fmt="%.17g")
    np.savetxt(tmp_path / "u.txt", U, fmt="%.17g")
    subprocess.run(["gemma", "-bfile", "set", "-d", "d.txt", "-u", "u.txt", "-lmm", "1", "-o", "g"],
                   cwd=tmp_path, check=True, capture_output=True)
    log = (tmp_path / "output" / "g.log.txt").read_text()

    def logged(name):
        return float(re.search(rf"## {name} = (\S+)", log).group(1))
    ut = U.T.astype(np.float32)
    xr, yr = qorvel.lmm_rotate_x_y_with_ut_f64(ut, np.ones((n, 1)), y)
    lbd, ml, reml = qorvel.lmm_reml_null_f32(s, xr, yr[:, 0].copy(), -5.0, 5.0)
    # gemma's lambda is vg/ve = 1/lbd; its REML carries +1/2 ln|X'X| (X'X = n).
    assert 1.0 / lbd == pytest.approx(logged("vg estimate in the null model") /
                                      logged("ve estimate in the null model"), rel=5e-3)
    # gemma maximises the ML on its own; this ML is taken at the REML optimum.
    ml_max = logged("MLE log-likelihood in the null model")
    assert ml_max - 0.05 < ml < ml_max + 1e-3
    assert reml + 0.5 * np.log(n) == pytest.approx(
        logged("REMLE log-likelihood in the null model"), abs=1e-3)

    packed = read_bed_payload(tmp_path / "set", n).copy()
    maf = (dosage.mean(1) / 2).astype(np.float32)
    out = qorvel.lmm_reml_assoc_packed_f32(packed, n, np.zeros(m, bool), maf, s, xr,
                                           yr[:, 0].copy(), ut, nullml=ml, threads=4)
    g = np.genfromtxt(tmp_path / "output" / "g.assoc.txt", names=True, dtype=None, encoding=None)
    assert len(g) == m
    # gemma counts the first .bim allele, this scan the second: beta changes sign.
    se = g["se"]
    assert np.max(np.abs(out[:, 0] + g["beta"]) / se) <= 0.01
    assert np.max(np.abs(out[:, 1] - se) / se) <= 0.005
