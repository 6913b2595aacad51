"""In-memory LD prune, side by side with `plink2 --indep-pairwise`.

Two sets of the shape, both under bench/data/ (git-ignored): the dummy set,
made once by `plink2 --dummy n m 0.01 acgt`, its .bim rewritten to 20
chromosomes of m/20 markers each (a second prefix beside it, sharing the .bed
and .fam; independent markers), and the real-LD set of bench/realld.py (20
chromosomes; its r² decay, measured by NumPy, is printed). One timed run of our
side is load_bed_2bit_packed, the chromosome codes and positions read from the
.bim by pandas, and bed_packed_ld_prune_maf_priority(window_variants=50,
step_variants=5, r2_threshold=0.2); plink2 runs `--indep-pairwise 50 5 0.2`
on the same files with the same thread count. Runs alternate between the two
sides; the ratio is of the medians. CPU times (user + sys) are printed too: on
a shared, loaded machine they show the work done apart from the share of the
cores each side got.

usage: python bench/ld_prune.py [n_samples] [n_markers] [reps] [threads] [sets]
  (sets: "dummy", "realld" or "dummy,realld", the default)
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import qorvel
from common import dummy_set, interleaved_medians
from realld import describe, realld_set

N_CHROM = 20


def twenty_chromosomes(prefix, n_markers):
    out = prefix + "_chr20"
    if not os.path.exists(out + ".bim"):
        for ext in (".bed", ".fam"):
            if not os.path.exists(out + ext):
                os.symlink(os.path.abspath(prefix + ext), out + ext)
        bim = pd.read_csv(prefix + ".bim", sep="\t", header=None)
        per = n_markers // N_CHROM
        idx = np.arange(len(bim))
        bim[0] = np.minimum(idx // per, N_CHROM - 1) + 1
        bim[3] = (idx - (bim[0] - 1) * per + 1) * 100
        bim.to_csv(out + ".bim", sep="\t", header=False, index=False)
    return out


def read_bim_codes(prefix):
    # The chromosome column as a category: its codes without a Python string
    # per row (about 0.03 s instead of 0.05 s on 358,499 rows). The prune
    # groups rows by code, whatever the codes' order.
    bim = pd.read_csv(prefix + ".bim", sep="\t", header=None, usecols=[0, 3], dtype={0: "category", 3: np.int64})
    chrom = bim[0].cat.codes.to_numpy().astype(np.int32)
    return chrom, bim[3].to_numpy(np.int64)


def cpu_self():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_markers = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else os.cpu_count()
    kinds = sys.argv[5].split(",") if len(sys.argv) > 5 else ["dummy", "realld"]
    if shutil.which("plink2") is None:
        sys.exit("plink2 not found")
    for kind in kinds:
        if kind == "realld":
            prefix = realld_set(n_samples, n_markers, N_CHROM)
        else:
            prefix = twenty_chromosomes(dummy_set(n_samples, n_markers, "0.01", "acgt"), n_markers)
        print(f"\n{kind} set: {n_samples} samples x {n_markers} markers on {N_CHROM} chromosomes, "
              f"threads {threads}, load {os.getloadavg()[0]:.1f}")
        if kind == "realld":
            print(describe(prefix))
        run(prefix, n_markers, reps, threads)


def run(prefix, n_markers, reps, threads):

    out_dir = tempfile.mkdtemp(prefix="qv_bench_")
    plink_cmd = ["plink2", "--bfile", prefix, "--indep-pairwise", "50", "5", "0.2", "--threads", str(threads),
                 "--out", os.path.join(out_dir, "ld")]
    parts = {}
    cpu = {"ours": [], "plink2": []}

    def ours():
        marks = [(time.perf_counter(), cpu_self())]
        packed, _, _, _, n = qorvel.load_bed_2bit_packed(prefix)
        marks.append((time.perf_counter(), cpu_self()))
        chrom, pos = read_bim_codes(prefix)
        marks.append((time.perf_counter(), cpu_self()))
        keep = qorvel.bed_packed_ld_prune_maf_priority(packed, n, chrom, pos, window_variants=50,
                                                       step_variants=5, r2_threshold=0.2, threads=threads)
        marks.append((time.perf_counter(), cpu_self()))
        cpu["ours"].append(marks[-1][1] - marks[0][1])
        for k, name in enumerate(("load", "bim", "prune")):
            parts.setdefault(name, []).append(marks[k + 1][0] - marks[k][0])
            parts.setdefault(name + "_cpu", []).append(marks[k + 1][1] - marks[k][1])
        parts["keep"] = keep

    def plink():
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(plink_cmd, check=True, capture_output=True)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu["plink2"].append(r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime)

    qorvel.packed_prune_kernel_stats(reset=True)
    t_plink, t_ours = interleaved_medians([plink, ours], reps)
    stats = qorvel.packed_prune_kernel_stats()
    with open(os.path.join(out_dir, "ld.prune.in")) as f:
        plink_kept = sum(1 for _ in f)
    med = {k: float(np.median(v)) for k, v in parts.items() if k != "keep"}
    c_plink, c_ours = (float(np.median(cpu[k])) for k in ("plink2", "ours"))
    print(f"\n{'side':<46}{'median s':>10}{'vs plink2':>11}{'CPU s':>8}{'vs plink2':>11}")
    print(f"{'plink2 --indep-pairwise 50 5 0.2':<46}{t_plink:>10.3f}{1.0:>11.2f}{c_plink:>8.3f}{1.0:>11.2f}")
    print(f"{'load + bim + bed_packed_ld_prune_maf_priority':<46}{t_ours:>10.3f}{t_ours / t_plink:>11.2f}"
          f"{c_ours:>8.3f}{c_ours / c_plink:>11.2f}")
    for k in ("load", "bim", "prune"):
        c = med[k + "_cpu"]
        print(f"{'  ' + k:<46}{med[k]:>10.3f}{med[k] / t_plink:>11.2f}{c:>8.3f}{c / c_plink:>11.2f}")
    print(f"\nload after the runs {os.getloadavg()[0]:.1f}")
    print(f"kept: ours {int(parts['keep'].sum())}, plink2 {plink_kept} of {n_markers}")
    print(f"kernel: {stats[0]}, dot calls {stats[4]} (avx2 share {stats[8]:.2f})")
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
