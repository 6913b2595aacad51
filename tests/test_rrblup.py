"""rrblup_pcg_bed: ridge marker effects by conjugate gradients over packed
genotypes, checked against a float64 NumPy direct solve in the dual form
beta = Z'(ZZ' + lambda I)^-1 (y - mean(y))."""
import json
import math

import numpy as np
import pytest

import qorvel as q
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import decode_dosages, pack_codes, random_codes, reference_row_stats, write_plink


def standardized(packed, n, flip, maf):
    """Z (samples x rows) of the rrBLUP scaling, float64: (g - 2p)/sqrt(2p(1-p))
    after the flip, 0 for missing and for rows without variance."""
    p = np.clip(np.asarray(maf, dtype=np.float64), 0, 0.5)
    d = decode_dosages(packed, n, flip, missing=np.nan)
    v = 2 * p * (1 - p)
    inv = np.where(v > 1e-12, 1 / np.sqrt(np.where(v > 0, v, 1)), 0.0)
    z = (d - 2 * p[:, None]) * inv[:, None]
    z[np.isnan(d)] = 0.0
    z[inv == 0] = 0.0
    return z.T


def direct(z, train, y, lam):
    """beta, the training predictions and the whole-sample predictions."""
    zt = z[train]
    alpha = np.linalg.solve(zt @ zt.T + lam * np.eye(len(train)), y - y.mean())
    beta = zt.T @ alpha
    return beta, zt @ beta + y.mean(), z @ beta + y.mean()


def rel_err(a, b):
    return np.max(np.abs(np.asarray(a, float) - b)) / max(np.max(np.abs(b)), 1e-300)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2024)
    n, m = 50, 260
    codes = random_codes(rng, m, n, p_missing=0.05)
    packed = pack_codes(codes)
    _, maf, _, flip, _, _ = reference_row_stats(codes)
    return dict(codes=codes, packed=packed, n=n, m=m, maf=maf.astype(np.float32), flip=flip, rng=rng)


def payload(d, **kw):
    return dict(packed=d["packed"], packed_n_samples=d["n"], maf=d["maf"], row_flip=d["flip"], **kw)


# ---------------------------------------------------------------------------
# Numbers against the direct solve.

CASES = {
    "plain": dict(),
    "site_keep": dict(site_keep=True),
    "reordered_repeated": dict(train=[7, 3, 3, 40, 0, 12, 12, 25, 31, 2, 9, 44, 18, 21, 38, 5, 33, 1, 16, 27,
                                      48, 49, 6, 10, 30, 30, 19, 22, 36, 14]),
    "local": dict(local=[4, 0, 4, 2]),
    "local_trainvar": dict(local=[3, 1], trainvar=True),
}


@pytest.mark.parametrize("source", ["packed", "plink"])
@pytest.mark.parametrize("case", list(CASES))
def test_matches_direct_ridge(data, tmp_path, source, case):
    d, c = data, CASES[case]
    n, m = d["n"], d["m"]
    rng = np.random.default_rng(5)
    train = np.array(c.get("train", list(range(0, 40))), dtype=np.int64)
    test = np.array([45, 41, 0, 49], dtype=np.int64)
    y = rng.normal(3.0, 1.0, size=len(train))
    keep = None
    if c.get("site_keep"):
        keep = rng.random(m) < 0.7
    local = None if "local" not in c else np.array(c["local"], dtype=np.int64)
    lam = 25.0
    kw = dict(test_sample_indices=test, train_pred_local_indices=local, site_keep=keep, lambda_value=lam,
              tol=1e-6, max_iter=1000, block_rows=37, compute_trainvar=c.get("trainvar", False))
    if source == "packed":
        out = q.rrblup_pcg_bed("unused", train, y, **kw, **payload(d))
    else:
        prefix = str(tmp_path / "set")
        write_plink(prefix, codes=d["codes"])
        out = q.rrblup_pcg_bed(prefix + ".bed", train, y, **kw)
    rows = np.flatnonzero(keep) if keep is not None else np.arange(m)
    z = standardized(d["packed"][rows], n, d["flip"][rows], d["maf"][rows])
    beta, tr_pred, all_pred = direct(z, train, y, lam)
    train_pred, test_pred, tv, conv, iters, rel, n_scaled, lam_ratio, mean_diag, b = out
    assert conv and 0 < iters <= 1000 and rel <= 1e-6
    assert b.dtype == np.float32 and b.shape == (len(rows),)
    assert rel_err(b, beta) < 1e-3
    want_train = tr_pred if local is None else tr_pred[local]
    assert train_pred.shape == (len(want_train), 1) and train_pred.dtype == np.float64
    assert rel_err(train_pred[:, 0], want_train) < 1e-3
    assert test_pred.shape == (4, 1)
    assert rel_err(test_pred[:, 0], all_pred[test]) < 1e-3
    assert n_scaled == len(rows)
    md = (z[train] ** 2).sum() / (len(train) * n_scaled)
    assert mean_diag == pytest.approx(md, rel=1e-5)
    assert lam_ratio == pytest.approx(md / (md + np.float32(lam) / n_scaled), rel=1e-5)
    if c.get("trainvar"):
        g, e = tr_pred - y.mean(), y - tr_pred
        assert tv == pytest.approx(np.var(g, ddof=1) / (np.var(g, ddof=1) + np.var(e, ddof=1)), rel=1e-4)
    else:
        assert math.isnan(tv)


def test_threads_and_block_sizes_agree(data):
    d = data
    train = np.arange(0, 45, dtype=np.int64)
    y = np.random.default_rng(1).normal(size=45)
    ref = None
    for threads, block_rows, blas_threads in [(0, 4096, 0), (1, 1, 0), (4, 50, 8), (4, 0, 0)]:
        out = q.rrblup_pcg_bed("x", train, y, np.arange(45, 50, dtype=np.int64), tol=1e-8, lambda_value=10.0,
                               threads=threads, block_rows=block_rows, blas_threads=blas_threads, **payload(d))
        if ref is None:
            ref = out
            continue
        for k in (0, 1, 9):
            np.testing.assert_allclose(out[k], ref[k], rtol=1e-5, atol=1e-5)


def test_edge_values(data):
    d = data
    n, m = d["n"], d["m"]
    train = np.arange(30, dtype=np.int64)
    y = np.random.default_rng(3).normal(size=30)
    # lambda 0 is solved with 1e-8; no test samples gives shape (0, 1).
    out = q.rrblup_pcg_bed("x", train, y, lambda_value=0.0, max_iter=3, **payload(d))
    assert out[1].shape == (0, 1) and out[0].shape == (30, 1) and out[4] <= 3
    # Every row without variance: nothing scaled, the summaries are NaN and
    # the solve starts at the answer (b = 0).
    zero_maf = np.zeros(m, np.float32)
    out = q.rrblup_pcg_bed("x", train, y, packed=d["packed"], packed_n_samples=n, maf=zero_maf,
                           row_flip=d["flip"])
    assert out[6] == 0 and math.isnan(out[7]) and math.isnan(out[8])
    assert out[3] and out[4] == 0 and not out[9].any()
    np.testing.assert_allclose(out[0][:, 0], np.float32(y.mean()), rtol=0, atol=1e-6)
    # A single training sample: trainvar NaN.
    out = q.rrblup_pcg_bed("x", train[:1], y[:1], compute_trainvar=True, **payload(d))
    assert math.isnan(out[2])
    # An empty train_pred_local list decodes nothing and returns (0, 1).
    out = q.rrblup_pcg_bed("x", train, y, train_pred_local_indices=np.array([], np.int64), **payload(d))
    assert out[0].shape == (0, 1)


@pytest.mark.parametrize("case", ["constant", "1e6+1e-8y", "1e6+3e-5y"])
def test_phenotype_far_from_zero_or_constant(data, case):
    """A phenotype whose spread is the rounding of its values (a constant;
    1e6 + 1e-8 y, a residual of 1e-28 of y'y) is refused with the exact-fit
    error every family shares; 1e6 + 3e-5 y (y held to about 1e-6 of its
    spread) gets the direct solve of y in units 3e-5, predictions shifted by
    1e6."""
    d = data
    train, test = np.arange(40, dtype=np.int64), np.array([45, 41, 0], dtype=np.int64)
    y0 = np.random.default_rng(6).normal(size=40)
    y = {"constant": np.full(40, 7.25), "1e6+1e-8y": 1e6 + 1e-8 * y0, "1e6+3e-5y": 1e6 + 3e-5 * y0}[case]
    if case != "1e6+3e-5y":
        with pytest.raises(ValueError, match=r"^y_train is fitted exactly by the intercept \(it is constant, "
                                             r"up to the rounding of its values\): it leaves no variance for rrBLUP$"):
            q.rrblup_pcg_bed("x", train, y, test, lambda_value=25.0, tol=1e-8, max_iter=1000, **payload(d))
        return
    out = q.rrblup_pcg_bed("x", train, y, test, lambda_value=25.0, tol=1e-8, max_iter=1000, **payload(d))
    train_pred, test_pred, b = out[0][:, 0], out[1][:, 0], out[9]
    beta, tr_pred, all_pred = direct(standardized(d["packed"], d["n"], d["flip"], d["maf"]), train, y0, 25.0)
    assert rel_err(b / 3e-5, beta) < 1e-3
    assert rel_err((train_pred - 1e6) / 3e-5, tr_pred) < 1e-3
    assert rel_err((test_pred - 1e6) / 3e-5, all_pred[test]) < 1e-3


def test_nan_maf_row_contributes_nothing(data):
    # A NaN maf gives mean NaN and scale 0: the row decodes to zeros and the
    # rest of the fit is that of the other rows.
    d = data
    n = d["n"]
    maf = d["maf"].copy()
    maf[[3, 100]] = np.nan
    train = np.arange(40, dtype=np.int64)
    y = np.random.default_rng(9).normal(size=40)
    out = q.rrblup_pcg_bed("x", train, y, lambda_value=20.0, tol=1e-6, packed=d["packed"], packed_n_samples=n,
                           maf=maf, row_flip=d["flip"])
    assert out[6] == d["m"] - 2
    assert out[9][3] == 0 and out[9][100] == 0
    keep = np.ones(d["m"], bool)
    keep[[3, 100]] = False
    z = standardized(d["packed"][keep], n, d["flip"][keep], d["maf"][keep])
    beta, tr_pred, _ = direct(z, train, y, 20.0)
    assert rel_err(out[9][keep], beta) < 1e-3
    assert rel_err(out[0][:, 0], tr_pred) < 1e-3


def test_standardized_values_of_the_scaling():
    # maf 0 -> scale 0; maf 1 clamps to 0.5 (mean 1, scale sqrt 2); maf 0.3 with
    # std_eps 0.45 has v = 0.42 <= 0.45 -> scale 0 while v = 0.5 stays. Seen through beta: a row of
    # scale 0 keeps effect 0 and is not counted.
    codes = np.array([[0, 2, 3, 2, 0, 3], [3, 2, 0, 0, 2, 3], [0, 2, 3, 3, 2, 0]], np.uint8)
    packed = pack_codes(codes)
    y = np.array([3.0, 0.0, 1.0, 2.5, 5.0, -1.0])
    tr = np.arange(6, dtype=np.int64)
    out = q.rrblup_pcg_bed("x", tr, y, lambda_value=1.0, tol=1e-8, packed=packed, packed_n_samples=6,
                           maf=np.array([0.0, 1.0, 0.3], np.float32), row_flip=np.zeros(3, bool))
    assert out[6] == 2 and out[9][0] == 0
    z = standardized(packed, 6, np.zeros(3, bool), np.array([0.0, 0.5, 0.3]))
    np.testing.assert_allclose(z[:, 1], (decode_dosages(packed, 6)[1] - 1.0) * math.sqrt(2))
    beta, _, _ = direct(z, tr, y, 1.0)
    assert rel_err(out[9], beta) < 1e-4
    out = q.rrblup_pcg_bed("x", tr, y, std_eps=0.45, packed=packed, packed_n_samples=6,
                           maf=np.array([0.0, 1.0, 0.3], np.float32), row_flip=np.zeros(3, bool))
    assert out[6] == 1 and out[9][2] == 0 and out[9][0] == 0


# ---------------------------------------------------------------------------
# Errors.

def _args(d, **over):
    kw = dict(prefix="x", train_sample_indices=np.arange(10, dtype=np.int64), y_train=np.arange(10.0),
              **payload(d))
    kw.update(over)
    return kw


ERRORS = [
    # Scalar checks come first, in order.
    (dict(max_iter=0, tol=-1.0, train_sample_indices=np.array([], np.int64)), RuntimeError,
     "max_iter must be > 0"),
    (dict(tol=0.0), RuntimeError, "tol must be finite and > 0"),
    (dict(tol=float("nan")), RuntimeError, "tol must be finite and > 0"),
    (dict(std_eps=float("inf")), RuntimeError, "std_eps must be finite and > 0"),
    (dict(lambda_value=-1.0), RuntimeError, "lambda_value must be finite and >= 0"),
    # Packed-path arguments.
    (dict(packed=None, row_flip=None, packed_n_samples=0), RuntimeError,
     "rrblup_pcg_bed: packed payload path requires `packed` argument."),
    (dict(maf=None), RuntimeError, "rrblup_pcg_bed: packed payload path requires `maf` argument."),
    (dict(row_flip=None), RuntimeError, "rrblup_pcg_bed: packed payload path requires `row_flip` argument."),
    (dict(packed_n_samples=0), RuntimeError, "rrblup_pcg_bed: packed payload path requires packed_n_samples > 0."),
    (dict(packed=np.zeros((0, 13), np.uint8)), RuntimeError, "No SNP rows found in BED input."),
    (dict(packed_n_samples=5, packed=np.zeros((260, 1), np.uint8)), RuntimeError,
     "packed second dimension mismatch: got 1, expected 2"),
    # ceil(n/4) of the largest count, without wrap-around.
    (dict(packed_n_samples=2**64 - 1), RuntimeError,
     "packed second dimension mismatch: got 13, expected 4611686018427387904"),
    (dict(maf=np.zeros(3, np.float32)), RuntimeError, "maf length mismatch: got 3, expected 260"),
    (dict(row_flip=np.zeros(3, bool)), RuntimeError, "row_flip length mismatch: got 3, expected 260"),
    (dict(site_keep=np.ones(4, bool)), RuntimeError, "site_keep length mismatch: got 4, expected 260"),
    (dict(site_keep=np.zeros(260, bool)), RuntimeError, "No SNPs remained after applying site_keep mask."),
    # Samples.
    (dict(train_sample_indices=np.array([], np.int64), y_train=np.zeros(0)), RuntimeError,
     "train_sample_indices must not be empty."),
    (dict(train_sample_indices=np.array([0, 50], np.int64), y_train=np.zeros(2)), RuntimeError,
     "train_sample_indices[1] out of range: 50 >= 50"),
    (dict(train_sample_indices=np.array([-1], np.int64), y_train=np.zeros(1)), RuntimeError,
     "train_sample_indices[0] must be >= 0, got -1"),
    (dict(train_sample_indices=np.arange(20, dtype=np.int64)[::2]), TypeError, "argument 'train_sample_indices': The given array is not contiguous"),
    (dict(y_train=np.array([np.nan])), RuntimeError, "y_train length mismatch: got 1, expected 10"),
    (dict(y_train=np.r_[np.zeros(9), np.nan]), RuntimeError, "y_train contains non-finite values."),
    (dict(test_sample_indices=np.array([50], np.int64)), RuntimeError,
     "test_sample_indices[0] out of range: 50 >= 50"),
    (dict(test_sample_indices=np.arange(4, dtype=np.int64)[::2]), TypeError, "argument 'test_sample_indices': The given array is not contiguous"),
    (dict(train_pred_local_indices=np.array([10], np.int64)), RuntimeError,
     "train_pred_local_indices[0] out of range: 10 >= 10"),
]


@pytest.mark.parametrize("over,exc,msg", ERRORS)
def test_errors(data, over, exc, msg):
    with pytest.raises(exc) as ei:
        q.rrblup_pcg_bed(**_args(data, **over))
    assert str(ei.value) == msg


def test_input_roads(data, tmp_path):
    d = data
    # Only maf given takes the packed path.
    with pytest.raises(RuntimeError, match="requires `packed` argument"):
        q.rrblup_pcg_bed("x", np.arange(3, dtype=np.int64), np.zeros(3), maf=d["maf"])
    # Strided payload arrays are copied and give the results of contiguous ones.
    train = np.arange(40, dtype=np.int64)
    y = np.random.default_rng(4).normal(size=40)
    wide = np.zeros((d["m"], d["packed"].shape[1] * 2), np.uint8)
    wide[:, ::2] = d["packed"]
    ref = q.rrblup_pcg_bed("x", train, y, **payload(d))
    out = q.rrblup_pcg_bed("x", train, y[None, :].repeat(2, 0)[0], packed=np.asfortranarray(d["packed"]),
                           packed_n_samples=d["n"], maf=np.repeat(d["maf"], 2)[::2], row_flip=np.repeat(d["flip"], 2)[::2],
                           site_keep=np.ones(2 * d["m"], bool)[::2])
    np.testing.assert_array_equal(out[9], ref[9])
    out = q.rrblup_pcg_bed("x", train, y, packed=wide[:, ::2], packed_n_samples=d["n"], maf=d["maf"], row_flip=d["flip"])
    np.testing.assert_array_equal(out[9], ref[9])
    # PLINK path: a missing set is the loader's error; a NUL byte is refused.
    with pytest.raises(RuntimeError):
        q.rrblup_pcg_bed(str(tmp_path / "none"), train, y)
    with pytest.raises(ValueError, match="embedded null byte"):
        q.rrblup_pcg_bed(str(tmp_path / "a\0b"), train, y)


def test_interruption_text_maps_to_keyboard_interrupt(data):
    # A callback error whose text holds the interruption phrase among other
    # words is raised as KeyboardInterrupt with the whole text.
    def cb(step, total, rel):
        raise ValueError("before Interrupted by user (Ctrl+C). after")

    with pytest.raises(KeyboardInterrupt) as ei:
        q.rrblup_pcg_bed(**_args(data, progress_callback=cb))
    assert str(ei.value) == "ValueError: before Interrupted by user (Ctrl+C). after"


# ---------------------------------------------------------------------------
# Progress callbacks.

def test_callback_steps_and_forms(data):
    kw = _args(data, y_train=np.random.default_rng(2).normal(size=10), tol=1e-300, max_iter=12,
               lambda_value=1e-3, progress_every=5)
    seen = []
    out = q.rrblup_pcg_bed(**kw, progress_callback=lambda s, t, r: seen.append((s, t, r)))
    steps = [s for s, _, _ in seen]
    assert out[4] == 12 and not out[3]
    assert steps == [0, 5, 10, 12]
    assert all(t == 12 and isinstance(r, float) for _, t, r in seen)
    assert seen[-1][2] == out[5]
    # A two-argument callback gets (step, max_iter) at every reported step.
    two = []
    q.rrblup_pcg_bed(**kw, progress_callback=lambda s, t: two.append((s, t)))
    assert two == [(s, 12) for s in steps]
    # progress_every 0 reports every step.
    every = []
    q.rrblup_pcg_bed(**dict(kw, progress_every=0), progress_callback=lambda s, t, r: every.append(s))
    assert every == list(range(13))


class UnprintableError(Exception):
    def __str__(self):
        raise ValueError("no text")


def _raise_unprintable(*a):
    raise UnprintableError()


@pytest.mark.parametrize("cb,msg", [
    (_raise_unprintable, "UnprintableError: <exception str() failed>"),
    (lambda s, t, r: 1 / 0, "ZeroDivisionError: division by zero"),
    # The retry's own error is the one raised.
    (lambda *a: (_ for _ in ()).throw(TypeError("form %d" % len(a))), "TypeError: form 2"),
    (42, "TypeError: 'int' object is not callable"),
])
def test_callback_errors(data, cb, msg):
    with pytest.raises(RuntimeError) as ei:
        q.rrblup_pcg_bed(**_args(data, progress_callback=cb))
    assert str(ei.value) == msg


def interrupt_call(n, m, block_rows, threads, **kw):
    rng = np.random.default_rng(0)
    packed = rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8)
    return call_with_ctrl_c(q.rrblup_pcg_bed, "x", np.arange(n, dtype=np.int64), rng.normal(size=n), tol=1e-300,
                            lambda_value=1e-3, max_iter=100000, block_rows=block_rows, threads=threads,
                            packed=packed, packed_n_samples=n, maf=np.full(m, 0.3, np.float32),
                            row_flip=np.zeros(m, bool), **kw)


@pytest.mark.parametrize("threads", [0, 2])
def test_ctrl_c(threads):
    # Without a callback, one row per block: the row products' checks (every
    # 64 blocks) see Ctrl+C: KeyboardInterrupt.
    with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        interrupt_call(64, 20000, 1, threads)
    # With a callback at every step and products too short to check, Ctrl+C
    # at a step's progress point is KeyboardInterrupt as well.
    with pytest.raises(KeyboardInterrupt) as e:
        interrupt_call(2000, 1500, 4096, threads, at_done=0)
    assert str(e.value) == "Interrupted by user (Ctrl+C)."


# ---------------------------------------------------------------------------
# Switches and stage lines (each setting in its own process).

STAGE = """
import numpy as np, qorvel as q
rng = np.random.default_rng(0)
packed = rng.integers(0, 256, size=(300, 10), dtype=np.uint8)
out = q.rrblup_pcg_bed("x", np.arange(40, dtype=np.int64), rng.normal(size=40), tol=1e-300, max_iter=7,
                       lambda_value=1e-3, packed=packed, packed_n_samples=40,
                       maf=np.full(300, 0.3, np.float32), row_flip=np.zeros(300, bool))
print(out[4])
"""


@pytest.mark.parametrize("env,on,every", [
    ({"QV_GS_PCG_STAGE_TIMING": " YES ", "QV_GS_PCG_STAGE_LOG_EVERY": "+3"}, True, 3),
    ({"QV_GS_PCG_STAGE_TIMING": "1", "QV_GS_PCG_STAGE_LOG_EVERY": "-5"}, True, 100),
    ({"QV_GS_PCG_STAGE_TIMING": "enabled"}, False, None),
    ({"QV_GS_PCG_STAGE_TIMING": "2"}, False, None),
])
def test_stage_lines(env, on, every):
    p = run_py(STAGE, env=env)
    iters = int(p.stdout.strip())
    lines = p.stderr.splitlines()
    if not on:
        assert "rrBLUP" not in p.stderr
        return
    assert lines[0].startswith("rrBLUP-PCG pre-pass timing decode=")
    steps = [int(l.split("iter=")[1].split("/")[0]) for l in lines[1:-1]]
    want = [s for s in range(iters + 1) if s % every == 0 or s == 7]
    assert steps == want
    assert lines[-1].startswith(f"rrBLUP-PCG stage timing final iter={iters}/7 decode=")
    assert all(l.startswith("rrBLUP-PCG stage timing iter=") for l in lines[1:-1])
    assert lines[-1].endswith("s") and "%) callback=" in lines[-1]


KERNELS = """
import json, numpy as np, qorvel as q
rng = np.random.default_rng(11)
n, m = 1100, 1000
codes = rng.integers(0, 4, size=(m, n), dtype=np.uint8)
q4 = codes.reshape(m, -1, 4)
packed = (q4[..., 0] | (q4[..., 1] << 2) | (q4[..., 2] << 4) | (q4[..., 3] << 6)).astype(np.uint8)
maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
train = np.arange(n, dtype=np.int64)[::-1].copy()
y = rng.normal(size=n)
out = q.rrblup_pcg_bed("x", train, y, np.arange(0, n, 7, dtype=np.int64), lambda_value=300.0, tol=1e-7,
                       max_iter=400, block_rows=1000, threads={threads}, packed=packed, packed_n_samples=n,
                       maf=maf, row_flip=np.zeros(m, bool))
print(json.dumps([out[9].tolist(), out[0][:, 0].tolist(), out[1][:, 0].tolist(), out[3]]))
"""


def test_block_kernels_agree():
    # One block of 1000 rows x 1100 samples (>= 2^20 values): with a pool of
    # four and the row-major switch on "parallel", Auto and Z'u take the
    # module's own loops; Rows, Cols and Blas are fixed per process; the native
    # back end runs the BLAS calls as plain loops.
    runs = {}
    for name, env, threads in [
        ("auto", {}, 0),
        ("rows", {"QV_GS_PCG_XTMUL_KERNEL": " ROW_REDUCE ", "QV_ROWMAJOR_F32_KERNEL": "parallel"}, 4),
        ("cols", {"QV_GS_PCG_XTMUL_KERNEL": "cols"}, 4),
        ("blas", {"QV_GS_PCG_XTMUL_KERNEL": "blas", "QV_ROWMAJOR_F32_KERNEL": "parallel"}, 1),
        ("own", {"QV_ROWMAJOR_F32_KERNEL": "workpool"}, 4),
        ("native", {"QV_NATIVE_BLAS_BACKEND": "native", "QV_GS_PCG_XTMUL_KERNEL": "fast"}, 4),
    ]:
        runs[name] = json.loads(run_py(KERNELS.format(threads=threads), env=env).stdout)
    ref = runs.pop("auto")
    assert ref[3]
    for name, got in runs.items():
        for a, b in zip(got[:3], ref[:3]):
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5 * np.max(np.abs(b)), err_msg=name)


@pytest.mark.parametrize("scale,held", [(1e-34, True), (1e-30, True), (1e30, True), (1e36, True), (1e38, True),
                                        (1e-60, False), (1e100, False), (1e300, False), (5e-324, False)])
def test_phenotype_at_the_ends_of_the_range(data, scale, held):
    """y -> a y: the direct ridge of y at unit size, predictions and effects
    times a (not effects 0 and predictions at the mean from a right-hand side
    that underflows single precision, nor a solver error where it
    overflows), while the float32 effects can hold the answer; beyond, a
    ValueError naming y_train."""
    d = data
    train = np.arange(40, dtype=np.int64)
    test = np.array([45, 41, 0, 49], dtype=np.int64)
    y0 = np.random.default_rng(8).normal(3.0, 1.0, size=40)
    y = y0 * scale
    kw = dict(test_sample_indices=test, lambda_value=25.0, tol=1e-6, max_iter=1000, compute_trainvar=True)
    z = standardized(d["packed"], d["n"], d["flip"], d["maf"])
    beta, tr_pred, all_pred = direct(z, train, y0, 25.0)
    if not held:
        with pytest.raises(ValueError, match=r"^y_train: at its scale \(about 1e-?\d+\) the marker effects lie "
                                             r"outside the float32 range; rescale y_train$"):
            q.rrblup_pcg_bed("x", train, y, **kw, **payload(d))
        return
    train_pred, test_pred, tv, conv, _, rel, _, _, _, b = q.rrblup_pcg_bed("x", train, y, **kw, **payload(d))
    assert conv and rel <= 1e-6
    assert rel_err(b.astype(float) / scale, beta) < 1e-3
    assert rel_err(train_pred[:, 0] / scale, tr_pred) < 1e-3
    assert rel_err(test_pred[:, 0] / scale, all_pred[test]) < 1e-3
    g, e = tr_pred - y0.mean(), y0 - tr_pred
    assert tv == pytest.approx(np.var(g, ddof=1) / (np.var(g, ddof=1) + np.var(e, ddof=1)), rel=1e-4)
