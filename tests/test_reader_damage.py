"""A damaged input in the middle of a chunk: the call returns the rows read
before the damage, the next call raises the error naming the file (and the
line of a text file), and the call after that reads on past a damaged line.
The rows are checked against Python's own parse of the good lines."""
import gzip
import os
import re
import zlib

import numpy as np
import pytest

import qorvel
from fixtures import write_plink

N = 4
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


CASES = [("vcf", bad_byte), ("hmp", bad_byte), ("vcf", short_line), ("hmp", short_line),
         ("vcf", cut_gzip), ("hmp", cut_gzip)]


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


def test_conversion_and_merging_still_refuse_a_damaged_file(tmp_path):
    path, *_ = bad_byte("vcf", tmp_path, np.random.default_rng(1))
    with pytest.raises(RuntimeError, match=re.escape(f"{path}:27: stream did not contain valid UTF-8")):
        qorvel.convert_genotypes(path, str(tmp_path / "o"), out_fmt="plink")
    assert not any(p.name.startswith("o.") for p in tmp_path.iterdir())
    other = tmp_path / "other.vcf"
    other.write_text(VCF_HEAD + "".join(body("vcf", 5, np.random.default_rng(2))))
    with pytest.raises(RuntimeError, match=re.escape(f"{path}:27: stream did not contain valid UTF-8")):
        qorvel.merge_genotypes([str(other), path], str(tmp_path / "m.vcf"))
    assert not (tmp_path / "m.vcf").exists()


def test_windowed_bed_rows_before_a_truncation_are_returned(tmp_path):
    """A windowed reader whose .bed is cut short under it: the rows of the
    windows it could map come back with the call that met the cut."""
    n = 4 * 131072            # 128 KiB rows: eight rows to a 1 MiB window
    m = 20
    rng = np.random.default_rng(4)
    codes = np.where(rng.random((m, n)) < 0.3, 2, 0).astype(np.uint8)   # dosages 0 and 1 only
    prefix = str(tmp_path / "w")
    write_plink(prefix, codes)
    r = qorvel.BedChunkReader(prefix, fill_missing=False, mmap_window_mb=1)
    os.truncate(prefix + ".bed", 3 + 12 * (n // 4))     # rows 12 on are gone
    values, sites = r.next_chunk(m)
    np.testing.assert_array_equal(values, (codes[:8] == 2).astype(np.float32))
    assert [s.pos for s in sites] == [1000 * (i + 1) for i in range(8)]
    with pytest.raises(RuntimeError, match=rf"^{re.escape(prefix)}\.bed: file was truncated after it was opened"):
        r.next_chunk(m)
