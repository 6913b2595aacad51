"""The compatibility search of ml_newick_from_alignment_u8 (ml_mode="compat")
end to end: its trees against the neighbour-joining start tree it begins
from, scored by iqtree2 with re-optimised branch lengths and by their
distance to the generating tree; the start trees and the ambiguity recoding
in front of the search."""
import shutil
import subprocess
from types import SimpleNamespace

import numpy as np
import pytest

import qorvel
from ml_ref import nj_start_newick, write_fasta
from test_tree_ml import env  # noqa: F401  (clears the QORVEL_ML_* settings)
from tree_ref import random_tree, rf_distance, simulate_jc69, tree_newick

ml = qorvel.ml_newick_from_alignment_u8
IQTREE = shutil.which("iqtree2")


def sim(n, m, seed):
    """A JC69 alignment down a random tree whose short internal branches
    under long leaf branches leave neighbour joining several wrong splits."""
    rng = np.random.default_rng(seed)
    nodes = random_tree(rng, n, 0.005, 0.05, leaf_len=(0.1, 0.4))
    return simulate_jc69(rng, nodes, m), [f"t{i}" for i in range(n)], tree_newick(nodes)


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    aln, names, truth = sim(100, 800, 1)
    work = tmp_path_factory.mktemp("compat")
    fasta = work / "aln.fa"
    write_fasta(fasta, names, aln)
    return SimpleNamespace(aln=aln, names=names, truth=truth, fasta=fasta, work=work,
                           start=nj_start_newick(aln, names, distance="jc"), logliks={})


def iqtree_loglik(case, text):
    """JC69 log-likelihood of the tree's topology with branch lengths
    re-optimised by iqtree2."""
    if text not in case.logliks:
        k = len(case.logliks)
        tree = case.work / f"t{k}.nwk"
        tree.write_text(text)
        subprocess.run([IQTREE, "-s", str(case.fasta), "-te", str(tree), "-m", "JC", "-nt", "1", "-redo",
                        "-quiet", "-pre", str(case.work / f"q{k}")], check=True, capture_output=True)
        report = (case.work / f"q{k}.iqtree").read_text()
        line = next(l for l in report.splitlines() if l.startswith("Log-likelihood of the tree:"))
        case.logliks[text] = float(line.split(":")[1].split()[0])
    return case.logliks[text]


SEARCHES = {
    "defaults": {},
    "no rate categories": {"QORVEL_ML_COMPAT_CAT": "0"},
    "minimum-evolution and SPR rounds": {"QORVEL_ML_COMPAT_ME_ROUNDS": "2", "QORVEL_ML_COMPAT_SPR_ROUNDS": "2"},
}


PAR_MIN_SITES = ("QORVEL_ML_CACHE_PAR_MIN_SITES", "QORVEL_ML_UP_PAR_MIN_SITES", "QORVEL_ML_LOGLIK_PAR_MIN_SITES",
                 "QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES")


@pytest.mark.parametrize("settings", SEARCHES.values(), ids=SEARCHES.keys())
def test_search_improves_on_its_start(env, case, settings):
    for k, v in settings.items():
        env.setenv(k, v)
    text = ml(case.aln, case.names, ml_mode="compat", threads=0)
    # Every kernel in parallel on all threads, or serial on one: the same tree.
    for threads, min_sites in ((0, "0"), (1, "1000000")):
        for k in PAR_MIN_SITES:
            env.setenv(k, min_sites)
        assert ml(case.aln, case.names, ml_mode="compat", threads=threads) == text
    assert rf_distance(text, case.truth) <= rf_distance(case.start, case.truth)
    if IQTREE is None:
        pytest.skip("iqtree2 not installed")
    assert iqtree_loglik(case, text) > iqtree_loglik(case, case.start)


@pytest.mark.parametrize("settings,distance", [
    ({}, "jc"),
    ({"QORVEL_ML_COMPAT_JC_INIT_SMALL_TAXA": "100"}, "jc"),
    ({"QORVEL_ML_COMPAT_JC_INIT_SMALL_TAXA": "99"}, "p"),
    ({"QORVEL_ML_COMPAT_JC_INIT": "0"}, "p"),
    ({"QORVEL_ML_COMPAT_JC_INIT": "1", "QORVEL_ML_COMPAT_JC_INIT_SMALL_TAXA": "2"}, "jc"),
])
def test_search_starts_from_neighbour_joining(env, case, settings, distance):
    for k, v in settings.items():
        env.setenv(k, v)
    env.setenv("QORVEL_ML_COMPAT_QUARTET_DELTA_MIN", "inf")  # no move passes: the start comes back
    assert ml(case.aln, case.names, ml_mode="compat") == nj_start_newick(case.aln, case.names, distance=distance)


def test_small_and_missing_inputs(env):
    aln, names, _ = sim(6, 60, 2)
    aln[0, ::5] = ord("R")
    aln[1, :30] = ord("-")
    missing = np.full((6, 40), ord("N"), dtype=np.uint8)
    missing[::2, ::3] = ord("-")
    cases = [
        # (alignment, keywords, settings, start tree distance)
        (aln[:2], {}, {}, "jc"),
        (aln[:3], {}, {}, "jc"),
        (aln[:3], {"min_overlap": 1000}, {}, "jc"),  # no pair comparable: every distance 1
        (aln[:3], {}, {"QORVEL_ML_COMPAT_JC_INIT": "0"}, "p"),
        (missing, {}, {}, "jc"),  # nothing to search on: the start comes back
    ]
    for a, kw, settings, distance in cases:
        for k, v in settings.items():
            env.setenv(k, v)
        expected = nj_start_newick(a, names[:len(a)], min_overlap=kw.get("min_overlap", 1), distance=distance)
        assert ml(a, names[:len(a)], ml_mode="compat", **kw) == expected
        for k in settings:
            env.delenv(k)
    with pytest.raises(ValueError, match="^alignment has zero sites$"):
        ml(aln[:, :0], names, ml_mode="compat")


def test_ambiguity_codes_are_searched_as_missing(env):
    aln, names, _ = sim(16, 300, 3)
    aln[2, ::3] = ord("R")
    aln[5, 10:80] = ord("-")
    aln[7, ::4] = ord("y")
    aln[9, 100:] = ord("?")
    aln[11, ::2] = np.where(aln[11, ::2] == ord("T"), ord("U"), aln[11, ::2])
    aln[3:5] += 32  # lower case
    before = aln.copy()
    text = ml(aln, names, ml_mode="compat")  # the strict switch is on by default
    assert np.array_equal(aln, before)
    recoded = np.where(np.isin(aln, np.frombuffer(b"ACGTUacgtu", np.uint8)), aln, ord("N")).astype(np.uint8)
    assert ml(recoded, names, ml_mode="compat") == text
    # Lower case is kept, not recoded: it reads as its upper case.
    upper = np.where(recoded >= ord("a"), recoded - 32, recoded).astype(np.uint8)
    assert ml(upper, names, ml_mode="compat") == text
