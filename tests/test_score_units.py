"""The scores of a continuous trait in any units: y -> a y + b gives the same
rules, rows and rankings, and the same scores in their units, over the whole
double range; and the scores at a hard offset against SciPy and NumPy on the
trait without it.

The trait lies on a grid of 2^-10 with |y| < 2^9, so that every transform of
the table except the factor 1e-6 gives the exact values a y + b: any change
of a result is the code's, not the data's."""
import math

import numpy as np
import pytest
from scipy import stats

import qorvel
from fixtures import write_bin01

N, ROWS = 300, 24
RNG = np.random.default_rng(2024)
X = (RNG.random((ROWS, N)) < 0.5).astype(np.uint8)
X[7] = X[3]  # a repeated row: its ties go to the lower row, whatever the units
Y0 = np.round((RNG.normal(size=N) + 1.2 * (X[5] & X[11]) - 0.8 * X[19]) * 1024) / 1024
# Sites: rows 2k and 2k + 1 share a site; two chromosomes of 12 rows.
SITES = [("1" if r < 12 else "2", 1000 * (r // 2) + 1) for r in range(ROWS)]
GROUPS = [[("1", 1, 5001)], [("2", 6000, 12000), ("1", 3000, 3001)], [("3", 1, 9)]]
BITS = np.zeros((ROWS, -(-N // 64) * 8), np.uint8)
BITS[:, : -(-N // 8)] = np.packbits(X, axis=1, bitorder="little")
BITS = BITS.view("<u8")

# (label, a, b): y -> a y + b.
TRANSFORMS = [
    ("x2^600", 2.0**600, 0.0),
    ("x2^-600", 2.0**-600, 0.0),
    ("x1e-6", 1e-6, 0.0),
    ("+1e8", 1.0, 1e8),
    ("+1e12", 1.0, 1e12),
    ("-2.5x+3e9", -2.5, 3e9),
]


@pytest.fixture(scope="module")
def binfile(tmp_path_factory):
    path = write_bin01(tmp_path_factory.mktemp("units") / "x.bin", X)
    with open(path[:-4] + ".site", "w") as f:
        f.write("chrom\tpos\tref\talt\n")
        f.writelines(f"{c}\t{p}\tA\tG\n" for c, p in SITES)
    with open(path[:-4] + ".bin.id", "w") as f:
        f.writelines(f"s{i}\n" for i in range(N))
    return path


def calls(path):
    """Every entry with a continuous trait: name -> (call of y, what the units
    do to its result: "same" or a function of (result, a, b) giving the
    result at a y + b from the one at y)."""
    x8 = X.astype(np.int8)
    xs = [bytes(r) for r in X[[3, 5, 11, 19, 2, 8]].T]  # samples x 6 features
    w = list(np.round(RNG.uniform(0.0, 3.0, N), 3))

    def ml(method, **kw):
        return lambda y: qorvel.tulvane_ml_feature_scores(x8, y, method=method, **kw)

    def best(score, weights=None):
        def run(y):
            d = qorvel.fit_best_and_not(xs, list(y), response="continuous", score=score, weights=weights)
            return d["literals"], d["xcombine"], d["score"]
        return run

    wsum = math.fsum(w)
    scaled = lambda r, a, b: [v * a for v in r]
    return {
        "score_cont_corr": (lambda y: [qorvel.score_cont_corr(y, BITS[r]) for r in range(ROWS)],
                            lambda r, a, b: [v * np.sign(a) for v in r]),
        "score_cont_mean_diff": (lambda y: [qorvel.score_cont_mean_diff(y, BITS[r]) for r in range(ROWS)], scaled),
        "score_cont_mean_diff_corr_batch": (
            lambda y: [list(v) for v in qorvel.score_cont_mean_diff_corr_batch(y, BITS)],
            lambda r, a, b: [[v * a for v in r[0]], [v * np.sign(a) for v in r[1]]]),
        "beam_search_and_continuous_corr_bin": (
            lambda y: qorvel.beam_search_and_continuous_corr_bin(path, y, 3, 4), "same"),
        "beam_search_and_continuous_corr_bin_indices": (
            lambda y: qorvel.beam_search_and_continuous_corr_bin_indices(path, y, [19, 11, 3, 7, 5, 0], 2, 2), "same"),
        "beam_scan_windows_continuous_corr_bin": (
            lambda y: qorvel.beam_scan_windows_continuous_corr_bin(path, y, 2, 3, 2000, 1000, True), "same"),
        "tulvane_eval_rule_bin": (lambda y: qorvel.tulvane_eval_rule_bin(path, y, [5, 11]), "same"),
        "tulvane_scan_windows_bin": (lambda y: qorvel.tulvane_scan_windows_bin(path, y, extension=2000), "same"),
        "tulvane_scan_windows_bin (no exclusion)": (
            lambda y: qorvel.tulvane_scan_windows_bin(path, y, extension=3000, enforce_feature_exclusion=False),
            "same"),
        "tulvane_scan_groups_bin": (lambda y: qorvel.tulvane_scan_groups_bin(path, y, GROUPS, beam_width=2), "same"),
        "ml corr": (ml("corr"), "same"),
        "ml mean_diff": (ml("mean_diff"), lambda r, a, b: [v * abs(a) for v in r]),
        "ml fisher": (ml("fisher"), "same"),
        "ml forest": (ml("auto", n_estimators=40, seed=3), "same"),
        "ml forest, every feature a candidate": (ml("et", n_estimators=3, bootstrap=False, feature_subsample=24.0),
                                                 "same"),
        "tulvane_ml_select_topk": (lambda y: qorvel.tulvane_ml_select_topk(x8, y, topk=6, method="fisher"), "same"),
        "fit_best_and_not mse": (best("mse"), lambda r, a, b: (r[0], r[1], r[2] * a * a)),
        "fit_best_and_not loglik": (best("loglik"), lambda r, a, b: (r[0], r[1], r[2] + N * math.log(abs(a)))),
        "fit_best_and_not mse, weights": (best("mse", w), lambda r, a, b: (r[0], r[1], r[2] * a * a)),
        "fit_best_and_not loglik, weights": (best("loglik", w),
                                             lambda r, a, b: (r[0], r[1], r[2] + wsum * math.log(abs(a)))),
    }


def assert_same(got, want, path=""):
    """Equal structure; floats to 1e-9 relative (1e-12 absolute near 0)."""
    if isinstance(want, (list, tuple)):
        assert isinstance(got, (list, tuple)) and len(got) == len(want), path
        for k, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{path}[{k}]")
    elif isinstance(want, float):
        assert got == pytest.approx(want, rel=1e-9, abs=1e-12 * max(1.0, abs(want))) or (
            math.isnan(got) and math.isnan(want)), path
    else:
        assert got == want, path


@pytest.mark.parametrize("label,a,b", TRANSFORMS, ids=[t[0] for t in TRANSFORMS])
def test_every_entry_gives_the_same_answer_in_any_units(binfile, label, a, b):
    y = Y0 * a + b
    if label != "x1e-6":
        assert np.array_equal((y - b) / a, Y0)  # the exact transform of the trait
    for name, (call, units) in calls(binfile).items():
        base = call(Y0)
        if name.startswith("fit_best_and_not mse") and abs(math.log2(abs(a))) > 500:
            # The mean squared error in y's units lies outside the double range.
            with pytest.raises(RuntimeError, match=r"^y: at its scale \(about 1e[-0-9]+\) the mean squared "
                                                   r"errors lie outside the double range; rescale y$"):
                call(y)
            continue
        if name == "fit_best_and_not loglik, weights" or name == "fit_best_and_not loglik":
            want = units(base, a, b)
            got = call(y)
            assert got[:2] == want[:2], name
            assert got[2] == pytest.approx(want[2], rel=1e-9, abs=1e-9 * N), name
            continue
        want = base if units == "same" else units(base, a, b)
        assert_same(call(y), want, f"{label} {name}")


def test_scores_at_a_hard_offset_equal_scipy_and_numpy(binfile):
    y = Y0 + 1e12
    m = X.astype(bool)
    r = np.array([stats.pearsonr(row.astype(float), Y0)[0] for row in X])
    np.testing.assert_allclose([qorvel.score_cont_corr(y, BITS[k]) for k in range(ROWS)], r, rtol=1e-9, atol=1e-12)
    md = np.array([Y0[row].mean() - Y0[~row].mean() for row in m])
    got_md, got_r = qorvel.score_cont_mean_diff_corr_batch(y, BITS)
    np.testing.assert_allclose(got_md, md, rtol=1e-9)
    np.testing.assert_allclose(got_r, r, rtol=1e-9, atol=1e-12)
    x8 = X.astype(np.int8)
    np.testing.assert_allclose(qorvel.tulvane_ml_feature_scores(x8, y, method="corr"), np.abs(r), rtol=1e-9)
    np.testing.assert_allclose(qorvel.tulvane_ml_feature_scores(x8, y, method="mean_diff"), np.abs(md), rtol=1e-9)
    fisher = [(Y0[row].mean() - Y0[~row].mean()) ** 2 / (np.var(Y0[row]) + np.var(Y0[~row]) + 1e-12 * np.var(Y0))
              for row in m]
    np.testing.assert_allclose(qorvel.tulvane_ml_feature_scores(x8, y, method="fisher"), fisher, rtol=1e-9)
    # The rule the beam finds and its |r| (from SciPy on the rule's mask).
    rows, s = qorvel.beam_search_and_continuous_corr_bin(binfile, y, 2, 8)
    assert rows == [5, 11]
    assert s == pytest.approx(abs(stats.pearsonr((m[5] & m[11]).astype(float), Y0)[0]), rel=1e-9)
    assert qorvel.tulvane_eval_rule_bin(binfile, y, [11, 5])[0] == pytest.approx(s, rel=1e-12)


@pytest.mark.parametrize("y", [np.full(N, 0.1), np.full(N, 1e12 + 0.1), np.full(N, 3.0) * 2.0**-600,
                               0.1 + np.where(np.arange(N) % 2 == 0, 0.0, 2.0**-56)])
def test_a_trait_without_spread_beyond_its_rounding_is_constant(binfile, y):
    # Constant y in any units, or spread only by a unit of its rounding:
    # every correlation 0, every mean difference 0, no forest split, the
    # first row of the beam, the empty conjunction.
    zeros = [0.0] * ROWS
    assert [qorvel.score_cont_corr(y, BITS[k]) for k in range(ROWS)] == zeros
    assert [abs(qorvel.score_cont_mean_diff(y, BITS[k])) for k in range(ROWS)] == zeros
    x8 = X.astype(np.int8)
    for method in ["corr", "mean_diff", "fisher", "auto"]:
        assert qorvel.tulvane_ml_feature_scores(x8, y, method=method, n_estimators=5) == zeros, method
    assert qorvel.beam_search_and_continuous_corr_bin(binfile, y, 3, 4) == ([0], 0.0)
    got = qorvel.fit_best_and_not([bytes(r) for r in X[:4].T], list(y), response="continuous", score="mse")
    assert got["expression"] == "1" and got["score"] == 0.0
