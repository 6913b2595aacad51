"""PLINK loading and packed decoding, side by side with peers.

  1. load_bed_2bit_packed (and the scan/prepare loaders) against
     `plink2 --freq` on the same set: wall time, median of repeated runs.
  2. bed_packed_decode_rows_f32 throughput against a plain copy of the output
     size (NumPy copyto of a float32 array of the same shape).

The set is made once by `plink2 --dummy` under bench/data/ (git-ignored).

usage: python bench/load_bed.py [n_samples] [n_markers] [reps]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import qorvel
from common import dummy_set, median_time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_markers = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    if shutil.which("plink2") is None:
        sys.exit("plink2 not found")
    prefix = dummy_set(n_samples, n_markers, "0.02", "acgt", seed=11)
    size_mb = os.path.getsize(prefix + ".bed") / 2**20
    print(f"set: {n_samples} samples x {n_markers} markers, .bed {size_mb:.0f} MiB, {os.cpu_count()} CPUs")

    # Warm the page cache for both sides.
    packed, mr, maf, std, n = qorvel.load_bed_2bit_packed(prefix)
    out_dir = tempfile.mkdtemp(prefix="qv_bench_")
    plink_out = os.path.join(out_dir, "freq")
    plink_cmd = ["plink2", "--bfile", prefix, "--freq", "--out", plink_out]
    subprocess.run(plink_cmd, check=True, capture_output=True)

    t_plink = median_time(lambda: subprocess.run(plink_cmd, check=True, capture_output=True), reps)
    t_load = median_time(lambda: qorvel.load_bed_2bit_packed(prefix), reps)
    t_scan = median_time(lambda: qorvel.scan_bed_2bit_packed_stats(prefix), reps)
    t_prep = median_time(lambda: qorvel.prepare_bed_2bit_packed(prefix, maf_threshold=0.01), reps)
    print(f"\n{'loader':<34}{'median s':>10}{'vs plink2 --freq':>18}")
    print(f"{'plink2 --freq (subprocess)':<34}{t_plink:>10.3f}{1.0:>18.2f}")
    for name, t in (("load_bed_2bit_packed", t_load), ("scan_bed_2bit_packed_stats", t_scan),
                    ("prepare_bed_2bit_packed maf>=0.01", t_prep)):
        print(f"{name:<34}{t:>10.3f}{t / t_plink:>18.2f}")

    # Decoding: rows x all samples, and rows x a shuffled half of the samples.
    rng = np.random.default_rng(3)
    flip = qorvel.bed_packed_row_flip_mask(packed, n)
    rows = rng.integers(0, packed.shape[0], size=min(4000, packed.shape[0])).astype(np.int64)
    sel = rng.permutation(n)[: n // 2].astype(np.int64)
    print(f"\n{'decode (rows x samples)':<34}{'median ms':>10}{'GB/s out':>10}{'copy ms':>10}{'vs copy':>10}")
    for label, samples in ((f"{len(rows)} x {n} (all)", None), (f"{len(rows)} x {len(sel)} (subset)", sel)):
        def decode():
            return qorvel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, samples)
        out = decode()
        src = np.ones_like(out)
        dst = np.empty_like(out)
        t_dec = median_time(decode, reps * 3)
        t_copy = median_time(lambda: np.copyto(dst, src), reps * 3)
        gbs = out.nbytes / t_dec / 1e9
        print(f"{label:<34}{t_dec * 1e3:>10.2f}{gbs:>10.2f}{t_copy * 1e3:>10.2f}{t_copy / t_dec:>10.2f}")
    print("\n'vs copy' is copy time / decode time: the decode's share of plain-copy throughput.")
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
