"""AND-rule beam search on bit-matrix files, against brute force and a NumPy beam."""
import itertools
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import qorvel


def write_bin(path, x, reserved=0, n_rows=None, n_samples=None, extra=b"", pad_garbage=True):
    """Bit-matrix file of 0/1 rows x (rows x samples); padding bits set to 1."""
    x = np.asarray(x, dtype=np.uint8)
    rows, n = x.shape
    row_bytes = -(-n // 8)
    padded = np.ones((rows, row_bytes * 8), np.uint8) if pad_garbage else np.zeros((rows, row_bytes * 8), np.uint8)
    padded[:, :n] = x
    body = np.packbits(padded, axis=1, bitorder="little").tobytes()
    head = b"QVBIN001" + struct.pack("<QQQ", rows if n_rows is None else n_rows,
                                     n if n_samples is None else n_samples, reserved)
    with open(path, "wb") as f:
        f.write(head + body + extra)
    return str(path)


def mcc(y, m):
    y = y.astype(bool)
    tp = float(np.sum(m & y)); fp = float(np.sum(m & ~y))
    fn = float(np.sum(~m & y)); tn = float(np.sum(~m & ~y))
    d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    return (tp * tn - fp * fn) / np.sqrt(d) if d > 0 else 0.0


def abs_corr(y, m):
    if m.all() or not m.any() or np.std(y) == 0:
        return 0.0
    return abs(np.corrcoef(m.astype(float), y)[0, 1])


def brute_force(x, y, max_pick, score):
    best, best_len = -np.inf, 0
    for k in range(1, max_pick + 1):
        for combo in itertools.combinations(range(x.shape[0]), k):
            s = score(y, np.logical_and.reduce(x[list(combo)].astype(bool)))
            if s > best + 1e-12:
                best, best_len = s, k
    return best, best_len


def numpy_mcc_beam(x, y, max_pick, width):
    """The search written plainly: entries ranked by (score desc, parent, last)."""
    xb = x.astype(bool)
    yb = y.astype(bool)
    P = int(yb.sum()); n = len(y)

    def score(m):
        tp = int(np.sum(m & yb)); ones = int(m.sum())
        fp, fn = ones - tp, P - tp
        tn = n - tp - fp - fn
        d = float(tp + fp) * float(tp + fn) * float(tn + fp) * float(tn + fn)
        return (float(tp) * float(tn) - float(fp) * float(fn)) / np.sqrt(d) if d > 0 else 0.0

    beam = sorted(((-score(xb[i]), -1, i, [i], xb[i]) for i in range(len(xb))), key=lambda e: e[:3])
    beam = beam[:width]
    best = (-beam[0][0], beam[0][3])
    for _ in range(2, min(max_pick, len(xb)) + 1):
        kids = []
        for j, (_, _, last, picked, m) in enumerate(beam):
            for k in range(last + 1, len(xb)):
                mk = m & xb[k]
                kids.append((-score(mk), j, k, picked + [k], mk))
        if not kids:
            break
        beam = sorted(kids, key=lambda e: e[:3])[:width]
        if -beam[0][0] > best[0]:
            best = (-beam[0][0], beam[0][3])
    return best[1], best[0]


def numpy_corr_beam(x, y, max_pick, width):
    xb = x.astype(bool)
    beam = sorted(((-abs_corr(y, xb[i]), [i], xb[i]) for i in range(len(xb))), key=lambda e: (e[0], len(e[1]), e[1]))
    beam = beam[:width]
    best = (beam[0][0], beam[0][1])
    for _ in range(2, min(max_pick, len(xb)) + 1):
        kids = [(-abs_corr(y, m & xb[k]), p + [k], m & xb[k]) for _, p, m in beam for k in range(p[-1] + 1, len(xb))]
        if not kids:
            break
        beam = sorted(kids, key=lambda e: (e[0], len(e[1]), e[1]))[:width]
        if beam[0][0] < best[0]:
            best = (beam[0][0], beam[0][1])
    return best[1], -best[0]


@pytest.mark.parametrize("seed, n", [(1, 30), (2, 70), (3, 130)])
def test_small_inputs_equal_brute_force(tmp_path, seed, n):
    rng = np.random.default_rng(seed)
    x = (rng.random((12, n)) < 0.6).astype(np.uint8)
    y = (rng.random(n) < 0.4).astype(np.uint8)
    yc = rng.normal(size=n) + x[3] * x[7]
    path = write_bin(tmp_path / "x.bin", x)
    rows, s = qorvel.beam_search_and_binary_mcc_bin(path, y, max_pick=3, beam_width=1000)
    best, best_len = brute_force(x, y, 3, mcc)
    assert s == pytest.approx(best, abs=1e-12) and len(rows) == best_len
    assert rows == sorted(rows) and mcc(y, np.logical_and.reduce(x[rows].astype(bool))) == pytest.approx(s)
    rows, s = qorvel.beam_search_and_continuous_corr_bin(path, yc, max_pick=3, beam_width=1000)
    best, best_len = brute_force(x, yc, 3, abs_corr)
    assert s == pytest.approx(best, abs=1e-12) and len(rows) == best_len


def test_tie_keeps_shorter_conjunction(tmp_path):
    # row 1 equals y: its pair with the all-ones row 0 scores the same
    y = np.array([1, 0, 1, 0, 1, 1, 0, 0], np.uint8)
    x = np.vstack([np.ones(8, np.uint8), y, 1 - y])
    path = write_bin(tmp_path / "t.bin", x)
    assert qorvel.beam_search_and_binary_mcc_bin(path, y) == ([1], 1.0)
    assert qorvel.beam_search_and_continuous_corr_bin(path, y.astype(float))[0] == [1]
    # max_pick=1: best single row; a row of zeros scores 0
    assert qorvel.beam_search_and_binary_mcc_bin(path, y, max_pick=1) == ([1], 1.0)


def larger_case(tmp_path, n_rows=330, n=1100, seed=5):
    rng = np.random.default_rng(seed)
    x = (rng.random((n_rows, n)) < 0.05).astype(np.uint8)
    x[10] = rng.random(n) < 0.7
    x[50] = rng.random(n) < 0.7
    x[55] = rng.random(n) < 0.7
    y = (x[10] & x[50]).astype(np.uint8)
    y[rng.random(n) < 0.1] ^= 1
    yc = (x[10] & x[55]) + rng.normal(scale=0.8, size=n)
    return write_bin(tmp_path / "big.bin", x), x, y, yc


def test_larger_inputs_equal_numpy_beam(tmp_path):
    path, x, y, yc = larger_case(tmp_path, n_rows=60, n=200)
    for width in (1, 4):
        got = qorvel.beam_search_and_binary_mcc_bin(path, y, max_pick=3, beam_width=width)
        ref = numpy_mcc_beam(x, y, 3, width)
        assert got[0] == ref[0] and got[1] == pytest.approx(ref[1], abs=1e-12)
        got = qorvel.beam_search_and_continuous_corr_bin(path, yc, max_pick=3, beam_width=width)
        ref = numpy_corr_beam(x, yc, 3, width)
        assert got[0] == ref[0] and got[1] == pytest.approx(ref[1], abs=1e-12)


SCRIPT = """
import json, sys, numpy as np, qorvel
path, y, yc = sys.argv[1], np.load(sys.argv[2]), np.load(sys.argv[3])
print(json.dumps([qorvel.beam_search_and_binary_mcc_bin(path, y, 3, 400),
                  qorvel.beam_search_and_continuous_corr_bin(path, yc, 3, 400)]))
"""


def test_switches_and_parallel_expansion_agree(tmp_path):
    path, x, y, yc = larger_case(tmp_path)
    np.save(tmp_path / "y.npy", y)
    np.save(tmp_path / "yc.npy", yc)
    outs = []
    for env in ({}, {"QORVEL_BEAM_FORCE_SCALAR": "1"}, {"QORVEL_BEAM_DISABLE_BNB": "yes"},
                {"QORVEL_BEAM_FORCE_BNB": "on"}, {"WORKPOOL_NUM_THREADS": "1"},
                {"WORKPOOL_NUM_THREADS": "4", "QORVEL_BEAM_FORCE_BNB": "1"}):
        e = dict(os.environ, **env)
        r = subprocess.run([sys.executable, "-c", SCRIPT, path, str(tmp_path / "y.npy"), str(tmp_path / "yc.npy")],
                           env=e, capture_output=True, text=True, check=True)
        outs.append(json.loads(r.stdout))
    assert all(o == outs[0] for o in outs), outs
    assert outs[0][0][0] == [10, 50]
    assert outs[0][1][0] == [10, 55]


def test_indices_follow_snp_indices(tmp_path):
    path, x, y, yc = larger_case(tmp_path, n_rows=60, n=300)
    rows, s = qorvel.beam_search_and_binary_mcc_bin_indices(path, y, [50, 7, 10], max_pick=3)
    assert rows == [50, 10]
    assert s == pytest.approx(mcc(y, x[50].astype(bool) & x[10].astype(bool)))
    rows, _ = qorvel.beam_search_and_continuous_corr_bin_indices(path, yc, [55, 10, 55], max_pick=2)
    assert rows == [55, 10]


def test_header_cases(tmp_path):
    x = np.zeros((3, 10), np.uint8)
    y = np.zeros(10, np.uint8)
    good = write_bin(tmp_path / "g.bin", x)
    with open(good, "rb") as f:
        data = f.read()
    (tmp_path / "short.bin").write_bytes(data[:37])
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "magic.bin").write_bytes(b"QVBIN002" + data[8:])
    write_bin(tmp_path / "zero.bin", x, n_samples=0)
    L = "load_bin01_as_u64_words"
    cases = [
        ("short.bin", f"{L}: BIN payload truncated (have 37, need at least 38)"),
        ("empty.bin", f"{L}: BIN file too small"),
        ("magic.bin", f"{L}: invalid BIN magic (expected QVBIN001)"),
        ("zero.bin", f"{L}: n_samples is zero"),
    ]
    for name, msg in cases:
        with pytest.raises(RuntimeError) as e:
            qorvel.beam_search_and_binary_mcc_bin(str(tmp_path / name), y)
        assert str(e.value) == msg
    # extra bytes and a reserved word other than 0 are accepted
    ok = write_bin(tmp_path / "extra.bin", x + np.eye(3, 10, dtype=np.uint8), reserved=7, extra=b"\xff" * 5)
    assert qorvel.beam_search_and_binary_mcc_bin(ok, np.eye(1, 10, dtype=np.uint8)[0]) == ([0], 1.0)


def test_messages(tmp_path):
    x = (np.arange(40).reshape(4, 10) % 3 == 0).astype(np.uint8)
    path = write_bin(tmp_path / "m.bin", x)
    empty_rows = write_bin(tmp_path / "e.bin", np.zeros((0, 10), np.uint8))
    y = np.zeros(10, np.uint8)
    S = "load_bin01_selected_rows_as_u64_words"
    cases = [
        (lambda: qorvel.beam_search_and_binary_mcc_bin(path, y[:9]),
         "beam_search_and_binary_mcc_bin: y length=9 is smaller than bin n_samples=10"),
        (lambda: qorvel.beam_search_and_binary_mcc_bin_indices(path, y[:9], [0]),
         "beam_search_and_binary_mcc_bin_indices: y length=9 is smaller than bin n_samples=10"),
        (lambda: qorvel.beam_search_and_continuous_corr_bin(path, np.zeros(9)),
         "beam_search_and_continuous_abs_corr: y length=9 smaller than n_samples=10"),
        (lambda: qorvel.beam_search_and_binary_mcc_bin(path, np.array([0, 0, 0, 2] + [0] * 6, np.uint8)),
         "beam_search_and_binary_mcc: y must be binary 0/1; found y[3]=2"),
        (lambda: qorvel.beam_search_and_continuous_corr_bin(path, np.r_[np.nan, np.zeros(9)]),
         "beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[0]=NaN"),
        (lambda: qorvel.beam_search_and_continuous_corr_bin_indices(path, np.r_[0.0, -np.inf, np.zeros(8)], [0]),
         "beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[1]=-inf"),
        (lambda: qorvel.beam_search_and_binary_mcc_bin(path, y, max_pick=0, beam_width=0),
         "beam_search_and_binary_mcc: max_pick must be > 0"),
        (lambda: qorvel.beam_search_and_continuous_corr_bin(path, np.zeros(10), beam_width=0),
         "beam_search_and_with_score: beam_width must be > 0"),
        (lambda: qorvel.beam_search_and_binary_mcc_bin(empty_rows, y),
         "beam_search_and_binary_mcc: n_rows must be > 0"),
        (lambda: qorvel.beam_search_and_binary_mcc_bin_indices(str(tmp_path / "missing.bin"), y, []),
         f"{S}: row_indices is empty"),
        (lambda: qorvel.beam_search_and_continuous_corr_bin_indices(path, np.zeros(10), [0, 4]),
         f"{S}: row index out of range: 4 (n_rows=4)"),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg
    with pytest.raises(RuntimeError, match=r"^load_bin01_as_u64_words: failed to open .*missing.bin: "):
        qorvel.beam_search_and_binary_mcc_bin(str(tmp_path / "missing.bin"), y)
    with pytest.raises(TypeError):
        qorvel.beam_search_and_binary_mcc_bin_indices(path, y, "01")
    with pytest.raises(TypeError):
        qorvel.beam_search_and_binary_mcc_bin(path, np.zeros(10))
    with pytest.raises(OverflowError):
        qorvel.beam_search_and_binary_mcc_bin(path, y, max_pick=-1)
    # a longer y is accepted; only the first n_samples values are read
    assert qorvel.beam_search_and_binary_mcc_bin(path, np.r_[x[1], [7]].astype(np.uint8))[0] == [1]
