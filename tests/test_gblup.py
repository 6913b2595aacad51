"""gblup_reml_packed_bed: GBLUP with a REML search of log10(lambda), checked
against a NumPy/SciPy REML on the eigenbasis of a NumPy relationship matrix
and, for h2, against GEMMA's null linear mixed model."""
import math
import re
import shutil
import subprocess

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import qorvel as q
from ctrl_c import call_with_ctrl_c
from fixtures import decode_dosages, random_codes, reference_row_stats, unpack_codes, write_plink

LN2PI = math.log(2 * math.pi)
EXACT_FIT = ("y_train is fitted exactly by the intercept (it is constant, up to the rounding of its values): "
             "it leaves no variance for GBLUP")


# ---------------------------------------------------------------------------
# Reference.

def reference_inputs(packed, n, flip, maf, train, kept=None):
    """(Z_train for G, d, X for the packed predictions, training means) over
    the kept rows. G centres the called training genotypes by their mean
    (missing -> 0 after centring) and divides by the sum of the observed
    training variances; the packed passes count a missing genotype as
    2 * maf."""
    kept = np.arange(packed.shape[0]) if kept is None else np.asarray(kept)
    x_nan = decode_dosages(packed[kept], n, flip[kept], missing=np.nan)[:, train]
    mean = np.nanmean(x_nan, axis=1)
    z = np.where(np.isnan(x_nan), 0.0, x_nan - mean[:, None])
    called = (~np.isnan(x_nan)).sum(axis=1)
    s, ss = np.nansum(x_nan, axis=1), np.nansum(x_nan ** 2, axis=1)
    d = np.sum(np.maximum(ss - s * s / called, 0) / len(train))
    x_pred = decode_dosages(packed[kept], n, flip[kept], missing=2 * maf[kept].astype(np.float64)[:, None])
    return z.T, d, x_pred.T, mean


def reference_fit(zt, d, x_pred, mean, train, y, g_eps=1e-8, low=-6.0, high=6.0):
    """REML over h = log10(lambda) by scipy's bounded search on the eigenbasis
    of G + g_eps I, then alpha, the intercept, effects and predictions."""
    n = len(y)
    G = zt @ zt.T / d + g_eps * np.eye(n)
    s, U = np.linalg.eigh(G)
    one, yc = U.T @ np.ones(n), U.T @ (y - y.mean())

    def terms(h):
        dk = s + 10.0 ** h
        A = np.sum(one ** 2 / dk)
        beta = np.sum(yc * one / dk) / A
        Q = np.sum((yc - beta * one) ** 2 / dk)
        L = np.sum(np.log(dk))
        reml = -0.5 * ((n - 1) * (LN2PI + 1 + math.log(Q / (n - 1))) + L + math.log(A))
        ml = -0.5 * (n * (LN2PI + 1 + math.log(Q / n)) + L)
        return beta, Q, dk, reml, ml

    res = minimize_scalar(lambda h: -terms(h)[3], bounds=(low, high), method="bounded",
                          options=dict(xatol=1e-7))
    h = res.x
    beta, Q, dk, reml, ml = terms(h)
    lam = 10.0 ** h
    alpha = U @ ((yc - beta * one) / dk)
    intercept = y.mean() + beta
    sg = Q / (n - 1)
    se = lam * sg
    vg = np.mean(s) * sg
    xc = x_pred - mean  # every sample against the training means
    effects = xc[train].T @ alpha / d
    pred = intercept + xc @ effects
    return dict(h=h, lam=lam, h2=vg / (vg + se), ml=ml, reml=reml, sg=sg, se=se, intercept=intercept,
                effects=effects, pred=pred)


def unpack(out):
    keys = ["train_pred", "test_pred", "h2", "lam", "ml", "reml", "label", "secs", "m_kept", "sg", "se",
            "effects"]
    return dict(zip(keys, out))


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """150 samples x 260 markers with missing calls (relationship-matrix
    path), and the same samples without missing calls."""
    rng = np.random.default_rng(26)
    n, m = 150, 260
    sets = {}
    for name, p_missing in (("miss", 0.03), ("full", 0.0)):
        codes = random_codes(rng, m, n, p_missing=p_missing)
        prefix = str(tmp_path_factory.mktemp("gblup") / name)
        packed = write_plink(prefix, codes=codes)
        _, maf, _, flip, _, _ = reference_row_stats(codes)
        # A polygenic trait: 40 causal markers.
        x = decode_dosages(packed, n, None, missing=1.0)
        b = np.zeros(m)
        b[rng.choice(m, 40, replace=False)] = rng.normal(size=40)
        g = (x - x.mean(axis=1, keepdims=True)).T @ b
        y = 3.0 + g + rng.normal(scale=g.std() * 1.1, size=n)
        sets[name] = dict(prefix=prefix, packed=packed, n=n, m=m, maf=maf.astype(np.float32), flip=flip, y=y)
    perm = rng.permutation(n)
    return dict(sets=sets, train=np.sort(perm[:120]), test=perm[120:])


def check_against(ref, out, train, test, y, pred_tol=1e-3, lam=True):
    o = unpack(out)
    sd = np.std(y[train])
    assert o["h2"] == pytest.approx(ref["h2"], abs=2e-4)
    assert o["effects"] == pytest.approx(ref["effects"], abs=1e-3 * np.max(np.abs(ref["effects"])))
    assert np.max(np.abs(o["train_pred"][:, 0] - ref["pred"][train])) < pred_tol * sd
    assert np.max(np.abs(o["test_pred"][:, 0] - ref["pred"][test])) < pred_tol * sd
    if lam:
        assert abs(math.log10(o["lam"]) - ref["h"]) < 1e-3
        assert o["reml"] == pytest.approx(ref["reml"], abs=1e-4)
        assert o["ml"] == pytest.approx(ref["ml"], abs=1e-4)
        assert o["sg"] == pytest.approx(ref["sg"], rel=3e-3)
        assert o["se"] == pytest.approx(ref["se"], rel=3e-3)


# ---------------------------------------------------------------------------
# Numbers.

def test_grm_eigen_path_matches_scipy_reml(data):
    s, train, test = data["sets"]["miss"], data["train"], data["test"]
    y = s["y"][train]
    out = q.gblup_reml_packed_bed(s["prefix"], train, y, test_sample_indices=test, return_effect=True,
                                  return_variance_components=True, threads=2)
    zt, d, xp, mean = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train)
    ref = reference_fit(zt, d, xp, mean, train, y)
    check_against(ref, out, train, test, s["y"])
    o = unpack(out)
    assert o["m_kept"] == s["m"] and o["label"].startswith("lapack_dsyev") and o["secs"] >= 0
    assert isinstance(o["m_kept"], int)


@pytest.mark.parametrize("force", [False, True])
def test_marker_space_path_and_forced_grm_path(data, monkeypatch, force):
    """120 training samples over 100 kept markers: marker space, unless the
    switch forces the relationship-matrix path; both give the reference."""
    s, train, test = data["sets"]["full"], data["train"], data["test"]
    keep = np.zeros(s["m"], dtype=bool)
    keep[np.arange(0, 200, 2)] = True
    monkeypatch.setenv("QV_GBLUP_PACKED_FORCE_GRM_EIG", "yes" if force else "0")
    y = s["y"][train]
    out = q.gblup_reml_packed_bed(s["prefix"], train, y, test_sample_indices=test, site_keep=keep,
                                  return_effect=True, return_variance_components=True)
    zt, d, xp, mean = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train, np.flatnonzero(keep))
    ref = reference_fit(zt, d, xp, mean, train, y)
    check_against(ref, out, train, test, s["y"], lam=force)
    o = unpack(out)
    assert o["m_kept"] == 100 and len(o["effects"]) == 100
    assert o["label"].startswith("marker_fast:lapack_") != force


@pytest.mark.parametrize("chunk", ["0", " 7 ", "+64", "-1", "abc", str(1 << 50)])
def test_marker_space_sample_chunk(data, monkeypatch, chunk):
    """Every chunk size gives the same fit; a huge one allocates no more than
    the training samples need."""
    s, train = data["sets"]["full"], data["train"]
    monkeypatch.setenv("QV_GBLUP_FAST_SAMPLE_CHUNK", chunk)
    keep = np.arange(s["m"]) < 60
    out = unpack(q.gblup_reml_packed_bed(s["prefix"], train, s["y"][train], site_keep=keep, return_effect=True))
    zt, d, xp, mean = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train, np.flatnonzero(keep))
    ref = reference_fit(zt, d, xp, mean, train, s["y"][train])
    assert out["label"].startswith("marker_fast:")
    assert out["h2"] == pytest.approx(ref["h2"], abs=2e-4)
    assert out["effects"] == pytest.approx(ref["effects"], abs=1e-3 * np.max(np.abs(ref["effects"])))


def test_marker_space_missing_in_flipped_row_is_two_maf(tmp_path):
    """The marker-space kernel counts a missing call as 2 * maf on a flipped
    row too (not 2 - 2 * maf): compare with a reference that decodes so."""
    rng = np.random.default_rng(5)
    n, m = 90, 30
    codes = random_codes(rng, m, n, p_missing=0.1, freqs=rng.uniform(0.55, 0.95, size=m))
    prefix = str(tmp_path / "f")
    packed = write_plink(prefix, codes=codes)
    _, maf, _, flip, _, _ = reference_row_stats(codes)
    assert flip.all()
    y = rng.normal(size=n) + decode_dosages(packed, n, None, missing=1.0)[:5].sum(axis=0)
    train = np.arange(n)
    out = unpack(q.gblup_reml_packed_bed(prefix, train, y, return_effect=True))
    x = decode_dosages(packed, n, flip, missing=2 * maf.astype(np.float32).astype(np.float64)[:, None])
    mean = x.mean(axis=1)
    zt = (x - mean[:, None]).T
    d = np.sum(np.mean(zt ** 2, axis=0))
    ref = reference_fit(zt, d, x.T, mean, train, y)
    assert out["label"].startswith("marker_fast:")
    assert out["h2"] == pytest.approx(ref["h2"], abs=2e-4)
    assert np.max(np.abs(out["train_pred"][:, 0] - ref["pred"])) < 1e-3 * np.std(y)


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma not installed")
def test_h2_equals_gemma_null_pve(data, tmp_path):
    s, train = data["sets"]["miss"], data["train"]
    y = s["y"][train]
    out = unpack(q.gblup_reml_packed_bed(s["prefix"], train, y, g_eps=0.0))
    zt, d, _, _ = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train)
    G = zt @ zt.T / d
    # A PLINK set of the training samples only, with the phenotype in the FAM.
    prefix = str(tmp_path / "tr")
    write_plink(prefix, codes=unpack_codes(s["packed"], s["n"])[:, train])
    with open(prefix + ".fam", "w") as f:
        for i, v in enumerate(y):
            f.write(f"s{i}\ts{i}\t0\t0\t0\t{v:.17g}\n")
    np.savetxt(tmp_path / "k.txt", G, fmt="%.17g", delimiter="\t")
    subprocess.run(["gemma", "-bfile", prefix, "-k", str(tmp_path / "k.txt"), "-lmm", "1", "-o", "g",
                    "-outdir", str(tmp_path / "out")], cwd=tmp_path, check=True, capture_output=True)
    log = (tmp_path / "out" / "g.log.txt").read_text()
    pve = float(re.search(r"pve estimate in the null model = (\S+)", log).group(1))
    assert out["h2"] == pytest.approx(pve, abs=2e-4)


# ---------------------------------------------------------------------------
# Outputs, options and checks.

@pytest.mark.parametrize("n_keep", [260, 60])  # relationship-matrix path, marker space
@pytest.mark.parametrize("estimate_only,return_effect,components",
                         [(False, False, False), (True, False, True), (True, True, False), (False, True, True)])
def test_output_shapes(data, n_keep, estimate_only, return_effect, components):
    s, train, test = data["sets"]["full"], data["train"], data["test"]
    keep = np.arange(s["m"]) < n_keep
    o = unpack(q.gblup_reml_packed_bed(s["prefix"], train, s["y"][train], test_sample_indices=test,
                                       train_pred_local_indices=np.array([3, 0, 3]), site_keep=keep,
                                       estimate_only=estimate_only, return_effect=return_effect,
                                       return_variance_components=components))
    assert o["train_pred"].shape == ((0, 1) if estimate_only else (3, 1))
    assert o["test_pred"].shape == ((0, 1) if estimate_only else (len(test), 1))
    assert o["effects"].shape == ((n_keep,) if return_effect else (0,))
    assert math.isnan(o["sg"]) != components and math.isnan(o["se"]) != components
    assert 0 < o["h2"] < 1 and o["m_kept"] == n_keep
    assert all(isinstance(o[k], float) for k in ("h2", "lam", "ml", "reml", "secs"))
    if not estimate_only:
        assert o["train_pred"][0, 0] == o["train_pred"][2, 0]


def test_path_boundary_and_options(data):
    """n_train = m_kept takes the relationship matrix, n_train = m_kept + 1
    marker space; an all-true site_keep equals None; block_rows 0 works;
    an empty local list and no test samples give (0, 1) columns."""
    s, train = data["sets"]["full"], data["train"]
    y = s["y"][train]
    at = q.gblup_reml_packed_bed(s["prefix"], train, y, site_keep=np.arange(s["m"]) < len(train))
    above = q.gblup_reml_packed_bed(s["prefix"], train, y, site_keep=np.arange(s["m"]) < len(train) - 1)
    assert not at[6].startswith("marker_fast:") and above[6].startswith("marker_fast:")
    a = q.gblup_reml_packed_bed(s["prefix"], train, y, block_rows=0, train_pred_local_indices=np.array([], np.int64))
    b = q.gblup_reml_packed_bed(s["prefix"], train, y, site_keep=np.ones(s["m"], bool),
                                test_sample_indices=np.array([], np.int64))
    assert a[0].shape == (0, 1) and b[1].shape == (0, 1) and b[0].shape == (len(train), 1)
    assert a[2] == pytest.approx(b[2], abs=1e-9)


def test_text_signature_shows_low_as_ellipsis():
    assert q.gblup_reml_packed_bed.__text_signature__ == ("(prefix, train_sample_indices, y_train, test_sample_indices=None, "
                   "train_pred_local_indices=None, site_keep=None, g_eps=1e-8, low=..., high=6.0, max_iter=50, "
                   "tol=1e-4, block_rows=4096, threads=0, return_variance_components=False, estimate_only=False, "
                   "return_effect=False)")


def test_default_low_is_minus_six(data):
    s, train = data["sets"]["full"], data["train"]
    y = s["y"][train]
    a = q.gblup_reml_packed_bed(s["prefix"], train, y, max_iter=1)
    b = q.gblup_reml_packed_bed(s["prefix"], train, y, low=-6.0, max_iter=1)
    assert a[3] == b[3]


@pytest.mark.parametrize("kw,msg", [
    (dict(g_eps=-1e-9), "g_eps must be finite and >= 0"),
    (dict(g_eps=float("nan")), "g_eps must be finite and >= 0"),
    (dict(low=1.0, high=1.0), "low/high must be finite and low < high"),
    (dict(low=2.0, high=1.0), "low/high must be finite and low < high"),
    (dict(high=float("inf")), "low/high must be finite and low < high"),
    (dict(max_iter=0), "max_iter must be > 0"),
    (dict(tol=0.0), "tol must be finite and > 0"),
    (dict(site_keep=np.zeros(3, bool)), "site_keep length mismatch: got 3, expected 260"),
    (dict(train=[5]), "GBLUP REML requires at least 2 training samples."),
    # A constant phenotype has no likelihood on either path (fewer kept
    # markers than training samples: marker space), not an h2 near 1.
    (dict(y="const"), EXACT_FIT),
    (dict(y="const", site_keep=np.arange(260) < 100), EXACT_FIT),
    # A spread of 1e-8 beside 1e6 is the rounding of 1e6 (a residual of 1e-28 of y'y).
    (dict(y="1e6+1e-8y"), EXACT_FIT),
])
def test_errors(data, kw, msg):
    s = data["sets"]["full"]
    train = np.array(kw.pop("train", data["train"]), dtype=np.int64)
    y = s["y"][train]
    form = kw.pop("y", None)
    if form == "const":
        y = np.full(len(train), 2.5)
    elif form == "1e6+1e-8y":
        y = 1e6 + 1e-8 * y
    with pytest.raises(ValueError if msg.startswith("y_train") else RuntimeError, match=re.escape(msg)):
        q.gblup_reml_packed_bed(s["prefix"], train, y, **kw)


def test_checks_come_before_reading_and_arguments_are_typed(tmp_path):
    with pytest.raises(RuntimeError, match="tol must be finite"):
        q.gblup_reml_packed_bed(str(tmp_path / "absent"), np.arange(3), np.zeros(3), tol=0.0)
    with pytest.raises(RuntimeError):
        q.gblup_reml_packed_bed(str(tmp_path / "absent"), np.arange(3), np.zeros(3))
    with pytest.raises(TypeError, match="argument 'y_train'"):
        q.gblup_reml_packed_bed(str(tmp_path / "absent"), np.arange(3), np.zeros(3, np.float32))
    with pytest.raises(ValueError, match="embedded null byte"):
        q.gblup_reml_packed_bed("a\0b", np.arange(3), np.zeros(3))


def test_ctrl_c_in_marker_space_chunks(tmp_path, monkeypatch):
    """One training sample per chunk: the check every 16 chunks sees Ctrl+C."""
    rng = np.random.default_rng(1)
    n, m = 12000, 400
    prefix = str(tmp_path / "long")
    write_plink(prefix, codes=random_codes(rng, m, n, p_missing=0.0))
    monkeypatch.setenv("QV_GBLUP_FAST_SAMPLE_CHUNK", "1")
    with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        call_with_ctrl_c(q.gblup_reml_packed_bed, prefix, np.arange(n, dtype=np.int64),
                         np.random.default_rng(0).normal(size=n))


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("sd,offset", [(1.0, 0.0), (1e-6, 0.0), (1e-7, 0.0), (1e3, 0.0), (1.5, 1e4), (3e-5, 1e6)])
def test_units_of_the_phenotype_change_nothing(data, monkeypatch, force, sd, offset):
    """A noise phenotype in any units: the same h2 as SciPy's REML on the same
    numbers, components in the phenotype's units squared, predictions in its
    units; on the marker path and on the forced relationship-matrix path."""
    s, train, test = data["sets"]["full"], data["train"], data["test"]
    keep = np.zeros(s["m"], dtype=bool)
    keep[np.arange(0, 200, 2)] = True
    monkeypatch.setenv("QV_GBLUP_PACKED_FORCE_GRM_EIG", "1" if force else "0")
    y_all = offset + sd * np.random.default_rng(53).normal(size=s["n"])
    y = y_all[train]
    out = q.gblup_reml_packed_bed(s["prefix"], train, y, test_sample_indices=test, site_keep=keep,
                                  return_effect=True, return_variance_components=True)
    zt, d, xp, mean = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train, np.flatnonzero(keep))
    ref = reference_fit(zt, d, xp, mean, train, y)
    o = unpack(out)
    assert o["h2"] == pytest.approx(ref["h2"], abs=1e-3)
    assert abs(math.log10(o["lam"]) - ref["h"]) < 0.02
    assert o["sg"] / sd ** 2 == pytest.approx(ref["sg"] / sd ** 2, rel=5e-3)
    assert o["se"] / sd ** 2 == pytest.approx(ref["se"] / sd ** 2, rel=5e-3)
    for got, idx in ((o["train_pred"][:, 0], train), (o["test_pred"][:, 0], test)):
        assert np.max(np.abs(got - ref["pred"][idx])) < 1e-3 * sd


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("case", ["sd 1e-300", "sd 1e300", "subnormal", "one 1e308"])
def test_phenotype_at_the_ends_of_the_double_range(data, monkeypatch, force, case):
    """Phenotypes near 1e+-300, subnormal or with one value of 1e308: SciPy's
    REML of the same phenotype at unit size (h2, lambda; predictions and
    effects scaled back); the variance components, which a double cannot
    hold at such scales, are refused with a ValueError naming y_train."""
    s, train, test = data["sets"]["full"], data["train"], data["test"]
    keep = np.zeros(s["m"], dtype=bool)
    keep[np.arange(0, 200, 2)] = True
    monkeypatch.setenv("QV_GBLUP_PACKED_FORCE_GRM_EIG", "1" if force else "0")
    y0 = s["y"][train]
    spike = y0.copy()
    spike[5] = 1e308
    y, unit, a = {"sd 1e-300": (y0 * 1e-300, y0, 1e-300), "sd 1e300": (y0 * 1e300, y0, 1e300),
                  "subnormal": (np.round(y0 * 4) * 5e-324, np.round(y0 * 4), None),
                  "one 1e308": (spike, np.ldexp(spike, -1000), None)}[case]
    kw = dict(test_sample_indices=test, site_keep=keep, return_effect=True)
    o = unpack(q.gblup_reml_packed_bed(s["prefix"], train, y, **kw))
    zt, d, xp, mean = reference_inputs(s["packed"], s["n"], s["flip"], s["maf"], train, np.flatnonzero(keep))
    ref = reference_fit(zt, d, xp, mean, train, unit)
    assert o["h2"] == pytest.approx(ref["h2"], abs=1e-3)
    assert abs(math.log10(o["lam"]) - ref["h"]) < 0.02
    if a is not None:
        sd = np.std(y0)
        for got, idx in ((o["train_pred"][:, 0], train), (o["test_pred"][:, 0], test)):
            assert np.max(np.abs(got / a - ref["pred"][idx])) < 1e-3 * sd
        assert o["effects"] / a == pytest.approx(ref["effects"], abs=1e-3 * np.max(np.abs(ref["effects"])))
    with pytest.raises(ValueError, match=r"^y_train: at its scale \(about 1e-?\d+\) the variance components lie "
                                         r"outside the double range; rescale y_train$"):
        q.gblup_reml_packed_bed(s["prefix"], train, y, return_variance_components=True, **kw)
