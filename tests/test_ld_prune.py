"""In-memory LD prune with MAF priority and the LD kernel counters, checked
against a plain Python form of the anchor-and-pass rule over NumPy r2."""
import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import (LD_LINK as LINK, ld_codes, numpy_r2, pack_codes, random_codes, reference_prune,
                      unpack_codes)


def prune(packed, n, chrom, pos, **kw):
    return qorvel.bed_packed_ld_prune_maf_priority(packed, n, chrom, pos, **kw)


# ---------------------------------------------------------------------------
# Sets of real size.

@pytest.fixture(scope="module")
def ld_set():
    rng = np.random.default_rng(2024)
    m, n = 900, 141
    codes = ld_codes(rng, m, n)
    chrom = np.repeat(np.arange(1, 4, dtype=np.int32), m // 3)
    chrom = rng.permutation(chrom)                # interleaved codes
    pos = np.cumsum(rng.integers(1, 400, size=m)).astype(np.int64)
    packed = pack_codes(codes, padding="random", rng=rng)
    return codes, packed, n, chrom, pos


CASES = [
    dict(window_variants=50, step_variants=5, r2_threshold=0.2),
    dict(window_variants=10, step_variants=1, r2_threshold=0.5),
    dict(window_variants=4, step_variants=9, r2_threshold=0.1),      # steps wider than the window
    dict(window_variants=1, step_variants=1, r2_threshold=0.01),
    dict(window_bp=3000, step_variants=2, r2_threshold=0.3),
    dict(window_bp=2000, window_variants=3, step_variants=1, r2_threshold=0.3),  # bp decides
    dict(window_bp=1500, step_variants=20, r2_threshold=0.05),
    dict(window_variants=20, step_variants=3, r2_threshold=1.0),
]


@pytest.mark.parametrize("kw", CASES)
def test_keep_mask_matches_reference(ld_set, kw):
    codes, packed, n, chrom, pos = ld_set
    want = reference_prune(codes, chrom, pos, window_bp=kw.get("window_bp"),
                           window_variants=kw.get("window_variants"), step=kw["step_variants"],
                           threshold=kw["r2_threshold"])
    got = prune(packed, n, chrom, pos, threads=1, **kw)
    assert got.dtype == np.bool_ and got.shape == (codes.shape[0],) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(prune(packed, n, chrom, pos, threads=8, **kw), want)


def test_unsorted_positions_and_interleaving(ld_set):
    codes, packed, n, chrom, pos = ld_set
    rng = np.random.default_rng(5)
    upos = pos.copy()
    swap = rng.choice(len(pos), 60, replace=False)
    upos[swap] -= rng.integers(0, 5000, size=60)  # decreasing inside chromosomes
    for kw in (dict(window_bp=2500, step_variants=1), dict(window_bp=800, step_variants=3)):
        want = reference_prune(codes, chrom, upos, window_bp=kw["window_bp"], step=kw["step_variants"])
        np.testing.assert_array_equal(prune(packed, n, chrom, upos, **kw), want)
    # Rows of one code apart from the others prune as if they stood together.
    order = np.argsort(chrom, kind="stable")
    together = prune(packed[order], n, chrom[order], pos[order], window_variants=15, step_variants=2)
    apart = prune(packed, n, chrom, pos, window_variants=15, step_variants=2)
    np.testing.assert_array_equal(together, apart[order])


def test_layouts_are_read_in_row_order(ld_set):
    codes, packed, n, chrom, pos = ld_set
    want = prune(packed, n, chrom, pos, window_variants=12)
    fpacked = np.asfortranarray(packed)
    chrom2 = np.repeat(chrom, 2)[::2]
    pos2 = np.repeat(pos, 2)[::2]
    assert not chrom2.flags.c_contiguous
    np.testing.assert_array_equal(prune(fpacked, n, chrom2, pos2, window_variants=12), want)


# ---------------------------------------------------------------------------
# Small worked cases.

def carriers(n, idx):
    """A row of homozygotes: 11 for the listed samples, 00 elsewhere."""
    row = np.zeros(n, dtype=np.uint8)
    row[list(idx)] = 3
    return row


def test_four_row_example():
    # MAF 0.10, 0.30, 0.05, 0.20; r2: A-C 0.47, A-D 0.44, B-D 0.58 linked at
    # 0.3; A-B 0.26, C-D 0.21, B-C 0.12 not. A removes C, B removes D, A keeps.
    n = 100
    a = range(10)
    d = range(20)
    b = range(30)
    c = range(5)
    codes = np.array([carriers(n, a), carriers(n, b), carriers(n, c), carriers(n, d)])
    r2 = numpy_r2(codes)
    assert r2[0, 2] > 0.3 and r2[0, 3] > 0.3 and r2[1, 3] > 0.3
    assert r2[0, 1] < 0.3 and r2[2, 3] < 0.3 and r2[1, 2] < 0.3
    got = prune(pack_codes(codes), n, np.zeros(4, np.int32), np.arange(4, dtype=np.int64),
                window_variants=4, r2_threshold=0.3)
    np.testing.assert_array_equal(got, [True, True, False, False])


@pytest.mark.parametrize("rows, want", [
    # three rows linked pairwise, MAF A > B > C: A removes B, then C
    ([range(30), range(25), range(20)], [True, False, False]),
    # identical rows, equal MAF: the later goes
    ([range(30), range(30)], [True, False]),
    # the earlier row has the lower MAF: the earlier goes
    ([range(25), range(30)], [False, True]),
])
def test_maf_priority(rows, want):
    n = 100
    codes = np.array([carriers(n, r) for r in rows])
    got = prune(pack_codes(codes), n, np.zeros(len(rows), np.int32), np.arange(len(rows), dtype=np.int64),
                window_variants=10, r2_threshold=0.5)
    np.testing.assert_array_equal(got, want)


def test_threshold_is_exclusive():
    n = 100
    rng = np.random.default_rng(3)
    codes = random_codes(rng, 2, n, p_missing=0.0, freqs=[0.3, 0.3])
    codes[1, :60] = codes[0, :60]
    for missing in (False, True):
        c = codes.copy()
        if missing:
            c[1, 99] = 1
        r2 = numpy_r2(c)[0, 1]
        args = (pack_codes(c), n, np.zeros(2, np.int32), np.arange(2, dtype=np.int64))
        assert prune(*args, window_variants=2, r2_threshold=r2).all()
        assert prune(*args, window_variants=2, r2_threshold=r2 * LINK).all()
        assert not prune(*args, window_variants=2, r2_threshold=r2 * (1 - 1e-9)).all()
    # r2 = 1 does not exceed a threshold of 1.
    same = np.array([codes[0], codes[0]])
    assert prune(pack_codes(same), n, np.zeros(2, np.int32), np.arange(2, dtype=np.int64),
                 window_variants=2, r2_threshold=1.0).all()


def test_bp_window_edge():
    # window_bp 100: rows at 0 and 100 share a window; 101 meets only 100.
    n = 60
    base = carriers(n, range(20))
    codes = np.array([base, carriers(n, range(25)), base])
    r2 = numpy_r2(codes)
    assert r2[0, 2] == pytest.approx(1.0) and r2[0, 1] < 0.9
    pos = np.array([0, 100, 101], dtype=np.int64)
    got = prune(pack_codes(codes), n, np.zeros(3, np.int32), pos, window_bp=100, r2_threshold=0.9)
    np.testing.assert_array_equal(got, [True, True, True])
    got = prune(pack_codes(codes), n, np.zeros(3, np.int32), pos, window_bp=101, r2_threshold=0.9)
    np.testing.assert_array_equal(got, [True, True, False])


def test_empty_and_single_rows():
    got = prune(np.zeros((0, 3), np.uint8), 10, np.zeros(0, np.int32), np.zeros(0, np.int64), window_variants=5)
    assert got.dtype == np.bool_ and got.shape == (0,)
    one = pack_codes(np.array([[0, 2, 3, 1, 0]]))
    assert prune(one, 5, np.zeros(1, np.int32), np.zeros(1, np.int64), window_bp=10).tolist() == [True]


# ---------------------------------------------------------------------------
# Argument checks.

def _args(**over):
    a = dict(packed=np.zeros((2, 2), np.uint8), n_samples=5, chrom_codes=np.zeros(2, np.int32),
             positions=np.zeros(2, np.int64), window_variants=3)
    a.update(over)
    return a


@pytest.mark.parametrize("over, message", [
    (dict(n_samples=0, r2_threshold=float("nan")), "n_samples must be > 0"),
    (dict(r2_threshold=float("nan"), step_variants=0), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=0.0), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=-0.1), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=1.5), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=float("inf")), "r2_threshold must be finite and in (0, 1]"),
    (dict(step_variants=0, window_variants=None), "step_variants must be > 0"),
    (dict(window_variants=None, packed=np.zeros((2, 9), np.uint8)), "provide one of window_bp or window_variants"),
    (dict(window_bp=0, window_variants=0), "window_bp must be > 0"),
    (dict(window_bp=-5), "window_bp must be > 0"),
    (dict(window_bp=10, window_variants=0), "window_variants must be > 0"),
    (dict(packed=np.zeros((2, 3), np.uint8), chrom_codes=np.zeros(1, np.int32)),
     "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    (dict(chrom_codes=np.zeros(3, np.int32), positions=np.zeros(1, np.int64)),
     "chrom_codes length mismatch: got 3, expected 2"),
    (dict(positions=np.zeros(1, np.int64)), "positions length mismatch: got 1, expected 2"),
    # ceil(n/4) without wrapping: (n + 3) / 4 would be 0 here
    (dict(n_samples=2**64 - 1, packed=np.zeros((0, 0), np.uint8), chrom_codes=np.zeros(0, np.int32),
          positions=np.zeros(0, np.int64)),
     f"packed second dimension mismatch: got 0, expected {2**62} for n_samples={2**64 - 1}"),
])
def test_argument_checks_in_order(over, message):
    with pytest.raises(RuntimeError) as e:
        qorvel.bed_packed_ld_prune_maf_priority(**_args(**over))
    assert str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'chrom_codes'"):
        qorvel.bed_packed_ld_prune_maf_priority(**_args(chrom_codes=np.zeros(2, np.int64)))
    with pytest.raises(OverflowError):
        qorvel.bed_packed_ld_prune_maf_priority(**_args(window_variants=-1))
    assert qorvel.bed_packed_ld_prune_maf_priority(**_args(r2_threshold=5e-324)).tolist() == [True, True]


# ---------------------------------------------------------------------------
# Kernel counters and the scalar switch.

COUNTER_SCRIPT = """
import numpy as np, qorvel
rng = np.random.default_rng(8)
n = 300
codes = rng.integers(0, 4, size=(40, n)).astype(np.uint8)
codes[codes == 1] = 0
codes[1::2] = codes[0::2]
codes[20:, 5] = 1                      # rows 20.. have a missing call
shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
packed = np.zeros((40, (n + 3) // 4), np.uint8)
for k in range(4):
    packed |= codes[:, k::4] << shifts[k]
chrom = np.zeros(40, np.int32); pos = np.arange(40, dtype=np.int64)
print(repr(qorvel.packed_prune_kernel_stats()))
keep = qorvel.bed_packed_ld_prune_maf_priority(packed[20:], n, chrom[20:], pos[20:], window_variants=40)
print(repr(qorvel.packed_prune_kernel_stats()))
keep = qorvel.bed_packed_ld_prune_maf_priority(packed[:20], n, chrom[:20], pos[:20], window_variants=40,
                                               r2_threshold=0.001)
print(repr(qorvel.packed_prune_kernel_stats()))
print(repr(keep.tolist()))
print(repr(qorvel.packed_prune_kernel_stats(reset=True)))
print(repr(qorvel.packed_prune_kernel_stats(np.bool_(False))))
"""


def counter_run(env):
    out = run_py(COUNTER_SCRIPT, env=env).stdout.splitlines()
    return [eval(line) for line in out]


def test_kernel_stats_table():
    fresh, after_pairwise, after_dot, keep, reset, again = counter_run({})
    avx2 = fresh[1]
    assert fresh == ("x86_64+avx2" if avx2 else "x86_64+scalar", avx2, False, False, 0, 0, 0, 0, 0.0)
    assert after_pairwise == fresh                 # only rows with missing calls: no dot kernel
    total = after_dot[4]
    assert total > 0 and after_dot[5] + after_dot[7] == total and after_dot[6] == 0 and after_dot[2] is False
    if avx2:
        assert after_dot[5] == total and after_dot[8] == 1.0
    assert reset[4:] == (0, 0, 0, 0, 0.0) and again[4:] == (0, 0, 0, 0, 0.0)

    forced = counter_run({"QORVEL_PRUNE_FORCE_SCALAR": " Yes "})
    f_fresh, _, f_dot, f_keep, _, _ = forced
    assert f_fresh[0] == "x86_64+scalar(forced)" and f_fresh[1] == avx2 and f_fresh[3] is True
    assert f_dot[4] == total and f_dot[7] == total and f_dot[5] == 0 and f_dot[8] == 0.0
    assert f_keep == keep                          # identical bits, identical mask

    for value in ("2", "enable", ""):
        assert counter_run({"QORVEL_PRUNE_FORCE_SCALAR": value})[0][3] is False


def test_forced_scalar_gives_identical_masks(ld_set, tmp_path):
    codes, packed, n, chrom, pos = ld_set
    rows = np.arange(len(codes))     # complete pairs and pairs with missing calls
    save = tmp_path / "set.npz"
    script = f"""
import numpy as np, qorvel
d = np.load({str(save)!r})
k = qorvel.bed_packed_ld_prune_maf_priority(d["packed"], {n}, d["chrom"], d["pos"], window_variants=25,
                                            step_variants=2, r2_threshold=0.15)
print(repr(np.flatnonzero(k).tolist()))
"""
    np.savez(save, packed=packed[rows], chrom=chrom[rows], pos=pos[rows])
    got = [eval(run_py(script, env=env).stdout) for env in ({}, {"QORVEL_PRUNE_FORCE_SCALAR": "1"})]
    assert got[0] == got[1]
    want = reference_prune(codes[rows], chrom[rows], pos[rows], window_variants=25, step=2, threshold=0.15)
    assert got[0] == np.flatnonzero(want).tolist()


def test_reset_argument_must_be_bool():
    with pytest.raises(TypeError, match="argument 'reset'"):
        qorvel.packed_prune_kernel_stats(reset=1)
    assert len(qorvel.packed_prune_kernel_stats(True)) == 9
