"""VcfChunkReader and HmpChunkReader against BedChunkReader on the same
PLINK set (VCF written by plink2, whose REF/ALT order is the reverse of the
.bim's, so rows are compared allele-aware), and their failure rules."""
import gzip
import re
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from fixtures import export_vcf_bgz, random_codes, write_hapmap, write_plink

N, M = 23, 48
HEAD = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


@pytest.fixture(scope="module")
def genoset(tmp_path_factory):
    d = tmp_path_factory.mktemp("vcfhmp")
    rng = np.random.default_rng(11)
    codes = random_codes(rng, M, N, p_missing=0.12)
    codes[3] = 1          # all missing
    codes[7] = 3          # monomorphic
    codes[10] = 2         # all heterozygous: frequency exactly 0.5, never turned
    codes[12, :20] = 1    # mostly missing
    pairs = [("A", "G"), ("C", "T"), ("G", "A"), ("T", "C"), ("A", "C"), ("G", "T")]
    sites = [("1" if i < M // 2 else "2", f"rs{i}", "0", str(150 * (i % (M // 2)) + 100), *pairs[i % len(pairs)])
             for i in range(M)]
    prefix = str(d / "set")
    ids = [f"s{j}" for j in range(N)]
    write_plink(prefix, codes, sites=sites, sample_ids=ids)
    vcf_gz = export_vcf_bgz(prefix, d / "set")
    vcf = str(d / "set.vcf")
    with gzip.open(vcf_gz, "rb") as src, open(vcf, "wb") as dst:
        shutil.copyfileobj(src, dst)
    hmp = write_hapmap(str(d / "set.hmp.txt"), codes, sites, ids)
    hmp_gz = write_hapmap(str(d / "set.hmp.txt.gz"), codes, sites, ids, opener=gzip.open)
    return dict(prefix=prefix, codes=codes, sites=sites, vcf=[vcf_gz, vcf], hmp=[hmp, hmp_gz])


def read_all(reader, chunk_size, n):
    vals, sites, shapes = [], [], []
    while (c := reader.next_chunk(chunk_size)) is not None:
        assert c[0].dtype == np.float32 and c[0].flags["C_CONTIGUOUS"] and c[0].shape == (len(c[1]), n)
        shapes.append(len(c[1]))
        vals.append(c[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in c[1]]
    # Every chunk but the last is full.
    assert all(k == chunk_size for k in shapes[:-1]) and all(1 <= k <= chunk_size for k in shapes)
    assert reader.next_chunk(3) is None and reader.next_chunk(3) is None
    return (np.concatenate(vals) if vals else np.zeros((0, n), np.float32)), sites


def turned_to(values, sites, want_sites, called):
    """Rows whose counted allele is the other one of the reference's row are
    turned (2 - x on the called values, filled ones included when the row has
    a call) so that both count the same allele."""
    out = values.copy()
    assert [s[:2] for s in sites] == [s[:2] for s in want_sites]
    for i, (s, w) in enumerate(zip(sites, want_sites)):
        if s[3] != w[3]:
            assert (s[2], s[3]) == (w[3], w[2])
            if called[i].any():
                out[i] = np.where(values[i] >= 0, 2 - values[i], values[i])
    return out


SEL = [5, 0, 22, 3, 17, 9]
CASES = {
    "default": dict(),
    "sample_indices reordered": dict(sample_indices=SEL),
    "all samples permuted": dict(sample_indices=list(range(N))[::-1]),
    "sample_ids": dict(sample_ids=["s4", "s2", "s19"]),
    "chr_keys normalised": dict(chr_keys=["chr2"]),
    "bp bounds and ranges": dict(bp_min=400, bp_max=2500, ranges=[("2", 0, 1200), ("CHR1", 1000, 3000)]),
    "snp_sites": dict(snp_sites=[("1", 250), ("1", 1000), ("2", 400), ("2", 3550)]),
    "bim_range": dict(bim_range=("1", 300, 2000)),
    "empty chr_keys": dict(chr_keys=[]),
}
QC = {
    "defaults": dict(),
    "maf and missing": dict(maf_threshold=0.2, max_missing_rate=0.15),
    "no fill": dict(fill_missing=False),
    "het band": dict(model="Dom", het_threshold=0.3, maf_threshold=0.05),
    "no fill, keep all-missing": dict(fill_missing=False, max_missing_rate=1.0),
}


@pytest.mark.parametrize("qc", QC.values(), ids=QC.keys())
@pytest.mark.parametrize("args", CASES.values(), ids=CASES.keys())
def test_chunks_equal_bed_reader(genoset, args, qc):
    ref = qorvel.BedChunkReader(genoset["prefix"], **args, **qc)
    n = ref.n_samples
    want_v, want_s = read_all(ref, 1000, n)
    # Filling never changes which rows are kept: the unfilled read shows the calls.
    called = read_all(qorvel.BedChunkReader(genoset["prefix"], **args, **dict(qc, fill_missing=False)), 1000, n)[0] >= 0
    for cls, paths, allele_aware in ((qorvel.VcfChunkReader, genoset["vcf"], True),
                                     (qorvel.HmpChunkReader, genoset["hmp"], False)):
        for path in paths:
            for chunk_size in (1, 7, 1000):
                r = cls(path, **args, **qc)
                assert r.sample_ids == ref.sample_ids
                v, s = read_all(r, chunk_size, n)
                if allele_aware:
                    v = turned_to(v, s, want_s, called)
                    s = want_s if [x[:2] for x in s] == [x[:2] for x in want_s] else s
                np.testing.assert_allclose(v, want_v, rtol=0, atol=1e-6, err_msg=path)
                assert s == want_s, path


def test_turned_rows_swap_alleles(genoset):
    # Site 7 holds only second-.bim-allele homozygotes: the HapMap counts that
    # allele, so the row is turned to zeros with the alleles swapped.
    sites = genoset["sites"]
    r = qorvel.HmpChunkReader(genoset["hmp"][0], snp_sites=[(sites[7][0], int(sites[7][3]))])
    v, s = read_all(r, 10, N)
    assert s == [(sites[7][0], int(sites[7][3]), sites[7][5], sites[7][4])]
    np.testing.assert_array_equal(v, np.zeros((1, N), np.float32))


def write_text(path, text, gz=False):
    data = text.encode() if isinstance(text, str) else text
    with (gzip.open(path, "wb") if gz else open(path, "wb")) as f:
        f.write(data)
    return str(path)


def vcf_line(chrom, pos, calls):
    return f"{chrom}\t{pos}\t.\tA\tG\t.\t.\t.\tGT\t" + "\t".join(calls) + "\n"


def hmp_line(chrom, pos, calls):
    return f"r\tA/G\t{chrom}\t{pos}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(calls) + "\n"


HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"


def test_site_filters_normalise_labels(tmp_path):
    labels = ["1", "chr1", "CHR1", "2", " chr1", "01"]
    body = "".join(vcf_line(c, 100 + 50 * i, ["0/1", "1/1", "0/0"]) for i, c in enumerate(labels))
    path = write_text(tmp_path / "l.vcf", f"{HEAD}\tA\tB\tC\n" + body)
    cases = [(dict(bim_range=("chr1", 100, 200)), [0, 1, 2]),
             (dict(bim_range=("1", 150, 400)), [1, 2, 4]),
             (dict(snp_sites=[("CHR1", 300), ("9", 1)]), [4]),
             (dict(chr_keys=["1"]), [0, 1, 2, 4]),
             (dict(ranges=[]), list(range(6)))]
    for args, want in cases:
        _, s = read_all(qorvel.VcfChunkReader(path, **args), 4, 3)
        assert [x[0] for x in s] == [labels[i] for i in want], args


def test_column_count_mismatch_is_an_error(tmp_path):
    # A short line then a long one would cancel out into shifted samples.
    good = ["0/1", "1/1", "0/0", "0/1"]
    for name, head, line in (("v.vcf", f"{HEAD}\tA\tB\tC\tD\n", vcf_line),
                             ("h.hmp", f"{HMP_HEAD}\tA\tB\tC\tD\n", hmp_line)):
        hgood = ["AG", "GG", "AA", "AG"]
        g = good if name.endswith("vcf") else hgood
        body = line("1", 10, g) + line("1", 20, g[:3]) + line("1", 30, g + g[:1])
        path = write_text(tmp_path / name, head + body)
        cls = qorvel.VcfChunkReader if name.endswith("vcf") else qorvel.HmpChunkReader
        for args in (dict(), dict(sample_indices=[0, 1]), dict(sample_indices=[3, 2, 1, 0])):
            r = cls(path, **args)
            assert r.next_chunk(1).__len__() == 2
            with pytest.raises(RuntimeError, match=f"{name}:3: expected 4 sample columns, found 3"):
                r.next_chunk(5)
            with pytest.raises(RuntimeError, match=f"{name}:4: expected 4 sample columns, found 5"):
                r.next_chunk(5)
            assert r.next_chunk(5) is None


def test_damaged_input_is_an_error_naming_file_and_line(tmp_path):
    rows = "".join(vcf_line("1", 10 * (i + 1), ["0/1", "1/1"]) for i in range(200))
    text = f"##meta\n{HEAD}\tA\tB\n" + rows
    gz = gzip.compress(text.encode())
    cut = write_text(tmp_path / "cut.vcf.gz", gz[: len(gz) - 12])
    r = qorvel.VcfChunkReader(cut)
    with pytest.raises(RuntimeError, match="cut.vcf.gz:"):
        while r.next_chunk(50) is not None:
            pass
    # A damaged or cut data block of a BGZF file (bcftools -Oz): an error,
    # and no row of the damaged block is handed out.
    many = "".join(vcf_line("1", i + 1, ["0/1", "1/1"]) for i in range(6000))
    plain = write_text(tmp_path / "p.vcf", "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
                       f'##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n{HEAD}\tA\tB\n' + many)
    subprocess.run(["bcftools", "view", "-Oz", "-o", str(tmp_path / "p.vcf.gz"), plain], check=True)
    bgzf = (tmp_path / "p.vcf.gz").read_bytes()
    first = int.from_bytes(bgzf[16:18], "little") + 1
    second = first + int.from_bytes(bgzf[first + 16:first + 18], "little") + 1
    assert bgzf[12:14] == bgzf[first + 12:first + 14] == b"BC" and second < len(bgzf) - 28
    v, _ = read_all(qorvel.VcfChunkReader(str(tmp_path / "p.vcf.gz")), 1000, 2)
    assert v.shape == (6000, 2)
    flipped = bytearray(bgzf)
    flipped[(first + second) // 2] ^= 0x55
    for name, data in (("flip.vcf.gz", bytes(flipped)), ("cutb.vcf.gz", bgzf[:second - 20])):
        r = qorvel.VcfChunkReader(write_text(tmp_path / name, data))
        got = 0
        with pytest.raises(RuntimeError, match=name):
            while (c := r.next_chunk(10)) is not None:
                assert (c[0] == [1, 0]).all()   # turned rows, never damaged text
                got += 10
        assert got < 6000
    bad = write_text(tmp_path / "bad.vcf", text.encode() + b"1\t9999\t.\tA\tG\t.\t.\t.\tGT\t0/1\t\xff\n")
    r = qorvel.VcfChunkReader(bad)
    assert r.next_chunk(200)[0].shape == (200, 2)
    with pytest.raises(RuntimeError, match="bad.vcf:203: stream did not contain valid UTF-8"):
        r.next_chunk(10)
    hbad = write_text(tmp_path / "bad.hmp", f"{HMP_HEAD}\tA\n".encode() + b"r\tA/G\t1\t5\t+\tNA\tNA\tNA\tNA\tNA\tNA\t\xffA\n")
    with pytest.raises(RuntimeError, match="bad.hmp:2: stream did not contain valid UTF-8"):
        qorvel.HmpChunkReader(hbad).next_chunk(10)
    # A header that is not text names the file and line too.
    for cls, name in ((qorvel.VcfChunkReader, "up.VCF.GZ"), (qorvel.HmpChunkReader, "up.HMP.GZ")):
        p = write_text(tmp_path / name, gzip.compress(f"{HMP_HEAD}\tA\n".encode()))
        with pytest.raises(RuntimeError, match=rf"^{re.escape(p)}:1: stream did not contain valid UTF-8$"):
            cls(p)


@pytest.mark.parametrize("cls, text, args, exc, msg", [
    # header errors name the file, and the line where there is one
    ("vcf", f"{HEAD}\n", {}, RuntimeError, "{path}:1: #CHROM header too short"),
    ("vcf", "##only meta\n", {}, RuntimeError, "{path}: No #CHROM header found in VCF"),
    ("hmp", "# note\n\n", {}, RuntimeError, "{path}: No HapMap header found"),
    ("hmp", "# x\na\tb\tc\td\te\tf\tg\th\ti\tj\tk\n", {}, RuntimeError,
     "{path}:2: Malformed HapMap header: expected >=12 columns"),
    ("vcf", None, dict(model="additive"), ValueError, "model must be one of: add, dom, rec, het"),
    ("vcf", None, dict(het_threshold=0.7), ValueError, "het_threshold must be within [0, 0.5]"),
    ("hmp", None, dict(het_threshold=float("nan")), ValueError, "het_threshold must be within [0, 0.5]"),
    ("vcf", None, dict(sample_indices=[2]), RuntimeError, "sample index out of range: 2"),
    ("hmp", None, dict(sample_ids=["A", "A"]), RuntimeError, "duplicate sample id: A"),
    ("vcf", None, dict(sample_ids=["A"], sample_indices=[0]), RuntimeError,
     "Provide only one of sample_ids or sample_indices"),
    ("vcf", None, dict(bim_range=("1", 200, 100)), ValueError, "bim_range start cannot be greater than end"),
    ("hmp", None, dict(bp_min=5, bp_max=4), ValueError, "bp_min cannot be greater than bp_max"),
    ("vcf", None, dict(ranges=[("1", 5, 4)]), ValueError, "One range has start > end"),
    ("hmp", None, dict(chr_keys="1"), TypeError, "argument 'chr_keys'"),
    ("vcf", None, dict(bp_min=2**31), OverflowError, None),
])
def test_constructor_failures(tmp_path, cls, text, args, exc, msg):
    if text is None:
        text = (f"{HEAD}\tA\tB\n" + vcf_line("1", 5, ["0/1", "0/0"]) if cls == "vcf"
                else f"{HMP_HEAD}\tA\tB\n" + hmp_line("1", 5, ["AG", "AA"]))
    path = write_text(tmp_path / f"x.{cls}", text)
    with pytest.raises(exc) as e:
        (qorvel.VcfChunkReader if cls == "vcf" else qorvel.HmpChunkReader)(path, **args)
    if msg:
        assert msg.replace("{path}", path) in str(e.value)


def test_open_and_read_edges(tmp_path):
    with pytest.raises(RuntimeError, match="No such file"):
        qorvel.VcfChunkReader(str(tmp_path / "missing.vcf"))
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.HmpChunkReader(str(tmp_path / "x\0.hmp"))
    empty = write_text(tmp_path / "e.vcf.gz", f"##x\n{HEAD}\tA\n", gz=True)
    r = qorvel.VcfChunkReader(empty)
    assert r.next_chunk(5) is None and r.next_chunk(5) is None
    path = write_text(tmp_path / "d.vcf", f"{HEAD}\tA\tB\n" + vcf_line("1", 5, ["0/1", "0/0"]))
    r = qorvel.VcfChunkReader(path)
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        r.next_chunk(0)
    with pytest.raises(MemoryError):
        r.next_chunk(2**62)
    # The refused calls read nothing.
    assert r.next_chunk(5)[0].shape == (1, 2)
    # Every site below the MAF threshold: the whole file is read, then None.
    assert qorvel.VcfChunkReader(path, maf_threshold=0.4).next_chunk(5) is None
