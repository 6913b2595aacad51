"""Statistical checks of the Bayesian marker regressions: the draws against
scipy.stats, and the chains against an independent NumPy Gibbs sampler of
each model on a small simulated trait."""
import os
import sys

import numpy as np
import pytest
from scipy import stats

import qorvel

sys.path.insert(0, os.environ.get("QV_BINDTEST_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "ctest", "bindtest")))
bt = pytest.importorskip("qorvel_bindtest") if os.environ.get("QV_BINDTEST_DIR") is None else __import__("qorvel_bindtest")


# ---------------------------------------------------------------------------
# Draws.

DRAW_CASES = [
    ("normal", 0, 0, stats.norm()),
    ("uniform", 0, 0, stats.uniform()),
    ("gamma", 0.35, 2.0, stats.gamma(0.35, scale=2.0)),
    ("gamma", 3.5, 0.5, stats.gamma(3.5, scale=0.5)),
    ("gamma", 151.0, 1e-3, stats.gamma(151.0, scale=1e-3)),
    ("chisq", 5.0, 0, stats.chi2(5.0)),      # df0_b with no marker included
    ("chisq", 7.0, 0, stats.chi2(7.0)),      # df0_b + 2
    ("chisq", 1.2, 0, stats.chi2(1.2)),
    ("chisq", 305.0, 0, stats.chi2(305.0)),  # df0_e + n
    ("beta", 2.5, 7.0, stats.beta(2.5, 7.0)),
    ("beta", 6.0, 56.0, stats.beta(6.0, 56.0)),
    ("beta", 0.4, 0.7, stats.beta(0.4, 0.7)),
    ("beta", 0.5, 3.0, stats.beta(0.5, 3.0)),
]


@pytest.mark.parametrize("kind,a,b,dist", DRAW_CASES)
def test_draws_follow_their_distribution(kind, a, b, dist):
    x = bt.draws(kind, a, b, 2024, 20000)
    assert stats.kstest(x, dist.cdf).pvalue > 1e-3
    if kind == "uniform":
        assert x.min() >= 0 and x.max() < 1


@pytest.mark.parametrize("kind,a,b,msg", [
    ("gamma", 0.0, 1.0, "shape is not positive in gamma distribution"),
    ("gamma", float("nan"), 1.0, "shape is not positive in gamma distribution"),
    ("gamma", 1.0, -1.0, "scale is not positive in gamma distribution"),
    ("chisq", float("nan"), 0, "degrees-of-freedom k is not positive in chi-squared distribution"),
    ("beta", 0.0, 1.0, "alpha is not positive in beta distribution"),
    ("beta", 1.0, float("nan"), "beta is not positive in beta distribution"),
])
def test_distribution_parameters_checked(kind, a, b, msg):
    with pytest.raises(RuntimeError, match=f"^{msg}$"):
        bt.draws(kind, a, b, 1, 3)


# ---------------------------------------------------------------------------
# Chains against a NumPy Gibbs sampler written from the model.

def numpy_gibbs(method, y, m, n_iter, burnin, rng, r2=0.5, df0_b=5.0, shape0=1.1, prob_in=0.5, counts=10.0,
                df0_e=5.0):
    """y = 1 mu + M' beta + e; BayesA: beta_j ~ N(0, v_j), v_j ~ s chi^-2(df0_b),
    s ~ Gamma(shape0, rate0); BayesB: as A with inclusion indicators of
    probability pi ~ Beta; BayesCpi: one common v ~ S0_b chi^-2 with
    indicators. Returns the means of h2, var_e and pi over the kept draws,
    the per-iteration h2 and the mean effects."""
    p, n = m.shape
    var_y = y.var(ddof=1)
    msx = (m ** 2).sum() / n - (m.mean(axis=1) ** 2).sum()
    s0_b = r2 * var_y / msx * (df0_b + 2)
    if method != "a":
        s0_b /= prob_in
    rate0 = (shape0 - 1) / s0_b
    var_e = (1 - r2) * var_y
    s0_e = (df0_e + 2) * var_e
    sumsq = (m ** 2).sum(axis=1)
    beta = np.zeros(p)
    inc = np.zeros(p, dtype=bool)
    v = np.full(p, s0_b / (df0_b + 2)) if method != "cpi" else np.full(p, s0_b)
    s, pi, mu = s0_b, prob_in, 0.0
    e = y.copy()
    a_pi, b_pi = counts * prob_in, counts * (1 - prob_in)
    h2s, var_es, pis, betas = [], [], [], []
    for it in range(n_iter):
        # Intercept (flat prior).
        e += mu
        mu = rng.normal(e.mean(), np.sqrt(var_e / n))
        e -= mu
        for j in range(p):
            mj = m[j]
            e += beta[j] * mj
            r = mj @ e
            c = sumsq[j] / var_e + 1 / v[j]
            bhat = r / var_e / c
            if method == "a":
                beta[j] = rng.normal(bhat, np.sqrt(1 / c))
            else:
                logodds = 0.5 * bhat * bhat * c - 0.5 * np.log(v[j] * c) + np.log(pi / (1 - pi))
                inc[j] = rng.random() < 1 / (1 + np.exp(-logodds))
                beta[j] = rng.normal(bhat, np.sqrt(1 / c)) if inc[j] else 0.0
            e -= beta[j] * mj
        if method == "cpi":
            k = inc.sum()
            v[:] = ((beta[inc] ** 2).sum() + s0_b) / rng.chisquare(df0_b + k)
        else:
            v = (np.where(inc, beta ** 2, 0.0) if method == "b" else beta ** 2) + s
            v = v / rng.chisquare(df0_b + 1, p)
            sel = inc if method == "b" else np.ones(p, dtype=bool)
            s = rng.gamma(shape0 + 0.5 * df0_b * sel.sum(), 1 / (rate0 + 0.5 * (1 / v[sel]).sum()))
        if method != "a":
            k = inc.sum()
            pi = rng.beta(a_pi + k + 1, p - k + b_pi + 1)
        var_e = (e @ e + s0_e) / rng.chisquare(df0_e + n)
        if it >= burnin:
            g = beta @ m
            vg = g.var(ddof=1)
            h2s.append(vg / (vg + var_e))
            var_es.append(var_e)
            pis.append(pi)
            betas.append(beta.copy())
    return np.mean(h2s), np.mean(var_es), np.mean(pis), np.array(h2s), np.mean(betas, axis=0)


def batch_se(trace, batches=20):
    """Monte-Carlo standard error of a chain mean by batch means."""
    b = np.array_split(np.asarray(trace), batches)
    return np.std([x.mean() for x in b], ddof=1) / np.sqrt(batches)


@pytest.fixture(scope="module")
def simulated_trait():
    rng = np.random.default_rng(20240)
    n, p, n_qtl = 300, 60, 20
    freq = rng.uniform(0.1, 0.5, p)
    geno = rng.binomial(2, freq[:, None], size=(p, n)).astype(float)
    m = (geno - geno.mean(axis=1, keepdims=True)) / geno.std(axis=1, keepdims=True)
    qtl = rng.choice(p, n_qtl, replace=False)
    beta = np.zeros(p)
    beta[qtl] = rng.standard_normal(n_qtl)
    g = beta @ m
    y = 10 + g + rng.standard_normal(n) * g.std()  # h2 = 0.5
    return y, m, qtl


@pytest.mark.parametrize("method", ["a", "b", "cpi"])
def test_chain_agrees_with_numpy_gibbs(simulated_trait, method):
    y, m, qtl = simulated_trait
    ref_h2, ref_ve, ref_pi, h2_trace, _ = numpy_gibbs(method, y, m, 1400, 200, np.random.default_rng(5))
    f = {"a": qorvel.bayesa, "b": qorvel.bayesb, "cpi": qorvel.bayescpi}[method]
    runs = [f(y, m, n_iter=3200, burnin=200, seed=s) for s in (1, 2, 3, 4)]
    h2 = np.mean([r[4] for r in runs])
    ve = np.mean([r[3] for r in runs])
    se_ours = np.std([r[4] for r in runs], ddof=1) / 2
    se = np.hypot(batch_se(h2_trace), se_ours)
    assert abs(h2 - ref_h2) < 4 * se + 0.005, (h2, ref_h2, se)
    assert abs(ve / ref_ve - 1) < 8 * se / ref_h2 + 0.01, (ve, ref_ve)
    assert 0.35 < h2 < 0.65
    if method != "a":
        pi = np.mean([r[6] for r in runs])
        assert abs(pi - ref_pi) < 0.02, (pi, ref_pi)
    if method == "cpi":
        top = np.argsort(-np.abs(runs[0][0]))[:20]
        assert len(set(top) & set(qtl)) >= 13
