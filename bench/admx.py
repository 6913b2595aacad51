"""Admixture EM step and optimiser against NumPy.

20000 markers x 1000 samples, K = 4: `admx_em_step_inplace_f32` against a
vectorised NumPy float32 EM step on the same arrays, and
`admx_adam_optimize_f32` against NumPy EM iterations run until they reach the
optimiser's log-likelihood. NumPy's threads follow OPENBLAS_NUM_THREADS;
the module's pool follows WORKPOOL_NUM_THREADS (set both alike).
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import interleaved_medians  # noqa: E402

import qorvel  # noqa: E402


def simulate(m, n, k, seed=1):
    rng = np.random.default_rng(seed)
    anc = rng.uniform(0.1, 0.9, m)
    p = np.clip(rng.beta(anc[:, None] * 4, (1 - anc[:, None]) * 4, (m, k)), 0.01, 0.99)
    q = rng.dirichlet(np.full(k, 0.3), n)
    g = rng.binomial(2, p @ q.T).astype(np.uint8)
    g[rng.random((m, n)) < 0.01] = 3
    return g


def numpy_em_step(g, obs, gv, p, q):
    h = np.clip(p @ q.T, np.float32(1e-6), np.float32(0.999999))
    u = np.where(obs, gv / h, np.float32(0))
    w = np.where(obs, (2 - gv) / (1 - h), np.float32(0))
    a, b = u @ q, w @ q
    den = (a - b) * p + b
    p_em = np.clip(np.where(np.abs(den) < 1e-8, p, p * a / den), 1e-5, 0.99999).astype(np.float32)
    cnt = 2 * obs.sum(axis=0, dtype=np.float32)
    t = (u - w).T @ p + w.sum(axis=0)[:, None]
    q_em = np.clip(q * t / np.maximum(cnt, 1)[:, None], 1e-5, 0.99999)
    q_em /= q_em.sum(axis=1, keepdims=True)
    return p_em, q_em.astype(np.float32)


def numpy_loglik(obs, gv, p, q):
    h = np.clip(p @ q.T, np.float32(1e-6), np.float32(0.999999)).astype(np.float64)
    return float(np.sum(np.where(obs, np.log(1 - h) * (2 - gv) + np.log(h) * gv, 0.0)))


def main():
    m, n, k = 20000, 1000, 4
    g = simulate(m, n, k)
    rng = np.random.default_rng(2)
    p = rng.uniform(0.2, 0.8, (m, k)).astype(np.float32)
    q = rng.dirichlet(np.ones(k), n).astype(np.float32)
    obs = g != 3
    gv = g.astype(np.float32)
    pe, qe = np.empty_like(p), np.empty_like(q)
    ours, theirs = interleaved_medians(
        [lambda: qorvel.admx_em_step_inplace_f32(g, p, q, pe, qe), lambda: numpy_em_step(g, obs, gv, p, q)], 7)
    print(f"EM step {m}x{n} K={k}: ours {ours:.4f} s, NumPy {theirs:.4f} s, ratio {ours / theirs:.3f}")

    t0 = time.perf_counter()
    _, _, ll, iters = qorvel.admx_adam_optimize_f32(g, p, q)
    t_opt = time.perf_counter() - t0
    t0 = time.perf_counter()
    pp, qq = p.copy(), q.copy()
    em_iters, ll_em, cap = 0, -np.inf, 400
    while em_iters < cap and ll_em < ll:
        pp, qq = numpy_em_step(g, obs, gv, pp, qq)
        em_iters += 1
        if em_iters % 5 == 0:
            ll_em = numpy_loglik(obs, gv, pp, qq)
    t_em = time.perf_counter() - t0
    reached = "reached it" if ll_em >= ll else f"had not reached it (loglik {ll_em:.1f})"
    print(f"optimiser: {iters} iterations, loglik {ll:.1f}, {t_opt:.2f} s; NumPy EM {reached} after "
          f"{em_iters} iterations, {t_em:.2f} s; ratio {t_opt / t_em:.3f}"
          + ("" if ll_em >= ll else " (an upper bound)"))

if __name__ == "__main__":
    main()
