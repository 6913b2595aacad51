"""top_fit_model(mode="exact-newton") on n = 2000 samples x k = 8 traits against
the NumPy transcription of the same fit (tests/top_ref.py), side by side in one
run. The module's fit is single-threaded; NumPy uses its BLAS threads."""
import os
import sys

import numpy as np

import qorvel
from common import interleaved_medians

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import top_ref  # noqa: E402

N, K = int(os.environ.get("TOP_BENCH_N", 2000)), 8


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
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


if __name__ == "__main__":
    main()
