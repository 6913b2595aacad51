"""The roads that read VCF and HapMap records, in two builds of the module
side by side (for example the build before a change to the record parsers
and the one after): each workload timed in a child process per build, the
builds alternating run by run (each child times three passes of each
workload and reports their median); medians over the children and the ratio
build / baseline.

Files (made once under bench/data/, git-ignored), from a `plink2 --dummy n m
0.01 acgt` set (default 1000 x 50,000): its VCF (`plink2 --export vcf`),
plain and as one gzip member, and its HapMap (written by HmpStreamWriter).

  read      VcfChunkReader / HmpChunkReader over the whole file, chunks of 10,000
  convert   convert_genotypes to a PLINK set
  merge     merge_genotypes of the file with itself, into a PLINK set
  prepare   tulvane_prepare_input_bin, mode "bin"
and, on the PLINK set, `convert` to a plain VCF (the allele test per site).

usage: python bench/text_roads_ab.py --baseline DIR [--build build/rel]
           [--repeats 5] [--samples 1000] [--markers 50000] [--only vcf,hmp]
"""
import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from common import CHILD_TIMES, DATA, dummy_set

CHILD = r"""
import os, sys
import qorvel
path, out, label = sys.argv[1:4]
text = label != "plink"
hmp = label == "hmp"

def read():
    r = (qorvel.HmpChunkReader if hmp else qorvel.VcfChunkReader)(path)
    while r.next_chunk(10000) is not None:
        pass

def convert():
    qorvel.convert_genotypes(path, os.path.join(out, "c") if text else os.path.join(out, "c.vcf"))

def merge():
    qorvel.merge_genotypes([path, path], os.path.join(out, "m"))

def prepare():
    qorvel.tulvane_prepare_input_bin(path, os.path.join(out, "p.bin"), threads=1)

works = dict(read=read, convert=convert, merge=merge, prepare=prepare) if text else dict(convert=convert)
""" + CHILD_TIMES


def text_files(prefix):
    """{label: path} of the VCF (plain, gzip) and HapMap of a PLINK set."""
    vcf, vcf_gz, hmp = prefix + ".vcf", prefix + ".member.vcf.gz", prefix + ".hmp"
    if not os.path.exists(vcf):
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "id-paste=iid", "--out", prefix],
                       check=True, capture_output=True)
    if not os.path.exists(vcf_gz):
        with open(vcf, "rb") as f, gzip.open(vcf_gz + ".tmp", "wb", compresslevel=6) as o:
            shutil.copyfileobj(f, o)
        os.replace(vcf_gz + ".tmp", vcf_gz)
    if not os.path.exists(hmp):
        import numpy as np
        import qorvel
        r = qorvel.BedChunkReader(prefix, fill_missing=False, maf_threshold=0.0, max_missing_rate=1.0)
        w = qorvel.HmpStreamWriter(hmp + ".tmp", r.sample_ids)
        while (c := r.next_chunk(10000)) is not None:
            w.write_chunk(np.where(c[0] < 0, -9, c[0]).astype(np.int8), c[1])
        w.close()
        os.replace(hmp + ".tmp", hmp)
    return {"vcf": vcf, "vcf.gz": vcf_gz, "hmp": hmp, "plink": prefix}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--build", default="build/rel")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--only", default="", help="comma-separated file labels (vcf, vcf.gz, hmp, plink)")
    a = ap.parse_args()
    files = text_files(dummy_set(a.samples, a.markers, "0.01", "acgt"))
    builds = {"baseline": os.path.abspath(a.baseline), "build": os.path.abspath(a.build)}
    print(f"{a.samples} x {a.markers}; median of {a.repeats} alternating runs, one child process per run; "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'file':<10}{'workload':<10}{'MiB':>7}{'baseline s':>12}{'build s':>10}{'ratio':>8}")
    for label, path in files.items():
        if a.only and label not in a.only.split(","):
            continue
        times = {k: [] for k in builds}
        for _ in range(a.repeats):
            for key, mod in builds.items():
                with tempfile.TemporaryDirectory(dir=DATA) as out:
                    r = subprocess.run([sys.executable, "-c", CHILD, path, out, label],
                                       env=dict(os.environ, PYTHONPATH=mod), check=True, capture_output=True,
                                       text=True)
                times[key].append(json.loads(r.stdout.strip().splitlines()[-1]))
        size = os.path.getsize(path if label != "plink" else path + ".bed") / 2**20
        for name in times["baseline"][0]:
            b = statistics.median(t[name] for t in times["baseline"])
            n = statistics.median(t[name] for t in times["build"])
            print(f"{label:<10}{name:<10}{size:7.1f}{b:12.3f}{n:10.3f}{n / b:8.3f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
