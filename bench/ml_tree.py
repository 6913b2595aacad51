"""ml_newick_from_alignment_u8 (exact, approx, bootstrap) against FastTree's
JC69 maximum-likelihood run without rate categories (`FastTree -nt -nocat`)
on one simulated JC69 alignment, side by side.

    python bench/ml_tree.py [n_taxa] [n_sites] [reps] [bootstrap modes, e.g. approx,exact]
"""
import os
import subprocess
import sys
import time

import numpy as np

import qorvel
from common import DATA, interleaved_medians, median_time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from ml_ref import write_fasta  # noqa: E402


def simulate_jc69(n_taxa, n_sites, seed=7, mean_len=0.04):
    """Sequences evolved under JC69 down a random binary tree (random leaf
    split until n_taxa leaves, exponential branch lengths)."""
    rng = np.random.default_rng(seed)
    leaves = [rng.integers(0, 4, n_sites, dtype=np.int8)]
    while len(leaves) < n_taxa:
        parent = leaves.pop(int(rng.integers(len(leaves))))
        for _ in range(2):
            t = rng.exponential(mean_len)
            changed = rng.random(n_sites) < 1.0 - np.exp(-4.0 * t / 3.0)  # redrawn uniformly
            child = parent.copy()
            child[changed] = rng.integers(0, 4, int(changed.sum()), dtype=np.int8)
            leaves.append(child)
    return np.frombuffer(b"ACGT", dtype=np.uint8)[np.array(leaves)]


def main():
    n_taxa = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    n_sites = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    aln = simulate_jc69(n_taxa, n_sites)
    ids = [f"t{i}" for i in range(n_taxa)]
    os.makedirs(DATA, exist_ok=True)
    fasta = os.path.join(DATA, f"ml_jc69_{n_taxa}x{n_sites}.fa")
    write_fasta(fasta, ids, aln)

    def fasttree():
        subprocess.run(["FastTree", "-nt", "-nocat", "-quiet", "-out", os.devnull, fasta], check=True)

    def exact():
        qorvel.ml_newick_from_alignment_u8(aln, ids, ml_mode="exact")

    def approx():
        qorvel.ml_newick_from_alignment_u8(aln, ids, ml_mode="approx")

    print(f"load: {os.getloadavg()}", flush=True)
    t_sh = median_time(lambda: qorvel.ml_newick_from_alignment_u8(aln, ids, support_mode="shlike",
                                                                   bootstrap_niter=1000), 1)
    t_ft, t_ex, t_ap = interleaved_medians([fasttree, exact, approx], reps)
    print(f"{n_taxa} taxa x {n_sites} sites, median of {reps}")
    print(f"FastTree -nt -nocat      {t_ft:8.3f} s")
    print(f"exact                    {t_ex:8.3f} s   ratio {t_ex / t_ft:.3f}")
    print(f"approx                   {t_ap:8.3f} s   ratio {t_ap / t_ft:.3f}")
    print(f"exact + SH-like (1000)   {t_sh:8.3f} s   ratio {t_sh / t_ft:.3f}")
    modes = sys.argv[4].split(",") if len(sys.argv) > 4 else ["approx"]
    for mode in modes:
        t0 = time.perf_counter()
        qorvel.ml_newick_from_alignment_u8(aln, ids, ml_mode=mode, bootstrap_niter=100)
        t_bs = time.perf_counter() - t0
        print(f"{mode} + 100 bootstrap {t_bs:10.3f} s   ratio {t_bs / t_ft:.3f}", flush=True)
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
