"""packed_mtm_f64: the cross-product D'D of decoded packed rows, against NumPy."""
import re

import numpy as np
import pytest

import qorvel
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import decode_dosages, pack_codes, random_codes


def record(rng, m=97, n=37, p_missing=0.1):
    codes = random_codes(rng, m, n, p_missing=p_missing)
    codes[4] = 1  # every genotype missing
    packed = pack_codes(codes, padding="random", rng=rng)
    flip = rng.random(m) < 0.4
    flip[4] = True  # a missing genotype of a flipped row is still 2 * maf
    maf = rng.uniform(0.0, 0.5, size=m).astype(np.float32)
    return packed, n, flip, maf


def reference(packed, n, flip, maf, idx=None):
    d = decode_dosages(packed, n, flip, missing=2.0 * maf.astype(np.float64))
    if idx is not None:
        d = d[:, idx]
    return d.T @ d


def assert_close(got, want):
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())
    np.testing.assert_array_equal(got, got.T)


SELECTIONS = {
    "none": None,
    "identity": np.arange(37, dtype=np.int64),
    "permuted": np.random.default_rng(1).permutation(37).astype(np.int64),
    "repeats": np.array([5, 0, 0, 36, 17, 3, 3, 22, 5], dtype=np.int64),
}


@pytest.mark.parametrize("sel", list(SELECTIONS))
@pytest.mark.parametrize("block_rows,threads", [(1, 0), (13, 2), (0, 1), (4096, 0)])
@pytest.mark.parametrize("scratch", [None, "0", "yes"])
def test_matches_numpy(rng, monkeypatch, sel, block_rows, threads, scratch):
    if scratch is None:
        monkeypatch.delenv("QV_GRM_PACKED_CBLAS_BETA0", raising=False)
    else:
        monkeypatch.setenv("QV_GRM_PACKED_CBLAS_BETA0", scratch)
    packed, n, flip, maf = record(rng)
    idx = SELECTIONS[sel]
    got = qorvel.packed_mtm_f64(packed, n, flip, maf, sample_indices=idx, block_rows=block_rows,
                                threads=threads)
    want = reference(packed, n, flip, maf, idx)
    assert_close(got, want)
    if sel == "repeats":
        assert np.array_equal(got[1], got[2]) and np.array_equal(got[:, 0], got[:, 8])
    # The all-missing row adds (2 maf)^2 everywhere.
    keep = np.ones(len(flip), bool)
    keep[4] = False
    rest = reference(packed[keep], n, flip[keep], maf[keep], idx)
    np.testing.assert_allclose(got - rest, np.full_like(rest, (2.0 * float(maf[4])) ** 2), rtol=1e-9,
                               atol=1e-9)


@pytest.mark.parametrize("n,sel,block_rows,threads", [
    (515, None, 300, 2),    # tiles of the pooled update, partial last byte and block
    (1003, "half", 4096, 3),  # a permuted subset, one block
    (130, None, 64, 1),     # one update on the calling thread
])
def test_called_products_exact_and_missing_terms(rng, n, sel, block_rows, threads):
    m = 700
    codes = random_codes(rng, m, n, p_missing=0.0)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.0, 0.5, size=m).astype(np.float32)
    idx = None if sel is None else rng.permutation(n)[: n // 2 + 1].astype(np.int64)
    # Without missing calls every product and sum is an integer: bit-exact.
    packed = pack_codes(codes, padding="random", rng=rng)
    got = qorvel.packed_mtm_f64(packed, n, flip, maf, sample_indices=idx, block_rows=block_rows, threads=threads)
    np.testing.assert_array_equal(got, reference(packed, n, flip, maf, idx))
    # Missing calls: scattered ones (under 1 in 16 of a row), rows mostly or
    # wholly missing, a sample missing everywhere and one next to it.
    codes[rng.random(codes.shape) < 0.02] = 1
    codes[10:12, : n // 2] = 1
    codes[200] = 1
    codes[:, n // 2] = 1
    codes[::3, n // 2 + 1] = 1
    packed = pack_codes(codes, padding="random", rng=rng)
    got = qorvel.packed_mtm_f64(packed, n, flip, maf, sample_indices=idx, block_rows=block_rows, threads=threads)
    assert_close(got, reference(packed, n, flip, maf, idx))


@pytest.mark.parametrize("block_rows", [3 << 15, 1 << 23])
def test_float32_sums_folded_before_two_to_the_24(monkeypatch, block_rows):
    # Four samples at dosage 2 in 2^22 + 8 rows, then one row at dosage 1:
    # every entry is 2^24 + 33, which float32 cannot hold. Blocks of 3 x 2^15
    # rows do not divide 2^22; one block of all rows is cut inside.
    monkeypatch.setenv("QV_GRM_BLOCK_EXACT", "1")
    m = (1 << 22) + 9
    packed = np.full((m, 1), 0xFF, np.uint8)
    packed[-1] = 0xAA
    got = qorvel.packed_mtm_f64(packed, 4, np.zeros(m, bool), np.zeros(m, np.float32), block_rows=block_rows)
    np.testing.assert_array_equal(got, np.full((4, 4), float((1 << 24) + 33)))


def test_non_contiguous_inputs_are_copied(rng):
    packed, n, flip, maf = record(rng, n=40)
    want = reference(packed, n, flip, maf)
    got = qorvel.packed_mtm_f64(np.asfortranarray(packed), n, np.repeat(flip, 2)[::2],
                                np.repeat(maf, 2)[::2])
    assert_close(got, want)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        qorvel.packed_mtm_f64(packed, n, flip, maf, sample_indices=np.arange(8, dtype=np.int64)[::2])


def test_errors(rng):
    packed, n, flip, maf = record(rng, m=10, n=9)
    cases = [
        ((packed, 0, flip, maf), {}, "n_samples must be > 0"),
        ((packed[:0], n, flip[:0], maf[:0]), {}, "packed must contain at least one SNP row"),
        ((packed, 13, flip, maf), {}, "packed second dimension mismatch: got 3, expected 4 for n_samples=13"),
        ((packed, n, flip[:9], maf), {}, "row_flip length mismatch: got 9, expected 10"),
        ((packed, n, flip, maf[:9]), {}, "row_maf length mismatch: got 9, expected 10"),
        ((packed, n, flip, maf), {"sample_indices": np.array([0, -2], np.int64)},
         "sample_indices[1] must be >= 0, got -2"),
        ((packed, n, flip, maf), {"sample_indices": np.array([9], np.int64)},
         "sample_indices[0] out of range: 9 >= 9"),
        ((packed, n, flip, maf), {"sample_indices": np.array([], np.int64)}, "sample_indices must not be empty"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(RuntimeError, match="^" + re.escape(msg) + "$"):
            qorvel.packed_mtm_f64(*args, **kw)
    # Element types are taken exactly, never cast.
    for pos, bad in ((0, packed.astype(np.int8)), (2, flip.astype(np.uint8)), (3, maf.astype(np.float64))):
        args = [packed, n, flip, maf]
        args[pos] = bad
        with pytest.raises(TypeError):
            qorvel.packed_mtm_f64(*args)


def test_progress_points_and_callback_errors(rng):
    packed, n, flip, maf = record(rng, m=100, n=12)
    seen = []
    qorvel.packed_mtm_f64(packed, n, flip, maf, block_rows=30, progress_callback=lambda d, t: seen.append((d, t)))
    assert seen == [(30, 100), (60, 100), (90, 100), (100, 100)]  # every block by default
    seen.clear()
    qorvel.packed_mtm_f64(packed, n, flip, maf, block_rows=7, progress_every=20,
                          progress_callback=lambda d, t: seen.append((d, t)))
    assert seen == [(21, 100), (42, 100), (63, 100), (84, 100), (100, 100)]
    seen.clear()
    qorvel.packed_mtm_f64(packed, n, flip, maf, block_rows=7, progress_every=10**6,
                          progress_callback=lambda d, t: seen.append((d, t)))
    assert seen == [(100, 100)]

    def stop(done, total):
        raise ValueError("stop")
    with pytest.raises(RuntimeError, match=r"^ValueError: stop$"):
        qorvel.packed_mtm_f64(packed, n, flip, maf, block_rows=7, progress_callback=stop)

    class Mute(Exception):
        def __str__(self):
            raise TypeError

    def mute(done, total):
        raise Mute
    with pytest.raises(RuntimeError, match=r"Mute: <exception str\(\) failed>$"):
        qorvel.packed_mtm_f64(packed, n, flip, maf, progress_callback=mute)


def interrupt_record(n, m):
    rng = np.random.default_rng(0)
    return rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8), n, np.zeros(m, bool), np.full(m, 0.3, np.float32)


@pytest.mark.parametrize("threads", [0, 2])
def test_ctrl_c(threads):
    # Many small blocks, no callback: the check before each block sees it.
    with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        call_with_ctrl_c(qorvel.packed_mtm_f64, *interrupt_record(64, 40000), block_rows=1, threads=threads)
    # One long block with a callback: Ctrl+C at the progress point after it
    # is KeyboardInterrupt too.
    with pytest.raises(KeyboardInterrupt) as e:
        call_with_ctrl_c(qorvel.packed_mtm_f64, *interrupt_record(600, 4000), block_rows=4096, threads=threads,
                         at_done=0)
    assert str(e.value) == "Interrupted by user (Ctrl+C)."


def test_stage_timing_and_block_budget(tmp_path, rng):
    packed, n, flip, maf = record(rng, m=40, n=30)
    np.savez(tmp_path / "rec.npz", packed=packed, flip=flip, maf=maf)
    code = f"""
        import numpy as np, qorvel
        r = np.load(r"{tmp_path / 'rec.npz'}")
        qorvel.packed_mtm_f64(r["packed"], {n}, r["flip"], r["maf"], block_rows=16, threads=2)
        qorvel.packed_mtm_f64(r["packed"], {n}, r["flip"], r["maf"], block_rows=0,
                              sample_indices=np.array([1, 2, 3], np.int64), threads=2)
    """
    # 0.001 MiB = 1048 bytes: 1048 / (8 bytes x 30 samples) = 4 rows of all
    # samples; a subset reserves 4 x 30 x 2 bytes, leaving 808 / 24 = 33 rows,
    # capped by block_rows 0 -> 1.
    cases = [({}, ["16", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "0.001"}, ["4", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "0.000001"}, ["1", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "nan"}, ["16", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "lots"}, ["16", "1"]),
             ({"QV_GRM_PACKED_BLOCK_TARGET_MB": "0.001", "QV_GRM_BLOCK_EXACT": "on"}, ["16", "1"])]
    for env, rows in cases:
        err = run_py(code, env={"QV_MLM_PACKED_MTM_STAGE_TIMING": "y", **env}).stderr
        lines = [l for l in err.splitlines() if l.startswith("Packed MTM stage timing: ")]
        assert len(lines) == 2, err
        assert [re.search(r"row_step=(\d+),", l).group(1) for l in lines] == rows, (env, lines)
    assert re.fullmatch(
        r"Packed MTM stage timing: decode=\d+\.\d{3}s \(\d+\.\d%\), gemm=\d+\.\d{3}s \(\d+\.\d%\), "
        r"other=\d+\.\d{3}s \(\d+\.\d%\), total=\d+\.\d{3}s, row_step=16, n_samples=30, full_sample=yes, "
        r"threads=2", lines[0])
    assert lines[1].endswith("n_samples=3, full_sample=no, threads=2")
    assert "Packed MTM" not in run_py(code).stderr
