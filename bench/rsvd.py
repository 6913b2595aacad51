"""Randomized SVD of a plink2 --dummy set (ACGT alleles), k = 10:
rsvd_packed_subset on the loaded packed record and admx_rsvd_stream_sample
from the files, against scikit-learn's randomized_svd on the same genotypes
decoded and centred in float32 (n_oversamples 10, n_iter 5). Every side runs
with 4 threads.

`subset` times rsvd_packed_subset on the first n_sel samples of the set
(sample_indices), for selection sizes around the size up to which it
decomposes exactly.

`paths` runs bench_rsvd_paths (bench/cpp/rsvd_paths.cpp, built beside the
module): the exact and the sketched computation of rsvd_packed_subset side by
side over selection sizes and pool sizes on a structured panel, with the
sketch's eigenvalue error. The size up to which rsvd_packed_subset decomposes
exactly (src/stats/rsvd.cpp) comes from this table.

usage: python bench/rsvd.py [n_samples n_markers [reps]]
       python bench/rsvd.py subset [n_markers [reps [sizes]]]
       python bench/rsvd.py paths [n_markers [reps [threads [sizes]]]]"""
import os
import subprocess
import sys

for var in ("OPENBLAS_NUM_THREADS", "WORKPOOL_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(var, "4")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import dummy_set, interleaved_medians  # noqa: E402

import qorvel as q  # noqa: E402


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def paths(args):
    exe = os.path.join(os.path.dirname(os.path.abspath(q.__file__)), "bench_rsvd_paths")
    out = subprocess.run([exe, *args], capture_output=True, text=True, check=True).stdout
    print(out.rstrip())
    print(f"({load()})")


def subset(args):
    m = int(args[0]) if args else 100000
    reps = int(args[1]) if len(args) > 1 else 3
    sizes = [int(x) for x in (args[2] if len(args) > 2 else "120,240,480,960").split(",")]
    prefix = dummy_set(max(sizes), m, "acgt")
    packed = q.load_bed_2bit_packed(prefix)[0]
    fns = [lambda s=s: q.rsvd_packed_subset(packed, max(sizes), 10, sample_indices=np.arange(s, dtype=np.int64))
           for s in sizes]
    times = interleaved_medians(fns, reps)
    print(f"rsvd_packed_subset on the first n_sel of {max(sizes)} samples x {m} markers, k=10, medians of {reps}: "
          + ", ".join(f"{s}: {t:.3f} s" for s, t in zip(sizes, times)) + f" ({load()})")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "paths":
        return paths(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "subset":
        return subset(sys.argv[2:])
    n, m = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (5000, 200000)
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    k = 10
    prefix = dummy_set(n, m, "acgt")
    packed = q.load_bed_2bit_packed(prefix)[0]
    a = np.empty((packed.shape[0], n), np.float32)
    for r0 in range(0, packed.shape[0], 10000):  # decoded block by block: a alone is 4 GB
        blk = packed[r0:r0 + 10000]
        codes = ((blk[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3).reshape(blk.shape[0], -1)[:, :n]
        g = np.array([0, np.nan, 1, 2], np.float32)[codes]
        a[r0:r0 + 10000] = np.where(np.isnan(g), 0, g - np.nanmean(g, axis=1, keepdims=True))
    from sklearn.utils.extmath import randomized_svd

    def packed_subset():
        q.rsvd_packed_subset(packed, n, k)

    def stream_sample():
        q.admx_rsvd_stream_sample(prefix, k)

    def peer():
        randomized_svd(a, k, n_oversamples=10, n_iter=5, random_state=0)

    t_packed, t_stream, t_peer = interleaved_medians([packed_subset, stream_sample, peer], reps)
    print(f"{n} samples x {m} markers, k={k}, medians of {reps}: "
          f"rsvd_packed_subset {t_packed:.2f} s ({t_packed / t_peer:.2f}x), "
          f"admx_rsvd_stream_sample {t_stream:.2f} s ({t_stream / t_peer:.2f}x), "
          f"randomized_svd {t_peer:.2f} s ({load()})")


if __name__ == "__main__":
    main()
