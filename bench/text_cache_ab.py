"""The text-matrix reader and its NPY cache in two builds of the module side
by side (for example the build before a change to the conversion and the one
after): each workload timed in a child process per build, the builds
alternating run by run (each child times three passes of each workload and
reports their median); medians over the children and the ratio build /
baseline.

Text matrices (made once under bench/data/, git-ignored): the dosages of the
real panel mouse_hs1940 of Debian's gemma-doc (1,940 samples x 12,226 sites,
its BIMBAM mean genotypes, fields separated by ", ") and a generated one
(1,000 x 20,000, dosages 0/1/2 with 5 % NA, blank-separated).

  convert   TxtChunkReader with no cache (removed untimed before each pass):
            the conversion, then every row in chunks of 10,000
  cached    TxtChunkReader with the cache in place: every row, same chunks
each without a delimiter and, for the panel, with delimiter "," (each
build's own cache name for it).

usage: python bench/text_cache_ab.py --baseline DIR [--build build/dev]
           [--repeats 5] [--panels /usr/share/doc/gemma/example]
"""
import gzip
import os

import numpy as np

from common import CHILD_TIMES, DATA, ab_options, print_file_ab

CHILD = r"""
import glob, os, sys
import qorvel
path, delimiter = sys.argv[1], sys.argv[2] or None
folder, name = os.path.split(path)
caches = os.path.join(folder, "~" + name.rsplit(".", 1)[0] + "*")

def read():
    r = qorvel.TxtChunkReader(path, delimiter=delimiter)
    n = 0
    while (c := r.next_chunk(10000)) is not None:
        n += c[0].shape[0]
    return n

def convert():
    for f in glob.glob(caches):
        os.remove(f)
    return read()

works = dict(convert=convert, cached=read)
""" + CHILD_TIMES


def panel_matrix(panels):
    """mouse_hs1940's dosages as a plain text matrix with its sample IDs."""
    path = os.path.join(DATA, "mouse_hs1940_dosage.txt")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        n = 0
        with gzip.open(os.path.join(panels, "mouse_hs1940.geno.txt.gz"), "rt") as f, open(path + ".tmp", "w") as o:
            for line in f:
                fields = line.rstrip("\n").split(", ", 3)
                o.write(fields[3] + "\n")
                n = fields[3].count(",") + 1
        with open(path[:-4] + ".id", "w") as o:
            o.write("".join(f"s{j}\n" for j in range(n)))
        os.replace(path + ".tmp", path)
    return path


def generated_matrix(n_samples=1000, n_sites=20000):
    path = os.path.join(DATA, f"gen_dosage_{n_samples}x{n_sites}.txt")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        rng = np.random.default_rng(1)
        cells = rng.integers(0, 3, size=(n_sites, n_samples)).astype(str)
        cells[rng.random(cells.shape) < 0.05] = "NA"
        with open(path + ".tmp", "w") as o:
            o.writelines(" ".join(row) + "\n" for row in cells)
        with open(path[:-4] + ".id", "w") as o:
            o.write("".join(f"g{j}\n" for j in range(n_samples)))
        os.replace(path + ".tmp", path)
    return path


def main():
    a = ab_options().parse_args()
    cases = []
    if os.path.exists(os.path.join(a.panels, "mouse_hs1940.geno.txt.gz")):
        panel = panel_matrix(a.panels)
        cases += [("mouse_hs1940", panel, [""]), ("mouse_hs1940 ','", panel, [","])]
    cases.append(("generated", generated_matrix(), [""]))
    print_file_ab(a, CHILD, cases, first="matrix")


if __name__ == "__main__":
    main()
