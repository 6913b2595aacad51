"""Mixed-model REML scan against `gemma -lmm 1 -d -u` on the same PLINK set,
eigen-decomposition and thread count: medians of interleaved runs and their
ratio.

  - ours: lmm_rotate_x_y_with_ut_f64 + lmm_reml_null_f32 +
    lmm_reml_assoc_packed_f32_to_tsv, given the packed record, s and U' in
    memory;
  - gemma -lmm 1 -d d.txt -u u.txt (process start and reading of the
    decomposition files included), OpenBLAS limited to the same threads.

The set (no missing genotypes) is made once by `plink2 --dummy` under
bench/data/ (git-ignored). Its phenotype is simulated from 500 of its
markers with h2 = 0.5; the relationship matrix is Z Z'/m of the
standardised markers, decomposed once (not timed).

usage: python bench/lmm_scan.py [--samples 2000] [--markers 50000]
                                [--threads 8] [--repeats 3]
"""
import argparse
import os
import pathlib
import subprocess
import sys

import numpy as np

import qorvel
from common import dummy_set, interleaved_medians

ROOT = pathlib.Path(__file__).resolve().parent


def prepare(n, m, threads):
    prefix = dummy_set(n, m, "acgt", "scalar-pheno")
    work = ROOT / "data" / f"lmm_{n}x{m}"
    work.mkdir(parents=True, exist_ok=True)
    packed, _, maf, _, n_samples = qorvel.load_bed_2bit_packed(str(prefix))
    flip = np.zeros(packed.shape[0], dtype=bool)  # count the second allele, as gemma's sign flipped
    cache = work / "eig.npz"
    if not cache.exists():
        rng = np.random.default_rng(1)
        m_rows = packed.shape[0]
        causal = np.sort(rng.choice(m_rows, 500, replace=False))
        effect = np.zeros(m_rows)
        effect[causal] = rng.normal(size=500)
        K = np.zeros((n, n))
        g = np.zeros(n)
        used = 0
        for r0 in range(0, m_rows, 5000):  # standardised rows, 5000 at a time
            rows = np.arange(r0, min(r0 + 5000, m_rows), dtype=np.int64)
            dos = np.asarray(qorvel.bed_packed_decode_rows_f32(packed, n_samples, rows, flip, maf),
                             dtype=np.float64)
            sd = dos.std(1)
            ok = sd > 0
            z = (dos[ok] - dos[ok].mean(1, keepdims=True)) / sd[ok, None]
            K += z.T @ z
            g += z.T @ effect[rows[ok]]
            used += int(ok.sum())
        K /= used
        y = g / g.std() * np.sqrt(0.5) + rng.normal(size=n) * np.sqrt(0.5)
        s, U = qorvel.native_eigh_from_array_f64(K, threads=threads)[:2]
        np.savez(cache, s=s, U=U, y=y)
        np.savetxt(work / "d.txt", s, fmt="%.10g")
        np.savetxt(work / "u.txt", U, fmt="%.10g")
        for ext in (".bed", ".bim"):
            dst = work / f"set{ext}"
            if not dst.exists():
                os.symlink(f"{prefix}{ext}", dst)
        fam = [line.split() for line in open(f"{prefix}.fam")]
        with open(work / "set.fam", "w") as f:
            for row, v in zip(fam, y):
                f.write(" ".join(row[:5]) + f" {v:.10f}\n")
    e = np.load(cache)
    return work, prefix, packed, n_samples, flip, maf, e["s"], e["U"], e["y"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    work, prefix, packed, n_samples, flip, maf, s, U, y = prepare(a.samples, a.markers, a.threads)
    n = len(y)
    ut = np.ascontiguousarray(U.T, dtype=np.float32)
    x = np.ones((n, 1))
    bim = [line.split() for line in open(f"{prefix}.bim")]
    chrom, pos = [b[0] for b in bim], [int(b[3]) for b in bim]
    allele0, allele1 = [b[4] for b in bim], [b[5] for b in bim]
    out_tsv = str(work / "ours.tsv")

    def ours(block):
        def run():
            xr, yr = qorvel.lmm_rotate_x_y_with_ut_f64(ut, x, y, threads=a.threads)
            yr = np.ascontiguousarray(yr[:, 0])
            lbd, ml, reml = qorvel.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0)
            qorvel.lmm_reml_assoc_packed_f32_to_tsv(
                packed, n_samples, flip, maf, s, xr, yr, ut, chrom, pos, allele0, allele1,
                out_tsv, threads=a.threads, init_log10_lbd=np.log10(lbd), rotate_block_rows=block)
        return run

    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(a.threads), OMP_NUM_THREADS=str(a.threads))

    def gemma():
        subprocess.run(["gemma", "-bfile", "set", "-d", "d.txt", "-u", "u.txt", "-lmm", "1",
                        "-o", "g"], cwd=work, env=env, check=True, capture_output=True)

    # The default block of 256 rows rotates in chunks of 16 rows with 8
    # threads (each chunk streams all of U'); 2048 rows give chunks of 128.
    t_ours, t_ours_big, t_gemma = interleaved_medians([ours(256), ours(2048), gemma], a.repeats)

    # Same answers: beta and se against gemma's (its counted allele is the
    # first .bim allele: beta changes sign).
    ref = np.genfromtxt(work / "output" / "g.assoc.txt", names=True, dtype=None, encoding=None)
    got = np.genfromtxt(out_tsv, names=True, dtype=None, encoding=None)
    keep = {r: i for i, r in enumerate(ref["ps"])}
    idx = np.array([keep.get(p, -1) for p in got["pos"]])
    sel = idx >= 0
    se = ref["se"][idx[sel]]
    db = np.max(np.abs(got["beta"][sel] + ref["beta"][idx[sel]]) / se)
    ds = np.max(np.abs(got["se"][sel] - se) / se)
    print(f"markers compared: {sel.sum()}; max |dbeta|/se = {db:.2e}, max |dse|/se = {ds:.2e} "
          "(4-decimal TSV)")
    print(f"{a.samples} samples x {a.markers} markers, intercept, threads={a.threads}, "
          f"median of {a.repeats} (load average {os.getloadavg()[0]:.1f})")
    print(f"{'scan':<52}{'median s':>10}{'x gemma':>10}")
    for label, t in (("rotate + null fit + packed scan to TSV, block 256", t_ours),
                     ("the same, rotate_block_rows=2048", t_ours_big)):
        print(f"{label:<52}{t:>10.3f}{t / t_gemma:>10.3f}")
    print(f"{'gemma -lmm 1 -d -u':<52}{t_gemma:>10.3f}{1.0:>10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
