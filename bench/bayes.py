"""Bayesian marker regressions against a NumPy Gibbs chain of the same model
on the same standardised matrix (per-marker dot product and residual
update), one thread each: seconds per iteration and their ratios.

  - bayesa, bayescpi: the dense matrix (float64, markers x samples);
  - bayesa_packed: the packed record with per-row mean and inverse sd
    (decoded once up front, then the dense chain);
  - NumPy BayesA and BayesCpi chains on the same matrix.

The set is made once by `plink2 --dummy` under bench/data/ (git-ignored).

With --baseline DIR, two builds of the module side by side instead (for
example the build before a change to the chains and the one after): each
chain timed in a child process per build, the builds alternating run by run,
on the same data (saved once under bench/data/): bayesa, bayesb, bayescpi
(dense, an intercept and two covariates), bayesa_packed and bayescpi_packed
pre-decoded, and bayesb_packed and bayescpi_packed on the row-block road
(QV_BAYES_PACKED_PREDECODE=off); medians and the ratio build / baseline.
BayesB and BayesCpi take counts=1e9, which holds pi at prob_in: the number
of markers in the model, which sets their cost, then does not wander with
the chain's path (two chains of the same posterior differ by 20% there at a
few dozen iterations).

usage: OPENBLAS_NUM_THREADS=1 python bench/bayes.py [--samples 2000]
       [--markers 20000] [--iters 200] [--numpy-iters 20] [--repeats 3]
       [--baseline DIR [--build build/rel]]
"""
import argparse
import json
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qorvel  # noqa: E402
from common import DATA, dummy_set, median_time, print_ab_table  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from fixtures import unpack_codes  # noqa: E402


def standardized_set(n, m):
    packed, _, _, _, n_samples = qorvel.load_bed_2bit_packed(dummy_set(n, m))
    codes = unpack_codes(packed, n_samples)
    dosage = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    mean = np.nanmean(dosage, axis=1).astype(np.float32)
    sd = np.nanstd(dosage, axis=1)
    inv_sd = np.where(sd > 0, 1.0 / np.where(sd > 0, sd, 1.0), 0.0).astype(np.float32)
    table = np.stack([(np.float32(0) - mean) * inv_sd, np.zeros_like(mean), (np.float32(1) - mean) * inv_sd,
                      (np.float32(2) - mean) * inv_sd], axis=1)
    dense = np.take_along_axis(table, codes.astype(np.int64), axis=1).astype(np.float64)
    flip = np.zeros(len(packed), dtype=bool)
    maf = np.minimum(mean / 2, 1 - mean / 2).astype(np.float32)
    return packed, n_samples, flip, maf, mean, inv_sd, dense


def numpy_chain(method, y, m, n_iter, rng, r2=0.5, df0_b=5.0, shape0=1.1, prob_in=0.5, counts=10.0, df0_e=5.0):
    """The same Gibbs chain in NumPy: intercept, markers one by one, variances,
    pi, residual variance."""
    p, n = m.shape
    var_y = y.var(ddof=1)
    sumsq = np.einsum("ij,ij->i", m, m)
    msx = sumsq.sum() / n - (m.mean(axis=1) ** 2).sum()
    s0_b = r2 * var_y / msx * (df0_b + 2) / (prob_in if method == "cpi" else 1)
    rate0 = (shape0 - 1) / s0_b
    var_e = (1 - r2) * var_y
    s0_e = (df0_e + 2) * var_e
    beta = np.zeros(p)
    var_b = np.full(p, s0_b / (df0_b + 2))
    v, s, pi, mu = s0_b, s0_b, prob_in, 0.0
    inc = np.zeros(p, dtype=bool)
    e = y.copy()
    for _ in range(n_iter):
        inv = 1 / var_e
        r = e.sum() + mu * n
        new = rng.normal(r / n, np.sqrt(var_e / n))
        e += mu - new
        mu = new
        if method == "a":
            for j in range(p):
                row = m[j]
                c = sumsq[j] * inv + 1 / var_b[j]
                new = (row @ e * inv + sumsq[j] * beta[j] * inv) / c + rng.standard_normal() * np.sqrt(1 / c)
                d = beta[j] - new
                if d != 0:
                    e += d * row
                beta[j] = new
            var_b = (beta ** 2 + s) / rng.chisquare(df0_b + 1, p)
            s = rng.gamma(shape0 + 0.5 * df0_b * p, 1 / (rate0 + 0.5 * (1 / var_b).sum()))
        else:
            logit = np.log(pi / (1 - pi))
            for j in range(p):
                row = m[j]
                if inc[j]:
                    e += beta[j] * row
                t = row @ e * inv
                c = sumsq[j] * inv + 1 / v
                logodds = t * 0.5 * t / c - 0.5 * np.log(v * c) + logit
                inc[j] = rng.random() < 1 / (1 + np.exp(-logodds))
                if inc[j]:
                    beta[j] = t / c + rng.standard_normal() * np.sqrt(1 / c)
                    e -= beta[j] * row
                else:
                    beta[j] = 0.0
            k = inc.sum()
            v = ((beta[inc] ** 2).sum() + s0_b) / rng.chisquare(df0_b + k)
            pi = rng.beta(counts * prob_in + k + 1, p - k + counts * (1 - prob_in) + 1)
        var_e = (e @ e + s0_e) / rng.chisquare(df0_e + n)
    return beta


AB_CHILD = r"""
import json, os, sys, time
import numpy as np
import qorvel
d = np.load(sys.argv[1])
it = int(sys.argv[2])
y, dense, packed, x = d["y"], d["dense"], d["packed"], d["x"]
n_samples = int(d["n_samples"])
rows = (d["flip"], d["maf"], d["mean"], d["inv_sd"], np.arange(n_samples, dtype=np.int64))
kw = dict(n_iter=it, burnin=it // 2, seed=1)
kwi = dict(kw, counts=1e9)
if os.environ.get("QV_BAYES_PACKED_PREDECODE") == "off":
    work = dict(b_rowblock=lambda: qorvel.bayesb_packed(y, packed, n_samples, *rows, x=x, **kwi),
                cpi_rowblock=lambda: qorvel.bayescpi_packed(y, packed, n_samples, *rows, x=x, **kwi))
else:
    work = dict(a=lambda: qorvel.bayesa(y, dense, x=x, **kw), b=lambda: qorvel.bayesb(y, dense, x=x, **kwi),
                cpi=lambda: qorvel.bayescpi(y, dense, x=x, **kwi),
                a_packed=lambda: qorvel.bayesa_packed(y, packed, n_samples, *rows, **kw),
                cpi_packed=lambda: qorvel.bayescpi_packed(y, packed, n_samples, *rows, **kwi))
res = {}
for name, fn in work.items():
    t0 = time.perf_counter()
    fn()
    res[name] = time.perf_counter() - t0
print(json.dumps(res))
"""


def ab(a):
    """Two builds side by side (module docstring)."""
    packed, n_samples, flip, maf, mean, inv_sd, dense = standardized_set(a.samples, a.markers)
    rng = np.random.default_rng(1)
    causal = rng.choice(len(dense), 200, replace=False)
    g = rng.standard_normal(200) @ dense[causal]
    x = np.column_stack([np.ones(n_samples), rng.standard_normal((n_samples, 2))])
    y = 50 + x[:, 1] + g + rng.standard_normal(n_samples) * g.std()
    path = os.path.join(DATA, f"bayes_ab_{a.samples}x{a.markers}.npz")
    np.savez(path, y=y, dense=dense, packed=packed, x=x, n_samples=n_samples, flip=flip, maf=maf, mean=mean,
             inv_sd=inv_sd)
    builds = {"baseline": os.path.abspath(a.baseline), "build": os.path.abspath(a.build)}
    times = {k: [] for k in builds}
    for _ in range(a.repeats):
        for key, mod in builds.items():
            res = {}
            for road in ("on", "off"):
                env = dict(os.environ, PYTHONPATH=mod, QV_BAYES_PACKED_PREDECODE=road)
                r = subprocess.run([sys.executable, "-c", AB_CHILD, path, str(a.iters)], env=env, check=True,
                                   capture_output=True, text=True)
                res.update(json.loads(r.stdout.strip().splitlines()[-1]))
            times[key].append(res)
    print(f"{n_samples} samples x {len(dense)} markers, {a.iters} iterations; median of {a.repeats} alternating "
          f"runs; OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; load {os.getloadavg()[0]:.1f}")
    print_ab_table(times, "chain")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=20000)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--numpy-iters", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--baseline")
    ap.add_argument("--build", default="build/rel")
    a = ap.parse_args()
    if a.baseline:
        return ab(a)
    packed, n_samples, flip, maf, mean, inv_sd, dense = standardized_set(a.samples, a.markers)
    rng = np.random.default_rng(1)
    causal = rng.choice(len(dense), 200, replace=False)
    g = rng.standard_normal(200) @ dense[causal]
    y = g + rng.standard_normal(n_samples) * g.std()
    idx = np.arange(n_samples, dtype=np.int64)
    it, nit = a.iters, a.numpy_iters
    burn = it // 2
    ours = {
        "bayesa": lambda: qorvel.bayesa(y, dense, n_iter=it, burnin=burn, seed=1),
        "bayescpi": lambda: qorvel.bayescpi(y, dense, n_iter=it, burnin=burn, seed=1),
        "bayesa_packed": lambda: qorvel.bayesa_packed(y, packed, n_samples, flip, maf, mean, inv_sd, idx,
                                                      n_iter=it, burnin=burn, threads=0, seed=1),
    }
    peers = {"a": lambda: numpy_chain("a", y, dense, nit, np.random.default_rng(2)),
             "cpi": lambda: numpy_chain("cpi", y, dense, nit, np.random.default_rng(2))}
    print(f"{n_samples} samples x {len(dense)} markers; {it} iterations (NumPy {nit}); "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; load {os.getloadavg()[0]:.1f}")
    per_iter = {k: median_time(f, a.repeats) / it for k, f in ours.items()}
    peer_iter = {k: median_time(f, a.repeats) / nit for k, f in peers.items()}
    for name, peer in (("bayesa", "a"), ("bayescpi", "cpi"), ("bayesa_packed", "a")):
        print(f"{name:15s} {per_iter[name]:.4f} s/iter   NumPy {peer_iter[peer]:.4f} s/iter   "
              f"ratio {per_iter[name] / peer_iter[peer]:.3f}")


if __name__ == "__main__":
    main()
