"""Benchmarks of the packed M'M product and of FarmCPU's principal-component
covariates, on sets made by `plink2 --dummy` (kept under bench/data/):

  1. farmcpu_q_packed_grm_pca_f32 (GRM + eigen-decomposition, 10 components)
     against `plink2 --pca 10` on the same set and thread count, wall time;
     ours both in memory and with the set loaded from disk;
  2. packed_mtm_f64 against NumPy's D.T @ D on the already-decoded float64
     matrix (run in its own process so that the two BLAS libraries never share
     the cores).

usage: python bench/farmcpu_pca.py [--samples 5000] [--markers 200000]
       [--mtm-samples 2000] [--mtm-markers 30000] [--threads 8] [--repeats 1]
       [--skip-pca] [--skip-mtm]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import qorvel
from common import dummy_set


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bench_pca(n, m, t, reps, k=10):
    prefix = dummy_set(n, m, "0", seed=7)
    out = os.path.join(tempfile.mkdtemp(prefix="pca_bench_"), "pca")
    cmd = ["plink2", "--bfile", prefix, "--pca", str(k), "--threads", str(t), "--out", out]

    def ours_from_disk():
        packed, _, maf, _, flip, _, _, _ = qorvel.prepare_bed_2bit_packed(prefix)
        return qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, k, method=2, threads=t)

    times = {"ours (load + call)": [], "plink2 --pca": []}
    res = None
    for _ in range(reps):
        dt, res = timed(ours_from_disk)
        times["ours (load + call)"].append(dt)
        dt, _ = timed(lambda: subprocess.run(cmd, check=True, capture_output=True))
        times["plink2 --pca"].append(dt)
    packed, _, maf, _, flip, _, _, _ = qorvel.prepare_bed_2bit_packed(prefix)
    mem = [timed(lambda: qorvel.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, k, method=2, threads=t))[0]
           for _ in range(reps)]
    times["ours (in memory)"] = mem
    _, q, backend, eig_s = res
    ref = np.loadtxt(out + ".eigenvec", comments="#", usecols=range(2, 2 + k))
    cos = [abs(q[:, k - 1 - j] @ ref[:, j]) / (np.linalg.norm(q[:, k - 1 - j]) * np.linalg.norm(ref[:, j]))
           for j in range(k)]
    med = {name: statistics.median(v) for name, v in times.items()}
    print(f"PCA: {n} samples x {m} markers, {k} components, {t} threads, {reps} run(s) each (medians)")
    for name, v in med.items():
        print(f"  {name:<22}{v:>9.2f} s{v / med['plink2 --pca']:>9.3f}x plink2")
    print(f"  eigen-decomposition {eig_s:.2f} s ({backend}); |cos| vs plink2 per component: "
          + " ".join(f"{c:.5f}" for c in cos))


def bench_mtm(n, m, t, reps):
    prefix = dummy_set(n, m, "0", seed=7)
    packed, _, maf, _, flip, _, _, _ = qorvel.prepare_bed_2bit_packed(prefix)
    ours = [timed(lambda: qorvel.packed_mtm_f64(packed, n, flip, maf, threads=t))[0] for _ in range(reps + 1)][1:]
    g = qorvel.packed_mtm_f64(packed, n, flip, maf, threads=t)
    # The decoded matrix D (markers x samples), float64, missing as 2 * maf.
    shifts = np.array([0, 2, 4, 6], np.uint8)
    codes = ((packed[:, :, None] >> shifts) & 3).reshape(packed.shape[0], -1)[:, :n]
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    d[flip] = 2.0 - d[flip]
    miss = np.isnan(d)
    d[miss] = np.broadcast_to(2.0 * maf.astype(np.float64)[:, None], d.shape)[miss]
    tmp = tempfile.mkdtemp(prefix="mtm_bench_")
    np.save(os.path.join(tmp, "d.npy"), d)
    code = f"""
import os, time, statistics, numpy as np
d = np.load({os.path.join(tmp, "d.npy")!r})
d.T @ d
ts = []
for _ in range({reps}):
    t0 = time.perf_counter(); r = d.T @ d; ts.append(time.perf_counter() - t0)
np.save({os.path.join(tmp, "r.npy")!r}, r)
print(statistics.median(ts))
"""
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    npt = float(out.stdout.strip())
    ref = np.load(os.path.join(tmp, "r.npy"))
    rel = float(np.abs(g - ref).max() / np.abs(ref).max())
    mo = statistics.median(ours)
    print(f"M'M: {n} samples x {m} markers, {t} threads, {reps} run(s) each (medians)")
    print(f"  packed_mtm_f64   {mo:>8.3f} s")
    print(f"  NumPy D.T @ D    {npt:>8.3f} s   ratio ours/NumPy {mo / npt:.3f}x   max rel diff {rel:.1e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=200000)
    ap.add_argument("--mtm-samples", type=int, default=2000)
    ap.add_argument("--mtm-markers", type=int, default=30000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--skip-pca", action="store_true")
    ap.add_argument("--skip-mtm", action="store_true")
    args = ap.parse_args()
    print(f"load: {os.getloadavg()}")
    if not args.skip_mtm:
        bench_mtm(args.mtm_samples, args.mtm_markers, args.threads, max(args.repeats, 3))
    if not args.skip_pca:
        bench_pca(args.samples, args.markers, args.threads, args.repeats)


if __name__ == "__main__":
    main()
