"""Packed fixed-lambda scans: one null fit, then every marker tested at that
lambda, to arrays and association TSV files."""
import functools
import re

import numpy as np
import pytest

import qorvel
import lmm_ref as ref
from ctrl_c import call_with_ctrl_c
from fixtures import pack_codes, random_codes

N_SAMPLES = 30
HEAD = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt"


@pytest.fixture(scope="module")
def rec():
    rng = np.random.default_rng(21)
    m = 12
    codes = random_codes(rng, m, N_SAMPLES, p_missing=0.1)
    codes[3] = 0                      # monomorphic, no missing call: rotated row zero
    packed = pack_codes(codes, padding="missing")
    return dict(packed=packed, m=m, row_flip=rng.random(m) < 0.4,
                row_maf=rng.uniform(0.05, 0.5, m).astype(np.float32))


@functools.lru_cache(maxsize=None)
def kinship_model(n, seed=3):
    """Eigen-decomposition of a kinship over n samples, covariates and y
    (shared: callers copy before changing them)."""
    md = ref.model(np.random.default_rng(seed), n=n, q0=2)
    return md["U"], md["s"].astype(np.float32), md["X"][:, 1:].copy(), md["y"]


def embed_u(U, idx, n_samples, extra_cols, seed=9):
    """u with n_samples rows: rows idx hold U, every other entry is noise
    (rows outside idx and columns beyond n must never be read)."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(n_samples, U.shape[1] + extra_cols)).astype(np.float32)
    u[idx, :U.shape[1]] = U
    return u


def dense_row(K, X, y, g, x, ml0):
    """beta, se, pwald, plrt of column g at log10 lambda x on H = K + lambda I."""
    Xg = np.c_[X, g]
    beta, se = ref.dense_beta_se(K, Xg, y, x)
    return [beta, se, ref.wald_p(beta, se), ref.lrt_p(ref.dense_ml(K, Xg, y, x), ml0)]


@pytest.mark.parametrize("samples,model,tau,seed,offset", [
    (None, "add", 0.0, 3, 0.0),
    (None, "add", 0.0, 3, 1e4),                                          # phenotype far from 0
    (np.r_[np.arange(27, 3, -1), 1].astype(np.int64), "dom", 0.05, 3, 0.0),   # any order
    (np.arange(24, dtype=np.int64), "het", 0.0, 9, 0.0),                      # identity prefix
    (np.arange(24, dtype=np.int64)[::-1].copy(), "rec", 0.0, 4, 0.0),
])
def test_array_scan_against_dense_numpy(rec, samples, model, tau, seed, offset):
    idx = np.arange(N_SAMPLES) if samples is None else samples
    n = len(idx)
    U, s, xc, y = kinship_model(n, seed)
    y = y + offset
    u = embed_u(U, idx, N_SAMPLES, extra_cols=0 if samples is None else 3)
    s_full = np.r_[s, np.full(u.shape[1] - n, 7.0, np.float32)]
    rows = np.array([5, 3, 0, 11, 7, 2], dtype=np.int64)
    flip, maf = rec["row_flip"][rows], rec["row_maf"][rows]
    lbd, ml0, reml0, got = qorvel.fastlmm_assoc_packed_f32(
        rec["packed"], N_SAMPLES, flip, maf, u, s_full, y, xc, sample_indices=samples,
        row_indices=rows, max_iter=200, tol=1e-8, tau=tau, model=model)
    # Null fit: the REML search on the same rotated design, and the dense optimum.
    ut = U.T.astype(np.float32).astype(np.float64)
    X = np.c_[np.ones(n), xc]
    s_eff = s.astype(np.float64) + tau
    null = qorvel.lmm_reml_null_f32(s_eff, ut @ X, ut @ y, -5.0, 5.0, 200, 1e-8)
    # (The likelihood is flat near the optimum: lambda agrees less tightly.)
    np.testing.assert_allclose(lbd, null[0], rtol=1e-4)
    np.testing.assert_allclose([ml0, reml0], null[1:], rtol=1e-8)
    K = (U * s_eff) @ U.T
    x_opt = ref.reml_argmax(lambda x: ref.dense_reml(K, X, y, x), -5, 5)
    np.testing.assert_allclose(np.log10(lbd), x_opt, atol=1e-3)
    np.testing.assert_allclose(ml0, ref.dense_ml(K, X, y, np.log10(lbd)), rtol=1e-6)
    # Markers: dense GLS at that lambda; the rotated chunk scan at the same point.
    coded = ref.code_rows(rec["packed"], N_SAMPLES, flip, maf, model, samples=idx, rows=rows)
    grot = (U.T.astype(np.float32) @ coded.T).T.astype(np.float32)
    chunk = qorvel.lmm_assoc_chunk_f32(s_eff, ut @ X, ut @ y, np.log10(lbd), grot, nullml=ml0)
    for k in range(len(rows)):
        if not np.any(coded[k]):
            assert np.isnan(got[k, :3]).all() and got[k, 3] == 1.0
            continue
        want = dense_row(K, X, y, coded[k].astype(np.float64), np.log10(lbd), ml0)
        np.testing.assert_allclose(got[k], want, rtol=2e-3, atol=1e-6)
        np.testing.assert_allclose(got[k], chunk[k], rtol=1e-4, atol=1e-7)


def test_fixed_lambda_and_fixed_ml0_routes(rec):
    U, s, xc, y = kinship_model(N_SAMPLES)
    args = (rec["packed"], N_SAMPLES, rec["row_flip"], rec["row_maf"], U.astype(np.float32), s, y, xc)
    X = np.c_[np.ones(N_SAMPLES), xc]
    K = (U * s.astype(np.float64)) @ U.T
    # A fixed lambda needs no bracket: low >= high passes.
    lbd, ml0, reml0, res = qorvel.fastlmm_assoc_packed_f32(*args, low=3.0, high=1.0, fixed_lbd=0.37)
    assert lbd == 0.37
    np.testing.assert_allclose([ml0, reml0], [ref.dense_ml(K, X, y, np.log10(0.37)),
                                              ref.dense_reml(K, X, y, np.log10(0.37))], rtol=1e-6)
    # The caller's ml0 is returned unchanged and every plrt compares with it.
    _, ml0b, _, resb = qorvel.fastlmm_assoc_packed_f32(*args, fixed_lbd=0.37, fixed_ml0=ml0 - 2.0)
    assert ml0b == ml0 - 2.0
    np.testing.assert_array_equal(resb[:, :3], res[:, :3])
    ok = np.isfinite(res[:, 0])
    assert (resb[ok, 3] < res[ok, 3]).all()
    assert (qorvel.fastlmm_assoc_packed_f32(*args, fixed_ml0=1e6)[3][:, 3] == 1.0).all()
    # max_iter 0 keeps the midpoint; the default low is -5.
    assert qorvel.fastlmm_assoc_packed_f32(*args, max_iter=0)[0] == 1.0
    assert qorvel.fastlmm_assoc_packed_f32(*args, low=-3.0, max_iter=0)[0] == 10.0
    assert "low=..." in qorvel.fastlmm_assoc_packed_f32.__text_signature__


def test_tsv_equals_array_and_threads_agree(rec, tmp_path):
    U, s, xc, y = kinship_model(N_SAMPLES)
    m = rec["m"]
    head = (rec["packed"], N_SAMPLES, rec["row_flip"], rec["row_maf"], U.astype(np.float32), s, y, xc)
    chrom, pos = [f"c{i % 2}" for i in range(m)], [100 + i for i in range(m)]
    a0, a1 = ["A"] * m, [f"G{i}" for i in range(m)]
    arrays, texts = [], []
    for threads in (0, 1, 4):
        fit_a = qorvel.fastlmm_assoc_packed_f32(*head, threads=threads, progress_every=5)
        out = tmp_path / f"t{threads}.tsv"
        fit_t = qorvel.fastlmm_assoc_packed_f32_to_tsv(
            *head, None, -5.0, 5.0, 50, 1e-2, 0.0, threads, "add", chrom, pos, a0, a1, str(out),
            None, 5, None, None, None)
        assert fit_t == fit_a[:3]
        arrays.append(fit_a[3])
        texts.append(out.read_text())
    for a, t in zip(arrays[1:], texts[1:]):
        np.testing.assert_array_equal(a, arrays[0])
        assert t == texts[0]
    arr = arrays[0]
    lines = texts[0].splitlines()
    assert lines[0] == HEAD and len(lines) == m + 1

    for k, line in enumerate(lines[1:]):
        assert line.split("\t") == [chrom[k], str(pos[k]), a0[k], a1[k],
                                    ref.tsv_fix4(float(rec["row_maf"][k])), ref.tsv_fix4(arr[k, 0]),
                                    ref.tsv_fix4(arr[k, 1]), ref.tsv_exp4(arr[k, 2]),
                                    ref.tsv_exp4(arr[k, 3])]
    assert lines[4].split("\t")[5:] == ["NaN", "NaN", "NaN", "1.0000e0"]   # monomorphic row 3


def tsv_call(rec, out, **over):
    U, s, xc, y = kinship_model(N_SAMPLES)
    m = rec["m"]
    kw = dict(packed=rec["packed"], n_samples=N_SAMPLES, row_flip=rec["row_flip"],
              row_maf=rec["row_maf"], u=U.astype(np.float32), s=s, y=y, x=xc,
              sample_indices=None, low=-5.0, high=5.0, max_iter=50, tol=1e-2, tau=0.0,
              threads=0, model="add", chrom=["1"] * m, pos=list(range(m)), allele0=["A"] * m,
              allele1=["C"] * m, out_tsv=str(out), progress_callback=None, progress_every=0,
              fixed_lbd=None, fixed_ml0=None, row_indices=None)
    kw.update(over)
    return kw


def test_progress_and_empty_selection(tmp_path):
    rng = np.random.default_rng(2)
    n, m = 8, 2500
    packed = pack_codes(random_codes(rng, m, n, p_missing=0.0), padding="missing")
    U, s, xc, y = kinship_model(n)
    calls = []
    args = (packed, n, np.zeros(m, bool), np.full(m, 0.3, np.float32), U.astype(np.float32), s, y)
    qorvel.fastlmm_assoc_packed_f32(*args, progress_every=1000,
                                    progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(1000, 2500), (2000, 2500), (2500, 2500)]
    calls.clear()
    qorvel.fastlmm_assoc_packed_f32(*args, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(2500, 2500)]
    calls.clear()
    empty = dict(row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32),
                 row_indices=np.zeros(0, np.int64), chrom=[], pos=[], allele0=[], allele1=[],
                 progress_callback=lambda d, t: calls.append((d, t)))
    rec = dict(packed=packed, m=m, row_flip=None, row_maf=None)
    kw = tsv_call(rec, tmp_path / "e.tsv", n_samples=n, u=U.astype(np.float32), s=s, y=y, x=None,
                  **empty)
    qorvel.fastlmm_assoc_packed_f32_to_tsv(**kw)
    assert (tmp_path / "e.tsv").read_text() == HEAD + "\n"
    arr_kw = {k: kw[k] for k in ("packed", "n_samples", "row_flip", "row_maf", "u", "s", "y",
                                 "row_indices", "progress_callback")}
    assert qorvel.fastlmm_assoc_packed_f32(**arr_kw)[3].shape == (0, 4)
    assert calls == []


def test_validation_messages_in_order(rec, tmp_path):
    m = rec["m"]
    out = tmp_path / "v.tsv"
    U32 = np.asarray(kinship_model(N_SAMPLES)[0], np.float32)
    cases = [
        (dict(low=1.0, high=1.0), "low must be < high"),
        (dict(low=1.0, high=1.0, tol=0.0), "low must be < high"),
        (dict(tol=np.nan), "tol must be positive and finite"),
        (dict(tau=-1e-9), "tau must be finite and >= 0"),
        (dict(tau=np.inf, n_samples=0), "tau must be finite and >= 0"),
        (dict(n_samples=0), "n_samples must be > 0"),
        (dict(model="addx"), "model must be one of: add, dom, rec, het"),
        (dict(n_samples=33), "packed second dimension mismatch: got 8, expected 9"),
        (dict(row_flip=np.ones(2 * m, bool)[::2]), "argument 'row_flip': The given array is not contiguous"),
        (dict(row_maf=np.ones(2 * m, np.float32)[::2]), "argument 'row_maf': The given array is not contiguous"),
        (dict(row_indices=np.array([m], np.int64)), f"row_indices[0] out of range: {m} >= {m}"),
        (dict(row_flip=np.ones(3, bool)), f"row_flip length mismatch: got 3, expected {m}"),
        (dict(row_maf=np.ones(3, np.float32)), f"row_maf length mismatch: got 3, expected {m}"),
        (dict(allele1=["C"]), f"TSV metadata length mismatch: rows={m}, chrom={m}, pos={m}, allele0={m}, allele1=1"),
        (dict(y=np.ones(60)[::2]), "argument 'y': The given array is not contiguous"),
        (dict(y=np.ones(0)), "y must not be empty"),
        (dict(sample_indices=np.arange(29, dtype=np.int64)), "sample_indices length mismatch: got 29, expected 30"),
        (dict(sample_indices=np.r_[np.arange(29), 30].astype(np.int64)), "sample_indices[29] out of range: 30 >= 30"),
        (dict(y=np.ones(29)), "len(y)=29 must equal n_samples=30 when sample_indices is not provided"),
        (dict(u=np.ones((29, 30), np.float32)), "u row count mismatch: got 29, expected 30"),
        (dict(u=np.ones((30, 0), np.float32), s=np.ones(0, np.float32)), "u must have at least 1 component"),
        (dict(s=np.ones(60, np.float32)[::2]), "argument 's': The given array is not contiguous"),
        (dict(s=np.ones(29, np.float32)), "s length mismatch: got 29, expected 30"),
        (dict(u=np.ones((30, 29), np.float32), s=np.ones(29, np.float32)),
         "u must provide full-rank eigenvectors for packed fixed-lambda scan: got k=29, expected >= n=30"),
        (dict(u=np.ones((30, 31), np.float32), s=np.r_[np.ones(30), np.nan].astype(np.float32)),
         "invalid s/tau produced non-finite values"),
        (dict(x=np.ones((29, 1))), "x row count mismatch: got 29, expected 30"),
        (dict(x=np.random.default_rng(1).normal(size=(30, 29))), "n must be > p for null model: n=30, p=30"),
        (dict(x=np.random.default_rng(1).normal(size=(30, 28))), "n must be > p+1 for SNP tests: n=30, p=29"),
        (dict(u=np.asfortranarray(U32)), "u must be contiguous (C-order)"),
        (dict(x=np.asfortranarray(np.ones((30, 2)))), "x must be contiguous (C-order)"),
        (dict(fixed_lbd=0.0), "fixed_lbd must be finite and > 0 when provided"),
        (dict(fixed_lbd=np.inf), "fixed_lbd must be finite and > 0 when provided"),
        (dict(fixed_ml0=np.nan), "fixed_ml0 must be finite when provided"),
        (dict(fixed_lbd=2.0, fixed_ml0=np.nan), "fixed_ml0 must be finite when provided"),
        (dict(low=np.nan), "invalid fixed lambda in packed fastlmm"),
        (dict(low=-700.0, high=-600.0), "invalid fixed lambda in packed fastlmm"),
    ]
    for over, msg in cases:
        for form in ("array", "tsv"):
            kw = tsv_call(rec, out, **over)
            if form == "array":
                if "allele1" in over:
                    continue
                for k in ("chrom", "pos", "allele0", "allele1", "out_tsv"):
                    kw.pop(k)
                func = qorvel.fastlmm_assoc_packed_f32
            else:
                func = qorvel.fastlmm_assoc_packed_f32_to_tsv
            exc = TypeError if "contiguous" in msg and "C-order" not in msg else RuntimeError
            with pytest.raises(exc) as e:
                func(**kw)
            assert str(e.value) == msg, (over, form)
    assert not out.exists()
    # A Fortran-ordered packed record is accepted; tau -0.0 too.
    kw = tsv_call(rec, out, packed=np.asfortranarray(rec["packed"]), tau=-0.0)
    qorvel.fastlmm_assoc_packed_f32_to_tsv(**kw)
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.fastlmm_assoc_packed_f32_to_tsv(**tsv_call(rec, str(tmp_path / "a\0b")))


@pytest.mark.parametrize("case", ["constant", "covariate_line"])
def test_phenotype_fitted_exactly_is_refused(rec, tmp_path, case):
    """A y the intercept and x fit exactly (NumPy leaves no residual) has no
    variance for the model: both forms refuse it, with the searched or the
    caller's lambda, before any file is made (no lambda at the search's bound
    and rows of NaN returned as a success)."""
    U, s, xc, _ = kinship_model(N_SAMPLES)
    y = np.full(N_SAMPLES, 5.0) if case == "constant" else 1e3 - 3.0 * xc[:, 0]
    X = np.c_[np.ones(N_SAMPLES), xc]
    assert np.sum((y - X @ np.linalg.lstsq(X, y, rcond=None)[0]) ** 2) < 1e-26 * (y @ y)
    out = tmp_path / "exact.tsv"
    msg = ("y is fitted exactly by the covariates (it is constant beside an intercept, or the covariates "
           "reproduce it, up to the rounding of its values): it leaves no variance for the mixed model")
    for fixed_lbd in (None, 0.5):
        kw = tsv_call(rec, out, y=y, fixed_lbd=fixed_lbd)
        with pytest.raises(ValueError) as e:
            qorvel.fastlmm_assoc_packed_f32_to_tsv(**kw)
        assert str(e.value) == msg
        for k in ("chrom", "pos", "allele0", "allele1", "out_tsv"):
            kw.pop(k)
        with pytest.raises(ValueError) as e:
            qorvel.fastlmm_assoc_packed_f32(**kw)
        assert str(e.value) == msg
    assert not out.exists()


def test_scan_failures_leave_an_earlier_file_and_join_writer(rec, tmp_path, monkeypatch, capfd):
    U, s, xc, y = kinship_model(N_SAMPLES)
    s = s.copy()
    # tau + lambda driving one eigenvalue to zero: refused when the null system is built.
    s[0] = -1.0
    out = tmp_path / "z.tsv"
    # A failed or stopped scan leaves no partial table: an earlier file stays as it was.
    out.write_text("earlier\n")
    with pytest.raises(RuntimeError, match=re.escape("non-positive s[i] + lbd in packed fastlmm")):
        qorvel.fastlmm_assoc_packed_f32_to_tsv(**tsv_call(rec, out, s=s, tau=0.5, fixed_lbd=0.5))
    assert out.read_text() == "earlier\n"

    def boom(done, total):
        raise ValueError("callback failed")
    with pytest.raises(ValueError, match="callback failed"):
        qorvel.fastlmm_assoc_packed_f32_to_tsv(**tsv_call(rec, out, progress_callback=boom,
                                                          progress_every=5))
    assert out.read_text() == "earlier\n"

    with pytest.raises(KeyboardInterrupt):
        call_with_ctrl_c(qorvel.fastlmm_assoc_packed_f32_to_tsv, **tsv_call(rec, out, progress_every=5), at_done=0)
    assert out.read_text() == "earlier\n"
    bad = str(tmp_path / "nodir" / "x.tsv")
    with pytest.raises(RuntimeError) as e:
        qorvel.fastlmm_assoc_packed_f32_to_tsv(**tsv_call(rec, bad))
    assert str(e.value).startswith((f"create {bad}: ", f"writer queue send failed for {bad}: "))
    monkeypatch.setenv("QV_FASTLMM_PACKED_STAGE_TIMING", "on")
    qorvel.fastlmm_assoc_packed_f32_to_tsv(**tsv_call(rec, out, threads=2))
    kw = tsv_call(rec, out, threads=2)
    for key in ("chrom", "pos", "allele0", "allele1", "out_tsv"):
        kw.pop(key)
    qorvel.fastlmm_assoc_packed_f32(**kw)
    num = r"\d+\.\d{3}s \(\d+\.\d%\)"
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2
    for line, tsv in zip(lines, (num, r"0\.000s \(0\.0%\)")):
        assert re.fullmatch(rf"FaST-LMM packed timing: decode={num}, proj={num}, assoc={num}, "
                            rf"tsv={tsv}, other={num}, total=\d+\.\d{{3}}s, rows={rec['m']}, "
                            rf"n=30, threads=2", line), line
    monkeypatch.setenv("QV_FASTLMM_PACKED_STAGE_TIMING", "0")
    qorvel.fastlmm_assoc_packed_f32(**kw)
    assert capfd.readouterr().err == ""
