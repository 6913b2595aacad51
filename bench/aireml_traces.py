"""ai_reml_multi_f64 at its default trace_probes (probe traces while they
point the way, exact traces to finish) against trace_probes=0 (exact traces
throughout), on relationship matrices of a real PLINK set: the first n
samples, one kernel of all markers (q = 1) or one per half of the markers
(q = 2); intercept and two normal covariates; phenotypes simulated at
h^2 = 0, 0.05, 0.3, 0.6, 0.95 (several seeds each).

Every fit is timed by wall clock and by process CPU time, the two modes
alternating fit by fit (so that a busy machine slows both alike); each is
the least of --reps runs. Per size: the summed times of each mode, their
ratio default / exact, and the least and largest ratio of one phenotype;
the largest relative difference of the components between the two modes
and whether both converged.

usage: python bench/aireml_traces.py --bed /path/to/set [--sizes 800,1000,1400,1940]
           [--kernels 1,2] [--seeds 2] [--reps 3] [--threads 1]
"""
import argparse
import os
import sys
import time

THREADS = "1"
if __name__ == "__main__" and "--threads" in sys.argv:
    THREADS = sys.argv[sys.argv.index("--threads") + 1]
os.environ["OPENBLAS_NUM_THREADS"] = THREADS

import numpy as np  # noqa: E402

import qorvel  # noqa: E402
from common import DATA  # noqa: E402

H2 = (0.0, 0.05, 0.3, 0.6, 0.95)


def standardised_markers(bed):
    """Markers x samples, each marker centred and scaled (cached)."""
    path = os.path.join(DATA, f"aireml_traces_{os.path.basename(bed)}.npy")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        packed, _, maf, _, n = qorvel.load_bed_2bit_packed(bed)
        m = packed.shape[0]
        dos = np.asarray(qorvel.bed_packed_decode_rows_f32(packed, n, np.arange(m, dtype=np.int64),
                                                           np.zeros(m, dtype=bool), maf), dtype=np.float64)
        sd = dos.std(1)
        z = (dos[sd > 0] - dos[sd > 0].mean(1, keepdims=True)) / sd[sd > 0, None]
        np.save(path, z.astype(np.float32))
    return np.load(path)


def kernels(z, n, q):
    zs = z[:, :n].astype(np.float64)
    zs -= zs.mean(1, keepdims=True)
    parts = [zs] if q == 1 else [zs[: len(zs) // 2], zs[len(zs) // 2:]]
    return np.stack([p.T @ p / p.shape[0] for p in parts])


def phenotype(ks, h2, seed):
    n = ks.shape[1]
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    g = np.zeros(n)
    for k in ks:
        w, v = np.linalg.eigh(k)
        gk = v @ (np.sqrt(np.clip(w, 0, None)) * rng.normal(size=n))
        g += gk / gk.std()
    g = g / g.std() if h2 > 0 else g * 0
    return x, x @ [1.0, 0.3, -0.2] + np.sqrt(h2) * g + np.sqrt(1 - h2) * rng.normal(size=n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bed", required=True)
    ap.add_argument("--sizes", default="800,1000,1400,1940")
    ap.add_argument("--kernels", default="1,2")
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", default="1")
    a = ap.parse_args()
    z = standardised_markers(a.bed)
    print(f"{a.bed}: OPENBLAS_NUM_THREADS={THREADS}, least of {a.reps} alternating runs, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'n':>5} {'q':>2} {'exact s':>9} {'default s':>10} {'ratio':>6} {'cpu ratio':>10} "
          f"{'min..max':>11} {'max rel diff':>13} {'iterations':>11}  converged")
    for n in (int(v) for v in a.sizes.split(",")):
        for q in (int(v) for v in a.kernels.split(",")):
            ks = kernels(z, n, q)
            tot = {8: [0.0, 0.0], 0: [0.0, 0.0]}
            ratios, diff, conv, iters = [], 0.0, True, [0, 0]
            for h2 in H2:
                for seed in range(a.seeds):
                    x, y = phenotype(ks, h2, seed)
                    best = {8: [np.inf, np.inf], 0: [np.inf, np.inf]}
                    out = {}
                    for r in range(a.reps):
                        for probes in ((8, 0) if r % 2 == 0 else (0, 8)):
                            w0, c0 = time.perf_counter(), time.process_time()
                            out[probes] = qorvel.ai_reml_multi_f64(ks, x, y, trace_probes=probes)
                            w1, c1 = time.perf_counter(), time.process_time()
                            best[probes][0] = min(best[probes][0], w1 - w0)
                            best[probes][1] = min(best[probes][1], c1 - c0)
                    for k in tot:
                        tot[k][0] += best[k][0]
                        tot[k][1] += best[k][1]
                    ratios.append(best[8][0] / best[0][0])
                    diff = max(diff, float(np.max(np.abs(out[8][0] - out[0][0]) / out[0][0])))
                    conv = conv and out[8][4] and out[0][4]
                    iters[0] += out[8][3]
                    iters[1] += out[0][3]
            print(f"{n:>5} {q:>2} {tot[0][0]:>9.2f} {tot[8][0]:>10.2f} {tot[8][0] / tot[0][0]:>6.3f} "
                  f"{tot[8][1] / tot[0][1]:>10.3f} {min(ratios):>5.2f}..{max(ratios):<5.2f} {diff:>13.1e} "
                  f"{iters[0]:>5}/{iters[1]:<5}  {conv}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
