"""Writes the PLINK set of the workflow examples (examples/*.py):
data/demo.{bed,bim,fam} and data/demo_pheno.tsv.

600 samples from three populations (P1, P2, P3) and one admixed group
(ADX), 4000 markers on four chromosomes, with linkage disequilibrium:

- each population has 40 unrelated samples (P1_U00 ...) and 25 families of
  two parents and four children (P1_F00_S, P1_F00_D, P1_F00_K1 ... K4; the
  .fam carries the family ID and the parents);
- the 30 ADX samples (ADX_00 ...) have one parent from P1 and one from P2;
- haplotypes are mosaics of twelve template haplotypes per population and
  chromosome (a switch every ~30 markers), so neighbouring markers are
  correlated; children inherit one recombinant haplotype from each parent;
- about 0.3% of the calls are missing; 40 markers have 15% missing calls
  and 40 are nearly monomorphic (rs130, rs230, ... and rs170, rs270, ...),
  for the quality control to remove.

demo_pheno.tsv has the columns IID, sex, trait_a and trait_b. trait_a has
three planted markers (rs500, rs1700, rs3200, about 10% of the variance
each), a polygenic part, a shift between the populations and a sex effect;
trait_b has two planted markers (rs900, rs2500) and a polygenic part.

Deterministic: running it again rewrites identical files.

    python data/make_demo.py
"""
import pathlib

import numpy as np

from make_lm_demo import write_bed

N_CHROM, M_PER_CHROM = 4, 1000
N_MARKERS = N_CHROM * M_PER_CHROM
N_POPS, N_UNRELATED, N_FAMILIES, N_CHILDREN, N_ADMIXED = 3, 40, 25, 4, 30
N_TEMPLATES, SWITCH_RATE, MUTATION_RATE, FST = 12, 0.03, 0.005, 0.1
PLANTED_A, PLANTED_B = (500, 1700, 3200), (900, 2500)
BAD_MISSING = range(130, N_MARKERS, 100)      # 40 markers with 15% missing calls
BAD_RARE = range(170, N_MARKERS, 100)          # 40 nearly monomorphic markers


def mosaic_haplotypes(rng, templates, n_haps):
    """n_haps haplotypes (n_haps x markers) copied from the population's
    templates (chromosome x template x markers), switching template at a
    marker with probability SWITCH_RATE."""
    chunks = []
    for tmpl in templates:
        m = tmpl.shape[1]
        segment = np.cumsum(rng.random((n_haps, m)) < SWITCH_RATE, axis=1)
        pick = rng.integers(N_TEMPLATES, size=(n_haps, m))
        source = np.take_along_axis(pick, segment, axis=1)
        alleles = tmpl[source, np.arange(m)]
        chunks.append(alleles ^ (rng.random((n_haps, m)) < MUTATION_RATE))
    return np.concatenate(chunks, axis=1).astype(np.uint8)


def gamete(rng, hap_pair):
    """One recombinant haplotype of a parent (2 x markers): about one
    crossover per chromosome."""
    out = np.empty(N_MARKERS, dtype=np.uint8)
    for c in range(N_CHROM):
        cols = slice(c * M_PER_CHROM, (c + 1) * M_PER_CHROM)
        which = (rng.integers(2) + np.cumsum(rng.random(M_PER_CHROM) < 1.0 / M_PER_CHROM)) % 2
        out[cols] = hap_pair[which, np.arange(c * M_PER_CHROM, (c + 1) * M_PER_CHROM)]
    return out


def standardized(dosage):
    mean = dosage.mean(axis=1, keepdims=True)
    sd = dosage.std(axis=1, keepdims=True)
    return ((dosage - mean) / np.where(sd > 0, sd, 1)).T


def main():
    here = pathlib.Path(__file__).resolve().parent
    rng = np.random.default_rng(20250301)

    ancestral = rng.uniform(0.05, 0.95, size=N_MARKERS)
    a, b = ancestral * (1 - FST) / FST, (1 - ancestral) * (1 - FST) / FST
    pop_freq = np.clip(rng.beta(a, b, size=(N_POPS, N_MARKERS)), 0.02, 0.98)
    templates = [[(rng.random((N_TEMPLATES, M_PER_CHROM)) <
                   pop_freq[k, c * M_PER_CHROM:(c + 1) * M_PER_CHROM]).astype(np.uint8)
                  for c in range(N_CHROM)] for k in range(N_POPS)]

    rows = []   # (fid, iid, father, mother, population, haplotype pair)
    for k in range(N_POPS):
        label = f"P{k + 1}"
        n_founders = N_UNRELATED + 2 * N_FAMILIES
        haps = mosaic_haplotypes(rng, templates[k], 2 * n_founders).reshape(n_founders, 2, N_MARKERS)
        for i in range(N_UNRELATED):
            rows.append((f"{label}_U{i:02d}", f"{label}_U{i:02d}", "0", "0", k, haps[i]))
        for f in range(N_FAMILIES):
            fid = f"{label}_F{f:02d}"
            sire, dam = haps[N_UNRELATED + 2 * f], haps[N_UNRELATED + 2 * f + 1]
            rows.append((fid, f"{fid}_S", "0", "0", k, sire))
            rows.append((fid, f"{fid}_D", "0", "0", k, dam))
            for c in range(N_CHILDREN):
                child = np.stack([gamete(rng, sire), gamete(rng, dam)])
                rows.append((fid, f"{fid}_K{c + 1}", f"{fid}_S", f"{fid}_D", k, child))
    h1 = mosaic_haplotypes(rng, templates[0], N_ADMIXED)
    h2 = mosaic_haplotypes(rng, templates[1], N_ADMIXED)
    for i in range(N_ADMIXED):
        rows.append((f"ADX_{i:02d}", f"ADX_{i:02d}", "0", "0", 3, np.stack([h1[i], h2[i]])))

    n = len(rows)
    dosage = np.array([r[5].sum(axis=0) for r in rows], dtype=np.uint8).T    # markers x samples
    for j in BAD_RARE:
        dosage[j] = 0
        dosage[j, rng.choice(n, size=2, replace=False)] = 1
    missing = rng.random(dosage.shape) < 0.003
    for j in BAD_MISSING:
        missing[j] = rng.random(n) < 0.15

    sex = rng.integers(1, 3, size=n)
    population = np.array([r[4] for r in rows])
    z = standardized(dosage.astype(float))
    noise_sd = np.sqrt(0.35)

    def polygenic(count, h2):
        cols = rng.choice(N_MARKERS, size=count, replace=False)
        g = z[:, cols] @ rng.normal(size=count)
        return np.sqrt(h2) * (g - g.mean()) / g.std()

    trait_a = (sum(np.sqrt(0.1) * z[:, j] for j in PLANTED_A) + polygenic(300, 0.25)
               + np.array([0.4, 0.0, -0.4, 0.2])[population] + 0.3 * (sex == 2)
               + rng.normal(scale=noise_sd, size=n))
    trait_b = (sum(np.sqrt(0.1) * z[:, j] for j in PLANTED_B) + polygenic(300, 0.3)
               + rng.normal(scale=noise_sd, size=n))

    write_bed(here / "demo.bed", dosage, missing)

    bases = np.array(list("ACGT"))
    a1 = rng.integers(0, 4, size=N_MARKERS)
    a2 = (a1 + rng.integers(1, 4, size=N_MARKERS)) % 4
    with open(here / "demo.bim", "w") as f:
        for c in range(N_CHROM):
            pos = 10000 + np.cumsum(rng.integers(2000, 8000, size=M_PER_CHROM))
            for i in range(M_PER_CHROM):
                j = c * M_PER_CHROM + i
                f.write(f"{c + 1}\trs{j}\t0\t{pos[i]}\t{bases[a1[j]]}\t{bases[a2[j]]}\n")
    with open(here / "demo.fam", "w") as f:
        for (fid, iid, pat, mat, _, _), s in zip(rows, sex):
            f.write(f"{fid} {iid} {pat} {mat} {s} -9\n")
    with open(here / "demo_pheno.tsv", "w") as f:
        f.write("IID\tsex\ttrait_a\ttrait_b\n")
        for r, s, ta, tb in zip(rows, sex, trait_a, trait_b):
            f.write(f"{r[1]}\t{s}\t{ta:.4f}\t{tb:.4f}\n")


if __name__ == "__main__":
    main()
