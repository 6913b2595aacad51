"""Rule-search input preparation against plink2 on the same PLINK set:
median wall times.

Data: two `plink2 --dummy` sets written once to bench/data/ (git-ignored):
500 samples x 400000 markers (2% missing calls) and 427 x 358499 with
`0.01 acgt` (the shape of a real panel: few samples, many markers), or the
one shape given on the command line (2% missing calls). Compared:
`tulvane_prepare_input_bin` with maf 0.05 and geno 0.1 (mode "bin", every
site's heterozygote band open: het 1.0, so the same sites are encoded as
plink2 keeps) against `plink2 --maf 0.05 --geno 0.1 --make-bed`. Both sides
get the same thread count (default: the CPUs this process may run on, so
that `taskset -c 2-7` gives both six); the page cache is warm and the runs
alternate. The machine's load is printed before and after.

usage: python bench/tulvane_prepare.py [reps] [threads] [n_samples n_markers]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import qorvel
from common import DATA, dummy_set, interleaved_medians

MAF, GENO = 0.05, 0.1
SHAPES = [(500, 400000, ("0.02",)), (427, 358499, ("0.01", "acgt"))]


def bench_shape(n, m, options, reps, threads):
    src = dummy_set(n, m, *options)
    out_dir = tempfile.mkdtemp(prefix="qv_bench_", dir=DATA)
    try:
        ours = os.path.join(out_dir, "ours.bin")
        ref = os.path.join(out_dir, "plink2")

        def run_plink2():
            subprocess.run(["plink2", "--bfile", src, "--maf", str(MAF), "--geno", str(GENO), "--make-bed",
                            "--threads", str(threads), "--out", ref], check=True, capture_output=True)

        def run_ours():
            return qorvel.tulvane_prepare_input_bin(src, ours, "bfile", "bin", threads, MAF, GENO, False, 1.0)

        t_ref, t_ours = interleaved_medians([run_plink2, run_ours], reps)
        seen, kept, rows, _ = run_ours()
        with open(ref + ".bim") as f:
            kept_ref = sum(1 for _ in f)
        print(f"\n{n} samples x {m} markers ({' '.join(options)}), maf >= {MAF}, missing rate <= {GENO}, "
              f"threads {threads}, {reps} runs (median)")
        print(f"sites kept: qorvel {kept} of {seen} ({rows} rows), plink2 {kept_ref}")
        print(f"{'command':<40}{'seconds':>10}{'vs plink2':>11}")
        print(f"{'plink2 --maf --geno --make-bed':<40}{t_ref:>10.3f}{1.0:>11.2f}")
        print(f"{'tulvane_prepare_input_bin':<40}{t_ours:>10.3f}{t_ours / t_ref:>11.2f}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else len(os.sched_getaffinity(0))
    shapes = SHAPES
    if len(sys.argv) > 4:
        shapes = [(int(sys.argv[3]), int(sys.argv[4]), ("0.02",))]
    print(f"load before: {os.getloadavg()}")
    for n, m, options in shapes:
        bench_shape(n, m, options, reps, threads)
    print(f"\nload after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
