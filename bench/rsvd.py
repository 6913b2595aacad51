"""Randomized SVD of a plink2 --dummy set (ACGT alleles), k = 10:
rsvd_packed_subset on the loaded packed record and admx_rsvd_stream_sample
from the files, against scikit-learn's randomized_svd on the same genotypes
decoded and centred in float32 (n_oversamples 10, n_iter 5). Every side runs
with 4 threads.

usage: python bench/rsvd.py [n_samples n_markers [reps]]"""
import os
import subprocess
import sys

for var in ("OPENBLAS_NUM_THREADS", "WORKPOOL_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(var, "4")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import dummy_set, interleaved_medians  # noqa: E402

import qorvel as q  # noqa: E402


def main():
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
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"{n} samples x {m} markers, k={k}, medians of {reps}: "
          f"rsvd_packed_subset {t_packed:.2f} s ({t_packed / t_peer:.2f}x), "
          f"admx_rsvd_stream_sample {t_stream:.2f} s ({t_stream / t_peer:.2f}x), "
          f"randomized_svd {t_peer:.2f} s ({load})")


if __name__ == "__main__":
    main()
