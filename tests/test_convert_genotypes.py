"""convert_genotypes: PLINK, VCF and HapMap inputs to PLINK sets or VCF files,
checked against a NumPy reference of the allele test, QC, imputation and
codes, and against plink2's VCF export."""
import gzip
import re
import os
import shutil
import subprocess
import zlib

import numpy as np
import pytest

import qorvel
from fixtures import write_hapmap, write_plink, random_codes
from gset_helpers import read_plink, read_vcf, write_vcf, write_vcf_dosages, allele_counts, file_set

LETTERS = "ACGT"


def random_set(rng, m, n, p_missing=0.15):
    codes = random_codes(rng, m, n, p_missing=p_missing)
    sites = []
    for i in range(m):
        a1, a2 = rng.choice(list(LETTERS), size=2, replace=False)
        sites.append((str(1 + 3 * i // m), f"v{i}", "0", str(100 + 10 * i), a1, a2))
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    return codes, sites, dos


def reference_convert(dos, ref, alt, maf=0.0, geno=1.0, impute=False, het_filter=False, het=0.02):
    """Kept sites as (index, ref, alt, codes with -9) by the documented rules:
    every rate rounded to float32 meets its float32 threshold (bounds kept)."""
    f32 = np.float32
    out = []
    for i, row in enumerate(dos):
        v = row.astype(np.float64).copy()
        called = ~np.isnan(v)
        n = v.size
        if n == 0 or f32((n - called.sum()) / n) > f32(geno):
            continue
        r, a = ref[i], alt[i]
        if called.sum() == 0:
            if maf > 0:
                continue
            codes = np.zeros(n, np.int8) if impute else np.full(n, -9, np.int8)
            out.append((i, r, a, codes))
            continue
        c = called.sum()
        if het_filter:
            h = np.sum(v[called] == 1)
            if f32(h / c) < f32(het) or f32((c - h) / c) < f32(het):
                continue
        s = v[called].sum()
        if s / (2 * c) > 0.5:
            v[called] = 2 - v[called]
            r, a = a, r
            s = 2 * c - s
        if f32(s / (2 * c)) < f32(maf):
            continue
        if impute:
            v[~called] = v[called].mean()
        codes = np.where(np.isnan(v), -9, np.clip(np.floor(v + 0.5), 0, 2)).astype(np.int8)
        out.append((i, r, a, codes))
    return out


def written_codes(dos):
    return np.where(np.isnan(dos), -9, dos).astype(np.int8)


@pytest.mark.parametrize("out_name, sel", [
    ("out", None),
    ("all.vcf", None),                 # every sample in file order: lines straight from the packed rows
    ("out.vcf", {"sample_indices": [5, 0, 3, 9, 2]}),
    ("out.vcf.gz", {"sample_ids": ["s7", "s1", "s4"]}),
])
@pytest.mark.parametrize("opts", [{}, {"maf": 0.1, "geno": 0.2, "impute": True}, {"model": " DOM ", "het": 0.1}])
@pytest.mark.parametrize("threads", [1, 4])
def test_plink_input_matches_numpy_reference(tmp_path, rng, out_name, sel, opts, threads):
    codes, sites, dos = random_set(rng, 40, 11)
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    sel = sel or {}
    idx = sel.get("sample_indices") or [int(s[1:]) for s in sel.get("sample_ids", [])] or list(range(11))
    out = str(tmp_path / out_name)
    st = qorvel.convert_genotypes(str(tmp_path / "in"), out, threads=threads, **sel, **opts)
    ref = reference_convert(dos[:, idx], [s[4] for s in sites], [s[5] for s in sites],
                            maf=opts.get("maf", 0.0), geno=opts.get("geno", 1.0), impute=opts.get("impute", False),
                            het_filter="model" in opts, het=opts.get("het", 0.02))
    if out_name == "out":
        fam, bim, got = read_plink(out)
        ids = [f[1] for f in fam]
        got_sites = [(b[0], int(b[3]), b[4], b[5]) for b in bim]
        assert all(b[1] == f"{b[0]}_{b[3]}" for b in bim)
    else:
        ids, vs, got = read_vcf(out)
        got_sites = [(s[0], s[1], s[3], s[4]) for s in vs]
        assert all(s[2] == f"{s[0]}_{s[1]}" for s in vs)
    assert ids == [f"s{i}" for i in idx]
    assert got_sites == [(sites[i][0], int(sites[i][3]), r, a) for i, r, a, _ in ref]
    for k, (_, _, _, c) in enumerate(ref):
        np.testing.assert_array_equal(written_codes(got[k]), c)
    assert st.as_dict() == {"input": str(tmp_path / "in"), "out_fmt": "plink" if out_name == "out" else "vcf",
                            "out": out, "n_samples": len(idx), "n_sites_seen": 40, "n_sites_written": len(ref),
                            "n_sites_dropped_multiallelic": 0, "n_sites_dropped_non_snp": 0}


def test_gzip_output_of_many_runs_decodes_to_the_plain_text(tmp_path, rng):
    """A gzip VCF long enough for many compressed runs (several at once on a
    pool) is one member whose text is the plain file's, for any thread count."""
    codes, sites, _ = random_set(rng, 2500, 101)
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    texts = []
    for t in (1, 3):
        for name in ("v.vcf", "v.vcf.gz"):
            o = tmp_path / f"{t}{name}"
            st = qorvel.convert_genotypes(str(tmp_path / "in"), str(o), threads=t)
            raw = o.read_bytes()
            if name.endswith(".gz"):
                d = zlib.decompressobj(wbits=31)
                texts.append(d.decompress(raw))
                assert d.eof and d.unused_data == b""          # one member, nothing after it
            else:
                texts.append(raw)
    assert len(texts[0]) > 16 * 65536                       # 17 runs of 64 KiB
    assert all(t == texts[0] for t in texts)
    assert texts[0].count(b"\n") == 4 + st.n_sites_written
    if shutil.which("bcftools"):
        view = subprocess.run(["bcftools", "view", "-H", str(tmp_path / "3v.vcf.gz")], capture_output=True, check=True)
        assert view.stdout.count(b"\n") == st.n_sites_written


def ld_mosaic_codes(rng, m, n, n_founders=12, mean_segment=150):
    """BED codes of n samples whose two haplotypes are mosaics of a few
    founder haplotypes (segments of about `mean_segment` markers), so that
    neighbouring markers are in linkage disequilibrium as in a real panel."""
    founders = rng.random((n_founders, m)) < rng.uniform(0.05, 0.5, m)
    def haplotype():
        cuts = np.cumsum(rng.geometric(1 / mean_segment, m))
        which = rng.integers(n_founders, size=m)[np.searchsorted(cuts, np.arange(m), side="right")]
        return founders[which, np.arange(m)]
    dosage = np.array([haplotype().astype(int) + haplotype() for _ in range(n)]).T
    return np.array([0, 2, 3], np.uint8)[dosage]


@pytest.mark.parametrize("threads", [1, 4])
def test_gzip_output_is_as_small_as_one_gzip_stream(tmp_path, rng, threads):
    """Text with linkage disequilibrium, written in many runs: each run's
    matches reach into the text before it, so the member is within 3 % of
    what zlib makes of the whole text at the same level in one stream."""
    m, n = 4000, 120
    codes = ld_mosaic_codes(rng, m, n)
    sites = [("1", f"v{i}", "0", str(1000 + 37 * i), "A", "G") for i in range(m)]
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "v.vcf"), threads=threads)
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "v.vcf.gz"), threads=threads)
    text, raw = (tmp_path / "v.vcf").read_bytes(), (tmp_path / "v.vcf.gz").read_bytes()
    assert len(text) > 24 * 65536
    d = zlib.decompressobj(wbits=31)
    assert d.decompress(raw) == text and d.eof and d.unused_data == b""
    assert raw[:10] == bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])
    assert len(raw) <= 1.03 * len(gzip.compress(text, 6))


@pytest.mark.parametrize("with_progress", [False, True])
def test_pool_batches_written_in_site_order(tmp_path, rng, with_progress):
    """More PLINK rows than the batches the pool computes ahead at once: the
    VCF holds the kept sites in file order, with or without a callback."""
    codes, sites, dos = random_set(rng, 10000, 5)
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    seen = []
    cb = {"progress_callback": lambda done, total: seen.append(done), "progress_every": 3000} if with_progress else {}
    out = str(tmp_path / "o.vcf")
    st = qorvel.convert_genotypes(str(tmp_path / "in"), out, threads=3, maf=0.2, **cb)
    ref = reference_convert(dos, [s[4] for s in sites], [s[5] for s in sites], maf=0.2)
    _, vs, got = read_vcf(out)
    assert 0 < len(ref) < 10000 and st.n_sites_written == len(ref)
    assert [(s[0], s[1], s[3], s[4]) for s in vs] == [(sites[i][0], int(sites[i][3]), r, a) for i, r, a, _ in ref]
    np.testing.assert_array_equal(written_codes(np.array(got)), np.array([c for *_, c in ref]))
    assert seen == ([3000, 6000, 9000, 10000] if with_progress else [])


def test_threads_write_identical_files(tmp_path, rng):
    codes, sites, _ = random_set(rng, 300, 37)
    sites[3] = (*sites[3][:4], "AT", "A")
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    outs = {}
    for t in (1, 4):
        for name in ("p", "v.vcf"):
            o = str(tmp_path / f"{t}{name}")
            qorvel.convert_genotypes(str(tmp_path / "in"), o, threads=t, maf=0.05, impute=True,
                                     sample_indices=list(range(36, -1, -2)))
            for f in ([o + e for e in (".bed", ".bim", ".fam")] if name == "p" else [o]):
                outs.setdefault((name, f[-4:]), []).append(open(f, "rb").read())
    for v in outs.values():
        assert v[0] == v[1]


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
def test_vcf_output_matches_plink2_export_and_round_trips(tmp_path, rng):
    codes, sites, dos = random_set(rng, 60, 13)
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "ours.vcf.gz"))
    subprocess.run(["plink2", "--bfile", str(tmp_path / "in"), "--export", "vcf", "--out", str(tmp_path / "peer")],
                   check=True, capture_output=True)
    _, ps, pd = read_vcf(tmp_path / "peer.vcf")
    _, os_, od = read_vcf(tmp_path / "ours.vcf.gz")
    assert [(s[0], s[1]) for s in os_] == [(s[0], s[1]) for s in ps]
    letters = [s[4] for s in ps]  # plink2's ALT letter per site
    np.testing.assert_array_equal(allele_counts(od, [s[3] for s in os_], [s[4] for s in os_], letters), pd)
    # gzip output: Python's gzip, gzip -t and bcftools read it whole.
    assert subprocess.run(["gzip", "-t", str(tmp_path / "ours.vcf.gz")]).returncode == 0
    if shutil.which("bcftools"):
        view = subprocess.run(["bcftools", "view", "-H", str(tmp_path / "ours.vcf.gz")], capture_output=True,
                              text=True, check=True)
        assert len(view.stdout.splitlines()) == 60
    # Back to PLINK: every genotype kept, allele-aware.
    qorvel.convert_genotypes(str(tmp_path / "ours.vcf.gz"), str(tmp_path / "back"))
    _, bim, bd = read_plink(tmp_path / "back")
    np.testing.assert_array_equal(allele_counts(bd, [b[4] for b in bim], [b[5] for b in bim], letters), pd)
    np.testing.assert_array_equal(allele_counts(dos, [s[4] for s in sites], [s[5] for s in sites], letters), pd)


def test_allele_test_imputation_and_counts_on_vcf(tmp_path):
    samples = ["a", "b", "c", "d"]
    recs = [
        ("1", 10, "A", "G,T", ["0/1", "0/0", "1/1", "0/0"]),   # multiallelic
        ("1", 20, "AT", "A", ["0/1", "0/0", "1/1", "0/0"]),    # non-SNP unless snps_only=False
        ("1", 30, "a", "g", ["0/1", "0/0", "0/1", "0/0"]),     # written as A, G
        ("1", 40, "C", "T", ["1/1", "1/1", "0/1", "1/1"]),     # ALT frequent: turned
        ("1", 50, "G", "C", ["0/0", "0/1", "0/1", "./."]),     # mean 0.667 -> 1
        ("1", 60, "T", "A", ["./.", "./.", "./.", "./."]),     # no call: all 0 with impute
        ("1", 70, "T", ".", ["0/0", "0/0", "0/0", "0/0"]),     # non-SNP
        ("2", 80, "C", "G", ["0|1", "DP", "1/2", "1"]),        # odd calls are missing
    ]
    write_vcf(tmp_path / "in.vcf", samples, recs)
    st = qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o.vcf"), impute=True)
    _, sites, d = read_vcf(tmp_path / "o.vcf")
    assert [(s[0], s[1], s[3], s[4]) for s in sites] == [
        ("1", 30, "A", "G"), ("1", 40, "T", "C"), ("1", 50, "G", "C"), ("1", 60, "T", "A"), ("2", 80, "C", "G")]
    np.testing.assert_array_equal(d, [[1, 0, 1, 0], [0, 0, 1, 0], [0, 1, 1, 1], [0, 0, 0, 0], [1, 1, 1, 1]])
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == \
        (8, 5, 1, 2)
    st = qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o2.vcf"), snps_only=False)
    _, sites, d = read_vcf(tmp_path / "o2.vcf")
    assert ("1", 20, "AT", "A") in [(s[0], s[1], s[3], s[4]) for s in sites]
    assert np.isnan(d[[s[1] for s in sites].index(60)]).all()   # no call, no impute: missing
    assert st.n_sites_dropped_non_snp == 1


def test_het_band_only_with_non_additive_model(tmp_path):
    write_vcf(tmp_path / "in.vcf", ["a", "b", "c"], [("1", 1, "A", "C", ["0/0", "1/1", "0/0"])])
    assert qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "a.vcf"), het=0.5).n_sites_written == 1
    st = qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "d.vcf"), model="dom")
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_non_snp) == (1, 0, 0)


def test_hapmap_input(tmp_path):
    head = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\tx\ty\tz"
    rows = ["r1\tA/G\t1\t5\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tGG",
            "r2\tC/T\t1\t9\t+\tNA\tNA\tNA\tNA\tNA\tNA\tCC\tNN\tCC"]
    (tmp_path / "in.hmp").write_text("\n".join([head, *rows]) + "\n")
    qorvel.convert_genotypes(str(tmp_path / "in.hmp"), str(tmp_path / "o"))
    fam, bim, d = read_plink(tmp_path / "o")
    assert [f[1] for f in fam] == ["x", "y", "z"]
    assert [(b[0], b[3]) for b in bim] == [("1", "5"), ("1", "9")]
    np.testing.assert_array_equal(allele_counts(d, [b[4] for b in bim], [b[5] for b in bim], ["G", "T"]),
                                  [[0, 1, 2], [0, np.nan, 0]])


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("m, every, calls", [
    (7, 3, [(3, 7), (6, 7), (7, 7)]),
    (6, 3, [(3, 6), (6, 6), (6, 6)]),
    (6, 0, []),
])
def test_progress_sequence(tmp_path, rng, threads, m, every, calls):
    codes, sites, _ = random_set(rng, m, 5)
    write_plink(tmp_path / "in", codes=codes, sites=sites)
    seen = []
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "o"), progress_callback=lambda d, t: seen.append((d, t)),
                             progress_every=every, threads=threads)
    assert seen == calls


def test_progress_total_zero_for_vcf_and_callback_exception_propagates(tmp_path):
    write_vcf(tmp_path / "in.vcf", ["a"], [("1", i, "A", "C", ["0/1"]) for i in range(1, 5)])
    seen = []
    qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o"), progress_callback=lambda d, t: seen.append((d, t)),
                             progress_every=2)
    assert seen == [(2, 0), (4, 0), (4, 0)]

    class Stop(Exception):
        pass

    def boom(d, t):
        raise Stop("halt")

    with pytest.raises(Stop, match="halt"):
        qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o2"), progress_callback=boom,
                                 progress_every=1)
    assert not any(f.startswith("o2") for f in file_set(tmp_path))
    with pytest.raises(TypeError):
        qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o3"), progress_callback=5, progress_every=1)


def test_empty_inputs_write_headers_only(tmp_path):
    write_plink(tmp_path / "in", packed=np.zeros((0, 1), np.uint8), n_samples=3, sites=[])
    st = qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "o"))
    assert st.as_dict()["n_sites_seen"] == 0
    assert open(tmp_path / "o.bed", "rb").read() == b"\x6c\x1b\x01"
    assert open(tmp_path / "o.bim").read() == ""
    assert open(tmp_path / "o.fam").read().splitlines() == [f"s{i}\ts{i}\t0\t0\t1\t-9" for i in range(3)]
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "o.vcf.gz"))
    text = gzip.open(tmp_path / "o.vcf.gz", "rt").read()
    assert text == ("##fileformat=VCFv4.2\n##source=Qorvel-merge\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts0\ts1\ts2\n")


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"maf": -0.1}, ValueError, r"maf must be within \[0, 0.5\]"),
    ({"maf": 0.6}, ValueError, r"maf must be within \[0, 0.5\]"),
    ({"maf": float("nan")}, ValueError, r"maf must be within \[0, 0.5\]"),
    ({"geno": 1.5}, ValueError, r"geno must be within \[0, 1\]"),
    ({"het": 0.7}, ValueError, r"het must be within \[0, 0.5\]"),
    ({"model": "additive"}, ValueError, "model must be one of: add, dom, rec, het"),
    ({"out_fmt": " vcf"}, ValueError, "out_fmt must be one of: auto, vcf, plink"),
    ({"out_fmt": "vcf.gz"}, ValueError, "out_fmt must be one of: auto, vcf, plink"),
    ({"sample_ids": ["s0"], "sample_indices": [0]}, RuntimeError, "Provide only one of sample_ids or sample_indices"),
    ({"sample_indices": [9]}, RuntimeError, "sample index out of range: 9"),
    ({"sample_ids": ["zz"]}, RuntimeError, "sample id not found: zz"),
    ({"sample_ids": "s0"}, TypeError, "sample_ids"),
    ({"sample_indices": [-1]}, OverflowError, "sample_indices"),
])
def test_argument_errors_create_nothing(tmp_path, kwargs, exc, msg):
    write_plink(tmp_path / "in", codes=np.zeros((2, 3), np.uint8))
    before = file_set(tmp_path)
    with pytest.raises(exc, match=msg):
        qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "o"), **kwargs)
    assert file_set(tmp_path) == before


def test_accepted_edges_and_format_names(tmp_path):
    write_plink(tmp_path / "in", codes=np.array([[0, 2, 3, 2]], np.uint8))
    for fmt, expect in [("VCF", "vcf"), ("Plink", "plink"), ("BFILE", "plink"), (None, "plink")]:
        st = qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "x"), out_fmt=fmt, maf=0.5, geno=0.0, het=0.0)
        assert st.out_fmt == expect
    qorvel.convert_genotypes(str(tmp_path / "in"), str(tmp_path / "RES.VCF.GZ"))
    assert open(tmp_path / "RES.VCF.GZ").read().startswith("##fileformat")  # upper-case suffix: plain text
    with pytest.raises(TypeError):
        qorvel.PyConvertStats()


@pytest.mark.parametrize("make, msg", [
    (lambda p: None, "PLINK prefix not found or missing .bed/.bim/.fam: {p}/data.txt"),
    (lambda p: write_plink(p / "data.txt", codes=np.zeros((2, 5), np.uint8), trailing=b"\x00"),
     "BED payload size mismatch"),
    (lambda p: write_plink(p / "data.txt", codes=np.zeros((2, 5), np.uint8), magic=b"\x6c\x1b\x00"),
     "Only SNP-major BED supported"),
    (lambda p: (write_plink(p / "data.txt", codes=np.zeros((3, 5), np.uint8)),
                (p / "data.txt.bim").write_text("1\trs0\t0\t1000\tA\tC\n1\trs1\t0\t2000\tA\n1\trs2\t0\t3000\tA\tC\n")),
     "Malformed BIM line at {p}/data.txt.bim:2: "),
    (lambda p: (write_plink(p / "data.txt", codes=np.zeros((2, 5), np.uint8)),
                (p / "data.txt.bim").write_bytes(b"1\trs0\t0\t1000\tA\tC\n1\trs1\t0\t2000\tA\t\xff\n")),
     "{p}/data.txt.bim:2: stream did not contain valid UTF-8"),
])
@pytest.mark.parametrize("threads", [0, 4])
@pytest.mark.parametrize("out", ["o", "o.vcf.gz"])
def test_bad_plink_inputs(tmp_path, make, msg, threads, out):
    make(tmp_path)
    with pytest.raises(RuntimeError, match=re.escape(msg.format(p=tmp_path))):
        qorvel.convert_genotypes(str(tmp_path / "data.txt"), str(tmp_path / out), threads=threads)
    assert not (tmp_path / "o.bed").exists() and not (tmp_path / "o.vcf.gz").exists()


@pytest.mark.parametrize("name, content, msg", [
    ("short.vcf", "##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n"
                  "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/0\n", r"short.vcf:3: expected 2 sample columns, found 1"),
    ("long.vcf", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n"
                 "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/0\n1\t6\t.\tA\tC\t.\t.\t.\tGT\t0/0\t0/1\n",
     r"long.vcf:3: expected 1 sample columns, found 2"),
    ("bad.vcf", b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/\xff\n",
     r"bad.vcf:2: stream did not contain valid UTF-8"),
    ("cut.vcf.gz", None, r"cut.vcf.gz:"),
    # taken as VCF, read as plain text (only a lower-case gz is decompressed)
    ("up.VCF.GZ", gzip.compress(b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n", mtime=0),
     r"up.VCF.GZ:1: stream did not contain valid UTF-8"),
    ("nohead.vcf", "##only\n", "No #CHROM header found in VCF"),
    ("nosamp.vcf", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", "#CHROM header too short"),
])
def test_damaged_text_inputs_fail_and_leave_no_output(tmp_path, name, content, msg):
    p = tmp_path / name
    if content is None:
        recs = [("1", i, "A", "C", ["0/1"] * 20) for i in range(1, 3000)]
        write_vcf(tmp_path / "whole.vcf.gz", [f"s{i}" for i in range(20)], recs)
        data = open(tmp_path / "whole.vcf.gz", "rb").read()
        p.write_bytes(data[: len(data) // 2])
    else:
        p.write_bytes(content if isinstance(content, bytes) else content.encode())
    (tmp_path / "o.fam").write_text("earlier\n")
    for out in ("o", "o.vcf"):
        with pytest.raises(RuntimeError, match=msg):
            qorvel.convert_genotypes(str(p), str(tmp_path / out))
    assert (tmp_path / "o.fam").read_text() == "earlier\n"
    assert not (tmp_path / "o.bed").exists() and not (tmp_path / "o.vcf").exists()
    assert not [f for f in file_set(tmp_path) if ".tmp" in f]


def test_output_naming_an_input_is_refused(tmp_path):
    write_vcf(tmp_path / "in.vcf", ["a"], [("1", 1, "A", "C", ["0/1"])])
    os.link(tmp_path / "in.vcf", tmp_path / "alias.vcf")
    write_plink(tmp_path / "p", codes=np.zeros((1, 2), np.uint8))
    os.link(tmp_path / "p.bed", tmp_path / "q.bed")
    before = {f: open(tmp_path / f, "rb").read() for f in file_set(tmp_path)}
    for inp, out in [("in.vcf", "in.vcf"), ("in.vcf", "alias.vcf"), ("p", "p"), ("p", "q")]:
        with pytest.raises(RuntimeError, match="is the input file"):
            qorvel.convert_genotypes(str(tmp_path / inp), str(tmp_path / out))
    assert {f: open(tmp_path / f, "rb").read() for f in file_set(tmp_path)} == before


def test_white_space_refused_for_plink_output(tmp_path):
    write_vcf(tmp_path / "in.vcf", ["a b"], [("1", 1, "A", "C", ["0/1"])])
    with pytest.raises(RuntimeError, match="sample ID 'a b'"):
        qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o"))
    write_vcf(tmp_path / "in2.vcf", ["a"], [("chr 1", 1, "A", "C", ["0/1"])])
    with pytest.raises(RuntimeError, match="chr 1"):
        qorvel.convert_genotypes(str(tmp_path / "in2.vcf"), str(tmp_path / "o"))
    assert not [f for f in file_set(tmp_path) if f.startswith("o")]
    qorvel.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o.vcf"))  # VCF holds blanks
    assert read_vcf(tmp_path / "o.vcf")[0] == ["a b"]


@pytest.mark.parametrize("call, source, line, name", [
    ("convert", "in.vcf", 4, "S3 "),                                   # the #CHROM line
    ("convert_indices", "in.vcf", 4, "S3 "),
    ("convert", "in.hmp.txt", 2, "S3 "),                               # the HapMap header line
    ("merge", "in.vcf", 4, "S3 "),
    ("merge_prefixed", "in.hmp.txt", 2, "D2_S3 "),
])
def test_refused_sample_id_names_the_line_it_comes_from(tmp_path, call, source, line, name):
    ids = ["a", "S3 ", "b"]
    write_vcf(tmp_path / "in.vcf", ids, [("1", 1, "A", "C", ["0/1"] * 3)], header_extra=["##a=1", "##b=2"])
    sites = [("1", "v0", "0", "1", "A", "C")]
    write_hapmap(tmp_path / "h.txt", np.zeros((1, 3), np.uint8), sites, ids)
    (tmp_path / "in.hmp.txt").write_text("# panel\n" + (tmp_path / "h.txt").read_text())
    write_plink(tmp_path / "p", codes=np.zeros((1, 2), np.uint8), sites=sites)
    src, out = str(tmp_path / source), str(tmp_path / "o")
    before = file_set(tmp_path)
    with pytest.raises(RuntimeError) as ei:
        {"convert": lambda: qorvel.convert_genotypes(src, out),
         "convert_indices": lambda: qorvel.convert_genotypes(src, out, sample_indices=[2, 1]),
         "merge": lambda: qorvel.merge_genotypes([str(tmp_path / "p"), src], out),
         "merge_prefixed": lambda: qorvel.merge_genotypes([str(tmp_path / "p"), src], out, sample_prefix=True),
         }[call]()
    assert str(ei.value) == (f"{src}:{line}: sample ID '{name}' cannot be written to a PLINK set: it is empty or "
                             "holds white space")
    assert file_set(tmp_path) == before


def test_nul_byte_refused(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.convert_genotypes(str(tmp_path / "a\0b"), str(tmp_path / "o"))


# Unplaced markers (-9) and a site at position 0; the last site fails the
# allele test.
UNPLACED = [("1", "v0", "0", "5", "A", "G"), ("0", "v1", "0", "-9", "C", "T"), ("1", "v2", "0", "0", "G", "T"),
            ("0", "v3", "0", "-9", "A", "AT")]


@pytest.mark.parametrize("source", ["set", "in.vcf"])
@pytest.mark.parametrize("threads", [1, 4])
def test_negative_position_is_refused_in_vcf_output(tmp_path, rng, source, threads):
    codes = random_codes(rng, 4, 6, p_missing=0.0)
    write_plink(tmp_path / "set", codes=codes, sites=UNPLACED)
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    write_vcf_dosages(tmp_path / "in.vcf", [f"s{i}" for i in range(6)],
                      [(c, int(p), a1, a2) for c, _, _, p, a1, a2 in UNPLACED], dos)
    where = {"set": "set.bim:2", "in.vcf": "in.vcf:4"}[source]   # the -9 SNP's line
    before = file_set(tmp_path)
    for out in ("x.vcf", "x.vcf.gz"):
        with pytest.raises(RuntimeError) as ei:
            qorvel.convert_genotypes(str(tmp_path / source), str(tmp_path / out), threads=threads)
        assert str(ei.value) == f"{tmp_path / where}: site 0:-9 cannot be written to a VCF: its position is negative"
        assert file_set(tmp_path) == before
    # A PLINK set holds the positions as they are; without the -9 SNP the VCF
    # is written, position 0 included (the -9 site that fails the allele test
    # is dropped, not refused).
    qorvel.convert_genotypes(str(tmp_path / source), str(tmp_path / "p"), threads=threads)
    assert [b[3] for b in read_plink(tmp_path / "p")[1]] == ["5", "-9", "0"]
    keep = [0, 2, 3]
    write_plink(tmp_path / "set", codes=codes[keep], sites=[UNPLACED[i] for i in keep])
    write_vcf_dosages(tmp_path / "in.vcf", [f"s{i}" for i in range(6)],
                      [(c, int(p), a1, a2) for c, _, _, p, a1, a2 in (UNPLACED[i] for i in keep)], dos[keep])
    st = qorvel.convert_genotypes(str(tmp_path / source), str(tmp_path / "x.vcf"), threads=threads)
    assert [(s[0], s[1]) for s in read_vcf(tmp_path / "x.vcf")[1]] == [("1", 5), ("1", 0)]
    assert st.n_sites_dropped_non_snp == 1
