"""VcfStreamWriter against `plink2 --export vcf --threads 1` on the same
genotypes, on sets of two shapes (427 x 358,499, the shape of a real panel,
and 2000 x 100,000) of two kinds: `plink2 --dummy` sets (0.01 missing, ACGT
alleles, independent markers) and the real-LD sets of bench/realld.py
(founder mosaics, a U-shaped allele-frequency spectrum, about 0.75% missing).

Timed sides, run interleaved in one process (medians):
  reader   chunks of `--chunk` rows read by BedChunkReader (missing calls kept,
           no QC), turned to int8 and written to a plain .vcf: the whole
           pipeline, as plink2 reads the set and writes it
  matrix   the writer alone: the set decoded with NumPy into an int8 matrix
           before any timing, written in chunks
  plink2   `plink2 --export vcf --threads 1`
  gz       (with --gz) the matrix written to a .vcf.gz
Each run writes a new file (the earlier output is removed untimed: truncating
a large file costs as much as writing it) and starts once what the runs before
it wrote is on disk (os.sync, untimed). Prints the ratios ours / plink2
(below 1 is faster) and `uptime`.

usage: python bench/stream_writers.py [--shapes 427x358499,2000x100000] [--chunk 10000] [--reps 3] [--gz]
                                     [--sets dummy,realld]
"""
import argparse
import os
import statistics
import subprocess
import time

import numpy as np

import qorvel
from common import DATA, dummy_set
from realld import realld_set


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


def run_shape(kind, n, m, a):
    prefix = realld_set(n, m) if kind == "realld" else dummy_set(n, m, "0.01", "acgt")
    geno, sites, ids = load_set(prefix, n)
    chunks = [(geno[s:s + a.chunk], sites[s:s + a.chunk]) for s in range(0, m, a.chunk)]
    out = os.path.join(DATA, "stream_out")

    def from_reader():
        r = qorvel.BedChunkReader(prefix, maf_threshold=0.0, max_missing_rate=1.0, fill_missing=False)
        w = qorvel.VcfStreamWriter(out + "_reader.vcf", r.sample_ids)
        while (c := r.next_chunk(a.chunk)) is not None:
            w.write_chunk(c[0].astype(np.int8), c[1])
        w.close()

    def from_matrix(ext):
        def run():
            w = qorvel.VcfStreamWriter(out + ext, ids)
            for g, s in chunks:
                w.write_chunk(g, s)
            w.close()
        return run

    def plink2():
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "--threads", "1", "--out",
                        out + "_plink2"], check=True, capture_output=True)

    sides = [("reader", from_reader, out + "_reader.vcf"), ("matrix", from_matrix(".vcf"), out + ".vcf"),
             ("plink2", plink2, out + "_plink2.vcf")]
    if a.gz:
        sides.append(("gz", from_matrix(".vcf.gz"), out + ".vcf.gz"))
    times = {name: [] for name, _, _ in sides}
    for rep in range(a.reps + 1):  # the first round warms up
        for name, fn, path in sides:
            if os.path.exists(path):
                os.remove(path)
            os.sync()  # untimed: no side pays for the writeback of the one before it
            t0 = time.perf_counter()
            fn()
            if rep:
                times[name].append(time.perf_counter() - t0)
    med = {name: statistics.median(t) for name, t in times.items()}
    print(f"{kind} set: {n} samples x {m} SNPs, chunks of {a.chunk}, {a.reps} reps (medians)")
    for name, _, path in sides:
        print(f"  {name:7s} {med[name]:8.3f} s  ({os.path.getsize(path) / 2**20:.0f} MiB)")
    print(f"  ratio ours / plink2 --threads 1: reader {med['reader'] / med['plink2']:.2f}, "
          f"matrix {med['matrix'] / med['plink2']:.2f}", flush=True)
    for _, _, path in sides:
        os.remove(path)
    if os.path.exists(out + "_plink2.log"):
        os.remove(out + "_plink2.log")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="427x358499,2000x100000")
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--gz", action="store_true")
    ap.add_argument("--sets", default="dummy,realld")
    a = ap.parse_args()
    print(os.popen("uptime").read().strip())
    for shape in a.shapes.split(","):
        n, m = (int(v) for v in shape.split("x"))
        for kind in a.sets.split(","):
            run_shape(kind, n, m, a)
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
