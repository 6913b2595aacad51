"""Reading a user's float32 NPY genotype matrix, and the cached text matrix,
in two builds of the module side by side (for example the build before a
change to the row read and the one after): each workload timed in a child
process per build, the builds alternating run by run (each child times three
passes of each workload and reports their median); medians over the
children and the ratio build / baseline.

Matrices (made once under bench/data/, git-ignored): the dosages of the real
panel mouse_hs1940 of Debian's gemma-doc (1,940 samples x 12,226 sites) and
a generated one (1,000 x 20,000, dosages 0/1/2 with 5 % missing), each as a
text matrix (those of bench/text_cache_ab.py) and as an NPY whose missing
values are -9; the generated one also as an NPY whose missing values are NaN.

  npy       TxtChunkReader over the NPY, every row in chunks of 10,000, values
            as read (fill_missing=False)
  npy fill  the same with the missing values filled (the reader's default)
  npy maf   the same through the per-site filter (maf_threshold=0.01)
  cached    TxtChunkReader over the text matrix with its cache in place
            (made untimed by the child's first pass), fill_missing=False

usage: python bench/npy_matrix_ab.py --baseline DIR [--build build/dev]
           [--repeats 5] [--panels /usr/share/doc/gemma/example]
"""
import os

import numpy as np

from common import CHILD_TIMES, DATA, ab_options, print_file_ab
from text_cache_ab import generated_matrix, panel_matrix

CHILD = r"""
import sys
import qorvel
path, kind = sys.argv[1], sys.argv[2]

def read(**args):
    r = qorvel.TxtChunkReader(path, **args)
    n = 0
    while (c := r.next_chunk(10000)) is not None:
        n += c[0].shape[0]
    return n

if kind == "npy":
    works = {"npy": lambda: read(fill_missing=False), "npy fill": lambda: read(),
             "npy maf": lambda: read(maf_threshold=0.01)}
else:
    works = {"cached": lambda: read(fill_missing=False)}
""" + CHILD_TIMES


def npy_of(text_path, missing):
    """The text matrix as a float32 NPY with its sample IDs, missing values
    (NA) stored as `missing`."""
    stem = text_path[:-4]
    tag = "nan" if np.isnan(missing) else "m9"
    path = f"{stem}_{tag}.npy"
    if not os.path.exists(path):
        rows = []
        with open(text_path) as f:
            for line in f:
                fields = line.replace(",", " ").split()
                rows.append([missing if v == "NA" else float(v) for v in fields])
        np.save(path + ".tmp.npy", np.array(rows, np.float32))
        os.replace(path + ".tmp.npy", path)
    id_path = path[:-4] + ".id"
    if not os.path.exists(id_path):
        with open(stem + ".id") as src, open(id_path, "w") as dst:
            dst.write(src.read())
    return path


def main():
    a = ab_options().parse_args()
    os.makedirs(DATA, exist_ok=True)
    cases = []
    if os.path.exists(os.path.join(a.panels, "mouse_hs1940.geno.txt.gz")):
        panel = panel_matrix(a.panels)
        cases += [("mouse_hs1940 NPY", npy_of(panel, -9.0), ["npy"]), ("mouse_hs1940 text", panel, ["text"])]
    generated = generated_matrix()
    cases += [("generated NPY -9", npy_of(generated, -9.0), ["npy"]),
              ("generated NPY NaN", npy_of(generated, np.nan), ["npy"]), ("generated text", generated, ["text"])]
    print_file_ab(a, CHILD, cases, first="matrix")


if __name__ == "__main__":
    main()
