"""BedChunkReader.next_chunk against bed_reader (PyPI bed-reader) on the same
chunks of SNPs, the same thread count and the same float32 output.

The set is made once by `plink2 --dummy n m 0.01 acgt` under bench/data/
(git-ignored). Both sides read every SNP in chunks of `chunk` SNPs; the
reader with its default arguments (QC with fill of missing values, the
process-wide pool), bed_reader with `read(index=np.s_[:, a:b],
dtype="float32", num_threads=T)`. The runs alternate; reported: the median
wall time of a whole pass and the ratio of medians.

usage: python bench/chunk_reader.py [n_samples] [n_markers] [chunk] [reps]
"""
import os
import sys

import numpy as np

import qorvel
from common import dummy_set, interleaved_medians


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n_markers = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    chunk = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    reps = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    import bed_reader

    prefix = dummy_set(n_samples, n_markers, "0.01", "acgt")
    threads = int(os.environ.get("WORKPOOL_NUM_THREADS", "0")) or os.cpu_count()
    print(f"set: {n_samples} x {n_markers}, chunks of {chunk} SNPs, {threads} threads, "
          f"load {os.getloadavg()[0]:.2f}")

    def ours():
        r = qorvel.BedChunkReader(prefix)
        total = 0
        while (c := r.next_chunk(chunk)) is not None:
            total += c[0].shape[0]
        return total

    bed = bed_reader.open_bed(prefix + ".bed", count_A1=False, num_threads=threads)

    def peer():
        total = 0
        for a in range(0, n_markers, chunk):
            g = bed.read(index=np.s_[:, a:a + chunk], dtype="float32", num_threads=threads)
            total += g.shape[1]
        return total

    assert ours() == peer() == n_markers
    t_ours, t_peer = interleaved_medians([ours, peer], reps)
    print(f"{'BedChunkReader.next_chunk':<28}{t_ours:8.3f} s")
    print(f"{'bed_reader read(float32)':<28}{t_peer:8.3f} s")
    print(f"ratio (ours / bed_reader): {t_ours / t_peer:.3f}   load {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
