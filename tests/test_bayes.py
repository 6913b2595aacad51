"""Bayesian marker regressions: entry points, checks, reproducibility and the
packed roads against the dense chain on a matrix decoded in NumPy."""
import math

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import pack_codes, random_codes

DENSE = {"a": qorvel.bayesa, "b": qorvel.bayesb, "cpi": qorvel.bayescpi}
METHOD = {"a": "BayesA", "b": "BayesB", "cpi": "BayesCpi"}
EXACT_FIT = ("y is fitted exactly by {by} ({cases}, up to the rounding of its values): it leaves no "
             "variance for {method}")
BY_INTERCEPT = dict(by="the intercept", cases="it is constant")
BY_X = dict(by="the covariates", cases="it is constant beside an intercept, or the covariates reproduce it")
PACKED = {"a": qorvel.bayesa_packed, "b": qorvel.bayesb_packed, "cpi": qorvel.bayescpi_packed}
FAST = dict(n_iter=30, burnin=10)


def trait(n=40, p=12, seed=3):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((p, n))
    y = m[:3].sum(axis=0) + rng.standard_normal(n)
    return y, m


def packed_set(n_samples=37, m=15, seed=5):
    """A packed record with missing codes, flipped rows and per-row mean and
    inverse sd in float32."""
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, m, n_samples, p_missing=0.1)
    packed = pack_codes(codes, padding="missing")
    row_flip = rng.random(m) < 0.3
    row_maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    row_mean = rng.uniform(0.2, 1.8, m).astype(np.float32)
    row_inv_sd = rng.uniform(0.5, 2.0, m).astype(np.float32)
    return codes, packed, row_flip, row_maf, row_mean, row_inv_sd


def standardized(codes, row_flip, row_mean, row_inv_sd, sample_indices):
    """Marker values as the samplers see them: the row's four values computed
    in float32, widened to float64."""
    m = codes.shape[0]
    out = np.empty((m, len(sample_indices)))
    for j in range(m):
        d00, d11 = (2, 0) if row_flip[j] else (0, 2)
        mu, s = np.float32(row_mean[j]), np.float32(row_inv_sd[j])
        table = np.array([(np.float32(d00) - mu) * s, np.float32(0), (np.float32(1) - mu) * s,
                          (np.float32(d11) - mu) * s], dtype=np.float32)
        out[j] = table[codes[j, sample_indices]].astype(np.float64)
    return out


def equal_tuples(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(np.asarray(u), np.asarray(v))


# ---------------------------------------------------------------------------
# Results.

@pytest.mark.parametrize("name,length,var_b_is_array", [("a", 6, True), ("b", 8, True), ("cpi", 8, False)])
def test_result_shapes(name, length, var_b_is_array):
    y, m = trait()
    r = DENSE[name](y, m, seed=1, **FAST)
    assert len(r) == length
    assert r[0].shape == (12,) and r[0].dtype == np.float64
    assert r[1].shape == (1,)
    if var_b_is_array:
        assert r[2].shape == (12,)
    else:
        assert isinstance(r[2], float)
    assert all(isinstance(v, float) for v in r[3:])
    assert 0 < r[4] < 1 and r[5] >= 0 and r[3] > 0
    if name != "a":
        assert 0 < r[6] < 1 and 0 <= r[7] <= 12
    x = np.ones((40, 0))
    assert DENSE[name](y, m, x=x, seed=1, **FAST)[1].shape == (0,)


def test_signatures():
    assert qorvel.bayesa.__text_signature__ == (
        "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, "
        "s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, seed=None)")
    assert qorvel.bayescpi_packed.__text_signature__ == (
        "(y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices=None, x=None, "
        "n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, counts=10.0, "
        "df0_e=5.0, s0_e=None, threads=0, seed=None)")


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_seed_repeats_no_seed_differs_layouts_equal(name):
    y, m = trait()
    f = DENSE[name]
    x = np.column_stack([np.ones(40), np.arange(40.0) / 40])
    base = f(y, m, x=x, seed=11, **FAST)
    equal_tuples(base, f(y, m, x=x, seed=11, **FAST))
    assert not np.array_equal(f(y, m, x=x, **FAST)[0], f(y, m, x=x, **FAST)[0])
    # Fortran order and strided views read as their C copies.
    big = np.zeros((24, 80))
    big[::2, ::2] = m
    ys = np.zeros(80)
    ys[::2] = y
    equal_tuples(base, f(ys[::2], big[::2, ::2], x=np.asfortranarray(x), seed=11, **FAST))
    equal_tuples(base, f(y, np.asfortranarray(m), x=x, seed=11, **FAST))


def test_min_abs_beta_has_no_effect():
    y, m = trait()
    base = qorvel.bayesa(y, m, seed=4, **FAST)
    for v in (0.0, -0.0, 0.5, 1e6):
        equal_tuples(base, qorvel.bayesa(y, m, seed=4, min_abs_beta=v, **FAST))


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_one_kept_iteration(name):
    y, m = trait()
    for kw in (dict(n_iter=11, burnin=10), dict(n_iter=20, burnin=10, thin=50)):
        r = DENSE[name](y, m, seed=2, **kw)
        assert r[5] == 0.0


def test_no_markers_with_s0_b():
    y, _ = trait()
    for name, f in DENSE.items():
        r = f(y, np.zeros((0, 40)), s0_b=1.0, seed=1, **FAST)
        assert r[0].shape == (0,) and abs(r[4]) < 1e-12
        if name != "cpi":
            assert r[2].shape == (0,)
        else:
            assert r[7] == 0.0


def test_shape0_without_rate0():
    y, m = trait()
    with pytest.raises(ValueError, match=r"^shape0 must be > 1 when rate0 is not provided$"):
        qorvel.bayesa(y, m, shape0=0.9, seed=1, **FAST)
    qorvel.bayesa(y, m, shape0=0.9, rate0=0.5, seed=1, **FAST)
    qorvel.bayesb(y, m, counts=0.0, seed=1, **FAST)


# ---------------------------------------------------------------------------
# Checks and their order.

SCALAR_CASES = [
    # (members, kwargs, message)
    ("a b cpi", dict(n_iter=10), "n_iter must be > burnin"),
    ("a b cpi", dict(n_iter=5, thin=0), "n_iter must be > burnin"),
    ("a b cpi", dict(thin=0, r2=0.0), "thin must be >= 1"),
    ("a", dict(min_abs_beta=-1.0, r2=0.0), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility"),
    ("a", dict(min_abs_beta=math.nan), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility"),
    ("a", dict(min_abs_beta=math.inf), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility"),
    ("a b cpi", dict(r2=0.0, df0_b=0.0), "R2 must be in (0, 1)"),
    ("a b cpi", dict(r2=1.0), "R2 must be in (0, 1)"),
    ("a b cpi", dict(r2=math.nan), "R2 must be in (0, 1)"),
    ("a b cpi", dict(df0_e=-1.0, prob_in=0.0), "df0_b and df0_e must be > 0"),
    ("a b", dict(shape0=0.0, prob_in=0.0), "shape0 must be > 0"),
    ("b cpi", dict(prob_in=1.0, counts=-1.0), "prob_in must be in (0, 1)"),
    ("b cpi", dict(prob_in=math.nan), "prob_in must be in (0, 1)"),
    ("b cpi", dict(counts=-1.0, s0_b=0.0), "counts must be >= 0"),
    ("cpi", dict(s0_b=0.0, s0_e=0.0), "s0_b must be > 0"),
    ("cpi", dict(s0_e=-2.0), "s0_e must be > 0"),
    # Left to the chain, after its input checks and the derived priors.
    ("a b", dict(s0_b=0.0), "S0_b must be positive"),
    ("a b", dict(s0_e=0.0), "S0_e must be positive"),
    ("a b", dict(rate0=-1.0), "rate0 must be positive"),
    # NaN passes the "<= 0" checks and fails in the distributions.
    ("a b", dict(df0_b=math.nan), "degrees-of-freedom k is not positive in chi-squared distribution"),
    ("cpi", dict(df0_b=math.nan, s0_b=1.0), "degrees-of-freedom k is not positive in chi-squared distribution"),
    ("cpi", dict(df0_b=math.nan), "Non-positive posterior precision in BayesCpi beta update"),
    ("b cpi", dict(counts=math.nan), "alpha is not positive in beta distribution"),
]


def _kwargs_for(name, kw):
    drop = {"a": ("prob_in", "counts"), "b": ("min_abs_beta",), "cpi": ("min_abs_beta", "shape0", "rate0")}[name]
    return {k: v for k, v in kw.items() if k not in drop}


@pytest.mark.parametrize("members,kw,msg", SCALAR_CASES)
def test_scalar_checks_dense_and_packed(members, kw, msg):
    y, m = trait()
    codes, packed, flip, maf, mean, inv_sd = packed_set(n_samples=40, m=12)
    idx = np.arange(40, dtype=np.int64)
    for name in members.split():
        args = dict(FAST)
        args.update(_kwargs_for(name, kw))
        with pytest.raises(ValueError) as e:
            DENSE[name](y, m, seed=1, **args)
        assert str(e.value) == msg
        # The packed forms check the same values first, before any packed
        # problem (n_samples = 0 here).
        packed_first = not any(t in msg for t in ("S0", "rate0 must", "positive in", "precision"))
        n_samples = 0 if packed_first else 40
        with pytest.raises(ValueError) as e:
            PACKED[name](y, packed, n_samples, flip, maf, mean, inv_sd, idx, seed=1, **args)
        assert str(e.value) == msg


def test_dense_shape_and_chain_errors():
    y, m = trait()
    cases = [
        (lambda f: f(y, m[:, :39]), "M cols must match len(y)"),
        (lambda f: f(y, m, x=np.ones((39, 1))), "X rows must match len(y)"),
        (lambda f: f(y[:1], m[:, :1]), "n must be > 1"),
        (lambda f: f(y[:0], m[:, :0]), "n must be > 1"),
        # A phenotype without variance of its own, or one its fixed effects
        # reproduce, is refused before the priors are derived from it (not
        # "S0_b must be positive" or "varE must be positive" for a prior the
        # caller did not give). 1e6 + 1e-8 y: its spread is the rounding of 1e6.
        (lambda f: f(np.full(40, 2.0), m), BY_INTERCEPT),
        (lambda f: f(np.full(40, 2.0), m, s0_b=1.0), BY_INTERCEPT),
        (lambda f: f(1e6 + 1e-8 * y, m), BY_INTERCEPT),
        (lambda f: f(np.full(40, 2.0), m, x=np.column_stack([np.ones(40), y])), BY_X),
        (lambda f: f(3 - 2 * y, m, x=np.column_stack([np.ones(40), y])), BY_X),
        # x without an intercept: a constant y is still refused as constant.
        (lambda f: f(np.full(40, 2.0), m, x=y[:, None]), BY_INTERCEPT),
        (lambda f: f(y, np.ones((12, 40))), "MSx must be positive to compute S0_b"),
        (lambda f: f(y, np.zeros((0, 40))), "MSx must be positive to compute S0_b"),
    ]
    for key, f in DENSE.items():
        for call, msg in cases:
            if isinstance(msg, dict):
                msg = EXACT_FIT.format(method=METHOD[key], **msg)
            with pytest.raises(ValueError) as e:
                call(lambda *a, **k: f(*a, seed=1, **FAST, **k))
            assert str(e.value) == msg


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_phenotype_far_from_zero_gives_the_chain_of_its_spread(name):
    """1e6 + 3e-5 y (sd/mean 3e-11, y held to 1e-6 of its spread) runs the
    chain of y with the same draws: effects and the intercept's mean in units
    3e-5 (the intercept shifted by 1e6), the residual variance in units 9e-10,
    h2 unchanged."""
    y, m = trait()
    f = DENSE[name]
    a = 3e-5
    ref = f(y, m, seed=7, **FAST)
    got = f(1e6 + a * y, m, seed=7, **FAST)
    np.testing.assert_allclose(got[0] / a, ref[0], rtol=1e-3, atol=1e-4 * np.abs(ref[0]).max())
    assert (got[1][0] - 1e6) / a == pytest.approx(ref[1][0], rel=1e-3, abs=1e-3)
    assert got[3] / a ** 2 == pytest.approx(ref[3], rel=1e-3)
    assert got[4] == pytest.approx(ref[4], rel=1e-3, abs=1e-6)


def test_dense_conversion_errors():
    y, m = trait()
    for bad in (dict(y=y.astype(np.float32)), dict(y=y.astype(np.int64)), dict(m=m.astype(np.float32))):
        args = dict(y=y, m=m)
        args.update(bad)
        with pytest.raises(TypeError, match=r"^argument '(y|m)': "):
            qorvel.bayescpi(**args)
    with pytest.raises(OverflowError):
        qorvel.bayesa(y, m, n_iter=-1)
    with pytest.raises(TypeError):
        qorvel.bayesb(y, m, prob_out=0.1)


def packed_args(n_samples=37, m=15):
    codes, packed, flip, maf, mean, inv_sd = packed_set(n_samples, m)
    idx = np.arange(n_samples, dtype=np.int64)
    y = np.random.default_rng(8).standard_normal(n_samples)
    return dict(y=y, packed=packed, n_samples=n_samples, row_flip=flip, row_maf=maf, row_mean=mean,
                row_inv_sd=inv_sd, sample_indices=idx)


def test_packed_checks_in_order():
    a = packed_args()
    short = a["row_inv_sd"][:-1]
    cases = [
        (dict(n_samples=0), ValueError, "n_samples must be > 0"),
        (dict(n_samples=5, packed=a["packed"][:, :1]), ValueError,
         "packed second dimension mismatch: got 1, expected 2 for n_samples=5"),
        # (n_samples + 3) / 4 must not wrap for the largest counts.
        (dict(n_samples=2**64 - 1, packed=a["packed"][:, :1]), ValueError,
         "packed second dimension mismatch: got 1, expected 4611686018427387904 for n_samples=18446744073709551615"),
        (dict(row_inv_sd=short, sample_indices=np.array([-1])), ValueError,
         "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows"),
        (dict(row_flip=a["row_flip"][:-1]), ValueError,
         "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows"),
        (dict(sample_indices=a["sample_indices"][::-1], x=np.ones((3, 1))), TypeError,
         "argument 'sample_indices': The given array is not contiguous"),
        (dict(sample_indices=np.array([0, -1, 2]), y=a["y"][:3]), ValueError, "sample_indices[1] must be >= 0, got -1"),
        (dict(n_samples=8, packed=a["packed"][:, :2], sample_indices=np.array([8, -1]), y=a["y"][:5]), ValueError,
         "sample_indices[0] out of range: 8 >= 8"),
        (dict(sample_indices=np.arange(10), y=a["y"][:9]), ValueError,
         "sample_indices length mismatch: got 10, expected len(y)=9"),
        # Without sample_indices y holds every sample, in order.
        (dict(sample_indices=None, y=a["y"][:36]), ValueError,
         "len(y)=36 must equal n_samples=37 when sample_indices is not provided"),
        (dict(x=np.ones((36, 1))), ValueError, "X rows must match len(y)"),
        (dict(sample_indices=np.array([3]), y=a["y"][:1]), ValueError, "n must be > 1"),
        (dict(sample_indices=np.zeros(0, np.int64), y=a["y"][:0]), ValueError, "n must be > 1"),
        (dict(y=np.full(37, 4.0)), ValueError, "{constant}"),
    ]
    for over, exc, msg in cases:
        args = dict(a)
        args.update(over)
        for f in PACKED.values():
            with pytest.raises(exc) as e:
                f(**args, seed=1, **FAST)
            method = METHOD[next(k for k, g in PACKED.items() if g is f)]
            assert str(e.value) == msg.format(constant=EXACT_FIT.format(method=method, **BY_INTERCEPT)), (over, f)


def test_packed_conversion_errors():
    a = packed_args()
    for key, bad in (("sample_indices", a["sample_indices"].astype(np.int32)),
                     ("row_maf", a["row_maf"].astype(np.float64)), ("packed", a["packed"].view(np.int8))):
        args = dict(a)
        args[key] = bad
        with pytest.raises(TypeError, match=rf"^argument '{key}': "):
            qorvel.bayesa_packed(**args)


# ---------------------------------------------------------------------------
# Packed roads.

@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_predecoded_equals_dense_on_numpy_decoding(name):
    n_samples = 37
    codes, packed, flip, maf, mean, inv_sd = packed_set(n_samples, 15)
    inv_sd[4] = 0.0  # a row of zeros, missing genotypes included
    rng = np.random.default_rng(2)
    x = np.column_stack([np.ones(30), rng.standard_normal(30)])
    for idx in (np.arange(n_samples), rng.permutation(n_samples)[:30], rng.integers(0, n_samples, 30)):
        idx = idx.astype(np.int64)
        y = rng.standard_normal(len(idx))
        xx = x[: len(idx)] if len(idx) == 30 else None
        dense = DENSE[name](y, standardized(codes, flip, mean, inv_sd, idx), x=xx, seed=7, **FAST)
        for threads in (0, 3):
            got = PACKED[name](y, packed, n_samples, flip, maf, mean, inv_sd, idx, x=xx, seed=7,
                               threads=threads, **FAST)
            equal_tuples(dense, got)


def test_packed_layouts_equal_c_copies():
    a = packed_args()
    x = np.column_stack([np.ones(37), np.linspace(0, 1, 37)])
    base = qorvel.bayesb_packed(**a, x=x, seed=3, **FAST)
    args = dict(a)
    args["y"] = a["y"][::-1].copy()[::-1]
    args["row_mean"] = a["row_mean"][::-1].copy()[::-1]
    args["row_flip"] = a["row_flip"][::-1].copy()[::-1]
    args["packed"] = np.asfortranarray(a["packed"])
    equal_tuples(base, qorvel.bayesb_packed(**args, x=np.asfortranarray(x), seed=3, **FAST))
    equal_tuples(base, qorvel.bayesb_packed(**a, x=x, seed=3, **FAST))
    assert not np.array_equal(base[0], qorvel.bayesb_packed(**a, x=x, **FAST)[0])
    # Without sample_indices: every sample in order, as arange(n_samples).
    every = {k: v for k, v in a.items() if k != "sample_indices"}
    equal_tuples(base, qorvel.bayesb_packed(**every, x=x, seed=3, **FAST))


def test_packed_no_rows():
    a = packed_args()
    a["packed"] = a["packed"][:0]
    for k in ("row_flip", "row_maf", "row_mean", "row_inv_sd"):
        a[k] = a[k][:0]
    with pytest.raises(ValueError, match=r"^MSx must be positive to compute S0_b$"):
        qorvel.bayesa_packed(**a, seed=1, **FAST)
    r = qorvel.bayescpi_packed(**a, s0_b=1.0, seed=1, **FAST)
    assert r[0].shape == (0,)


ROW_BLOCK_SCRIPT = """
import json, numpy as np, qorvel, sys
sys.path.insert(0, {tests!r})
from test_bayes import packed_args, standardized, FAST
from fixtures import unpack_codes
a = packed_args(41, 23)
x = np.column_stack([np.ones(41), np.linspace(-1, 1, 41)])
codes = unpack_codes(a["packed"], 41)
dense = standardized(codes, a["row_flip"], a["row_mean"], a["row_inv_sd"], a["sample_indices"])
out = {{}}
for name in ("bayesa", "bayesb", "bayescpi"):
    f = getattr(qorvel, name + "_packed")
    runs = [f(**a, x=x, seed=9, threads=t, **FAST) for t in (0, 4)]
    out[name] = [[np.asarray(v).tolist() for v in r] for r in runs]
out["dense_a"] = [np.asarray(v).tolist() for v in qorvel.bayesa(a["y"], dense, x=x, seed=9, **FAST)]
print(json.dumps(out))
"""


def _row_block_runs(env):
    import json
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    return json.loads(run_py(ROW_BLOCK_SCRIPT.format(tests=tests), env=env).stdout)


def test_row_block_road():
    default = _row_block_runs({"QV_BAYES_PACKED_PREDECODE": " OFF "})
    single = _row_block_runs({"QV_BAYES_PACKED_PREDECODE": "No", "QV_BAYES_PACKED_ROW_BLOCK": "1"})
    for name in ("bayesa", "bayesb", "bayescpi"):
        r0, r4 = default[name]
        assert r0 == r4, name  # threads 0 and 4 alike
        assert single[name][0] == r0, name  # one row per block alike
    # BayesA on rows decoded block by block agrees with the dense chain up to
    # rounding (the fixed-effect step goes through X'X).
    for got, want in zip(default["bayesa"][0], default["dense_a"]):
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
