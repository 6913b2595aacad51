"""Simulated genotypes and traits: SimChunkGenerator, SimEngine,
SimTraitAccumulator and sim_trait_accumulate_i8_f32 against a pure-Python
reference of the random stream, the per-SNP genotype rules, the float32
Box-Muller effects and a NumPy float32 product-then-sum loop."""
import hashlib
import os
import signal
import threading
import time

import numpy as np
import pytest
from scipy import stats

import qorvel
from conftest import run_py
from fixtures import CHACHA_CONSTANTS, ChaChaWords, chacha_block, ld_codes, pack_codes

F = np.float32
M64 = (1 << 64) - 1
MAF_MSG = "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"
SD_MSG = "beta_sd must be finite and >= 0"


# ---------------------------------------------------------------------------
# Reference


def test_chacha_reference_on_rfc8439_block_vectors():
    # The reference block function at 20 rounds on the RFC 8439 vectors
    # (words 12-15 hold its 32-bit counter and 96-bit nonce).
    key = [int.from_bytes(bytes(range(4 * k, 4 * k + 4)), "little") for k in range(8)]
    out = chacha_block(CHACHA_CONSTANTS + key + [1, 0x09000000, 0x4A000000, 0], 20)
    assert out == [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033,
                   0x9AAA2204, 0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
                   0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]
    zero = chacha_block(CHACHA_CONSTANTS + [0] * 12, 20)
    assert b"".join(w.to_bytes(4, "little") for w in zero).hex() == (
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")


def uniform(s):
    return F(s.next() >> 8) * F(2.0 ** -24)


def snp_stream_seed(g, key):
    z = ((0x9E3779B97F4A7C15 * g) & M64) ^ key
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def reference_genotypes(nsnp, nidv, maf_low=0.02, maf_high=0.45, seed=1, homo=False,
                        sire_idx=(), dam_idx=(), child_groups=(), unrelated_idx=()):
    lo, hi = F(maf_low), F(maf_high)
    n_fam = len(sire_idx)
    unrelated = list(unrelated_idx) or list(range(n_fam * (len(child_groups) + 2), nidv))
    main = ChaChaWords(seed)
    key = seed ^ 0xA5A55A5AD3C1BA7E
    out = np.zeros((nsnp, nidv), np.int8)
    for g in range(nsnp):
        p = F(uniform(main) * F(hi - lo)) + lo
        q = F(1) - p
        t0 = q * q
        t1 = F((p + p) * q) + t0
        s = ChaChaWords(snp_stream_seed(g, key))

        def founder(u):
            if homo:
                return 2 if u < p else 0
            return 0 if u < t0 else (1 if u < t1 else 2)

        row = out[g]
        for i in range(n_fam):
            gs = founder(uniform(s))
            gd = founder(uniform(s))
            row[sire_idx[i]], row[dam_idx[i]] = gs, gd
            for group in child_groups:
                if homo:
                    row[group[i]] = gs if uniform(s) < F(0.5) else gd
                else:
                    u1, u2 = uniform(s), uniform(s)
                    row[group[i]] = int(F(gs) > u1 + u1) + int(F(gd) > u2 + u2)
        for c in unrelated:
            row[c] = founder(uniform(s))
    return out


def reference_effects(stream, n, sd):
    """float32 Box-Muller with each libm step computed in float64 and rounded."""
    sd = F(sd)
    out = np.zeros(n, F)
    if not sd > 0 or n == 0:
        return out

    def pair():
        u1, u2 = uniform(stream), uniform(stream)
        c = min(max(u1, F(2.0 ** -126)), F(0.9999999))
        r = F(np.sqrt(np.float64(F(-2) * F(np.log(np.float64(c)))))) * sd
        return r, u2 * F(6.2831855)

    for i in range(0, n - 1, 2):
        r, th = pair()
        out[i], out[i + 1] = r * F(np.cos(np.float64(th))), r * F(np.sin(np.float64(th)))
    if n % 2:
        r, th = pair()
        out[n - 1] = r * F(np.cos(np.float64(th)))
    return out


def numpy_accumulate(y, g, beta):
    s = np.zeros(g.shape[1], F)
    for j in range(g.shape[0]):
        s = s + g[j].astype(F) * beta[j]
    return s + y


def all_chunks(gen, y=None):
    rows, sites = [], []
    while True:
        c = gen.next_chunk() if y is None else gen.next_chunk(y)
        if c is None:
            break
        assert c[0].dtype == np.int8 and c[0].flags.c_contiguous and len(c[1]) == c[0].shape[0]
        rows.append(c[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in c[1]]
    return np.concatenate(rows), sites


def drawn_effects(seed, sd, sizes):
    """The effects a SimTraitAccumulator draws for chunks of these sizes:
    an identity chunk adds each effect exactly into its own individual."""
    acc = qorvel.SimTraitAccumulator(seed, sd)
    out = []
    for m in sizes:
        y = np.zeros(m, F)
        acc.accumulate_chunk(y, np.eye(m, dtype=np.int8))
        out.append(y)
    return out


# ---------------------------------------------------------------------------
# SimChunkGenerator

FAM = dict(sire_idx=[0, 4], dam_idx=[1, 5], child_groups=[[2, 6], [3, 7]])
CONFIGS = {
    "families_two_groups_default_founders": dict(nsnp=23, nidv=13, seed=7, **FAM),
    "homo_explicit_founders": dict(nsnp=23, nidv=12, seed=3, homo=True, maf_low=0.1, maf_high=0.5,
                                   unrelated_idx=[11, 8, 9, 8], **FAM),
    "no_families": dict(nsnp=23, nidv=9, seed=0),
    "largest_seed": dict(nsnp=23, nidv=10, seed=M64, sire_idx=[9], dam_idx=[0], child_groups=[[5]]),
}


@pytest.mark.parametrize("name", CONFIGS)
def test_genotypes_match_reference_for_every_chunk_size(name):
    kw = CONFIGS[name]
    expected = reference_genotypes(**kw)
    for chunk_size in (1, 7, 50000):
        g, sites = all_chunks(qorvel.SimChunkGenerator(chunk_size=chunk_size, **kw))
        np.testing.assert_array_equal(g, expected)
        assert sites == [("1", i, "A", "T") for i in range(kw["nsnp"])]


def chunks_digest(**kw):
    g, sites = all_chunks(qorvel.SimChunkGenerator(**kw))
    return hashlib.sha256(g.tobytes() + repr(sites).encode()).hexdigest()


def test_thread_count_does_not_change_genotypes():
    kw = dict(nsnp=300, nidv=700, chunk_size=128, seed=11, sire_idx=list(range(0, 60, 2)),
              dam_idx=list(range(1, 60, 2)), child_groups=[list(range(60, 90)), list(range(90, 120))])
    here = chunks_digest(**kw)
    for threads in ("1", "3"):
        code = f"import test_sim; print(test_sim.chunks_digest(**{kw!r}))"
        out = run_py(code, env={"WORKPOOL_NUM_THREADS": threads}).stdout.strip()
        assert out == here


def test_chunk_sequence_and_getters():
    g = qorvel.SimChunkGenerator(5, 3, chunk_size=2)
    assert (g.n_snps, g.n_samples, g.generated_snps) == (5, 3, 0)
    seen = []
    for rows in (2, 2, 1, None, None):
        c = g.next_chunk()
        assert (c is None) if rows is None else c[0].shape == (rows, 3)
        seen.append(g.generated_snps)
    assert seen == [2, 4, 5, 5, 5]


@pytest.mark.parametrize("kw, filled", [
    (dict(nidv=6, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3]]), range(6)),
    (dict(nidv=4, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3]]), range(4)),
    (dict(nidv=6, sire_idx=[0], dam_idx=[1], child_groups=[]), range(6)),
    (dict(nidv=8, unrelated_idx=[5]), [5]),
    (dict(nidv=8, sire_idx=[4], dam_idx=[5], child_groups=[[6]]), [4, 5, 6, 3, 7]),
])
def test_pedigree_columns(kw, filled):
    # The default founders start after n_fam * (n_groups + 2) columns whatever
    # the family columns are (3 to 7 in the last case, overwriting 4 to 6).
    g, _ = all_chunks(qorvel.SimChunkGenerator(200, seed=5, **kw))
    np.testing.assert_array_equal(g, reference_genotypes(200, seed=5, **kw))
    touched = sorted(set(np.flatnonzero(g.any(axis=0))))
    assert touched == sorted(filled)


def test_homozygous_mode_and_seed_change():
    kw = dict(nsnp=200, nidv=30, sire_idx=list(range(5)), dam_idx=list(range(5, 10)),
              child_groups=[list(range(10, 15)), list(range(15, 20))])
    g, _ = all_chunks(qorvel.SimChunkGenerator(homo=True, **kw))
    assert set(np.unique(g[:, :10])) <= {0, 2} and set(np.unique(g[:, 20:])) <= {0, 2}
    for k in (0, 1):
        child = g[:, 10 + 5 * k:15 + 5 * k]
        assert np.all((child == g[:, 0:5]) | (child == g[:, 5:10]))
    g2, _ = all_chunks(qorvel.SimChunkGenerator(seed=2, homo=True, **kw))
    assert not np.array_equal(g, g2)


def test_mendelian_children_and_hardy_weinberg_founders():
    n_fam = 300
    kw = dict(nsnp=400, nidv=5 * n_fam, maf_low=0.2999, maf_high=0.3, seed=9,
              sire_idx=list(range(n_fam)), dam_idx=list(range(n_fam, 2 * n_fam)),
              child_groups=[list(range(2 * n_fam, 3 * n_fam))])
    g, _ = all_chunks(qorvel.SimChunkGenerator(**kw))
    sire, dam, child, free = (g[:, :n_fam], g[:, n_fam:2 * n_fam], g[:, 2 * n_fam:3 * n_fam],
                              g[:, 3 * n_fam:])
    lo = (sire == 2).astype(int) + (dam == 2).astype(int)
    hi = 2 - (sire == 0).astype(int) - (dam == 0).astype(int)
    assert np.all((child >= lo) & (child <= hi))
    p = 0.29995
    founders = np.concatenate([sire.ravel(), dam.ravel(), free.ravel()])
    observed = np.bincount(founders, minlength=3)
    expected = founders.size * np.array([(1 - p) ** 2, 2 * p * (1 - p), p * p])
    assert stats.chisquare(observed, expected).pvalue > 1e-4
    het = child[(sire == 1) & (dam == 1)]
    assert stats.chisquare(np.bincount(het, minlength=3), het.size * np.array([0.25, 0.5, 0.25])).pvalue > 1e-4


def test_positions_wrap_past_two_to_the_31():
    # A SNP's position is its index's low 32 bits; reaching index 2^31 would
    # take 2^31 SNPs, so the C++ tests pin the wrap and this checks the
    # first chunk's records.
    _, sites = all_chunks(qorvel.SimChunkGenerator(3, 1, chunk_size=5))
    assert sites == [("1", 0, "A", "T"), ("1", 1, "A", "T"), ("1", 2, "A", "T")]


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(nsnp=0, nidv=3), ValueError, "nsnp and nidv must be > 0"),
    (dict(nsnp=3, nidv=0), ValueError, "nsnp and nidv must be > 0"),
    (dict(chunk_size=0), ValueError, "chunk_size must be > 0"),
    (dict(maf_low=0.3, maf_high=0.3), ValueError, MAF_MSG),
    (dict(maf_low=0.0, maf_high=0.4), ValueError, MAF_MSG),
    (dict(maf_high=0.51), ValueError, MAF_MSG),
    (dict(maf_low=float("nan")), ValueError, MAF_MSG),
    (dict(maf_high=float("nan")), ValueError, MAF_MSG),
    (dict(maf_low=0.2, maf_high=0.1), ValueError, MAF_MSG),
    (dict(sire_idx=[0], dam_idx=[]), ValueError, "sire_idx and dam_idx length mismatch"),
    (dict(sire_idx=[7], dam_idx=[1]), ValueError, "sire index out of range: 7 >= 5"),
    (dict(sire_idx=[0], dam_idx=[5]), ValueError, "dam index out of range: 5 >= 5"),
    (dict(sire_idx=[0], dam_idx=[1], child_groups=[[2, 3]]), ValueError,
     "child_groups[0] length mismatch: got 2, expected 1"),
    (dict(child_groups=[[4]]), ValueError, "child_groups[0] length mismatch: got 1, expected 0"),
    (dict(sire_idx=[0], dam_idx=[1], child_groups=[[2], [9]]), ValueError, "child index out of range: 9 >= 5"),
    (dict(sire_idx=[0], dam_idx=[1], child_groups=[[9], [2, 3]]), ValueError, "child index out of range: 9 >= 5"),
    (dict(unrelated_idx=[1, 5]), ValueError, "unrelated index out of range: 5 >= 5"),
    # the first failing check wins
    (dict(chunk_size=0, maf_low=0.0), ValueError, "chunk_size must be > 0"),
    (dict(sire_idx=[8], dam_idx=[9], unrelated_idx=[10]), ValueError, "sire index out of range: 8 >= 5"),
    (dict(sire_idx=None), TypeError, "argument 'sire_idx'"),
    (dict(unrelated_idx="01"), TypeError, "argument 'unrelated_idx'"),
    (dict(child_groups=[None]), TypeError, "argument 'child_groups'"),
    (dict(seed=-1), OverflowError, "argument 'seed'"),
    (dict(dam_idx=[-1]), OverflowError, "argument 'dam_idx'"),
    (dict(nidv=1 << 62), MemoryError, "cannot allocate"),
])
def test_construction_errors(kw, exc, msg):
    args = dict(nsnp=4, nidv=5)
    args.update(kw)
    for cls, extra in ((qorvel.SimChunkGenerator, {}), (qorvel.SimEngine, dict(beta_sd=float("nan")))):
        with pytest.raises(exc) as e:
            cls(**args, **extra)   # the generator's checks run before beta_sd's
        assert msg in str(e.value) and (exc is not ValueError or str(e.value) == msg)


def test_accepted_bounds_and_sequences():
    g = qorvel.SimChunkGenerator(2, 6, 1, 0.25, 0.5, 3, False, (0,), range(1, 2), [(2,), [3]], np.array([5]))
    np.testing.assert_array_equal(
        all_chunks(g)[0],
        reference_genotypes(2, 6, 0.25, 0.5, 3, False, [0], [1], [[2], [3]], [5]))
    assert qorvel.SimChunkGenerator(1, 1, maf_low=1e-30, maf_high=0.5).n_snps == 1


# ---------------------------------------------------------------------------
# Effects and accumulation


def test_effects_match_reference_box_muller():
    sizes = [5, 1, 4, 2, 3]
    got = drawn_effects(42, 0.7, sizes)
    ref = ChaChaWords(42)
    for m, g in zip(sizes, got):
        np.testing.assert_array_max_ulp(g, reference_effects(ref, m, 0.7), maxulp=4)
    # Chunks of 3 then 1 share the first three effects with one chunk of 4,
    # not the fourth: an odd chunk drops the sine of its last pair.
    a3, a1 = drawn_effects(8, 1.0, [3, 1])
    (b4,) = drawn_effects(8, 1.0, [4])
    np.testing.assert_array_equal(a3, b4[:3])
    assert a1[0] != b4[3]


def rand_chunk(rng, m, n):
    return rng.integers(-128, 128, size=(m, n), dtype=np.int8)


def test_accumulate_matches_numpy_loop_for_any_layout(rng):
    m, n = 37, 1100   # two full blocks of individuals and a tail
    base = rand_chunk(rng, 2 * m, 2 * n)
    beta_base = rng.standard_normal(2 * m).astype(F)
    y0 = rng.standard_normal(n).astype(F)
    cases = {
        "c_order": (base[:m, :n].copy(), beta_base[:m].copy()),
        "transposed": (rand_chunk(rng, n, m).T, beta_base[m:]),
        "reversed_rows": (base[:m, :n][::-1], beta_base[:m][::-1]),
        "sliced": (base[::2, 1::2][:m], beta_base[::2]),
        "reversed_columns": (base[:m, ::-2], beta_base[::-2]),
    }
    for name, (g, beta) in cases.items():
        assert g.shape == (m, n) and beta.shape == (m,)
        expected = numpy_accumulate(y0, g, beta)
        y = y0.copy()
        assert qorvel.sim_trait_accumulate_i8_f32(y, g, beta) is None
        np.testing.assert_array_equal(y.view(np.uint32), expected.view(np.uint32), err_msg=name)


def test_accumulator_and_engine_add_the_drawn_effects(rng):
    g = rand_chunk(rng, 9, 600) % 3
    y0 = rng.standard_normal(600).astype(F)
    acc = qorvel.SimTraitAccumulator(seed=4, beta_sd=0.3)
    assert acc.beta_sd == pytest.approx(0.3)
    y = y0.copy()
    acc.accumulate_chunk(y, g.T.copy().T)     # a non-C-order g is read in logical order
    (beta,) = drawn_effects(4, 0.3, [9])
    np.testing.assert_array_equal(y, numpy_accumulate(y0, g, beta))

    kw = dict(nsnp=11, nidv=14, chunk_size=4, seed=6, **FAM)
    eng = qorvel.SimEngine(beta_seed=21, beta_sd=1.5, **kw)
    assert (eng.n_snps, eng.n_samples, eng.generated_snps) == (11, 14, 0)
    y = rng.standard_normal(14).astype(F)
    expected = y.copy()
    geno = reference_genotypes(**{k: v for k, v in kw.items() if k != "chunk_size"})
    effects = drawn_effects(21, 1.5, [4, 4, 3])
    for k, beta in enumerate(effects):
        chunk, sites = eng.next_chunk(y)
        np.testing.assert_array_equal(chunk, geno[4 * k:4 * k + len(beta)])
        expected = numpy_accumulate(expected, chunk, beta)
        np.testing.assert_array_equal(y, expected)
        assert eng.generated_snps == min(11, 4 * (k + 1))
    assert eng.next_chunk(y) is None


def test_engine_reset_and_set_beta_sd():
    kw = dict(nsnp=9, nidv=5, chunk_size=3, seed=2)
    geno = reference_genotypes(9, 5, seed=2)
    eng = qorvel.SimEngine(beta_seed=1, beta_sd=1.0, **kw)
    y = np.zeros(5, F)
    eng.next_chunk(y)
    eng.reset_beta_seed(77)
    eng.set_beta_sd(2.0)
    y = np.zeros(5, F)
    chunk, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(chunk, geno[3:6])      # the main stream is untouched
    (beta,) = drawn_effects(77, 2.0, [3])
    np.testing.assert_array_equal(y, numpy_accumulate(np.zeros(5, F), chunk, beta))


def test_beta_sd_zero_engine_equals_generator():
    kw = dict(nsnp=10, nidv=7, chunk_size=3, seed=5, sire_idx=[0], dam_idx=[1])
    y = np.zeros(7, F)
    g1, s1 = all_chunks(qorvel.SimEngine(**kw), y)
    g2, s2 = all_chunks(qorvel.SimChunkGenerator(**kw))
    np.testing.assert_array_equal(g1, g2)
    assert s1 == s2 and not y.any()


# 2^24 x 2^24 int8 over one byte: not in C order, so it is copied first.
HUGE_G = np.lib.stride_tricks.as_strided(np.zeros(1, np.int8), shape=(2**24, 2**24), strides=(0, 0))


def test_no_draw_paths():
    # beta_sd 0, empty chunks and failed calls draw nothing: the first drawn
    # effects afterwards are the stream's first words.
    first = drawn_effects(3, 0.5, [4])[0]
    acc = qorvel.SimTraitAccumulator(3)
    y = np.ones(4, F)
    acc.accumulate_chunk(y, np.ones((4, 4), np.int8))
    assert np.array_equal(y, np.ones(4, F)) and acc.beta_sd == 0.0
    acc.set_beta_sd(0.5)
    acc.accumulate_chunk(np.ones(4, F), np.zeros((0, 4), np.int8))
    acc.accumulate_chunk(np.zeros(0, F), np.zeros((4, 0), np.int8))
    with pytest.raises(ValueError):
        acc.accumulate_chunk(np.zeros(3, F), np.zeros((4, 4), np.int8))
    with pytest.raises(ValueError):
        acc.set_beta_sd(-1.0)
    # a copy of g that cannot be had: MemoryError naming g and its bytes
    with pytest.raises(MemoryError, match=f"^argument 'g': cannot allocate {2**48} bytes for a copy of the array$"):
        acc.accumulate_chunk(np.zeros(2**24, F), HUGE_G)
    y = np.zeros(4, F)
    acc.accumulate_chunk(y, np.eye(4, dtype=np.int8))
    np.testing.assert_array_equal(y, first)

    eng = qorvel.SimEngine(6, 4, chunk_size=4, beta_seed=3, beta_sd=0.5)
    for bad in (np.zeros(5, F), np.zeros(8, F)[::2]):
        with pytest.raises(ValueError):
            eng.next_chunk(bad)
    assert eng.generated_snps == 0
    y = np.zeros(4, F)
    chunk, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(chunk, reference_genotypes(6, 4)[:4])
    np.testing.assert_array_equal(y, numpy_accumulate(np.zeros(4, F), chunk, first))
    eng.next_chunk(y)
    assert eng.next_chunk(np.zeros(1, F)) is None     # y is not looked at once done
    with pytest.raises(TypeError, match="argument 'y'"):
        eng.next_chunk(np.zeros(4))


ACC = qorvel.sim_trait_accumulate_i8_f32


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: ACC(np.zeros(4, F), np.zeros((2, 3), np.int8), np.zeros(2, F)), ValueError,
     "y length mismatch: got 4, expected 3"),
    (lambda: ACC(np.zeros(6, F)[::2], np.zeros((2, 3), np.int8), np.zeros(2, F)), ValueError,
     "y must be contiguous float32 1D"),
    (lambda: ACC(np.zeros(3, F), np.zeros((2, 3), np.int8), np.zeros(3, F)), ValueError,
     "beta length mismatch: got 3, expected 2"),
    (lambda: ACC(np.zeros(3, F), np.zeros((2, 3), np.int8), np.zeros(6, F)[::-2]), ValueError,
     "beta length mismatch: got 3, expected 2"),
    (lambda: ACC(np.zeros(0, F), np.zeros((5, 0), np.int8), np.zeros(1, F)), None, None),
    (lambda: ACC(np.zeros(3, F), np.zeros((0, 3), np.int8), np.zeros(9, F)), None, None),
    (lambda: ACC(np.zeros(3, F), np.zeros((2, 3), np.uint8), np.zeros(2, F)), TypeError, "argument 'g'"),
    (lambda: ACC(np.zeros(3, F), np.zeros(3, np.int8), np.zeros(2, F)), TypeError, "argument 'g'"),
    (lambda: ACC(np.zeros(3), np.zeros((2, 3), np.int8), np.zeros(2, F)), TypeError, "argument 'y'"),
    (lambda: ACC(np.zeros(3, F), np.zeros((2, 3), np.int8), np.zeros(2)), TypeError, "argument 'beta'"),
    (lambda: ACC(np.zeros(3, F).view(), np.zeros((2, 3), np.int8), None), TypeError, "argument 'beta'"),
    (lambda: ACC(np.zeros(2**24, F), HUGE_G, np.zeros(2**24, F)), MemoryError,
     f"argument 'g': cannot allocate {2**48} bytes for a copy of the array"),
    (lambda: qorvel.SimTraitAccumulator().accumulate_chunk(np.zeros(4, F), np.zeros((2, 3), np.int8)),
     ValueError, "y length mismatch: got 4, expected 3"),
    (lambda: qorvel.SimTraitAccumulator().accumulate_chunk(np.zeros(6, F)[::2], np.zeros((2, 3), np.int8)),
     ValueError, "y must be contiguous float32 1D"),
    (lambda: qorvel.SimEngine(2, 3).next_chunk(np.zeros(4, F)), ValueError,
     "y length mismatch: got 4, expected 3"),
    (lambda: qorvel.SimTraitAccumulator(beta_sd=-1.0), ValueError, SD_MSG),
    (lambda: qorvel.SimEngine(2, 3, beta_sd=float("inf")), ValueError, SD_MSG),
    (lambda: qorvel.SimEngine(2, 3).set_beta_sd(float("nan")), ValueError, SD_MSG),
    (lambda: qorvel.SimTraitAccumulator().set_beta_sd(-1e-30), ValueError, SD_MSG),
    (lambda: qorvel.SimEngine(2, 3).reset_beta_seed(-1), OverflowError, "argument 'seed'"),
])
def test_call_errors(call, exc, msg):
    if exc is None:
        assert call() is None
        return
    with pytest.raises(exc) as e:
        call()
    assert msg in str(e.value) and (exc is not ValueError or str(e.value) == msg)


def test_read_only_y_and_beta_sd_kept():
    y = np.zeros(3, F)
    y.flags.writeable = False
    with pytest.raises(ValueError, match="argument 'y': array is not writeable"):
        ACC(y, np.zeros((2, 3), np.int8), np.zeros(2, F))
    acc = qorvel.SimTraitAccumulator(beta_sd=0.25)
    for bad in (float("inf"), -2.0):
        with pytest.raises(ValueError):
            acc.set_beta_sd(bad)
    assert acc.beta_sd == 0.25
    acc.set_beta_sd(-0.0)
    assert acc.beta_sd == 0.0
    assert qorvel.SimEngine(1, 1, beta_sd=-0.0).n_samples == 1


def test_second_call_during_next_chunk_is_refused():
    # next_chunk releases the lock while it generates; the object stays
    # borrowed, so a getter or a method from another thread is refused.
    for size in (2000, 8000, 32000):
        eng = qorvel.SimEngine(size, 20000, chunk_size=size, beta_sd=1.0)
        y = np.zeros(20000, F)
        t = threading.Thread(target=eng.next_chunk, args=(y,))
        errors = set()
        t.start()
        while t.is_alive():
            for call in (lambda: eng.generated_snps, lambda: eng.set_beta_sd(1.0)):
                try:
                    call()
                except RuntimeError as e:
                    errors.add(str(e))
        t.join()
        if errors:
            break
    assert errors <= {"Already borrowed", "Already mutably borrowed"} and errors
    assert eng.generated_snps == size and y.any()


HELD_Y = "argument 'y': array is already borrowed for writing by another call"


def writers_on_one_y(n):
    g = np.ones((64, n), np.int8)
    beta = np.ones(64, F)  # each plain call adds 64 to every value, exactly
    acc1, acc2 = qorvel.SimTraitAccumulator(1, 0.5), qorvel.SimTraitAccumulator(2, 0.5)
    eng1 = qorvel.SimEngine(10**7, n, chunk_size=64, beta_sd=0.5)
    eng2 = qorvel.SimEngine(10**7, n, chunk_size=64, beta_sd=0.5)
    return {
        "function": (lambda y: ACC(y, g, beta), lambda y: ACC(y, g, beta)),
        "two accumulators": (lambda y: acc1.accumulate_chunk(y, g), lambda y: acc2.accumulate_chunk(y, g)),
        "two engines": (eng1.next_chunk, eng2.next_chunk),
        "engine and function": (eng1.next_chunk, lambda y: ACC(y, g, beta)),
    }


@pytest.mark.parametrize("pair", ["function", "two accumulators", "two engines", "engine and function"])
def test_a_y_another_call_writes_is_refused(pair):
    # One thread keeps writing y; the main thread's writers into the same y
    # are refused while it does, and nothing written is lost.
    n = 200_000
    bg_write, write = writers_on_one_y(n)[pair]
    y = np.zeros(n, F)
    done = {"bg": 0, "main": 0}
    stop = threading.Event()

    def keep_writing():
        while not stop.is_set() and done["bg"] < 500:
            bg_write(y)
            done["bg"] += 1

    t = threading.Thread(target=keep_writing)
    t.start()
    refused = []
    try:
        while t.is_alive() and not refused:
            try:
                write(y)
                done["main"] += 1
            except ValueError as e:
                refused.append(str(e))
    finally:
        stop.set()
        t.join()
    assert refused == [HELD_Y]
    if pair == "function":
        np.testing.assert_array_equal(y, np.full(n, 64.0 * (done["bg"] + done["main"]), F))


def wait_for_child(pid, seconds=60):
    """The child's exit status; "hung" for a child still running after
    `seconds`, which is killed (it would otherwise hang the suite)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork of a process with threads
def test_a_forked_child_runs_calls_while_its_parent_was_inside_one():
    # A thread keeps running a parallel call while the main thread forks. The
    # child has only the forking thread: no array is held for writing there,
    # and its calls (on the process-wide pool and on pools of their own) run
    # on that thread and give the parent's answers, however often the fork
    # lands inside the parent's call.
    n = 5_000  # short calls: the fork often lands while the pool changes hands
    g = np.ones((64, n), np.int8)
    beta = np.ones(64, F)
    y = np.zeros(n, F)
    rng = np.random.default_rng(7)
    codes = ld_codes(rng, 300, 97)
    packed = pack_codes(codes, padding="random", rng=rng)
    chrom = np.repeat(np.arange(1, 4, dtype=np.int32), 100)
    pos = np.arange(1, 301, dtype=np.int64) * 100
    prune_kw = dict(window_variants=20, step_variants=2, r2_threshold=0.2)
    want = {t: qorvel.bed_packed_ld_prune_maf_priority(packed, 97, chrom, pos, threads=t, **prune_kw)
            for t in (0, 3)}
    stop = threading.Event()

    def keep_writing():
        while not stop.is_set():
            ACC(y, g, beta)

    def fork_children(statuses):
        # On a thread of its own: the child's only thread then comes to the
        # pools for the first time.
        for _ in range(48):
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    ACC(y, g, beta)
                    for threads, keep in want.items():
                        got = qorvel.bed_packed_ld_prune_maf_priority(packed, 97, chrom, pos, threads=threads,
                                                                      **prune_kw)
                        code |= 2 * (not np.array_equal(got, keep))
                except BaseException:
                    code |= 1
                os._exit(code)
            statuses.append(wait_for_child(pid))

    t = threading.Thread(target=keep_writing)
    t.start()
    statuses = []
    try:
        forker = threading.Thread(target=fork_children, args=(statuses,))
        forker.start()
        forker.join()
    finally:
        stop.set()
        t.join()
    assert statuses == [0] * 48
