"""Neighbour-joining trees from alignments and from distance matrices."""
import math
import re

import numpy as np
import pytest

import qorvel
import tree_ref

NJ = qorvel.nj_newick_from_alignment_u8
DNJ = qorvel.nj_newick_from_distance_matrix


def messy_alignment(rng, n, n_sites, p_missing=0.05):
    """JC69 alignment of a random tree with missing, heterozygote and
    lower-case bytes mixed in."""
    nodes = tree_ref.random_tree(rng, n)
    aln = tree_ref.simulate_jc69(rng, nodes, n_sites)
    noise = rng.random(aln.shape)
    aln[noise < p_missing] = ord("N")
    aln[(noise >= p_missing) & (noise < 2 * p_missing)] = ord("M")
    low = (noise > 0.9) & (noise < 0.95)
    aln[low] = aln[low] | 0x20
    return nodes, aln


@pytest.fixture(scope="module")
def sim300():
    rng = np.random.default_rng(7)
    nodes, aln = messy_alignment(rng, 300, 400)
    ids = [f"s{i}" for i in range(300)]
    return aln, ids, tree_ref.distances(aln)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_exact_equals_reference_bytes(sim300, threads):
    aln, ids, d = sim300
    assert NJ(aln, ids, threads=threads) == tree_ref.nj_exact(d, ids)


def test_distances_through_two_taxon_trees():
    # Two samples: one join, each branch half the JC69 distance.
    cases = [
        (b"ACGTACGTAC", b"ACGTACGTAC", 0.0),           # identical
        (b"ACGTACGTAC", b"acgtACGTAA", None),          # lower case matches, one mismatch
        (b"NNNNNNNNNN", b"ACGTACGTAC", 1.0),           # nothing comparable
        (b"MRWSYKACGT", b"ACGTACGTAC", None),          # heterozygote codes are missing
        (b"ACGTACGTAC", b"CATGCATGCA", None),          # p = 1
    ]
    for a, b, want in cases:
        aln = np.frombuffer(a + b, np.uint8).reshape(2, -1)
        if want is None:
            want = tree_ref.distances(aln)[0, 1]
        text = NJ(aln, ["x", "y"])
        assert text == f"(x:{want * 0.5:.10f},y:{want * 0.5:.10f});", (a, b)
    # p = 0.5, 0.1 and 0.75 as documented values
    for p, d in [(0.5, 0.8239592165010822), (0.1, 0.10732563273050497), (0.75, 20.507541691512316)]:
        k = int(round(p * 20))
        aln = np.frombuffer(b"A" * 20 + b"C" * k + b"A" * (20 - k), np.uint8).reshape(2, 20)
        assert NJ(aln, ["x", "y"]) == f"(x:{d * 0.5:.10f},y:{d * 0.5:.10f});"


def test_min_overlap_and_second_word():
    # 65 sites, five shared called ones: the last (site 64) is a mismatch.
    a = bytearray(b"N" * 65)
    b = bytearray(b"N" * 65)
    for s in (0, 1, 2, 3):
        a[s] = b[s] = ord("A")
    a[64], b[64] = ord("C"), ord("G")
    aln = np.frombuffer(bytes(a + b), np.uint8).reshape(2, 65)
    d = tree_ref.jc69_of_p(0.2)
    for mo, want in [(0, d), (1, d), (5, d), (6, 1.0)]:
        assert NJ(aln, ["a", "b"], min_overlap=mo) == f"(a:{want / 2:.10f},b:{want / 2:.10f});"


def test_three_samples_and_labels():
    aln = np.frombuffer(b"AAAAAAAAAA" b"AAAAAAAACC" b"CCCCAAAAAA", np.uint8).reshape(3, 10)
    ids = ["plain-id_1.x", "S 1", "a'b"]
    d = tree_ref.distances(aln)
    assert NJ(aln, ids) == tree_ref.nj_exact(d, ids)
    assert "'S 1'" in NJ(aln, ids) and "'a_b'" in NJ(aln, ids)
    assert "('é':" in NJ(aln, ["é", "b", "c"])


def test_ties_pick_smallest_ids_for_every_thread_count():
    # Four identical sequences: every Q ties, so (0, 1) joins first, then
    # (2, 3) among [2, 3, 4], and the root holds the two joins.
    aln = np.frombuffer(b"ACGT" * 4, np.uint8).reshape(4, 4)
    ids = list("abcd")
    texts = {NJ(aln, ids, threads=t) for t in (0, 1, 2, 8)}
    assert texts == {"((a:0.0000000000,b:0.0000000000):0.0000000000,(c:0.0000000000,d:0.0000000000)"
                     ":0.0000000000);"}


@pytest.mark.parametrize("kwargs,msg", [
    (dict(aln=np.zeros((1, 3), np.uint8), sample_ids=["a"]), r"^need at least 2 samples to build a tree$"),
    (dict(aln=np.zeros((3, 0), np.uint8), sample_ids=["a"]), r"^alignment has zero sites$"),
    (dict(sample_ids=["a", "b"]), r"^sample_ids length mismatch: got 2, expected 3$"),
    (dict(max_taxa=0), r"^max_taxa must be > 0$"),
    (dict(max_taxa=2), r"^n_samples=3 exceeds max_taxa=2; NJ in phase-1 is O\(N\^3\)$"),
    (dict(nj_approx=" exact"), r"^invalid nj_approx=' exact' \(expected 'exact', 'bionj', 'bionj-dist', "
                               r"'bionj-jc', 'bionj-binom', 'bionj-auto', 'top-hits', 'rapidnj', 'lt-lazyq', "
                               r"or 'rapid-core'\)$"),
    (dict(nj_approx="top-hits", top_hits_k=0), r"^top_hits_k must be > 0 when nj_approx='top-hits'$"),
    (dict(nj_approx="nj", max_taxa=0), r"^max_taxa must be > 0$"),
])
def test_argument_errors(kwargs, msg):
    args = dict(aln=np.frombuffer(b"ACGTACGTA", np.uint8).reshape(3, 3), sample_ids=["a", "b", "c"])
    args.update(kwargs)
    with pytest.raises(ValueError, match=msg):
        NJ(**args)


def test_argument_conversion_errors():
    aln = np.zeros((3, 3), np.uint8)
    with pytest.raises(OverflowError):
        NJ(aln, ["a", "b", "c"], min_overlap=-1)
    with pytest.raises(TypeError, match="^argument 'aln': "):
        NJ(aln.astype(np.int8), ["a", "b", "c"])
    with pytest.raises(TypeError, match="^argument 'sample_ids': "):
        NJ(aln, "abc")


def test_max_taxa_equal_n_passes_and_strided_alignment(sim300):
    aln, ids, d = sim300
    sub = aln[:40:2, ::2]
    want = tree_ref.nj_exact(tree_ref.distances(np.ascontiguousarray(sub)), ids[:20])
    assert NJ(sub, ids[:20], max_taxa=20) == want
    assert NJ(np.asfortranarray(sub), ids[:20]) == want


def test_unallocatable_matrix_is_memory_error():
    n = 3_000_000
    aln = np.full((n, 1), ord("A"), np.uint8)
    with pytest.raises(MemoryError):
        NJ(aln, [str(i) for i in range(n)], max_taxa=n)


# --- distance-matrix NJ -----------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_distance_matrix_recovers_additive_tree(seed):
    rng = np.random.default_rng(seed)
    nodes = tree_ref.random_tree(rng, 25)
    d = tree_ref.tree_distances(nodes)
    ids = [f"t{i}" for i in range(25)]
    text = DNJ(d, ids)
    assert tree_ref.rf_distance(text, tree_ref.tree_newick(nodes)) == 0
    # Only the upper triangle given, NaN below; a transposed view.
    up = np.where(np.triu(np.ones_like(d)) > 0, d, np.nan)
    assert DNJ(up, ids) == text
    assert DNJ(np.asfortranarray(d).T, ids) == text


def test_distance_matrix_symmetrisation():
    nan = np.nan
    assert DNJ(np.array([[0.0, 1.0], [3.0, 0.0]]), ["a", "b"]) == "(a:1.0000000000,b:1.0000000000);"
    assert DNJ(np.array([[0.0, -4.0], [nan, 0.0]]), ["a", "b"]) == "(a:0.0000000000,b:0.0000000000);"
    assert DNJ(np.array([[0.0, nan], [0.6, 0.0]]), ["a", "b"]) == "(a:0.3000000000,b:0.3000000000);"
    # three leaves: all Q tie, (a, b) joins, then the root with c
    d = np.array([[0, 3, 5], [3, 0, 6], [5, 6, 0]], float)
    assert DNJ(d, ["a", "b", "c"]) == "(c:2.0000000000,(a:1.0000000000,b:2.0000000000):2.0000000000);"


@pytest.mark.parametrize("dist,ids,kw,msg", [
    (np.zeros((1, 1)), ["a"], {}, r"^need at least 2 samples to build a tree$"),
    (np.zeros((2, 3)), ["a", "b"], {}, r"^distance matrix must be square, got 2x3$"),
    (np.zeros((2, 2)), ["a"], {}, r"^sample_ids length mismatch: got 1, expected 2$"),
    (np.zeros((2, 2)), ["a", "b"], {"max_taxa": 0}, r"^max_taxa must be > 0$"),
    (np.zeros((3, 3)), ["a", "b", "c"], {"max_taxa": 2},
     r"^n_samples=3 exceeds max_taxa=2; distance-NJ is O\(N\^3\)$"),
    (np.array([[np.nan, np.nan, 1], [np.nan, 0, 1], [1, 1, np.inf]]), list("abc"), {},
     r"^distance matrix diagonal has NaN/Inf at \(0,0\)$"),
    (np.array([[0, np.nan, 1], [np.inf, np.nan, 1], [1, 1, 0]]), list("abc"), {},
     r"^distance matrix has NaN/Inf in both directions at \(0, 1\) and \(1, 0\)$"),
    (np.array([[0, 1e308, 1], [1e308, 0, 1], [1, 1, 0]]), list("abc"), {},
     r"^distance matrix has invalid value after symmetrization at \(0, 1\)$"),
])
def test_distance_matrix_errors(dist, ids, kw, msg):
    with pytest.raises(ValueError, match=msg):
        DNJ(dist, ids, **kw)


# --- leaf names, every tree builder -------------------------------------------------

def _leaf_name_builders():
    rng = np.random.default_rng(11)
    nodes, aln = messy_alignment(rng, 7, 120)
    d = tree_ref.tree_distances(tree_ref.random_tree(rng, 7))
    return aln, d, {"nj": lambda ids, **kw: NJ(aln, ids, **kw),
                    "distance": lambda ids, **kw: DNJ(d, ids, **kw),
                    "ml": lambda ids, **kw: qorvel.ml_newick_from_alignment_u8(aln, ids, **kw)}


LEAF_ALN, LEAF_DIST, LEAF_BUILDERS = _leaf_name_builders()


@pytest.mark.parametrize("builder", sorted(LEAF_BUILDERS))
@pytest.mark.parametrize("ids,kw,msg", [
    (["s0", "S2", "s2", "s3", "S2", "s5", "s6"], {},
     "sample_ids: 'S2' names 2 samples (positions 1 and 4); leaf names must be unique"),
    (["s0", "s1", "s0", "s3", "s0", "s0", "s1"], {},
     "sample_ids: 's0' names 4 samples (positions 0, 2, 4 and 5); leaf names must be unique"),
    (["x"] * 7, {}, "sample_ids: 'x' names 7 samples (positions 0, 1, 2, 3, 4, …); leaf names must be unique"),
    # Written 'a_b' and a_b, 'a_b c' twice: one label as read.
    (["a_b", "s1", "a'b", "s3", "s4", "s5", "s6"], {},
     "sample_ids: 'a_b' (position 0) and 'a'b' (position 2) give one leaf label a_b; leaf names must be unique"),
    (["s0", "a'b c", "s2", "s3", "s4", "s5", "a_b c"], {},
     "sample_ids: 'a'b c' (position 1) and 'a_b c' (position 6) give one leaf label a_b c; "
     "leaf names must be unique"),
    # The checks of the argument list come first.
    (["x"] * 6, {}, "sample_ids length mismatch: got 6, expected 7"),
    (["x"] * 7, {"max_taxa": 0}, "max_taxa must be > 0"),
])
def test_leaf_names_must_be_unique(builder, ids, kw, msg):
    with pytest.raises(ValueError) as e:
        LEAF_BUILDERS[builder](ids, **kw)
    assert str(e.value) == msg


def test_unique_leaf_names_build_the_same_tree():
    # Names that differ only where quoting keeps them apart ("a b" is quoted,
    # "a_b" is not) are distinct leaves, labelled as before.
    ids = ["a b", "a_b", "a'c", "é", "s-4", "s.5", "S5"]
    assert NJ(LEAF_ALN, ids) == tree_ref.nj_exact(tree_ref.distances(LEAF_ALN), ids)
    assert DNJ(LEAF_DIST, ids) == tree_ref.nj_exact(LEAF_DIST, ids)
    plain = qorvel.ml_newick_from_alignment_u8(LEAF_ALN, [f"t{i}" for i in range(7)])
    labels = [tree_ref._label(s) for s in ids]
    assert qorvel.ml_newick_from_alignment_u8(LEAF_ALN, ids) == \
        re.sub(r"\bt(\d):", lambda m: labels[int(m.group(1))] + ":", plain)
