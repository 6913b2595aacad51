"""Randomized SVD of a plink2 --dummy set: rsvd_packed_subset on the loaded
packed record against scikit-learn's randomized_svd on the same genotypes
decoded and centred in float32 (n_oversamples 10, n_iter 5).

usage: python bench/rsvd.py [n_samples n_markers [reps]]"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import dummy_set, interleaved_medians  # noqa: E402

import qorvel as q  # noqa: E402


def main():
    n, m = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (5000, 200000)
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    k = 10
    prefix = dummy_set(n, m)
    packed = q.load_bed_2bit_packed(prefix)[0]
    codes = (packed[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3
    codes = codes.reshape(packed.shape[0], -1)[:, :n]
    g = np.array([0, np.nan, 1, 2], np.float32)[codes]
    mean = np.nanmean(g, axis=1, keepdims=True)
    a = np.where(np.isnan(g), 0, g - mean).astype(np.float32)
    del g, codes
    from sklearn.utils.extmath import randomized_svd

    def ours():
        q.rsvd_packed_subset(packed, n, k)

    def peer():
        randomized_svd(a, k, n_oversamples=10, n_iter=5, random_state=0)

    t_ours, t_peer = interleaved_medians([ours, peer], reps)
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"{n} samples x {m} markers, k={k}: rsvd_packed_subset {t_ours:.2f} s, "
          f"randomized_svd {t_peer:.2f} s, ratio {t_ours / t_peer:.2f}x ({load})")


if __name__ == "__main__":
    main()
