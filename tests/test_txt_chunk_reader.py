"""TxtChunkReader over text, NPY and "QVBIN001" matrices against a NumPy
reference of the selection, pass-through and QC rules."""
import json
import os
import re
import struct
import subprocess
import sys
import time
from fractions import Fraction

import numpy as np
import pytest

import qorvel
from fixtures import qc_reference_args, reference_qc_rows, write_npy_raw

N, M = 11, 30
CHROMS = ["1"] * 10 + ["2"] * 5 + ["chr2"] * 5 + ["X"] * 10


def reference(values, sites, rows, samples, **qc):
    """Pass-through exactly when no MAF or missing-rate threshold is set and
    the model is add; otherwise the per-site QC."""
    passthrough = qc["maf"] <= 0 and qc["miss"] >= 1 and qc["model"].lower() == "add"
    return reference_qc_rows(values, sites, rows, samples, passthrough=passthrough, **qc)


def read_all(reader, chunk_size):
    vals, sites = [], []
    while (c := reader.next_chunk(chunk_size)) is not None:
        assert c[0].dtype == np.float32 and c[0].shape == (len(c[1]), reader.n_samples) and len(c[1]) <= chunk_size
        vals.append(c[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in c[1]]
    assert reader.next_chunk(2) is None
    return (np.concatenate(vals) if vals else np.zeros((0, reader.n_samples), np.float32)), sites


@pytest.fixture(scope="module")
def matrices(tmp_path_factory):
    d = tmp_path_factory.mktemp("txt")
    rng = np.random.default_rng(4)
    values = rng.integers(0, 3, size=(M, N)).astype(np.float32)
    values[rng.random((M, N)) < 0.15] = -9
    values[3] = [-9, -9, 2, 2, 2, 2, 2, 1, 1, 0, 2]   # alternative allele frequency 14/18
    values[6] = -9                    # all missing
    values[8] = 1                     # all heterozygous
    sites = [(CHROMS[i], 100 * (i % 10) + 100, "A", "G") for i in range(M)]
    ids = [f"id{j}" for j in range(N)]
    for name in ("g", "n", "c"):
        (d / f"{name}.id").write_text("\n".join(ids) + "\n")
        (d / f"{name}.bim").write_text("".join(f"{c}\trs{i}\t0\t{p}\t{a}\t{b}\n" for i, (c, p, a, b) in enumerate(sites)))
    text = "\n".join(" ".join("NA" if v < 0 and (i + j) % 2 else f"{v:g}" for j, v in enumerate(row))
                     for i, row in enumerate(values))
    (d / "g.txt").write_text(text + "\n")
    (d / "c.csv").write_text("\n".join(",".join(f"{v:g}" for v in row) for row in values) + "\n")
    np.save(d / "n.npy", values)
    return dict(values=values, sites=sites, ids=ids, paths=[str(d / "g.txt"), str(d / "n.npy"), str(d / "g")],
                csv=str(d / "c.csv"))


SEL = [4, 0, 10, 2]
CASES = {  # arguments, the rows and samples they select, n_snps
    "default": (dict(), list(range(M)), list(range(N)), M),
    "sample_indices": (dict(sample_indices=SEL), list(range(M)), SEL, M),
    "sample_ids": (dict(sample_ids=["id7", "id1"]), list(range(M)), [7, 1], M),
    "snp_indices list order": (dict(snp_indices=[5, 2, 3, 29]), [5, 2, 3, 29], list(range(N)), 4),
    # The row list is not narrowed by the site filter: n_snps stays 20.
    "snp_range then chr_keys": (dict(snp_range=(0, 20), chr_keys=["2"]), list(range(10, 20)), list(range(N)), 20),
    "bim_range exact text": (dict(bim_range=("chr2", 600, 800)), [15, 16, 17], list(range(N)), 3),
    "snp_sites request order": (dict(snp_sites=[("X", 200), ("1", 100)]), [21, 0], list(range(N)), 2),
    "bp bounds and ranges": (dict(bp_min=300, ranges=[("x", 0, 500), ("1", 0, 400)]),
                             [2, 3] + list(range(22, 25)), list(range(N)), M),
}
QC = {
    "pass-through": dict(),
    "pass-through, no fill": dict(fill_missing=False),
    "maf 0.01": dict(maf_threshold=0.01),
    "missing rate": dict(max_missing_rate=0.2, fill_missing=False),
    "het band": dict(model="het", het_threshold=0.1),
}


@pytest.mark.parametrize("qc", QC.values(), ids=QC.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_chunks_match_numpy(matrices, case, qc):
    args, rows, samples, n_snps = case
    want_v, want_s = reference(matrices["values"], matrices["sites"], rows, samples, **qc_reference_args(qc))
    for path in matrices["paths"]:
        for chunk_size in (1, 4, 100):
            r = qorvel.TxtChunkReader(path, **args, **qc)
            assert r.n_samples == len(samples) and r.sample_ids == [matrices["ids"][j] for j in samples]
            assert r.n_snps == n_snps
            v, s = read_all(r, chunk_size)
            np.testing.assert_array_equal(v, want_v, err_msg=path)
            assert s == want_s


def test_passthrough_keeps_orientation_qc_turns(matrices):
    path = matrices["paths"][1]
    row = matrices["values"][3]
    # Pass-through: not turned, missing values filled with the called mean.
    v, s = read_all(qorvel.TxtChunkReader(path, snp_indices=[3]), 5)
    assert s == [("1", 400, "A", "G")]
    np.testing.assert_array_equal(v[0], np.where(row < 0, np.float32(14 / 9), row))
    # With a MAF threshold the QC turns it to its minor allele and drops the
    # all-missing row.
    v, s = read_all(qorvel.TxtChunkReader(path, snp_indices=[3, 6], maf_threshold=0.01), 5)
    assert s == [("1", 400, "G", "A")]
    np.testing.assert_array_equal(v[0], np.where(row < 0, np.float32(4 / 9), 2 - row))
    v, _ = read_all(qorvel.TxtChunkReader(path, snp_indices=[6]), 5)
    assert (v == 0).all()                                            # all missing, filled with 0


def test_delimiter_and_bit_matrix(matrices, tmp_path):
    v, _ = read_all(qorvel.TxtChunkReader(matrices["csv"], delimiter=",", fill_missing=False), 7)
    np.testing.assert_array_equal(v, matrices["values"])
    with pytest.raises(RuntimeError, match="delimiter must be a single character"):
        qorvel.TxtChunkReader(matrices["csv"], delimiter=",,")
    rng = np.random.default_rng(9)
    bits = rng.integers(0, 2, size=(6, 13)).astype(np.uint8)
    packed = np.packbits(bits, axis=1, bitorder="little")
    (tmp_path / "b.bin").write_bytes(b"QVBIN001" + struct.pack("<QQ", 6, 13) + b"\0" * 8 + packed.tobytes())
    (tmp_path / "b.bin.id").write_text("".join(f"b{j}\n" for j in range(13)))
    v, s = read_all(qorvel.TxtChunkReader(str(tmp_path / "b.bin")), 4)
    np.testing.assert_array_equal(v, bits.astype(np.float32))
    assert len(s) == 6


def test_cache_serves_only_reads_that_split_alike(tmp_path):
    """The text cache records how its lines were split: a read with another
    delimiter parses the text again, whatever read built the cache."""
    rng = np.random.default_rng(4)
    values = rng.integers(0, 3, size=(6, 8)).astype(np.float32)
    lines = [",".join(f"{v:g}" for v in row) for row in values]
    lines[3] = ",".join(f"{v:g}" for v in values[3][:3]) + ",," + ",".join(f"{v:g}" for v in values[3][3:])
    path = tmp_path / "m.txt"
    path.write_text("\n".join(lines) + "\n")
    (tmp_path / "m.id").write_text("".join(f"s{j}\n" for j in range(8)))
    refusal = f"column count mismatch at {path}:4: expected 8, got 9"
    comma = lambda: qorvel.TxtChunkReader(str(path), delimiter=",", fill_missing=False)
    with pytest.raises(RuntimeError, match=re.escape(refusal)):
        comma()                                                     # a fresh matrix
    # Split at blanks, commas and semicolons the empty field is no field.
    for build in (lambda: read_all(qorvel.TxtChunkReader(str(path), fill_missing=False), 4),
                  lambda: qorvel.tulvane_prepare_input_bin(str(path), str(tmp_path / "t.bin"))):
        build()                                                     # builds the cache
        with pytest.raises(RuntimeError, match=re.escape(refusal)):
            comma()
    v, _ = read_all(qorvel.TxtChunkReader(str(path), fill_missing=False), 4)
    np.testing.assert_array_equal(v, values)
    # The cache stays an NPY file that NumPy reads; one that does not say how
    # it was split (an earlier version's) is made again, even when newer.
    np.testing.assert_array_equal(np.load(tmp_path / "~m.npy"), values)
    np.save(tmp_path / "~m.npy", values + 1)
    v, _ = read_all(qorvel.TxtChunkReader(str(path), fill_missing=False), 4)
    np.testing.assert_array_equal(v, values)
    # Delimiters that split alike (white space: backslash-t, a tab, a blank)
    # share one cache, under a name of their own.
    tsv = tmp_path / "w.txt"
    tsv.write_text("\n".join("\t".join(f"{v:g}" for v in row) for row in values) + "\n")
    (tmp_path / "w.id").write_text("".join(f"s{j}\n" for j in range(8)))
    read_all(qorvel.TxtChunkReader(str(tsv), delimiter="\\t"), 4)
    inode = os.stat(tmp_path / "~w.split-ws.npy").st_ino
    for delimiter in ("\\t", "\t", " "):
        v, _ = read_all(qorvel.TxtChunkReader(str(tsv), delimiter=delimiter, fill_missing=False), 4)
        np.testing.assert_array_equal(v, values)
    assert os.stat(tmp_path / "~w.split-ws.npy").st_ino == inode
    assert not os.path.exists(tmp_path / "~w.npy")


@pytest.mark.parametrize("delimiter, fields", [
    (None, 4), ("", 4), (",", 4), (" , ", 4),
    ("\t", 1), ("\\t", 1), (" ", 1), ("  ", 1), (" \t ", 1),
])
def test_white_space_delimiter_splits_at_white_space_only(tmp_path, delimiter, fields):
    """A tab or a blank, given as itself or as backslash-t, splits at white
    space only: a line of comma-separated values is one field, refused for its
    column count, and the cache a read leaves serves only reads that split
    alike."""
    (tmp_path / "m.txt").write_text("0,1,2,0\n1 , 1 ,0,2\n")
    (tmp_path / "m.id").write_text("a\nb\nc\nd\n")
    read = lambda d: read_all(qorvel.TxtChunkReader(str(tmp_path / "m.txt"), delimiter=d, fill_missing=False), 5)[0]
    want = np.array([[0, 1, 2, 0], [1, 1, 0, 2]], np.float32)
    for _ in range(2):                                    # fresh, then from the cache
        if fields == 4:
            np.testing.assert_array_equal(read(delimiter), want)
        else:
            with pytest.raises(RuntimeError, match=re.escape(f"column count mismatch at {tmp_path / 'm.txt'}:1: "
                                                             "expected 4, got 1")):
                read(delimiter)
    np.testing.assert_array_equal(read(None), want)       # whichever read came first
    with pytest.raises(RuntimeError, match="column count mismatch"):
        read("\t")


# Text values read through pass-through (stored values), against float32 of
# the text; missing values are -9.
TEXT_VALUES = {
    "0": 0.0, "2": 2.0, "1.25": 1.25, "2.0000001": 2.0,   # rounds to 2 in single precision
    "-1": -1.0, "-0.5": -0.5,                             # negative: missing, kept as written
    "NA": -9.0, "nan": -9.0, "-nan": -9.0, "+NaN": -9.0, ".": -9.0, "-": -9.0, "Null": -9.0,
    "nan(0x1)": -9.0, "-nan(ind)": -9.0, "NaN()": -9.0,    # NaN with a payload, as C reads it
}
NO_DOSAGE = ["3", "2.0000003", "inf", "-inf", "Infinity", "+INF", "1e40", "-1e40"]


def text_roads(path, out, delimiter=None):
    """The roads that read a genotype matrix; preparation, which takes no
    delimiter, only without one."""
    d = {"delimiter": delimiter} if delimiter else {}
    roads = {
        "reader": lambda: read_all(qorvel.TxtChunkReader(path, fill_missing=False, **d), 10),
        "reader with MAF filter": lambda: read_all(qorvel.TxtChunkReader(path, maf_threshold=0.01, **d), 10),
        "reader with sample selection": lambda: read_all(qorvel.TxtChunkReader(path, sample_indices=[0], **d), 10),
        "preparation": lambda: qorvel.tulvane_prepare_input_bin(path, out),
        "streamed SVD": lambda: qorvel.admx_rsvd_stream(path, 1, snps_only=False, **d),
        "streamed SVD of samples": lambda: qorvel.admx_rsvd_stream_sample(path, 1, snps_only=False, **d),
        "site info": lambda: qorvel.load_site_info(path, **d),
    }
    if delimiter:
        del roads["preparation"]
    return roads


def test_text_values_dosages_and_missing(tmp_path):
    (tmp_path / "m.txt").write_text("\n".join(f"{t} 1" for t in TEXT_VALUES) + "\n")
    (tmp_path / "m.id").write_text("a\nb\n")
    v, _ = read_all(qorvel.TxtChunkReader(str(tmp_path / "m.txt"), fill_missing=False), 100)
    np.testing.assert_array_equal(v[:, 0], np.array(list(TEXT_VALUES.values()), np.float32))
    assert np.float32(float("2.0000001")) == 2 and np.float32(float("2.0000003")) > 2


def test_values_at_the_top_of_the_dosage_range(tmp_path):
    """Text is rounded once, straight to single precision: values up to the
    midpoint 2 + 2**-23 between 2 and the next float read as 2 (the tie
    rounds to even), anything above it is refused. Exact rational arithmetic
    decides; NumPy's np.float32(float(text)) rounds twice and reads a text
    just above the midpoint, such as 2.0000001192092896, as 2."""
    texts = ["2.0000001", "2.0000001192092895", "2.00000011920928955078125", "2.00000011920928955078126",
             "2.0000001192092896", "2.00000012", "2.0000002", "20000001192092896e-16"]
    midpoint = Fraction(2) + Fraction(1, 2**23)
    assert np.float32(float("2.0000001192092896")) == 2 and Fraction("2.0000001192092896") > midpoint
    (tmp_path / "m.id").write_text("a\nb\n")
    for text in texts:
        (tmp_path / "m.txt").write_text(f"1 {text}\n")
        reader = lambda: read_all(qorvel.TxtChunkReader(str(tmp_path / "m.txt"), fill_missing=False), 5)[0]
        if Fraction(text) <= midpoint:
            np.testing.assert_array_equal(reader(), [[1, 2]], err_msg=text)
        else:
            with pytest.raises(RuntimeError, match=re.escape(f"m.txt:1: value '{text}' of sample b (column 2) "
                                                             "is no dosage")):
                reader()


@pytest.mark.parametrize("text, delimiter, msg", [
    ("0 x1 2", None, "x1: value of sample b (column 2) is no number"),
    ("0 1 nan(-1)", None, "nan(-1): value of sample c (column 3) is no number"),
    ("0,,2", ",", ": value of sample b (column 2) is empty"),
    ("0, ,2", ",", " : value of sample b (column 2) is empty"),    # the field as split, blank kept
    ("0;1;", ";", ": value of sample c (column 3) is empty"),
])
def test_field_that_is_no_number_names_the_sample_on_every_road(tmp_path, text, delimiter, msg):
    """A field that is no number, or empty between two delimiters, is refused
    by every road naming the file, the line, the field as split and the
    sample, with its column counted from 1, before anything is written."""
    path = tmp_path / "m.txt"
    sep = delimiter or " "
    path.write_text(f"0{sep}1{sep}2\n\n{text}\n")
    (tmp_path / "m.id").write_text("a\nb\nc\n")
    out = tmp_path / "o.bin"
    for road, call in text_roads(str(path), str(out), delimiter).items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"invalid float at {path}:3 -> {msg}", road
    assert sorted(os.listdir(tmp_path)) == ["m.id", "m.txt"]


@pytest.mark.parametrize("text", NO_DOSAGE)
def test_value_that_is_no_dosage_is_refused_on_every_road(tmp_path, text):
    """An infinity or a value above 2 (beyond single-precision rounding) is
    refused by every road that reads a text matrix, naming the file, the line
    and the sample, before anything is written; a cache an earlier version
    built from the same text (newer than it) does not hand the value out."""
    path = tmp_path / "m.txt"
    path.write_text(f"0 1 2\n\n1 {text} 0\n2 1 NA\n")
    (tmp_path / "m.id").write_text("a\nb\nc\n")
    msg = (f"{path}:3: value '{text}' of sample b (column 2) is no dosage: dosages lie in [0, 2]; "
           "a missing value is negative, NaN, NA, NULL, - or .")
    out = tmp_path / "o.bin"
    for road, call in text_roads(str(path), str(out)).items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg, road
    # The cache of an earlier version: the values as it stored them, and its
    # note without the check.
    with np.errstate(over="ignore"):
        stored = np.array([[0, 1, 2], [1, float(text), 0], [2, 1, -9]], np.float32)
    write_npy_raw(tmp_path / "~m.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 3), } "
                  "# text split: white space, commas, semicolons", stored.tobytes())
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.TxtChunkReader(str(path))
    assert sorted(os.listdir(tmp_path)) == ["m.id", "m.txt", "~m.npy"]


# The same rule for a user's float32 NPY matrix, checked as its rows are
# read: a value that is no dosage, as float32, and as the message shows it.
NPY_NO_DOSAGE = {3.0: "3", float(np.nextafter(np.float32(2), np.float32(3))): "2.0000002", 2.5: "2.5",
                 np.inf: "inf", -np.inf: "-inf", 1e30: "1e+30"}


def npy_matrix(tmp_path, values):
    np.save(tmp_path / "m.npy", np.asarray(values, np.float32))
    (tmp_path / "m.id").write_text("".join(f"{c}\n" for c in "abcdefgh"[:len(values[0])]))
    return str(tmp_path / "m.npy")


def test_npy_values_dosages_and_missing(tmp_path):
    """NaN of any sign or payload is missing like a negative value, on the
    reader with and without the per-site filter and in preparation; valid
    values pass unchanged."""
    nan_bits = np.array([0x7FC00000, 0xFFC00000, 0x7FC12345], np.uint32).view(np.float32)
    rng = np.random.default_rng(9)
    values = rng.choice(np.array([0, 0.25, 1, 1.5, 2, -9, -1, -0.0], np.float32), size=(12, 6))
    values[rng.random(values.shape) < 0.2] = np.nan
    values[0, :3] = nan_bits
    values[1] = [np.nan, 2, 2, 2, 1, 0]                  # alternative allele counted above 0.5: flipped
    path = npy_matrix(tmp_path, values)
    rows, samples = range(12), list(range(6))
    sites = [("N", i + 1, "N", "N") for i in rows]
    v, _ = read_all(qorvel.TxtChunkReader(path, fill_missing=False), 5)
    np.testing.assert_array_equal(v, np.where(np.isnan(values), np.float32(-9), values))
    v, _ = read_all(qorvel.TxtChunkReader(path), 5)
    want, _ = reference_qc_rows(values, sites, rows, samples, passthrough=True)
    assert not np.isnan(want).any()
    np.testing.assert_allclose(v, want, rtol=1e-6)
    qc = dict(maf_threshold=0.05, max_missing_rate=0.5)
    v, got_sites = read_all(qorvel.TxtChunkReader(path, **qc), 5)
    want, want_sites = reference_qc_rows(values, sites, rows, samples, **qc_reference_args(qc))
    np.testing.assert_allclose(v, want, rtol=1e-6)
    assert got_sites == want_sites
    # Preparation encodes a NaN as it encodes -9.
    np.save(tmp_path / "n.npy", np.where(np.isnan(values), np.float32(-9), values))
    (tmp_path / "n.id").write_text((tmp_path / "m.id").read_text())
    for name in ("m", "n"):
        qorvel.tulvane_prepare_input_bin(str(tmp_path / f"{name}.npy"), str(tmp_path / f"{name}.bin"), maf=0.05)
    assert (tmp_path / "m.bin").read_bytes() == (tmp_path / "n.bin").read_bytes()


@pytest.mark.parametrize("value", NPY_NO_DOSAGE)
def test_npy_value_that_is_no_dosage_is_refused_on_every_road(tmp_path, value):
    """A user's NPY holding an infinity or a value above 2 is refused by every
    road that reads its rows, naming the file, the row and the sample (counted
    from 0, as NumPy indexes the array), before anything is written. The
    chunk reader returns the rows before it and then fails on every call."""
    path = npy_matrix(tmp_path, [[0, 1, 2], [1, value, 0], [2, 1, -9]])
    msg = (f"{path}: row 1: value {NPY_NO_DOSAGE[value]} of sample b (column 1) is no dosage: dosages lie in [0, 2]; "
           "a missing value is negative, NaN, NA, NULL, - or .")
    out = tmp_path / "o.bin"
    roads = text_roads(path, str(out))
    # Site info reads the sites alone, never a value.
    assert [s.pos for s in roads.pop("site info")()] == [1, 2, 3]
    listing = sorted(os.listdir(tmp_path))
    for road, call in roads.items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg, road
    assert sorted(os.listdir(tmp_path)) == listing
    r = qorvel.TxtChunkReader(path, fill_missing=False)
    np.testing.assert_array_equal(r.next_chunk(5)[0], [[0, 1, 2]])
    for _ in range(2):
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            r.next_chunk(5)
    # A row no read takes is not read.
    v, _ = read_all(qorvel.TxtChunkReader(path, snp_indices=[2, 0], fill_missing=False), 5)
    np.testing.assert_array_equal(v, [[2, 1, -9], [0, 1, 2]])


# NPY matrices of another dtype, byte order, memory order or rank, with what
# the refusal finds; None where saving the array as read does not apply.
_READ = "little-endian float32 ('<f4'), 2-D (1-D as one column), C order"
_SAVE = "; save it with np.save(path, np.ascontiguousarray(a, dtype='<f4'))"
NPY_LAYOUTS = {
    "float64": (np.arange(9.0).reshape(3, 3) / 4,
                "NPY dtype is not float32: found '<f8' (float64, NumPy's default)", None, _SAVE),
    "big-endian": ((np.arange(9).reshape(3, 3) / 4).astype(">f4"),
                   "NPY dtype is not float32: found '>f4' (big-endian float32)", None, _SAVE),
    "int8": (np.ones((3, 3), np.int8), "NPY dtype is not float32: found '|i1'", None, _SAVE),
    "Fortran order": (np.asfortranarray(np.arange(9, dtype=np.float32).reshape(3, 3) / 4),
                      "fortran_order=True NPY is not supported", None, _SAVE),
    "3-D": (np.zeros((3, 3, 1), np.float32), "unsupported NPY shape rank: [3, 3, 1]",
            "unsupported NPY shape rank: 3", ""),
    "0-D": (np.float32(1), "unsupported NPY shape rank: []", "unsupported NPY shape rank: 0", ""),
}


@pytest.mark.parametrize("layout", NPY_LAYOUTS)
def test_npy_of_another_layout_names_the_file_and_what_is_read(tmp_path, layout):
    """Every road that opens a user's NPY matrix refuses another dtype, byte
    order, Fortran order or rank naming the file, what it found and what is
    read, before anything is written; where the message tells how to save
    the array, the file so saved is read, with the array's values."""
    a, cause, row_reader_cause, save = NPY_LAYOUTS[layout]
    path = str(tmp_path / "m.npy")
    np.save(path, a)
    (tmp_path / "m.id").write_text("a\nb\nc\n")
    listing = sorted(os.listdir(tmp_path))
    for road, call in text_roads(path, str(tmp_path / "o.bin")).items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{path}: {cause}; genotype matrices are read as {_READ}{save}", road
    with pytest.raises(RuntimeError) as e:
        qorvel.NpyMmapReader(path)
    assert str(e.value) == f"{path}: {row_reader_cause or cause}; NpyMmapReader reads {_READ}{save}"
    assert sorted(os.listdir(tmp_path)) == listing
    if save:
        np.save(path, np.ascontiguousarray(a, dtype="<f4"))
        want = np.asarray(a, np.float64)
        np.testing.assert_array_equal(read_all(qorvel.TxtChunkReader(path, fill_missing=False), 5)[0], want)
        np.testing.assert_array_equal(qorvel.NpyMmapReader(path).next_rows(5), want)


def test_npy_header_refusals_name_the_file(tmp_path):
    """The other refusals of a user's NPY header name the file too, keeping
    their cause."""
    (tmp_path / "m.id").write_text("a\nb\n")
    cases = {"NPY data truncated": ("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 15),
             "invalid NPY shape dimension: -2": ("{'descr': '<f4', 'fortran_order': False, 'shape': (-2, 2), }", 16)}
    for cause, (header, payload) in cases.items():
        path = write_npy_raw(str(tmp_path / "m.npy"), header, b"\0" * payload)
        with pytest.raises(RuntimeError) as e:
            qorvel.TxtChunkReader(path)
        assert str(e.value) == f"{path}: {cause}"
    # A header that names float32 with no blank after the colon is one.
    path = write_npy_raw(str(tmp_path / "m.npy"), "{'descr':'<f4','fortran_order':False,'shape':(2,2)}",
                         np.float32([0, 1, 2, 0.5]).tobytes())
    np.testing.assert_array_equal(read_all(qorvel.TxtChunkReader(path, fill_missing=False), 5)[0], [[0, 1], [2, 0.5]])


def test_text_cache_is_read_as_stored(tmp_path):
    """The cache of a text matrix was checked when it was written: its rows
    are not checked again, read through the text or as an NPY of its own."""
    (tmp_path / "m.txt").write_text("0 1\n2 1\n")
    (tmp_path / "m.id").write_text("a\nb\n")
    read_all(qorvel.TxtChunkReader(str(tmp_path / "m.txt")), 5)
    cache = tmp_path / "~m.npy"
    raw = bytearray(cache.read_bytes())
    assert b"# text split: white space, commas, semicolons; dosages checked" in raw
    raw[-4:] = np.float32(3).tobytes()                    # what only a damaged cache could hold
    cache.write_bytes(bytes(raw))
    want = np.array([[0, 1], [2, 3]], np.float32)
    for path in (tmp_path / "m.txt", cache):
        np.testing.assert_array_equal(read_all(qorvel.TxtChunkReader(str(path), fill_missing=False), 5)[0], want)
    os.rename(cache, tmp_path / "u.npy")
    os.rename(tmp_path / "m.id", tmp_path / "u.id")
    np.testing.assert_array_equal(read_all(qorvel.TxtChunkReader(str(tmp_path / "u.npy"), fill_missing=False), 5)[0],
                                  want)


@pytest.mark.parametrize("args, exc, msg", [
    (dict(path="missing.npy"), RuntimeError, "NPY file not found"),
    (dict(snp_range=(5, 5)), RuntimeError, "invalid snp_range: (5, 5)"),
    (dict(snp_indices=[3, 1, 3]), RuntimeError, "duplicate snp index: 3"),
    (dict(snp_indices=[M, 3, 3]), RuntimeError, f"snp index out of range: {M}"),
    (dict(snp_sites=[("chr1", 100)]), RuntimeError, "snp site not found: (chr1, 100)"),
    (dict(snp_range=(0, 2), snp_indices=[1]), RuntimeError, "Provide only one of snp_range"),
    (dict(sample_indices=[N]), RuntimeError, f"sample index out of range: {N}"),
    (dict(bp_min=5, bp_max=4), ValueError, "bp_min cannot be greater than bp_max"),
    (dict(ranges=[("1", 5, 4)]), ValueError, "One range has start > end"),
    (dict(model="ADD ", het_threshold=0.1), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.51), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(path="a\0b.npy"), ValueError, "embedded null byte"),
])
def test_constructor_failures(matrices, tmp_path, args, exc, msg):
    args = dict(args)
    path = args.pop("path", matrices["paths"][1])
    if path == "missing.npy":
        path = str(tmp_path / path)
    with pytest.raises(exc) as e:
        qorvel.TxtChunkReader(path, **args)
    assert msg in str(e.value)


def test_chunk_size_checks(matrices):
    r = qorvel.TxtChunkReader(matrices["paths"][1])
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        r.next_chunk(0)
    with pytest.raises(MemoryError):
        r.next_chunk(2**62)
    assert read_all(r, 100)[0].shape == (M, N)


HAMMER_SCRIPT = r'''
import json, sys
import numpy as np, qorvel
path, delimiter, reads, want = sys.argv[1], sys.argv[2] or None, int(sys.argv[3]), np.load(sys.argv[4])
failures = []
for _ in range(reads):
    try:
        v = qorvel.TxtChunkReader(path, delimiter=delimiter, fill_missing=False).next_chunk(10**6)[0]
        if not np.array_equal(v, want):
            failures.append("other values")
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")
print(json.dumps(failures))
'''


def test_readers_with_other_delimiters_at_once(tmp_path):
    """Two processes reading one text matrix at once, one with a comma
    delimiter and one without, while a third removes the cache files now and
    then (as the stale check of another reader does): every read gives the
    matrix, none fails because another process replaced or removed a cache."""
    values = np.random.default_rng(6).integers(0, 3, size=(300, 40)).astype(np.float32)
    values[values == 1] = -9
    (tmp_path / "m.txt").write_text("\n".join(",".join(f"{v:g}" for v in row) for row in values) + "\n")
    (tmp_path / "m.id").write_text("".join(f"s{j}\n" for j in range(40)))
    np.save(tmp_path / "want.npy", values)
    children = [subprocess.Popen([sys.executable, "-c", HAMMER_SCRIPT, str(tmp_path / "m.txt"), delimiter, "150",
                                  str(tmp_path / "want.npy")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
                for delimiter in (",", "")]
    removed = 0
    while any(child.poll() is None for child in children):
        for name in os.listdir(tmp_path):
            if name.startswith("~"):
                try:
                    os.remove(tmp_path / name)
                    removed += 1
                except FileNotFoundError:
                    pass
        time.sleep(0.005)
    assert removed > 0
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        failures = json.loads(out)
        assert failures == [], f"{len(failures)} of 150 reads failed: {failures[:3]}"


# ---------------------------------------------------------------------------
# The text cache on storage that takes no file, and on storage with room for
# one copy of it. Folders are made read-only, and a small file system is
# mounted, in a mount namespace of the test's own.

NAMESPACE_SCRIPT = r'''
import json, os, subprocess, sys
import numpy as np, qorvel
d = sys.argv[1]
def run(*cmd):
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        sys.exit(77)                     # no mounts here
def read(path):
    r = qorvel.TxtChunkReader(path, fill_missing=False)
    return r.next_chunk(10**6)[0].tolist()
out = {}
# Room for the text and one copy of its cache, not for two.
run("mount", "-t", "tmpfs", "-o", "size=" + sys.argv[2], "tmpfs", d + "/small")
for name in ("geno.txt", "geno.id"):
    with open(d + "/src/" + name, "rb") as f, open(d + "/small/" + name, "wb") as g:
        g.write(f.read())
try:
    out["small"] = read(d + "/small/geno.txt")
except Exception as e:
    out["small"] = repr(e)
out["small_files"] = sorted(os.listdir(d + "/small"))
for ro in ("ro1", "ro2"):
    run("mount", "--bind", d + "/" + ro, d + "/" + ro)
    run("mount", "-o", "remount,bind,ro", d + "/" + ro)
os.environ["QV_TXT_CACHE_DIR"] = d + "/cache"
out["ro1"] = read(d + "/ro1/geno.txt")
first = {n: os.stat(d + "/cache/" + n).st_mtime_ns for n in os.listdir(d + "/cache")}
out["ro1_again"] = read(d + "/ro1/geno")
out["rebuilt"] = first != {n: os.stat(d + "/cache/" + n).st_mtime_ns for n in os.listdir(d + "/cache")}
out["ro2"] = read(d + "/ro2/geno.txt")
out["cache_files"] = sorted(os.listdir(d + "/cache"))
del os.environ["QV_TXT_CACHE_DIR"]
os.environ["TMPDIR"] = d + "/tmp"
out["tmpdir"] = read(d + "/ro1/geno.txt")
out["tmp_files"] = sorted(os.listdir(d + "/tmp"))
out["tmp_mode"] = oct(os.stat(d + "/tmp/" + out["tmp_files"][0]).st_mode & 0o777)
out["ro_files"] = sorted(os.listdir(d + "/ro1"))
print(json.dumps(out))
'''


def write_text_matrix(folder, values, rng):
    folder.mkdir()
    text = "\n".join(" ".join("NA" if v < 0 else f"{v:g}" for v in row) for row in values)
    (folder / "geno.txt").write_text(text + "\n")
    (folder / "geno.id").write_text("".join(f"s{j}\n" for j in range(values.shape[1])))


def numpy_reading(path):
    cells = np.loadtxt(path, dtype=str, ndmin=2)
    return np.where(cells == "NA", "-9", cells).astype(np.float32)


def test_text_cache_on_read_only_and_small_storage(tmp_path):
    """A text matrix in a read-only folder is read through a cache in
    QV_TXT_CACHE_DIR (else a private folder in $TMPDIR), one per matrix and
    reused; on a file system with room for one copy of the cache beside the
    text, the conversion succeeds and leaves no temporary file. The values
    equal NumPy's reading of the text."""
    rng = np.random.default_rng(3)
    big = rng.integers(0, 3, size=(600, 500)).astype(np.float32)   # 0.6 MB of text, 1.2 MB of cache
    big[rng.random(big.shape) < 0.05] = -9
    write_text_matrix(tmp_path / "src", big, rng)
    small = [rng.integers(0, 3, size=(7, 5)).astype(np.float32) for _ in range(2)]
    for k, values in enumerate(small):
        write_text_matrix(tmp_path / f"ro{k + 1}", values, rng)
    for name in ("small", "cache", "tmp"):
        (tmp_path / name).mkdir()
    text_bytes = (tmp_path / "src" / "geno.txt").stat().st_size
    room = text_bytes + big.size * 4 + (256 << 10)          # one cache copy and its .bim, not two
    assert room < text_bytes + 2 * big.size * 4
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", NAMESPACE_SCRIPT,
                           str(tmp_path), str(room)], capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if not k.startswith(("QV_", "TMPDIR"))})
    if proc.returncode == 77 or proc.stderr.startswith("unshare:"):
        pytest.skip(f"no private mount namespace here: {proc.stderr.strip()[:200]}")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    np.testing.assert_array_equal(np.array(out["small"], np.float32), numpy_reading(tmp_path / "src" / "geno.txt"))
    assert out["small_files"] == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]
    for key, k in (("ro1", 1), ("ro1_again", 1), ("ro2", 2), ("tmpdir", 1)):
        np.testing.assert_array_equal(np.array(out[key], np.float32), numpy_reading(tmp_path / f"ro{k}" / "geno.txt"))
    assert not out["rebuilt"]
    assert out["ro_files"] == ["geno.id", "geno.txt"]
    cache = out["cache_files"]                     # two matrices named alike: two caches, nothing else
    assert len(cache) == 4 and all(re.fullmatch(r"~geno\.[0-9a-f]{16}\.(npy|bim)", n) for n in cache), cache
    assert len({n[:-4] for n in cache}) == 2
    assert out["tmp_files"] == [f"qorvel-txt-cache-{os.geteuid()}"] and out["tmp_mode"] == "0o700"


CACHE_DIR_SCRIPT = r'''
import json, os, subprocess, sys
import qorvel
d = sys.argv[1]
def run(*cmd):
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        sys.exit(77)                     # no mounts here
for ro in ("ro", "rocache"):
    run("mount", "--bind", d + "/" + ro, d + "/" + ro)
    run("mount", "-o", "remount,bind,ro", d + "/" + ro)
os.umask(0o022)
out = {}
for case, folder in [("file", d + "/afile"), ("under a file", d + "/afile/sub"), ("link loop", d + "/loop"),
                     ("read-only", d + "/rocache"), ("two levels", d + "/new/deeper")]:
    os.environ["QV_TXT_CACHE_DIR"] = folder
    try:
        r = qorvel.TxtChunkReader(d + "/ro/geno.txt", fill_missing=False)
        out[case] = r.next_chunk(100)[0].tolist()
    except Exception as e:
        out[case] = [type(e).__name__, str(e)]
out["made"] = [oct(os.stat(d + p).st_mode & 0o777) for p in ("/new", "/new/deeper")]
out["cache"] = sorted(os.listdir(d + "/new/deeper"))
print(json.dumps(out))
'''


def test_text_cache_folder_errors_name_it(tmp_path):
    """QV_TXT_CACHE_DIR that cannot take the cache is refused naming the
    folder and the system's reason; a missing folder two levels deep is made
    (mode 0o777 less the umask) and takes it."""
    values = np.random.default_rng(8).integers(0, 3, size=(4, 3)).astype(np.float32)
    write_text_matrix(tmp_path / "ro", values, None)
    (tmp_path / "rocache").mkdir()
    (tmp_path / "afile").write_text("x")
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", CACHE_DIR_SCRIPT,
                           str(tmp_path)], capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if not k.startswith(("QV_", "TMPDIR"))})
    if proc.returncode == 77 or proc.stderr.startswith("unshare:"):
        pytest.skip(f"no private mount namespace here: {proc.stderr.strip()[:200]}")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    d = str(tmp_path)
    for case, folder, errno_ in [("file", "/afile", 20), ("under a file", "/afile/sub", 20),
                                 ("link loop", "/loop", 40), ("read-only", "/rocache", 30)]:
        assert out[case] == ["RuntimeError", f"QV_TXT_CACHE_DIR {d}{folder}: {os.strerror(errno_)} (os error {errno_})"], \
            case
    np.testing.assert_array_equal(np.array(out["two levels"], np.float32), values)
    assert out["made"] == ["0o755", "0o755"]
    assert len(out["cache"]) == 2 and all(re.fullmatch(r"~geno\.[0-9a-f]{16}\.(npy|bim)", n) for n in out["cache"])
