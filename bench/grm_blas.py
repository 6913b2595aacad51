"""The relationship matrix on the one BLAS: grm_packed_bed_f32 on
5000 x 200000 (`plink2 --dummy ... acgt`) and its rate in GFLOP/s (n^2 m
multiply-adds counted as 2 n^2 m / 2 for the upper triangle: n^2 m flops)
against the provider's own ssyrk on one 5000 x 4096 block.

Run it once with the module to compare before a change and once after; the
provider is whatever OpenBLAS NumPy has loaded.

usage: python bench/grm_blas.py [reps]
"""
import ctypes
import sys
import time

import numpy as np

import qorvel
from common import dummy_set, median_time


def provider_ssyrk_gflops(n=5000, k=4096, reps=5):
    with open("/proc/self/maps") as f:
        paths = sorted({line.split()[-1] for line in f if "openblas" in line.rsplit("/", 1)[-1].lower()})
    lib = ctypes.CDLL(paths[0])
    f = lib.scipy_cblas_ssyrk64_
    i64 = ctypes.c_int64
    a = np.random.default_rng(1).standard_normal((n, k)).astype(np.float32)
    c = np.zeros((n, n), np.float32)

    def run():  # column-major 101/102 codes: ColMajor=102, Upper=121, NoTrans=111
        f(ctypes.c_int(102), ctypes.c_int(121), ctypes.c_int(111), i64(n), i64(k), ctypes.c_float(1.0),
          a.ctypes.data_as(ctypes.c_void_p), i64(n), ctypes.c_float(0.0), c.ctypes.data_as(ctypes.c_void_p), i64(n))

    run()
    t = median_time(run, reps)
    return n * n * k / t / 1e9, paths


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    prefix = dummy_set(5000, 200000, "acgt")
    qorvel.grm_packed_bed_f32(prefix)  # page cache
    t = median_time(lambda: qorvel.grm_packed_bed_f32(prefix), reps)
    g = qorvel.grm_packed_bed_f32(prefix)
    g = g[0] if isinstance(g, tuple) else g
    n = g.shape[0]
    with open(prefix + ".bim") as f:
        m = sum(1 for _ in f)
    rate = n * n * m / t / 1e9
    peak, paths = provider_ssyrk_gflops()
    print(f"grm_packed_bed_f32 {n} x {m}: {t:.2f} s, {rate:.0f} GFLOP/s (all markers counted); "
          f"provider ssyrk 5000 x 4096: {peak:.0f} GFLOP/s; ratio {rate / peak:.2f}; BLAS images {paths}")


if __name__ == "__main__":
    main()
