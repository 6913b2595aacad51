"""Multi-trait ranking model: fits against a NumPy transcription, the model dict
both ways, the ranking and the argument checks."""
import copy
import json
import math
import re

import numpy as np
import pytest

import qorvel
import top_ref


def make_data(n=30, k=3, seed=0):
    rng = np.random.default_rng(seed)
    yt = rng.normal(size=(n, k)) * np.arange(1, k + 1) + np.arange(k)
    yp = 0.6 * yt + rng.normal(size=(n, k)) * 0.8 + 0.3
    ids = [f"s{i}" for i in range(n)]
    traits = [f"t{j}" for j in range(k)]
    return ids, traits, yt, yp


def check_model_matches(model, yt, yp, ref, calibration="linear", weight_tol=1e-6):
    # Tolerances in each trait's own units (its deviation), whatever they are;
    # a mean or intercept far from zero is known to its own rounding only
    # (the fit sums in the order of the sample IDs, the reference in row order).
    mean, std, cals, _, _ = top_ref.prepare(yt, yp, calibration)
    np.testing.assert_allclose(model["standardizer"]["std"], std, rtol=1e-12, atol=0)
    assert np.all(np.abs(np.array(model["standardizer"]["mean"]) - mean) <= 1e-12 * std + 4 * np.spacing(np.abs(mean)))
    _, pred_sd = top_ref.fit_standardizer(yp)
    for c, (a, b), sd, psd in zip(model["calibrations"], cals, std, pred_sd):
        assert abs(c["intercept"] - a) <= 1e-10 * sd + 4 * np.spacing(abs(a))
        assert abs(c["slope"] - b) <= 1e-10 * sd / psd
    np.testing.assert_allclose(model["weights"], ref["weights"], atol=weight_tol)
    rep = model["report"]
    assert rep["loss"] == pytest.approx(ref["loss"], rel=1e-8)
    assert model["train_loss"] == rep["loss"]
    assert rep["grad_norm"] == pytest.approx(ref["grad_norm"], rel=1e-6, abs=1e-9)
    assert rep["iterations"] == ref["iterations"]
    assert rep["converged"] == ref["converged"]


@pytest.mark.parametrize("mode,method,optimizer,mode_text", [
    ("exact-newton", "newton", "newton", "exact-newton"),
    ("exact-bfgs", "bfgs", "bfgs", "exact-bfgs"),
    ("", "newton", "newton", "exact-newton"),  # auto, n <= exact_threshold
])
def test_exact_fits_match_transcription(mode, method, optimizer, mode_text):
    ids, traits, yt, yp = make_data()
    model = qorvel.top_fit_model(ids, traits, yt, yp, mode=mode, normalize_weights=False, l2=1e-3)
    _, _, _, P, T = top_ref.prepare(yt, yp)
    ref = top_ref.exact_fit(P, T, method, l2=1e-3, normalize_weights=False)
    check_model_matches(model, yt, yp, ref)
    assert model["report"]["optimizer"] == optimizer
    assert model["mode"] == model["report"]["mode"] == mode_text
    assert model["n_train"] == len(ids)


@pytest.mark.parametrize("method", ["newton", "bfgs"])
def test_exact_fits_normalised_and_short(method):
    ids, traits, yt, yp = make_data(n=25, k=4, seed=3)
    _, _, _, P, T = top_ref.prepare(yt, yp, "addmean")
    for kw in [dict(), dict(max_iter=2, damping=0.0, line_search_shrink=0.01)]:
        model = qorvel.top_fit_model(ids, traits, yt, yp, mode=method, calibration_mode=" ADD-MEAN ", **kw)
        ref = top_ref.exact_fit(P, T, method, max_iter=kw.get("max_iter", 50),
                                damping=kw.get("damping", 1e-6), shrink=kw.get("line_search_shrink", 0.5))
        check_model_matches(model, yt, yp, ref, "addmean")
        assert sum(model["weights"]) == pytest.approx(1.0, abs=1e-12)


def test_one_evaluation_gives_objective_at_uniform_weights():
    # A huge tol stops after the first evaluation: loss and gradient norm of
    # the exact objective at w = 1/k, compared with the NumPy objective.
    ids, traits, yt, yp = make_data(n=40, k=5, seed=1)
    _, _, _, P, T = top_ref.prepare(yt, yp, "none")
    loss, grad, _ = top_ref.exact_objective(P, T, np.full(5, 0.2), 0.5)
    for mode in ["newton", "bfgs"]:
        m = qorvel.top_fit_model(ids, traits, yt, yp, mode=mode, tol=1e30, l2=0.5, calibration_mode="none")
        assert m["report"]["converged"] and m["report"]["iterations"] == 1
        assert m["train_loss"] == pytest.approx(loss, rel=1e-12)
        assert m["report"]["grad_norm"] == pytest.approx(np.linalg.norm(grad), rel=1e-10)
        assert m["weights"] == pytest.approx([0.2] * 5)


def test_adam_full_batch_matches_transcription_and_ignores_seed():
    ids, traits, yt, yp = make_data(n=20, k=3, seed=2)
    _, _, _, P, T = top_ref.prepare(yt, yp)
    ref = top_ref.adam_full_batch(P, T, epochs=7, lr=0.05)
    models = [qorvel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=bs, epochs=7,
                                   learning_rate=0.05, seed=s) for bs, s in [(20, 1), (1000, 99)]]
    for m in models:
        check_model_matches(m, yt, yp, ref)
        assert m["report"]["optimizer"] == "adam" and m["mode"] == "minibatch-adam"
    assert models[0]["weights"] == models[1]["weights"]


def test_missing_true_value_sends_every_mode_to_missing_aware_adam():
    ids, traits, yt, yp = make_data(n=15, k=3, seed=4)
    yt[3, 1] = np.nan
    yt[7, :] = np.nan  # takes part in nothing
    yt[9, 2] = np.inf
    keep = np.isfinite(yt).any(axis=1)
    mean, std = top_ref.fit_standardizer(yt)
    _, _, _, P, T = top_ref.prepare(yt, yp)
    ref = top_ref.adam_full_batch(P[keep], T[keep], epochs=5, mask=np.isfinite(yt[keep]))
    for mode in ["exact-newton", "exact-bfgs", "auto", "adam"]:
        m = qorvel.top_fit_model(ids, traits, yt, yp, mode=mode, epochs=5)
        assert m["report"]["optimizer"] == "adam-missing-aware"
        assert m["mode"] == m["report"]["mode"] == "minibatch-adam"
        assert m["n_train"] == 14
        check_model_matches(m, yt, yp, ref)


def test_missing_aware_needs_two_observed_samples():
    ids, traits, yt, yp = make_data(n=4, k=2)
    yt[1:] = np.nan
    with pytest.raises(ValueError, match=r"^missing-aware mini-batch TOP requires >=2 observed samples\.$"):
        qorvel.top_fit_model(ids, traits, yt, yp)


def test_seeded_batches_repeat():
    ids, traits, yt, yp = make_data(n=50, k=3, seed=5)
    fit = lambda seed: qorvel.top_fit_model(ids, traits, yt, yp, mode="adam", batch_size=8, epochs=3, seed=seed,
                                            learning_rate=0.1)
    a, b, c = fit(7), fit(7), fit(8)
    assert a == b
    assert a["weights"] != c["weights"]
    assert a["report"]["iterations"] == 3 * 7  # ceil(50 / 8) batches per epoch
    yt2 = yt.copy()
    yt2[0, 0] = np.nan
    m1 = qorvel.top_fit_model(ids, traits, yt2, yp, batch_size=0, epochs=2, seed=3)
    m2 = qorvel.top_fit_model(ids, traits, yt2, yp, batch_size=1, epochs=2, seed=3)
    assert m1 == m2 and m1["report"]["iterations"] == 2 * 25


ORDER_FITS = {
    "exact-newton": dict(mode="exact-newton"),
    "exact-bfgs": dict(mode="exact-bfgs"),
    "adam": dict(mode="adam", batch_size=24, epochs=3, learning_rate=0.05, normalize_weights=False),
    "adam-one-batch": dict(mode="adam", epochs=3, learning_rate=0.05, normalize_weights=False),
    "adam-missing-aware": dict(batch_size=24, epochs=3, learning_rate=0.05),
}


@pytest.mark.parametrize("fit", list(ORDER_FITS))
def test_same_samples_in_any_row_order_give_the_same_model(fit):
    # The fit takes the samples in the order of their IDs (its sums, its
    # batches and the order within a batch): the same rows in other orders
    # give the same model bit for bit, and the same ranking.
    rng = np.random.default_rng(21)
    n, k = 200, 4
    yt = rng.normal(size=(n, k)) * [1.0, 2.0, 0.5, 3.0] + [0.0, 1.0, -1.0, 5.0]
    yp = yt * [0.9, 0.5, 0.3, 0.1] + rng.normal(size=(n, k))
    if fit == "adam-missing-aware":
        yt[rng.random((n, k)) < 0.1] = np.nan
        yt[5] = np.nan
    ids = [f"id{v}" for v in rng.permutation(10 * n)[:n]]  # their order is not the rows'
    traits = [f"t{j}" for j in range(k)]
    cand = rng.normal(size=(40, k)) * [1.0, 2.0, 0.5, 3.0] + [0.0, 1.0, -1.0, 5.0]
    cids = [f"c{i}" for i in range(len(cand))]

    def fit_and_rank(order):
        rows = [ids[i] for i in order]
        m = qorvel.top_fit_model(rows, traits, yt[order], yp[order], **ORDER_FITS[fit])
        return m, qorvel.top_rank_to_target_sample(m, rows, traits, yt[order], yp[order], cids, cand, ids[7])

    m0, ranked0 = fit_and_rank(np.arange(n))
    for order in [np.arange(n)[::-1], rng.permutation(n), np.argsort(ids)]:
        m, ranked = fit_and_rank(order)
        assert m == m0  # weights, standardiser, calibrations and report
        assert ranked == ranked0


@pytest.mark.parametrize("ids,repeated,count", [
    (["s0", "s1", "s2", "s1", "s4", "s5"], "s1", 2),
    # The first row whose ID repeats is named, with all its copies.
    (["s0", "s5", "s2", "s2", "s5", "s2"], "s5", 2),
    (["a"] * 6, "a", 6),
])
def test_fit_refuses_a_repeated_sample_id(ids, repeated, count):
    _, traits, yt, yp = make_data(n=6, k=2)
    for y in (yt, np.where(np.eye(6, 2) == 1, np.nan, yt)):  # either fit
        with pytest.raises(ValueError, match=rf"^sample ID '{repeated}' appears {count} times in sample_ids; the fit "
                                             r"needs one row per sample$"):
            qorvel.top_fit_model(ids, traits, y, yp)


@pytest.mark.parametrize("threshold,optimizer", [(12, "newton"), (11, "adam"), (0, "adam")])
def test_auto_mode_follows_exact_threshold(threshold, optimizer):
    ids, traits, yt, yp = make_data(n=12, k=2)
    m = qorvel.top_fit_model(ids, traits, yt, yp, exact_threshold=threshold, epochs=1, tol=1e30, batch_size=5)
    assert m["report"]["optimizer"] == optimizer
    if optimizer == "adam":  # one epoch of ceil(12 / 5) batches, stopped by the tol test
        assert m["report"]["converged"] and m["report"]["iterations"] == 3


def test_single_trait_and_argument_replacements():
    ids, traits, yt, yp = make_data(n=12, k=1)
    for mode in ["newton", "bfgs", "adam"]:
        assert qorvel.top_fit_model(ids, traits, yt, yp, mode=mode)["weights"] == [1.0]
    m = qorvel.top_fit_model(ids, traits, yt, yp, mode="newton", max_iter=0, max_backtracking=0, epochs=0)
    assert m["report"]["iterations"] == 1


def test_calibration_edge_cases():
    # Trait 0: true = 2 pred + 1; trait 1: constant predictions; trait 2: only
    # two usable pairs; trait 3: true values all missing.
    p = np.array([[0.0, 5.0, 1.0, 1.0], [1.0, 5.0, 2.0, 2.0], [2.0, 5.0, 3.0, 3.0], [3.0, 5.0, 4.0, 4.0]])
    t = np.array([[1.0, 1.0, 10.0, np.nan], [3.0, 2.0, 20.0, np.nan], [5.0, 4.0, np.nan, np.nan],
                  [7.0, 5.0, np.nan, np.nan]])
    m = qorvel.top_fit_model(["a", "b", "c", "d"], list("wxyz"), t, p, epochs=1)
    cal = [(c["intercept"], c["slope"]) for c in m["calibrations"]]
    assert cal[0] == pytest.approx((1.0, 2.0))
    assert cal[1] == (3.0, 0.0)
    assert cal[2] == (15.0, 1.0)
    assert cal[3] == (0.0, 1.0)
    assert m["standardizer"]["mean"][3] == 0.0 and m["standardizer"]["std"][3] == 1.0
    assert all(c["prediction_type"] == "raw_oof" and c["selected_gs_model"] == "" for c in m["calibrations"])
    assert [c["trait_name"] for c in m["calibrations"]] == list("wxyz")


CONSTANT_CASES = [
    # (true values of six samples, wanted mean, deviation and (intercept, slope))
    # Any spread counts, however small its units.
    ([1e-6, -1e-6] * 3, 0.0, 1e-6, None),
    ([3e-300, 5e-300, 4e-300] * 2, 4e-300, math.sqrt(2 / 3) * 1e-300, None),
    # A trait without spread beyond its rounding is constant: measured by its
    # own size (1 when it is 0), and its calibration follows nothing.
    ([0.1] * 6, 0.1, 0.1, (0.1, 0.0)),
    ([0.0] * 6, 0.0, 1.0, (0.0, 0.0)),
    ([-2.0 ** 600] * 6, -2.0 ** 600, 2.0 ** 600, (-2.0 ** 600, 0.0)),
    (list(1e12 + np.array([1, -2, 0, 3, -1, 1]) * 1.2207e-4), 1e12, 1e12, (1e12, 0.0)),
]


@pytest.mark.parametrize("values,mean,sd,line", CONSTANT_CASES)
def test_standardizer_spread_and_constant_traits(values, mean, sd, line):
    yt = np.array(values)[:, None]
    yp = np.array([0.0, 1.0, 2.0, 4.0, 3.0, 5.0])[:, None] * 1e-6 + 7.0
    m = qorvel.top_fit_model(list("abcdef"), ["t"], yt, yp, max_iter=1)
    assert m["standardizer"]["mean"][0] == pytest.approx(mean, rel=1e-12, abs=1e-12 * sd)
    assert m["standardizer"]["std"][0] == pytest.approx(sd, rel=1e-12)
    if line is not None:
        c = m["calibrations"][0]
        assert (c["intercept"], c["slope"]) == pytest.approx(line, rel=1e-12, abs=1e-12 * sd)


# ---------------------------------------------------------------------------
# The same model and ranking in any units: each trait's true values,
# predictions, candidates and target written as a * (y + b).

def units_data(missing=False):
    rng = np.random.default_rng(11)
    n, k = 60, 3
    yt = rng.normal(size=(n, k)) * [1.0, 2.0, 0.5] + [0.0, 1.0, -1.0]
    yp = yt * [0.9, 0.5, 0.3] + rng.normal(size=(n, k)) * [0.4, 1.0, 0.8]
    if missing:
        yt[rng.random((n, k)) < 0.1] = np.nan
    cand = rng.normal(size=(40, k)) * [1.0, 2.0, 0.5] + [0.0, 1.0, -1.0]
    return [f"s{i}" for i in range(n)], ["t0", "t1", "t2"], yt, yp, cand


UNIT_FITS = {
    "exact-newton": dict(mode="exact-newton"),
    "exact-bfgs": dict(mode="exact-bfgs"),
    "minibatch-adam": dict(mode="adam", batch_size=16, learning_rate=0.05, epochs=4),
    "missing-aware": dict(batch_size=16, learning_rate=0.05, epochs=4),
}
UNIT_CASES = [
    # (traits rescaled, a, b); a power of two alone changes no bit of the answer
    ("t0", 1e-6, 0.0), ("t0", 1e6, 0.0), ("t0", 2.0 ** 600, 0.0), ("t0", 2.0 ** -600, 0.0),
    ("t0", -1e3, 0.0), ("t0", 1.0, 3e7), ("t0", 1e-6, 3e7), ("t0", 2.0 ** -600, -1e5),
    ("all", 1e-6, 0.0), ("all", 1e-3, 0.0), ("all", 1e3, 0.0), ("all", 2.0 ** -600, 0.0),
    ("all", 2.0 ** 600, 0.0), ("all", 2.0 ** 1020, 0.0), ("all", 1e-310, 0.0), ("all", 1.0, 3e7),
    ("all", 1e6, -3e7), ("all", 2.0 ** 600, 1e9),
]
_unit_models = {}


def unit_fit(fit, a, b, traits):
    ids, names, yt, yp, cand = units_data(fit == "missing-aware")
    scale, shift = np.ones(3), np.zeros(3)
    cols = [0] if traits == "t0" else [0, 1, 2]
    scale[cols], shift[cols] = a, b
    to = lambda x: scale * (x + shift)
    yt, yp, cand = to(yt), to(yp), to(cand)
    m = qorvel.top_fit_model(ids, names, yt, yp, **UNIT_FITS[fit])
    cids = [f"c{i}" for i in range(len(cand))]
    by_sample = qorvel.top_rank_to_target_sample(m, ids, names, yt, yp, cids, cand, "s5")
    by_values = qorvel.top_rank_to_target_values(m, names, cids, cand, to(np.array([0.3, 2.0, -1.2])))
    return m, by_sample["records"], by_values["records"], scale, shift


@pytest.mark.parametrize("traits,a,b", UNIT_CASES)
@pytest.mark.parametrize("fit", list(UNIT_FITS))
def test_model_and_ranking_do_not_depend_on_units(fit, traits, a, b):
    if fit not in _unit_models:
        _unit_models[fit] = unit_fit(fit, 1.0, 0.0, "t0")
    m0, sample0, values0, _, _ = _unit_models[fit]
    m, sample, values, scale, shift = unit_fit(fit, a, b, traits)
    exact = b == 0.0 and np.all(np.frexp(np.abs(scale))[0] == 0.5)
    # Other factors round; offsets leave the data their own rounding (3e7
    # holds 4e-9 of a unit, 1e9 1e-7).
    tol = 0.0 if exact else 1e-11 if b == 0.0 else 1e-6
    np.testing.assert_allclose(m["weights"], m0["weights"], rtol=0, atol=tol)
    if exact:  # else a line search may stop a step sooner or later on rounding, at the same weights
        assert m["report"] == m0["report"]
    sd0 = np.array(m0["standardizer"]["std"])
    np.testing.assert_allclose(m["standardizer"]["std"], np.abs(scale) * sd0, rtol=max(tol, 1e-14), atol=0)
    # Means and intercepts to the rounding of the offset, in the trait's units.
    units = (tol + 1e-12) * np.abs(scale) * (sd0 + np.abs(shift))
    mean0 = np.array(m0["standardizer"]["mean"])
    assert np.all(np.abs(np.array(m["standardizer"]["mean"]) - scale * (mean0 + shift)) <= units)
    for j, (c, c0) in enumerate(zip(m["calibrations"], m0["calibrations"])):
        assert c["slope"] == pytest.approx(c0["slope"], rel=tol, abs=tol)
        want = scale[j] * (c0["intercept"] + shift[j] * (1 - c0["slope"]))
        assert abs(c["intercept"] - want) <= units[j]
    for recs, recs0 in [(sample, sample0), (values, values0)]:
        assert [r["sample_id"] for r in recs] == [r["sample_id"] for r in recs0]
        np.testing.assert_allclose([r["distance"] for r in recs], [r["distance"] for r in recs0], rtol=tol, atol=0)
        cal = np.array([r["pred_traits_calibrated"] for r in recs])
        cal0 = np.array([r["pred_traits_calibrated"] for r in recs0])
        np.testing.assert_allclose(cal / scale - shift, cal0, rtol=0, atol=max(tol, 1e-12) * 10)


@pytest.mark.parametrize("fit", ["exact-newton", "missing-aware"])
def test_trait_without_spread_beyond_rounding_is_constant_at_any_scale(fit):
    # True values of trait 2 at 1e12 with a spread of a few units of their
    # rounding: a constant trait. It is measured by its own size, calibrates
    # to its mean whatever the predictions do, and leaves the weights and the
    # ranking as they are in any units.
    ids, names, yt, yp, cand = units_data(fit == "missing-aware")
    rng = np.random.default_rng(2)
    yt[:, 2] = np.where(np.isnan(yt[:, 2]), np.nan, 1e12 + rng.integers(-3, 4, size=len(yt)) * 1.2207e-4)
    yp[:, 2] = 1e12 + rng.normal(size=len(yp)) * 1e3
    cand[:, 2] = 1e12 + rng.normal(size=len(cand)) * 1e3
    cids = [f"c{i}" for i in range(len(cand))]
    runs = []
    for a in [1.0, 2.0 ** 600, 2.0 ** -600, 1e-6]:
        sc = np.array([1.0, 1.0, a])
        m = qorvel.top_fit_model(ids, names, yt * sc, yp * sc, **UNIT_FITS[fit])
        assert m["calibrations"][2]["slope"] == 0.0
        assert m["calibrations"][2]["intercept"] == m["standardizer"]["mean"][2]
        assert m["standardizer"]["std"][2] == pytest.approx(1e12 * a, rel=1e-15)
        recs = qorvel.top_rank_to_target_sample(m, ids, names, yt * sc, yp * sc, cids, cand * sc, "s7")["records"]
        runs.append((m["weights"], [r["sample_id"] for r in recs], [r["distance"] for r in recs]))
    for w, order, dist in runs[1:]:
        np.testing.assert_allclose(w, runs[0][0], rtol=0, atol=1e-12)
        assert order == runs[0][1]
        np.testing.assert_allclose(dist, runs[0][2], rtol=1e-12)


def test_exact_fit_matches_reference_at_hard_scale():
    # Traits in very small units and far from zero; the reference takes every
    # sum about the mean at unit size (one-pass sums fail here both ways).
    ids, traits, yt, yp, _ = units_data()
    scale, shift = np.array([2.0 ** -600, 1e-6, 1.0]), np.array([0.0, 0.0, 3e7])
    yt, yp = scale * (yt + shift), scale * (yp + shift)
    model = qorvel.top_fit_model(ids, traits, yt, yp, mode="exact-newton", normalize_weights=False, l2=1e-3)
    _, _, _, P, T = top_ref.prepare(yt, yp)
    ref = top_ref.exact_fit(P, T, "newton", l2=1e-3, normalize_weights=False)
    check_model_matches(model, yt, yp, ref)
    unit = qorvel.top_fit_model(ids, traits, *units_data()[2:4], mode="exact-newton", normalize_weights=False, l2=1e-3)
    assert [c["slope"] for c in model["calibrations"]] == pytest.approx([c["slope"] for c in unit["calibrations"]])
    np.testing.assert_allclose(model["weights"], unit["weights"], rtol=1e-6)


# ---------------------------------------------------------------------------
# At the top of the double range: true values and predictions written as
# a * (y + b) with every value finite, up to 1.5e308.

def top_range_data(missing=False):
    rng = np.random.default_rng(13)
    n, k = 50, 3
    yt = rng.normal(size=(n, k)) * [0.05, 2.0, 0.5]
    # Trait 0 of both signs with its mean near one end: a value less the
    # mean overflows from a = 1e308 on.
    yt[:, 0] += np.where(np.arange(n) % 8 == 0, -1.5, 1.5)
    yp = yt * [0.9, 0.5, 0.3] + rng.normal(size=(n, k)) * [0.05, 1.0, 0.8]
    cand = yp[rng.permutation(n)[:20]] * rng.uniform(0.8, 1.0, size=(20, k))
    s = np.max([np.abs(yt).max(axis=0), np.abs(yp).max(axis=0), np.abs(cand).max(axis=0)], axis=0)
    yt, yp, cand = yt / s, yp / s, cand / s  # every column reaches 1 or -1
    if missing:
        yt[rng.random((n, k)) < 0.1] = np.nan
    return [f"s{i}" for i in range(n)], ["t0", "t1", "t2"], yt, yp, cand


TOP_RANGE_CASES = [
    # (calibration, a, b, missing true values); b = 9 puts every value in
    # [1.2e308, 1.5e308] (a > 0) or [-1.5e308, -1.2e308]
    ("linear", 2.0 ** 1022, 0.0, False), ("linear", 1.3e308, 0.0, False), ("linear", 1.5e307, 9.0, False),
    ("linear", -1.5e307, 9.0, False), ("linear", 1.5e307, 9.0, True), ("none", 1.3e308, 0.0, False),
    ("none", 1.5e307, 9.0, False), ("none", -1.5e307, 9.0, True), ("addmean", 2.0 ** 1022, 0.0, False),
    ("addmean", -1.3e308, 0.0, False),
]


@pytest.mark.parametrize("calibration,a,b,missing", TOP_RANGE_CASES)
def test_top_of_the_double_range_gives_the_unit_scale_model(calibration, a, b, missing):
    ids, names, yt, yp, cand = top_range_data(missing)
    cids = [f"c{i}" for i in range(len(cand))]
    target = np.array([0.3, -0.5, 0.1])
    kw = dict(calibration_mode=calibration, batch_size=16, epochs=4, learning_rate=0.05)

    def fit_and_rank(to):
        m = qorvel.top_fit_model(ids, names, to(yt), to(yp), **kw)
        by_sample = qorvel.top_rank_to_target_sample(m, ids, names, to(yt), to(yp), cids, to(cand), "s3")
        by_values = qorvel.top_rank_to_target_values(m, names, cids, to(cand), to(target))
        return m, [by_sample["records"], by_values["records"]]

    m0, recs0 = fit_and_rank(lambda x: x)
    m, recs = fit_and_rank(lambda x: a * (x + b))
    exact = b == 0.0 and math.frexp(abs(a))[0] == 0.5
    tol = 0.0 if exact else 1e-11 if b == 0.0 else 1e-6  # as in the unit table above
    np.testing.assert_allclose(m["weights"], m0["weights"], rtol=0, atol=tol)
    assert np.isfinite([m["train_loss"], m["report"]["grad_norm"]]).all()
    assert m["train_loss"] == pytest.approx(m0["train_loss"], rel=max(tol, 1e-12))
    # Standardiser and calibrations in the user's units.
    sd0, mean0 = np.array(m0["standardizer"]["std"]), np.array(m0["standardizer"]["mean"])
    np.testing.assert_allclose(m["standardizer"]["std"], abs(a) * sd0, rtol=max(tol, 1e-14), atol=0)
    units = (tol + 1e-12) * abs(a) * (sd0 + abs(b))
    assert np.all(np.abs(np.array(m["standardizer"]["mean"]) - a * (mean0 + b)) <= units)
    for j, (c, c0) in enumerate(zip(m["calibrations"], m0["calibrations"])):
        assert c["slope"] == pytest.approx(c0["slope"], rel=max(tol, 1e-12), abs=tol)
        assert abs(c["intercept"] - a * (c0["intercept"] + b * (1 - c0["slope"]))) <= units[j]
    for r, r0 in zip(recs, recs0):
        assert [x["sample_id"] for x in r] == [x["sample_id"] for x in r0]
        np.testing.assert_allclose([x["distance"] for x in r], [x["distance"] for x in r0], rtol=max(tol, 1e-12))


@pytest.mark.parametrize("calibration", ["linear", "none", "addmean"])
@pytest.mark.parametrize("mode", ["exact-newton", "adam"])
def test_constant_predictions_at_the_top_of_the_range(calibration, mode):
    # True values of both signs near +-1.4e308 (their differences from the
    # mean overflow) and every prediction 1.4e308: the model of the same data
    # divided by 2^1023, bit for bit, with the transforms in the user's units.
    rng = np.random.default_rng(4)
    yt = np.where(rng.random((60, 3)) < 0.8, 1.5, -1.2) * (1 + 0.1 * rng.uniform(-1, 1, (60, 3))) / 1.1
    ids, names = [f"s{i}" for i in range(60)], ["t0", "t1", "t2"]
    kw = dict(mode=mode, calibration_mode=calibration)
    big = 2.0 ** 1023
    m = qorvel.top_fit_model(ids, names, yt * big, np.full_like(yt, 1.4e308), **kw)
    m0 = qorvel.top_fit_model(ids, names, yt, np.full_like(yt, 1.4e308 / big), **kw)
    assert m["weights"] == m0["weights"] and m["report"] == m0["report"]
    assert math.isfinite(m["train_loss"]) and math.isfinite(m["report"]["grad_norm"])
    assert m["standardizer"]["mean"] == [x * big for x in m0["standardizer"]["mean"]]
    assert m["standardizer"]["std"] == [x * big for x in m0["standardizer"]["std"]]
    want = {"linear": lambda j: (m["standardizer"]["mean"][j], 0.0), "none": lambda j: (0.0, 1.0),
            "addmean": lambda j: (m["standardizer"]["mean"][j], 1.0)}[calibration]
    assert [(c["intercept"], c["slope"]) for c in m["calibrations"]] == [want(j) for j in range(3)]


def test_top_of_the_range_refusals_name_the_argument():
    _, names, y, p, _ = top_range_data()
    ids = [f"s{i}" for i in range(len(y))]
    cases = [
        # Predictions as far below zero as the true values lie above: the
        # line's intercept, some 2.6e308, is no double.
        (1.5e307 * (y + 9), 1.5e307 * (p - 9), "linear",
         r"^trait 't0' \(column 0\): the least-squares line from y_pred_oof_raw \(values up to about 2\^1024\) to "
         r"y_true_raw \(values up to about 2\^1024\) has an intercept beyond the double range; give the two in "
         r"nearer units$"),
        # Sizes some 2^1990 apart: a slope of about 1e600.
        (y * 1e300, p * 1e-300, "linear",
         rf"^trait 't0' \(column 0\): the least-squares line from y_pred_oof_raw \(values up to about "
         rf"2\^{np.frexp(np.abs(p[:, 0] * 1e-300).max())[1]}\) to y_true_raw \(values up to about "
         rf"2\^{np.frexp(np.abs(y[:, 0] * 1e300).max())[1]}\) has a slope beyond the double range"),
        # Uncalibrated predictions 1e600 deviations from the true values.
        (y * 1e-300, p * 1e300, "none",
         r"^y_pred_oof_raw\[\d+\] lies beyond the double range once calibrated and standardised: the calibrated "
         r"predictions of trait 't\d' \(column \d\) in y_pred_oof_raw lie up to inf deviations of y_true_raw"),
        # 1e200 deviations: finite, but the gradient is not.
        (y * 1e-200, p, "none",
         r"^the ranking fit ended with loss \S+ and gradient norm inf: the calibrated predictions of trait 't\d' "
         r"\(column \d\) in y_pred_oof_raw lie up to \S+e\+200 deviations"),
    ]
    for yt, yp, calibration, msg in cases:
        for mode in ["exact-newton", "adam"]:
            with pytest.raises(ValueError, match=msg):
                qorvel.top_fit_model(ids, names, yt, yp, mode=mode, calibration_mode=calibration)


# True values and predictions of every trait given far apart in size: the
# slope from predictions to true values is that of the unit-scale data times
# true / prediction scale. Beyond the double range, or below the normal
# doubles (0 would say the predictions carry nothing, a subnormal slope has
# lost its bits), it is refused naming both arrays; any other gives the
# unit-scale model and ranking.
SLOPE_SCALE_CASES = [
    # (scale of y_true_raw, scale of y_pred_oof_raw)
    (1e-170, 1e170), (1e170, 1e-170),  # slopes near 1e-340 and 1e340
    (1e-160, 1e150), (1e150, 1e-160),  # near 1e-310 (subnormal) and 1e310
    (2.0 ** -511, 2.0 ** 511),  # f * 2^-1022: normal only for the trait whose unit slope f is at least 1
    (2.0 ** -509, 2.0 ** 509), (1e-150, 1e150), (1e150, 1e-150), (2.0 ** -400, 2.0 ** 600),
]


@pytest.mark.parametrize("a,b", SLOPE_SCALE_CASES)
def test_calibration_slope_at_the_ends_of_the_double_range(a, b):
    ids, names, y, p, cand = top_range_data()
    mean, std, cals, P, T = top_ref.prepare(y, p)
    slopes = np.array([c[1] for c in cals])
    # log2 of each slope in the user's units (no double underflows here).
    log2_slope = np.log2(np.abs(slopes)) + math.log2(a) - math.log2(b)
    bad = [j for j in range(3) if not -1022 <= log2_slope[j] < 1024]
    yt, yp = y * a, p * b
    if bad:
        j = bad[0]
        what = "a slope beyond the double range" if log2_slope[j] > 0 else \
            r"a slope below the normal doubles \(under 2\^-1022\)"
        msg = (rf"^trait 't{j}' \(column {j}\): the least-squares line from y_pred_oof_raw \(values up to about "
               rf"2\^{np.frexp(np.abs(yp[:, j]).max())[1]}\) to y_true_raw \(values up to about "
               rf"2\^{np.frexp(np.abs(yt[:, j]).max())[1]}\) has {what}; give the two in nearer units$")
        for mode in ["exact-newton", "adam"]:
            with pytest.raises(ValueError, match=msg):
                qorvel.top_fit_model(ids, names, yt, yp, mode=mode)
        with pytest.raises(ValueError, match=msg):  # the missing-aware fit calibrates alike
            qorvel.top_fit_model(ids, names, np.where(np.eye(len(y), 3) > 0, np.nan, yt), yp)
        return
    m = qorvel.top_fit_model(ids, names, yt, yp, mode="exact-newton", normalize_weights=False, l2=1e-3)
    for c, (a0, b0), sd in zip(m["calibrations"], cals, std):
        assert c["slope"] == pytest.approx(b0 * a / b, rel=1e-12)
        assert abs(c["intercept"] - a0 * a) <= 1e-10 * sd * a
    np.testing.assert_allclose(m["standardizer"]["std"], std * a, rtol=1e-12)
    ref = top_ref.exact_fit(P, T, "newton", l2=1e-3, normalize_weights=False)
    np.testing.assert_allclose(m["weights"], ref["weights"], rtol=1e-6)
    assert m["report"]["converged"] and m["report"]["iterations"] == ref["iterations"]
    # The ranking at unit scale, by target values and by a training sample.
    cids = [f"c{i}" for i in range(len(cand))]
    target = np.array([0.3, -0.5, np.nan])
    by_values = qorvel.top_rank_to_target_values(m, names, cids, cand * b, target * a)
    by_sample = qorvel.top_rank_to_target_sample(m, ids, names, yt, yp, cids, cand * b, "s3")
    for res, tgt in [(by_values, target), (by_sample, y[3])]:
        dist, _, cal, order = top_ref.rank(ref["weights"], mean, std, cals, cand, tgt)
        recs = ranked(res)
        assert [r["sample_id"] for r in recs] == [cids[i] for i in order]
        np.testing.assert_allclose([r["distance"] for r in recs], dist[order], rtol=1e-8)
        np.testing.assert_allclose(np.array([r["pred_traits_calibrated"] for r in recs]) / a, cal[order],
                                   rtol=0, atol=1e-10)


@pytest.mark.parametrize("mode", ["exact-newton", "exact-bfgs", "adam"])
def test_largest_l2_holds_every_weight(mode):
    # l2 = 1e150: the ridge alone decides. Weights at their floor, or at 1/k
    # once normalised, with finite losses and gradients, as in the reference.
    ids, traits, yt, yp = make_data(n=20, k=3, seed=8)
    _, _, _, P, T = top_ref.prepare(yt, yp)
    for normalize in [True, False]:
        m = qorvel.top_fit_model(ids, traits, yt, yp, mode=mode, l2=1e150, normalize_weights=normalize,
                                 learning_rate=0.2, epochs=5)
        if mode == "adam":
            ref = top_ref.adam_full_batch(P, T, epochs=5, lr=0.2, l2=1e150, normalize_weights=normalize)
        else:
            ref = top_ref.exact_fit(P, T, mode.split("-")[1], l2=1e150, normalize_weights=normalize)
        np.testing.assert_allclose(m["weights"], [1 / 3] * 3 if normalize else [1e-12] * 3, rtol=1e-12)
        check_model_matches(m, yt, yp, ref, weight_tol=1e-15)


def test_dict_layout_and_selected_models():
    ids, traits, yt, yp = make_data(n=10, k=2)
    m = qorvel.top_fit_model(ids, traits, yt, yp, selected_models=["gblup", "bayesb"])
    assert list(m) == ["trait_names", "weights", "selected_gs_model", "train_loss", "n_train", "mode",
                       "standardizer", "calibrations", "report"]
    assert list(m["standardizer"]) == ["mean", "std"]
    assert list(m["calibrations"][0]) == ["trait_name", "selected_gs_model", "prediction_type", "intercept", "slope"]
    assert list(m["report"]) == ["mode", "optimizer", "loss", "grad_norm", "iterations", "converged"]
    assert m["selected_gs_model"] == ["gblup", "bayesb"]
    assert [c["selected_gs_model"] for c in m["calibrations"]] == ["gblup", "bayesb"]
    assert type(m["n_train"]) is int and type(m["report"]["converged"]) is bool
    assert all(type(x) is float for x in m["weights"] + m["standardizer"]["std"])


# ---------------------------------------------------------------------------
# Ranking.

def ranked(result):
    recs = result["records"]
    assert [r["rank"] for r in recs] == list(range(1, len(recs) + 1))
    return recs


def test_ranking_matches_numpy():
    ids, traits, yt, yp = make_data(n=25, k=3, seed=6)
    m = qorvel.top_fit_model(ids, traits, yt, yp)
    w = np.array(m["weights"])
    mean, std = np.array(m["standardizer"]["mean"]), np.array(m["standardizer"]["std"])
    cals = [(c["intercept"], c["slope"]) for c in m["calibrations"]]
    rng = np.random.default_rng(1)
    cand = rng.normal(size=(9, 3))
    cand[2] = cand[5]  # tie: input order decides
    cand[4, 0] = np.inf  # infinite distance
    cand[6, 1] = np.nan  # NaN distance, after +inf
    cand[7, 2] = np.nan  # NaN in the target's missing trait: no effect
    cids = [f"c{i}" for i in range(9)]
    target = [0.5, 1.0, np.nan]
    res = qorvel.top_rank_to_target_values(m, traits, cids, cand, target)
    assert res["target_values"][:2] == [0.5, 1.0] and math.isnan(res["target_values"][2])
    dist, sim, cal, order = top_ref.rank(w, mean, std, cals, cand, np.array(target))
    recs = ranked(res)
    assert [r["sample_id"] for r in recs] == [cids[i] for i in order]
    assert [r["sample_id"] for r in recs][-2:] == ["c4", "c6"]
    for r, i in zip(recs, order):
        np.testing.assert_allclose(r["distance"], dist[i], rtol=1e-12, equal_nan=True)
        np.testing.assert_allclose(r["similarity"], sim[i], rtol=1e-12, equal_nan=True)
        np.testing.assert_allclose(r["pred_traits_calibrated"], cal[i], rtol=1e-12, equal_nan=True)
        np.testing.assert_array_equal(r["pred_traits_raw"], cand[i])
    assert recs[-2]["similarity"] == 0.0
    assert [r["sample_id"] for r in recs].index("c2") < [r["sample_id"] for r in recs].index("c5")


def test_training_sample_as_target_ranks_as_its_true_values():
    ids, traits, yt, yp = make_data(n=20, k=3, seed=7)
    yt[4, 1] = np.nan
    m = qorvel.top_fit_model(ids, traits, yt, yp, epochs=2)
    cand = yp[::2]
    cids = ids[::2] + []
    cids[3] = cids[1]  # ids need not be unique
    by_sample = qorvel.top_rank_to_target_sample(m, ids, traits, yt, yp, cids, cand, "s4")
    by_values = qorvel.top_rank_to_target_values(m, traits, cids, cand, yt[4])
    assert by_sample["target_sample_id"] == "s4"
    assert by_sample["records"] == by_values["records"]
    # A target id that two training rows hold names no one sample; other
    # repeated training ids select nothing and do not matter.
    ids2 = list(ids)
    ids2[9] = ids2[12] = ids2[15] = "s4"
    with pytest.raises(ValueError, match=r"^target_sample_id 's4' appears 4 times in train_sample_ids; it must name "
                                         r"one training sample$"):
        qorvel.top_rank_to_target_sample(m, ids2, traits, yt, yp, cids, cand, "s4")
    ids2[4] = ids2[9] = ids2[12] = "x"  # "s4" is row 15 alone
    again = qorvel.top_rank_to_target_sample(m, ids2, traits, yt, yp, cids, cand, "s4")
    assert again["records"] == qorvel.top_rank_to_target_values(m, traits, cids, cand, yt[15])["records"]
    with pytest.raises(ValueError, match=r"^target sample not found: S4$"):
        qorvel.top_rank_to_target_sample(m, ids, traits, yt, yp, cids, cand, "S4")


def hand_model(k=2, weights=None, std=None):
    return {"trait_names": [f"t{j}" for j in range(k)], "weights": weights or [0.5] * k,
            "standardizer": {"mean": [0.0] * k, "std": std or [1.0] * k},
            "calibrations": [{"trait_name": f"t{j}", "intercept": 0.0, "slope": 1.0} for j in range(k)]}


def test_ranking_small_cases():
    # Second target trait missing: its weight leaves the denominator.
    res = qorvel.top_rank_to_target_values(hand_model(), ["a", "b"], ["x"], np.array([[3.0, 100.0]]),
                                           [1.0, float("nan")])
    assert res["records"][0]["distance"] == pytest.approx(2.0 * 0.5 / (1e-12 + 0.5), rel=1e-15)
    # Zero weights: distance 0 and similarity 1 for all, in input order.
    res = qorvel.top_rank_to_target_values(hand_model(weights=[0.0, 0.0]), ["a", "b"], ["x", "y", "z"],
                                           np.array([[9.0, 1.0], [1.0, 1.0], [5.0, 5.0]]), [1.0, 1.0])
    assert [(r["sample_id"], r["distance"], r["similarity"]) for r in res["records"]] == [
        ("x", 0.0, 1.0), ("y", 0.0, 1.0), ("z", 0.0, 1.0)]
    # A deviation of 0 divides by 1e-12.
    res = qorvel.top_rank_to_target_values(hand_model(k=1, weights=[1.0], std=[0.0]), ["a"], ["x"],
                                           np.array([[1e-12]]), [0.0])
    assert res["records"][0]["distance"] == pytest.approx(1.0 / (1.0 + 1e-12))
    # An empty candidate list ranks nothing; an all-missing target fails even then.
    empty = np.zeros((0, 2))
    assert qorvel.top_rank_to_target_values(hand_model(), ["a", "b"], [], empty, [0.0, 0.0])["records"] == []
    for target in ([float("nan"), float("inf")], [1e308, -1e308]):
        with pytest.raises(ValueError, match=r"^target values are all missing/non-finite after standardization\.$"):
            qorvel.top_rank_to_target_values(hand_model(std=[1e-300, 1e-300]), ["a", "b"], [], empty, target)


def test_ranking_many_nan_distances_keeps_every_record():
    rng = np.random.default_rng(3)
    cand = rng.normal(size=(300, 2))
    cand[rng.random(300) < 0.4, 0] = np.nan
    cand[rng.random(300) < 0.1, 1] = np.inf
    cids = [str(i) for i in range(300)]
    recs = ranked(qorvel.top_rank_to_target_values(hand_model(), ["a", "b"], cids, cand, [0.0, 0.0]))
    assert sorted(r["sample_id"] for r in recs) == sorted(cids)
    d = np.array([r["distance"] for r in recs])
    nan = np.isnan(d)
    fin = d[~nan]
    assert not nan[: fin.size].any() and np.all(fin[1:] >= fin[:-1])
    # Within the NaN block the input order holds.
    nan_ids = [int(r["sample_id"]) for r in recs if math.isnan(r["distance"])]
    assert nan_ids == sorted(nan_ids)


# ---------------------------------------------------------------------------
# Model dict reader.

def fitted_model():
    ids, traits, yt, yp = make_data(n=12, k=3, seed=8)
    return qorvel.top_fit_model(ids, traits, yt, yp), traits


def rank_with(model, k=3):
    cand = np.array([[0.1, 0.2, 0.3], [1.0, -1.0, 0.5], [0.0, 0.0, 0.0]])[:, :k]
    return qorvel.top_rank_to_target_values(model, ["a", "b", "c"][:k], ["x", "y", "z"], cand,
                                            [0.2, 0.1, 0.0][:k])


def test_dict_round_trip_through_json():
    m, traits = fitted_model()
    rebuilt = json.loads(json.dumps(m))
    assert rank_with(rebuilt) == rank_with(m)
    tupled = dict(m, weights=np.array(m["weights"]), trait_names=tuple(m["trait_names"]))
    assert rank_with(tupled) == rank_with(m)


def with_changes(model, path, value):
    d = copy.deepcopy(model)
    node = d
    for key in path[:-1]:
        node = node[key]
    if value is KeyError:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return d


CAL = ("calibrations",)
READER_CASES = [
    # (path, new value or KeyError to delete, exception, message regex)
    (("trait_names",), KeyError, ValueError, r"^top model missing 'trait_names'$"),
    (("trait_names",), "abc", TypeError, r"str"),
    (("trait_names",), ["a", 1, "c"], TypeError, r"PyString"),
    (("weights",), KeyError, ValueError, r"^top model missing 'weights'$"),
    (("weights",), "abc", TypeError, r"str"),
    (("weights",), [1.0, "2", 3.0], TypeError, r"weights"),
    (("mode",), "fast", ValueError, r"^invalid mode: invalid top mode 'fast', expected one of: auto, "
                                    r"exact-newton, exact-bfgs\(quasi-newton\), minibatch-adam$"),
    (("standardizer",), KeyError, ValueError, r"^top model missing 'standardizer'$"),
    (("standardizer",), [1, 2], ValueError, r"^top model field 'standardizer' must be dict$"),
    (("standardizer", "mean"), KeyError, ValueError, r"^top model standardizer missing 'mean'$"),
    (("standardizer", "std"), KeyError, ValueError, r"^top model standardizer missing 'std'$"),
    (("standardizer", "std"), "1,2,3", TypeError, r"str"),
    (CAL, KeyError, ValueError, r"^top model missing 'calibrations'$"),
    (CAL, (), ValueError, r"^top model field 'calibrations' must be list$"),
    (CAL + (0,), [1], ValueError, r"^calibrations\[0\] must be dict$"),
    (CAL + (1, "trait_name"), KeyError, ValueError, r"^calibrations\[1\] missing trait_name$"),
    (CAL + (1, "trait_name"), None, TypeError, r"trait_name"),
    (CAL + (2, "intercept"), KeyError, ValueError, r"^calibrations\[2\] missing intercept$"),
    (CAL + (2, "slope"), KeyError, ValueError, r"^calibrations\[2\] missing slope$"),
    (CAL + (0, "slope"), None, TypeError, r"slope"),
    (("trait_names",), [], ValueError, r"^TopModel requires at least one trait\.$"),
    (("weights",), [0.3, 0.3], ValueError, r"^TopModel dimension mismatch\.$"),
]


@pytest.mark.parametrize("path,value,exc,msg", READER_CASES)
def test_dict_reader_errors(path, value, exc, msg):
    m, _ = fitted_model()
    if path == CAL + (1, "trait_name") and value is KeyError:
        m["calibrations"][1].pop("trait", None)
    if path == ("trait_names",) and value == []:
        m["weights"], m["calibrations"] = [], []
    with pytest.raises(exc, match=msg):
        rank_with(with_changes(m, path, value))


def test_dict_reader_order_and_lenient_fields():
    m, _ = fitted_model()
    bad = {k: v for k, v in m.items() if k not in ("trait_names", "weights")}
    with pytest.raises(ValueError, match="'trait_names'"):
        rank_with(bad)
    bad = dict(m, standardizer=[1], calibrations=5)
    with pytest.raises(ValueError, match="'standardizer' must be dict"):
        rank_with(bad)
    base = rank_with(m)
    lenient = [("mode", " EXACT_BFGS "), ("mode", 3), ("mode", None), ("mode", KeyError), ("train_loss", "1.5"),
               ("n_train", -1), ("n_train", 2.5), ("report", KeyError), ("selected_gs_model", 7), ("extra", 1)]
    for key, value in lenient:
        assert rank_with(with_changes(m, (key,), value)) == base
    alt = copy.deepcopy(m)
    alt["calibrations"][0] = {"trait": "t0", "model": "rr", "prediction_type": 5,
                              "intercept": m["calibrations"][0]["intercept"], "slope": m["calibrations"][0]["slope"]}
    assert rank_with(alt) == base
    # A standardiser of the wrong width reads, then fails in the ranking.
    wide = with_changes(m, ("standardizer", "mean"), [0.0] * 4)
    with pytest.raises(ValueError, match=r"^TopModel standardizer dimension mismatch\.$"):
        rank_with(wide)
    with pytest.raises(ValueError, match=r"^TopModel weight dimension mismatch\.$"):
        rank_with(m, k=2)


# ---------------------------------------------------------------------------
# Argument checks, in their order.

def test_fit_argument_messages():
    ids, traits, yt, yp = make_data(n=6, k=3)
    fit = qorvel.top_fit_model
    cases = [
        (lambda: fit(ids, traits, yt, yp[:, :2], mode="sgd"),
         r"^matrix shape mismatch: y_true=\(6,3\) vs y_pred_oof=\(6,2\)$"),
        (lambda: fit(ids[:5], traits, yt, yp), r"^sample_ids length mismatch: 5 vs matrix rows=6$"),
        (lambda: fit(ids, traits[:2], yt, yp), r"^trait_names length mismatch: 2 vs matrix cols=3$"),
        (lambda: fit(ids, traits, yt, yp, selected_models=["a"] * 4),
         r"^selected_models length mismatch: 4 vs traits=3$"),
        (lambda: fit([], traits, np.zeros((0, 3)), np.zeros((0, 3))),
         r"^TopData requires non-empty sample_ids and trait_names\.$"),
        (lambda: fit(ids, traits, yt, np.where(np.arange(18).reshape(6, 3) == 7, np.nan, yp), mode="sgd"),
         r"^y_pred_oof_raw\[7\] is not finite\.$"),
        (lambda: fit(ids, traits, yt, yp, mode="sgd", calibration_mode="ols"),
         r"^invalid top mode 'sgd', expected one of: auto, exact-newton, exact-bfgs\(quasi-newton\), "
         r"minibatch-adam$"),
        (lambda: fit(ids, traits, yt, yp, calibration_mode=" OLS", l2=np.inf),
         r"^invalid calibration_mode ' OLS', expected one of: linear, none, addmean$"),
    ] + [
        # An l2 the fits cannot hold, in any mode (the ridge's gradient is
        # squared: 1e150 is the largest taken).
        (lambda l2=l2, mode=mode: fit(ids, traits, yt, yp, l2=l2, mode=mode),
         rf"^l2 must be finite and at most 1e150, got {re.escape(repr(float(l2)))}$")
        for l2 in [np.inf, -np.inf, np.nan, 1e308, np.nextafter(1e150, np.inf)]
        for mode in ["exact-newton", "exact-bfgs", "adam"]
    ]
    for call, msg in cases:
        with pytest.raises(ValueError, match=msg):
            call()
    assert fit(ids, traits, yt, yp, mode=" Quasi-Newton ")["mode"] == "exact-bfgs"
    assert fit(ids, traits, yt, yp, mode="mini-batch-adam", calibration_mode="")["mode"] == "minibatch-adam"
    with pytest.raises(ValueError, match="invalid top mode 'mini_batch_adam'"):
        fit(ids, traits, yt, yp, mode="mini_batch_adam")
    # Any memory layout of the arrays is read as its values.
    a = fit(ids, traits, yt, yp)
    reversed_view = yp[::-1].copy()[::-1]  # negative strides, same values
    assert reversed_view.strides[0] < 0
    b = fit(ids, traits, np.asfortranarray(yt), reversed_view)
    assert a == b
    with pytest.raises(TypeError, match="argument 'sample_ids'"):
        fit("abcdef", traits, yt, yp)
    with pytest.raises(TypeError, match="argument 'y_true_raw'"):
        fit(ids, traits, yt.astype(np.float32), yp)
    with pytest.raises(OverflowError):
        fit(ids, traits, yt, yp, epochs=-1)


def test_rank_argument_messages():
    ids, traits, yt, yp = make_data(n=6, k=3)
    m = qorvel.top_fit_model(ids, traits, yt, yp)
    by_sample = qorvel.top_rank_to_target_sample
    cand = yp[:4]
    cids = ids[:4]
    bad_pred = yp.copy()
    bad_pred[1, 1] = np.nan
    cases = [
        (lambda: by_sample(m, ids, traits, yt, yp[:5], cids, cand, "s0"),
         r"^training matrix shape mismatch: y_true=\(6,3\) vs y_pred_oof=\(5,3\)$"),
        (lambda: by_sample(m, ids[:5], traits, yt, yp, cids, cand, "s0"),
         r"^train_sample_ids length mismatch: 5 vs matrix rows=6$"),
        (lambda: by_sample(m, ids, traits[:2], yt, yp, cids, cand, "s0"),
         r"^trait_names length mismatch: 2 vs matrix cols=3$"),
        (lambda: by_sample(m, ids, traits, yt, bad_pred, cids, cand, "zz"), r"^y_pred_oof_raw\[4\] is not finite\.$"),
        (lambda: by_sample(m, ids, traits, yt, yp, cids[:3], cand, "zz"),
         r"^candidate_ids length mismatch: 3 vs candidate rows=4$"),
        (lambda: by_sample(m, ids, traits, yt, yp, cids, np.zeros((4, 4)), "zz"),
         r"^candidate matrix trait count mismatch: 4 vs training traits=3$"),
    ]
    by_values = qorvel.top_rank_to_target_values
    cases += [
        (lambda: by_values(m, traits, cids[:3], cand, [0.0] * 3),
         r"^candidate_ids length mismatch: 3 vs candidate rows=4$"),
        (lambda: by_values(m, traits[:2], cids, cand, [0.0] * 2),
         r"^trait_names length mismatch: 2 vs candidate cols=3$"),
        (lambda: by_values(m, traits, cids, cand, [0.0] * 2), r"^target_values length mismatch: 2 vs traits=3$"),
        (lambda: by_values(m, traits, cids, cand, [float("nan")] * 3),
         r"^target values are all missing/non-finite after standardization\.$"),
    ]
    for call, msg in cases:
        with pytest.raises(ValueError, match=msg):
            call()
    # The model is converted first: a list fails before a mistyped array.
    for fn, rest in [(by_sample, (ids, traits, "x", yp, cids, cand, "s0")), (by_values, (traits, cids, "x", [0.0]))]:
        with pytest.raises(TypeError, match=r"^argument 'model': 'list' object cannot be converted to 'PyDict'$"):
            fn([m], *rest)
    # A dict subclass is a dict.
    class Model(dict):
        pass
    assert by_values(Model(m), traits, cids, cand, np.zeros(3))["records"]
