"""The mixed-model fits and scans in the phenotype's and covariates' own units:
y -> a y + b (with an intercept) and a covariate replaced by an affine
transform of itself leave lambda, p-values and the LM/LMM decision as they
are and scale beta and se with y; a marker the covariates explain is not
tested; a phenotype the covariates fit exactly is refused. References: GLS
and REML computed with NumPy/SciPy on the same rotated data, in the units
given (no ridge)."""
import numpy as np
import pytest
from scipy import optimize, special

import qorvel
from fixtures import pack_codes, row_maf, structured_codes
from lmm_ref import standardised_kinship

N, M = 300, 24
LOW, HIGH = -5.0, 5.0


@pytest.fixture(scope="module")
def panel():
    """Structured genotypes, their relationship matrix and eigenbasis (U'
    float32, as the scans take it), an intercept and two covariates, and a
    polygenic phenotype; marker 0 is also the second covariate."""
    rng = np.random.default_rng(53)
    codes = structured_codes(rng, 600, N, n_pops=4, p_missing=0.0)
    codes, dos, z, K, s, U = standardised_kinship(codes)
    ut = np.ascontiguousarray(U.T.astype(np.float32))
    pc = U[:, -1] * np.sqrt(N)
    markers = dos[:M]
    X = np.c_[np.ones(N), pc, markers[0]]
    u = z[M:].T @ rng.normal(size=z.shape[0] - M) / np.sqrt(z.shape[0] - M)
    y = 2.0 + 0.3 * pc + 0.4 * markers[0] + u + rng.normal(size=N)
    # A marker in LD r^2 ~ 0.99 with marker 0: a few genotypes changed.
    ld = markers[0].copy()
    flip = rng.choice(np.flatnonzero(ld < 2), 3, replace=False)
    ld[flip] += 1
    g = np.vstack([markers, ld])
    return dict(codes=codes[:M], s=s, U=U, ut=ut, X=X, y=y, g=g)


def rot(p, X, y):
    utd = p["ut"].astype(np.float64)
    return np.ascontiguousarray(utd @ X), np.ascontiguousarray(utd @ y)


def g_rot(p, g):
    return np.ascontiguousarray(g.astype(np.float32) @ p["ut"].T)


def whitened(s, Xr, yr, x):
    w = 1.0 / np.sqrt(s + 10.0 ** x)
    return Xr * w[:, None], yr * w, np.sum(np.log(s + 10.0 ** x))


def gls(s, Xr, yr, x):
    """(beta, se) of the last column, RSS and log|X'WX| at log10 lambda x."""
    Xw, yw, logv = whitened(s, Xr, yr, x)
    q, r = np.linalg.qr(Xw)
    beta = np.linalg.solve(r, q.T @ yw)
    res = yw - Xw @ beta
    rss = res @ res
    n, p = Xw.shape
    ri = np.linalg.inv(r)
    se = np.sqrt(rss / (n - p) * (ri[-1] @ ri[-1]))
    return beta[-1], se, rss, 2 * np.sum(np.log(np.abs(np.diag(r)))), logv


def reml(s, Xr, yr, x):
    n, p = Xr.shape
    _, _, rss, logxwx, logv = gls(s, Xr, yr, x)
    d = n - p
    return 0.5 * d * (np.log(d) - 1 - np.log(2 * np.pi)) - 0.5 * (logxwx + d * np.log(rss) + logv)


def ml(s, Xr, yr, x):
    n = len(yr)
    _, _, rss, _, logv = gls(s, Xr, yr, x)
    return 0.5 * n * (np.log(n) - 1 - np.log(2 * np.pi)) - 0.5 * (n * np.log(rss) + logv)


def reml_argmax(s, Xr, yr):
    r = optimize.minimize_scalar(lambda x: -reml(s, Xr, yr, x), bounds=(LOW, HIGH),
                                 method="bounded", options=dict(xatol=1e-7, maxiter=500))
    return r.x


def log10_wald(beta, se):
    return np.log10(max(special.erfc(abs(beta / se) / np.sqrt(2)), 1e-300))


def scaled(p, a, shift, cov):
    """The panel's design and phenotype in other units: y -> a y + shift sd(y)
    a, and covariate 1 replaced by cov(pc) (an affine map of itself)."""
    y = a * p["y"] + shift * a * p["y"].std()
    X = p["X"].copy()
    X[:, 1] = cov(X[:, 1])
    return X, y


UNITS = [
    pytest.param(1.0, 0.0, lambda c: c, id="unit"),
    pytest.param(1e-6, 0.0, lambda c: c, id="y*1e-6"),
    pytest.param(1e6, 0.0, lambda c: c, id="y*1e6"),
    pytest.param(1.0, 1e4, lambda c: c, id="y+1e4sd"),
    pytest.param(1e3, 1e4, lambda c: c, id="y*1e3+1e4sd"),
    pytest.param(1.0, 0.0, lambda c: c * 1e-6, id="cov*1e-6"),
    pytest.param(1.0, 0.0, lambda c: c * 1e-4 + 1e-4, id="cov*1e-4"),
    pytest.param(1.0, 0.0, lambda c: c + 1e4, id="cov+1e4"),
    pytest.param(1e-3, 1e4, lambda c: 1e3 * c - 5e3, id="both"),
]


@pytest.mark.parametrize("a, shift, cov", UNITS)
def test_null_fit_and_fixed_lambda_scan_in_any_units(panel, a, shift, cov):
    p = panel
    X, y = scaled(p, a, shift, cov)
    Xr, yr = rot(p, X[:, :2], y)  # intercept and the PC: marker 0 is tested
    s = p["s"]
    lbd, ml0, reml0 = qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH, 200, 1e-8)
    x_ref = reml_argmax(s, Xr, yr)
    assert np.log10(lbd) == pytest.approx(x_ref, abs=0.02)
    assert ml0 == pytest.approx(ml(s, Xr, yr, np.log10(lbd)), abs=1e-4)
    assert reml0 == pytest.approx(reml(s, Xr, yr, np.log10(lbd)), abs=1e-4)
    assert qorvel.ml_loglike_null_f32(s, Xr, yr, 0.3) == pytest.approx(ml(s, Xr, yr, 0.3), abs=1e-4)

    gr = g_rot(p, p["g"])
    out = qorvel.lmm_assoc_chunk_f32(s, Xr, yr, np.log10(lbd), gr, nullml=ml0)
    for j in range(gr.shape[0]):
        beta, se, _, _, _ = gls(s, np.c_[Xr, gr[j]], yr, np.log10(lbd))
        assert out[j, 0] == pytest.approx(beta, rel=1e-3, abs=1e-6 * se)
        assert out[j, 1] == pytest.approx(se, rel=1e-3)
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)


@pytest.mark.parametrize("a, shift, cov", [UNITS[0], UNITS[4], UNITS[5], UNITS[7]])
def test_per_marker_reml_scan_in_any_units(panel, a, shift, cov):
    p = panel
    X, y = scaled(p, a, shift, cov)
    Xr, yr = rot(p, X[:, :2], y)
    s = p["s"]
    gr = g_rot(p, p["g"][:6])
    out = qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr, max_iter=200, tol=1e-7)
    for j in range(gr.shape[0]):
        Xg = np.c_[Xr, gr[j]]
        xj = reml_argmax(s, Xg, yr)
        beta, se, _, _, _ = gls(s, Xg, yr, xj)
        assert out[j, 1] == pytest.approx(se, rel=2e-3)
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e8])
def test_marker_explained_by_the_covariates_is_not_tested(panel, offset):
    """Marker 0 is a covariate: every full-rank scan gives its NaN row, at any
    offset of y; the marker in LD r^2 ~ 0.99 with it (last row) is tested
    with GLS's p-value."""
    p = panel
    y = p["y"] + offset
    Xr, yr = rot(p, p["X"], y)
    s = p["s"]
    g = p["g"][[0, 1, -1]]
    gr = g_rot(p, g)
    lbd, ml0, _ = qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH)
    x = np.log10(lbd)
    fixed = qorvel.lmm_assoc_chunk_f32(s, Xr, yr, x, gr, nullml=ml0)
    fixed_snp = qorvel.lmm_assoc_chunk_from_snp_f32(s, Xr, yr, x, g.astype(np.float32), p["ut"],
                                                    nullml=ml0)
    reml_rows = qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr, nullml=ml0)
    reml_snp = qorvel.lmm_reml_chunk_from_snp_f32(s, Xr, yr, LOW, HIGH, g.astype(np.float32),
                                                  p["ut"], nullml=ml0)
    for out in (fixed, fixed_snp):
        assert np.isnan(out[0, :3]).all() and out[0, 3] == 1.0
    for out in (reml_rows, reml_snp):
        assert np.isnan(out[0, :2]).all() and (out[0, 2:] == 1.0).all()
    beta, se, _, _, _ = gls(s, np.c_[Xr, gr[2]], yr, x)
    for out in (fixed, fixed_snp):
        assert np.log10(out[2, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)
    for out in (fixed, fixed_snp, reml_rows, reml_snp):
        assert np.isfinite(out[1:, :3]).all() and (out[1:, 2] < 1).any()


@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_packed_scans_do_not_test_a_covariate_marker(panel, offset):
    p = panel
    codes = p["codes"][:3]
    packed = pack_codes(codes)
    maf = row_maf(codes).astype(np.float32)
    flip = np.zeros(len(codes), bool)
    y = p["y"] + offset
    Xr, yr = rot(p, p["X"], y)
    out = qorvel.lmm_reml_assoc_packed_f32(packed, N, flip, maf, p["s"], Xr, yr, p["ut"])
    assert np.isnan(out[0, :2]).all() and out[0, 2] == 1.0
    assert np.isfinite(out[1:, :3]).all()
    res = qorvel.fastlmm_assoc_packed_f32(packed, N, flip, maf, p["U"].astype(np.float32),
                                          p["s"].astype(np.float32), y,
                                          np.ascontiguousarray(p["X"][:, 1:]))
    out = res[-1]
    assert np.isnan(out[0, :3]).all() and out[0, 3] == 1.0
    assert np.isfinite(out[1:, :3]).all()


def test_far_from_zero_scans_match_gls(panel):
    """Mean/sd 1e8: the fixed-lambda and per-marker REML scans give GLS's
    p-values (no cancellation of large terms)."""
    p = panel
    y = p["y"] * 0.5 + 1e8 * p["y"].std() * 0.5
    Xr, yr = rot(p, p["X"][:, :2], y)
    s = p["s"]
    gr = g_rot(p, p["g"][1:])
    x = 0.1
    out = qorvel.lmm_assoc_chunk_f32(s, Xr, yr, x, gr)
    for j in range(gr.shape[0]):
        beta, se, _, _, _ = gls(s, np.c_[Xr, gr[j]], yr, x)
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)
    out = qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr[:4], max_iter=200, tol=1e-7)
    for j in range(4):
        Xg = np.c_[Xr, gr[j]]
        beta, se, _, _, _ = gls(s, Xg, yr, reml_argmax(s, Xg, yr))
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)


# A phenotype far from zero: offset + a y0. float64 still holds y0 to about
# spacing(offset) / a of its sd (3e-6 and 8e-5 here): lambda and p-values are
# y0's to that rounding (relative `rel`), log-likelihoods y0's shifted by the
# units (n ln a, (n - p) ln a) to `ll`, effects scale with a.
FAR = [pytest.param(1e6, 3e-5, 3e-4, 1e-3, id="1e6+3e-5y"),
       pytest.param(1e3, 1e-9, 5e-3, 2e-2, id="1e3+1e-9y")]


@pytest.mark.parametrize("offset, a, rel, ll", FAR)
def test_phenotype_far_from_zero_answers_like_its_spread(panel, offset, a, rel, ll):
    """Every mixed-model entry, the LM-versus-LMM decision included, fits
    offset + a y0 as y0 (NumPy REML and GLS on y0; the entries on y0 for the
    scans of raw, packed and projected rows): none takes it for a phenotype
    the covariates fit exactly."""
    p = panel
    X, y0 = p["X"][:, :2], p["y"]
    y = offset + a * y0
    s, ut, U = p["s"], p["ut"], p["U"]
    Xr, yr = rot(p, X, y)
    Xr0, yr0 = rot(p, X, y0)
    g = p["g"][1:9]
    gr = g_rot(p, g)
    # Null fits and likelihoods against NumPy on y0.
    lbd, ml0, reml0 = qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH, 200, 1e-10)
    x = np.log10(lbd)
    assert x == pytest.approx(reml_argmax(s, Xr0, yr0), abs=rel)
    assert ml0 == pytest.approx(ml(s, Xr0, yr0, x) - N * np.log(a), abs=ll)
    assert reml0 == pytest.approx(reml(s, Xr0, yr0, x) - (N - 2) * np.log(a), abs=ll)
    assert qorvel.ml_loglike_null_f32(s, Xr, yr, 0.3) == pytest.approx(
        ml(s, Xr0, yr0, 0.3) - N * np.log(a), abs=ll)
    ai = qorvel.ai_reml_null_f64(s, Xr, yr)
    assert ai[6] and np.log10(ai[0]) == pytest.approx(reml_argmax(s, Xr0, yr0), abs=rel)
    # Fixed-lambda and per-marker REML scans against GLS on y0.
    fixed = qorvel.lmm_assoc_chunk_f32(s, Xr, yr, 0.2, gr)
    per_marker = qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr, max_iter=200, tol=1e-10)
    for j in range(len(g)):
        beta, se, _, _, _ = gls(s, np.c_[Xr0, gr[j]], yr0, 0.2)
        np.testing.assert_allclose(fixed[j], [a * beta, a * se, special.erfc(abs(beta / se) / np.sqrt(2))],
                                   rtol=rel)
        Xg = np.c_[Xr0, gr[j]]
        beta, se, _, _, _ = gls(s, Xg, yr0, reml_argmax(s, Xg, yr0))
        assert per_marker[j, 2] == pytest.approx(special.erfc(abs(beta / se) / np.sqrt(2)), rel=rel)
    # The entries on raw, packed and projected rows: y0's p-values (and lambda).
    codes = p["codes"][1:9]
    packed, maf, flip = pack_codes(codes), row_maf(codes).astype(np.float32), np.zeros(8, bool)
    g32 = g.astype(np.float32)
    K = K_LR

    def entries(y, Xr, yr, nullml):
        lr = low_rank(p, X, y, g)
        fast = qorvel.fastlmm_assoc_packed_f32(packed, N, flip, maf, U.astype(np.float32),
                                               s.astype(np.float32), y, np.ascontiguousarray(X[:, 1:]))
        return {
            "reml_from_snp": qorvel.lmm_reml_chunk_from_snp_f32(s, Xr, yr, LOW, HIGH, g32, ut,
                                                                nullml=nullml)[:, 2:],
            "fixed_from_snp": qorvel.lmm_assoc_chunk_from_snp_f32(s, Xr, yr, 0.2, g32, ut,
                                                                  nullml=nullml)[:, 2:],
            "packed": qorvel.lmm_reml_assoc_packed_f32(packed, N, flip, maf, s, Xr, yr, ut,
                                                       nullml=nullml)[:, 2:],
            "fastlmm_packed": np.r_[fast[0], fast[3][:, 2:].ravel()],
            "low_rank_null": qorvel.fastlmm_reml_null_f32(*lr[:5], LOW, HIGH, 200, 1e-10)[0],
            "low_rank_reml": qorvel.fastlmm_reml_chunk_f32(
                *lr[:5], g32, np.ascontiguousarray(U[:, -K:].T.astype(np.float32)), LOW, HIGH)[:, 2],
            "low_rank_fixed": qorvel.fastlmm_assoc_chunk_f32(*lr[:5], 0.2, *lr[5:])[:, 2],
            "lm_vs_lmm": qorvel.gwas_lmm_lm_null_lrt_decision(y, np.ascontiguousarray(X[:, 1:]),
                                                              nullml)[1],
        }

    ml00 = qorvel.lmm_reml_null_f32(s, Xr0, yr0, LOW, HIGH, 200, 1e-10)[1]
    got, want = entries(y, Xr, yr, ml0), entries(y0, Xr0, yr0, ml00)
    for name in want:
        np.testing.assert_allclose(got[name], want[name], rtol=rel, err_msg=name)


@pytest.mark.parametrize("a, b", [(1.0, 0.0), (1e-9, 1e3), (2.0 ** 30, 0.0)],
                         ids=["unit", "1e3+1e-9y", "y*2^30"])
def test_constant_and_zero_markers_are_not_tested(panel, tmp_path, a, b):
    """A constant marker lies in the intercept's span and a marker of zeros in
    every span: neither is tested by any scan, in any units of y. The REML
    scans give NaN, NaN, pwald 1, plrt 1; the fixed-lambda ones NaN, NaN, NaN,
    plrt 1. Rows 0 and 1 are constant (dosage 2) and zeros (the packed scans
    centre both to zeros); row 2 an ordinary marker, tested."""
    p = panel
    X, y = p["X"][:, :2], a * p["y"] + b
    s, ut, U = p["s"], p["ut"], p["U"]
    Xr, yr = rot(p, X, y)
    raw = np.vstack([np.full(N, 2.0), np.zeros(N), p["g"][1]])
    codes = np.vstack([np.full(N, 3), np.zeros(N, int), p["codes"][1]]).astype(np.uint8)
    packed, maf, flip = pack_codes(codes), row_maf(codes).astype(np.float32), np.zeros(3, bool)
    g32 = raw.astype(np.float32)
    gr = g_rot(p, raw)
    lr = low_rank(p, X, y, raw)
    u1t = np.ascontiguousarray(U[:, -K_LR:].T.astype(np.float32))
    nullml = qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH)[1]
    meta = (["1"] * 3, [1, 2, 3], ["A"] * 3, ["G"] * 3)

    def tsv(path):
        rows = [line.split("\t")[5:] for line in path.read_text().splitlines()[1:]]
        return np.array([[float(v) for v in r] for r in rows])

    fast_tsv = tmp_path / "fast.tsv"
    qorvel.fastlmm_assoc_packed_f32_to_tsv(packed, N, flip, maf, U.astype(np.float32),
                                           s.astype(np.float32), y, np.ascontiguousarray(X[:, 1:]),
                                           None, LOW, HIGH, 50, 0.01, 0.0, 0, "add", *meta,
                                           str(fast_tsv), None, 0, None, None, None)
    reml_tsv = tmp_path / "reml.tsv"
    qorvel.lmm_reml_assoc_packed_f32_to_tsv(packed, N, flip, maf, s, Xr, yr, ut, *meta,
                                            str(reml_tsv), nullml=nullml)
    reml_rows = {
        "chunk": qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr, nullml=nullml),
        "from_snp": qorvel.lmm_reml_chunk_from_snp_f32(s, Xr, yr, LOW, HIGH, g32, ut, nullml=nullml),
        "packed": qorvel.lmm_reml_assoc_packed_f32(packed, N, flip, maf, s, Xr, yr, ut,
                                                   nullml=nullml),
        "packed_tsv": tsv(reml_tsv),
        "low_rank": qorvel.fastlmm_reml_chunk_f32(*lr[:5], g32, u1t, LOW, HIGH, nullml=nullml),
    }
    fixed_rows = {
        "chunk": qorvel.lmm_assoc_chunk_f32(s, Xr, yr, 0.2, gr, nullml=nullml),
        "from_snp": qorvel.lmm_assoc_chunk_from_snp_f32(s, Xr, yr, 0.2, g32, ut, nullml=nullml),
        "fastlmm_packed": qorvel.fastlmm_assoc_packed_f32(
            packed, N, flip, maf, U.astype(np.float32), s.astype(np.float32), y,
            np.ascontiguousarray(X[:, 1:]))[3],
        "fastlmm_packed_tsv": tsv(fast_tsv),
        "low_rank": qorvel.fastlmm_assoc_chunk_f32(*lr[:5], 0.2, *lr[5:], nullml=nullml),
    }
    for name, out in reml_rows.items():
        for r in out[:2]:
            assert np.isnan(r[:2]).all() and (r[2:] == 1.0).all(), name
        assert np.isfinite(out[2]).all() and out[2, 2] < 1, name
    for name, out in fixed_rows.items():
        for r in out[:2]:
            assert np.isnan(r[:3]).all() and r[3] == 1.0, name
        assert np.isfinite(out[2]).all() and out[2, 2] < 1, name


@pytest.mark.parametrize("design", ["exact", "collinear"])
def test_phenotype_the_covariates_fit_exactly_is_refused(panel, design):
    """y = 3 + 2 x1, and y = x1 with covariates x1 and x1 + 1e-7 z: refused
    by the null fit and both scans, in any units."""
    p = panel
    rng = np.random.default_rng(7)
    x1 = p["X"][:, 1]
    if design == "exact":
        X = p["X"][:, :2]
        y = 3.0 + 2.0 * x1
    else:
        X = np.c_[np.ones(N), x1, x1 + 1e-7 * rng.normal(size=N)]
        y = x1.copy()
    s = p["s"]
    gr = g_rot(p, p["g"][1:5])
    for a, b in [(1.0, 0.0), (1e-9, 1e3), (2.0 ** 40, 0.0)]:
        Xr, yr = rot(p, X, a * y + b)
        for call in (lambda: qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH),
                     lambda: qorvel.lmm_reml_chunk_f32(s, Xr, yr, LOW, HIGH, gr),
                     lambda: qorvel.lmm_assoc_chunk_f32(s, Xr, yr, 0.0, gr)):
            with pytest.raises(ValueError, match="^y_rot is fitted exactly by the covariates"):
                call()


@pytest.mark.parametrize("size", [1e-6, 1e-8])
def test_small_real_residual_is_not_an_exact_fit(panel, size):
    """A residual 1e-6 or 1e-8 of y's size is real: the null fit is finite and
    the scans test markers as GLS does."""
    p = panel
    x1 = p["X"][:, 1]
    y = 3.0 + 2.0 * x1 + size * np.random.default_rng(3).normal(size=N)
    Xr, yr = rot(p, p["X"][:, :2], y)
    s = p["s"]
    lbd, ml0, reml0 = qorvel.lmm_reml_null_f32(s, Xr, yr, LOW, HIGH, 200, 1e-8)
    assert np.log10(lbd) == pytest.approx(reml_argmax(s, Xr, yr), abs=0.02)
    gr = g_rot(p, p["g"][1:5])
    out = qorvel.lmm_assoc_chunk_f32(s, Xr, yr, np.log10(lbd), gr)
    for j in range(gr.shape[0]):
        beta, se, _, _, _ = gls(s, np.c_[Xr, gr[j]], yr, np.log10(lbd))
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)


@pytest.mark.parametrize("cov", [lambda c: c, lambda c: c * 1e-4, lambda c: c * 1e-6,
                                 lambda c: c + 1e4])
def test_lm_versus_lmm_decision_ignores_covariate_units(panel, cov):
    p = panel
    X = p["X"][:, 1:2].copy()
    X[:, 0] = cov(X[:, 0])
    Xi = np.c_[np.ones(N), X]
    Xr, yr = rot(p, Xi, p["y"])
    _, ml0, _ = qorvel.lmm_reml_null_f32(p["s"], Xr, yr, LOW, HIGH, 200, 1e-8)
    prefer_lm, stat, pval, lm_ml0 = qorvel.gwas_lmm_lm_null_lrt_decision(p["y"], np.ascontiguousarray(X), ml0)
    q, _ = np.linalg.qr(np.c_[np.ones(N), p["X"][:, 1]])
    r = p["y"] - q @ (q.T @ p["y"])
    lm_ref = 0.5 * N * (np.log(N) - 1 - np.log(2 * np.pi)) - 0.5 * N * np.log(r @ r)
    assert lm_ml0 == pytest.approx(lm_ref, abs=1e-6)
    ml_ref = ml(p["s"], *rot(p, np.c_[np.ones(N), p["X"][:, 1]], p["y"]), np.log10(qorvel.lmm_reml_null_f32(
        p["s"], *rot(p, np.c_[np.ones(N), p["X"][:, 1]], p["y"]), LOW, HIGH, 200, 1e-8)[0]))
    assert ml0 == pytest.approx(ml_ref, abs=1e-4)
    assert not prefer_lm


# ---------------------------------------------------------------------------
# The low-rank model: K kept as its k leading eigenpairs. Its reference is the
# full-rank model whose other eigenvalues are 0.

K_LR = 40


def low_rank(p, X, y, g=None):
    U1 = p["U"][:, -K_LR:]
    out = [np.ascontiguousarray(p["s"][-K_LR:]), U1.T @ X, X - U1 @ (U1.T @ X), U1.T @ y,
           y - U1 @ (U1.T @ y)]
    if g is not None:
        g1 = g @ U1
        out += [np.ascontiguousarray(g1.astype(np.float32)),
                np.ascontiguousarray((g - g1 @ U1.T).astype(np.float32))]
    return [np.ascontiguousarray(a) for a in out]


def low_rank_reference(p, X, y):
    s = np.r_[np.zeros(N - K_LR), p["s"][-K_LR:]]
    return s, p["U"].T @ X, p["U"].T @ y


@pytest.mark.parametrize("a, shift, cov", [UNITS[0], UNITS[2], UNITS[4], UNITS[5], UNITS[7]])
def test_low_rank_fits_and_scans_in_any_units(panel, a, shift, cov):
    p = panel
    X, y = scaled(p, a, shift, cov)
    X = X[:, :2]
    g = p["g"][1:8]
    s1, u1tx, u2tx, u1ty, u2ty, g1, g2 = low_rank(p, X, y, g)
    lbd, ml0, reml0 = qorvel.fastlmm_reml_null_f32(s1, u1tx, u2tx, u1ty, u2ty, LOW, HIGH, 200, 1e-8)
    s, Xr, yr = low_rank_reference(p, X, y)
    assert np.log10(lbd) == pytest.approx(reml_argmax(s, Xr, yr), abs=0.02)
    assert ml0 == pytest.approx(ml(s, Xr, yr, np.log10(lbd)), abs=1e-4)
    assert reml0 == pytest.approx(reml(s, Xr, yr, np.log10(lbd)), abs=1e-4)
    x = np.log10(lbd)
    out = qorvel.fastlmm_assoc_chunk_f32(s1, u1tx, u2tx, u1ty, u2ty, x, g1, g2, nullml=ml0)
    gr = p["U"].T @ np.vstack([g1 @ p["U"][:, -K_LR:].T + g2]).T
    for j in range(len(g)):
        beta, se, _, _, _ = gls(s, np.c_[Xr, gr[:, j]], yr, x)
        assert out[j, 1] == pytest.approx(se, rel=1e-3)
        assert np.log10(out[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)
    reml_rows = qorvel.fastlmm_reml_chunk_f32(s1, u1tx, u2tx, u1ty, u2ty, g[:3].astype(np.float32),
                                              np.ascontiguousarray(p["U"][:, -K_LR:].T.astype(np.float32)),
                                              LOW, HIGH, max_iter=200, tol=1e-7)
    for j in range(3):
        Xg = np.c_[Xr, p["U"].T @ g[j]]
        xj = reml_argmax(s, Xg, yr)
        beta, se, _, _, _ = gls(s, Xg, yr, xj)
        assert np.log10(reml_rows[j, 2]) == pytest.approx(log10_wald(beta, se), abs=0.05)


@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_low_rank_scans_do_not_test_a_covariate_marker(panel, offset):
    p = panel
    g = p["g"][[0, 1, -1]]
    s1, u1tx, u2tx, u1ty, u2ty, g1, g2 = low_rank(p, p["X"], p["y"] + offset, g)
    lbd, ml0, _ = qorvel.fastlmm_reml_null_f32(s1, u1tx, u2tx, u1ty, u2ty, LOW, HIGH)
    fixed = qorvel.fastlmm_assoc_chunk_f32(s1, u1tx, u2tx, u1ty, u2ty, np.log10(lbd), g1, g2, nullml=ml0)
    assert np.isnan(fixed[0, :3]).all() and fixed[0, 3] == 1.0
    reml_rows = qorvel.fastlmm_reml_chunk_f32(s1, u1tx, u2tx, u1ty, u2ty, g.astype(np.float32),
                                              np.ascontiguousarray(p["U"][:, -K_LR:].T.astype(np.float32)),
                                              LOW, HIGH, nullml=ml0)
    assert np.isnan(reml_rows[0, :2]).all() and (reml_rows[0, 2:] == 1.0).all()
    for out in (fixed, reml_rows):
        assert np.isfinite(out[1:, :3]).all()


@pytest.mark.parametrize("design", ["exact", "collinear"])
def test_low_rank_null_refuses_an_exact_fit(panel, design):
    p = panel
    x1 = p["X"][:, 1]
    if design == "exact":
        X, y = p["X"][:, :2], 3.0 + 2.0 * x1
    else:
        X = np.c_[np.ones(N), x1, x1 + 1e-7 * np.random.default_rng(7).normal(size=N)]
        y = x1.copy()
    s1, u1tx, u2tx, u1ty, u2ty, g1, g2 = low_rank(p, X, y, p["g"][1:4])
    for call in (lambda: qorvel.fastlmm_reml_null_f32(s1, u1tx, u2tx, u1ty, u2ty, LOW, HIGH),
                 lambda: qorvel.fastlmm_assoc_chunk_f32(s1, u1tx, u2tx, u1ty, u2ty, 0.0, g1, g2)):
        with pytest.raises(ValueError, match=r"^the phenotype \(u1ty, u2ty\) is fitted exactly"):
            call()
