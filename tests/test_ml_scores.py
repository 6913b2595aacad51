"""Dense 0/1 feature scores: tulvane_ml_feature_scores and tulvane_ml_select_topk.

The forest is checked against a plain Python transcription of the greedy tree
(no random draw: no bootstrap, every feature a candidate) on real genotypes,
and against scikit-learn's extra trees on a simulated trait; the single-feature
statistics against NumPy."""
import os
import subprocess
import sys

import numpy as np
import pytest

import qorvel

FS = qorvel.tulvane_ml_feature_scores
TOPK = qorvel.tulvane_ml_select_topk


@pytest.fixture(scope="module")
def genotypes():
    """(features, samples) int8 dosages 0/1/2 of real genotypes: the toy PLINK
    set that bed_reader ships with its tests."""
    bed_reader = pytest.importorskip("bed_reader")
    path = os.path.join(os.path.dirname(bed_reader.__file__), "tests", "data", "toydata.5chrom.bed")
    if not os.path.exists(path):
        pytest.skip("bed_reader ships no toy PLINK set")
    with bed_reader.open_bed(path) as bed:
        g = bed.read(dtype="int8")  # samples x SNPs, dosage of the first allele
    g = np.where(g < 0, 0, g).T  # SNP-major
    het = (g == 1).mean(axis=1)
    keep = np.flatnonzero((het > 0.2) & (het < 0.8))
    return np.ascontiguousarray(g[keep])


# ---------------------------------------------------------------------------
# Reference transcription of one greedy tree (no random draw).

def gini_w(m, q):
    return 0.0 if q == 0 or q == m else 2.0 * q * (m - q) / m


def ref_tree(rows, y, continuous, max_depth, min_leaf):
    n_features = len(rows)
    imp = [0.0] * n_features
    min_split = max(2, 2 * min_leaf)

    def grow(S, depth):
        n = len(S)
        if n < min_split or depth >= max_depth:
            return
        if continuous:
            # Sums of squares about the node's mean (two passes).
            mean = sum(y[i] for i in S) / n
            yc = {i: y[i] - mean for i in S}
            s = s2 = 0.0
            for i in S:
                s += yc[i]
                s2 += yc[i] * yc[i]
            node = s2 - s * s / n
            tie = 2.0**-48 * n * s2  # gains within rounding of the node's sums
        else:
            tie = 0.0
            pos = sum(1 for i in S if y[i] > 0.5)
            node = gini_w(n, pos)
        best_j, best_g = None, 0.0
        for j in range(n_features):
            x = rows[j]
            left = [i for i in S if x[i] == 0]
            nl = len(left)
            nr = n - nl
            if nl < min_leaf or nr < min_leaf:
                continue
            if continuous:
                sl = s2l = 0.0
                for i in left:
                    sl += yc[i]
                    s2l += yc[i] * yc[i]
                g = node - ((s2l - sl * sl / nl) + ((s2 - s2l) - (s - sl) ** 2 / nr))
            else:
                pl = sum(1 for i in left if y[i] > 0.5)
                g = node - (gini_w(nl, pl) + gini_w(nr, pos - pl))
            if g > tie and np.isfinite(g) and (best_j is None or g > best_g + tie):
                best_j, best_g = j, g
        if best_j is None:
            return
        imp[best_j] += best_g
        x = rows[best_j]
        grow([i for i in S if x[i] == 0], depth + 1)
        grow([i for i in S if x[i] == 1], depth + 1)

    grow(list(range(len(y))), 0)
    total = sum(imp)
    return np.array([v / total for v in imp]) if total > 0 else np.array(imp)


@pytest.mark.parametrize("response,offset", [("continuous", 0.0), ("continuous", 1e9), ("binary", 0.0)])
def test_forest_without_draws_equals_greedy_tree(genotypes, response, offset):
    x = genotypes[:30, :240]  # dosages 0/1/2: entries above 0 count as 1
    rows = [[1 if v > 0 else 0 for v in r] for r in x]
    rng = np.random.default_rng(5)
    dom = (x > 0).astype(float)
    # On a grid of 2^-20, so that y + 1e9 holds y exactly: the forest at the
    # offset equals the reference tree on y.
    y = np.round((1.5 * dom[4] - 1.0 * dom[17] + rng.normal(size=x.shape[1])) * 2**20) / 2**20
    if response == "binary":
        y = (y > np.median(y)).astype(float)
    want = ref_tree(rows, list(y), response == "continuous", max_depth=4, min_leaf=3)
    got = FS(x, y + offset, response=response, n_estimators=3, max_depth=4, min_samples_leaf=3,
             bootstrap=False, feature_subsample=float(x.shape[0]))
    assert want.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_forest_finds_causal_markers_like_sklearn(genotypes):
    ensemble = pytest.importorskip("sklearn.ensemble")
    x = genotypes[:200]
    dom = (x > 0).astype(np.float64)
    rng = np.random.default_rng(11)
    causal = [37, 150, 171]
    y = dom[causal].T @ np.array([1.0, -0.8, 0.7]) + rng.normal(scale=0.5, size=x.shape[1])
    # Causal markers and their close proxies.
    r = np.corrcoef(dom)[causal]
    hits = np.flatnonzero((np.abs(np.nan_to_num(r)) > 0.8).any(axis=0))
    ours = np.array(FS(x, y, seed=3))
    et = ensemble.ExtraTreesRegressor(n_estimators=200, max_depth=5, max_features="sqrt", bootstrap=True,
                                      random_state=3, n_jobs=1).fit(dom.T, y)
    share_ours = ours[hits].sum()
    share_sk = et.feature_importances_[hits].sum()
    assert ours.sum() == pytest.approx(1.0)
    assert share_sk > 0.25
    assert share_ours > 0.8 * share_sk
    # Every causal marker (or a proxy) is among the best ranked features.
    top = set(TOPK(x, y, topk=20, seed=3)[0])
    for c in causal:
        assert top & set(np.flatnonzero(np.abs(np.nan_to_num(r[causal.index(c)])) > 0.8))


# ---------------------------------------------------------------------------
# Forest behaviour.

def noise_features(seed=0, m=12, n=80):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 2, size=(m, n)).astype(np.int8), rng


def test_feature_equal_to_binary_y_takes_all_importance():
    x, rng = noise_features()
    y = x[5].astype(float)
    s = FS(x, y, response="binary", feature_subsample=float(len(x)))
    assert s[5] == 1.0
    assert sum(s) == 1.0


@pytest.mark.parametrize("kw", [
    dict(y_const=True),                      # no positive gain: single leaves
    dict(min_samples_leaf=41),               # more than half the samples: no admissible split
])
def test_no_split_returns_zeros(kw):
    x, rng = noise_features()
    y = np.ones(x.shape[1]) if kw.pop("y_const", False) else rng.normal(size=x.shape[1])
    assert FS(x, y, **kw) == [0.0] * len(x)


def test_zero_sizes_behave_as_one_and_names_run_one_forest():
    x, rng = noise_features(1)
    y = rng.normal(size=x.shape[1]) + x[2]
    base = FS(x, y, n_estimators=1, min_samples_leaf=1, max_depth=1, seed=9)
    assert FS(x, y, n_estimators=0, min_samples_leaf=0, max_depth=0, seed=9) == base
    full = FS(x, y, seed=9)
    for method in ["et", " ET ", "rf", "gbdt", "random_forest", "extratrees", "EXTRA_TREES", "", "   ",
                   "gradient_boosting"]:
        assert FS(x, y, method=method, seed=9) == full, method


@pytest.mark.parametrize("a, b", [(2.6, 0.0), (50.0, 10.0), (0.5, 5.0), (0.25, 3.0), (float("nan"), 0.0),
                                  (-1.0, 3.0), (float("inf"), 0.0), (1e300, 10.0)])
def test_feature_subsample_rule(a, b):
    # 10 features: values that give the same mtry give the same forest.
    x, rng = noise_features(2, m=10)
    y = rng.normal(size=x.shape[1]) + x[1] - x[6]
    assert FS(x, y, feature_subsample=a, seed=4) == FS(x, y, feature_subsample=b, seed=4)


def test_one_candidate_per_node_with_subsample_one():
    # y follows feature 3 alone: with every feature a candidate only it wins a
    # root split; with one random candidate per node the wins spread out.
    x, rng = noise_features(3, m=10, n=200)
    y = 2.0 * x[3] + 0.1 * rng.normal(size=x.shape[1])
    all_c = np.array(FS(x, y, max_depth=1, feature_subsample=10.0))
    one_c = np.array(FS(x, y, max_depth=1, feature_subsample=1.0))
    assert np.count_nonzero(all_c) == 1 and all_c[3] == 1.0
    assert np.count_nonzero(one_c) >= 8


def test_seed_and_strides():
    x, rng = noise_features(4, m=30, n=150)
    y = rng.normal(size=x.shape[1]) + x[0]
    a = FS(x, y, seed=1)
    assert FS(x, y, seed=1) == a
    assert FS(x, y, seed=2) != a
    # Strided x (reversed, every other column of a wider array) and strided y.
    wide = np.zeros((30, 300), dtype=np.int8)
    wide[:, ::2] = x
    xs = wide[::-1, ::2][::-1]
    ys = np.repeat(y, 2)[::2]
    assert not xs.flags.c_contiguous and not ys.flags.c_contiguous
    assert FS(xs, ys, seed=1) == a


def test_one_seed_one_forest_for_any_pool_size():
    code = ("import numpy as np, qorvel\n"
            "rng = np.random.default_rng(7)\n"
            "x = rng.integers(0, 2, size=(40, 300)).astype(np.int8)\n"
            "y = rng.normal(size=300) + x[3]\n"
            "print(repr(qorvel.tulvane_ml_feature_scores(x, y, n_estimators=100, seed=5)))\n")
    outs = []
    for threads in ["1", "3", "8"]:
        env = dict(os.environ, WORKPOOL_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                   check=True).stdout)
    assert outs[0] == outs[1] == outs[2]


def test_deep_chain_of_splits():
    # Nested features [i >= k] and y = 3^i: every node peels off its largest
    # sample, so the tree is a chain as deep as there are features.
    n = 300
    idx = np.arange(n)
    x = (idx[None, :] >= np.arange(1, n)[:, None]).astype(np.int8)
    y = 3.0 ** idx
    s = np.array(FS(x, y, n_estimators=1, max_depth=2**64 - 1, bootstrap=False, feature_subsample=float(n)))
    assert np.all(s > 0)
    assert np.all(np.diff(s) > 0)  # the deeper the split, the smaller its gain
    # The root's share: its gain over the total of the chain's gains.
    def sse(v):
        return float(((v - v.mean()) ** 2).sum())
    gains = [sse(y[:h]) - sse(y[:h - 1]) for h in range(2, n + 1)]
    assert s[-1] == pytest.approx(gains[-1] / sum(gains), rel=1e-9)


# ---------------------------------------------------------------------------
# Single-feature statistics against NumPy.

def numpy_stats(x, y, continuous):
    out = {k: [] for k in ["corr", "mcc", "mean_diff", "fisher"]}
    lab = y > 0.5
    for r in x > 0:
        g1, g0 = y[r], y[~r]
        empty = len(g1) == 0 or len(g0) == 0
        c = 0.0 if empty or np.std(y) == 0 else abs(np.corrcoef(r.astype(float), y)[0, 1])
        tp, fp = np.sum(r & lab), np.sum(r & ~lab)
        fn, tn = np.sum(~r & lab), np.sum(~r & ~lab)
        d = float(tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
        out["corr"].append(c)
        out["mcc"].append(0.0 if d <= 0 else abs(float(tp) * tn - float(fp) * fn) / np.sqrt(d))
        md = 0.0 if empty else abs(g1.mean() - g0.mean())
        out["mean_diff"].append(md)
        if empty:
            out["fisher"].append(0.0)
        elif continuous:
            out["fisher"].append((g1.mean() - g0.mean()) ** 2 / (np.var(g0) + np.var(g1) + 1e-12 * np.var(y)))
        else:
            out["fisher"].append(md)
    return out


@pytest.mark.parametrize("response", ["continuous", "binary"])
def test_statistics_equal_numpy(genotypes, response):
    x = genotypes[:200, :300].copy()
    x[0] = 0  # constant rows score 0
    x[1] = 2
    x[2, :5] = -1  # negative values count as 0
    rng = np.random.default_rng(8)
    y = (x[10] > 0) + rng.normal(size=x.shape[1])
    if response == "binary":
        y = (y > 0.6).astype(float)
    want = numpy_stats(x, y, response == "continuous")
    for method in ["corr", "mcc", "mean_diff", "fisher"]:
        got = np.array(FS(x, y, response=response, method=method))
        np.testing.assert_allclose(got, want[method], rtol=1e-10, atol=1e-13, err_msg=method)
        assert got[0] == 0 and got[1] == 0
        idx, sc = TOPK(x, y, topk=15, response=response, method=method)
        order = np.argsort(-got, kind="stable")[:15]
        assert idx == order.tolist() and sc == got[order].tolist()


def test_statistics_examples():
    y = np.array([0.0, 1, 1, 0])
    x = np.array([[0, 1, 1, 0], [1, 0, 0, 1], [1, 1, 1, 1]], dtype=np.int8)
    for method in ["corr", "pearson", " Pearson ", "mcc"]:
        assert FS(x, y, method=method) == [1.0, 1.0, 0.0]
    # 0.5 is not above 0.5: labels 0, 1, 0.
    assert FS(np.array([[0, 1, 0]], dtype=np.int8), np.array([0.4, 0.6, 0.5]), method="mcc") == [1.0]
    # Constant y: every correlation is 0.
    assert FS(x, np.full(4, 3.0), method="corr") == [0.0, 0.0, 0.0]
    xf = np.array([[0, 0, 1, 1]], dtype=np.int8)
    yf = np.array([1.0, 1, 3, 3])
    assert FS(xf, yf, method="fisher") == [4e12]
    yb = np.array([0.0, 1, 1, 1])
    assert FS(xf, yb, response="binary", method="fisher") == FS(xf, yb, response="binary", method="mean_diff")


def test_topk_order_and_ties():
    # Rows 1 and 3 are equal: ties keep ascending index order.
    x = np.array([[0, 0, 1, 1, 0, 1], [1, 1, 0, 0, 1, 0], [0, 0, 0, 0, 0, 0], [1, 1, 0, 0, 1, 0]], dtype=np.int8)
    y = np.array([0.0, 0.2, 1, 0.9, 0.1, 0.8])
    s = FS(x, y, method="mean_diff")
    assert TOPK(x, y, topk=10, method="mean_diff") == ([0, 1, 3, 2], [s[0], s[1], s[3], s[2]])
    assert TOPK(x, y, topk=2, method="mean_diff") == ([0, 1], [s[0], s[1]])
    assert TOPK(x, y, topk=0, method="mean_diff") == ([], [])
    # The forest by default, every feature when topk exceeds their number.
    idx, sc = TOPK(x, y)
    assert sorted(idx) == [0, 1, 2, 3] and sc == sorted(sc, reverse=True)


# ---------------------------------------------------------------------------
# Messages, in the order of the checks.

UNSUPPORTED = "unsupported ML engine: {}. supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm"
LGBM = "lightgbm engine is not yet implemented in Native. please use: et/rf/gbdt/corr/mcc/mean_diff/fisher"
X = np.array([[0, 1, 1, 0, 1]], dtype=np.int8)
Y = np.array([0.0, 1, 1, 0, 1])


@pytest.mark.parametrize("x, y, kw, msg", [
    (np.zeros((0, 5), np.int8), Y, dict(response="cont.", method="xgb"), "response must be 'binary' or 'continuous'"),
    (X, Y, dict(response="bi"), "response must be 'binary' or 'continuous'"),
    (X, Y, dict(response=""), "response must be 'binary' or 'continuous'"),
    (X, Y, dict(response="classification"), "response must be 'binary' or 'continuous'"),
    (np.zeros((0, 5), np.int8), Y, dict(method="xgb"), UNSUPPORTED.format("xgb")),
    (X, Y, dict(method=" xgboost "), UNSUPPORTED.format(" xgboost ")),
    (np.zeros((0, 5), np.int8), Y, dict(method="lightgbm"), "x must be non-empty in both dimensions"),
    (np.zeros((3, 0), np.int8), Y, {}, "x must be non-empty in both dimensions"),
    (X, Y[:4], {}, "y length (4) must match x n_samples (5)"),
    (X, np.array([0.0, 1, np.nan, 0, 7]), dict(response="binary"), "y contains non-finite value at index 2"),
    (X, np.array([0.0, 1, 1, -np.inf, 1]), {}, "y contains non-finite value at index 3"),
    (X, np.array([0.0, 1, 0.5, 0, 2]), dict(response="binary"), "binary response requires y in {0,1}; got y[2]=0.5"),
    (X, np.array([0.0, 1, 2, 0, 1]), dict(response=" BIN "), "binary response requires y in {0,1}; got y[2]=2"),
    (X, np.array([0.0, 1, 2, 0, 1]), dict(response="binary", method="lgbm"),
     "binary response requires y in {0,1}; got y[2]=2"),
    (X, Y, dict(method="lightgbm"), LGBM),
    (X, Y, dict(method=" LGBM", response="b"), LGBM),
])
def test_messages(x, y, kw, msg):
    for fn, extra in [(FS, {}), (TOPK, dict(topk=3))]:
        with pytest.raises(RuntimeError) as e:
            fn(x, y, **extra, **kw)
        assert str(e.value) == msg


def test_accepted_texts_and_argument_types():
    y = np.array([0.0, 0.5, 1, 0.2, 0.9])
    assert FS(X, y, response="C", method="mean_diff") == FS(X, y, response="cont", method="mean-diff")
    assert FS(X, Y, response=" Binary ", method="FISHER_SCORE") == FS(X, Y, response="b", method="meandiff")
    assert FS(X, y, method="fisherscore") == FS(X, y, method="fisher")
    with pytest.raises(TypeError, match="'x'"):
        FS(X.astype(np.int16), Y)
    with pytest.raises(TypeError, match="'y'"):
        FS(X, Y.astype(np.float32))
    with pytest.raises(OverflowError):
        FS(X, Y, n_estimators=-1)
    with pytest.raises(OverflowError):
        TOPK(X, Y, topk=-1)
