"""Writes the small PLINK set of the quick start: data/lm_demo.{bed,bim,fam}
(400 samples x 3000 markers, about 1% missing calls, phenotype in the .fam)
and data/lm_demo_covar.tsv (sex, age and one principal component).

The phenotype depends on the covariates and on three markers (rs1000,
rs1500, rs2700), so a linear-model scan has something to find. Deterministic:
running it again rewrites identical files.

    python data/make_lm_demo.py
"""
import pathlib

import numpy as np

N_SAMPLES, N_MARKERS = 400, 3000
CAUSAL = {1000: 0.6, 1500: -0.6, 2700: 0.6}


def write_bed(path, dosage, missing):
    """A SNP-major .bed of `dosage` (markers x samples, copies of the second
    allele) with the calls where `missing` is set left out."""
    m, n = dosage.shape
    # BED codes: 00 hom. first allele, 10 het, 11 hom. second allele, 01 missing.
    codes = np.array([0, 2, 3], dtype=np.uint8)[dosage]
    codes[missing] = 1
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, -1, 4)
    packed = q[..., 0] | (q[..., 1] << 2) | (q[..., 2] << 4) | (q[..., 3] << 6)
    pathlib.Path(path).write_bytes(b"\x6c\x1b\x01" + packed.astype(np.uint8).tobytes())


def main():
    here = pathlib.Path(__file__).resolve().parent
    rng = np.random.default_rng(20240601)
    freq = rng.uniform(0.05, 0.5, size=N_MARKERS)
    dosage = (rng.random((N_MARKERS, N_SAMPLES)) < freq[:, None]).astype(np.uint8) + \
             (rng.random((N_MARKERS, N_SAMPLES)) < freq[:, None]).astype(np.uint8)
    missing = rng.random((N_MARKERS, N_SAMPLES)) < 0.01

    sex = rng.integers(1, 3, size=N_SAMPLES)
    age = rng.uniform(20, 70, size=N_SAMPLES).round(1)
    pc1 = rng.normal(size=N_SAMPLES).round(4)
    pheno = 0.3 * (sex == 2) + 0.02 * age + 0.5 * pc1 + rng.normal(size=N_SAMPLES)
    for row, effect in CAUSAL.items():
        pheno += effect * dosage[row]
    pheno = pheno.round(5)

    write_bed(here / "lm_demo.bed", dosage, missing)

    bases = np.array(list("ACGT"))
    a1 = rng.integers(0, 4, size=N_MARKERS)
    a2 = (a1 + rng.integers(1, 4, size=N_MARKERS)) % 4
    with open(here / "lm_demo.bim", "w") as f:
        for i in range(N_MARKERS):
            chrom = 1 + i // 1000
            f.write(f"{chrom}\trs{i}\t0\t{10000 + 1000 * (i % 1000)}\t{bases[a1[i]]}\t{bases[a2[i]]}\n")
    ids = [f"ind{i:03d}" for i in range(N_SAMPLES)]
    with open(here / "lm_demo.fam", "w") as f:
        for i, s in enumerate(ids):
            f.write(f"fam{i:03d}\t{s}\t0\t0\t{sex[i]}\t{pheno[i]}\n")
    with open(here / "lm_demo_covar.tsv", "w") as f:
        f.write("IID\tsex\tage\tpc1\n")
        for i, s in enumerate(ids):
            f.write(f"{s}\t{sex[i]}\t{age[i]}\t{pc1[i]}\n")


if __name__ == "__main__":
    main()
