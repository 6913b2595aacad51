"""Relationship matrices of PLINK sets: the streamed engine in every fill mode,
the packed path, NPY output, and agreement with plink2 --make-rel."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import random_codes, write_plink

MODES = {
    "sequential": {},
    "prestat": {"QV_GRM_STREAM_PRESTAT_CORE": ""},
    "parallel": {"QV_GRM_STREAM_PAR_DECODE": "true", "QV_GRM_STREAM_DECODE_BATCH_ROWS": "5"},
    "parallel_prestat": {"QV_GRM_STREAM_PAR_DECODE": "1", "QV_GRM_STREAM_PRESTAT_CORE": "yes"},
    "two_stage": {"QV_GRM_STREAM_TWO_STAGE": "1"},
}


def make_set(tmp_path, rng, m=61, n=37, p_missing=0.05):
    codes = random_codes(rng, m, n, p_missing=p_missing)
    codes[2] = 1                        # no call at all
    codes[4] = 0                        # monomorphic
    codes[6][codes[6] == 0] = 3         # mostly the counted allele: turned
    codes[9, : n // 3] = 1              # a high missing rate
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=codes)
    return prefix, codes


def reference(codes, method, maf_threshold, max_missing_rate):
    """G = Z Z'/d of the markers that pass the filter, float64."""
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    n = codes.shape[1]
    called = (~np.isnan(dos)).sum(axis=1)
    s = np.nansum(dos, axis=1)
    zs, d = [], 0.0
    for i in range(codes.shape[0]):
        c = called[i]
        if 1 - c / n > max_missing_rate:
            continue
        if c == 0:
            if maf_threshold > 0:
                continue
            zs.append(np.zeros(n))
            continue
        p = s[i] / (2 * c)
        if maf_threshold > min(p, 1 - p):
            continue
        mean = 2 * p
        var = 2 * p * (1 - p)
        z = np.where(np.isnan(dos[i]), 0.0, dos[i] - mean)
        if method == 2:
            z = z / np.sqrt(var) if var > 1e-12 else z * 0
        zs.append(z)
        d += var
    z = np.array(zs)
    d = len(zs) if method == 2 else d
    return z.T @ z / d, len(zs)


def run_modes(prefix, env_extra, method, tmp_path, tag):
    """Every fill mode in a fresh interpreter (the overlap switch is read once)."""
    out = tmp_path / f"{tag}.npz"
    code = f"""
        import os, numpy as np, qorvel
        modes = {MODES!r}
        res = {{}}
        for name, env in modes.items():
            os.environ.update(env)
            for window in (None, 1):
                g, used, n = qorvel.grm_stream_bed_f32({prefix!r}, method={method}, maf_threshold=0.05,
                                                       max_missing_rate=0.2, block_cols=7, threads=4,
                                                       mmap_window_mb=window)
                res[f"{{name}}_{{window}}"] = g
                res[f"{{name}}_{{window}}_used"] = np.array([used, n])
            for k in env:
                del os.environ[k]
        g, used, n = qorvel.grm_packed_bed_f32({prefix!r}, method={method}, maf_threshold=0.05,
                                               max_missing_rate=0.2, block_cols=7, threads=4)
        res["packed"] = g
        res["packed_used"] = np.array([used, n])
        np.savez(r"{out}", **res)
    """
    run_py(code, env=env_extra)
    return dict(np.load(out))


@pytest.mark.parametrize("method", [1, 2])
def test_fill_modes_windows_and_overlap_agree(tmp_path, rng, method):
    prefix, codes = make_set(tmp_path, rng)
    ref, kept = reference(codes, method, 0.05, 0.2)
    on = run_modes(prefix, {}, method, tmp_path, "on")
    off = run_modes(prefix, {"QV_GRM_STREAM_OVERLAP": "off"}, method, tmp_path, "off")
    for key in on:
        if key.endswith("_used"):
            assert list(on[key]) == [kept, codes.shape[1]], key
            continue
        g = on[key]
        assert g.dtype == np.float32 and g.flags.c_contiguous
        assert np.array_equal(g, g.T), key
        np.testing.assert_allclose(g, ref, rtol=1e-4, atol=1e-5, err_msg=key)
        np.testing.assert_allclose(g, on["packed"], rtol=1e-5, atol=1e-6, err_msg=key)
        # The overlap only changes who fills the next block, never the numbers.
        assert np.array_equal(g, off[key]), key
    # Two-stage without a window is the packed path itself.
    assert np.array_equal(on["two_stage_None"], on["packed"])


def test_filters_clamps_and_special_markers(tmp_path, rng):
    codes = random_codes(rng, 12, 20, p_missing=0.0)
    codes[0] = 1  # no call: kept only when maf_threshold is 0 (and missing rate allows)
    codes[1] = 0  # monomorphic
    prefix = str(tmp_path / "s")
    write_plink(prefix, codes=codes)
    for fn in (qorvel.grm_stream_bed_f32, qorvel.grm_packed_bed_f32):
        g2, used, n = fn(prefix, method=2, maf_threshold=-1.0, max_missing_rate=2.0)
        ref, kept = reference(codes, 2, 0.0, 1.0)
        if fn is qorvel.grm_stream_bed_f32:
            assert used == kept == 12  # the empty and the monomorphic marker count in d = m
            np.testing.assert_allclose(g2, ref, rtol=1e-5, atol=1e-6)
        assert n == 20
    # Only markers at maf exactly 0.5 pass a threshold of 0.7.
    half = np.array([[0, 2, 3, 2]] * 3 + [[0, 0, 3, 2]], np.uint8)
    write_plink(str(tmp_path / "h"), codes=half)
    assert qorvel.grm_stream_bed_f32(str(tmp_path / "h"), maf_threshold=0.7)[1] == 3
    # All kept markers monomorphic: method 1 has no denominator, method 2 is zero.
    mono = str(tmp_path / "mono")
    write_plink(mono, codes=np.zeros((3, 5), np.uint8))
    with pytest.raises(RuntimeError, match=re.escape("invalid centered GRM denominator: sum(2p(1-p)) <= 0")):
        qorvel.grm_stream_bed_f32(mono, maf_threshold=0.0)
    g, used, _ = qorvel.grm_stream_bed_f32(mono, method=2, maf_threshold=0.0)
    assert used == 3 and not g.any()


def test_errors(tmp_path, rng, monkeypatch):
    prefix, _ = make_set(tmp_path, rng, m=10, n=8)
    missing = str(tmp_path / "nope")
    method_msg = "unsupported method=3; expected 1 (centered) or 2 (standardized)"
    with pytest.raises(RuntimeError, match=re.escape(method_msg)):
        qorvel.grm_stream_bed_f32(missing, method=3)
    with pytest.raises(RuntimeError, match=re.escape(method_msg)):
        qorvel.grm_stream_bed_f32_to_npy(missing, str(tmp_path / "x.npy"), method=3)
    with pytest.raises(RuntimeError, match=re.escape(method_msg)):
        qorvel.grm_packed_bed_f32(prefix, method=3)  # packed first, then refused
    with pytest.raises(Exception) as e:
        qorvel.grm_packed_bed_f32(missing, method=3)
    assert "method" not in str(e.value)
    with pytest.raises(RuntimeError, match=r"^mmap_window_mb must be > 0$"):
        qorvel.grm_stream_bed_f32(prefix, mmap_window_mb=0)
    empty = str(tmp_path / "empty")
    write_plink(empty, codes=np.zeros((0, 8), np.uint8))
    with pytest.raises(RuntimeError, match=r"^BED SNP count is zero\.$"):
        qorvel.grm_stream_bed_f32(empty)
    mono = str(tmp_path / "mono")
    write_plink(mono, codes=np.zeros((3, 5), np.uint8))
    with pytest.raises(RuntimeError, match=re.escape("No SNPs remained after filtering; GRM is empty.")):
        qorvel.grm_stream_bed_f32(mono, maf_threshold=0.1)
    monkeypatch.setenv("QV_GRM_STREAM_PRESTAT_CORE", "1")
    with pytest.raises(RuntimeError, match=re.escape("No SNPs remained after pre-stat filtering; GRM is empty.")):
        qorvel.grm_stream_bed_f32(mono, maf_threshold=0.1)
    monkeypatch.setenv("QV_GRM_STREAM_ACCUM", " Fast ")
    with pytest.raises(RuntimeError, match=re.escape(
            "unsupported accumulation mode=' Fast ', expected one of: auto, syrk, gemm")):
        qorvel.grm_stream_bed_f32(prefix)


@pytest.mark.parametrize("env", [{}, {"QV_GRM_STREAM_PRESTAT_CORE": "on"}])
def test_progress_reports(tmp_path, rng, monkeypatch, env):
    prefix, codes = make_set(tmp_path, rng, m=61)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    seen = []
    qorvel.grm_stream_bed_f32(prefix, block_cols=5, progress_every=1, maf_threshold=0.0, max_missing_rate=1.0,
                              progress_callback=lambda d, t: seen.append((d, t)))
    assert all(t == 61 for _, t in seen)
    done = [d for d, _ in seen]
    assert done[-1] == 61 and done.count(61) == 1
    assert done == sorted(done) and max(done[:-1]) < 61
    if env:
        assert 30 in done  # floor((m-1)/2) before the first block

    def stop(done, total):
        raise ValueError("stop")
    with pytest.raises(RuntimeError, match=r"^ValueError: stop$"):
        qorvel.grm_stream_bed_f32(prefix, block_cols=5, progress_callback=stop)


def test_ctrl_c_stream(tmp_path, rng):
    codes = random_codes(rng, 4000, 40, p_missing=0.0)
    prefix = str(tmp_path / "big")
    write_plink(prefix, codes=codes)
    with pytest.raises(KeyboardInterrupt, match=re.escape("Interrupted by user (Ctrl+C).")):
        call_with_ctrl_c(qorvel.grm_stream_bed_f32, prefix, block_cols=1, maf_threshold=0.0)


def test_npy_output(tmp_path, rng):
    prefix, _ = make_set(tmp_path, rng, m=30, n=3, p_missing=0.0)
    out = tmp_path / "g.npy"
    out.write_bytes(b"old contents that are longer than the new file " * 10)
    used, n = qorvel.grm_stream_bed_f32_to_npy(prefix, str(out), method=2, maf_threshold=0.0)
    g, used2, n2 = qorvel.grm_stream_bed_f32(prefix, method=2, maf_threshold=0.0)
    raw = out.read_bytes()
    assert (used, n) == (used2, n2) and n == 3
    assert len(raw) == 80 + 36 and raw[8] == 70 and raw[9] == 0 and raw[79:80] == b"\n"
    back = np.load(out)
    assert back.dtype == np.float32 and back.shape == (3, 3) and back.flags.c_contiguous
    assert np.array_equal(back, g)
    assert sorted(os.listdir(tmp_path)) == sorted(["g.npy", "set.bed", "set.bim", "set.fam"])


def test_npy_output_failures_leave_no_partial_file(tmp_path, rng):
    prefix, _ = make_set(tmp_path, rng, m=30, n=6)
    calls = []
    # A folder that cannot take the file fails before any work is done.
    missing = str(tmp_path / "no" / "g.npy")
    with pytest.raises(RuntimeError) as e:
        qorvel.grm_stream_bed_f32_to_npy(prefix, missing, progress_callback=lambda d, t: calls.append(d))
    assert str(e.value).startswith(f"create npy file failed: {missing}: No such file or directory")
    assert calls == []
    with pytest.raises(RuntimeError) as e:
        qorvel.grm_stream_bed_f32_to_npy(prefix, str(tmp_path))
    assert str(e.value).startswith(f"create npy file failed: {tmp_path}: Is a directory")
    # A failure while computing keeps the old file whole and leaves no temporary.
    out = tmp_path / "g.npy"
    out.write_bytes(b"previous")

    def stop(done, total):
        raise ValueError("stop")
    with pytest.raises(RuntimeError, match=r"^ValueError: stop$"):
        qorvel.grm_stream_bed_f32_to_npy(prefix, str(out), block_cols=3, progress_callback=stop)
    assert out.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == sorted(["g.npy", "set.bed", "set.bim", "set.fam"])
    # A link is followed and the file it names keeps its permission bits; a
    # device is written in place.
    target = tmp_path / "target.npy"
    target.write_bytes(b"x")
    os.chmod(target, 0o640)
    link = tmp_path / "link.npy"
    link.symlink_to(target)
    qorvel.grm_stream_bed_f32_to_npy(prefix, str(link))
    assert link.is_symlink() and np.load(link).shape == (6, 6)
    assert (os.stat(target).st_mode & 0o777) == 0o640
    assert qorvel.grm_stream_bed_f32_to_npy(prefix, os.devnull)[1] == 6
    assert not os.path.isfile(os.devnull)
    os.unlink(link)
    os.unlink(target)
    # A relative name lands in the working directory.
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        qorvel.grm_stream_bed_f32_to_npy(prefix, "rel.npy")
    finally:
        os.chdir(cwd)
    assert np.load(tmp_path / "rel.npy").shape == (6, 6)


def test_stream_plan_in_timing_line(tmp_path, rng):
    prefix, _ = make_set(tmp_path, rng, m=40, n=30, p_missing=0.0)
    code = f"""
        import os, qorvel
        qorvel.grm_stream_bed_f32({prefix!r}, maf_threshold=0.0, max_missing_rate=1.0, block_cols=16, threads=2,
                                  mmap_window_mb=int(os.environ["WIN"]) if "WIN" in os.environ else None)
    """
    cases = [
        ({}, dict(row_step="16", decode_batch_rows="16", overlap="on", par_decode="off", prestat_core="off")),
        ({"QV_GRM_STREAM_BLOCK_ROWS": "100"}, dict(row_step="40", overlap="off")),
        ({"QV_GRM_STREAM_BLOCK_TARGET_MB": "0.0005"}, dict(row_step="2")),
        ({"QV_GRM_STREAM_BLOCK_TARGET_MB": "-1"}, dict(row_step="16")),
        ({"QV_GRM_STREAM_PAR_DECODE": "TRUE", "QV_GRM_STREAM_PRESTAT_CORE": " "},
         dict(par_decode="on", prestat_core="on", decode_threads="1")),
        ({"QV_GRM_STREAM_PAR_DECODE_MIN_SAMPLES": "30"}, dict(par_decode="on")),
        ({"QV_GRM_STREAM_PAR_DECODE": "maybe", "QV_GRM_STREAM_PRESTAT_CORE": "No"},
         dict(par_decode="off", prestat_core="off")),
        ({"WIN": "1", "QV_GRM_STREAM_PAR_DECODE": "1", "QV_GRM_STREAM_PRESTAT_CORE": "1"},
         dict(par_decode="off", prestat_core="off", decode_threads="1")),
        ({"QV_GRM_STREAM_ACCUM": "gemm"}, dict(accum="gemm")),
    ]
    for env, want in cases:
        err = run_py(code, env={"QV_GRM_STREAM_STAGE_TIMING": "1", **env}).stderr
        line = [l for l in err.splitlines() if l.startswith("GRM stream timing: ")]
        assert len(line) == 1, err
        fields = dict(re.findall(r"(\w+)=([^,\s]+)", line[0]))
        for k, v in want.items():
            assert fields[k] == v, (env, k, line[0])
    assert re.fullmatch(
        r"GRM stream timing: decode=\d+\.\d{3}s \(\d+\.\d%\), gemm=\d+\.\d{3}s \(\d+\.\d%\), "
        r"other=\d+\.\d{3}s \(\d+\.\d%\), total=\d+\.\d{3}s, row_step=16, decode_batch_rows=16, n_samples=30, "
        r"eff_m=40, threads_total=2, decode_threads=1, blas_threads=1, overlap=on, par_decode=off, accum=gemm, "
        r"prestat_core=off", line[0])


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
def test_method2_matches_plink2_make_rel(tmp_path):
    prefix = str(tmp_path / "dummy")
    subprocess.run(["plink2", "--dummy", "150", "2500", "0", "--seed", "11", "--make-bed", "--out", prefix],
                   check=True, capture_output=True)
    subprocess.run(["plink2", "--bfile", prefix, "--make-rel", "bin", "square", "--threads", "2",
                    "--out", prefix], check=True, capture_output=True)
    ref = np.fromfile(prefix + ".rel.bin").reshape(150, 150)
    g_packed, used, n = qorvel.grm_packed_bed_f32(prefix, method=2, maf_threshold=0.0, max_missing_rate=1.0)
    g_stream, used2, _ = qorvel.grm_stream_bed_f32(prefix, method=2, maf_threshold=0.0, max_missing_rate=1.0)
    assert used == used2 == 2500 and n == 150
    for g in (g_packed, g_stream):
        np.testing.assert_allclose(g, ref, rtol=1e-5, atol=2e-6)
