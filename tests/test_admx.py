"""Admixture model kernels and the randomized-SVD products on in-memory codes,
against NumPy written from the model's formulas."""
import itertools
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import qorvel

# Constants of the two precisions: h bounds, smallest P denominator.
F64 = dict(lo=1e-12, hi=1 - 1e-12, den=1e-14)
F32 = dict(lo=np.float32(1e-6), hi=np.float32(0.999999), den=1e-8)


def sim(m=60, n=40, k=3, miss=0.05, seed=0):
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 3, (m, n)).astype(np.uint8)
    g[rng.random((m, n)) < miss] = 3
    p = rng.uniform(0.05, 0.95, (m, k))
    q = rng.dirichlet(np.ones(k), n)
    return g, p, q


def em_ref(g, p, q, c):
    """EM targets in float64 from the model's formulas."""
    obs = g != 3
    gv = g.astype(np.float64)
    h = np.clip(p @ q.T, c["lo"], c["hi"])
    with np.errstate(divide="ignore", invalid="ignore"):
        u = np.where(obs, gv / h, 0.0)
        w = np.where(obs, (2 - gv) / (1 - h), 0.0)
    a, b = u @ q, w @ q
    den = (a - b) * p + b
    with np.errstate(divide="ignore", invalid="ignore"):
        p_em = np.where(np.abs(den) < c["den"], p, p * a / den)
    p_em = np.clip(p_em, 1e-5, 0.99999)
    cnt = 2.0 * obs.sum(axis=0)
    t = (u - w).T @ p + w.sum(axis=0)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        q_em = np.where(cnt[:, None] > 0, q * t / np.where(cnt > 0, cnt, 1)[:, None], q)
    q_em = np.clip(q_em, 1e-5, 0.99999)
    s = q_em.sum(axis=1, keepdims=True)
    bad = ~(np.isfinite(s) & (s > 0))
    q_em = np.where(bad, 1.0 / q.shape[1], q_em / np.where(bad, 1, s))
    return p_em, q_em


def loglik_ref(g, p, q, c):
    obs = g != 3
    gv = g.astype(np.float64)
    h = np.clip(p @ q.T, c["lo"], c["hi"]).astype(np.float64)
    return float(np.sum(np.where(obs, np.log(1 - h) * (2 - gv) + np.log(h) * gv, 0.0)))


def adam_ref(x0, x1, m, v, alpha, b1, b2, eps, t, simplex):
    d = x1 - x0
    b1t, b2t = b1 ** t, b2 ** t
    c1 = 1.0 if abs(1 - b1t) < 1e-14 else 1 / (1 - b1t)
    c2 = 1.0 if abs(1 - b2t) < 1e-14 else 1 / (1 - b2t)
    mn = (1 - b1) * d + b1 * m
    vn = ((1 - b2) * d) * d + b2 * v
    xn = np.clip(c1 * mn * alpha / (np.sqrt(c2 * vn) + eps) + x0, 1e-5, 0.99999)
    if simplex:
        s = xn.sum(axis=1, keepdims=True)
        bad = ~(np.isfinite(s) & (s > 0))
        xn = np.where(bad, 1.0 / x0.shape[1], xn / np.where(bad, 1, s))
    return xn, mn, vn


def centred(g, f):
    return np.where(g != 3, g.astype(np.float64) - 2 * f.astype(np.float64)[:, None], 0.0)


# --------------------------------------------------------------------------
# EM step


def edge_data():
    g, p, q = sim(m=12, n=9, k=3, seed=3)
    g[:, 2] = 3           # a sample with every marker missing
    g[5, :] = 3           # a marker with every sample missing
    g[7, 1] = 6           # a code above 3 is used as a dosage
    return g, p, q


@pytest.mark.parametrize("data", [sim(), edge_data(), sim(k=1, seed=2)], ids=["plain", "edges", "k1"])
def test_em_step_float64_forms(data):
    g, p, q = data
    p_ref, q_ref = em_ref(g, p, q, F64)
    p_em, q_em = qorvel.admx_em_step(g, p, q)
    np.testing.assert_allclose(p_em, p_ref, rtol=1e-10, atol=0)
    np.testing.assert_allclose(q_em, q_ref, rtol=1e-10, atol=0)
    pi, qi = np.empty_like(p), np.empty_like(q)
    assert qorvel.admx_em_step_inplace(g, p, q, pi, qi) is None
    np.testing.assert_allclose(pi, p_em, rtol=1e-12)
    np.testing.assert_allclose(qi, q_em, rtol=1e-12)
    # G may be any view: a transposed copy read back through its strides.
    p_t, q_t = qorvel.admx_em_step(np.ascontiguousarray(g.T).T, p, q)
    np.testing.assert_array_equal(p_t, p_em)


def test_em_step_edge_rows():
    g, p, q = edge_data()
    p_em, q_em = qorvel.admx_em_step(g, p, q)
    qc = np.clip(q[2], 1e-5, 0.99999)
    np.testing.assert_allclose(q_em[2], qc / qc.sum(), rtol=1e-14)
    np.testing.assert_allclose(p_em[5], np.clip(p[5], 1e-5, 0.99999), rtol=1e-14)
    _, q1 = qorvel.admx_em_step(*sim(k=1))
    assert np.all(q1 == 1.0)


def test_em_step_empty_dimensions():
    _, p, q = sim(m=5, n=4)
    p_em, q_em = qorvel.admx_em_step(np.zeros((0, 4), np.uint8), p[:0], q)
    assert p_em.shape == (0, 3)
    qc = np.clip(q, 1e-5, 0.99999)
    np.testing.assert_allclose(q_em, qc / qc.sum(axis=1, keepdims=True), rtol=1e-14)
    p_em, q_em = qorvel.admx_em_step(np.zeros((5, 0), np.uint8), p, q[:0])
    np.testing.assert_array_equal(p_em, np.clip(p, 1e-5, 0.99999))
    assert q_em.shape == (0, 3)
    # The float32 form leaves the outputs as they were.
    pe = np.full((5, 3), 7, np.float32)
    qe = np.full((0, 3), 7, np.float32)
    qorvel.admx_em_step_inplace_f32(np.zeros((5, 0), np.uint8), p.astype(np.float32), q[:0].astype(np.float32), pe, qe)
    assert np.all(pe == 7)


@pytest.mark.parametrize("tile", [None, 0, 1, 7, 39, 40, 1000])
def test_em_step_float32_every_tile(tile):
    g, p, q = sim(m=80, n=40, k=4, seed=5)
    p32, q32 = p.astype(np.float32), q.astype(np.float32)
    p_ref, q_ref = em_ref(g, p32.astype(np.float64), q32.astype(np.float64), F32)
    pe, qe = np.empty_like(p32), np.empty_like(q32)
    qorvel.admx_em_step_inplace_f32(g, p32, q32, pe, qe, tile_cols=tile)
    np.testing.assert_allclose(pe, p_ref, rtol=2e-4)
    np.testing.assert_allclose(qe, q_ref, rtol=2e-4)


@pytest.mark.parametrize("n, k, layout", [
    (43, 5, "rows"),       # eight-sample blocks and a tail
    (7, 2, "rows"),        # tail only
    (43, 17, "rows"),      # more components than the blocked form takes
    (43, 5, "columns"),    # codes stored column by column
])
def test_em_step_float32_fused_shapes(n, k, layout):
    g, p, q = sim(m=50, n=n, k=k, miss=0.2, seed=n + k)
    g[:, 2] = 3   # a sample without any call keeps its Q row
    if layout == "columns":
        g = np.asfortranarray(g)
    p32, q32 = p.astype(np.float32), q.astype(np.float32)
    p_ref, q_ref = em_ref(g, p32.astype(np.float64), q32.astype(np.float64), F32)
    pe, qe = np.empty_like(p32), np.empty_like(q32)
    qorvel.admx_em_step_inplace_f32(g, p32, q32, pe, qe)
    np.testing.assert_allclose(pe, p_ref, rtol=2e-4)
    np.testing.assert_allclose(qe, q_ref, rtol=2e-4)


def test_em_step_checks_in_order():
    g, p, q = sim(m=6, n=5, k=2)
    pe, qe = np.empty((6, 2)), np.empty((5, 2))
    cases = [
        ((g, p[:5], q), "shape mismatch: G=(6,5), P=(5,2), Q=(5,2)"),
        ((g, p, q, np.empty((6, 3)), qe), "output shape mismatch: p_em=[6, 3], q_em=[5, 2], expected (6,2) and (5,2)"),
        ((g, np.asfortranarray(p), q, pe, qe), "P not contiguous"),
        ((g, p, np.asfortranarray(q), pe, qe), "Q not contiguous"),
        ((g, p, q, np.empty((2, 6)).T, qe), "p_em is not contiguous"),
        ((g, p, q, pe, np.empty((10, 2))[::2]), "q_em is not contiguous"),
        ((g, p[:, :0], q[:, :0], pe[:, :0], qe[:, :0]), "K must be at least 1"),
    ]
    for args, msg in cases:
        fn = qorvel.admx_em_step if len(args) == 3 else qorvel.admx_em_step_inplace
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            fn(*args)


# --------------------------------------------------------------------------
# Adam updates


def adam_case(rows=7, k=3, seed=1):
    rng = np.random.default_rng(seed)
    x0 = rng.dirichlet(np.ones(k), rows)
    x1 = rng.dirichlet(np.ones(k), rows)
    m = rng.normal(0, 0.01, (rows, k))
    v = rng.uniform(0, 0.01, (rows, k))
    return x0, x1, m, v


@pytest.mark.parametrize("t,b1", [(3, 0.8), (0, 0.8), (1, 1.0), (2**31 + 5, 0.9), (2**32 + 1, 0.9)])
@pytest.mark.parametrize("which", ["p", "q"])
def test_adam_update_forms(which, t, b1):
    x0, x1, m, v = adam_case()
    simplex = which == "q"
    ref = adam_ref(x0, x1, m, v, 0.01, b1, 0.88, 1e-8, t, simplex)
    new = getattr(qorvel, f"admx_adam_update_{which}")(x0, x1, m, v, 0.01, b1, 0.88, 1e-8, t)
    for got, want in zip(new, ref):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300)
    a, mm, vv = x0.copy(), m.copy(), v.copy()
    getattr(qorvel, f"admx_adam_update_{which}_inplace")(a, x1, mm, vv, 0.01, b1, 0.88, 1e-8, t)
    for got, want in zip((a, mm, vv), new):
        np.testing.assert_array_equal(got, want)
    a32, m32, v32 = (z.astype(np.float32) for z in (x0, m, v))
    getattr(qorvel, f"admx_adam_update_{which}_inplace_f32")(a32, x1.astype(np.float32), m32, v32, 0.01, b1, 0.88,
                                                             1e-8, t)
    np.testing.assert_allclose(a32, ref[0], rtol=1e-4)


def test_adam_edges():
    x0, x1, m, v = adam_case(k=1)
    q_new, _, _ = qorvel.admx_adam_update_q(x0, x1, m, v, 0.01, 0.8, 0.88, 1e-8, 4)
    assert np.all(q_new == 1.0)
    # A NaN target row becomes uniform; its moments keep the NaN.
    x0, x1, m, v = adam_case()
    x1[2, 1] = np.nan
    q_new, m_new, _ = qorvel.admx_adam_update_q(x0, x1, m, v, 0.01, 0.8, 0.88, 1e-8, 4)
    np.testing.assert_array_equal(q_new[2], np.full(3, 1 / 3))
    assert np.isnan(m_new[2, 1])
    # No step: the values come back clamped.
    z = np.array([[0.0, 1.0]])
    p_new, _, _ = qorvel.admx_adam_update_p(z, z, np.zeros_like(z), np.zeros_like(z), 0.01, 0.8, 0.88, 1e-8, 1)
    np.testing.assert_array_equal(p_new, [[1e-5, 0.99999]])
    empty = np.zeros((0, 3))
    assert qorvel.admx_adam_update_p(empty, empty, empty, empty, 0.1, 0.8, 0.8, 1e-8, 1)[0].shape == (0, 3)


def test_adam_checks():
    x0, x1, m, v = adam_case()
    a, mm, vv = x0.copy(), m.copy(), v.copy()
    f = np.asfortranarray
    cases = [
        (qorvel.admx_adam_update_p, (x0, x1[:3], m, v), "shape mismatch in admx_adam_update_p (p0/p1/m_p/v_p)"),
        (qorvel.admx_adam_update_q, (x0, x1, f(m), v), "m_q not contiguous"),
        (qorvel.admx_adam_update_p_inplace, (a, f(x1), mm, vv), "p1 not contiguous"),
        (qorvel.admx_adam_update_p_inplace, (a, x1, mm[:3], vv),
         "shape mismatch in admx_adam_update_p_inplace: p0=[7, 3], m_p=[3, 3], v_p=[7, 3]"),
        (qorvel.admx_adam_update_q_inplace, (a, x1[:2], mm, vv), "shape mismatch: q1=[2, 3], expected [7,3]"),
        # Written row-major through the flat buffer, a Fortran array would be transposed.
        (qorvel.admx_adam_update_q_inplace, (f(a), x1, mm, vv), "q0 is not contiguous"),
        (qorvel.admx_adam_update_p_inplace, (a, x1, mm, np.empty((3, 7)).T), "v_p is not contiguous"),
        (qorvel.admx_adam_update_p, (x0[:, :0],) * 4, "no columns"),
    ]
    for fn, args, msg in cases:
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            fn(*args, 0.01, 0.8, 0.88, 1e-8, 1)
    with pytest.raises(OverflowError):
        qorvel.admx_adam_update_p(x0, x1, m, v, 0.01, 0.8, 0.88, 1e-8, -1)


# --------------------------------------------------------------------------
# Likelihood, distances, projections, frequencies


def test_loglikelihood_both_precisions():
    g, p, q = edge_data()
    assert qorvel.admx_loglikelihood(g, p, q) == pytest.approx(loglik_ref(g, p, q, F64), rel=1e-12)
    p32, q32 = p.astype(np.float32), q.astype(np.float32)
    want32 = loglik_ref(g, p32, q32, F32)
    assert qorvel.admx_loglikelihood_f32(g, np.asfortranarray(p32), q32) == pytest.approx(want32, rel=1e-5)
    # P = 0: every pair at the lower bound of h.
    g2 = np.full((2, 3), 2, np.uint8)
    assert qorvel.admx_loglikelihood(g2, np.zeros((2, 2)), np.full((3, 2), 0.5)) == pytest.approx(6 * 2 * np.log(1e-12))
    assert qorvel.admx_loglikelihood(np.zeros((0, 3), np.uint8), np.zeros((0, 2)), np.ones((3, 2))) == 0.0
    with pytest.raises(RuntimeError, match=r"shape mismatch: G=\(12,9\), P=\(12,3\), Q=\(8,3\)"):
        qorvel.admx_loglikelihood(g, p, q[:8])


def test_distances_projections_frequencies():
    rng = np.random.default_rng(4)
    a, b = rng.dirichlet(np.ones(3), 10), rng.dirichlet(np.ones(3), 10)
    assert qorvel.admx_rmse_f64(a, b) == pytest.approx(np.sqrt(np.mean((a - b) ** 2)), rel=1e-14)
    assert qorvel.admx_rmse_f32(a.astype(np.float32), b.astype(np.float32)) == pytest.approx(
        np.sqrt(np.mean((a - b) ** 2)), rel=1e-6)
    mid = (a + b) / 2
    assert qorvel.admx_kl_divergence(a, b) == pytest.approx(np.sum(a * np.log(a / mid + 1e-10)) / 10, rel=1e-12)
    assert qorvel.admx_kl_divergence(a, a) == pytest.approx(np.log1p(1e-10) * a.sum() / 10, rel=1e-6)
    assert qorvel.admx_rmse_f64(np.zeros((0, 2)), np.zeros((0, 2))) == 0.0
    for fn, name, x in [(qorvel.admx_rmse_f64, "admx_rmse_f64", a), (qorvel.admx_kl_divergence, "admx_kl_divergence", a),
                        (qorvel.admx_rmse_f32, "admx_rmse_f32", a.astype(np.float32))]:
        with pytest.raises(RuntimeError, match=f"shape mismatch in {name}"):
            fn(x[:6].reshape(2, 9), x[:6].reshape(3, 6))
    p = np.array([[np.nan, np.inf, -np.inf, 0.5]], np.float32)
    out = qorvel.admx_map_p_f32(p)
    assert np.isnan(out[0, 0]) and out[0, 1] == np.float32(0.99999) and out[0, 2] == np.float32(1e-5)
    q = np.array([[0, 0, 0], [2, 0, 0]], np.float32)
    out = qorvel.admx_map_q_f32(np.asfortranarray(q))
    np.testing.assert_allclose(out[0], [1 / 3] * 3, rtol=1e-6)
    lo, hi = np.float32(1e-5), np.float32(0.99999)
    np.testing.assert_allclose(out[1], np.array([hi, lo, lo]) / (hi + 2 * lo), rtol=1e-6)
    g, _, _ = edge_data()
    obs = g != 3
    want = np.where(obs.sum(1) > 0, np.where(obs, g, 0).sum(1) / np.maximum(2 * obs.sum(1), 1), 0)
    np.testing.assert_allclose(qorvel.admx_allele_frequency(g[:, ::-1]), want, rtol=1e-6)


def test_set_threads_in_own_process():
    code = (
        "import qorvel\n"
        "try:\n    qorvel.admx_set_threads(0)\nexcept RuntimeError as e:\n    print(e)\n"
        "print(qorvel.admx_set_threads(3), qorvel.admx_set_threads(5))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["admx_set_threads expects a positive thread count", "None None"]


def test_set_threads_resizes_a_pool_that_exists(tmp_path):
    # Loading a set makes the process-wide pool (four threads here); one thread
    # asked for afterwards must give bit-identical fits, as it does when asked
    # for first.
    code = f"""
import sys, numpy as np, qorvel
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from fixtures import write_plink
from test_admx import simulate_admixed
g, _, _ = simulate_admixed(m=4000, n=300, seed=3)
write_plink({str(tmp_path / "s")!r}, codes=np.where(g == 3, 1, np.array([0, 2, 3])[np.minimum(g, 2)]))
qorvel.prepare_bed_2bit_packed({str(tmp_path / "s")!r})
qorvel.admx_set_threads(1)
rng = np.random.default_rng(5)
p0 = rng.uniform(0.2, 0.8, (g.shape[0], 3)).astype(np.float32)
q0 = rng.dirichlet(np.ones(3), g.shape[1]).astype(np.float32)
runs = [qorvel.admx_adam_optimize_f32(g, p0, q0) for _ in range(4)]
print(all(r[3] == runs[0][3] and np.array_equal(r[1], runs[0][1]) and r[2] == runs[0][2] for r in runs))
"""
    env = dict(os.environ, WORKPOOL_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]


# --------------------------------------------------------------------------
# Optimiser


def simulate_admixed(m=1500, n=150, k=3, seed=11):
    rng = np.random.default_rng(seed)
    anc = rng.uniform(0.1, 0.9, m)
    p = np.clip(rng.beta(anc[:, None] * 4, (1 - anc[:, None]) * 4, (m, k)), 0.01, 0.99)
    q = rng.dirichlet(np.full(k, 0.3), n)
    h = p @ q.T
    g = rng.binomial(2, h).astype(np.uint8)
    g[rng.random((m, n)) < 0.01] = 3
    return g, p, q


def test_optimizer_fits_simulated_admixture():
    g, _, q_true = simulate_admixed()
    rng = np.random.default_rng(5)
    m, n, k = g.shape[0], g.shape[1], 3
    p0 = rng.uniform(0.2, 0.8, (m, k))
    q0 = rng.dirichlet(np.ones(k), n)
    p, q = p0.copy(), q0.copy()
    for _ in range(200):
        p, q = em_ref(g, p, q, F64)
    ll_em = loglik_ref(g, p, q, F64)
    p_fit, q_fit, ll, iters = qorvel.admx_adam_optimize_f32(g, p0.astype(np.float32), q0.astype(np.float32))
    assert 0 < iters <= 1500
    assert ll >= ll_em - 1e-6 * abs(ll_em)
    assert ll == pytest.approx(qorvel.admx_loglikelihood_f32(g, p_fit, q_fit), rel=1e-9)
    best = min(np.sqrt(np.mean((q_fit[:, list(perm)] - q_true) ** 2)) for perm in itertools.permutations(range(k)))
    assert best <= 0.05


def test_optimizer_iteration_rules():
    g, p, q = sim(m=40, n=20, k=2, seed=8)
    p32, q32 = p.astype(np.float32), q.astype(np.float32)
    p_out, q_out, ll, it = qorvel.admx_adam_optimize_f32(g, p32, q32, max_iter=0)
    np.testing.assert_array_equal(p_out, p32)
    assert it == 0 and ll == pytest.approx(loglik_ref(g, p32, q32, F32), rel=1e-6)
    # Below the first check: the matrices after max_iter iterations.
    _, _, _, it = qorvel.admx_adam_optimize_f32(g, p32, q32, max_iter=3)
    assert it == 3
    # One check at 5; iterations 6 and 7 run but the result is the check's.
    p5, q5, ll5, it5 = qorvel.admx_adam_optimize_f32(g, p32, q32, max_iter=5)
    p7, q7, ll7, it7 = qorvel.admx_adam_optimize_f32(g, p32, q32, max_iter=7)
    assert (it5, it7) == (5, 7)
    # Sums over the pool's split may differ in their last bits between runs.
    np.testing.assert_allclose(p7, p5, rtol=1e-5)
    assert ll7 == pytest.approx(ll5, rel=1e-7)
    for args, msg in [((g, p32[:3], q32), r"shape mismatch: G=\(40,20\), P0=\(3,2\), Q0=\(20,2\)"),
                      ((g[:, :0], p32, q32[:0]), "invalid empty input matrix for ADAM optimization"),
                      ((g, np.asfortranarray(p32), q32), "P0 not contiguous")]:
        with pytest.raises(RuntimeError, match=msg):
            qorvel.admx_adam_optimize_f32(*args)


# --------------------------------------------------------------------------
# Randomized-SVD products


def test_products_against_numpy():
    g, _, _ = edge_data()
    m, n = g.shape
    rng = np.random.default_rng(9)
    f = qorvel.admx_allele_frequency(g)
    a = centred(g, f)
    om_n = rng.normal(size=(n, 4)).astype(np.float32)
    om_m = rng.normal(size=(m, 4)).astype(np.float32)
    np.testing.assert_allclose(qorvel.admx_multiply_a_omega(g, om_n, f), a @ om_n, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(qorvel.admx_multiply_at_omega(g, np.asfortranarray(om_m), f), a.T @ om_m,
                               rtol=1e-5, atol=1e-5)
    out = np.empty((4, m), np.float32)  # any shape with M x k elements, filled row-major
    qorvel.admx_multiply_a_omega_inplace(g, om_n, f, out)
    np.testing.assert_allclose(out.reshape(m, 4), a @ om_n, rtol=1e-5, atol=1e-5)
    for tile in (None, 0, 1, 4, n, 10 * n):
        out = np.full((n, 4), np.nan, np.float32)
        qorvel.admx_multiply_at_omega_inplace(g, om_m, f, out, tile_cols=tile)
        np.testing.assert_allclose(out, a.T @ om_m, rtol=1e-5, atol=1e-5)
        y, small = np.empty((n, 4), np.float32), np.empty((m, 4), np.float32)
        qorvel.admx_rsvd_power_step_inplace(g, om_n, f, y, small, tile_cols=tile)
        np.testing.assert_allclose(small, a @ om_n, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(y, a.T @ (a @ om_n), rtol=1e-4, atol=1e-3)


def test_products_empty_dimensions():
    g = np.zeros((3, 0), np.uint8)
    f = np.zeros(3, np.float32)
    out = np.full((0, 2), 1, np.float32)
    qorvel.admx_multiply_at_omega_inplace(g, np.ones((3, 2), np.float32), f, out)
    y, small = np.empty((0, 2), np.float32), np.full((3, 2), 9, np.float32)
    qorvel.admx_rsvd_power_step_inplace(g, np.ones((0, 2), np.float32), f, y, small)
    np.testing.assert_array_equal(small, 0)
    g = np.ones((3, 4), np.uint8)
    assert qorvel.admx_multiply_a_omega(g, np.ones((4, 0), np.float32), f).shape == (3, 0)
    assert qorvel.admx_multiply_at_omega(g, np.ones((3, 0), np.float32), f).shape == (4, 0)


def test_product_checks_in_order():
    g = np.ones((3, 4), np.uint8)
    f = np.zeros(3, np.float32)
    om_n, om_m = np.ones((4, 2), np.float32), np.ones((3, 2), np.float32)
    strided = np.zeros(6, np.float32)[::2]
    cases = [
        (qorvel.admx_multiply_a_omega, (g, om_m, f), r"shape mismatch: G is \(3,4\), omega is \(3,2\), expected omega rows == G cols"),
        (qorvel.admx_multiply_at_omega, (g, om_m, f[:2]), "shape mismatch: f length=2 expected 3"),
        (qorvel.admx_multiply_a_omega_inplace, (g, om_n, f, np.empty((6, 6), np.float32)[::2, ::3]), "output not contiguous"),
        (qorvel.admx_multiply_a_omega_inplace, (g, np.asfortranarray(om_n), f, np.empty((3, 2), np.float32)), "omega not contiguous"),
        (qorvel.admx_multiply_a_omega_inplace, (g, om_n, strided, np.empty((3, 2), np.float32)), "f not contiguous"),
        (qorvel.admx_multiply_a_omega_inplace, (g, om_n, f, np.empty((3, 3), np.float32)), "shape mismatch: out length=9 expected 6"),
        (qorvel.admx_multiply_at_omega_inplace, (g, om_n, f, np.empty((4, 2), np.float32)), "shape mismatch: G rows=3, omega rows=4"),
        (qorvel.admx_rsvd_power_step_inplace, (g, om_n, f, np.empty((4, 2), np.float32), np.empty((6, 6), np.float32)[::2, ::3]), "g_small_out not contiguous"),
    ]
    for fn, args, msg in cases:
        with pytest.raises(RuntimeError, match=msg):
            fn(*args)
    # y_out is checked after g_small_out has been written.
    small = np.zeros((3, 2), np.float32)
    with pytest.raises(RuntimeError, match="shape mismatch: out length=6 expected 8"):
        qorvel.admx_rsvd_power_step_inplace(g, om_n, f, np.empty((3, 2), np.float32), small)
    np.testing.assert_array_equal(small, np.full((3, 2), 4, np.float32))
