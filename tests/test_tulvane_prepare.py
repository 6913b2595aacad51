"""Preparation of the bit-matrix rule-search input from PLINK, VCF, HapMap
and matrix inputs, against a NumPy reading of the per-site QC and the
encoding rules."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from fixtures import (DOSAGE_OF_CODE, random_codes, read_bed_payload, read_bin01, reference_qc_rows,
                      unpack_codes, write_hapmap, write_plink)
from gset_helpers import write_vcf_dosages

F32 = np.float32


def encode_reference(values, sites, samples, mode="bin", maf=0.0, geno=1.0, het=0.05, impute=False):
    """(0/1 rows, site sidecar text) of a dosage matrix (NaN or negative =
    missing) with sites (chrom, pos, ref, alt)."""
    v, kept = reference_qc_rows(np.nan_to_num(values, nan=-9.0), sites, range(len(values)), list(samples),
                                maf=float(F32(maf)), miss=float(F32(geno)), het_t=0.02, fill=impute, model="add")
    rows, lines, n_sites = [], [], 0
    for d, (chrom, pos, ref, alt) in zip(v, kept):
        called = np.isfinite(d) & (d >= 0)
        cls = np.where(d < 0.5, 0, np.where(d < 1.5, 1, 2))
        if mode == "mbin":
            for kind, bits in (("DOM", cls >= 1), ("REC", cls == 2), ("HET", cls == 1)):
                rows.append(called & bits)
                lines.append(f"{chrom}\t{pos}\t{ref}\t{alt}|{kind}\n")
            n_sites += 1
            continue
        nc = int(called.sum())
        c0, c1, c2 = (int((called & (cls == k)).sum()) for k in range(3))
        if nc == 0 or F32(c1) / F32(nc) > F32(het):
            continue
        rows.append(called & (cls == 2) if c2 <= c0 else ~(called & (cls == 0)))
        lines.append(f"{chrom}\t{pos}\t{ref}\t{alt}|BIN\n")
        n_sites += 1
    bits = np.array(rows, dtype=np.uint8).reshape(len(rows), len(samples))
    return bits, "".join(lines), n_sites


def check_output(out, values, sites, ids, samples, **qc):
    """Compares the three files of `out` with the reference; returns the
    expected (sites_seen, sites_kept, rows, n)."""
    bits, site_text, n_kept = encode_reference(values, sites, samples, **qc)
    n_rows, n_samples, got = read_bin01(out)
    assert (n_rows, n_samples) == bits.shape
    np.testing.assert_array_equal(got, bits)
    data = open(out, "rb").read()
    row_bytes = max(1, -(-len(samples) // 8))
    assert len(data) == 32 + n_rows * row_bytes
    if len(samples) % 8 and n_rows:
        tail = np.frombuffer(data[32:], np.uint8).reshape(n_rows, row_bytes)[:, -1]
        assert not (tail >> (len(samples) % 8)).any()
    prefix = out[:-4] if out.lower().endswith(".bin") else out
    assert open(prefix + ".bin.site").read() == site_text
    assert open(prefix + ".bin.id").read() == "".join(f"{ids[i]}\n" for i in samples)
    return (len(values), n_kept, n_rows, len(samples))


def plink_fixture(tmp_path, rng, m=48, n=37):
    codes = random_codes(rng, m, n, p_missing=0.12)
    codes[0] = 0                      # monomorphic
    codes[1] = 1                      # all missing
    codes[2, : n // 2] = 1            # half missing
    codes[3] = 3                      # all alternative: turned
    codes[4] = np.r_[[2] * 6, [0] * (n - 6)]  # heterozygotes only
    sites = [(str(1 + i // 20), f"rs{i}", "0", str(100 * (i + 1) - 7 * (i % 3)), "A", "G") for i in range(m)]
    ids = [f"s{i}" for i in range(n)]
    write_plink(tmp_path / "g", codes, sample_ids=ids, sites=sites)
    values = DOSAGE_OF_CODE[codes]
    ref_sites = [(c, int(p), a1, a2) for c, _id, _cm, p, a1, a2 in sites]
    return codes, values, ref_sites, ids, sites


QC_CASES = [dict(), dict(maf=0.05, geno=0.1, het=1.0), dict(maf=0.1, geno=0.2, het=0.3, impute=True),
            dict(het=0.0)]


@pytest.mark.parametrize("mode", ["bin", "mbin"])
@pytest.mark.parametrize("qc", QC_CASES)
@pytest.mark.parametrize("threads", [1, 4])
def test_plink_input_matches_reference(tmp_path, mode, qc, threads):
    _codes, values, sites, ids, _ = plink_fixture(tmp_path, np.random.default_rng(5))
    out = str(tmp_path / "o.bin")
    got = qorvel.tulvane_prepare_input_bin(str(tmp_path / "g"), out, mode=mode, threads=threads, **qc)
    assert got == check_output(out, values, sites, ids, range(len(ids)), mode=mode, **qc)


@pytest.mark.parametrize("selection", [dict(sample_indices=[5, 0, 36, 3, 17, 9, 8, 30, 12]),
                                       dict(sample_ids=["s36", "s2", "s1"])])
@pytest.mark.parametrize("threads", [1, 3])
def test_sample_selection(tmp_path, selection, threads):
    _codes, values, sites, ids, _ = plink_fixture(tmp_path, np.random.default_rng(6))
    samples = selection.get("sample_indices") or [ids.index(s) for s in selection["sample_ids"]]
    for mode in ("bin", "mbin"):
        out = str(tmp_path / f"{mode}.bin")
        got = qorvel.tulvane_prepare_input_bin(str(tmp_path / "g.bed"), out, "bfile", mode, threads,
                                               0.0, 0.5, True, 0.2, **selection)
        assert got == check_output(out, values, sites, ids, samples, mode=mode, geno=0.5, impute=True, het=0.2)


def files_of(out):
    prefix = out[:-4]
    return [open(p, "rb").read() for p in (out, prefix + ".bin.site", prefix + ".bin.id")]


@pytest.mark.parametrize("threads", [1, 2])
def test_vcf_hapmap_and_matrix_inputs(tmp_path, threads):
    codes, values, sites, ids, bim_sites = plink_fixture(tmp_path, np.random.default_rng(8), m=30, n=21)
    qc = dict(maf=0.02, geno=0.3, het=0.4, impute=True)
    ref_out = str(tmp_path / "plink.bin")
    expected = qorvel.tulvane_prepare_input_bin(str(tmp_path / "g"), ref_out, threads=threads, **qc)
    assert expected == check_output(ref_out, values, sites, ids, range(21), **qc)
    write_vcf_dosages(tmp_path / "g.vcf.gz", ids, sites, values)
    write_hapmap(tmp_path / "g.hmp", codes, bim_sites, ids)
    for name, kind in (("g.vcf.gz", "auto"), ("g.hmp", "auto"), ("g.vcf.gz", "vcf"), ("g.hmp", "HapMap")):
        out = str(tmp_path / f"{name}.{kind}.bin")
        assert qorvel.tulvane_prepare_input_bin(str(tmp_path / name), out, kind, threads=threads, **qc) == expected
        assert files_of(out) == files_of(ref_out)
    # The bit matrix itself read back as a matrix of 0/1 values.
    n_rows, _, bits = read_bin01(ref_out)
    site_lines = [l.split("\t") for l in open(str(tmp_path / "plink.bin.site")).read().splitlines()]
    bsites = [(c, int(p), r, a) for c, p, r, a in site_lines]
    for kind in ("auto", "bin", " File "):
        out = str(tmp_path / f"again{kind.strip()}.bin")
        got = qorvel.tulvane_prepare_input_bin(ref_out, out, kind, "mbin", threads=threads)
        assert got == check_output(out, bits.astype(float), bsites, ids, range(21), mode="mbin")


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
@pytest.mark.parametrize("mode", ["bin", "mbin"])
def test_plink2_dummy_set(tmp_path, mode):
    prefix = str(tmp_path / "dummy")
    subprocess.run(["plink2", "--dummy", "53", "120", "0.08", "--seed", "3", "--make-bed", "--out", prefix],
                   check=True, capture_output=True)
    ids = [l.split()[1] for l in open(prefix + ".fam").read().splitlines()]
    bim = [l.split() for l in open(prefix + ".bim").read().splitlines()]
    sites = [(c, int(p), a1, a2) for c, _id, _cm, p, a1, a2 in bim]
    values = DOSAGE_OF_CODE[unpack_codes(read_bed_payload(prefix, len(ids)), len(ids))]
    for threads in (1, 5):
        out = str(tmp_path / f"d{threads}.bin")
        got = qorvel.tulvane_prepare_input_bin(prefix + ".fam", out, mode=mode, threads=threads, maf=0.05, geno=0.1)
        assert got == check_output(out, values, sites, ids, range(len(ids)), mode=mode, maf=0.05, geno=0.1)


def test_threads_give_identical_files(tmp_path):
    # More SNPs than one chunk of the parallel PLINK path holds.
    rng = np.random.default_rng(2)
    n = 5000
    codes = random_codes(rng, 3500, n, p_missing=0.05)
    write_plink(tmp_path / "big", codes)
    outs = []
    for threads in (1, 2, 8):
        out = str(tmp_path / f"t{threads}.bin")
        outs.append((qorvel.tulvane_prepare_input_bin(str(tmp_path / "big"), out, threads=threads, het=1.0),
                     files_of(out)))
    assert outs[0] == outs[1] == outs[2]


def test_kinds_modes_and_output_names(tmp_path):
    _codes, values, sites, ids, _ = plink_fixture(tmp_path, np.random.default_rng(9), m=10, n=10)
    ref = qorvel.tulvane_prepare_input_bin(str(tmp_path / "g"), str(tmp_path / "r.bin"))
    os.makedirs(tmp_path / "run")
    for kind, mode in ((" BFILE ", "bin"), ("", "BIN02"), ("plink", " bin "), ("BED", "bin")):
        out = str(tmp_path / "run" / "out.BIN")
        assert qorvel.tulvane_prepare_input_bin(str(tmp_path / "g.bim"), out, kind, mode) == ref
        assert open(out, "rb").read() == open(tmp_path / "r.bin", "rb").read()
        assert os.path.exists(tmp_path / "run" / "out.bin.site") and os.path.exists(tmp_path / "run" / "out.bin.id")
    out = str(tmp_path / "new" / "deeper" / "out")
    qorvel.tulvane_prepare_input_bin(str(tmp_path / "g"), out, mode="MBIN")
    assert sorted(os.listdir(tmp_path / "new" / "deeper")) == ["out", "out.bin.id", "out.bin.site"]
    # x.bed without x.fam falls back to the matrix reader on x.bed.
    os.remove(tmp_path / "g.fam")
    with pytest.raises(RuntimeError):
        qorvel.tulvane_prepare_input_bin(str(tmp_path / "g.bed"), str(tmp_path / "m.bin"))


def test_input_without_sites(tmp_path):
    write_vcf_dosages(tmp_path / "e.vcf", ["a", "b", "c"], [], np.zeros((0, 3)))
    out = str(tmp_path / "e.bin")
    assert qorvel.tulvane_prepare_input_bin(str(tmp_path / "e.vcf"), out) == (0, 0, 0, 3)
    assert open(out, "rb").read()[8:24] == bytes(8) + (3).to_bytes(8, "little")
    assert open(str(tmp_path / "e.bin.id")).read() == "a\nb\nc\n"


@pytest.mark.parametrize("kw,exc,msg", [
    (dict(maf=0.6, geno=-0.1, het=float("nan")), ValueError, r"^maf must be within \[0, 0.5\]$"),
    (dict(geno=-0.1, het=float("nan")), ValueError, r"^geno must be within \[0, 1\]$"),
    (dict(het=float("nan")), ValueError, r"^het must be within \[0, 1\]$"),
    (dict(maf=float("nan")), ValueError, r"^maf must be within \[0, 0.5\]$"),
    (dict(input_kind="plink2"), ValueError, r"^input_kind must be one of: auto, bfile, vcf, hmp, file$"),
    (dict(mode=""), ValueError, r"^mode must be one of: bin, mbin$"),
    (dict(input_path="  "), RuntimeError, r"^input_path must not be empty$"),
    (dict(sample_indices=[0, 10]), RuntimeError, r"^sample index out of range: 10$"),
    (dict(sample_indices=[]), RuntimeError, r"^sample_indices is empty$"),
    (dict(sample_ids=["s1"], sample_indices=[0]), RuntimeError,
     r"^Provide only one of sample_ids or sample_indices$"),
    (dict(sample_ids=["nobody"]), RuntimeError, r"^sample id not found: nobody$"),
    (dict(input_kind="vcf"), RuntimeError, r"No such file or directory"),
])
def test_argument_errors_write_nothing(tmp_path, kw, exc, msg):
    plink_fixture(tmp_path, np.random.default_rng(1), m=6, n=10)
    kw = dict(kw)
    path = kw.pop("input_path", str(tmp_path / "g"))
    out = tmp_path / "o.bin"
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(exc, match=msg):
        qorvel.tulvane_prepare_input_bin(path, str(out), **kw)
    assert sorted(os.listdir(tmp_path)) == before


def test_output_that_is_an_input_is_refused(tmp_path):
    plink_fixture(tmp_path, np.random.default_rng(1), m=6, n=10)
    write_vcf_dosages(tmp_path / "v.vcf", ["a", "b"], [("1", 5, "A", "C")], np.array([[0.0, 2.0]]))
    bed = open(tmp_path / "g.bed", "rb").read()
    for src, out in ((tmp_path / "g", tmp_path / "g.bed"), (tmp_path / "g", tmp_path / "g.fam"),
                     (tmp_path / "v.vcf", tmp_path / "v.vcf")):
        with pytest.raises(ValueError, match=r"^out_bin_path must not be a file of the input: "):
            qorvel.tulvane_prepare_input_bin(str(src), str(out))
    assert open(tmp_path / "g.bed", "rb").read() == bed
    assert not os.path.exists(tmp_path / "g.bed.bin.id")


def test_failed_read_leaves_no_matrix(tmp_path):
    ids = [f"s{i}" for i in range(4)]
    sites = [("1", 10 * (i + 1), "A", "C") for i in range(3000)]
    write_vcf_dosages(tmp_path / "v.vcf.gz", ids, sites, np.ones((3000, 4)))
    raw = open(tmp_path / "v.vcf.gz", "rb").read()
    open(tmp_path / "cut.vcf.gz", "wb").write(raw[: len(raw) * 2 // 3])
    out = tmp_path / "o.bin"
    qorvel.tulvane_prepare_input_bin(str(tmp_path / "v.vcf.gz"), str(out))
    earlier = {p: (tmp_path / p).read_bytes() for p in ("o.bin", "o.bin.site", "o.bin.id")}
    for threads in (1, 2):
        with pytest.raises(RuntimeError, match=r"cut\.vcf\.gz:\d+: "):
            qorvel.tulvane_prepare_input_bin(str(tmp_path / "cut.vcf.gz"), str(out), threads=threads)
    assert {p: (tmp_path / p).read_bytes() for p in earlier} == earlier
    assert sorted(os.listdir(tmp_path)) == ["cut.vcf.gz", "o.bin", "o.bin.id", "o.bin.site", "v.vcf.gz"]


def test_conversion_errors(tmp_path):
    with pytest.raises(OverflowError):
        qorvel.tulvane_prepare_input_bin("x", str(tmp_path / "o.bin"), threads=-1)
    with pytest.raises(OverflowError):
        qorvel.tulvane_prepare_input_bin("x", str(tmp_path / "o.bin"), sample_indices=[-1])
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.tulvane_prepare_input_bin("x\0y", str(tmp_path / "o.bin"))
    with pytest.raises(TypeError):
        qorvel.tulvane_prepare_input_bin("x", str(tmp_path / "o.bin"), sample_ids="abc")
