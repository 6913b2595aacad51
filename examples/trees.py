"""Phylogenetic trees from genotype chunks: neighbour joining and maximum
likelihood.

Reads 12 unrelated samples of each population of data/demo chunk by chunk,
turns each chunk into IUPAC nucleotide columns (a heterozygote becomes its
ambiguity code), and builds a neighbour-joining and a maximum-likelihood
tree of the 36 samples. Each population forms its own clade in both trees.
"""
import pathlib
import re

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PREFIX = str(DATA / "demo")


def newick_clades(text):
    """The leaf names and the leaf set of every internal node of a Newick
    tree (branch lengths and supports are skipped)."""
    tokens = re.findall(r"[(),;]|[^(),;]+", text.strip())
    clades, stack, leaves, current = [], [], [], None
    for tok in tokens:
        if tok == "(":
            stack.append(set())
        elif tok in ",)":
            if current is not None:
                stack[-1] |= current
                current = None
            if tok == ")":
                current = stack.pop()
                clades.append(frozenset(current))
        elif tok == ";":
            break
        else:
            name = tok.split(":")[0]
            if current is None and name:
                leaves.append(name)
                current = {name}
    return leaves, clades


def main():
    ids = [line.split()[1] for line in open(f"{PREFIX}.fam")]
    chosen = [i for i in ids if re.fullmatch(r"P[123]_U(0\d|1[01])", i)]
    reader = qorvel.BedChunkReader(PREFIX, sample_ids=chosen, maf_threshold=0.01, max_missing_rate=0.05)
    columns = []
    while (chunk := reader.next_chunk(1000)) is not None:
        geno, sites = chunk
        columns.append(qorvel.geno_chunk_to_alignment_u8_siteinfo(geno, sites))
    aln = np.concatenate(columns, axis=1)       # samples x sites, ASCII codes
    chosen = reader.sample_ids                  # the rows of the alignment
    print(f"alignment: {aln.shape[0]} samples x {aln.shape[1]} sites; first sample starts "
          f"{bytes(aln[0, :20]).decode()}")

    nj = qorvel.nj_newick_from_alignment_u8(aln, chosen)
    ml = qorvel.ml_newick_from_alignment_u8(aln, chosen)
    print(f"NJ tree: {nj[:100]}...")
    print(f"ML tree: {ml[:100]}...")

    everyone = frozenset(chosen)
    for label, tree in (("NJ", nj), ("ML", ml)):
        leaves, clades = newick_clades(tree)
        assert tree.endswith(";") and sorted(leaves) == sorted(chosen), label
        for pop in ("P1", "P2", "P3"):
            members = frozenset(i for i in chosen if i.startswith(pop))
            # A split of the unrooted tree: the population or the rest is a clade.
            assert members in clades or everyone - members in clades, (label, pop)
        print(f"{label}: {len(leaves)} leaves, P1, P2 and P3 each form a clade")


if __name__ == "__main__":
    main()
