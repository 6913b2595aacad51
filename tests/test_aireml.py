"""Average-information REML fits: the spectral one-kernel fit and the dense
fit with several kernels, against a dense SciPy REML optimum, Debian's gemma
and NumPy single steps."""
import os
import shutil
import subprocess

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize

import qorvel
from fixtures import chacha12_u64, structured_codes
from lmm_ref import standardised_kinship

LN2PI = np.log(2 * np.pi)
EXACT_FIT = ("y is fitted exactly by the covariates (it is constant beside an intercept, or the covariates "
             "reproduce it, up to the rounding of its values): it leaves no variance for the mixed model")


def kernel(rng, n, m):
    """A relationship matrix from m random markers."""
    z = rng.binomial(2, rng.uniform(0.1, 0.5, size=m), size=(n, m)).astype(float)
    z -= z.mean(0)
    return z @ z.T / m


def simulate(rng, kernels, comps, x, beta):
    n = x.shape[0]
    cov = comps[-1] * np.eye(n) + sum(c * k for c, k in zip(comps, kernels))
    return x @ beta + np.linalg.cholesky(cov + 1e-9 * np.eye(n)) @ rng.normal(size=n)


def reml_loglik(theta, kernels, x, y):
    """Restricted log-likelihood of V = theta[-1] I + sum theta_k K_k."""
    n, p = x.shape
    v = theta[-1] * np.eye(n) + sum(t * k for t, k in zip(theta, kernels))
    c = scipy.linalg.cho_factor(v, lower=True)
    vx, vy = scipy.linalg.cho_solve(c, x), scipy.linalg.cho_solve(c, y)
    a = x.T @ vx
    py = vy - vx @ np.linalg.solve(a, x.T @ vy) if p else vy
    logdet_a = np.linalg.slogdet(a)[1] if p else 0.0
    return -0.5 * ((n - p) * LN2PI + 2 * np.log(np.diag(c[0])).sum() + logdet_a + y @ py)


def profiled_reml(theta, kernels, x, y, ridge=0.0):
    """REML maximised over the overall scale at the ratios of theta (the
    likelihood the fits compare trial steps by); None where V is not
    positive definite."""
    n, p = x.shape
    v = theta[-1] * np.eye(n) + sum(t * k for t, k in zip(theta, kernels))
    try:
        c = scipy.linalg.cho_factor(v, lower=True)
    except np.linalg.LinAlgError:
        return None
    vx, vy = scipy.linalg.cho_solve(c, x), scipy.linalg.cho_solve(c, y)
    a = x.T @ vx + ridge * np.eye(p)
    r = y - x @ np.linalg.solve(a, x.T @ vy) if p else y
    ypy = r @ scipy.linalg.cho_solve(c, r)
    logdet_a = np.linalg.slogdet(a)[1] if p else 0.0
    df = n - p
    return 0.5 * df * (np.log(df) - 1 - LN2PI) - 0.5 * (
        logdet_a + df * np.log(ypy) + 2 * np.log(np.diag(c[0])).sum())


def halved_step(theta, d, reml_at, min_var=1e-12):
    """The first of the steps 1, 1/2, ..., 2^-23 along d that keeps the REML."""
    threshold = reml_at(theta) - 1e-12
    for t in range(24):
        cand = np.maximum(theta + 0.5 ** t * d, min_var)
        value = reml_at(cand)
        if value is not None and value >= threshold:
            return cand
    raise AssertionError("no acceptable step")


def scipy_reml_optimum(kernels, x, y):
    q = len(kernels)
    start = np.full(q + 1, np.log(np.var(y) / (q + 1)))
    res = scipy.optimize.minimize(lambda lt: -reml_loglik(np.exp(lt), kernels, x, y), start,
                                  method="Nelder-Mead",
                                  options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000, maxfev=40000))
    return np.exp(res.x), -res.fun


def scipy_bounded_optimum(kernels, x, y, floor=1e-12):
    """L-BFGS-B on the restricted log-likelihood and its gradient in theta,
    every component >= floor."""
    n, p = x.shape
    ks = list(kernels) + [np.eye(n)]

    def neg(theta):
        v = sum(t * k for t, k in zip(theta, ks))
        c = scipy.linalg.cho_factor(v, lower=True)
        vi = scipy.linalg.cho_solve(c, np.eye(n))
        vx = vi @ x
        a = x.T @ vx
        pm = vi - vx @ np.linalg.solve(a, vx.T)
        py = pm @ y
        ll = -0.5 * ((n - p) * LN2PI + 2 * np.log(np.diag(c[0])).sum() + np.linalg.slogdet(a)[1] + y @ py)
        grad = [-0.5 * (np.sum(pm * k) - py @ k @ py) for k in ks]
        return -ll, -np.array(grad)

    start = np.full(len(ks), np.var(y, ddof=1) / len(ks))
    res = scipy.optimize.minimize(neg, start, jac=True, method="L-BFGS-B", bounds=[(floor, None)] * len(ks),
                                  options=dict(ftol=1e-15, gtol=1e-9, maxiter=1000))
    return res.x, -res.fun


def ai_step(kernels, x, y, theta, probes=None):
    """One AI-REML direction at theta (dense NumPy; traces from V^-1 or from
    the probe columns)."""
    n = len(y)
    ks = list(kernels) + [np.eye(n)]
    v = sum(t * k for t, k in zip(theta, ks))
    vi = np.linalg.inv(v)
    vx = vi @ x
    p_mat = vi - vx @ np.linalg.solve(x.T @ vx, vx.T)
    py = p_mat @ y
    u = [k @ py for k in ks]
    if probes is None:
        tr_v = [np.sum(vi * k) for k in ks]
    else:
        w = vi @ probes
        tr_v = [np.sum(w * (k @ probes)) / probes.shape[1] for k in ks]
    a_inv = np.linalg.inv(x.T @ vx)
    score = [-0.5 * (t - np.trace(a_inv @ vx.T @ k @ vx) - py @ uk) for t, k, uk in zip(tr_v, ks, u)]
    ai = 0.5 * np.array([[ui @ p_mat @ uj for uj in u] for ui in u]) + 1e-10 * np.eye(len(ks))
    return np.linalg.solve(ai, score)


def rotate(k, x, y):
    s, u = np.linalg.eigh(k)
    return s, u.T @ x, u.T @ y


@pytest.fixture(scope="module")
def one_kernel():
    rng = np.random.default_rng(7)
    n = 150
    k = kernel(rng, n, 300)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = simulate(rng, [k], [1.2, 0.8], x, np.array([2.0, 0.5]))
    return k, x, y


@pytest.fixture(scope="module")
def two_kernels():
    rng = np.random.default_rng(11)
    n = 160
    k1, k2 = kernel(rng, n, 300), kernel(rng, n, 200)
    x = np.ones((n, 1))
    y = simulate(rng, [k1, k2], [2.0, 1.5, 1.0], x, np.array([3.0]))
    return np.stack([k1, k2]), x, y


def run_gemma(tmp_path, kernels, y):
    """gemma's REML components (intercept only): the null model's vg and ve
    of an `-lmm` run for one kernel, the sigma2 estimates of `-vc 2 -mk`
    for several."""
    if shutil.which("gemma") is None:
        pytest.skip("gemma not installed")
    names = []
    for i, k in enumerate(kernels):
        names.append(str(tmp_path / f"k{i}.txt"))
        np.savetxt(names[-1], k, fmt="%.17g", delimiter="\t")
    np.savetxt(tmp_path / "y.txt", y, fmt="%.17g")
    if len(names) == 1:
        geno = np.random.default_rng(0).binomial(2, 0.3, size=(3, len(y)))
        (tmp_path / "g.txt").write_text("".join(
            f"rs{i}, A, T, " + ", ".join(map(str, row)) + "\n" for i, row in enumerate(geno)))
        args = ["-g", "g.txt", "-k", names[0], "-lmm", "1"]
        keys = ["## vg estimate in the null model =", "## ve estimate in the null model ="]
    else:
        (tmp_path / "mk.txt").write_text("\n".join(names) + "\n")
        args = ["-mk", "mk.txt", "-vc", "2"]
        keys = ["## sigma2 estimates ="]
    subprocess.run(["gemma", "-p", "y.txt", *args, "-o", "ref"], cwd=tmp_path, check=True,
                   capture_output=True, env={"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin"})
    values = []
    for key in keys:
        for line in (tmp_path / "output" / "ref.log.txt").read_text().splitlines():
            if line.startswith(key):
                values += [float(t) for t in line[len(key):].split()]
    return np.array(values)


# ---------------------------------------------------------------------------
# One kernel in the spectral basis.

@pytest.mark.parametrize("scale", [1.0, 30.0])
@pytest.mark.parametrize("p", [0, 2])
def test_null_fit_is_the_reml_optimum(one_kernel, scale, p):
    k, x, y = one_kernel
    x, y = x[:, :p], (y if p else y - y.mean()) * scale
    ref, ref_ll = scipy_reml_optimum([k], x, y)
    lbd, ml, reml, vg, ve, n_iter, converged = qorvel.ai_reml_null_f64(*rotate(k, x, y))
    assert converged and 1 <= n_iter < 100
    np.testing.assert_allclose([vg, ve], ref, rtol=1e-4)
    assert lbd == pytest.approx(ve / vg, rel=1e-14)
    assert reml == pytest.approx(ref_ll, abs=1e-7)
    # ML profiled over the scale, at the REML components.
    n = len(y)
    v = ve * np.eye(n) + vg * k
    vi = np.linalg.inv(v)
    r = y - x @ np.linalg.lstsq(x.T @ vi @ x, x.T @ vi @ y, rcond=None)[0] if p else y
    ypy = r @ vi @ r
    ml_ref = 0.5 * n * (np.log(n) - 1 - LN2PI) - 0.5 * (np.linalg.slogdet(v)[1] + n * np.log(ypy))
    assert ml == pytest.approx(ml_ref, abs=1e-6)


def test_null_fit_agrees_with_gemma(one_kernel, tmp_path):
    k, x, y = one_kernel
    vg, ve = qorvel.ai_reml_null_f64(*rotate(k, x[:, :1], y))[3:5]
    sigma2 = run_gemma(tmp_path, [k], y)
    np.testing.assert_allclose([vg, ve], sigma2, rtol=1e-4)


def best_scale(theta, s, x, y):
    """y'Py / (n - p) in the spectral basis: the factor that puts theta on the
    best overall scale for its ratio."""
    vi = 1 / (theta[1] + theta[0] * s)
    r = y
    if x.shape[1]:
        r = y - x @ np.linalg.solve((x * vi[:, None]).T @ x + 1e-8 * np.eye(x.shape[1]),
                                    (x * vi[:, None]).T @ y)
    return np.sum(vi * r * r) / (len(y) - x.shape[1])


def test_null_fit_single_step_and_start(one_kernel):
    k, x, y = one_kernel
    s, xr, yr = rotate(k, x, y)
    # Both components start at half the variance (0.5 for a constant
    # phenotype), moved onto the best scale for that ratio.
    for xx, yy in [(xr, yr), (xr[:, :0], np.full_like(yr, 3.0))]:
        var = np.var(yy, ddof=1)
        start = np.full(2, 0.5 * var if var > 0 else 0.5)
        start = start * best_scale(start, s, xx, yy)
        d = ai_step([np.diag(s)], xx, yy, start)
        theta = halved_step(start, d, lambda t: profiled_reml(t, [np.diag(s)], xx, yy, 1e-8))
        out = qorvel.ai_reml_null_f64(s, xx, yy, max_iter=1)
        assert out[5:] == (1, False)
        np.testing.assert_allclose(out[3:5], theta * best_scale(theta, s, xx, yy), rtol=1e-7)


def test_null_fit_far_from_the_phenotype_scale():
    # A rotated phenotype of a real panel (600 samples, intercept only) whose
    # variance is mostly its mean: half of it lies far above the best scale,
    # and the first AI step from there floors both components. That keeps
    # their ratio, and so the profiled likelihood, and was taken: the fit then
    # crept from ratio 1 and stopped there as converged.
    data = np.load(os.path.join(os.path.dirname(__file__), "data", "aireml_far_scale.npz"))
    s, xr, yr = data["s"], data["xcov"], data["y_rot"]
    start = np.full(2, 0.5 * np.var(yr, ddof=1))
    assert (start + ai_step([np.diag(s)], xr, yr, start) < 0).all()
    lbd, ml, reml, vg, ve, n_iter, converged = qorvel.ai_reml_null_f64(s, xr, yr)
    # The optimum over the ratio, by SciPy on the same profiled likelihood.
    best = scipy.optimize.minimize_scalar(
        lambda t: -profiled_reml([1.0, 10.0 ** t], [np.diag(s)], xr, yr, 1e-8),
        bounds=(-4, 4), method="bounded", options={"xatol": 1e-10})
    assert converged
    assert lbd == pytest.approx(10.0 ** best.x, rel=1e-4)
    assert reml == pytest.approx(-best.fun, abs=1e-7)


def test_null_fit_loop_ends(one_kernel):
    k, x, y = one_kernel
    s, xr, yr = rotate(k, x, y)
    full = qorvel.ai_reml_null_f64(s, xr, yr)
    it = full[5]
    assert qorvel.ai_reml_null_f64(s, xr, yr, max_iter=it)[5:] == (it, True)
    assert qorvel.ai_reml_null_f64(s, xr, yr, max_iter=it - 1)[5:] == (it - 1, False)
    # A singular AI matrix on the first step (components floored far above
    # the phenotype's variance): the start values, n_iter 1.
    out = qorvel.ai_reml_null_f64(s, xr, yr, min_var=1e150)
    assert out[5:] == (1, False) and out[3:5] == (1e150, 1e150)
    # Bad tol and min_var fall back to their defaults; Fortran order reads the same.
    for tol, min_var in [(0.0, -1.0), (np.nan, np.inf), (-1e-3, 0.0)]:
        assert qorvel.ai_reml_null_f64(s, xr, yr, tol=tol, min_var=min_var) == full
    assert qorvel.ai_reml_null_f64(s, np.asfortranarray(xr), yr) == full


def test_null_fit_errors(one_kernel):
    k, x, y = one_kernel
    s, xr, yr = rotate(k, x, y)
    nan_y, nan_s, nan_x = yr.copy(), s.copy(), xr.copy()
    nan_y[3] = np.nan
    nan_s[4] = np.nan
    nan_x[5, 1] = np.nan
    neg_s = s.copy()
    neg_s[0] = -5.0
    cases = [
        ((s[::2], xr[::2], yr[::2].copy()), TypeError, "argument 's': The given array is not contiguous"),
        ((s, xr[:-1], yr), RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
        ((s[:-1], xr, yr), RuntimeError, "len(S) must equal len(y_rot)"),
        ((s[:2], xr[:2], yr[:2]), RuntimeError, "ai_reml_null_from_spectral: n must be > p_cov"),
        ((s[:1], xr[:1, :1], yr[:1]), RuntimeError, "ai_reml_null_from_spectral: n must be > p_cov"),
        ((nan_s, xr, nan_y), ValueError, "y_rot has 1 non-finite value"),
        ((nan_s, xr, yr), RuntimeError, "ai_reml_null_from_spectral: s contains non-finite values"),
        ((s, nan_x, yr), ValueError, "xcov has 1 non-finite value"),
        ((neg_s, xr, yr), RuntimeError, "AIREML init failed"),
        ((s, xr[:, :0], np.zeros_like(yr)), ValueError,  # y'Py = 0
         EXACT_FIT.replace("y is", "y_rot is", 1)),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as e:
            qorvel.ai_reml_null_f64(*args)
        assert str(e.value) == msg
    with pytest.raises(RuntimeError, match="^ai_reml_null_from_spectral: max_iter must be > 0$"):
        qorvel.ai_reml_null_f64(s, xr, yr, max_iter=0)
    with pytest.raises(OverflowError):
        qorvel.ai_reml_null_f64(s, xr, yr, max_iter=-1)
    with pytest.raises(TypeError, match="argument 'xcov'"):
        qorvel.ai_reml_null_f64(s, xr.astype(np.float32), yr)
    # p = 0 is a model of its own.
    assert qorvel.ai_reml_null_f64(s, xr[:, :0], yr)[6]


@pytest.mark.parametrize("case", ["constant", "covariate_line"])
def test_phenotype_fitted_exactly_by_covariates(one_kernel, case):
    """y'Py = 0 when the covariates fit y exactly, whatever rounding and the
    1e-8 ridge of X'WX leave: the null fit refuses y_rot and the several-
    kernel fit y (ValueError), instead of converging to floored components
    with a finite likelihood (or returning NaN likelihoods as a result)."""
    k, x, _ = one_kernel
    y = np.full(len(x), 5.0) if case == "constant" else x @ [2.0, -3.0]
    assert np.allclose(x @ np.linalg.lstsq(x, y, rcond=None)[0], y, rtol=1e-14)  # NumPy
    with pytest.raises(ValueError) as e:
        qorvel.ai_reml_null_f64(*rotate(k, x, y))
    assert str(e.value) == EXACT_FIT.replace("y is", "y_rot is", 1)
    with pytest.raises(ValueError) as e:
        qorvel.ai_reml_multi_f64(k[None], x, y)
    assert str(e.value) == EXACT_FIT


# ---------------------------------------------------------------------------
# Several dense kernels.

def test_multi_with_one_kernel_matches_the_spectral_fit(one_kernel):
    k, x, y = one_kernel
    vg, ve = qorvel.ai_reml_null_f64(*rotate(k, x, y))[3:5]
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(k[None], x, y, trace_probes=0)
    assert converged
    np.testing.assert_allclose(theta, [vg, ve], rtol=1e-5)


def test_multi_two_kernels_reach_the_optimum(two_kernels, tmp_path):
    ks, x, y = two_kernels
    ref, ref_ll = scipy_reml_optimum(list(ks), x, y)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(ks, x, y)
    assert converged and theta.dtype == np.float64 and theta.shape == (3,)
    np.testing.assert_allclose(theta, ref, rtol=1e-3)
    assert reml == pytest.approx(ref_ll, abs=1e-6)
    np.testing.assert_allclose(theta, run_gemma(tmp_path, ks, y), rtol=1e-3)
    # Layouts: Fortran order and a strided view read the same values.
    same = qorvel.ai_reml_multi_f64(np.asfortranarray(ks), np.asfortranarray(x), y)
    np.testing.assert_array_equal(same[0], theta)
    assert same[1:] == (ml, reml, n_iter, converged)
    wide = np.zeros((2, ks.shape[1], 2 * ks.shape[2]))
    wide[:, :, ::2] = ks
    np.testing.assert_array_equal(qorvel.ai_reml_multi_f64(wide[:, :, ::2], x, y)[0], theta)
    # Elements one byte off their alignment, read through byte strides.
    raw = np.zeros(ks.nbytes + 1, dtype=np.uint8)
    odd = np.ndarray(ks.shape, dtype=np.float64, buffer=raw, offset=1,
                     strides=(ks.strides[0], 8, ks.strides[1]))
    odd[...] = ks.transpose(0, 2, 1)
    np.testing.assert_array_equal(qorvel.ai_reml_multi_f64(odd, x, y)[0], theta)


@pytest.fixture(scope="module")
def noise_panel():
    """Two relationship matrices of 300 simulated samples, an intercept and a
    covariate."""
    rng = np.random.default_rng(31)
    n = 300
    k1, k2 = kernel(rng, n, 1000), kernel(rng, n, 500)
    return k1, k2, np.column_stack([np.ones(n), rng.normal(size=n)])


# Pure noise on k1 (seeds 1, 3, 7 put its component at the floor, 0 and 2
# inside); k2 plus noise fitted with k1 beside it (seeds 1, 4: k1 at the floor).
@pytest.mark.parametrize("case", ["noise1", "noise3", "noise7", "noise0", "noise2", "two1", "two4"])
def test_multi_reaches_the_bounded_reml_optimum(noise_panel, case):
    k1, k2, x = noise_panel
    n = len(x)
    seed = int(case[-1])
    if case.startswith("noise"):
        kernels = [k1]
        y = np.random.default_rng(seed).normal(size=n)
    else:
        kernels = [k1, k2]
        y = np.linalg.cholesky(k2 + np.eye(n)) @ np.random.default_rng(100 + seed).normal(size=n)
    ref, ref_ll = scipy_bounded_optimum(kernels, x, y)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(np.stack(kernels), x, y)
    assert converged
    np.testing.assert_allclose(theta, ref, rtol=1e-4)
    assert reml == pytest.approx(ref_ll, abs=1e-7)
    if ref[0] == 1e-12:
        assert theta[0] == 1e-12
        if len(kernels) == 1:
            # Only the residual left: the least-squares residual variance.
            r = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
            assert theta[1] == pytest.approx(r @ r / (n - 2), rel=1e-9)
        # One iteration short of the optimum is not converged.
        assert qorvel.ai_reml_multi_f64(np.stack(kernels), x, y, max_iter=n_iter - 1)[3:] == (n_iter - 1, False)
    else:
        assert case in ("noise0", "noise2")


def test_multi_single_step_and_symmetrised_kernels(two_kernels):
    ks, x, y = two_kernels
    start = np.full(3, np.var(y, ddof=1) / 3)
    d = ai_step(list(ks), x, y, start)
    want = halved_step(start, d, lambda t: profiled_reml(t, list(ks), x, y))
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(ks, x, y, max_iter=1)
    assert (n_iter, converged) == (1, False)
    np.testing.assert_allclose(theta, want, rtol=1e-8)
    assert reml == pytest.approx(profiled_reml(theta, list(ks), x, y), abs=1e-8)
    rng = np.random.default_rng(5)
    skew = rng.normal(size=ks.shape) * 0.01
    skew -= skew.transpose(0, 2, 1)
    out = qorvel.ai_reml_multi_f64(ks + skew, x, y)
    np.testing.assert_allclose(out[0], qorvel.ai_reml_multi_f64(ks, x, y)[0], rtol=1e-12)


def test_multi_loop_ends(two_kernels):
    ks, x, y = two_kernels
    n = len(y)
    start = np.full(3, np.var(y, ddof=1) / 3)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(ks, x, y, max_iter=0)
    np.testing.assert_allclose(theta, start, rtol=1e-14)
    assert np.isnan(ml) and np.isnan(reml) and (n_iter, converged) == (0, False)
    # A kernel in other units starts in its own: the share over the power of
    # two nearest its mean diagonal.
    e = np.round(np.log2(np.mean(np.diag(ks[0])) * 3e5))
    theta = qorvel.ai_reml_multi_f64(np.stack([ks[0] * 3e5, ks[1]]), x, y, max_iter=0)[0]
    np.testing.assert_allclose(theta, start / [2.0 ** e, 1, 1], rtol=1e-14)
    full = qorvel.ai_reml_multi_f64(ks, x, y)
    it = full[3]
    assert qorvel.ai_reml_multi_f64(ks, x, y, max_iter=it)[3:] == (it, True)
    assert qorvel.ai_reml_multi_f64(ks, x, y, max_iter=it - 1)[3:] == (it - 1, False)
    # V not positive definite at the start.
    neg = np.stack([ks[0], -3 * np.eye(n)])
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(neg, x, y)
    np.testing.assert_allclose(theta, start, rtol=1e-14)
    assert np.isnan(ml) and np.isnan(reml) and (n_iter, converged) == (1, False)
    for tol, min_var in [(0.0, -1.0), (np.nan, np.inf)]:
        out = qorvel.ai_reml_multi_f64(ks, x, y, tol=tol, min_var=min_var)
        np.testing.assert_array_equal(out[0], full[0])
        assert out[1:] == full[1:]


def test_multi_errors(two_kernels):
    ks, x, y = two_kernels
    n = len(y)
    cases = [
        ((ks[:, :, :-1], x, y), RuntimeError, "k_stack must be (q, n, n)"),
        ((ks[:0], x, y), RuntimeError, "k_stack requires at least one kernel"),
        ((ks, x, np.repeat(y, 2)[::2]), TypeError, "argument 'y': The given array is not contiguous"),
        ((ks, x, y[:-1]), RuntimeError, "len(y) must equal n in k_stack"),
        ((ks, x[:-1], y), RuntimeError, "xcov.n_rows must equal n in k_stack"),
        ((ks, x[:, :0], y), RuntimeError, "xcov must have at least one column"),
        ((ks[:, :3, :3], np.eye(3), y[:3]), RuntimeError, "n must be > p in xcov"),
        ((ks, x, np.r_[np.inf, y[1:]]), ValueError, "y has 1 non-finite value"),
        ((ks, np.where(np.arange(n)[:, None] == 2, np.nan, x), y), ValueError,
         f"xcov has {x.shape[1]} non-finite value{'s' if x.shape[1] > 1 else ''}"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as e:
            qorvel.ai_reml_multi_f64(*args)
        assert str(e.value) == msg
    # 2^57 kernels to copy: 4 EiB.
    huge = np.lib.stride_tricks.as_strided(ks[:1, :2, :2], shape=(2 ** 57, 2, 2),
                                           strides=(0,) + ks.strides[1:])
    with pytest.raises(MemoryError, match="cannot allocate"):
        qorvel.ai_reml_multi_f64(huge, x[:2], y[:2])
    with pytest.raises(TypeError, match="argument 'k_stack'"):
        qorvel.ai_reml_multi_f64(ks[0], x, y)
    for kw in ({"trace_probes": -1}, {"trace_seed": -1}, {"max_iter": -1}):
        with pytest.raises(OverflowError):
            qorvel.ai_reml_multi_f64(ks, x, y, **kw)
    assert n > 3


def test_multi_judges_n_by_the_rank(two_kernels):
    """[1, z] and 38 more copies of z: 40 columns of rank 2 beside 37 samples
    answer as [1, z] (the copies add nothing); rank 37 is refused."""
    ks, _, y = two_kernels
    ks, y = ks[:, :37, :37], y[:37]
    z = np.random.default_rng(3).normal(size=37)
    x = np.column_stack([np.ones(37), z])
    wide = np.column_stack([x] + [z] * 38)
    want = qorvel.ai_reml_multi_f64(ks, x, y)
    assert want[4]
    out = qorvel.ai_reml_multi_f64(ks, wide, y)
    np.testing.assert_allclose(out[0], want[0], rtol=1e-8)
    np.testing.assert_allclose(out[1:3], want[1:3], rtol=1e-10)
    assert out[3:] == want[3:]
    full = np.column_stack([np.eye(37)[:, :36], z, z])
    with pytest.raises(RuntimeError) as e:
        qorvel.ai_reml_multi_f64(ks, full, y)
    assert str(e.value) == "n must be > p in xcov (xcov has 38 columns of rank 37)"


def probe_matrix(seed, n, m):
    draws = np.array(chacha12_u64(seed, n * m), dtype=np.uint64)
    u = (draws >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    return np.where(u < 0.5, -1.0, 1.0).reshape(m, n).T


@pytest.fixture(scope="module")
def large_problem():
    rng = np.random.default_rng(23)
    n = 769
    k1, k2 = kernel(rng, n, 400), kernel(rng, n, 300)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = simulate(rng, [k1, k2], [1.5, 1.0, 1.0], x, np.array([1.0, 0.3]))
    return np.stack([k1, k2]), x, y


def test_probe_mode_at_the_floor(large_problem):
    # Pure noise on one kernel: its component at the floor, the residual the
    # least-squares residual variance (the probes estimate tr(V^-1) exactly
    # when V is the residual alone).
    ks, x, _ = large_problem
    n = len(x)
    y = np.random.default_rng(0).normal(size=n)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(ks[:1], x, y)
    r = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
    assert converged and theta[0] == 1e-12
    assert theta[1] == pytest.approx(r @ r / (n - 2), rel=1e-9)


def test_probe_mode_above_the_exact_limit(large_problem):
    ks, x, y = large_problem
    # Far from the start (a phenotype mostly of k1) the first step uses the
    # probes of the ChaCha12 stream, from the variance the covariates leave
    # shared equally.
    far = simulate(np.random.default_rng(5), list(ks), [4.0, 0.5, 0.1], x, np.array([1.0, 0.3]))
    r = far - x @ np.linalg.lstsq(x, far, rcond=None)[0]
    start = np.full(3, r @ r / (len(far) - x.shape[1]) / 3)
    for seed, m in [(42, 8), (2026, 3)]:
        d = ai_step(list(ks), x, far, start, probes=probe_matrix(seed, len(far), m))
        want = halved_step(start, d, lambda t: profiled_reml(t, list(ks), x, far))
        out = qorvel.ai_reml_multi_f64(ks, x, far, max_iter=1, trace_probes=m, trace_seed=seed)
        np.testing.assert_allclose(out[0], want, rtol=1e-7)
    with pytest.raises(MemoryError, match="cannot allocate"):
        qorvel.ai_reml_multi_f64(ks, x, y, trace_probes=2 ** 40)
    a = qorvel.ai_reml_multi_f64(ks, x, y)
    b = qorvel.ai_reml_multi_f64(ks, x, y, trace_seed=42)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]
    # Whatever the probes did on the way, the fit ends where exact traces end.
    for yy in (y, far):
        default = qorvel.ai_reml_multi_f64(ks, x, yy)
        exact = qorvel.ai_reml_multi_f64(ks, x, yy, trace_probes=0)
        assert default[4] and exact[4]
        np.testing.assert_allclose(default[0], exact[0], rtol=1e-5)
    # One probe cannot tell its own noise: exact traces.
    one = qorvel.ai_reml_multi_f64(ks, x, far, max_iter=2, trace_probes=1)
    np.testing.assert_array_equal(one[0], qorvel.ai_reml_multi_f64(ks, x, far, max_iter=2, trace_probes=0)[0])
    # At or below the limit the probes are not used at all.
    small = ks[:, :768, :768], x[:768], y[:768]
    ref = qorvel.ai_reml_multi_f64(*small, trace_probes=0, max_iter=2)
    for kw in ({"trace_seed": 1}, {"trace_probes": 5, "trace_seed": 9}):
        out = qorvel.ai_reml_multi_f64(*small, max_iter=2, **kw)
        np.testing.assert_array_equal(out[0], ref[0])


# ---------------------------------------------------------------------------
# Past the exact-trace limit at the defaults: the REML optimum whatever the
# probes, in any units.

@pytest.fixture(scope="module")
def panel_1000():
    """1,000 samples of six populations: their relationship matrix, its
    eigenbasis, an intercept and two covariates, and phenotypes simulated at
    h2 0, 0.05 and 0.95."""
    rng = np.random.default_rng(101)
    _, _, _, k, s, u = standardised_kinship(structured_codes(rng, 2000, 1000, n_pops=6, p_missing=0.0))
    n = len(k)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    ys = {}
    for h2 in (0.0, 0.05, 0.95):
        g = u @ (np.sqrt(s) * rng.normal(size=n))
        ys[h2] = x @ [1.0, 0.3, -0.2] + np.sqrt(h2) * g / g.std() + np.sqrt(1 - h2) * rng.normal(size=n)
    return k, s, u, x, ys


def spectral_h2_optimum(s, xr, yr):
    """SciPy's bounded search for the h2 of V = h2 K + (1 - h2) I that
    maximises the REML profiled over the overall scale (rotated data)."""
    n, p = xr.shape

    def neg(h2):
        v = h2 * s + (1 - h2)
        a = (xr / v[:, None]).T @ xr
        r = yr - xr @ np.linalg.solve(a, (xr / v[:, None]).T @ yr)
        return 0.5 * (np.linalg.slogdet(a)[1] + (n - p) * np.log(np.sum(r * r / v)) + np.log(v).sum())

    return scipy.optimize.minimize_scalar(neg, bounds=(0.0, 1.0 - 1e-9), method="bounded",
                                          options={"xatol": 1e-10}).x


@pytest.mark.parametrize("h2", [0.0, 0.05, 0.95])
def test_default_traces_reach_the_reml_optimum(panel_1000, h2):
    # With 8 probes throughout, the fit stopped as converged at h2 0.0062
    # for 0.0076 (h2 0.05), and ran onto the residual's floor (h2 0.95).
    k, s, u, x, ys = panel_1000
    y = ys[h2]
    default = qorvel.ai_reml_multi_f64(k[None], x, y)
    exact = qorvel.ai_reml_multi_f64(k[None], x, y, trace_probes=0)
    assert default[4] and exact[4]
    np.testing.assert_allclose(default[0], exact[0], rtol=1e-5)
    best = spectral_h2_optimum(s, u.T @ x, u.T @ y)
    for theta, ml, reml, _, _ in (default, exact):
        assert theta[0] / theta.sum() == pytest.approx(best, abs=1e-5)
        assert reml == pytest.approx(profiled_reml(theta, [k], x, y), abs=1e-6)
    assert default[2] == pytest.approx(exact[2], abs=1e-8)


def test_default_traces_in_any_units(panel_1000):
    """The probes move the fit only while it is far from the optimum, on the
    phenotype at unit size: y 2^k gives the same bits (theta 4^k), other
    units and offsets the same h2 to within tol, and the same flag."""
    k, _, _, x, ys = panel_1000
    y = ys[0.05]
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(k[None], x, y)
    assert converged
    for e in (1, -7):
        out = qorvel.ai_reml_multi_f64(k[None], x, y * 2.0 ** e)
        np.testing.assert_array_equal(out[0], theta * 4.0 ** e)
        assert out[3:] == (n_iter, converged)
    h2 = theta[0] / theta.sum()
    for yy in (y * 1e9, y * 1e-9, y + 1e8):
        out = qorvel.ai_reml_multi_f64(k[None], x, yy)
        assert out[4] and out[0][0] / out[0].sum() == pytest.approx(h2, abs=1e-6)
