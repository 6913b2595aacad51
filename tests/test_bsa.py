"""Two-bulk variant tables: filters, per-site statistics and window tracks,
checked against a plain Python reading of the rules and against SciPy."""
import math
import os
import re
import sys

import numpy as np
import pytest
from scipy.stats import chi2_contingency

import qorvel
from conftest import run_py

HEADER = "CHROM\tPOS\tL.DP\tL.AD\tL.GQ\tH.DP\tH.AD\tH.GQ"
STAGES = ["columns_available", "min_dp_bulk1", "min_dp_bulk2", "min_gq_bulk1", "min_gq_bulk2",
          "total_dp_min", "total_dp_max", "depth_difference", "ref_allele_freq", "valid_chr",
          "valid_pos"]
NUM = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|[+-]?(inf|infinity|nan)", re.I)


# --- independent reading of the rules --------------------------------------

def parse_f(t):
    return float(t) if NUM.fullmatch(t) else None


def trunc_sat(x):
    if x >= 2.0**63:
        return 2**63 - 1
    if x <= -2.0**63:
        return -2**63
    return int(x)


def parse_int(t):
    t = t.strip()
    if not t:
        return None
    if re.fullmatch(r"[+-]?\d+", t) and -2**63 <= int(t) < 2**63:
        return int(t)
    d = parse_f(t)
    if d is None or not math.isfinite(d) or abs(d) > 2.0**63:
        return None
    return trunc_sat(d)


def chrom_key(t):
    t = t.strip().upper()
    if t.startswith("CHR"):
        t = t[3:]
    t = t.strip()
    if t in ("", "NA", "NAN", "NULL"):
        return None
    d = parse_f(t)
    if d is not None:
        return "0" if math.isnan(d) else str(trunc_sat(d))
    return t


def g_stat(a1, a2, d1, d2):
    r1, r2 = float(max(d1 - a1, 0)), float(max(d2 - a2, 0))
    a1, a2 = float(a1), float(a2)
    b1, b2, r, a = a1 + r1, a2 + r2, r1 + r2, a1 + a2
    d = (((a1 + r1) + r2) + a2) + 1e-10

    def term(o, e):
        o, e = max(o, 1e-10), max(e, 1e-10)
        return o * math.log(o / e)
    return 2 * ((((term(r1, b1 * r / d) + 0) + term(a1, b1 * a / d)) + term(r2, r * b2 / d))
                + term(a2, a * b2 / d))


def fx(v, n):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.{n}f}"


def ipow(x, p):
    if p == 0:
        return 1.0
    e = abs(p)
    base, res = x, (x if e & 1 else 1.0)
    e >>= 1
    while e:
        base *= base
        if e & 1:
            res *= base
        e >>= 1
    if p < 0:
        return math.inf if res == 0 else 1.0 / res
    return res


def reference(text, min_dp, min_gq, tmin, tmax, raf, ddiff, window_mb, step_mb, ed_power=4):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    names = lines[0].rstrip("\r\n").split("\t")
    idx = {n: i for i, n in enumerate(names)}
    cols = [idx[c] for c in ["CHROM", "POS", "L.DP", "L.AD", "L.GQ", "H.DP", "H.AD", "H.GQ"]]
    counts = dict.fromkeys(["input_rows"] + STAGES + ["kept_rows"], 0)
    chroms = {}

    def alt(f):
        f = f.strip()
        return 0 if not f else (parse_int(f.split(",")[-1]) or 0)
    for line in lines[1:]:
        if not line.strip():
            continue
        counts["input_rows"] += 1
        f = line.rstrip("\r\n").split("\t")
        if len(f) < max(cols) + 1:
            counts["columns_available"] += 1
            continue
        c_chr, c_pos, dp1c, ad1c, gq1c, dp2c, ad2c, gq2c = (f[c] for c in cols)
        dp1, dp2, gq1, gq2 = (parse_int(x) or 0 for x in (dp1c, dp2c, gq1c, gq2c))
        tests = [dp1 < min_dp, dp2 < min_dp, gq1 < min_gq, gq2 < min_gq, dp1 + dp2 < tmin,
                 dp1 + dp2 > tmax, abs(dp1 - dp2) > ddiff]
        hit = next((i for i, t in enumerate(tests) if t), None)
        if hit is not None:
            counts[STAGES[1 + hit]] += 1
            continue
        a1, a2 = alt(ad1c), alt(ad2c)
        if dp1 <= 0 or dp2 <= 0:
            continue
        s1, s2 = a1 / dp1, a2 / dp2
        if (s1 < raf and s2 < raf) or (s1 > 1 - raf and s2 > 1 - raf):
            counts["ref_allele_freq"] += 1
            continue
        key = chrom_key(c_chr)
        if key is None:
            counts["valid_chr"] += 1
            continue
        pos = parse_f(c_pos.strip())
        if pos is None or not math.isfinite(pos):
            counts["valid_pos"] += 1
            continue
        d = s2 - s1
        chroms.setdefault(key, []).append((pos, s1, s2, d, math.sqrt((d + d) * d), g_stat(a1, a2, dp1, dp2)))
        counts["kept_rows"] += 1

    def sort_key(k):
        v = parse_f(k)
        return (0, v, b"") if v is not None else (1, 0.0, k.encode())
    order = sorted(chroms, key=sort_key)
    for k in order:
        chroms[k].sort(key=lambda s: s[0])
    total = 0.0
    for k in order:
        total += chroms[k][-1][0]
    gap = math.floor(0.02 * total)
    offs, o = [], 0.0
    for k in order:
        offs.append(o)
        o = (o + chroms[k][-1][0]) + gap
    raw = ["chr\tpos\tpos_raw\tL.SNPindex\tH.SNPindex\tDelta.SNPindex(H-L)\tED\tG"]
    smooth = ["chr\tpos\tpos_raw\tL.SNPindex\tH.SNPindex\tDelta.SNPindex(H-L)\tED_power\tGprime"]
    window, step = window_mb * 1e6, step_mb * 1e6
    half = 0.5 * window
    m = window * 0.0001
    min_sites = max(5, 0 if not m > 0 else int(m))
    for k, off in zip(order, offs):
        sites = chroms[k]
        for s in sites:
            raw.append("\t".join([k, fx(s[0] + off, 4), fx(s[0], 4)] + [fx(v, 6) for v in s[1:]]))
        first, last = sites[0][0], sites[-1][0]
        if window > last - first:
            continue
        c = first + step
        while c < last:
            win = [s for s in sites if c - half <= s[0] <= c + half]
            if len(win) >= min_sites:
                means = []
                for j in (1, 2, 3, None):
                    vals = [ipow(s[4], ed_power) if j is None else s[j] for s in win]
                    fin = [v for v in vals if math.isfinite(v)]
                    acc = 0.0
                    for v in fin:
                        acc += v
                    special = [v for v in vals if not math.isfinite(v)]
                    means.append(sum(special) if special else acc / len(win))
                sw = swg = 0.0
                for s in win:
                    u = abs(s[0] - c) / half
                    if u > 1:
                        continue
                    w = (1 - u * u * u) ** 3
                    sw += w
                    swg += w * s[5]
                gp = swg / sw if sw > 0 else math.nan
                smooth.append("\t".join([k, fx(c + off, 4), fx(c, 4)] + [fx(v, 6) for v in means + [gp]]))
            c += step
    stages, rem = [("input_rows", counts["input_rows"], 0)], counts["input_rows"]
    for s in STAGES:
        r = min(counts[s], rem)
        rem -= r
        stages.append((s, rem, r))
    stages.append(("kept_rows", counts["kept_rows"], 0))
    return raw, smooth, stages


def run(tmp_path, text, *args, ed_power=4, name="in.tsv"):
    p = tmp_path / name
    p.write_bytes(text.encode())
    out = str(tmp_path / "out")
    res = qorvel.preprocess_bsa(str(p), "L", "H", out, *args, ed_power=ed_power)
    raw = open(res[0], encoding="utf-8").read().split("\n")
    smooth = open(res[1], encoding="utf-8").read().split("\n")
    assert raw[-1] == "" and smooth[-1] == ""
    return raw[:-1], smooth[:-1], res[2], res


def row(chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2):
    return "\t".join(map(str, [chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2]))


def messy_table():
    rng = np.random.default_rng(7)
    lines = [HEADER + "\tPOS"]  # a duplicated name maps to its last position
    labels = ["chr01", "Chr1", "1.0", "1", "chrUn_1", "chrX", "NA", "nan", "null", "chr", "chr2",
              " chr10 ", "MT", "chrß"]
    ads = ["12,7", "7", "12,", ".", "5,3,2", "", " 3 , 9 ", "x"]
    dps = ["12.6", "NA", "-5", "0", "1e1", " 30 "]
    for i in range(600):
        dp1, dp2 = (int(x) for x in rng.integers(3, 60, 2))
        a1, a2 = int(rng.integers(0, dp1 + 3)), int(rng.integers(0, dp2 + 1))
        pos = f"{int(rng.integers(1, 600_000))}"
        f = [labels[i % len(labels)], "junk", dp1, f"{dp1 - a1},{a1}", int(rng.integers(0, 99)),
             dp2, f"{dp2 - a2},{a2}", int(rng.integers(0, 99)), pos]
        if i % 37 == 0:
            f[3] = ads[(i // 37) % len(ads)]
        if i % 41 == 0:
            f[2] = dps[(i // 41) % len(dps)]
        if i % 53 == 0:
            f[8] = ["inf", "NaN", "1e6", "abc", " 2.5e5 "][(i // 53) % 5]
        line = "\t".join(map(str, f))
        if i % 61 == 0:
            line = "\t".join(line.split("\t")[:5])  # short row
        lines.append(line)
        if i % 97 == 0:
            lines.append("   \t ")
    return "\r\n".join(lines)  # CRLF and no final newline


def test_messy_table_matches_reference(tmp_path):
    text = messy_table()
    args = (5, 10, 15, 110, 0.05, 40, 0.1, 0.02)
    raw, smooth, stages, _ = run(tmp_path, text, *args, ed_power=3)
    eraw, esmooth, estages = reference(text, *args, ed_power=3)
    assert stages == estages
    assert raw == eraw
    assert smooth == esmooth
    assert len(smooth) > 20 and stages[-1][1] > 200
    keys = {r.split("\t")[0] for r in raw[1:]}
    assert {"1", "UN_1", "X", "2", "10", "MT", "SS"} <= keys
    assert len(stages) == 13 and stages[0][0] == "input_rows"


def test_g_matches_scipy_g_test(tmp_path):
    rng = np.random.default_rng(3)
    lines = [HEADER]
    cells = []
    for i in range(60):
        dp1, dp2 = (int(x) for x in rng.integers(10, 80, 2))
        a1, a2 = int(rng.integers(1, dp1)), int(rng.integers(1, dp2))
        cells.append((dp1 - a1, a1, dp2 - a2, a2))
        lines.append(row(1, 1000 + i, dp1, f"{dp1 - a1},{a1}", 60, dp2, f"{dp2 - a2},{a2}", 60))
    raw, _, stages, _ = run(tmp_path, "\n".join(lines) + "\n", 0, 0, 0, 10**6, 0.0, 10**6, 1.0, 1.0)
    assert stages[-1] == ("kept_rows", 60, 0)
    for line, (r1, a1, r2, a2) in zip(raw[1:], cells):
        g = float(line.split("\t")[7])
        expect = chi2_contingency([[r1, a1], [r2, a2]], correction=False, lambda_="log-likelihood")[0]
        assert g == pytest.approx(expect, abs=1e-6)


@pytest.mark.parametrize("body, expect", [
    # header only
    ("", [("input_rows", 0, 0)] + [(s, 0, 0) for s in STAGES] + [("kept_rows", 0, 0)]),
])
def test_header_only_gives_header_tables(tmp_path, body, expect):
    raw, smooth, stages, _ = run(tmp_path, HEADER + "\n" + body, 1, 1, 1, 100, 0.1, 100, 1.0, 0.5)
    assert stages == expect and len(raw) == 1 and len(smooth) == 1


def test_stage_list_example_and_uncounted_zero_depth(tmp_path):
    lines = [HEADER]
    lines += ["1\t5"] * 2
    lines += [row(1, i, 3, "1,2", 50, 20, "10,10", 50) for i in range(10)]
    lines += [row(1, i, 20, "10,10", 50, 3, "1,2", 50) for i in range(3)]
    lines += [row(1, i, 20, "10,10", 50, 20, "10,10", 50) for i in range(85)]
    _, _, stages, _ = run(tmp_path, "\n".join(lines), 5, 0, 0, 1000, 0.0, 1000, 1.0, 0.5)
    assert stages[:4] == [("input_rows", 100, 0), ("columns_available", 98, 2),
                          ("min_dp_bulk1", 88, 10), ("min_dp_bulk2", 85, 3)]
    assert stages[4:] == [(s, 85, 0) for s in STAGES[3:]] + [("kept_rows", 85, 0)]
    # min_dp 0: a zero depth passes the depth stages but is not a site
    text = "\n".join([HEADER, row(1, 1, 0, "0,0", 50, 10, "5,5", 50), row(1, 2, 10, "5,5", 50, 10, "2,8", 50)])
    _, _, stages, _ = run(tmp_path, text, 0, 0, 0, 1000, 0.0, 1000, 1.0, 0.5)
    assert stages[-2] == ("valid_pos", 2, 0) and stages[-1] == ("kept_rows", 1, 0)


def test_a_label_without_a_usable_position_makes_no_chromosome(tmp_path):
    # Every row of chromosome 3 has a bad position: it has no site, no offset and no rows.
    text = "\n".join([HEADER] + [row(3, "x", 20, "10,10", 50, 20, "5,15", 50)] * 2
                      + [row(1, 100 + i, 20, "10,10", 50, 20, "5,15", 50) for i in range(3)]
                      + [row(3, "nan", 20, "10,10", 50, 20, "5,15", 50)])
    args = (5, 0, 0, 1000, 0.0, 1000, 1.0, 0.5)
    raw, smooth, stages, _ = run(tmp_path, text, *args)
    eraw, esmooth, estages = reference(text, *args)
    assert (raw, smooth, stages) == (eraw, esmooth, estages)
    assert stages[-2] == ("valid_pos", 3, 3) and {r.split("\t")[0] for r in raw[1:]} == {"1"}


def test_fields_keys_order_and_offsets(tmp_path):
    lines = [HEADER,
             row("10", 5, 20, "12,7", 50, 20, "10,10", 50),
             row("chr2", 500, 20, "7", 50, 20, "10,10", 50),
             row("X", 5, 20, "12,", 50, 20, "10,10", 50),
             row("1", 1000, 20, "5,3,2", 50, 20, "10,10", 50),
             row("MT", 5, 10, "0,15", 50, 20, "10,10", 50),
             row("1", "1e6", "12.6", ".", 50, 20, "10,10", 50)]
    raw, _, _, _ = run(tmp_path, "\n".join(lines), 0, 0, 0, 1000, 0.0, 1000, 1.0, 0.5)
    got = [(r.split("\t")[0], r.split("\t")[2], r.split("\t")[3]) for r in raw[1:]]
    assert got == [("1", "1000.0000", "0.100000"), ("1", "1000000.0000", "0.000000"),
                   ("2", "500.0000", "0.350000"), ("10", "5.0000", "0.350000"),
                   ("MT", "5.0000", "1.500000"), ("X", "5.0000", "0.000000")]
    # total = 1e6 + 500 + 5 + 5 + 5, gap = floor(0.02 total); chromosome 2 starts after 1's last site
    gap = math.floor(0.02 * (1e6 + 515))
    assert raw[3].split("\t")[1] == fx(500 + 1e6 + gap, 4)


@pytest.mark.parametrize("text, msg", [
    ("", "input file is empty"),
    ("CHROM\tPOS \tL.DP\tL.AD\tL.GQ\tH.DP\tH.AD\tH.GQ\n", "missing column: POS"),
    ("CHROM\tPOS\tL.DP\tL.AD\tL.GQ\tH.DP\tH.AD\n", "missing column: H.GQ"),
    ("\xff\n", "failed to read header: "),
])
def test_reading_errors(tmp_path, text, msg):
    p = tmp_path / "in.tsv"
    p.write_bytes(text.encode("latin-1"))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.preprocess_bsa(str(p), "L", "H", str(tmp_path / "o"), 0, 0, 0, 10, 0.0, 10, 1.0, 0.5)
    assert not os.path.exists(tmp_path / "o_raw.tsv")


def test_argument_errors(tmp_path):
    p = tmp_path / "in.tsv"
    p.write_text(HEADER + "\n")
    o = str(tmp_path / "o")
    for w, s in [(0.0, 1.0), (1.0, -1.0)]:
        with pytest.raises(RuntimeError, match="window_mb and step_mb must be positive"):
            qorvel.preprocess_bsa(str(p), "L", "H", o, 0, 0, 0, 10, 0.0, 10, w, s)
    with pytest.raises(RuntimeError, match="failed to open input"):
        qorvel.preprocess_bsa(str(tmp_path / "nope"), "L", "H", o, 0, 0, 0, 10, 0.0, 10, 1.0, 1.0)
    with pytest.raises(TypeError):
        qorvel.preprocess_bsa(str(p), "L", "H", o, 1.5, 0, 0, 10, 0.0, 10, 1.0, 1.0)
    with pytest.raises(OverflowError):
        qorvel.preprocess_bsa(str(p), "L", "H", o, 0, 0, 0, 10, 0.0, 10, 1.0, 1.0, ed_power=2**31)
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.preprocess_bsa(str(p), "L", "H", o + "\0", 0, 0, 0, 10, 0.0, 10, 1.0, 1.0)
    # NaN window passes the test and gives a header-only window table
    _, smooth, _, _ = run(tmp_path, HEADER + "\n" + "\n".join(
        row(1, i * 1000, 20, "10,10", 50, 20, "2,18", 50) for i in range(50)),
        0, 0, 0, 100, 0.0, 100, math.nan, 0.001)
    assert len(smooth) == 1


def dense(n, step_bp, ed_zero_at=None):
    lines = [HEADER]
    for i in range(n):
        ad2 = "10,10" if i == ed_zero_at else f"{2 + i % 5},{18 - i % 5}"
        lines.append(row(1, (i + 1) * step_bp, 20, "10,10", 50, 20, ad2, 50))
    return "\n".join(lines) + "\n"


def test_windows_edges_and_infinite_ed_mend(tmp_path):
    # window 0.01 Mb needs 5 sites; sites every 1 kb; a site at c +- half has weight 0
    text = dense(40, 1000, ed_zero_at=10)
    args = (0, 0, 0, 100, 0.0, 100, 0.01, 0.002)
    raw, smooth, _, _ = run(tmp_path, text, *args, ed_power=-1)
    assert smooth == reference(text, *args, ed_power=-1)[1]
    means = [(float(r.split("\t")[2]), r.split("\t")[6]) for r in smooth[1:]]
    assert any(m == "inf" for _, m in means)
    after = [m for c, m in means if c - 5000 > 11000]
    assert after and all(m not in ("inf", "NaN") for m in after)
    # ed_power 0: every mean is 1
    _, smooth, _, _ = run(tmp_path, text, *args, ed_power=0)
    assert {r.split("\t")[6] for r in smooth[1:]} == {"1.000000"}
    # span exactly equal to the window gets centres; all counted sites at the ends give G' NaN
    text = "\n".join([HEADER] + [row(1, p, 20, "10,10", 50, 20, "2,18", 50)
                                 for p in [0, 0, 0, 10000, 10000, 10000]])
    _, smooth, _, _ = run(tmp_path, text, 0, 0, 0, 100, 0.0, 100, 0.01, 0.005)
    assert [r.split("\t")[2] for r in smooth[1:]] == ["5000.0000"]
    assert smooth[1].split("\t")[7] == "NaN"


# Sites 1 bp apart near 1e15 bp, where doubles are 0.125 apart: a centre
# step of 0.01 bp (900 windows) leaves the first centre where it is.
STALLED = "\n".join([HEADER] + [row(1, 1e15 + i, 20, "10,10", 50, 20, "2,18", 50) for i in range(10)])


def test_centre_that_does_not_advance_fails(tmp_path):
    with pytest.raises(RuntimeError, match=r"step_mb too small: window centre .* does not advance"):
        run(tmp_path, STALLED, 0, 0, 0, 100, 0.0, 100, 1e-6, 1e-8)


def test_window_counts_that_cannot_be_held_are_refused(tmp_path):
    # Run apart with a time limit: before the count these calls did not end.
    sites = {"1": [1000, 51000, 101000], "2": [5, 20005]}
    text = "\n".join([HEADER] + [row(c, p, 20, "10,10", 50, 20, "2,18", 50)
                                 for c, ps in sites.items() for p in ps]) + "\n"
    (tmp_path / "in.tsv").write_text(text)
    cases = [(0.01, 1e-17), (1e-300, 1e-17), (0.06, 1e-17)]
    code = """
    import qorvel
    for window_mb, step_mb in CASES:
        try:
            qorvel.preprocess_bsa(IN, "L", "H", OUT, 0, 0, 0, 100, 0.0, 100, window_mb, step_mb)
            print("returned")
        except Exception as e:
            print(type(e).__name__, e)
    """.replace("CASES", repr(cases)).replace("IN", repr(str(tmp_path / "in.tsv"))) \
       .replace("OUT", repr(str(tmp_path / "o")))
    lines = run_py(code, env={"PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60).stdout.splitlines()
    for (window_mb, step_mb), line in zip(cases, lines, strict=True):
        step = step_mb * 1e6
        count = 0.0  # centres first + k step < last, k >= 1, summed as doubles
        for ps in sites.values():
            if window_mb * 1e6 <= ps[-1] - ps[0]:
                count += float(math.ceil((ps[-1] - ps[0]) / step)) - 1.0
        assert line == f"ValueError step_mb too small: {count:.0f} windows"
    assert os.listdir(tmp_path) == ["in.tsv"]


def test_failure_leaves_earlier_tables_and_no_partial_files(tmp_path):
    text = dense(40, 1000)
    raw, smooth, _, res = run(tmp_path, text, 0, 0, 0, 100, 0.0, 100, 0.01, 0.002)
    before = [open(res[0]).read(), open(res[1]).read()]
    with pytest.raises(RuntimeError):
        run(tmp_path, STALLED, 0, 0, 0, 100, 0.0, 100, 1e-6, 1e-8)
    assert [open(res[0]).read(), open(res[1]).read()] == before
    assert sorted(os.listdir(tmp_path)) == ["in.tsv", "out_raw.tsv", "out_smooth.tsv"]
    # the smooth table cannot be created: no raw table is left behind
    os.mkdir(tmp_path / "x_smooth.tsv")
    with pytest.raises(RuntimeError, match="failed to create"):
        qorvel.preprocess_bsa(str(tmp_path / "in.tsv"), "L", "H", str(tmp_path / "x"),
                              0, 0, 0, 100, 0.0, 100, 0.01, 0.002)
    assert not os.path.exists(tmp_path / "x_raw.tsv")
    # an output naming the input is refused before anything is written
    inp = tmp_path / "y_raw.tsv"
    inp.write_text(dense(10, 1000))
    with pytest.raises(RuntimeError):
        qorvel.preprocess_bsa(str(inp), "L", "H", str(tmp_path / "y"), 0, 0, 0, 100, 0.0, 100, 0.01, 0.002)
    assert inp.read_text() == dense(10, 1000)


def test_huge_depths_do_not_overflow(tmp_path):
    big = 2**63 - 1
    text = "\n".join([HEADER, row(1, 5, big, f"0,{big}", 50, big, "0,1", 50),
                      row(1, 6, big, "1", 50, -big, "1", 50)])
    _, _, stages, _ = run(tmp_path, text, -big - 1, 0, -big - 1, big, 0.0, big, 1.0, 0.5)
    # 2*big > total_dp_max; |big - (-big)| > depth_difference
    assert [s[2] for s in stages[6:9]] == [0, 1, 1]
