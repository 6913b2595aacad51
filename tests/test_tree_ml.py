"""Maximum-likelihood trees: ml_newick_from_alignment_u8 against independent
NumPy readings (pruning, the start tree, the resampling stream, split
counts)."""
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
import ml_ref
from ml_ref import TreeRng, chacha_block, jc_site_logliks, nj_start_newick
from tree_ref import parse_tree, random_tree, rf_distance, simulate_jc69, splits

ml = qorvel.ml_newick_from_alignment_u8


@pytest.fixture
def env(monkeypatch):
    for k in list(os.environ):
        if k.startswith("QORVEL_ML_"):
            monkeypatch.delenv(k)
    return monkeypatch


def sim(n, m, seed, lo=0.02, hi=0.15):
    rng = np.random.default_rng(seed)
    aln = simulate_jc69(rng, random_tree(rng, n, lo, hi), m)
    return aln, [f"t{i}" for i in range(n)]


def loglik(text, aln, names):
    return float(jc_site_logliks(parse_tree(text), aln, names).sum())


def internal_supports(text):
    """Support of every internal node below the root, with its leaf set."""
    sets, everything = ml_ref.leaf_sets(parse_tree(text))
    return [(nd.get("support"), s) for nd, s in sets], everything


# ---------------------------------------------------------------------------
# Reference checks of the reference itself.

def test_chacha_reference_on_rfc8439_block():
    key = [int.from_bytes(bytes(range(4 * i, 4 * i + 4)), "little") for i in range(8)]
    out = chacha_block(key, [1, 0x09000000, 0x4A000000, 0], 20)
    assert out == [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204,
                   0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE,
                   0xE883D0CB, 0x4E3C50A2]


@pytest.mark.skipif(shutil.which("iqtree2") is None, reason="iqtree2 not installed")
def test_pruning_reference_matches_iqtree(tmp_path):
    aln, names = sim(7, 300, 5)
    aln[2, :20] = ord("N")
    tree = "(((t0:0.1,t1:0.05):0.02,(t2:0.3,t3:0.01):0.07):0.04,((t4:0.2,t5:0.1):0.06,t6:0.15):0.03);"
    fa = tmp_path / "a.fa"
    fa.write_text("".join(f">{n}\n{r.tobytes().decode()}\n" for n, r in zip(names, aln)))
    (tmp_path / "t.nwk").write_text(tree)
    subprocess.run(["iqtree2", "-s", str(fa), "-te", str(tmp_path / "t.nwk"), "-m", "JC", "-blfix",
                    "-nt", "1", "-redo", "-quiet", "-pre", str(tmp_path / "q")], check=True,
                   capture_output=True)
    text = (tmp_path / "q.iqtree").read_text()
    line = next(l for l in text.splitlines() if l.startswith("Log-likelihood of the tree:"))
    iq = float(line.split(":")[1].split()[0])
    assert loglik(tree, aln, names) == pytest.approx(iq, abs=2e-3)


# ---------------------------------------------------------------------------
# Arguments and messages.

def test_argument_checks(env):
    aln, names = sim(4, 20, 1)
    one = aln[:1]
    cases = [
        ((one, ["a", "b", "c"]), {}, "need at least 2 samples to build a tree"),
        ((aln[:, :0], names), {}, "alignment has zero sites"),
        ((aln, names[:3]), {}, "sample_ids length mismatch: got 3, expected 4"),
        ((aln[:2], names[:2]), {"max_taxa": 0}, "max_taxa must be > 0"),
        ((aln, names), {"max_taxa": 3}, "n_samples=4 exceeds max_taxa=3; ML v1 uses NJ init (O(N^3))"),
        ((aln, names), {"ml_mode": " exact"}, "invalid ml_mode=' exact' (expected 'exact', 'approx', or 'compat')"),
        ((aln, names), {"support_mode": "none"},
         "invalid support_mode='none' (expected 'bootstrap' or 'shlike')"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(ValueError) as e:
            ml(*args, **kw)
        assert str(e.value) == msg
    assert ml(aln, names, max_taxa=4).endswith(";")
    assert ml(aln, names, ml_mode="EXACT") == ml(aln, names)
    assert ml(aln, names, support_mode="Local") == ml(aln, names)
    with pytest.raises(TypeError):
        ml(aln.astype(np.int8), names)
    with pytest.raises(OverflowError):
        ml(aln, names, threads=-1)
    assert ml.__text_signature__ == ('(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, ml_mode="exact", '
                                     'bootstrap_niter=0, support_mode="bootstrap")')


# ---------------------------------------------------------------------------
# Start tree and search.

def test_start_tree_equals_reference_nj(env):
    aln, names = sim(12, 200, 3)
    aln[1, ::7] = ord("R")
    aln[4, ::5] = ord("-")
    aln[5, :100] = ord("N")
    env.setenv("QORVEL_ML_EXACT_MIN_IMPROVE", "inf")  # no move passes
    assert ml(aln, names) == nj_start_newick(aln, names)
    for mode in ("exact", "approx"):
        assert ml(aln[:2], names[:2], ml_mode=mode) == nj_start_newick(aln[:2], names[:2])
        assert ml(aln[:3], names[:3], ml_mode=mode) == nj_start_newick(aln[:3], names[:3])
    same = np.repeat(aln[:1], 4, axis=0)
    text = ml(same, names[:4])
    assert text == nj_start_newick(same, names[:4])
    assert set(float(x) for x in __import__("re").findall(r":([0-9.]+)", text)) == {1e-8}


@pytest.mark.parametrize("mode,max_moves", [("exact", 12), ("approx", 4)])
def test_search_raises_the_likelihood_of_its_start(env, mode, max_moves):
    aln, names = sim(24, 400, 8, 0.01, 0.3)
    start = nj_start_newick(aln, names)
    texts = {ml(aln, names, ml_mode=mode, threads=t) for t in (0, 1, 3)}
    assert len(texts) == 1
    text = texts.pop()
    ll0, ll1 = loglik(start, aln, names), loglik(text, aln, names)
    assert ll1 > ll0
    # One interchange changes one split.
    assert 0 < rf_distance(start, text) // 2 <= max_moves


def test_search_settings(env):
    aln, names = sim(24, 400, 8, 0.01, 0.3)
    start = nj_start_newick(aln, names)
    default = ml(aln, names)
    env.setenv("QORVEL_ML_EXACT_MAX_ITER", "0")  # as 1: one move at most
    one = ml(aln, names)
    assert rf_distance(start, one) // 2 <= 1
    env.setenv("QORVEL_ML_EXACT_MAX_ITER", "12")
    env.setenv("QORVEL_ML_QUICK_SITES_EXACT", "100000")  # more than the columns: all of them
    assert ml(aln, names) == ml(aln, names)
    env.setenv("QORVEL_ML_QUICK_SITES_EXACT", "0")
    all_cols = ml(aln, names)
    env.setenv("QORVEL_ML_QUICK_SITES_EXACT", "100000")
    assert ml(aln, names) == all_cols
    env.delenv("QORVEL_ML_QUICK_SITES_EXACT")
    # No re-tuning: accepted moves keep the screened lengths.
    env.setenv("QORVEL_ML_LOCAL_BLEN_PASSES_EXACT", "0")
    flat = ml(aln, names)
    assert loglik(flat, aln, names) > loglik(start, aln, names)
    env.delenv("QORVEL_ML_LOCAL_BLEN_PASSES_EXACT")
    # A setting changed between calls takes effect at the next call.
    assert ml(aln, names) == default


# ---------------------------------------------------------------------------
# Supports.

def bootstrap_reference(aln, names, niter, seed, mode="exact"):
    """Fraction of replicate trees (columns resampled by the reference
    stream, each searched by the module) holding each split."""
    rng = TreeRng(seed)
    n_sites = aln.shape[1]
    counts = {}
    for _ in range(niter):
        cols = [rng.uniform_below(n_sites) for _ in range(n_sites)]
        rep = np.ascontiguousarray(aln[:, cols])
        for s in splits(ml(rep, names, ml_mode=mode)):
            counts[s] = counts.get(s, 0) + 1
    return counts


@pytest.mark.parametrize("seed", [None, "777"])
def test_bootstrap_supports_equal_independent_split_counts(env, seed):
    if seed is not None:
        env.setenv("QORVEL_ML_BOOTSTRAP_SEED", seed)
    aln, names = sim(8, 60, 4, 0.02, 0.25)
    niter = 6
    text = ml(aln, names, bootstrap_niter=niter)
    assert splits(text) == splits(ml(aln, names))
    counts = bootstrap_reference(aln, names, niter, 20260321 if seed is None else int(seed))
    sup, everything = internal_supports(text)
    assert sup
    ref = min(everything)
    for value, side in sup:
        key = side if ref not in side else everything - side
        if len(key) in (1, len(everything) - 1):
            continue  # one-taxon splits (a root child) are not in the reference's list
        assert value == pytest.approx(round(counts.get(frozenset(key), 0) / niter, 3), abs=1e-9)
    # One replicate: every support 0 or 1; threads do not change the text.
    text1 = ml(aln, names, bootstrap_niter=1, threads=1)
    assert text1 == ml(aln, names, bootstrap_niter=1, threads=3)
    assert {v for v, _ in internal_supports(text1)[0]} <= {0.0, 1.0}


def test_shlike_supports(env):
    aln, names = sim(16, 300, 6, 0.005, 0.2)
    texts = {ml(aln, names, support_mode="shlike", bootstrap_niter=60, threads=t) for t in (0, 1, 4)}
    assert len(texts) == 1
    text = texts.pop()
    assert splits(text) == splits(ml(aln, names))
    sup, _ = internal_supports(text)
    assert all(v is not None and 0.0 <= v <= 1.0 for v, _ in sup)
    # Counting rule, replicate counts and passes are read at each call.
    for var, val in [("QORVEL_ML_SHLIKE_FASTTREE_FORMULA", "1"), ("QORVEL_ML_SHLIKE_RECHECK_NITER", "0"),
                     ("QORVEL_ML_SHLIKE_WEIGHTED", "0"), ("QORVEL_ML_SHLIKE_OPT_T", "yes")]:
        env.setenv(var, val)
        other = ml(aln, names, support_mode="local", bootstrap_niter=60)
        assert splits(other) == splits(text)
        assert all(v is not None and 0.0 <= v <= 1.0 for v, _ in internal_supports(other)[0])
        env.delenv(var)
    assert ml(aln, names, support_mode="shlike", bootstrap_niter=60) == text
    # A very well supported tree: long internal branches, many sites.
    # (A root child over all taxa but one faces the flat outside vector of
    # the root, so its value is not pinned.)
    clear, cn = sim(6, 2000, 9, 0.2, 0.3)
    sup, everything = internal_supports(ml(clear, cn, support_mode="shlike", bootstrap_niter=40))
    assert [v for v, side in sup if len(side) < len(everything) - 1] == [1.0, 1.0, 1.0]
