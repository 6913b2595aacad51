"""The mixed-model families judge a design by its span: a covariate that adds
nothing (an intercept given twice, every level of a factor beside the
intercept, a covariate that is the sum of others), rotated in double or in
single precision, leaves lambda, h2, the null likelihoods, every marker's
beta, se and p-values and the LM/LMM decision as the design of full rank
gives them. References: the full-rank design chosen column by column by
NumPy's matrix_rank (the rank statsmodels uses), GLS and REML written in
NumPy on it, the REML optimum by SciPy, statsmodels' OLS likelihood.

Also here: AI-REML with several kernels when the covariates explain almost
all of y, and phenotypes at the ends of the double range."""
import math

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import optimize, special

import qorvel
from fixtures import pack_codes, row_maf, structured_codes
from lmm_ref import standardised_kinship

N, M = 160, 10
LOW, HIGH = -5.0, 5.0
LN2PI = np.log(2 * np.pi)


@pytest.fixture(scope="module")
def panel():
    """Structured genotypes, their relationship matrix and eigenbasis, two
    covariates, a factor of three levels and a phenotype with a polygenic
    part; M markers to test, packed."""
    rng = np.random.default_rng(59)
    codes = structured_codes(rng, 500, N, n_pops=4, p_missing=0.0)
    codes, dos, z, K, s, U = standardised_kinship(codes)
    x1, x2 = rng.normal(size=N), rng.normal(size=N)
    f = np.arange(N) % 3
    u = z[M:].T @ rng.normal(size=z.shape[0] - M) / np.sqrt(z.shape[0] - M)
    y = 2.0 + 0.5 * x1 - 0.3 * x2 + 0.4 * (f == 1) + 0.8 * u + rng.normal(size=N)
    return dict(codes=codes[:M], g=dos[:M], K=K, s=s, U=U, ut=np.ascontiguousarray(U.T.astype(np.float32)),
                x1=x1, x2=x2, f=f, pc=U[:, -1] * np.sqrt(N), y=y)


def columns(p, name):
    one, x1, x2, f, pc = np.ones(N), p["x1"], p["x2"], p["f"], p["pc"]
    return {
        "intercept twice": [one, x1, one],
        "all levels": [one, x1, f == 0, f == 1, f == 2],
        "sum of covariates": [one, x1, x2, x1 + x2],
        "pc and its affine copy": [one, pc, 2.0 * pc + 1.0],
    }[name]


DESIGNS = ["intercept twice", "all levels", "sum of covariates", "pc and its affine copy"]


def design_pair(p, name):
    """The design and its full-rank reduction: columns kept in order while
    they raise NumPy's matrix_rank."""
    X = np.column_stack(columns(p, name)).astype(float)
    kept = []
    for j in range(X.shape[1]):
        if np.linalg.matrix_rank(X[:, kept + [j]]) == len(kept) + 1:
            kept.append(j)
    assert len(kept) < X.shape[1]
    return X, X[:, kept]


def rotate(p, X, single):
    """U'X as a caller computes it: with U' widened to double (as
    lmm_rotate_x_y_with_ut_f64), or as a single-precision product."""
    if single:
        return np.ascontiguousarray((p["ut"] @ X.astype(np.float32)).astype(np.float64))
    return np.ascontiguousarray(p["ut"].astype(np.float64) @ X)


def rot_y(p, y):
    return np.ascontiguousarray(p["ut"].astype(np.float64) @ y)


# ---------------------------------------------------------------------------
# NumPy references on rotated data.

def gls(s, Xr, yr, x):
    """(beta, se) of the last column, RSS, log|X'WX|, log|V| at log10 lambda x."""
    w = 1.0 / np.sqrt(s + 10.0 ** x)
    Xw, yw = Xr * w[:, None], yr * w
    q, r = np.linalg.qr(Xw)
    beta = np.linalg.solve(r, q.T @ yw)
    res = yw - Xw @ beta
    n, k = Xw.shape
    ri = np.linalg.inv(r)
    se = np.sqrt(res @ res / (n - k) * (ri[-1] @ ri[-1]))
    return beta[-1], se, res @ res, 2 * np.sum(np.log(np.abs(np.diag(r)))), np.sum(np.log(s + 10.0 ** x))


def reml(s, Xr, yr, x):
    n, k = Xr.shape
    _, _, rss, la, lv = gls(s, Xr, yr, x)
    d = n - k
    return 0.5 * d * (np.log(d) - 1 - LN2PI) - 0.5 * (la + d * np.log(rss) + lv)


def ml(s, Xr, yr, x):
    n = len(yr)
    _, _, rss, _, lv = gls(s, Xr, yr, x)
    return 0.5 * n * (np.log(n) - 1 - LN2PI) - 0.5 * (n * np.log(rss) + lv)


def reml_argmax(s, Xr, yr):
    r = optimize.minimize_scalar(lambda x: -reml(s, Xr, yr, x), bounds=(LOW, HIGH), method="bounded",
                                 options=dict(xatol=1e-8, maxiter=500))
    return r.x


def assert_reml_optimum(s, Xr, yr, x):
    """x is SciPy's REML optimum, or as good (the surface can be flat enough
    that the 1e-6 ridge moves its peak by 0.02 in log10 lambda)."""
    x_ref = reml_argmax(s, Xr, yr)
    assert x == pytest.approx(x_ref, abs=0.05)
    assert reml(s, Xr, yr, x) >= reml(s, Xr, yr, x_ref) - 1e-6


def same_null_fit(a, b):
    """Two null fits of designs with the same span, rotated apart (rounding
    of the products): the same lambda (up to the search's rounding on a flat
    peak) and likelihoods."""
    assert a[0] == pytest.approx(b[0], rel=1e-6)
    np.testing.assert_allclose(a[1:], b[1:], rtol=1e-10)


def log10_wald(beta, se):
    return np.log10(max(special.erfc(abs(beta / se) / np.sqrt(2)), 1e-300))


def g_rot(p, g):
    return np.ascontiguousarray(g.astype(np.float32) @ p["ut"].T)


# ---------------------------------------------------------------------------
# A design with a column that adds nothing.

@pytest.mark.parametrize("single", [False, True], ids=["rotated f64", "rotated f32"])
@pytest.mark.parametrize("name", DESIGNS)
def test_null_fits_count_the_rank(panel, name, single):
    p = panel
    X, Xf = design_pair(p, name)
    xr, xf = rotate(p, X, single), rotate(p, Xf, single)
    yr, s = rot_y(p, p["y"]), p["s"]
    fit = qorvel.lmm_reml_null_f32(s, xr, yr, LOW, HIGH, 200, 1e-10)
    full = qorvel.lmm_reml_null_f32(s, xf, yr, LOW, HIGH, 200, 1e-10)
    same_null_fit(fit, full)
    x = np.log10(fit[0])
    assert_reml_optimum(s, xf, yr, x)
    # Within what the 1e-6 ridge on X'WX moves (7e-6 for the PC at lambda 1e3).
    assert fit[1] == pytest.approx(ml(s, xf, yr, x), abs=1e-5)
    assert fit[2] == pytest.approx(reml(s, xf, yr, x), abs=1e-5)
    assert qorvel.ml_loglike_null_f32(s, xr, yr, 0.3) == pytest.approx(ml(s, xf, yr, 0.3), abs=1e-6)
    ai = qorvel.ai_reml_null_f64(s, xr, yr)
    ai_full = qorvel.ai_reml_null_f64(s, xf, yr)
    assert ai[6] and ai_full[6]
    np.testing.assert_allclose(ai[:5], ai_full[:5], rtol=1e-8)
    assert_reml_optimum(s, xf, yr, np.log10(ai[0]))
    assert ai[2] == pytest.approx(reml(s, xf, yr, np.log10(ai[0])), abs=1e-5)


@pytest.mark.parametrize("single", [False, True], ids=["rotated f64", "rotated f32"])
@pytest.mark.parametrize("name", ["intercept twice", "all levels"])
def test_marker_scans_count_the_rank(panel, name, single, tmp_path):
    """Fixed-lambda and per-marker REML scans of rotated, raw and packed rows:
    the answers of the full-rank design; the fixed-lambda p-values are GLS's
    with n - rank - 1 degrees of freedom."""
    p = panel
    X, Xf = design_pair(p, name)
    xr, xf = rotate(p, X, single), rotate(p, Xf, single)
    yr, s = rot_y(p, p["y"]), p["s"]
    lbd, ml0, _ = qorvel.lmm_reml_null_f32(s, xf, yr, LOW, HIGH, 200, 1e-10)
    x = np.log10(lbd)
    g = p["g"]
    gr = g_rot(p, g)
    g32 = np.ascontiguousarray(g.astype(np.float32))
    runs = {}
    for key, xc in (("dep", xr), ("full", xf)):
        runs[key] = [
            qorvel.lmm_assoc_chunk_f32(s, xc, yr, x, gr, nullml=ml0),
            qorvel.lmm_assoc_chunk_from_snp_f32(s, xc, yr, x, g32, p["ut"], nullml=ml0),
            qorvel.lmm_reml_chunk_f32(s, xc, yr, LOW, HIGH, gr, nullml=ml0),
            qorvel.lmm_reml_chunk_from_snp_f32(s, xc, yr, LOW, HIGH, g32, p["ut"], nullml=ml0),
        ]
    for a, b in zip(runs["dep"], runs["full"]):
        np.testing.assert_allclose(a, b, rtol=1e-9)
    fixed = runs["dep"][0]
    for j in range(M):
        beta, se, _, _, _ = gls(s, np.c_[xf, gr[j]], yr, x)
        assert fixed[j, 0] == pytest.approx(beta, rel=1e-5)
        assert fixed[j, 1] == pytest.approx(se, rel=1e-5)
        assert np.log10(fixed[j, 2]) == pytest.approx(log10_wald(beta, se), abs=1e-4)

    # Packed rows (centred by the scan), to an array and to TSV.
    packed = pack_codes(p["codes"])
    maf = row_maf(p["codes"]).astype(np.float32)
    flip = np.zeros(M, bool)
    meta = (["1"] * M, list(range(1, M + 1)), ["A"] * M, ["G"] * M)
    outs = {}
    for key, xc in (("dep", xr), ("full", xf)):
        arr = qorvel.lmm_reml_assoc_packed_f32(packed, N, flip, maf, s, xc, yr, p["ut"], nullml=ml0)
        path = tmp_path / f"{key}.tsv"
        qorvel.lmm_reml_assoc_packed_f32_to_tsv(packed, N, flip, maf, s, xc, yr, p["ut"], *meta,
                                                str(path), nullml=ml0)
        outs[key] = arr, path.read_bytes()
    np.testing.assert_allclose(outs["dep"][0], outs["full"][0], rtol=1e-9)
    assert outs["dep"][1] == outs["full"][1]


@pytest.mark.parametrize("name", DESIGNS)
def test_fastlmm_packed_scan_counts_the_rank(panel, name, tmp_path):
    """x given with the intercept that the scan adds itself (or another column
    that adds nothing): the answer without it."""
    p = panel
    X, Xf = design_pair(p, name)
    packed = pack_codes(p["codes"])
    maf = row_maf(p["codes"]).astype(np.float32)
    flip = np.zeros(M, bool)
    u, s32 = p["U"].astype(np.float32), p["s"].astype(np.float32)
    meta = (["1"] * M, list(range(1, M + 1)), ["A"] * M, ["G"] * M)
    res = {}
    for key, x in (("dep", X), ("full", Xf[:, 1:])):
        x = np.ascontiguousarray(x)
        fit = qorvel.fastlmm_assoc_packed_f32(packed, N, flip, maf, u, s32, p["y"], x, max_iter=200,
                                              tol=1e-10)
        path = tmp_path / f"{key}.tsv"
        qorvel.fastlmm_assoc_packed_f32_to_tsv(packed, N, flip, maf, u, s32, p["y"], x, None, LOW, HIGH,
                                               200, 1e-10, 0.0, 0, "add", *meta, str(path), None, 0,
                                               None, None, None)
        res[key] = fit, path.read_bytes()
    (dep, dep_tsv), (full, full_tsv) = res["dep"], res["full"]
    same_null_fit(dep[:3], full[:3])
    np.testing.assert_allclose(dep[3], full[3], rtol=1e-6)
    assert dep_tsv == full_tsv
    # The null fit is the REML optimum of the full-rank design, rotated by
    # the single-precision U widened to double.
    ut = p["U"].astype(np.float32).astype(np.float64).T
    sd = p["s"].astype(np.float32).astype(np.float64)
    assert_reml_optimum(sd, ut @ Xf, ut @ p["y"], np.log10(dep[0]))


K_LR = 30


def low_rank(p, X, y, g):
    U1 = p["U"][:, -K_LR:]
    g1 = g @ U1
    return ([np.ascontiguousarray(a) for a in (p["s"][-K_LR:], U1.T @ X, X - U1 @ (U1.T @ X),
                                                U1.T @ y, y - U1 @ (U1.T @ y))],
            np.ascontiguousarray(g1.astype(np.float32)),
            np.ascontiguousarray((g - g1 @ U1.T).astype(np.float32)))


@pytest.mark.parametrize("name", DESIGNS)
def test_low_rank_fits_count_the_rank(panel, name):
    p = panel
    X, Xf = design_pair(p, name)
    g = p["g"]
    u1t = np.ascontiguousarray(p["U"][:, -K_LR:].T.astype(np.float32))
    out = {}
    for key, x in (("dep", X), ("full", Xf)):
        proj, g1, g2 = low_rank(p, x, p["y"], g)
        lbd, ml0, reml0 = qorvel.fastlmm_reml_null_f32(*proj, LOW, HIGH, 200, 1e-10)
        fixed = qorvel.fastlmm_assoc_chunk_f32(*proj, np.log10(lbd), g1, g2, nullml=ml0)
        per = qorvel.fastlmm_reml_chunk_f32(*proj, g.astype(np.float32), u1t, LOW, HIGH, nullml=ml0)
        out[key] = (lbd, ml0, reml0), fixed, per
    same_null_fit(out["dep"][0], out["full"][0])
    for a, b in zip(out["dep"][1:], out["full"][1:]):
        np.testing.assert_allclose(a, b, rtol=1e-6)
    # The reference: the full-rank model whose other eigenvalues are 0.
    s = np.r_[np.zeros(N - K_LR), p["s"][-K_LR:]]
    xf, yr = p["U"].T @ Xf, p["U"].T @ p["y"]
    (lbd, ml0, reml0), fixed, _ = out["dep"]
    x = np.log10(lbd)
    assert_reml_optimum(s, xf, yr, x)
    assert reml0 == pytest.approx(reml(s, xf, yr, x), abs=1e-6)
    _, g1, g2 = low_rank(p, Xf, p["y"], g)
    gr = p["U"].T @ (g1.astype(float) @ p["U"][:, -K_LR:].T + g2).T  # the markers as tested
    for j in range(M):
        beta, se, _, _, _ = gls(s, np.c_[xf, gr[:, j]], yr, x)
        assert np.log10(fixed[j, 2]) == pytest.approx(log10_wald(beta, se), abs=1e-4)


@pytest.mark.parametrize("name", DESIGNS)
def test_multi_kernel_fit_counts_the_rank(panel, name):
    p = panel
    X, Xf = design_pair(p, name)
    dep = qorvel.ai_reml_multi_f64(p["K"][None], X, p["y"])
    full = qorvel.ai_reml_multi_f64(p["K"][None], Xf, p["y"])
    assert dep[4] and full[4]
    np.testing.assert_allclose(dep[0], full[0], rtol=1e-8)
    np.testing.assert_allclose(dep[1:3], full[1:3], rtol=1e-10)
    s, U = np.linalg.eigh(p["K"])
    x = np.log10(dep[0][1] / dep[0][0])
    assert_reml_optimum(s, U.T @ Xf, U.T @ p["y"], x)
    assert dep[2] == pytest.approx(reml(s, U.T @ Xf, U.T @ p["y"], x), abs=1e-6)


@pytest.mark.parametrize("name", DESIGNS)
def test_lm_versus_lmm_decision_counts_the_rank(panel, name):
    """x_cov holding the intercept the decision adds (or another column that
    adds nothing): statsmodels' OLS likelihood of the full-rank design, and
    with the null ML of the same design the decision of the full-rank one."""
    p = panel
    X, Xf = design_pair(p, name)
    yr, s = rot_y(p, p["y"]), p["s"]
    llf = sm.OLS(p["y"], Xf).fit().llf
    ml_dep = qorvel.lmm_reml_null_f32(s, rotate(p, X, False), yr, LOW, HIGH)[1]
    ml_full = qorvel.lmm_reml_null_f32(s, rotate(p, Xf, False), yr, LOW, HIGH)[1]
    dep = qorvel.gwas_lmm_lm_null_lrt_decision(p["y"], np.ascontiguousarray(X), ml_dep)
    full = qorvel.gwas_lmm_lm_null_lrt_decision(p["y"], np.ascontiguousarray(Xf[:, 1:]), ml_full)
    assert dep[3] == pytest.approx(llf, rel=1e-12)
    assert dep[0] == full[0]
    np.testing.assert_allclose(dep[1:], full[1:], rtol=1e-9)


def test_driver_jobs_count_the_rank(panel, tmp_path):
    """The driver's lmm job with the intercept twice in xcov and its fastlmm
    job with the intercept in x write the files of the full-rank design."""
    p = panel
    X, Xf = design_pair(p, "intercept twice")
    packed = pack_codes(p["codes"])
    maf = row_maf(p["codes"]).astype(np.float32)
    flip = np.zeros(M, bool)
    shared = (packed, N, flip, maf, ["1"] * M, list(range(1, M + 1)), ["A"] * M, ["G"] * M)
    yr = rot_y(p, p["y"])
    files = {}
    for key, x in (("dep", X), ("full", Xf)):
        jobs = [dict(model="lmm", trait="t", out_tsv=str(tmp_path / f"{key}_lmm.tsv"), s=p["s"],
                     xcov=rotate(p, x, False), y_rot=yr, u_t=p["ut"], nullml=-200.0),
                dict(model="fastlmm", trait="t", out_tsv=str(tmp_path / f"{key}_fast.tsv"), y=p["y"],
                     u=p["U"].astype(np.float32), s=p["s"].astype(np.float32),
                     x=np.ascontiguousarray(x if key == "dep" else x[:, 1:]))]
        qorvel.gwas_packed_unified_to_tsv(jobs, *shared, threads=1)
        files[key] = [(tmp_path / f"{key}_{m}.tsv").read_bytes() for m in ("lmm", "fast")]
    assert files["dep"] == files["full"]


# ---------------------------------------------------------------------------
# More columns than samples: [1, z] and 38 more copies of z at n = 37.

NS = 37


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(37)
    codes = structured_codes(rng, 400, NS, n_pops=3, p_missing=0.0)
    codes, dos, zg, K, s, U = standardised_kinship(codes)
    z = rng.normal(size=NS)
    u = zg[M:].T @ rng.normal(size=zg.shape[0] - M) / np.sqrt(zg.shape[0] - M)
    y = 1.0 + 0.5 * z + 0.8 * u + rng.normal(size=NS)
    return dict(codes=codes[:M], g=dos[:M], K=K, s=s, U=U, ut=np.ascontiguousarray(U.T.astype(np.float32)),
                y=y, x2=np.column_stack([np.ones(NS), z]), x40=np.column_stack([np.ones(NS)] + [z] * 39))


def test_more_columns_than_samples_count_the_rank(small, tmp_path):
    """Every mixed-model entry, the decision and the driver's jobs answer for
    the 40 columns of rank 2 as for [1, z]; the fixed-lambda tests are
    NumPy's GLS on [1, z]."""
    p = small
    s, ut = p["s"], p["ut"]
    rot = lambda a: np.ascontiguousarray(ut.astype(np.float64) @ a)
    yr, g32 = rot(p["y"]), np.ascontiguousarray(p["g"].astype(np.float32))
    gr = np.ascontiguousarray(g32 @ ut.T)
    packed, maf, flip = pack_codes(p["codes"]), row_maf(p["codes"]).astype(np.float32), np.zeros(M, bool)
    meta = (["1"] * M, list(range(1, M + 1)), ["A"] * M, ["G"] * M)
    u32, s32 = p["U"].astype(np.float32), s.astype(np.float32)
    U1 = p["U"][:, -10:]
    u1t = np.ascontiguousarray(U1.T.astype(np.float32))
    g1 = np.ascontiguousarray((p["g"] @ U1).astype(np.float32))
    g2 = np.ascontiguousarray((p["g"] - (p["g"] @ U1) @ U1.T).astype(np.float32))
    shared = (packed, NS, flip, maf, *meta)
    res = {}
    for key in ("x2", "x40"):
        X = p[key]
        xr = rot(X)
        xf = np.ascontiguousarray(X[:, 1:])           # without the intercept the callee adds
        lbd, ml0, reml0 = qorvel.lmm_reml_null_f32(s, xr, yr, LOW, HIGH, 200, 1e-10)
        x = np.log10(lbd)
        proj = [np.ascontiguousarray(a) for a in (s[-10:], U1.T @ X, X - U1 @ (U1.T @ X),
                                                   U1.T @ p["y"], p["y"] - U1 @ (U1.T @ p["y"]))]
        lr = qorvel.fastlmm_reml_null_f32(*proj, LOW, HIGH, 200, 1e-10)
        out = {
            "null": np.array([lbd, ml0, reml0]),
            "fixed": qorvel.lmm_assoc_chunk_f32(s, xr, yr, x, gr, nullml=ml0),
            "fixed raw": qorvel.lmm_assoc_chunk_from_snp_f32(s, xr, yr, x, g32, ut, nullml=ml0),
            "reml": qorvel.lmm_reml_chunk_f32(s, xr, yr, LOW, HIGH, gr, nullml=ml0),
            "reml raw": qorvel.lmm_reml_chunk_from_snp_f32(s, xr, yr, LOW, HIGH, g32, ut, nullml=ml0),
            "packed": qorvel.lmm_reml_assoc_packed_f32(packed, NS, flip, maf, s, xr, yr, ut, nullml=ml0),
            "fastlmm": np.c_[qorvel.fastlmm_assoc_packed_f32(packed, NS, flip, maf, u32, s32, p["y"],
                                                             X if key == "x40" else xf)[3]],
            "low-rank null": np.array(lr),
            "low-rank fixed": qorvel.fastlmm_assoc_chunk_f32(*proj, np.log10(lr[0]), g1, g2, nullml=lr[1]),
            "low-rank reml": qorvel.fastlmm_reml_chunk_f32(*proj, g32, u1t, LOW, HIGH, nullml=lr[1]),
            "ai-reml": np.array(qorvel.ai_reml_null_f64(s, xr, yr)[:5]),
            "decision": np.array(qorvel.gwas_lmm_lm_null_lrt_decision(p["y"], X if key == "x40" else xf,
                                                                      ml0)[1:]),
        }
        jobs = [dict(model="lm", out_tsv=str(tmp_path / f"{key}_lm.tsv"), y=p["y"], x=X),
                dict(model="lmm", out_tsv=str(tmp_path / f"{key}_lmm.tsv"), s=s, xcov=xr, y_rot=yr, u_t=ut,
                     nullml=ml0),
                dict(model="fastlmm", out_tsv=str(tmp_path / f"{key}_fast.tsv"), y=p["y"], u=u32, s=s32,
                     x=X if key == "x40" else xf),
                dict(model="farmcpu", out_tsv=str(tmp_path / f"{key}_farm.tsv"), y=p["y"],
                     x_cov=X if key == "x40" else xf, threshold=0.5, szbin=[5.0])]
        qorvel.gwas_packed_unified_to_tsv(jobs, *shared, threads=1)
        out["files"] = [(tmp_path / f"{key}_{k}.tsv").read_bytes() for k in ("lm", "lmm", "fast", "farm")]
        res[key] = out
    for k, want in res["x2"].items():
        got = res["x40"][k]
        if k == "files":
            assert got == want
        else:
            assert np.isfinite(got).all(), k
            np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-9, err_msg=k)
    # GLS on [1, z] at the null's lambda, 37 - 2 - 1 degrees of freedom.
    xf = rot(p["x2"])
    x = np.log10(res["x2"]["null"][0])
    fixed = res["x40"]["fixed"]
    for j in range(M):
        beta, se, _, _, _ = gls(s, np.c_[xf, gr[j]], yr, x)
        assert fixed[j, 0] == pytest.approx(beta, rel=1e-5)
        assert fixed[j, 1] == pytest.approx(se, rel=1e-5)
    assert res["x40"]["decision"][2] == pytest.approx(sm.OLS(p["y"], p["x2"]).fit().llf, rel=1e-12)


def test_size_checks_judge_n_against_the_rank():
    """The 40 columns of rank 2 at the smallest n each family refuses, with
    the rank named; one sample more is fitted."""
    rng = np.random.default_rng(4)

    def data(n):
        z = rng.normal(size=n)
        x40 = np.column_stack([np.ones(n)] + [z] * 39)
        q, _ = np.linalg.qr(rng.normal(size=(n, n)))
        s = np.sort(rng.uniform(0.5, 2.0, n))
        g = rng.normal(size=(2, n)).astype(np.float32)
        return dict(n=n, y=rng.normal(size=n), x40=x40, s=s, U=q, ut=np.ascontiguousarray(q.T.astype(np.float32)),
                    xr=np.ascontiguousarray(q.T @ x40), g=g, packed=pack_codes(rng.choice([0, 2, 3], size=(2, n))))

    note40 = r" \(xcov has 40 columns of rank 2\)$"
    note41 = r" \(\[1 \| x\] has 41 columns of rank 2\)$"
    cases = [  # (n refused, call, message); one sample more is fitted
        (3, lambda d: qorvel.lmm_assoc_chunk_f32(d["s"], d["xr"], d["U"].T @ d["y"], 0.0, d["g"]),
         r"^n must be > p_cov\+1" + note40),
        (3, lambda d: qorvel.lmm_assoc_chunk_from_snp_f32(d["s"], d["xr"], d["U"].T @ d["y"], 0.0, d["g"], d["ut"]),
         r"^n must be > p_cov\+1" + note40),
        (3, lambda d: qorvel.lmm_reml_assoc_packed_f32(d["packed"], d["n"], np.zeros(2, bool),
                                                       np.full(2, 0.3, np.float32), d["s"], d["xr"],
                                                       d["U"].T @ d["y"], d["ut"]),
         r"^n must be > p_cov\+1" + note40),
        (2, lambda d: qorvel.fastlmm_assoc_packed_f32(d["packed"], d["n"], np.zeros(2, bool),
                                                      np.full(2, 0.3, np.float32), d["U"].astype(np.float32),
                                                      d["s"].astype(np.float32), d["y"], d["x40"]),
         r"^n must be > p for null model: n=2, p=2" + note41, False),  # n = 3: the next case
        (3, lambda d: qorvel.fastlmm_assoc_packed_f32(d["packed"], d["n"], np.zeros(2, bool),
                                                      np.full(2, 0.3, np.float32), d["U"].astype(np.float32),
                                                      d["s"].astype(np.float32), d["y"], d["x40"]),
         r"^n must be > p\+1 for SNP tests: n=3, p=2" + note41),
        (2, lambda d: qorvel.fastlmm_reml_null_f32(*low_rank_inputs(d), LOW, HIGH),
         r"^n must be > p \(\[u1tx; u2tx\] has 40 columns of rank 2\)$"),
        (3, lambda d: qorvel.fastlmm_reml_chunk_f32(*low_rank_inputs(d), d["g"], d["ut"][:1], LOW, HIGH),
         r"^n must be > p\+1 \(\[u1tx; u2tx\] has 40 columns of rank 2\)$"),
        (3, lambda d: qorvel.fastlmm_assoc_chunk_f32(*low_rank_inputs(d), 0.0, d["g"] @ d["U"][:, :1].astype(np.float32),
                                                     d["g"]),
         r"^n must be > p\+1 \(\[u1tx; u2tx\] has 40 columns of rank 2\)$"),
        (2, lambda d: qorvel.ai_reml_null_f64(d["s"], d["xr"], d["U"].T @ d["y"]),
         r"^ai_reml_null_from_spectral: n must be > p_cov" + note40),
        (2, lambda d: qorvel.gwas_lmm_lm_null_lrt_decision(d["y"], d["x40"], 0.0),
         r"^insufficient samples: require n > p_cov \+ 1 \(\[1 \| x_cov\] has 41 columns of rank 2\)$"),
    ]
    for n, call, msg, *more in cases:
        with pytest.raises(RuntimeError, match=msg):
            call(data(n))
        if not more:
            call(data(n + 1))


def low_rank_inputs(d):
    """The low-rank projections of y and the 40 columns on one eigenvector."""
    U1 = d["U"][:, :1]
    X, y = d["x40"], d["y"]
    return [np.ascontiguousarray(a) for a in (d["s"][:1], U1.T @ X, X - U1 @ (U1.T @ X), U1.T @ y,
                                               y - U1 @ (U1.T @ y))]


# ---------------------------------------------------------------------------
# Several kernels, covariates explaining almost all of y.

@pytest.mark.parametrize("covariate", ["plain", "pc"])
@pytest.mark.parametrize("share", [1e-4, 1e-8, 1e-12, 1e-16, 1e-18])
def test_multi_kernel_fit_when_covariates_explain_almost_all(panel, covariate, share):
    """y = 3 + 2 x1 + e with var(e) / var(2 x1) = share, down to 1e-18,
    above the exact-fit test (a residual sum of squares of 1e-26 y'y): the
    REML optimum of the one-kernel fits and SciPy, converged."""
    p = panel
    x1 = p["x1"] if covariate == "plain" else p["pc"]
    s, U = np.linalg.eigh(p["K"])
    rng = np.random.default_rng(7)   # h2 0.6
    e = U @ (np.sqrt(np.clip(s, 0, None)) * rng.normal(size=N)) * 0.6 ** 0.5 + 0.4 ** 0.5 * rng.normal(size=N)
    e = e / e.std() * math.sqrt(share * np.var(2 * x1))
    y = 3.0 + 2.0 * x1 + e
    X = np.column_stack([np.ones(N), x1])
    theta, ml_, reml_, n_iter, converged = qorvel.ai_reml_multi_f64(p["K"][None], X, y)
    assert converged and n_iter < 30
    xr, yr = U.T @ X, U.T @ y
    null = qorvel.ai_reml_null_f64(s, xr, yr)
    lbd = qorvel.lmm_reml_null_f32(s, xr, yr, LOW, HIGH, 200, 1e-10)[0]
    x = np.log10(theta[1] / theta[0])
    assert x == pytest.approx(np.log10(null[0]), abs=1e-4)
    assert x == pytest.approx(np.log10(lbd), abs=1e-4)
    assert x == pytest.approx(reml_argmax(s, xr, yr), abs=1e-4)
    assert reml_ == pytest.approx(null[2], abs=1e-3)
    np.testing.assert_allclose(theta, [null[3], null[4]], rtol=1e-4)


# ---------------------------------------------------------------------------
# Phenotypes at the ends of the double range.

def y_big_value(y):
    out = y.copy()
    out[7] = 1e308
    return out


# (phenotype, factor a such that results in its units are those of y times a,
# or None when the phenotype is refused by the entries whose results scale
# with it).
EXTREMES = {
    "sd 1e-300": (lambda y: y * 1e-300, 1e-300),
    "subnormal": (lambda y: y * 2.0 ** -1040, None),
    "sd 1e300": (lambda y: y * 1e300, 1e300),
    "one value 1e308": (y_big_value, None),
}


def refused(exc, name):
    return isinstance(exc, ValueError) and str(exc).startswith(f"{name} is too ")


@pytest.mark.parametrize("case", list(EXTREMES))
def test_rotated_fits_and_scans_at_the_ends_of_the_range(panel, case):
    """Every answer is the unit-size one (lambda, likelihoods shifted by the
    scale, p-values, beta and se scaled) or a ValueError naming the
    phenotype; never NaN or inf, never "fitted exactly"."""
    p = panel
    make, a = EXTREMES[case]
    ye = make(p["y"])
    X = np.column_stack([np.ones(N), p["x1"]])
    xr, s = rotate(p, X, False), p["s"]
    yr0, yr = rot_y(p, p["y"]), rot_y(p, ye)
    gr = g_rot(p, p["g"])
    calls = {
        "null": lambda v: qorvel.lmm_reml_null_f32(s, xr, v, LOW, HIGH, 200, 1e-10),
        "ml": lambda v: qorvel.ml_loglike_null_f32(s, xr, v, 0.3),
        "fixed": lambda v: qorvel.lmm_assoc_chunk_f32(s, xr, v, 0.3, gr),
        "reml scan": lambda v: qorvel.lmm_reml_chunk_f32(s, xr, v, LOW, HIGH, gr),
    }
    for key, call in calls.items():
        if a is None:
            with pytest.raises(ValueError) as ei:
                call(yr)
            assert refused(ei.value, "y_rot"), (key, str(ei.value))
            continue
        got, want = call(yr), call(yr0)
        # y times a is rounded: the same answers up to what that moves.
        if key == "null":
            assert got[0] == pytest.approx(want[0], rel=1e-5)
            assert got[1] == pytest.approx(want[1] - N * np.log(a), abs=1e-6)
            assert got[2] == pytest.approx(want[2] - (N - 2) * np.log(a), abs=1e-6)
        elif key == "ml":
            assert got == pytest.approx(want - N * np.log(a), abs=1e-6)
        else:
            assert np.isfinite(got).all()
            np.testing.assert_allclose(got[:, :2] / a, want[:, :2], rtol=1e-5)
            np.testing.assert_allclose(got[:, 2], want[:, 2], rtol=1e-5)
            assert (got[:, 2] < 1).all()


@pytest.mark.parametrize("case", list(EXTREMES))
def test_other_families_at_the_ends_of_the_range(panel, case):
    """The packed FaST-LMM scan and the low-rank null fit as the rotated
    families; the AI-REML fits, whose variance components scale with the
    square of y's units, refuse every one of these phenotypes (and give the
    unit-size answer at 1e+-150); the LM/LMM decision gives statsmodels'
    likelihood in y's units at every one."""
    p = panel
    make, a = EXTREMES[case]
    y0, ye = p["y"], make(p["y"])
    X = np.column_stack([np.ones(N), p["x1"]])
    packed = pack_codes(p["codes"])
    maf = row_maf(p["codes"]).astype(np.float32)
    flip = np.zeros(M, bool)
    u, s32 = p["U"].astype(np.float32), p["s"].astype(np.float32)
    x1 = np.ascontiguousarray(X[:, 1:])

    def fast(y):
        return qorvel.fastlmm_assoc_packed_f32(packed, N, flip, maf, u, s32, y, x1)

    def low(y):
        proj = low_rank(p, X, y, p["g"])[0]
        return qorvel.fastlmm_reml_null_f32(*proj, LOW, HIGH)

    if a is None:
        for call, name in ((fast, "y"), (low, "the phenotype (u1ty, u2ty)")):
            with pytest.raises(ValueError) as ei:
                call(ye)
            assert refused(ei.value, name), str(ei.value)
    else:
        got, want = fast(ye), fast(y0)
        assert got[0] == pytest.approx(want[0], rel=1e-5)
        np.testing.assert_allclose(got[3][:, :2] / a, want[3][:, :2], rtol=1e-5)
        np.testing.assert_allclose(got[3][:, 2:], want[3][:, 2:], rtol=1e-5)
        got, want = low(ye), low(y0)
        assert got[0] == pytest.approx(want[0], rel=1e-5)
        assert got[2] == pytest.approx(want[2] - (N - 2) * np.log(a), abs=1e-6)

    s, U = np.linalg.eigh(p["K"])
    with pytest.raises(ValueError) as ei:
        qorvel.ai_reml_null_f64(s, U.T @ X, U.T @ ye)
    assert refused(ei.value, "y_rot"), str(ei.value)
    with pytest.raises(ValueError) as ei:
        qorvel.ai_reml_multi_f64(p["K"][None], X, ye)
    assert refused(ei.value, "y"), str(ei.value)

    # The decision's likelihood: ML(c y) = ML(y) - n ln c. The reference
    # takes y to unit size by a power of two first (statsmodels' sums of
    # squares do not reach 1e300).
    k = math.frexp(np.abs(ye).max())[1]
    llf = sm.OLS(np.ldexp(ye, -k), X).fit().llf - N * k * math.log(2.0)
    lm0 = qorvel.gwas_lmm_lm_null_lrt_decision(ye, x1, 0.0)[3]
    assert lm0 == pytest.approx(llf, rel=1e-9)


@pytest.mark.parametrize("a", [1e-150, 1e150])
def test_variance_components_scale_while_they_can(panel, a):
    p = panel
    X = np.column_stack([np.ones(N), p["x1"]])
    s, U = np.linalg.eigh(p["K"])
    base = qorvel.ai_reml_null_f64(s, U.T @ X, U.T @ p["y"])
    got = qorvel.ai_reml_null_f64(s, U.T @ X, U.T @ (a * p["y"]))
    assert got[6] and got[0] == pytest.approx(base[0], rel=1e-9)
    np.testing.assert_allclose(np.array(got[3:5]) / a ** 2, base[3:5], rtol=1e-9)
    multi = qorvel.ai_reml_multi_f64(p["K"][None], X, a * p["y"])
    assert multi[4]
    np.testing.assert_allclose(multi[0] / a ** 2, base[3:5], rtol=1e-5)
