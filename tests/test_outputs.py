"""Output files: never over an input file, written whole or not at all
(through links, with their permission bits), only where a file can be named,
and never fed from an endless sidecar."""
import os
import signal
import stat

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import random_codes, write_bin01, write_plink
from gset_helpers import write_vcf

SANITIZED = bool(os.environ.get("QV_SANITIZED"))
BSA_HEADER = "CHROM\tPOS\tL.DP\tL.AD\tL.GQ\tH.DP\tH.AD\tH.GQ"
BSA_ARGS = (0, 0, 0, 100, 0.0, 100, 0.01, 0.002)


def make_inputs(d, rng):
    """Two PLINK sets g and h, a gzip VCF cut short, BIN files
    x (sidecars whole) and z (two IDs for ten samples), a two-bulk table."""
    d.mkdir()
    write_plink(d / "g", codes=random_codes(rng, 12, 10, p_missing=0.0))
    write_plink(d / "h", codes=random_codes(rng, 12, 6, p_missing=0.0), sample_ids=[f"t{i}" for i in range(6)])
    write_vcf(d / "whole.vcf.gz", ["v1", "v2"], [("1", 10 * (i + 1), "A", "C", ["0/1", "1/1"]) for i in range(3000)])
    raw = (d / "whole.vcf.gz").read_bytes()
    (d / "cut.vcf.gz").write_bytes(raw[: len(raw) * 2 // 3])
    bits = rng.integers(0, 2, (5, 10))
    for name, ids in (("x", 10), ("z", 2)):
        write_bin01(d / f"{name}.bin", bits)
        (d / f"{name}.bin.site").write_text("".join(f"1\t{i + 1}\tA\tC|BIN\n" for i in range(5)))
        (d / f"{name}.bin.id").write_text("".join(f"s{i}\n" for i in range(ids)))
    rows = [BSA_HEADER] + [f"1\t{(i + 1) * 1000}\t20\t10,10\t50\t20\t{2 + i % 5},{18 - i % 5}\t50"
                           for i in range(40)]
    (d / "t.tsv").write_text("\n".join(rows) + "\n")


def contents(d):
    """Every file's bytes (not the "~" sites cache a matrix input may get)."""
    return {p.name: p.read_bytes() for p in sorted(d.iterdir()) if not p.name.startswith("~")}


def written(call, inp, out):
    """The files of `call` with the output prefix out/o."""
    out.mkdir(exist_ok=True)
    call(inp, str(out / "o"))
    return contents(out)


# Writers of a set of files: the call given the input folder and the output
# prefix, and the suffixes of the files it writes (the first one is written
# through a link in the test below).
WRITERS = {
    "tulvane_prepare_input_bin": (
        lambda i, o: qorvel.tulvane_prepare_input_bin(str(i / "g"), o + ".bin"), [".bin", ".bin.site", ".bin.id"]),
    # The site sidecar is a copy that takes its source's permission bits.
    "tulvane_subset_bin_samples": (
        lambda i, o: qorvel.tulvane_subset_bin_samples(str(i / "x.bin"), o + ".bin", [3, 1, 4]),
        [".bin.site", ".bin", ".bin.id"]),
    "convert_genotypes": (lambda i, o: qorvel.convert_genotypes(str(i / "g"), o), [".bed", ".bim", ".fam"]),
    "merge_genotypes": (
        lambda i, o: qorvel.merge_genotypes([str(i / "g"), str(i / "h")], o), [".bed", ".bim", ".fam"]),
    "bed_filter_to_plink_native": (
        lambda i, o: qorvel.bed_filter_to_plink_native(str(i / "g"), o), [".bed", ".bim", ".fam"]),
    "bed_prune_to_plink_native": (
        lambda i, o: qorvel.bed_prune_to_plink_native(str(i / "g"), o, window_variants=5), [".bed", ".bim", ".fam"]),
    "preprocess_bsa": (
        lambda i, o: qorvel.preprocess_bsa(str(i / "t.tsv"), "L", "H", o, *BSA_ARGS), ["_raw.tsv", "_smooth.tsv"]),
}


@pytest.mark.parametrize("name", list(WRITERS))
def test_a_set_written_through_a_link_keeps_the_link_and_the_permission_bits(tmp_path, rng, name):
    call, suffixes = WRITERS[name]
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    want = written(call, inp, tmp_path / "fresh")

    out, target = tmp_path / "out", tmp_path / "target"
    out.mkdir()
    target.mkdir()
    first, *rest = suffixes
    (target / "t").write_bytes(b"old")
    os.symlink(target / "t", out / f"o{first}")
    for s in rest:
        (out / f"o{s}").write_bytes(b"old")
        os.chmod(out / f"o{s}", 0o600)
    call(inp, str(out / "o"))
    assert os.path.islink(out / f"o{first}") and os.readlink(out / f"o{first}") == str(target / "t")
    assert (target / "t").read_bytes() == want[f"o{first}"]
    for s in rest:
        assert (out / f"o{s}").read_bytes() == want[f"o{s}"], s
        assert stat.S_IMODE(os.stat(out / f"o{s}").st_mode) == 0o600, s
    assert sorted(os.listdir(out)) == sorted(f"o{s}" for s in suffixes)
    assert os.listdir(target) == ["t"]


def boom(done, total):
    if done >= 3:
        raise ZeroDivisionError("stop")


# A whole output, then the same call failing part-way (after its first files
# were started): the earlier files stay as they were and no temporary is left.
PART_WAY = {
    "convert_genotypes": (lambda i, o: qorvel.convert_genotypes(str(i / "g"), o),
                          lambda i, o: qorvel.convert_genotypes(str(i / "g"), o, progress_callback=boom,
                                                                progress_every=1),
                          ZeroDivisionError),
    "merge_genotypes": (lambda i, o: qorvel.merge_genotypes([str(i / "g"), str(i / "h")], o),
                        lambda i, o: qorvel.merge_genotypes([str(i / "g"), str(i / "cut.vcf.gz")], o),
                        RuntimeError),
    "tulvane_prepare_input_bin": (lambda i, o: qorvel.tulvane_prepare_input_bin(str(i / "g"), o),
                                  lambda i, o: qorvel.tulvane_prepare_input_bin(str(i / "cut.vcf.gz"), o),
                                  RuntimeError),
    "tulvane_subset_bin_samples": (lambda i, o: qorvel.tulvane_subset_bin_samples(str(i / "x.bin"), o, [1, 0]),
                                   lambda i, o: qorvel.tulvane_subset_bin_samples(str(i / "z.bin"), o, [3]),
                                   RuntimeError),
}


@pytest.mark.parametrize("name", list(PART_WAY))
def test_a_failure_part_way_leaves_the_earlier_set_and_no_temporary(tmp_path, rng, name):
    whole, failing, exc = PART_WAY[name]
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    out = tmp_path / "out"
    before = written(whole, inp, out)
    with pytest.raises(exc):
        failing(inp, str(out / "o"))
    assert contents(out) == before


# Outputs of the rule-search functions, sidecars included, that are files of
# the input: refused before anything is written, naming the file.
COLLISIONS = [
    ("subset into its own prefix", None,
     lambda d: qorvel.tulvane_subset_bin_samples(str(d / "x.bin"), str(d / "x"), [1, 0]),
     "tulvane_subset_bin_samples: out_bin_path's sidecar is an input file: {d}/x.bin.site"),
    ("subset sidecar hard-linked to the input's", lambda d: os.link(d / "x.bin.id", d / "y.bin.id"),
     lambda d: qorvel.tulvane_subset_bin_samples(str(d / "x.bin"), str(d / "y.bin"), [1, 0]),
     "tulvane_subset_bin_samples: out_bin_path's sidecar is an input file: {d}/y.bin.id"),
    ("prepare into its own prefix", None,
     lambda d: qorvel.tulvane_prepare_input_bin(str(d / "x.bin"), str(d / "x")),
     "out_bin_path must not be a file of the input: {d}/x.bin.site"),
    ("prepare sidecar linked to the input's", lambda d: os.symlink(d / "x.bin.id", d / "y.bin.id"),
     lambda d: qorvel.tulvane_prepare_input_bin(str(d / "x.bin"), str(d / "y.bin")),
     "out_bin_path must not be a file of the input: {d}/y.bin.id"),
]


@pytest.mark.parametrize("case, setup, call, msg", COLLISIONS, ids=[c[0] for c in COLLISIONS])
def test_an_output_sidecar_that_is_an_input_file_is_refused(tmp_path, rng, case, setup, call, msg):
    d = tmp_path / "in"
    make_inputs(d, rng)
    if setup:
        setup(d)
    before = contents(d)
    with pytest.raises(ValueError) as e:
        call(d)
    assert str(e.value) == msg.format(d=d)
    assert contents(d) == before


# Every call that takes an output prefix, with the argument's name and the
# prefixes that name no file of their own (the filters and the pruning strip a
# ".bed" first; their empty prefix has a message of its own).
PREFIX_CALLS = [
    ("convert_genotypes", "out", ["", "dir/"], lambda i, p: qorvel.convert_genotypes(str(i / "g"), p)),
    ("convert_genotypes vcf", "out", ["", "dir/"],
     lambda i, p: qorvel.convert_genotypes(str(i / "g"), p, out_fmt="vcf")),
    ("merge_genotypes", "out", ["", "dir/"],
     lambda i, p: qorvel.merge_genotypes([str(i / "g"), str(i / "h")], p)),
    ("PlinkStreamWriter", "prefix", ["", "dir/"], lambda i, p: qorvel.PlinkStreamWriter(p, ["a"], None)),
    ("preprocess_bsa", "out_prefix", ["", "dir/"],
     lambda i, p: qorvel.preprocess_bsa(str(i / "t.tsv"), "L", "H", p, *BSA_ARGS)),
    ("bed_filter_to_plink_native", "out_prefix", ["dir/", "dir/.bed"],
     lambda i, p: qorvel.bed_filter_to_plink_native(str(i / "g"), p)),
    ("bed_mmap_filter_to_plink_native", "out_prefix", ["dir/", " dir/.BED "],
     lambda i, p: qorvel.bed_mmap_filter_to_plink_native(str(i / "g"), p)),
    ("bed_filter_stream_to_plink_native", "out_prefix", ["dir/", "dir/.bed"],
     lambda i, p: qorvel.bed_filter_stream_to_plink_native(str(i / "g"), p)),
    ("bed_prune_to_plink_native", "out_prefix", ["dir/", "dir/.bed"],
     lambda i, p: qorvel.bed_prune_to_plink_native(str(i / "g"), p, window_variants=5)),
]


@pytest.mark.parametrize("name, arg, prefixes, call", PREFIX_CALLS, ids=[c[0] for c in PREFIX_CALLS])
def test_a_prefix_that_names_no_file_is_refused(tmp_path, rng, monkeypatch, name, arg, prefixes, call):
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    work = tmp_path / "work"
    (work / "dir").mkdir(parents=True)
    monkeypatch.chdir(work)
    # ".", "..", "dir/." and "dir/.." name a folder as "dir/" does.
    for prefix in prefixes + [".", "..", "dir/.", "dir/..", "./."]:
        with pytest.raises(ValueError) as e:
            call(inp, prefix)
        assert str(e.value) == f"argument '{arg}': output prefix must not be empty or end with a path separator"
        assert os.listdir(work) == ["dir"] and os.listdir(work / "dir") == [], prefix


@pytest.mark.parametrize("out", ["missing/o", "missing/o.vcf", "missing/o.vcf.gz"])
def test_convert_and_merge_make_no_folder(tmp_path, rng, out):
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    path = str(tmp_path / out)
    for call in (lambda: qorvel.convert_genotypes(str(inp / "g"), path),
                 lambda: qorvel.merge_genotypes([str(inp / "g"), str(inp / "h")], path)):
        with pytest.raises(RuntimeError, match=str(tmp_path / "missing") + "/o"):
            call()
        assert not os.path.exists(tmp_path / "missing")


# A sidecar that is a device or a pipe would be read without end (or block
# for ever). Run in a child process with its file size and address space
# bounded and a timeout, so that a regression fails instead of filling the
# disk or hanging the suite.
SPECIAL_SIDECARS = [
    ("site sidecar is /dev/zero", "x.bin.site", lambda p: os.symlink("/dev/zero", p)),
    ("site sidecar is a pipe", "x.bin.site", os.mkfifo),
    ("sample sidecar is /dev/zero", "x.bin.id", lambda p: os.symlink("/dev/zero", p)),
    ("sample sidecar is a folder", "x.bin.id", os.mkdir),
]


@pytest.mark.parametrize("case, name, make", SPECIAL_SIDECARS, ids=[c[0] for c in SPECIAL_SIDECARS])
def test_a_sidecar_that_is_not_a_regular_file_is_refused(tmp_path, rng, case, name, make):
    d = tmp_path / "in"
    make_inputs(d, rng)
    os.remove(d / name)
    make(str(d / name))
    limit_memory = "" if SANITIZED else """
        vm = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))"""
    proc = run_py(f"""
        import resource, signal, qorvel
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 26, 1 << 26)){limit_memory}
        try:
            qorvel.tulvane_subset_bin_samples({str(d / 'x.bin')!r}, {str(tmp_path / 'y.bin')!r}, [1, 0])
        except Exception as e:
            print(type(e).__name__, e)
    """, timeout=120)
    assert proc.stdout.strip() == f"RuntimeError tulvane_subset_bin_samples: {d / name}: not a regular file"
    assert sorted(os.listdir(tmp_path)) == ["in"]


# Every writer of a set of files, by its prefix; the first two suffixes are
# made to lead to one file.
SET_WRITERS = dict(WRITERS, **{
    "bed_mmap_filter_to_plink_native": (
        lambda i, o: qorvel.bed_mmap_filter_to_plink_native(str(i / "g"), o), [".bed", ".bim", ".fam"]),
    "bed_filter_stream_to_plink_native": (
        lambda i, o: qorvel.bed_filter_stream_to_plink_native(str(i / "g"), o), [".bed", ".bim", ".fam"]),
    "PlinkStreamWriter": (lambda i, o: qorvel.PlinkStreamWriter(o, ["a"], None), [".bed", ".bim", ".fam"]),
})


@pytest.mark.parametrize("link", ["symlink", "hard link"])
@pytest.mark.parametrize("name", list(SET_WRITERS))
def test_two_members_of_a_set_that_are_one_file_are_refused(tmp_path, rng, name, link):
    call, suffixes = SET_WRITERS[name]
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    out = tmp_path / "out"
    out.mkdir()
    a, b = (out / f"o{s}" for s in suffixes[:2])
    b.write_bytes(b"old")
    (os.symlink if link == "symlink" else os.link)(b, a)
    before = contents(out)
    with pytest.raises(ValueError) as e:
        call(inp, str(out / "o"))
    msg = str(e.value)
    assert "are the same file" in msg and str(a) in msg and str(b) in msg, msg
    assert contents(out) == before and os.path.islink(a) == (link == "symlink")


# Write failures (a member that leads to /dev/full) and missing sidecars: the
# message names the file.
def _full(path):
    os.symlink("/dev/full", path)


def _text_matrix(d):
    (d / "m.txt").write_text("0 1 2\n1 1 0\n")
    (d / "m.id").write_text("a\nb\nc\n")


FILE_ERRORS = [
    ("filter .fam", lambda i, o: _full(o + ".fam"),
     lambda i, o: qorvel.bed_filter_to_plink_native(str(i / "g"), o), "{o}.fam"),
    ("convert .fam", lambda i, o: _full(o + ".fam"),
     lambda i, o: qorvel.convert_genotypes(str(i / "g"), o), "{o}.fam"),
    ("prepare .bin.site", lambda i, o: _full(o + ".bin.site"),
     lambda i, o: qorvel.tulvane_prepare_input_bin(str(i / "g"), o + ".bin", het=0.5), "{o}.bin.site"),
    ("prepare .bin", lambda i, o: _full(o + ".bin"),
     lambda i, o: qorvel.tulvane_prepare_input_bin(str(i / "g"), o + ".bin"), "{o}.bin"),
    ("grm npy", lambda i, o: _full(o + ".npy"),
     lambda i, o: qorvel.grm_stream_bed_f32_to_npy(str(i / "g"), o + ".npy", maf_threshold=0.0,
                                                   max_missing_rate=1.0), "{o}.npy"),
    ("bsa raw", lambda i, o: _full(o + "_raw.tsv"),
     lambda i, o: qorvel.preprocess_bsa(str(i / "t.tsv"), "L", "H", o, *BSA_ARGS), "{o}_raw.tsv"),
    ("text matrix without .id", lambda i, o: (_text_matrix(i), os.remove(i / "m.id")),
     lambda i, o: qorvel.TxtChunkReader(str(i / "m.txt")), "{i}/m.id"),
    ("PLINK set without .bim", lambda i, o: os.remove(i / "g.bim"),
     lambda i, o: qorvel.BedChunkReader(str(i / "g")), "{i}/g.bim"),
    ("PLINK set without .bim, filter", lambda i, o: os.remove(i / "g.bim"),
     lambda i, o: qorvel.bed_filter_to_plink_native(str(i / "g"), o), "{i}/g.bim"),
]


@pytest.mark.parametrize("case, setup, call, path", FILE_ERRORS, ids=[c[0] for c in FILE_ERRORS])
def test_a_file_error_names_the_file(tmp_path, rng, case, setup, call, path):
    inp = tmp_path / "in"
    make_inputs(inp, rng)
    out = tmp_path / "out"
    out.mkdir()
    o = str(out / "o")
    setup(inp, o)
    with pytest.raises(Exception) as e:
        call(inp, o)
    assert path.format(i=inp, o=o) in str(e.value), str(e.value)


# Sidecars of a matrix input or a PLINK set that are devices or pipes: refused
# by name, in a child process bounded in memory and time (a regression would
# read /dev/zero until memory runs out, or block on the pipe).
MATRIX_SIDECARS = [
    ("site sidecar /dev/zero", "m.site", lambda p: os.symlink("/dev/zero", p), "TxtChunkReader", "m.txt"),
    ("site sidecar pipe", "m.site", os.mkfifo, "TxtChunkReader", "m.txt"),
    ("sample sidecar pipe", "m.id", os.mkfifo, "TxtChunkReader", "m.txt"),
    ("sample sidecar /dev/zero", "m.id", lambda p: os.symlink("/dev/zero", p), "load_site_info", "m.txt"),
    ("bim sidecar /dev/zero", "m.bim", lambda p: os.symlink("/dev/zero", p), "load_site_info", "m.txt"),
    ("PLINK .bim pipe", "g.bim", os.mkfifo, "load_site_info", "g"),
    ("PLINK .fam /dev/zero", "g.fam", lambda p: os.symlink("/dev/zero", p), "bed_filter_to_plink_native", "g"),
]


@pytest.mark.parametrize("case, name, make, fn, src", MATRIX_SIDECARS, ids=[c[0] for c in MATRIX_SIDECARS])
def test_a_matrix_sidecar_that_is_not_a_regular_file_is_refused(tmp_path, rng, case, name, make, fn, src):
    d = tmp_path / "in"
    make_inputs(d, rng)
    _text_matrix(d)
    if os.path.exists(d / name):
        os.remove(d / name)
    make(str(d / name))
    args = f"{str(d / src)!r}" + (f", {str(tmp_path / 'o')!r}" if fn.startswith("bed_") else "")
    limit_memory = "" if SANITIZED else """
        vm = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))"""
    proc = run_py(f"""
        import resource, qorvel{limit_memory}
        try:
            qorvel.{fn}({args})
        except Exception as e:
            print(type(e).__name__, e)
    """, timeout=120)
    assert f"{d / name}: not a regular file" in proc.stdout, proc.stdout + proc.stderr
