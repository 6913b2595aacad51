"""Packed block products: packed_malpha_f64, packed_malpha_mode_f64 and
cross_grm_times_alpha_packed_f64, checked against float64 NumPy products on
matrices decoded from the same bytes."""
import numpy as np
import pytest

import qorvel as q
from ctrl_c import call_with_ctrl_c
from fixtures import pack_codes, random_codes, unpack_codes


def coded_matrix(packed, n_samples, row_flip, row_maf, coding):
    """Float64 values of every row under a coding: "raw" (dosage, missing
    2*maf unclamped), "a" (additive, maf clamped to [0, 1]) or "d"
    (dominance: 00 -> 0, 10 -> 1, 11 -> 0, missing 2p(1-p))."""
    codes = unpack_codes(packed, n_samples)
    maf = np.asarray(row_maf, dtype=np.float32)
    flip = np.asarray(row_flip, dtype=bool)[:, None]
    p = maf if coding == "raw" else np.where(np.isnan(maf), maf, np.clip(maf, 0, 1))
    p = p.astype(np.float64)[:, None]
    if coding == "d":
        vals = np.array([0.0, 0.0, 1.0, 0.0])[codes]
        miss = np.broadcast_to(2 * p * (1 - p), codes.shape)
    else:
        d = np.array([0.0, 0.0, 1.0, 2.0])[codes]
        vals = np.where(flip, 2.0 - d, d)
        miss = np.broadcast_to(2 * p, codes.shape)
    return np.where(codes == 1, miss, vals)


@pytest.fixture(scope="module")
def record():
    rng = np.random.default_rng(7)
    m, n = 67, 203
    codes = random_codes(rng, m, n, p_missing=0.15)
    codes[3] = 1                       # all missing
    packed = pack_codes(codes, padding="random", rng=rng)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.01, 0.5, m).astype(np.float32)
    maf[5], maf[6], maf[7] = -0.3, 1.7, 1.3   # outside [0, 1]: clamped by mode "a"/"d"
    return packed, n, flip, maf


def selections(rng, n):
    return {
        "identity": np.arange(n, dtype=np.int64),
        "reversed": np.arange(n, dtype=np.int64)[::-1].copy(),
        "subset_repeats": rng.integers(0, n, size=71).astype(np.int64),
        "one": np.array([n - 1], dtype=np.int64),
    }


@pytest.mark.parametrize("coding", ["raw", "a", "d"])
@pytest.mark.parametrize("block_rows,threads", [(4096, 0), (1, 0), (10, 3), (0, 1)])
def test_malpha_matches_numpy(record, coding, block_rows, threads):
    packed, n, flip, maf = record
    rng = np.random.default_rng(11)
    for name, sel in selections(rng, n).items():
        alpha = rng.standard_normal(len(sel))
        if coding == "raw":
            got = q.packed_malpha_f64(packed, n, flip, maf, sel, alpha, block_rows=block_rows, threads=threads)
        else:
            got = q.packed_malpha_mode_f64(packed, n, flip, maf, sel, alpha, mode=coding,
                                           block_rows=block_rows, threads=threads)
        ref = coded_matrix(packed, n, flip, maf, coding)[:, sel] @ alpha
        assert got.shape == (packed.shape[0],) and got.dtype == np.float64
        scale = np.abs(coded_matrix(packed, n, flip, maf, coding)[:, sel]) @ np.abs(alpha)
        np.testing.assert_array_less(np.abs(got - ref), 1e-5 * scale + 1e-12, err_msg=name)


def test_malpha_results_do_not_depend_on_threads_or_blocks(record):
    packed, n, flip, maf = record
    sel = np.arange(n, dtype=np.int64)
    alpha = np.random.default_rng(3).standard_normal(n)
    base = q.packed_malpha_f64(packed, n, flip, maf, sel, alpha)
    for block_rows, threads in [(1, 0), (7, 2), (1000, 5)]:
        np.testing.assert_array_equal(q.packed_malpha_f64(packed, n, flip, maf, sel, alpha,
                                                          block_rows=block_rows, threads=threads), base)


def test_code_tables_of_the_three_codings():
    # One flipped row with codes 00, 10, 11, 01 and row_maf 0.2; a unit weight
    # at each position reads back the decoded value.
    packed = pack_codes(np.array([[0, 2, 3, 1]], dtype=np.uint8))
    flip, maf = np.array([True]), np.array([0.2], dtype=np.float32)
    sel = np.arange(4, dtype=np.int64)
    eye = np.eye(4)
    raw = [q.packed_malpha_f64(packed, 4, flip, maf, sel, e)[0] for e in eye]
    add = [q.packed_malpha_mode_f64(packed, 4, flip, maf, sel, e, mode="a")[0] for e in eye]
    dom = [q.packed_malpha_mode_f64(packed, 4, flip, maf, sel, e, mode="d")[0] for e in eye]
    np.testing.assert_allclose(raw, [2, 1, 0, 0.4], rtol=1e-6)
    np.testing.assert_allclose(add, [2, 1, 0, 0.4], rtol=1e-6)
    np.testing.assert_allclose(dom, [0, 1, 0, 0.32], rtol=1e-6)
    # row_maf 1.3 with a missing sample: raw 2.6, additive 2, dominance 0.
    maf13 = np.array([1.3], dtype=np.float32)
    e3 = eye[3]
    assert q.packed_malpha_f64(packed, 4, flip, maf13, sel, e3)[0] == pytest.approx(2.6, rel=1e-6)
    assert q.packed_malpha_mode_f64(packed, 4, flip, maf13, sel, e3, mode="a")[0] == 2.0
    assert q.packed_malpha_mode_f64(packed, 4, flip, maf13, sel, e3, mode="d")[0] == 0.0
    # A NaN frequency makes a row with a missing selected code NaN in every coding.
    nan = np.array([np.nan], dtype=np.float32)
    assert np.isnan(q.packed_malpha_f64(packed, 4, flip, nan, sel, np.ones(4))[0])
    for mode in ("a", "d"):
        assert np.isnan(q.packed_malpha_mode_f64(packed, 4, flip, nan, sel, np.ones(4), mode=mode)[0])


@pytest.mark.parametrize("mode", [" Additive ", "DOM", "add", "d", "dominance", "A"])
def test_mode_spellings_accepted(record, mode):
    packed, n, flip, maf = record
    sel = np.arange(n, dtype=np.int64)
    q.packed_malpha_mode_f64(packed, n, flip, maf, sel, np.ones(n), mode=mode)


@pytest.mark.parametrize("mode", ["dominant", "r", ""])
def test_bad_mode_fails_before_other_checks(mode):
    with pytest.raises(RuntimeError, match=r"^mode must be one of \{'a','additive','d','dominance'\}$"):
        q.packed_malpha_mode_f64(np.zeros((1, 1), np.uint8), 0, np.zeros(1, bool), np.zeros(1, np.float32),
                                 np.zeros(1, np.int64), np.zeros(1), mode=mode)


def test_malpha_validation_messages():
    p = np.zeros((3, 2), np.uint8)
    f, m = np.zeros(3, bool), np.zeros(3, np.float32)
    s, a = np.arange(5, dtype=np.int64), np.zeros(5)
    cases = [
        ((p, 0, f, m, s, a), RuntimeError, "n_samples must be > 0"),
        ((np.zeros((0, 2), np.uint8), 5, f, m, s, a), RuntimeError, "packed must contain at least one SNP row"),
        ((p, 9, f, m, s, a), RuntimeError, "packed second dimension mismatch: got 2, expected 3 for n_samples=9"),
        ((p, 5, f[:2], m, s, a), RuntimeError, "row_flip length mismatch: got 2, expected 3"),
        ((p, 5, f, m[:1], s, a), RuntimeError, "row_maf length mismatch: got 1, expected 3"),
        ((p, 5, f, m, np.arange(10, dtype=np.int64)[::2], a), TypeError, "argument 'sample_indices': The given array is not contiguous"),
        ((p, 5, f, m, np.array([0, -2], np.int64), a), RuntimeError, "sample_indices[1] must be >= 0, got -2"),
        ((p, 5, f, m, np.array([5], np.int64), a), RuntimeError, "sample_indices[0] out of range: 5 >= 5"),
        ((p, 5, f, m, np.zeros(0, np.int64), a), RuntimeError, "sample_indices must not be empty"),
        ((p, 5, f, m, s, a[:4]), RuntimeError, "alpha length mismatch: got 4, expected 5 (len(sample_indices))"),
    ]
    for args, exc, msg in cases:
        for fn in (q.packed_malpha_f64, q.packed_malpha_mode_f64):
            with pytest.raises(exc) as e:
                fn(*args)
            assert str(e.value) == msg


def test_layouts_fortran_and_strided_inputs(record):
    packed, n, flip, maf = record
    sel = np.arange(n, dtype=np.int64)
    alpha = np.random.default_rng(5).standard_normal(n)
    base = q.packed_malpha_f64(packed, n, flip, maf, sel, alpha)
    got = q.packed_malpha_f64(np.asfortranarray(packed), n, np.repeat(flip, 2)[::2], np.repeat(maf, 2)[::2], sel,
                              np.repeat(alpha, 2)[::2])
    np.testing.assert_array_equal(got, base)
    m_alpha, m_mean = np.arange(len(maf), dtype=float), np.ones(len(maf))
    c1 = q.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, sel, m_alpha, m_mean, 1.0, 2.0, 3.0, 4.0)
    c2 = q.cross_grm_times_alpha_packed_f64(np.asfortranarray(packed), n, flip, maf, sel, np.repeat(m_alpha, 2)[::2],
                                            m_mean, 1.0, 2.0, 3.0, 4.0)
    np.testing.assert_array_equal(c1, c2)


@pytest.mark.parametrize("block_rows,threads", [(4096, 0), (1, 2), (5, 0)])
def test_cross_grm_matches_its_formula(record, block_rows, threads):
    packed, n, flip, maf = record
    rng = np.random.default_rng(21)
    m = packed.shape[0]
    # The intended use: training effects alpha give m_alpha; the result is the
    # centred cross relationship matrix times alpha.
    train = rng.choice(n, 120, replace=False).astype(np.int64)
    alpha = rng.standard_normal(train.size)
    X = coded_matrix(packed, n, flip, maf, "raw")
    m_alpha = X[:, train] @ alpha
    m_mean = X.mean(axis=1)
    a_sum, mean_sq, mean_malpha, var_sum = alpha.sum(), (m_mean ** 2).sum(), m_mean @ m_alpha, 17.5
    for sel in selections(rng, n).values():
        got = q.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, sel, m_alpha, m_mean, a_sum, mean_sq,
                                                 mean_malpha, var_sum, block_rows=block_rows, threads=threads)
        assert got.shape == (sel.size, 1)
        Xc = X - m_mean[:, None]
        ref = (Xc[:, sel].T @ (Xc[:, train] @ alpha)) / var_sum
        # Terms of A and alpha_sum*B largely cancel: compare on their scale.
        scale = (np.abs(X[:, sel]).T @ (np.abs(m_alpha) + abs(a_sum) * np.abs(m_mean))) / var_sum
        np.testing.assert_array_less(np.abs(got[:, 0] - ref), 1e-5 * scale)
    # Zero weights give the constant term alone; alpha_sum 0 drops B.
    sel = np.arange(n, dtype=np.int64)
    z = q.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, sel, np.zeros(m), np.zeros(m), 2.0, 3.0, 1.0, 4.0)
    np.testing.assert_array_equal(z, np.full((n, 1), (3.0 * 2.0 - 1.0) * (1 / 4.0)))
    got = q.cross_grm_times_alpha_packed_f64(packed, n, flip, maf, sel, m_alpha, m_mean, 0.0, 3.0, 1.5, 4.0)
    np.testing.assert_allclose(got[:, 0], (X.T @ m_alpha - 1.5) / 4.0, rtol=1e-5, atol=1e-5 * np.abs(X.T @ m_alpha).max())


def test_cross_grm_is_deterministic_across_threads(record):
    packed, n, flip, maf = record
    m = packed.shape[0]
    rng = np.random.default_rng(2)
    args = (packed, n, flip, maf, np.arange(n, dtype=np.int64), rng.standard_normal(m), rng.random(m), 1.0, 2.0, 3.0,
            4.0)
    base = q.cross_grm_times_alpha_packed_f64(*args)
    for threads in (1, 3, 8):
        np.testing.assert_array_equal(q.cross_grm_times_alpha_packed_f64(*args, threads=threads), base)


def test_cross_grm_validation_order():
    p = np.zeros((2, 1), np.uint8)
    f, m, s, v = np.zeros(2, bool), np.zeros(2, np.float32), np.arange(3, dtype=np.int64), np.zeros(2)
    tiny = 5e-324
    cases = [
        ((p, 0, f, m, s, v, v, 0.0, 0.0, 0.0, 0.0), "n_samples must be > 0"),
        ((p, 3, f, m, s, v, v, 0.0, 0.0, 0.0, 0.0), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
        ((p, 3, f, m, s, v, v, 0.0, 0.0, 0.0, -1.0), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
        ((p, 3, f, m, s, v, v, np.inf, 0.0, 0.0, np.nan), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
        ((p, 3, f, m, s, v, v, np.inf, 0.0, 0.0, 1.0), "alpha_sum/mean_sq/mean_malpha must be finite"),
        ((p, 3, f, m, s, v, v, 0.0, 0.0, np.nan, tiny), "alpha_sum/mean_sq/mean_malpha must be finite"),
        ((np.zeros((0, 1), np.uint8), 3, f, m, s, v, v, 0.0, 0.0, 0.0, 1.0), "packed must contain at least one SNP row"),
        ((p, 3, f, m, s, v[:1], v, 0.0, 0.0, 0.0, 1.0), "m_alpha length mismatch: got 1, expected 2"),
        ((p, 3, f, m, s, v, np.zeros(3), 0.0, 0.0, 0.0, 1.0), "m_mean length mismatch: got 3, expected 2"),
        ((p, 3, f, m, np.zeros(0, np.int64), v, v, 0.0, 0.0, 0.0, 1.0), "sample_indices must not be empty"),
    ]
    for args, msg in cases:
        with pytest.raises(RuntimeError) as e:
            q.cross_grm_times_alpha_packed_f64(*args)
        assert str(e.value) == msg
    # The smallest subnormal divisor passes.
    out = q.cross_grm_times_alpha_packed_f64(p, 3, f, m, s[:1], v, v, 0.0, 0.0, 0.0, tiny)
    assert out.shape == (1, 1)


@pytest.mark.parametrize("cross", [False, True])
def test_ctrl_c_route(cross):
    m, n = 3000000, 8
    packed = np.zeros((m, 2), np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.1, np.float32)
    sel = np.arange(n, dtype=np.int64)
    ones_m = np.ones(m)

    def call(threads):
        if cross:
            return call_with_ctrl_c(q.cross_grm_times_alpha_packed_f64, packed, n, flip, maf, sel, ones_m, ones_m,
                                    0.0, 0.0, 0.0, 1.0, block_rows=1, threads=threads)
        return call_with_ctrl_c(q.packed_malpha_f64, packed, n, flip, maf, sel, np.ones(n), block_rows=1,
                                threads=threads)

    # threads=0: the loop runs on the calling (main) thread and stops at its
    # next check with the interruption message.
    with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        call(0)
    # threads=2: the loop runs on a worker of the private pool, where no Ctrl+C
    # is seen; the call runs to its end.
    assert call(2) is not None
