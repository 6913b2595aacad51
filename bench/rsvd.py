"""Randomized SVD of a plink2 --dummy set (ACGT alleles), k = 10:
rsvd_packed_subset on the loaded packed record and admx_rsvd_stream_sample
from the files, against scikit-learn's randomized_svd on the same genotypes
decoded and centred in float32 (n_oversamples 10, n_iter 5). Every side runs
with 4 threads.

`subset` times rsvd_packed_subset on the first n_sel samples of the set
(sample_indices), for selection sizes around the size up to which it
decomposes exactly.

`accuracy` measures how far the sketch's results are from the exact
eigen-pairs, per `power`, on selections past the size that is decomposed
exactly: the eigenvalues and eigenvectors of rsvd_packed_subset (k = 10)
against NumPy's eigen-decomposition in float64 of A^T A / varsum of the same
selection, centred and scaled as rsvd_packed_subset does. Each PLINK prefix
given is read whole; `generated` stands for a four-population panel made here
(Balding-Nichols, Fst 0.05, a fifth of the samples admixed, 1 % missing;
20,000 markers x 2,000 samples). A selection of n_sel samples is the start of
a seeded permutation of the panel's samples, repeated from its start when
n_sel is above the panel's sample count ("all" is every sample once). Per
setting: the largest relative eigenvalue error of component 1, of components
1-3 and of 1-10, and the smallest |cos| between the returned and the exact
eigenvector of component 1 and of every component among 1-10 whose
eigenvalue is at least 3 % from its neighbours, each over the seeds; the
median seconds of a call. A last table pools the sketched selections by how
far each component's eigenvalue stands above eigenvalue l + 1 (the 21st at
k = 10), with each setting's time over the defaults'. The figures of docs/13
come from `accuracy /path/mouse_hs1940 generated /path/HLC`.

`paths` runs bench_rsvd_paths (bench/cpp/rsvd_paths.cpp, built beside the
module): the exact and the sketched computation of rsvd_packed_subset side by
side over selection sizes and pool sizes on a structured panel, with the
sketch's eigenvalue error. The size up to which rsvd_packed_subset decomposes
exactly (src/stats/rsvd.cpp) comes from this table.

usage: python bench/rsvd.py [n_samples n_markers [reps]]
       python bench/rsvd.py subset [n_markers [reps [sizes]]]
       python bench/rsvd.py paths [n_markers [reps [threads [sizes]]]]
       python bench/rsvd.py accuracy [--sizes 481,600,1000,all] [--seeds 42,1,2]
                                     [--settings 0,1,2,3,5,10,5:1e-30,...] [--k 10] prefix|generated ..."""
import os
import statistics
import subprocess
import sys
import time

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


DOSAGE = np.array([0.0, np.nan, 1.0, 2.0], np.float32)
SHIFTS = np.array([0, 2, 4, 6], np.uint8)


def decode(packed, n_samples):
    """Codes (markers x samples) of packed PLINK rows."""
    return ((packed[:, :, None] >> SHIFTS) & 3).reshape(packed.shape[0], -1)[:, :n_samples]


def generated_panel(m=20000, n=2000, seed=7):
    """Packed rows of four Balding-Nichols populations (Fst 0.05) drifted from
    one ancestral frequency, a fifth of the samples admixed, 1 % missing."""
    rng = np.random.default_rng(seed)
    fst, pops = 0.05, 4
    q_mix = np.zeros((n, pops))
    q_mix[np.arange(n), rng.integers(0, pops, n)] = 1.0
    admixed = rng.random(n) < 0.2
    q_mix[admixed] = rng.dirichlet(np.ones(pops), admixed.sum())
    packed = np.zeros((m, (n + 3) // 4), np.uint8)
    for r0 in range(0, m, 2000):
        r1 = min(m, r0 + 2000)
        p = rng.uniform(0.05, 0.95, (r1 - r0, 1))
        f = rng.beta(p * (1 - fst) / fst, (1 - p) * (1 - fst) / fst, (r1 - r0, pops))
        h = f @ q_mix.T
        g = (rng.random(h.shape) < h).astype(np.uint8) + (rng.random(h.shape) < h)
        codes = np.array([0, 2, 3], np.uint8)[g]
        codes[rng.random(h.shape) < 0.01] = 1
        full = np.zeros((r1 - r0, packed.shape[1] * 4), np.uint8)
        full[:, :n] = codes
        full = full.reshape(r1 - r0, -1, 4)
        packed[r0:r1] = full[..., 0] | (full[..., 1] << 2) | (full[..., 2] << 4) | (full[..., 3] << 6)
    return packed


def exact_pairs(packed, n_samples, sel, block=16384):
    """Eigenvalues (descending) and eigenvectors of A^T A / varsum of the
    selection, A centred by twice each marker's minor-allele frequency over
    the selection (a repeated sample counting once per occurrence), missing
    genotypes 0. The Gram matrix is formed over the distinct samples (float32
    products of at most `block` markers, added in float64) and expanded to
    the selection; the eigen-decomposition is float64."""
    uniq, inv, counts = np.unique(sel, return_inverse=True, return_counts=True)
    w = counts.astype(np.float32)
    gram = np.zeros((len(uniq), len(uniq)))
    varsum = 0.0
    for r0 in range(0, packed.shape[0], block):
        g = DOSAGE[decode(packed[r0:r0 + block], n_samples)[:, uniq]]
        called = ~np.isnan(g)
        g[~called] = 0
        n_called = called.astype(np.float64) @ w
        with np.errstate(invalid="ignore", divide="ignore"):
            p = np.where(n_called > 0, (g.astype(np.float64) @ w) / (2 * n_called), 0.0)
        flip = p > 0.5
        maf = np.where(flip, 1 - p, p)
        a = np.where(called, np.where(flip[:, None], 2 - g, g) - (2 * maf[:, None]).astype(np.float32), 0)
        a = a.astype(np.float32)
        gram += (a.T @ a).astype(np.float64)
        varsum += (2 * maf * (1 - maf))[n_called > 0].sum()
    vals, vecs = np.linalg.eigh(gram[np.ix_(inv, inv)] / varsum)
    return vals[::-1], vecs[:, ::-1]


def parse_setting(text):
    power, _, tol = text.partition(":")
    return int(power), float(tol) if tol else 0.1


def setting_name(power, tol):
    if (power, tol) == (5, 0.1):
        return "5 (default)"
    return f"{power}" if tol == 0.1 else f"{power}, tol={tol:g}"


RATIO_BANDS = [(3.0, np.inf), (2.0, 3.0), (1.5, 2.0), (1.2, 1.5), (0.0, 1.2)]


def share(x):
    """A relative error as a percentage, or in exponent form below 1e-4."""
    return f"{x:.2%}" if x >= 1e-4 else f"{x:.0e}"


def accuracy(args):
    import argparse
    parser = argparse.ArgumentParser(prog="bench/rsvd.py accuracy")
    parser.add_argument("--sizes", default="481,600,1000,all")
    parser.add_argument("--seeds", default="42,1,2")
    parser.add_argument("--settings", default="0,1,2,3,5,10,5:1e-30,10:1e-30,20:1e-30",
                        help="power or power:tol (tol 0.1 when not given)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("panels", nargs="+", help="PLINK prefixes, or 'generated'")
    opt = parser.parse_args(args)
    seeds = [int(x) for x in opt.seeds.split(",")]
    settings = [parse_setting(x) for x in opt.settings.split(",")]
    k = opt.k
    # Per setting, over every sketched selection: (eigenvalue / eigenvalue
    # l + 1, signed relative error, |cos|, eigenvalue at least 3 % from its
    # neighbours) of each component and seed.
    pooled = {st: [] for st in settings}
    # Per setting: its median time over the defaults' on each sketched selection.
    slower = {st: [] for st in settings}
    print(f"rsvd_packed_subset, k={k}, seeds {opt.seeds}, against float64 eigh of A^T A / varsum "
          f"({os.environ['WORKPOOL_NUM_THREADS']} threads; {load()})")
    for panel in opt.panels:
        if panel == "generated":
            packed, n = generated_panel(), 2000
            name = "generated (4 populations, 20000 markers x 2000)"
        else:
            loaded = q.load_bed_2bit_packed(panel)
            packed, n = loaded[0], loaded[-1]
            name = f"{os.path.basename(panel)} ({packed.shape[0]} markers x {n})"
        perm = np.random.default_rng(0).permutation(n)
        for size in opt.sizes.split(","):
            n_sel = n if size == "all" else int(size)
            sel = np.resize(perm, n_sel).astype(np.int64)
            kk = min(k, n_sel)
            l = min(n_sel, packed.shape[0], max(kk, 10) + 10)
            vals, vecs = exact_pairs(packed, n, sel)
            ratio = vals[:kk] / vals[l] if l < n_sel else np.full(kk, np.inf)
            gaps = np.minimum(vals[:kk] - vals[1:kk + 1], np.r_[np.inf, vals[:kk - 1] - vals[1:kk]]) / vals[:kk]
            resolved = gaps >= 0.03
            print(f"\n{name}, n_sel={n_sel}{' (repeats)' if n_sel > n else ''}; exact eigenvalues "
                  + " ".join(f"{x:.4g}" for x in vals[:kk]) + f"; eigenvalue {l + 1}: {vals[min(l, n_sel - 1)]:.4g}"
                  + "; |cos| over components " + (",".join(str(c + 1) for c in np.flatnonzero(resolved)) or "none"))
            print(f"{'power':<18} {'err 1':>8} {'err 1-3':>8} {f'err 1-{kk}':>8} {'cos 1':>7} {'cos res':>7} "
                  f"{'s':>7}")
            medians = {}
            for power, tol in settings:
                sketched = n_sel > max(480, (2 + 2 * min(power, 2)) * l)
                err1 = err3 = errk = 0.0
                cos1 = cos_res = 1.0
                times = []
                for seed in seeds:
                    t0 = time.perf_counter()
                    ev, evec = q.rsvd_packed_subset(packed, n, k, sample_indices=sel, seed=seed, power=power,
                                                    tol=tol)[:2]
                    times.append(time.perf_counter() - t0)
                    signed = ev.astype(np.float64) / vals[:kk] - 1
                    rel = np.abs(signed)
                    cos = np.abs(np.sum(evec * vecs[:, :kk], axis=0)) / np.linalg.norm(evec, axis=0)
                    err1, err3, errk = max(err1, rel[0]), max(err3, rel[:3].max()), max(errk, rel.max())
                    cos1 = min(cos1, cos[0])
                    if resolved.any():
                        cos_res = min(cos_res, cos[resolved].min())
                    if sketched:
                        pooled[(power, tol)] += list(zip(ratio, signed, cos, resolved))
                medians[(power, tol)] = (statistics.median(times), sketched)
                print(f"{setting_name(power, tol):<18} {share(err1):>8} {share(err3):>8} {share(errk):>8} {cos1:7.4f} "
                      f"{cos_res if resolved.any() else float('nan'):7.4f} {statistics.median(times):7.2f}"
                      + ("" if sketched else "  (decomposed exactly)"), flush=True)
            if (5, 0.1) in medians and medians[(5, 0.1)][1]:
                for st, (t, sketched) in medians.items():
                    if sketched:
                        slower[st].append(t / medians[(5, 0.1)][0])
    print(f"\nPooled over the sketched selections above, by the component's eigenvalue over eigenvalue l + 1: "
          "the largest relative eigenvalue error (and the smallest |cos| of the components at least 3 % from "
          "their neighbours); time: the range of its median time over the defaults'")
    print(f"{'power':<18} " + " ".join(f"{f'{lo:g}-{hi:g}' if hi < np.inf else f'>= {lo:g}':>18}"
                                      for lo, hi in RATIO_BANDS) + f" {'time':>10}")
    above = 0.0
    for st, rows in pooled.items():
        if not rows:
            continue
        rows = np.array(rows, dtype=np.float64)
        above = max(above, rows[:, 1].max())
        cells = []
        for lo, hi in RATIO_BANDS:
            band = rows[(rows[:, 0] >= lo) & (rows[:, 0] < hi)]
            if not len(band):
                cells.append("-")
                continue
            res = band[band[:, 3] > 0]
            cos = f"{res[:, 2].min():.4f}" if len(res) else "-"
            cells.append(f"{share(-band[:, 1].min())} ({cos}) n={len(band)}")
        t = f"{min(slower[st]):.2f}-{max(slower[st]):.2f}" if slower[st] else "-"
        print(f"{setting_name(*st):<18} " + " ".join(f"{c:>18}" for c in cells) + f" {t:>10}")
    print(f"largest relative error above the exact eigenvalue: {above:.1e}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "paths":
        return paths(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "accuracy":
        return accuracy(sys.argv[2:])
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
