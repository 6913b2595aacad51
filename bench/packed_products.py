"""Packed block products and signed-hash Z'Z against NumPy on the same data.

A PLINK set made by `plink2 --dummy` (5000 samples x 200000 markers by
default, written once under bench/data/) is read into the packed record; the
NumPy side works on the already-decoded float32 matrix D (markers x samples).

  packed_malpha_f64            vs  D @ alpha             (float32 matvec)
  packed_malpha_mode_f64 "d"   vs  Ddom @ alpha          (same NumPy cost)
  cross_grm_times_alpha_...    vs  D.T @ m_alpha, D.T @ m_mean
  signed-hash Z'Z statistics   vs  NumPy Z'Z, sums, Z'y on the same sketch
                                   (the features of bed_packed_signed_hash_f32)

and, on `plink2 --dummy` sets of --mtm-samples x --mtm-markers (2000 x
30000) without and with 1% missing calls:

  packed_mtm_f64               vs  D.T @ D   (float64 D, missing as 2 maf)

Prints the median of --reps runs of each and the ratio ours / NumPy. NumPy's
BLAS runs on as many threads as ours (--threads, 0: the usable CPUs): it is
set through OPENBLAS_NUM_THREADS before NumPy loads.
Usage: python bench/packed_products.py [--samples 5000] [--markers 200000]
       [--mtm-only]
"""
import argparse
import os
import time

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument("--samples", type=int, default=5000)
ap.add_argument("--markers", type=int, default=200000)
ap.add_argument("--mtm-samples", type=int, default=2000)
ap.add_argument("--mtm-markers", type=int, default=30000)
ap.add_argument("--mtm-only", action="store_true", help="only the packed_mtm_f64 rows")
ap.add_argument("--reps", type=int, default=7)
ap.add_argument("--buckets", type=int, default=1024)
ap.add_argument("--threads", type=int, default=0)
ARGS = ap.parse_args()
os.environ["OPENBLAS_NUM_THREADS"] = str(ARGS.threads or len(os.sched_getaffinity(0)))

import numpy as np  # noqa: E402

import qorvel as q  # noqa: E402
from common import dummy_set, median_time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
PAUSE = 0.5  # seconds before each timed call


def read_packed(prefix, n, m):
    bps = (n + 3) // 4
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)
    assert raw.size == 3 + m * bps
    return raw[3:].reshape(m, bps)


def row_stats(packed, n):
    """(row_flip, row_maf) from code counts, as the loaders define them."""
    shifts = np.array([0, 2, 4, 6], np.uint8)
    called = np.zeros(packed.shape[0])
    alt = np.zeros(packed.shape[0])
    for r0 in range(0, packed.shape[0], 8192):
        c = ((packed[r0:r0 + 8192, :, None] >> shifts) & 3).reshape(-1, packed.shape[1] * 4)[:, :n]
        called[r0:r0 + 8192] = (c != 1).sum(axis=1)
        alt[r0:r0 + 8192] = (c == 2).sum(axis=1) + 2 * (c == 3).sum(axis=1)
    p = np.divide(alt, 2 * called, out=np.zeros_like(alt), where=called > 0)
    flip = p > 0.5
    maf = np.minimum(p, 1 - p).astype(np.float32)
    return flip, maf


def decode(packed, n, flip, maf, dominance=False):
    """Float32 (m, n) matrix of the products' coding."""
    m = packed.shape[0]
    out = np.empty((m, n), np.float32)
    shifts = np.array([0, 2, 4, 6], np.uint8)
    for r0 in range(0, m, 4096):
        r1 = min(m, r0 + 4096)
        c = ((packed[r0:r1, :, None] >> shifts) & 3).reshape(r1 - r0, -1)[:, :n]
        f = flip[r0:r1, None]
        mf = maf[r0:r1, None]
        if dominance:
            t = np.array([0, 0, 1, 0], np.float32)[c]
            miss = 2 * mf * (1 - mf)
        else:
            d = np.array([0, 0, 1, 2], np.float32)[c]
            t = np.where(f, 2 - d, d)
            miss = 2 * mf
        out[r0:r1] = np.where(c == 1, miss, t)
    return out


def paired(ours_fn, numpy_fn, reps):
    """Medians of the two, run alternately so that both see the same load.
    Each timed call starts after a pause: OpenBLAS worker threads keep
    spinning for a while after a call and would otherwise slow down whatever
    runs next."""
    ours_fn(), numpy_fn()
    a, b = [], []
    for _ in range(reps):
        time.sleep(PAUSE)
        a.append(median_time(ours_fn, 1))
        time.sleep(PAUSE)
        b.append(median_time(numpy_fn, 1))
    return float(np.median(a)), float(np.median(b))


def report(name, ours, numpy_t):
    print(f"{name:<44s} ours {ours * 1e3:9.1f} ms   numpy {numpy_t * 1e3:9.1f} ms   ratio {ours / numpy_t:6.2f}")


def bench_mtm(n, m, missing, threads, reps):
    prefix = dummy_set(n, m, missing)
    packed = read_packed(prefix, n, m)
    flip, maf = row_stats(packed, n)
    D = decode(packed, n, flip, maf).astype(np.float64)  # 2 * maf is exact in float32
    ours, ref = paired(lambda: q.packed_mtm_f64(packed, n, flip, maf, threads=threads), lambda: D.T @ D, reps)
    report(f"packed_mtm_f64 vs D.T @ D ({missing} missing)", ours, ref)
    got, want = q.packed_mtm_f64(packed, n, flip, maf, threads=threads), D.T @ D
    print(f"  {n} samples x {m} markers; max |ours - NumPy| / max |NumPy| "
          f"{np.abs(got - want).max() / np.abs(want).max():.1e}, bit-equal {np.array_equal(got, want)}")


def main():
    args = ARGS
    n, m, reps = args.samples, args.markers, args.reps
    print(f"load {os.getloadavg()}; OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    for missing in ("0", "0.01"):
        bench_mtm(args.mtm_samples, args.mtm_markers, missing, args.threads, reps)
    if args.mtm_only:
        return

    prefix = dummy_set(n, m, "0.01")
    packed = read_packed(prefix, n, m)
    flip, maf = row_stats(packed, n)
    rng = np.random.default_rng(0)
    sel = np.arange(n, dtype=np.int64)
    alpha = rng.standard_normal(n)
    alpha32 = alpha.astype(np.float32)
    print(f"{n} samples x {m} markers, packed {packed.nbytes / 2**20:.0f} MiB, "
          f"decoded float32 {4 * n * m / 2**30:.2f} GiB; medians of {reps} runs; threads={args.threads}")

    D = decode(packed, n, flip, maf)
    ours, ref = paired(lambda: q.packed_malpha_f64(packed, n, flip, maf, sel, alpha, threads=args.threads),
                       lambda: D @ alpha32, reps)
    report("packed_malpha_f64 vs D @ alpha", ours, ref)
    sub = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int64)
    Ds = np.ascontiguousarray(D[:, sub])
    a_sub = alpha[: sub.size]
    a_sub32 = a_sub.astype(np.float32)
    ours, ref = paired(lambda: q.packed_malpha_f64(packed, n, flip, maf, sub, a_sub, threads=args.threads),
                       lambda: Ds @ a_sub32, reps)
    report("packed_malpha_f64 (half the samples)", ours, ref)
    del Ds

    m_alpha = D @ alpha32
    m_mean = D.mean(axis=1, dtype=np.float64)
    args_c = (packed, n, flip, maf, sel, m_alpha.astype(np.float64), m_mean, float(alpha.sum()),
              float(m_mean @ m_mean), float(m_mean @ m_alpha), 1000.0)
    mm32 = m_mean.astype(np.float32)
    ours, ref = paired(lambda: q.cross_grm_times_alpha_packed_f64(*args_c, threads=args.threads),
                       lambda: (m_alpha @ D, mm32 @ D), reps)
    report("cross_grm_times_alpha_packed_f64 vs D.T @ v x2", ours, ref)
    del D

    Ddom = decode(packed, n, flip, maf, dominance=True)
    ours, ref = paired(lambda: q.packed_malpha_mode_f64(packed, n, flip, maf, sel, alpha, mode="d",
                                                        threads=args.threads),
                       lambda: Ddom @ alpha32, reps)
    report("packed_malpha_mode_f64 'd' vs Ddom @ alpha", ours, ref)
    del Ddom

    B = args.buckets
    y = rng.standard_normal(n)
    F, scale, kept = q.bed_packed_signed_hash_f32(packed, n, flip, maf, B)
    F = F * np.float32(scale)        # the unscaled sketch, buckets x samples
    y32 = y.astype(np.float32)

    def numpy_ztz():
        ztz = F @ F.T
        return ztz, F.sum(axis=1, dtype=np.float64), np.einsum("ij,ij->i", F, F, dtype=np.float64), F @ y32

    ours, ref = paired(lambda: q.bed_packed_signed_hash_ztz_stats_f64(packed, n, flip, maf, B, sel, y,
                                                                       threads=args.threads), numpy_ztz, reps)
    report(f"signed-hash Z'Z stats (B={B}, hashing included)", ours, ref)
    t_sketch, ref2 = paired(lambda: q.bed_packed_signed_hash_f32(packed, n, flip, maf, B, threads=args.threads),
                            numpy_ztz, reps)
    report(f"bed_packed_signed_hash_f32 (B={B}) vs NumPy Z'Z", t_sketch, ref2)
    print(f"kept markers {kept}")


if __name__ == "__main__":
    main()
