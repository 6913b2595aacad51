"""Every road that reads the records of a VCF or HapMap file (the chunk
readers, conversion, merging, rule-search preparation, the streamed SVD)
reads the same file the same way: a record with a sample column too few or
too many and a header that names a sample twice are refused with the same
"{file}:{line}: ..." message and leave no output; a record that holds no
calls is skipped and is no site; the names a HapMap file goes by and alleles padded with
blanks give the same dosages everywhere, checked against the NumPy matrix
the files were written from. The roads that tell an input by its name read a
PLINK set named like a VCF or HapMap file as the set, and refuse a name that
means both."""
import gzip
import os
import re

import numpy as np
import pytest

import qorvel
from fixtures import bgzf_compress, read_bin01, write_plink
from gset_helpers import read_plink, read_vcf, write_vcf

SAMPLES = ["S1", "S2", "S3", "S4", "S5", "S6"]
# Alt dosages; every row's alt frequency is below 1/2, so no road turns a row.
DOS = np.array([[0, 1, 0, 0, 1, 0], [1, 0, 0, 2, 0, 0], [0, 0, 1, 1, 1, 0], [2, 1, 0, 0, 0, 0],
                [0, 0, 0, 1, 0, 2], [1, 1, 1, 0, 0, 0], [0, 2, 0, 0, 1, 1], [0, 0, 1, 0, 0, 1]], float)
VCF_CALL = {0: "0/0", 1: "0/1", 2: "1/1"}
HMP_CALL = {0: "AA", 1: "AG", 2: "GG"}
HMP_FIXED = ["strand", "assembly#", "center", "protLSID", "assayLSID", "panelLSID", "QCcode"]


def text_lines(kind, samples=SAMPLES, ref="A", alt="G"):
    """The file's lines (line feeds included) and the index of the first data line."""
    if kind == "vcf":
        head = ["##fileformat=VCFv4.2\n",
                "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", *samples]) + "\n"]
        body = ["\t".join(["1", str(100 * (i + 1)), ".", ref, alt, ".", "PASS", ".", "GT"] +
                          [VCF_CALL[int(x)] for x in row]) + "\n" for i, row in enumerate(DOS)]
    else:
        head = ["\t".join(["rs#", "alleles", "chrom", "pos", *HMP_FIXED, *samples]) + "\n"]
        body = ["\t".join([f"r{i}", f"{ref}/{alt}", "1", str(100 * (i + 1)), "+"] + ["NA"] * 6 +
                          [HMP_CALL[int(x)] for x in row]) + "\n" for i, row in enumerate(DOS)]
    return head + body, len(head)


def write_text(path, lines, packing):
    data = "".join(lines).encode()
    path.write_bytes({"plain": lambda d: d, "gzip": lambda d: gzip.compress(d, mtime=0),
                      "bgzf": bgzf_compress}[packing](data))
    return str(path)


# ---------------------------------------------------------------------------
# The roads: each reads `path` with its outputs in the empty folder `out` and
# gives what it read as alt dosages of SAMPLES (or eigenvalues, for the SVD).

def chunk_readers(path, out):
    cls = qorvel.VcfChunkReader if ".vcf" in path.lower() else qorvel.HmpChunkReader
    r = cls(path, fill_missing=False)
    rows = []
    while (c := r.next_chunk(3)) is not None:
        rows.append(c[0])
    return np.concatenate(rows)


def convert_plink(path, out):
    qorvel.convert_genotypes(path, str(out / "c"))
    return read_plink(out / "c")[2]


def convert_vcf(path, out):
    qorvel.convert_genotypes(path, str(out / "c.vcf.gz"))
    return read_vcf(out / "c.vcf.gz")[2]


def merge(path, out):
    """Merged with a second input of two samples with reference calls at
    every site: the file's samples come first, its sites keep their alleles."""
    other = out.parent / "other.vcf"
    write_vcf(other, ["T1", "T2"], [("1", 100 * (i + 1), "A", "G", ["0/0", "0/0"]) for i in range(len(DOS))])
    st = qorvel.merge_genotypes([path, str(other)], str(out / "m"))
    assert st.n_sites_dropped_non_snp == 0 and st.per_input_unaligned_sites == [0, 0]
    fam, bim, dos = read_plink(out / "m")
    assert [f[1] for f in fam] == SAMPLES + ["T1", "T2"] and {(b[4], b[5]) for b in bim} == {("A", "G")}
    return dos[:, :len(SAMPLES)]


def prepare(path, out):
    """mode mbin: rows DOM (dosage >= 0.5), REC (>= 1.5), HET per site."""
    qorvel.tulvane_prepare_input_bin(path, str(out / "p.bin"), mode="mbin")
    _, _, bits = read_bin01(out / "p.bin")
    return (bits[0::3] + bits[1::3]).astype(float)


def svd_stream(path, out):
    return qorvel.admx_rsvd_stream(path, 3, maf=0.0)[0]


def svd_stream_sample(path, out):
    return qorvel.admx_rsvd_stream_sample(path, 3, maf=0.0)[0]


def eigvals_of(dos, road):
    """Squared singular values of the rows centred by twice their frequency;
    for the samples, over the sum of 2f(1 - f)."""
    a = dos - dos.mean(axis=1, keepdims=True)
    ev = (np.linalg.svd(a, compute_uv=False) ** 2)[:3]
    if road is svd_stream_sample:
        f = dos.mean(axis=1) / 2
        ev /= (2 * f * (1 - f)).sum()
    return ev


ROADS = [chunk_readers, convert_plink, convert_vcf, merge, prepare, svd_stream, svd_stream_sample]


def run_road(road, path, tmp_path):
    out = tmp_path / road.__name__
    out.mkdir()
    return road(path, out), out


def check_read(road, got):
    if road in (svd_stream, svd_stream_sample):
        np.testing.assert_allclose(got, eigvals_of(DOS, road), rtol=1e-4)
    else:
        np.testing.assert_array_equal(got, DOS)


# ---------------------------------------------------------------------------
# Damaged files: (name, change of the lines, line named, message after it).

def short_record(kind, lines, first):
    lines[first + 2] = lines[first + 2].rstrip("\n").rsplit("\t", 1)[0] + "\n"
    return first + 3, "expected 6 sample columns, found 5"


def long_record(kind, lines, first):
    lines[first + 5] = lines[first + 5].rstrip("\n") + ("\t0/1\n" if kind == "vcf" else "\tAG\n")
    return first + 6, "expected 6 sample columns, found 7"


def gap_record(kind, lines, first):
    """An empty column stands for a missing call; one column lost and one
    extra in two records must not make up for each other."""
    fields = lines[first].rstrip("\n").split("\t")
    del fields[-3]
    lines[first] = "\t".join(fields) + "\n"
    lines[first + 1] = lines[first + 1].rstrip("\n") + "\t\t" + ("0/0" if kind == "vcf" else "AA") + "\n"
    return first + 1, "expected 6 sample columns, found 5"


def duplicate_sample(kind, lines, first):
    lines[first - 1] = lines[first - 1].replace("\tS5\t", "\tS2\t")
    return first, "Duplicated sample name 'S2'"


DAMAGE = [short_record, long_record, gap_record, duplicate_sample]
FILES = [("vcf", "d.vcf", "plain"), ("vcf", "d.vcf.gz", "gzip"), ("vcf", "d.vcf.gz", "bgzf"),
         ("hmp", "d.hmp.txt", "plain"), ("hmp", "d.hmp.gz", "gzip"), ("hmp", "d.hmp.txt.gz", "bgzf")]


@pytest.mark.parametrize("kind, name, packing", FILES, ids=[f"{f[1]}-{f[2]}" for f in FILES])
@pytest.mark.parametrize("damage", DAMAGE, ids=[d.__name__ for d in DAMAGE])
def test_every_road_refuses_a_damaged_record_naming_its_line(tmp_path, kind, name, packing, damage):
    lines, first = text_lines(kind)
    line, what = damage(kind, lines, first)
    path = write_text(tmp_path / name, lines, packing)
    msg = f"{path}:{line}: {what}"
    for road in ROADS:
        out = tmp_path / road.__name__
        out.mkdir()
        with pytest.raises(RuntimeError) as e:
            road(path, out)
        assert str(e.value) == msg, road.__name__
        assert os.listdir(out) == [], road.__name__


# ---------------------------------------------------------------------------
# Files every road reads alike.

VALID = [("hmp", "g.hmp.txt", "plain", "A", "G"), ("hmp", "g.hmp.txt.gz", "gzip", "A", "G"),
         ("hmp", "g.HMP.TXT", "plain", "A", "G"), ("hmp", "g.hmp", "plain", "A", "G"),
         ("hmp", "g.Hmp.gz", "bgzf", "A", "G"), ("vcf", "g.VCF", "plain", "A", "G"),
         ("vcf", "g.vcf", "plain", " A", "G "), ("vcf", "g.vcf.gz", "bgzf", "a ", " g"),
         ("hmp", "g.hmp.txt", "plain", " A", "G ")]


@pytest.mark.parametrize("kind, name, packing, ref, alt", VALID, ids=[f"{v[1]}-{v[2]}-[{v[3]}/{v[4]}]" for v in VALID])
@pytest.mark.parametrize("road", ROADS, ids=[r.__name__ for r in ROADS])
def test_every_road_reads_the_same_dosages(tmp_path, kind, name, packing, ref, alt, road):
    lines, _ = text_lines(kind, ref=ref, alt=alt)
    path = write_text(tmp_path / name, lines, packing)
    got, _ = run_road(road, path, tmp_path)
    check_read(road, got)


def test_padded_alleles_are_written_trimmed(tmp_path):
    """The site of a VCF whose REF and ALT carry blanks is the A/G site on
    every road that writes alleles: conversion to PLINK and VCF, merging."""
    lines, _ = text_lines("vcf", ref=" a", alt="G ")
    path = write_text(tmp_path / "p.vcf", lines, "plain")
    out = tmp_path / "o"
    out.mkdir()
    st = qorvel.convert_genotypes(path, str(out / "c"))
    assert st.n_sites_written == len(DOS) and st.n_sites_dropped_non_snp == 0
    assert {(b[4], b[5]) for b in read_plink(out / "c")[1]} == {("A", "G")}
    qorvel.convert_genotypes(path, str(out / "c.vcf"))
    assert {(s[3], s[4]) for s in read_vcf(out / "c.vcf")[1]} == {("A", "G")}
    merged = merge(path, tmp_path / "o")   # checks the alleles A/G
    np.testing.assert_array_equal(merged, DOS)


# ---------------------------------------------------------------------------
# Records without calls: site-only records, records whose FORMAT has no GT
# (a caller that writes likelihoods only) and stray lines, as third-party
# files carry them, are skipped on every road. A skipped record is no site:
# the counters of data lines count it, the site counts of conversion and
# preparation do not, so conversion's four counts add up.

def no_call_records(kind, lines, first):
    """Inserts records that hold no calls before the first data line,
    between two and after the last; returns how many."""
    if kind == "vcf":
        pl = "\t".join(["0,3,30"] * len(SAMPLES))
        recs = ["1\t50\t.\tA\tG\t.\tPASS\tDP=3\n",           # cut after INFO: 8 columns
                f"1\t120\t.\tA\tG\t.\tPASS\t.\tPL\t{pl}\n",   # FORMAT without GT
                "stray\n",                                      # one field
                "1\t150\t.\tC\tT\t.\tPASS\t.\tGT\n",          # cut after FORMAT: 9 columns
                f"1\t250\t.\tC\tT\t.\tPASS\t.\tDP:GTX\t{pl}\n",  # no key exactly GT
                "1\t950\t.\tA\tG\t.\t.\t.\tGT\t\n"]           # a tab after FORMAT, nothing in it
    else:
        fixed = "\t".join(HMP_FIXED)
        recs = [f"s0\tA/G\t1\t50\t{fixed}\n", "stray\n",      # the 11 leading columns; one field
                f"s1\tA/G\t1\t150\t{fixed}\n", f"s2\tA/G\t1\t950\t{fixed}\t\n"]
    for k, rec in enumerate(recs[:-1]):
        lines.insert(first + 2 * k, rec)
    lines.append(recs[-1])
    return len(recs)


@pytest.mark.parametrize("kind, name, packing", FILES, ids=[f"{f[1]}-{f[2]}" for f in FILES])
def test_records_without_calls_are_skipped_on_every_road_and_are_no_sites(tmp_path, kind, name, packing):
    lines, first = text_lines(kind)
    n_skipped = no_call_records(kind, lines, first)
    path = write_text(tmp_path / name, lines, packing)
    for road in ROADS:
        got, _ = run_road(road, path, tmp_path)
        check_read(road, got)
    # The counters count data lines, whatever they hold.
    count = qorvel.count_vcf_snps if kind == "vcf" else qorvel.count_hmp_snps
    assert count(path) == len(DOS) + n_skipped
    # With no filter set every site seen is written: none shows as refused.
    calls = []
    st = qorvel.convert_genotypes(path, str(tmp_path / "c2"), progress_callback=lambda d, t: calls.append((d, t)),
                                  progress_every=1)
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == \
        (len(DOS), len(DOS), 0, 0)
    assert calls == [(d, 0) for d in range(1, len(DOS) + 1)] + [(len(DOS), 0)]
    seen, kept = qorvel.tulvane_prepare_input_bin(path, str(tmp_path / "p2.bin"), mode="mbin")[:2]
    assert (seen, kept) == (len(DOS), len(DOS))


def test_a_vcf_whose_records_hold_no_gt_has_no_sites(tmp_path):
    """Likelihoods only: nothing seen, nothing written, nothing refused."""
    pl = "\t".join(["0,3,30"] * len(SAMPLES))
    lines, first = text_lines("vcf")
    lines[first:] = [f"1\t{100 * (i + 1)}\t.\tA\tG\t.\tPASS\t.\tPL\t{pl}\n" for i in range(5)]
    path = write_text(tmp_path / "pl.vcf", lines, "plain")
    st = qorvel.convert_genotypes(path, str(tmp_path / "c"))
    assert (st.n_sites_seen, st.n_sites_written) == (0, 0)
    assert qorvel.tulvane_prepare_input_bin(path, str(tmp_path / "p.bin"), mode="mbin")[:2] == (0, 0)
    assert qorvel.count_vcf_snps(path) == 5


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
def test_conversion_site_counts_add_up(tmp_path, kind):
    """Beside the records without calls, a multi-allelic and a non-SNP site
    (VCF) and sites below the MAF bound: seen = written + the two drops + the
    sites the QC filter refused, those counted from DOS with NumPy."""
    maf = 0.2
    lines, first = text_lines(kind)
    no_call_records(kind, lines, first)
    extra = []
    if kind == "vcf":
        calls = "\t".join(VCF_CALL[x] for x in (0, 1, 1, 0, 2, 0))
        extra = [f"1\t{p}\t.\t{r}\t{a}\t.\t.\t.\tGT\t{calls}\n" for p, r, a in ((900, "A", "G,T"), (910, "AT", "A"))]
    lines[-1:-1] = extra
    path = write_text(tmp_path / f"s.{kind}", lines, "plain")
    p = DOS.mean(axis=1) / 2
    refused = int((np.minimum(p, 1 - p) < maf).sum())
    assert 0 < refused < len(DOS)
    st = qorvel.convert_genotypes(path, str(tmp_path / "c"), maf=maf)
    multi, non_snp = (1, 1) if kind == "vcf" else (0, 0)
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == \
        (len(DOS) + len(extra), len(DOS) - refused, multi, non_snp)
    # Preparation sees every site the source yields, whatever the encoder
    # makes of it.
    seen = qorvel.tulvane_prepare_input_bin(path, str(tmp_path / "p.bin"), mode="mbin", maf=maf)[0]
    assert seen == len(DOS) + len(extra)


# ---------------------------------------------------------------------------
# One kind rule for the roads that tell an input by its name.

NAMED_ROADS = [convert_plink, convert_vcf, merge, prepare, svd_stream, svd_stream_sample]
NAMES = [("a.hmp", "hmp", "plain"), ("a.vcf", "vcf", "plain"), ("a.HMP.TXT", "hmp", "plain"),
         ("a.vcf.gz", "vcf", "gzip")]


def write_set(prefix):
    """DOS as a PLINK set: the second allele G counted, sites as the text files'."""
    codes = np.array([0, 2, 3], np.uint8)[DOS.astype(int)]
    write_plink(prefix, codes, sample_ids=SAMPLES,
                sites=[("1", f"r{i}", "0", str(100 * (i + 1)), "A", "G") for i in range(len(DOS))])


# (road, QORVEL_RSVD_BED_PACKED): the SVD reads a PLINK set by two backends.
NAMED_ROADS = [(r, "1") for r in NAMED_ROADS] + [(svd_stream, "0"), (svd_stream_sample, "0")]


@pytest.mark.parametrize("name, kind, packing", NAMES, ids=[n[0] for n in NAMES])
@pytest.mark.parametrize("road, packed", NAMED_ROADS, ids=[f"{r.__name__}-{p}" for r, p in NAMED_ROADS])
def test_a_plink_set_named_like_a_text_file(tmp_path, monkeypatch, name, kind, packing, road, packed):
    """A PLINK set whose prefix ends as a VCF or HapMap name does: read as
    the set where no such file exists; where one does, the name means two
    inputs and every road refuses it, naming both, and writes nothing."""
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", packed)
    path = str(tmp_path / name)
    write_set(path)
    got, _ = run_road(road, path, tmp_path)
    check_read(road, got)
    write_text(tmp_path / name, text_lines(kind)[0], packing)
    out = tmp_path / "both"
    out.mkdir()
    with pytest.raises(RuntimeError) as e:
        road(path, out)
    hint = "; choose one with input_kind" if road is prepare else ""
    assert str(e.value) == \
        f"{path} names both a {'VCF' if kind == 'vcf' else 'HapMap'} file and the PLINK set {path}.bed/.bim/.fam{hint}"
    assert os.listdir(out) == []
    if road is prepare:   # a kind given by name reads either input
        for input_kind in ("bfile", kind):
            qorvel.tulvane_prepare_input_bin(path, str(out / f"{input_kind}.bin"), input_kind, mode="mbin")
            _, _, bits = read_bin01(out / f"{input_kind}.bin")
            np.testing.assert_array_equal(bits[0::3] + bits[1::3], DOS)
