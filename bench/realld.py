"""PLINK sets with the linkage disequilibrium of real chromosomes, for the
benchmarks (the `plink2 --dummy` sets have independent markers).

Model, one chromosome at a time (all NumPy, no loop over samples or markers):
  * positions increase by gamma-distributed gaps (mean `spacing_bp`, shape 0.5,
    so markers cluster as on a genotyping array);
  * 16 ancestral haplotypes carry the common variants: along the chromosome
    the ancestors' genealogy changes at recombination points (a local tree,
    drawn from a pool of random trees, every `tree_segment_bp` on average),
    and each common variant sits on one of three branches of its local tree
    (all the ancestors below the branch carry it) or, for one in five, on a
    random subset of the ancestors;
  * 256 founder haplotypes are mosaics of the ancestors (switches at rate
    1 / `ancestor_segment_bp` per base), and carry the rare variants of their
    own (frequency from a Beta(0.3, 4) spectrum);
  * every sample haplotype is a mosaic of the founders (switches at rate
    1 / `founder_segment_bp`); the two haplotypes of a sample make its
    genotype;
  * alleles are oriented at random, so the minor allele frequencies follow a
    U-shaped spectrum with many rare variants; each marker's missing rate is
    drawn around 0.75 % (gamma, shape 2) and calls go missing at random.
So r² is high between near markers on the same local tree and decays with
distance as the mosaics switch; markers a few megabases apart are unlinked.

realld_set(n_samples, n_markers, n_chrom, seed) writes the set once under
bench/data/ (git-ignored; the three files are written under temporary names
and renamed, so a concurrent reader never sees half a set) and returns its
prefix. r2_decay(prefix) measures mean r² by distance with NumPy, for the
benches to print beside their figures.

usage: python bench/realld.py [n_samples] [n_markers] [n_chrom] [seed]
  (makes the set and prints its r² decay, spectrum and missing rate)
"""
import os
import sys
import time

import numpy as np

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

N_ANCESTORS = 16
N_FOUNDERS = 256
N_TREES = 256
RARE_SHARE = 0.25      # markers that arise on a founder (rare)
SUBSET_SHARE = 0.2     # common markers on a random subset of the ancestors instead of a branch
N_ACTIVE = 3          # variable branches per local tree
# Branch choice: the leaves (one ancestor) are drawn less than the inner branches.
CLADE_WEIGHT = np.r_[np.full(N_ANCESTORS, 0.3), np.ones(N_ANCESTORS - 2)]
CLADE_WEIGHT /= CLADE_WEIGHT.sum()
SAMPLE_BLOCK = 512
BED_CODE = np.array([3, 2, 0], np.uint8)  # alleles-1 count 0, 1, 2 -> .bed 2-bit code (1 is missing)


def _tree_pool(rng):
    """(N_TREES, 2A-2, A) bool: the clades (all but the root) of random
    binary trees over the ancestors, each tree's clades in one block."""
    a = N_ANCESTORS
    pool = np.zeros((N_TREES, 2 * a - 2, a), bool)
    for t in range(N_TREES):
        clades = [np.eye(a, dtype=bool)[i] for i in range(a)]
        live = list(range(a))
        while len(live) > 2:
            i, j = rng.choice(len(live), 2, replace=False)
            clades.append(clades[live[i]] | clades[live[j]])
            live = [x for k, x in enumerate(live) if k not in (i, j)] + [len(clades) - 1]
        pool[t] = np.array(clades[: 2 * a - 2])
    return pool


def _mosaic(rng, n_copies, n_sources, switch_p):
    """(n_copies, m) int32: which source each copy follows at each marker;
    a copy switches to a random source before marker j with probability
    switch_p[j] (switch_p[0] = 1)."""
    m = len(switch_p)
    switch = rng.random((n_copies, m), dtype=np.float32) < switch_p
    switch[:, 0] = True
    start = np.where(switch, np.arange(m, dtype=np.int32), 0)
    np.maximum.accumulate(start, axis=1, out=start)
    draws = rng.integers(0, n_sources, (n_copies, m), dtype=np.int32)
    return np.take_along_axis(draws, start, axis=1)


def _chromosome(rng, n_samples, m, pool, spacing_bp, ancestor_segment_bp, founder_segment_bp, tree_segment_bp):
    """(codes (m, n_samples) uint8 .bed codes, positions (m,) int64) of one chromosome."""
    gaps = np.maximum(1, rng.gamma(0.5, spacing_bp / 0.5, m)).astype(np.int64)
    pos = np.cumsum(gaps) + rng.integers(10000, 1000000)
    d = np.diff(pos, prepend=pos[0]).astype(np.float64)

    # Ancestors' alleles: a branch of the local tree, or a random subset.
    tree_break = rng.random(m) < -np.expm1(-d / tree_segment_bp)
    tree_break[0] = True
    tree_of = rng.integers(0, N_TREES, m)[np.maximum.accumulate(np.where(tree_break, np.arange(m), 0))]
    # Each local tree carries a few variable branches, so that near markers
    # share their carriers as in a haplotype block.
    block_id = np.cumsum(tree_break) - 1
    active = rng.choice(2 * N_ANCESTORS - 2, (block_id[-1] + 1, N_ACTIVE), p=CLADE_WEIGHT)
    clade = active[block_id, rng.integers(0, N_ACTIVE, m)]
    anc = pool[tree_of, clade].T.copy()                                   # (A, m)
    subset = rng.random(m) < SUBSET_SHARE
    k = rng.integers(1, N_ANCESTORS, subset.sum())
    anc[:, subset] = rng.random((N_ANCESTORS, subset.sum())) < k / N_ANCESTORS

    # Founders follow the ancestors; rare markers arise on founders instead.
    f_of = _mosaic(rng, N_FOUNDERS, N_ANCESTORS, (-np.expm1(-d / ancestor_segment_bp)).astype(np.float32))
    founders = np.take_along_axis(anc, f_of, axis=0)                      # (F, m)
    rare = rng.random(m) < RARE_SHARE
    p_rare = np.clip(rng.beta(0.3, 4.0, rare.sum()), 1.0 / N_FOUNDERS, 0.5)
    founders[:, rare] = rng.random((N_FOUNDERS, rare.sum())) < p_rare

    # Sample haplotypes follow the founders; a sample is two haplotypes.
    # (in blocks of samples, which bounds the memory of the mosaics).
    switch_p = (-np.expm1(-d / founder_segment_bp)).astype(np.float32)
    counts = np.empty((n_samples, m), np.uint8)
    for s0 in range(0, n_samples, SAMPLE_BLOCK):
        nb = min(SAMPLE_BLOCK, n_samples - s0)
        haps = np.take_along_axis(founders, _mosaic(rng, 2 * nb, N_FOUNDERS, switch_p), axis=0)  # (2 nb, m)
        counts[s0:s0 + nb] = haps[0::2].view(np.uint8) + haps[1::2].view(np.uint8)
    flip = rng.random(m) < 0.5
    counts[:, flip] = 2 - counts[:, flip]
    codes = BED_CODE[counts.T]                                            # (m, n)
    miss_rate = rng.gamma(2.0, 0.0075 / 2.0, m).astype(np.float32)
    codes[rng.random((m, n_samples), dtype=np.float32) < miss_rate[:, None]] = 1
    return codes, pos


def _pack(codes):
    """(m, n) .bed codes -> (m, ceil(n/4)) bytes, sample 0 in the low bits."""
    m, n = codes.shape
    pad = (-n) % 4
    if pad:
        codes = np.concatenate([codes, np.zeros((m, pad), np.uint8)], axis=1)
    c = codes.reshape(m, -1, 4)
    return c[:, :, 0] | (c[:, :, 1] << 2) | (c[:, :, 2] << 4) | (c[:, :, 3] << 6)


def write_realld(prefix, n_samples, n_markers, n_chrom=20, seed=1, spacing_bp=8000,
                 ancestor_segment_bp=1_000_000, founder_segment_bp=300_000, tree_segment_bp=300_000):
    """Writes prefix.bed/.bim/.fam: n_markers split evenly over n_chrom
    chromosomes (the first ones take the remainder)."""
    rng = np.random.default_rng(seed)
    pool = _tree_pool(rng)
    per = [n_markers // n_chrom + (c < n_markers % n_chrom) for c in range(n_chrom)]
    tmp = prefix + f".tmp{os.getpid()}"
    with open(tmp + ".bed", "wb") as bed, open(tmp + ".bim", "w") as bim:
        bed.write(b"\x6c\x1b\x01")
        for c, m in enumerate(per, start=1):
            if m == 0:
                continue
            codes, pos = _chromosome(rng, n_samples, m, pool, spacing_bp, ancestor_segment_bp,
                                     founder_segment_bp, tree_segment_bp)
            bed.write(_pack(codes).tobytes())
            alleles = np.array(list("ACGT"))
            a1 = rng.integers(0, 4, m)
            a2 = (a1 + rng.integers(1, 4, m)) % 4
            bim.write("".join(f"{c}\t{c}:{p}\t0\t{p}\t{alleles[x]}\t{alleles[y]}\n"
                              for p, x, y in zip(pos.tolist(), a1.tolist(), a2.tolist())))
    with open(tmp + ".fam", "w") as fam:
        fam.write("".join(f"f{i}\ts{i}\t0\t0\t0\t-9\n" for i in range(n_samples)))
    for ext in (".fam", ".bim", ".bed"):
        os.replace(tmp + ext, prefix + ext)
    return prefix


def realld_set(n_samples, n_markers, n_chrom=20, seed=1):
    """Prefix of a real-LD set made once under bench/data/ (git-ignored)."""
    prefix = os.path.join(DATA, f"realld_{n_samples}x{n_markers}_chr{n_chrom}_seed{seed}")
    if not all(os.path.exists(prefix + ext) for ext in (".bed", ".bim", ".fam")):
        os.makedirs(DATA, exist_ok=True)
        print(f"making {prefix} (real LD) ...", flush=True)
        write_realld(prefix, n_samples, n_markers, n_chrom, seed)
    return prefix


def read_rows(prefix, n_samples, rows):
    """(len(rows), n_samples) float64 allele counts of the given .bed rows, NaN for missing."""
    bps = (n_samples + 3) // 4
    raw = np.memmap(prefix + ".bed", np.uint8, "r", offset=3).reshape(-1, bps)[rows]
    codes = ((raw[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3).reshape(len(rows), -1)[:, :n_samples]
    return np.array([2.0, np.nan, 1.0, 0.0])[codes]


DECAY_BINS = [(0, 10e3), (10e3, 50e3), (50e3, 100e3), (100e3, 250e3), (250e3, 500e3), (0.5e6, 1e6), (2e6, 10e6)]


def r2_decay(prefix, n_rows=2000):
    """Mean r² (NumPy, pairwise-complete) of marker pairs by base-pair distance,
    over a block of `n_rows` consecutive markers of chromosome 1, and the share
    of pairs with r² > 0.2 among pairs at most 50 markers apart. Returns
    (list of (lo, hi, mean r², pairs), share)."""
    with open(prefix + ".fam") as f:
        n = sum(1 for _ in f)
    pos = []
    with open(prefix + ".bim") as f:
        for line in f:
            c, _, _, p, _, _ = line.split("\t")
            if c != "1":
                break
            pos.append(int(p))
    rows = np.arange(min(n_rows, len(pos)))
    pos = np.array(pos)[rows]
    g = read_rows(prefix, n, rows)
    ok = ~np.isnan(g)
    x = np.where(ok, g, 0.0)
    okf = ok.astype(np.float64)
    # Pairwise-complete sums by matrix products.
    nn = okf @ okf.T
    sx = x @ okf.T
    sxx = (x * x) @ okf.T
    sxy = x @ x.T
    cov = sxy / nn - (sx / nn) * (sx.T / nn)
    var_i = sxx / nn - (sx / nn) ** 2
    var_j = var_i.T
    with np.errstate(invalid="ignore", divide="ignore"):
        r2 = cov * cov / (var_i * var_j)
    del nn, sx, sxx, sxy, cov, var_i, var_j
    i, j = np.triu_indices(len(rows), 1)
    v = r2[i, j]
    good = np.isfinite(v)
    i, j, v = i[good], j[good], v[good]
    dist = pos[j] - pos[i]
    out = []
    for lo, hi in DECAY_BINS:
        sel = (dist >= lo) & (dist < hi)
        out.append((lo, hi, float(v[sel].mean()) if sel.any() else float("nan"), int(sel.sum())))
    near = (j - i) <= 50
    return out, float((v[near] > 0.2).mean())


def describe(prefix):
    """A few lines on the set: r² by distance, share of linked pairs in a
    50-marker window, MAF spectrum and missing rate (all by NumPy)."""
    decay, share = r2_decay(prefix)
    lines = ["r² by distance (NumPy, chromosome 1): " + ", ".join(
        f"{lo / 1e3:g}-{hi / 1e3:g} kb {r:.3f}" for lo, hi, r, _ in decay)]
    with open(prefix + ".fam") as f:
        n = sum(1 for _ in f)
    m = os.path.getsize(prefix + ".bed") - 3
    m //= (n + 3) // 4
    rows = np.linspace(0, m - 1, min(m, 20000)).astype(np.int64)
    g = read_rows(prefix, n, rows)
    miss = np.isnan(g).mean()
    p = np.nanmean(g, axis=1) / 2
    maf = np.minimum(p, 1 - p)
    hist = np.histogram(maf, [0, 1e-9, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5001])[0] / len(maf)
    lines.append(f"pairs <= 50 markers apart with r² > 0.2: {share:.2f}; missing calls {miss * 100:.2f} %")
    lines.append("MAF spectrum: " + ", ".join(
        f"{lab} {h:.2f}" for lab, h in zip(["0", "<.01", "<.05", "<.1", "<.2", "<.3", "<.4", "<=.5"], hist)))
    return "\n".join(lines)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 427
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 358499
    n_chrom = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    t0 = time.perf_counter()
    prefix = realld_set(n, m, n_chrom, seed)
    print(f"{prefix}: {time.perf_counter() - t0:.1f} s")
    print(describe(prefix))


if __name__ == "__main__":
    main()
