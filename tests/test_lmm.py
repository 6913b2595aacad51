"""Mixed models on rotated data: null fits, likelihoods, per-marker scans of
rotated chunks, rotation by U' and scans of raw rows."""
import numpy as np
import pytest

import qorvel
import lmm_ref as ref

INVALID = -1e8
EXACT_FIT = ("{name} is fitted exactly by the covariates (it is constant beside an intercept, or the "
             "covariates reproduce it, up to the rounding of its values): it leaves no variance for the "
             "mixed model")


@pytest.fixture(scope="module")
def md():
    return ref.model(np.random.default_rng(7), n=40, q0=2)


@pytest.fixture(scope="module")
def markers(md):
    """Raw markers (m, n) with a few causal ones, their rotations U'g."""
    rng = np.random.default_rng(3)
    g = rng.binomial(2, 0.3, size=(12, md["n"])).astype(float)
    g[0] = md["y"] - md["y"].mean() + rng.normal(size=md["n"])  # strongly associated
    g -= g.mean(1, keepdims=True)
    return g.astype(np.float32), (md["U"].T @ g.T).T.astype(np.float32)


# ---------------------------------------------------------------------------
# Likelihoods and null fits.

def test_ml_and_null_reml_match_the_unrotated_model(md):
    s, xc, yr = ref.rotated(md)
    K, X, y = md["K"], md["X"], md["y"]
    for x in (-2.0, -0.3, 0.0, 1.5):
        assert qorvel.ml_loglike_null_f32(s, xc, yr, x) == pytest.approx(ref.dense_ml(K, X, y, x),
                                                                         abs=1e-7)
    lbd, ml, reml = qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0, max_iter=200, tol=1e-10)
    x_ref = ref.reml_argmax(lambda x: ref.dense_reml(K, X, y, x), -5.0, 5.0)
    assert np.log10(lbd) == pytest.approx(x_ref, abs=1e-5)
    assert reml == pytest.approx(ref.dense_reml(K, X, y, np.log10(lbd)), abs=1e-7)
    assert ml == pytest.approx(ref.dense_ml(K, X, y, np.log10(lbd)), abs=1e-7)


def test_null_fit_search_rules(md):
    s, xc, yr = ref.rotated(md)
    K, X, y = md["K"], md["X"], md["y"]
    # max_iter 0: the midpoint, with its ML and REML.
    lbd, ml, reml = qorvel.lmm_reml_null_f32(s, xc, yr, -1.0, 2.0, max_iter=0)
    assert lbd == pytest.approx(10 ** 0.5, rel=1e-15)
    assert reml == pytest.approx(ref.dense_reml(K, X, y, 0.5), abs=1e-7)
    assert ml == pytest.approx(ref.dense_ml(K, X, y, 0.5), abs=1e-7)
    # tol 0 or negative: relative tolerance max(|tol|, 1e-12), the same optimum.
    tight = qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0, max_iter=500, tol=1e-12)
    assert qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0, max_iter=500, tol=0.0) == tight
    assert qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0, max_iter=500, tol=-1e-12) == tight
    # Fortran-ordered xcov reads as the same matrix.
    assert qorvel.lmm_reml_null_f32(s, np.asfortranarray(xc), yr, -5.0, 5.0) == \
        qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0)


def test_likelihood_edge_cases(md):
    s, xc, yr = ref.rotated(md)
    n = md["n"]
    K, y = md["K"], md["y"]
    # No covariates: d = n and no log|A| term.
    ml0 = qorvel.ml_loglike_null_f32(s, np.zeros((n, 0)), yr, 0.3)
    assert ml0 == pytest.approx(ref.dense_ml(K, np.zeros((n, 0)), y, 0.3), abs=1e-7)
    _, _, reml = qorvel.lmm_reml_null_f32(s, np.zeros((n, 0)), yr, 0.0, 0.6, max_iter=0)
    assert reml == pytest.approx(ref.dense_reml(K, np.zeros((n, 0)), y, 0.3), abs=1e-7)
    # n <= p: invalid everywhere.
    assert qorvel.lmm_reml_null_f32(np.ones(1), np.ones((1, 1)), np.ones(1), -1.0, 1.0)[1:] == \
        (INVALID, INVALID)
    # 10^x overflowing or underflowing.
    assert qorvel.ml_loglike_null_f32(s, xc, yr, 309.0) == INVALID
    assert qorvel.ml_loglike_null_f32(s, xc, yr, -324.0) == INVALID
    # A negative eigenvalue: invalid for 10^x <= -s_i, valid above.
    s_neg = s.copy()
    s_neg[0] = -0.5
    assert qorvel.ml_loglike_null_f32(s_neg, xc, yr, np.log10(0.5)) == INVALID
    assert qorvel.ml_loglike_null_f32(s_neg, xc, yr, np.log10(0.4)) == INVALID
    assert qorvel.ml_loglike_null_f32(s_neg, xc, yr, 0.0) != INVALID
    # A phenotype of zeros, with or without covariates: nothing to fit.
    for x in (xc, np.zeros((n, 0))):
        with pytest.raises(ValueError, match="^y_rot is fitted exactly by the covariates"):
            qorvel.ml_loglike_null_f32(s, x, np.zeros(n), 0.0)
        with pytest.raises(ValueError, match="^y_rot is fitted exactly by the covariates"):
            qorvel.lmm_reml_null_f32(s, x, np.zeros(n), -1.0, 1.0, max_iter=0)


def test_null_fit_validation():
    one = np.ones(4)
    x = np.ones((4, 1))
    cases = [
        ((one[::2], np.ones((2, 1)), one[:2], -1.0, 1.0), TypeError, "argument 's': The given array is not contiguous"),
        ((one, x, np.ones(8)[::2], -1.0, 1.0), TypeError, "argument 'y_rot': The given array is not contiguous"),
        ((one, np.ones((3, 1)), one, -1.0, 1.0), RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
        ((np.ones(3), x, one, -1.0, 1.0), RuntimeError, "len(S) must equal len(y_rot)"),
        ((one, x, one, 1.0, 1.0), RuntimeError, "low must be < high"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as e:
            qorvel.lmm_reml_null_f32(*args)
        assert str(e.value) == msg
        if msg != "low must be < high":
            with pytest.raises(exc) as e:
                qorvel.ml_loglike_null_f32(*args[:3], 0.0)
            assert str(e.value) == msg
    with pytest.raises(TypeError):
        qorvel.lmm_reml_null_f32(one.astype(np.float32), x, one, -1.0, 1.0)
    assert qorvel.lmm_reml_null_f32.__text_signature__ == \
        "(s, xcov, y_rot, low, high, max_iter=50, tol=1e-2)"


# ---------------------------------------------------------------------------
# Chunk scans.

def test_reml_chunk_matches_per_marker_gls(md, markers):
    s, xc, yr = ref.rotated(md)
    K, X, y = md["K"], md["X"], md["y"]
    raw, grot = markers
    nullml = qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0)[1]
    out = qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, grot, max_iter=300, tol=1e-10,
                                    nullml=nullml)
    assert out.shape == (12, 4)
    for j in range(4):
        Xg = np.c_[X, raw[j].astype(np.float64)]
        xs = ref.reml_argmax(lambda x: ref.dense_reml(K, Xg, y, x), -5.0, 5.0)
        beta, se = ref.dense_beta_se(K, Xg, y, xs)
        assert out[j, 0] == pytest.approx(beta, rel=1e-5, abs=1e-7)
        assert out[j, 1] == pytest.approx(se, rel=1e-5)
        assert out[j, 2] == pytest.approx(ref.wald_p(beta, se), rel=1e-4)
        assert out[j, 3] == pytest.approx(ref.lrt_p(ref.dense_ml(K, Xg, y, xs), nullml), rel=1e-4)
    assert out[0, 2] < 1e-6
    # Without nullml: three columns, the same first three.
    np.testing.assert_array_equal(
        qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, grot, max_iter=300, tol=1e-10), out[:, :3])


def test_fixed_lambda_chunk_matches_gls(md, markers):
    s, xc, yr = ref.rotated(md)
    K, X, y = md["K"], md["X"], md["y"]
    raw, grot = markers
    x = 0.2
    nullml = qorvel.ml_loglike_null_f32(s, xc, yr, x)
    out = qorvel.lmm_assoc_chunk_f32(s, xc, yr, x, grot, nullml=nullml)
    n, q0 = md["n"], md["q0"]
    for j in range(len(raw)):
        Xg = np.c_[X, raw[j].astype(np.float64)]
        _, lh, rss, beta, Ai = ref.dense_fit(K, Xg, y, x)
        se = np.sqrt(rss / (n - q0 - 1) * Ai[-1, -1])
        ml1 = 0.5 * n * (np.log(n) - 1 - ref.LN2PI) - 0.5 * (n * np.log(rss) + lh)
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-4, abs=1e-6)
        assert out[j, 1] == pytest.approx(se, rel=1e-4)
        assert out[j, 2] == pytest.approx(ref.wald_p(beta[-1], se), rel=1e-3, abs=1e-12)
        assert out[j, 3] == pytest.approx(ref.lrt_p(ml1, nullml), rel=1e-3, abs=1e-12)


def test_fixed_lambda_far_from_zero_phenotype(md, markers):
    """A phenotype with a large mean (units far from 0) has large covariate
    coefficients: neither the ridge nor the RSS of the bordered update may
    act on them. Dense GLS of the phenotype without the offset is the
    reference (the intercept takes the offset)."""
    K, X, U, n = md["K"], md["X"], md["U"], md["n"]
    raw, _ = markers
    y = md["y"] + 1e4
    s, xc, yr = md["s"], U.T @ X, U.T @ y
    grot = (U.T @ raw.T.astype(np.float64)).T.astype(np.float32)
    out = qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.2, grot)
    for j in range(len(raw)):
        Xg = np.c_[X, raw[j].astype(np.float64)]
        _, _, rss, beta, Ai = ref.dense_fit(K, Xg, md["y"], 0.2)
        se = np.sqrt(rss / (n - X.shape[1] - 1) * Ai[-1, -1])
        assert out[j, :2] == pytest.approx([beta[-1], se], rel=1e-4, abs=1e-6)
        assert out[j, 2] == pytest.approx(ref.wald_p(beta[-1], se), rel=1e-3)


def test_untestable_markers(md):
    s, xc, yr = ref.rotated(md)
    n = md["n"]
    zero = np.zeros((1, n), np.float32)
    fixed = qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.0, zero, nullml=-50.0)
    assert np.isnan(fixed[0, :3]).all() and fixed[0, 3] == 1.0
    # A marker of zeros lies in every span: not tested by the REML search either.
    reml = qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, zero, nullml=-50.0)
    assert np.isnan(reml[0, :2]).all() and (reml[0, 2:] == 1.0).all()
    reml = qorvel.lmm_reml_chunk_f32(s, np.zeros((n, 0)), yr, -5.0, 5.0, zero)
    assert np.isnan(reml[0, :2]).all() and reml[0, 2] == 1.0
    # A marker that reproduces y exactly (no covariates): rss1 = 0.
    exact = np.round(yr * 4).astype(np.float32)[None, :] / 4
    r = qorvel.lmm_assoc_chunk_f32(s, np.zeros((n, 0)), exact[0].astype(np.float64), 0.0, exact,
                                   nullml=-50.0)
    assert r[0, 0] == 1.0 and r[0, 1] == 0.0 and r[0, 2] == 1.0 and r[0, 3] == 1.0
    # n = q0 + 1: every REML row invalid.
    few = qorvel.lmm_reml_chunk_f32(s[:3], xc[:3], yr[:3], -1.0, 1.0, zero[:, :3] + 1, nullml=0.0)
    assert np.isnan(few[0, :2]).all() and few[0, 2] == 1.0 and few[0, 3] == 1.0
    # nullml above every marker's ML: plrt 1.
    assert (qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.0, exact, nullml=1e9)[:, 3] == 1).all()
    # Empty chunks.
    assert qorvel.lmm_reml_chunk_f32(s, xc, yr, -1.0, 1.0, zero[:0]).shape == (0, 3)
    assert qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.0, zero[:0], nullml=0.0).shape == (0, 4)


@pytest.mark.parametrize("case", ["constant", "covariate_line", "offset_noise"])
def test_phenotype_fitted_exactly_by_covariates(md, markers, case):
    """A phenotype that the covariates fit exactly leaves no variance for the
    model: every entry refuses it with the ValueError naming y_rot (no
    likelihood of the ridge's shrinkage, no rows of NaN returned as a result).
    A large offset over real variation is still an ordinary fit (dense GLS)."""
    K, X, U, n = md["K"], md["X"], md["U"], md["n"]
    raw, grot = markers
    y = {"constant": np.full(n, 5.0), "covariate_line": X @ [2.0, -3.0],
         "offset_noise": md["y"] + 1e4}[case]
    yr, xc, s = U.T @ y, U.T @ X, md["s"]
    # Collinear markers (the covariate columns) beside the ordinary ones.
    g_raw = np.vstack([X.T, raw]).astype(np.float32)
    g_rot = (U.T @ g_raw.T.astype(np.float64)).T.astype(np.float32)
    ols_resid = y - X @ np.linalg.lstsq(X, y, rcond=None)[0]
    if case != "offset_noise":
        assert ols_resid @ ols_resid < 1e-26 * (y @ y)  # NumPy: nothing left to explain
        ut = U.T.astype(np.float32)
        for call in (lambda: qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0),
                     lambda: qorvel.ml_loglike_null_f32(s, xc, yr, 0.2),
                     lambda: qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, g_rot, nullml=-50.0),
                     lambda: qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.2, g_rot, nullml=-50.0),
                     lambda: qorvel.lmm_reml_chunk_from_snp_f32(s, xc, yr, -5.0, 5.0, g_raw, ut),
                     lambda: qorvel.lmm_assoc_chunk_from_snp_f32(s, xc, yr, 0.2, g_raw, ut)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == EXACT_FIT.format(name="y_rot")
        return
    lbd, ml0, reml0 = qorvel.lmm_reml_null_f32(s, xc, yr, -5.0, 5.0)
    reml = qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, g_rot, nullml=ml0)
    fixed = qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.2, g_rot, nullml=ml0)
    assert ols_resid @ ols_resid > 1.0
    # The offset is the intercept's: the reference is the model without it.
    assert qorvel.ml_loglike_null_f32(s, xc, yr, 0.2) == pytest.approx(
        ref.dense_ml(K, X, md["y"], 0.2), abs=1e-6)
    for j in (2, 3):
        Xg = np.c_[X, g_raw[j].astype(np.float64)]
        _, _, rss, beta, Ai = ref.dense_fit(K, Xg, md["y"], 0.2)
        se = np.sqrt(rss / (n - X.shape[1] - 1) * Ai[-1, -1])
        assert fixed[j, :2] == pytest.approx([beta[-1], se], rel=1e-4, abs=1e-6)
    assert (reml[2:, 2] < 1).all()


def test_layouts_and_threads_agree_exactly(md, markers):
    s, xc, yr = ref.rotated(md)
    grot = markers[1]
    variants = [grot, np.asfortranarray(grot), np.ascontiguousarray(grot.T).T,
                np.repeat(grot, 2, axis=0)[::2]]
    base_r = qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, grot, nullml=-60.0)
    base_f = qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.1, grot, nullml=-60.0)
    for g in variants:
        for threads in (0, 1, 4):
            np.testing.assert_array_equal(
                qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, g, threads=threads, nullml=-60.0), base_r)
            np.testing.assert_array_equal(
                qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.1, g, threads=threads, nullml=-60.0), base_f)
    np.testing.assert_array_equal(
        qorvel.lmm_reml_chunk_f32(s, np.asfortranarray(xc), yr, -5.0, 5.0, grot, nullml=-60.0), base_r)


def test_chunk_scan_validation():
    one, x = np.ones(4), np.ones((4, 1))
    g = np.ones((2, 4), np.float32)
    reml = [
        ((one[::2], np.ones((2, 1)), one[:2], -1.0, 1.0, g[:, :2]), TypeError, "argument 's': The given array is not contiguous"),
        ((one, np.ones((3, 1)), one, -1.0, 1.0, g), RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
        ((np.ones(3), x, one, -1.0, 1.0, g), RuntimeError, "len(S) must equal len(y_rot)"),
        ((one, x, one, -1.0, 1.0, g[:, :3]), RuntimeError, "g_rot_chunk must be (m_chunk, n)"),
        ((one, x, one, 1.0, -1.0, g), RuntimeError, "low must be < high"),
    ]
    for args, exc, msg in reml:
        with pytest.raises(exc) as e:
            qorvel.lmm_reml_chunk_f32(*args)
        assert str(e.value) == msg
    y = np.array([1.0, 3.0, 0.5, 2.0])  # not fitted exactly by the intercept
    fixed = [
        ((one, x, y, 0.0, g[:, :3]), "g_rot_chunk must be (m, n)"),
        ((one[:2], x[:2], y[:2], 0.0, g[:, :2]), "n must be > p_cov+1"),
        ((one, x, y, 400.0, g), "invalid log10_lbd"),
        ((one, np.asfortranarray(np.ones((4, 2))), y, 0.0, g), "xcov must be contiguous (C-order)"),
        ((-np.ones(4), x, y, 0.0, g), "non-positive s[i]+lbd"),
    ]
    for args, msg in fixed:
        with pytest.raises(RuntimeError) as e:
            qorvel.lmm_assoc_chunk_f32(*args)
        assert str(e.value) == msg
    # Two equal columns are one direction in any units: huge ones do not
    # swamp the ridge.
    np.testing.assert_array_equal(qorvel.lmm_assoc_chunk_f32(one, np.full((4, 2), 1e12), y, 0.0, g),
                                  qorvel.lmm_assoc_chunk_f32(one, np.full((4, 2), 1.0), y, 0.0, g))


# ---------------------------------------------------------------------------
# Rotation and raw-row scans.

def test_rotate_x_y_matches_numpy(md):
    U, X, y = md["U"], md["X"], md["y"]
    ut = U.T.astype(np.float32)
    xr, yr = qorvel.lmm_rotate_x_y_with_ut_f64(ut, X, y, threads=2)
    assert xr.shape == X.shape and yr.shape == (len(y), 1)
    np.testing.assert_allclose(xr, ut.astype(np.float64) @ X, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(yr[:, 0], ut.astype(np.float64) @ y, rtol=1e-12, atol=1e-12)
    # The transposed view of U (Fortran order) reads as U'.
    xr_f, yr_f = qorvel.lmm_rotate_x_y_with_ut_f64(U.astype(np.float32).T, X, y)
    np.testing.assert_array_equal(xr_f, xr)
    x0, y0 = qorvel.lmm_rotate_x_y_with_ut_f64(ut, np.zeros((len(y), 0)), y)
    assert x0.shape == (len(y), 0) and y0.shape == (len(y), 1)
    cases = [
        ((ut, X, np.ones(80)[::2]), TypeError, "argument 'y': The given array is not contiguous"),
        ((ut[:0, :0], X[:0], np.ones(0)), RuntimeError, "y must not be empty"),
        ((ut, X[:-1], y), RuntimeError, f"x rows must equal len(y): rows={len(y) - 1}, len(y)={len(y)}"),
        ((ut[:, :-1], X, y), RuntimeError, "u_t must be shape (n, n) and row-major U^T"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as e:
            qorvel.lmm_rotate_x_y_with_ut_f64(*args)
        assert str(e.value) == msg


def test_raw_row_scans(md, markers):
    s, xc, yr = ref.rotated(md)
    raw, grot = markers
    n = md["n"]
    eye = np.eye(n, dtype=np.float32)
    # Identity u_t: exactly the rotated-chunk scans, any block size.
    for block in (0, 1, 5, 512):
        np.testing.assert_array_equal(
            qorvel.lmm_reml_chunk_from_snp_f32(s, xc, yr, -5.0, 5.0, raw, eye, nullml=-60.0,
                                               rotate_block_rows=block),
            qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, raw, nullml=-60.0))
        np.testing.assert_array_equal(
            qorvel.lmm_assoc_chunk_from_snp_f32(s, xc, yr, 0.1, raw, eye, rotate_block_rows=block),
            qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.1, raw))
    # The real U': the scans of the rows rotated in NumPy (float32 rounding apart).
    ut = md["U"].T.astype(np.float32)
    for threads in (0, 3):
        got = qorvel.lmm_assoc_chunk_from_snp_f32(s, xc, yr, 0.1, raw, np.asfortranarray(ut),
                                                  threads=threads, rotate_block_rows=5)
        np.testing.assert_allclose(got, qorvel.lmm_assoc_chunk_f32(s, xc, yr, 0.1, grot),
                                   rtol=1e-4, atol=1e-6)
        got = qorvel.lmm_reml_chunk_from_snp_f32(s, xc, yr, -5.0, 5.0, raw, ut, threads=threads,
                                                 max_iter=300, tol=1e-10, rotate_block_rows=5)
        np.testing.assert_allclose(
            got, qorvel.lmm_reml_chunk_f32(s, xc, yr, -5.0, 5.0, grot, max_iter=300, tol=1e-10),
            rtol=1e-3, atol=1e-6)
    assert qorvel.lmm_reml_chunk_from_snp_f32(s, xc, yr, -1.0, 1.0, raw[:0], eye).shape == (0, 3)
    one, x = np.ones(4), np.ones((4, 1))
    g, u4 = np.ones((2, 4), np.float32), np.eye(4, dtype=np.float32)
    for fn, args, msg in [
        (qorvel.lmm_reml_chunk_from_snp_f32, (one, x, one, -1.0, 1.0, g[:, :3], u4), "snp_chunk must be (m_chunk, n)"),
        (qorvel.lmm_reml_chunk_from_snp_f32, (one, x, one, -1.0, 1.0, g, u4[:3]), "u_t must be (n, n) and row-major U^T"),
        (qorvel.lmm_reml_chunk_from_snp_f32, (one, x, one, 1.0, 1.0, g, u4), "low must be < high"),
        (qorvel.lmm_assoc_chunk_from_snp_f32, (one, x, one, 0.0, g[:, :3], u4), "snp_chunk must be (m, n)"),
        (qorvel.lmm_assoc_chunk_from_snp_f32, (one, x, one, 0.0, g, u4[:, :3]), "u_t must be (n, n) and row-major U^T"),
        (qorvel.lmm_assoc_chunk_from_snp_f32, (one[:2], x[:2], one[:2], 0.0, g[:, :2], u4[:2, :2]), "n must be > p_cov+1"),
        (qorvel.lmm_assoc_chunk_from_snp_f32, (one, x, one, -400.0, g, u4), "invalid log10_lbd"),
    ]:
        with pytest.raises(RuntimeError) as e:
            fn(*args)
        assert str(e.value) == msg
