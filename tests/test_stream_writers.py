"""Stream writers: HapMap and VCF text (plain and gzip) against a Python
reference of the formats, PLINK sets decoded with NumPy and read by plink2,
VCF files read by bcftools, and association TSV lines against Python's
correctly rounded number formatting."""
import errno
import gc
import gzip
import json
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import bytes_per_snp, pack_codes, random_codes, read_bed_payload, unpack_codes

S = qorvel.SiteInfo
ODD_CODES = [0, 1, 2, -9, 3, 127, -128, -1]


def make_sites(m, seed=0):
    rng = np.random.default_rng(seed)
    alleles = ["A", "C", "G", "T", "a", "g", "AT", "N", "-", "TTA"]
    chroms = ["1", "2", "chr3", "X"]
    return [S(chroms[i % 4], int(rng.integers(-10, 10**6)), alleles[int(rng.integers(10))],
              alleles[int(rng.integers(10))]) for i in range(m)]


def random_chunk(rng, m, n):
    g = rng.choice(np.array(ODD_CODES, dtype=np.int8), size=(m, n), p=[.3, .3, .2, .08, .03, .03, .03, .03])
    return g.astype(np.int8)


# ---------------------------------------------------------------------------
# Python references of the two text formats.

def hmp_letter(a):
    c = a[:1].upper() if a[:1].isascii() else a[:1]
    return c if c and c in "ACGT" else "N"


def ref_hmp(ids, chunks):
    out = ["rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
           + "".join("\t" + s for s in ids) + "\n"]
    for g, sites in chunks:
        for row, s in zip(g, sites):
            a, b = hmp_letter(s.ref_allele), hmp_letter(s.alt_allele)
            if a == b:
                b = "C" if a == "A" else "A"
            calls = {0: a + a, 1: a + b, 2: b + b}
            out.append(f"{s.chrom}_{s.pos}\t{a}/{b}\t{s.chrom}\t{s.pos}\t+\t.\t.\t.\t.\t.\t."
                       + "".join("\t" + calls.get(int(c), "NN") for c in row) + "\n")
    return "".join(out).encode()


def ref_vcf(ids, chunks):
    out = ["##fileformat=VCFv4.2\n",
           '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n',
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT" + "".join("\t" + s for s in ids) + "\n"]
    gt = {0: "0/0", 1: "0/1", 2: "1/1"}
    for g, sites in chunks:
        for row, s in zip(g, sites):
            out.append(f"{s.chrom}\t{s.pos}\t{s.chrom}_{s.pos}\t{s.ref_allele}\t{s.alt_allele}\t.\tPASS\t.\tGT"
                       + "".join("\t" + gt.get(int(c), "./.") for c in row) + "\n")
    return "".join(out).encode()


TEXT_WRITERS = [(qorvel.VcfStreamWriter, ref_vcf, "vcf"), (qorvel.HmpStreamWriter, ref_hmp, "hmp")]


def strided_chunks(rng, n, sizes):
    """Chunks in several memory layouts: C order, Fortran order, a column-
    reversed view and a view of every other row and column."""
    out = []
    for k, m in enumerate(sizes):
        g = random_chunk(rng, m, n)
        if k % 4 == 1:
            g = np.asfortranarray(g)
        elif k % 4 == 2:
            g = np.ascontiguousarray(g[:, ::-1])[:, ::-1]
        elif k % 4 == 3:
            big = np.zeros((2 * m, 2 * n), dtype=np.int8)
            big[::2, ::2] = g
            g = big[::2, ::2]
        out.append((g, make_sites(m, seed=k)))
    return out


@pytest.mark.parametrize("cls,ref,ext", TEXT_WRITERS)
def test_text_writers_match_reference_plain_and_gzip(tmp_path, rng, cls, ref, ext):
    ids = [f"s{i}" for i in range(2100)]   # one line is longer than the 8 KiB buffer
    chunks = strided_chunks(rng, len(ids), [5, 0, 7, 3, 9])
    plain, packed = tmp_path / f"x.{ext}", tmp_path / f"x.{ext}.gz"
    for path in (plain, packed):
        w = cls(str(path), ids)
        assert (w.n_samples, w.written_snps) == (len(ids), 0)
        for g, sites in chunks:
            assert w.write_chunk(g, sites) is None
        assert w.written_snps == 24
        w.close()
        assert w.written_snps == 24
    expected = ref(ids, chunks)
    assert plain.read_bytes() == expected
    raw = packed.read_bytes()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert gzip.decompress(raw) == expected


@pytest.mark.parametrize("cls,ref,ext", TEXT_WRITERS)
def test_chunks_of_many_blocks_match_reference(tmp_path, rng, cls, ref, ext):
    """Chunks whose text spans several formatting blocks (about 1 MiB each),
    in every memory layout, with an odd sample count."""
    ids = [f"s{i}" for i in range(431)]
    chunks = strided_chunks(rng, len(ids), [1500, 700, 1, 900])
    for path in (tmp_path / f"x.{ext}", tmp_path / f"x.{ext}.gz"):
        w = cls(str(path), ids)
        for g, sites in chunks:
            w.write_chunk(g, sites)
        assert w.written_snps == 3101
        w.close()
    expected = ref(ids, chunks)
    assert len(expected) > 3 * 2**20                 # chunks of one to four blocks
    assert (tmp_path / f"x.{ext}").read_bytes() == expected
    assert gzip.decompress((tmp_path / f"x.{ext}.gz").read_bytes()) == expected


def test_text_writer_small_cases(tmp_path):
    ids = ["a", "b", "c", "d", "e", "f", "g", "h"]
    codes = np.array([ODD_CODES] * 5, dtype=np.int8)
    sites = [S("chr1", -5, "a", "g"), S("2", 1500, "AT", "A"), S("3", 1, "", ""), S("X", 0, "c", "TTA"),
             S("Y", 7, "-", "N")]
    w = qorvel.HmpStreamWriter(str(tmp_path / "x.hmp"), ids)
    w.write_chunk(codes, sites)
    w.close()
    lines = (tmp_path / "x.hmp").read_text().splitlines()[1:]
    assert [ln.split("\t")[:4] for ln in lines] == [
        ["chr1_-5", "A/G", "chr1", "-5"], ["2_1500", "A/C", "2", "1500"], ["3_1", "N/A", "3", "1"],
        ["X_0", "C/T", "X", "0"], ["Y_7", "N/A", "Y", "7"]]
    assert lines[0].split("\t")[11:] == ["AA", "AG", "GG", "NN", "NN", "NN", "NN", "NN"]
    # A VCF holds no negative position (test_negative_positions_are_refused_in_vcf);
    # position 0 is written as it is.
    w = qorvel.VcfStreamWriter(str(tmp_path / "x.vcf"), ids)
    w.write_chunk(codes[:1], sites[3:4])
    w.close()
    line = (tmp_path / "x.vcf").read_text().splitlines()[-1].split("\t")
    assert line[:9] == ["X", "0", "X_0", "c", "TTA", ".", "PASS", ".", "GT"]
    assert line[9:] == ["0/0", "0/1", "1/1", "./.", "./.", "./.", "./.", "./."]


def test_gzip_output_decodes_after_flush_before_close(tmp_path, rng):
    ids = [f"s{i}" for i in range(300)]
    chunks = strided_chunks(rng, len(ids), [40, 25])
    path = tmp_path / "x.vcf.gz"
    w = qorvel.VcfStreamWriter(str(path), ids)
    w.write_chunk(*chunks[0])
    w.flush()
    d = zlib.decompressobj(wbits=31)
    assert d.decompress(path.read_bytes()) == ref_vcf(ids, chunks[:1])
    assert not d.eof                            # no trailer yet
    w.write_chunk(*chunks[1])
    w.flush()
    assert zlib.decompressobj(wbits=31).decompress(path.read_bytes()) == ref_vcf(ids, chunks)
    w.close()
    assert gzip.decompress(path.read_bytes()) == ref_vcf(ids, chunks)


@pytest.mark.parametrize("name", ["x.hmp.GZ", "x.gz.txt", "gz"])
def test_gzip_only_for_exact_gz_ending(tmp_path, name):
    w = qorvel.HmpStreamWriter(str(tmp_path / name), ["a"])
    w.close()
    assert (tmp_path / name).read_bytes().startswith(b"rs#\t")


def test_writer_dropped_open_finishes_its_file(tmp_path, rng):
    ids = ["a", "b", "c"]
    chunks = strided_chunks(rng, 3, [4])
    path = tmp_path / "x.vcf.gz"
    w = qorvel.VcfStreamWriter(str(path), ids)
    w.write_chunk(*chunks[0])
    del w
    gc.collect()
    assert gzip.decompress(path.read_bytes()) == ref_vcf(ids, chunks)


@pytest.mark.parametrize("cls,ref,ext", TEXT_WRITERS)
def test_text_writer_lifecycle_and_shape_errors(tmp_path, cls, ref, ext):
    path = tmp_path / f"x.{ext}"
    with pytest.raises(ValueError, match="^sample_ids is empty$"):
        cls(str(path), [])
    assert not path.exists()
    w = cls(str(path), ["a", "b"])
    sites = make_sites(3)
    with pytest.raises(ValueError, match=r"^n_samples mismatch: writer expects 2, got 3$"):
        w.write_chunk(np.zeros((0, 3), np.int8), [])
    with pytest.raises(ValueError, match=r"^sites length mismatch: sites=2, m_chunk=3$"):
        w.write_chunk(np.zeros((3, 2), np.int8), sites[:2])
    assert w.write_chunk(np.zeros((0, 2), np.int8), []) is None
    w.write_chunk(np.zeros((3, 2), np.int8), sites)
    w.write_chunk(np.ones((4, 2), np.int8), make_sites(4))
    assert w.written_snps == 7
    for bad_args, exc in [((np.zeros((2, 2), np.int16), sites[:2]), TypeError),
                          ((np.zeros(2, np.int8), sites[:1]), TypeError),
                          ((np.zeros((1, 2), np.int8), [("1", 5, "A", "C")]), TypeError),
                          ((np.zeros((1, 2), np.int8), "A"), TypeError)]:
        with pytest.raises(exc):
            w.write_chunk(*bad_args)
    assert w.written_snps == 7
    w.close()
    assert w.close() is None
    size = path.stat().st_size
    for call in (lambda: w.write_chunk(np.zeros((1, 5), np.int8), []), w.flush):
        with pytest.raises(RuntimeError, match="^writer is closed$"):
            call()
    assert (w.n_samples, w.written_snps, path.stat().st_size) == (2, 7, size)


# ---------------------------------------------------------------------------
# Texts that would break a column.

TAB_BREAKERS = ["a\tb", "a\nb", "a\r"]
SPACE_BREAKERS = TAB_BREAKERS + ["a b", "", "\x0b", " x"]


def open_writer(kind, path, ids):
    if kind == "plink":
        return qorvel.PlinkStreamWriter(str(path), ids, None)
    return {"vcf": qorvel.VcfStreamWriter, "hmp": qorvel.HmpStreamWriter}[kind](str(path), ids)


@pytest.mark.parametrize("kind,bad", [(k, b) for k in ("vcf", "hmp") for b in TAB_BREAKERS]
                         + [("plink", b) for b in SPACE_BREAKERS])
def test_column_breaking_texts_refused(tmp_path, kind, bad):
    path = tmp_path / "out"
    with pytest.raises(ValueError, match=r"sample_ids\[1\]") as e:
        open_writer(kind, path, ["ok", bad])
    assert repr(bad)[1:-1] in str(e.value)
    assert os.listdir(tmp_path) == []
    w = open_writer(kind, path, ["a", "b"])
    w.write_chunk(np.zeros((1, 2), np.int8), [S("1", 1, "A", "C")])
    w.flush()
    sizes = {p.name: p.stat().st_size for p in tmp_path.iterdir()}
    for field in ("chrom", "ref_allele", "alt_allele"):
        vals = {"chrom": "1", "ref_allele": "A", "alt_allele": "C", field: bad}
        sites = [S("1", 2, "A", "C"), S(vals["chrom"], 3, vals["ref_allele"], vals["alt_allele"])]
        with pytest.raises(ValueError, match=rf"sites\[1\]\.{field}"):
            w.write_chunk(np.zeros((2, 2), np.int8), sites)
        w.flush()
        assert w.written_snps == 1
        assert {p.name: p.stat().st_size for p in tmp_path.iterdir()} == sizes
    w.close()


def test_tab_separated_writers_accept_spaces(tmp_path):
    w = qorvel.VcfStreamWriter(str(tmp_path / "x.vcf"), ["a b"])
    w.write_chunk(np.zeros((1, 1), np.int8), [S("chr 1", 1, "", "A C")])
    w.close()
    assert (tmp_path / "x.vcf").read_text().splitlines()[-1].split("\t")[:5] == ["chr 1", "1", "chr 1_1", "", "A C"]


# ---------------------------------------------------------------------------
# File failures.

def test_open_failure_is_os_error(tmp_path):
    missing = str(tmp_path / "no" / "x")
    for make, path in ((lambda: qorvel.VcfStreamWriter(missing + ".vcf", ["a"]), missing + ".vcf"),
                       (lambda: qorvel.HmpStreamWriter(missing + ".hmp.gz", ["a"]), missing + ".hmp.gz"),
                       (lambda: qorvel.PlinkStreamWriter(missing, ["a"], None), missing + ".fam")):
        with pytest.raises(OSError) as e:
            make()
        assert e.value.args == (f"{path}: No such file or directory (os error 2)",)
    with pytest.raises(OSError) as e:
        qorvel.GwasAssocTsvWriter(missing + ".tsv")
    assert e.value.args == (f"create {missing}.tsv: No such file or directory (os error 2)",)
    for ext in (".bed", ".bim"):                  # a PLINK file that cannot be made names it too
        (tmp_path / f"d{ext}").mkdir()
        with pytest.raises(OSError) as e:
            qorvel.PlinkStreamWriter(str(tmp_path / "d"), ["a"], None)
        assert e.value.args == (f"{tmp_path}/d{ext}: Is a directory (os error 21)",)
        (tmp_path / f"d{ext}").rmdir()
    for cls in (qorvel.VcfStreamWriter, qorvel.GwasAssocTsvWriter):
        with pytest.raises(ValueError, match="embedded null byte"):
            cls(str(tmp_path / "a\0b"), ["a"]) if cls is qorvel.VcfStreamWriter else cls(str(tmp_path / "a\0b"))


needs_dev_full = pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="needs a writable /dev/full")
def assert_no_space(e, path):
    """The OSError of a write that found no room: errno, the system's text and
    the file it failed on."""
    assert type(e) is OSError and (e.errno, e.strerror, e.filename) == (errno.ENOSPC, os.strerror(errno.ENOSPC), path)
    assert str(e) == f"[Errno 28] No space left on device: {path!r}"


def full_writers(tmp_path):
    """Writers whose files are /dev/full, with one chunk buffered, and the
    file each fails on."""
    os.symlink("/dev/full", tmp_path / "p.bed")
    g, sites = np.zeros((1, 2), np.int8), [S("1", 1, "A", "C")]
    out = []
    for cls in (qorvel.VcfStreamWriter, qorvel.HmpStreamWriter):
        w = cls("/dev/full", ["a", "b"])
        w.write_chunk(g, sites)
        out.append((w, "/dev/full"))
    p = qorvel.PlinkStreamWriter(str(tmp_path / "p"), ["a", "b"], None)
    p.write_chunk(g, sites)
    out.append((p, str(tmp_path / "p.bed")))
    t = qorvel.GwasAssocTsvWriter("/dev/full")
    t.write_chunk(sites, np.zeros(1, np.float32), np.zeros((1, 3)))
    out.append((t, "/dev/full"))
    return out


@needs_dev_full
def test_flush_failure_is_os_error(tmp_path):
    for w, path in full_writers(tmp_path):
        with pytest.raises(OSError) as e:
            w.flush()
        assert_no_space(e.value, path)


@needs_dev_full
def test_write_failure_stops_chunk_and_counts_what_reached_the_file():
    w = qorvel.VcfStreamWriter("/dev/full", [f"s{i}" for i in range(100)])   # ~460-byte lines
    with pytest.raises(OSError) as e:
        w.write_chunk(np.zeros((50, 100), np.int8), make_sites(50))
    assert_no_space(e.value, "/dev/full")
    assert w.written_snps == 0              # the lines taken into the 8 KiB buffer never reached the file
    snps = w.written_snps
    with pytest.raises(ValueError):
        w.write_chunk(np.zeros((1, 3), np.int8), make_sites(1))
    for call in (lambda: w.write_chunk(np.zeros((1, 100), np.int8), make_sites(1)), w.flush, w.close, w.close):
        with pytest.raises(OSError) as e:
            call()
        assert_no_space(e.value, "/dev/full")
    assert w.written_snps == snps


@needs_dev_full
def test_failed_large_chunk_counts_no_line_the_file_lacks(rng):
    """A chunk of several formatting blocks that fails at once counts none of
    the lines of the 8 KiB buffer that was being handed on."""
    ids = [f"s{i}" for i in range(301)]
    g, sites = strided_chunks(rng, len(ids), [2000])[0]
    w = qorvel.VcfStreamWriter("/dev/full", ids)
    with pytest.raises(OSError):
        w.write_chunk(g, sites)
    assert w.written_snps == 0


@needs_dev_full
def test_close_failure_is_os_error_and_closes(tmp_path):
    writers = full_writers(tmp_path)
    for w, path in writers[:2] + [writers[3]] + full_writers_gz(tmp_path):
        with pytest.raises(OSError) as e:
            w.close()
        assert_no_space(e.value, path)
        with pytest.raises(OSError) as e:
            w.close()                     # the failure stays: a second close does not report success
        assert_no_space(e.value, path)
        with pytest.raises(RuntimeError, match="writer is closed"):
            w.flush()
    for _ in range(2):                    # PLINK: close only flushes, and fails again
        with pytest.raises(OSError) as e:
            writers[2][0].close()
        assert_no_space(e.value, writers[2][1])


def full_writers_gz(tmp_path):
    os.symlink("/dev/full", tmp_path / "full.vcf.gz")
    w = qorvel.VcfStreamWriter(str(tmp_path / "full.vcf.gz"), ["a"])
    w.write_chunk(np.zeros((1, 1), np.int8), [S("1", 1, "A", "C")])
    return [(w, str(tmp_path / "full.vcf.gz"))]


@needs_dev_full
def test_failure_at_destruction_reaches_unraisablehook(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    writers = full_writers(tmp_path)
    names = [type(w).__name__ for w, _ in writers]
    want = [(OSError, f"[Errno 28] No space left on device: {path!r}") for _, path in writers]
    del writers
    gc.collect()
    assert sorted((t, msg) for t, msg, _ in seen) == sorted(want)
    assert sorted(o.__name__ for _, _, o in seen) == sorted(names)


# Every stream writer, by the file of it that is made to fail, on two samples.
STREAM_WRITERS = [
    ("x.vcf", lambda d: qorvel.VcfStreamWriter(f"{d}/x.vcf", ["a", "b"])),
    ("x.vcf.gz", lambda d: qorvel.VcfStreamWriter(f"{d}/x.vcf.gz", ["a", "b"])),
    ("x.hmp", lambda d: qorvel.HmpStreamWriter(f"{d}/x.hmp", ["a", "b"])),
    ("x.hmp.gz", lambda d: qorvel.HmpStreamWriter(f"{d}/x.hmp.gz", ["a", "b"])),
    ("p.bed", lambda d: qorvel.PlinkStreamWriter(f"{d}/p", ["a", "b"], None)),
    ("p.bim", lambda d: qorvel.PlinkStreamWriter(f"{d}/p", ["a", "b"], None)),
    ("t.tsv", lambda d: qorvel.GwasAssocTsvWriter(f"{d}/t.tsv")),
]


def write_one_site(w, pos=1):
    site = [S("1", pos, "A", "C")]
    if isinstance(w, qorvel.GwasAssocTsvWriter):
        return w.write_chunk(site, np.full(1, 0.25, np.float32), np.full((1, 3), 0.5))
    return w.write_chunk(np.ones((1, 2), np.int8), site)


def lines_counted(w):
    return w.rows_written if isinstance(w, qorvel.GwasAssocTsvWriter) else w.written_snps


@needs_dev_full
@pytest.mark.parametrize("target,make", STREAM_WRITERS, ids=[t for t, _ in STREAM_WRITERS])
def test_first_failed_write_is_sticky(tmp_path, monkeypatch, target, make):
    """Once a flush has failed, every later write, flush and close fails the
    same way (no chunk is taken and counted into a buffer that never reaches
    the file, and no close reports a file that lost bytes as complete). The
    failure, raised already, is not reported again when the writer goes."""
    os.symlink("/dev/full", tmp_path / target)
    w = make(tmp_path)
    write_one_site(w)
    with pytest.raises(OSError) as e:
        w.flush()
    counted = lines_counted(w)
    for call in (lambda: write_one_site(w, 2), w.flush, w.close, w.close):
        with pytest.raises(OSError) as e:
            call()
        assert_no_space(e.value, str(tmp_path / target))
    assert lines_counted(w) == counted
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    del w, e, call
    gc.collect()
    assert seen == []


FSIZE_LIMIT = 100_000
# Writers of 400 samples by output name ("p" is the PLINK prefix), as source
# text for a process of their own.
LIMITED_WRITERS = {"x.vcf": "qorvel.VcfStreamWriter(path, ids)", "x.vcf.gz": "qorvel.VcfStreamWriter(path, ids)",
                   "p": "qorvel.PlinkStreamWriter(path, ids, None)", "t.tsv": "qorvel.GwasAssocTsvWriter(path)"}


def test_writes_fail_for_good_when_the_file_cannot_grow(tmp_path, rng):
    """Under a file size limit (a write past it fails with EFBIG) the writers
    succeed for a while, then fail part-way through a write; lifting the limit
    afterwards must not revive a writer that has lost bytes. A scan writing
    its table under the same limit fails with the system's text and leaves no
    table."""
    chunks = rng.choice(np.array([0, 1, 2, -9], np.int8), size=(300, 20, 400))
    np.save(tmp_path / "chunks.npy", chunks)
    np.save(tmp_path / "packed.npy", pack_codes(random_codes(rng, 3000, 20)))
    proc = run_py(f"""
        import json, resource, signal
        import numpy as np, qorvel
        d, ids = {str(tmp_path)!r}, [f"s{{i}}" for i in range(400)]
        chunks = np.load(d + "/chunks.npy")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)

        def chunk(w, k):
            sites = [qorvel.SiteInfo("1", 20 * k + i, "A", "C") for i in range(20)]
            if isinstance(w, qorvel.GwasAssocTsvWriter):
                return w.write_chunk(sites, np.full(20, 0.25, np.float32), np.full((20, 3), 0.5))
            return w.write_chunk(chunks[k], sites)

        def count(w):
            return w.rows_written if isinstance(w, qorvel.GwasAssocTsvWriter) else w.written_snps

        out = {{}}
        for name, make in {LIMITED_WRITERS!r}.items():
            resource.setrlimit(resource.RLIMIT_FSIZE, ({FSIZE_LIMIT}, hard))
            path = d + "/" + name
            w = eval(make)
            errors = []
            try:
                for k in range(len(chunks) - 1):
                    chunk(w, k)
                    w.flush()
            except OSError as e:
                errors.append(str(e))
            counted = count(w)
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))   # room again
            for call in (lambda: chunk(w, k + 1), w.flush, w.close):
                try:
                    call()
                    errors.append(None)
                except OSError as e:
                    errors.append(str(e))
            out[name] = dict(errors=errors, last_chunk=k, counted=[counted, count(w)])
            del w

        packed = np.load(d + "/packed.npy")
        m = packed.shape[0]
        resource.setrlimit(resource.RLIMIT_FSIZE, ({FSIZE_LIMIT}, hard))
        try:
            qorvel.glmf32_packed_assoc_to_tsv(
                np.random.default_rng(1).random(20), np.ones((20, 1)), None, packed, 20, np.zeros(m, bool),
                np.full(m, 0.3, np.float32), ["1"] * m, list(range(m)), ["A"] * m, ["C"] * m, d + "/scan.tsv")
            out["scan"] = None
        except Exception as e:
            out["scan"] = [type(e).__name__, str(e)]
        print(json.dumps(out))
    """)
    out = json.loads(proc.stdout)
    efbig = "File too large (os error 27)"
    for name in LIMITED_WRITERS:
        path = tmp_path / (name + ".bed" if name == "p" else name)
        assert out[name]["errors"] == [f"[Errno 27] File too large: {str(path)!r}"] * 4, name
        assert out[name]["counted"][0] == out[name]["counted"][1], name
        # Nothing reached the file once there was room again.
        assert (tmp_path / (name + ".bed" if name == "p" else name)).stat().st_size <= FSIZE_LIMIT, name
    # What the files hold is where the writers' input begins.
    ids = [f"s{i}" for i in range(400)]
    given = lambda name: ref_vcf(ids, [(chunks[k], [S("1", 20 * k + i, "A", "C") for i in range(20)])
                                       for k in range(out[name]["last_chunk"] + 1)])
    assert given("x.vcf").startswith((tmp_path / "x.vcf").read_bytes())
    gz = (tmp_path / "x.vcf.gz").read_bytes()
    assert gz[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert given("x.vcf.gz").startswith(zlib.decompressobj(31).decompress(gz))
    assert (tmp_path / "p.bed").read_bytes()[:3] == bytes.fromhex("6c1b01")
    assert out["scan"][0] == "RuntimeError" and efbig in out["scan"][1]
    assert not (tmp_path / "scan.tsv").exists()


def count_complete_lines(name, data):
    """Data lines a file holds whole: text lines after the header (a gzip
    file decoded as far as it goes), or .bed rows of 400 samples."""
    if name == "p":
        return max(len(data) - 3, 0) // 100
    if name.endswith(".gz"):
        data = zlib.decompressobj(31).decompress(data)
    return data.count(b"\n") - (3 if ".vcf" in name else 1)


# Output name, whether every chunk is flushed (the failure then comes from the
# flush, with the lines of the chunk counted already), and the size limit.
COUNT_CASES = [("x.vcf", False, 100_003), ("x.vcf", True, 100_003), ("x.hmp", False, 70_001),
               ("x.hmp", True, 70_001), ("x.vcf.gz", True, 30_001), ("p", True, 100_053)]


def test_counters_after_a_failure_count_what_the_file_holds(tmp_path, rng):
    """Once a write or flush has failed part-way (a file size limit), each
    genotype writer's written_snps is the number of data lines (.bed rows)
    the file holds whole, however much its buffers had taken, and stays so
    through the calls that follow."""
    chunks = rng.choice(np.array([0, 1, 2, -9], np.int8), size=(200, 20, 400))
    np.save(tmp_path / "chunks.npy", chunks)
    proc = run_py(f"""
        import json, resource, signal
        import numpy as np, qorvel
        d, ids = {str(tmp_path)!r}, [f"s{{i}}" for i in range(400)]
        chunks = np.load(d + "/chunks.npy")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        make = {{"x.vcf": lambda p: qorvel.VcfStreamWriter(p, ids), "x.vcf.gz": lambda p: qorvel.VcfStreamWriter(p, ids),
                "x.hmp": lambda p: qorvel.HmpStreamWriter(p, ids), "p": lambda p: qorvel.PlinkStreamWriter(p, ids, None)}}
        out = []
        for k, (name, flush_each, limit) in enumerate({COUNT_CASES!r}):
            path = f"{{d}}/{{k}}/{{name}}"
            __import__("os").mkdir(f"{{d}}/{{k}}")
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            w = make[name](path)
            failed, given = None, 0
            for c in range(len(chunks)):
                given += 20
                try:
                    w.write_chunk(chunks[c], [qorvel.SiteInfo("1", 20 * c + i, "A", "C") for i in range(20)])
                    if flush_each:
                        w.flush()
                except OSError as e:
                    failed = str(e)
                    break
            counted = [w.written_snps]
            for call in (w.flush, w.close):
                try:
                    call()
                except OSError:
                    pass
                counted.append(w.written_snps)
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            del w
            out.append(dict(failed=failed, given=given, counted=counted))
        print(json.dumps(out))
    """)
    out = json.loads(proc.stdout)
    for k, ((name, flush_each, limit), r) in enumerate(zip(COUNT_CASES, out)):
        case = (name, flush_each)
        path = tmp_path / str(k) / (name + ".bed" if name == "p" else name)
        assert r["failed"] == f"[Errno 27] File too large: {str(path)!r}", case
        data = path.read_bytes()
        assert len(data) == limit, case
        in_file = count_complete_lines(name, data)
        assert 0 < in_file < r["given"], case
        if name.endswith(".gz"):
            # Counted are the lines of the compressed runs written whole; the
            # last, cut short, may decode a little further.
            per_run = 64 * 1024 // len(ref_vcf(["s"] * 400, [(chunks[0][:1], [S("1", 1, "A", "C")])]).split(b"\n")[3])
            assert in_file - per_run - 1 <= r["counted"][0] <= in_file, case
            assert r["counted"] == r["counted"][:1] * 3, case
        else:
            assert r["counted"] == [in_file] * 3, case


# ---------------------------------------------------------------------------
# PLINK sets.

def test_plink_rows_decode_to_written_codes(tmp_path, rng):
    n = 23
    chunks = strided_chunks(rng, n, [6, 0, 5, 4])
    prefix = tmp_path / "p"
    w = qorvel.PlinkStreamWriter(str(prefix), [f"i{k}" for k in range(n)], None)
    for g, sites in chunks:
        w.write_chunk(g, sites)
    assert (w.n_samples, w.written_snps) == (n, 15)
    w.close()
    payload = read_bed_payload(prefix, n)
    codes = np.concatenate([g for g, _ in chunks])
    expected = np.select([codes == 0, codes == 1, codes == 2], [0, 2, 3], 1)   # BED codes, 1 = missing
    assert np.array_equal(unpack_codes(payload, n), expected)
    assert np.all(payload[:, -1] >> 6 == 0)                                 # padding pairs 00
    sites = [s for _, ss in chunks for s in ss]
    assert (tmp_path / "p.bim").read_text().splitlines() == [
        f"{s.chrom}\t{s.chrom}_{s.pos}\t0\t{s.pos}\t{s.ref_allele}\t{s.alt_allele}" for s in sites]


@pytest.mark.parametrize("codes,row", [([0, 1, 2, -9, 2], "7803"), ([3, 3, 3, 3], "55"),
                                       ([127, -128, 0, 2, 1, 1, 1, 1], "c5aa")])
def test_plink_worked_bytes(tmp_path, codes, row):
    w = qorvel.PlinkStreamWriter(str(tmp_path / "p"), [f"i{k}" for k in range(len(codes))], None)
    w.write_chunk(np.array([codes], np.int8), [S("1", 752, "A", "G")])
    w.flush()
    assert (tmp_path / "p.bed").read_bytes() == bytes.fromhex("6c1b01" + row)
    assert (tmp_path / "p.bim").read_text() == "1\t1_752\t0\t752\tA\tG\n"


def test_plink_fam_and_constructor_errors(tmp_path):
    qorvel.PlinkStreamWriter(str(tmp_path / "a"), ["x", "y", "z"], [1.0, 2.5, -9.0])
    assert (tmp_path / "a.fam").read_text() == "x\tx\t0\t0\t1\t1\ny\ty\t0\t0\t1\t2.5\nz\tz\t0\t0\t1\t-9\n"
    qorvel.PlinkStreamWriter(str(tmp_path / "b"), ["x"], None)
    assert (tmp_path / "b.fam").read_text() == "x\tx\t0\t0\t1\t-9\n"
    with pytest.raises(ValueError, match=r"^phenotype length mismatch: phenotype=1, n_samples=2$"):
        qorvel.PlinkStreamWriter(str(tmp_path / "c"), ["x", "y"], [1.0])
    with pytest.raises(ValueError, match="^sample_ids is empty$"):
        qorvel.PlinkStreamWriter(str(tmp_path / "c"), [], None)
    assert sorted(os.listdir(tmp_path)) == ["a.bed", "a.bim", "a.fam", "b.bed", "b.bim", "b.fam"]


def test_plink_close_only_flushes(tmp_path):
    w = qorvel.PlinkStreamWriter(str(tmp_path / "p"), ["a", "b"], None)
    w.write_chunk(np.zeros((2, 2), np.int8), make_sites(2))
    w.close()
    assert (tmp_path / "p.bed").stat().st_size == 3 + 2
    w.write_chunk(np.full((3, 2), 2, np.int8), make_sites(3))
    w.close()
    w.close()
    assert w.written_snps == 5
    assert (tmp_path / "p.bed").read_bytes()[3:] == bytes([0x00, 0x00, 0x0F, 0x0F, 0x0F])
    with pytest.raises(ValueError, match="n_samples mismatch: writer expects 2, got 1"):
        w.write_chunk(np.zeros((0, 1), np.int8), [])


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
def test_plink2_reads_written_set(tmp_path, rng):
    n, m = 30, 12
    g = random_chunk(rng, m, n)
    sites = [S(str(1 + i // 5), 1000 + 10 * i, "A", "G") for i in range(m)]
    prefix = tmp_path / "p"
    w = qorvel.PlinkStreamWriter(str(prefix), [f"i{k}" for k in range(n)], None)
    w.write_chunk(g, sites)
    w.close()
    # plink2 2.00a3.5 counts padding pairs 01 as calls: read a copy without them.
    for ext in ("bim", "fam"):
        shutil.copy(f"{prefix}.{ext}", f"{tmp_path}/q.{ext}")
    payload = read_bed_payload(prefix, n).copy()
    payload[:, -1] &= (1 << (2 * (n % 4))) - 1
    (tmp_path / "q.bed").write_bytes(b"\x6c\x1b\x01" + payload.tobytes())
    subprocess.run(["plink2", "--bfile", str(tmp_path / "q"), "--freq", "counts", "--threads", "1",
                    "--out", str(tmp_path / "f")], check=True, capture_output=True)
    rows = [ln.split("\t") for ln in (tmp_path / "f.acount").read_text().splitlines()[1:]]
    called = ((g >= 0) & (g <= 2)).sum(axis=1)
    alt = np.where((g >= 0) & (g <= 2), g, 0).sum(axis=1)
    for (chrom, vid, ref, alt_name, alt_ct, obs), a, c in zip(rows, alt, called):
        count_of = {"G": a, "A": 2 * c - a}
        assert (int(alt_ct), int(obs)) == (count_of[alt_name], 2 * c)


# ---------------------------------------------------------------------------
# VCF read back by bcftools.

@pytest.mark.skipif(shutil.which("bcftools") is None, reason="bcftools not installed")
def test_bcftools_reads_plain_and_gzip(tmp_path, rng):
    ids = [f"s{i}" for i in range(9)]
    g = random_chunk(rng, 6, 9)
    sites = [S("1", 100 * (i + 1), "A", "G") for i in range(6)]
    for name in ("x.vcf", "x.vcf.gz"):
        w = qorvel.VcfStreamWriter(str(tmp_path / name), ids)
        w.write_chunk(g, sites)
        w.close()
        subprocess.run(["bcftools", "view", "-Ov", "-o", str(tmp_path / "v.vcf"), str(tmp_path / name)],
                       check=True, capture_output=True)
        q = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS[\t%GT]\n", str(tmp_path / name)],
                           check=True, capture_output=True, text=True).stdout
        gt = {0: "0/0", 1: "0/1", 2: "1/1"}
        assert q.splitlines() == [f"1\t{s.pos}\t" + "\t".join(gt.get(int(c), "./.") for c in row)
                                  for row, s in zip(g, sites)]


# ---------------------------------------------------------------------------
# Association TSV.

def fixed4(v):
    return "NaN" if np.isnan(v) else format(float(v), ".4f")


def exp4(v):
    if np.isnan(v) or np.isinf(v):
        return "NaN" if np.isnan(v) else format(float(v), "")
    mant, ex = format(float(v), ".4e").split("e")
    return f"{mant}e{int(ex)}"


LABELS = {"add": lambda a, b: (a, b), "dom": lambda a, b: (a + a, f"{a}{b}/{b}{b}"),
          "rec": lambda a, b: (f"{a}{b}/{a}{a}", b + b), "het": lambda a, b: (f"{a}{a}/{b}{b}", a + b)}


def tsv_values(rng, m, cols):
    mag = 10.0 ** rng.uniform(-12, 7, size=(m, cols)) * rng.choice([-1, 1], size=(m, cols))
    specials = [0.0, -0.0, 1.0, 0.5, 0.00005, 0.03125, 1.23456e-7, 12.34565, np.nan, np.inf, -np.inf, 9.99995]
    for k, v in enumerate(specials):
        mag[k % m, k % cols] = v
    maf = rng.uniform(0, 0.5, m).astype(np.float32)
    maf[:4] = np.array([0.03125, 0.00005, 0.25, np.nan], np.float32)
    return maf, mag


@pytest.mark.parametrize("model", ["add", " DOM ", "rec", "Het"])
@pytest.mark.parametrize("cols", [3, 6])
def test_tsv_lines_match_python_formatting(tmp_path, rng, model, cols):
    path = tmp_path / "a.tsv.gz"                 # never compressed
    w = qorvel.GwasAssocTsvWriter(str(path), model)
    chunks = []
    for m in (10, 5):
        maf, res = tsv_values(rng, m, cols)
        sites = make_sites(m, seed=m)
        chunks.append((sites, maf, res))
        assert w.write_chunk(sites, maf, res if m == 10 else np.asfortranarray(res)) == m
    assert w.rows_written == 15
    # Unaligned buffers read the same values.
    maf, res = tsv_values(rng, 4, cols)
    chunks.append((make_sites(4, seed=4), maf, res))
    raw_maf = np.frombuffer(b"\0" + maf.tobytes(), np.uint8)[1:].view(np.float32)
    raw_res = np.frombuffer(b"\0" + res.tobytes(), np.uint8)[1:].view(np.float64).reshape(res.shape)
    assert not raw_maf.flags.aligned and not raw_res.flags.aligned
    assert w.write_chunk(chunks[-1][0], raw_maf, raw_res) == 4
    w.close()
    label = LABELS[model.strip().lower()]
    expected = ["chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald" + ("\tplrt" if cols > 3 else "")]
    for sites, maf, res in chunks:
        for s, f, r in zip(sites, maf, res):
            fields = [s.chrom, str(s.pos), *label(s.ref_allele, s.alt_allele), fixed4(f), fixed4(r[0]),
                      fixed4(r[1]), exp4(r[2])] + ([exp4(r[3])] if cols > 3 else [])
            expected.append("\t".join(fields))
    assert path.read_text().splitlines() == expected


def test_tsv_writers_hold_memory_as_lines_arrive(tmp_path, rng):
    """Eight open writers of ten lines each hold a few KiB each, not their
    64 MiB buffer (resident memory from /proc/self/statm); their files, and
    one of many chunks whose buffer grows several times, hold the lines a
    Python formatting of the values gives."""
    maf, res = tsv_values(rng, 3000, 4)
    np.save(tmp_path / "maf.npy", maf)
    np.save(tmp_path / "res.npy", res)
    proc = run_py(f"""
        import json, os
        import numpy as np, qorvel
        d = {str(tmp_path)!r}
        maf, res = np.load(d + "/maf.npy"), np.load(d + "/res.npy")
        sites = [qorvel.SiteInfo("1", i, "A", "G") for i in range(3000)]
        page = os.sysconf("SC_PAGE_SIZE")
        rss = lambda: int(open("/proc/self/statm").read().split()[1]) * page
        w = qorvel.GwasAssocTsvWriter(d + "/warm.tsv")
        w.write_chunk(sites[:10], maf[:10], res[:10])
        w.close()
        before = rss()
        writers = [qorvel.GwasAssocTsvWriter(f"{{d}}/w{{k}}.tsv") for k in range(8)]
        for w in writers:
            w.write_chunk(sites[:10], maf[:10], res[:10])
        grown = rss() - before
        for w in writers:
            w.close()
        big = qorvel.GwasAssocTsvWriter(d + "/big.tsv")
        start = 0
        for m in (1, 7, 60, 500, 2432):
            big.write_chunk(sites[start:start + m], maf[start:start + m], res[start:start + m])
            start += m
        big.close()
        print(json.dumps(grown))
    """)
    assert json.loads(proc.stdout) < 16 << 20
    sites = [S("1", i, "A", "G") for i in range(3000)]
    expected = ["chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt"]
    for s, f, r in zip(sites, maf, res):
        expected.append("\t".join([s.chrom, str(s.pos), "A", "G", fixed4(f), fixed4(r[0]), fixed4(r[1]),
                                   exp4(r[2]), exp4(r[3])]))
    for k in range(8):
        assert (tmp_path / f"w{k}.tsv").read_text().splitlines() == expected[:11]
    assert (tmp_path / "big.tsv").read_text().splitlines() == expected


def test_tsv_known_forms(tmp_path):
    w = qorvel.GwasAssocTsvWriter(str(tmp_path / "a.tsv"))
    w.write_chunk([S("1", 5, "G", "T")], np.array([0.03125], np.float32), np.array([[-0.5, 300.0, 1.23456e-7]]))
    w.close()
    assert (tmp_path / "a.tsv").read_text().splitlines()[1] == "1\t5\tG\tT\t0.0312\t-0.5000\t300.0000\t1.2346e-7"
    w = qorvel.GwasAssocTsvWriter(str(tmp_path / "b.tsv"), "het")
    w.write_chunk([S("1", 5, "AT", "A")], np.array([0.25], np.float32), np.array([[1.0, 0.0, 1.0, np.nan]]))
    w.close()
    assert (tmp_path / "b.tsv").read_text().splitlines()[1] == "1\t5\tATAT/AA\tATA\t0.2500\t1.0000\t0.0000\t1.0000e0\tNaN"


def test_tsv_errors_and_lifecycle(tmp_path):
    path = tmp_path / "a.tsv"
    with pytest.raises(ValueError, match="^genetic_model must be one of: add, dom, rec, het$"):
        qorvel.GwasAssocTsvWriter(str(path), "additive")
    with pytest.raises(TypeError):
        qorvel.GwasAssocTsvWriter(str(path), None)
    assert not path.exists()
    w = qorvel.GwasAssocTsvWriter(str(path))
    assert path.read_bytes() == b""
    sites = make_sites(2)
    maf, res3, res4 = np.zeros(2, np.float32), np.zeros((2, 3)), np.zeros((2, 4))
    cases = [((sites, maf[:1], res3), ValueError, r"^maf length mismatch: maf=1, sites=2$"),
             ((sites, maf, res3[:1]), ValueError, r"^results row mismatch: results=1, sites=2$"),
             ((sites, maf, np.zeros((2, 2))), ValueError, r"^results must have at least 3 columns, got 2$"),
             ((sites, np.zeros(4, np.float32)[::2], res3), TypeError, r"^argument 'maf': The given array is not contiguous$"),
             ((sites, maf.astype(np.float64), res3), TypeError, "maf"),
             (([S("1", 1, "A\tT", "C")] + sites[1:], maf, res3), ValueError, r"sites\[0\]\.ref_allele")]
    for args, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            w.write_chunk(*args)
    w.flush()
    assert path.read_bytes() == b"" and w.rows_written == 0
    w.write_chunk(sites, maf, res3)
    with pytest.raises(ValueError, match="^inconsistent results columns across chunks$"):
        w.write_chunk(sites, maf, res4)
    assert w.write_chunk([], np.zeros(3, np.float32), np.zeros((1, 1))) == 0
    w.close()
    assert w.close() is None
    assert path.read_text().count("\n") == 3 and w.rows_written == 2
    assert w.write_chunk([], maf, res3) == 0
    for call in (lambda: w.write_chunk(sites, maf, res3), w.flush):
        with pytest.raises(RuntimeError, match="^writer is closed$"):
            call()
    w = qorvel.GwasAssocTsvWriter(str(tmp_path / "b.tsv"))
    w.write_chunk(sites, maf, np.zeros((2, 5)))
    w.write_chunk(sites, maf, res4)                  # 4 and 5 columns are one class
    w.close()
    assert (tmp_path / "b.tsv").read_text().splitlines()[0].endswith("\tplrt")
    qorvel.GwasAssocTsvWriter(str(tmp_path / "c.tsv")).close()
    assert (tmp_path / "c.tsv").read_bytes() == b""


def test_docstrings():
    assert qorvel.VcfStreamWriter.__text_signature__ == "(path, sample_ids)"
    assert qorvel.PlinkStreamWriter.__text_signature__ == "(prefix, sample_ids, phenotype)"
    assert qorvel.VcfStreamWriter.close.__doc__.endswith("finalizes the gzip stream (writes trailer).")
    assert qorvel.VcfStreamWriter.write_chunk.__doc__.startswith("write_chunk(geno_chunk, sites)\n\ngeno_chunk:")
    assert qorvel.HmpStreamWriter.flush.__doc__ in ("", None)
    assert qorvel.PlinkStreamWriter.flush.__doc__ == "Flush buffered bytes to disk."
    assert qorvel.GwasAssocTsvWriter.write_chunk.__text_signature__ == "($self, sites, maf, results)"


def test_negative_positions_are_refused_in_vcf(tmp_path):
    # A VCF cannot hold a negative position (the -9 of unplaced markers): the
    # chunk is refused before any of its bytes is written. HapMap keeps it.
    ids = ["a", "b"]
    codes = np.zeros((3, 2), np.int8)
    sites = [S("1", 5, "A", "G"), S("0", -9, "C", "T"), S("1", 0, "A", "G")]
    for path in (tmp_path / "x.vcf", tmp_path / "x.vcf.gz"):
        w = qorvel.VcfStreamWriter(str(path), ids)
        with pytest.raises(ValueError) as ei:
            w.write_chunk(codes, sites)
        assert str(ei.value) == "sites[1]: site 0:-9 cannot be written to a VCF: its position is negative"
        assert w.written_snps == 0
        w.write_chunk(codes[[0, 2]], [sites[0], sites[2]])
        w.close()
        text = (gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()).decode()
        assert [ln.split("\t")[:3] for ln in text.splitlines() if not ln.startswith("#")] == [
            ["1", "5", "1_5"], ["1", "0", "1_0"]]
    w = qorvel.HmpStreamWriter(str(tmp_path / "x.hmp"), ids)
    w.write_chunk(codes, sites)
    w.close()
    assert [ln.split("\t")[3] for ln in (tmp_path / "x.hmp").read_text().splitlines()[1:]] == ["5", "-9", "0"]
