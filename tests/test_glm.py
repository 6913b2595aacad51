"""Linear-model scans: dense, packed and streamed PLINK, arrays and TSV files,
checked against independent fits (statsmodels / NumPy and scipy.stats)."""
import os

import numpy as np
import pytest
import scipy.stats as st
import statsmodels.api as sm

import qorvel
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import decode_dosages, pack_codes, random_codes, write_plink

NAN = float("nan")


# ---------------------------------------------------------------------------
# Independent references.

def ols(y, x, g):
    """statsmodels fit of y on [x, g]: params, bse, pvalues (covariates first)."""
    return sm.OLS(y, np.column_stack([x, g])).fit()


def marker_reference(y, x, g):
    """(beta, se, pwald, plrt) of the marker column, or NaN when the marker is
    collinear with the covariates."""
    d = np.column_stack([x, g])
    if np.linalg.matrix_rank(d) < d.shape[1]:
        return np.full(4, NAN)
    fit = ols(y, x, g)
    n, df = len(y), fit.df_resid
    t = fit.params[-1] / fit.bse[-1]
    plrt = st.chi2.sf(n * np.log1p(t * t / df), 1)
    return np.array([fit.params[-1], fit.bse[-1], 2 * st.t.sf(abs(t), df), plrt])


def fmt_fixed(v):
    v = float(v)
    return "NaN" if np.isnan(v) else ("inf" if v == np.inf else "-inf" if v == -np.inf else f"{v:.4f}")


def fmt_exp(v):
    v = float(v)
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    mant, ex = f"{v:.4e}".split("e")
    return f"{mant}e{int(ex)}"


def tsv_line(chrom, pos, a0, a1, maf, r):
    return "\t".join([chrom, str(pos), a0, a1, fmt_fixed(np.float32(maf)), fmt_fixed(r[0]),
                      fmt_fixed(r[1]), fmt_exp(r[2]), fmt_exp(r[3])]) + "\n"


HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


def design(rng, n, k=2):
    x = np.column_stack([np.ones(n), rng.normal(size=(n, k))])
    y = x @ rng.normal(size=k + 1) + rng.normal(size=n)
    return y, x


# ---------------------------------------------------------------------------
# Dense scans.

def test_dense_scans_match_statsmodels(rng):
    n, m = 60, 7
    y, x = design(rng, n)
    x[:, 1] = x[:, 1].astype(np.float32)  # exactly representable as a marker row
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    g[3] = 1.0            # constant: collinear with the intercept
    g[5] = x[:, 1]        # equal to a covariate
    ixx = np.linalg.inv(x.T @ x)
    coef = qorvel.glmf32(y, x, ixx, g)
    full = qorvel.glmf32_full(y, x, ixx, g)
    assert coef.shape == (m, 6) and full.shape == (m, 12)
    q0 = x.shape[1]
    for r in range(m):
        gr = g[r].astype(np.float64)
        if r in (3, 5):
            assert np.isnan(coef[r, [0, 1, q0 + 2]]).all()
            assert np.isnan(full[r, 3 * q0:]).all()
            # Covariate statistics of the model without the marker.
            base = sm.OLS(y, x).fit()
            np.testing.assert_allclose(coef[r, 2:2 + q0], base.pvalues, rtol=1e-8)
            np.testing.assert_allclose(full[r, 0:3 * q0:3], base.params, rtol=1e-9)
            np.testing.assert_allclose(full[r, 1:3 * q0:3], base.bse, rtol=1e-9)
            continue
        fit = ols(y, x, gr)
        np.testing.assert_allclose(coef[r, :2], [fit.params[-1], fit.bse[-1]], rtol=1e-9)
        np.testing.assert_allclose(coef[r, 2:], fit.pvalues, rtol=1e-8)
        np.testing.assert_allclose(full[r, 0::3], fit.params, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(full[r, 1::3], fit.bse, rtol=1e-9)
        np.testing.assert_allclose(full[r, 2::3], fit.pvalues, rtol=1e-8)
    # The full layout repeats the short one.
    np.testing.assert_array_equal(full[:, [3 * q0, 3 * q0 + 1, 3 * q0 + 2]], coef[:, [0, 1, q0 + 2]])
    np.testing.assert_array_equal(full[:, 2:3 * q0:3], coef[:, 2:2 + q0])


def test_dense_layouts_steps_and_threads_agree(rng):
    n, m = 41, 23
    y, x = design(rng, n, 3)
    g = rng.normal(size=(m, n)).astype(np.float32)
    ixx = np.linalg.inv(x.T @ x)
    ref = qorvel.glmf32(y, x, ixx, g)
    variants = [
        dict(x=np.asfortranarray(x)), dict(ixx=np.asfortranarray(ixx)),
        dict(g=np.asfortranarray(g)), dict(g=np.ascontiguousarray(g.T).T),
        dict(step=0), dict(step=1), dict(step=1000), dict(threads=1), dict(threads=4),
    ]
    for v in variants:
        args = dict(y=y, x=x, ixx=ixx, g=g)
        args.update(v)
        np.testing.assert_array_equal(qorvel.glmf32(**args), ref, err_msg=str(list(v)))
        np.testing.assert_array_equal(qorvel.glmf32_full(**args)[:, -3:], ref[:, [0, 1, -1]])
    # Strided g rows (every second marker) read through their strides.
    big = rng.normal(size=(2 * m, n)).astype(np.float32)
    np.testing.assert_array_equal(qorvel.glmf32(y, x, ixx, big[::2]),
                                  qorvel.glmf32(y, x, ixx, np.ascontiguousarray(big[::2])))


def test_dense_edge_shapes():
    rng = np.random.default_rng(3)
    y = rng.normal(size=6)
    x = np.ones((6, 1))
    ixx = np.array([[1 / 6]])
    assert qorvel.glmf32(y, x, ixx, np.zeros((0, 6), np.float32)).shape == (0, 4)
    assert qorvel.glmf32_full(y, x, ixx, np.zeros((0, 6), np.float32)).shape == (0, 6)
    # q0 = 0: coefficient, se and p of the marker alone.
    g = rng.normal(size=(2, 6)).astype(np.float32)
    r = qorvel.glmf32(y, np.zeros((6, 0)), np.zeros((0, 0)), g)
    fit = sm.OLS(y, g[0].astype(float)).fit()
    np.testing.assert_allclose(r[0], [fit.params[0], fit.bse[0], fit.pvalues[0]], rtol=1e-9)
    np.testing.assert_array_equal(qorvel.glmf32_full(y, np.zeros((6, 0)), np.zeros((0, 0)), g), r)
    # n = q0 + 2 gives df = 1.
    x2 = np.column_stack([np.ones(6), rng.normal(size=(6, 3))])
    assert np.isfinite(qorvel.glmf32(y, x2, np.linalg.inv(x2.T @ x2), g)).all()


@pytest.mark.parametrize("fn", [qorvel.glmf32, qorvel.glmf32_full])
def test_dense_validation(fn):
    y = np.zeros(5)
    x = np.ones((5, 2))
    ixx = np.eye(2)
    g = np.zeros((1, 5), np.float32)
    cases = [
        ((np.zeros(10)[::2], x, ixx, g), TypeError, "The given array is not contiguous"),
        ((y, np.ones((4, 2)), ixx, g), RuntimeError, r"X.n_rows must equal len\(y\)"),
        ((y, x, np.eye(3), g), RuntimeError, r"ixx must be \(q0,q0\)"),
        ((y, x, ixx, np.zeros((1, 4), np.float32)), RuntimeError,
         r"G must be shape \(m, n\) for float32 fast path"),
        ((np.zeros(3), np.array([[1.0, 0], [1, 1], [1, 2]]), ixx, np.zeros((1, 3), np.float32)), RuntimeError,
         r"n too small: require n > q0\+1, got n=3, q0=2$"),
        ((y, x, ixx, np.zeros((1, 5))), TypeError, "argument 'g'"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            fn(*args)


def test_dense_doc_strings():
    assert qorvel.glmf32.__doc__.splitlines()[0] == "Fast GLM interface:"
    assert qorvel.glmf32.__doc__.splitlines()[-1] == "  col2..: p-values for coefficients (q0 covariates + snp)"
    assert qorvel.glmf32_full.__doc__.splitlines()[-1] == "    col[3*j+2] = p_j"
    assert qorvel.glmf32.__text_signature__ == "(y, x, ixx, g, step=10000, threads=0)"


def test_scalar_and_avx2_moments_give_identical_bits(tmp_path):
    code = f"""
        import numpy as np, qorvel
        rng = np.random.default_rng(5)
        n, m = 103, 37
        x = np.column_stack([np.ones(n), rng.normal(size=(n, 3))]); y = rng.normal(size=n)
        ixx = np.linalg.inv(x.T @ x)
        packed = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
        flip = rng.random(m) < 0.5; maf = rng.random(m).astype(np.float32)
        sel = rng.integers(0, n, size=n)
        out = [qorvel.glmf32(y, x, ixx, rng.normal(size=(m, n)).astype(np.float32)),
               qorvel.glmf32_packed(y, x, ixx, packed, n, flip, maf),
               qorvel.glmf32_packed_assoc(y, x, ixx, packed, n, flip, maf, sample_indices=sel)]
        xw = np.column_stack([x, rng.normal(size=(n, 6))])  # q0 = 10: the generic loop
        out.append(qorvel.glmf32_packed(y, xw, np.linalg.inv(xw.T @ xw), packed, n, flip, maf))
        xv = np.column_stack([x, rng.normal(size=(n, 13))])  # q0 = 17: three column tiles
        out.append(qorvel.glmf32(y, xv, np.linalg.inv(xv.T @ xv), rng.normal(size=(m, n)).astype(np.float32)))
        out.append(qorvel.glmf32_packed_assoc(y, xv, np.linalg.inv(xv.T @ xv), packed, n, flip, maf,
                                              sample_indices=sel))
        np.save({str(tmp_path)!r} + "/" + __import__("os").environ.get("TAG", "x") + ".npy",
                np.concatenate([a.ravel() for a in out]))
    """
    run_py(code, {"TAG": "avx2"})
    run_py(code, {"TAG": "scalar", "QV_GLM_FORCE_SCALAR": "1"})
    a, b = np.load(tmp_path / "avx2.npy"), np.load(tmp_path / "scalar.npy")
    assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# Covariate inverse.

def test_ixx_from_x_qr_values_and_layouts(rng):
    n = 30
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    y = np.zeros(n)
    ixx = qorvel.glm_ixx_from_x_qr(y, x)
    np.testing.assert_allclose(ixx, np.linalg.inv(x.T @ x), rtol=1e-10, atol=1e-14)
    assert (ixx == ixx.T).all()
    for xv in (np.asfortranarray(x), np.repeat(x, 2, axis=0)[::2]):
        np.testing.assert_allclose(qorvel.glm_ixx_from_x_qr(y, xv), ixx, rtol=1e-12, atol=1e-15)
    # Only len(y) matters.
    np.testing.assert_array_equal(qorvel.glm_ixx_from_x_qr(rng.normal(size=n), x), ixx)
    np.testing.assert_allclose(qorvel.glm_ixx_from_x_qr(np.zeros(7), np.ones((7, 1))), [[1 / 7]])
    # n = q0 + 1 is enough here.
    assert qorvel.glm_ixx_from_x_qr(np.zeros(3), rng.normal(size=(3, 2))).shape == (2, 2)


def test_ixx_from_x_qr_singular_designs(rng):
    n = 12
    ones = np.ones(n)
    # An exactly zero pivot.
    got = qorvel.glm_ixx_from_x_qr(np.zeros(n), np.column_stack([ones, np.zeros(n)]))
    np.testing.assert_allclose(got, [[1 / n, 0], [0, 0]], atol=1e-15)
    # A duplicated column leaves a pivot near 1e-16, not 0: same pseudo-inverse
    # road, giving pinv(X'X) instead of a matrix of 1e15-sized garbage.
    c = rng.normal(size=n)
    x = np.column_stack([ones, c, c])
    got = qorvel.glm_ixx_from_x_qr(np.zeros(n), x)
    np.testing.assert_allclose(got, np.linalg.pinv(x.T @ x), rtol=1e-8, atol=1e-12)
    assert np.abs(got).max() < 10


@pytest.mark.parametrize("y,x,msg", [
    (np.zeros(4), np.zeros((4, 0)), "X has zero columns"),
    (np.zeros(3), np.eye(3), r"n too small for LM design: n=3, q0=3$"),
    (np.zeros(4), np.ones((5, 2)), r"x rows must equal len\(y\): rows=5, len\(y\)=4"),
    (np.zeros(4), np.array([[1.0, 2], [1, np.nan], [1, 3], [1, 4]]),
     "X has a non-finite value at row 1, column 1: nan"),
    (np.zeros(4), np.array([[1.0, 2], [1, 1], [1, 3], [1, np.inf]]),
     "X has a non-finite value at row 3, column 1: inf"),
])
def test_ixx_from_x_qr_errors(y, x, msg):
    with pytest.raises(RuntimeError, match=msg):
        qorvel.glm_ixx_from_x_qr(y, x)


def test_ixx_from_x_qr_needs_contiguous_y():
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        qorvel.glm_ixx_from_x_qr(np.zeros(8)[::2], np.ones((4, 1)))


# ---------------------------------------------------------------------------
# Packed scans in memory.

@pytest.fixture
def packed_case():
    """A packed record with flips, missing codes and a NaN/negative maf, and
    a sample subset with a repeat, reordered."""
    rng = np.random.default_rng(11)
    n_samples, m = 45, 30
    codes = random_codes(rng, m, n_samples, p_missing=0.15)
    codes[4] = 1                     # all missing
    codes[6] = 0                     # all 00
    packed = pack_codes(codes, padding="random", rng=rng)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.5, size=m).astype(np.float32)
    maf[7] = np.nan
    maf[8] = -0.25
    sel = np.concatenate([rng.permutation(n_samples)[:38], [3, 3]]).astype(np.int64)
    n = len(sel)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = rng.normal(size=n)
    miss = np.where(2 * maf.astype(np.float64) > 0, 2 * maf.astype(np.float64), 0.0)
    dos = decode_dosages(packed, n_samples, row_flip=flip, missing=miss)[:, sel]
    return dict(packed=packed, n_samples=n_samples, flip=flip, maf=maf, sel=sel, x=x, y=y, dos=dos)


def test_packed_assoc_matches_independent_fit(packed_case):
    c = packed_case
    ixx = np.linalg.inv(c["x"].T @ c["x"])
    got = qorvel.glmf32_packed_assoc(c["y"], c["x"], ixx, c["packed"], c["n_samples"], c["flip"],
                                     c["maf"], sample_indices=c["sel"])
    assert got.shape == (len(c["packed"]), 4)
    for r in range(len(got)):
        want = marker_reference(c["y"], c["x"], c["dos"][r])
        if np.isnan(want).all():
            assert np.isnan(got[r]).all(), r
        else:
            np.testing.assert_allclose(got[r], want, rtol=1e-7, err_msg=str(r))
    assert np.isnan(got[4]).all() and np.isnan(got[6]).all()


def test_packed_is_bit_identical_to_dense_on_decoded_rows(packed_case):
    c = packed_case
    ixx = np.linalg.inv(c["x"].T @ c["x"])
    dense = qorvel.glmf32(c["y"], c["x"], ixx, c["dos"].astype(np.float32))
    for kw in (dict(sample_indices=c["sel"]), dict(sample_indices=c["sel"], threads=3, step=7)):
        packed = qorvel.glmf32_packed(c["y"], c["x"], ixx, c["packed"], c["n_samples"], c["flip"],
                                      c["maf"], **kw)
        assert packed.tobytes() == dense.tobytes()
    assoc = qorvel.glmf32_packed_assoc(c["y"], c["x"], ixx, c["packed"], c["n_samples"], c["flip"],
                                       c["maf"], sample_indices=c["sel"])
    ok = ~np.isnan(assoc[:, 0])
    np.testing.assert_array_equal(assoc[ok][:, :3], dense[ok][:, [0, 1, -1]])
    # Identity selection: None and an explicit 0..n-1 agree.
    n = c["n_samples"]
    y = np.random.default_rng(1).normal(size=n)
    x = np.ones((n, 1))
    a = qorvel.glmf32_packed(y, x, np.array([[1 / n]]), c["packed"], n, c["flip"], c["maf"])
    b = qorvel.glmf32_packed(y, x, np.array([[1 / n]]), c["packed"], n, c["flip"], c["maf"],
                             sample_indices=np.arange(n, dtype=np.int64))
    assert a.tobytes() == b.tobytes()


def test_packed_flip_changes_sign_only():
    rng = np.random.default_rng(2)
    n = 33
    codes = random_codes(rng, 5, n, p_missing=0.0)
    packed = pack_codes(codes)
    y, x = design(rng, n)
    ixx = np.linalg.inv(x.T @ x)
    maf = np.full(5, 0.3, np.float32)
    a = qorvel.glmf32_packed_assoc(y, x, ixx, packed, n, np.zeros(5, bool), maf)
    b = qorvel.glmf32_packed_assoc(y, x, ixx, packed, n, np.ones(5, bool), maf)
    np.testing.assert_allclose(b[:, 0], -a[:, 0], rtol=1e-10)
    np.testing.assert_allclose(b[:, 1:], a[:, 1:], rtol=1e-9)


def packed_args(n_samples=5, m=3, n=None):
    n = n_samples if n is None else n
    return dict(y=np.arange(n, dtype=float), x=np.ones((n, 1)), ixx=np.eye(1),
                packed=np.zeros((m, (n_samples + 3) // 4), np.uint8), n_samples=n_samples,
                row_flip=np.zeros(m, bool), row_maf=np.zeros(m, np.float32))


PACKED_ERRORS = [
    (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
    (dict(y=np.zeros(10)[::2]), TypeError, "The given array is not contiguous"),
    (dict(packed=np.zeros((3, 1), np.uint8)), RuntimeError,
     r"packed second dimension mismatch: got 1, expected 2 for n_samples=5"),
    (dict(row_flip=np.zeros(6, bool)[::2]), TypeError, "The given array is not contiguous"),
    (dict(row_maf=np.zeros(6, np.float32)[::2]), TypeError, "The given array is not contiguous"),
    (dict(row_flip=np.zeros(4, bool)), RuntimeError, "row_flip length mismatch: got 4, expected 3"),
    (dict(row_maf=np.zeros(2, np.float32)), RuntimeError, "row_maf length mismatch: got 2, expected 3"),
    (dict(sample_indices=np.array([0, 1, 2, 3, -1])), RuntimeError,
     r"sample_indices\[4\] must be >= 0, got -1"),
    (dict(sample_indices=np.array([0, 1, 2, 3, 5])), RuntimeError,
     r"sample_indices\[4\] out of range: 5 >= 5"),
    (dict(sample_indices=np.arange(10)[::2]), TypeError, "The given array is not contiguous"),
    (dict(y=np.zeros(4), x=np.ones((4, 1))), RuntimeError,
     r"len\(y\)=4 must equal n_samples=5 when sample_indices is not provided"),
    (dict(y=np.zeros(4), x=np.ones((4, 1)), sample_indices=np.arange(5)), RuntimeError,
     r"sample_indices length mismatch: got 5, expected len\(y\)=4"),
    (dict(x=np.ones((4, 1))), RuntimeError, r"X.n_rows must equal len\(y\)"),
    (dict(ixx=np.eye(2)), RuntimeError, r"ixx must be \(q0,q0\)"),
    (dict(x=np.vander(np.arange(5.0), 4), ixx=np.eye(4)), RuntimeError,
     r"n too small: require n > q0\+1, got n=5, q0=4$"),
    (dict(row_flip=np.zeros(3, np.uint8)), TypeError, "argument 'row_flip'"),
    (dict(sample_indices=np.arange(5, dtype=np.int32)), TypeError, "argument 'sample_indices'"),
]


@pytest.mark.parametrize("fn", [qorvel.glmf32_packed, qorvel.glmf32_packed_assoc])
@pytest.mark.parametrize("change,exc,msg", PACKED_ERRORS)
def test_packed_validation(fn, change, exc, msg):
    args = packed_args()
    args.update(change)
    with pytest.raises(exc, match=msg):
        fn(**args)


def progress_calls(m, step, every, n_samples=4):
    args = packed_args(n_samples=n_samples, m=m)
    args["x"] = np.ones((n_samples, 1))
    calls = []
    qorvel.glmf32_packed_assoc(**args, step=step, progress_every=every,
                               progress_callback=lambda d, t: calls.append((d, t)))
    return calls


def test_packed_assoc_progress_points():
    assert progress_calls(25000, 10000, 0) == [(10000, 25000), (20000, 25000), (25000, 25000)]
    assert progress_calls(25000, 10000, 3000) == [(25000, 25000)]
    assert progress_calls(25000, 10000, 5000) == [(10000, 25000), (20000, 25000), (25000, 25000)]
    assert progress_calls(0, 10000, 0) == []
    assert progress_calls(3, 0, 0) == [(1, 3), (2, 3), (3, 3)]


def test_private_pool_runs_the_loop_on_a_worker():
    import threading
    args = packed_args(m=20)
    seen = []
    qorvel.glmf32_packed_assoc(**args, step=5, progress_callback=lambda d, t: seen.append(threading.get_ident()))
    assert set(seen) == {threading.get_ident()}
    seen.clear()
    qorvel.glmf32_packed_assoc(**args, step=5, threads=2,
                               progress_callback=lambda d, t: seen.append(threading.get_ident()))
    assert len(seen) == 4 and threading.get_ident() not in seen


def test_packed_assoc_callback_errors():
    args = packed_args(m=20)

    def boom(done, total):
        raise ValueError("stop here")
    with pytest.raises(ValueError, match="stop here"):
        qorvel.glmf32_packed_assoc(**args, step=5, progress_callback=boom)
    with pytest.raises(TypeError):
        qorvel.glmf32_packed_assoc(**args, step=5, progress_callback=42)
    # A returned value has no effect.
    out = qorvel.glmf32_packed_assoc(**args, step=5, progress_callback=lambda d, t: "ignored")
    assert out.shape == (20, 4)


# ---------------------------------------------------------------------------
# Packed scan to TSV.

def tsv_inputs(c, rows):
    k = len(rows)
    chrom = [f"{1 + r % 3}" for r in rows]
    pos = [int(r) * 100 - 50 for r in rows]
    a0 = ["A"] * k
    a1 = ["GT" if r % 2 else "C" for r in rows]
    return chrom, pos, a0, a1


def test_tsv_scan_matches_independent_fit_with_row_indices(tmp_path, packed_case):
    c = packed_case
    rows = np.array([5, 2, 9, 4, 9, 0, 12], dtype=np.int64)
    flip = c["flip"][rows]
    maf = c["maf"][rows].copy()
    maf[1] = -0.0
    chrom, pos, a0, a1 = tsv_inputs(c, rows)
    out = tmp_path / "a.tsv"
    miss = np.where(2 * maf.astype(np.float64) > 0, 2 * maf.astype(np.float64), 0.0)
    dos = decode_dosages(c["packed"][rows], c["n_samples"], row_flip=flip, missing=miss)[:, c["sel"]]
    k = qorvel.glmf32_packed_assoc_to_tsv(c["y"], c["x"], None, c["packed"], c["n_samples"], flip,
                                          maf, chrom, pos, a0, a1, str(out),
                                          sample_indices=c["sel"], row_indices=rows, step=3)
    assert k == len(rows)
    lines = out.read_text().splitlines(keepends=True)
    assert lines[0] == HEADER and len(lines) == len(rows) + 1
    for p in range(len(rows)):
        want = marker_reference(c["y"], c["x"], dos[p])
        f = lines[p + 1].rstrip("\n").split("\t")
        assert f[:4] == [chrom[p], str(pos[p]), a0[p], a1[p]]
        assert f[4] == fmt_fixed(np.float32(maf[p]))
        if np.isnan(want).all():
            assert f[5:] == ["NaN"] * 4
            continue
        got = np.array([float(v) for v in f[5:]])
        np.testing.assert_allclose(got[:2], want[:2], atol=6e-5)
        np.testing.assert_allclose(got[2:], want[2:], rtol=6e-5)
    # The same file again from the array scan's numbers, byte for byte.
    arr = qorvel.glmf32_packed_assoc(c["y"], c["x"], np.linalg.inv(c["x"].T @ c["x"]),
                                     c["packed"][rows], c["n_samples"], flip, maf,
                                     sample_indices=c["sel"])
    expect = HEADER + "".join(tsv_line(chrom[p], pos[p], a0[p], a1[p], maf[p], arr[p])
                              for p in range(len(rows)))
    assert out.read_text() == expect


def test_tsv_number_forms_are_exact(tmp_path):
    """Lines through the writer for a table of awkward values: the scan's
    numbers are printed by the same code as these, so check the forms with a
    tiny exact design whose results are known."""
    # y = 2g exactly plus noise-free intercept: beta = 2, se = 0 -> NaN row;
    # an all-zero row -> NaN row; maf values exercise the fixed form.
    n = 8
    y = np.array([0, 2, 4, 2, 0, 4, 2, 0.0])
    x = np.ones((n, 1))
    codes = np.array([[0, 2, 3, 2, 0, 3, 2, 0], [0] * n, [0, 2, 3, 2, 0, 3, 2, 2]], dtype=np.uint8)
    packed = pack_codes(codes)
    maf = np.array([1.0 / 3, -0.0, 0.03125], dtype=np.float32)
    out = tmp_path / "f.tsv"
    qorvel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n, np.zeros(3, bool), maf,
                                      ["1", "2", "X"], [-7, 0, 2**40], ["A", "C", "G"],
                                      ["T", "G", "A"], str(out))
    lines = out.read_text().splitlines()
    assert lines[1] == "1\t-7\tA\tT\t0.3333\tNaN\tNaN\tNaN\tNaN"
    assert lines[2] == "2\t0\tC\tG\t-0.0000\tNaN\tNaN\tNaN\tNaN"
    f = lines[3].split("\t")
    assert f[:5] == ["X", str(2**40), "G", "A", "0.0312"]
    fit = marker_reference(y, x, np.array([0, 1, 2, 1, 0, 2, 1, 1.0]))
    assert f[5:7] == [fmt_fixed(fit[0]), fmt_fixed(fit[1])]
    assert float(f[7]) == pytest.approx(fit[2], rel=1e-4) and "e" in f[7] and "+" not in f[7]


def test_tsv_scan_threads_steps_and_selection_forms_give_identical_files(tmp_path, packed_case):
    c = packed_case
    m = len(c["packed"])
    n = c["n_samples"]
    y = np.random.default_rng(0).normal(size=n)
    x = np.column_stack([np.ones(n), np.arange(n) % 3])
    meta = tsv_inputs(c, range(m))
    files = []
    for i, kw in enumerate([dict(), dict(threads=1), dict(threads=4), dict(step=0),
                            dict(step=7, threads=4), dict(sample_indices=np.arange(n, dtype=np.int64)),
                            dict(ixx=np.linalg.inv(x.T @ x)), dict(x=np.asfortranarray(x)),
                            dict(packed=np.asfortranarray(c["packed"]))]):
        args = dict(y=y, x=x, ixx=None, packed=c["packed"], n_samples=n, row_flip=c["flip"],
                    row_maf=c["maf"], chrom=meta[0], pos=meta[1], allele0=meta[2], allele1=meta[3],
                    out_tsv=str(tmp_path / f"{i}.tsv"))
        args.update(kw)
        assert qorvel.glmf32_packed_assoc_to_tsv(**args) == m
        files.append((tmp_path / f"{i}.tsv").read_bytes())
    # Computing ixx from x or passing the inverse may differ in the last bits
    # of some p-values; everything else is identical.
    assert all(f == files[0] for f in files[:6] + files[7:])
    assert len(files[6]) > 0


def test_tsv_scan_empty_and_header_only(tmp_path):
    out = tmp_path / "e.tsv"
    out.write_text("previous content\n" * 10)
    calls = []
    args = packed_args(m=4)
    k = qorvel.glmf32_packed_assoc_to_tsv(
        args["y"], args["x"], None, args["packed"], 5, np.zeros(0, bool), np.zeros(0, np.float32),
        [], [], [], [], str(out), row_indices=np.zeros(0, np.int64),
        progress_callback=lambda d, t: calls.append((d, t)))
    assert k == 0 and calls == [] and out.read_text() == HEADER


def test_tsv_scan_without_covariates(tmp_path):
    # q0 = 0 needs ixx as a (0, 0) array; the fit is y on the marker alone.
    args = tsv_args(tmp_path, m=5, n=9)
    args.update(x=np.zeros((9, 0)), ixx=np.zeros((0, 0)))
    assert qorvel.glmf32_packed_assoc_to_tsv(**args) == 5
    dos = decode_dosages(args["packed"], 9)
    lines = (tmp_path / "p.tsv").read_text().splitlines()[1:]
    for r, line in enumerate(lines):
        fit = sm.OLS(args["y"], dos[r]).fit()
        assert float(line.split("\t")[5]) == pytest.approx(fit.params[0], abs=6e-5)
        assert float(line.split("\t")[7]) == pytest.approx(fit.pvalues[0], rel=1e-4)


TSV_ERRORS = [
    (dict(chrom=["1"] * 2), RuntimeError,
     r"TSV metadata length mismatch: rows=3, chrom=2, pos=3, allele0=3, allele1=3"),
    (dict(row_indices=np.array([0, 3])), RuntimeError, r"row_indices\[1\] out of range: 3 >= 3"),
    (dict(row_indices=np.array([0, 1, 2, 0])[::2]), TypeError, "The given array is not contiguous"),
    (dict(row_indices=np.array([2, 0])), RuntimeError, "row_flip length mismatch: got 3, expected 2"),
    (dict(ixx=np.eye(2)), RuntimeError, r"ixx must be \(q0,q0\)"),
    (dict(x=np.zeros((5, 0))), RuntimeError, "X has zero columns"),
    (dict(x=np.array([[1.0], [1], [np.nan], [1], [1]])), ValueError,
     "^x has 1 non-finite value; select the samples whose covariates are known with sample_indices$"),
    (dict(chrom="123"), TypeError, "argument 'chrom'"),
    (dict(y=np.zeros(2), x=np.ones((2, 1)), sample_indices=np.array([0, 1])), RuntimeError,
     r"n too small: require n > q0\+1, got n=2, q0=1"),
]


@pytest.mark.parametrize("change,exc,msg", TSV_ERRORS)
def test_tsv_scan_validation_touches_no_file(tmp_path, change, exc, msg):
    args = packed_args()
    args.update(ixx=None, chrom=["1"] * 3, pos=[1, 2, 3], allele0=["A"] * 3, allele1=["C"] * 3,
                out_tsv=str(tmp_path / "v.tsv"))
    args.update(change)
    with pytest.raises(exc, match=msg):
        qorvel.glmf32_packed_assoc_to_tsv(**args)
    assert not (tmp_path / "v.tsv").exists()


def tsv_args(tmp_path, m=30, n=8, **kw):
    rng = np.random.default_rng(4)
    args = dict(y=rng.normal(size=n), x=np.column_stack([np.ones(n), rng.normal(size=n)]), ixx=None,
                packed=pack_codes(random_codes(rng, m, n, p_missing=0.0)), n_samples=n,
                row_flip=np.zeros(m, bool), row_maf=np.full(m, 0.2, np.float32),
                chrom=["1"] * m, pos=list(range(m)), allele0=["A"] * m, allele1=["C"] * m,
                out_tsv=str(tmp_path / "p.tsv"))
    args.update(kw)
    return args


def test_tsv_scan_progress_and_callback_stop(tmp_path):
    calls = []
    args = tsv_args(tmp_path, m=45, step=10, progress_every=15)
    qorvel.glmf32_packed_assoc_to_tsv(**args, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(30, 45), (45, 45)]

    def boom(done, total):
        raise ValueError("callback failed")
    whole = (tmp_path / "p.tsv").read_text()
    args = tsv_args(tmp_path, m=45, step=10)
    with pytest.raises(ValueError, match="callback failed"):
        qorvel.glmf32_packed_assoc_to_tsv(**args, progress_callback=boom)
    # A stopped scan leaves the earlier whole file as it was, and no partial
    # file beside it.
    assert (tmp_path / "p.tsv").read_text() == whole and len(whole.splitlines()) == 46
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.tsv"]
    with pytest.raises(TypeError):
        qorvel.glmf32_packed_assoc_to_tsv(**tsv_args(tmp_path), progress_callback=3)


def test_tsv_scan_ctrl_c_stops_at_a_progress_point(tmp_path):
    args = tsv_args(tmp_path, m=40, step=10)
    with pytest.raises(KeyboardInterrupt):
        call_with_ctrl_c(qorvel.glmf32_packed_assoc_to_tsv, **args, at_done=0)
    # No file: a partial table would read as a complete result.
    assert list(tmp_path.iterdir()) == []


def test_tsv_scan_writer_errors(tmp_path):
    bad = str(tmp_path / "missing-dir" / "x.tsv")
    # Nothing to send: the writer's own message at the join.
    empty = tsv_args(tmp_path, out_tsv=bad, row_indices=np.zeros(0, np.int64), row_flip=np.zeros(0, bool),
                     row_maf=np.zeros(0, np.float32), chrom=[], pos=[], allele0=[], allele1=[])
    with pytest.raises(RuntimeError) as e:
        qorvel.glmf32_packed_assoc_to_tsv(**empty)
    assert str(e.value) == f"create {bad}: No such file or directory (os error 2)"
    # Blocks to send: the send failure, carrying the writer's cause.
    with pytest.raises(RuntimeError) as e:
        qorvel.glmf32_packed_assoc_to_tsv(**tsv_args(tmp_path, out_tsv=bad, step=1))
    assert str(e.value) in (
        f"create {bad}: No such file or directory (os error 2)",
        f"writer queue send failed for {bad}: sending on a closed channel "
        f"(create {bad}: No such file or directory (os error 2))")
    if os.access("/dev/full", os.W_OK):
        big = tsv_args(tmp_path, m=4000, out_tsv="/dev/full", step=100)
        with pytest.raises(RuntimeError, match=r"No space left on device \(os error 28\)"):
            qorvel.glmf32_packed_assoc_to_tsv(**big)


# ---------------------------------------------------------------------------
# Streamed PLINK scan.

def stream_fixture(tmp_path, rng, n=40, m=24, p_missing=0.1):
    codes = random_codes(rng, m, n, p_missing=p_missing)
    codes[3] = 3                       # all alt: turned, constant
    codes[5] = np.where(codes[5] == 2, 0, codes[5])  # no heterozygotes
    sites = [(str(1 + r // 10), f"rs{r}", "0", str(100 + r), "A" if r % 4 else "a", "G" if r != 7 else "GT")
             for r in range(m)]
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes, sites=sites)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = rng.normal(size=n)
    return prefix, codes, sites, x, y


def reference_stream_lines(codes, sites, x, y, model="add", maf_threshold=0.0, max_missing_rate=1.0,
                           het_threshold=0.02, snps_only=False, order=None):
    """Lines of an independent streamed scan: NumPy QC, coding and centring,
    statsmodels fit."""
    lines = []
    for r in range(codes.shape[0]):
        c = codes[r] if order is None else codes[r][order]
        v = np.array([0.0, np.nan, 1.0, 2.0])[c]
        called = ~np.isnan(v)
        a0, a1 = sites[r][4], sites[r][5]
        n = len(v)
        if 1 - called.sum() / n > max_missing_rate:
            continue
        if called.sum() == 0:
            if maf_threshold > 0:
                continue
            v = np.zeros(n)
        else:
            if model != "add":
                het = np.abs(v[called] - 1) < 1e-6
                rate = het.mean()
                if rate < het_threshold or rate > 1 - het_threshold:
                    continue
            p = v[called].sum() / (2 * called.sum())
            if p > 0.5:
                v[called] = 2 - v[called]
                a0, a1 = a1, a0
                p = 1 - p
            if maf_threshold > min(p, 1 - p):
                continue
            v[~called] = np.float32(v[called].sum() / called.sum())
        if snps_only and not all(len(a.strip()) == 1 and a.strip().upper() in "ACGT" for a in (a0, a1)):
            continue
        v = v.astype(np.float32)
        coded = {"add": v, "dom": (np.abs(v - 1) <= 1e-6) | (np.abs(v - 2) <= 1e-6),
                 "rec": np.abs(v - 2) <= 1e-6, "het": np.abs(v - 1) <= 1e-6}[model].astype(np.float32)
        s = coded.astype(np.float64).sum()
        g = (coded - np.float32(s / n)).astype(np.float64)
        maf = np.float32(s / n * 0.5 if model == "add" else s / n)
        labels = {"add": (a0, a1), "dom": (a0 + a0, f"{a0}{a1}/{a1}{a1}"),
                  "rec": (f"{a0}{a1}/{a0}{a0}", a1 + a1), "het": (f"{a0}{a0}/{a1}{a1}", a0 + a1)}[model]
        res = marker_reference(y, x, g)
        lines.append((sites[r][0], int(sites[r][3]), labels[0], labels[1], maf, res))
    return lines


def check_stream_file(path, ref):
    lines = open(path).read().splitlines()
    assert lines[0] + "\n" == HEADER
    assert len(lines) - 1 == len(ref)
    for line, (chrom, pos, l0, l1, maf, res) in zip(lines[1:], ref):
        f = line.split("\t")
        assert f[:5] == [chrom, str(pos), l0, l1, fmt_fixed(maf)], (line, l0, l1)
        if np.isnan(res).all():
            assert f[5:] == ["NaN"] * 4
        else:
            got = np.array([float(v) for v in f[5:]])
            np.testing.assert_allclose(got[:2], res[:2], atol=6e-5)
            np.testing.assert_allclose(got[2:], res[2:], rtol=6e-5)


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het"])
def test_stream_scan_matches_independent_pipeline(tmp_path, model):
    rng = np.random.default_rng(21)
    prefix, codes, sites, x, y = stream_fixture(tmp_path, rng)
    out = str(tmp_path / "s.tsv")
    kw = dict(maf_threshold=0.01, max_missing_rate=0.3)
    written, scanned = qorvel.lm_stream_bed_to_tsv(prefix + ".bed", y, x, None, out,
                                                   genetic_model=f" {model.upper()} ", chunk_size=5,
                                                   **kw)
    ref = reference_stream_lines(codes, sites, x, y, model=model, **kw)
    assert (written, scanned) == (len(ref), len(codes))
    check_stream_file(out, ref)
    # A windowed map decodes every row; a whole map tests from the codes.
    # Both give the same bytes.
    out2 = str(tmp_path / "w.tsv")
    qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, out2, genetic_model=model, chunk_size=5,
                                mmap_window_mb=1, **kw)
    assert open(out, "rb").read() == open(out2, "rb").read()


def test_stream_scan_rare_marker_with_missing_calls(tmp_path):
    # One heterozygote among ~540 called samples: the filled mean is below
    # 2^-8, so the coded sum is added sample by sample.
    rng = np.random.default_rng(5)
    n = 600
    codes = random_codes(rng, 6, n, p_missing=0.1)
    codes[2] = np.where(rng.random(n) < 0.1, 1, 0)
    codes[2][np.flatnonzero(codes[2] == 0)[0]] = 2
    sites = [("1", f"rs{r}", "0", str(r + 1), "A", "C") for r in range(6)]
    prefix = str(tmp_path / "rare")
    write_plink(prefix, codes, sites=sites)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = rng.normal(size=n)
    a, b = str(tmp_path / "a.tsv"), str(tmp_path / "b.tsv")
    qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, a)
    qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, b, mmap_window_mb=1)
    assert open(a, "rb").read() == open(b, "rb").read()
    check_stream_file(a, reference_stream_lines(codes, sites, x, y))


def test_stream_scan_sample_ids_snps_only_windows_and_threads(tmp_path):
    rng = np.random.default_rng(8)
    prefix, codes, sites, x, y = stream_fixture(tmp_path, rng, n=30, m=50)
    order = rng.permutation(30)
    ids = [f"s{i}" for i in order]
    out = str(tmp_path / "a.tsv")
    qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, out, sample_ids=ids, snps_only=True, chunk_size=7)
    check_stream_file(out, reference_stream_lines(codes, sites, x, y, snps_only=True, order=order))
    base = open(out, "rb").read()
    for i, kw in enumerate([dict(threads=4), dict(mmap_window_mb=1), dict(threads=4, mmap_window_mb=1),
                            dict(chunk_size=1000), dict(ixx=np.linalg.inv(x.T @ x))]):
        args = dict(ixx=None, sample_ids=ids, snps_only=True, chunk_size=7)
        args.update(kw)
        o = str(tmp_path / f"{i}.tsv")
        qorvel.lm_stream_bed_to_tsv(prefix, y, x, args.pop("ixx"), o, **args)
        if "ixx" not in kw:
            assert open(o, "rb").read() == base, kw


def test_stream_scan_window_smaller_than_a_chunk(tmp_path):
    """Rows of 25,000 bytes: a 1 MiB window holds about 41 of them, so each
    chunk of 60 markers is read across two or three windows. The windowed
    scan writes the whole map's bytes, with every sample and with a subset."""
    rng = np.random.default_rng(4)
    prefix, codes, sites, x, y = stream_fixture(tmp_path, rng, n=100000, m=150)
    sub = rng.choice(100000, size=50000, replace=False)
    ids = [f"s{i}" for i in sub]
    for name, kw in [("all", dict(y=y, x=x)), ("sub", dict(y=y[sub], x=x[sub], sample_ids=ids))]:
        outs = []
        for window in (None, 1):
            o = str(tmp_path / f"{name}{window}.tsv")
            qorvel.lm_stream_bed_to_tsv(prefix, kw["y"], kw["x"], None, o, sample_ids=kw.get("sample_ids"),
                                        chunk_size=60, threads=2, mmap_window_mb=window)
            outs.append(open(o, "rb").read())
        assert outs[0] == outs[1] and outs[0].count(b"\n") > 140, name


def test_stream_scan_edge_sets(tmp_path):
    rng = np.random.default_rng(2)
    n = 6
    y, x = rng.normal(size=n), np.ones((n, 1))
    empty = str(tmp_path / "empty")
    write_plink(empty, np.zeros((0, n), np.uint8))
    calls = []
    out = tmp_path / "e.tsv"
    assert qorvel.lm_stream_bed_to_tsv(empty, y, x, None, str(out),
                                       progress_callback=lambda d, t: calls.append((d, t))) == (0, 0)
    assert out.read_text() == HEADER and calls == [(0, 0)]
    # Everything dropped by the QC.
    prefix = str(tmp_path / "mono")
    write_plink(prefix, np.zeros((4, n), np.uint8))
    assert qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, str(out), maf_threshold=0.1) == (0, 4)
    assert out.read_text() == HEADER
    # maf 0 keeps a monomorphic marker: maf 0.0000 and NaN statistics.
    assert qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, str(out)) == (4, 4)
    assert out.read_text().splitlines()[1].split("\t")[4:] == ["0.0000", "NaN", "NaN", "NaN", "NaN"]


def test_stream_scan_progress(tmp_path):
    prefix = str(tmp_path / "big")
    n = 5
    write_plink(prefix, np.zeros((25000, n), np.uint8))
    calls = []
    qorvel.lm_stream_bed_to_tsv(prefix, np.arange(n, dtype=float), np.ones((n, 1)), None,
                                str(tmp_path / "b.tsv"), progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(10000, 25000), (20000, 25000), (25000, 25000)]


STREAM_ERRORS = [
    (dict(chunk_size=0), ValueError, "chunk_size must be > 0"),
    (dict(maf_threshold=0.6), ValueError, r"maf_threshold must be within \[0, 0.5\]"),
    (dict(maf_threshold=float("nan")), ValueError, r"maf_threshold must be within \[0, 0.5\]"),
    (dict(max_missing_rate=-0.1), ValueError, r"max_missing_rate must be within \[0, 1.0\]"),
    (dict(het_threshold=0.51), ValueError, r"het_threshold must be within \[0, 0.5\]"),
    (dict(genetic_model="dominant"), ValueError, "genetic_model must be one of: add, dom, rec, het"),
    (dict(mmap_window_mb=0), ValueError, "mmap_window_mb must be > 0"),
    (dict(y=np.zeros(12)[::2]), TypeError, "The given array is not contiguous"),
    (dict(x=np.ones((5, 1))), RuntimeError, r"X.n_rows must equal len\(y\)"),
    (dict(x=np.vander(np.arange(6.0), 5)), RuntimeError, r"n too small: require n > q0\+1, got n=6, q0=5$"),
    (dict(ixx=np.eye(3)), RuntimeError, r"ixx must be \(q0,q0\)"),
    (dict(sample_ids=["s0", "nobody"]), RuntimeError, "sample id not found: nobody"),
    (dict(sample_ids=["s0", "s1"]), RuntimeError,
     r"sample_ids length mismatch: selected n=2 but len\(y\)=6"),
    (dict(sample_ids="s0"), TypeError, "argument 'sample_ids'"),
    (dict(prefix="/nonexistent/set"), RuntimeError, "No such file"),
]


@pytest.mark.parametrize("change,exc,msg", STREAM_ERRORS)
def test_stream_scan_validation(tmp_path, change, exc, msg):
    prefix = str(tmp_path / "v")
    write_plink(prefix, np.zeros((2, 6), np.uint8))
    args = dict(prefix=prefix, y=np.arange(6.0), x=np.ones((6, 1)), ixx=None, out_tsv=str(tmp_path / "o.tsv"))
    args.update(change)
    with pytest.raises(exc, match=msg):
        qorvel.lm_stream_bed_to_tsv(**args)
    assert not (tmp_path / "o.tsv").exists()


def test_stream_scan_refuses_to_overwrite_its_input(tmp_path):
    prefix = str(tmp_path / "in")
    write_plink(prefix, np.zeros((2, 6), np.uint8))
    before = {s: open(prefix + s, "rb").read() for s in (".bed", ".bim", ".fam")}
    os.link(prefix + ".bim", str(tmp_path / "hard.tsv"))
    for out in (prefix + ".bed", prefix + ".fam", str(tmp_path / "." / "in.bim"), str(tmp_path / "hard.tsv")):
        with pytest.raises(ValueError, match="out_tsv must not be a file of the input PLINK set"):
            qorvel.lm_stream_bed_to_tsv(prefix, np.arange(6.0), np.ones((6, 1)), None, out)
    assert before == {s: open(prefix + s, "rb").read() for s in (".bed", ".bim", ".fam")}


def test_stream_scan_writer_failure_and_ctrl_c(tmp_path):
    prefix = str(tmp_path / "w")
    n = 6
    write_plink(prefix, random_codes(np.random.default_rng(0), 30, n, p_missing=0.0))
    y, x = np.arange(n, dtype=float), np.ones((n, 1))
    bad = str(tmp_path / "nodir" / "o.tsv")
    with pytest.raises(RuntimeError, match=f"create {bad}: No such file or directory"):
        qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, bad, chunk_size=1)

    out = tmp_path / "c.tsv"
    with pytest.raises(KeyboardInterrupt):
        call_with_ctrl_c(qorvel.lm_stream_bed_to_tsv, prefix, y, x, None, str(out), chunk_size=10, at_done=20)
    # The progress point before the second chunk stops the scan; the writer
    # is joined before returning and has left no file.
    assert not out.exists() and not [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]


def test_stream_doc():
    assert qorvel.lm_stream_bed_to_tsv.__doc__ == (
        "End-to-end LM streaming scan on PLINK BED:\n"
        "read BED chunk -> per-row filter/model/center -> parallel LM assoc -> write TSV")


# ---------------------------------------------------------------------------
# Units, spans and the ends of the double range: every entry point against
# statsmodels on the same genotypes with y and the covariates at unit size.

@pytest.fixture(scope="module")
def unit_case(tmp_path_factory):
    """200 samples, 30 markers (missing calls, flipped rows, one constant
    marker), an intercept, a normal and a 0/1 covariate, a phenotype with
    two causal markers; the PLINK set of the same codes for the streamed
    scan."""
    rng = np.random.default_rng(59)
    n, m = 200, 30
    codes = random_codes(rng, m, n, p_missing=0.05)
    codes[4] = 3                       # constant: collinear with the intercept
    packed = pack_codes(codes)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    dos = decode_dosages(packed, n, row_flip=flip, missing=2 * maf.astype(np.float64))
    x = np.column_stack([np.ones(n), rng.normal(size=n), rng.integers(0, 2, n)])
    y = 1.0 + 0.4 * x[:, 1] + 0.5 * dos[7] - 0.4 * dos[11] + rng.normal(size=n)
    sites = [("1", f"rs{r}", "0", str(1000 + r), "A", "G") for r in range(m)]
    prefix = str(tmp_path_factory.mktemp("units") / "set")
    write_plink(prefix, codes, sites=sites)
    ref = np.array([marker_reference(y, x, dos[r]) for r in range(m)])
    return dict(n=n, m=m, codes=codes, packed=packed, flip=flip, maf=maf, g=dos.astype(np.float32),
                x=x, y=y, ref=ref, prefix=prefix, sites=sites)


def tsv_numbers(path, cols=(5, 6, 7, 8)):
    rows = [line.split("\t") for line in open(path).read().splitlines()[1:]]
    return np.array([[float(r[c]) for c in cols] for r in rows])


def scan_all(c, y, x, tmp_path):
    """(beta, se, p) of every marker from each entry point, with the ixx a
    caller computes in these units; the files' numbers as printed."""
    ixx = qorvel.glm_ixx_from_x_qr(y, x)
    q0 = x.shape[1]
    pk = (c["packed"], c["n"], c["flip"], c["maf"])
    meta = ([s[0] for s in c["sites"]], [int(s[3]) for s in c["sites"]], ["A"] * c["m"], ["G"] * c["m"])
    out = {
        "glmf32": qorvel.glmf32(y, x, ixx, c["g"])[:, [0, 1, q0 + 2]],
        "glmf32_full": qorvel.glmf32_full(y, x, ixx, c["g"])[:, -3:],
        "glmf32_packed": qorvel.glmf32_packed(y, x, ixx, *pk)[:, [0, 1, q0 + 2]],
        "glmf32_packed_assoc": qorvel.glmf32_packed_assoc(y, x, ixx, *pk)[:, :3],
    }
    tsv = str(tmp_path / "packed.tsv")
    qorvel.glmf32_packed_assoc_to_tsv(y, x, ixx, *pk, *meta, tsv)
    out["glmf32_packed_assoc_to_tsv"] = tsv_numbers(tsv)[:, :3]
    job = str(tmp_path / "job.tsv")
    qorvel.gwas_packed_unified_to_tsv([dict(model="lm", trait="t", out_tsv=job, y=y, x=x, ixx=ixx)],
                                      *pk, *meta)
    out["gwas_packed_unified_to_tsv"] = tsv_numbers(job)[:, :3]
    return out


def assert_same_answer(got, ref, scale, printed, what):
    """Same marker tests as `ref` (beta, se, p at unit size), beta and se in
    units `scale` times those of the reference."""
    dead = np.isnan(ref[:, 0])
    assert np.isnan(got[dead]).all(), what
    g, r = got[~dead], ref[~dead]
    assert np.isfinite(g).all(), what
    if printed:  # four decimals: beta and se to 5e-5, p to four digits
        np.testing.assert_allclose(g[:, :2], r[:, :2] * scale, rtol=1e-6, atol=6e-5, err_msg=what)
        np.testing.assert_allclose(np.log10(g[:, 2]), np.log10(r[:, 2]), atol=1e-4, err_msg=what)
    else:
        np.testing.assert_allclose(g[:, :2] / scale, r[:, :2], rtol=1e-6, err_msg=what)
        np.testing.assert_allclose(np.log10(g[:, 2]), np.log10(r[:, 2]), atol=1e-6, err_msg=what)


# (name, y scale a, y offset in sd of a*y, covariate column scales, shifts)
UNITS = [
    ("y*1e-9", 1e-9, 0.0, (1, 1, 1), (0, 0, 0)),
    ("y*1e9", 1e9, 0.0, (1, 1, 1), (0, 0, 0)),
    ("y+1e8 sd", 1.0, 1e8, (1, 1, 1), (0, 0, 0)),
    ("y*1e9-1e8 sd", 1e9, -1e8, (1, 1, 1), (0, 0, 0)),
    ("y*1e-9+1e8 sd", 1e-9, 1e8, (1, 1, 1), (0, 0, 0)),
    ("x1*1e-8, x2*1e8", 1.0, 0.0, (1, 1e-8, 1e8), (0, 0, 0)),
    ("x1+1e6", 1.0, 0.0, (1, 1, 1), (0, 1e6, 0)),
    ("x*1e8, x2-1e6, y*1e-9+1e8 sd", 1e-9, 1e8, (1e8, 1e8, 1e8), (0, 0, -1e6)),
]


@pytest.mark.parametrize("name,a,b,xs,xt", UNITS, ids=[u[0] for u in UNITS])
def test_scans_answer_alike_in_any_units(tmp_path, unit_case, name, a, b, xs, xt):
    c = unit_case
    y = a * c["y"] + b * a * c["y"].std()
    x = c["x"] * np.array(xs) + np.array(xt)
    for entry, got in scan_all(c, y, x, tmp_path).items():
        assert_same_answer(got, c["ref"], a, entry.endswith("tsv"), f"{name}: {entry}")
    # The covariates' own p-values (glmf32) but the intercept's, which an
    # offset moves.
    ixx = qorvel.glm_ixx_from_x_qr(y, x)
    cov_p = qorvel.glmf32(y, x, ixx, c["g"])[:, 3:5]
    base = qorvel.glmf32(c["y"], c["x"], np.linalg.inv(c["x"].T @ c["x"]), c["g"])[:, 3:5]
    np.testing.assert_allclose(np.log10(cov_p), np.log10(base), atol=1e-6)
    # Streamed from the files: QC turns markers to the minor allele and
    # centres them; against the same pipeline in NumPy at unit size.
    out = str(tmp_path / "stream.tsv")
    qorvel.lm_stream_bed_to_tsv(c["prefix"], y, x, None, out)
    ref = reference_stream_lines(c["codes"], c["sites"], c["x"], c["y"])
    assert_same_answer(tsv_numbers(out)[:, :3], np.array([r[5][:3] for r in ref]), a, True,
                       f"{name}: lm_stream_bed_to_tsv")


@pytest.mark.parametrize("offset", [1e6, -1e6])
def test_phenotype_far_from_zero_answers_as_its_spread(tmp_path, unit_case, offset):
    """1e6 + 3e-5 y (sd/mean 3e-11): y's spread is held to about 1e-6 of
    itself, far above the rounding an exact fit leaves, so every entry point
    gives statsmodels' tests of y, beta and se in units 3e-5, to that
    rounding (the files print p-values only at this size)."""
    c = unit_case
    a = 3e-5
    y = offset + a * c["y"]
    got = scan_all(c, y, c["x"], tmp_path)
    for entry, res in got.items():
        if not entry.endswith("tsv"):
            ok = ~np.isnan(c["ref"][:, 0])
            assert np.isnan(res[~ok]).all() and np.isfinite(res[ok]).all(), entry
            np.testing.assert_allclose(res[ok, :2] / a, c["ref"][ok, :2], rtol=0, atol=1e-5, err_msg=entry)
        np.testing.assert_allclose(np.log10(res[:, 2]), np.log10(c["ref"][:, 2]), atol=1e-4, err_msg=entry)
    out = str(tmp_path / "stream.tsv")
    qorvel.lm_stream_bed_to_tsv(c["prefix"], y, c["x"], None, out)
    ref = np.array([r[5][2] for r in reference_stream_lines(c["codes"], c["sites"], c["x"], c["y"])])
    np.testing.assert_allclose(np.log10(tsv_numbers(out)[:, 2]), np.log10(ref), atol=1e-4)


EXACT_FIT_LM = (r"^(jobs\[0\]: )?y is fitted exactly by the covariates \(it is constant beside an intercept, "
                r"or the covariates reproduce it, up to the rounding of its values\): it leaves no variance "
                r"for the linear model$")


@pytest.mark.parametrize("case", ["1e6+1e-8y", "constant", "covariates", "zeros, no intercept"])
def test_phenotype_the_covariates_fit_exactly_is_refused(tmp_path, unit_case, case):
    """A y whose residual off the covariates is the rounding of its own values
    (at most 1e-26 of y'y) has nothing left for a marker: every entry point
    refuses it before computing a row or making a file, rather than answering
    NaN. 1e6 + 1e-8 y still holds y to 0.3 % of its spread, but its residual is
    1e-28 of y'y (NumPy, below), the rounding of 1e6 itself."""
    c = unit_case
    x = c["x"]
    y, x = {"1e6+1e-8y": (1e6 + 1e-8 * c["y"], x), "constant": (np.full(c["n"], -2.5), x),
            "covariates": (3 - 2 * x[:, 1] + 1e3 * x[:, 2], x),
            "zeros, no intercept": (np.zeros(c["n"]), x[:, 1:])}[case]
    if case == "1e6+1e-8y":
        res0 = c["y"] - x @ np.linalg.lstsq(x, c["y"], rcond=None)[0]
        assert (1e-8 ** 2) * (res0 @ res0) < 1e-26 * (y @ y)
    ixx = np.linalg.pinv(x.T @ x)
    pk = (c["packed"], c["n"], c["flip"], c["maf"])
    meta = ([s[0] for s in c["sites"]], [int(s[3]) for s in c["sites"]], ["A"] * c["m"], ["G"] * c["m"])
    out = tmp_path / "o.tsv"
    calls = {
        "glmf32": lambda: qorvel.glmf32(y, x, ixx, c["g"]),
        "glmf32_full": lambda: qorvel.glmf32_full(y, x, ixx, c["g"]),
        "glmf32_packed": lambda: qorvel.glmf32_packed(y, x, ixx, *pk),
        "glmf32_packed_assoc": lambda: qorvel.glmf32_packed_assoc(y, x, ixx, *pk),
        "to_tsv": lambda: qorvel.glmf32_packed_assoc_to_tsv(y, x, None, *pk, *meta, str(out)),
        "stream": lambda: qorvel.lm_stream_bed_to_tsv(c["prefix"], y, x, None, str(out)),
        # The job is refused before the first job runs: no file of either job.
        "driver": lambda: qorvel.gwas_packed_unified_to_tsv(
            [dict(model="lm", out_tsv=str(tmp_path / "ok.tsv"), y=c["y"], x=c["x"]),
             dict(model="lm", out_tsv=str(out), y=y, x=x)], *pk, *meta),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match=EXACT_FIT_LM.replace("0", "1") if name == "driver"
                           else EXACT_FIT_LM):
            call()
        assert not out.exists() and not (tmp_path / "ok.tsv").exists(), name
    assert os.listdir(tmp_path) == []


def test_unit_size_files_keep_their_bytes(tmp_path, unit_case):
    """Data already at unit size: the file of the packed scan equals the one
    printed from statsmodels' numbers (the scan's own arithmetic changes no
    printed digit)."""
    c = unit_case
    meta = ([s[0] for s in c["sites"]], [int(s[3]) for s in c["sites"]], ["A"] * c["m"], ["G"] * c["m"])
    out = tmp_path / "u.tsv"
    qorvel.glmf32_packed_assoc_to_tsv(c["y"], c["x"], None, c["packed"], c["n"], c["flip"], c["maf"],
                                      *meta, str(out))
    want = HEADER + "".join(tsv_line(meta[0][r], meta[1][r], "A", "G", c["maf"][r], c["ref"][r])
                            for r in range(c["m"]))
    assert out.read_text() == want


def span_designs(c):
    """Designs with a column that adds nothing, each beside the full-rank
    design of the same span: intercept, x1, a three-level factor."""
    rng = np.random.default_rng(7)
    n = c["n"]
    one, x1 = np.ones(n), c["x"][:, 1]
    lev = np.eye(3)[rng.integers(0, 3, n)]
    full = np.column_stack([one, x1, lev[:, 1:]])
    return full, {
        "intercept twice": np.column_stack([one, x1, one, lev[:, 1:]]),
        "intercept twice, units apart": np.column_stack([one * 1e6, x1, lev[:, 1:], one]),
        "all levels beside the intercept": np.column_stack([one, x1, lev]),
        "a sum of columns": np.column_stack([one, x1, lev[:, 1:], x1 + lev[:, 1]]),
    }


def fixed_columns(x):
    """Columns whose coefficient the data fix: dropping one lowers the rank."""
    r = np.linalg.matrix_rank(x)
    return np.array([np.linalg.matrix_rank(np.delete(x, j, axis=1)) < r for j in range(x.shape[1])])


@pytest.mark.filterwarnings("ignore:The design matrix is rank-deficient")
@pytest.mark.parametrize("name", ["intercept twice", "intercept twice, units apart",
                                  "all levels beside the intercept", "a sum of columns"])
def test_designs_are_judged_by_their_span(tmp_path, unit_case, name):
    c = unit_case
    full, designs = span_designs(c)
    x = designs[name]
    n, q0 = x.shape
    ref = np.array([marker_reference(c["y"], full, c["g"][r].astype(float)) for r in range(c["m"])])
    for entry, got in scan_all(c, c["y"], x, tmp_path).items():
        assert_same_answer(got, ref, 1.0, entry.endswith("tsv"), f"{name}: {entry}")
    # statsmodels on the deficient design itself (pseudo-inverse, df from
    # the rank): the marker's p-value, and every coefficient the data fix.
    fixed = fixed_columns(x)
    assert not fixed.all()
    ixx = np.linalg.pinv(x.T @ x)
    full_rows = qorvel.glmf32_full(c["y"], x, ixx, c["g"])
    coef_rows = qorvel.glmf32(c["y"], x, ixx, c["g"])
    for r in (0, 7, 11):
        fit = sm.OLS(c["y"], np.column_stack([x, c["g"][r].astype(float)])).fit()
        assert fit.df_resid == n - np.linalg.matrix_rank(x) - 1
        np.testing.assert_allclose(full_rows[r, -3:], [fit.params[-1], fit.bse[-1], fit.pvalues[-1]],
                                   rtol=1e-8)
        beta, se, p = full_rows[r, 0:3 * q0:3], full_rows[r, 1:3 * q0:3], full_rows[r, 2:3 * q0:3]
        assert np.isnan(beta[~fixed]).all() and np.isnan(se[~fixed]).all() and np.isnan(p[~fixed]).all()
        np.testing.assert_allclose(beta[fixed], fit.params[:-1][fixed], rtol=1e-8)
        np.testing.assert_allclose(se[fixed], fit.bse[:-1][fixed], rtol=1e-8)
        np.testing.assert_allclose(p[fixed], fit.pvalues[:-1][fixed], rtol=1e-7)
        np.testing.assert_array_equal(np.isnan(coef_rows[r, 2:2 + q0]), ~fixed)
    # The constant marker: NaN marker columns, covariates of the model
    # without it (df = n - rank).
    base = sm.OLS(c["y"], x).fit()
    assert np.isnan(full_rows[4, -3:]).all()
    np.testing.assert_allclose(full_rows[4, 0:3 * q0:3][fixed], base.params[fixed], rtol=1e-8)
    np.testing.assert_allclose(full_rows[4, 2:3 * q0:3][fixed], base.pvalues[fixed], rtol=1e-7)


# (name, y from the unit phenotype y0, covariates from x0, the unit-size
# scale of y: its reference is statsmodels on y / scale, x0)
def with_outlier(y0):
    y = y0.copy()
    y[17] = 1e308
    return y


EXTREMES = [
    ("y sd 1e-300", lambda y: y * 1e-300, lambda x: x, 1e-300),
    ("y subnormal", lambda y: y * 1e-310, lambda x: x, 1e-310),
    ("y sd 1e300", lambda y: y * 1e300, lambda x: x, 1e300),
    ("y one value 1e308", with_outlier, lambda x: x, 2.0 ** 1000),
    ("x1 1e-300, x2 1e300", lambda y: y, lambda x: x * [1, 1e-300, 1e300], 1.0),
    ("y sd 1e-300, x1 subnormal", lambda y: y * 1e-300, lambda x: x * [1, 1e-310, 1], 1e-300),
]


@pytest.mark.parametrize("name,fy,fx,scale", EXTREMES, ids=[e[0] for e in EXTREMES])
def test_scales_at_the_ends_of_the_range_give_the_unit_size_answer(tmp_path, unit_case, name, fy, fx,
                                                                     scale):
    c = unit_case
    y, x = fy(c["y"]), fx(c["x"])
    y_unit = y / scale
    ref = np.array([marker_reference(y_unit, c["x"], c["g"][r].astype(float)) for r in range(c["m"])])
    for entry, got in scan_all(c, y, x, tmp_path).items():
        assert_same_answer(got, ref, scale, entry.endswith("tsv"), f"{name}: {entry}")


def test_effects_beyond_the_double_range_are_refused(unit_case):
    c = unit_case
    ixx = np.linalg.inv(c["x"].T @ c["x"])
    # Markers in units 1e-12 of a phenotype of sd 1e300: effects near 1e312.
    with pytest.raises(ValueError, match="y: an effect in the units of y and x lies beyond the double range"):
        qorvel.glmf32(c["y"] * 1e300, c["x"], ixx, c["g"] * np.float32(1e-12))
    # A covariate in units 1e-300 of it: its coefficient near 1e600.
    x = c["x"] * [1, 1e-300, 1]
    with pytest.raises(ValueError, match="y: an effect"):
        qorvel.glmf32_full(c["y"] * 1e300, x, ixx, c["g"])
    # glmf32 reports no covariate coefficient: the same data are answered.
    assert np.isfinite(qorvel.glmf32(c["y"] * 1e300, x, ixx, c["g"])[:, 2:5]).all()


def test_ixx_from_x_qr_judges_columns_by_their_span(rng):
    """Columns in units 1e16 apart are no zero pivot: the inverse is that of
    the design's own X'X, scaled as its columns."""
    n = 50
    x = np.column_stack([np.ones(n), rng.normal(size=n) * 1e-8, rng.normal(size=n) * 1e8])
    got = qorvel.glm_ixx_from_x_qr(np.zeros(n), x)
    d = np.array([1, 1e-8, 1e8])
    want = np.linalg.inv((x / d).T @ (x / d)) / np.outer(d, d)
    np.testing.assert_allclose(got, want, rtol=1e-10)


def rank_two_case(n, seed=61):
    """n samples, 12 markers; x = [1, z] and 38 more copies of z: 40
    columns of rank 2 (more columns than samples at n = 37)."""
    rng = np.random.default_rng(seed)
    m = 12
    codes = random_codes(rng, m, n, p_missing=0.05)
    packed = pack_codes(codes)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    dos = decode_dosages(packed, n, row_flip=flip, missing=2 * maf.astype(np.float64))
    z = rng.normal(size=n)
    y = 1.0 + 0.5 * z + 0.8 * dos[3] + rng.normal(size=n)
    sites = [("1", f"rs{r}", "0", str(1000 + r), "A", "G") for r in range(m)]
    return dict(n=n, m=m, codes=codes, packed=packed, flip=flip, maf=maf, g=dos.astype(np.float32),
                dos=dos, y=y, sites=sites, x2=np.column_stack([np.ones(n), z]),
                x40=np.column_stack([np.ones(n)] + [z] * 39))


def test_more_columns_than_samples_count_the_rank(tmp_path):
    """37 samples, 40 columns of rank 2: every entry point gives statsmodels'
    answer for [1, z] (df = 37 - 2 - 1), the files those of [1, z]."""
    c = rank_two_case(37)
    y, x2, x40 = c["y"], c["x2"], c["x40"]
    ref = np.array([marker_reference(y, x2, c["dos"][r]) for r in range(c["m"])])
    assert np.isfinite(ref).all()
    for entry, got in scan_all(c, y, x40, tmp_path).items():
        assert_same_answer(got, ref, 1.0, entry.endswith("tsv"), entry)
    # The inverse of a design with fewer rows than columns: pinv(X'X).
    np.testing.assert_allclose(qorvel.glm_ixx_from_x_qr(y, x40), np.linalg.pinv(x40.T @ x40, rcond=1e-10),
                               rtol=1e-9, atol=1e-14)
    # Streamed from the files, and packed to TSV: the bytes of [1, z].
    prefix = str(tmp_path / "set")
    write_plink(prefix, c["codes"], sites=c["sites"])
    pk = (c["packed"], c["n"], c["flip"], c["maf"])
    meta = ([s[0] for s in c["sites"]], [int(s[3]) for s in c["sites"]], ["A"] * c["m"], ["G"] * c["m"])
    files = {}
    for key, x in (("x2", x2), ("x40", x40)):
        qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, str(tmp_path / f"{key}.stream.tsv"))
        qorvel.glmf32_packed_assoc_to_tsv(y, x, None, *pk, *meta, str(tmp_path / f"{key}.packed.tsv"))
        files[key] = [(tmp_path / f"{key}.{k}.tsv").read_bytes() for k in ("stream", "packed")]
    assert files["x40"] == files["x2"] and files["x2"][0].count(b"\n") == c["m"] + 1


def test_size_checks_judge_n_against_the_rank(tmp_path):
    """40 columns of rank 2: n = 3 leaves the marker no degree of freedom and
    is refused naming the rank; n = 4 is tested (df 1). The inverse alone
    needs n > 2."""
    msg = r"^n too small: require n > q0\+1, got n=3, q0=2 \(x has 40 columns of rank 2\)$"
    for n in (3, 4):
        c = rank_two_case(n, seed=5)
        y, x = c["y"], c["x40"]
        ixx = np.eye(40)
        pk = (c["packed"], n, c["flip"], c["maf"])
        meta = (["1"] * c["m"], list(range(1, c["m"] + 1)), ["A"] * c["m"], ["G"] * c["m"])
        prefix = str(tmp_path / f"set{n}")
        write_plink(prefix, c["codes"])
        calls = {
            "glmf32": lambda: qorvel.glmf32(y, x, ixx, c["g"]),
            "glmf32_full": lambda: qorvel.glmf32_full(y, x, ixx, c["g"]),
            "glmf32_packed": lambda: qorvel.glmf32_packed(y, x, ixx, *pk),
            "glmf32_packed_assoc": lambda: qorvel.glmf32_packed_assoc(y, x, ixx, *pk),
            "to_tsv": lambda: qorvel.glmf32_packed_assoc_to_tsv(y, x, None, *pk, *meta, str(tmp_path / "t.tsv")),
            "stream": lambda: qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, str(tmp_path / "s.tsv")),
        }
        for name, call in calls.items():
            if n == 3:
                with pytest.raises(RuntimeError, match=msg):
                    call()
            else:
                call()
        if n == 4:
            fit = ols(y, c["x2"], c["dos"][3])
            assert fit.df_resid == 1
            got = qorvel.glmf32(y, x, ixx, c["g"])[3]
            np.testing.assert_allclose(got[[0, 1, -1]], [fit.params[-1], fit.bse[-1], fit.pvalues[-1]],
                                       rtol=1e-8)
    with pytest.raises(RuntimeError, match=r"^n too small for LM design: n=2, q0=2 \(x has 40 columns of rank 2\)$"):
        qorvel.glm_ixx_from_x_qr(np.zeros(2), rank_two_case(2)["x40"])


# ---------------------------------------------------------------------------
# Against plink2 --glm.

@pytest.mark.skipif(__import__("shutil").which("plink2") is None, reason="plink2 not installed")
def test_agrees_with_plink2_glm(tmp_path):
    import subprocess
    prefix = str(tmp_path / "d")
    subprocess.run(["plink2", "--dummy", "300", "1500", "acgt", "scalar-pheno", "--seed", "5",
                    "--make-bed", "--out", prefix, "--threads", "2"], check=True, capture_output=True)
    fam = [line.split() for line in open(prefix + ".fam")]
    n = len(fam)
    y = np.array([float(f[5]) for f in fam])
    cov = np.random.default_rng(9).normal(size=(n, 3))
    with open(tmp_path / "cov.txt", "w") as f:
        f.write("#FID\tIID\tc1\tc2\tc3\n")
        for (fid, iid, *_), c in zip(fam, cov):
            f.write(f"{fid}\t{iid}\t" + "\t".join(repr(float(v)) for v in c) + "\n")
    subprocess.run(["plink2", "--bfile", prefix, "--covar", str(tmp_path / "cov.txt"), "--glm",
                    "hide-covar", "--threads", "2", "--out", str(tmp_path / "g")],
                   check=True, capture_output=True)
    rows = [line.rstrip("\n").split("\t") for line in open(tmp_path / "g.PHENO1.glm.linear")]
    head, rows = rows[0], rows[1:]
    col = {k: i for i, k in enumerate(head)}
    def num(k):  # plink2 writes NA for a constant marker, we write NaN
        return np.array([NAN if r[col[k]] == "NA" else float(r[col[k]]) for r in rows])
    beta, se, p = num("BETA"), num("SE"), num("P")
    assert np.isnan(beta).any() and not np.isnan(beta).all()
    a1 = [r[col["A1"]] for r in rows]
    x = np.column_stack([np.ones(n), cov])
    bim = [line.split() for line in open(prefix + ".bim")]

    # Packed scan: our dosage counts the second BIM allele, plink2's A1 is
    # either BIM allele; the sign of beta follows the counted allele.
    packed, _, maf, _, n_samples = qorvel.load_bed_2bit_packed(prefix)
    m = len(packed)
    counted = np.array([1.0 if b[5] == a else -1.0 for b, a in zip(bim, a1)])
    res = qorvel.glmf32_packed_assoc(y, x, qorvel.glm_ixx_from_x_qr(y, x), packed, n_samples,
                                     np.zeros(m, bool), maf)
    np.testing.assert_allclose(counted * res[:, 0], beta, rtol=1e-4)
    np.testing.assert_allclose(res[:, 1], se, rtol=1e-4)
    np.testing.assert_allclose(res[:, 2], p, rtol=1e-4)

    # Streamed scan: the counted allele (allele1 column) is the minor one.
    out = str(tmp_path / "s.tsv")
    assert qorvel.lm_stream_bed_to_tsv(prefix, y, x, None, out) == (m, m)
    lines = [line.split("\t") for line in open(out).read().splitlines()[1:]]
    sign = np.array([1.0 if f[3] == a else -1.0 for f, a in zip(lines, a1)])
    np.testing.assert_allclose(sign * np.array([float(f[5]) for f in lines]), beta, atol=6e-5)
    np.testing.assert_allclose(np.array([float(f[6]) for f in lines]), se, atol=6e-5)
    np.testing.assert_allclose(np.array([float(f[7]) for f in lines]), p, rtol=1e-4)
