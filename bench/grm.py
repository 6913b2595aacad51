"""Relationship-matrix benchmarks on a set made by `plink2 --dummy`:

  1. grm_packed_bed_f32 (and grm_stream_bed_f32) against
     `plink2 --make-rel bin square` on the same set and thread count
     (standardised matrix, no filtering), wall time, runs interleaved;
  2. the achieved GFLOP/s of the packed builder (2 m n^2 / seconds, in memory)
     against NumPy's own Z @ Z.T on one decoded block of the same shape the
     builder accumulates (2 k n^2 / seconds).

Medians of the repetitions and their ratios are printed. The set is kept
under bench/data/ (git-ignored).

usage: python bench/grm.py [--samples 5000] [--markers 200000] [--threads 8] [--repeats 3]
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

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=200000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n, m, t = args.samples, args.markers, args.threads
    prefix = dummy_set(n, m, "0", seed=7)
    tmp = tempfile.mkdtemp(prefix="grm_bench_")
    rel = os.path.join(tmp, "rel")
    plink_cmd = ["plink2", "--bfile", prefix, "--make-rel", "bin", "square", "--threads", str(t),
                 "--out", rel]
    kw = dict(method=2, maf_threshold=0.0, max_missing_rate=1.0, threads=t)

    times = {"grm_packed_bed_f32": [], "grm_stream_bed_f32": [], "plink2 --make-rel": []}
    g = None
    for _ in range(args.repeats):
        dt, (g, used, _) = timed(lambda: qorvel.grm_packed_bed_f32(prefix, **kw))
        times["grm_packed_bed_f32"].append(dt)
        dt, _ = timed(lambda: subprocess.run(plink_cmd, check=True, capture_output=True))
        times["plink2 --make-rel"].append(dt)
        dt, _ = timed(lambda: qorvel.grm_stream_bed_f32(prefix, **kw))
        times["grm_stream_bed_f32"].append(dt)
    ref = np.fromfile(rel + ".rel.bin").reshape(n, n)
    err = float(np.abs(g - ref).max())

    # In memory: the packed record once, then the builder alone.
    packed, _, maf, _, flip, _, _, _ = qorvel.prepare_bed_2bit_packed(prefix)
    k = min(m, max(1, (64 << 20) // (4 * n)))  # the builder's default block rows
    ours = []
    for _ in range(args.repeats):
        dt, _ = timed(lambda: qorvel.grm_packed_f32(packed, n, flip, maf, method=2, threads=t))
        ours.append(dt)
    # NumPy on a decoded, standardised block of k markers (Z is n x k), in its
    # own process so that the two BLAS libraries never share the cores.
    block = qorvel.bed_packed_decode_rows_f32(packed, n, np.arange(k, dtype=np.int64), flip, maf)
    p = maf[:k].astype(np.float32)[:, None]
    var = 2 * p * (1 - p)
    scale = np.where(var > 1e-12, 1 / np.sqrt(np.where(var > 0, var, 1)), 0).astype(np.float32)
    np.save(os.path.join(tmp, "z.npy"), np.ascontiguousarray(((block - 2 * p) * scale).T))
    code = f"""
import time, statistics, numpy as np
z = np.load({os.path.join(tmp, "z.npy")!r})
ts = []
for _ in range({args.repeats}):
    t0 = time.perf_counter(); z @ z.T; ts.append(time.perf_counter() - t0)
print(statistics.median(ts))
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    npt = [float(out.stdout.strip())]

    med = {name: statistics.median(v) for name, v in times.items()}
    print(f"set {n} samples x {m} markers, {t} threads, {args.repeats} runs each (medians)")
    print(f"{'':<24}{'seconds':>10}{'vs plink2':>12}")
    for name, v in med.items():
        print(f"{name:<24}{v:>10.2f}{v / med['plink2 --make-rel']:>11.3f}x")
    print(f"max |G - plink2| = {err:.2e} (markers used {used})")
    ours_gf = 2 * m * n * n / statistics.median(ours) / 1e9
    np_gf = 2 * k * n * n / statistics.median(npt) / 1e9
    print(f"grm_packed_f32 in memory: {statistics.median(ours):.2f} s, {ours_gf:.1f} GFLOP/s (2 m n^2 / s)")
    print(f"NumPy Z @ Z.T on a {n} x {k} block: {statistics.median(npt):.3f} s, {np_gf:.1f} GFLOP/s (2 k n^2 / s)")
    print(f"achieved / NumPy: {ours_gf / np_gf:.2f}")


if __name__ == "__main__":
    main()
