"""How far the probe vectors move he_pcg_bed's h2: on a PLINK set, for the
phenotypes in its .fam (column 6 on, "NA" or -9 missing; each with at least
--min-n values) and for phenotypes simulated on its genotypes (--simulate:
500 random markers of normal effects at those h2, all samples), the h2 of
exact traces (exact_trace_debug) and, at each probe count, the mean, the
standard deviation and the largest distance from the exact h2 over --seeds
seeds. Also the largest change of h2 when the training samples are listed
in another order at the same seed (--orders random orders).

The figures of docs/11 come from
`python bench/he_probes.py /path/mouse_hs1940 --train 700` and without --train.

usage: python bench/he_probes.py prefix [--seeds 40] [--probes 32,128,512]
       [--train 0] [--orders 4] [--simulate 0.2,0.5,0.8]
       (--train n: the first n phenotyped samples)
"""
import argparse
import sys

import numpy as np

import qorvel as q


def phenotypes(prefix, min_n):
    rows = [line.split() for line in open(prefix + ".fam")]
    out = []
    for col in range(5, min(len(r) for r in rows)):
        y = np.array([np.nan if r[col] in ("NA", "-9", "nan") else float(r[col]) for r in rows])
        ok = np.flatnonzero(np.isfinite(y))
        if len(ok) >= min_n and np.std(y[ok]) > 0:
            out.append((f"c{col + 1}", y, ok))
    return out


def simulated(prefix, h2s):
    packed, _, maf, _, n = q.load_bed_2bit_packed(prefix)
    rng = np.random.default_rng(1)
    rows = np.sort(rng.choice(packed.shape[0], 500, replace=False)).astype(np.int64)
    g = np.asarray(q.bed_packed_decode_rows_f32(packed, n, rows, np.zeros(len(maf), bool), maf), float)
    sd = g.std(1)
    z = (g[sd > 0] - g[sd > 0].mean(1, keepdims=True)) / sd[sd > 0, None]
    gv = z.T @ rng.standard_normal(z.shape[0])
    gv /= gv.std()
    out = []
    for h2 in h2s:
        y = np.sqrt(h2) * gv + np.sqrt(1 - h2) * rng.standard_normal(n)
        out.append((f"h{h2:g}", y, np.arange(n)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prefix")
    ap.add_argument("--seeds", type=int, default=40)
    ap.add_argument("--probes", default="32,128,512")
    ap.add_argument("--train", type=int, default=0)
    ap.add_argument("--orders", type=int, default=4)
    ap.add_argument("--min-n", type=int, default=500)
    ap.add_argument("--simulate", default="0.2,0.5,0.8")
    a = ap.parse_args()
    probes = [int(t) for t in a.probes.split(",")]
    rng = np.random.default_rng(0)
    sims = simulated(a.prefix, [float(h) for h in a.simulate.split(",")]) if a.simulate else []
    print(f"{'trait':>6}{'n':>6}{'exact':>8}{'probes':>8}{'mean':>8}{'sd':>8}{'max|d|':>8}{'order':>10}")
    for col, y, ok in sims + phenotypes(a.prefix, a.min_n):
        train = (ok[:a.train] if a.train else ok).astype(np.int64)
        n = len(train)
        exact = q.he_pcg_bed(a.prefix, train, y[train], exact_trace_debug=True, exact_trace_max_n=n)[2]
        for t in probes:
            h2 = np.array([q.he_pcg_bed(a.prefix, train, y[train], trace_samples=t, seed=s)[2]
                           for s in range(1, a.seeds + 1)])
            order = 0.0
            for _ in range(a.orders):
                o = rng.permutation(n)
                order = max(order, abs(q.he_pcg_bed(a.prefix, train[o], y[train[o]], trace_samples=t,
                                                    seed=1)[2] - h2[0]))
            print(f"{col:>6}{n:>6}{exact:>8.3f}{t:>8}{h2.mean():>8.3f}{h2.std(ddof=1):>8.4f}"
                  f"{np.abs(h2 - exact).max():>8.3f}{order:>10.1e}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
