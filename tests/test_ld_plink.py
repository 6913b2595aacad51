"""LD on PLINK sets: pruning a set into a new one (streamed, or loaded whole)
against the Python reference of the anchor-and-pass rule, and the r2 block
against NumPy and plink1.9."""
import os
import re
import shutil
import signal
import subprocess

import numpy as np
import pytest

import qorvel
from conftest import run_py
from ctrl_c import call_with_ctrl_c
from fixtures import (BED_MAGIC, bytes_per_snp, ld_codes, numpy_r2, pack_codes, random_codes, reference_prune,
                      write_plink)


def prune_set(src, out, **kw):
    return qorvel.bed_prune_to_plink_native(str(src), str(out), **kw)


def read_set(prefix):
    with open(f"{prefix}.bed", "rb") as f:
        bed = f.read()
    with open(f"{prefix}.bim", "rb") as f:
        bim = f.read()
    with open(f"{prefix}.fam", "rb") as f:
        fam = f.read()
    return bed, bim, fam


def leftovers(folder):
    return sorted(p for p in os.listdir(folder) if ".tmp" in p)


# ---------------------------------------------------------------------------
# Pruning a set.

@pytest.fixture(scope="module")
def ld_plink(tmp_path_factory):
    """Rows in LD on chromosome blocks chr1, chr2, chr1 (interleaved in the
    file), positions increasing within each chromosome, some missing calls."""
    rng = np.random.default_rng(77)
    m, n = 360, 53
    codes = ld_codes(rng, m, n)
    chrom = np.array(["chr1"] * 120 + ["chr2"] * 120 + ["chr1"] * 120)
    pos = np.empty(m, dtype=np.int64)
    for c in ("chr1", "chr2"):
        g = np.flatnonzero(chrom == c)
        pos[g] = np.cumsum(rng.integers(1, 300, size=len(g)))
    sites = [(chrom[i], f"rs{i}", "0", str(pos[i]), "A", "G") for i in range(m)]
    prefix = tmp_path_factory.mktemp("ldset") / "src"
    packed = write_plink(prefix, codes=codes, sites=sites, padding="random", rng=rng)
    codes_int = np.unique(chrom, return_inverse=True)[1].astype(np.int32)
    # The rows a pruner writes: the source's, with the spare codes cleared.
    return dict(prefix=prefix, codes=codes, packed=packed, written=pack_codes(codes), n=n, chrom=chrom,
                chrom_codes=codes_int, pos=pos)


PRUNE_CASES = [
    dict(window_variants=50, step_variants=5, r2_threshold=0.2),
    dict(window_variants=7, step_variants=11, r2_threshold=0.1),
    dict(window_variants=1, r2_threshold=0.01),
    dict(window_bp=2000, step_variants=1, r2_threshold=0.3),
    dict(window_bp=900, window_variants=3, step_variants=4, r2_threshold=0.5),
]


def expected_keep(s, pos=None, **kw):
    return reference_prune(s["codes"], s["chrom_codes"], s["pos"] if pos is None else pos,
                           window_bp=kw.get("window_bp"), window_variants=kw.get("window_variants"),
                           step=kw.get("step_variants", 1), threshold=kw.get("r2_threshold", 0.2))


def check_output(s, out, keep, trimmed=False):
    bed, bim, fam = read_set(out)
    src_bed, src_bim, src_fam = read_set(s["prefix"])
    assert bed == BED_MAGIC + s["written"][keep].tobytes()
    lines = src_bim.decode().splitlines()
    if trimmed:
        lines = [l.strip() for l in lines if l.strip()]
    assert bim.decode() == "".join(l + "\n" for l, k in zip(lines, keep) if k)
    assert fam == src_fam


@pytest.mark.parametrize("kw", PRUNE_CASES)
def test_streaming_prune_keeps_reference_rows(ld_plink, tmp_path, kw):
    s = ld_plink
    want = expected_keep(s, **kw)
    packed_keep = qorvel.bed_packed_ld_prune_maf_priority(s["packed"], s["n"], s["chrom_codes"], s["pos"], **kw)
    np.testing.assert_array_equal(packed_keep, want)
    out = tmp_path / "a" / "b" / "pruned"      # missing folders are created
    assert prune_set(s["prefix"], str(out) + ".BED", threads=3, **kw) == (want.sum(), len(want))
    check_output(s, out, want)
    assert leftovers(tmp_path / "a" / "b") == []


@pytest.mark.parametrize("kw", PRUNE_CASES[:2] + PRUNE_CASES[3:4])
def test_whole_load_on_blank_bim_line(ld_plink, tmp_path, kw):
    s = ld_plink
    src = tmp_path / "blank"
    for ext in ("bed", "fam"):
        shutil.copy(f"{s['prefix']}.{ext}", f"{src}.{ext}")
    lines = open(f"{s['prefix']}.bim").read().splitlines()
    lines[5] = "  " + lines[5] + " "
    with open(f"{src}.bim", "w") as f:
        f.write("\n".join(lines[:100]) + "\n\n" + "\n".join(lines[100:]) + "\n")
    calls = []
    want = expected_keep(s, **kw)
    got = prune_set(src, tmp_path / "out", progress_callback=lambda d, t: calls.append((d, t)), **kw)
    assert got == (want.sum(), len(want))
    assert calls == [(len(want), len(want))]
    bed, bim, _ = read_set(tmp_path / "out")
    assert bed == BED_MAGIC + s["written"][want].tobytes()
    trimmed = [l.strip() for l in lines]
    assert bim.decode() == "".join(l + "\n" for l, k in zip(trimmed, want) if k)


def test_whole_load_on_decreasing_positions(ld_plink, tmp_path):
    s = ld_plink
    rng = np.random.default_rng(3)
    pos = s["pos"].copy()
    swap = rng.choice(len(pos), 40, replace=False)
    pos[swap] -= rng.integers(0, 3000, size=40)
    sites = [(s["chrom"][i], f"rs{i}", "0", str(pos[i]), "A", "G") for i in range(len(pos))]
    src = tmp_path / "unsorted"
    write_plink(src, packed=s["packed"], n_samples=s["n"], sites=sites)
    for kw in (dict(window_bp=1500, step_variants=1), dict(window_bp=700, step_variants=3, r2_threshold=0.1)):
        want = expected_keep(s, pos=pos, **kw)
        assert prune_set(src, tmp_path / "out", **kw) == (want.sum(), len(want))
        assert read_set(tmp_path / "out")[0] == BED_MAGIC + s["written"][want].tobytes()
    # Variant windows over the same file stream and agree too.
    kw = dict(window_variants=20, step_variants=2)
    want = expected_keep(s, pos=pos, **kw)
    assert prune_set(src, tmp_path / "out", **kw) == (want.sum(), len(want))


def test_nothing_removed_copies_the_set(tmp_path):
    rng = np.random.default_rng(4)
    codes = random_codes(rng, 30, 21, p_missing=0.05)
    src = tmp_path / "crlf"
    write_plink(src, codes=codes, padding="missing")
    lines = open(f"{src}.bim").read().splitlines()
    with open(f"{src}.bim", "w", newline="") as f:
        f.write("".join(l + "\r\n" for l in lines))
    assert prune_set(src, tmp_path / "copy", window_variants=1) == (30, 30)
    bed, bim, fam = read_set(tmp_path / "copy")
    assert bed == BED_MAGIC + pack_codes(codes).tobytes()  # the rows, spare codes cleared
    assert bim.decode() == "".join(l + "\n" for l in lines)
    assert fam == open(f"{src}.fam", "rb").read()


@pytest.mark.parametrize("n, p_missing", [(300, 0.01), (1100, 0.004), (300, 0.2)])
def test_streamed_prune_with_and_without_avx2(tmp_path, n, p_missing):
    """Rows of several words with few missing calls (the sparse pair test:
    AVX2 blocks, or popcnt when the scalar form is forced) and with many (the
    pairwise kernel) select the reference rows either way."""
    rng = np.random.default_rng(n)
    m = 160
    codes = ld_codes(rng, m, n, p_missing=p_missing)
    chrom = np.repeat([1, 2], m // 2).astype(np.int32)
    pos = np.tile(np.arange(1, m // 2 + 1) * 10, 2)
    src = tmp_path / "src"
    packed = write_plink(src, codes=codes, sites=[(str(c), f"r{i}", "0", str(p), "A", "G")
                                                  for i, (c, p) in enumerate(zip(chrom, pos))])
    script = f"""
import qorvel
print(qorvel.bed_prune_to_plink_native({str(src)!r}, {str(tmp_path)!r} + "/" + __import__("os").environ["OUT"],
                                       window_variants=20, step_variants=3, r2_threshold=0.3))
"""
    for out, env in (("a", {}), ("s", {"QORVEL_PRUNE_FORCE_SCALAR": "1"})):
        run_py(script, env={"OUT": out, **env})
    want = reference_prune(codes, chrom, pos, window_bp=None, window_variants=20, step=3, threshold=0.3)
    assert read_set(tmp_path / "a") == read_set(tmp_path / "s")
    assert read_set(tmp_path / "a")[0] == BED_MAGIC + packed[want].tobytes()


def test_three_identical_rows(tmp_path):
    row = np.array([0, 2, 3, 0, 2, 2, 3, 0], dtype=np.uint8)
    src = tmp_path / "three"
    sites = [("1", f"r{i}", "0", str(p), "A", "C") for i, p in enumerate((100, 200, 300))]
    write_plink(src, codes=np.array([row, row, row]), sites=sites)
    assert prune_set(src, tmp_path / "o1", window_variants=2) == (2, 3)
    assert prune_set(src, tmp_path / "o2", window_bp=150) == (2, 3)
    assert read_set(tmp_path / "o2")[1].decode().split("\n")[:2] == ["1\tr0\t0\t100\tA\tC", "1\tr2\t0\t300\tA\tC"]


def test_progress_points(tmp_path):
    rng = np.random.default_rng(5)
    src = tmp_path / "p"
    write_plink(src, codes=random_codes(rng, 1000, 8, p_missing=0.0))
    for every, points in ((0, list(range(0, 1001, 5))), (300, [0, 300, 600, 900, 1000])):
        calls = []
        prune_set(src, tmp_path / "o", window_variants=3, progress_every=every,
                  progress_callback=lambda d, t: calls.append((d, t)))
        assert calls == [(p, 1000) for p in points]


def test_callback_errors_by_path(ld_plink, tmp_path):
    s = ld_plink

    def boom(done, total):
        if done > 0:
            raise ValueError("boom")

    out = tmp_path / "o"
    write_plink(out, codes=np.zeros((1, 4), dtype=np.uint8))   # an earlier set stays untouched
    before = read_set(out)
    with pytest.raises(RuntimeError) as e:
        prune_set(s["prefix"], out, window_variants=10, progress_callback=boom)
    assert str(e.value) == "ValueError: boom"
    with pytest.raises(KeyboardInterrupt) as e:
        call_with_ctrl_c(prune_set, s["prefix"], out, window_variants=10, at_done=0)
    assert str(e.value) == "Interrupted by user (Ctrl+C)."
    assert read_set(out) == before and leftovers(tmp_path) == []
    # The whole-load path calls back once, when the set is whole but before it
    # is put in place, and lets the exception (a Ctrl+C too) through
    # unchanged: a stopped call leaves the earlier set as it was.
    src = tmp_path / "blank"
    write_plink(src, packed=s["packed"], n_samples=s["n"])
    with open(f"{src}.bim", "a") as f:
        f.write("\n")
    with pytest.raises(ValueError, match="^boom$"):
        prune_set(src, out, window_variants=10, progress_callback=boom)
    assert read_set(out) == before and leftovers(tmp_path) == []
    with pytest.raises(KeyboardInterrupt):
        prune_set(src, out, window_variants=10, progress_callback=lambda d, t: signal.raise_signal(signal.SIGINT))
    assert read_set(out) == before and leftovers(tmp_path) == []
    calls = []
    prune_set(src, out, window_variants=10, progress_callback=lambda d, t: calls.append((d, t)))
    m = len(s["pos"])
    want = reference_prune(s["codes"], np.zeros(m, np.int32), 1000 * np.arange(1, m + 1), window_variants=10)
    assert calls == [(m, m)]
    assert read_set(out)[0] == BED_MAGIC + s["written"][want].tobytes()


def test_ctrl_c_ends_the_streamed_prune(tmp_path):
    # No callback: the progress points still check for Ctrl+C; the run ends
    # with KeyboardInterrupt and leaves no partial output.
    src = tmp_path / "big"
    write_plink(src, codes=random_codes(np.random.default_rng(9), 20000, 64, p_missing=0.0))
    with pytest.raises(KeyboardInterrupt) as e:
        call_with_ctrl_c(qorvel.bed_prune_to_plink_native, str(src), str(tmp_path / "out"), window_variants=1000,
                         progress_every=1)
    assert str(e.value) == "Interrupted by user (Ctrl+C)."
    assert leftovers(tmp_path) == [] and not (tmp_path / "out.bed").exists()


def test_prune_errors(tmp_path):
    rng = np.random.default_rng(6)
    codes = random_codes(rng, 6, 9)
    src = tmp_path / "src"
    write_plink(src, codes=codes)
    out = tmp_path / "out"
    cases = [
        (dict(src_prefix=" ", window_variants=2), "src_prefix/out_prefix must not be empty"),
        (dict(out_prefix=".bed", window_variants=2), "src_prefix/out_prefix must not be empty"),
        (dict(), "provide one of window_bp or window_variants"),
        (dict(window_bp=0), "window_bp must be > 0"),
        (dict(window_bp=-5), "window_bp must be > 0"),
        (dict(window_variants=0), "window_variants must be > 0"),
        (dict(window_bp=10, window_variants=0), "window_variants must be > 0"),
        (dict(window_variants=2, step_variants=0), "step_variants must be > 0"),
        (dict(window_variants=0, step_variants=0, r2_threshold=float("nan")),
         "r2_threshold must be finite and in (0, 1]"),
        (dict(window_variants=2, r2_threshold=0.0), "r2_threshold must be finite and in (0, 1]"),
        (dict(window_variants=2, r2_threshold=1.5), "r2_threshold must be finite and in (0, 1]"),
        (dict(window_variants=2, r2_threshold=float("inf")), "r2_threshold must be finite and in (0, 1]"),
        (dict(out_prefix=f" {src}.fam ", window_variants=2), f"out_prefix names the source PLINK set: {src}"),
    ]
    for kw, msg in cases:
        args = dict(src_prefix=str(src), out_prefix=str(out))
        args.update(kw)
        with pytest.raises(RuntimeError) as e:
            qorvel.bed_prune_to_plink_native(**args)
        assert str(e.value) == msg, kw
    assert not any(p.name.startswith("out") for p in tmp_path.iterdir())
    assert qorvel.bed_prune_to_plink_native(str(src), str(out), window_variants=2, r2_threshold=1.0) == (6, 6)


def test_output_naming_a_source_file(tmp_path):
    rng = np.random.default_rng(7)
    src = tmp_path / "src"
    write_plink(src, codes=random_codes(rng, 5, 6))
    before = read_set(src)
    out = tmp_path / "alias"
    os.link(f"{src}.bim", f"{out}.bed")       # the output .bed is the source .bim
    for bim_blank in (False, True):           # streaming, then whole-load
        if bim_blank:
            with open(f"{src}.bim", "a") as f:
                f.write("\n")
            before = read_set(src)
        with pytest.raises(RuntimeError, match="out_prefix names the source PLINK set"):
            prune_set(src, out, window_variants=2)
        assert read_set(src) == before


def test_source_file_faults(tmp_path):
    rng = np.random.default_rng(8)
    codes = random_codes(rng, 4, 6)
    out = tmp_path / "out"
    src = tmp_path / "long"
    write_plink(src, codes=codes, trailing=b"\0")
    with pytest.raises(RuntimeError, match=f"^{src}.bed: payload size mismatch, found extra bytes after 4 SNP rows$"):
        prune_set(src, out, window_variants=2)
    src = tmp_path / "short"
    write_plink(src, packed=pack_codes(codes)[:3], n_samples=6,
                sites=[("1", f"r{i}", "0", str(i + 1), "A", "C") for i in range(4)])
    with pytest.raises(RuntimeError, match=f"^{src}.bed: row 4: failed to fill whole buffer$"):
        prune_set(src, out, window_variants=2)
    src = tmp_path / "nofam"
    write_plink(src, codes=codes)
    open(f"{src}.fam", "w").close()
    with pytest.raises(RuntimeError, match=r"^empty PLINK input \(no samples or no SNPs\)$"):
        prune_set(src, out, window_variants=2)
    assert leftovers(tmp_path) == [] and not os.path.exists(f"{out}.bed")


# ---------------------------------------------------------------------------
# r2 block.

def ldblock(prefix, chroms, starts, ends, **kw):
    return qorvel.bed_ldblock_r2_native(str(prefix), chroms, starts, ends, **kw)


def mean_imputed_r2(codes):
    d = np.choose(codes, [0.0, np.nan, 1.0, 2.0])
    called = ~np.isnan(d)
    mu = np.where(called, d, 0.0).sum(axis=1, keepdims=True) / np.maximum(called.sum(axis=1, keepdims=True), 1)
    z = np.where(np.isnan(d), 0.0, d - mu)
    c = z @ z.T
    dd = np.sqrt(np.outer(np.diag(c), np.diag(c)))
    with np.errstate(invalid="ignore", divide="ignore"):
        r2 = np.where(dd > 1e-20, (c / dd) ** 2, 0.0)
    np.fill_diagonal(r2, 1.0)
    return np.minimum(r2, 1.0)


@pytest.fixture
def kernel(monkeypatch):
    def set_kernel(value):
        if value is None:
            monkeypatch.delenv("QV_LD_R2_KERNEL", raising=False)
        else:
            monkeypatch.setenv("QV_LD_R2_KERNEL", value)
    return set_kernel


@pytest.fixture(scope="module")
def r2_set(tmp_path_factory):
    rng = np.random.default_rng(9)
    m, n = 40, 157
    codes = ld_codes(rng, m, n, p_missing=0.05)
    chrom = ["chr1"] * 15 + ["2"] * 10 + ["Chr1"] * 15
    pos = list(range(100, 100 + 15 * 10, 10)) + list(range(5, 105, 10)) + list(range(1000, 1150, 10))
    sites = [(chrom[i], f"rs{i}", "0", str(pos[i]), "A", "G") for i in range(m)]
    prefix = tmp_path_factory.mktemp("r2") / "set"
    write_plink(prefix, codes=codes, sites=sites, padding="random", rng=rng)
    return prefix, codes, chrom, pos


@pytest.mark.parametrize("value", [None, "blas", "", " Bitwise ", "packed"])
def test_r2_block_matches_numpy(r2_set, kernel, value):
    prefix, codes, chrom, pos = r2_set
    kernel(value)
    r2, keys, got_pos = ldblock(prefix, ["1", "chr2"], [0, 0], [10**9, 10**9], threads=2)
    assert r2.dtype == np.float32 and r2.shape == (40, 40) and r2.flags.c_contiguous
    assert keys == ["1"] * 15 + ["2"] * 10 + ["1"] * 15 and got_pos == pos
    bitwise = value is not None and value.strip().lower() in ("bitwise", "packed")
    if bitwise:
        want = numpy_r2(codes)
        want = np.clip(np.nan_to_num(want, nan=0.0), 0.0, 1.0)
        np.fill_diagonal(want, 1.0)
        np.testing.assert_allclose(r2, want, atol=1e-5)
    else:
        np.testing.assert_allclose(r2, mean_imputed_r2(codes), atol=2e-4)
    assert (r2 == r2.T).all() and (np.diag(r2) == 1.0).all()
    assert codes[3].tolist() == [1] * codes.shape[1]          # nothing called: 0 with every row
    assert (np.delete(r2[3], 3) == 0).all() and (np.delete(r2[7], 7) < 1e-6).all()   # 7 is constant


def test_r2_paths_on_missing_calls(tmp_path, kernel):
    codes = np.array([[0, 2, 3, 1], [0, 2, 3, 3]], dtype=np.uint8)
    write_plink(tmp_path / "x", codes=codes)
    kernel(None)
    assert ldblock(tmp_path / "x", ["1"], [0], [5000])[0][0, 1] == pytest.approx(4 / 5.5, abs=1e-6)
    kernel("bitwise")
    assert ldblock(tmp_path / "x", ["1"], [0], [5000])[0][0, 1] == 1.0


def test_r2_block_equals_plink19(tmp_path, kernel):
    plink = shutil.which("plink1.9")
    if plink is None:
        pytest.skip("plink1.9 not installed")
    rng = np.random.default_rng(10)
    codes = ld_codes(rng, 30, 91, p_missing=0.0)
    codes[3] = codes[4]
    codes[7] = codes[8]                       # no monomorphic rows
    src = tmp_path / "p"
    write_plink(src, codes=codes, sites=[("1", f"rs{i}", "0", str(100 * (i + 1)), "A", "G") for i in range(30)])
    subprocess.run([plink, "--bfile", str(src), "--r2", "square", "--make-founders", "--allow-no-sex",
                    "--out", str(tmp_path / "peer")], check=True, capture_output=True)
    peer = np.loadtxt(tmp_path / "peer.ld")
    for value in (None, "bitwise"):
        kernel(value)
        r2 = ldblock(src, ["1"], [0], [10**6])[0]
        np.testing.assert_allclose(r2, peer, atol=2e-4 if value is None else 1e-5)


def test_r2_selection_rules(tmp_path):
    src = tmp_path / "s"
    sites = [("1", "a", "0", "150", "A", "C"), ("Chr1", "b", "0", "250", "A", "C"), ("chr2", "c", "0", "500", "A", "C"),
             ("2", "d", "0", "600", "A", "C"), ("x", "e", "0", "100", "A", "C")]
    write_plink(src, codes=random_codes(np.random.default_rng(1), 5, 12, p_missing=0.0), sites=sites)
    cases = [
        ((["chr1", "1"], [100, 150], [200, 300]), {}, ["1", "1"], [150, 250]),
        ((["1"], [500], [100]), {}, ["1", "1"], [150, 250]),                 # start > end is swapped
        ((["1"], [0], [150]), {}, ["1"], [150]),                             # end inclusive
        ((["2", "1"], [0, 0], [10**6, 10**6]), dict(selected_chrom=["chr2"], selected_pos=[500]), ["2"], [500]),
        ((["2"], [0], [400]), dict(selected_chrom=["chr2"], selected_pos=[500]), [], []),
        ((["2"], [0], [10**6]), dict(selected_chrom=[], selected_pos=[]), [], []),
        ((["X"], [0], [10**6]), {}, [], []),                                  # keys keep their case
        ((["x"], [0], [10**6]), {}, ["x"], [100]),
    ]
    for args, kw, keys, pos in cases:
        r2, got_keys, got_pos = ldblock(src, *args, **kw)
        assert (got_keys, got_pos) == (keys, pos), (args, kw)
        assert r2.shape == (len(keys), len(keys))
        if len(keys) == 1:
            assert r2.tolist() == [[1.0]]


def test_r2_errors(tmp_path):
    src = tmp_path / "s"
    write_plink(src, codes=random_codes(np.random.default_rng(2), 4, 10))
    cases = [
        (("  .bed ", ["1"], [0], [1]), {}, "bfile must not be empty"),
        ((src, ["1", "2"], [0], [1, 2]), {}, "bimrange length mismatch: chrom_ranges=2, start_bp=1, end_bp=2"),
        ((src, [], [], []), {}, "bimrange list must not be empty"),
        ((src, ["1", "1", "1"], [0, 0, -1], [5, 5, 10]), {}, r"bimrange[2] start/end must be >= 0, got (-1, 10)"),
        ((src, ["1"], [0], [1]), dict(selected_pos=[1]), "selected_chrom and selected_pos must be provided together"),
        ((src, ["1"], [0], [1]), dict(selected_chrom=["1"], selected_pos=[1, 2]),
         "selected_chrom/selected_pos length mismatch: 1 vs 2"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(RuntimeError) as e:
            qorvel.bed_ldblock_r2_native(str(args[0]), *args[1:], **kw)
        assert str(e.value) == msg
    with pytest.raises(TypeError):
        qorvel.bed_ldblock_r2_native(str(src), "1", [0], [1])

    # No row chosen: the .fam and .bed are never opened.
    os.remove(f"{src}.fam")
    r2, keys, pos = ldblock(src, ["7"], [0], [10**6])
    assert r2.shape == (0, 0) and r2.dtype == np.float32 and keys == [] and pos == []
    with pytest.raises(RuntimeError, match=rf"^{re.escape(str(src))}\.fam: No such file"):
        ldblock(src, ["1"], [0], [10**6])

    # A .fam or .bim of another set: the .bed length does not fit.
    for ext, line, counts in (("fam", "extra extra 0 0 0 -9", "16 (n_snps=4, n_samples=13)"),
                              ("bim", "1 r5 0 5000 A C", "15 (n_snps=5, n_samples=12)")):
        write_plink(src, codes=random_codes(np.random.default_rng(2), 4, 12))
        with open(f"{src}.{ext}", "a") as f:
            f.write(line + "\n")
        with pytest.raises(RuntimeError) as e:
            ldblock(src, ["1"], [0], [1000])
        assert str(e.value) == f"{src}.bed: payload size mismatch, got 12, expected {counts}"
    with open(f"{src}.bim", "a") as f:
        f.write("\n")
    with pytest.raises(RuntimeError, match=f"^{src}.bim:6: empty BIM row$"):
        ldblock(src, ["1"], [0], [10**6])


@pytest.mark.skipif(bool(os.environ.get("QV_SANITIZED")),
                    reason="an address-space limit and the sanitizer's shadow memory exclude each other")
def test_r2_result_that_cannot_be_allocated():
    # 6000 chosen rows need a 144 MB result; the address space allows less.
    proc = run_py("""
        import os, resource, tempfile
        import numpy as np
        import qorvel
        d = tempfile.mkdtemp()
        p = os.path.join(d, "big")
        m, n = 6000, 4
        with open(p + ".fam", "w") as f:
            f.write("".join(f"s{i} s{i} 0 0 0 -9\\n" for i in range(n)))
        with open(p + ".bim", "w") as f:
            f.write("".join(f"1 r{i} 0 {i + 1} A C\\n" for i in range(m)))
        with open(p + ".bed", "wb") as f:
            f.write(bytes([0x6c, 0x1b, 0x01]) + bytes([0b11100100]) * m)
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
        try:
            qorvel.bed_ldblock_r2_native(p, ["1"], [0], [10**9])
            print("no error")
        except MemoryError as e:
            print("MemoryError", e)
    """, env={"OPENBLAS_NUM_THREADS": "1", "WORKPOOL_NUM_THREADS": "1"})
    assert proc.stdout.startswith("MemoryError"), proc.stdout + proc.stderr
