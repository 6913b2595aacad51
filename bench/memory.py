"""Peak resident memory of whole processes against plink2, on `plink2 --dummy`
sets from 1,000 to 10,000 samples, at the same thread count on both sides:

  convert   convert_genotypes to .vcf and .vcf.gz   vs plink2 --export vcf [bgz]
  grm       grm_stream_bed_f32_to_npy, grm_packed_bed_f32
                                                   vs plink2 --make-rel bin square
  lm        lm_stream_bed_to_tsv, whole map and mmap_window_mb=64
                                                   vs plink2 --glm hide-covar

Each run is a process of its own; its peak resident set (/usr/bin/time's
maximum resident set size, in MiB) and wall time are printed, with the ratios ours / plink2
(and windowed / whole map). Our side runs `python3 -c` (the interpreter
with NumPy and the module loaded holds about 35-40 MiB before any work: the
`baseline` line). With --module-dir the module is taken from that folder
(a build to compare with). Prints `uptime` before and after.

usage: python bench/memory.py [--threads 4] [--module-dir build/dev]
           [--convert 1000x50000,10000x20000] [--grm 1000x200000,10000x20000]
           [--lm 1000x200000,10000x50000] [--only convert,grm,lm]
"""
import argparse
import os
import subprocess
import sys

from common import DATA, dummy_set, remove
from lm_scan import make_set


def peak(cmd, env=None):
    """(peak resident MiB, wall seconds) of one child process, measured by
    /usr/bin/time (a child forked from this interpreter would count the
    interpreter's own pages from before its exec)."""
    r = subprocess.run(["/usr/bin/time", "-f", "@@ %M %e", *cmd], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[:3]} failed: {r.stderr[-2000:]}")
    kib, wall = r.stderr.rsplit("@@ ", 1)[1].split()
    return int(kib) / 1024.0, float(wall)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--module-dir", default=None)
    ap.add_argument("--convert", default="1000x50000,10000x20000")
    ap.add_argument("--grm", default="1000x200000,10000x20000")
    ap.add_argument("--lm", default="1000x200000,10000x50000")
    ap.add_argument("--only", default="convert,grm,lm")
    a = ap.parse_args()
    t = a.threads
    env = dict(os.environ)
    if a.module_dir:
        env["PYTHONPATH"] = os.path.abspath(a.module_dir)
    out = os.path.join(DATA, "memory_out")
    os.makedirs(out, exist_ok=True)

    def ours(code):
        return peak([sys.executable, "-c", "import numpy as np, qorvel\n" + code], env)

    def plink(*args):
        return peak(["plink2", *args, "--threads", str(t), "--out", os.path.join(out, "peer")])

    def show(label, fig, ref=None):
        mib, s = fig
        extra = f"  x {mib / ref[0]:5.2f} mem  x {s / ref[1]:5.2f} time" if ref else ""
        print(f"  {label:44s} {mib:8.1f} MiB {s:8.2f} s{extra}", flush=True)

    print(os.popen("uptime").read().strip())
    print(f"threads {t}, module from {os.path.abspath(a.module_dir) if a.module_dir else 'the installed package'}")
    show("baseline (python3, numpy, qorvel)", ours("pass"))
    only = a.only.split(",")

    if "convert" in only:
        for shape in a.convert.split(","):
            n, m = (int(v) for v in shape.split("x"))
            src = dummy_set(n, m, "0.01", "acgt")
            print(f"convert {n} x {m}")
            for ext, mode in ((".vcf", ["vcf"]), (".vcf.gz", ["vcf", "bgz"])):
                path = os.path.join(out, "ours" + ext)
                o = ours(f"qorvel.convert_genotypes({src!r}, {path!r}, threads={t})")
                remove(path)
                p = plink("--bfile", src, "--export", *mode)
                remove(*(os.path.join(out, "peer" + e) for e in (".vcf", ".vcf.gz")))
                show(f"plink2 --export {' '.join(mode)}", p)
                show(f"convert_genotypes {ext}", o, p)

    if "grm" in only:
        for shape in a.grm.split(","):
            n, m = (int(v) for v in shape.split("x"))
            src = dummy_set(n, m, "0", seed=7)
            kw = f"method=2, maf_threshold=0.0, max_missing_rate=1.0, threads={t}"
            npy = os.path.join(out, "g.npy")
            print(f"grm {n} x {m} (.bed {os.path.getsize(src + '.bed') / 2**20:.1f} MiB)")
            p = plink("--bfile", src, "--make-rel", "bin", "square")
            show("plink2 --make-rel bin square", p)
            packed = ours(f"qorvel.grm_packed_bed_f32({src!r}, {kw})")
            show("grm_packed_bed_f32", packed, p)
            stream = ours(f"qorvel.grm_stream_bed_f32_to_npy({src!r}, {npy!r}, {kw})")
            show("grm_stream_bed_f32_to_npy", stream, p)
            print(f"    streamed / in-memory: x {stream[0] / packed[0]:.2f} mem")
            remove(npy, *(os.path.join(out, "peer" + e) for e in (".rel.bin", ".rel.id")))

    if "lm" in only:
        for shape in a.lm.split(","):
            n, m = (int(v) for v in shape.split("x"))
            prefix, covar = make_set(n, m)
            tsv = os.path.join(out, "lm.tsv")
            setup = (f"fam = [l.split() for l in open({prefix + '.fam'!r})]\n"
                     "y = np.array([float(f[5]) for f in fam])\n"
                     f"c = np.loadtxt({str(covar)!r}, skiprows=1, usecols=(2, 3, 4))\n"
                     "x = np.column_stack([np.ones(len(y)), c])\n")
            print(f"lm {n} x {m} (.bed {os.path.getsize(prefix + '.bed') / 2**20:.1f} MiB)")
            p = plink("--bfile", prefix, "--covar", str(covar), "--glm", "hide-covar")
            show("plink2 --glm hide-covar", p)
            whole = ours(setup + f"qorvel.lm_stream_bed_to_tsv({prefix!r}, y, x, None, {tsv!r}, threads={t})")
            show("lm_stream_bed_to_tsv", whole, p)
            win = ours(setup + f"qorvel.lm_stream_bed_to_tsv({prefix!r}, y, x, None, {tsv!r}, threads={t}, "
                               "mmap_window_mb=64)")
            show("lm_stream_bed_to_tsv(mmap_window_mb=64)", win, p)
            print(f"    windowed / whole map: x {win[0] / whole[0]:.2f} mem  x {win[1] / whole[1]:.2f} time")
            remove(tsv, os.path.join(out, "peer.PHENO1.glm.linear"))
    remove(os.path.join(out, "peer.log"))
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
