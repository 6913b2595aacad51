"""Packed 0/1 feature scores against NumPy on the unpacked bits."""
import numpy as np
import pytest

import qorvel

RNG = np.random.default_rng(7)


def pack_with_garbage(x, n_words=None, rng=RNG):
    """Pack 0/1 columns into uint64 words (bit i % 64 of word i // 64), filling
    the padding bits and extra words with random garbage."""
    n = x.shape[-1]
    need = max(1, -(-n // 64))
    n_words = n_words or need + 1
    rows = np.atleast_2d(x)
    out = rng.integers(0, 2**63, size=(rows.shape[0], n_words), dtype=np.uint64) * np.uint64(2)
    out |= rng.integers(0, 2, size=out.shape, dtype=np.uint64)
    for r, row in enumerate(rows):
        padded = np.zeros(need * 64, dtype=np.uint8)
        padded[:n] = row
        words = np.packbits(padded, bitorder="little").view("<u8")
        if n % 64:
            keep = np.uint64((1 << (n % 64)) - 1)
            words[-1] = (words[-1] & keep) | (out[r, need - 1] & ~keep)
        out[r, :need] = words
    return out if x.ndim == 2 else out[0]


def ref_binary(y, x):
    y = y.astype(bool)
    x = x.astype(bool)
    tp = float(np.sum(x & y)); fp = float(np.sum(x & ~y))
    fn = float(np.sum(~x & y)); tn = float(np.sum(~x & ~y))
    d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    mcc = (tp * tn - fp * fn) / np.sqrt(d) if d > 0 else 0.0
    pos, neg = tp + fn, tn + fp
    if pos and neg:
        ba = (tp / pos + tn / neg) / 2
    elif pos:
        ba = tp / pos
    elif neg:
        ba = tn / neg
    else:
        ba = np.nan
    return ba, mcc


def ref_cont(y, x):
    x = x.astype(bool)
    md = y[x].mean() - y[~x].mean() if 0 < x.sum() < len(x) else np.nan
    if np.std(y) > 0 and 0 < x.sum() < len(x):
        r = np.corrcoef(x.astype(float), y)[0, 1]
    else:
        r = 0.0
    return md, r


@pytest.mark.parametrize("n", [1, 63, 64, 65, 1000])
def test_scores_match_numpy_with_garbage_padding(n):
    rows = 80
    x = (RNG.random((rows, n)) < 0.4).astype(np.uint8)
    x[0] = 0
    x[1] = 1
    yb = (RNG.random(n) < 0.5).astype(np.uint8)
    yc = RNG.normal(size=n)
    bits = pack_with_garbage(x)
    ba, mcc = qorvel.score_binary_ba_mcc_batch(yb, bits)
    md, corr = qorvel.score_cont_mean_diff_corr_batch(yc, bits)
    for r in range(rows):
        eba, emcc = ref_binary(yb, x[r])
        emd, er = ref_cont(yc, x[r])
        np.testing.assert_allclose([ba[r], mcc[r], md[r], corr[r]], [eba, emcc, emd, er],
                                   rtol=1e-12, atol=1e-12, equal_nan=True)
        # single functions equal the batch row by row
        row = bits[r]
        got = [qorvel.score_binary_ba(yb, row), qorvel.score_binary_mcc(yb, row),
               qorvel.score_cont_mean_diff(yc, row), qorvel.score_cont_corr(yc, row)]
        np.testing.assert_array_equal(got, [ba[r], mcc[r], md[r], corr[r]])


def test_batch_serial_path_and_strided_inputs_agree():
    n = 200
    x = (RNG.random((70, n)) < 0.3).astype(np.uint8)
    bits = pack_with_garbage(x, n_words=6)
    yb = (RNG.random(n) < 0.5).astype(np.uint8)
    yc = RNG.normal(size=n)
    full = qorvel.score_binary_ba_mcc_batch(yb, bits)  # 70 rows: parallel path
    few = qorvel.score_binary_ba_mcc_batch(yb, bits[:10])  # serial path
    np.testing.assert_array_equal(full[1][:10], few[1])
    # strided y and matrix are copied first
    yb2 = np.repeat(yb, 2)[::2]
    bits2 = np.repeat(bits, 2, axis=1)[:, ::2]
    np.testing.assert_array_equal(qorvel.score_binary_ba_mcc_batch(yb2, bits2)[0], full[0])
    c1 = qorvel.score_cont_mean_diff_corr_batch(yc, bits)
    c2 = qorvel.score_cont_mean_diff_corr_batch(np.repeat(yc, 2)[::2], bits2)
    np.testing.assert_array_equal(c1[1], c2[1])


def test_special_cases():
    one_word = np.array([0b1011], dtype=np.uint64)
    # constant y: r = 0 (not NaN); one class: MCC 0, BA = specificity
    assert qorvel.score_cont_corr(np.ones(4), one_word) == 0.0
    y0 = np.zeros(4, np.uint8)
    assert qorvel.score_binary_mcc(y0, one_word) == 0.0
    assert qorvel.score_binary_ba(y0, one_word) == pytest.approx(0.25)
    # no set bit: MCC 0, BA 0.5, mean_diff NaN, r 0
    y = np.array([0, 1, 1, 0], np.uint8)
    zero = np.zeros(1, np.uint64)
    assert qorvel.score_binary_mcc(y, zero) == 0.0
    assert qorvel.score_binary_ba(y, zero) == 0.5
    assert np.isnan(qorvel.score_cont_mean_diff(np.arange(4.0), zero))
    # NaN in y: r 0, mean_diff NaN
    assert qorvel.score_cont_corr(np.array([1.0, np.nan, 2, 3]), one_word) == 0.0
    assert np.isnan(qorvel.score_cont_mean_diff(np.array([1.0, np.nan, 2, 3]), one_word))
    # n_samples=0: NaN and arrays of NaN; zero rows: empty arrays
    for f in (qorvel.score_binary_ba, qorvel.score_binary_mcc):
        assert np.isnan(f(y, one_word, n_samples=0))
    for f in (qorvel.score_cont_corr, qorvel.score_cont_mean_diff):
        assert np.isnan(f(np.arange(4.0), one_word, n_samples=0))
    a, b = qorvel.score_binary_ba_mcc_batch(y, np.zeros((3, 1), np.uint64), n_samples=0)
    assert a.shape == (3,) and np.isnan(a).all() and np.isnan(b).all()
    a, b = qorvel.score_cont_mean_diff_corr_batch(np.arange(4.0), np.zeros((0, 1), np.uint64), n_samples=0)
    assert a.shape == b.shape == (0,)
    # values of y past n are not looked at
    assert qorvel.score_binary_mcc(np.array([0, 1, 2], np.uint8), one_word, n_samples=2) == pytest.approx(
        ref_binary(np.array([0, 1]), np.array([1, 1]))[1])


@pytest.mark.parametrize("call, msg", [
    (lambda: qorvel.score_binary_mcc(np.array([0, 1, 2], np.uint8), np.zeros(1, np.uint64)),
     "score_binary_mcc: y must be binary 0/1; found y[2]=2"),
    (lambda: qorvel.score_binary_ba(np.zeros(3, np.uint8), np.zeros(1, np.uint64), n_samples=4),
     "score_binary_ba: n_samples=4 exceeds y length=3"),
    (lambda: qorvel.score_cont_corr(np.zeros(65), np.zeros(1, np.uint64)),
     "score_cont_corr: n_samples=65 exceeds bit capacity=64 (1 words)"),
    (lambda: qorvel.score_cont_mean_diff(np.zeros(2), np.zeros(1, np.uint64), n_samples=3),
     "score_cont_mean_diff: n_samples=3 exceeds y length=2"),
    (lambda: qorvel.score_binary_ba_mcc_batch(np.array([0, 5], np.uint8), np.zeros((1, 1), np.uint64)),
     "score_binary_ba_mcc_batch: y must be binary 0/1; found y[1]=5"),
    (lambda: qorvel.score_binary_ba_mcc_batch(np.zeros(65, np.uint8), np.zeros((2, 1), np.uint64)),
     "score_binary_ba_mcc_batch: bits row_words=1 is smaller than required 2 for n_samples=65"),
    (lambda: qorvel.score_cont_mean_diff_corr_batch(np.zeros(0), np.zeros((2, 0), np.uint64)),
     "score_cont_mean_diff_corr_batch: bits row_words=0 is smaller than required 1 for n_samples=0"),
    (lambda: qorvel.score_cont_mean_diff_corr_batch(np.zeros(3), np.zeros((2, 1), np.uint64), n_samples=4),
     "score_cont_mean_diff_corr_batch: n_samples=4 exceeds y length=3"),
])
def test_messages(call, msg):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == msg


def test_signatures_and_conversion_errors():
    assert qorvel.score_cont_corr.__text_signature__ == "(y, bits, n_samples=None)"
    with pytest.raises(TypeError):
        qorvel.score_binary_mcc(np.zeros(3), np.zeros(1, np.uint64))
    with pytest.raises(OverflowError):
        qorvel.score_binary_mcc(np.zeros(3, np.uint8), np.zeros(1, np.uint64), n_samples=-1)
