"""Baseline against this build, side by side: FarmCPU (whole run, and as a
farmcpu job of the multi-trait driver), Haseman-Elston, GBLUP (relationship
matrix and marker-space paths) and rrBLUP on a real PLINK set.

    python bench/ab_farmcpu_prediction.py PREFIX --base DIR --new DIR [--rounds 3] [--reps 2] [--threads 2]

Each side runs in its own process with PYTHONPATH set to its build (one
module per process); the rounds alternate the sides so that a busy machine
slows both alike. Every round loads the set, makes one untimed warm-up call
per workload, then times --reps calls. Prints per workload the median of
each side over all its timed calls and their ratio new / base, and a
linear-model scan with 21 covariates alone (the marker kernel of FarmCPU's
later iterations, where most of its time goes). The
phenotype is simulated on the set's genotypes (h2 about 0.5) with two
covariates; the first 80% of the samples train the prediction calls. Both
sides get --threads BLAS and pool threads (OPENBLAS_NUM_THREADS,
WORKPOOL_NUM_THREADS).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

WORKER = textwrap.dedent(r"""
    import json, os, sys, tempfile, time
    import numpy as np
    import qorvel as q
    prefix, reps = sys.argv[1], int(sys.argv[2])
    packed, _, maf, _, n = q.load_bed_2bit_packed(prefix)
    flip = q.bed_packed_row_flip_mask(packed, n)
    m = packed.shape[0]
    bim = [l.split() for l in open(prefix + ".bim")]
    chrom, pos = [b[0] for b in bim], [int(b[3]) for b in bim]
    a0, a1 = [b[4] for b in bim], [b[5] for b in bim]
    rng = np.random.default_rng(7)
    causal = np.sort(rng.choice(m, 20, replace=False))
    codes = np.stack([(packed[causal] >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(20, -1)[:, :n]
    g = np.select([codes == 0, codes == 2, codes == 3], [0.0, 1.0, 2.0], 1.0)
    gen = (g - g.mean(axis=1, keepdims=True)).T @ rng.normal(size=20)
    x_cov = rng.normal(size=(n, 2))
    y = gen / gen.std() + rng.normal(size=n) + x_cov @ [0.5, -0.3]
    n_train = int(0.8 * n)
    train, test = np.arange(n_train, dtype=np.int64), np.arange(n_train, n, dtype=np.int64)
    out = tempfile.mkdtemp()
    kw = dict(packed=packed, packed_n_samples=n, maf=maf, row_flip=flip)
    x21 = np.column_stack([np.ones(n), rng.normal(size=(n, 20))])
    ixx21 = np.linalg.inv(x21.T @ x21)
    keep = np.zeros(m, bool)
    keep[:: max(1, m // 800)] = True
    work = {
        "farmcpu": lambda: q.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, a0, a1, packed, n, flip, maf,
                                                   os.path.join(out, "f.tsv")),
        "gwas_driver farmcpu job": lambda: q.gwas_packed_unified_to_tsv(
            [dict(model="farmcpu", out_tsv=os.path.join(out, "j.tsv"), y=y, x_cov=x_cov)],
            packed, n, flip, maf, chrom, pos, a0, a1),
        "he": lambda: q.he_pcg_bed("", train, y[:n_train], x_cov=x_cov, **kw),
        "gblup grm path": lambda: q.gblup_reml_packed_bed(prefix, train, y[:n_train], test_sample_indices=test,
                                                          return_variance_components=True),
        "gblup marker path": lambda: q.gblup_reml_packed_bed(prefix, train, y[:n_train], test_sample_indices=test,
                                                             site_keep=keep, return_effect=True),
        "rrblup": lambda: q.rrblup_pcg_bed("", train, y[:n_train], test_sample_indices=test, **kw),
        # Control: a linear-model scan with 21 covariates (the marker kernel
        # of FarmCPU's later iterations) that these families' changes do not
        # reach; a gap here comes from where the build placed that kernel.
        "glmf32_packed q=21": lambda: q.glmf32_packed(y, x21, ixx21, packed, n, flip, maf),
    }
    times = {}
    for name, fn in work.items():
        fn()
        times[name] = []
        for _ in range(reps):
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    print(json.dumps(times))
""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prefix")
    ap.add_argument("--base", required=True, help="directory of the baseline build")
    ap.add_argument("--new", required=True, help="directory of the build under test")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    sides = {"base": a.base, "new": a.new}
    times = {s: {} for s in sides}
    for r in range(a.rounds):
        for side in (sides if r % 2 == 0 else dict(reversed(list(sides.items())))):
            env = dict(os.environ, PYTHONPATH=sides[side], OPENBLAS_NUM_THREADS=str(a.threads),
                       WORKPOOL_NUM_THREADS=str(a.threads))
            res = subprocess.run([sys.executable, "-c", WORKER, a.prefix, str(a.reps)], env=env,
                                 capture_output=True, text=True, check=True)
            for name, ts in json.loads(res.stdout.splitlines()[-1]).items():
                times[side].setdefault(name, []).extend(ts)
    print(f"{'workload':26s} {'base s':>9s} {'new s':>9s} {'new/base':>9s}")
    for name in times["base"]:
        b, n = statistics.median(times["base"][name]), statistics.median(times["new"][name])
        print(f"{name:26s} {b:9.3f} {n:9.3f} {n / b:9.3f}")


if __name__ == "__main__":
    main()
