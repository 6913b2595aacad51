"""PLINK sets into packed form: load_bed_2bit_packed, scan_bed_2bit_packed_stats,
prepare_bed_2bit_packed and load_bed_u8_matrix, checked against NumPy on
fixture sets and against plink2 on a simulated set."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import (code_counts, decode_dosages, pack_codes, random_codes, read_bed_payload,
                      reference_row_stats, write_plink)

SIZES = [1, 3, 4, 5, 255, 256, 1024, 1029]


def f32_stats(codes):
    """missing_rate, maf, std, flip, het_rate in float32 arithmetic."""
    n = codes.shape[1]
    missing, het, hom = code_counts(codes)
    f = np.float32
    mr = missing.astype(f) / f(n)
    called = (n - missing).astype(f)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = (het + 2 * hom).astype(f) / (called + called)
        maf = np.minimum(p, f(1) - p)
        std = np.sqrt((f(2) * p) * (f(1) - p))
        het_rate = het.astype(f) / called
    some = missing < n
    z = f(0)
    return (mr, np.where(some, maf, z), np.where(some & np.isfinite(std), std, z), some & (p > 0.5),
            np.where(some, het_rate, z))


def fixture_set(tmp_path, rng, n, m=40, name="set"):
    codes = random_codes(rng, m, n, p_missing=0.1)
    codes[0] = 1                                         # all missing
    codes[1] = np.resize(np.array([0, 3], np.uint8), n)  # p = 0.5 when n is even
    codes[2] = 3                                         # monomorphic second allele
    prefix = str(tmp_path / name)
    write_plink(prefix, codes, padding="random", rng=rng)  # dirty padding bits
    return prefix, codes


@pytest.mark.parametrize("n", SIZES)
def test_load_and_scan_match_numpy(tmp_path, rng, n):
    prefix, codes = fixture_set(tmp_path, rng, n)
    packed, mr, maf, std, n_samples = qorvel.load_bed_2bit_packed(prefix + ".bed")
    assert n_samples == n
    assert packed.dtype == np.uint8 and packed.shape == (codes.shape[0], (n + 3) // 4)
    np.testing.assert_array_equal(packed, read_bed_payload(prefix, n))  # padding kept as stored
    want = f32_stats(codes)
    for got, w in zip((mr, maf, std), want[:3]):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, w)
    smr, smaf, sstd, sflip, shet, sn = qorvel.scan_bed_2bit_packed_stats(prefix)
    assert sn == n and sflip.dtype == np.bool_
    for got, w in zip((smr, smaf, sstd, sflip, shet), want):
        np.testing.assert_array_equal(got, w)


@pytest.mark.parametrize("n", SIZES)
def test_prepare_matches_numpy(tmp_path, rng, n):
    prefix, codes = fixture_set(tmp_path, rng, n)
    ref_mr, ref_maf, ref_std, ref_flip, ref_het, _ = reference_row_stats(codes)
    maf_t, miss_t, het_t = (0.05, 0.2, 0.02) if n > 4 else (0.0, 0.5, 0.0)
    packed, mr, maf, std, flip, keep, n_s, n_snps = qorvel.prepare_bed_2bit_packed(
        prefix, maf_threshold=maf_t, max_missing_rate=miss_t, het_threshold=het_t)
    f32 = lambda x: np.float64(np.float32(x))
    called = n - np.rint(ref_mr * n)
    none_called = called == 0
    want = (1 - called / n) <= f32(miss_t)
    band = (ref_het >= f32(het_t)) & (ref_het <= 1 - f32(het_t)) if het_t > 0 else True
    want &= np.where(none_called, f32(maf_t) <= 0, band & (ref_maf >= f32(maf_t)))
    np.testing.assert_array_equal(keep, want)
    assert (n_s, n_snps) == (n, codes.shape[0])
    payload = read_bed_payload(prefix, n)
    np.testing.assert_array_equal(packed, payload[want])
    np.testing.assert_array_equal(flip, ref_flip[want])
    np.testing.assert_array_equal(mr, ref_mr[want].astype(np.float32))
    np.testing.assert_array_equal(maf, ref_maf[want].astype(np.float32))
    np.testing.assert_array_equal(std, ref_std[want].astype(np.float32))


def test_prepare_defaults_keep_everything_and_filter_edges(tmp_path):
    # Rows: all missing; two rows with p = 5/8 and het rate exactly 1/4;
    # monomorphic.
    codes = np.array([[1, 1, 1, 1], [3, 3, 2, 0], [2, 0, 3, 3], [0, 0, 0, 0]], np.uint8)
    prefix = str(tmp_path / "edge")
    write_plink(prefix, codes)
    packed, mr, maf, std, flip, keep, n, m = qorvel.prepare_bed_2bit_packed(prefix)
    assert keep.all() and packed.shape == (4, 1)
    np.testing.assert_array_equal(packed, read_bed_payload(prefix, 4))
    np.testing.assert_array_equal(flip, [False, True, True, False])
    np.testing.assert_array_equal(mr, np.float32([1, 0, 0, 0]))
    assert maf[0] == 0 and std[0] == 0 and maf[1] == np.float32(0.375)
    # The all-missing row goes with any missing-rate threshold below 1.
    _, _, _, _, _, keep, _, _ = qorvel.prepare_bed_2bit_packed(prefix, max_missing_rate=0.99)
    np.testing.assert_array_equal(keep, [False, True, True, True])
    # Band [0.25, 0.75]: rows 1 and 2 have het rate 1/4 (kept), row 3 has 0;
    # a row without calls never meets the band.
    _, _, _, _, _, keep, _, _ = qorvel.prepare_bed_2bit_packed(prefix, het_threshold=0.25)
    np.testing.assert_array_equal(keep, [True, True, True, False])
    # maf 0.5 passes threshold 0.5 only at exactly one half.
    half = np.array([[0, 3, 0, 3], [0, 3, 3, 3]], np.uint8)
    write_plink(prefix, half)
    _, _, maf, _, _, keep, _, _ = qorvel.prepare_bed_2bit_packed(prefix, maf_threshold=0.5)
    np.testing.assert_array_equal(keep, [True, False])
    assert maf[0] == np.float32(0.5)


def test_prepare_snps_only(tmp_path):
    codes = np.array([[0, 2, 3, 0]] * 5, np.uint8)
    sites = [("1", "a", "0", "1", "a", "g"), ("1", "b", "0", "2", "AT", "C"), ("1", "c", "0", "3", "0", "A"),
             ("1", "d", "0", "4", " T", "-"), ("1", "e", "0", "5", "C", "t")]
    prefix = str(tmp_path / "snps")
    write_plink(prefix, codes, sites=sites)
    *_, keep, n, m = qorvel.prepare_bed_2bit_packed(prefix, snps_only=True)
    np.testing.assert_array_equal(keep, [True, False, False, False, True])
    with pytest.raises(RuntimeError, match=r"^No SNPs left after packed BED filtering\. Please relax thresholds\.$"):
        qorvel.prepare_bed_2bit_packed(prefix, maf_threshold=0.5)


def test_empty_bed_and_prefix_forms(tmp_path):
    prefix = str(tmp_path / "data")
    write_plink(prefix, packed=np.zeros((0, 2), np.uint8), n_samples=5)
    packed, mr, maf, std, n = qorvel.load_bed_2bit_packed(prefix)
    assert packed.shape == (0, 2) and mr.shape == (0,) and n == 5
    scan = qorvel.scan_bed_2bit_packed_stats(prefix + ".FAM")
    assert all(a.shape == (0,) for a in scan[:5])
    assert qorvel.load_bed_u8_matrix(prefix + ".Bim").shape == (0, 5)
    codes = random_codes(np.random.default_rng(1), 3, 6)
    write_plink(prefix, codes)
    for form in (prefix + ".BIM", prefix + ".bed", prefix + ".fam", prefix):
        np.testing.assert_array_equal(qorvel.load_bed_2bit_packed(form)[0], pack_codes(codes))
    # The loaders do not trim: a leading blank is part of the prefix.
    with pytest.raises(RuntimeError, match="No such file"):
        qorvel.load_bed_2bit_packed(" " + prefix)


def test_u8_matrix_cases(tmp_path):
    prefix = str(tmp_path / "u8")
    write_plink(prefix, np.array([[0, 2, 1], [3, 3, 2]], np.uint8))
    cases = [
        ({}, [[0, 1, 3], [0, 0, 1]]),
        ({"fill_missing": True}, [[0, 1, 1], [0, 0, 1]]),
        ({"maf_threshold": 0.3}, np.zeros((0, 3))),
        ({"max_missing_rate": 0.2}, [[0, 0, 1]]),
        ({"maf_threshold": None, "max_missing_rate": None, "fill_missing": None}, [[0, 1, 3], [0, 0, 1]]),
    ]
    for kwargs, want in cases:
        got = qorvel.load_bed_u8_matrix(prefix + ".fam", **kwargs)
        assert got.dtype == np.uint8 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, np.asarray(want, np.uint8).reshape(-1, 3), err_msg=str(kwargs))


@pytest.mark.parametrize("n", [1, 5, 256, 1029])
def test_u8_matrix_matches_numpy_filter(tmp_path, rng, n):
    prefix, codes = fixture_set(tmp_path, rng, n)
    got = qorvel.load_bed_u8_matrix(prefix, maf_threshold=0.05, max_missing_rate=0.15, fill_missing=True)
    dos = decode_dosages(pack_codes(codes), n)
    rows = []
    for d in dos:
        called = ~np.isnan(d)
        if 1 - called.sum() / n > np.float64(np.float32(0.15)):
            continue
        if called.sum() == 0:
            continue  # maf_threshold > 0 drops rows without calls
        p = d[called].sum() / (2 * called.sum())
        if p > 0.5:
            d = np.where(called, 2 - d, d)
            p = 1 - p
        if min(p, 1 - p) < np.float32(0.05):
            continue
        mean = np.float32(d[called].mean())
        d = np.where(called, d, mean)
        rows.append(np.clip(np.floor(d.astype(np.float32) + np.float32(0.49999997)), 0, 2))
    want = np.array(rows, np.uint8).reshape(-1, n)
    np.testing.assert_array_equal(got, want)


def _bad_sets(tmp_path):
    """(name, writer, functions that must fail, message pattern)."""
    codes = np.array([[0, 2, 3, 1, 0]] * 3, np.uint8)  # 5 samples -> 2 bytes per row

    def base(p, **kw):
        write_plink(p, codes, **kw)

    def no_bed(p):
        base(p)
        os.remove(p + ".bed")

    def no_fam(p):
        base(p)
        os.remove(p + ".fam")

    def rewrite(ext, data, mode="w"):
        def make(p):
            base(p)
            with open(p + ext, mode) as f:
                f.write(data)
        return make

    short_bim = rewrite(".bim", "1\trs0\t0\t100\tA\tC\n1\trs1\t0\t200\tA\n1\trs2\t0\t300\tA\tC\n")
    extra_bim = rewrite(".bim", "1\trs3\t0\t400\tA\tC\n", "a")
    empty_fam = rewrite(".fam", "")
    bad_fam = rewrite(".fam", "\n", "a")
    tiny = rewrite(".bed", b"\x6c\x1b", "wb")

    L, S, P, U = "load", "scan", "prepare", "u8"
    return [
        ("missing bed", no_bed, [L, S, P], r"^failed to open {p}\.bed: No such file or directory \(os error 2\)$"),
        ("missing bed u8", no_bed, [U], r"^{p}\.bed: No such file or directory \(os error 2\)$"),
        ("missing fam", no_fam, [L, S, P, U], r"^{p}\.fam: No such file or directory \(os error 2\)$"),
        ("bad magic", lambda p: base(p, magic=b"\x6c\x1b\x00"), [L, S, P, U], r"^{p}\.bed: Only SNP-major BED supported$"),
        ("too small", tiny, [L, S, P, U], r"^{p}\.bed: BED too small$"),
        ("one byte long", lambda p: base(p, trailing=b"\x00"), [L, S, P],
         r"^{p}\.bed: invalid BED payload length: data_len=7, bytes_per_snp=2$"),
        ("one byte long u8", lambda p: base(p, trailing=b"\x00"), [U],
         r"^{p}\.bed: BED payload size mismatch: data_len=7 not divisible by bytes_per_snp=2$"),
        ("one row long", lambda p: base(p, trailing=b"\x00\x00"), [P, U], r"^{p}\.bed: BED/BIM SNP count mismatch: bed=4, bim=3$"),
        ("one row short", extra_bim, [P, U], r"^{p}\.bed: BED/BIM SNP count mismatch: bed=3, bim=4$"),
        ("short bim line", short_bim, [P, U], r"^Malformed BIM line at {p}\.bim:2: 1\trs1\t0\t200\tA$"),
        ("empty fam", empty_fam, [L, S, P], r"^no samples found in PLINK input$"),
        ("empty fam u8", empty_fam, [U], r"^BED sample count is zero$"),
        ("blank fam line", bad_fam, [L, S, P, U], r"^{p}\.fam:6: Malformed FAM line: $"),
    ]


def test_error_messages(tmp_path):
    fns = {"load": qorvel.load_bed_2bit_packed, "scan": qorvel.scan_bed_2bit_packed_stats,
           "prepare": qorvel.prepare_bed_2bit_packed, "u8": qorvel.load_bed_u8_matrix}
    import re
    for i, (name, writer, which, pattern) in enumerate(_bad_sets(tmp_path)):
        p = str(tmp_path / f"bad{i}")
        writer(p)
        for w in which:
            with pytest.raises(RuntimeError) as ei:
                fns[w](p)
            assert re.match(pattern.format(p=re.escape(p)), str(ei.value)), (name, w, str(ei.value))


@pytest.mark.parametrize("kwargs, msg", [
    ({"maf_threshold": 0.6}, "maf_threshold must be within [0, 0.5]"),
    ({"maf_threshold": float("nan")}, "maf_threshold must be within [0, 0.5]"),
    ({"maf_threshold": -0.01}, "maf_threshold must be within [0, 0.5]"),
    ({"max_missing_rate": 1.5}, "max_missing_rate must be within [0, 1.0]"),
    ({"het_threshold": -0.1}, "het_threshold must be within [0, 0.5]"),
    ({"het_threshold": 0.51}, "het_threshold must be within [0, 0.5]"),
])
def test_prepare_threshold_checks_come_first(kwargs, msg):
    with pytest.raises(ValueError) as ei:
        qorvel.prepare_bed_2bit_packed("/nonexistent/prefix", **kwargs)
    assert str(ei.value) == msg
    with pytest.raises(TypeError, match="argument 'maf_threshold'"):
        qorvel.prepare_bed_2bit_packed("x", maf_threshold=None)


def test_stage_log(tmp_path, rng):
    prefix, _ = fixture_set(tmp_path, rng, 8, m=4)
    code = f"""
        import qorvel
        qorvel.load_bed_2bit_packed({prefix!r})
        qorvel.prepare_bed_2bit_packed({prefix!r})
        qorvel.scan_bed_2bit_packed_stats({prefix!r})
    """
    def log_lines(env):
        return [ln for ln in run_py(code, env=env).stderr.splitlines() if "GFREADER" in ln]

    on = log_lines({"QV_PACKED_IO_DEBUG": "Yes"})
    stages = [line.split()[1] for line in on]
    assert stages == ["load_bed_2bit_packed/read_fam", "load_bed_2bit_packed/mmap_ready",
                      "load_bed_2bit_packed/row_stats_ready", "load_bed_2bit_packed/packed_copy_done",
                      "prepare_bed_2bit_packed/read_fam", "prepare_bed_2bit_packed/read_bim",
                      "prepare_bed_2bit_packed/mmap_ready", "prepare_bed_2bit_packed/row_scan_ready",
                      "prepare_bed_2bit_packed/site_keep_ready", "prepare_bed_2bit_packed/full_copy_done",
                      "scan_bed_2bit_packed_stats/read_fam", "scan_bed_2bit_packed_stats/mmap_ready",
                      "scan_bed_2bit_packed_stats/row_stats_ready"]
    assert all(line.startswith("[GFREADER-DEBUG] ") and " rss_kind=peak " in line for line in on)
    assert on[1].endswith(f"prefix={prefix} n_samples=8 n_snps=4 bytes_per_snp=2 payload=8 B")
    assert on[8].endswith("n_snps=4 kept_n=4 dropped=0 keep_ratio=1.000000")
    assert log_lines({"QV_PACKED_IO_DEBUG": "y"}) == []
    assert log_lines({}) == []
    assert len(log_lines({"QV_GS_DEBUG_STAGE": " TRUE", "QV_PACKED_IO_DEBUG": "0"})) == 13


PLINK2 = shutil.which("plink2")


@pytest.mark.skipif(PLINK2 is None, reason="plink2 not installed")
def test_row_statistics_agree_with_plink2(tmp_path):
    out = str(tmp_path / "dummy")
    subprocess.run([PLINK2, "--dummy", "301", "2000", "0.05", "acgt", "--seed", "7", "--make-bed",
                    "--out", out, "--threads", "2"], check=True, capture_output=True)
    subprocess.run([PLINK2, "--bfile", out, "--freq", "--missing", "variant-only", "--out", out,
                    "--threads", "2"], check=True, capture_output=True)
    import pandas as pd
    freq = pd.read_csv(out + ".afreq", sep="\t")
    miss = pd.read_csv(out + ".vmiss", sep="\t")
    _, mr, maf, std, n = qorvel.load_bed_2bit_packed(out)
    assert n == 301 and len(maf) == 2000
    alt = freq["ALT_FREQS"].to_numpy()
    np.testing.assert_allclose(maf, np.minimum(alt, 1 - alt), atol=1e-6)
    np.testing.assert_allclose(mr, miss["F_MISS"].to_numpy(), atol=1e-6)
    np.testing.assert_allclose(std, np.sqrt(2 * alt * (1 - alt)), rtol=2e-4)  # plink2 prints 6 digits
    # The flip flag says the BIM's second allele (plink2's REF) is the more frequent one.
    _, _, _, flip, _, _ = qorvel.scan_bed_2bit_packed_stats(out)
    np.testing.assert_array_equal(flip, (1 - alt) > 0.5)


def test_count_kernel_modes_agree(tmp_path, rng):
    # The counting kernel is chosen once per process: full AVX2, baseline AVX2
    # (n >= 256 on an AVX2 processor) or scalar (n < 256); all count alike.
    prefixes = []
    for n in (255, 256, 1024, 4099):
        prefix, _ = fixture_set(tmp_path, rng, n, m=30, name=f"k{n}")
        prefixes.append(prefix)
    code = f"""
        import hashlib, numpy as np, qorvel
        h = hashlib.sha256()
        for p in {prefixes!r}:
            for a in qorvel.scan_bed_2bit_packed_stats(p)[:5]:
                h.update(np.ascontiguousarray(a).tobytes())
            for a in qorvel.prepare_bed_2bit_packed(p, max_missing_rate=0.2)[1:6]:
                h.update(np.ascontiguousarray(a).tobytes())
        print(h.hexdigest())
    """
    digests = {mode: run_py(code, env={} if mode is None else {"QORVEL_BED_AVX2_MODE": mode}).stdout
               for mode in (None, " BaseLine ", "0", "full")}
    assert len(set(digests.values())) == 1, digests
