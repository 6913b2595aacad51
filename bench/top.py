"""top_fit_model(mode="exact-newton") on n = 2000 samples x k = 8 traits against
the NumPy transcription of the same fit (tests/top_ref.py), side by side in one
run. The module's fit is single-threaded; NumPy uses its BLAS threads.

With --baseline DIR, two builds of the module instead (for example the build
before a change and this one): the fit, the same fit on traits in other units
(x 1e-6, + 3e7), the mini-batch Adam fit (batches of 256, 5 epochs), and
top_rank_to_target_values over 200,000 candidates, each
build timed in its own child process, the builds alternating run by run;
medians and the ratio build / baseline.

usage: python bench/top.py [reps] [--baseline DIR] [--build DIR]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
N, K = int(os.environ.get("TOP_BENCH_N", 2000)), 8

CHILD = r"""
import json, sys, time
import numpy as np
import qorvel
n, k = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
yt = rng.normal(size=(n, k)) * rng.uniform(0.5, 3, k) + rng.normal(size=k)
yp = 0.7 * yt + rng.normal(size=(n, k))
units = np.where(np.arange(k) % 2 == 0, 1e-6, 1.0)
shift = np.where(np.arange(k) % 3 == 0, 3e7, 0.0)
ids = [f"s{i}" for i in range(n)]
traits = [f"t{j}" for j in range(k)]
cand = rng.normal(size=(200000, k))
cids = [f"c{i}" for i in range(len(cand))]

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

model = qorvel.top_fit_model(ids, traits, yt, yp, mode="exact-newton")
out = {
    "fit": timed(lambda: qorvel.top_fit_model(ids, traits, yt, yp, mode="exact-newton")),
    "fit_units": timed(lambda: qorvel.top_fit_model(ids, traits, units * (yt + shift), units * (yp + shift),
                                                    mode="exact-newton")),
    "fit_adam": timed(lambda: qorvel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=256, epochs=5)),
    "rank": timed(lambda: qorvel.top_rank_to_target_values(model, traits, cids, cand, yt[0])),
}
print(json.dumps(out))
"""


def ab(baseline, build, reps):
    from common import alternating_children, print_ab_table
    runs = alternating_children({"baseline": baseline, "build": build}, CHILD, [str(N), str(K)], reps)
    print_ab_table(runs)


def vs_numpy(reps):
    import qorvel
    from common import interleaved_medians
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import top_ref

    rng = np.random.default_rng(1)
    yt = rng.normal(size=(N, K)) * rng.uniform(0.5, 3, K) + rng.normal(size=K)
    yp = 0.7 * yt + rng.normal(size=(N, K))
    ids = [f"s{i}" for i in range(N)]
    traits = [f"t{j}" for j in range(K)]
    out = {}

    def native():
        out["native"] = qorvel.top_fit_model(ids, traits, yt, yp, mode="exact-newton")

    def numpy_fit():
        _, _, _, P, T = top_ref.prepare(yt, yp)
        out["numpy"] = top_ref.exact_fit(P, T, "newton")

    t_native, t_numpy = interleaved_medians([native, numpy_fit], reps)
    m, ref = out["native"], out["numpy"]
    diff = np.max(np.abs(np.array(m["weights"]) - ref["weights"]))
    print(f"n={N} k={K}: iterations native {m['report']['iterations']} numpy {ref['iterations']}, "
          f"max weight difference {diff:.2e}")
    print(f"qorvel {t_native:.3f} s, numpy {t_numpy:.3f} s, ratio {t_native / t_numpy:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reps", nargs="?", type=int, default=3)
    ap.add_argument("--baseline")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "rel"))
    args = ap.parse_args()
    if args.baseline:
        ab(os.path.abspath(args.baseline), os.path.abspath(args.build), args.reps)
    else:
        vs_numpy(args.reps)


if __name__ == "__main__":
    main()
