"""GBLUP with REML from a PLINK set against a NumPy/SciPy GBLUP given the
already-decoded float64 dosages.

A PLINK set made by `plink2 --dummy` (2500 samples x 50000 markers by
default, written once under bench/data/); the first 2000 samples train, the
last 500 are predicted. gblup_reml_packed_bed runs with its defaults from the
prefix. The reference is handed the float64 dosages decoded beforehand (not
timed) and times the centring by the training means, G = ZZ'/d with
d = sum 2p(1-p), scipy.linalg.eigh, the bounded REML search of log10 lambda
and the test predictions. Both sides use the same number of threads
(OPENBLAS_NUM_THREADS is set before NumPy loads).

Prints the medians of --reps alternating runs, the ratio ours / reference and
the differences of h2 and of the test predictions.
Usage: python bench/gblup.py [--samples 2500] [--markers 50000] [--train 2000] [--threads 8]
"""
import argparse
import math
import os

parser = argparse.ArgumentParser()
parser.add_argument("--samples", type=int, default=2500)
parser.add_argument("--markers", type=int, default=50000)
parser.add_argument("--train", type=int, default=2000)
parser.add_argument("--threads", type=int, default=os.cpu_count())
parser.add_argument("--reps", type=int, default=3)
args = parser.parse_args()
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
os.environ.setdefault("WORKPOOL_NUM_THREADS", str(args.threads))

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
from scipy.optimize import minimize_scalar  # noqa: E402

import qorvel as q  # noqa: E402
from common import dummy_set, interleaved_medians  # noqa: E402

LN2PI = math.log(2 * math.pi)


def dosages(packed, n, flip):
    """Float64 dosages (samples x markers); a missing call reads the row's
    mean over the called samples."""
    out = np.empty((n, packed.shape[0]), np.float64)
    shifts = np.array([0, 2, 4, 6], np.uint8)
    for r0 in range(0, packed.shape[0], 2048):
        r1 = min(packed.shape[0], r0 + 2048)
        c = ((packed[r0:r1, :, None] >> shifts) & 3).reshape(r1 - r0, -1)[:, :n]
        d = np.array([0, np.nan, 1, 2], np.float64)[c]
        d = np.where(flip[r0:r1, None], 2 - d, d)
        mean = np.nanmean(d, axis=1, keepdims=True)
        out[:, r0:r1] = np.where(np.isnan(d), mean, d).T
    return out


def reference(x, train, test, y):
    xt = x[train]
    mean = xt.mean(axis=0)
    z = xt - mean
    p = mean / 2
    d = np.sum(2 * p * (1 - p))
    G = z @ z.T / d
    s, U = scipy.linalg.eigh(G, overwrite_a=True, check_finite=False)
    n = len(y)
    one, yc = U.T @ np.ones(n), U.T @ (y - y.mean())

    def terms(h):
        dk = s + 10.0 ** h
        A = np.sum(one ** 2 / dk)
        beta = np.sum(yc * one / dk) / A
        Q = np.sum((yc - beta * one) ** 2 / dk)
        reml = -0.5 * ((n - 1) * (LN2PI + 1 + math.log(Q / (n - 1))) + np.sum(np.log(dk)) + math.log(A))
        return beta, Q, dk, reml

    h = minimize_scalar(lambda v: -terms(v)[3], bounds=(-6.0, 6.0), method="bounded").x
    beta, Q, dk, _ = terms(h)
    alpha = U @ ((yc - beta * one) / dk)
    sg = Q / (n - 1)
    h2 = np.mean(s) * sg / (np.mean(s) * sg + 10.0 ** h * sg)
    pred = y.mean() + beta + (x[test] - mean) @ (z.T @ alpha) / d
    return h2, pred


def main():
    prefix = dummy_set(args.samples, args.markers)
    packed, _, _, _, n = q.load_bed_2bit_packed(prefix)
    flip = q.bed_packed_row_flip_mask(packed, n)
    train = np.arange(args.train, dtype=np.int64)
    test = np.arange(args.train, n, dtype=np.int64)
    rng = np.random.default_rng(11)
    x = dosages(packed, n, flip)
    b = np.zeros(x.shape[1])
    causal = rng.choice(x.shape[1], 500, replace=False)
    b[causal] = rng.normal(size=500)
    g = (x - x.mean(axis=0)) @ b
    y = (g + rng.normal(scale=g.std(), size=n))[train]
    print(f"{n} samples x {packed.shape[0]} markers, {len(train)} training, threads {args.threads}", flush=True)
    res = {}

    def ours():
        res["ours"] = q.gblup_reml_packed_bed(prefix, train, y, test_sample_indices=test)

    def ref():
        res["ref"] = reference(x, train, test, y)

    t_ours, t_ref = interleaved_medians([ours, ref], args.reps)
    h2_ref, pred_ref = res["ref"]
    o = res["ours"]
    print(f"ours {t_ours:.3f} s (eigh {o[7]:.3f} s, {o[6]}), reference {t_ref:.3f} s, "
          f"ratio {t_ours / t_ref:.3f}")
    print(f"h2 ours {o[2]:.5f} reference {h2_ref:.5f}; largest test-prediction difference / sd(y) "
          f"{np.max(np.abs(o[1][:, 0] - pred_ref)) / np.std(y):.2e}")


if __name__ == "__main__":
    main()
