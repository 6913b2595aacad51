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

from common import CHILD_TIMES, DATA, ab_options, dummy_set, print_file_ab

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
    print_file_ab(a, CHILD, [(label, path, []) for label, path in files.items()])


if __name__ == "__main__":
    main()
