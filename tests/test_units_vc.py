"""Variance-component fits give the same answer in any units: AI-REML with
one kernel (spectral) and several (dense), checked against SciPy's L-BFGS-B
on the restricted likelihood written in NumPy, at phenotype and covariate
scales far from unit size."""
import numpy as np
import pytest
import scipy.optimize

import qorvel

LN2PI = np.log(2 * np.pi)


def kernel(rng, n, m):
    z = rng.binomial(2, rng.uniform(0.1, 0.5, size=m), size=(n, m)).astype(float)
    z -= z.mean(0)
    return z @ z.T / m


def profiled_reml(ratios, kernels, x, y):
    """REML maximised over the overall scale at V = sum r_k K_k + I, and that
    scale (y'Py / (n - p)). Whitened least squares by QR keep it exact for a
    phenotype far from zero and an ill-conditioned design."""
    n, p = x.shape
    v = np.eye(n) + sum(r * k for r, k in zip(ratios, kernels))
    lo = np.linalg.cholesky(v)
    wx, wy = np.linalg.solve(lo, x), np.linalg.solve(lo, y)
    qm, rm = np.linalg.qr(wx)
    res = wy - qm @ (qm.T @ wy)
    res -= qm @ (qm.T @ res)
    ypy = res @ res
    df = n - p
    ll = 0.5 * df * (np.log(df) - 1 - LN2PI) - 0.5 * (
        2 * np.log(np.abs(np.diag(rm))).sum() + df * np.log(ypy) + 2 * np.log(np.diag(lo)).sum())
    return ll, ypy / df


def reference(kernels, x, y):
    """SciPy L-BFGS-B over the variance ratios (>= 0): the components, the
    REML optimum."""
    q = len(kernels)
    # Measured from the start, so that ftol is not lost in a large constant.
    ll0 = profiled_reml(np.ones(q), kernels, x, y)[0]
    res = scipy.optimize.minimize(lambda r: ll0 - profiled_reml(r, kernels, x, y)[0], np.ones(q),
                                  method="L-BFGS-B", bounds=[(0, None)] * q,
                                  options=dict(ftol=1e-15, gtol=1e-10, maxiter=1000))
    ll, scale = profiled_reml(res.x, kernels, x, y)
    return np.r_[res.x, 1.0] * scale, ll


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(2053)
    n = 180
    k1, k2 = kernel(rng, n, 400), kernel(rng, n, 300)
    cov = rng.normal(size=n)
    x = np.column_stack([np.ones(n), cov])
    e = np.linalg.cholesky(1.4 * k1 + 0.8 * k2 + np.eye(n) + 1e-9 * np.eye(n)) @ rng.normal(size=n)
    y = 1.0 + 0.7 * cov + e
    return k1, k2, x, y


# (phenotype multiplier, phenotype offset, covariate multiplier, covariate offset);
# "sd" offsets put the phenotype at mean/sd 1e4 with sd 1.5.
SCALES = {
    "unit": (1.0, 0.0, 1.0, 0.0),
    "y*1e3": (1e3, 0.0, 1.0, 0.0),
    "y*1e4": (1e4, 0.0, 1.0, 0.0),
    "y*1e6": (1e6, 0.0, 1.0, 0.0),
    "y*1e-6": (1e-6, 0.0, 1.0, 0.0),
    "y+1e4,sd1.5": (None, 1e4, 1.0, 0.0),
    "1e6+3e-5y": (3e-5, 1e6, 1.0, 0.0),  # sd/mean 3e-11: still y's spread, not an exact fit
    "x*1e-6": (1.0, 0.0, 1e-6, 0.0),
    "x*1e-4+1e4": (1.0, 0.0, 1e-4, 1e4),
}


def scaled(case, x, y):
    """The design and phenotype in the case's units, a, c, and the phenotype
    without its offset (inside the intercept's span: the same REML, and the
    reference's own rounding stays that of y's spread)."""
    a, b, c, d = SCALES[case]
    if a is None:
        a = 1.5 / np.std(y, ddof=1)
    xs = x.copy()
    xs[:, 1] = c * x[:, 1] + d
    return xs, a * y + b, a, c, a * y


def reference_in_span(kernels, x, y, c):
    """The reference on the covariates before their affine change, which keeps
    their span: the same components; ln det(X'V^-1 X) gains 2 ln|c|."""
    ref, ll = reference(kernels, x, y)
    return ref, ll - np.log(abs(c))


def check(theta, reml, converged, ref, ref_ll, a, y):
    """The fit against the reference; the likelihood to 1e-5, or to y's own
    rounding (n units of spacing(|y|) over its spread) when that is coarser."""
    assert converged
    h2, h2_ref = theta[:-1] / theta.sum(), ref[:-1] / ref.sum()
    np.testing.assert_allclose(h2, h2_ref, atol=1e-3)
    np.testing.assert_allclose(theta / a ** 2, ref / a ** 2, rtol=2e-3, atol=1e-4 * ref.sum() / a ** 2)
    rounding = len(y) * np.spacing(np.abs(y).max()) / np.std(y)
    assert reml == pytest.approx(ref_ll, abs=max(1e-5, rounding))


@pytest.mark.parametrize("case", list(SCALES))
def test_null_fit_in_any_units(panel, case):
    k1, _, x0, y = panel
    x, y, a, c, y_ref = scaled(case, x0, y)
    s, u = np.linalg.eigh(k1)
    ref, ref_ll = reference_in_span([np.diag(s)], u.T @ x0, u.T @ y_ref, c)
    lbd, ml, reml, vg, ve, n_iter, converged = qorvel.ai_reml_null_f64(s, u.T @ x, u.T @ y)
    check(np.array([vg, ve]), reml, converged, ref, ref_ll, a, y)
    assert abs(np.log10(lbd) - np.log10(ref[1] / ref[0])) < 0.02


@pytest.mark.parametrize("case", list(SCALES))
def test_multi_fit_in_any_units(panel, case):
    k1, k2, x0, y = panel
    x, y, a, c, y_ref = scaled(case, x0, y)
    ref, ref_ll = reference_in_span([k1, k2], x0, y_ref, c)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(np.stack([k1, k2]), x, y)
    check(theta, reml, converged, ref, ref_ll, a, y)


@pytest.mark.parametrize("design", ["line", "near_collinear"])
def test_exact_fit_is_refused_at_any_offset(panel, design):
    """Only a phenotype the covariates fit exactly has no model: y = 3 + 2 x1,
    and y = x1 beside x1 + 1e-7 z, whose span holds it; the same phenotype
    with a real residual 1e-6 of its size is fitted."""
    k1, _, x, _ = panel
    rng = np.random.default_rng(4)
    x1 = x[:, 1] + 1e4
    if design == "line":
        x = np.column_stack([x[:, 0], x1])
        y = 3 + 2 * x1
    else:
        x = np.column_stack([x[:, 0], x1, x1 + 1e-7 * rng.normal(size=len(x1))])
        y = x1.copy()
    assert np.linalg.lstsq(x, y, rcond=None)[1].sum() < 1e-20 * (y @ y)  # NumPy: exact
    s, u = np.linalg.eigh(k1)
    with pytest.raises(ValueError, match="^y_rot is fitted exactly by the covariates"):
        qorvel.ai_reml_null_f64(s, u.T @ x, u.T @ y)
    with pytest.raises(ValueError, match="^y is fitted exactly by the covariates"):
        qorvel.ai_reml_multi_f64(k1[None], x, y)
    noisy = y + 1e-6 * np.abs(y).mean() * rng.normal(size=len(y))
    assert qorvel.ai_reml_null_f64(s, u.T @ x, u.T @ noisy)[6]
    assert qorvel.ai_reml_multi_f64(k1[None], x, noisy)[4]


# Kernel multipliers: a relationship matrix not divided by its marker count
# (3e5, 1e6), small units, and the ends of the double range.
KERNEL_SCALES = [2.0 ** -300, 1e-6, 2.0 ** -3, 3e5, 1e6, 2.0 ** 300]


@pytest.mark.parametrize("c", KERNEL_SCALES)
def test_fits_with_a_kernel_in_other_units(panel, c):
    """K c gives the components of K over c (V is the same) and the same
    REML optimum, in the one-kernel fit and beside another kernel."""
    k1, k2, x, y = panel
    ref, ref_ll = reference([k1, k2], x, y)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64(np.stack([k1 * c, k2]), x, y)
    check(theta * [c, 1.0, 1.0], reml, converged, ref, ref_ll, 1.0, y)

    s, u = np.linalg.eigh(k1)
    ref1, ref1_ll = reference([np.diag(s)], u.T @ x, u.T @ y)
    lbd, ml, reml, vg, ve, n_iter, converged = qorvel.ai_reml_null_f64(s * c, u.T @ x, u.T @ y)
    check(np.array([vg * c, ve]), reml, converged, ref1, ref1_ll, 1.0, y)
    assert lbd / c == pytest.approx(ref1[1] / ref1[0], rel=2e-3)
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64((k1 * c)[None], x, y)
    check(theta * [c, 1.0], reml, converged, ref1, ref1_ll, 1.0, y)


@pytest.mark.parametrize("c", [2.0 ** -300, 3e5, 2.0 ** 300])
def test_kernel_at_the_floor_in_other_units(panel, c):
    """A kernel that explains nothing stays at the floor whatever its units:
    h2 0 and the residual variance of least squares, converged."""
    k1, k2, x, y0 = panel
    y = np.random.default_rng(0).normal(size=len(y0))  # pure noise: k1's component at the bound
    assert reference([k1], x, y)[0][0] == 0.0
    theta, ml, reml, n_iter, converged = qorvel.ai_reml_multi_f64((k1 * c)[None], x, y)
    assert converged
    assert theta[0] * c < 1e-9 * theta[1]
    r = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
    assert theta[1] == pytest.approx(r @ r / (len(y) - 2), rel=1e-6)


def test_kernel_units_out_of_range_are_refused(panel):
    """Components that a kernel's units together with y's put outside the
    double range are refused, naming the kernel."""
    k1, k2, x, y = panel
    with pytest.raises(ValueError, match=r"^k_stack\[1\]: at its scale \(about 1e-250\) the variance "
                                         r"components lie outside the double range; rescale k_stack\[1\]$"):
        qorvel.ai_reml_multi_f64(np.stack([k1, k2 * 1e-250]), x, y * 1e100)
    s, u = np.linalg.eigh(k1)
    with pytest.raises(ValueError, match=r"^s: at its scale \(about 1e-250\) the variance components"):
        qorvel.ai_reml_null_f64(s * 1e-250, u.T @ x, u.T @ y * 1e100)
