"""Window and group scans with site exclusion, against a Python beam search
over Python windows and site groups."""
import math
import os

import numpy as np
import pytest

import qorvel
from fixtures import chrom_key, read_bin01, write_bin01, write_plink

I32_MAX = 2147483647


def windows(sites, n_rows, ext, step):
    """(chrom, start, end, rows) of the sliding windows of each chromosome key."""
    if not sites or n_rows == 0:
        return [("ALL", 0, 0, list(range(n_rows)))]
    by_key = {}
    for i, (chrom, pos) in enumerate(sites[:n_rows]):
        by_key.setdefault(chrom_key(chrom), []).append((pos, i))
    out = []
    for k, pairs in by_key.items():
        pairs.sort()
        p = [q for q, _ in pairs]; r = [i for _, i in pairs]
        first, last, m = p[0], p[-1], len(p)
        c, lo_i, hi_i, prev = first, 0, 0, None
        while True:
            lo, hi = max(c - ext, first), min(c + ext, last)
            while lo_i < m and p[lo_i] < lo:
                lo_i += 1
            hi_i = max(hi_i, lo_i)
            while hi_i < m and p[hi_i] <= hi:
                hi_i += 1
            if hi_i > lo_i and (lo_i, hi_i) != prev:
                out.append((k, lo, hi, r[lo_i:hi_i]))
                prev = (lo_i, hi_i)
            if c >= last or c + step > I32_MAX:
                break
            c += step
    return out or [("ALL", 0, 0, list(range(n_rows)))]


def group_ids(sites):
    seen = {}
    return [seen.setdefault((chrom_key(c), p), len(seen)) for c, p in sites]


def corr_score(y, mask):
    n = len(y); k = int(mask.sum())
    y = y - math.fsum(y) / n  # about its mean
    sy = math.fsum(y); syy = math.fsum(y * y)
    s1 = math.fsum(y[mask])
    vy = n * syy - sy * sy; vx = n * k - k * k
    if vy > 0 and vx > 0:
        return abs(max(-1.0, min(1.0, (n * s1 - sy * k) / (math.sqrt(vx) * math.sqrt(vy)))))
    return 0.0


def mcc_score(yb, mask):
    tp = float(np.sum(mask & yb)); fp = float(np.sum(mask & ~yb))
    fn = float(np.sum(~mask & yb)); tn = float(np.sum(~mask & ~yb))
    d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    return (tp * tn - fp * fn) / math.sqrt(d) if d > 0 else 0.0


def beam(x, score, max_pick, width, gids=None):
    """The beam search: states ranked by score (desc), size, picked rows."""
    n_rows = len(x)
    keep = min(width, n_rows) if gids is not None else width
    rank = lambda s: (-s[0], len(s[1]), s[1])
    states = sorted(((score(x[i].astype(bool)), [i], x[i].astype(bool)) for i in range(n_rows)), key=rank)
    states = states[:min(width, n_rows)]
    best = states[0]
    for _d in range(2, min(max_pick, n_rows) + 1):
        cand = []
        for s, picked, m in states:
            for j in range(picked[-1] + 1, n_rows):
                if gids is not None and any(gids[q] == gids[j] for q in picked):
                    continue
                mm = m & x[j].astype(bool)
                cand.append((score(mm), picked + [j], mm))
        if not cand:
            break
        states = sorted(cand, key=rank)[:keep]
        if rank(states[0]) < rank(best):
            best = states[0]
    return best[1], best[0]


def read_sites(prefix):
    lines = [l.split("\t") for l in open(prefix + ".bin.site").read().splitlines()]
    return [(c, int(p)) for c, p, _r, _a in lines]


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """An mbin file of 30 sites on two chromosomes (3 rows per site), y planted
    as DOM of site 4 AND REC of site 6 (plus noise for the continuous y)."""
    d = tmp_path_factory.mktemp("scan")
    rng = np.random.default_rng(4)
    m, n = 30, 90
    dos = rng.binomial(2, rng.uniform(0.3, 0.7, size=(m, 1)), size=(m, n))
    codes = np.array([0, 2, 3], np.uint8)[dos]
    sites = [("chr1_1" if i < 18 else "2", f"r{i}", "0", str(1000 + 400 * i - (i >= 18) * 7000), "A", "G")
             for i in range(m)]
    write_plink(d / "g", codes, sites=sites)
    out = str(d / "g.bin")
    qorvel.tulvane_prepare_input_bin(str(d / "g"), out, mode="mbin", threads=1)
    _, _, x = read_bin01(out)
    sidx = read_sites(str(d / "g"))
    yb = (x[3 * 4] & x[3 * 6 + 1]).astype(bool)
    yc = yb + rng.normal(scale=0.3, size=n)
    return out, x, sidx, yb.astype(float), yc


def window_reference(x, sites, y, response, max_pick, width, ext, step, enforce):
    yv = np.asarray(y)[: x.shape[1]]
    score = (lambda m: corr_score(yv, m)) if response == "continuous" else (lambda m: mcc_score(yv > 0, m))
    gids = group_ids(sites) if enforce else None
    out = []
    for k, (chrom, start, end, rows) in enumerate(windows(sites, len(x), ext, step), 1):
        if not rows:
            continue
        picked, s = beam(x[rows], score, max_pick, width, None if gids is None else [gids[r] for r in rows])
        out.append((k, chrom, start, end, len(rows), s, [rows[i] for i in picked]))
    return out


def assert_results_equal(got, ref):
    assert len(got) == len(ref)
    for g, r in zip(got, ref):
        assert g[:-2] == r[:-2] and g[-1] == r[-1]
        assert g[-2] == pytest.approx(r[-2], abs=1e-12)


@pytest.mark.parametrize("response", ["continuous", "binary"])
@pytest.mark.parametrize("ext,step", [(1500, None), (3000, 2000), (100000, None), (1, None)])
def test_window_scan_matches_reference(planted, response, ext, step):
    path, x, sites, yb, yc = planted
    y = yc if response == "continuous" else yb
    got = qorvel.tulvane_scan_windows_bin(path, y, response, 2, 4, ext, step)
    ref = window_reference(x, sites, y, response, 2, 4, ext, step if step is not None else max(1, ext // 2), True)
    assert_results_equal(got, ref)
    for *_, rows in got:
        assert len({sites[r] for r in rows}) == len(rows)  # never two rows of one site


def test_planted_rule_is_found(planted):
    # The rule found selects exactly the planted samples (rows of other sites
    # may reproduce that mask, so the rows themselves are not fixed).
    path, x, sites, yb, yc = planted
    planted_mask = yb.astype(np.uint8).tobytes()
    for response, y in (("binary", yb), ("continuous", yc)):
        best = max(qorvel.tulvane_scan_windows_bin(path, y, response, 3, 8, 100000), key=lambda t: t[5])
        assert best[1] == "chr1" and len(best[6]) == 2
        assert qorvel.tulvane_eval_rule_bin(path, y, best[6], response)[2] == planted_mask
    g = qorvel.tulvane_scan_groups_bin(path, yb, [[("chr1", 2600, 3400)], [("chr1_2", 3400, 1000)]], "b", 2, 8)
    assert g[0][:3] == (0, 9, 1.0) and g[0][3] == [12, 19]
    assert g[1][:3] == (1, 21, 1.0) and qorvel.tulvane_eval_rule_bin(path, yb, g[1][3], "b")[2] == planted_mask


def test_without_exclusion_rows_of_one_site_combine(tmp_path):
    # Rows 0 and 1 describe one site; their AND is the response.
    rng = np.random.default_rng(1)
    x = (rng.random((4, 40)) < 0.5).astype(np.uint8)
    y = (x[0] & x[1]).astype(float)
    path = write_bin01(tmp_path / "s.bin", x)
    (tmp_path / "s.bin.id").write_text("".join(f"i{k}\n" for k in range(40)))
    (tmp_path / "s.bin.site").write_text("1\t10\tA\tC|X\n1\t10\tA\tC|Y\n1\t20\tA\tC|Z\n1\t30\tA\tC|W\n")
    sites = read_sites(str(tmp_path / "s"))
    for response in ("binary", "continuous"):
        free = qorvel.tulvane_scan_windows_bin(path, y, response, 2, 5, 100, enforce_feature_exclusion=False)
        assert free[0][6] == [0, 1] and free[0][5] == pytest.approx(1.0)
        held = qorvel.tulvane_scan_windows_bin(path, y, response, 2, 5, 100)
        assert held == window_reference(x, sites, y, response, 2, 5, 100, 50, True) and held[0][6] != [0, 1]
        g = qorvel.tulvane_scan_groups_bin(path, y, [[("1", 0, 100)]], response, 2, 5, False)
        assert g[0][3] == [0, 1]


def test_continuous_without_exclusion_matches_plain_beam(planted):
    path, x, sites, _, yc = planted
    got = qorvel.tulvane_scan_windows_bin(path, yc, "c", 3, 3, 2000, None, False)
    assert_results_equal(got, window_reference(x, sites, yc, "continuous", 3, 3, 2000, 1000, False))


def test_group_scan_regions(planted):
    path, x, sites, yb, yc = planted
    groups = [[("chr1", 1000, 2200)], [("chrZ", 1, 2)], [("2", 200, -7000), ("2", -6000, 0), ("chr1_1", 1000, 1000)],
              []]
    got = qorvel.tulvane_scan_groups_bin(path, yc, groups, "continuous", 2, 3)
    gids = group_ids(sites)
    score = lambda m: corr_score(yc, m)
    for g, (rec, regions) in enumerate(zip(got, groups)):
        rows = sorted({i for c, a, b in regions for i, (sc, p) in enumerate(sites)
                       if chrom_key(sc) == chrom_key(c) and min(a, b) <= p <= max(a, b)})
        assert rec[:2] == (g, len(rows))
        if not rows:
            assert rec[2] == -math.inf and rec[3] == []
            continue
        picked, s = beam(x[rows], score, 2, 3, [gids[r] for r in rows])
        assert rec[3] == [rows[i] for i in picked] and rec[2] == pytest.approx(s, abs=1e-12)


def test_no_groups_reads_nothing(tmp_path):
    assert qorvel.tulvane_scan_groups_bin(str(tmp_path / "none.bin"), np.array([np.nan]), [], "nonsense") == []


def test_zero_max_pick(planted):
    path, _, _, _, yc = planted
    assert qorvel.tulvane_scan_groups_bin(path, yc, [[("chrZ", 1, 2)]], max_pick=0) == [(0, 0, -math.inf, [])]
    with pytest.raises(RuntimeError, match=r"^tulvane::beam_search_and_with_group_exclusion: max_pick must be > 0$"):
        qorvel.tulvane_scan_groups_bin(path, yc, [[("chrZ", 1, 2)], [("2", -9999, 9999)]], max_pick=0)
    with pytest.raises(RuntimeError, match=r"beam_width must be > 0"):
        qorvel.tulvane_scan_windows_bin(path, yc, beam_width=0)


@pytest.mark.parametrize("call,exc,msg", [
    (dict(response="x"), ValueError, r"^response must be 'binary' or 'continuous'$"),
    (dict(extension=0), ValueError, r"^tulvane_scan_windows_bin: extension must be > 0$"),
    (dict(step=0), ValueError, r"^tulvane_scan_windows_bin: step must be > 0$"),
    (dict(y=np.r_[np.zeros(90), np.nan]), ValueError, r"^continuous y contains non-finite value at index 90$"),
    (dict(y=np.r_[np.zeros(3), 2.0, np.zeros(86)], response=" Binary "), ValueError,
     r"^binary response requires y in \{0,1\}; got y\[3\]=2$"),
    (dict(y=np.zeros(89)), ValueError, r"^tulvane_scan_windows_bin: y length=89 smaller than n_samples=90$"),
    (dict(path="none.bin"), RuntimeError, r"^tulvane::load_bin01_as_u64_words: failed to read "),
])
def test_window_scan_errors(planted, tmp_path, call, exc, msg):
    path, *_ = planted
    y = call.pop("y", np.zeros(90))
    if "path" in call:
        path = str(tmp_path / call.pop("path"))
    with pytest.raises(exc, match=msg):
        qorvel.tulvane_scan_windows_bin(path, y, **call)


def test_group_scan_errors(planted):
    path, *_ = planted
    with pytest.raises(ValueError, match=r"^tulvane_scan_groups_bin: y length=10 smaller than n_samples=90$"):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(10), [[("1", 0, 1)]])
    with pytest.raises(ValueError, match=r"^response must be 'binary' or 'continuous'$"):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(90), [[("1", 0, 1)]], "bi")
    with pytest.raises(TypeError):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(90), [[["1", 0, 1]]])
    with pytest.raises(TypeError, match="expected tuple of length 3, but got tuple of length 2"):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(90), [[("1", 0)]])
    with pytest.raises(OverflowError):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(90), [[("1", 0, 2 ** 31)]])
    with pytest.raises(TypeError):
        qorvel.tulvane_scan_groups_bin(path, np.zeros(90, np.float32), [[("1", 0, 1)]])


def test_extension_one_steps_by_one(planted):
    path, x, sites, _, yc = planted
    got = qorvel.tulvane_scan_windows_bin(path, yc, extension=1)
    assert_results_equal(got, window_reference(x, sites, yc, "continuous", 3, 5, 1, 1, True))
    assert [t[0] for t in got] == list(range(1, 31))  # one window per site, numbered from 1
