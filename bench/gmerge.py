"""merge_genotypes of two sample halves, on `plink2 --dummy` sets with ACGT
alleles and 0.01 missing.

Against `plink1.9 --bmerge`: the PLINK halves into PLINK (2000 x 100,000).

Then merges into PLINK, each call timed inside its own process (wall and CPU
time; CPU time shows less of a busy machine), with how often each input file
is opened (strace): the PLINK halves; both halves as VCF (written by
convert_genotypes, so without ##contig lines), plain and gzip (1000 x
50,000); the same with the sites spread over 1 ... 22, X, Y, MT and the
second half without Y, without ##contig lines (the order of Y and MT is
settled by a second read of the records), with ##contig lines in the human
order (which settle it), with lists that end in two unplaced contigs, in the
other order in the second half (lists that disagree on chromosomes no records
order), and with the sites sorted by the merge's key (1 ... 22, MT, X, Y)
under human-order lines (which the records leave). With --against DIR,
the same merges by the module found in DIR (another build, e.g. the one
before a change) side by side with this one, runs interleaved; prints the
medians and their ratios (this build / DIR); the MT-first case by this build
alone.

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
UNPLACED = ["GL000192.1", "GL000193.1"]
KEYED = HUMAN[:22] + ["MT", "X", "Y"]  # sorted by the merge's key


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


def human_copy(prefix, dst, drop=None, order=HUMAN):
    """`prefix` with its sites spread in order over `order` (1 ... 22, X, Y,
    MT; the .bed rows unchanged), without the sites of chromosome `drop`."""
    with open(prefix + ".bim") as f:
        bim = [l.split() for l in f]
    n = sum(1 for _ in open(prefix + ".fam"))
    bps = (n + 3) // 4
    rows = np.fromfile(prefix + ".bed", dtype=np.uint8, offset=3).reshape(len(bim), bps)
    chrom = [order[i * len(order) // len(bim)] for i in range(len(bim))]
    keep = [i for i in range(len(bim)) if chrom[i] != drop]
    with open(dst + ".bim", "w") as f:
        f.writelines(f"{chrom[i]}\t{bim[i][1]}\t0\t{1000 + i}\t{bim[i][4]}\t{bim[i][5]}\n" for i in keep)
    with open(dst + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01")
        f.write(rows[keep].tobytes())
    shutil.copy(prefix + ".fam", dst + ".fam")


def with_contigs(vcf, dst, labels):
    """`vcf` with ##contig lines for `labels` after its first line."""
    op = gzip.open if vcf.endswith(".gz") else open
    with op(vcf, "rt") as f, op(dst, "wt") as g:
        g.write(f.readline())
        g.writelines(f"##contig=<ID={c}>\n" for c in labels)
        shutil.copyfileobj(f, g)


def input_opens(module_dir, inputs, out):
    """How often each input file (a PLINK set's .bim) is opened by one merge
    with the module in `module_dir` (None: this one), counted with strace;
    None without strace or when the merge fails."""
    if shutil.which("strace") is None:
        return None
    log = out + ".strace"
    code = "import sys, qorvel\nqorvel.merge_genotypes(sys.argv[1:-1], sys.argv[-1])\n"
    env = dict(os.environ, PYTHONPATH=module_dir or os.path.dirname(os.path.abspath(qorvel.__file__)))
    r = subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", log, sys.executable, "-c", code, *inputs, out],
                       capture_output=True, env=env)
    if r.returncode != 0:
        return None
    with open(log) as f:
        text = f.read()
    os.remove(log)
    files = [i if is_text(i) else i + ".bim" for i in inputs]
    return [text.count(f'"{f}"') for f in files]


def is_text(path):
    return path.endswith((".vcf", ".vcf.gz", ".hmp", ".hmp.gz"))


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

    # VCF halves: as written by convert_genotypes (no ##contig lines), and
    # with the sites spread over 1 ... 22, X, Y, MT, the second half without
    # Y: without ##contig lines the order of Y and MT is not settled until
    # the records are read again; ##contig lines in the human order settle
    # it; lists that end in two unplaced contigs in the other order in the
    # second half disagree with the first half's on chromosomes no records
    # order (refused before the merge took its order from the records); the
    # sites sorted by the merge's key (MT before X) under ##contig lines in
    # the human order, which the records leave (before, the merge started
    # over when it met X after MT).
    v1, v2 = halves(dummy_set(a.vcf_samples, a.vcf_markers, "0.01", "acgt"), out)
    hv1, hv2 = v1 + "_human", v2 + "_human"
    kv1, kv2 = v1 + "_keyed", v2 + "_keyed"
    if not os.path.exists(hv2 + ".bed"):
        human_copy(v1, hv1)
        human_copy(v2, hv2, drop="Y")
    if not os.path.exists(kv2 + ".bed"):
        human_copy(v1, kv1, order=KEYED)
        human_copy(v2, kv2, drop="Y", order=KEYED)
    cases = [("PLINK halves", [h1, h2], "merged", True)]
    for ext in (".vcf", ".vcf.gz"):
        vcfs, plain, contig, unplaced = [], [], [], []
        for h in (v1, v2):
            if not os.path.exists(h + ext):
                qorvel.convert_genotypes(h, h + ext)
            vcfs.append(h + ext)
        for k, h in enumerate((hv1, hv2)):
            if not os.path.exists(h + ext):
                qorvel.convert_genotypes(h, h + ext)
            if not os.path.exists(h + "_unplaced" + ext):
                with_contigs(h + ext, h + "_contig" + ext, HUMAN)
                with_contigs(h + ext, h + "_unplaced" + ext, HUMAN + UNPLACED[::-1 if k else 1])
            plain.append(h + ext)
            contig.append(h + "_contig" + ext)
            unplaced.append(h + "_unplaced" + ext)
        keyed = []
        for h in (kv1, kv2):
            if not os.path.exists(h + "_contig" + ext):
                qorvel.convert_genotypes(h, h + ext)
                with_contigs(h + ext, h + "_contig" + ext, HUMAN)
            keyed.append(h + "_contig" + ext)
        tag = ext.replace(".", "_")
        cases += [(f"{ext} halves", vcfs, "vmerged" + tag, True),
                  (f"{ext} human, records read again", plain, "hr" + tag, True),
                  (f"{ext} human, ##contig lines", contig, "hc" + tag, True),
                  (f"{ext} MT before X under human ##contig", keyed, "hk" + tag, True),
                  (f"{ext} human, ##contig unplaced swapped", unplaced, "hu" + tag, False)]
    print(f"VCF halves of {a.vcf_samples} x {a.vcf_markers}; opens: times each input file is opened", flush=True)
    sides = [None] + ([os.path.abspath(a.against)] if a.against else [])
    for label, inputs, name, both in cases:
        run_sides = sides if both else sides[:1]
        times = side_by_side(run_sides, inputs, os.path.join(out, name), a.reps)
        opens = [input_opens(d, inputs, os.path.join(out, name + "_opens")) for d in run_sides]
        line = f"{label:36s}: wall this {times[0][0]:.3f}s  cpu {times[0][1]:.3f}s  opens {opens[0]}"
        if len(run_sides) > 1:
            (w_this, c_this), (w_other, c_other) = times
            line += (f";  {a.against}: wall {w_other:.3f}s  cpu {c_other:.3f}s  opens {opens[1]};  ratio wall "
                     f"{w_this / w_other:.3f}  cpu {c_this / c_other:.3f}")
        print(line, flush=True)
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
