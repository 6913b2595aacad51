"""FarmCPU: REM lead selection and its likelihood, SUPER pruning, the whole run
to TSV files and the result-table writer, checked against NumPy/SciPy
references and a Python loop over the single steps."""
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest
import scipy.stats as st

import qorvel
from conftest import run_py
from fixtures import decode_dosages, pack_codes, random_codes
from conftest import run_py
from test_glm import fmt_exp

NAN = float("nan")
HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"
PLINK2 = shutil.which("plink2")


# ---------------------------------------------------------------------------
# Fixtures and independent references.

def packed_set(rng, n, m, p_missing=0.02):
    """(packed, flip, maf, dosages) with the dosages the scans see: flipped
    rows read 2 - g, missing calls 2 * maf."""
    packed = pack_codes(random_codes(rng, m, n, p_missing=p_missing))
    flip = qorvel.bed_packed_row_flip_mask(packed, n)
    raw = decode_dosages(packed, n)
    af = np.nanmean(raw, axis=1) / 2
    maf = np.where(flip, 1 - af, af).astype(np.float32)
    g = decode_dosages(packed, n, row_flip=flip, missing=2 * maf.astype(float))
    return packed, flip, maf, g


def total_key(p):
    k = struct.unpack("<q", struct.pack("<d", p))[0]
    return k ^ 0x7FFFFFFFFFFFFFFF if k < 0 else k


def leads_reference(sz, n_lead, pvalue, pos):
    idx = sorted(range(len(pvalue)), key=lambda i: (pos[i] // sz, total_key(pvalue[i])))
    firsts = [i for k, i in enumerate(idx) if k == 0 or pos[i] // sz != pos[idx[k - 1]] // sz]
    firsts = sorted(firsts, key=lambda i: total_key(pvalue[i]))
    return sorted(firsts[:n_lead])


def grid():
    xs, x = [], -5.0
    while x <= 5.0 + 1e-12:
        xs.append(x)
        x += 0.1
    return xs


def ml_score_reference(y, x, g, exps):
    """-2 x the best profiled ML over exp(exps) with V proportional to GG' + dI."""
    n = len(y)
    k = g @ g.T
    best = -np.inf
    for e in exps:
        h = k + np.exp(e) * np.eye(n)
        hi = np.linalg.inv(h)
        beta = np.linalg.solve(x.T @ hi @ x, x.T @ hi @ y)
        r = y - x @ beta
        t = r @ hi @ r
        ll = -0.5 * (n * np.log(2 * np.pi) + np.linalg.slogdet(h)[1] + n + n * np.log(t / n))
        best = max(best, ll)
    return -2 * best


def read_table(path):
    with open(path) as f:
        text = f.read()
    assert text.startswith(HEADER)
    rows = [line.split("\t") for line in text[len(HEADER):].splitlines()]
    return rows


def lm_reference(y, c, g):
    """beta, se, marker p and covariate p-values of y on [C g] (NaN marker
    values when g lies in the span of C, covariates then from [C] alone)."""
    n, q = c.shape
    resid = g - c @ np.linalg.lstsq(c, g, rcond=None)[0]
    if resid @ resid < 1e-8:
        d, df = c, n - q
    else:
        d, df = np.column_stack([c, g]), n - q - 1
    coef = np.linalg.lstsq(d, y, rcond=None)[0]
    r = y - d @ coef
    cov = np.linalg.inv(d.T @ d) * (r @ r / df)
    se = np.sqrt(np.diag(cov))
    p = 2 * st.t.sf(np.abs(coef / se), df)
    if d.shape[1] == q:
        return NAN, NAN, NAN, p
    return coef[-1], se[-1], p[-1], p[:q]


def planted(rng, n, m, causal, effect, x_cov=None, noise=1.0):
    packed, flip, maf, g = packed_set(rng, n, m)
    y = g[causal].T @ np.full(len(causal), effect) + rng.normal(scale=noise, size=n)
    if x_cov is not None:
        y = y + x_cov @ np.arange(1, x_cov.shape[1] + 1)
    return packed, flip, maf, g, y


def meta(m, per_chrom=None):
    per_chrom = per_chrom or m
    chrom = [str(1 + i // per_chrom) for i in range(m)]
    pos = [(i % per_chrom) * 1000 + 1 for i in range(m)]
    return chrom, pos, ["A"] * m, ["G"] * m


# ---------------------------------------------------------------------------
# REM.

def test_leads_follow_a_sorted_reference_with_nan_and_negative_bins(rng):
    m = 400
    pvalue = rng.uniform(size=m)
    pvalue[rng.choice(m, 40, replace=False)] = NAN
    pvalue[rng.choice(m, 40, replace=False)] = -NAN
    pvalue[rng.choice(m, 30, replace=False)] = 0.5  # ties within bins
    pvalue[rng.choice(m, 20, replace=False)] = -0.0
    pos = rng.integers(-5000, 5000, size=m).astype(np.int64)
    g = rng.integers(0, 3, size=(m, 30)).astype(np.float32)
    y, x = rng.normal(size=30), np.ones((30, 1))
    for sz, n_lead in [(10, 7), (100, 1000), (1000, 3), (1, 50), (7, 0)]:
        _, leads = qorvel.farmcpu_rem_dense(sz, n_lead, pvalue, pos, g, y, x)
        assert leads == leads_reference(sz, n_lead, list(pvalue), list(pos)), (sz, n_lead)
    # Position -1 is in bin -1, apart from position 0.
    _, leads = qorvel.farmcpu_rem_dense(10, 5, np.array([0.5, 0.4]), np.array([-1, 0]),
                                        g[:2], y, x)
    assert leads == [0, 1]


def test_rem_score_is_the_profiled_ml_grid_maximum(rng):
    n, m = 60, 50
    packed, flip, maf, g = packed_set(rng, n, m)
    y = rng.normal(size=n) + g[3]
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    pvalue, pos = rng.uniform(size=m), np.arange(m, dtype=np.int64) * 100
    score, leads = qorvel.farmcpu_rem_packed(1000, 4, pvalue, pos, packed, n, flip, maf, y, x)
    assert leads == leads_reference(1000, 4, list(pvalue), list(pos))
    ref = ml_score_reference(y, x, g[leads].T, grid())
    assert score == pytest.approx(ref, rel=1e-9)
    dense, _ = qorvel.farmcpu_rem_dense(1000, 4, pvalue, pos, g.astype(np.float32), y,
                                        np.asfortranarray(x))
    assert dense == pytest.approx(ref, rel=1e-6)  # float32 genotypes: missing calls round
    # A sample subset and a shorter grid.
    sub = np.arange(0, n, 2, dtype=np.int64)
    score, leads = qorvel.farmcpu_rem_packed(1000, 3, pvalue, pos, packed, n, flip, maf, y[sub],
                                             x[sub], sample_indices=sub, delta_exp_start=-1.0,
                                             delta_exp_end=1.0, delta_step=0.5)
    ref = ml_score_reference(y[sub], x[sub], g[leads][:, sub].T, [-1.0, -0.5, 0.0, 0.5, 1.0])
    assert score == pytest.approx(ref, rel=1e-9)


def test_rem_score_without_kinship_and_with_a_constant_lead(rng):
    n = 40
    y, x = rng.normal(size=n), np.column_stack([np.ones(n), rng.normal(size=n)])
    g = rng.integers(0, 3, size=(3, n)).astype(np.float32)
    pv, pos = np.array([0.1, 0.2, 0.3]), np.array([0, 10, 20], dtype=np.int64)
    # No leads: the plain linear model's ML, the same at every grid point.
    score, leads = qorvel.farmcpu_rem_dense(5, 0, pv, pos, g, y, x)
    r = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
    assert leads == []
    assert score == pytest.approx(n * np.log(2 * np.pi) + n + n * np.log(r @ r / n), rel=1e-10)
    # A constant lead collapses the grid to the single exponent 100.
    g[0] = 1.0
    score, leads = qorvel.farmcpu_rem_dense(5, 2, pv, pos, g, y, x)
    assert leads == [0, 1]
    assert score == pytest.approx(ml_score_reference(y, x, g[leads].T.astype(float), [100.0]),
                                  rel=1e-9)


@pytest.mark.parametrize("kwargs, message", [
    (dict(delta_step=0.0), "delta_step must be positive and finite"),
    (dict(delta_step=-1.0), "delta_step must be positive and finite"),
    (dict(delta_exp_start=1.0, delta_exp_end=0.0), "failed to evaluate valid LL in farmcpu ll scorer"),
    (dict(delta_exp_start=NAN), "failed to evaluate valid LL in farmcpu ll scorer"),
])
def test_rem_grid_errors(rng, kwargs, message):
    g = rng.integers(0, 3, size=(3, 20)).astype(np.float32)
    with pytest.raises(RuntimeError, match=message):
        qorvel.farmcpu_rem_dense(5, 2, np.array([0.1, 0.2, 0.3]), np.array([0, 10, 20]), g,
                                 rng.normal(size=20), np.ones((20, 1)), **kwargs)


def test_grids_that_would_not_end_are_refused(tmp_path):
    # Run apart with a time limit: before the checks these calls never ended.
    code = """
    import os, numpy as np, qorvel
    os.chdir(TMP)
    from fixtures import pack_codes
    n, m = 12, 6
    rng = np.random.default_rng(3)
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    packed = pack_codes(g.astype(np.uint8))
    flip, maf = np.zeros(m, bool), np.full(m, 0.3, np.float32)
    y, x, pv, pos = rng.normal(size=n), np.ones((n, 1)), rng.random(m), np.arange(m) * 10
    meta = ["1"] * m, list(range(m)), ["A"] * m, ["C"] * m
    cases = [
        (qorvel.farmcpu_rem_dense, (5, 2, pv, pos, g, y, x), dict(delta_exp_end=float("inf"))),
        (qorvel.farmcpu_rem_dense, (5, 2, pv, pos, g, y, x), dict(delta_exp_end=1e308)),
        (qorvel.farmcpu_rem_dense, (5, 2, pv, pos, g, y, x), dict(delta_exp_start=-float("inf"))),
        (qorvel.farmcpu_rem_packed, (5, 2, pv, pos, packed, n, flip, maf, y, x),
         dict(delta_step=1e-16)),
        (qorvel.farmcpu_rem_packed, (5, 2, pv, pos, packed, n, flip, maf, y, x),
         dict(delta_exp_start=-1e308)),
        (qorvel.farmcpu_packed_to_tsv, (y, x[:, :0], *meta, packed, n, flip, maf, "o.tsv"),
         dict(threshold=1.0, qtn_bound=2**64 - 1, nbin=2**64 - 1)),
        (qorvel.gwas_packed_unified_to_tsv,
         ([dict(model="farmcpu", out_tsv="g.tsv", y=y, x_cov=x[:, :0], threshold=1.0,
                qtn_bound=2**64 - 1, nbin=2**64 - 1)], packed, n, flip, maf, *meta), {}),
    ]
    for f, args, kw in cases:
        try:
            f(*args, **kw)
            print("returned")
        except Exception as e:
            print(type(e).__name__, e)
    """.replace("TMP", repr(str(tmp_path)))
    lines = run_py(code, env={"PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60).stdout.splitlines()
    assert os.listdir(tmp_path) == []
    expected = [
        "ValueError delta_exp_end must be finite, got inf",
        "ValueError delta_exp_start -5 to delta_exp_end 1e+308 by delta_step 0.1 gives too many grid points",
        "ValueError delta_exp_start must be finite, got -inf",
        "ValueError delta_exp_start -5 to delta_exp_end 5 by delta_step 1e-16 gives too many grid points",
        "ValueError delta_exp_start -1e+308 to delta_exp_end 5 by delta_step 0.1 gives too many grid points",
        f"ValueError qtn_bound {2**64 - 1} and nbin {2**64 - 1} give too many REM tasks",
        f"ValueError jobs[0]: qtn_bound {2**64 - 1} and nbin {2**64 - 1} give too many REM tasks",
    ]
    assert len(lines) == len(expected)
    for line, want in zip(lines, expected):
        assert line.startswith(want), line


def test_rem_argument_checks(rng):
    packed, flip, maf, _ = packed_set(rng, 8, 3)
    pv, pos, y, x = np.full(3, 0.1), np.arange(3), np.zeros(8), np.ones((8, 1))
    cases = [
        ((0, 1, pv, pos, packed, 8, flip, maf, y, x), RuntimeError, "sz must be > 0"),
        ((5, 1, pv, pos[:2], packed, 8, flip, maf, y, x), RuntimeError,
         "pvalue and pos length mismatch in farmcpu_rem_packed"),
        ((5, 1, pv, pos, packed, 9, flip, maf, y, x), RuntimeError,
         r"packed second dimension mismatch: got 2, expected 3"),
        ((5, 1, pv[:2], pos[:2], packed, 8, flip, maf, y, x), RuntimeError,
         r"packed row count mismatch: packed m=3, pvalue len=2"),
        ((5, 1, pv, pos, packed, 8, flip[:2], maf, y, x), RuntimeError,
         "row_flip/row_maf length mismatch with packed rows"),
        ((5, 1, pv[::-1][::-1].repeat(2)[::2], pos, packed, 8, flip, maf, y, x), TypeError,
         "The given array is not contiguous"),
        ((5, 1, pv, pos, packed, 8, flip, maf, y, x[:7]), RuntimeError, "X.n_rows must equal len"),
        ((5, 1, pv, pos, packed, 8, flip, maf, y[:7], x[:7]), RuntimeError,
         r"len\(y\)=7 must equal n_samples=8 when sample_indices is not provided"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            qorvel.farmcpu_rem_packed(*args)
    with pytest.raises(RuntimeError, match=r"sample_indices\[0\] out of range: 8 >= 8"):
        qorvel.farmcpu_rem_packed(5, 1, pv, pos, packed, 8, flip, maf, y[:1], x[:1],
                                  sample_indices=np.array([8]))
    with pytest.raises(RuntimeError, match=r"g row count mismatch: g m=3, pvalue len=2"):
        qorvel.farmcpu_rem_dense(5, 1, pv[:2], pos[:2], np.zeros((3, 8), np.float32), y, x)
    with pytest.raises(RuntimeError, match=r"y length mismatch: got 7, expected n=8"):
        qorvel.farmcpu_rem_dense(5, 1, pv, pos, np.zeros((3, 8), np.float32), y[:7], x)


# ---------------------------------------------------------------------------
# SUPER.

def correlated_block(rng, n=50, k=3):
    base = rng.normal(size=n)
    return np.array([base + 0.05 * rng.normal(size=n) for _ in range(k)], dtype=np.float32)


@pytest.mark.parametrize("pvalue, keep", [
    ([0.01, 0.02, 0.03], [True, False, True]),
    ([0.03, 0.02, 0.01], [False, False, True]),
    ([0.02, 0.02, 0.02], [False, False, True]),
    ([NAN, 0.01, 0.5], [True, False, True]),   # NaN on either side drops the later one
    ([0.01, NAN, 0.5], [True, False, True]),
])
def test_super_examples(rng, pvalue, keep):
    g = correlated_block(rng)
    got = qorvel.farmcpu_super_dense(np.arange(3), np.array(pvalue), g)
    assert got.dtype == np.bool_ and got.tolist() == keep


def test_super_edges(rng):
    # A correlation of exactly thr prunes (both signs); below it does not.
    a = np.array([1, 2, 3, 4, 5, 6], dtype=np.float32)
    b = np.array([1, 3, 2, 5, 4, 6], dtype=np.float32)
    # Pearson r summed in sample order, as the pruning rule forms it.
    ca = [float(v) - sum(float(w) for w in a) / 6 for v in a]
    cb = [float(v) - sum(float(w) for w in b) / 6 for v in b]
    sda = (sum(v * v for v in ca) / 5) ** 0.5
    sdb = (sum(v * v for v in cb) / 5) ** 0.5
    r = sum(x * y for x, y in zip(ca, cb)) / (sda * 5 * sdb)
    g = np.array([a, b, -b])
    pv = np.array([0.5, 0.1])
    assert qorvel.farmcpu_super_dense(np.array([0, 1]), pv, g, thr=r).tolist() == [False, True]
    assert qorvel.farmcpu_super_dense(np.array([0, 2]), pv, g, thr=r).tolist() == [False, True]
    assert qorvel.farmcpu_super_dense(np.array([0, 1]), pv, g, thr=np.nextafter(r, 1)).all()
    assert qorvel.farmcpu_super_dense(np.array([0, 1]), pv, g, thr=NAN).all()
    # The same row twice: the earlier entry goes; constant rows and n = 1 stay.
    assert qorvel.farmcpu_super_dense(np.array([1, 1]), np.array([0.2, 0.2]), g).tolist() == [False, True]
    flat = np.ones((2, 6), np.float32)
    assert qorvel.farmcpu_super_dense(np.array([0, 1]), np.array([0.1, 0.2]), flat).all()
    assert qorvel.farmcpu_super_dense(np.array([0, 1]), pv, g[:, :1]).all()
    assert qorvel.farmcpu_super_dense(np.zeros(0, np.int64), np.zeros(0), g).shape == (0,)
    with pytest.raises(RuntimeError, match=r"row_indices\[1\] out of range: 3 >= 3"):
        qorvel.farmcpu_super_dense(np.array([0, 3]), pv, g)
    with pytest.raises(RuntimeError, match="row_indices and pvalue length mismatch in farmcpu_super_dense"):
        qorvel.farmcpu_super_dense(np.array([0]), pv, g)


def test_super_packed_agrees_with_a_numpy_pruning(rng):
    n, m = 80, 40
    packed, flip, maf, g = packed_set(rng, n, m)
    # Copies of rows make correlated candidates.
    packed[20:30] = packed[0:10]
    flip[20:30], maf[20:30] = flip[0:10], maf[0:10]
    g[20:30] = g[0:10]
    rows = rng.permutation(m)[:30].astype(np.int64)
    pv = rng.uniform(size=30)
    sub = np.sort(rng.choice(n, 60, replace=False)).astype(np.int64)
    got = qorvel.farmcpu_super_packed(rows, pv, np.asfortranarray(packed), n, flip, maf,
                                      sample_indices=sub, thr=0.5)
    corr = np.corrcoef(g[rows][:, sub])
    keep = np.ones(30, bool)
    for k in range(29):
        if not keep[k]:
            continue
        for j in range(k + 1, 30):
            if keep[j] and abs(corr[k, j]) >= 0.5:
                if pv[k] >= pv[j]:
                    keep[k] = False
                else:
                    keep[j] = False
                    break
    assert got.tolist() == keep.tolist()
    with pytest.raises(RuntimeError, match="invalid bytes_per_snp=0 in packed decode"):
        qorvel.farmcpu_super_packed(np.array([0]), np.array([0.1]), np.zeros((1, 0), np.uint8), 0,
                                    np.zeros(1, bool), np.zeros(1, np.float32))


# ---------------------------------------------------------------------------
# The whole run.

def run_farmcpu(tmp_path, y, x_cov, packed, n, flip, maf, m, name="out", **kw):
    out = str(tmp_path / f"{name}.tsv")
    pseudo = str(tmp_path / f"{name}.qtn.tsv")
    chrom, pos, a0, a1 = kw.pop("meta", meta(m))
    counts = qorvel.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, a0, a1, packed, n, flip, maf,
                                          out, pseudo_tsv=pseudo, **kw)
    return counts, out, pseudo


def qtn_rows(pseudo, chrom, pos):
    """Selected-row indices of the lines of a pseudo-QTN table."""
    where = {(c, str(p)): i for i, (c, p) in enumerate(zip(chrom, pos))}
    return [where[(r[0], r[1])] for r in read_table(pseudo)] if os.path.exists(pseudo) else []


@pytest.mark.parametrize("form", ["y", "1e6+3e-5y"])
def test_final_table_matches_lstsq_with_the_final_qtns(tmp_path, rng, form):
    """The final table against statsmodels' fits with the final QTNs. A
    phenotype far from zero (1e6 + 3e-5 y, sd/mean 3e-11, y held to about
    1e-6 of its spread) is tested as y: the same QTNs and p-values (its
    effects print as 0.0000 at that size)."""
    n, m = 120, 90
    x_cov = rng.normal(size=(n, 2))
    packed, flip, maf, g, y = planted(rng, n, m, [5, 40, 70], 1.2, x_cov=x_cov)
    packed[11] = 0  # a constant marker
    g[11] = 0.0
    chrom, pos, a0, a1 = meta(m, per_chrom=30)
    y_run = y if form == "y" else 1e6 + 3e-5 * y
    (written, k, k2), out, pseudo = run_farmcpu(tmp_path, y_run, x_cov, packed, n, flip, maf, m,
                                                meta=(chrom, pos, a0, a1), szbin=[5000.0])
    assert written == m and k == k2 and k >= 1
    qtns = qtn_rows(pseudo, chrom, pos)
    assert len(qtns) == k and qtns == sorted(qtns)
    c = np.column_stack([np.ones(n), x_cov, g[qtns].T])
    refs = [lm_reference(y, c, g[i]) for i in range(m)]
    qtn_min = [min([1.0] + [r[3][3 + j] for r in refs]) for j in range(k)]
    rows = read_table(out)
    df, q = n - c.shape[1] - 1, c.shape[1]
    for i, row in enumerate(rows):
        beta, se, p, _ = refs[i]
        assert row[:4] == [chrom[i], str(pos[i]), "A", "G"]
        assert row[4] == f"{maf[i]:.4f}"
        if np.isnan(beta):
            assert row[5:7] == ["NaN", "NaN"]
        elif form == "y":
            assert float(row[5]) == pytest.approx(beta, abs=6e-5)
            assert float(row[6]) == pytest.approx(se, abs=6e-5)
        want_p = qtn_min[qtns.index(i)] if i in qtns else (1.0 if np.isnan(p) else p)
        assert float(row[7]) == pytest.approx(want_p, rel=1e-3), i
        if np.isnan(beta):
            assert row[8] == "NaN"
        else:
            t2 = (float(beta) / float(se)) ** 2
            assert float(row[8]) == pytest.approx(st.chi2.sf(n * np.log1p(t2 / df), 1), rel=2e-3)
    assert q == 3 + k
    # The pseudo-QTN table repeats the QTNs' own lines.
    with open(pseudo) as f:
        assert f.read() == HEADER + "".join("\t".join(rows[i]) + "\n" for i in qtns)


def test_planted_markers_top_the_table_on_a_plink2_set(tmp_path):
    if PLINK2 is None:
        pytest.skip("plink2 not installed")
    prefix = str(tmp_path / "dummy")
    subprocess.run([PLINK2, "--dummy", "400", "3000", "0.02", "acgt", "--seed", "3", "--make-bed",
                    "--out", prefix, "--threads", "2"], check=True, capture_output=True)
    packed, _, maf, _, n = qorvel.load_bed_2bit_packed(prefix)
    m = packed.shape[0]
    flip = qorvel.bed_packed_row_flip_mask(packed, n)
    rng = np.random.default_rng(5)
    g = decode_dosages(packed, n, row_flip=flip, missing=2 * maf.astype(float))
    # plink2's dummy markers come in linked runs: plant the effects on markers
    # without a linked partner so that each can be told from the others.
    z = g - g.mean(axis=1, keepdims=True)
    with np.errstate(invalid="ignore"):  # monomorphic markers
        z = (z / np.sqrt((z * z).sum(axis=1, keepdims=True))).astype(np.float32)
    r = np.abs(z @ z.T)
    np.fill_diagonal(r, 0)
    alone = np.flatnonzero(np.nan_to_num(r).max(axis=1) < 0.3)
    causal = np.sort(rng.choice(alone, 10, replace=False))
    y = (g[causal] - g[causal].mean(axis=1, keepdims=True)).T @ np.full(10, 1.5)
    y = y + rng.normal(size=n)
    bim = [line.split() for line in open(prefix + ".bim")]
    chrom, pos = [b[0] for b in bim], [int(b[3]) for b in bim]
    # plink2 --dummy puts every variant on one chromosome at its index.
    (_, k, _), out, pseudo = run_farmcpu(tmp_path, y, np.zeros((n, 0)), packed, n, flip, maf, m,
                                         meta=(chrom, pos, ["A"] * m, ["C"] * m), szbin=[50.0],
                                         qtn_bound=8)
    p = np.array([float(r[7]) for r in read_table(out)])
    assert set(np.argsort(p, kind="stable")[:10]) == set(causal)
    qtns = qtn_rows(pseudo, chrom, pos)
    assert 1 <= k == len(qtns) and set(qtns) <= set(causal)


def python_farmcpu(y, x_cov, packed, n, flip, maf, gpos, threshold, iters, bins, counts):
    """The iteration loop over glmf32_packed, farmcpu_rem_packed and
    farmcpu_super_packed; returns the QTN list after every iteration."""
    m = packed.shape[0]
    cut = threshold / m
    g = decode_dosages(packed, n, row_flip=flip, missing=2 * maf.astype(float))
    base = np.column_stack([np.ones(n), x_cov])
    qtns, history = [], []
    for t in range(1, iters + 1):
        c = np.column_stack([base, g[qtns].T]) if qtns else base
        q = c.shape[1]
        ixx = np.linalg.pinv(c.T @ c, rcond=1e-12)
        r = qorvel.glmf32_packed(y, c, ixx, packed, n, flip, maf)
        r[:, 2:][~np.isfinite(r[:, 2:])] = 1.0
        p = r[:, q + 2].copy()
        for k, i in enumerate(qtns):
            p[i] = min(1.0, r[:, base.shape[1] + 2 + k].min())
        if not (p <= cut).any():
            break
        results = [qorvel.farmcpu_rem_packed(sz, nl, p, gpos, packed, n, flip, maf, y, c)
                   for sz in bins for nl in counts]
        best = min(range(len(results)), key=lambda j: (total_key(results[j][0]), j))
        cand = sorted(set(qtns) | set(results[best][1]))
        if t >= 2:
            cand = [i for i in cand if p[i] < cut or i in qtns]
        if cand:
            keep = qorvel.farmcpu_super_packed(np.array(cand, np.int64), p[cand], packed, n, flip, maf)
            cand = [i for i, kp in zip(cand, keep) if kp]
        history.append(cand)
        if cand == qtns:
            break
        qtns = cand
    return history


def test_run_picks_the_qtns_of_a_python_loop_iteration_by_iteration(tmp_path, rng):
    n, m = 150, 300
    x_cov = rng.normal(size=(n, 1))
    packed, flip, maf, _, y = planted(rng, n, m, [10, 60, 61, 150, 220, 290], 0.9, x_cov=x_cov)
    chrom, pos, a0, a1 = meta(m, per_chrom=100)
    gpos = np.array([int(c) - 1 for c in chrom]) * 10**12 + np.array(pos)
    history = python_farmcpu(y, x_cov, packed, n, flip, maf, gpos, 0.05, 10, [20000, 60000],
                             [1, 2, 3, 4, 5, 6])
    assert len(history) >= 2
    for t in range(1, len(history) + 1):
        (_, k, _), _, pseudo = run_farmcpu(tmp_path, y, x_cov, packed, n, flip, maf, m,
                                           name=f"it{t}", meta=(chrom, pos, a0, a1), max_iter=t,
                                           szbin=[20000.0, 60000.0], nbin=5, qtn_bound=6)
        assert qtn_rows(pseudo, chrom, pos) == history[t - 1], t


def test_run_without_significant_markers(tmp_path, rng):
    n, m = 50, 40
    packed, flip, maf, g = packed_set(rng, n, m)
    y = rng.normal(size=n)
    pseudo = tmp_path / "out.qtn.tsv"
    pseudo.write_text("keep me")
    calls = []
    counts, out, _ = run_farmcpu(tmp_path, y, np.zeros((n, 0)), packed, n, flip, maf, m,
                                 threshold=1e-30, max_iter=0, progress_callback=lambda d, t: calls.append((d, t)))
    assert counts == (m, 0, 0) and calls == [(1, 1)]
    assert pseudo.read_text() == "keep me"
    rows = read_table(out)
    c = np.ones((n, 1))
    for i in (0, 17, 39):
        beta, se, p, _ = lm_reference(y, c, g[i])
        assert float(rows[i][5]) == pytest.approx(beta, abs=6e-5)
        assert float(rows[i][7]) == pytest.approx(p, rel=1e-3)


def test_run_with_row_and_sample_selections(tmp_path, rng):
    n, m = 90, 60
    packed, flip, maf, g = packed_set(rng, n, m)
    sub = np.arange(5, 85, dtype=np.int64)
    rows = np.arange(m - 1, -1, -2, dtype=np.int64)
    y = g[rows[3]][sub] * 2.0 + rng.normal(size=len(sub))
    mm = len(rows)
    counts, out, pseudo = run_farmcpu(tmp_path, y, np.zeros((len(sub), 0)), packed, n,
                                      flip[rows].copy(), maf[rows].copy(), mm,
                                      sample_indices=sub, row_indices=rows, threads=2)
    assert counts[0] == mm
    chrom, pos, _, _ = meta(mm)
    assert 3 in qtn_rows(pseudo, chrom, pos)
    c = np.column_stack([np.ones(len(sub)), g[rows[qtn_rows(pseudo, chrom, pos)]][:, sub].T])
    table = read_table(out)
    for i in (0, 10, 29):
        if i in qtn_rows(pseudo, chrom, pos):
            continue
        beta, se, p, _ = lm_reference(y, c, g[rows[i]][sub])
        assert float(table[i][5]) == pytest.approx(beta, abs=6e-5)


def test_run_argument_checks(tmp_path, rng):
    n, m = 10, 4
    packed, flip, maf, _ = packed_set(rng, n, m)
    y, xc = rng.normal(size=n), np.zeros((n, 0))
    chrom, pos, a0, a1 = meta(m)
    out = str(tmp_path / "o.tsv")

    def call(**kw):
        args = dict(y=y, x_cov=xc, chrom=chrom, pos=pos, allele0=a0, allele1=a1, packed=packed,
                    n_samples=n, row_flip=flip, row_maf=maf, out_tsv=out)
        args.update(kw)
        return qorvel.farmcpu_packed_to_tsv(**args)

    cases = [
        (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
        (dict(threshold=0.0), RuntimeError, "threshold must be finite and > 0"),
        (dict(threshold=NAN), RuntimeError, "threshold must be finite and > 0"),
        (dict(y=np.zeros(20)[::2]), TypeError, "The given array is not contiguous"),
        (dict(y=np.zeros(0)), RuntimeError, "empty phenotype vector"),
        (dict(x_cov=np.zeros((9, 1))), RuntimeError, r"x_cov rows mismatch: got 9, expected n=10"),
        (dict(sample_indices=np.array([-1])), RuntimeError, r"sample_indices\[0\] must be >= 0, got -1"),
        (dict(y=y[:9], x_cov=xc[:9]), RuntimeError, r"len\(y\)=9 must equal n_samples=10 when sample_indices is not provided"),
        (dict(y=y[:9], x_cov=xc[:9], sample_indices=np.arange(10)), RuntimeError,
         r"sample_indices length mismatch: got 10, expected len\(y\)=9"),
        # A huge n_samples without sample_indices is refused before any buffer is sized by it.
        (dict(n_samples=2**40), RuntimeError, r"len\(y\)=10 must equal n_samples=1099511627776 when sample_indices is not provided"),
        (dict(n_samples=13, sample_indices=np.arange(10)), RuntimeError,
         "packed second dimension mismatch: got 3, expected 4"),
        (dict(row_indices=np.array([4])), RuntimeError, r"row_indices\[0\] out of range: 4 >= 4"),
        (dict(row_indices=np.zeros(0, np.int64), chrom=[], pos=[], allele0=[], allele1=[]),
         RuntimeError, "empty packed marker matrix"),
        (dict(pos=pos[:3]), RuntimeError,
         r"metadata length mismatch: m=4, chrom=4, pos=3, allele0=4, allele1=4"),
        (dict(row_maf=maf[:3]), RuntimeError,
         r"row metadata length mismatch: row_flip=4, row_maf=3, m=4"),
        (dict(chrom="1234"), TypeError, "argument 'chrom'"),
        (dict(szbin=None), TypeError, "argument 'szbin'"),
        (dict(max_iter=-1), OverflowError, None),
        (dict(out_tsv="a\0b"), ValueError, "embedded null byte"),
        (dict(pseudo_tsv=out), RuntimeError, "pseudo_tsv must not name the same file as out_tsv"),
        (dict(out_tsv=str(tmp_path / "no" / "o.tsv")), RuntimeError, "create .*no/o.tsv"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            call(**kw)
    assert not os.path.exists(out)
    # Same file through another spelling or a hard link.
    with pytest.raises(RuntimeError, match="pseudo_tsv must not name the same file"):
        call(pseudo_tsv=str(tmp_path / "." / "o.tsv"))
    open(out, "w").close()
    os.link(out, tmp_path / "link.tsv")
    with pytest.raises(RuntimeError, match="pseudo_tsv must not name the same file"):
        call(pseudo_tsv=str(tmp_path / "link.tsv"))
    assert os.path.getsize(out) == 0


def test_run_progress_and_callback_errors(tmp_path, rng):
    n, m = 80, 50
    packed, flip, maf, _, y = planted(rng, n, m, [3, 30], 1.5)
    calls = []
    run_farmcpu(tmp_path, y, np.zeros((n, 0)), packed, n, flip, maf, m, max_iter=4,
                progress_callback=lambda d, t: calls.append((d, t)))
    assert calls and [d for d, _ in calls] == list(range(1, len(calls) + 1))
    assert all(t == 4 for _, t in calls)

    class Stop(Exception):
        pass

    def boom(d, t):
        raise Stop("from callback")

    with pytest.raises(Stop, match="from callback"):
        run_farmcpu(tmp_path, y, np.zeros((n, 0)), packed, n, flip, maf, m, name="b",
                    progress_callback=boom)
    assert not os.path.exists(tmp_path / "b.tsv")
    # A pseudo-QTN table that cannot be created fails the run with its cause.
    with pytest.raises(RuntimeError, match="create .*nodir/q.tsv"):
        qorvel.farmcpu_packed_to_tsv(y, np.zeros((n, 0)), *meta(m), packed, n, flip, maf,
                                     str(tmp_path / "c.tsv"), pseudo_tsv=str(tmp_path / "nodir" / "q.tsv"))
    assert "szbin=..." in qorvel.farmcpu_packed_to_tsv.__text_signature__


def test_too_few_samples_for_the_design(tmp_path, rng):
    n, m = 4, 6
    packed, flip, maf, _ = packed_set(rng, n, m)
    with pytest.raises(RuntimeError, match=r"^n too small for LM core: require n > q\+1, got n=4, q=3$"):
        run_farmcpu(tmp_path, rng.normal(size=n), rng.normal(size=(n, 2)), packed, n, flip, maf, m)


# ---------------------------------------------------------------------------
# Result-table writer.

def test_write_assoc_tsv_plrt_and_number_forms(tmp_path):
    # (beta, se, pwald, expected plrt text) with n_obs 100 and df 97.
    cases = [
        (0.5, 0.1, 0.01, fmt_exp(st.chi2.sf(100 * np.log(25 / 97 + 1), 1))),
        (0.0, 1.0, 1.0, "1.0000e0"),            # stat 0
        (1.0, 0.0, 0.5, "NaN"),                 # se 0
        (1.0, -1.0, 0.5, "NaN"),
        (NAN, 1.0, NAN, "NaN"),
        (np.inf, 1.0, np.inf, "NaN"),
        (1.0, np.inf, 0.5, "NaN"),
        (1e300, 1e-300, 0.5, "1.0000e0"),       # infinite t^2
        (-2.5, 0.05, 2.2250738585072014e-308,
         fmt_exp(st.chi2.sf(100 * np.log(2500 / 97 + 1), 1))),
        (-0.0, 1.0, -0.0, "1.0000e0"),
    ]
    m = len(cases)
    beta, se, pw = (np.array([c[i] for c in cases]) for i in range(3))
    maf = np.linspace(0, 0.5, m).astype(np.float32)
    out = str(tmp_path / "t.tsv")
    chrom, pos = ["1"] * m, [-5] + list(range(1, m))
    res = qorvel.farmcpu_write_assoc_tsv(chrom, pos, ["A"] * m, ["T"] * m, maf, beta, se, pw,
                                         100, 97, out)
    assert res == (m, 0)
    rows = read_table(out)
    assert rows[0][1] == "-5"
    assert [r[8] for r in rows] == [c[3] for c in cases]
    assert [r[7] for r in rows] == [fmt_exp(v) for v in pw]
    assert rows[9][5:8] == ["-0.0000", "1.0000", "-0.0000e0"]
    assert rows[5][5] == "inf"
    for n_obs, df in ((0, 97), (100, 0)):
        qorvel.farmcpu_write_assoc_tsv(chrom, pos, ["A"] * m, ["T"] * m, maf, beta, se, pw,
                                       n_obs, df, out)
        assert {r[8] for r in read_table(out)} == {"NaN"}


def test_write_assoc_tsv_pseudo_table(tmp_path):
    m = 10
    args = (["1"] * m, list(range(m)), ["A"] * m, ["T"] * m, np.full(m, 0.1, np.float32),
            np.linspace(-1, 1, m), np.full(m, 0.2), np.linspace(0.01, 1, m), 50, 48)
    out, pseudo = str(tmp_path / "a.tsv"), tmp_path / "q.tsv"
    assert qorvel.farmcpu_write_assoc_tsv(*args, out, np.array([3, -1, 3, 99, 0]), str(pseudo)) == (m, 2)
    lines = open(out).read().splitlines(True)
    assert pseudo.read_text() == HEADER + lines[4] + lines[1]
    pseudo.write_text("old")
    for qtn, ps in ((np.array([1]), None), (None, str(pseudo)), (np.array([-3, 10]), str(pseudo))):
        assert qorvel.farmcpu_write_assoc_tsv(*args, out, qtn, ps) == (m, 0)
    assert pseudo.read_text() == "old"
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        qorvel.farmcpu_write_assoc_tsv(*args, out + "2", np.arange(4)[::2], str(pseudo))
    assert open(out + "2").read() == "".join(lines)
    assert qorvel.farmcpu_write_assoc_tsv([], [], [], [], np.zeros(0, np.float32), np.zeros(0),
                                          np.zeros(0), np.zeros(0), 1, 1, out) == (0, 0)
    assert open(out).read() == HEADER
    bad = [
        ((["1"] * m, list(range(m - 1))) + args[2:], "FarmCPU metadata length mismatch: chrom=10, pos=9, allele0=10, allele1=10"),
        (args[:5] + (np.zeros(3),) + args[6:], "FarmCPU vector length mismatch: m=10, maf=10, beta=3, se=10, pwald=10"),
    ]
    for a, msg in bad:
        with pytest.raises(RuntimeError, match=msg):
            qorvel.farmcpu_write_assoc_tsv(*a, str(tmp_path / "never.tsv"))
    assert not os.path.exists(tmp_path / "never.tsv")
    with pytest.raises(RuntimeError, match="pseudo_tsv must not name the same file as out_tsv"):
        qorvel.farmcpu_write_assoc_tsv(*args, str(tmp_path / "x.tsv"), np.array([1]), str(tmp_path / "x.tsv"))
    with pytest.raises(RuntimeError, match="create .*missing/x.tsv"):
        qorvel.farmcpu_write_assoc_tsv(*args, str(tmp_path / "missing" / "x.tsv"))
    with pytest.raises(OverflowError):
        qorvel.farmcpu_write_assoc_tsv(*args[:8], -1, 48, out)


def test_write_assoc_tsv_failed_write_keeps_earlier_tables(tmp_path):
    # A file-size limit makes the first write of the association table fail
    # (EFBIG): the earlier tables stay as they were and no temporary is left.
    out, pseudo = tmp_path / "a.tsv", tmp_path / "q.tsv"
    out.write_text("old table\n")
    pseudo.write_text("old pseudo\n")
    code = f"""
        import resource, signal, numpy as np, qorvel
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        m = 2000
        try:
            qorvel.farmcpu_write_assoc_tsv(["1"] * m, list(range(m)), ["A"] * m, ["T"] * m,
                                           np.full(m, 0.1, np.float32), np.ones(m), np.ones(m), np.ones(m), 50, 48,
                                           {str(out)!r}, np.arange(m), {str(pseudo)!r})
        except RuntimeError as e:
            print(e)
    """
    msg = run_py(code).stdout
    assert msg.startswith(f"flush {out}: "), msg
    assert out.read_text() == "old table\n" and pseudo.read_text() == "old pseudo\n"
    assert sorted(os.listdir(tmp_path)) == ["a.tsv", "q.tsv"]


# ---------------------------------------------------------------------------
# Units.

# (phenotype multiplier, phenotype offset, covariate multiplier, covariate offset)
UNITS = {"unit": (1.0, 0.0, 1.0, 0.0), "y*1e4": (1e4, 0.0, 1.0, 0.0), "y*1e-6": (1e-6, 0.0, 1.0, 0.0),
         "y+1e4": (1.0, 1e4, 1.0, 0.0), "x*1e-6": (1.0, 0.0, 1e-6, 0.0), "x+1e4": (1.0, 0.0, 1e-2, 1e4),
         "both": (1e3, 1e7, 1e-4, 1e4), "1e6+3e-5y": (3e-5, 1e6, 1.0, 0.0)}


@pytest.mark.parametrize("case", list(UNITS))
def test_rem_score_in_any_units(rng, case):
    """The REM score of the same leads is NumPy's profiled ML on the data at
    unit size, up to the 2 n ln a that y -> a y + b adds."""
    a, b, c, d = UNITS[case]
    n, m = 60, 50
    packed, flip, maf, g = packed_set(rng, n, m)
    cov = rng.normal(size=n)
    y0 = rng.normal(size=n) + g[3] + 0.5 * cov
    x0 = np.column_stack([np.ones(n), cov])
    x = np.column_stack([np.ones(n), c * cov + d])
    pvalue, pos = rng.uniform(size=m), np.arange(m, dtype=np.int64) * 100
    score, leads = qorvel.farmcpu_rem_packed(1000, 4, pvalue, pos, packed, n, flip, maf, a * y0 + b, x)
    assert leads == leads_reference(1000, 4, list(pvalue), list(pos))
    ref = ml_score_reference(y0, x0, g[leads].T, grid()) + 2 * n * np.log(a)
    assert score == pytest.approx(ref, abs=1e-6 * n)


@pytest.mark.parametrize("case", list(UNITS))
def test_marker_that_is_a_covariate_is_not_tested(tmp_path, rng, case):
    """Conditional analysis: a marker given as a covariate (in any units and
    offset) is not tested again, whatever the units of y; a marker in strong
    but not perfect LD with another covariate is, with lstsq's beta and se."""
    a, b, c, d = UNITS[case]
    n, m = 150, 40
    packed, flip, maf, g, y0 = planted(rng, n, m, [20], 0.8)
    near = g[9] + 0.08 * rng.normal(size=n)
    assert np.corrcoef(near, g[9])[0, 1] ** 2 > 0.9
    x_cov = np.column_stack([c * g[7] + d, near])
    y = a * y0 + b
    (written, k, _), out, pseudo = run_farmcpu(tmp_path, y, x_cov, packed, n, flip, maf, m)
    assert written == m
    rows = read_table(out)
    assert rows[7][5:7] == ["NaN", "NaN"] and float(rows[7][7]) == 1.0 and rows[7][8] == "NaN"
    chrom, pos, _, _ = meta(m)
    qtns = qtn_rows(pseudo, chrom, pos)
    cmat = np.column_stack([np.ones(n), g[7], near, g[qtns].T])
    beta, se, p, _ = lm_reference(y, cmat, g[9])
    # The table's fixed decimals (6e-5) bound what a small unit can show.
    assert float(rows[9][5]) == pytest.approx(beta, rel=1e-3, abs=6e-5)
    assert float(rows[9][6]) == pytest.approx(se, rel=1e-3, abs=6e-5)
    assert abs(np.log10(float(rows[9][7])) - np.log10(p)) < 0.05


# ---------------------------------------------------------------------------
# Designs judged by their span, phenotypes of any scale.

def sm_reference(y, c, g):
    """statsmodels OLS of y on [C g] (pseudo-inverse, df = n - rank): beta,
    se and p of the marker, then the p-values of C's columns. A marker in the
    span of C is not tested (NaN), C's p-values then from [C] alone."""
    import warnings
    import statsmodels.api as sm
    d = np.column_stack([c, g])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the rank-deficient design is the point
        if np.linalg.matrix_rank(d) == np.linalg.matrix_rank(c):
            return NAN, NAN, NAN, sm.OLS(y, c).fit().pvalues
        fit = sm.OLS(y, d).fit()
    return fit.params[-1], fit.bse[-1], fit.pvalues[-1], fit.pvalues[:-1]


def rank_designs(rng, n):
    """(rank-deficient x_cov, x_cov of full rank with the same span beside
    the intercept the run adds)."""
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    levels = np.eye(3)[rng.integers(0, 3, n)]
    return {
        "intercept twice": (np.ones((n, 1)), np.zeros((n, 0))),
        "every level of a factor": (levels, levels[:, :2]),
        "a sum of others": (np.column_stack([x1, x2, x1 + x2]), np.column_stack([x1, x2])),
        "a column of zeros": (np.column_stack([x1, np.zeros(n)]), x1[:, None]),
    }


def table_numbers(path):
    return np.array([[float(v) for v in r[5:9]] for r in read_table(path)])


@pytest.mark.parametrize("case", ["intercept twice", "every level of a factor", "a sum of others",
                                  "a column of zeros"])
def test_run_with_a_design_of_lower_rank(tmp_path, rng, case):
    """A covariate that adds nothing to the span changes neither the
    pseudo-QTNs nor the final table, which is statsmodels' OLS with the
    degrees of freedom of the design's rank."""
    n, m = 150, 120
    x_def, x_full = rank_designs(rng, n)[case]
    packed, flip, maf, g, y = planted(rng, n, m, [10, 45, 80, 100], 0.7)
    y = y + x_full @ np.arange(1.0, x_full.shape[1] + 1)
    chrom, pos, a0, a1 = meta(m, per_chrom=40)
    kw = dict(meta=(chrom, pos, a0, a1), szbin=[10000.0], threshold=0.5)
    (_, k, _), out, pseudo = run_farmcpu(tmp_path, y, x_def, packed, n, flip, maf, m, name="def", **kw)
    (_, k_full, _), out_full, pseudo_full = run_farmcpu(tmp_path, y, x_full, packed, n, flip, maf, m,
                                                        name="full", **kw)
    qtns = qtn_rows(pseudo, chrom, pos)
    assert k >= 2 and qtns == qtn_rows(pseudo_full, chrom, pos)
    got = table_numbers(out)
    np.testing.assert_allclose(got, table_numbers(out_full), rtol=1e-6, atol=1e-12)
    c = np.column_stack([np.ones(n), x_def, g[qtns].T])
    refs = [sm_reference(y, c, g[i]) for i in range(m)]
    p0 = 1 + x_def.shape[1]
    qtn_min = [min([1.0] + [r[3][p0 + j] for r in refs]) for j in range(k)]
    for i in range(m):
        beta, se, p, _ = refs[i]
        if i in qtns:
            assert got[i, 2] == pytest.approx(qtn_min[qtns.index(i)], rel=1e-3)
        elif np.isnan(beta):
            assert np.isnan(got[i, 0]) and got[i, 2] == 1.0
        else:
            assert got[i, :2] == pytest.approx([beta, se], abs=6e-5)
            assert got[i, 2] == pytest.approx(p, rel=1e-3), i


def test_pseudo_qtn_in_the_span_of_the_covariates(tmp_path, rng):
    """A marker given as a covariate, alone in its bin, is a lead of
    iteration 1 and so a pseudo-QTN: its column adds nothing to the design,
    so its coefficient is not fixed (p 1 in the tables) and the other
    markers' tests are statsmodels' with the design's rank."""
    n, m = 150, 61
    packed, flip, maf, g, y = planted(rng, n, m, [5, 33], 0.8)
    chrom = ["1"] * 30 + ["2"] * 30 + ["3"]
    pos = [(i % 30) * 1000 + 1 for i in range(60)] + [1]
    x_cov = g[60][:, None] * 3.0 + 1.0
    (_, k, _), out, pseudo = run_farmcpu(tmp_path, y, x_cov, packed, n, flip, maf, m,
                                         meta=(chrom, pos, ["A"] * m, ["G"] * m), szbin=[10000.0],
                                         nbin=1, qtn_bound=7, max_iter=1)
    qtns = qtn_rows(pseudo, chrom, pos)
    assert 60 in qtns and k == len(qtns)
    got = table_numbers(out)
    assert np.isnan(got[60, 0]) and got[60, 2] == 1.0
    c = np.column_stack([np.ones(n), x_cov, g[qtns].T])
    assert np.linalg.matrix_rank(c) == c.shape[1] - 1
    for i in range(60):
        beta, se, p, cov_p = sm_reference(y, c, g[i])
        if i in qtns or np.isnan(beta):
            continue
        assert got[i, :2] == pytest.approx([beta, se], abs=6e-5)
        assert got[i, 2] == pytest.approx(p, rel=1e-3), i


@pytest.mark.parametrize("case", ["intercept twice", "every level of a factor", "a sum of others",
                                  "a column of zeros"])
def test_rem_score_with_a_design_of_lower_rank(rng, case):
    """The REM score is NumPy's profiled ML with the design of full rank."""
    n, m = 60, 40
    packed, flip, maf, g = packed_set(rng, n, m)
    x_def, x_full = rank_designs(rng, n)[case]
    x_def = np.column_stack([np.ones(n), x_def])
    x_full = np.column_stack([np.ones(n), x_full])
    y = rng.normal(size=n) + g[3] + x_full @ np.arange(1.0, x_full.shape[1] + 1)
    pvalue, pos = rng.uniform(size=m), np.arange(m, dtype=np.int64) * 100
    score, leads = qorvel.farmcpu_rem_packed(1000, 3, pvalue, pos, packed, n, flip, maf, y, x_def)
    ref = ml_score_reference(y, x_full, g[leads].T, grid())
    assert score == pytest.approx(ref, rel=1e-9)
    dense, _ = qorvel.farmcpu_rem_dense(1000, 3, pvalue, pos, g.astype(np.float32), y, x_def)
    assert dense == pytest.approx(ref, rel=1e-6)


EXACT_RUN = ("y is fitted exactly by the intercept and x_cov (it is constant, or the covariates reproduce "
             "it, up to the rounding of its values): it leaves no variance for the marker tests")
EXACT_REM = ("y is fitted exactly by the covariates (it is constant beside an intercept, or the covariates "
             "reproduce it, up to the rounding of its values): it leaves no variance for the likelihood")


def scaled_phenotypes(y):
    spike = y.copy()
    spike[0] = 1e308
    return {
        "sd 1e-300": (y * 1e-300, 1e-300), "sd 1e300": (y * 1e300, 1e300),
        "subnormal": (np.round(y * 4) * 5e-324, None),
        # One 1e308 among values of unit size: the answer of the same
        # phenotype at unit size (divided by 2^1000, exactly).
        "one 1e308": (spike, None),
    }


@pytest.mark.parametrize("case", ["sd 1e-300", "sd 1e300", "subnormal", "one 1e308"])
def test_run_at_the_ends_of_the_double_range(tmp_path, rng, case):
    """Phenotypes near 1e+-300, subnormal or with one value of 1e308 give the
    table of the same phenotype at unit size (p-values as written, beta and
    se scaled), never every p = 1."""
    n, m = 150, 80
    packed, flip, maf, g, y0 = planted(rng, n, m, [10, 50], 0.8)
    y, s = scaled_phenotypes(y0)[case]
    unit = y / s if s else (np.round(y0 * 4) if case == "subnormal" else np.ldexp(y, -1000))
    (_, k, _), out, _ = run_farmcpu(tmp_path, y, np.zeros((n, 0)), packed, n, flip, maf, m, name="s")
    (_, k_unit, _), out_unit, _ = run_farmcpu(tmp_path, unit, np.zeros((n, 0)), packed, n, flip, maf, m,
                                              name="u")
    got, ref = table_numbers(out), table_numbers(out_unit)
    assert k == k_unit
    np.testing.assert_array_equal(got[:, 2:], ref[:, 2:])
    if s == 1e300:
        np.testing.assert_allclose(got[:, :2] / s, ref[:, :2], rtol=1e-3, atol=1e-4)
    if case != "one 1e308":
        assert ref[:, 2].min() < 1e-6
        return
    # Beside 1e308 the other values are rounding: the marker tests are those
    # of the indicator of sample 0.
    assert k == 0
    spike = (np.arange(n) == 0).astype(float)
    for i in range(0, m, 7):
        _, _, p, _ = sm_reference(spike, np.ones((n, 1)), g[i])
        assert got[i, 2] == pytest.approx(1.0 if np.isnan(p) else p, rel=1e-3), i


def test_constant_phenotype_is_refused(tmp_path, rng):
    n, m = 40, 20
    packed, flip, maf, g = packed_set(rng, n, m)
    for y, x_cov in [(np.full(n, 7.5), np.zeros((n, 0))), (np.zeros(n), np.zeros((n, 0))),
                     (1e-300 * (2.0 + np.arange(n) % 3), np.eye(3)[np.arange(n) % 3]),
                     # A spread of 1e-8 beside 1e6 is the rounding of 1e6.
                     (1e6 + 1e-8 * rng.normal(size=n), np.zeros((n, 0)))]:
        with pytest.raises(ValueError) as ei:
            run_farmcpu(tmp_path, y, x_cov, packed, n, flip, maf, m)
        assert str(ei.value) == EXACT_RUN
        assert not os.path.exists(tmp_path / "out.tsv")
    x = np.ones((n, 1))
    with pytest.raises(ValueError) as ei:
        qorvel.farmcpu_rem_packed(100, 2, rng.uniform(size=m), np.arange(m) * 10, packed, n, flip, maf,
                                  np.full(n, -3.0), x)
    assert str(ei.value) == EXACT_REM


@pytest.mark.parametrize("scale", [1e-300, 1e300])
def test_rem_score_at_the_ends_of_the_double_range(rng, scale):
    """y -> a y adds 2 n ln a to the unit-size score, here near +-1.4e6."""
    n, m = 50, 30
    packed, flip, maf, g = packed_set(rng, n, m)
    y0 = rng.normal(size=n) + g[2]
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    pvalue, pos = rng.uniform(size=m), np.arange(m, dtype=np.int64) * 100
    score, leads = qorvel.farmcpu_rem_packed(1000, 3, pvalue, pos, packed, n, flip, maf, y0 * scale, x)
    ref = ml_score_reference(y0, x, g[leads].T, grid()) + 2 * n * np.log(scale)
    assert score == pytest.approx(ref, rel=1e-12, abs=1e-6 * n)
