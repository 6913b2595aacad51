"""load_gwas_triplet_fast against pandas.read_csv on a 1,000,000-row result table.

Both read the same tab-separated table (plain and gzip); pandas reads the three
columns it needs (usecols) and the loader its three columns by name. Prints the
median of several runs of each and the ratio ours / pandas (below 1 is faster).
"""
import argparse
import gzip
import os
import tempfile

import numpy as np
import pandas as pd

import qorvel
from common import median_time


def write_table(path, n, seed=7):
    rng = np.random.default_rng(seed)
    chrom = np.repeat(np.arange(1, 23), -(-n // 22))[:n]
    pos = np.sort(rng.integers(1, 250_000_000, n))
    beta = rng.normal(0, 0.05, n)
    se = rng.uniform(0.01, 0.1, n)
    p = rng.uniform(1e-12, 1, n)
    df = pd.DataFrame({"CHR": chrom, "SNP": [f"rs{i}" for i in range(n)], "BP": pos,
                       "A1": "A", "A2": "G", "BETA": beta, "SE": se, "P": p})
    df.to_csv(path, sep="\t", index=False, float_format="%.6g")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, "assoc.tsv")
        write_table(plain, args.rows)
        gz = plain + ".gz"
        with open(plain, "rb") as f, gzip.open(gz, "wb", compresslevel=6) as g:
            g.write(f.read())
        print(f"rows={args.rows} file={os.path.getsize(plain) / 1e6:.1f} MB "
              f"gz={os.path.getsize(gz) / 1e6:.1f} MB repeat={args.repeat}")
        for label, path in (("plain", plain), ("gzip", gz)):
            ours = median_time(lambda: qorvel.load_gwas_triplet_fast(path, ["chr"], ["bp"], ["p"]),
                               args.repeat)
            theirs = median_time(lambda: pd.read_csv(path, sep="\t", usecols=["CHR", "BP", "P"]),
                                 args.repeat)
            full = median_time(lambda: pd.read_csv(path, sep="\t"), args.repeat)
            print(f"{label:5s}  load_gwas_triplet_fast {ours:.3f} s   pandas(usecols) {theirs:.3f} s"
                  f"   pandas(all) {full:.3f} s   ratio ours/pandas(usecols) {ours / theirs:.2f}"
                  f"   ours/pandas(all) {ours / full:.2f}")


if __name__ == "__main__":
    main()
