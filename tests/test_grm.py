"""Relationship matrices against a NumPy float64 Z Z'/d, over methods, sample
selections, accumulation kernels, the decode overlap and block sizes."""
import os
import re

import numpy as np
import pytest

import qorvel
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import decode_dosages, pack_codes, random_codes

PACKED_FNS = ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"]


def record(rng, m=157, n=43, p_missing=0.08):
    codes = random_codes(rng, m, n, p_missing=p_missing)
    codes[3] = 1              # a row without any call
    codes[5] = 0              # a monomorphic row
    packed = pack_codes(codes, padding="random", rng=rng)
    row_flip = rng.random(m) < 0.4
    row_maf = rng.uniform(0.0, 0.5, size=m).astype(np.float32)
    row_maf[7] = 0.7          # clamped to 0.5 for centring
    row_maf[8] = -0.1         # clamped to 0
    return packed, n, row_flip, row_maf


def reference(packed, n, row_flip, row_maf, idx=None, method=1):
    """G, row centre sums and d in float64, straight from the definitions."""
    x = decode_dosages(packed, n, row_flip)  # NaN for missing
    m = x.shape[0]
    full = idx is None or np.array_equal(idx, np.arange(n))
    idx = np.arange(n) if idx is None else np.asarray(idx)
    x = x[:, idx]
    called = ~np.isnan(x)
    h = np.clip(row_maf, 0, 0.5).astype(np.float64)
    if full:
        mean = 2 * h
        f = 2 * h * (1 - h)
    else:
        cnt = called.sum(axis=1)
        with np.errstate(invalid="ignore"):
            obs = np.nansum(x, axis=1) / cnt
        mean = np.where(cnt > 0, obs, 2 * h)
        p = np.clip(mean / 2, 0, 1)
        f = np.where(cnt > 0, 2 * p * (1 - p), 0.0)
    z = np.where(called, x, mean[:, None]) - mean[:, None]
    if method == 2:
        z = z * np.where(f > 1e-12, 1 / np.sqrt(np.where(f > 0, f, 1)), 0.0)[:, None]
        d = float(m)
    elif full:
        p = row_maf.astype(np.float64)
        v = 2 * p * (1 - p)
        d = v[np.isfinite(v) & (v > 0)].sum()
    else:
        d = (z ** 2).sum(axis=1).sum() / len(idx)
    return z.T @ z / d, mean * len(idx), d


def call(fn, *args, **kw):
    r = getattr(qorvel, fn)(*args, **kw)
    return r if isinstance(r, tuple) else (r,)


SELECTIONS = {
    "all": None,
    "identity": "identity",
    "subset_repeats": np.array([5, 0, 0, 41, 17, 3, 3, 22], dtype=np.int64),
}


@pytest.mark.parametrize("fn", PACKED_FNS)
@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("sel", list(SELECTIONS))
def test_matches_numpy(rng, fn, method, sel):
    packed, n, flip, maf = record(rng)
    idx = SELECTIONS[sel]
    if isinstance(idx, str):
        idx = np.arange(n, dtype=np.int64)
    ref, ref_sums, ref_d = reference(packed, n, flip, maf, idx, method)
    out = call(fn, packed, n, flip, maf, sample_indices=idx, method=method, block_cols=10, threads=4)
    g = out[0]
    k = len(idx) if idx is not None else n
    assert g.shape == (k, k) and g.flags.c_contiguous
    assert g.dtype == (np.float64 if "f64" in fn else np.float32)
    assert np.array_equal(g, g.T), "exactly symmetric"
    tol = 1e-12 if "f64" in fn else 1e-4
    np.testing.assert_allclose(g, ref, rtol=tol, atol=tol * np.abs(ref).max())
    if len(out) == 3:
        _, sums, d = out
        assert sums.dtype == np.float64 and sums.shape == (packed.shape[0],)
        np.testing.assert_allclose(sums, ref_sums, rtol=1e-6 if "f32" in fn else 1e-12)
        assert isinstance(d, float)
        assert d == pytest.approx(ref_d, rel=1e-6 if "f32" in fn else 1e-12)


def test_statistics_edge_values(rng):
    packed, n, flip, maf = record(rng)
    _, sums, d = qorvel.grm_packed_f64_with_stats(packed, n, flip, maf)
    assert sums[7] == n * 1.0      # maf 0.7 counts as 0.5
    assert sums[8] == 0.0          # negative maf counts as 0
    assert qorvel.grm_packed_f64_with_stats(packed, n, flip, maf, method=2)[2] == float(packed.shape[0])
    # Without a called selected sample the centre is 2h and the row adds nothing.
    idx = np.array([1, 2], dtype=np.int64)
    _, sums, _ = qorvel.grm_packed_f32_with_stats(packed, n, flip, maf, sample_indices=idx)
    assert sums[3] == pytest.approx(2 * 2 * float(np.clip(maf[3], 0, 0.5)))


def test_variants_agree_bitwise_on_full_samples(rng):
    packed, n, flip, maf = record(rng)
    g = qorvel.grm_packed_f32(packed, n, flip, maf, block_cols=16)
    gs, _, d = qorvel.grm_packed_f32_with_stats(packed, n, flip, maf, block_cols=16)
    assert np.array_equal(g, gs)
    assert np.array_equal(g, qorvel.grm_packed_f32(packed, n, flip, maf, block_cols=16, threads=1))
    assert np.array_equal(g, qorvel.grm_packed_f32(packed, n, flip, maf, block_cols=16,
                                                   sample_indices=np.arange(n, dtype=np.int64)))
    p = maf.astype(np.float64)
    v = 2 * p * (1 - p)
    assert d == pytest.approx(v[v > 0].sum(), rel=1e-12)


def test_strided_and_fortran_inputs(rng):
    packed, n, flip, maf = record(rng)
    g = qorvel.grm_packed_f32(packed, n, flip, maf)
    flip2 = np.repeat(flip, 2)[::2]
    maf2 = np.repeat(maf, 2)[::2]
    assert np.array_equal(g, qorvel.grm_packed_f32(np.asfortranarray(packed), n, flip2, maf2))


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f64_with_stats"])
def test_accumulation_switches_agree(rng, monkeypatch, fn):
    packed, n, flip, maf = record(rng, m=90, n=1030)  # wide enough for the tiled kernels
    base = call(fn, packed, n, flip, maf, block_cols=25)[0]
    ref = reference(packed, n, flip, maf)[0]
    np.testing.assert_allclose(base, ref, rtol=1e-4, atol=1e-4 * np.abs(ref).max())
    monkeypatch.setenv("QV_GRM_ACCUM_PROBE_K", "8")
    cases = [("QV_GRM_PACKED_ACCUM", "gemm"), ("QV_GRM_PACKED_ACCUM", " AUTO "),
             ("QV_GRM_PACKED_ACCUM", ""), ("QV_GRM_ACCUM", "gemm"), ("QV_GRM_PACKED_CBLAS_BETA0", "on")]
    for var, value in cases:
        monkeypatch.setenv(var, value)
        g = call(fn, packed, n, flip, maf, block_cols=25)[0]
        assert np.array_equal(g, g.T)
        np.testing.assert_allclose(g, base, rtol=1e-5, atol=1e-5 * np.abs(base).max(), err_msg=f"{var}={value}")
        monkeypatch.delenv(var)


def test_overlap_off_threads_one_and_decode_paths_match(rng, tmp_path):
    packed, n, flip, maf = record(rng, m=200, n=150)
    np.savez(tmp_path / "rec.npz", packed=packed, flip=flip, maf=maf)
    idx = np.array([3, 3, 149, 0, 77, 12, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53,
                    54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67], dtype=np.int64)
    np.save(tmp_path / "idx.npy", idx)
    code = f"""
        import numpy as np, qorvel, os
        r = np.load(r"{tmp_path / 'rec.npz'}")
        idx = np.load(r"{tmp_path / 'idx.npy'}")
        out = [qorvel.grm_packed_f32(r["packed"], {n}, r["flip"], r["maf"], sample_indices=sel, method=2,
                                     block_cols=9, threads=t).ravel()
               for sel in (None, idx) for t in (1, 4)]
        np.save(os.environ["OUT"], np.concatenate(out))
    """
    variants = {"base": {}, "no_overlap": {"QV_GRM_STREAM_OVERLAP": " Off "},
                "simd": {"QV_BED_DECODE_SIMD": "1"}, "subset_scalar": {"QV_BED_SUBSET_SIMD": "0"},
                "decode_threads": {"QV_GRM_DECODE_THREADS": "3"}}
    results = {}
    for tag, env in variants.items():
        run_py(code, env={**env, "OUT": str(tmp_path / f"out_{tag}.npy")})
        results[tag] = np.load(tmp_path / f"out_{tag}.npy")
    ref_full = reference(packed, n, flip, maf, None, 2)[0]
    ref_sub = reference(packed, n, flip, maf, idx, 2)[0]
    base = results["base"]
    k = len(idx)
    full_1, full_4 = base[: n * n], base[n * n: 2 * n * n]
    sub_1 = base[2 * n * n: 2 * n * n + k * k]
    np.testing.assert_allclose(full_1.reshape(n, n), ref_full, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(sub_1.reshape(k, k), ref_sub, rtol=1e-4, atol=1e-5)
    assert np.array_equal(full_1, full_4)
    for tag, r in results.items():
        assert np.array_equal(r, base), tag


ERRORS = [
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(method=3), "unsupported method=3; expected 1 (centered) or 2 (standardized)"),
    (dict(method=0, packed=np.zeros((0, 11), np.uint8)), "unsupported method=0"),
    (dict(packed=np.zeros((0, 11), np.uint8)), "packed must contain at least one SNP row"),
    (dict(packed=np.zeros((4, 12), np.uint8)), "packed second dimension mismatch: got 12, expected 11 for n_samples=43"),
    (dict(row_flip=np.zeros(3, bool)), "row_flip length mismatch: got 3, expected 157"),
    (dict(row_maf=np.zeros(3, np.float32)), "row_maf length mismatch: got 3, expected 157"),
    (dict(sample_indices=np.array([1, -2], np.int64)), "sample_indices[1] must be >= 0, got -2"),
    (dict(sample_indices=np.array([43], np.int64)), "sample_indices[0] out of range: 43 >= 43"),
    (dict(sample_indices=np.zeros(0, np.int64)), "sample_indices must not be empty"),
    (dict(row_maf=np.zeros(157, np.float32)), "invalid centered GRM denominator: sum(2p(1-p)) <= 0"),
]


@pytest.mark.parametrize("fn", PACKED_FNS)
def test_errors(rng, fn):
    packed, n, flip, maf = record(rng)
    base = dict(packed=packed, n_samples=n, row_flip=flip, row_maf=maf)
    f = getattr(qorvel, fn)
    for over, msg in ERRORS:
        kw = {**base, **over}
        if over.get("packed") is not None and over["packed"].shape[0] == 4:
            kw["row_flip"], kw["row_maf"] = flip[:4], maf[:4]
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            f(**kw)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        f(packed, n, flip, maf, sample_indices=np.arange(10, dtype=np.int64)[::2])
    with pytest.raises(OverflowError):
        f(packed, n, flip, maf, method=-1)
    with pytest.raises(TypeError, match="argument 'row_maf'"):
        f(packed, n, flip, maf.astype(np.float64))
    # A subset in which no row varies has a zero centred denominator.
    codes = np.zeros((4, 6), np.uint8)
    with pytest.raises(RuntimeError, match=re.escape("invalid centered GRM denominator in subset path")):
        f(pack_codes(codes), 6, np.zeros(4, bool), np.full(4, 0.2, np.float32),
          sample_indices=np.array([0, 2], np.int64))


def test_invalid_accumulation_mode(rng, monkeypatch):
    packed, n, flip, maf = record(rng)
    monkeypatch.setenv("QV_GRM_ACCUM", "syrk")
    monkeypatch.setenv("QV_GRM_PACKED_ACCUM", " Fast")
    with pytest.raises(RuntimeError, match=re.escape("unsupported accumulation mode=' Fast', expected one of")):
        qorvel.grm_packed_f32(packed, n, flip, maf)


@pytest.mark.parametrize("fn", PACKED_FNS)
def test_progress_and_callback_errors(rng, fn):
    packed, n, flip, maf = record(rng, m=100)
    seen = []
    call(fn, packed, n, flip, maf, block_cols=7, progress_every=20,
         progress_callback=lambda d, t: seen.append((d, t)))
    # Points every block once 20 rows have passed, the last one (m, m).
    assert seen == [(21, 100), (42, 100), (63, 100), (84, 100), (100, 100)]
    seen.clear()
    call(fn, packed, n, flip, maf, block_cols=7, progress_every=1000,
         progress_callback=lambda d, t: seen.append((d, t)))
    assert seen == [(100, 100)]

    def stop(done, total):
        raise ValueError("stop")
    with pytest.raises(RuntimeError, match=r"^ValueError: stop$"):
        call(fn, packed, n, flip, maf, block_cols=7, progress_callback=stop)


@pytest.mark.parametrize("fn", PACKED_FNS)
@pytest.mark.parametrize("with_callback", [False, True])
def test_ctrl_c_ends_with_keyboard_interrupt(rng, fn, with_callback):
    packed, n, flip, maf = record(rng, m=20000, n=64, p_missing=0.0)
    with pytest.raises(KeyboardInterrupt, match=re.escape("Interrupted by user (Ctrl+C).")):
        call_with_ctrl_c(getattr(qorvel, fn), packed, n, flip, maf, block_cols=1,
                         progress_callback=(lambda d, t: None) if with_callback else None)


def test_stage_timing_line_reports_block_rows(tmp_path, rng):
    packed, n, flip, maf = record(rng, m=40, n=30)
    np.savez(tmp_path / "rec.npz", packed=packed, flip=flip, maf=maf)
    code = f"""
        import numpy as np, qorvel
        r = np.load(r"{tmp_path / 'rec.npz'}")
        qorvel.grm_packed_f32(r["packed"], {n}, r["flip"], r["maf"], block_cols=16, threads=2)
        qorvel.grm_packed_f32(r["packed"], {n}, r["flip"], r["maf"], block_cols=0,
                              sample_indices=np.array([1, 2, 3], np.int64), threads=2)
    """
    cases = [({}, ["16", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "0.001"}, ["8", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "0.000001"}, ["1", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "-5", "QV_GRM_BLOCK_EXACT": "1"}, ["16", "1"])]
    for env, rows in cases:
        err = run_py(code, env={"QV_GRM_PACKED_STAGE_TIMING": "y", **env}).stderr
        lines = [l for l in err.splitlines() if l.startswith("GRM stage timing: ")]
        assert len(lines) == 2, err
        assert [re.search(r"row_step=(\d+),", l).group(1) for l in lines] == rows, (env, lines)
    line = lines[0]
    assert re.fullmatch(
        r"GRM stage timing: decode=\d+\.\d{3}s \(\d+\.\d%\), gemm=\d+\.\d{3}s \(\d+\.\d%\), "
        r"other=\d+\.\d{3}s \(\d+\.\d%\), overlap=\d+\.\d{3}s \(\d+\.\d%\), total=\d+\.\d{3}s, "
        r"row_step=16, block_target_mb=-5\.0, n_samples=30, full_sample=yes, threads_total=2, "
        r"decode_threads=1, blas_threads=1, overlap=on, accum=syrk", line)


def simulate_reference(n_rows, n_samples, seed):
    mask = (1 << 64) - 1
    r = np.arange(n_rows, dtype=np.uint64)[:, None]
    j = np.arange(n_samples, dtype=np.uint64)[None, :]
    with np.errstate(over="ignore"):
        z = np.uint64(seed) ^ (r * np.uint64(0x9E3779B97F4A7C15)) ^ (j * np.uint64(0xBF58476D1CE4E5B9))
        z ^= z >> np.uint64(30)
        z *= np.uint64(0xBF58476D1CE4E5B9)
        z ^= z >> np.uint64(27)
        z *= np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    assert mask
    u = (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    x = (2 * u - 1).astype(np.float32)
    mean = np.array([np.float32(sum(row, np.float32(0))) for row in x]) / np.float32(n_samples)
    return (x - mean[:, None].astype(np.float32)).astype(np.float32)


def test_sim_bench_checksums_and_modes():
    x = simulate_reference(150, 70, 99).astype(np.float64)
    s = x.T @ x
    results = []
    for mode in ("Serial ", " REDUCE", "threadsat", "serial_sgemm"):
        secs, gflops, trace, total, threads, name = qorvel.grm_sim_bench_f32(
            150, 70, mode=mode, batch_rows=0, threads=2, repeats=0, seed=99)
        assert secs > 0 and gflops == pytest.approx(2 * 150 * 70 * 70 / secs / 1e9)
        assert threads == 2
        assert name == ("serial_sgemm" if "serial" in mode.lower() else "threadsat_reduce")
        assert trace == pytest.approx(np.trace(s), rel=1e-5)
        assert total == pytest.approx(s.sum(), abs=1e-3 * np.abs(s).sum() / 70)
        results.append(trace)
    assert qorvel.grm_sim_bench_f32(10, 10, threads=0)[4] == len(os.sched_getaffinity(0))
    with pytest.raises(RuntimeError, match=r"^n_rows and n_samples must both be > 0$"):
        qorvel.grm_sim_bench_f32(0, 10)
    with pytest.raises(RuntimeError, match=re.escape(
            "unsupported mode='', expected one of: serial_sgemm, threadsat_reduce")):
        qorvel.grm_sim_bench_f32(10, 10, mode="")


@pytest.mark.parametrize("n_cpus", [1, 2])
def test_all_cpus_means_those_the_process_may_run_on(n_cpus):
    # threads=0 and the process-wide pool count the CPUs of the affinity mask
    # (taskset, cpusets), not the machine's.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < n_cpus:
        pytest.skip(f"fewer than {n_cpus} CPUs available")
    code = f"""
        import os
        os.sched_setaffinity(0, {cpus[:n_cpus]})
        import numpy as np, qorvel
        print(qorvel.grm_sim_bench_f32(10, 10, repeats=0, threads=0)[4])
        n, m = 8, 4
        packed, flip, maf = np.zeros((m, 2), np.uint8), np.zeros(m, bool), np.full(m, 0.3, np.float32)
        qorvel.grm_packed_f32(packed, n, flip, maf, threads=0)
        qorvel.lmm_reml_assoc_packed_f32(packed, n, flip, maf, np.linspace(0.5, 2.0, n), np.ones((n, 1)),
                                         np.linspace(-1.0, 1.0, n), np.eye(n, dtype=np.float32), max_iter=2,
                                         threads=0)
    """
    p = run_py(code, env={"WORKPOOL_NUM_THREADS": "", "QV_GRM_PACKED_STAGE_TIMING": "y",
                          "QV_LMM_PACKED_STAGE_TIMING": "y"})
    assert p.stdout.split() == [str(n_cpus)], p.stdout
    assert re.search(rf"^GRM stage timing: .*, threads_total={n_cpus}, ", p.stderr, re.M), p.stderr
    assert re.search(rf"^LMM packed timing: .*, threads={n_cpus}$", p.stderr, re.M), p.stderr

