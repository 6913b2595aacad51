"""A .bim position that is not a signed 32-bit integer (64-bit for the LD
functions): every reader of .bim files refuses the line with the file and
line number (none reads it as 0 and writes that into an output); the
integers the rule allows are read as Python reads them."""
import re

import numpy as np
import pytest

import qorvel
from fixtures import random_codes, write_plink

N, M = 6, 5
BAD = ["2147483648", "-2147483649", "1" + "0" * 17, "1e5", "5.0", "5a", "5\0", "+", "0x10", "１２"]
GOOD = ["-5", "+7", "0", "2147483647", "-2147483648", "000000000000012"]


def plink_set(tmp_path, pos_text, line=3, name="g"):
    """A PLINK set of M sites whose `line`-th .bim line has the position text."""
    sites = [("1", f"rs{i}", "0", str(100 * (i + 1)), "A", "C") for i in range(M)]
    sites[line - 1] = sites[line - 1][:3] + (pos_text,) + sites[line - 1][4:]
    prefix = str(tmp_path / name)
    write_plink(prefix, codes=random_codes(np.random.default_rng(3), M, N, p_missing=0.0), sites=sites)
    return prefix


def text_matrix_with_bim(prefix, tmp_path):
    """A text matrix g2.txt whose sites come from the set's .bim as a sidecar."""
    (tmp_path / "g2.txt").write_text("".join(" ".join("0 1 2 1 0 2".split()[:N]) + "\n" for _ in range(M)))
    (tmp_path / "g2.id").write_text("".join(f"s{j}\n" for j in range(N)))
    (tmp_path / "g2.bim").write_bytes(open(prefix + ".bim", "rb").read())
    return str(tmp_path / "g2.txt"), str(tmp_path / "g2.bim")


def vcf_beside(tmp_path):
    p = tmp_path / "other.vcf"
    p.write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tv0\n1\t100\t.\tA\tC\t.\t.\t.\tGT\t0/1\n")
    return str(p)


Y, X = np.arange(float(N)), np.ones((N, 1))
# Every reader of a PLINK set's .bim: name, call(prefix, out).
READERS = {
    "BedChunkReader": lambda p, o: qorvel.BedChunkReader(p),
    "BedChunkReader windowed": lambda p, o: qorvel.BedChunkReader(p, mmap_window_mb=1),
    "BedMmapReader": lambda p, o: qorvel.BedMmapReader(p),
    "prepare_bed_2bit_packed": lambda p, o: qorvel.prepare_bed_2bit_packed(p),
    "load_bed_u8_matrix": lambda p, o: qorvel.load_bed_u8_matrix(p),
    "bed_filter_to_plink_native": lambda p, o: qorvel.bed_filter_to_plink_native(p, o),
    "bed_mmap_filter_to_plink_native": lambda p, o: qorvel.bed_mmap_filter_to_plink_native(p, o),
    "bed_filter_stream_to_plink_native": lambda p, o: qorvel.bed_filter_stream_to_plink_native(p, o),
    "convert_genotypes one thread": lambda p, o: qorvel.convert_genotypes(p, o, out_fmt="plink", threads=1),
    "convert_genotypes pool": lambda p, o: qorvel.convert_genotypes(p, o + ".vcf", threads=2),
    "merge_genotypes": lambda p, o: qorvel.merge_genotypes([p, vcf_beside(o.parent)], str(o) + ".vcf"),
    "load_site_info": lambda p, o: qorvel.load_site_info(p),
    "bed_ldblock_r2_native": lambda p, o: qorvel.bed_ldblock_r2_native(p, ["1"], [0], [10**6]),
    "bed_prune_to_plink_native streamed": lambda p, o: qorvel.bed_prune_to_plink_native(p, o, window_variants=2),
    "bed_prune_to_plink_native by bp": lambda p, o: qorvel.bed_prune_to_plink_native(p, o, window_bp=1000),
    "lm_stream_bed_to_tsv": lambda p, o: qorvel.lm_stream_bed_to_tsv(p, Y, X, None, o + ".tsv"),
    "grm_stream_bed_f32": lambda p, o: qorvel.grm_stream_bed_f32(p, max_missing_rate=1.0, maf_threshold=0.0),
    "tulvane_prepare_input_bin": lambda p, o: qorvel.tulvane_prepare_input_bin(p, o + ".bin"),
    "TxtChunkReader .bim sidecar": None,
}


# The LD functions read positions as signed 64-bit integers and copy the row
# text into their outputs: integers past 32 bits are theirs to take.
LD_READERS = {"bed_ldblock_r2_native", "bed_prune_to_plink_native streamed", "bed_prune_to_plink_native by bp"}
BAD_ONLY_FOR_32_BITS = {"2147483648", "-2147483649", "1" + "0" * 17}


@pytest.mark.parametrize("name", READERS)
def test_every_bim_reader_refuses_a_position_that_is_not_an_integer(tmp_path, name):
    for k, text in enumerate(BAD):
        d = tmp_path / str(k)
        d.mkdir()
        prefix = plink_set(d, text)
        out = d / "out"
        bim = prefix + ".bim"
        if READERS[name] is None:
            path, bim = text_matrix_with_bim(prefix, d)
            call = lambda: qorvel.TxtChunkReader(path)
        else:
            call = lambda: READERS[name](prefix, out if name == "merge_genotypes" else str(out))
        if name in LD_READERS and text in BAD_ONLY_FOR_32_BITS:
            call()   # the LD functions keep 64-bit positions
            continue
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{bim}:3: invalid POS column '{text}'", (name, text)
        # Nothing was written.
        assert sorted(p.name for p in d.iterdir() if p.name.startswith("out")) == [], (name, text)


def test_allowed_positions_read_as_python_reads_them(tmp_path):
    sites = [("1", f"rs{i}", "0", t, "A", "C") for i, t in enumerate(GOOD)]
    prefix = str(tmp_path / "g")
    write_plink(prefix, codes=random_codes(np.random.default_rng(1), len(GOOD), N, p_missing=0.0), sites=sites)
    want = [int(t) for t in GOOD]
    assert [s.pos for s in qorvel.load_site_info(prefix)] == want
    assert [s.pos for s in qorvel.BedChunkReader(prefix, maf_threshold=0.0).next_chunk(100)[1]] == want
    _, _, pos = qorvel.bed_ldblock_r2_native(prefix, ["1"], [0], [2**31 - 1])
    assert pos == [p for p in want if p >= 0]   # file order


@pytest.mark.parametrize("bad_line, short_line, want", [
    (68_000, None, "{bim}:68000: invalid POS column '1e5'"),
    (50_000, 60_000, "{bim}:50000: invalid POS column '1e5'"),
    (60_000, 50_000, "Malformed BIM line at {bim}:50000: 1\trs\t0"),
])
def test_large_bim_reports_its_first_bad_line(tmp_path, bad_line, short_line, want):
    """A .bim read in parallel pieces (over 1 MiB, more than 65536 lines):
    the message names the first bad line of the file, whichever piece holds
    it and whatever is wrong with it."""
    m = 70_000
    sites = [("1", f"rs{i}", "0", str(i + 1), "A", "C") for i in range(m)]
    sites[bad_line - 1] = ("1", f"rs{bad_line}", "0", "1e5", "A", "C")
    if short_line:
        sites[short_line - 1] = ("1", "rs", "0")
    prefix = str(tmp_path / "big")
    write_plink(prefix, packed=np.zeros((m, 1), np.uint8), n_samples=2, sites=sites)
    bim = prefix + ".bim"
    assert (tmp_path / "big.bim").stat().st_size > 1 << 20
    for call in (lambda: qorvel.convert_genotypes(prefix, str(tmp_path / "o.vcf"), threads=2),
                 lambda: qorvel.load_site_info(prefix), lambda: qorvel.BedChunkReader(prefix)):
        with pytest.raises(RuntimeError, match="^" + re.escape(want.format(bim=bim)) + "$"):
            call()
    assert not (tmp_path / "o.vcf").exists()
