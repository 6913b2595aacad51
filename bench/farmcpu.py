"""FarmCPU run against GEMMA's univariate LMM, and each FarmCPU iteration
against one linear-model scan with that iteration's design.

    python bench/farmcpu.py [--n 2000] [--m 50000] [--reps 3]

A plink2 --dummy set gets a phenotype from 20 planted markers (h2 about 0.5).
GEMMA (`gemma -lmm 1`) runs on the same set with its kinship given (made once
by `gemma -gk 1`, not timed). The FarmCPU iterations are timed through the
progress callback (one call per iteration); the QTNs of each iteration come
from runs with max_iter = 1, 2, ..., and one `glmf32_packed` scan with the
design [1, QTNs] is timed for each.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA, dummy_set, median_time  # noqa: E402

import qorvel  # noqa: E402


def decode(packed, n, flip, maf):
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    codes = ((packed[:, :, None] >> shifts) & 3).reshape(packed.shape[0], -1)[:, :n]
    g = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    g[flip] = 2.0 - g[flip]
    miss = codes == 1
    g[miss] = np.broadcast_to(2.0 * maf.astype(float)[:, None], g.shape)[miss]
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--m", type=int, default=50000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--gemma-reps", type=int, default=1)
    args = ap.parse_args()

    src = dummy_set(args.n, args.m, "0.02")
    packed, _, maf, _, n = qorvel.load_bed_2bit_packed(src)
    m = packed.shape[0]
    flip = qorvel.bed_packed_row_flip_mask(packed, n)
    rng = np.random.default_rng(2026)
    causal = np.sort(rng.choice(m, 20, replace=False))
    g_causal = decode(packed[causal], n, flip[causal], maf[causal])
    gen = (g_causal - g_causal.mean(axis=1, keepdims=True)).T @ rng.normal(size=20)
    y = gen + rng.normal(scale=gen.std(), size=n)  # h2 about 0.5

    # The same set with the phenotype in the .fam, for GEMMA.
    work = os.path.join(DATA, f"farmcpu_{args.n}x{args.m}")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "set")
    for ext in (".bed", ".bim"):
        if not os.path.exists(prefix + ext):
            os.symlink(os.path.abspath(src + ext), prefix + ext)
    with open(src + ".fam") as f, open(prefix + ".fam", "w") as out:
        for line, v in zip(f, y):
            out.write(" ".join(line.split()[:5] + [repr(float(v))]) + "\n")
    kin = os.path.join(work, "output", "kin.cXX.txt")
    if not os.path.exists(kin):
        subprocess.run(["gemma", "-bfile", "set", "-gk", "1", "-o", "kin"], cwd=work, check=True,
                       capture_output=True)

    bim = [line.split() for line in open(src + ".bim")]
    a0, a1 = [b[4] for b in bim], [b[5] for b in bim]
    # plink2 puts the dummy markers one base apart on one chromosome, which
    # the bin sizes of FarmCPU see as a single bin: spread them over ten
    # chromosomes of 100 Mb instead (GEMMA does not read positions).
    per_chrom = -(-m // 10)
    chrom = [str(1 + i // per_chrom) for i in range(m)]
    pos = [(i % per_chrom) * (100_000_000 // per_chrom) + 1 for i in range(m)]
    x_cov = np.zeros((n, 0))
    tmp = tempfile.mkdtemp(dir=DATA)

    def farmcpu(max_iter=30, stamps=None, name="run"):
        cb = None
        if stamps is not None:
            stamps.append(time.perf_counter())
            cb = lambda d, t: stamps.append(time.perf_counter())  # noqa: E731
        return qorvel.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, a0, a1, packed, n, flip, maf,
                                            os.path.join(tmp, name + ".tsv"), max_iter=max_iter,
                                            progress_callback=cb,
                                            pseudo_tsv=os.path.join(tmp, name + ".qtn.tsv"))

    def gemma():
        subprocess.run(["gemma", "-bfile", "set", "-k", kin, "-lmm", "1", "-o", "lmm"], cwd=work,
                       check=True, capture_output=True)

    print(f"load: {os.getloadavg()}  cpus: {os.cpu_count()}", flush=True)
    # Whole runs, side by side (GEMMA is much slower: fewer repetitions).
    farm_times, gemma_times, per_iter = [], [], []
    counts = farmcpu()
    for _ in range(max(args.reps, args.gemma_reps)):
        stamps = []
        t0 = time.perf_counter()
        counts = farmcpu(stamps=stamps)
        farm_times.append(time.perf_counter() - t0)
        per_iter.append(np.diff(stamps))
        if len(gemma_times) < args.gemma_reps:  # 0: the iterations only
            t0 = time.perf_counter()
            gemma()
            gemma_times.append(time.perf_counter() - t0)
    farm = statistics.median(farm_times)
    n_iter = len(per_iter[0])
    print(f"farmcpu_packed_to_tsv: {farm:.3f} s  (rows, pseudo rows, QTNs) = {counts}, "
          f"{n_iter} iterations")
    if gemma_times:
        gem = statistics.median(gemma_times)
        print(f"gemma -lmm 1:          {gem:.3f} s")
        print(f"ratio farmcpu / gemma: {farm / gem:.4f}  (goal <= 0.1)")

    # The first callback also follows the call's set-up (the metadata lists
    # taken over, global positions): estimated from runs in which no marker
    # is significant (set-up and one scan) beside single scans.
    ones = np.ones((n, 1))
    ixx1 = np.array([[1.0 / n]])
    setup, scan1 = [], []
    for _ in range(args.reps):
        stamps = [time.perf_counter()]
        qorvel.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, a0, a1, packed, n, flip, maf,
                                     os.path.join(tmp, "none.tsv"), threshold=1e-300, max_iter=1,
                                     progress_callback=lambda d, t: stamps.append(time.perf_counter()))
        setup.append(stamps[1] - stamps[0])
        scan1.append(median_time(lambda: qorvel.glmf32_packed(y, ones, ixx1, packed, n, flip, maf), 1))
    setup_est = max(0.0, statistics.median(setup) - statistics.median(scan1))
    print(f"set-up before iteration 1 (estimated): {setup_est * 1e3:.1f} ms")

    # Each iteration against one LM scan with that iteration's design.
    iter_med = np.median(np.array([p[:n_iter] for p in per_iter]), axis=0)
    qtns = []
    glm_times, widths = [], []
    for t in range(1, n_iter + 1):
        c = np.column_stack([np.ones(n)] + ([decode(packed[qtns], n, flip[qtns], maf[qtns]).T]
                                            if qtns else []))
        ixx = np.linalg.pinv(c.T @ c)
        widths.append(c.shape[1])
        glm_times.append(median_time(lambda: qorvel.glmf32_packed(y, c, ixx, packed, n, flip, maf),
                                     args.reps))
        farmcpu(max_iter=t, name=f"it{t}")
        qtn_file = os.path.join(tmp, f"it{t}.qtn.tsv")
        where = {(c_, p_): i for i, (c_, p_) in enumerate(zip(chrom, map(str, pos)))}
        qtns = ([where[tuple(line.split("\t")[:2])] for line in open(qtn_file).readlines()[1:]]
                if os.path.exists(qtn_file) else [])
    iter_med[0] -= setup_est
    for t in range(n_iter):
        print(f"iteration {t + 1}: {iter_med[t] * 1e3:8.1f} ms   glmf32_packed (q={widths[t]}): "
              f"{glm_times[t] * 1e3:8.1f} ms   ratio {iter_med[t] / glm_times[t]:.2f}  (goal <= 1.3)")
    print(f"load: {os.getloadavg()}", flush=True)
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
