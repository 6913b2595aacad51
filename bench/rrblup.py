"""rrBLUP by conjugate gradients on the packed payload against NumPy's direct
solve on the already-decoded float32 Z.

A PLINK set made by `plink2 --dummy` (10000 samples x 50000 markers by
default, written once under bench/data/) is loaded into the packed record;
the first 80% of the samples train, the rest are predicted. NumPy works on
the standardised float32 Z decoded beforehand (not timed): ZZ' + lambda I,
Cholesky, beta = Z'alpha and the test predictions, in the dual form that is
cheapest for more markers than samples. Both sides use the same number of
threads (OPENBLAS_NUM_THREADS is set before NumPy loads).

Prints the medians of --reps alternating runs, the ratio ours / NumPy and the
largest relative difference of the marker effects.
Usage: python bench/rrblup.py [--samples 10000] [--markers 50000] [--threads 8]
"""
import argparse
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--samples", type=int, default=10000)
parser.add_argument("--markers", type=int, default=50000)
parser.add_argument("--threads", type=int, default=os.cpu_count())
parser.add_argument("--pool-threads", type=int, default=0, help="rrblup_pcg_bed threads= (0: process-wide pool)")
parser.add_argument("--reps", type=int, default=2)
parser.add_argument("--lam", type=float, default=1e4)
parser.add_argument("--tol", type=float, default=1e-4)
args = parser.parse_args()
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
os.environ.setdefault("WORKPOOL_NUM_THREADS", str(args.threads))

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

import qorvel as q  # noqa: E402
from common import dummy_set, interleaved_medians  # noqa: E402


def standardized(packed, n, flip, maf, rows):
    """Float32 Z (len(rows) x markers) of the rrBLUP scaling."""
    p = np.clip(maf.astype(np.float64), 0, 0.5)
    sd = np.sqrt(2 * p * (1 - p))
    inv = np.where(sd > 0, 1 / np.where(sd > 0, sd, 1), 0).astype(np.float32)
    mean = (2 * p).astype(np.float32)
    out = np.empty((len(rows), packed.shape[0]), np.float32)
    shifts = np.array([0, 2, 4, 6], np.uint8)
    for r0 in range(0, packed.shape[0], 2048):
        r1 = min(packed.shape[0], r0 + 2048)
        c = ((packed[r0:r1, :, None] >> shifts) & 3).reshape(r1 - r0, -1)[:, :n][:, rows]
        d = np.array([0, 0, 1, 2], np.float32)[c]
        d = np.where(flip[r0:r1, None], 2 - d, d)
        z = (d - mean[r0:r1, None]) * inv[r0:r1, None]
        out[:, r0:r1] = np.where(c == 1, 0, z).T
    return out


def main():
    prefix = dummy_set(args.samples, args.markers)
    packed, _, maf, _, n = q.load_bed_2bit_packed(prefix)
    flip = q.bed_packed_row_flip_mask(packed, n)
    n_train = int(0.8 * n)
    train = np.arange(n_train, dtype=np.int64)
    test = np.arange(n_train, n, dtype=np.int64)
    rng = np.random.default_rng(7)
    y = rng.normal(size=n_train)
    print(f"{n} samples x {packed.shape[0]} markers, {n_train} training, threads {args.threads}", flush=True)
    zt = standardized(packed, n, flip, maf, train)
    zs = standardized(packed, n, flip, maf, test)
    yc = (y - y.mean()).astype(np.float32)
    res = {}

    def ours():
        res["ours"] = q.rrblup_pcg_bed(prefix, train, y, test, lambda_value=args.lam, tol=args.tol,
                                       threads=args.pool_threads, packed=packed, packed_n_samples=n,
                                       maf=maf, row_flip=flip)

    def numpy_direct():
        k = zt @ zt.T
        k[np.diag_indices_from(k)] += np.float32(args.lam)
        c = scipy.linalg.cho_factor(k, lower=True, overwrite_a=True, check_finite=False)
        alpha = scipy.linalg.cho_solve(c, yc, check_finite=False)
        beta = zt.T @ alpha
        res["numpy"] = (beta, zs @ beta + np.float32(y.mean()))

    t_ours, t_np = interleaved_medians([ours, numpy_direct], args.reps)
    r = res["ours"]
    beta_np, _ = res["numpy"]
    diff = np.max(np.abs(r[9] - beta_np)) / np.max(np.abs(beta_np))
    print(f"rrblup_pcg_bed {t_ours:.2f} s  ({r[4]} steps, converged {r[3]}, rel {r[5]:.2e})")
    print(f"numpy direct   {t_np:.2f} s")
    print(f"ratio ours/numpy {t_ours / t_np:.3f}   max rel diff of beta {diff:.2e}")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
