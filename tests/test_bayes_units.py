"""The Bayesian chains in any units: y, the covariates and the markers
rescaled or shifted give the same posterior at the same seed (effects and
variances in the new units), on every chain and road; the fixed effects
against the closed-form posterior of a ridge model whose variances tight
priors hold; designs judged by their span; results beyond the double range
refused by name."""
import json
import os

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import pack_codes, random_codes

DENSE = {"a": qorvel.bayesa, "b": qorvel.bayesb, "cpi": qorvel.bayescpi}
PACKED = {"a": qorvel.bayesa_packed, "b": qorvel.bayesb_packed, "cpi": qorvel.bayescpi_packed}
RUN = dict(n_iter=80, burnin=20, seed=9)
N, P = 80, 30


def data(seed=11):
    """Genotype codes without missing values (so that a row's offset is its
    code's), their standardised values, a covariate and a trait."""
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, P, N, p_missing=0.0)
    dosage = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    mean = dosage.mean(axis=1)
    inv_sd = 1.0 / dosage.std(axis=1)
    z = (dosage - mean[:, None]) * inv_sd[:, None]
    x1 = rng.standard_normal(N)
    y = z[:4].sum(axis=0) + 0.5 * x1 + rng.standard_normal(N)
    return codes, dosage, z, x1, y


def run(name, packed, y, x, m=None, codes=None, row_mean=None, row_inv_sd=None, **kw):
    if not packed:
        return DENSE[name](y, m, x=x, **RUN, **kw)
    rows = codes.shape[0]
    return PACKED[name](y, pack_codes(codes), codes.shape[1], np.zeros(rows, bool), np.full(rows, 0.3, np.float32),
                        row_mean.astype(np.float32), row_inv_sd.astype(np.float32), None, x=x, **RUN, **kw)


def assert_mapped(name, ref, got, a=1.0, b=0.0, c=1.0, d=0.0, s=1.0, offsets=None, rtol=1e-9):
    """got is ref's posterior for y -> a y + b, the covariate (column 1 of
    [1, x1]) -> c x1 + d and the markers -> s m + offsets (per row)."""
    beta = np.asarray(ref[0]) * a / s
    scale = np.abs(beta).max()
    np.testing.assert_allclose(got[0], beta, rtol=rtol, atol=rtol * scale)
    var_b = np.asarray(ref[2]) * (a / s) ** 2
    np.testing.assert_allclose(got[2], var_b, rtol=rtol, atol=rtol * np.max(var_b))
    assert got[3] == pytest.approx(ref[3] * a * a, rel=rtol)
    for k in (4, 5) if name == "a" else (4, 5, 6, 7):
        assert got[k] == pytest.approx(ref[k], rel=rtol, abs=rtol)
    bx = ref[1][1] * a / c
    assert got[1][1] == pytest.approx(bx, rel=rtol, abs=rtol * abs(a))
    # The intercept takes the offsets of y, of the covariate and of the
    # markers: a b0 + b = b0' + bx' d + sum_j offset_j beta'_j.
    shift = 0.0 if offsets is None else float(np.dot(offsets, got[0]))
    b0 = ref[1][0] * a + b - bx * d - shift
    size = abs(a) * (abs(ref[1][0]) + abs(ref[1][1]) + np.abs(ref[0]).sum()) + abs(b) + abs(bx * d)
    assert got[1][0] == pytest.approx(b0, abs=rtol * size)


# (label, a, b, rtol): y -> a y + b; rtol 0 for a power of two, whose chain
# is the same bit for bit.
Y_CASES = [
    ("y * 2^20", 2.0 ** 20, 0.0, 0),
    ("y * 2^-30", 2.0 ** -30, 0.0, 0),
    ("3.7 y + 1e4", 3.7, 1e4, 1e-9),
    ("1e6 y + 3e12", 1e6, 3e12, 1e-7),
    ("5e6 + 1e6 y", 1e6, 5e6, 1e-8),
    ("y * 1e150", 1e150, 0.0, 1e-9),
    ("y * 1e-150", 1e-150, 0.0, 1e-9),
]
# (label, c, d, rtol): the covariate x1 -> c x1 + d beside the intercept.
X_CASES = [
    ("x1 * 1e-6", 1e-6, 0.0, 1e-9),
    ("a year: 2000 + 5 x1", 5.0, 2000.0, 1e-9),
    ("x1 * 1e150", 1e150, 0.0, 1e-9),
    ("x1 * 1e-150", 1e-150, 0.0, 1e-9),
]


def check_units(packed, names=("a", "b", "cpi")):
    """The whole invariance table on one road (dense or packed)."""
    codes, dosage, z, x1, y = data()
    rows = dict(m=z, codes=codes, row_mean=dosage.mean(axis=1), row_inv_sd=1.0 / dosage.std(axis=1))
    x = np.column_stack([np.ones(N), x1])
    for name in names:
        ref = run(name, packed, y, x, **rows)
        for label, a, b, rtol in Y_CASES:
            got = run(name, packed, a * y + b, x, **rows)
            assert_mapped(name, ref, got, a=a, b=b, rtol=rtol)
        # y whose offset takes its low bits (its values held to 2.4e-4 of
        # its spread): against the same values at 0, to that rounding.
        far = y + 3e12
        assert_mapped(name, run(name, packed, far - 3e12, x, **rows), run(name, packed, far, x, **rows), b=3e12,
                      rtol=1e-3)
        for label, c, d, rtol in X_CASES:
            got = run(name, packed, y, np.column_stack([np.ones(N), c * x1 + d]), **rows)
            assert_mapped(name, ref, got, c=c, d=d, rtol=rtol)
        # Priors given in y's units move with it (rate0 as their inverse).
        given = dict(s0_b=0.4, s0_e=2.0) if name == "cpi" else dict(s0_b=0.4, s0_e=2.0, rate0=3.0)
        ref_p = run(name, packed, y, x, **rows, **given)
        a = 1e5
        scaled = {k: v * a * a if k != "rate0" else v / (a * a) for k, v in given.items()}
        assert_mapped(name, ref_p, run(name, packed, a * y - 7.0, x, **rows, **scaled), a=a, b=-7.0, rtol=1e-9)
        if packed:
            # Rows decoded in other units: inverse sd doubled (exact), or not
            # centred (the raw dosages).
            r = run(name, packed, y, x, codes=codes, row_mean=rows["row_mean"], row_inv_sd=2 * rows["row_inv_sd"])
            assert_mapped(name, ref, r, s=2.0, rtol=1e-12)
            r = run(name, packed, y, x, codes=codes, row_mean=np.zeros(P), row_inv_sd=rows["row_inv_sd"])
            offsets = (dosage * rows["row_inv_sd"][:, None]).astype(np.float32).astype(float).mean(axis=1)
            assert_mapped(name, ref, r, offsets=offsets, rtol=1e-5)  # float32 row values
        else:
            # Markers rescaled, shifted, as dosages 0/1/2 rather than
            # standardised (scaled per row: another model, so only against
            # the centred dosages).
            assert_mapped(name, ref, run(name, False, y, x, m=3 * z), s=3.0)
            assert_mapped(name, ref, run(name, False, y, x, m=z * 2.0 ** 300), s=2.0 ** 300, rtol=0)
            assert_mapped(name, ref, run(name, False, y, x, m=z + 5.0), offsets=np.full(P, 5.0))
            centred = dosage - dosage.mean(axis=1, keepdims=True)
            assert_mapped(name, run(name, False, y, x, m=centred), run(name, False, y, x, m=dosage),
                          offsets=dosage.mean(axis=1))


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_same_posterior_in_any_units_dense(name):
    check_units(False, (name,))


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_same_posterior_in_any_units_packed(name):
    check_units(True, (name,))


def test_same_posterior_in_any_units_row_block_road():
    tests = os.path.dirname(os.path.abspath(__file__))
    run_py(f"import sys; sys.path.insert(0, {tests!r})\n"
           "from test_bayes_units import check_units\ncheck_units(True)\n",
           env={"QV_BAYES_PACKED_PREDECODE": "off"})


def test_fixed_effects_against_closed_form():
    """BayesCpi with var_e and the marker variance held by tight priors (df
    1e9) and every marker in the model (pi within 1e-12 of 1) samples the
    ridge posterior of (b, beta) given those variances: its means against
    the exact ones. A birth year (2000 + 5 z) beside the intercept is drawn
    jointly with it; without an intercept the year alone carries the mean
    (no centring that would change that model)."""
    rng = np.random.default_rng(4)
    n, p, var_e, var_b = 60, 8, 1.0, 0.3
    m = rng.standard_normal((p, n)) + 0.4
    year = 2000 + 5 * rng.standard_normal(n)
    beta = rng.standard_normal(p) * np.sqrt(var_b)
    y = 3.0 + 0.1 * (year - 2000) + beta @ m + rng.standard_normal(n)
    prior = dict(df0_e=1e9, s0_e=(1e9 + 2) * var_e, df0_b=1e9, s0_b=1e9 * var_b, prob_in=1 - 1e-12, counts=1e15)
    for x in (np.column_stack([np.ones(n), year]), year[:, None]):
        q = x.shape[1]
        w = np.hstack([x, m.T])
        prec = w.T @ w / var_e + np.diag(np.r_[np.zeros(q), np.full(p, 1 / var_b)])
        cov = np.linalg.inv(prec)
        mean = cov @ (w.T @ y) / var_e
        sd = np.sqrt(np.diag(cov))
        kept = 4000
        r = qorvel.bayescpi(y, m, x=x, n_iter=kept + 200, burnin=200, seed=3, **prior)
        got = np.r_[r[1], r[0]]
        # Monte-Carlo error of the means (autocorrelation allowed for).
        assert np.all(np.abs(got - mean) < 6 * 2 * sd / np.sqrt(kept)), (got - mean) / sd
        assert r[7] == p
        assert r[3] == pytest.approx(var_e, rel=1e-3) and r[2] == pytest.approx(var_b, rel=1e-3)


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_design_judged_by_its_span(name):
    """A column that adds nothing (a second intercept, a column of zeros)
    changes no result; the effects the data do not fix are NaN."""
    _, _, z, x1, y = data()
    f = DENSE[name]
    ref = f(y, z, x=np.column_stack([np.ones(N), x1]), **RUN)
    for x, b in ((np.column_stack([np.ones(N), np.ones(N), x1]), [np.nan, np.nan, ref[1][1]]),
                 (np.column_stack([np.ones(N), x1, np.zeros(N)]), [ref[1][0], ref[1][1], np.nan])):
        got = f(y, z, x=x, **RUN)
        for u, v in zip(ref[:1] + ref[2:], got[:1] + got[2:]):
            np.testing.assert_array_equal(u, v)
        np.testing.assert_array_equal(got[1], b)


@pytest.mark.parametrize("name", ["a", "b", "cpi"])
def test_results_beyond_the_double_range_are_refused_by_name(name):
    """y * 1e±200: its variances cannot be held (1e±400); markers at 1e±200
    likewise; a covariate whose effect overflows; a given prior that the
    chain's units cannot hold."""
    _, _, z, x1, y = data()
    f = DENSE[name]
    cases = [
        (dict(y=y * 1e-200), r"^y is too small for results in its own units: its spread about the covariates is "
                             r"about \de-200, and variance components in those units would underflow a double; "
                             r"multiply it by a power of ten$"),
        (dict(y=y * 1e200), r"^y is too large for results in its own units: .* would overflow a double; divide it "
                            r"by a power of ten$"),
        (dict(m=z * 1e-200), r"^m: the marker effects and their variances, in units of y \(about 1e\d\) over those "
                             r"of the markers \(about 1e-199\), lie outside the double range; rescale the markers$"),
        (dict(m=z * 1e200), r"^m: the marker effects .* \(about 1e201\), lie outside the double range"),
        (dict(x=np.column_stack([np.ones(N), x1 * 1e-320])),
         r"^x: the fixed effect of column 1, in units of y over those of the column, lies outside the double range; "
         r"rescale that column$"),
        (dict(y=y * 1e100, s0_b=1e-300), r"^s0_b = 1e-300 is too small for the chain, which works with y and the "
                                         r"markers brought to unit size \(y's spread is about 1e10\d\): give it in "
                                         r"the units of the data$"),
    ]
    for over, msg in cases:
        args = dict(y=y, m=z, x=None)
        args.update(over)
        with pytest.raises(ValueError, match=msg):
            f(**args, **RUN)
    # Within the range, y * 1e-150 runs (variances near 1e-300).
    r = f(y * 1e-150, z, **RUN)
    assert 0 < r[3] < 1e-295
