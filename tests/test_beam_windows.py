"""Beam search over chromosome windows of bit-matrix files, against the window
rule written in Python and a NumPy beam search per window."""
import math
import os

import numpy as np
import pytest

import qorvel
from fixtures import chrom_key, decode_dosages, random_codes, read_bed_payload, write_plink
from test_beam import abs_corr, mcc, numpy_corr_beam, numpy_mcc_beam, write_bin

SCANS = [qorvel.beam_scan_windows_binary_mcc_bin, qorvel.beam_scan_windows_continuous_corr_bin]


def python_windows(chroms, positions, extension, step):
    """The window rule: centres from the first position by step, windows
    clipped to the chromosome, empty and repeated row ranges dropped."""
    keys, pairs = [], {}
    for i, (c, p) in enumerate(zip(chroms, positions)):
        k = chrom_key(c)
        if k not in pairs:
            keys.append(k)
            pairs[k] = []
        pairs[k].append((p, i))
    out = []
    for k in keys:
        v = sorted(pairs[k], key=lambda e: e[0])
        first, last = v[0][0], v[-1][0]
        c, prev = first, None
        while True:
            lo, hi = max(c - extension, first), min(c + extension, last)
            rows = [r for p, r in v if lo <= p <= hi]
            if rows and rows != prev:
                out.append((k, lo, hi, rows))
            if rows:
                prev = rows
            if c >= last or c + step > 2**31 - 1:
                break
            c += step
    return out


def write_ids(path, n):
    with open(path, "w") as f:
        f.write("".join(f"s{i}\n" for i in range(n)))


@pytest.fixture
def plink_bin(tmp_path):
    """A PLINK set turned into a bit matrix (minor-allele homozygotes, as the
    encoder marks them) with a ".site" table from its BIM."""
    rng = np.random.default_rng(3)
    chroms = ["1", "1_1", "1_2", "2+", "chrX", "chrX_2", " 3 "]
    m, n = 60, 150
    sites = []
    for i in range(m):
        c = chroms[i % len(chroms)]
        pos = int(rng.integers(-3000, 20000))
        sites.append((c.strip() or c, f"rs{i}", "0", pos, "A", "G"))
    codes = random_codes(rng, m, n, p_missing=0.05, freqs=rng.uniform(0.3, 0.7, m))
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes, sites=sites)
    d = decode_dosages(read_bed_payload(prefix, n), n)
    called = ~np.isnan(d)
    p = np.nansum(d, axis=1) / (2 * called.sum(axis=1))
    d = np.where((p > 0.5)[:, None], 2 - d, d)
    x = (called & (d >= 1.5)).astype(np.uint8)
    with open(f"{prefix}.bim") as f:
        bim = [line.split("\t") for line in f]
    path = write_bin(tmp_path / "geno.bin", x)
    with open(tmp_path / "geno.site", "w") as f:
        f.write("chrom\tpos\tref\talt\n")
        for b in bim:
            f.write(f"{b[0]}\t{b[3]}\t{b[4]}\t{b[5].strip()}\n")
    write_ids(tmp_path / "geno.bin.id", n)
    chrom_of = [b[0] for b in bim]
    pos_of = [int(b[3]) for b in bim]
    y = (x[4] & x[11]).astype(np.uint8)
    y[rng.random(n) < 0.15] ^= 1
    yc = x[4] * 1.0 + x[18] + rng.normal(scale=0.7, size=n)
    return path, x, chrom_of, pos_of, y, yc


def best_by_tie_rule(results):
    best = None
    for r in results:
        s = -math.inf if math.isnan(r["score"]) else r["score"]
        if best is None:
            best = (s, r)
            continue
        b = best[0]
        n, mm = len(r["indices"]), len(best[1]["indices"])
        if abs(s - b) <= 1e-12:
            win = s > b or n < mm
        else:
            win = s > b
        if win:
            best = (s, r)
    return best[1]


@pytest.mark.parametrize("extension, step", [(2500, 1200), (800, None), (100000, 5)])
def test_windows_and_results_equal_python_and_numpy(plink_bin, extension, step):
    path, x, chroms, pos, y, yc = plink_bin
    want = python_windows(chroms, pos, extension, step or max(1, extension // 2))
    for scan, yy, ref, score in ((SCANS[0], y, numpy_mcc_beam, mcc), (SCANS[1], yc, numpy_corr_beam, abs_corr)):
        got = scan(path, yy, max_pick=3, beam_width=4, extension=extension, step=step, return_window_results=True)
        indices, best, chrom, start, end, n_cand, n_windows, per_window = got
        assert [(w[1], w[2], w[3]) for w in per_window] == [(k, lo, hi) for k, lo, hi, _ in want]
        assert [w[0] for w in per_window] == list(range(1, len(want) + 1))
        assert [w[4] for w in per_window] == [len(r) for *_, r in want]
        assert n_windows == len(want) and len(want) >= 4 or extension == 100000
        assert len({w[1] for w in per_window}) == 4  # keys 1, 2, chrX, 3
        results = []
        for w, (k, lo, hi, rows) in zip(per_window, want):
            picked, s = ref(x[rows], yy, 3, 4)
            assert w[6] == [rows[i] for i in picked]
            assert w[5] == pytest.approx(s, abs=1e-12)
            assert score(yy, np.logical_and.reduce(x[w[6]].astype(bool))) == pytest.approx(w[5], abs=1e-12)
            results.append(dict(indices=w[6], score=w[5], chrom=k, start=lo, end=hi, n=len(rows)))
        b = best_by_tie_rule(results)
        assert (indices, best, chrom, start, end, n_cand) == (b["indices"], b["score"], b["chrom"], b["start"],
                                                               b["end"], b["n"])
        # without window results: the same best, an empty list
        assert scan(path, yy, 3, 4, extension, step) == (indices, best, chrom, start, end, n_cand, n_windows, [])


def test_parts_worked_example(tmp_path):
    x = np.array([[1, 1, 0, 0], [1, 0, 1, 0], [0, 1, 1, 1], [1, 1, 1, 0]], np.uint8)
    path = write_bin(tmp_path / "w.bin", x)
    write_ids(tmp_path / "w.bin.id", 4)
    with open(tmp_path / "w.site", "w") as f:
        f.write("".join(f"c1\t{p}\tA\tG\n" for p in (100, 200, 300, 1000)))
    got = SCANS[0](path, np.array([1, 1, 0, 0], np.uint8), extension=150, step=75, return_window_results=True)
    assert [(w[2], w[3], w[4]) for w in got[7]] == [(100, 250, 2), (100, 325, 3), (175, 475, 2), (250, 550, 1),
                                                    (700, 1000, 1)]
    assert got[:7] == ([0], 1.0, "c1", 100, 250, 2, 5)


def test_all_window_from_bin_site_or_no_sidecar(tmp_path):
    x = np.array([[1, 0, 1, 0, 1], [1, 1, 0, 0, 1], [0, 0, 1, 1, 0]], np.uint8)
    y = np.array([1, 0, 1, 0, 1], np.uint8)
    path = write_bin(tmp_path / "a.bin", x)
    write_ids(tmp_path / "a.bin.id", 5)
    expect = ([0], 1.0, "ALL", 0, 0, 3, 1, [(1, "ALL", 0, 0, 3, 1.0, [0])])
    assert SCANS[0](path, y, return_window_results=True) == expect
    with open(tmp_path / "a.bin.site", "w") as f:
        f.write("1\t5\tA\tG|BIN\n2\t9\tA\tG|BIN\n3\t9\tA\tG|BIN\n")
    assert SCANS[0](path, y, return_window_results=True) == expect
    assert SCANS[1](path, y.astype(float), extension=1)[2] == "ALL"


def test_messages(tmp_path):
    x = np.array([[1, 0, 1, 0, 1], [1, 1, 0, 0, 1]], np.uint8)
    path = write_bin(tmp_path / "m.bin", x)
    write_ids(tmp_path / "m.bin.id", 5)
    y = np.array([1, 0, 1, 0, 1], np.uint8)
    yc = y.astype(float)
    B, C = "beam_scan_windows_binary_mcc_bin", "beam_scan_windows_continuous_corr_bin"
    cases = [
        (SCANS[0], dict(y=y, extension=0), f"{B}: extension must be > 0"),
        (SCANS[1], dict(y=yc, extension=0), f"{C}: extension must be > 0"),
        (SCANS[0], dict(y=y, step=0), f"{B}: step must be > 0"),
        (SCANS[1], dict(y=yc, extension=1, step=0), f"{C}: step must be > 0"),
        (SCANS[0], dict(y=y[:4]), f"{B}: y length=4 is smaller than bin n_samples=5"),
        (SCANS[1], dict(y=yc[:4]), f"{C}: y length=4 smaller than n_samples=5"),
        (SCANS[1], dict(y=np.array([1, 0, np.nan, 0, 1.0])),
         f"{C}: y must be finite for continuous mode; found y[2]=NaN"),
        (SCANS[1], dict(y=np.array([1, 0, 1, -np.inf, 1.0])),
         f"{C}: y must be finite for continuous mode; found y[3]=-inf"),
        (SCANS[0], dict(y=np.array([1, 0, 2, 0, 1], np.uint8)),
         f"{B}: beam_search_and_binary_mcc: y must be binary 0/1; found y[2]=2"),
        (SCANS[0], dict(y=y, max_pick=0), f"{B}: beam_search_and_binary_mcc: max_pick must be > 0"),
        (SCANS[1], dict(y=yc, beam_width=0), f"{C}: beam_search_and_with_score: beam_width must be > 0"),
    ]
    for scan, kw, msg in cases:
        with pytest.raises(RuntimeError) as e:
            scan(path, **kw)
        assert str(e.value) == msg
    # values past n_samples are not examined
    assert SCANS[1](path, np.append(yc, [np.nan] * 3))[0] == [0]
    # a site table of the wrong length: the reader's message behind the scan's name
    with open(tmp_path / "m.site", "w") as f:
        f.write("1\t5\tA\tG\n")
    with pytest.raises(RuntimeError, match=rf"^{B}: site row count mismatch: .*m\.site has 1 rows, expected 2$"):
        SCANS[0](path, y)
    os.remove(tmp_path / "m.site")
    # no rows: with a site table no window, without one no candidate
    empty = write_bin(tmp_path / "e.bin", np.zeros((0, 5), np.uint8))
    write_ids(tmp_path / "e.bin.id", 5)
    with pytest.raises(RuntimeError, match=f"^{B}: no valid window/candidate found$"):
        SCANS[0](empty, y)
    (tmp_path / "e.bsite").write_bytes(b"QVBSITE1" + bytes(16))
    with pytest.raises(RuntimeError, match=f"^{C}: no windows available$"):
        SCANS[1](empty, yc)
    with pytest.raises(RuntimeError, match="load_bin01_as_u64_words: failed to open"):
        SCANS[0](str(tmp_path / "missing.bin"), y)


def test_default_step_and_argument_types(tmp_path):
    x = np.eye(6, dtype=np.uint8)
    path = write_bin(tmp_path / "s.bin", x)
    write_ids(tmp_path / "s.bin.id", 6)
    with open(tmp_path / "s.site", "w") as f:
        f.write("".join(f"1\t{p}\tA\tG\n" for p in range(1, 7)))
    y = x[2].copy()
    for ext in (1, 2, 3):  # step 1: a window per centre whose rows change
        got = SCANS[0](path, y, extension=ext, return_window_results=True)
        assert [(w[2], w[3]) for w in got[7]] == [(k, lo, hi)[1:] for k, lo, hi, _ in
                                                    python_windows(["1"] * 6, list(range(1, 7)), ext, 1)]
    # a non-contiguous y is copied
    yy = np.zeros(12, np.uint8)
    yy[::2] = y
    assert SCANS[0](path, yy[::2], extension=1)[:2] == ([2], 1.0)
    with pytest.raises(TypeError):
        SCANS[0](path, y.astype(float))
    with pytest.raises(OverflowError):
        SCANS[0](path, y, extension=-1)


@pytest.mark.parametrize("order, want", [(("1", "2"), "2"), (("2", "1"), "2")])
def test_equal_scores_prefer_fewer_rows_then_the_earlier_window(tmp_path, order, want):
    # chromosome "1": two rows whose AND equals y; chromosome "2": one row equal to y
    y = np.array([1, 1, 1, 0, 0, 0, 0, 0], np.uint8)
    rows = {"1": [[1, 1, 1, 1, 0, 0, 0, 0], [1, 1, 1, 0, 1, 1, 1, 1]], "2": [list(y), list(y)]}
    x, sites = [], []
    for c in order:
        for k, r in enumerate(rows[c]):
            x.append(r)
            sites.append((c, 10 * (k + 1)))
    path = write_bin(tmp_path / "t.bin", np.array(x, np.uint8))
    write_ids(tmp_path / "t.bin.id", 8)
    with open(tmp_path / "t.site", "w") as f:
        f.write("".join(f"{c}\t{p}\tA\tG\n" for c, p in sites))
    got = SCANS[0](path, y, extension=100, return_window_results=True)
    assert [len(w[6]) for w in got[7]] == ([2, 1] if order[0] == "1" else [1, 2])
    assert got[1] == 1.0 and got[2] == want and len(got[0]) == 1
    assert got[0] == [0 if order[0] == "2" else 2]  # within a window the lower row


def test_equal_scores_and_sizes_keep_the_earlier_window(tmp_path):
    y = np.array([1, 0, 1, 0, 0, 1], np.uint8)
    path = write_bin(tmp_path / "e.bin", np.array([y, y, y], np.uint8))
    write_ids(tmp_path / "e.bin.id", 6)
    with open(tmp_path / "e.site", "w") as f:
        f.write("b\t5\tA\tG\nb\t9\tA\tG\na\t1\tA\tG\n")
    got = SCANS[0](path, y, extension=1, step=4, return_window_results=True)
    assert [(w[1], w[6], w[5]) for w in got[7]] == [("b", [0], 1.0), ("b", [1], 1.0), ("a", [2], 1.0)]
    assert got[:5] == ([0], 1.0, "b", 5, 6)
