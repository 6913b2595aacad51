"""LD on PLINK sets, side by side with the peer tools, on two kinds of
20-chromosome sets of each shape: the dummy sets of bench/ld_prune.py
(`plink2 --dummy n m 0.01 acgt`, .bim rewritten to 20 chromosomes:
independent markers) and the real-LD sets of bench/realld.py (founder
mosaics: r² decays with distance as on real chromosomes; its decay, measured
by NumPy, is printed with the figures).

prune: bed_prune_to_plink_native(window_variants=50, step_variants=5,
r2_threshold=0.2), the streaming path on one thread, against
`plink2 --indep-pairwise 50 5 0.2` followed by `plink2 --extract ... --make-bed`,
both `--threads 1`; the peer's time is the sum of its two commands. Without a
shape on the command line it runs on 427 x 358499 (a real panel's shape: few
samples, many markers) and on 500 x 400000.

r2: bed_ldblock_r2_native over the first `r2_variants` markers of chromosome
1 against `plink1.9 --r2 square bin4` on the same markers (`--extract`), both
on `threads` threads (OpenBLAS capped to the same count); on 5000 x 200000
without a shape on the command line.

Runs alternate between the sides; the ratios are of the medians. `parts`
picks "prune", "r2" or both ("prune,r2", the default); `sets` picks "dummy",
"realld" or both ("dummy,realld", the default); n_samples 0 keeps the
default shapes.

usage: python bench/ld_plink.py [n_samples] [n_markers] [reps] [threads] [r2_variants] [parts] [sets]
"""
import os
import shutil
import subprocess
import sys
import tempfile

# OpenBLAS reads its thread count when the module loads it.
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[4] if len(sys.argv) > 4 else "4"

import qorvel  # noqa: E402
from common import dummy_set, interleaved_medians  # noqa: E402
from ld_prune import twenty_chromosomes  # noqa: E402
from realld import describe, realld_set  # noqa: E402


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


PRUNE_SHAPES = [(427, 358499), (500, 400000)]
R2_SHAPE = (5000, 200000)


def make_set(kind, n_samples, n_markers):
    """Prefix of the 20-chromosome set of the given kind and shape."""
    if kind == "realld":
        prefix = realld_set(n_samples, n_markers)
        print(f"real-LD set {n_samples} x {n_markers}: " + describe(prefix).replace("\n", "\n  "))
        return prefix
    return twenty_chromosomes(dummy_set(n_samples, n_markers, "0.01", "acgt"), n_markers)


def bench_prune(kind, n_samples, n_markers, reps, out_dir):
    prefix = make_set(kind, n_samples, n_markers)
    ours_out = os.path.join(out_dir, "ours")
    peer = os.path.join(out_dir, "peer")

    def ours_prune():
        return qorvel.bed_prune_to_plink_native(prefix, ours_out, window_variants=50, step_variants=5,
                                                r2_threshold=0.2, threads=1)

    def peer_prune():
        run(["plink2", "--bfile", prefix, "--indep-pairwise", "50", "5", "0.2", "--threads", "1", "--out", peer])
        run(["plink2", "--bfile", prefix, "--extract", peer + ".prune.in", "--make-bed", "--threads", "1",
             "--out", peer + "_pruned"])

    kept, total = ours_prune()
    peer_prune()
    with open(peer + ".prune.in") as f:
        peer_kept = sum(1 for _ in f)
    t_ours, t_peer = interleaved_medians([ours_prune, peer_prune], reps)
    print(f"prune {kind} {n_samples} x {n_markers}: kept {kept}/{total} (plink2 {peer_kept}); ours {t_ours:.3f} s, "
          f"plink2 both steps {t_peer:.3f} s, ratio {t_ours / t_peer:.3f} (goal <= 0.7)")


def bench_r2(kind, n_samples, n_markers, reps, threads, r2_variants, out_dir):
    prefix = make_set(kind, n_samples, n_markers)
    # r2 block: chromosome 1's first r2_variants markers (positions increase).
    snps = os.path.join(out_dir, "snps.txt")
    with open(prefix + ".bim") as f, open(snps, "w") as g:
        n = 0
        for line in f:
            fields = line.split()
            if fields[0] != "1" or n == r2_variants:
                break
            g.write(fields[1] + "\n")
            end_bp = int(fields[3])
            n += 1
    assert n == r2_variants, n

    def ours_r2():
        return qorvel.bed_ldblock_r2_native(prefix, ["1"], [0], [end_bp], threads=threads)

    def peer_r2():
        run(["plink1.9", "--bfile", prefix, "--extract", snps, "--r2", "square", "bin4", "--threads", str(threads),
             "--out", os.path.join(out_dir, "peer_r2")])

    t_ours, t_peer = interleaved_medians([ours_r2, peer_r2], reps)
    print(f"r2 {kind} {r2_variants} variants of {n_samples} x {n_markers}, {threads} threads: ours {t_ours:.2f} s, "
          f"plink1.9 {t_peer:.2f} s, ratio {t_ours / t_peer:.3f} (goal <= 0.25)")


def main():
    shape = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 and int(sys.argv[1]) > 0 else None
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    r2_variants = int(sys.argv[5]) if len(sys.argv) > 5 else 5000
    parts = sys.argv[6].split(",") if len(sys.argv) > 6 else ["prune", "r2"]
    kinds = sys.argv[7].split(",") if len(sys.argv) > 7 else ["dummy", "realld"]
    for tool in ("plink2", "plink1.9"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found")
    out_dir = tempfile.mkdtemp(prefix="qv_bench_")
    print(f"sets on 20 chromosomes; load {os.getloadavg()}")
    if "prune" in parts:
        for n_samples, n_markers in [shape] if shape else PRUNE_SHAPES:
            for kind in kinds:
                bench_prune(kind, n_samples, n_markers, reps, out_dir)
    if "r2" in parts:
        for kind in kinds:
            bench_r2(kind, *(shape or R2_SHAPE), reps, threads, r2_variants, out_dir)
    print(f"load after: {os.getloadavg()}")
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
