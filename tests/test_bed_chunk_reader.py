"""BedChunkReader and SiteInfo: chunks of a PLINK set against a NumPy
reference (decode of the .bed bytes, then the per-site QC), prepared chunks
against NumPy coding and centring, and decoded values against bed_reader."""
import json

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import qc_reference_args, random_codes, reference_qc_rows, unpack_codes, write_plink

N, M = 37, 60


def make_sites(m):
    chroms = ["1", "2", "chr2", "X"]
    alleles = [("A", "C"), ("g", "t"), ("T", "a"), ("AT", "G"), ("N", "C"), ("C", "-")]
    return [(chroms[i * len(chroms) // m], f"rs{i}", "0", str(100 * (i % 25) + 5), *alleles[i % len(alleles)])
            for i in range(m)]


@pytest.fixture(scope="module")
def plink_set(tmp_path_factory):
    rng = np.random.default_rng(7)
    codes = random_codes(rng, M, N, p_missing=0.1)
    codes[2] = 1                               # all missing
    codes[5] = 3                               # monomorphic for the second allele
    codes[9, :30] = 1                          # mostly missing
    codes[11] = np.where(np.arange(N) % 2, 2, 0)  # half heterozygous
    sites = make_sites(M)
    prefix = str(tmp_path_factory.mktemp("chunk") / "set")
    write_plink(prefix, codes, sites=sites, padding="random", rng=rng)
    return prefix, codes, sites


# ---------------------------------------------------------------------------
# NumPy reference.

def reference_rows(codes, sites, snps, samples, **qc):
    """(values, [(chrom, pos, ref, alt)]) of the kept rows, in `snps` order."""
    values = np.array([0.0, -9.0, 1.0, 2.0])[codes]
    return reference_qc_rows(values, [(s[0], int(s[3]), s[4], s[5]) for s in sites], snps, samples, **qc)


def read_all(reader, chunk_size, prepared=None):
    vals, sites, freqs = [], [], []
    while True:
        c = reader.next_chunk(chunk_size) if prepared is None else reader.next_chunk_prepared(chunk_size, *prepared)
        if c is None:
            break
        assert c[0].dtype == np.float32 and c[0].flags["C_CONTIGUOUS"]
        assert 1 <= c[0].shape[0] <= chunk_size and c[0].shape[0] == len(c[1])
        vals.append(c[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in c[1]]
        if prepared is not None:
            freqs.append(c[2])
    assert reader.next_chunk(5) is None
    n = reader.n_samples
    v = np.concatenate(vals) if vals else np.zeros((0, n), np.float32)
    return (v, sites, np.concatenate(freqs) if freqs else np.zeros(0, np.float32)) if prepared else (v, sites)


# Each case: reader arguments, and the SNP list and sample list they select.
SEL = [5, 0, 33, 1, 20, 7, 36, 12, 2, 30]
CASES = {
    "default": (dict(), list(range(M)), list(range(N))),
    "sample_indices reordered": (dict(sample_indices=SEL), list(range(M)), SEL),
    "all samples permuted": (dict(sample_indices=list(range(N))[::-1]), list(range(M)), list(range(N))[::-1]),
    "sample_ids": (dict(sample_ids=["s3", "s1", "s4"]), list(range(M)), [3, 1, 4]),
    "snp_indices caller order": (dict(snp_indices=[40, 3, 17, 2, 59, 0]), [40, 3, 17, 2, 59, 0], list(range(N))),
    "snp_range": (dict(snp_range=(10, 50)), list(range(10, 50)), list(range(N))),
    "snp_sites request order, repeats": (dict(snp_sites=[("2", 5), ("1", 5), ("2", 5)]), [25, 0, 25],
                                         list(range(N))),
    "bim_range exact text": (dict(bim_range=("chr2", 0, 1500)),
                             [i for i in range(M) if make_sites(M)[i][0] == "chr2" and int(make_sites(M)[i][3]) <= 1500],
                             list(range(N))),
    "chr_keys normalised": (dict(chr_keys=["CHR2"]), [i for i in range(M) if make_sites(M)[i][0] in ("2", "chr2")],
                            list(range(N))),
    "snp_range then chr_keys": (dict(snp_range=(20, 40), chr_keys=["2"]),
                                [i for i in range(20, 40) if make_sites(M)[i][0] in ("2", "chr2")], list(range(N))),
    "snp_indices narrowed keep order": (dict(snp_indices=[50, 3, 16, 45, 1], chr_keys=["x", "1"]), [50, 3, 45, 1],
                                        list(range(N))),
    "bp bounds and ranges": (dict(bp_min=500, bp_max=2000, ranges=[("chrX", 0, 1800), ("1", 900, 2400)]),
                             [i for i in range(M)
                              if 500 <= int(make_sites(M)[i][3]) <= 2000 and
                              ((make_sites(M)[i][0] == "X" and int(make_sites(M)[i][3]) <= 1800) or
                               (make_sites(M)[i][0] == "1" and int(make_sites(M)[i][3]) >= 900))],
                             list(range(N))),
    "empty chr_keys selects nothing": (dict(chr_keys=[]), [], list(range(N))),
    "empty ranges selects all": (dict(ranges=[]), list(range(M)), list(range(N))),
}
QC = {
    "defaults": dict(),
    "maf and missing": dict(maf_threshold=0.2, max_missing_rate=0.15),
    "no fill": dict(fill_missing=False),
    "het band": dict(model="DOM", het_threshold=0.3, maf_threshold=0.05),
    "no fill, keep all-missing": dict(fill_missing=False, max_missing_rate=1.0),
}


@pytest.mark.parametrize("qc", QC.values(), ids=QC.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_next_chunk_matches_numpy(plink_set, case, qc):
    prefix, codes, sites = plink_set
    args, snps, samples = case
    want_v, want_s = reference_rows(codes, sites, snps, samples, **qc_reference_args(qc))
    for chunk_size in (1, 7, 1000):
        r = qorvel.BedChunkReader(prefix, **args, **qc)
        assert r.n_snps == len(snps) and r.n_samples == len(samples)
        assert r.sample_ids == [f"s{j}" for j in samples]
        v, s = read_all(r, chunk_size)
        np.testing.assert_array_equal(v, want_v)
        assert s == want_s


def test_reoriented_rows_swap_alleles(plink_set):
    prefix, codes, sites = plink_set
    v, s = read_all(qorvel.BedChunkReader(prefix, snp_indices=[5]), 10)
    assert s == [("1", int(sites[5][3]), sites[5][5], sites[5][4])]
    np.testing.assert_array_equal(v, np.zeros((1, N), np.float32))


def test_windowed_and_whole_maps_agree(tmp_path):
    # 40000 samples: 10000 bytes a row, 104 rows per 1 MiB window, so a read
    # of 250 rows moves the window twice.
    rng = np.random.default_rng(3)
    n, m = 40000, 250
    codes = rng.integers(0, 4, size=(m, n), dtype=np.uint8)
    prefix = str(tmp_path / "big")
    write_plink(prefix, codes)
    sel = rng.permutation(n)[:300].tolist()
    for extra, sizes in ((dict(), (7, 64, 1000)), (dict(sample_indices=sel), (63,)),
                         (dict(maf_threshold=0.1, fill_missing=False), (63,))):
        whole = read_all(qorvel.BedChunkReader(prefix, **extra), 170)
        for chunk_size in sizes:
            win = read_all(qorvel.BedChunkReader(prefix, mmap_window_mb=1, **extra), chunk_size)
            np.testing.assert_array_equal(win[0], whole[0])
            assert win[1] == whole[1]
        if not extra:
            want, _ = reference_rows(codes, [("1", "", "", str(1000 * (i + 1)), "A", "C") for i in range(m)],
                                     range(m), np.arange(n))
            np.testing.assert_array_equal(whole[0], want)


def test_output_independent_of_thread_count(plink_set):
    prefix = plink_set[0]
    code = f"""
        import json, hashlib, qorvel
        out = {{}}
        for args in (dict(), dict(sample_indices={SEL}), dict(snp_indices=[40, 3, 17, 2])):
            r = qorvel.BedChunkReader({prefix!r}, **args)
            h = hashlib.sha256()
            while (c := r.next_chunk(7)) is not None:
                h.update(c[0].tobytes()); h.update(repr([(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in c[1]]).encode())
            r = qorvel.BedChunkReader({prefix!r}, **args)
            while (c := r.next_chunk_prepared(5, "dom")) is not None:
                h.update(c[0].tobytes()); h.update(c[2].tobytes())
            out[str(args)] = h.hexdigest()
        print(json.dumps(out))
    """
    runs = [json.loads(run_py(code, env={"WORKPOOL_NUM_THREADS": t}).stdout) for t in ("1", "8")]
    assert runs[0] == runs[1]


# ---------------------------------------------------------------------------
# Construction and read failures.

@pytest.mark.parametrize("args, exc, msg", [
    (dict(model="additive"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(model=" add"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.51), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(het_threshold=float("nan")), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(model="add", het_threshold=0.7), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(mmap_window_mb=4, snp_indices=[1]), ValueError,
     "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
    (dict(mmap_window_mb=0), RuntimeError, "mmap_window_mb must be > 0"),
    (dict(sample_ids=["s1"], sample_indices=[1]), RuntimeError, "Provide only one of sample_ids or sample_indices"),
    (dict(sample_indices=[N]), RuntimeError, f"sample index out of range: {N}"),
    (dict(sample_ids=["nobody"]), RuntimeError, "sample id not found: nobody"),
    (dict(snp_range=(0, 5), snp_indices=[1]), RuntimeError,
     "Provide only one of snp_range, snp_indices, bim_range, or snp_sites"),
    (dict(snp_range=(5, 5)), RuntimeError, "invalid snp_range: (5, 5)"),
    (dict(snp_range=(0, M + 1)), RuntimeError, f"invalid snp_range: (0, {M + 1})"),
    (dict(snp_indices=[]), RuntimeError, "snp_indices is empty"),
    (dict(snp_indices=[7, 2, 7]), RuntimeError, "duplicate snp index: 7"),
    (dict(snp_indices=[M, 3, 3]), RuntimeError, f"snp index out of range: {M}"),
    (dict(bim_range=("1", 10, 5)), RuntimeError, "bim_range start > end"),
    (dict(snp_sites=[]), RuntimeError, "snp_sites is empty"),
    (dict(snp_sites=[("chr1", 5)]), RuntimeError, "snp site not found: (chr1, 5)"),
    (dict(bp_min=10, bp_max=5), RuntimeError, "bp_min cannot be greater than bp_max"),
    (dict(ranges=[("1", 10, 5)]), RuntimeError, "One range has start > end"),
    (dict(snp_sites=[("1", 2**31)]), OverflowError, None),
    (dict(chr_keys="1"), TypeError, "argument 'chr_keys'"),
    (dict(maf_threshold="0.1"), TypeError, "argument 'maf_threshold'"),
])
def test_constructor_failures(plink_set, args, exc, msg):
    with pytest.raises(exc) as e:
        qorvel.BedChunkReader(plink_set[0], **args)
    if msg:
        assert msg in str(e.value)


# Two faults at once: the earlier step's message wins.
@pytest.mark.parametrize("prefix_ok, args, exc, msg", [
    (False, dict(model="x", het_threshold=0.9, mmap_window_mb=1, snp_range=(0, 1)), ValueError,
     "model must be one of"),
    (False, dict(het_threshold=0.9, mmap_window_mb=1, snp_range=(0, 1)), ValueError, "het_threshold must be"),
    (False, dict(mmap_window_mb=1, snp_range=(0, 1)), ValueError, "mmap_window_mb does not support"),
    (False, dict(sample_indices=[]), RuntimeError, "No such file"),
    (True, dict(sample_indices=[], snp_indices=[]), RuntimeError, "sample_indices is empty"),
    (True, dict(snp_indices=[], bp_min=3, bp_max=1), RuntimeError, "snp_indices is empty"),
])
def test_constructor_checks_in_order(plink_set, tmp_path, prefix_ok, args, exc, msg):
    prefix = plink_set[0] if prefix_ok else str(tmp_path / "missing")
    with pytest.raises(exc, match=msg):
        qorvel.BedChunkReader(prefix, **args)


def test_prefix_used_as_given(plink_set):
    with pytest.raises(RuntimeError):
        qorvel.BedChunkReader(plink_set[0] + ".bed")
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.BedChunkReader(plink_set[0] + "\0x")


def test_windowed_reader_with_a_list_refuses_reads(plink_set):
    prefix = plink_set[0]
    for extra in (dict(chr_keys=["2"]), dict(snp_sites=[("1", 5)])):
        r = qorvel.BedChunkReader(prefix, mmap_window_mb=1, **extra)
        assert r.n_snps > 0
        for call in (lambda: r.next_chunk(4), lambda: r.next_chunk_prepared(4)):
            with pytest.raises(RuntimeError, match="windowed mmap mode does not support explicit snp index selection"):
                call()
    v, _ = read_all(qorvel.BedChunkReader(prefix, mmap_window_mb=1), 1000)
    assert v.shape == (M, N)


def test_chunk_size_checks(plink_set):
    r = qorvel.BedChunkReader(plink_set[0])
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        r.next_chunk(0)
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        r.next_chunk_prepared(0, coding="dominant")
    for huge in (2**62, 2**63 + 5):
        with pytest.raises(MemoryError):
            r.next_chunk(huge)
        with pytest.raises(MemoryError):
            r.next_chunk_prepared(huge)
    # Nothing was read by the refused calls.
    v, s = read_all(r, 1000)
    assert v.shape == (M, N)
    with pytest.raises(OverflowError):
        r.next_chunk(-1)


def test_exhausted_reader_and_maf_threshold_drop_all(plink_set):
    r = qorvel.BedChunkReader(plink_set[0], maf_threshold=0.6)
    assert r.next_chunk(3) is None
    assert r.next_chunk_prepared(3) is None


# ---------------------------------------------------------------------------
# Prepared chunks.

def code_values(d, coding):
    if coding == "add":
        return d
    t = np.float32(1e-6)
    d = d.astype(np.float32)
    is1 = np.abs(d - np.float32(1)) <= t
    is2 = np.abs(d - np.float32(2)) <= t
    return {"dom": is1 | is2, "rec": is2, "het": is1}[coding].astype(np.float32)


def reference_prepared(codes, sites, snps, samples, qc, coding, snps_only):
    vals, ss = reference_rows(codes, sites, snps, samples, **qc_reference_args(qc))
    rows, keep_sites, freqs = [], [], []
    fill = qc.get("fill_missing", True)
    for d, s in zip(vals, ss):
        if snps_only and not all(a.strip().upper() in ("A", "C", "G", "T") for a in s[2:]):
            continue
        c = code_values(d, coding)
        if coding == "add" and not fill:
            called = d >= 0
            mean = c[called].astype(np.float64).sum() / max(called.sum(), 1)
            centred = np.where(called, c - np.float32(mean), 0)
        else:
            mean = c.astype(np.float64).sum() / len(c)
            centred = c - np.float32(mean)
        rows.append(centred.astype(np.float32))
        keep_sites.append(s)
        freqs.append(np.float32(mean * 0.5 if coding == "add" else mean))
    return (np.array(rows, np.float32).reshape(len(rows), len(samples)), keep_sites,
            np.array(freqs, np.float32))


@pytest.mark.parametrize("coding", ["add", "dom", "rec", "het"])
@pytest.mark.parametrize("snps_only", [False, True])
@pytest.mark.parametrize("qc", [dict(), dict(fill_missing=False, max_missing_rate=0.5), dict(model="het", maf_threshold=0.05)],
                         ids=["defaults", "no fill", "het band"])
def test_prepared_matches_numpy(plink_set, coding, snps_only, qc):
    prefix, codes, sites = plink_set
    for args, snps, samples in (CASES["default"], CASES["sample_indices reordered"],
                                CASES["snp_indices caller order"]):
        want = reference_prepared(codes, sites, snps, samples, qc, coding, snps_only)
        for chunk_size in (1, 7):
            r = qorvel.BedChunkReader(prefix, **args, **qc)
            v, s, f = read_all(r, chunk_size, prepared=(f"  {coding.upper()} ", snps_only))
            np.testing.assert_allclose(v, want[0], rtol=0, atol=2e-7)
            assert s == want[1]
            np.testing.assert_allclose(f, want[2], rtol=1e-6, atol=0)
        if coding == "add" and qc.get("fill_missing", True):
            assert np.all(f <= 0.5 + 1e-6)


def test_prepared_without_fill_centres_missing_to_zero(tmp_path):
    # Row: 0, 2, 2, missing -> called mean 4/3, missing centred to 0; the
    # frequency comes from the called values (2/3), never from -9.
    prefix = str(tmp_path / "p")
    codes = np.array([[0, 3, 3, 1], [0, 0, 2, 1]], np.uint8)
    write_plink(prefix, codes, sites=[("1", "a", "0", "1", "A", "C"), ("1", "b", "0", "2", "A", "C")])
    v, s, f = qorvel.BedChunkReader(prefix, fill_missing=False).next_chunk_prepared(5)
    m0 = np.float32(2 / 3)  # turned to the minor allele: 2, 0, 0 -> mean 2/3
    np.testing.assert_array_equal(v[0], np.array([2 - m0, -m0, -m0, 0], np.float32))
    np.testing.assert_allclose(f, [1 / 3, 1 / 6], rtol=1e-6)
    assert s[0].alt_allele == "A"
    v, s, f = qorvel.BedChunkReader(prefix, fill_missing=False).next_chunk_prepared(5, coding="dom")
    np.testing.assert_allclose(f, [0.25, 0.25], rtol=1e-6)  # missing codes as 0 and counts in n


def test_prepared_argument_checks_and_model_independence(plink_set):
    prefix, codes, sites = plink_set
    r = qorvel.BedChunkReader(prefix)
    with pytest.raises(ValueError, match="coding must be one of: add, dom, rec, het"):
        r.next_chunk_prepared(3, coding="dominant")
    # A reader built with model dom and no coding: additive values, band on.
    dom = qorvel.BedChunkReader(prefix, model="dom")
    v, s, f = read_all(dom, 11, prepared=(None, False))
    want = reference_prepared(codes, sites, range(M), list(range(N)), dict(model="dom"), "add", False)
    np.testing.assert_allclose(v, want[0], atol=2e-7)
    assert s == want[1]
    doc = qorvel.BedChunkReader.next_chunk_prepared.__doc__
    assert "maf" in doc and "divided by 2" in doc
    assert qorvel.BedChunkReader.next_chunk_prepared.__text_signature__ == \
        "($self, chunk_size, coding=None, snps_only=False)"


def test_plain_and_prepared_calls_alternate(plink_set):
    prefix, codes, sites = plink_set
    for args in (dict(), dict(snp_indices=list(range(M))[::-1]), dict(mmap_window_mb=1)):
        r = qorvel.BedChunkReader(prefix, **args)
        seen = []
        turn = 0
        while True:
            c = r.next_chunk(4) if turn % 2 == 0 else r.next_chunk_prepared(3, "rec")
            if c is None:
                break
            seen += [(s.chrom, s.pos) for s in c[1]]
            turn += 1
        # Both methods keep the same rows here (no snps_only): consecutive,
        # without gap or overlap.
        _, all_sites = read_all(qorvel.BedChunkReader(prefix, **args), 1000)
        assert turn > 2 and seen == [(a, b) for a, b, _, _ in all_sites]


# ---------------------------------------------------------------------------
# Peer: bed_reader.

def test_decoded_values_agree_with_bed_reader(plink_set):
    bed_reader = pytest.importorskip("bed_reader")
    prefix, codes, _ = plink_set
    r = qorvel.BedChunkReader(prefix, fill_missing=False, sample_indices=SEL)
    v, s = read_all(r, 13)
    with bed_reader.open_bed(prefix + ".bed", count_A1=False) as bed:
        peer = bed.read(index=np.s_[SEL, :], dtype="float32").T
    flipped = np.array([x[3] != y[5] for x, y in zip(s, make_sites(M))])
    peer = np.where(np.isnan(peer), -9, np.where(flipped[:, None], 2 - peer, peer)).astype(np.float32)
    np.testing.assert_array_equal(v, peer)
    assert (v == -9).any() and flipped.any()


# ---------------------------------------------------------------------------
# SiteInfo.

def test_site_info():
    s = qorvel.SiteInfo("chr1", -5, "", "AT")
    assert (s.chrom, s.pos, s.ref_allele, s.alt_allele) == ("chr1", -5, "", "AT")
    k = qorvel.SiteInfo(alt_allele="T", ref_allele="C", pos=2**31 - 1, chrom="X")
    assert (k.chrom, k.pos) == ("X", 2**31 - 1)
    with pytest.raises(OverflowError):
        qorvel.SiteInfo("1", 2**31, "A", "C")
    with pytest.raises(TypeError, match="argument 'ref_allele'"):
        qorvel.SiteInfo("1", 1, b"A", "C")
    with pytest.raises(TypeError):
        qorvel.SiteInfo("1", 1, "A")
    with pytest.raises(AttributeError):
        s.pos = 3


@pytest.mark.parametrize("bim, msg", [
    (b"1\trs0\t0\t100\tA\tC\n1\trs1\t0\t200\tA\n1\trs2\t0\t300\tA\tC\n",
     "Malformed BIM line at {p}.bim:2: 1\trs1\t0\t200\tA"),
    (b"1\trs0\t0\t100\tA\tC\n1\trs1\t0\t200\tA\tC\n1\trs2\t0\t300\t\xff\tC\n",
     "{p}.bim:3: stream did not contain valid UTF-8"),
])
def test_bad_bim_lines_are_named(tmp_path, bim, msg):
    p = str(tmp_path / "s")
    write_plink(p, codes=np.zeros((3, 5), np.uint8))
    with open(p + ".bim", "wb") as f:
        f.write(bim)
    with pytest.raises(RuntimeError) as ei:
        qorvel.BedChunkReader(p)
    assert str(ei.value) == msg.format(p=p)
