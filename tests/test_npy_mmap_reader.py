"""NpyMmapReader: rows against numpy.load(mmap_mode="r"), the cursor, and the
header checks with their messages."""
import struct

import numpy as np
import pytest

import qorvel
from fixtures import write_npy_raw


def hdr(descr="<f4", shape="(3, 4)", order="False", q="'"):
    return "{" + f"{q}descr{q}: {q}{descr}{q}, {q}fortran_order{q}: {order}, {q}shape{q}: {shape}, " + "}"


def test_rows_match_numpy(tmp_path):
    rng = np.random.default_rng(2)
    a = rng.standard_normal((7, 5)).astype(np.float32)
    path = str(tmp_path / "a.npy")
    np.save(path, a)
    ref = np.load(path, mmap_mode="r")
    r = qorvel.NpyMmapReader(path)
    assert (r.path, r.n_rows, r.n_cols, r.cursor) == (path, 7, 5, 0)
    for i in range(7):
        row = r.get_row(i)
        assert row.dtype == np.float32 and row.shape == (5,)
        np.testing.assert_array_equal(row, ref[i])
    got = [r.next_rows(3) for _ in range(4)]
    assert [g.shape for g in got] == [(3, 5), (3, 5), (1, 5), (0, 5)] and r.cursor == 7
    np.testing.assert_array_equal(np.concatenate(got), ref)
    np.testing.assert_array_equal(r.read_rows(2, 4), ref[2:6])
    np.testing.assert_array_equal(r.read_rows(5, 2**64 - 1), ref[5:])
    assert r.read_rows(7, 5).shape == (0, 5) and r.read_rows(0, 0).shape == (0, 5) and r.cursor == 7
    r.reset()
    assert r.cursor == 0
    r.seek(6)
    np.testing.assert_array_equal(r.next_rows(9), ref[6:])
    r.seek(7)
    assert r.next_rows(1).shape == (0, 5)


def test_range_errors_leave_the_cursor(tmp_path):
    path = str(tmp_path / "a.npy")
    np.save(path, np.arange(20, dtype=np.float32).reshape(5, 4))
    r = qorvel.NpyMmapReader(path)
    r.seek(2)
    with pytest.raises(IndexError, match=r"row_index out of range: 6 > n_rows=5"):
        r.seek(6)
    with pytest.raises(IndexError, match=r"row_index out of range: 5 >= n_rows=5"):
        r.get_row(5)
    with pytest.raises(RuntimeError, match=r"start_row out of range: 6 > n_rows=5"):
        r.read_rows(6, 5)
    with pytest.raises(OverflowError):
        r.seek(-1)
    assert r.cursor == 2


def test_header_forms_accepted(tmp_path):
    data = np.arange(12, dtype=np.float32)
    cases = [
        (hdr(), (1, 0), (3, 4), data.reshape(3, 4)),
        (hdr(q='"', order="false"), (2, 0), (3, 4), data.reshape(3, 4)),
        (hdr(descr="|f4", shape="( 3 , 4 ,)"), (3, 0), (3, 4), data.reshape(3, 4)),
        (hdr(shape="(12,)"), (1, 0), (12, 1), data.reshape(12, 1)),
        (hdr(shape="(+3, 4)"), (1, 0), (3, 4), data.reshape(3, 4)),
        (hdr(shape="(0, 4)"), (1, 0), (0, 4), np.zeros((0, 4), np.float32)),
    ]
    for i, (h, version, shape, want) in enumerate(cases):
        path = write_npy_raw(str(tmp_path / f"{i}.npy"), h, want.tobytes() + b"x", version)
        r = qorvel.NpyMmapReader(path)
        assert (r.n_rows, r.n_cols) == shape, h
        np.testing.assert_array_equal(r.next_rows(100), want)
        assert r.next_rows(10).shape == (0, shape[1])


@pytest.mark.parametrize("raw, msg", [
    (b"\x93NUMPY\x01\x00\x00", "NPY file too small"),
    (b"", "NPY file too small"),
    (b"\x93NUMPZ\x01\x00\x10\x00" + b" " * 16, "invalid NPY magic"),
    (b"\x93NUMPY\x02\x00\x10\x00\x00", "NPY file too small for v2/v3 header"),
    (b"\x93NUMPY\x04\x00\x10\x00" + b" " * 16, "unsupported NPY version: 4.0"),
    (b"\x93NUMPY\x01\x00\xff\x00" + b" " * 16, "NPY header exceeds file size"),
    (b"\x93NUMPY\x01\x00\x04\x00{\xff }", "invalid utf-8 sequence of 1 bytes from index 1"),
])
def test_preamble_failures(tmp_path, raw, msg):
    path = tmp_path / "x.npy"
    path.write_bytes(raw)
    with pytest.raises(RuntimeError) as e:
        qorvel.NpyMmapReader(str(path))
    assert str(e.value) == f"{path}: {msg}"


# A refused dtype, order or rank says what the reader takes and, where it
# helps, how to save the array so.
READ = "; NpyMmapReader reads little-endian float32 ('<f4'), 2-D (1-D as one column), C order"
SAVE = "; save it with np.save(path, np.ascontiguousarray(a, dtype='<f4'))"
FORTRAN = "fortran_order=True NPY is not supported" + READ + SAVE


@pytest.mark.parametrize("header, payload, msg", [
    (hdr(descr=">f4"), 48, "NPY dtype is not float32: found '>f4' (big-endian float32)" + READ + SAVE),
    (hdr(descr="<f8"), 96, "NPY dtype is not float32: found '<f8' (float64, NumPy's default)" + READ + SAVE),
    (hdr(order="True"), 48, FORTRAN),
    (hdr(q='"', order="true"), 48, FORTRAN),
    # The value is read whatever the blanks around the colon.
    ("{'descr': '<f4','fortran_order':True,'shape':(3,4)}", 48, FORTRAN),
    ("{'descr': '<f4', 'fortran_order' :  True, 'shape': (3, 4)}", 48, FORTRAN),
    (hdr(shape="()"), 4, "unsupported NPY shape rank: 0" + READ),
    (hdr(shape="(2, 3, 2)"), 48, "unsupported NPY shape rank: 3" + READ),
    (hdr(shape="(-3, 4)"), 48, "invalid NPY shape dimension: -3"),
    (hdr(shape="(3, x)"), 48, "invalid NPY shape dimension: x"),
    ("{'descr': '<f4', 'fortran_order': False}", 48, "NPY header missing shape field"),
    ("{'descr': '<f4', 'fortran_order': False, 'shape': 3, 4}", 48, "NPY header has malformed shape tuple"),
    (hdr(), 47, "NPY data truncated"),
    (hdr(shape="(4294967296, 4294967296)"), 0, "NPY data size overflow"),
    (hdr(shape="(0, 4611686018427387904)"), 0, "NPY row byte size overflow"),
])
def test_header_failures(tmp_path, header, payload, msg):
    path = write_npy_raw(str(tmp_path / "x.npy"), header, b"\0" * payload)
    with pytest.raises(RuntimeError) as e:
        qorvel.NpyMmapReader(path)
    assert str(e.value) == f"{path}: {msg}"


def test_open_failures(tmp_path):
    with pytest.raises(RuntimeError, match=r"failed to open .*missing.npy: No such file"):
        qorvel.NpyMmapReader(str(tmp_path / "missing.npy"))
    with pytest.raises(RuntimeError, match=r"failed to mmap"):
        qorvel.NpyMmapReader(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        qorvel.NpyMmapReader("a\0.npy")
