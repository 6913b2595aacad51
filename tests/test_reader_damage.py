"""A damaged input in the middle of a chunk: the call returns the rows read
before the damage, the next call raises the error naming the file (and the
line of a text file), and the call after that reads on past a damaged line.
A gzip member that fails its check is the exception: none of its rows come
back. The rows are checked against Python's own parse of the good lines."""
import gzip
import itertools
import os
import re
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

import qorvel
from fixtures import bgzf_compress, write_bin01, write_plink

N = 4
SANITIZED = bool(os.environ.get("QV_SANITIZED"))
VCF_HEAD = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\tD\n"
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode" \
           "\tA\tB\tC\tD\n"


def body(kind, n_lines, rng):
    """Data lines whose counted allele is never the more frequent one (no
    row is turned, nothing is missing), so that the rows are the dosages."""
    lines = []
    for i in range(n_lines):
        g = rng.integers(0, 2, N)
        if kind == "vcf":
            lines.append(f"1\t{i + 1}\t.\tA\tG\t.\t.\t.\tGT\t" + "\t".join(f"0/{x}" for x in g) + "\n")
        else:
            lines.append(f"r{i}\tA/G\t1\t{i + 1}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" +
                         "\t".join("AG" if x else "AA" for x in g) + "\n")
    return lines


def parse(kind, lines):
    """Python's reading of whole data lines: (dosage rows, positions)."""
    rows, pos = [], []
    for line in lines:
        f = line.rstrip("\n").split("\t")
        if kind == "vcf":
            if line.startswith("#"):
                continue
            rows.append([int(gt[0]) + int(gt[2]) for gt in f[9:]])
            pos.append(int(f[1]))
        else:
            if f[0] == "rs#":
                continue
            rows.append([call.count("G") for call in f[11:]])
            pos.append(int(f[3]))
    return np.array(rows, np.float32).reshape(-1, N), pos


def bad_byte(kind, tmp_path, rng):
    """Line 27 of a plain file holds a byte that is not UTF-8."""
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    lines = head.splitlines(keepends=True) + body(kind, 60, rng)
    path = tmp_path / f"bad.{kind}"
    data = "".join(lines[:26]).encode() + lines[26].encode()[:-1] + b"\xff\n" + "".join(lines[27:]).encode()
    path.write_bytes(data)
    return str(path), lines[:26], 27, "stream did not contain valid UTF-8", lines[27:]


def short_line(kind, tmp_path, rng):
    """Line 27 has one sample column fewer than the header."""
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    lines = head.splitlines(keepends=True) + body(kind, 60, rng)
    cut = lines[26].rstrip("\n").rsplit("\t", 1)[0] + "\n"
    path = tmp_path / f"short.{kind}"
    path.write_text("".join(lines[:26]) + cut + "".join(lines[27:]))
    return str(path), lines[:26], 27, "expected 4 sample columns, found 3", lines[27:]


def cut_gzip(kind, tmp_path, rng):
    """A gzip stream cut at 60 % of its bytes: the readable lines are those
    Python's zlib decodes whole from the bytes that are left."""
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    text = (head + "".join(body(kind, 3000, rng))).encode()
    gz = gzip.compress(text, mtime=0)
    cut = gz[:int(0.6 * len(gz))]
    path = tmp_path / f"cut.{kind}.gz"
    path.write_bytes(cut)
    readable = zlib.decompressobj(31).decompress(cut).decode()
    whole = readable.splitlines(keepends=True)
    if whole and not whole[-1].endswith("\n"):
        whole.pop()
    assert 200 < len(whole) < 3000
    return str(path), whole, len(whole) + 1, "gzip stream truncated: unexpected end of file", None


def readable_members(data):
    """The text Python's zlib decodes from gzip members one after another,
    the last one perhaps cut short."""
    out = b""
    while data:
        d = zlib.decompressobj(31)
        out += d.decompress(data)
        if not d.eof:
            break
        data = d.unused_data
    return out


def cut_bgzf(kind, tmp_path, rng):
    """A BGZF file cut in the middle of its last data block: the lines of
    that block before the cut are readable too."""
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    text = (head + "".join(body(kind, 3000, rng))).encode()
    bgzf = bgzf_compress(text, block_size=16384)
    last = bgzf.rfind(b"\x1f\x8b\x08\x04", 0, len(bgzf) - 28)   # the last data block
    cut = bgzf[:last + (len(bgzf) - 28 - last) * 3 // 5]
    path = tmp_path / f"cut.{kind}.gz"
    path.write_bytes(cut)
    readable = readable_members(cut).decode()
    whole = readable.splitlines(keepends=True)
    if whole and not whole[-1].endswith("\n"):
        whole.pop()
    assert len(readable_members(bgzf[:last]).decode().splitlines()) + 100 < len(whole) < 3000
    return str(path), whole, len(whole) + 1, "gzip stream truncated: unexpected end of file", None


CASES = [("vcf", bad_byte), ("hmp", bad_byte), ("vcf", short_line), ("hmp", short_line),
         ("vcf", cut_gzip), ("hmp", cut_gzip), ("vcf", cut_bgzf), ("hmp", cut_bgzf)]


@pytest.mark.parametrize("kind, make", CASES, ids=[f"{k}-{m.__name__}" for k, m in CASES])
@pytest.mark.parametrize("chunk_size", [10, 10**6])
def test_rows_before_a_damaged_line_are_returned(tmp_path, kind, make, chunk_size):
    path, good, line, cause, after = make(kind, tmp_path, np.random.default_rng(len(kind) + len(make.__name__)))
    want, want_pos = parse(kind, good)
    cls = qorvel.VcfChunkReader if kind == "vcf" else qorvel.HmpChunkReader
    r = cls(path, fill_missing=False)
    got, pos = [], []
    with pytest.raises(RuntimeError) as e:
        while (c := r.next_chunk(chunk_size)) is not None:
            got.append(c[0])
            pos += [s.pos for s in c[1]]
    assert str(e.value) == f"{path}:{line}: {cause}"
    # Every row before the damage came back, the last ones with the call
    # that met it; none after it.
    np.testing.assert_array_equal(np.concatenate(got), want)
    assert pos == want_pos
    if chunk_size > len(want):
        assert len(got) == 1
    if after is None:   # a damaged gzip stream stays damaged
        with pytest.raises(RuntimeError, match=re.escape(f"{path}:{line}: ")):
            r.next_chunk(chunk_size)
        return
    rest = r.next_chunk(10**6)
    np.testing.assert_array_equal(rest[0], parse(kind, after)[0])
    assert r.next_chunk(1) is None


def bad_crc(kind, tmp_path, rng):
    """A gzip file whose CRC is wrong: every line decodes as written; the
    error names line 1, where the member begins."""
    text = VCF_HEAD + "".join(body(kind, 60, rng))
    gz = bytearray(gzip.compress(text.encode(), mtime=0))
    gz[-8] ^= 0x01
    path = tmp_path / "crc.vcf.gz"
    path.write_bytes(gz)
    return str(path), None, 1, "invalid gzip data: incorrect data check", None


@pytest.mark.parametrize("make", [bad_byte, bad_crc])
def test_conversion_and_merging_still_refuse_a_damaged_file(tmp_path, make):
    path, _, line, cause, _ = make("vcf", tmp_path, np.random.default_rng(1))
    msg = re.escape(f"{path}:{line}: {cause}")
    with pytest.raises(RuntimeError, match=msg):
        qorvel.convert_genotypes(path, str(tmp_path / "o"), out_fmt="plink")
    assert not any(p.name.startswith("o.") for p in tmp_path.iterdir())
    other = tmp_path / "other.vcf"
    other.write_text(VCF_HEAD + "".join(body("vcf", 5, np.random.default_rng(2))))
    with pytest.raises(RuntimeError, match=msg):
        qorvel.merge_genotypes([str(other), path], str(tmp_path / "m.vcf"))
    assert not (tmp_path / "m.vcf").exists()


@pytest.mark.parametrize("cut_bytes", [0, 12345])
@pytest.mark.parametrize("args", [dict(mmap_window_mb=1), {}, dict(snp_indices=[3, 0, 11, 12, 1])],
                         ids=["windowed", "whole map", "list"])
def test_bed_rows_before_a_truncation_are_returned(tmp_path, args, cut_bytes):
    """A .bed cut short under a reader: every row still whole in the file
    comes back (in a window the file cuts short too), up to the first row
    that is not; the next call raises the map's check naming the file."""
    n = 4 * 131072            # 128 KiB rows: eight rows to a 1 MiB window
    m = 20
    rng = np.random.default_rng(4)
    codes = np.where(rng.random((m, n)) < 0.3, 2, 0).astype(np.uint8)   # dosages 0 and 1 only
    prefix = str(tmp_path / "w")
    write_plink(prefix, codes)
    r = qorvel.BedChunkReader(prefix, fill_missing=False, **args)
    os.truncate(prefix + ".bed", 3 + 12 * (n // 4) + cut_bytes)     # rows 12 on are not whole
    order = args.get("snp_indices", range(m))
    whole = list(itertools.takewhile(lambda i: i < 12, order))
    values, sites = r.next_chunk(m)
    np.testing.assert_array_equal(values, (codes[whole] == 2).astype(np.float32))
    assert [s.pos for s in sites] == [1000 * (i + 1) for i in whole]
    for _ in range(2):
        with pytest.raises(RuntimeError, match=rf"^{re.escape(prefix)}\.bed: file was truncated after it was opened"):
            r.next_chunk(m)


# ---------------------------------------------------------------------------
# A matrix file cut under a TxtChunkReader: the .bed rule. Rows 12 on are not
# whole; the chromosomes are 1 (rows 0-7), 2 (8-13) and 3 (14-19).

M_MAT, N_MAT = 20, 12
MAT_CHROMS = ["1"] * 8 + ["2"] * 6 + ["3"] * 6


def matrix_file(kind, d, x):
    """(path to read, the mapped matrix file, its data offset) of `x` as a
    text matrix (read through its NPY cache), an NPY or a "QVBIN001" file."""
    (d / "g.id").write_text("".join(f"s{j}\n" for j in range(N_MAT)))
    (d / "g.bim").write_text("".join(f"{c}\tr{i}\t0\t{100 * (i + 1)}\tA\tG\n" for i, c in enumerate(MAT_CHROMS)))
    if kind == "text":
        (d / "g.txt").write_text("".join(" ".join(f"{v:g}" for v in row) + "\n" for row in x))
        qorvel.TxtChunkReader(str(d / "g.txt"))     # the cache the reader maps
        path, mapped = str(d / "g.txt"), str(d / "~g.npy")
    elif kind == "npy":
        np.save(d / "g.npy", x.astype(np.float32))
        path = mapped = str(d / "g.npy")
    else:
        (d / "g.bin.id").write_text((d / "g.id").read_text())
        path = mapped = write_bin01(d / "g.bin", x)
    if kind == "bin":
        return path, mapped, 32
    with open(mapped, "rb") as f:
        assert np.lib.format.read_magic(f) == (1, 0)
        np.lib.format.read_array_header_1_0(f)
        return path, mapped, f.tell()


# name: (reader arguments, rows in the order the reader gives them)
MAT_SELECT = {
    "file order": ({}, list(range(M_MAT))),
    "snp_indices": (dict(snp_indices=[11, 2, 7, 14, 1]), [11, 2, 7, 14, 1]),
    "snp_sites repeated": (dict(snp_sites=[("1", 400), ("2", 1000), ("1", 400), ("1", 100), ("2", 1300),
                                           ("1", 600)]), [3, 9, 3, 0, 12, 5]),
    "chr_keys": (dict(chr_keys=["1", "3"]), list(range(8)) + list(range(14, 20))),
    "chr_keys before the cut": (dict(chr_keys=["1"]), list(range(8))),
}


@pytest.mark.parametrize("kind", ["text", "npy", "bin"])
@pytest.mark.parametrize("select", MAT_SELECT.values(), ids=MAT_SELECT.keys())
@pytest.mark.parametrize("cut_rows, partial", [(12, False), (12, True), (0, False), (0, True)],
                         ids=["at row 12", "in row 12", "at row 0", "in row 0"])
def test_matrix_rows_before_a_truncation_are_returned(tmp_path, kind, select, cut_rows, partial):
    """A matrix file (a text matrix's NPY cache, an NPY, a bit matrix) cut
    short under a TxtChunkReader: every row still whole in the file comes
    back in the reader's order up to the first one that is not, the rows of
    the call that met the cut with it; the next call and every later one
    raise the map's check naming the file. A cut that only rows the site
    filter drops meet is no error."""
    args, order = select
    rng = np.random.default_rng(8)
    x = rng.integers(0, 2 if kind == "bin" else 3, size=(M_MAT, N_MAT))
    path, mapped, offset = matrix_file(kind, tmp_path, x)
    original = Path(mapped).read_bytes()
    row_bytes = -(-N_MAT // 8) if kind == "bin" else 4 * N_MAT
    size = offset + cut_rows * row_bytes + (row_bytes - 1 if partial else 0)   # rows from cut_rows on are not whole
    whole = list(itertools.takewhile(lambda i: i < cut_rows, order))
    msg = f"{mapped}: file was truncated after it was opened: {size} bytes, {len(original)} needed"
    for chunk_size in (3, 100):
        Path(mapped).write_bytes(original)
        r = qorvel.TxtChunkReader(path, fill_missing=False, **args)
        os.truncate(mapped, size)
        got, pos = [], []
        try:
            while (c := r.next_chunk(chunk_size)) is not None:
                got.append(c[0])
                pos += [s.pos for s in c[1]]
        except RuntimeError as e:
            assert len(whole) < len(order) and str(e) == msg
            for _ in range(2):
                with pytest.raises(RuntimeError) as again:
                    r.next_chunk(chunk_size)
                assert str(again.value) == msg
        else:
            assert whole == order
        np.testing.assert_array_equal(np.concatenate(got) if got else np.zeros((0, N_MAT), np.float32),
                                      x[whole].astype(np.float32))
        assert pos == [100 * (i + 1) for i in whole]
        assert len(got) == -(-len(whole) // chunk_size)


def test_npy_mmap_reader_keeps_every_whole_row_reachable(tmp_path):
    """NpyMmapReader under a cut: a read that needs a row the file no longer
    holds raises and leaves the cursor, while the rows still whole are read
    as before."""
    x = np.random.default_rng(9).random((M_MAT, N_MAT), dtype=np.float32)
    np.save(tmp_path / "m.npy", x)
    path = str(tmp_path / "m.npy")
    r = qorvel.NpyMmapReader(path)
    full = os.path.getsize(path)
    size = full - 7 * 4 * N_MAT - 1                 # rows 12 on are not whole
    os.truncate(path, size)
    msg = rf"^{re.escape(path)}: file was truncated after it was opened: {size} bytes"
    with pytest.raises(RuntimeError, match=msg):
        r.next_rows(13)
    assert r.cursor == 0
    np.testing.assert_array_equal(r.next_rows(12), x[:12])
    np.testing.assert_array_equal(r.read_rows(5, 7), x[5:12])
    np.testing.assert_array_equal(r.get_row(11), x[11])
    for read in (lambda: r.next_rows(1), lambda: r.get_row(12), lambda: r.read_rows(0, 13)):
        with pytest.raises(RuntimeError, match=msg):
            read()


# ---------------------------------------------------------------------------
# Damaged gzip members: a flipped bit found with Python's own inflate, which
# decodes the member without its check (raw deflate) and tells what the
# damage does to the text; the CRC is computed here.

def raw_inflate(deflate):
    """(text decoded before zlib stopped, zlib's complaint or None, whether
    the deflate stream ended)."""
    d = zlib.decompressobj(-15)
    out = b""
    for k in range(len(deflate)):
        try:
            out += d.decompress(deflate[k:k + 1])
        except zlib.error as e:
            return out, str(e).split(": ", 1)[1], d.eof
    return out, None, d.eof


def flipped_member(text, kind, n_head):
    """A gzip member of `text` with one bit flipped so that: "crc", the CRC
    is wrong; "data", the text changes but keeps its lines and columns;
    "columns", a data line gets another number of columns; "invalid", the
    deflate data turns invalid after at least three whole data lines.
    Returns (member bytes, zlib's cause)."""
    gz = gzip.compress(text, mtime=0)
    if kind == "crc":
        bad = bytearray(gz)
        bad[-8] ^= 0x04
        return bytes(bad), "incorrect data check"
    deflate = gz[10:-8]
    cols = {len(line.split(b"\t")) for line in text.splitlines()[n_head:]}
    for at in range(len(deflate) // 2, len(deflate)):
        for bit in range(8):
            b = bytearray(deflate)
            b[at] ^= 1 << bit
            out, cause, end = raw_inflate(bytes(b))
            lines = out.splitlines(keepends=True)
            if kind == "invalid":
                if cause and len([x for x in lines if x.endswith(b"\n")]) >= n_head + 3:
                    return gz[:10] + bytes(b) + gz[-8:], cause
                continue
            if cause or not end or out == text or zlib.crc32(out) == zlib.crc32(text):
                continue
            widths = {len(line.split(b"\t")) for line in out.splitlines()[n_head:]}
            if kind == "data" and out.count(b"\n") == text.count(b"\n") and widths == cols:
                return gz[:10] + bytes(b) + gz[-8:], "incorrect data check"
            if kind == "columns" and widths != cols and out.count(b"\n") == text.count(b"\n"):
                return gz[:10] + bytes(b) + gz[-8:], "incorrect data check"
    raise AssertionError(f"no flip of kind {kind}")


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
@pytest.mark.parametrize("damage", ["crc", "data", "columns", "invalid"])
@pytest.mark.parametrize("lead", [0, 7])
def test_no_row_of_a_gzip_member_that_fails_its_check(tmp_path, kind, damage, lead):
    """A small file whose (last) gzip member fails its check: none of its
    rows come back, whatever the chunk size; the error names the file, the
    line where that member begins and zlib's cause, also where a damaged
    line was met first. With `lead` rows in a good member before it, those
    rows come back and nothing else."""
    rng = np.random.default_rng(["crc", "data", "columns", "invalid"].index(damage))
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    n_head = len(head.splitlines())
    lines = head.splitlines(keepends=True) + body(kind, 40, rng)
    first = "".join(lines[:n_head + lead]).encode()
    rest = "".join(lines[n_head + lead:]).encode()
    member, cause = flipped_member(rest if lead else first + rest, damage, 0 if lead else n_head)
    path = tmp_path / f"f.{kind}.gz"
    path.write_bytes((gzip.compress(first, mtime=0) if lead else b"") + member)
    line = (first.count(b"\n") if lead else 0) + 1
    msg = f"{path}:{line}: invalid gzip data: {cause}"
    want, _ = parse(kind, lines[:n_head + lead])
    cls = qorvel.VcfChunkReader if kind == "vcf" else qorvel.HmpChunkReader
    for chunk_size in (3, 10**6):
        got = []
        with pytest.raises(RuntimeError) as e:
            r = cls(str(path), fill_missing=False)
            while (c := r.next_chunk(chunk_size)) is not None:
                got.append(c[0])
        assert str(e.value) == msg
        np.testing.assert_array_equal(np.concatenate(got) if got else np.zeros((0, N), np.float32), want)
        if lead:   # the damage stays
            with pytest.raises(RuntimeError, match=re.escape(msg)):
                r.next_chunk(chunk_size)


@pytest.mark.parametrize("damage", ["columns", "invalid"])
def test_conversion_and_merging_name_the_gzip_damage_not_its_symptom(tmp_path, damage):
    """A record that a damaged gzip member cut or widened: conversion and
    merging report the member's failure, not the record's column count."""
    lines = VCF_HEAD.splitlines(keepends=True) + body("vcf", 40, np.random.default_rng(5))
    text = "".join(lines).encode()
    member, cause = flipped_member(text, damage, len(VCF_HEAD.splitlines()))
    path = tmp_path / "f.vcf.gz"
    path.write_bytes(member)
    msg = re.escape(f"{path}:1: invalid gzip data: {cause}")
    with pytest.raises(RuntimeError, match=msg):
        qorvel.convert_genotypes(str(path), str(tmp_path / "o"), out_fmt="plink")
    other = tmp_path / "other.vcf"
    other.write_text(VCF_HEAD + "".join(body("vcf", 5, np.random.default_rng(2))))
    with pytest.raises(RuntimeError, match=msg):
        qorvel.merge_genotypes([str(other), str(path)], str(tmp_path / "m.vcf"))
    assert not (tmp_path / "m.vcf").exists()


# ---------------------------------------------------------------------------
# A damaged line far from its member's end: the member is decoded on to its
# end before the line decides, so the answer is the member's and never
# depends on how far the decoder thread had run.

def big_text(kind, n_lines, n_samples, rng):
    """A header and `n_lines` data lines of `n_samples` calls, as bytes."""
    ids = [f"s{i}" for i in range(n_samples)]
    g = rng.integers(0, 3, (n_lines, n_samples))
    if kind == "vcf":
        calls = np.array(["0/0", "0/1", "1/1"])[g]
        head = VCF_HEAD.rsplit("\t", 4)[0] + "\t" + "\t".join(ids) + "\n"
        rows = [f"1\t{i + 1}\t.\tA\tG\t.\t.\t.\tGT\t" + "\t".join(c) + "\n" for i, c in enumerate(calls)]
    else:
        calls = np.array(["AA", "AG", "GG"])[g]
        head = HMP_HEAD.rsplit("\t", 4)[0] + "\t" + "\t".join(ids) + "\n"
        rows = [f"r{i}\tA/G\t1\t{i + 1}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(c) + "\n"
                for i, c in enumerate(calls)]
    return (head + "".join(rows)).encode()


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
def test_a_damaged_member_is_judged_before_its_damaged_line(tmp_path, kind):
    """One gzip member of 7 MB of text with a byte flipped early on: read in
    one call, no row comes back and the error is the member's, the same on
    every read; read in chunks, the rows handed out before the damage was
    met stay handed out, and no call after the error hands out another row.
    Conversion, merging, preparation, the streamed SVD and the counters name
    the member's failure too."""
    text = big_text(kind, 6000, 300, np.random.default_rng(7))
    gz = gzip.compress(text, compresslevel=1, mtime=0)
    cls = qorvel.VcfChunkReader if kind == "vcf" else qorvel.HmpChunkReader
    count = qorvel.count_vcf_snps if kind == "vcf" else qorvel.count_hmp_snps
    other = tmp_path / f"other.{kind}"
    other.write_bytes(text[:text.index(b"\n", text.index(b"\n") + 1) + 1])   # the header and one row
    for k, at in enumerate(range(10 + len(gz) // 40, len(gz) // 3, len(gz) // 20)):
        bad = bytearray(gz)
        bad[at] ^= 0x55
        path = tmp_path / f"f{k}.{kind}.gz"
        path.write_bytes(bad)
        errors = set()
        for _ in range(3):
            r = cls(str(path), fill_missing=False)
            # Named at line 1, where the member begins, however many line
            # feeds its damaged text holds.
            with pytest.raises(RuntimeError, match=rf"^{re.escape(str(path))}:1: invalid gzip data: ") as e:
                r.next_chunk(10**6)
            errors.add(str(e.value))
            with pytest.raises(RuntimeError) as again:
                r.next_chunk(64)
            assert str(again.value) == str(e.value)
        assert len(errors) == 1, errors
        r = cls(str(path), fill_missing=False)
        rows = 0
        with pytest.raises(RuntimeError) as e:
            while r.next_chunk(64) is not None:
                rows += 64
        assert str(e.value) == errors.pop()
        assert rows < 6000
        for _ in range(3):   # going on after the error gives nothing more
            with pytest.raises(RuntimeError, match=re.escape(str(e.value))):
                r.next_chunk(64)
        if k % 2 == 0:
            msg = re.escape(str(e.value))
            with pytest.raises(OSError, match=msg):
                count(str(path))
            with pytest.raises(RuntimeError, match=msg):
                qorvel.convert_genotypes(str(path), str(tmp_path / "o"), out_fmt="plink")
            with pytest.raises(RuntimeError, match=msg):
                qorvel.merge_genotypes([str(other), str(path)], str(tmp_path / "m.vcf"))
            with pytest.raises(RuntimeError, match=msg):
                qorvel.tulvane_prepare_input_bin(str(path), str(tmp_path / "p.bin"))
            with pytest.raises(RuntimeError, match=msg):
                qorvel.admx_rsvd_stream(str(path), 1, maf=0.0)
            assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(("o.", "m.", "p."))]


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
@pytest.mark.parametrize("damage", ["short line", "bad byte"])
@pytest.mark.parametrize("size", ["small", "large"])
def test_a_damaged_line_in_a_cut_member_ends_the_rows(tmp_path, kind, damage, size):
    """A gzip member that the file cuts short, with a damaged line well before
    the cut: the rows before that line come back, then the cut, named at that
    line, on that call and on every later one, and no row after it; in a
    small file the decoder has met the cut before the line, in a large one the
    member is decoded again up to the cut. The other roads that read the file
    give the same error and write nothing."""
    rng = np.random.default_rng(11)
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    lines = head.splitlines(keepends=True) + body(kind, 300 if size == "small" else 150_000, rng)
    at = len(head.splitlines()) + 120   # the damaged line's index
    good = lines[at].rstrip("\n")
    bad = good.rsplit("\t", 1)[0] if damage == "short line" else good[:-1] + "\udcff"
    text = ("".join(lines[:at]) + bad + "\n" + "".join(lines[at + 1:])).encode("utf-8", "surrogateescape")
    gz = gzip.compress(text, mtime=0)
    cut = gz[:len(gz) * 9 // 10]
    assert zlib.decompressobj(31).decompress(cut).count(b"\n") > at + 100
    path = tmp_path / f"cut.{kind}.gz"
    path.write_bytes(cut)
    msg = f"{path}:{at + 1}: gzip stream truncated: unexpected end of file"
    want, _ = parse(kind, lines[:at])
    cls = qorvel.VcfChunkReader if kind == "vcf" else qorvel.HmpChunkReader
    for chunk_size in (64, 10**6):
        r = cls(str(path), fill_missing=False)
        got = []
        with pytest.raises(RuntimeError) as e:
            while (c := r.next_chunk(chunk_size)) is not None:
                got.append(c[0])
        assert str(e.value) == msg
        np.testing.assert_array_equal(np.concatenate(got), want)
        for size_after in (chunk_size, 1, 10**6):
            with pytest.raises(RuntimeError) as again:
                r.next_chunk(size_after)
            assert str(again.value) == msg
    if damage == "bad byte":   # the counters do not read the sample columns
        count = qorvel.count_vcf_snps if kind == "vcf" else qorvel.count_hmp_snps
        with pytest.raises(OSError, match=re.escape(msg)):
            count(str(path))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.convert_genotypes(str(path), str(tmp_path / "o"), out_fmt="plink")
    other = tmp_path / f"other.{kind}"
    other.write_text(head + "".join(body(kind, 5, np.random.default_rng(2))))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.merge_genotypes([str(other), str(path)], str(tmp_path / "m.vcf"))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.tulvane_prepare_input_bin(str(path), str(tmp_path / "p.bin"), kind)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, other.name])


PIPE_PEAK = r"""
import subprocess, sys
import qorvel
gz, fifo = sys.argv[1], sys.argv[2]
feed = subprocess.Popen(["dd", f"if={gz}", f"of={fifo}", "bs=64k", "status=none"])
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) / 1024
before = status("VmRSS")
r = qorvel.VcfChunkReader(fifo)
try:
    r.next_chunk(1000)
except RuntimeError as e:
    print(e)
peak = status("VmHWM") - before
rows = 0
while (c := r.next_chunk(10000)) is not None:
    rows += c[0].shape[0]
feed.wait()
print(peak, rows)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds on to freed memory")
def test_a_pipe_keeps_a_member_text_without_growing_a_buffer(tmp_path):
    """A damaged line at the start of a 24 MiB gzip member read from a FIFO:
    the reader keeps the text up to the member's end to judge the line, and
    its peak memory grows by that text and a few MiB of buffers, not by a
    buffer grown by doubling (about twice the text and more); the member
    passes, so the rest of the rows come after the error."""
    rng = np.random.default_rng(4)
    block = "".join(body("vcf", 2000, rng))
    copies = (24 << 20) // len(block)
    bad = body("vcf", 1, rng)[0].rsplit("\t", 1)[0] + "\n"
    text = (VCF_HEAD + bad + block * copies).encode()
    gz = tmp_path / "text.vcf.gz"
    gz.write_bytes(gzip.compress(text, compresslevel=1, mtime=0))
    fifo = tmp_path / "pipe.vcf.gz"
    os.mkfifo(fifo)
    out = subprocess.run([sys.executable, "-c", PIPE_PEAK, str(gz), str(fifo)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    error, figures = out.stdout.strip().splitlines()
    assert error == f"{fifo}:3: expected {N} sample columns, found {N - 1}"
    peak, rows = figures.split()
    assert int(rows) == 2000 * copies
    assert float(peak) < len(text) / 2**20 + 16, peak


def bgzf_blocks(pieces):
    """BGZF blocks, one per piece, without the end block."""
    return b"".join(bgzf_compress(p, block_size=len(p))[:-28] for p in pieces)


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
@pytest.mark.parametrize("cut", ["line end", "inside a line"])
def test_bgzf_cut_between_blocks_is_a_cut_file(tmp_path, kind, cut):
    """A BGZF file that stops between two blocks has no end block: its whole
    lines come back, then the error names the first line that is not whole
    (or the last whole one when the cut fell at a line end); conversion,
    merging and the counters refuse it. With its end block the same blocks
    read as a whole file."""
    head = VCF_HEAD if kind == "vcf" else HMP_HEAD
    lines = head.splitlines(keepends=True) + body(kind, 90, np.random.default_rng(3))
    text = "".join(lines).encode()
    if cut == "line end":
        pieces = ["".join(lines[i:i + 20]).encode() for i in range(0, len(lines), 20)]
    else:
        pieces = [text[i:i + 700] for i in range(0, len(text), 700)]
    kept = b"".join(pieces[:3])
    whole = kept[:kept.rindex(b"\n") + 1].decode().splitlines(keepends=True)
    line = len(whole) + (0 if kept.endswith(b"\n") else 1)
    path = tmp_path / f"cut.{kind}.gz"
    path.write_bytes(bgzf_blocks(pieces[:3]))
    msg = f"{path}:{line}: gzip stream truncated: the BGZF end-of-file block is missing"
    cls = qorvel.VcfChunkReader if kind == "vcf" else qorvel.HmpChunkReader
    r = cls(str(path), fill_missing=False)
    values, _ = r.next_chunk(10**6)
    np.testing.assert_array_equal(values, parse(kind, whole)[0])
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            r.next_chunk(10**6)
        assert str(e.value) == msg
    count = qorvel.count_vcf_snps if kind == "vcf" else qorvel.count_hmp_snps
    with pytest.raises(OSError, match=re.escape(msg)):
        count(str(path))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.convert_genotypes(str(path), str(tmp_path / "o"), out_fmt="vcf")
    other = tmp_path / "other.vcf"
    other.write_text(VCF_HEAD + "".join(body("vcf", 5, np.random.default_rng(2))))
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        qorvel.merge_genotypes([str(other), str(path)], str(tmp_path / "m.vcf"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["other.vcf", path.name])
    path.write_bytes(bgzf_blocks(pieces) + bgzf_compress(b""))
    values, _ = cls(str(path), fill_missing=False).next_chunk(10**6)
    np.testing.assert_array_equal(values, parse(kind, lines)[0])


# ---------------------------------------------------------------------------
# A damaged end of a gzip member: a bit flipped in the last deflate bytes so
# that inflate runs on into the trailer looks like a cut, but the file still
# ends with the member's trailer. It is a member that fails its check, named
# where the member begins, on every road; a true cut of the same file names
# the line where its text ends.

def runs_into_trailer(gz, back):
    """`gz` with the first bit flipped, in the deflate byte `back` bytes
    before the trailer, after which Python's inflate neither fails nor ends
    before the end of the file (as for a cut)."""
    for bit in range(8):
        bad = bytearray(gz)
        bad[len(gz) - 8 - back] ^= 1 << bit
        d = zlib.decompressobj(31)
        try:
            d.decompress(bytes(bad))
        except zlib.error:
            continue
        if not d.eof:
            return bytes(bad)
    raise AssertionError(f"no flip {back} bytes before the trailer runs into it")


def test_a_damaged_line_in_a_member_with_a_damaged_end_names_the_member(tmp_path):
    """A short line early in a member of 6 MB of text whose last deflate byte
    is damaged: the reader decodes the member again from the file to judge
    the line, finds the damaged end there, and fails as the member, named at
    line 1, on every call; no row from that line on comes back."""
    lines = VCF_HEAD.splitlines(keepends=True) + body("vcf", 150_000, np.random.default_rng(13))
    lines[130] = lines[130].rsplit("\t", 1)[0] + "\n"
    path = tmp_path / "f.vcf.gz"
    path.write_bytes(runs_into_trailer(gzip.compress("".join(lines).encode(), mtime=0), 1))
    msg = f"{path}:1: invalid gzip data: the deflate data runs into the trailer"
    r = qorvel.VcfChunkReader(str(path), fill_missing=False)
    got = 0
    with pytest.raises(RuntimeError) as e:
        while (c := r.next_chunk(64)) is not None:
            got += len(c[0])
    assert str(e.value) == msg
    assert got < 130
    with pytest.raises(RuntimeError) as e:
        r.next_chunk(64)
    assert str(e.value) == msg


# (data lines, data lines in a good member before the damaged one, byte
# before the trailer); None: a true cut, the trailer dropped.
END_DAMAGE = [(401, 0, 1), (401, 0, 2), (2684, 0, 1), (2684, 0, 2), (401, 7, 1), (401, 0, None)]


@pytest.mark.parametrize("n_lines, lead, back", END_DAMAGE, ids=[str(c) for c in END_DAMAGE])
def test_a_damaged_end_of_a_gzip_member_names_a_line_of_the_file(tmp_path, n_lines, lead, back):
    lines = VCF_HEAD.splitlines(keepends=True) + body("vcf", n_lines, np.random.default_rng(n_lines + lead))
    n_head = len(VCF_HEAD.splitlines())
    first = "".join(lines[:n_head + lead]).encode()
    rest = "".join(lines[n_head + lead:]).encode()
    member = gzip.compress(rest if lead else first + rest, mtime=0)
    path = tmp_path / "f.vcf.gz"
    if back is None:
        path.write_bytes(member[:-8])
        msg = f"{path}:{len(lines)}: gzip stream truncated: unexpected end of file"   # the last whole line
        want = parse("vcf", lines)[0]
    else:
        path.write_bytes((gzip.compress(first, mtime=0) if lead else b"") + runs_into_trailer(member, back))
        line = first.count(b"\n") + 1 if lead else 1
        msg = f"{path}:{line}: invalid gzip data: the deflate data runs into the trailer"
        want = parse("vcf", lines[:n_head + lead])[0]
    assert_every_road_fails(tmp_path, path, msg, want)


def assert_every_road_fails(tmp_path, path, msg, want):
    """The chunk reader (in small and large chunks) hands out the rows `want`
    and then fails with `msg`; the counter, conversion, merging, preparation
    and the streamed SVD fail with it too and write nothing."""
    for chunk_size in (10, 10**6):
        got = []
        with pytest.raises(RuntimeError) as e:
            r = qorvel.VcfChunkReader(str(path), fill_missing=False)
            while (c := r.next_chunk(chunk_size)) is not None:
                got.append(c[0])
        assert str(e.value) == msg
        np.testing.assert_array_equal(np.concatenate(got) if got else np.zeros((0, N), np.float32), want)
    with pytest.raises(OSError) as e:
        qorvel.count_vcf_snps(str(path))
    assert str(e.value) == msg
    other = tmp_path / "other.vcf"
    other.write_text(VCF_HEAD + "".join(body("vcf", 5, np.random.default_rng(2))))
    roads = [lambda: qorvel.convert_genotypes(str(path), str(tmp_path / "o"), out_fmt="plink"),
             lambda: qorvel.merge_genotypes([str(other), str(path)], str(tmp_path / "m.vcf")),
             lambda: qorvel.tulvane_prepare_input_bin(str(path), str(tmp_path / "p.bin")),
             lambda: qorvel.admx_rsvd_stream(str(path), 1, maf=0.0)]
    for road in roads:
        with pytest.raises(RuntimeError) as e:
            road()
        assert str(e.value) == msg
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, other.name])


# ---------------------------------------------------------------------------
# The end of a gzip file, cut or with a byte flipped. A cut reads as a cut
# after every whole line the bytes left hold, even where the file's last
# bytes happen to read as a trailer: inside a BGZF end block, or a small
# member cut by its last byte (its length field then reads as about 256 times
# its text's). A damaged member that holds no text, such as a BGZF end block,
# is named at the file's last line. Python's zlib, member by member, says what
# the bytes hold.

CUT = "gzip stream truncated: unexpected end of file"
NO_END_BLOCK = "gzip stream truncated: the BGZF end-of-file block is missing"


def zlib_members(data):
    """What Python's zlib makes of gzip members one after another: (the text
    of the members that passed, how the next one went: None when there is
    none, "error" when it failed, "open" when the file ends inside it; the
    text it made when open; whether the last member that passed held text)."""
    good, last_held = b"", False
    while data:
        d = zlib.decompressobj(31)
        try:
            out = d.decompress(data)
        except zlib.error:
            return good, "error", b"", last_held
        if not d.eof:
            return good, "open", out, last_held
        good += out
        last_held = bool(out)
        data = d.unused_data
    return good, None, b"", last_held


def cut_line(text):
    """The line a cut of `text` names: the first line that is not whole, or
    the last whole one when the text ends at a line end."""
    n = text.count(b"\n")
    return max(n, 1) if not text or text.endswith(b"\n") else n + 1


def whole_rows(text):
    """The rows of the whole lines of `text`."""
    return parse("vcf", text[:text.rfind(b"\n") + 1].decode().splitlines(keepends=True))[0]


def gzip_file(packing, text):
    """`text` as one gzip member, as three members split at line ends, or as
    BGZF blocks of 1000 bytes of text and the end block."""
    if packing == "plain":
        return gzip.compress(text, mtime=0)
    if packing == "bgzf":
        return bgzf_compress(text, block_size=1000)
    lines = text.splitlines(keepends=True)
    k = len(lines)
    return b"".join(gzip.compress(b"".join(lines[a * k // 3:(a + 1) * k // 3]), mtime=0) for a in range(3))


def read_outcome(path):
    """(rows handed out in chunks of 7, the error or None), and the same error
    from the counter."""
    got, error = [], None
    try:
        r = qorvel.VcfChunkReader(str(path), fill_missing=False)
        while (c := r.next_chunk(7)) is not None:
            got.append(c[0])
    except RuntimeError as e:
        error = str(e)
    try:
        qorvel.count_vcf_snps(str(path))
    except OSError as e:
        assert str(e) == error
    else:
        assert error is None
    return np.concatenate(got) if got else np.zeros((0, N), np.float32), error


@pytest.mark.parametrize("packing", ["plain", "multi", "bgzf"])
@pytest.mark.parametrize("n_lines", [1, 31, 300])
def test_every_cut_and_flip_of_the_last_64_bytes(tmp_path, packing, n_lines):
    text = (VCF_HEAD + "".join(body("vcf", n_lines, np.random.default_rng(n_lines)))).encode()
    n_file = text.count(b"\n")
    gz = gzip_file(packing, text)
    path = tmp_path / "f.vcf.gz"
    line_re = re.compile(rf"^{re.escape(str(path))}:(\d+): (.*)$")
    seen = set()
    for back in range(1, 65):
        flipped = [bytearray(gz), bytearray(gz)]
        flipped[0][-back] ^= 0xFF
        flipped[1][-back] ^= 1 << back % 8
        for case, data in [("cut", gz[:-back])] + [("flip", bytes(b)) for b in flipped]:
            where = f"{case} {back} bytes from the end"
            path.write_bytes(data)
            rows, error = read_outcome(path)
            good, status, partial, last_held = zlib_members(data)
            if error is None:
                # Only a cut at the end of a member (not a BGZF block) or a
                # byte no check covers leaves a whole file.
                assert status is None and not (packing == "bgzf" and last_held), where
                assert text.startswith(good) and (case == "cut" or good == text), where
                np.testing.assert_array_equal(rows, whole_rows(good), err_msg=where)
                seen.add("whole")
                continue
            m = line_re.match(error)
            assert m, error
            line, cause = int(m.group(1)), m.group(2)
            assert 1 <= line <= n_file, (where, error)
            if cause.startswith("invalid gzip data: "):
                # Damage: none of the failed member's rows; named at the line
                # where it begins, or the one before when it holds no line.
                assert case == "flip" and status in ("error", "open"), (where, error)
                assert line in (good.count(b"\n") + 1, good[:-1].count(b"\n") + 1), (where, error)
                np.testing.assert_array_equal(rows, whole_rows(good), err_msg=where)
                seen.add("damage")
            else:
                # A cut: every whole line of text the bytes hold, and none
                # that a flip changed.
                read = good + partial
                assert text.startswith(read[:read.rfind(b"\n") + 1]), (where, error)
                if status == "open":
                    assert cause == CUT, (where, error)
                else:
                    assert status is None and packing == "bgzf" and last_held and cause == NO_END_BLOCK, where
                assert line == cut_line(read), (where, error)
                np.testing.assert_array_equal(rows, whole_rows(read), err_msg=where)
                seen.add(case)
    assert {"cut", "damage"} <= seen


def end_block_crc_flipped(gz):
    bad = bytearray(gz)
    bad[-6] ^= 0x10
    return bytes(bad)


# (packing, data lines, the file from the whole one, the message's cause);
# every row comes back before the error, which names the file's last line.
END_CASES = [("bgzf", 31, lambda gz: gz[:-1], CUT),
             ("bgzf", 31, lambda gz: gz[:-7], CUT),
             ("bgzf", 31, end_block_crc_flipped, "invalid gzip data: damaged BGZF block"),
             ("plain", 1, lambda gz: gz[:-1], CUT)]


@pytest.mark.parametrize("packing, n_lines, damage, cause", END_CASES,
                         ids=["end block cut by 1", "end block cut by 7", "end block damaged",
                              "small member cut by 1"])
def test_the_end_of_a_file_on_every_road(tmp_path, packing, n_lines, damage, cause):
    lines = VCF_HEAD.splitlines(keepends=True) + body("vcf", n_lines, np.random.default_rng(n_lines))
    text = "".join(lines).encode()
    assert len(text) <= 256 or packing == "bgzf"
    path = tmp_path / "f.vcf.gz"
    path.write_bytes(damage(gzip_file(packing, text)))
    assert_every_road_fails(tmp_path, path, f"{path}:{len(lines)}: {cause}", parse("vcf", lines)[0])

