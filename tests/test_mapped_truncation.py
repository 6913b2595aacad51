"""Readers over a file that shrinks after they mapped it: the next read is an
error naming the file, never SIGBUS and never rows of zeros.

Each case runs in its own interpreter (a read past the end of a map kills the
process) and shrinks the file twice: to nothing, and to a length inside the
last mapped page (where the lost bytes would read as zeros)."""
import mmap
import os

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import random_codes, write_bin01, write_plink
from gset_helpers import write_vcf

N_PLINK, M_PLINK = 8, 5000  # 2 bytes a row: a .bed of three pages, two conversion batches
N_MAT = 40


def plink_input(tmp_path):
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=random_codes(np.random.default_rng(5), M_PLINK, N_PLINK))
    write_vcf(tmp_path / "other.vcf", ["v0", "v1"],
              [("1", 1000 * (i + 1), "A", "C", ["0/0", "0/1"]) for i in range(3)])
    return dict(target=prefix + ".bed", prefix=prefix, out=str(tmp_path / "out"),
                fifo=str(tmp_path / "in.vcf"), vcf=str(tmp_path / "other.vcf"), cut=100)


def npy_input(tmp_path):
    path = tmp_path / "m.npy"
    np.save(path, np.arange(100 * N_MAT, dtype=np.float32).reshape(100, N_MAT))
    return dict(target=str(path), rows=100, cut=4 * N_MAT)


def ids(path):
    path.write_text("".join(f"id{j}\n" for j in range(N_MAT)))


def text_input(tmp_path):
    values = np.random.default_rng(6).integers(0, 3, size=(60, N_MAT))
    (tmp_path / "g.txt").write_text("".join(" ".join(map(str, row)) + "\n" for row in values))
    ids(tmp_path / "g.id")
    qorvel.TxtChunkReader(str(tmp_path / "g.txt"))  # makes the NPY cache the reader maps
    return dict(target=str(tmp_path / "~g.npy"), path=str(tmp_path / "g.txt"), cut=4 * N_MAT)


def bin_input(tmp_path):
    x = np.random.default_rng(7).integers(0, 2, size=(300, N_MAT))
    ids(tmp_path / "b.bin.id")
    path = write_bin01(tmp_path / "b.bin", x)
    return dict(target=path, path=path, cut=10)


# A chunk reader shrunk after its first chunk, then read to the end.
CHUNKS = """
    r = qorvel.{reader}
    r.next_chunk(7)
    shrink()
    while r.next_chunk(7) is not None:
        pass
"""
NPY = """
    r = qorvel.NpyMmapReader(target)
    r.get_row(0)
    shrink()
    r.{read}
"""
LM = """
    n = {n}
    y, x, ixx = np.arange(float(n)), np.ones((n, 1)), np.full((1, 1), 1.0 / n)
    qorvel.lm_stream_bed_to_tsv(P["prefix"], y, x, ixx, P["out"] + ".tsv", chunk_size=500,
                                progress_callback=shrink, progress_every=1{extra})
""".format(n=N_PLINK, extra="{extra}")
GRM = """
    qorvel.grm_stream_bed_f32(P["prefix"], max_missing_rate=1.0, block_cols=500, threads=2,
                              progress_callback=shrink, progress_every=1{extra})
"""
CONVERT = """
    qorvel.convert_genotypes(P["prefix"], P["out"], out_fmt="plink", progress_callback=shrink,
                             progress_every=1, threads={threads})
"""
# The merge reads a second input from a pipe whose writer shrinks the .bed
# once the merge has opened both inputs, before it sends the first line.
MERGE = """
    if os.path.exists(P["fifo"]):
        os.unlink(P["fifo"])
    os.mkfifo(P["fifo"])
    writer = subprocess.Popen([sys.executable, "-c",
        "import os, sys; fd = os.open(sys.argv[1], os.O_WRONLY); os.truncate(sys.argv[2], int(sys.argv[3]));"
        "os.write(fd, open(sys.argv[4], 'rb').read()); os.close(fd)", P["fifo"], target, str(size), P["vcf"]])
    try:
        qorvel.merge_genotypes([P["prefix"], P["fifo"]], P["out"] + ".vcf")
    finally:
        writer.kill()
        writer.wait()
"""

# name: (input maker, the reads; `shrink()` shrinks the target file once)
CASES = {
    "BedChunkReader": (plink_input, CHUNKS.format(reader='BedChunkReader(P["prefix"])')),
    "BedChunkReader windowed": (plink_input, CHUNKS.format(reader='BedChunkReader(P["prefix"], mmap_window_mb=1)')),
    "NpyMmapReader.get_row": (npy_input, NPY.format(read='get_row(P["rows"] - 1)')),
    "NpyMmapReader.read_rows": (npy_input, NPY.format(read='read_rows(0, P["rows"])')),
    "NpyMmapReader.next_rows": (npy_input, NPY.format(read='next_rows(P["rows"])')),
    "TxtChunkReader text cache": (text_input, CHUNKS.format(reader='TxtChunkReader(P["path"])')),
    "TxtChunkReader QVBIN001": (bin_input, CHUNKS.format(reader='TxtChunkReader(P["path"])')),
    "convert_genotypes one thread": (plink_input, CONVERT.format(threads=1)),
    "convert_genotypes pool": (plink_input, CONVERT.format(threads=2)),
    "merge_genotypes": (plink_input, MERGE),
    "lm_stream_bed_to_tsv": (plink_input, LM.format(extra="")),
    "lm_stream_bed_to_tsv windowed": (plink_input, LM.format(extra=", mmap_window_mb=1")),
    "grm_stream_bed_f32": (plink_input, GRM.format(extra="")),
    "grm_stream_bed_f32 windowed": (plink_input, GRM.format(extra=", mmap_window_mb=1")),
}

CHILD = """
import os, subprocess, sys
import numpy as np
import qorvel
P = {paths!r}
target = P["target"]
original = open(target, "rb").read()

def case(shrink):
{body}

for size in (0, len(original) - P["cut"]):
    with open(target, "wb") as f:
        f.write(original)
    shrunk = []
    def shrink(*_):
        if not shrunk:
            os.truncate(target, size)
            shrunk.append(size)
    try:
        case(shrink)
    except RuntimeError as e:
        print("error:", e)
    else:
        print("read without an error")
"""


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_file_shrunk_under_a_reader_is_an_error_naming_it(tmp_path, case):
    make, body = case
    paths = make(tmp_path)
    size = os.path.getsize(paths["target"])
    assert size - paths["cut"] > (size - 1) // mmap.PAGESIZE * mmap.PAGESIZE  # the second ends in the last page
    proc = run_py(CHILD.format(paths=paths, body=body), check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 2, proc.stdout
    for line, shrunk_to in zip(lines, (0, size - paths["cut"])):  # each read needs the whole file
        assert line == f"error: {paths['target']}: file was truncated after it was opened: {shrunk_to} bytes, " \
                       f"{size} needed"
