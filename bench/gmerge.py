"""merge_genotypes of two sample halves, on `plink2 --dummy` sets with ACGT
alleles and 0.01 missing.

Against `plink1.9 --bmerge`: the PLINK halves into PLINK (2000 x 100,000).

With --against DIR, the same merges by the module found in DIR (another
build, e.g. the one before a change) side by side with this one, each call
timed inside its own process (wall and CPU time; CPU time shows less of a
busy machine), runs interleaved; prints the medians and their ratios (this
build / DIR). Inputs: the PLINK halves, and both halves as VCF
(written by convert_genotypes, so without ##contig lines) plain and gzip
(1000 x 50,000). Then, for this build only, the cost of a second read of the
records: the halves with the sites spread over 1 ... 22, X, Y, MT and the
second half without Y, so that the order of Y and MT is not settled until the
records are read again, against the same VCFs with ##contig lines, which
settle it (plain and gzip).

usage: python bench/gmerge.py [--samples 2000] [--markers 100000] [--reps 3]
           [--against DIR] [--vcf-samples 1000] [--vcf-markers 50000]
"""
import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys

import numpy as np

import qorvel
from common import DATA, dummy_set, interleaved_medians, remove

HUMAN = [str(c) for c in range(1, 23)] + ["X", "Y", "MT"]


def halves(src, out):
    """The two sample halves of `src` as PLINK sets under `out` (named after
    `src`, so that sets of other shapes never stand in for them)."""
    with open(src + ".fam") as f:
        fam = [l.split()[:2] for l in f]
    half = len(fam) // 2
    names = []
    for k, rows in enumerate((fam[:half], fam[half:])):
        name = os.path.join(out, f"{os.path.basename(src)}_half{k + 1}")
        with open(name + ".keep", "w") as f:
            f.writelines(f"{r[0]}\t{r[1]}\n" for r in rows)
        if not os.path.exists(name + ".bed"):
            subprocess.run(["plink2", "--bfile", src, "--keep", name + ".keep", "--make-bed", "--out", name],
                           check=True, capture_output=True)
        names.append(name)
    return names


def human_copy(prefix, dst, drop=None):
    """`prefix` with its sites spread in order over 1 ... 22, X, Y, MT (the
    .bed rows unchanged), without the sites of chromosome `drop`."""
    with open(prefix + ".bim") as f:
        bim = [l.split() for l in f]
    n = sum(1 for _ in open(prefix + ".fam"))
    bps = (n + 3) // 4
    rows = np.fromfile(prefix + ".bed", dtype=np.uint8, offset=3).reshape(len(bim), bps)
    chrom = [HUMAN[i * len(HUMAN) // len(bim)] for i in range(len(bim))]
    keep = [i for i in range(len(bim)) if chrom[i] != drop]
    with open(dst + ".bim", "w") as f:
        f.writelines(f"{chrom[i]}\t{bim[i][1]}\t0\t{1000 + i}\t{bim[i][4]}\t{bim[i][5]}\n" for i in keep)
    with open(dst + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01")
        f.write(rows[keep].tobytes())
    shutil.copy(prefix + ".fam", dst + ".fam")


def with_contigs(vcf, dst):
    """`vcf` with ##contig lines for 1 ... 22, X, Y, MT after its first line."""
    op = gzip.open if vcf.endswith(".gz") else open
    with op(vcf, "rt") as f, op(dst, "wt") as g:
        g.write(f.readline())
        g.writelines(f"##contig=<ID={c}>\n" for c in HUMAN)
        shutil.copyfileobj(f, g)


def timed_merge(module_dir, inputs, out):
    """Seconds of one merge_genotypes call in a process that imports the
    module from `module_dir` (None: this one); the previous output is removed
    first, inside the timing, and the call starts once earlier writes are on
    disk."""
    code = ("import os, sys, time, qorvel\n"
            "inputs, out = sys.argv[1:-1], sys.argv[-1]\n"
            "os.sync()\n"
            "t, c = time.perf_counter(), time.process_time()\n"
            "for e in ('', '.bed', '.bim', '.fam'):\n"
            "    if os.path.isfile(out + e): os.remove(out + e)\n"
            "qorvel.merge_genotypes(inputs, out)\n"
            "print(time.perf_counter() - t, time.process_time() - c)\n")
    env = dict(os.environ, PYTHONPATH=module_dir or os.path.dirname(os.path.abspath(qorvel.__file__)))
    r = subprocess.run([sys.executable, "-c", code, *inputs, out], check=True, capture_output=True, text=True,
                       env=env)
    wall, cpu = r.stdout.strip().splitlines()[-1].split()
    return float(wall), float(cpu)


def side_by_side(sides, inputs, out, reps):
    """Medians of timed_merge for each module dir in `sides`, interleaved
    (the sides take turns going first): [(wall, cpu seconds)] by side."""
    for d in sides:
        timed_merge(d, inputs, out + "_warm")  # page cache
    times = [[] for _ in sides]
    for rep in range(reps):
        turn = list(enumerate(sides))
        for k, d in turn if rep % 2 == 0 else turn[::-1]:
            times[k].append(timed_merge(d, inputs, f"{out}_{k}"))
    return [tuple(statistics.median(x) for x in zip(*t)) for t in times]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=100000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--against", default=None)
    ap.add_argument("--vcf-samples", type=int, default=1000)
    ap.add_argument("--vcf-markers", type=int, default=50000)
    a = ap.parse_args()
    out = os.path.join(DATA, "gmerge_out")
    os.makedirs(out, exist_ok=True)
    print(os.popen("uptime").read().strip())

    h1, h2 = halves(dummy_set(a.samples, a.markers, "0.01", "acgt"), out)

    # Each run first removes its previous output (both sides alike): our
    # outputs are renamed into place, and replacing a large file by rename
    # makes the file system write the new one out before the call returns.
    def ours_merge():
        remove(*(os.path.join(out, "ours_merged" + e) for e in (".bed", ".bim", ".fam")))
        qorvel.merge_genotypes([h1, h2], os.path.join(out, "ours_merged"))

    def peer_merge():
        remove(*(os.path.join(out, "peer_merged" + e) for e in (".bed", ".bim", ".fam")))
        subprocess.run(["plink1.9", "--bfile", h1, "--bmerge", h2, "--make-bed",
                        "--out", os.path.join(out, "peer_merged")], check=True, capture_output=True)

    om, pm = interleaved_medians([ours_merge, peer_merge], a.reps)
    print(f"merge two halves -> PLINK: ours {om:.3f}s  plink1.9 {pm:.3f}s  ratio {om / pm:.2f}", flush=True)

    if a.against:
        v1, v2 = halves(dummy_set(a.vcf_samples, a.vcf_markers, "0.01", "acgt"), out)
        cases = [("PLINK halves -> PLINK", [h1, h2], "merged")]
        for ext in (".vcf", ".vcf.gz"):
            vcfs = []
            for h in (v1, v2):
                if not os.path.exists(h + ext):
                    qorvel.convert_genotypes(h, h + ext)
                vcfs.append(h + ext)
            cases.append((f"{ext} halves -> PLINK", vcfs, "vmerged" + ext.replace(".", "_")))
        print(f"VCF halves of {a.vcf_samples} x {a.vcf_markers}", flush=True)
        sides = [None, os.path.abspath(a.against)]
        for label, inputs, name in cases:
            (w_this, c_this), (w_other, c_other) = side_by_side(sides, inputs, os.path.join(out, name), a.reps)
            print(f"{label:24s}: wall this {w_this:.3f}s  {a.against} {w_other:.3f}s  ratio {w_this / w_other:.3f};"
                  f"  cpu {c_this:.3f}s  {c_other:.3f}s  ratio {c_this / c_other:.3f}", flush=True)

    # The second read of the records (this build only).
    v1, v2 = halves(dummy_set(a.vcf_samples, a.vcf_markers, "0.01", "acgt"), out)
    hv1, hv2 = v1 + "_human", v2 + "_human"
    if not os.path.exists(hv2 + ".bed"):
        human_copy(v1, hv1)
        human_copy(v2, hv2, drop="Y")
    for ext in (".vcf", ".vcf.gz"):
        plain, contig = [], []
        for h in (hv1, hv2):
            if not os.path.exists(h + ext):
                qorvel.convert_genotypes(h, h + ext)
                with_contigs(h + ext, h + "_contig" + ext)
            plain.append(h + ext)
            contig.append(h + "_contig" + ext)
        (w_read, c_read), (w_contig, c_contig) = [
            side_by_side([None], inputs, os.path.join(out, "human" + tag), a.reps)[0]
            for inputs, tag in ((plain, "r"), (contig, "c"))]
        print(f"human order, no Y in half 2, {ext:7s}: wall records read again {w_read:.3f}s  ##contig lines "
              f"{w_contig:.3f}s  ratio {w_read / w_contig:.3f};  cpu {c_read:.3f}s  {c_contig:.3f}s  "
              f"ratio {c_read / c_contig:.3f}", flush=True)
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
