"""BED filters against plink2 on the same PLINK set: median wall times.

Data: `plink2 --dummy 5000 200000` (5000 samples x 200000 markers, 2% missing
calls) written once to bench/data/ (git-ignored). Compared: a MAF and
missing-rate filter to a new PLINK set, `bed_filter_to_plink_native` against
`plink2 --maf --geno --make-bed` with the same thresholds; the memory-mapped
and streamed filters are listed for reference. Both sides use every core
(plink2 and the process-wide pool by default); the page cache is warm and
the runs of the four commands alternate.

usage: python bench/bed_filter.py [reps] [n_samples] [n_markers]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import qorvel

HERE = os.path.dirname(os.path.abspath(__file__))
MAF, GENO = 0.05, 0.05


def interleaved_medians(fns, reps):
    """Median wall time of each function; the runs alternate between the
    functions so that a busy machine slows every side alike."""
    for fn in fns:
        fn()  # warm-up (page cache, first-use tables)
    times = [[] for _ in fns]
    for _ in range(reps):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def make_data(n_samples, n_markers):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    prefix = os.path.join(data, f"dummy_{n_samples}x{n_markers}")
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(n_samples), str(n_markers), "0.02", "--seed", "1",
                        "--make-bed", "--out", prefix], check=True, capture_output=True)
    return prefix


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    m = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    src = make_data(n, m)
    out_dir = tempfile.mkdtemp(prefix="qv_bench_", dir=os.path.join(HERE, "data"))
    try:
        ours = os.path.join(out_dir, "ours")
        ref = os.path.join(out_dir, "plink2")

        def run_plink2():
            subprocess.run(["plink2", "--bfile", src, "--maf", str(MAF), "--geno", str(GENO), "--make-bed",
                            "--out", ref], check=True, capture_output=True)

        rows = [
            ("bed_filter_to_plink_native",
             lambda: qorvel.bed_filter_to_plink_native(src, ours, maf_threshold=MAF, max_missing_rate=GENO)),
            ("bed_mmap_filter_to_plink_native",
             lambda: qorvel.bed_mmap_filter_to_plink_native(src, ours + "_mmap", maf_threshold=MAF,
                                                            max_missing_rate=GENO)),
            ("bed_filter_stream_to_plink_native",
             lambda: qorvel.bed_filter_stream_to_plink_native(src, ours + "_stream", maf_threshold=MAF,
                                                              max_missing_rate=GENO)),
        ]
        medians = interleaved_medians([run_plink2] + [fn for _, fn in rows], reps)
        t_ref = medians[0]
        kept = qorvel.bed_filter_to_plink_native(src, ours, maf_threshold=MAF, max_missing_rate=GENO)[0]
        with open(ref + ".bim") as f:
            kept_ref = sum(1 for _ in f)
        print(f"{n} samples x {m} markers, maf >= {MAF}, missing rate <= {GENO}, {reps} runs (median)")
        print(f"rows kept: qorvel {kept}, plink2 {kept_ref}")
        print(f"{'filter':<36}{'seconds':>10}{'vs plink2':>11}")
        print(f"{'plink2 --maf --geno --make-bed':<36}{t_ref:>10.3f}{1.0:>11.2f}")
        for (name, _), t in zip(rows, medians[1:]):
            print(f"{name:<36}{t:>10.3f}{t / t_ref:>11.2f}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
