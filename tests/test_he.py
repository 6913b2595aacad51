"""he_pcg_bed: Haseman-Elston variance components, checked against a float64
NumPy computation that forms K, P and the moment regression explicitly."""
import json
import math

import numpy as np
import pytest

import qorvel as q
from conftest import run_py
from fixtures import (CHACHA_CONSTANTS, chacha_block, decode_dosages, pack_codes, pcg32_key, random_codes,
                      structured_codes, unpack_codes, write_plink)

def probe_signs(seed, probe, samples):
    """Probe `probe`'s sign of each listed sample: bit s % 64 of the 64-bit
    word s / 64 of the ChaCha12 stream keyed by `seed` with the probe as its
    nonce (-1 when set), so that a sign belongs to the sample, not to its
    place in the list."""
    key = pcg32_key(seed)
    out, blocks = [], {}
    for s in np.asarray(samples, dtype=np.int64).tolist():
        b = s // 512
        if b not in blocks:
            blocks[b] = chacha_block(CHACHA_CONSTANTS + key + [b & 0xFFFFFFFF, b >> 32, probe & 0xFFFFFFFF,
                                                               probe >> 32], 12)
        word = blocks[b][2 * ((s % 512) // 64)] | (blocks[b][2 * ((s % 512) // 64) + 1] << 32)
        out.append(-1.0 if (word >> (s % 64)) & 1 else 1.0)
    return np.array(out)


def kernel(packed, n_samples, flip, maf, train, keep=None, use_train_maf=True, std_eps=1e-12):
    """K = S'S/m_used over the training samples, float64."""
    rows = np.arange(packed.shape[0]) if keep is None else np.flatnonzero(keep)
    packed, flip, maf = packed[rows], np.asarray(flip)[rows], np.asarray(maf, dtype=np.float64)[rows]
    c = np.clip(maf, 0, 1)
    p = np.where((c > 0.5) & flip, 1 - c, c)
    codes = unpack_codes(packed, n_samples)[:, train]
    if use_train_maf:
        called = (codes != 1).sum(axis=1)
        s = ((codes == 2) + 2.0 * (codes == 3)).sum(axis=1)
        s = np.where(flip, np.maximum(2.0 * called - s, 0), s)
        p = np.where(called > 0, s / np.maximum(2.0 * called, 1), p)
    var = 2 * p * (1 - p)
    inv = np.where(var > max(std_eps, 1e-12), 1 / np.sqrt(np.where(var > 0, var, 1)), 0.0)
    d = decode_dosages(packed, n_samples, flip, missing=np.nan)[:, train]
    s_mat = (d - 2 * p[:, None]) * inv[:, None]
    s_mat[np.isnan(s_mat)] = 0.0
    m_used = int((inv > 0).sum())
    return s_mat.T @ s_mat / m_used, m_used


def projection(n, x_cov=None):
    d = np.ones((n, 1)) if x_cov is None else np.column_stack([np.ones(n), x_cov])
    return np.eye(n) - d @ np.linalg.solve(d.T @ d, d.T), n - d.shape[1]


def refit(a, b, c, d, e):
    """Least squares of the 2x2 moment system over the supports that keep
    both components >= 0 (NumPy lstsq per support)."""
    sys_a, rhs = np.array([[a, b], [b, c]]), np.array([d, e])
    best = (np.sum(rhs ** 2), (0.0, 0.0))
    direct = np.linalg.solve(sys_a, rhs)
    cands = [direct] if (direct >= 0).all() else []
    for col in (1, 0):
        x = np.zeros(2)
        x[col] = max(np.linalg.lstsq(sys_a[:, [col]], rhs, rcond=None)[0][0], 0.0)
        cands.append(x)
    for x in cands:
        r = np.sum((sys_a @ x - rhs) ** 2)
        if r < best[0]:
            best = (r, tuple(x))
    return best[1], direct


def moments(k, p_mat, y):
    """Tr(PKP), Tr((PKP)^2), y'PKPy, y'Py."""
    pkp = p_mat @ k @ p_mat
    py = p_mat @ y
    return np.trace(pkp), np.sum(pkp * pkp), py @ k @ py, py @ py


def solve_reference(t1, t2, ypkpy, ypy, df):
    bound = 1e-6 * df + t1 * t1 / df
    t2 = max(t2, bound)
    (g, e), direct = refit(t2, t1, df, ypkpy, ypy)
    return g, e, direct, t2


def exact_he_lstsq(k, p_mat, y):
    """HE as the regression of vec(Py y'P) on vec(PKP) and vec(P)."""
    pkp = p_mat @ k @ p_mat
    py = p_mat @ y
    x = np.column_stack([pkp.ravel(), p_mat.ravel()])
    return np.linalg.lstsq(x, np.outer(py, py).ravel(), rcond=None)[0]


def panel_of(codes, flip, maf, rng):
    m, n = codes.shape
    return dict(rng=rng, n=n, m=m, codes=codes, packed=pack_codes(codes), flip=flip, maf=maf)


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    n, m = 60, 400
    codes = random_codes(rng, m, n, p_missing=0.05)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.95, m).astype(np.float32)  # above 0.5 too: reaches the core unclamped
    return panel_of(codes, flip, maf, rng)


def he(panel, train, y, **kw):
    return q.he_pcg_bed("", train, y, packed=panel["packed"], packed_n_samples=panel["n"],
                        maf=panel["maf"], row_flip=panel["flip"], **kw)


def simulated_y(panel, train, h2, rng):
    k, _ = kernel(panel["packed"], panel["n"], panel["flip"], panel["maf"], train)
    w, v = np.linalg.eigh(k)
    g = v @ (np.sqrt(np.clip(w, 0, None)) * rng.standard_normal(len(train)))
    return 3.0 + np.sqrt(h2) * g + np.sqrt(1 - h2) * rng.standard_normal(len(train))


@pytest.mark.parametrize("case", ["refit_active", "free", "cov_reversed", "train_maf_off_keep"])
def test_exact_mode_matches_numpy(panel, case):
    rng = np.random.default_rng(11)
    n = panel["n"]
    train = np.arange(n, dtype=np.int64)
    kw, x_cov_ref, keep = {}, None, None
    if case == "refit_active":
        # Pure noise: search a phenotype whose direct genetic variance is negative.
        k, _ = kernel(panel["packed"], n, panel["flip"], panel["maf"], train)
        p_mat, df = projection(n)
        for _ in range(200):
            y = rng.standard_normal(n)
            t1, t2, a, b = moments(k, p_mat, y)
            if solve_reference(t1, t2, a, b, df)[2][0] < 0:
                break
        else:
            pytest.fail("no phenotype with a negative direct estimate")
    else:
        y = simulated_y(panel, train, 0.6, rng)
    if case == "cov_reversed":
        train = train[::-1].copy()
        y = y[::-1].copy()
        x_full = rng.standard_normal((n, 2))
        kw["x_cov"] = x_full
        x_cov_ref = x_full[train]
    if case == "train_maf_off_keep":
        keep = rng.random(panel["m"]) < 0.7
        kw.update(site_keep=keep, use_train_maf=False)
    got = he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=n, **kw)
    k, m_used = kernel(panel["packed"], n, panel["flip"], panel["maf"], train, keep=keep,
                       use_train_maf=kw.get("use_train_maf", True))
    p_mat, df = projection(n, x_cov_ref)
    t1, t2, ypkpy, ypy = moments(k, p_mat, y)
    g, e, direct, t2_used = solve_reference(t1, t2, ypkpy, ypy, df)
    if case != "refit_active":
        assert (direct >= 0).all()
        np.testing.assert_allclose(exact_he_lstsq(k, p_mat, y), [g, e], rtol=1e-3)
    (sg, se, h2, conv, n_iter, rel, mu, t2_raw, a, b, ratio, t2_adj) = got
    np.testing.assert_allclose([sg, se], [g, e], rtol=1e-3, atol=1e-6 * max(e, 1))
    np.testing.assert_allclose([t2_raw, a, b, t2_adj], [t2, ypkpy, ypy, t2_used], rtol=1e-3)
    assert mu == m_used and n_iter == 1
    if case == "refit_active":
        assert sg == 0.0 and math.isinf(ratio) and h2 == 0.0 and not conv and rel > 1e-6
    else:
        np.testing.assert_allclose(h2, g / (g + e), rtol=1e-3)
        np.testing.assert_allclose(ratio, e / g, rtol=1e-3)


def stochastic_reference(panel, train, y, t, seed, x_cov=None):
    n = len(train)
    k, _ = kernel(panel["packed"], panel["n"], panel["flip"], panel["maf"], train)
    p_mat, df = projection(n, x_cov)
    z = p_mat @ np.column_stack([probe_signs(seed, j, train) for j in range(t)])
    w = p_mat @ k @ z
    t1, t2 = np.sum(w * z) / t, np.sum(w * w) / t
    _, _, ypkpy, ypy = moments(k, p_mat, y)
    g, e, _, t2_used = solve_reference(t1, t2, ypkpy, ypy, df)
    return g, e, t2, t2_used


@pytest.mark.parametrize("t, b, cov", [(10, 4, None), (10, 64, None), (12, 5, "train"), (9, 3, "all")])
def test_stochastic_traces_match_numpy_probes(panel, t, b, cov):
    rng = np.random.default_rng(3)
    n = panel["n"]
    # Repeated training samples take the per-sample frequency count.
    train = rng.choice(n, 45, replace=cov == "all").astype(np.int64)
    y = simulated_y(panel, train, 0.5, rng)
    kw, x_ref = {}, None
    if cov == "train":
        x_ref = rng.standard_normal((45, 1))
        kw["x_cov"] = x_ref
    elif cov == "all":
        x_full = rng.standard_normal((n, 3))
        kw["x_cov"] = x_full
        x_ref = x_full[train]
    got = he(panel, train, y, trace_samples=t, trace_probe_batch=b, seed=99, **kw)
    g, e, t2_raw, t2_used = stochastic_reference(panel, train, y, t, 99, x_ref)
    np.testing.assert_allclose([got[0], got[1], got[7], got[11]], [g, e, t2_raw, t2_used], rtol=1e-3)
    # A probe's signs depend only on its index: the batch size does not matter.
    again = he(panel, train, y, trace_samples=t, trace_probe_batch=1, seed=99, **kw)
    np.testing.assert_allclose(again, got, rtol=1e-5, atol=1e-12)


def test_plink_prefix_equals_payload_and_threads_agree(panel, tmp_path):
    prefix = str(tmp_path / "set")
    write_plink(prefix, packed=panel["packed"], n_samples=panel["n"])
    loaded = q.load_bed_2bit_packed(prefix)
    flip = q.bed_packed_row_flip_mask(loaded[0], panel["n"])
    train = np.arange(0, panel["n"], 2, dtype=np.int64)
    y = np.random.default_rng(5).standard_normal(len(train))
    ref = q.he_pcg_bed(prefix, train, y, packed=loaded[0], packed_n_samples=panel["n"], maf=loaded[2],
                       row_flip=flip)
    for threads in (0, 1, 4):
        got = q.he_pcg_bed(prefix + ".bed", train, y, threads=threads, block_rows=37, blas_threads=8)
        np.testing.assert_allclose(got, ref, rtol=1e-4, atol=1e-9)


def test_backends_and_product_forms_agree(tmp_path):
    rng = np.random.default_rng(21)
    n, m = 300, 1500
    prefix = str(tmp_path / "big")
    write_plink(prefix, codes=random_codes(rng, m, n, p_missing=0.02))
    train = np.arange(n, dtype=np.int64)
    np.save(tmp_path / "y.npy", rng.standard_normal(n))
    code = f"""
        import json, numpy as np, qorvel as q
        y = np.load({str(tmp_path / 'y.npy')!r})
        train = np.arange({n}, dtype=np.int64)
        out = {{t: list(q.he_pcg_bed({prefix!r}, train, y, threads=t, block_rows=512)) for t in (0, 1, 4)}}
        print(json.dumps(out))
    """
    runs = {}
    for name, env in [("accelerate", {}), ("accelerate_parallel", {"QV_ROWMAJOR_F32_KERNEL": "parallel"}),
                      ("native", {"QV_NATIVE_BLAS_BACKEND": "native"}),
                      ("native_serial", {"QV_NATIVE_BLAS_BACKEND": "native", "QV_ROWMAJOR_F32_KERNEL": "blas"})]:
        runs[name] = json.loads(run_py(code, env=env).stdout)
    ref = np.array(runs["accelerate"]["0"], dtype=float)
    assert np.all(np.isfinite(ref[[0, 1, 7, 8, 9, 11]]))
    for name, per_thread in runs.items():
        for t, vals in per_thread.items():
            np.testing.assert_allclose(np.array(vals, dtype=float), ref, rtol=1e-4, atol=1e-9,
                                       err_msg=f"{name} threads={t}")


def test_zero_phenotype_and_exact_limit(panel):
    n = panel["n"]
    train = np.arange(n, dtype=np.int64)
    with pytest.raises(ValueError, match="^y_train is fitted exactly by the intercept and x_cov"):
        he(panel, train, np.zeros(n))
    # exact_trace_max_n = 0 allows only n = 1, so this runs the probes.
    y = np.random.default_rng(1).standard_normal(n)
    probes = he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=0, trace_samples=8)
    assert probes == he(panel, train, y, trace_samples=8)
    assert probes != he(panel, train, y, exact_trace_debug=True, trace_samples=8)


EXACT_FIT = ("y_train is fitted exactly by the intercept and x_cov (it is constant, or the covariates "
             "reproduce it, up to the rounding of its values): it leaves no variance for HE regression")


@pytest.mark.parametrize("case", ["constant", "large_constant", "covariate_line", "1e6+1e-8y", "offset_noise"])
def test_phenotype_explained_by_covariates(panel, case):
    """A phenotype that the intercept and covariates fit exactly has no
    variance left to split: ValueError naming y_train, not components made of
    rounding with a finite h2 nor a NaN h2. So is a spread of 1e-8 beside
    1e6, whose residual is the rounding of 1e6. A large offset over real
    variation still matches NumPy."""
    n = panel["n"]
    rng = np.random.default_rng(17)
    train = np.arange(n, dtype=np.int64)
    x_cov = rng.standard_normal((n, 2)) * [1.0, 50.0]
    y = {"constant": np.full(n, 5.0), "large_constant": np.full(n, 123456.789),
         "covariate_line": 2.0 + x_cov @ [3.0, -0.25],
         "1e6+1e-8y": 1e6 + 1e-8 * simulated_y(panel, train, 0.6, rng),
         "offset_noise": 1e6 + simulated_y(panel, train, 0.6, rng)}[case]
    k, _ = kernel(panel["packed"], n, panel["flip"], panel["maf"], train)
    p_mat, df = projection(n, x_cov)
    t1, t2, ypkpy, ypy = moments(k, p_mat, y)
    if case != "offset_noise":
        assert ypy < 1e-20 * (y @ y)  # NumPy: nothing left after the projection
        with pytest.raises(ValueError) as e:
            he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=n, x_cov=x_cov)
        assert str(e.value) == EXACT_FIT
        return
    sg, se, h2, conv, _, _, _, _, a, b, ratio, _ = he(panel, train, y, exact_trace_debug=True,
                                                      exact_trace_max_n=n, x_cov=x_cov)
    g, e, _, _ = solve_reference(t1, t2, ypkpy, ypy, df)
    np.testing.assert_allclose([sg, se], [g, e], rtol=1e-3, atol=1e-6 * max(e, 1))
    np.testing.assert_allclose(h2, g / (g + e), rtol=1e-3)


def test_stage_timing_lines(panel, monkeypatch, capfd):
    monkeypatch.setenv("QV_GS_HE_STAGE_TIMING", " Yes ")
    monkeypatch.setenv("QV_GS_HE_STAGE_LOG_EVERY", "+2")
    train = np.arange(panel["n"], dtype=np.int64)
    he(panel, train, np.random.default_rng(2).standard_normal(panel["n"]), trace_samples=10,
       trace_probe_batch=2)
    lines = capfd.readouterr().err.splitlines()
    heads = [" ".join(line.split()[3:5]) for line in lines]
    assert heads == ["stage=train_maf batch=0/0", "stage=trace batch=2/5", "stage=trace batch=4/5",
                     "stage=trace batch=5/5", "final batch=5/5"]
    pattern = (r"HE stage timing \S+ batch=\d+/\d+ train_maf=\d+\.\d{3}s \(\d+\.\d%\) decode=\d+\.\d{3}s \(\d+\.\d%\) "
               r"xmul=\d+\.\d{3}s \(\d+\.\d%\) xtmul=\d+\.\d{3}s \(\d+\.\d%\) trace=\d+\.\d{3}s \(\d+\.\d%\) "
               r"other=\d+\.\d{3}s \(\d+\.\d%\) total=\d+\.\d{3}s")
    import re
    assert all(re.fullmatch(pattern, line) for line in lines), lines
    monkeypatch.setenv("QV_GS_HE_STAGE_TIMING", "0")
    he(panel, train, np.ones(panel["n"]) + np.arange(panel["n"]), trace_samples=4)
    assert capfd.readouterr().err == ""


def test_errors(panel, tmp_path):
    n = panel["n"]
    train = np.arange(4, dtype=np.int64)
    y = np.arange(4.0)
    cases = [
        (dict(trace_samples=0, max_iter=0), "trace_samples must be > 0"),
        (dict(trace_probe_batch=0), "trace_probe_batch must be > 0"),
        (dict(max_iter=0), "max_iter must be > 0"),
        (dict(tol=0.0), "tol must be finite and > 0"),
        (dict(tol=math.inf), "tol must be finite and > 0"),
        (dict(std_eps=-1.0), "std_eps must be finite and > 0"),
        (dict(x_cov=np.zeros((n, 0))), "x_cov must have at least one column"),
        (dict(x_cov=np.zeros((7, 1))), f"x_cov rows mismatch: got 7, expected either n_samples={n} or n_train=4"),
        (dict(x_cov=np.full((4, 1), np.nan)), "x_cov contains non-finite values"),
        (dict(x_cov=np.array([[0.0, 0, 1], [1, 0, 0], [0, 1, 0], [0, 0, 0]])),
         "HE projection requires n > rank(X): n=4, p(with intercept)=4"),
        (dict(std_eps=1.0), "No effective SNPs after std_eps filtering"),
        (dict(site_keep=np.zeros(panel["m"], dtype=bool)), "No SNPs remained after applying site_keep mask."),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as ei:
            he(panel, train, y, **kw)
        assert str(ei.value) == msg, kw
    # The scalar checks come before any file is opened.
    with pytest.raises(RuntimeError, match="^tol must be finite and > 0$"):
        q.he_pcg_bed(str(tmp_path / "missing"), train, y, tol=-1.0)
    with pytest.raises(RuntimeError, match="y_train contains non-finite values"):
        he(panel, train, np.array([1.0, np.nan, 2.0, 3.0]))
    with pytest.raises(ValueError, match="embedded null byte"):
        q.he_pcg_bed("a\0b", train, y)
    with pytest.raises(RuntimeError, match="he_pcg_bed: packed payload path requires"):
        q.he_pcg_bed("", train, y, maf=panel["maf"])
    # tol = 1e-300 is accepted as it is.
    assert he(panel, np.arange(n, dtype=np.int64), np.arange(n, dtype=float), tol=1e-300)[4] == 1


def test_probe_that_misses_the_kernel():
    # One SNP, one probe: with seed 0 the projected probe is orthogonal to the
    # SNP's centred genotypes, so the Tr(PKP) estimate is exactly 0.
    codes = np.array([[0, 3, 2, 3, 0, 2]], dtype=np.uint8)
    n = codes.shape[1]
    signs = probe_signs(0, 0, np.arange(n))
    d = np.array([0.0, 2, 1, 2, 0, 1])
    assert abs((d - d.mean()) @ (signs - signs.mean())) < 1e-12
    with pytest.raises(RuntimeError, match=r"^estimated Tr\(PKP\) is invalid: 0\. Try increasing trace_samples\.$"):
        q.he_pcg_bed("", np.arange(n, dtype=np.int64), np.arange(n, dtype=float), packed=pack_codes(codes),
                     packed_n_samples=n, maf=np.array([0.4], np.float32), row_flip=np.array([False]),
                     trace_samples=1, seed=0)


@pytest.mark.parametrize("a,b", [(1.0, 0.0), (1e-6, 0.0), (1e6, 0.0), (1e3, 2e7), (1e-6, 1e-2), (3e-5, 1e6)])
@pytest.mark.parametrize("h2_sim", [0.6, 0.0])
def test_units_of_the_phenotype_change_nothing(panel, a, b, h2_sim):
    """y -> a y + b (an intercept is always in the model): h2 and converged
    as at unit size, components and moments scaled by a^2, all as NumPy's
    exact moments give them."""
    n = panel["n"]
    train = np.arange(n, dtype=np.int64)
    y0 = simulated_y(panel, train, h2_sim, np.random.default_rng(29))
    y = a * y0 + b
    got = he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=n)
    unit = he(panel, train, y0, exact_trace_debug=True, exact_trace_max_n=n)
    sg, se, h2, conv, _, _, _, _, ypkpy_got, ypy_got, _, _ = got
    k, _ = kernel(panel["packed"], n, panel["flip"], panel["maf"], train)
    p_mat, df = projection(n)
    t1, t2, ypkpy, ypy = moments(k, p_mat, y)
    g, e, _, _ = solve_reference(t1, t2, ypkpy, ypy, df)
    np.testing.assert_allclose(np.array([sg, se]) / a ** 2, np.array([g, e]) / a ** 2, rtol=1e-3,
                               atol=1e-6 * max(e, g) / a ** 2)
    np.testing.assert_allclose(np.array([ypkpy_got, ypy_got]) / a ** 2, np.array([ypkpy, ypy]) / a ** 2, rtol=1e-3)
    if g + e > 0:
        assert h2 == pytest.approx(g / (g + e), abs=1e-3)
    assert h2 == pytest.approx(unit[2], abs=1e-3) and conv == unit[3]


@pytest.mark.parametrize("case", ["intercept twice", "every level of a factor", "a sum of others",
                                  "a column of zeros", "duplicate in other units"])
def test_design_of_lower_rank_answers_as_its_span(panel, case):
    """x_cov with a column that adds nothing to the span (P and df = n - rank
    are those of the full-rank design): NumPy's exact moments with the
    design of full rank."""
    n = panel["n"]
    rng = np.random.default_rng(24)
    train = np.arange(n, dtype=np.int64)
    x1, x2 = rng.standard_normal(n), rng.standard_normal(n)
    levels = np.eye(3)[rng.integers(0, 3, n)]
    x_def, x_full = {
        "intercept twice": (np.ones((n, 1)), None),
        "every level of a factor": (levels, levels[:, :2]),
        "a sum of others": (np.column_stack([x1, x2, x1 + x2]), np.column_stack([x1, x2])),
        "a column of zeros": (np.column_stack([np.zeros(n), x1]), x1[:, None]),
        "duplicate in other units": (np.column_stack([x1, 1e9 * x1 + 1e8]), x1[:, None]),
    }[case]
    y = simulated_y(panel, train, 0.5, rng)
    if x_full is not None:
        y = y + x_full @ np.arange(1.0, x_full.shape[1] + 1)
    sg, se, h2, conv, _, _, _, _, ypkpy_got, ypy_got, _, t2_got = he(
        panel, train, y, exact_trace_debug=True, exact_trace_max_n=n, x_cov=x_def)
    k, _ = kernel(panel["packed"], n, panel["flip"], panel["maf"], train)
    p_mat, df = projection(n, x_full)
    t1, t2, ypkpy, ypy = moments(k, p_mat, y)
    g, e, direct, t2_ref = solve_reference(t1, t2, ypkpy, ypy, df)
    assert (direct > 0.1).all()  # both components free: df reaches the answer
    np.testing.assert_allclose([ypkpy_got, ypy_got, t2_got], [ypkpy, ypy, t2_ref], rtol=1e-4)
    np.testing.assert_allclose([sg, se], [g, e], rtol=1e-3, atol=1e-6 * max(e, 1))
    assert h2 == pytest.approx(g / (g + e), abs=1e-4)


SCALE_MSG = "y_train: at its scale (about 1e{}) the variance components lie outside the double range; rescale y_train"


@pytest.mark.parametrize("case", ["sd 1e-150", "sd 1e150", "sd 1e-300", "sd 1e300", "subnormal", "one 1e308"])
def test_phenotype_at_the_ends_of_the_double_range(panel, case):
    """Every scale a double can hold gives the unit-size answer (components
    and moments times a^2) while the components themselves can be held, and
    otherwise a ValueError naming y_train; never h2 NaN nor a solver error."""
    n = panel["n"]
    train = np.arange(n, dtype=np.int64)
    y0 = simulated_y(panel, train, 0.6, np.random.default_rng(31))
    unit = he(panel, train, y0, exact_trace_debug=True, exact_trace_max_n=n)
    spike = y0.copy()
    spike[3] = 1e308
    y, a, exp10 = {"sd 1e-150": (y0 * 1e-150, 1e-150, None), "sd 1e150": (y0 * 1e150, 1e150, None),
                   "sd 1e-300": (y0 * 1e-300, None, -300), "sd 1e300": (y0 * 1e300, None, 300),
                   "subnormal": (np.round(y0 * 8) * 5e-324, None, -323),
                   "one 1e308": (spike, None, 307)}[case]
    if a is None:
        with pytest.raises(ValueError) as ei:
            he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=n)
        import re
        got_exp = re.fullmatch(SCALE_MSG.replace("(", r"\(").replace(")", r"\)").format(r"(-?\d+)"), str(ei.value))
        assert got_exp and abs(int(got_exp.group(1)) - exp10) <= 1, str(ei.value)
        return
    got = he(panel, train, y, exact_trace_debug=True, exact_trace_max_n=n)
    # Single-precision products: a different power of two rounds differently.
    for i in (0, 1, 8, 9):
        assert got[i] / a ** 2 == pytest.approx(unit[i], rel=1e-5), i
    assert got[2] == pytest.approx(unit[2], abs=1e-6) and got[3] == unit[3]


@pytest.fixture(scope="module")
def wide_panel():
    """1,100 samples (three blocks of 512 probe signs) of three populations."""
    rng = np.random.default_rng(17)
    m = 600
    return panel_of(structured_codes(rng, m, 1100, n_pops=3), np.zeros(m, dtype=bool), np.full(m, 0.3, np.float32),
                    rng)


def test_any_order_of_the_samples_gives_the_same_h2(wide_panel):
    """The same 700 training samples listed in five orders (with their
    phenotypes and covariate rows) give the same estimates at a fixed seed,
    to rounding: a probe's signs belong to the samples. The estimate lies
    within the spread docs/11 gives of the exact-trace one."""
    rng = np.random.default_rng(5)
    n = wide_panel["n"]
    train = np.sort(rng.choice(n, 700, replace=False)).astype(np.int64)
    y_all = np.zeros(n)
    y_all[train] = simulated_y(wide_panel, train, 0.5, rng)
    x_all = rng.standard_normal((n, 2))
    orders = [np.arange(700), np.arange(700)[::-1]] + [rng.permutation(700) for _ in range(3)]
    runs = [he(wide_panel, train[o], y_all[train[o]], x_cov=x_all, seed=11) for o in orders]
    for r in runs[1:]:
        np.testing.assert_allclose(r[:3], runs[0][:3], rtol=1e-5)
        np.testing.assert_allclose(r[7:10], runs[0][7:10], rtol=1e-5)
    exact = he(wide_panel, train, y_all[train], x_cov=x_all, exact_trace_debug=True, exact_trace_max_n=n)
    assert abs(runs[0][2] - exact[2]) < 0.1
    # The probes follow the samples, not the seed's places: another seed moves h2.
    assert he(wide_panel, train, y_all[train], x_cov=x_all, seed=12)[2] != runs[0][2]
