"""Row flip flags, decoded rows and decoded statistics of the packed record,
checked against the NumPy decoder of tests/fixtures.py."""
import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import code_counts, decode_dosages, pack_codes, random_codes

SIZES = [1, 3, 4, 5, 255, 256, 1024, 1029]


def make_record(rng, n, m=23, padding="random"):
    codes = random_codes(rng, m, n, p_missing=0.15)
    codes[0] = 1                       # all missing
    if m > 2:
        codes[1] = np.resize([0, 3], n)    # p = 0.5 for even n
    packed = pack_codes(codes, padding=padding, rng=rng)
    row_flip = rng.random(m) < 0.5
    row_maf = rng.uniform(0, 0.5, m).astype(np.float32)
    return codes, packed, row_flip, row_maf


@pytest.mark.parametrize("n", SIZES)
def test_flip_mask_matches_counts(rng, n):
    codes, packed, _, _ = make_record(rng, n)
    missing, het, hom = code_counts(codes)
    called = n - missing
    with np.errstate(invalid="ignore"):
        want = (called > 0) & ((het + 2 * hom) / (2.0 * np.maximum(called, 1)) > 0.5)
    got = qorvel.bed_packed_row_flip_mask(packed, n)
    assert got.dtype == np.bool_ and got.shape == (codes.shape[0],)
    np.testing.assert_array_equal(got, want)


def test_flip_mask_half_and_padding():
    # 4 samples 0,0,3,3: p = 1/2, no flip; one more 11 flips. Five samples in
    # two bytes: the padding codes of the second byte never count.
    rows = pack_codes(np.array([[0, 0, 3, 3, 1], [0, 0, 3, 3, 3], [0, 1, 1, 1, 1]]))
    dirty = rows.copy()
    dirty[:, 1] |= 0xFC
    for p in (rows, dirty):
        np.testing.assert_array_equal(qorvel.bed_packed_row_flip_mask(p, 5), [False, True, False])
    empty = qorvel.bed_packed_row_flip_mask(np.zeros((0, 2), np.uint8), 5)
    assert empty.shape == (0,)


@pytest.mark.parametrize("n", SIZES)
def test_decode_rows_matches_numpy(rng, n):
    codes, packed, row_flip, row_maf = make_record(rng, n)
    m = codes.shape[0]
    miss = np.maximum(2 * row_maf, 0)
    ref = decode_dosages(packed, n, row_flip, missing=miss)
    rows = rng.integers(0, m, size=17).astype(np.int64)
    rows[:3] = [0, 0, m - 1]
    out = qorvel.bed_packed_decode_rows_f32(packed, n, rows, row_flip, row_maf)
    assert out.dtype == np.float32 and out.shape == (17, n) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, ref[rows].astype(np.float32))
    # All samples given explicitly equals None.
    same = qorvel.bed_packed_decode_rows_f32(packed, n, rows, row_flip, row_maf, np.arange(n, dtype=np.int64))
    np.testing.assert_array_equal(same, out)
    # A selection with repeats and reordering; long enough for the vector path.
    sel = rng.integers(0, n, size=max(40, n // 2)).astype(np.int64)
    sub = qorvel.bed_packed_decode_rows_f32(packed, n, rows, row_flip, row_maf, sel)
    np.testing.assert_array_equal(sub, ref[rows][:, sel].astype(np.float32))


@pytest.mark.parametrize("n", SIZES)
def test_decode_stats_matches_numpy(rng, n):
    codes, packed, row_flip, row_maf = make_record(rng, n)
    sel = rng.permutation(np.repeat(np.arange(n), 2))[: max(1, n)].astype(np.int64)
    ref = decode_dosages(packed, n, row_flip, missing=2 * row_maf.astype(np.float64))[:, sel]
    dec, s, ss = qorvel.bed_packed_decode_stats_f64(packed, n, row_flip, row_maf, sel, threads=2)
    assert dec.dtype == np.float64 and dec.shape == ref.shape
    np.testing.assert_array_equal(dec, ref)
    np.testing.assert_allclose(s, ref.sum(axis=1), rtol=1e-13, atol=1e-12)
    np.testing.assert_allclose(ss, (ref ** 2).sum(axis=1), rtol=1e-13, atol=1e-12)


def test_missing_value_rules():
    # One row per frequency; all four samples missing except a hom. first allele.
    packed = pack_codes(np.array([[1, 0, 1, 1]] * 3))
    maf = np.array([0.3, -0.1, np.nan], dtype=np.float32)
    flip = np.array([True, False, False])
    rows = np.arange(3, dtype=np.int64)
    f32 = qorvel.bed_packed_decode_rows_f32(packed, 4, rows, flip, maf)
    np.testing.assert_array_equal(f32[:, 0], np.float32([0.6, 0, 0]))
    assert f32[0, 1] == 2.0  # flipped 00 reads 2
    dec, s, _ = qorvel.bed_packed_decode_stats_f64(packed, 4, flip, maf, np.arange(4, dtype=np.int64))
    np.testing.assert_array_equal(dec[:2, 0], [2 * np.float64(np.float32(0.3)), 2 * np.float64(np.float32(-0.1))])
    assert np.isnan(dec[2, 0]) and np.isnan(s[2])


def test_empty_record_and_layouts(rng):
    empty = np.zeros((0, 2), np.uint8)
    none_b, none_f = np.zeros(0, bool), np.zeros(0, np.float32)
    out = qorvel.bed_packed_decode_rows_f32(empty, 5, np.zeros(0, np.int64), none_b, none_f)
    assert out.shape == (0, 5)
    dec, s, ss = qorvel.bed_packed_decode_stats_f64(empty, 5, none_b, none_f, np.arange(3, dtype=np.int64))
    assert dec.shape == (0, 3) and s.shape == (0,) and ss.shape == (0,)
    # Fortran-ordered packed and strided row_flip/row_maf (accepted by the stats decoder).
    codes, packed, row_flip, row_maf = make_record(rng, 37)
    f_packed = np.asfortranarray(packed)
    sel = np.arange(37, dtype=np.int64)
    rows = np.arange(packed.shape[0], dtype=np.int64)
    np.testing.assert_array_equal(qorvel.bed_packed_decode_rows_f32(f_packed, 37, rows, row_flip, row_maf),
                                  qorvel.bed_packed_decode_rows_f32(packed, 37, rows, row_flip, row_maf))
    np.testing.assert_array_equal(qorvel.bed_packed_row_flip_mask(f_packed, 37),
                                  qorvel.bed_packed_row_flip_mask(packed, 37))
    flip2 = np.repeat(row_flip, 2)[::2]
    maf2 = np.repeat(row_maf, 2)[::2]
    a = qorvel.bed_packed_decode_stats_f64(packed, 37, flip2, maf2, sel)
    b = qorvel.bed_packed_decode_stats_f64(f_packed, 37, row_flip, row_maf, sel)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def _errors_cases():
    p = np.zeros((3, 2), np.uint8)
    fl, mf = np.zeros(3, bool), np.zeros(3, np.float32)
    rows = np.arange(3, dtype=np.int64)
    sel = np.arange(5, dtype=np.int64)
    strided_maf = np.zeros(6, np.float32)[::2]
    d = qorvel.bed_packed_decode_rows_f32
    s = qorvel.bed_packed_decode_stats_f64
    f = qorvel.bed_packed_row_flip_mask
    return [
        (lambda: f(p, 0), RuntimeError, "n_samples must be > 0"),
        (lambda: f(p, 9), RuntimeError, "packed second dimension mismatch: got 2, expected 3 for n_samples=9"),
        (lambda: d(p, 0, rows, fl[:1], mf), RuntimeError, "n_samples must be > 0"),
        (lambda: d(p, 5, rows, fl[:2], mf), RuntimeError, "row_flip length mismatch: got 2, expected 3"),
        (lambda: d(p, 5, rows, fl, mf[:1]), RuntimeError, "row_maf length mismatch: got 1, expected 3"),
        (lambda: d(p, 5, rows, fl, strided_maf), TypeError, "The given array is not contiguous"),
        (lambda: d(p, 5, np.arange(6, dtype=np.int64)[::2], fl, mf), TypeError, "The given array is not contiguous"),
        (lambda: d(p, 5, np.array([0, -1], np.int64), fl, mf), RuntimeError, "row_indices[1] must be >= 0, got -1"),
        (lambda: d(p, 5, np.array([3], np.int64), fl, mf), RuntimeError, "row_indices[0] out of range: 3 >= 3"),
        (lambda: d(p, 5, rows, fl, mf, np.array([5], np.int64)), RuntimeError,
         "sample_indices[0] out of range: 5 >= 5"),
        (lambda: d(p, 5, rows, fl, mf, np.zeros(0, np.int64)), RuntimeError, "sample_indices must not be empty"),
        (lambda: s(p, 5, fl, mf, np.zeros(0, np.int64)), RuntimeError, "sample_indices must not be empty"),
        (lambda: s(p, 5, fl, mf, sel[::2]), TypeError, "The given array is not contiguous"),
        (lambda: s(p, 5, fl, mf[:2], sel), RuntimeError, "row_maf length mismatch: got 2, expected 3"),
        (lambda: s(p, 4, fl, mf, sel), RuntimeError, "packed second dimension mismatch: got 2, expected 1 for n_samples=4"),
        (lambda: d(p, 5, rows, fl, mf.astype(np.float64)), TypeError, "argument 'row_maf'"),
        (lambda: s(p, 5, fl, mf, sel, threads=-1), OverflowError, "argument 'threads'"),
    ]


@pytest.mark.parametrize("call, exc, msg", _errors_cases())
def test_error_messages(call, exc, msg):
    with pytest.raises(exc) as ei:
        call()
    if exc is RuntimeError:
        assert str(ei.value) == msg
    else:
        assert msg in str(ei.value)


def test_vector_and_scalar_paths_agree():
    code = """
        import hashlib, sys, numpy as np, qorvel
        sys.path.insert(0, %r)
        from fixtures import pack_codes, random_codes
        rng = np.random.default_rng(5)
        out = []
        for n in (127, 128, 130, 200, 1024, 1031):
            codes = random_codes(rng, 9, n, p_missing=0.2)
            packed = pack_codes(codes, padding="random", rng=rng)
            flip = rng.random(9) < 0.5
            maf = rng.uniform(0, 0.5, 9).astype(np.float32)
            rows = np.arange(9, dtype=np.int64)
            out.append(qorvel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf))
            for k in (31, 32, 77):
                sel = rng.integers(0, n, k).astype(np.int64)
                out.append(qorvel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, sel))
        print(hashlib.sha256(np.concatenate([o.ravel() for o in out]).tobytes()).hexdigest())
    """
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    vec = run_py(code % here, env={"QV_BED_DECODE_SIMD": " TRUE "}).stdout
    scal = run_py(code % here, env={"QV_BED_DECODE_SIMD": "y", "QV_BED_SUBSET_SIMD": "Off"}).stdout
    default = run_py(code % here).stdout
    assert len(vec) > 0 and vec == scal == default
