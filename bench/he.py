"""Haseman-Elston regression on the packed payload against NumPy's exact HE
on the already-decoded float32 standardised matrix.

A PLINK set made by `plink2 --dummy` (2500 samples x 50000 markers by
default, written once under bench/data/) is loaded into the packed record;
the first 2000 samples train. NumPy works on the standardised float32 S
(training samples x markers, training frequencies) decoded beforehand (not
timed): K = S S'/m, PKP with P removing the intercept, Tr(PKP),
Tr((PKP)^2), y'PKPy, y'Py and the 2 x 2 solve. he_pcg_bed runs with its
defaults (32 probes) on the same number of threads (OPENBLAS_NUM_THREADS is
set before NumPy loads).

The products take one BLAS call per block unless QV_ROWMAJOR_F32_KERNEL=parallel
asks for row chunks on the call's pool; on a loaded machine the pool's chunks
hold up far better than the BLAS library's own threads, so run both.

Prints the medians of --reps alternating runs, the ratio ours / NumPy and
both variance estimates.

With --baseline DIR, two builds of the module instead (DIR and --build,
default build/rel): he_pcg_bed at its defaults on the same set, the training
samples in a shuffled order, one child process per build and run, the
builds alternating; each child times --calls calls after one untimed.
Prints the medians and the ratio build / baseline.
Usage: python bench/he.py [--samples 2500] [--train 2000] [--markers 50000] [--threads 4]
       python bench/he.py --baseline /path/build/rel [--build build/rel] [--reps 7] [--calls 3]
"""
import argparse
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--samples", type=int, default=2500)
parser.add_argument("--train", type=int, default=2000)
parser.add_argument("--markers", type=int, default=50000)
parser.add_argument("--threads", type=int, default=os.cpu_count())
parser.add_argument("--reps", type=int, default=3)
parser.add_argument("--baseline")
parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "rel"))
parser.add_argument("--calls", type=int, default=3)
args = parser.parse_args()
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
os.environ.setdefault("WORKPOOL_NUM_THREADS", str(args.threads))

import statistics  # noqa: E402

import numpy as np  # noqa: E402

if args.baseline is None:
    import qorvel as q  # noqa: E402
from common import alternating_children, dummy_set, interleaved_medians  # noqa: E402

CHILD = r"""
import json, sys, time
import numpy as np
import qorvel as q
prefix, n_train, threads, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
packed, _, maf, _, n = q.load_bed_2bit_packed(prefix)
flip = q.bed_packed_row_flip_mask(packed, n)
rng = np.random.default_rng(1)
train = rng.permutation(n_train).astype(np.int64)
y = rng.standard_normal(n_train)
def run():
    return q.he_pcg_bed("", train, y, packed=packed, packed_n_samples=n, maf=maf, row_flip=flip, threads=threads)
run()
times = []
for _ in range(calls):
    t0 = time.perf_counter()
    run()
    times.append(time.perf_counter() - t0)
print(json.dumps(sorted(times)[len(times) // 2]))
"""


def ab():
    prefix = dummy_set(args.samples, args.markers)
    builds = {"baseline": os.path.abspath(args.baseline), "build": os.path.abspath(args.build)}
    times = alternating_children(builds, CHILD, [prefix, str(args.train), str(args.threads), str(args.calls)],
                                 args.reps)
    b, c = statistics.median(times["baseline"]), statistics.median(times["build"])
    print(f"samples={args.samples} train={args.train} markers={args.markers} threads={args.threads} "
          f"load={os.getloadavg()[0]:.1f}, median of {args.reps} alternating children")
    print(f"he_pcg_bed baseline {b:.3f}s  build {c:.3f}s  ratio {c / b:.3f}")
    print("spread: baseline", " ".join(f"{t:.3f}" for t in times["baseline"]), "| build",
          " ".join(f"{t:.3f}" for t in times["build"]))


def standardized(packed, n, flip, train):
    """Float32 S (training samples x markers) with training frequencies."""
    shifts = np.array([0, 2, 4, 6], np.uint8)
    out = np.empty((len(train), packed.shape[0]), np.float32)
    for r0 in range(0, packed.shape[0], 2048):
        r1 = min(packed.shape[0], r0 + 2048)
        c = ((packed[r0:r1, :, None] >> shifts) & 3).reshape(r1 - r0, -1)[:, :n][:, train]
        d = np.array([0, 0, 1, 2], np.float32)[c]
        d = np.where(flip[r0:r1, None], 2 - d, d)
        called = c != 1
        p = (np.where(called, d, 0).sum(axis=1) / (2.0 * np.maximum(called.sum(axis=1), 1))).astype(np.float32)
        var = 2 * p * (1 - p)
        inv = np.where(var > 1e-12, 1 / np.sqrt(np.where(var > 0, var, 1)), 0).astype(np.float32)
        z = (d - 2 * p[:, None]) * inv[:, None]
        out[:, r0:r1] = np.where(called, z, 0).T
    return out


def numpy_he(s, y):
    n, m = s.shape
    k = (s @ s.T) / np.float32(m)
    p = np.eye(n, dtype=np.float32) - np.float32(1.0 / n)
    pkp = p @ k @ p
    py = y - y.mean()
    t1, t2 = float(np.trace(pkp)), float(np.sum(pkp.astype(np.float64) ** 2))
    ypkpy, ypy, df = float(py @ pkp @ py), float(py @ py), n - 1.0
    return np.linalg.solve([[t2, t1], [t1, df]], [ypkpy, ypy])


def main():
    prefix = dummy_set(args.samples, args.markers)
    packed, _, maf, _, n = q.load_bed_2bit_packed(prefix)
    flip = q.bed_packed_row_flip_mask(packed, n)
    train = np.arange(args.train, dtype=np.int64)
    s = standardized(packed, n, flip, train)
    rng = np.random.default_rng(1)
    y = (s[:, :2000] @ rng.standard_normal(2000).astype(np.float32) / np.sqrt(2000)
         + rng.standard_normal(args.train)).astype(np.float64)
    res = {}

    def ours():
        res["ours"] = q.he_pcg_bed("", train, y, packed=packed, packed_n_samples=n, maf=maf, row_flip=flip,
                                   threads=args.threads)

    def ref():
        res["numpy"] = numpy_he(s, y.astype(np.float32))

    t_ours, t_np = interleaved_medians([ours, ref], args.reps)
    print(f"samples={args.samples} train={args.train} markers={args.markers} threads={args.threads} "
          f"load={os.getloadavg()[0]:.1f}")
    print(f"he_pcg_bed {t_ours:.3f}s  numpy exact {t_np:.3f}s  ratio {t_ours / t_np:.3f}")
    print(f"sigma_g2 {res['ours'][0]:.4f} vs {res['numpy'][0]:.4f}, sigma_e2 {res['ours'][1]:.4f} vs "
          f"{res['numpy'][1]:.4f}")


if __name__ == "__main__":
    sys.exit(ab() if args.baseline else main())
