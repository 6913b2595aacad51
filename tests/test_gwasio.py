"""load_gwas_triplet_fast: header search, delimiters, row filters, gzip, errors."""
import csv
import gzip
import math
import pathlib

import numpy as np
import pytest

import qorvel

load = qorvel.load_gwas_triplet_fast


def write(path, text, gz=False):
    data = text.encode() if isinstance(text, str) else text
    if gz:
        data = gzip.compress(data)
    path.write_bytes(data)
    return str(path)


def test_header_search_and_whitespace_split(tmp_path):
    p = write(tmp_path / "a.txt", "##tool=x\n##more\n\n  CHR   BP  P  \n1 100 0.5\n2 200 1e-8\n")
    assert load(p, ["chr"], ["bp"], ["p"]) == (["1", "2"], [100.0, 200.0], [0.5, 1e-8], "CHR", "BP", "P")


def test_quoted_header_names_and_bom(tmp_path):
    p = write(tmp_path / "q.csv", '"Chromosome","Position","P"\n1,10,0.1\n')
    r = load(p, ["chromosome"], ["position"], ["p"])
    assert r == (["1"], [10.0], [0.1], '"Chromosome"', '"Position"', '"P"')
    p = write(tmp_path / "bom.tsv", "\ufeffCHR\tBP\tP\nX\t5\t0.2\n")
    r = load(p, ["CHR"], ["bp"], ["P"])
    assert r == (["X"], [5.0], [0.2], "\ufeffCHR", "BP", "P")


def test_candidate_order_beats_field_order(tmp_path):
    p = write(tmp_path / "c.tsv", "chrom\tchr\tbp\tp\tpos\nA\tB\t1\t0.5\t7\n")
    chrom, pos, pv, hc, hp, hq = load(p, ["chr", "chrom"], ["pos", "bp"], ["p"])
    assert (chrom, pos, hc, hp) == (["B"], [7.0], "chr", "pos")
    # One column may serve two roles.
    assert load(p, ["bp"], ["bp"], ["p"])[:2] == (["1"], [1.0])


def test_two_field_header_is_never_accepted(tmp_path):
    p = write(tmp_path / "two.tsv", "chr\tbp\n1\t0.5\n")
    with pytest.raises(RuntimeError, match=r"^Cannot detect required columns \(chrom/pos/pvalue\) from header\.$"):
        load(p, ["chr"], ["bp"], ["bp"])


def test_row_filters(tmp_path):
    rows = [
        ("1", "10", "0"), ("1", "11", "1.5"), ("1", "12", "NA"), ("1", "13", "nan"), ("1", "14", "-0.01"),
        ("1", "15", "-0"), ("1", "16", "1"), ("1", "17", "1e-300"), ("1", "18", "5e-324"),
        ("1", "inf", "0.5"), ("1", ".", "0.5"), ("", "19", "0.5"), (" 2 ", " -3.5 ", " 0.25 "),
        ("1", "1e400", "0.5"), ("1", "20", "+0.5"), ("1", "21", "inf"), ("1", "22", "0x1p-3"),
    ]
    body = "".join(f"{c}\t{p}\t{q}\n" for c, p, q in rows)
    p = write(tmp_path / "f.tsv", "chr\tbp\tp\n" + body + "#1\t30\t0.5\n1\t31\n\n\t\t\n1\t32\t\t0.5\n")
    chrom, pos, pv, *_ = load(p, ["chr"], ["bp"], ["p"])
    assert chrom == ["1", "1", "1", "2", "1"]
    assert pos == [16.0, 17.0, 18.0, -3.5, 20.0]
    assert pv == [1.0, 1e-300, 5e-324, 0.25, 0.5]


def test_empty_fields_count_as_fields(tmp_path):
    p = write(tmp_path / "e.tsv", "chr\tx\tbp\tp\n1\t\t100\t0.5\n1\t100\t0.5\n")
    assert load(p, ["chr"], ["bp"], ["p"])[:3] == (["1"], [100.0], [0.5])


@pytest.mark.parametrize("name,gz", [("t.TSV.GZ", True), ("t.tsv.gz", True), ("t.gz.txt", False), (".gz", False)])
def test_gzip_is_chosen_by_extension_in_any_case(tmp_path, name, gz):
    text = "chr\tbp\tp\n1\t1\t0.5\n"
    p = write(tmp_path / name, text, gz=gz)
    assert load(p, ["chr"], ["bp"], ["p"])[0] == ["1"]


def test_multi_member_gzip(tmp_path):
    data = gzip.compress(b"chr\tbp\tp\n1\t1\t0.") + gzip.compress(b"5\n2\t2\t0.25\n")
    p = write(tmp_path / "m.tsv.gz", data)
    assert load(p, ["chr"], ["bp"], ["p"])[:3] == (["1", "2"], [1.0, 2.0], [0.5, 0.25])


def test_errors(tmp_path):
    missing = str(tmp_path / "missing.tsv")
    with pytest.raises(RuntimeError, match=r"^failed to open .*missing\.tsv: No such file or directory \(os error 2\)$"):
        load(missing, ["chr"], ["bp"], ["p"])
    p = write(tmp_path / "u.tsv", b"chr\tbp\tp\n1\t1\t0.5\n1\t2\t\xff\n")
    with pytest.raises(RuntimeError, match=r"^failed to read .*u\.tsv:3: stream did not contain valid UTF-8$"):
        load(p, ["chr"], ["bp"], ["p"])
    # The header search reads the whole file before giving up.
    p = write(tmp_path / "nohdr.tsv", b"a\tb\tc\n" * 1000 + b"\xff\n")
    with pytest.raises(RuntimeError, match=r"^failed to read .*nohdr\.tsv:1001: stream did not contain valid UTF-8$"):
        load(p, ["chr"], ["bp"], ["p"])
    good = gzip.compress(("chr\tbp\tp\n" + "1\t1\t0.5\n" * 50000).encode())
    p = write(tmp_path / "cut.tsv.gz", good[: len(good) // 2])
    with pytest.raises(RuntimeError, match=r"^failed to read .*cut\.tsv\.gz:\d+: .*gzip"):
        load(p, ["chr"], ["bp"], ["p"])
    p = write(tmp_path / "none.tsv", "chr\tbp\tp\n1\t1\t0\n")
    with pytest.raises(RuntimeError, match=r"^No valid SNP rows after filtering \(pos/pvalue\)\.$"):
        load(p, ["chr"], ["bp"], ["p"])
    for path, cands in ((write(tmp_path / "empty.tsv", ""), ["chr"]), (p, [])):
        with pytest.raises(RuntimeError, match="^Cannot detect required columns"):
            load(path, cands, ["bp"], ["p"])


def test_argument_types(tmp_path):
    p = write(tmp_path / "a.tsv", "chr\tbp\tp\n1\t1\t0.5\n")
    with pytest.raises(TypeError, match=r"^argument 'chrom_candidates': Can't extract `str` to `Vec`$"):
        load(p, "chr", ["bp"], ["p"])
    with pytest.raises(TypeError, match="argument 'path'"):
        load(pathlib.Path(p), ["chr"], ["bp"], ["p"])
    assert load(path=p, chrom_candidates=("chr",), pos_candidates=["bp"], p_candidates=["p"])[0] == ["1"]


def reference_load(path, delim):
    """The loader's rules over csv.reader, for a file whose header is its first line."""
    chrom, pos, pv = [], [], []
    with open(path, newline="") as f:
        rows = csv.reader(f, delimiter=delim, quoting=csv.QUOTE_NONE)
        header = [h.strip().lower() for h in next(rows)]
        ci, pi, qi = header.index("chr"), header.index("bp"), header.index("p")
        for row in rows:
            if not row or not "".join(row).strip() or row[0].strip().startswith("#"):
                continue
            if len(row) <= max(ci, pi, qi) or not row[ci].strip():
                continue
            try:
                x, y = float(row[pi]), float(row[qi])
            except ValueError:
                continue
            if math.isfinite(x) and math.isfinite(y) and 0 < y <= 1:
                chrom.append(row[ci].strip())
                pos.append(x)
                pv.append(y)
    return chrom, pos, pv


@pytest.mark.parametrize("delim,gz", [("\t", False), (",", True)])
def test_matches_csv_reference_on_a_large_table(tmp_path, rng, delim, gz):
    n = 200_000
    chroms = np.array([str(i) for i in range(1, 23)] + ["X", "chrUn_gl1", " 7 "])
    pos = rng.integers(-10, 3_000_000_000, n).astype(str).astype(object)
    pval = np.char.mod("%.6g", rng.uniform(-0.2, 1.2, n)).astype(object)
    bad = rng.random(n)
    pval[bad < 0.02] = "NA"
    pval[(bad >= 0.02) & (bad < 0.03)] = "0"
    pval[(bad >= 0.03) & (bad < 0.035)] = "nan"
    pval[(bad >= 0.035) & (bad < 0.04)] = "1e-310"
    pos[(bad >= 0.04) & (bad < 0.05)] = "1.5e3"
    pos[(bad >= 0.05) & (bad < 0.055)] = ""
    c = chroms[rng.integers(0, len(chroms), n)]
    lines = [delim.join(["chr", "snp", "bp", "beta", "p"])]
    for i in range(n):
        if bad[i] > 0.999:
            lines.append("# interim")
        elif bad[i] > 0.998:
            lines.append(delim.join([c[i], f"rs{i}", pos[i]]))
        else:
            lines.append(delim.join([c[i], f"rs{i}", pos[i], "0.1", pval[i]]))
    text = "\n".join(lines) + "\n"
    plain = write(tmp_path / "ref.txt", text)
    path = write(tmp_path / ("big.csv.gz" if gz else "big.tsv"), text, gz=gz)
    chrom, p_, q_, *_ = load(path, ["chr"], ["bp"], ["p"])
    want = reference_load(plain, delim)
    assert len(chrom) > n * 0.6
    assert chrom == want[0]
    assert p_ == want[1]
    assert q_ == want[2]
