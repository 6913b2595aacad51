"""ml_newick_from_alignment_u8(ml_mode="compat"), all threads, against
FastTree's default nucleotide run (`FastTree -nt`: JC69 with 20 rate
categories) on one simulated JC69 alignment, side by side. Then, once: the
JC69 log-likelihoods of the compat tree, FastTree's tree and the
neighbour-joining start of the compat search, each with branch lengths
re-optimised by iqtree2 (`-te -m JC`), and their Robinson-Foulds distances to
the generating tree.

    python bench/ml_compat.py [n_taxa] [n_sites] [reps]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

import qorvel
from common import DATA, interleaved_medians

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from ml_ref import nj_start_newick, write_fasta  # noqa: E402
from tree_ref import random_tree, rf_distance, simulate_jc69, tree_newick  # noqa: E402


def iqtree_loglik(fasta, text, work):
    """JC69 log-likelihood of the tree's topology, branch lengths re-optimised."""
    tree = os.path.join(work, "tree.nwk")
    with open(tree, "w") as f:
        f.write(text)
    pre = os.path.join(work, "q")
    subprocess.run(["iqtree2", "-s", fasta, "-te", tree, "-m", "JC", "-nt", "1", "-redo", "-quiet",
                    "-pre", pre], check=True, capture_output=True)
    with open(pre + ".iqtree") as f:
        line = next(l for l in f if l.startswith("Log-likelihood of the tree:"))
    return float(line.split(":")[1].split()[0])


def main():
    n_taxa = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    n_sites = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    # Short internal branches under long leaf branches: a start tree of
    # neighbour joining misses splits that a likelihood search can find.
    rng = np.random.default_rng(40)
    nodes = random_tree(rng, n_taxa, 0.005, 0.05, leaf_len=(0.1, 0.4))
    aln = simulate_jc69(rng, nodes, n_sites)
    ids = [f"t{i}" for i in range(n_taxa)]
    os.makedirs(DATA, exist_ok=True)
    fasta = os.path.join(DATA, f"ml_compat_{n_taxa}x{n_sites}.fa")
    write_fasta(fasta, ids, aln)
    ft_out = os.path.join(DATA, f"ml_compat_{n_taxa}x{n_sites}.fasttree.nwk")
    trees = {}

    def fasttree():
        subprocess.run(["FastTree", "-nt", "-quiet", "-out", ft_out, fasta], check=True)

    def compat():
        trees["compat"] = qorvel.ml_newick_from_alignment_u8(aln, ids, ml_mode="compat", threads=0)

    print(f"load before: {os.getloadavg()}", flush=True)
    t_ft, t_co = interleaved_medians([fasttree, compat], reps)
    print(f"load after:  {os.getloadavg()}  ({os.cpu_count()} CPUs)")
    print(f"{n_taxa} taxa x {n_sites} sites, median of {reps}")
    print(f"FastTree -nt           {t_ft:8.3f} s")
    print(f"compat (threads=0)     {t_co:8.3f} s   ratio {t_co / t_ft:.3f}", flush=True)

    with open(ft_out) as f:
        trees["FastTree -nt"] = f.read().strip()
    trees["NJ start (JC69)"] = nj_start_newick(aln, ids, distance="jc")
    truth = tree_newick(nodes)
    with tempfile.TemporaryDirectory() as work:
        lls = {k: iqtree_loglik(fasta, t, work) for k, t in trees.items()}
        lls["generating tree"] = iqtree_loglik(fasta, truth, work)
    print("JC69 log-likelihood, branch lengths re-optimised by iqtree2; RF distance to the generating tree")
    for k, ll in lls.items():
        gap = ll - lls["FastTree -nt"]
        rf = rf_distance(trees[k], truth) if k in trees else 0
        print(f"  {k:18s} {ll:14.3f}   minus FastTree's {gap:+10.3f}   RF {rf}")


if __name__ == "__main__":
    main()
