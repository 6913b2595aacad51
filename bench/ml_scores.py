"""Extra-trees feature importances on dense 0/1 features (5000 features x 2000
samples, 30% ones; 200 trees, depth 5, bootstrap, sqrt(features) candidates
per node) against scikit-learn's ExtraTreesRegressor / ExtraTreesClassifier
with max_features="sqrt" on the same data, both on the same number of threads.
Prints the ratio of medians.

Usage: python bench/ml_scores.py [threads=4] [reps=3]"""
import os
import sys

THREADS = int(sys.argv[1]) if len(sys.argv) > 1 else 4
REPS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
os.environ["WORKPOOL_NUM_THREADS"] = str(THREADS)  # the module's process-wide pool

import numpy as np  # noqa: E402
from sklearn.ensemble import ExtraTreesClassifier, ExtraTreesRegressor  # noqa: E402

import qorvel  # noqa: E402
from common import interleaved_medians  # noqa: E402

M, N, TREES, DEPTH = 5000, 2000, 200, 5


def main():
    rng = np.random.default_rng(3)
    x = (rng.random((M, N)) < 0.3).astype(np.int8)
    beta = np.zeros(M)
    beta[rng.choice(M, 20, replace=False)] = rng.normal(size=20)
    y = beta @ x + rng.normal(size=N)
    yb = (y > np.median(y)).astype(float)
    xt = np.ascontiguousarray(x.T)

    def ours(resp, yy):
        return lambda: qorvel.tulvane_ml_feature_scores(x, yy, response=resp, n_estimators=TREES,
                                                        max_depth=DEPTH, bootstrap=True, seed=1)

    def peer(cls, yy):
        return lambda: cls(n_estimators=TREES, max_depth=DEPTH, max_features="sqrt", bootstrap=True,
                           random_state=1, n_jobs=THREADS).fit(xt, yy).feature_importances_

    print(f"{M} features x {N} samples, {TREES} trees, depth {DEPTH}, {THREADS} threads, {REPS} reps")
    for name, a, b in [("continuous / ExtraTreesRegressor", ours("continuous", y), peer(ExtraTreesRegressor, y)),
                       ("binary / ExtraTreesClassifier", ours("binary", yb), peer(ExtraTreesClassifier, yb))]:
        t_ours, t_peer = interleaved_medians([a, b], REPS)
        print(f"{name}: qorvel {t_ours:.3f} s, scikit-learn {t_peer:.3f} s, ratio {t_ours / t_peer:.3f}")
    with open("/proc/loadavg") as f:
        print("load:", f.read().strip())


if __name__ == "__main__":
    main()
