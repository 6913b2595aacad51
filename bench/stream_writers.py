"""VcfStreamWriter against `plink2 --export vcf --threads 1` on the same genotypes.

A PLINK set of n samples x m SNPs is made once with `plink2 --dummy`; its
genotypes are decoded with NumPy into an int8 (m, n) matrix and its sites into
SiteInfo lists, both before any timing. Timed: writing the matrix in chunks of
`--chunk` rows to a plain .vcf (and, beside it, to a .vcf.gz) against plink2
exporting the set as a plain VCF. The runs alternate; medians and the ratio
ours / plink2 (below 1 is faster) are printed with the machine load. Each run
writes a new file (earlier outputs are removed untimed).
"""
import argparse
import os
import statistics
import subprocess
import time

import numpy as np

import qorvel
from common import DATA, dummy_set


def load_set(prefix, n):
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)[3:].reshape(-1, (n + 3) // 4)
    codes = ((raw[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3).reshape(raw.shape[0], -1)[:, :n]
    geno = np.array([0, -9, 1, 2], np.int8)[codes]
    sites = []
    with open(prefix + ".bim") as f:
        for line in f:
            c, _, _, pos, a1, a2 = line.split()
            sites.append(qorvel.SiteInfo(c, int(pos), a1, a2))
    with open(prefix + ".fam") as f:
        ids = [line.split()[1] for line in f]
    return geno, sites, ids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    prefix = dummy_set(a.samples, a.snps)
    geno, sites, ids = load_set(prefix, a.samples)
    chunks = [(geno[s:s + a.chunk], sites[s:s + a.chunk]) for s in range(0, a.snps, a.chunk)]
    out = os.path.join(DATA, "stream_out")

    def ours(ext):
        def run():
            w = qorvel.VcfStreamWriter(out + ext, ids)
            for g, s in chunks:
                w.write_chunk(g, s)
            w.close()
        return run

    def plink2():
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "--threads", "1", "--out",
                        out + "_plink2"], check=True, capture_output=True)

    # Each side writes a new file: an earlier output is removed outside the
    # timing (truncating a large file costs as much as writing it, and would
    # fall on whichever side came second).
    sides = [(ours(".vcf"), out + ".vcf"), (plink2, out + "_plink2.vcf"), (ours(".vcf.gz"), out + ".vcf.gz")]
    times = [[] for _ in sides]
    for rep in range(a.reps + 1):  # the first round warms up
        for k, (fn, path) in enumerate(sides):
            if os.path.exists(path):
                os.remove(path)
            t0 = time.perf_counter()
            fn()
            if rep:
                times[k].append(time.perf_counter() - t0)
    t_ours, t_plink2, t_gz = (statistics.median(t) for t in times)
    print(f"load: {os.getloadavg()}")
    print(f"{a.samples} samples x {a.snps} SNPs, chunks of {a.chunk}, {a.reps} reps (medians)")
    print(f"VcfStreamWriter .vcf    {t_ours:8.3f} s  ({os.path.getsize(out + '.vcf') / 2**20:.0f} MiB)")
    print(f"plink2 --export vcf     {t_plink2:8.3f} s  ({os.path.getsize(out + '_plink2.vcf') / 2**20:.0f} MiB)")
    print(f"VcfStreamWriter .vcf.gz {t_gz:8.3f} s  ({os.path.getsize(out + '.vcf.gz') / 2**20:.0f} MiB)")
    print(f"ratio ours / plink2 (plain): {t_ours / t_plink2:.3f}")
    for ext in (".vcf", ".vcf.gz", "_plink2.vcf"):
        os.remove(out + ext)


if __name__ == "__main__":
    main()
