"""Quick start: a genome-wide linear-model scan of a small bundled PLINK set.

data/lm_demo.{bed,bim,fam} holds 400 samples and 3000 markers (phenotype in
the .fam); data/lm_demo_covar.tsv holds three covariates. The scan streams
the .bed, tests every marker with the covariates and an intercept, and writes
an association TSV to quickstart-out/ (git-ignored). The set was made by
data/make_lm_demo.py with three causal markers: rs1000, rs1500 and rs2700.
"""
import pathlib
import sys
import time

import numpy as np

import qorvel

root = pathlib.Path(__file__).resolve().parent.parent
prefix = root / "data" / "lm_demo"
out_dir = root / "quickstart-out"
out_dir.mkdir(exist_ok=True)
out_tsv = out_dir / "lm_demo.assoc.tsv"

# Phenotype from the .fam (sixth column), covariates by sample ID.
fam = [line.split() for line in open(f"{prefix}.fam")]
ids = [f[1] for f in fam]
y = np.array([float(f[5]) for f in fam])
rows = [line.rstrip("\n").split("\t") for line in open(root / "data" / "lm_demo_covar.tsv")]
cov = {r[0]: [float(v) for v in r[1:]] for r in rows[1:]}
x = np.column_stack([np.ones(len(ids)), np.array([cov[i] for i in ids])])

t0 = time.perf_counter()
written, scanned = qorvel.lm_stream_bed_to_tsv(str(prefix), y, x, None, str(out_tsv),
                                               maf_threshold=0.01, max_missing_rate=0.1)
elapsed = time.perf_counter() - t0
print(f"tested {written} of {scanned} markers in {elapsed:.2f} s -> {out_tsv.relative_to(root)}")

lines = open(out_tsv).read().splitlines()
header, body = lines[0].split("\t"), [line.split("\t") for line in lines[1:]]
pcol = header.index("pwald")
bim = [line.split() for line in open(f"{prefix}.bim")]
name = {(b[0], b[3]): b[1] for b in bim}
best = sorted(body, key=lambda f: float(f[pcol]))[:5]
print("strongest associations:")
print("  marker  " + "\t".join(header))
for f in best:
    print(f"  {name[(f[0], f[1])]:<7} " + "\t".join(f))
top3 = {name[(f[0], f[1])] for f in best[:3]}
sys.exit(0 if top3 == {"rs1000", "rs1500", "rs2700"} else 1)
