"""convert_genotypes PLINK -> VCF against `plink2 --export vcf` at the same
thread count, on `plink2 --dummy` sets of two shapes (427 x 358,499 with 0.01
missing and ACGT alleles, the shape of a real panel; 2000 x 100,000).

Two pairs per set, run interleaved in one process:
  plain .vcf   ours against `plink2 --export vcf`
  .vcf.gz      ours (one gzip member) against `plink2 --export vcf bgz`
               (BGZF, many members: a speed reference only)
Each run first removes the previous output of its side (inside the
timing, alike for both sides) and starts once the earlier outputs are on
disk (untimed: plink2 leaves its output unsynced, ours is synced before it
is renamed into place). Prints the medians, the ratios ours / plink2 (below
1 is faster) and `uptime`.

usage: python bench/convert_vcf.py [--threads T] [--reps R] [--shapes 427x358499,2000x100000] [--no-gz]
"""
import argparse
import os
import subprocess

import qorvel
from common import DATA, dummy_set, interleaved_medians, remove


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--shapes", default="427x358499,2000x100000")
    ap.add_argument("--no-gz", action="store_true")
    a = ap.parse_args()
    out = os.path.join(DATA, "convert_vcf_out")
    os.makedirs(out, exist_ok=True)
    print(os.popen("uptime").read().strip())
    for shape in a.shapes.split(","):
        n, m = (int(v) for v in shape.split("x"))
        src = dummy_set(n, m, "0.01", "acgt")

        def ours(ext):
            def run():
                path = os.path.join(out, "ours" + ext)
                remove(path)
                qorvel.convert_genotypes(src, path, threads=a.threads)
            return run

        def peer(mode):
            def run():
                prefix = os.path.join(out, "peer")
                remove(prefix + ".vcf", prefix + ".vcf.gz")
                subprocess.run(["plink2", "--bfile", src, "--export", *mode, "--threads", str(a.threads),
                                "--out", prefix], check=True, capture_output=True)
            return run

        pairs = [("plain .vcf", ours(".vcf"), peer(["vcf"]), "plink2 vcf")]
        if not a.no_gz:
            pairs.append((".vcf.gz", ours(".vcf.gz"), peer(["vcf", "bgz"]), "plink2 vcf bgz"))
        for label, o, p, pname in pairs:
            to, tp = interleaved_medians([o, p], a.reps, sync=True)
            print(f"{n} x {m}, threads {a.threads}, {label:10s}: ours {to:7.3f} s  {pname} {tp:7.3f} s  "
                  f"ratio {to / tp:.2f}", flush=True)
    remove(*(os.path.join(out, f) for f in ("ours.vcf", "ours.vcf.gz", "peer.vcf", "peer.vcf.gz", "peer.log")))
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
