"""farmcpu_q_packed_grm_pca_f32: leading eigenvectors of the packed GRM,
against NumPy's eigh and plink2 --pca."""
import re
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from fixtures import pack_codes, random_codes, row_maf, write_plink


def structured_codes(rng, m, n, p_missing=0.05):
    """Three populations with their own frequencies: clear leading components."""
    base = rng.uniform(0.1, 0.9, size=m)
    groups = rng.integers(0, 3, size=n)
    codes = np.empty((m, n), np.uint8)
    for g in range(3):
        f = np.clip(base + rng.normal(0, 0.15, size=m), 0.02, 0.98)
        cols = np.flatnonzero(groups == g)
        codes[:, cols] = random_codes(rng, m, len(cols), p_missing=p_missing, freqs=f)
    return codes


def record(rng, m=300, n=40, p_missing=0.05):
    codes = structured_codes(rng, m, n, p_missing)
    called = codes != 1
    s = np.choose(codes, [0, 0, 1, 2]).sum(axis=1)
    flip = s > called.sum(axis=1)
    return pack_codes(codes), n, flip, row_maf(codes).astype(np.float32), codes


def assert_leading_eigvecs(grm, q, min_cos=0.99999):
    """Each column of q against NumPy's eigenvector of the same rank, where
    the eigenvalue is apart from its neighbours."""
    w, v = np.linalg.eigh(grm.astype(np.float64))
    n, k = q.shape
    scale = max(abs(w).max(), 1e-300)
    for j in range(k):
        r = n - k + j
        gap = min(abs(w[r] - w[r - 1]) if r > 0 else np.inf, abs(w[r + 1] - w[r]) if r + 1 < n else np.inf)
        if gap < 1e-3 * scale:
            continue
        qj = q[:, j].astype(np.float64)
        cos = abs(qj @ v[:, r]) / np.linalg.norm(qj)
        assert cos >= min_cos, (j, cos, gap)


@pytest.mark.parametrize("method", [1, 2])
def test_columns_are_leading_eigenvectors(rng, method):
    packed, n, flip, maf, _ = record(rng)
    grm, q, backend, secs = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 5, method=method,
                                                               block_cols=64, threads=2)
    np.testing.assert_array_equal(grm, qorvel.grm_packed_f32(packed, n, flip, maf, method=method, block_cols=64,
                                                             threads=2))
    assert q.dtype == np.float32 and q.shape == (n, 5) and q.flags.c_contiguous
    assert isinstance(backend, str) and backend not in ("", "none") and secs >= 0.0
    assert_leading_eigvecs(grm, q)
    # The last column is the leading component: its Rayleigh quotient is the largest.
    g = grm.astype(np.float64)
    rq = [(q[:, j] @ g @ q[:, j]) / (q[:, j] @ q[:, j]) for j in range(5)]
    assert np.all(np.diff(rq) > 0)
    np.testing.assert_allclose(rq[-1], np.linalg.eigvalsh(g)[-1], rtol=1e-5)


def test_qdim_bounds_and_subset(rng):
    packed, n, flip, maf, _ = record(rng, m=120, n=23)
    grm, q, backend, secs = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 0)
    assert grm.shape == (n, n) and q.shape == (n, 0) and q.dtype == np.float32
    assert backend == "none" and secs == 0.0 and isinstance(secs, float)

    grm, q, _, _ = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, n - 1)
    assert q.shape == (n, n - 1)
    assert_leading_eigvecs(grm, q, min_cos=0.9999)
    with pytest.raises(RuntimeError, match=re.escape(f"qdim out of range: got {n}, valid=[0..{n - 1}]")):
        qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, n)

    grm, q, _, _ = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 1)
    assert q.shape == (n, 1)
    w, v = np.linalg.eigh(grm.astype(np.float64))
    assert abs(q[:, 0] @ v[:, -1]) / np.linalg.norm(q[:, 0]) >= 0.99999

    # A subset in its given order: the GRM of those samples, Q's rows follow it.
    idx = np.array([17, 2, 9, 0, 21, 5, 11, 14, 3, 8], np.int64)
    grm_s, q_s, _, _ = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 3, sample_indices=idx)
    assert grm_s.shape == (10, 10) and q_s.shape == (10, 3)
    np.testing.assert_array_equal(grm_s, qorvel.grm_packed_f32(packed, n, flip, maf, sample_indices=idx))
    assert_leading_eigvecs(grm_s, q_s)
    rev = idx[::-1].copy()
    grm_r, q_r, _, _ = qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 3, sample_indices=rev)
    np.testing.assert_allclose(grm_r, grm_s[::-1, ::-1], rtol=1e-5, atol=1e-6)
    assert_leading_eigvecs(grm_r, q_r)


def test_driver_errors_come_first(rng):
    packed, n, flip, maf, _ = record(rng, m=30, n=9)
    cases = [
        ((packed, n, flip, maf, 99), {"method": 3},
         "unsupported method=3; expected 1 (centered) or 2 (standardized)"),
        ((packed, 0, flip, maf, 99), {}, "n_samples must be > 0"),
        ((packed, n, flip, maf, 99), {"sample_indices": np.array([], np.int64)},
         "sample_indices must not be empty"),
        ((packed, n, flip, maf, 2), {"sample_indices": np.array([1, 2], np.int64)},
         "qdim out of range: got 2, valid=[0..1]"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(RuntimeError, match="^" + re.escape(msg) + "$"):
            qorvel.farmcpu_q_packed_grm_pca_f32(*args, **kw)

    def stop(done, total):
        raise ValueError("stop")
    with pytest.raises(RuntimeError, match="ValueError: stop"):
        qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 2, progress_callback=stop)
    seen = []
    qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 2, block_cols=10,
                                        progress_callback=lambda d, t: seen.append((d, t)))
    assert seen and seen[-1] == (30, 30)


def test_matches_plink2_pca(tmp_path, rng):
    if shutil.which("plink2") is None:
        pytest.skip("plink2 not installed")
    m, n, k = 2000, 80, 4
    codes = structured_codes(rng, m, n, p_missing=0.0)
    keep = (codes != codes[:, :1]).any(axis=1)  # plink2 drops monomorphic rows
    codes = codes[keep]
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=codes)
    subprocess.run(["plink2", "--bfile", prefix, "--pca", str(k), "--out", prefix, "--threads", "1"],
                   check=True, capture_output=True)
    ref = np.loadtxt(prefix + ".eigenvec", comments="#", usecols=range(2, 2 + k))
    s = np.choose(codes, [0, 0, 1, 2]).sum(axis=1)
    flip = s > codes.shape[1]
    grm, q, _, _ = qorvel.farmcpu_q_packed_grm_pca_f32(pack_codes(codes), n, flip,
                                                       row_maf(codes).astype(np.float32), k, method=2)
    w = np.linalg.eigvalsh(grm.astype(np.float64))[::-1]
    for j in range(k):
        if min(w[j] - w[j + 1], w[j - 1] - w[j] if j else np.inf) < 1e-3 * w[0]:
            continue
        ours = q[:, k - 1 - j].astype(np.float64)
        cos = abs(ours @ ref[:, j]) / (np.linalg.norm(ours) * np.linalg.norm(ref[:, j]))
        assert cos >= 0.9999, (j, cos)
