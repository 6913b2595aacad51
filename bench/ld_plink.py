"""LD on PLINK sets, side by side with the peer tools, on the 20-chromosome
set of bench/ld_prune.py (`plink2 --dummy n m 0.01 acgt`, .bim rewritten to
20 chromosomes).

prune: bed_prune_to_plink_native(window_variants=50, step_variants=5,
r2_threshold=0.2), the streaming path on one thread, against
`plink2 --indep-pairwise 50 5 0.2` followed by `plink2 --extract ... --make-bed`,
both `--threads 1`; the peer's time is the sum of its two commands.

r2: bed_ldblock_r2_native over the first `r2_variants` markers of chromosome
1 against `plink1.9 --r2 square bin4` on the same markers (`--extract`), both
on `threads` threads (OpenBLAS capped to the same count).

Runs alternate between the sides; the ratios are of the medians.

usage: python bench/ld_plink.py [n_samples] [n_markers] [reps] [threads] [r2_variants]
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
from ld_prune import twenty_chromosomes


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_markers = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    r2_variants = int(sys.argv[5]) if len(sys.argv) > 5 else 5000
    for tool in ("plink2", "plink1.9"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found")
    prefix = twenty_chromosomes(dummy_set(n_samples, n_markers, "0.01", "acgt"), n_markers)
    out_dir = tempfile.mkdtemp(prefix="qv_bench_")
    print(f"set: {n_samples} samples x {n_markers} markers on 20 chromosomes; load {os.getloadavg()}")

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
    print(f"prune: kept {kept}/{total} (plink2 {peer_kept}); ours {t_ours:.2f} s, plink2 both steps "
          f"{t_peer:.2f} s, ratio {t_ours / t_peer:.3f} (goal <= 0.8)")

    # r2 block: chromosome 1's first r2_variants markers (positions 100, 200, ...).
    end_bp = 100 * r2_variants
    snps = os.path.join(out_dir, "snps.txt")
    with open(prefix + ".bim") as f, open(snps, "w") as g:
        n = 0
        for line in f:
            fields = line.split()
            if fields[0] == "1" and int(fields[3]) <= end_bp:
                g.write(fields[1] + "\n")
                n += 1
    assert n == r2_variants, n

    def ours_r2():
        return qorvel.bed_ldblock_r2_native(prefix, ["1"], [0], [end_bp], threads=threads)

    def peer_r2():
        run(["plink1.9", "--bfile", prefix, "--extract", snps, "--r2", "square", "bin4", "--threads", str(threads),
             "--out", os.path.join(out_dir, "peer_r2")])

    t_ours, t_peer = interleaved_medians([ours_r2, peer_r2], reps)
    print(f"r2 {r2_variants} variants, {threads} threads: ours {t_ours:.2f} s, plink1.9 {t_peer:.2f} s, "
          f"ratio {t_ours / t_peer:.3f} (goal <= 0.25)")
    print(f"load after: {os.getloadavg()}")
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
