"""Signed feature hashing of packed rows: bed_packed_signed_hash_f32,
bed_packed_signed_hash_ztz_stats_f64 and bed_packed_signed_hash_kernels_f64,
checked against a NumPy uint64 reimplementation of the hash and float64
NumPy features."""
import numpy as np
import pytest

import qorvel as q
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import pack_codes, random_codes, unpack_codes

GOLDEN = np.uint64(0x9E3779B97F4A7C15)
NO_SNPS = "No SNPs left after signed hashing filters; relax min_maf/max_missing."


def mix(v):
    with np.errstate(over="ignore"):
        z = v + GOLDEN
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def ref_hash(rows, seed, n_buckets):
    """(bucket, sign) of each row index, in uint64 arithmetic."""
    j = np.asarray(rows, dtype=np.uint64)
    seed = np.uint64(seed)
    with np.errstate(over="ignore"):
        x = j * GOLDEN
        bucket = mix(x ^ seed) % np.uint64(n_buckets)
        rot = (x << np.uint64(17)) | (x >> np.uint64(47))
        h = mix(rot ^ (seed + np.uint64(0x517CC1B727220A95)))
    return bucket.astype(np.int64), np.where(h & np.uint64(1), -1.0, 1.0)


def ref_keep(row_maf, row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True):
    p = np.asarray(row_maf, dtype=np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        keep = np.isfinite(p) & (p <= 0.5) & (p >= np.float32(min_maf))
        if row_missing is not None:
            r = np.asarray(row_missing, dtype=np.float32)
            keep &= np.isfinite(r) & (r <= np.float32(max_missing))
        if standardize:
            v = (p + p) * (np.float32(1) - p)
            keep &= np.isfinite(v) & (v > np.float32(1e-12))
    return keep


def ref_values(packed, n_samples, row_flip, row_maf, standardize):
    """Per-row float64 values x(j, s) of the hashing (before signs)."""
    codes = unpack_codes(packed, n_samples)
    p = np.clip(np.asarray(row_maf, dtype=np.float64), 0, 0.5)[:, None]
    t = 2 * p
    d = np.array([0.0, 0.0, 1.0, 2.0])[codes]
    d = np.where(np.asarray(row_flip)[:, None], 2 - d, d)
    d = np.where(codes == 1, t, d)
    if standardize:
        return (d - t) / np.sqrt(np.maximum((1 - p) * t, 1e-12))
    return d


def ref_features(packed, n_samples, row_flip, row_maf, n_buckets, seed=20260428, sel=None, standardize=True,
                 **filt):
    """Unscaled (n_buckets, n_sel) float64 features."""
    m = packed.shape[0]
    sel = np.arange(n_samples) if sel is None else sel
    keep = ref_keep(row_maf, standardize=standardize, **filt)
    bucket, sign = ref_hash(np.arange(m), seed, n_buckets)
    x = ref_values(packed, n_samples, row_flip, row_maf, standardize)[:, sel]
    Z = np.zeros((n_buckets, len(sel)))
    np.add.at(Z, bucket[keep], sign[keep, None] * x[keep])
    return Z, int(keep.sum())


@pytest.fixture(scope="module")
def record():
    rng = np.random.default_rng(17)
    m, n = 300, 97
    codes = random_codes(rng, m, n, p_missing=0.1)
    packed = pack_codes(codes, padding="random", rng=rng)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.0, 0.5, m).astype(np.float32)
    maf[:6] = [0.6, np.nan, np.inf, 0.0, 0.01, 0.5]
    missing = rng.uniform(0, 0.3, m).astype(np.float32)
    missing[10] = np.nan
    return packed, n, flip, maf, missing


def test_splitmix_reference_matches_known_values():
    assert int(mix(np.uint64(20260428))) == 0x33166D0B9324C99E


@pytest.mark.parametrize("n_buckets,expected", [
    (64, [30, 27, 28, 47, 45, 60]),
    (1000, [670, 451, 692, 823, 773, 556]),
])
def test_buckets_and_signs_of_the_first_rows(n_buckets, expected):
    # Row j carries a single heterozygous call at sample j: with raw dosages the
    # feature of sample j is sign(j) in bucket(j) and 0 elsewhere.
    m = 300
    codes = np.zeros((m, m), np.uint8)
    codes[np.arange(m), np.arange(m)] = 2
    packed = pack_codes(codes)
    f, scale, kept = q.bed_packed_signed_hash_f32(packed, m, np.zeros(m, bool), np.full(m, 0.25, np.float32),
                                                  n_buckets, standardize=False)
    assert (kept, scale) == (m, 1.0)
    nz = np.argwhere(f != 0)
    assert len(nz) == m
    order = np.argsort(nz[:, 1])
    got_bucket, got_sign = nz[order, 0], f[nz[order, 0], nz[order, 1]]
    ref_bucket, ref_sign = ref_hash(np.arange(m), 20260428, n_buckets)
    np.testing.assert_array_equal(got_bucket, ref_bucket)
    np.testing.assert_array_equal(got_sign, ref_sign)
    assert list(got_bucket[:6]) == expected
    assert list(got_sign[:6]) == [1, -1, -1, -1, -1, 1]
    # Another seed moves the rows the same way in both.
    f2, _, _ = q.bed_packed_signed_hash_f32(packed, m, np.zeros(m, bool), np.full(m, 0.25, np.float32), n_buckets,
                                            seed=2**64 - 1, standardize=False)
    nz2 = np.argwhere(f2 != 0)
    np.testing.assert_array_equal(nz2[np.argsort(nz2[:, 1]), 0], ref_hash(np.arange(m), 2**64 - 1, n_buckets)[0])


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("use_missing", [False, True])
def test_features_match_numpy(record, standardize, use_missing):
    packed, n, flip, maf, missing = record
    rng = np.random.default_rng(4)
    filt = dict(min_maf=0.02, max_missing=0.2)
    if use_missing:
        filt["row_missing"] = missing
    for sel in (None, rng.integers(0, n, 40).astype(np.int64)):
        f, scale, kept = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 37, seed=99, sample_indices=sel,
                                                      standardize=standardize, **filt)
        Z, ref_kept = ref_features(packed, n, flip, maf, 37, seed=99, sel=sel, standardize=standardize, **filt)
        ref_scale = np.sqrt((Z ** 2).sum() / Z.shape[1])
        assert kept == ref_kept
        assert f.dtype == np.float32 and f.shape == Z.shape
        assert scale == pytest.approx(ref_scale, rel=1e-5)
        np.testing.assert_allclose(f, Z / ref_scale, rtol=1e-4, atol=1e-5)
        assert (f.astype(np.float64) ** 2).sum() / f.shape[1] == pytest.approx(1.0, rel=1e-5)


def test_feature_edge_cases(record):
    packed, n, flip, maf, _ = record
    sel = np.arange(n, dtype=np.int64)
    a = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 16)
    b = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 16, sample_indices=sel, threads=3)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]
    # A repeated index gives identical columns.
    f, _, _ = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 16, sample_indices=np.array([4, 4, 9], np.int64))
    np.testing.assert_array_equal(f[:, 0], f[:, 1])
    # One bucket: the signed sum of all standardised values.
    f1, s1, _ = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 1)
    Z1, _ = ref_features(packed, n, flip, maf, 1)
    np.testing.assert_allclose(f1 * s1, Z1, rtol=1e-4, atol=1e-4)
    # maf 0 rows: dropped when standardising, kept as raw dosages otherwise.
    zero = np.zeros(3, np.float32)
    p3 = pack_codes(np.full((3, 8), 2, np.uint8))
    with pytest.raises(RuntimeError, match=f"^{NO_SNPS}$"):
        q.bed_packed_signed_hash_f32(p3, 8, np.zeros(3, bool), zero, 4)
    assert q.bed_packed_signed_hash_f32(p3, 8, np.zeros(3, bool), zero, 4, standardize=False)[2] == 3
    # All-zero raw features are returned unscaled with scale 1.
    p0 = pack_codes(np.zeros((3, 8), np.uint8))
    f0, s0, k0 = q.bed_packed_signed_hash_f32(p0, 8, np.zeros(3, bool), zero, 4, standardize=False)
    assert (s0, k0) == (1.0, 3) and not f0.any()
    # Empty packed.
    with pytest.raises(RuntimeError, match=f"^{NO_SNPS}$"):
        q.bed_packed_signed_hash_f32(np.zeros((0, 2), np.uint8), 8, np.zeros(0, bool), np.zeros(0, np.float32), 4)
    # Fortran-order packed, strided per-row arrays.
    g = q.bed_packed_signed_hash_f32(np.asfortranarray(packed), n, np.repeat(flip, 2)[::2], np.repeat(maf, 2)[::2], 16)
    np.testing.assert_array_equal(g[0], a[0])


def hash_validation_cases(fn):
    p = np.zeros((3, 2), np.uint8)
    f, m = np.zeros(3, bool), np.full(3, 0.2, np.float32)
    extra = {"f": (), "z": (np.arange(5, dtype=np.int64), np.zeros(5)), "k": (np.arange(5, dtype=np.int64),)}[fn]
    cases = [
        ((p, 0, f, m, 4), {}, RuntimeError, "n_samples must be > 0"),
        ((p, 5, f, m, 0), {}, RuntimeError, "n_buckets must be > 0"),
        ((p, 5, f, m, 4), {"min_maf": 0.6}, ValueError, "min_maf must be finite and in [0, 0.5]"),
        ((p, 5, f, m, 4), {"min_maf": np.nan}, ValueError, "min_maf must be finite and in [0, 0.5]"),
        ((p, 5, f, m, 4), {"max_missing": 1.5}, ValueError, "max_missing must be finite and in [0, 1]"),
        ((p, 5, f, m, 4), {"max_missing": -np.inf}, ValueError, "max_missing must be finite and in [0, 1]"),
        ((p, 9, f, m, 4), {}, RuntimeError, "packed second dimension mismatch: got 2, expected 3 for n_samples=9"),
        ((p, 5, f[:1], m, 4), {}, RuntimeError, "row_flip length mismatch: got 1, expected 3"),
        ((p, 5, f, m[:2], 4), {}, RuntimeError, "row_maf length mismatch: got 2, expected 3"),
        ((p, 5, f, m, 4), {"row_missing": np.zeros(4, np.float32)}, RuntimeError,
         "row_missing length mismatch: got 4, expected 3"),
    ]
    # min_maf -0.0 passes.
    return [(a + extra, kw, e, msg) for a, kw, e, msg in cases]


@pytest.mark.parametrize("fn", ["f", "z", "k"])
def test_hash_validation_messages(fn):
    func = {"f": q.bed_packed_signed_hash_f32, "z": q.bed_packed_signed_hash_ztz_stats_f64,
            "k": q.bed_packed_signed_hash_kernels_f64}[fn]
    for args, kw, exc, msg in hash_validation_cases(fn):
        with pytest.raises(exc) as e:
            func(*args, **kw)
        assert str(e.value) == msg, (kw, msg)
    p, f, m = np.zeros((3, 2), np.uint8), np.zeros(3, bool), np.full(3, 0.2, np.float32)
    strided = np.arange(10, dtype=np.int64)[::2]
    name = "sample_indices" if fn == "f" else "train_sample_indices"
    if fn == "f":
        call = lambda idx: func(p, 5, f, m, 4, sample_indices=idx, min_maf=-0.0)
    elif fn == "z":
        call = lambda idx: func(p, 5, f, m, 4, idx, np.zeros(len(idx)), min_maf=-0.0)
    else:
        call = lambda idx: func(p, 5, f, m, 4, idx, min_maf=-0.0)
    with pytest.raises(TypeError, match=rf"^argument '{name}': The given array is not contiguous$"):
        call(strided)
    with pytest.raises(RuntimeError, match=rf"^{name}\[1\] out of range: 5 >= 5$"):
        call(np.array([0, 5], np.int64))
    with pytest.raises(RuntimeError, match=rf"^{name}\[0\] must be >= 0, got -1$"):
        call(np.array([-1], np.int64))
    with pytest.raises(RuntimeError, match=rf"^{name} must not be empty$"):
        call(np.zeros(0, np.int64))
    if fn == "z":
        with pytest.raises(RuntimeError, match=r"^y_train length mismatch: got 1, expected 2$"):
            func(p, 5, f, m, 4, np.array([0, 1], np.int64), np.zeros(1))
    if fn == "k":
        with pytest.raises(RuntimeError, match=r"^test_sample_indices\[0\] out of range: 7 >= 5$"):
            func(p, 5, f, m, 4, np.array([0], np.int64), np.array([7], np.int64))
        with pytest.raises(TypeError, match="^argument 'test_sample_indices': The given array is not contiguous$"):
            func(p, 5, f, m, 4, np.array([0], np.int64), strided)


@pytest.mark.parametrize("sample_block,threads", [(1024, 0), (1, 0), (10, 3), (0, 2)])
def test_ztz_stats_match_numpy(record, sample_block, threads):
    packed, n, flip, maf, missing = record
    rng = np.random.default_rng(8)
    train = rng.integers(0, n, 60).astype(np.int64)
    y = rng.standard_normal(train.size)
    ztz, s1, s2, sy, scale, kept = q.bed_packed_signed_hash_ztz_stats_f64(
        packed, n, flip, maf, 23, train, y, seed=5, row_missing=missing, max_missing=0.25,
        sample_block=sample_block, threads=threads)
    Z, ref_kept = ref_features(packed, n, flip, maf, 23, seed=5, sel=train, row_missing=missing, max_missing=0.25)
    Z = Z.T                                     # training samples x buckets
    ref_scale = np.sqrt((Z ** 2).sum() / train.size)
    Zs = Z / ref_scale
    assert kept == ref_kept and scale == pytest.approx(ref_scale, rel=1e-5)
    assert ztz.shape == (23, 23) and s1.shape == s2.shape == sy.shape == (23,)
    tol = 1e-5 * (np.abs(Zs) ** 2).sum(axis=0).max()
    np.testing.assert_allclose(ztz, Zs.T @ Zs, atol=tol)
    np.testing.assert_allclose(s1, Zs.sum(axis=0), atol=1e-5 * np.abs(Zs).sum(axis=0).max())
    np.testing.assert_allclose(s2, (Zs ** 2).sum(axis=0), rtol=1e-5)
    np.testing.assert_allclose(sy, Zs.T @ y, atol=1e-5 * (np.abs(Zs).T @ np.abs(y)).max())
    np.testing.assert_array_equal(ztz, ztz.T)
    assert s2.sum() == pytest.approx(train.size, rel=1e-9)
    np.testing.assert_allclose(np.diag(ztz), s2, rtol=1e-5)


def test_ztz_stats_agree_with_features_and_threads(record):
    packed, n, flip, maf, _ = record
    train = np.arange(n, dtype=np.int64)
    y = np.linspace(-1, 1, n)
    f, fscale, kept = q.bed_packed_signed_hash_f32(packed, n, flip, maf, 40, sample_indices=train)
    a = q.bed_packed_signed_hash_ztz_stats_f64(packed, n, flip, maf, 40, train, y, sample_block=16)
    b = q.bed_packed_signed_hash_ztz_stats_f64(packed, n, flip, maf, 40, train, y, sample_block=16, threads=4)
    for x, z in zip(a, b):
        np.testing.assert_array_equal(x, z)
    assert a[5] == kept and a[4] == pytest.approx(fscale, rel=1e-6)
    F = f.astype(np.float64)
    np.testing.assert_allclose(a[0], F @ F.T, rtol=1e-4, atol=1e-4)
    # All-zero features: scale 1, zero statistics.
    p0 = pack_codes(np.zeros((3, 8), np.uint8))
    z = q.bed_packed_signed_hash_ztz_stats_f64(p0, 8, np.zeros(3, bool), np.zeros(3, np.float32), 4,
                                               np.arange(8, dtype=np.int64), np.ones(8), standardize=False)
    assert z[4] == 1.0 and z[5] == 3 and not any(x.any() for x in z[:4])


@pytest.mark.parametrize("bucket_block,threads", [(64, 0), (1, 2), (0, 0), (1000, 3)])
def test_kernels_match_numpy(record, bucket_block, threads):
    packed, n, flip, maf, _ = record
    rng = np.random.default_rng(12)
    train = rng.choice(n, 50, replace=False).astype(np.int64)
    train[1] = train[0]                    # a repeated training sample
    test = np.concatenate([train[:5], rng.integers(0, n, 7)]).astype(np.int64)
    kt, ks, kept = q.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, 29, train, test, seed=3,
                                                        bucket_block=bucket_block, threads=threads)
    Z, ref_kept = ref_features(packed, n, flip, maf, 29, seed=3, sel=np.concatenate([train, test]))
    Zt, Zs = Z[:, :train.size], Z[:, train.size:]
    mu = Zt.mean(axis=1, keepdims=True)
    d = ((Zt - mu) ** 2).mean(axis=1).sum()
    ref_train = (Zt - mu).T @ (Zt - mu) / d
    ref_test = (Zs - mu).T @ (Zt - mu) / d
    assert kept == ref_kept
    assert kt.shape == (50, 50) and ks.shape == (12, 50)
    np.testing.assert_allclose(kt, ref_train, atol=1e-5 * np.abs(ref_train).max())
    np.testing.assert_allclose(ks, ref_test, atol=1e-5 * np.abs(ref_test).max())
    np.testing.assert_array_equal(kt, kt.T)
    assert np.trace(kt) == pytest.approx(50, rel=1e-5)
    np.testing.assert_array_equal(kt[0], kt[1])
    np.testing.assert_allclose(ks[:5], kt[:5], atol=1e-5 * np.abs(ref_train).max())


def test_kernel_edge_cases(record):
    packed, n, flip, maf, _ = record
    train = np.arange(20, dtype=np.int64)
    for test in (None, np.zeros(0, np.int64)):
        kt, ks, _ = q.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, 8, train, test)
        assert ks.shape == (0, 20) and kt.shape == (20, 20)
    # Raw dosages: the bucket centring still applies.
    kt, _, _ = q.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, 8, train, standardize=False)
    assert np.trace(kt) == pytest.approx(20, rel=1e-5)
    # Constant over the training samples (exact raw dosages): no variance.
    p = pack_codes(np.full((4, 10), 3, np.uint8))
    with pytest.raises(RuntimeError, match=r"^Invalid hashed GBLUP denominator \(sum\(var\)<=0\)\.$"):
        q.bed_packed_signed_hash_kernels_f64(p, 10, np.zeros(4, bool), np.full(4, 0.3, np.float32), 3,
                                             np.arange(10, dtype=np.int64), standardize=False)


def expected_points(sizes, total, every):
    """Progress points of a loop whose steps add `sizes` (saturating rule)."""
    out, done, last = [], 0, 0
    for s in sizes:
        done += s
        if done == total or done >= last + every:
            out.append((done, total))
            last = done
    return out


def test_progress_points(record):
    packed, n, flip, maf, _ = record
    keep = ref_keep(maf)
    bucket, _ = ref_hash(np.arange(len(maf)), 20260428, 300)
    counts = np.bincount(bucket[keep], minlength=300)
    kept = int(keep.sum())
    groups = [int(counts[g:g + 64].sum()) for g in range(0, 300, 64)]
    for every in (0, 1, 50, 10 ** 9):
        calls = []
        q.bed_packed_signed_hash_f32(packed, n, flip, maf, 300, progress_every=every,
                                     progress_callback=lambda d, t: calls.append((d, t)))
        assert calls == expected_points(groups, kept, every or max(kept // 200, 1))
    # Z'Z: counts of training positions, one point per block by default.
    calls = []
    q.bed_packed_signed_hash_ztz_stats_f64(packed, n, flip, maf, 8, np.arange(35, dtype=np.int64), np.ones(35),
                                           sample_block=10, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(10, 35), (20, 35), (30, 35), (35, 35)]
    # Kernels: SNP counts per block of buckets; trailing blocks repeat (kept, kept).
    calls = []
    q.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, 300, np.arange(10, dtype=np.int64), bucket_block=100,
                                         progress_every=10 ** 9, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == expected_points([int(counts[b:b + 100].sum()) for b in range(0, 300, 100)], kept, 10 ** 9)


def test_callback_exceptions_become_runtime_errors(record):
    packed, n, flip, maf, _ = record

    def boom(done, total):
        raise ValueError("boom")

    with pytest.raises(RuntimeError, match="^ValueError: boom$"):
        q.bed_packed_signed_hash_f32(packed, n, flip, maf, 8, progress_callback=boom)
    with pytest.raises(RuntimeError, match="^ValueError: boom$"):
        q.bed_packed_signed_hash_ztz_stats_f64(packed, n, flip, maf, 8, np.arange(4, dtype=np.int64), np.ones(4),
                                               progress_callback=boom)
    with pytest.raises(RuntimeError, match="^ValueError: boom$"):
        q.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, 8, np.arange(4, dtype=np.int64),
                                             progress_callback=boom)
    # A callback that is not callable fails at the first progress point.
    with pytest.raises(RuntimeError, match="^TypeError: "):
        q.bed_packed_signed_hash_f32(packed, n, flip, maf, 8, progress_callback=42)


@pytest.mark.parametrize("threads", [0, 2])
def test_ctrl_c_during_hashing_is_keyboard_interrupt(threads):
    # The calling thread drives the bucket groups whatever `threads` is, and
    # checks signals at every progress point even without a callback.
    m, n = 400000, 400
    rng = np.random.default_rng(0)
    packed = rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.2, np.float32)
    sel = rng.integers(0, n, size=4000).astype(np.int64)
    with pytest.raises(KeyboardInterrupt) as e:
        call_with_ctrl_c(q.bed_packed_signed_hash_f32, packed, n, flip, maf, 64 * 50, sample_indices=sel,
                         threads=threads)
    assert str(e.value) == "Interrupted by user (Ctrl+C)."


def test_native_blas_loops_give_the_same_products(tmp_path):
    # The Z'Z and kernel accumulators start from zero and are accumulated into
    # with beta 1, so the built-in loops of the native back end agree with the
    # linked BLAS.
    rng = np.random.default_rng(30)
    codes = random_codes(rng, 120, 41, p_missing=0.05)
    packed = pack_codes(codes)
    flip, maf = rng.random(120) < 0.5, rng.uniform(0.05, 0.5, 120).astype(np.float32)
    np.savez(tmp_path / "rec.npz", packed=packed, flip=flip, maf=maf)
    code = f"""
import numpy as np, qorvel as q
r = np.load({str(tmp_path / 'rec.npz')!r})
train = np.arange(41, dtype=np.int64)
z = q.bed_packed_signed_hash_ztz_stats_f64(r['packed'], 41, r['flip'], r['maf'], 12, train, np.ones(41), sample_block=7)
k = q.bed_packed_signed_hash_kernels_f64(r['packed'], 41, r['flip'], r['maf'], 12, train, train[:5], bucket_block=5,
                                         threads=2)
np.savez({str(tmp_path / 'native.npz')!r}, ztz=z[0], kt=k[0], ks=k[1])
"""
    run_py(code, env={"QV_NATIVE_BLAS_BACKEND": "native"})
    nat = np.load(tmp_path / "native.npz")
    train = np.arange(41, dtype=np.int64)
    z = q.bed_packed_signed_hash_ztz_stats_f64(packed, 41, flip, maf, 12, train, np.ones(41), sample_block=7)
    kt, ks, _ = q.bed_packed_signed_hash_kernels_f64(packed, 41, flip, maf, 12, train, train[:5], bucket_block=5)
    np.testing.assert_allclose(nat["ztz"], z[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(nat["kt"], kt, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(nat["ks"], ks, rtol=1e-5, atol=1e-6)
    kt3, ks3, _ = q.bed_packed_signed_hash_kernels_f64(packed, 41, flip, maf, 12, train, train[:5], bucket_block=5,
                                                       threads=3)
    np.testing.assert_array_equal(kt3, kt)
    np.testing.assert_array_equal(ks3, ks)
