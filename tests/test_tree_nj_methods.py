"""The other neighbour-joining methods: BIONJ, top-hits, rapid NJ, lazy-Q and
rapid-core, with their QORVEL_* settings (read at every call)."""
import re

import numpy as np
import pytest

import qorvel
import tree_ref

NJ = qorvel.nj_newick_from_alignment_u8
TREE_VARS = [
    "QORVEL_BIONJ_VAR_MODE", "QORVEL_BIONJ_PROFILE", "QORVEL_RAPID_CORE_MODE", "QORVEL_RAPID_CORE_PROFILE",
    "QORVEL_RAPID_VERIFY_EVERY", "QORVEL_RAPID_POP_MULT", "QORVEL_RAPID_UNREFRESHED", "QORVEL_RAPID_MIN_REFRESH",
    "QORVEL_RAPID_CORE_ROW_K", "QORVEL_LT_LAZYQ_REFINE_EVERY", "QORVEL_LT_LAZYQ_HILL_STEPS",
    "QORVEL_RAPID_ACCURATE_BOOTSTRAP_EVERY", "QORVEL_RAPID_HYBRID_REPLAY_ROWS", "QORVEL_RAPID_DYNAMIC_RECHECK",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for v in TREE_VARS:
        monkeypatch.delenv(v, raising=False)


@pytest.fixture(scope="module")
def messy300():
    rng = np.random.default_rng(11)
    nodes = tree_ref.random_tree(rng, 300)
    aln = tree_ref.simulate_jc69(rng, nodes, 300)
    noise = rng.random(aln.shape)
    aln[noise < 0.05] = ord("N")
    aln[(noise > 0.05) & (noise < 0.08)] = ord("R")
    return aln, [f"s{i}" for i in range(300)]


@pytest.fixture(scope="module")
def jc150():
    rng = np.random.default_rng(5)
    nodes = tree_ref.random_tree(rng, 150)
    aln = tree_ref.simulate_jc69(rng, nodes, 2000)
    ids = [f"t{i}" for i in range(150)]
    return aln, ids, NJ(aln, ids)


@pytest.mark.parametrize("name,var", [("bionj-jc", "jc"), ("bionj_dist", "dist"), ("bionjbinom", "binom")])
def test_bionj_equals_reference_bytes(messy300, name, var):
    aln, ids = messy300
    d, v = tree_ref.distances(aln, variance=var)
    want, _ = tree_ref.bionj(d, v, ids)
    threads = (0, 1, 3) if var == "jc" else (3,)
    for t in threads:
        assert NJ(aln, ids, threads=t, nj_approx=name) == want


def test_bionj_small_cases():
    # Three taxa: lambda 0.5; two identical taxa join with zero lengths.
    aln = np.frombuffer(b"AAAAAAAAAA" b"AAAAAAAAAA" b"AAAAACCCCA", np.uint8).reshape(3, 10)
    d, v = tree_ref.distances(aln, variance="jc")
    assert NJ(aln, list("abc"), nj_approx="BIONJ-JC") == tree_ref.bionj(d, v, list("abc"))[0]
    assert NJ(aln[:2], ["a", "b"], nj_approx="bionj-jc") == "(a:0.0000000000,b:0.0000000000);"


@pytest.mark.parametrize("env,label", [
    (None, "dist"), ("   ", "jc"), (" JC69 ", "jc"), ("var-d", "dist"), ("mismatch", "binom"), ("p", "binom"),
])
def test_bionj_mode_from_environment(monkeypatch, capfd, env, label):
    aln = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC" b"ACGAACGTAC" b"TCGTACGAAA", np.uint8).reshape(4, 10)
    ids = list("abcd")
    if env is not None:
        monkeypatch.setenv("QORVEL_BIONJ_VAR_MODE", env)
    monkeypatch.setenv("QORVEL_BIONJ_PROFILE", " yes ")
    text = NJ(aln, ids, nj_approx="bio-nj")
    d, v = tree_ref.distances(aln, variance=label)
    want, length = tree_ref.bionj(d, v, ids)
    assert text == want
    assert capfd.readouterr().err == f"bionj run: var_mode={label}, tree_len={length:.6f}\n"


def test_bionj_invalid_mode_and_suffixed_names(monkeypatch, capfd):
    aln = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC" b"ACGAACGTAC", np.uint8).reshape(3, 10)
    monkeypatch.setenv("QORVEL_BIONJ_VAR_MODE", " Gamma")
    with pytest.raises(ValueError, match=r"^invalid QORVEL_BIONJ_VAR_MODE=' Gamma' "
                                         r"\(expected one of: jc, dist, binom, auto\)$"):
        NJ(aln, list("abc"), nj_approx="bionj")
    # the suffixed names never read the variable
    d, v = tree_ref.distances(aln, variance="binom")
    assert NJ(aln, list("abc"), nj_approx="bionj-binom") == tree_ref.bionj(d, v, list("abc"))[0]
    # a change between two calls takes effect at the second
    monkeypatch.setenv("QORVEL_BIONJ_VAR_MODE", "binom")
    assert NJ(aln, list("abc"), nj_approx="bionj") == tree_ref.bionj(d, v, list("abc"))[0]
    assert capfd.readouterr().err == ""


def test_bionj_auto_keeps_the_shorter_tree(monkeypatch, capfd, messy300):
    aln, ids = messy300
    aln, ids = aln[:60], ids[:60]
    monkeypatch.setenv("QORVEL_BIONJ_PROFILE", "1")
    text = NJ(aln, ids, nj_approx="bionj_auto")
    dist = tree_ref.bionj(*tree_ref.distances(aln, variance="dist"), ids)
    jc = tree_ref.bionj(*tree_ref.distances(aln, variance="jc"), ids)
    pick = ("jc", jc) if jc[1] < dist[1] else ("dist", dist)
    assert text == pick[1][0]
    assert capfd.readouterr().err == (
        f"bionj auto candidate: var_mode=dist, tree_len={dist[1]:.6f}\n"
        f"bionj auto candidate: var_mode=jc, tree_len={jc[1]:.6f}\n"
        f"bionj auto selected: var_mode={pick[0]}, tree_len={pick[1][1]:.6f}\n")


def test_bionj_auto_tie_keeps_dist(monkeypatch):
    # Two taxa: both candidate trees have the same length.
    aln = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC", np.uint8).reshape(2, 10)
    d, v = tree_ref.distances(aln, variance="dist")
    assert NJ(aln, ["a", "b"], nj_approx="bionj-auto") == tree_ref.bionj(d, v, ["a", "b"])[0]


@pytest.mark.parametrize("method,env,kw", [
    ("top-hits", {}, {"top_hits_k": 400}),
    ("top-hits", {}, {}),
    ("rapidnj", {}, {}),
    ("rapid_nj", {"QORVEL_RAPID_VERIFY_EVERY": "1"}, {}),
    ("rapidnj", {"QORVEL_RAPID_UNREFRESHED": "1000", "QORVEL_RAPID_POP_MULT": "0"}, {}),
    ("lazyq", {}, {}),
    ("nnc-lazyq", {"QORVEL_LT_LAZYQ_REFINE_EVERY": "1"}, {}),
    ("rapid-core", {}, {}),
    ("lt-rapid-core", {"QORVEL_RAPID_VERIFY_EVERY": "1"}, {}),
    ("rapid-core", {"QORVEL_RAPID_CORE_MODE": "lowmem"}, {}),
    ("rapid-core", {"QORVEL_RAPID_CORE_MODE": "hybrid"}, {}),
    ("rapid-core", {"QORVEL_RAPID_CORE_MODE": "accurate"}, {}),
    ("rapid-core", {"QORVEL_RAPID_UNREFRESHED": "100000"}, {}),
])
def test_approximations_recover_the_exact_topology(monkeypatch, jc150, method, env, kw):
    aln, ids, exact = jc150
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    texts = {NJ(aln, ids, nj_approx=method, threads=t, **kw) for t in (1, 3)}
    assert len(texts) == 1
    assert tree_ref.rf_distance(texts.pop(), exact) == 0


@pytest.mark.parametrize("method", ["top-hits", "rapidnj", "lazyq", "rapid-core", "bionj-dist"])
def test_two_and_three_taxa(method):
    aln = np.frombuffer(b"AAAAAAAAAA" b"AAAAAAAACC" b"CCCCAAAAAA", np.uint8).reshape(3, 10)
    d = tree_ref.distances(aln)
    h = d[0, 1] / 2
    assert NJ(aln[:2], ["a", "b"], nj_approx=method) == f"(a:{h:.10f},b:{h:.10f});"
    text = NJ(aln, list("abc"), nj_approx=method, top_hits_k=1)
    assert tree_ref.rf_distance(text, "((a,b),c);") == 0
    assert set(re.findall(r"[abc](?=:)", text)) == set("abc")


def test_top_hits_small_k_builds_a_complete_tree(jc150):
    aln, ids, exact = jc150
    text = NJ(aln, ids, nj_approx="tophits", top_hits_k=1)
    assert sorted(re.findall(r"t\d+(?=:)", text)) == sorted(ids)
    assert len(tree_ref.splits(text)) == len(ids) - 3


def test_lazy_q_hill_steps_zero_behaves_as_one(monkeypatch, jc150):
    aln, ids, _ = jc150
    monkeypatch.setenv("QORVEL_LT_LAZYQ_HILL_STEPS", "1")
    one = NJ(aln, ids, nj_approx="lazyq")
    monkeypatch.setenv("QORVEL_LT_LAZYQ_HILL_STEPS", "0")
    assert NJ(aln, ids, nj_approx="lazyq") == one


PROFILE_KEYS = ["mode", "row_k", "pop_mult", "min_refresh", "batch_rows", "new_window", "extra_cap",
                "strict_steps", "chain_steps", "row_builds", "row_seed_items", "refresh_calls", "eval_calls",
                "stale_promotions", "strict_rechecks", "strict_updates", "strict_batch_rows", "chain_eval_steps",
                "chain_mutual", "hybrid_replays", "hybrid_replay_rows", "mode_fullscan", "heap_pops",
                "inactive_skips", "token_skips", "seen_skips", "lb_breaks", "popcap_breaks",
                "fullscan_fallback", "fullscan_verify"]


def profile_of(line):
    assert line.startswith("rapid-core profile: ") and line.endswith("\n")
    fields = [f.split("=") for f in line[len("rapid-core profile: "):-1].split(", ")]
    assert [k for k, _ in fields] == PROFILE_KEYS
    return {k: (v if k == "mode" else int(v)) for k, v in fields}


@pytest.mark.parametrize("env,want", [
    ({}, dict(mode="fast", row_k=64, pop_mult=4, min_refresh=16, batch_rows=8, new_window=0, extra_cap=0,
              strict_steps=2, chain_steps=8, hybrid_replays=0, mode_fullscan=0)),
    ({"QORVEL_RAPID_CORE_MODE": "LowMem"}, dict(mode="lowmem", row_k=48, batch_rows=12, new_window=256,
                                                 extra_cap=64, strict_steps=6, chain_steps=12)),
    ({"QORVEL_RAPID_CORE_MODE": " Hybrid\t"}, dict(mode="hybrid", row_k=64, batch_rows=16, strict_steps=8,
                                                   chain_steps=16, mode_fullscan=None)),
    ({"QORVEL_RAPID_CORE_MODE": "accurate"}, dict(mode="accurate", row_k=128, pop_mult=8, min_refresh=32,
                                                  batch_rows=24, mode_fullscan=None)),
    ({"QORVEL_RAPID_CORE_MODE": "turbo"}, dict(mode="fast")),
    ({"QORVEL_RAPID_CORE_MODE": ""}, dict(mode="fast")),
    ({"QORVEL_RAPID_CORE_ROW_K": "3", "QORVEL_RAPID_POP_MULT": "0", "QORVEL_RAPID_MIN_REFRESH": "0"},
     dict(row_k=8, pop_mult=1, min_refresh=1)),
    ({"QORVEL_RAPID_CORE_ROW_K": "+00012", "QORVEL_RAPID_POP_MULT": "-3"}, dict(row_k=12, pop_mult=4)),
    ({"QORVEL_RAPID_VERIFY_EVERY": "1"}, dict(mode_fullscan="joins", fullscan_verify="joins")),
    ({"QORVEL_RAPID_UNREFRESHED": "100000"}, dict(refresh_calls=0)),
    ({"QORVEL_RAPID_ACCURATE_BOOTSTRAP_EVERY": "4"}, dict(mode_fullscan=0)),
    ({"QORVEL_RAPID_HYBRID_REPLAY_ROWS": "32"}, dict(hybrid_replays=0)),
])
def test_rapid_core_profile_line(monkeypatch, capfd, jc150, env, want):
    aln, ids, exact = jc150
    monkeypatch.setenv("QORVEL_RAPID_CORE_PROFILE", "on")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    text = NJ(aln, ids, nj_approx="rapidcore")
    assert tree_ref.rf_distance(text, exact) == 0
    lines = capfd.readouterr().err.splitlines(keepends=True)
    assert len(lines) == 1
    got = profile_of(lines[0])
    joins = len(ids) - 2
    for k, v in want.items():
        if v is None:
            assert got[k] > 0, k
        elif v == "joins":
            assert got[k] == joins, k
        else:
            assert got[k] == v, k


def test_rapid_core_hybrid_first_join_is_a_full_scan(monkeypatch, capfd):
    rng = np.random.default_rng(2)
    for n, fullscans in [(16, 1), (7, 0)]:
        aln = tree_ref.simulate_jc69(rng, tree_ref.random_tree(rng, n), 500)
        monkeypatch.setenv("QORVEL_RAPID_CORE_MODE", "hybrid")
        monkeypatch.setenv("QORVEL_RAPID_CORE_PROFILE", "1")
        NJ(aln, [f"x{i}" for i in range(n)], nj_approx="rapid-core")
        got = profile_of(capfd.readouterr().err)
        # n = 16: only join 0 (m = 16 >= HI_ACTIVE, VERIFY_HI 32); later m < 16
        # falls between MID_ACTIVE 8 and HI_ACTIVE, VERIFY_MID 64 hits t = 0 only.
        assert got["mode_fullscan"] == fullscans


def test_profile_is_off_by_default_and_read_per_call(monkeypatch, capfd, jc150):
    aln, ids, _ = jc150
    NJ(aln, ids, nj_approx="rapid-core")
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("QORVEL_RAPID_CORE_PROFILE", "YES ")
    NJ(aln, ids, nj_approx="rapid-core")
    assert capfd.readouterr().err.startswith("rapid-core profile: mode=fast,")
    monkeypatch.setenv("QORVEL_RAPID_CORE_PROFILE", "2")
    NJ(aln, ids, nj_approx="rapid-core")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name", ["exact", "Top-Hits", "RAPIDNJ", "rapid-lt", "lazyq-lt", "rapidlt",
                                  "rapid_core", "rapid-lt-core", "bio_nj", "bionj_jc69", "bionj-jc69"])
def test_method_names(name):
    aln = np.frombuffer(b"ACGTACGTAA" b"ACGTACGTCC" b"ACGAACGTAC" b"TCGTACGAAA", np.uint8).reshape(4, 10)
    assert NJ(aln, list("abcd"), nj_approx=name).endswith(";")


@pytest.fixture(scope="module")
def three_million_ids():
    return [str(i) for i in range(3_000_000)]


@pytest.mark.parametrize("method", ["lazyq", "rapid-core", "bionj-jc", "top-hits", "rapidnj"])
def test_unallocatable_store_is_memory_error(method, three_million_ids):
    n = len(three_million_ids)
    aln = np.full((n, 1), ord("A"), np.uint8)
    with pytest.raises(MemoryError):
        NJ(aln, three_million_ids, max_taxa=n, nj_approx=method)
