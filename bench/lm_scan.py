"""Linear-model association scans against `plink2 --glm` on the same PLINK set,
covariates and thread count: medians of repeated runs and their ratios.

  - glmf32_packed_assoc_to_tsv: the packed record already loaded in memory;
  - lm_stream_bed_to_tsv: straight from the .bed/.bim/.fam files;
  - plink2 --glm hide-covar: from the files (process start included).

The set (no missing genotypes, a scalar phenotype) is made once by
`plink2 --dummy` under bench/data/ (git-ignored), with three normal
covariates; every scan adds an intercept.

usage: python bench/lm_scan.py [--samples 5000] [--markers 200000]
                               [--threads 8] [--repeats 5]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

import qorvel
from common import dummy_set

ROOT = pathlib.Path(__file__).resolve().parent


def make_set(n, m):
    prefix = dummy_set(n, m, "acgt", "scalar-pheno")
    covar = pathlib.Path(f"{prefix}.covar")
    if not covar.exists():
        rng = np.random.default_rng(1)
        with open(covar, "w") as f:
            f.write("#FID\tIID\tc1\tc2\tc3\n")
            for line in open(f"{prefix}.fam"):
                fid, iid = line.split()[:2]
                f.write(f"{fid}\t{iid}\t" + "\t".join(f"{v:.6f}" for v in rng.normal(size=3)) + "\n")
    return prefix, covar


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=200000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    prefix, covar = make_set(a.samples, a.markers)
    out = ROOT / "data" / "out"
    out.mkdir(exist_ok=True)

    fam = [line.split() for line in open(f"{prefix}.fam")]
    y = np.array([float(f[5]) for f in fam])
    cov = np.array([[float(v) for v in line.split()[2:]] for line in list(open(covar))[1:]])
    x = np.column_stack([np.ones(len(y)), cov])
    bim = [line.split() for line in open(f"{prefix}.bim")]

    packed, _, maf, _, n_samples = qorvel.load_bed_2bit_packed(str(prefix))
    flip = np.asarray(qorvel.bed_packed_row_flip_mask(packed, n_samples), dtype=bool)
    chrom = [b[0] for b in bim]
    pos = [int(b[3]) for b in bim]
    # The counted allele is the second BIM allele, or the first on a flipped row.
    allele0 = [b[5] if f else b[4] for b, f in zip(bim, flip)]
    allele1 = [b[4] if f else b[5] for b, f in zip(bim, flip)]

    def ours_packed():
        qorvel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n_samples, flip, maf, chrom, pos, allele0,
                                          allele1, str(out / "packed.tsv"), threads=a.threads)

    def ours_stream():
        qorvel.lm_stream_bed_to_tsv(str(prefix), y, x, None, str(out / "stream.tsv"), threads=a.threads)

    def plink():
        subprocess.run(["plink2", "--bfile", str(prefix), "--covar", str(covar), "--glm", "hide-covar",
                        "--threads", str(a.threads), "--out", str(out / "plink")],
                       check=True, capture_output=True)

    runs = {"packed": ours_packed, "stream": ours_stream, "plink2": plink}
    for fn in runs.values():  # warm the page cache and the pools
        fn()
    times = {k: [] for k in runs}
    for _ in range(a.repeats):  # interleaved, so that load changes hit all three
        for k, fn in runs.items():
            times[k].append(timed(fn))
    med = {k: statistics.median(v) for k, v in times.items()}

    # Same answers: p-values of the three files agree.
    p_ref = [line.split("\t")[11] for line in list(open(out / "plink.PHENO1.glm.linear"))[1:]]
    p_ref = np.array([np.nan if v == "NA" else float(v) for v in p_ref])
    for name in ("packed", "stream"):
        p = np.array([float(line.split("\t")[7]) for line in list(open(out / f"{name}.tsv"))[1:]])
        ok = np.isfinite(p_ref)
        worst = np.max(np.abs(p[ok] / p_ref[ok] - 1))
        print(f"{name}: largest relative p-value difference to plink2: {worst:.1e}")

    print(f"{a.samples} samples x {a.markers} markers, 3 covariates + intercept, threads={a.threads}, "
          f"median of {a.repeats} (load average {os.getloadavg()[0]:.1f})")
    print(f"{'scan':<44}{'median s':>10}{'x plink2':>10}")
    rows = [("glmf32_packed_assoc_to_tsv (packed loaded)", "packed"),
            ("lm_stream_bed_to_tsv (from the files)", "stream"),
            ("plink2 --glm (from the files)", "plink2")]
    for label, k in rows:
        print(f"{label:<44}{med[k]:>10.3f}{med[k] / med['plink2']:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
