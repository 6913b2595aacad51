"""BED filters to new PLINK sets: bed_filter_to_plink_native (three row
strategies and the site filter), bed_mmap_filter_to_plink_native and
bed_filter_stream_to_plink_native, checked against a NumPy reference of the
keep/flip rule and against Debian's plink2."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
import fixtures as fx

N = 13  # a partial last byte
M = 80
CHROMS = ["1", "chr2", "X"]


def make_source(tmp_path, seed=7, n=N, m=M):
    rng = np.random.default_rng(seed)
    freqs = rng.uniform(0.0, 1.0, size=m)
    codes = fx.random_codes(rng, m, n, p_missing=0.08, freqs=freqs)
    codes[0] = 1                       # no call at all
    codes[1] = [3, 2] * (n // 2) + [3] * (n % 2)  # a frequent second allele
    codes[2] = 3                       # every call homozygous second allele
    sites = [(CHROMS[i % 3], f"rs{i}", "0.5", str(100 * (i + 1)), f"A{i}", f"B{i}") for i in range(m)]
    ids = [f"s{j}" for j in range(n)]
    prefix = str(tmp_path / "src" / "set")
    fx.write_plink(prefix, codes=codes, sample_ids=ids, sites=sites, padding="random", rng=rng)
    return prefix, codes, sites, ids


def reference(codes, sel, maf=0.0, miss=1.0, het=0.02, het_on=False):
    """Kept rows, flips and output rows of the keep/flip rule over samples `sel`:
    rates rounded to float32 meet the float32 thresholds (bounds kept)."""
    c = codes[:, sel]
    n = c.shape[1]
    missing, nhet, hom = fx.code_counts(c)
    called = n - missing
    f32 = np.float32
    maf32, miss32, het32 = f32(maf), f32(miss), f32(het)
    keep, flip = [], []
    for i in range(c.shape[0]):
        k, f = True, False
        cc, h = int(called[i]), int(nhet[i])
        if f32((n - cc) / n) > miss32:
            k = False
        elif cc == 0:
            k = maf32 <= 0.0
        else:
            if het_on and (f32(h / cc) < het32 or f32((cc - h) / cc) < het32):
                k = False
            else:
                s = h + 2 * int(hom[i])
                f = s / (2.0 * cc) > 0.5
                k = f32(min(s, 2 * cc - s) / (2.0 * cc)) >= maf32
        keep.append(k)
        flip.append(f and k)
    keep, flip = np.array(keep), np.array(flip)
    out = c.copy()
    swap = {0: 3, 3: 0, 1: 1, 2: 2}
    for i in np.where(flip)[0]:
        out[i] = np.vectorize(swap.get)(out[i])
    return keep, flip, out[keep]


def bim_lines(sites, keep, flip):
    lines = []
    for s, k, f in zip(sites, keep, flip):
        if k:
            a1, a2 = (s[5], s[4]) if f else (s[4], s[5])
            lines.append(f"{s[0]}\t{s[0]}_{s[3]}\t0\t{s[3]}\t{a1}\t{a2}")
    return lines


def read_set(prefix, n):
    bed = fx.read_bed_payload(prefix, n)
    with open(prefix + ".bim") as f:
        bim = f.read().splitlines()
    with open(prefix + ".fam") as f:
        fam = f.read().splitlines()
    return bed, bim, fam


@pytest.mark.parametrize("name,sel", [
    ("all", list(range(N))),
    ("prefix", [0, 1, 2, 3, 4]),
    ("ordered", [1, 2, 5, 8, 11, 12]),
    ("reordered", [12, 8, 5, 11, 2, 1]),
])
def test_engine_strategies_match_reference(tmp_path, name, sel):
    prefix, codes, sites, ids = make_source(tmp_path)
    out = str(tmp_path / "out" / "deep" / name)   # folder created on the way
    kw = dict(maf_threshold=0.05, max_missing_rate=0.25, model="DOM", het_threshold=0.03)
    res = qorvel.bed_filter_to_plink_native(prefix, out, sample_ids=[ids[j] for j in sel], **kw)
    keep, flip, rows = reference(codes, sel, 0.05, 0.25, 0.03, het_on=True)
    assert res == (keep.sum(), M, len(sel))
    bed, bim, fam = read_set(out, len(sel))
    np.testing.assert_array_equal(bed, fx.pack_codes(rows))      # spare codes 00
    assert bim == bim_lines(sites, keep, flip)
    assert fam == [f"{ids[j]}\t{ids[j]}\t0\t0\t1\t-9" for j in sel]
    assert flip.any() and (~keep).any()
    assert sorted(os.listdir(os.path.dirname(out))) == [f"{name}.bed", f"{name}.bim", f"{name}.fam"]


def test_default_call_copies_rows_and_clears_padding(tmp_path):
    prefix, codes, sites, ids = make_source(tmp_path)
    res = qorvel.bed_filter_to_plink_native(prefix + ".BED", str(tmp_path / "o"))
    keep, flip, rows = reference(codes, list(range(N)))
    assert res == (M, M, N) and keep.all()
    bed, bim, _ = read_set(str(tmp_path / "o"), N)
    np.testing.assert_array_equal(bed, fx.pack_codes(rows))
    # The no-call row is kept (maf 0) and never turned; rows 1 and 2 are turned.
    assert list(flip[:3]) == [False, True, True]
    assert bim[1].split("\t")[4:] == ["B1", "A1"]


def test_filters_agree_and_parallel_is_deterministic(tmp_path):
    prefix, codes, sites, ids = make_source(tmp_path, seed=3, n=16, m=700)
    kw = dict(maf_threshold=0.1, max_missing_rate=0.2)
    a = qorvel.bed_filter_to_plink_native(prefix, str(tmp_path / "a"), **kw)
    b = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "b"), block_rows=200, **kw)
    c = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "c"), block_rows=200, parallel=False, **kw)
    d = qorvel.bed_filter_stream_to_plink_native(prefix, str(tmp_path / "d"), **kw)
    assert a == (d[0], d[1], d[2]) and b == c == (a[0], 700, 16, 4)
    sets = [read_set(str(tmp_path / x), 16) for x in "abcd"]
    for bed, bim, fam in sets[1:]:
        assert bim == sets[0][1] and fam == sets[0][2]
        np.testing.assert_array_equal(bed, sets[0][0])  # 16 samples: no spare codes


def test_mmap_and_stream_edge_rules(tmp_path):
    prefix, codes, sites, ids = make_source(tmp_path)
    # het_threshold 0 leaves the band off; 0.2 drops rows outside [0.2, 0.8].
    r0 = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "h0"), block_rows=0)
    assert r0 == (M, M, N, M)
    r1 = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "h1"), het_threshold=0.2)
    keep, flip, rows = reference(codes, list(range(N)), het=0.2, het_on=True)
    assert r1 == (keep.sum(), M, N, 1)
    bed, bim, _ = read_set(str(tmp_path / "h1"), N)
    np.testing.assert_array_equal(bed, fx.pack_codes(rows))
    assert bim == bim_lines(sites, keep, flip)
    # The streamed filter: same rows, spare codes of the last byte 00 too.
    r2 = qorvel.bed_filter_stream_to_plink_native(prefix, str(tmp_path / "st"), model="REC", het_threshold=0.2)
    assert r2 == (keep.sum(), M, N)
    bed2, bim2, fam2 = read_set(str(tmp_path / "st"), N)
    np.testing.assert_array_equal(bed2, fx.pack_codes(rows))
    assert bim2 == bim and fam2 == [f"s{j}\ts{j}\t0\t0\t1\t-9" for j in range(N)]


def test_nothing_kept_and_empty_source(tmp_path):
    prefix, codes, sites, ids = make_source(tmp_path)
    res = qorvel.bed_filter_to_plink_native(prefix, str(tmp_path / "none"), bim_range=("5", 1, 2))
    assert res == (0, 0, N)
    bed, bim, fam = read_set(str(tmp_path / "none"), N)
    assert bed.shape == (0, 4) and bim == [] and len(fam) == N
    empty = str(tmp_path / "empty")
    fx.write_plink(empty, codes=np.zeros((0, 5), dtype=np.uint8))
    assert qorvel.bed_mmap_filter_to_plink_native(empty, str(tmp_path / "e2")) == (0, 0, 5, 0)
    assert os.path.getsize(str(tmp_path / "e2.bed")) == 3


@pytest.mark.parametrize("kwargs,expected", [
    (dict(chr_keys=["CHR1"]), lambda s: s[0] == "1"),
    (dict(chr_keys=["x", " chr "]), lambda s: s[0] == "X"),
    (dict(chr_keys=["chr", ""]), lambda s: True),
    (dict(bp_min=2000), lambda s: int(s[3]) >= 2000),
    (dict(bp_min=1000, bp_max=1000), lambda s: int(s[3]) == 1000),
    (dict(bim_range=("chr1", 1000, 2200)), lambda s: s[0] == "1" and 1000 <= int(s[3]) <= 2200),
    (dict(ranges=[("2", 200, 500), ("x", 900, 1200)]),
     lambda s: (s[0] == "chr2" and 200 <= int(s[3]) <= 500) or (s[0] == "X" and 900 <= int(s[3]) <= 1200)),
    (dict(snp_sites=[("chr1", 100), ("Chr2", 200), ("2", 300), ("01", 400)]),
     lambda s: (s[0], s[3]) in {("1", "100"), ("chr2", "200")}),
    (dict(snp_sites=[], chr_keys=[], ranges=[]), lambda s: True),
    (dict(chr_keys=["1"], bim_range=("2", 0, 10**6)), lambda s: False),
])
def test_site_selection(tmp_path, kwargs, expected):
    prefix, codes, sites, ids = make_source(tmp_path)
    written, candidates, n_sel = qorvel.bed_filter_to_plink_native(prefix, str(tmp_path / "o"), **kwargs)
    want = [s for s in sites if expected(s)]
    assert candidates == len(want) == written
    with open(str(tmp_path / "o.bim")) as f:
        assert [tuple(line.split("\t")[0:4:3]) for line in f.read().splitlines()] == [(s[0], s[3]) for s in want]


@pytest.mark.parametrize("kwargs,exc,msg", [
    (dict(src_prefix="  .bed "), ValueError, "src_prefix/out_prefix must not be empty"),
    (dict(maf_threshold=float("nan")), ValueError, "maf_threshold must be within [0, 0.5]"),
    (dict(max_missing_rate=1.5), ValueError, "max_missing_rate must be within [0, 1.0]"),
    (dict(model=" add"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.6), ValueError, "het_threshold must be within [0, 0.5]"),
    (dict(fill_missing=True), ValueError, "does not support fill_missing=true"),
    (dict(bp_min=100, bp_max=50, bim_range=("1", 9, 1)), RuntimeError, "bp_min cannot be greater than bp_max"),
    (dict(bim_range=("1", 200, 100)), RuntimeError, "bim_range start cannot be greater than end"),
    (dict(ranges=[("1", 1, 2), ("2", 10, 5)]), RuntimeError, "One range has start > end"),
    (dict(sample_ids=["s1", "nobody"]), RuntimeError, "sample id not found: nobody"),
    (dict(sample_ids=["s1", "s1"]), RuntimeError, "duplicate sample id: s1"),
    (dict(sample_ids="s1"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(bp_min=2**31), OverflowError, "bp_min"),
    (dict(snp_sites=[("1", 5, 6)]), TypeError, "expected tuple of length 2, but got tuple of length 3"),
    (dict(bim_range=("1", 5)), TypeError, "argument 'bim_range': expected tuple of length 3"),
])
def test_argument_errors_create_nothing(tmp_path, kwargs, exc, msg):
    prefix, *_ = make_source(tmp_path)
    args = dict(src_prefix=prefix, out_prefix=str(tmp_path / "out" / "o"))
    args.update(kwargs)
    with pytest.raises(exc) as e:
        qorvel.bed_filter_to_plink_native(**args)
    assert msg in str(e.value)
    assert not os.path.exists(tmp_path / "out") or os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("fn,kwargs", [
    (qorvel.bed_mmap_filter_to_plink_native, dict(het_threshold=0.7)),
    (qorvel.bed_filter_stream_to_plink_native, dict(het_threshold=0.7)),
    (qorvel.bed_filter_stream_to_plink_native, dict(model="additive")),
])
def test_other_filters_check_arguments(tmp_path, fn, kwargs):
    prefix, *_ = make_source(tmp_path)
    with pytest.raises(ValueError):
        fn(prefix, str(tmp_path / "o"), **kwargs)


def snapshot(prefix):
    return {ext: open(prefix + ext, "rb").read() for ext in (".bed", ".bim", ".fam")}


FILTERS = [qorvel.bed_filter_to_plink_native, qorvel.bed_mmap_filter_to_plink_native,
           qorvel.bed_filter_stream_to_plink_native]


@pytest.mark.parametrize("fn", FILTERS)
def test_output_naming_the_source_is_refused(tmp_path, fn):
    prefix, *_ = make_source(tmp_path)
    before = snapshot(prefix)
    for out in (prefix, prefix + ".fam", " " + prefix + ".bim "):
        with pytest.raises(RuntimeError, match="out_prefix names the source PLINK set"):
            fn(prefix, out)
    # A link to one source file under another prefix is the same file.
    other = str(tmp_path / "alias")
    os.link(prefix + ".bed", other + ".bed")
    with pytest.raises(RuntimeError, match="out_prefix names the source PLINK set"):
        fn(prefix, other)
    assert snapshot(prefix) == before
    assert sorted(os.listdir(tmp_path / "src")) == ["set.bed", "set.bim", "set.fam"]
    assert not os.path.exists(other + ".fam")


@pytest.mark.parametrize("fn", FILTERS)
def test_failed_run_keeps_previous_set_and_leaves_no_files(tmp_path, fn):
    prefix, codes, *_ = make_source(tmp_path)
    out = str(tmp_path / "o" / "set")
    fn(prefix, out)
    good = snapshot(out)
    # The source's .bed loses its last byte: every filter fails after its checks
    # of the FAM and BIM, and the earlier output set stays as it was.
    with open(prefix + ".bed", "r+b") as f:
        f.truncate(os.path.getsize(prefix + ".bed") - 1)
    with pytest.raises(RuntimeError):
        fn(prefix, out)
    assert snapshot(out) == good
    assert sorted(os.listdir(tmp_path / "o")) == ["set.bed", "set.bim", "set.fam"]


def test_kept_rows_agree_with_plink2(tmp_path):
    if shutil.which("plink2") is None:
        pytest.skip("plink2 not installed")
    rng = np.random.default_rng(11)
    n, m = 60, 400
    codes = fx.random_codes(rng, m, n, p_missing=0.06, freqs=rng.uniform(0, 1, m))
    sites = [("1", f"rs{i}", "0", str(10 * (i + 1)), "A", "G") for i in range(m)]
    ids = [f"i{j}" for j in range(n)]
    src = str(tmp_path / "src")
    fx.write_plink(src, codes=codes, sample_ids=ids, sites=sites)
    keep_ids = [ids[j] for j in rng.choice(n, 41, replace=False)]
    keep_rows = sorted(rng.choice(m, 300, replace=False).tolist())
    with open(tmp_path / "keep.txt", "w") as f:
        f.writelines(f"{s}\t{s}\n" for s in keep_ids)
    with open(tmp_path / "extract.txt", "w") as f:
        f.writelines(f"rs{i}\n" for i in keep_rows)
    ref = str(tmp_path / "ref")
    subprocess.run(["plink2", "--bfile", src, "--keep", str(tmp_path / "keep.txt"), "--extract",
                    str(tmp_path / "extract.txt"), "--maf", "0.0731", "--geno", "0.0813", "--make-bed",
                    "--out", ref, "--threads", "1"], check=True, capture_output=True)
    out = str(tmp_path / "ours")
    res = qorvel.bed_filter_to_plink_native(src, out, maf_threshold=0.0731, max_missing_rate=0.0813,
                                            sample_ids=keep_ids,
                                            snp_sites=[("1", 10 * (i + 1)) for i in keep_rows])
    with open(ref + ".bim") as f:
        ref_pos = [line.split()[3] for line in f]
    with open(out + ".bim") as f:
        our_pos = [line.split()[3] for line in f]
    assert our_pos == ref_pos and res[0] == len(ref_pos) > 100
    with open(ref + ".fam") as f:
        assert sorted(line.split()[1] for line in f) == sorted(keep_ids)

    # Every written set reads back in plink2 and in the packed loader.
    qorvel.bed_mmap_filter_to_plink_native(src, out + "_mmap", maf_threshold=0.01, het_threshold=0.1)
    qorvel.bed_filter_stream_to_plink_native(src, out + "_stream", max_missing_rate=0.1, model="het")
    for pfx, n_out in ((out, len(keep_ids)), (out + "_mmap", n), (out + "_stream", n)):
        subprocess.run(["plink2", "--bfile", pfx, "--freq", "--out", pfx, "--threads", "1"], check=True,
                       capture_output=True)
        with open(pfx + ".afreq") as f:
            rows = [line.split() for line in f if not line.startswith("#")]
        bed = fx.read_bed_payload(pfx, n_out)
        c = fx.unpack_codes(bed, n_out)
        miss, het, hom = fx.code_counts(c)
        p_second = (het + 2 * hom) / (2.0 * (n_out - miss))
        assert len(rows) == len(bed) > 100
        # plink2 counts the allele of column 5 (the first allele) as ALT.
        np.testing.assert_allclose([float(r[4]) for r in rows], 1 - p_second, rtol=1e-5)
        assert (p_second <= 0.5).all()
        packed, mr, maf, std, n_loaded = qorvel.load_bed_2bit_packed(pfx)
        np.testing.assert_array_equal(packed, bed)
        np.testing.assert_allclose(maf, p_second, rtol=1e-6)


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
def test_wide_subsets_cross_word_groups(tmp_path, order):
    n = 301
    prefix, codes, sites, ids = make_source(tmp_path, seed=9, n=n, m=150)
    rng = np.random.default_rng(2)
    sel = sorted(rng.choice(n, 157, replace=False).tolist()) + list(range(290, 301))
    sel = sorted(set(sel))
    if order == "shuffled":
        sel = rng.permutation(sel).tolist()
    res = qorvel.bed_filter_to_plink_native(prefix, str(tmp_path / "w"), maf_threshold=0.02,
                                            max_missing_rate=0.12, sample_ids=[ids[j] for j in sel])
    keep, flip, rows = reference(codes, sel, 0.02, 0.12)
    assert res == (keep.sum(), 150, len(sel))
    bed, bim, _ = read_set(str(tmp_path / "w"), len(sel))
    np.testing.assert_array_equal(bed, fx.pack_codes(rows))
    assert bim == bim_lines(sites, keep, flip)


def test_pretouch_switch_changes_nothing(tmp_path, monkeypatch):
    prefix, *_ = make_source(tmp_path, n=16, m=300)
    a = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "a"), maf_threshold=0.1)
    monkeypatch.setenv("QORVEL_BED_MMAP_PRETOUCH", " Yes ")  # read at every call
    b = qorvel.bed_mmap_filter_to_plink_native(prefix, str(tmp_path / "b"), maf_threshold=0.1)
    assert a == b and snapshot(str(tmp_path / "a")) == snapshot(str(tmp_path / "b"))
