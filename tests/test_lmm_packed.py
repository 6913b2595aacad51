"""Packed-genotype mixed-model scans to arrays and association TSV files."""
import re

import numpy as np
import pytest

import qorvel
import lmm_ref as ref
from ctrl_c import call_with_ctrl_c
from fixtures import pack_codes, random_codes

N_SAMPLES = 30  # packed samples; models use subsets of them
SEARCH = dict(max_iter=300, tol=1e-10)


@pytest.fixture(scope="module")
def record():
    rng = np.random.default_rng(11)
    m = 14
    codes = random_codes(rng, m, N_SAMPLES, p_missing=0.15)
    codes[3] = 2          # all het
    codes[4, :] = 0       # all hom ref, and one missing sample
    codes[4, 5] = 1
    packed = pack_codes(codes, padding="missing")
    row_flip = rng.random(m) < 0.4
    row_maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    row_maf[4] = 0.0      # the missing sample fills 0: a constant row
    row_maf[5] = np.nan   # fill 0
    row_maf[6] = 0.3      # fill 0.6
    row_maf[7] = 0.5      # fill 1
    return dict(packed=packed, row_flip=row_flip, row_maf=row_maf, m=m)


def model_for(samples, seed=5):
    rng = np.random.default_rng(seed)
    md = ref.model(rng, n=len(samples), q0=2)
    return md


def scan_inputs(record, samples, rows=None, seed=5):
    md = model_for(samples, seed)
    s, xc, yr = ref.rotated(md)
    ut = md["U"].T.astype(np.float32)
    m = record["m"] if rows is None else len(rows)
    sel = np.arange(record["m"]) if rows is None else np.asarray(rows)
    rng = np.random.default_rng(seed + 1)
    flip = record["row_flip"][sel] if rows is None else rng.random(m) < 0.5
    maf = record["row_maf"][sel]
    return md, s, xc, yr, ut, flip, maf


SAMPLE_CASES = {
    "all": None,
    "prefix": np.arange(26),                                   # identity path, n < n_samples
    "shuffled_with_repeat": np.r_[np.arange(29, 4, -1), 7, 7].astype(np.int64),
}


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het"])
@pytest.mark.parametrize("case", list(SAMPLE_CASES))
def test_array_scan_equals_chunk_scan_of_numpy_rows(record, model, case):
    samples = SAMPLE_CASES[case]
    smp = np.arange(N_SAMPLES) if samples is None else samples
    rows = np.array([0, 2, 2, 9, 3, 4, 13, 5, 6, 7], dtype=np.int64)
    md, s, xc, yr, ut, flip, maf = scan_inputs(record, smp, rows)
    coded = ref.code_rows(record["packed"], N_SAMPLES, flip, maf, model, samples=smp, rows=rows)
    grot = (ut @ coded.T).T.astype(np.float32)
    nullml = qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0)[1]
    expect = qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, grot, nullml=nullml, **SEARCH)
    got = qorvel.lmm_reml_assoc_packed_f32(
        record["packed"], N_SAMPLES, flip, maf, s, xc, yr, ut, sample_indices=samples, row_indices=rows,
        model=model, nullml=nullml, rotate_block_rows=3, **SEARCH)
    assert got.shape == (len(rows), 4)
    ok = np.isfinite(expect[:, 1]) & (expect[:, 1] < 1e3)
    np.testing.assert_allclose(got[ok], expect[ok], rtol=2e-3, atol=1e-5)
    # Rows whose coded values are constant (centred to zeros) lie in the
    # intercept's span: not tested.
    for k, r in enumerate(rows):
        if np.all(coded[k] == 0):
            assert np.isnan(got[k, :2]).all() and (got[k, 2:] == 1.0).all()


def test_phenotype_fitted_exactly_by_covariates(record, tmp_path):
    """A constant phenotype (the intercept fits it; NumPy leaves no residual)
    has nothing for a marker to explain: both scans refuse y_rot before any
    file is made, not rows of NaN or p-values of the ridge's shrinkage."""
    md, s, _, _, ut, flip, maf = scan_inputs(record, np.arange(N_SAMPLES))
    X, U = md["X"], md["U"]
    y = np.full(N_SAMPLES, 5.0)
    assert np.allclose(X @ np.linalg.lstsq(X, y, rcond=None)[0], y, rtol=1e-14)
    args = (record["packed"], N_SAMPLES, flip, maf, s, U.T @ X, U.T @ y, ut)
    m = record["m"]
    meta = (["1"] * m, list(range(m)), ["A"] * m, ["C"] * m)
    out = tmp_path / "exact.tsv"
    for call in (lambda: qorvel.lmm_reml_assoc_packed_f32(*args, nullml=-50.0),
                 lambda: qorvel.lmm_reml_assoc_packed_f32_to_tsv(*args, *meta, str(out))):
        with pytest.raises(ValueError, match=r"^y_rot is fitted exactly by the covariates \(it is "
                                             r"constant beside an intercept"):
            call()
    assert not out.exists()


def test_thread_counts_layouts_and_warm_starts(record):
    md, s, xc, yr, ut, flip, maf = scan_inputs(record, np.arange(N_SAMPLES))
    args = (record["packed"], N_SAMPLES, flip, maf, s, xc, yr, ut)
    base = qorvel.lmm_reml_assoc_packed_f32(*args, threads=1)
    # Fortran-ordered packed / xcov / u_t read as the same matrices.
    same = qorvel.lmm_reml_assoc_packed_f32(
        np.asfortranarray(record["packed"]), N_SAMPLES, flip, maf, s, np.asfortranarray(xc), yr,
        np.asfortranarray(ut), threads=1)
    np.testing.assert_array_equal(same, base)
    # Thread counts change the warm-start chains: equal within the search tolerance.
    for threads in (0, 4):
        np.testing.assert_allclose(qorvel.lmm_reml_assoc_packed_f32(*args, threads=threads), base,
                                   rtol=2e-2, atol=1e-3)
    # max_iter 0: every marker evaluated at the clamped start (or the midpoint).
    for init, x0 in [(None, 0.0), (7.0, 2.0), (-9.0, -3.0), (np.nan, 0.0), (np.inf, 0.0), (0.4, 0.4)]:
        got = qorvel.lmm_reml_assoc_packed_f32(*args, low=-3.0, high=2.0, max_iter=0,
                                               init_log10_lbd=init)
        x_used = x0 if init is not None and np.isfinite(init) else -0.5
        coded = ref.code_rows(record["packed"], N_SAMPLES, flip, maf)
        grot = (ut @ coded.T).T.astype(np.float32)
        at_x = qorvel.lmm_reml_chunk_f32(s, xc, yr, x_used - 1e-9, x_used + 1e-9, grot, max_iter=0)
        np.testing.assert_allclose(got, at_x, rtol=1e-3, atol=1e-6)


def test_tsv_equals_array_at_four_decimals(record, tmp_path):
    md, s, xc, yr, ut, flip, maf = scan_inputs(record, np.arange(N_SAMPLES))
    m = record["m"]
    chrom = [f"c{i % 3}" for i in range(m)]
    pos = [1000 + 7 * i - 2**40 * (i == 2) for i in range(m)]
    a0, a1 = ["A"] * m, [f"T{i}" for i in range(m)]
    args = (record["packed"], N_SAMPLES, flip, maf, s, xc, yr, ut)
    for nullml in (None, -40.0):
        # Same blocks and thread count: the same warm-start chains.
        arr = qorvel.lmm_reml_assoc_packed_f32(*args, threads=1, nullml=nullml,
                                               rotate_block_rows=4)
        out = tmp_path / f"o{nullml}.tsv"
        n_written = qorvel.lmm_reml_assoc_packed_f32_to_tsv(*args, chrom, pos, a0, a1, str(out),
                                                            threads=1, nullml=nullml,
                                                            rotate_block_rows=4)
        assert n_written == m
        lines = out.read_text().splitlines()
        head = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald"
        assert lines[0] == head + ("\tplrt" if nullml is not None else "")

        for k, line in enumerate(lines[1:]):
            want = [chrom[k], str(pos[k]), a0[k], a1[k], ref.tsv_fix4(float(maf[k])),
                    ref.tsv_fix4(arr[k, 0]), ref.tsv_fix4(arr[k, 1]), ref.tsv_exp4(arr[k, 2])] + \
                ([ref.tsv_exp4(arr[k, 3])] if nullml else [])
            assert line.split("\t") == want


def packed_args(record, n=N_SAMPLES, **over):
    md = model_for(np.arange(n))
    s, xc, yr = ref.rotated(md)
    d = dict(packed=record["packed"], n_samples=N_SAMPLES, row_flip=record["row_flip"],
             row_maf=record["row_maf"], s=s, xcov=xc, y_rot=yr,
             u_t=md["U"].T.astype(np.float32).copy())
    d.update(over)
    return d


def tsv_meta(m, path):
    return dict(chrom=["1"] * m, pos=list(range(m)), allele0=["A"] * m, allele1=["C"] * m,
                out_tsv=str(path))


def test_validation_messages_in_order(record, tmp_path):
    m = record["m"]
    nc = np.ones(2 * m, bool)[::2]
    cases = [
        (dict(n_samples=0), "n_samples must be > 0"),
        (dict(low=np.nan), "low must be < high"),
        (dict(low=1.0, high=1.0), "low must be < high"),
        (dict(tol=0.0), "tol must be positive and finite"),
        (dict(tol=np.inf), "tol must be positive and finite"),
        (dict(model="additive"), "model must be one of: add, dom, rec, het"),
        (dict(model=" add"), "model must be one of: add, dom, rec, het"),
        (dict(model=""), "model must be one of: add, dom, rec, het"),
        (dict(n_samples=33), "packed second dimension mismatch: got 8, expected 9"),
        (dict(row_flip=nc), "argument 'row_flip': The given array is not contiguous"),
        (dict(row_maf=np.ones(2 * m, np.float32)[::2]), "argument 'row_maf': The given array is not contiguous"),
        (dict(row_indices=np.arange(2 * m, dtype=np.int64)[::2]), "argument 'row_indices': The given array is not contiguous"),
        (dict(row_indices=np.array([0, -1], np.int64)), "row_indices[1] must be >= 0, got -1"),
        (dict(row_indices=np.array([m], np.int64)), f"row_indices[0] out of range: {m} >= {m}"),
        (dict(row_indices=np.array([1, 2], np.int64)), "row_flip/row_maf length mismatch with packed rows"),
        ("tsv", f"TSV metadata length mismatch: rows={m}, chrom={m - 1}, pos={m}, allele0={m}, allele1={m}"),
        (dict(y_rot=np.ones(60)[::2]), "argument 'y_rot': The given array is not contiguous"),
        (dict(y_rot=np.ones(0)), "y_rot must not be empty"),
        (dict(s=np.ones(60)[::2]), "argument 's': The given array is not contiguous"),
        (dict(s=np.ones(29)), "len(S) must equal len(y_rot)"),
        (dict(sample_indices=np.arange(60, dtype=np.int64)[::2]), "argument 'sample_indices': The given array is not contiguous"),
        (dict(sample_indices=np.arange(29, dtype=np.int64)), "sample_indices length mismatch: got 29, expected 30"),
        (dict(sample_indices=np.r_[np.arange(29), 30].astype(np.int64)), "sample_indices[29] out of range: 30 >= 30"),
        (dict(n_samples=31), "len(y_rot)=30 must equal n_samples=31 when sample_indices is not provided"),
        (dict(xcov=np.ones((29, 2))), "xcov.n_rows must equal len(y_rot)"),
        (dict(xcov=np.random.default_rng(1).normal(size=(30, 29))), "n must be > p_cov+1"),
        (dict(u_t=np.ones((30, 29), np.float32)), "u_t must be (n, n) and row-major U^T"),
    ]
    for over, msg in cases:
        for fn in ("array", "tsv"):
            if over == "tsv":
                if fn == "array":
                    continue
                meta = tsv_meta(m, tmp_path / "v.tsv")
                meta["chrom"] = meta["chrom"][:-1]
                kw = dict(packed_args(record), **meta)
            else:
                kw = packed_args(record, **over)
                if fn == "tsv":
                    kw.update(tsv_meta(m, tmp_path / "v.tsv"))
            exc = TypeError if "contiguous" in msg else RuntimeError
            func = qorvel.lmm_reml_assoc_packed_f32 if fn == "array" else \
                qorvel.lmm_reml_assoc_packed_f32_to_tsv
            with pytest.raises(exc) as e:
                func(**kw)
            assert str(e.value) == msg, (over, fn)
    assert not (tmp_path / "v.tsv").exists()
    # Accepted model spellings; ASCII case folded.
    for text in ("ADD", "Add", "DoM", "HET", "rec"):
        qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), model=text, max_iter=0)
    with pytest.raises(OverflowError):
        qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), max_iter=-1)
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(record),
                                                **tsv_meta(m, str(tmp_path / "a\0b")))


def test_progress_points(record, tmp_path):
    m = record["m"]
    calls = []
    qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), rotate_block_rows=3, progress_every=5,
                                     progress_callback=lambda d, t: calls.append((d, t)), max_iter=2)
    assert calls == [(5, m), (10, m), (m, m)]
    calls.clear()
    qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(record), **tsv_meta(m, tmp_path / "p.tsv"),
                                            rotate_block_rows=4, max_iter=2,
                                            progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(4, m), (8, m), (12, m), (m, m)]
    calls.clear()
    qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), progress_every=100, max_iter=2,
                                     progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(m, m)]
    calls.clear()
    # Nothing selected: an empty result, a header-only file, no progress call.
    empty = np.zeros(0, np.int64)
    kw = dict(packed_args(record, row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32)),
              row_indices=empty, progress_callback=lambda d, t: calls.append((d, t)))
    assert qorvel.lmm_reml_assoc_packed_f32(**kw, nullml=-3.0).shape == (0, 4)
    out = tmp_path / "e.tsv"
    assert qorvel.lmm_reml_assoc_packed_f32_to_tsv(**kw, **tsv_meta(0, out)) == 0
    assert out.read_text() == "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"
    assert calls == []


def test_callback_errors_ctrl_c_and_writer_errors(record, tmp_path):
    m = record["m"]

    def boom(done, total):
        raise ValueError("callback failed")
    with pytest.raises(ValueError, match="callback failed"):
        qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), progress_callback=boom,
                                         progress_every=4, max_iter=2)
    out = tmp_path / "cb.tsv"
    with pytest.raises(ValueError, match="callback failed"):
        qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(record), **tsv_meta(m, out),
                                                progress_callback=boom, rotate_block_rows=4,
                                                max_iter=2)
    # A stopped scan leaves no file: a partial table would read as a whole one.
    assert not out.exists()

    with pytest.raises(KeyboardInterrupt):
        call_with_ctrl_c(qorvel.lmm_reml_assoc_packed_f32, **packed_args(record), progress_every=4, max_iter=2,
                         at_done=0)
    with pytest.raises(KeyboardInterrupt):
        call_with_ctrl_c(qorvel.lmm_reml_assoc_packed_f32_to_tsv, **packed_args(record), **tsv_meta(m, out),
                         rotate_block_rows=4, max_iter=2, at_done=0)
    assert not out.exists()
    bad = str(tmp_path / "nodir" / "x.tsv")
    with pytest.raises(RuntimeError) as e:
        qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(record), **tsv_meta(m, bad), max_iter=2)
    assert str(e.value).startswith(f"create {bad}: No such file or directory") or \
        str(e.value).startswith(f"writer queue send failed for {bad}: sending on a closed channel")


def test_stage_timing_line(record, tmp_path, monkeypatch, capfd):
    m = record["m"]
    monkeypatch.setenv("QV_LMM_PACKED_STAGE_TIMING", " Yes ")
    qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), max_iter=2, threads=2)
    qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(record), **tsv_meta(m, tmp_path / "t.tsv"),
                                            max_iter=2, threads=2)
    err = capfd.readouterr().err.splitlines()
    num = r"\d+\.\d{3}s \(\d+\.\d%\)"
    assert re.fullmatch(rf"LMM packed timing: decode={num}, proj={num}, assoc={num}, other={num}, "
                        rf"total=\d+\.\d{{3}}s, rows={m}, n=30, threads=2", err[0])
    assert re.fullmatch(rf"LMM packed timing: decode={num}, proj={num}, assoc={num}, tsv={num}, "
                        rf"other={num}, total=\d+\.\d{{3}}s, rows={m}, n=30, threads=2", err[1])
    monkeypatch.setenv("QV_LMM_PACKED_STAGE_TIMING", "0")
    qorvel.lmm_reml_assoc_packed_f32(**packed_args(record), max_iter=2)
    assert capfd.readouterr().err == ""


def test_tsv_scan_sees_ctrl_c_at_every_step_without_a_callback(tmp_path):
    rng = np.random.default_rng(0)
    n, m = 24, 40000
    packed = rng.integers(0, 256, size=(m, 6), dtype=np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.3, np.float32)
    s = np.linspace(0.1, 2.0, n)
    xcov, y = np.ones((n, 1)), rng.normal(size=n)
    u_t = np.eye(n, dtype=np.float32)
    meta = (["1"] * m, list(range(m)), ["A"] * m, ["C"] * m)
    out = tmp_path / "c.tsv"
    with pytest.raises(KeyboardInterrupt) as e:
        call_with_ctrl_c(qorvel.lmm_reml_assoc_packed_f32_to_tsv, packed, n, flip, maf, s, xcov, y, u_t, *meta,
                         str(out), progress_every=500, threads=2)
    assert str(e.value) == ""
    # The interrupted scan leaves no file behind.
    assert list(tmp_path.iterdir()) == []
