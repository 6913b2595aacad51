"""Size of convert_genotypes' `.vcf.gz` against `gzip -6` of the same text,
on sets with the linkage disequilibrium of real chromosomes (bench/realld.py)
and on `plink2 --dummy` sets (independent markers), at the shapes of the
convert bench (427 x 358,499, the shape of a real panel; 2000 x 100,000).

For each set: the plain `.vcf` and the `.vcf.gz` are written by
convert_genotypes (`threads`); the `.vcf.gz` must be one gzip member whose
text is the plain file's (checked, streamed); `gzip -6 -c` of the plain file
is the reference. Prints both sizes, the ratio ours / gzip -6 (the goal is
at most 1.03) and `uptime`.

usage: python bench/vcf_gz_size.py [--threads 4] [--shapes 427x358499,2000x100000] [--kinds realld,dummy]
"""
import argparse
import os
import subprocess
import zlib

import qorvel
from common import DATA, dummy_set, remove
from realld import realld_set


def same_text(gz_path, plain_path):
    """The gzip file is one member whose text is the plain file's."""
    d = zlib.decompressobj(wbits=31)
    with open(gz_path, "rb") as g, open(plain_path, "rb") as p:
        while chunk := g.read(1 << 22):
            if d.eof:
                return False
            out = d.decompress(chunk)
            if p.read(len(out)) != out:
                return False
        return d.eof and d.unused_data == b"" and p.read(1) == b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--shapes", default="427x358499,2000x100000")
    ap.add_argument("--kinds", default="realld,dummy")
    a = ap.parse_args()
    out = os.path.join(DATA, "vcf_gz_size_out")
    os.makedirs(out, exist_ok=True)
    plain, gz = os.path.join(out, "v.vcf"), os.path.join(out, "v.vcf.gz")
    print(os.popen("uptime").read().strip())
    for kind in a.kinds.split(","):
        for shape in a.shapes.split(","):
            n, m = (int(v) for v in shape.split("x"))
            src = realld_set(n, m) if kind == "realld" else dummy_set(n, m, "0.01", "acgt")
            qorvel.convert_genotypes(src, plain, threads=a.threads)
            qorvel.convert_genotypes(src, gz, threads=a.threads)
            ok = same_text(gz, plain)
            ref = subprocess.run(f"gzip -6 -c '{plain}' | wc -c", shell=True, check=True, capture_output=True,
                                 text=True)
            ours, gz6 = os.path.getsize(gz), int(ref.stdout)
            print(f"{kind:7s} {n} x {m}: text {os.path.getsize(plain) / 2**20:8.1f} MiB  ours {ours / 2**20:7.2f} MiB  "
                  f"gzip -6 {gz6 / 2**20:7.2f} MiB  ratio {ours / gz6:.4f}  one member, same text: {ok}",
                  flush=True)
            remove(plain, gz)
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
