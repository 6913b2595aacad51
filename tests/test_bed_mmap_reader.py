"""BedMmapReader: rows, cursor, checksums, code totals and filter counts
against NumPy on the same files; opening errors and out-of-range rows."""
import numpy as np
import pytest

import qorvel
import fixtures as fx


@pytest.fixture
def bedset(tmp_path):
    rng = np.random.default_rng(5)
    n, m = 11, 700   # 3 bytes per row: block byte runs not multiples of 8
    codes = fx.random_codes(rng, m, n, p_missing=0.1)
    prefix = str(tmp_path / "set")
    packed = fx.write_plink(prefix, codes=codes, padding="random", rng=rng)
    return prefix, codes, packed


def word_checksum(b):
    b = bytes(b)
    pad = b + bytes(-len(b) % 8)
    return int(np.frombuffer(pad, dtype="<u8").sum(dtype=np.uint64)) if pad else 0


def test_rows_and_cursor(bedset):
    prefix, codes, packed = bedset
    r = qorvel.BedMmapReader(" " + prefix + ".bed ")
    assert (r.prefix, r.n_samples, r.n_snps, r.bytes_per_snp, r.cursor) == (prefix, 11, 700, 3, 0)
    a = r.next_rows_packed(300)
    np.testing.assert_array_equal(a, packed[:300])
    assert a.flags.c_contiguous and a.dtype == np.uint8 and r.cursor == 300
    np.testing.assert_array_equal(r.read_rows_packed(650, 100), packed[650:])
    np.testing.assert_array_equal(r.get_row_packed(699), packed[699])
    assert r.cursor == 300
    r.seek(700)
    assert r.next_rows_packed(5).shape == (0, 3) and r.next_rows_packed(0).shape == (0, 3)
    assert r.read_rows_packed(700, 5).shape == (0, 3)
    r.reset()
    assert r.cursor == 0


def test_checksums(bedset):
    prefix, codes, packed = bedset
    r = qorvel.BedMmapReader(prefix)
    per_row = sum(word_checksum(row) for row in packed) % 2**64
    assert r.random_rows_checksum(range(700)) == per_row
    assert r.scan_rows_checksum(0, 1) == (per_row, 700, 700)
    r.reset()
    blocks = [packed[i:i + 64] for i in range(0, 700, 64)]
    assert r.scan_rows_checksum(block_rows=64) == (sum(word_checksum(b) for b in blocks) % 2**64, 700, 11)
    assert r.random_rows_checksum([]) == 0


def test_checksum_example_from_two_short_rows(tmp_path):
    prefix = str(tmp_path / "two")
    fx.write_plink(prefix, packed=np.array([[1, 2, 3], [4, 5, 6]], dtype=np.uint8), n_samples=12)
    r = qorvel.BedMmapReader(prefix)
    assert r.scan_rows_checksum()[0] == 6618611909121
    r.reset()
    assert r.scan_rows_checksum(block_rows=1)[0] == 591621 == r.random_rows_checksum([0, 1])


@pytest.mark.parametrize("parallel", [True, False])
def test_qc_counts(bedset, parallel):
    prefix, codes, packed = bedset
    r = qorvel.BedMmapReader(prefix)
    miss, het, hom = fx.code_counts(codes)
    assert r.scan_rows_qc_counts(block_rows=500, parallel=parallel) == (miss.sum(), het.sum(), hom.sum(), 700, 2)
    assert r.scan_rows_qc_counts() == (0, 0, 0, 0, 0)
    r.seek(100)
    assert r.scan_rows_qc_counts(max_rows=250, parallel=parallel)[:4] == (
        miss[100:350].sum(), het[100:350].sum(), hom[100:350].sum(), 250)
    assert r.cursor == 350
    idx = np.random.default_rng(1).integers(0, 700, size=600).tolist() + [0, 0]
    assert r.random_rows_qc_counts(idx, parallel=parallel) == (
        miss[idx].sum(), het[idx].sum(), hom[idx].sum(), len(idx))
    assert r.random_rows_qc_counts([]) == (0, 0, 0, 0)


@pytest.mark.parametrize("maf,miss,het", [(0.0, 1.0, 0.0), (0.1, 0.15, 0.0), (0.05, 0.2, 0.1)])
def test_filter_counts(bedset, maf, miss, het):
    prefix, codes, packed = bedset
    n = codes.shape[1]
    missing, nhet, hom = fx.code_counts(codes)
    called = n - missing
    f32 = np.float32  # rates rounded to float32 meet the float32 thresholds (bounds kept)
    m32, x32, h32 = f32(maf), f32(miss), f32(het)
    kept = 0
    for i in range(len(codes)):
        c, h = int(called[i]), int(nhet[i])
        if f32((n - c) / n) > x32:
            continue
        if c == 0:
            kept += m32 <= 0
            continue
        if h32 > 0 and (f32(h / c) < h32 or f32((c - h) / c) < h32):
            continue
        s = h + 2 * int(hom[i])
        kept += f32(min(s, 2 * c - s) / (2 * c)) >= m32
    results = []
    for parallel in (True, False):
        r = qorvel.BedMmapReader(prefix)
        results.append(r.scan_rows_filter_counts(maf, miss, het, block_rows=256, parallel=parallel))
    assert results[0] == results[1] == (kept, 700, 3)


def test_out_of_range_and_argument_errors(bedset):
    prefix, *_ = bedset
    r = qorvel.BedMmapReader(prefix)
    r.seek(5)
    cases = [
        (lambda: r.seek(701), IndexError, "snp_index out of range: 701 > n_snps=700"),
        (lambda: r.get_row_packed(700), IndexError, "snp_index out of range: 700 >= n_snps=700"),
        (lambda: r.random_rows_checksum([1, 700]), IndexError, "snp_index out of range: 700 >= n_snps=700"),
        (lambda: r.random_rows_qc_counts([1, 900, 700]), IndexError, "snp_index out of range: 900 >= n_snps=700"),
        (lambda: r.read_rows_packed(701, 5), RuntimeError, "start_snp out of range: 701 > n_snps=700"),
        (lambda: r.scan_rows_filter_counts(maf_threshold=0.6), ValueError, "maf_threshold must be within [0, 0.5]"),
        (lambda: r.scan_rows_filter_counts(het_threshold=float("nan")), ValueError, "het_threshold"),
        (lambda: r.random_rows_checksum("12"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: r.seek(-1), OverflowError, "snp_index"),
        (lambda: r.seek(1, 2), TypeError, "takes 1 positional arguments but 2 were given"),
        (lambda: r.scan_rows_qc_counts(parallel=1), TypeError, "argument 'parallel'"),
    ]
    for call, exc, msg in cases:
        with pytest.raises(exc) as e:
            call()
        assert msg in str(e.value)
    assert r.cursor == 5


@pytest.mark.parametrize("mutate,msg", [
    (lambda p, pk: open(p + ".bed", "wb").close(), "file too small for BED header"),
    (lambda p, pk: open(p + ".bed", "r+b").write(b"\x6c\x1b\x00"), "only SNP-major BED (0x6C 0x1B 0x01) is supported"),
    (lambda p, pk: open(p + ".bed", "ab").write(b"\x00"), "invalid BED payload length 2101, bytes_per_snp=3"),
    (lambda p, pk: open(p + ".bed", "ab").write(b"\x00" * 3), "BED/BIM SNP count mismatch: bed=701, bim=700"),
    (lambda p, pk: open(p + ".fam", "w").close(), "no samples found in PLINK FAM input"),
])
def test_open_errors(bedset, mutate, msg):
    prefix, codes, packed = bedset
    mutate(prefix, packed)
    with pytest.raises(RuntimeError) as e:
        qorvel.BedMmapReader(prefix)
    assert msg in str(e.value)


def test_class_is_registered_with_signatures():
    assert qorvel.__all__.index("BedMmapReader") < qorvel.__all__.index("popcount")
    assert qorvel.BedMmapReader.__module__ == "qorvel"
    assert qorvel.BedMmapReader.__text_signature__ == "(prefix)"
    assert qorvel.BedMmapReader.scan_rows_checksum.__text_signature__ == "($self, max_rows=0, block_rows=8192)"
    with pytest.raises(TypeError):
        qorvel.BedMmapReader()
    with pytest.raises(TypeError, match="argument 'prefix'"):
        qorvel.BedMmapReader(3)
