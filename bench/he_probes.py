"""How far the probe vectors move he_pcg_bed's h2: on a PLINK set with
phenotypes in its .fam (column 6 on, "NA" or -9 missing), for each
phenotype with at least --min-n values, the h2 of exact traces
(exact_trace_debug) and, at each probe count, the mean, the standard
deviation and the largest distance from the exact h2 over --seeds seeds.
Also checks that the training samples listed in another order give the same
h2 at the same seed (largest difference over --orders random orders).

The figures of docs/11 come from `python bench/he_probes.py /path/mouse_hs1940`.

usage: python bench/he_probes.py prefix [--seeds 40] [--probes 32,128,512]
       [--train 0] [--orders 4]   (--train n: the first n phenotyped samples)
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
            out.append((col + 1, y, ok))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prefix")
    ap.add_argument("--seeds", type=int, default=40)
    ap.add_argument("--probes", default="32,128,512")
    ap.add_argument("--train", type=int, default=0)
    ap.add_argument("--orders", type=int, default=4)
    ap.add_argument("--min-n", type=int, default=500)
    a = ap.parse_args()
    probes = [int(t) for t in a.probes.split(",")]
    rng = np.random.default_rng(0)
    print(f"{'col':>4}{'n':>6}{'exact':>8}{'probes':>8}{'mean':>8}{'sd':>8}{'max|d|':>8}{'order':>10}")
    for col, y, ok in phenotypes(a.prefix, a.min_n):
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
            print(f"{col:>4}{n:>6}{exact:>8.3f}{t:>8}{h2.mean():>8.3f}{h2.std(ddof=1):>8.4f}"
                  f"{np.abs(h2 - exact).max():>8.3f}{order:>10.1e}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
