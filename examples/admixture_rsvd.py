"""Ancestry estimation and randomized SVD.

Fits the admixture model with K = 3 ancestral populations (EM steps
accelerated by Adam) to the founders, parents and admixed samples of
data/demo, and computes the leading principal components of the same
samples by a randomized SVD of the packed genotypes, checked against
NumPy's eigen-decomposition of the same matrix.

The optimiser sums over markers in parallel, so with several threads the
last digits (and the iteration count) can differ from run to run; call
qorvel.admx_set_threads(1) before any parallel work of the process for
identical runs.
"""
import itertools
import pathlib

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PREFIX = str(DATA / "demo")
K = 3


def main():
    ids = [line.split()[1] for line in open(f"{PREFIX}.fam")]
    cols = np.array([j for j, i in enumerate(ids) if "_K" not in i])      # no children
    group = np.array([ids[j].split("_")[0] for j in cols])

    # Codes 0, 1, 2 (copies of the minor allele) and 3 for a missing call.
    g = qorvel.load_bed_u8_matrix(PREFIX, maf_threshold=0.01, max_missing_rate=0.05)[:, cols]
    m, n = g.shape
    rng = np.random.default_rng(1)
    p0 = np.clip(qorvel.admx_allele_frequency(g)[:, None] + rng.uniform(-0.1, 0.1, (m, K)), 0.01, 0.99)
    q0 = rng.dirichlet(np.ones(K), n)
    p, q, loglik, iters = qorvel.admx_adam_optimize_f32(g, p0.astype(np.float32), q0.astype(np.float32))
    print(f"admixture: {m} markers x {n} samples, K = {K}: log-likelihood {loglik:.1f} "
          f"after {iters} iterations")
    for label in ("P1", "P2", "P3", "ADX"):
        print(f"  {label:<4} mean Q " + "  ".join(f"{v:.3f}" for v in q[group == label].mean(axis=0)))

    # Each population is one ancestral component (in some order of the K).
    best = max(itertools.permutations(range(K)),
               key=lambda perm: sum(q[group == f"P{i + 1}", perm[i]].mean() for i in range(K)))
    for i in range(K):
        assert q[group == f"P{i + 1}", best[i]].mean() > 0.9
    adx = q[group == "ADX"][:, [best[0], best[1]]]
    assert np.allclose(adx.mean(axis=0), 0.5, atol=0.1)            # one parent from P1, one from P2

    # Randomized SVD of the centred genotypes of the same samples.
    packed, _, _, _, n_all = qorvel.load_bed_2bit_packed(PREFIX)
    # Three populations: two components carry the structure.
    eigvals, eigvecs, row_maf, row_flip = qorvel.rsvd_packed_subset(packed, n_all, 2, sample_indices=cols)
    print("randomized SVD eigenvalues: " + "  ".join(f"{v:.3f}" for v in eigvals))

    # NumPy on the same rows: A = dosage - 2p over the called samples (0 for
    # a missing call), eigenvalues of A'A / sum 2p(1 - p).
    codes = qorvel.load_bed_u8_matrix(PREFIX)[:, cols].astype(np.float64)
    called = codes != 3
    with np.errstate(invalid="ignore", divide="ignore"):
        freq = np.where(called.sum(1) > 0, np.where(called, codes, 0).sum(1) / (2 * called.sum(1)), 0.0)
    a = np.where(called, codes - 2 * freq[:, None], 0.0)
    varsum = np.sum(2 * freq * (1 - freq))
    w, v = np.linalg.eigh(a.T @ a / varsum)
    w, v = w[::-1][:2], v[:, ::-1][:, :2]
    print("NumPy eigenvalues:          " + "  ".join(f"{x:.3f}" for x in w))
    assert np.allclose(eigvals, w, rtol=2e-3)
    cosine = np.abs(np.sum(eigvecs * v, axis=0)) / np.linalg.norm(eigvecs, axis=0)
    assert (cosine > 0.99).all(), cosine


if __name__ == "__main__":
    main()
