"""The rule-search scores of two builds of the module side by side (for
example the build before a change and the one after): each workload timed in
a child process per build (the least of three runs in each child,
common.least_times), the builds alternating run by run; medians over the
children and the ratio build / baseline.

  beam_cont     beam_search_and_continuous_corr_bin, 20000 rows x 5000
                samples (bench/beam.py's file), max_pick 3, beam_width 128
  beam_bin      beam_search_and_binary_mcc_bin on the same file
  windows_cont  beam_scan_windows_continuous_corr_bin, 20000 rows x 2000
                samples over 20 chromosomes (bench/beam_windows.py's file)
  windows_bin   beam_scan_windows_binary_mcc_bin on the same file
  scan_cont     tulvane_scan_windows_bin, continuous, the same file
  groups_cont   tulvane_scan_groups_bin, continuous, 40 groups of 2 Mb
  batch_cont    score_cont_mean_diff_corr_batch, 20000 rows x 5000 samples
  forest_cont   tulvane_ml_feature_scores, continuous, 5000 features x 2000
                samples, 200 trees, depth 5 (bench/ml_scores.py's data)
  forest_bin    the same forest on the binary trait
  stats_cont    tulvane_ml_feature_scores methods corr, mean_diff, fisher
  best_cont     fit_best_and_not, continuous, 2000 samples x 10 features,
                loglik and mse

usage: python bench/scores_ab.py --baseline DIR [--build build/rel]
           [--threads 4] [--repeats 5]
"""
import argparse
import os
import sys

import numpy as np

from common import DATA, alternating_children, print_ab_table

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, sys
import numpy as np
import qorvel
sys.path.insert(0, sys.argv[4])
from common import least_times
d = np.load(sys.argv[1])
beam_path, win_path = sys.argv[2], sys.argv[3]
yb, yc = d["yb"], d["yc"]
wyb, wyc = d["wyb"], d["wyc"]
bits, x, fy, fyb = d["bits"], d["x"], d["fy"], d["fyb"]
xs = [r.tobytes() for r in d["xs"]]
ys = list(d["ys"])
groups = [[(str(1 + g % 20), 1 + 2_000_000 * (g // 20), 2_000_000 * (g // 20 + 1))] for g in range(40)]

work = dict(
    beam_cont=lambda: qorvel.beam_search_and_continuous_corr_bin(beam_path, yc, 3, 128),
    beam_bin=lambda: qorvel.beam_search_and_binary_mcc_bin(beam_path, yb, 3, 128),
    windows_cont=lambda: qorvel.beam_scan_windows_continuous_corr_bin(win_path, wyc, 3, 5, 1_000_000, 1_000_000),
    windows_bin=lambda: qorvel.beam_scan_windows_binary_mcc_bin(win_path, wyb, 3, 5, 1_000_000, 1_000_000),
    scan_cont=lambda: qorvel.tulvane_scan_windows_bin(win_path, wyc, extension=1_000_000, step=1_000_000),
    groups_cont=lambda: qorvel.tulvane_scan_groups_bin(win_path, wyc, groups),
    batch_cont=lambda: qorvel.score_cont_mean_diff_corr_batch(yc, bits),
    forest_cont=lambda: qorvel.tulvane_ml_feature_scores(x, fy, n_estimators=200, max_depth=5, seed=1),
    forest_bin=lambda: qorvel.tulvane_ml_feature_scores(x, fyb, response="binary", n_estimators=200,
                                                        max_depth=5, seed=1),
    stats_cont=lambda: [qorvel.tulvane_ml_feature_scores(x, fy, method=m) for m in ("corr", "mean_diff", "fisher")],
    best_cont=lambda: [qorvel.fit_best_and_not(xs, ys, "continuous", s) for s in ("loglik", "mse")],
)
print(json.dumps(least_times(work)))
"""


def make_inputs():
    sys.path.insert(0, HERE)
    import beam
    import beam_windows
    beam_path, words, yb = beam.make_file()
    win_path, _w, wyb, _c, _p = beam_windows.make_file()
    rng = np.random.default_rng(17)
    x = (rng.random((5000, 2000)) < 0.3).astype(np.int8)
    b = np.zeros(5000)
    b[rng.choice(5000, 20, replace=False)] = rng.normal(size=20)
    fy = b @ x + rng.normal(size=2000)
    xs = (rng.random((2000, 10)) < 0.5).astype(np.uint8)
    ys = 2.0 * (xs[:, 1] & (1 - xs[:, 4])) + rng.normal(size=2000)
    path = os.path.join(DATA, "scores_ab.npz")
    np.savez(path, yb=yb, yc=yb + rng.normal(size=len(yb)), wyb=wyb, wyc=wyb + rng.normal(size=len(wyb)),
             bits=words, x=x, fy=fy, fyb=(fy > np.median(fy)).astype(float), xs=xs, ys=ys)
    return path, beam_path, win_path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "rel"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    inputs = make_inputs()
    builds = {"baseline": os.path.abspath(a.baseline), "build": os.path.abspath(a.build)}
    os.environ.update(WORKPOOL_NUM_THREADS=str(a.threads), OPENBLAS_NUM_THREADS=str(a.threads))
    times = alternating_children(builds, CHILD, [*inputs, HERE], a.repeats)
    print(f"{a.repeats} runs per build, {a.threads} threads")
    print_ab_table(times)
    with open("/proc/loadavg") as f:
        print("load:", f.read().strip())


if __name__ == "__main__":
    main()
