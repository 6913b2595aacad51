"""Neighbour joining from an alignment in memory against FastTree's NJ phase
(`FastTree -nt -noml -nome`, Debian's fasttree) on one simulated JC69
alignment of 600 taxa x 4000 sites; then rapid-core and lazy-Q on 5000 taxa
(time and Robinson-Foulds distance to exact NJ).

    python bench/tree_nj.py [--reps 3] [--big-taxa 5000] [--big-sites 1000]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.setrecursionlimit(100000)
import tree_ref  # noqa: E402
from ml_ref import write_fasta  # noqa: E402

import qorvel  # noqa: E402
from common import DATA, interleaved_medians  # noqa: E402


def jc69_alignment(n, sites, seed):
    rng = np.random.default_rng(seed)
    nodes = tree_ref.random_tree(rng, n, 0.005, 0.05)
    return tree_ref.simulate_jc69(rng, nodes, sites), [f"t{i}" for i in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-taxa", type=int, default=5000)
    ap.add_argument("--big-sites", type=int, default=1000)
    a = ap.parse_args()
    os.makedirs(DATA, exist_ok=True)
    print("load:", os.getloadavg())

    aln, ids = jc69_alignment(600, 4000, 1)
    fasta = os.path.join(DATA, "jc69_600x4000.fa")
    write_fasta(fasta, ids, aln)
    ft_out = os.path.join(DATA, "jc69_600x4000.fasttree.nwk")

    def fasttree():
        with open(ft_out, "w") as out:
            subprocess.run(["fasttree", "-nt", "-noml", "-nome", "-quiet", fasta], stdout=out,
                           stderr=subprocess.DEVNULL, check=True)

    def exact():
        return qorvel.nj_newick_from_alignment_u8(aln, ids, threads=0)

    t_ft, t_q = interleaved_medians([fasttree, exact], a.reps)
    ex = exact()
    with open(ft_out) as f:
        ft_tree = f.read().strip()
    print(f"600x4000  FastTree -nt -noml -nome: {t_ft:.3f} s   qorvel exact (threads=0): {t_q:.4f} s   "
          f"ratio {t_q / t_ft:.4f}   RF(exact, FastTree) = {tree_ref.rf_distance(ex, ft_tree)}")

    n = a.big_taxa
    aln, ids = jc69_alignment(n, a.big_sites, 2)
    t0 = time.perf_counter()
    ex = qorvel.nj_newick_from_alignment_u8(aln, ids, max_taxa=n)
    t_ex = time.perf_counter() - t0
    print(f"{n}x{a.big_sites}  exact: {t_ex:.2f} s")
    for method in ("rapid-core", "lt-lazyq"):
        t0 = time.perf_counter()
        tree = qorvel.nj_newick_from_alignment_u8(aln, ids, max_taxa=n, nj_approx=method)
        t = time.perf_counter() - t0
        print(f"{n}x{a.big_sites}  {method}: {t:.3f} s   RF to exact NJ = {tree_ref.rf_distance(tree, ex)}")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
