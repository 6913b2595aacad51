"""Multi-trait driver against the four single-model calls it stands for, on
the same inputs: one gwas_packed_unified_to_tsv call with an lm, an lmm, a
fastlmm and a farmcpu job, and the sum of the four calls made one by one.
Medians of interleaved runs and their ratio (goal: at most 1.03).

The set is `plink2 --dummy` under bench/data/ with the simulated phenotype
and kernel decomposition of lmm_scan.py.

With --jobs N[,N...] it times instead how long a call of N lm jobs takes to
refuse the misspelt key of its last job, on a tiny matrix so that the
driver's own reading and checking of the job list is what counts (the jobs
write distinct files that do not exist yet). Run it with the build to test
and with the one to compare against on PYTHONPATH.

usage: python bench/gwas_driver.py [--samples 2000] [--markers 50000]
                                   [--threads 8] [--repeats 3] [--jobs 4000,20000]
"""
import argparse
import os
import sys
import tempfile

import numpy as np

import qorvel
from common import interleaved_medians, median_time
from lmm_scan import prepare


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--jobs", default=None, help="job counts of the refusal timing, comma-separated")
    a = ap.parse_args()
    if a.jobs:
        return refusal_times([int(k) for k in a.jobs.split(",")], a.repeats)
    work, prefix, packed, n, flip, maf, s, U, y = prepare(a.samples, a.markers, a.threads)
    bim = [line.split() for line in open(f"{prefix}.bim")]
    chrom, pos = [b[0] for b in bim], [int(b[3]) for b in bim]
    a0, a1 = [b[4] for b in bim], [b[5] for b in bim]
    x = np.ones((n, 1))
    x_cov = np.zeros((n, 0))
    u_t = np.ascontiguousarray(U.T, dtype=np.float32)
    u32 = np.ascontiguousarray(U, dtype=np.float32)
    s32 = s.astype(np.float32)
    xcov, y_rot = U.T @ x, U.T @ y
    out = lambda tag, k: str(work / f"gwas_{tag}_{k}.tsv")
    t = a.threads

    def driver():
        jobs = [dict(model="lm", trait="y", out_tsv=out("drv", "lm"), y=y, x=x),
                dict(model="lmm", trait="y", out_tsv=out("drv", "lmm"), s=s, xcov=xcov,
                     y_rot=y_rot, u_t=u_t),
                dict(model="fastlmm", trait="y", out_tsv=out("drv", "fastlmm"), y=y, u=u32, s=s32),
                dict(model="farmcpu", trait="y", out_tsv=out("drv", "farmcpu"), y=y, x_cov=x_cov)]
        qorvel.gwas_packed_unified_to_tsv(jobs, packed, n, flip, maf, chrom, pos, a0, a1, threads=t)

    def singles():
        qorvel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n, flip, maf, chrom, pos, a0, a1,
                                          out("one", "lm"), threads=t)
        qorvel.lmm_reml_assoc_packed_f32_to_tsv(packed, n, flip, maf, s, xcov, y_rot, u_t, chrom,
                                                pos, a0, a1, out("one", "lmm"), threads=t)
        qorvel.fastlmm_assoc_packed_f32_to_tsv(
            packed, n, flip, maf, u32, s32, y, None, None, -5.0, 5.0, 50, 0.01, 0.0, t, "add",
            chrom, pos, a0, a1, out("one", "fastlmm"), None, 0, None, None, None)
        qorvel.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, a0, a1, packed, n, flip, maf,
                                     out("one", "farmcpu"), threads=t)

    load0 = os.getloadavg()[0]
    t_drv, t_one = interleaved_medians([driver, singles], a.repeats)
    same = all(open(out("drv", k), "rb").read() == open(out("one", k), "rb").read()
               for k in ("lm", "fastlmm", "farmcpu"))
    print(f"{a.samples} samples x {a.markers} markers, threads={t}, median of {a.repeats} "
          f"(load average {load0:.1f} -> {os.getloadavg()[0]:.1f}); lm/fastlmm/farmcpu files "
          f"identical: {same}")
    print(f"{'run':<46}{'median s':>10}{'ratio':>8}")
    print(f"{'gwas_packed_unified_to_tsv, four jobs':<46}{t_drv:>10.3f}{t_drv / t_one:>8.3f}")
    print(f"{'the four single-model calls':<46}{t_one:>10.3f}{1.0:>8.3f}")
    return 0


def refusal_times(counts, repeats):
    rng = np.random.default_rng(1)
    n, m = 16, 4
    packed = rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.3, np.float32)
    meta = (["1"] * m, list(range(1, m + 1)), ["A"] * m, ["C"] * m)
    y, x = rng.random(n), np.ones((n, 1))
    with tempfile.TemporaryDirectory() as work:
        print(f"{'jobs':>8}{'refused after s':>18}   (the last job's key misspelt; median of {repeats})")
        for count in counts:
            jobs = [dict(model="lm", out_tsv=os.path.join(work, f"job{k}.tsv"), y=y, x=x) for k in range(count)]
            jobs[-1]["stepp"] = 3

            def call():
                try:
                    qorvel.gwas_packed_unified_to_tsv(jobs, packed, n, flip, maf, *meta, threads=1)
                except ValueError:
                    return
                raise AssertionError("the bad key was not refused")

            print(f"{count:>8}{median_time(call, repeats):>18.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
