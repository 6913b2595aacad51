"""Simulated genotypes and trait: SimEngine.next_chunk (one chunk of genotypes
plus y += G'b) against NumPy's Generator.binomial(2, p) and a float32 G'b of
the same size, runs interleaved, median wall time.

usage: python bench/sim.py [n_snps n_samples reps]
"""
import os
import sys

import numpy as np

import qorvel
from common import interleaved_medians


def main():
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    y = np.zeros(n, np.float32)

    def ours():
        eng = qorvel.SimEngine(m, n, chunk_size=m, beta_seed=3, beta_sd=1.0)
        return eng.next_chunk(y)

    rng = np.random.default_rng(1)

    def numpy_side():
        p = rng.uniform(0.02, 0.45, m).astype(np.float32)
        g = rng.binomial(2, p[:, None], size=(m, n)).astype(np.int8)
        beta = rng.standard_normal(m, dtype=np.float32)
        return y + beta @ g.astype(np.float32)

    t_ours, t_np = interleaved_medians([ours, numpy_side], reps)
    print(f"{m} SNPs x {n} unrelated individuals, {reps} runs, load {os.getloadavg()[0]:.1f}, "
          f"WORKPOOL_NUM_THREADS={os.environ.get('WORKPOOL_NUM_THREADS', 'all CPUs')}")
    print(f"{'SimEngine.next_chunk':<24}{t_ours * 1e3:>10.1f} ms")
    print(f"{'numpy binomial + Gtb':<24}{t_np * 1e3:>10.1f} ms")
    print(f"ratio {t_ours / t_np:.3f}")


if __name__ == "__main__":
    main()
