"""The gzip and BGZF readers of two builds of the module side by side (for
example the build before a change to the line reader and the one after), on
intact files: each workload timed in a child process per build, the builds
alternating run by run (each child times three passes of each workload and
reports their median); medians over the children and the ratio build /
baseline.

Files (made once under bench/data/, git-ignored): the VCF of a PLINK set as
BGZF (`plink2 --export vcf bgz`) and as one plain gzip member (`gzip -6` of
the same text), for the real panels of Debian's gemma-doc (mouse_hs1940,
1,940 x 12,226; HLC, 427 x 358,499; --panels DIR, default its example
folder) and a `plink2 --dummy 500 50000 0.01 acgt` set.

  read   VcfChunkReader.next_chunk over the whole file, chunks of 10,000
  count  count_vcf_snps

usage: python bench/gzip_readers_ab.py --baseline DIR [--build build/dev]
           [--repeats 5] [--panels /usr/share/doc/gemma/example]
"""
import gzip
import os
import shutil
import subprocess

from common import (CHILD_TIMES, DATA, ab_builds, ab_medians, ab_options, alternating_children,
                    dummy_set)

CHILD = r"""
import sys
import qorvel
path = sys.argv[1]

def read():
    r = qorvel.VcfChunkReader(path)
    n = 0
    while (c := r.next_chunk(10000)) is not None:
        n += c[0].shape[0]
    return n

def count():
    return qorvel.count_vcf_snps(path)

works = dict(read=read, count=count)
""" + CHILD_TIMES


def panel_prefix(panels, name):
    """A real panel's PLINK set, decompressed once into bench/data/."""
    prefix = os.path.join(DATA, name)
    for ext in (".bed", ".bim", ".fam"):
        if not os.path.exists(prefix + ext):
            os.makedirs(DATA, exist_ok=True)
            with gzip.open(os.path.join(panels, name + ext + ".gz"), "rb") as f, open(prefix + ext, "wb") as o:
                shutil.copyfileobj(f, o)
    return prefix


def vcf_files(prefix):
    """(BGZF, plain gzip) VCFs of a PLINK set."""
    bgzf, plain = prefix + ".vcf.gz", prefix + ".member.vcf.gz"
    if not os.path.exists(bgzf):
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid", "--out", prefix],
                       check=True, capture_output=True)
    if not os.path.exists(plain):
        with open(plain + ".tmp", "wb") as out:
            text = subprocess.Popen(["gzip", "-dc", bgzf], stdout=subprocess.PIPE)
            subprocess.run(["gzip", "-6", "-c"], stdin=text.stdout, stdout=out, check=True)
            text.wait()
        os.replace(plain + ".tmp", plain)
    return {"bgzf": bgzf, "gzip": plain}


def main():
    a = ab_options().parse_args()
    sets = {"dummy": dummy_set(500, 50000, "0.01", "acgt")}
    for name in ("mouse_hs1940", "HLC"):
        if os.path.exists(os.path.join(a.panels, name + ".bed.gz")):
            sets[name] = panel_prefix(a.panels, name)
    files = {f"{s}.{kind}": path for s, prefix in sets.items() for kind, path in vcf_files(prefix).items()}
    builds = ab_builds(a)
    print(f"median of {a.repeats} alternating runs, one child process per run")
    print(f"{'file':<20}{'workload':<8}{'MiB':>7}{'baseline s':>12}{'build s':>10}{'ratio':>8}")
    for label, path in files.items():
        times = alternating_children(builds, CHILD, [path], a.repeats)
        for name, b, n in ab_medians(times):
            print(f"{label:<20}{name:<8}{os.path.getsize(path) / 2**20:7.1f}{b:12.3f}{n:10.3f}{n / b:8.3f}",
                  flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
