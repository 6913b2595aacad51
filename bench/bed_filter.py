"""BED filters against plink2 on the same PLINK set: median wall times.

Data, written once to bench/data/ (git-ignored): `plink2 --dummy 5000 200000`
(5000 samples x 200000 markers, 2% missing calls, independent markers) and the
real-LD set of the same shape (bench/realld.py: founder mosaics, a U-shaped
allele-frequency spectrum, about 0.75% missing calls). Compared: a MAF and
missing-rate filter to a new PLINK set, `bed_filter_to_plink_native` against
`plink2 --maf --geno --make-bed` with the same thresholds; the memory-mapped
and streamed filters are listed for reference. Both sides use every core
(plink2 and the process-wide pool by default); the page cache is warm and
the runs of the four commands alternate.

usage: python bench/bed_filter.py [reps] [n_samples] [n_markers] [sets]
  (sets: "dummy", "realld" or "dummy,realld", the default)
"""
import os
import shutil
import subprocess
import sys
import tempfile

import qorvel
from common import DATA, dummy_set, interleaved_medians
from realld import realld_set

HERE = os.path.dirname(os.path.abspath(__file__))
MAF, GENO = 0.05, 0.05


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    m = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    kinds = sys.argv[4].split(",") if len(sys.argv) > 4 else ["dummy", "realld"]
    print(os.popen("uptime").read().strip())
    for kind in kinds:
        run(kind, realld_set(n, m) if kind == "realld" else dummy_set(n, m, "0.02"), reps, n, m)
    print(os.popen("uptime").read().strip())


def run(kind, src, reps, n, m):
    out_dir = tempfile.mkdtemp(prefix="qv_bench_", dir=DATA)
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
        print(f"\n{kind} set: {n} samples x {m} markers, maf >= {MAF}, missing rate <= {GENO}, {reps} runs (median)")
        print(f"rows kept: qorvel {kept}, plink2 {kept_ref}")
        print(f"{'filter':<36}{'seconds':>10}{'vs plink2':>11}")
        print(f"{'plink2 --maf --geno --make-bed':<36}{t_ref:>10.3f}{1.0:>11.2f}")
        for (name, _), t in zip(rows, medians[1:]):
            print(f"{name:<36}{t:>10.3f}{t / t_ref:>11.2f}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
