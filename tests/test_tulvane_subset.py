"""Sample subsets of bit-matrix files, against NumPy unpack, select and pack."""
import os

import numpy as np
import pytest

import qorvel
from fixtures import read_bin01, write_bin01


def subset_reference(x, idx):
    return x[:, idx]


@pytest.mark.parametrize("n,idx", [
    (4, [3, 0]),
    (4, [1, 1, 1]),
    (70, list(range(70))),
    (70, [69, 0, 64, 8, 7, 63, 65, 1, 1, 30]),
    (9, [8]),
])
def test_rows_match_numpy(tmp_path, n, idx):
    rng = np.random.default_rng(n + len(idx))
    x = (rng.random((7, n)) < 0.5).astype(np.uint8)
    src = write_bin01(tmp_path / "x.bin", x, extra=b"\xff" * 5)
    out = str(tmp_path / "y.bin")
    assert qorvel.tulvane_subset_bin_samples(src, out, idx) is None
    n_rows, n_samples, bits = read_bin01(out)
    assert (n_rows, n_samples) == (7, len(idx))
    np.testing.assert_array_equal(bits, subset_reference(x, idx))
    data = open(out, "rb").read()
    row_bytes = -(-len(idx) // 8)
    assert len(data) == 32 + 7 * row_bytes  # extra input bytes dropped, padding bits 0
    body = np.frombuffer(data[32:], np.uint8).reshape(7, row_bytes)
    if len(idx) % 8:
        assert not (body[:, -1] >> (len(idx) % 8)).any()


def test_zero_rows(tmp_path):
    src = write_bin01(tmp_path / "x.bin", np.zeros((0, 5)))
    out = tmp_path / "y.bin"
    qorvel.tulvane_subset_bin_samples(src, str(out), [4, 2])
    assert out.read_bytes() == b"QVBIN001" + (0).to_bytes(8, "little") + (2).to_bytes(8, "little") + bytes(8)


def test_sidecars_follow(tmp_path):
    x = np.eye(3, dtype=np.uint8)
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(); b.mkdir()
    src = write_bin01(a / "x.bin", x)
    (a / "x.site").write_text("1\t10\tA\tC|BIN\n1\t20\tA\tC|BIN\n1\t30\tA\tC|BIN\n")
    (a / "x.bin.site").write_text("ignored\n")
    (a / "x.fam").write_text("F S1 0 0 0 -9\n\nF S2 0 0 0 -9\nF S3 0 0 0 -9\n")
    qorvel.tulvane_subset_bin_samples(src, str(b / "y.BIN"), [1, 0, 1])
    assert sorted(os.listdir(b)) == ["y.BIN", "y.bin.id", "y.site"]
    assert (b / "y.site").read_text() == (a / "x.site").read_text()
    assert (b / "y.bin.id").read_text() == "S2\nS1\nS2\n"   # a repeated index repeats its line
    # A .bin.id sidecar is preferred; without any, no ID file is made.
    (a / "x.bin.id").write_text("T1 extra\nT2\nT3\n")
    qorvel.tulvane_subset_bin_samples(src, str(b / "z"), [2])
    assert (b / "z.bin.id").read_text() == "T3\n" and (b / "z.site").exists()
    c = tmp_path / "c"
    c.mkdir()
    bare = write_bin01(c / "x.bin", x)
    qorvel.tulvane_subset_bin_samples(bare, str(c / "w.bin"), [0])
    assert sorted(os.listdir(c)) == ["w.bin", "x.bin"]


@pytest.mark.parametrize("sidecar", [None, "x.bin.id", "x.fam"])
def test_bootstrap_resample_into_a_missing_folder(tmp_path, sidecar):
    # A resample with replacement of a training fold: every drawn sample gets
    # its column and its .bin.id line, repeats included, in draw order; two
    # samples the source sidecar gives one ID keep it. Missing folders of the
    # output are made, with or without a sample sidecar.
    rng = np.random.default_rng(11)
    n = 13
    x = (rng.random((6, n)) < 0.4).astype(np.uint8)
    src = write_bin01(tmp_path / "x.bin", x)
    ids = [f"S{i}" for i in range(n)]
    ids[7] = ids[2]
    if sidecar == "x.bin.id":
        (tmp_path / sidecar).write_text("".join(f"{i}\n" for i in ids))
    elif sidecar == "x.fam":
        (tmp_path / sidecar).write_text("".join(f"F{k} {i} 0 0 0 -9\n" for k, i in enumerate(ids)))
    idx = rng.integers(0, n, size=2 * n)
    idx[:3] = [2, 7, 2]
    out = tmp_path / "boot" / "rep1" / "y.bin"
    qorvel.tulvane_subset_bin_samples(src, str(out), idx.tolist())
    n_rows, n_samples, bits = read_bin01(out)
    assert (n_rows, n_samples) == (6, 2 * n)
    np.testing.assert_array_equal(bits, x[:, idx])
    if sidecar is None:
        assert sorted(os.listdir(out.parent)) == ["y.bin"]
    else:
        assert (out.parent / "y.bin.id").read_text().splitlines() == [ids[i] for i in idx]


@pytest.mark.parametrize("idx,exc,msg", [
    ([], ValueError, r"^tulvane_subset_bin_samples: sample_indices is empty$"),
    ([0, 5], ValueError, r"^tulvane_subset_bin_samples: sample index out of range 5 >= 4$"),
])
def test_argument_errors_touch_nothing(tmp_path, idx, exc, msg):
    src = write_bin01(tmp_path / "x.bin", np.ones((2, 4)))
    out = tmp_path / "y.bin"
    out.write_bytes(b"earlier")
    with pytest.raises(exc, match=msg):
        qorvel.tulvane_subset_bin_samples(src, str(out), idx)
    assert out.read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["x.bin", "y.bin"]


def test_file_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^tulvane_subset_bin_samples: .*No such file"):
        qorvel.tulvane_subset_bin_samples(str(tmp_path / "none.bin"), str(tmp_path / "y.bin"), [0])
    short = write_bin01(tmp_path / "s.bin", np.zeros((3, 10)))
    with open(short, "r+b") as f:
        f.truncate(37)
    with pytest.raises(RuntimeError, match=r"^tulvane_subset_bin_samples: BIN payload truncated "
                                           r"\(have 37, need at least 38\)$"):
        qorvel.tulvane_subset_bin_samples(short, str(tmp_path / "y.bin"), [0])
    ok = write_bin01(tmp_path / "ok.bin", np.zeros((1, 3)))
    (tmp_path / "plain").write_text("")   # a folder that cannot be made: a file holds its name
    with pytest.raises(RuntimeError, match=r"^tulvane_subset_bin_samples: create .*/plain/sub: "):
        qorvel.tulvane_subset_bin_samples(ok, str(tmp_path / "plain" / "sub" / "y.bin"), [0])
    with pytest.raises(OverflowError):
        qorvel.tulvane_subset_bin_samples(short, str(tmp_path / "y.bin"), [-1])
    with pytest.raises(TypeError):
        qorvel.tulvane_subset_bin_samples(short, str(tmp_path / "y.bin"), "0")
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.tulvane_subset_bin_samples(short, str(tmp_path / "y\0.bin"), [0])


def test_output_is_input_refused(tmp_path):
    src = write_bin01(tmp_path / "x.bin", np.ones((2, 4)))
    before = open(src, "rb").read()
    os.link(src, tmp_path / "hard.bin")
    for out in (src, str(tmp_path / "hard.bin")):
        with pytest.raises(ValueError, match=r"^tulvane_subset_bin_samples: out_bin_path is the input file"):
            qorvel.tulvane_subset_bin_samples(src, out, [0])
    assert open(src, "rb").read() == before


def test_failed_sidecar_leaves_earlier_output(tmp_path):
    # Two IDs for four samples: the ID subset fails after the matrix is built.
    src = write_bin01(tmp_path / "x.bin", np.ones((2, 4)))
    (tmp_path / "x.bin.site").write_text("1\t1\tA\tC|BIN\n1\t2\tA\tC|BIN\n")
    (tmp_path / "x.bin.id").write_text("S1\nS2\n")
    out = tmp_path / "y.bin"
    qorvel.tulvane_subset_bin_samples(src, str(out), [1, 0])
    earlier = {p: (tmp_path / p).read_bytes() for p in ("y.bin", "y.bin.site", "y.bin.id")}
    (tmp_path / "x.bin.site").write_text("2\t1\tA\tC|BIN\n2\t2\tA\tC|BIN\n")
    with pytest.raises(RuntimeError, match=r"^sample index out of range while subsetting IDs: 3 >= 2$"):
        qorvel.tulvane_subset_bin_samples(src, str(out), [3])
    assert {p: (tmp_path / p).read_bytes() for p in earlier} == earlier
    assert sorted(os.listdir(tmp_path)) == ["x.bin", "x.bin.id", "x.bin.site", "y.bin", "y.bin.id", "y.bin.site"]
