"""gfd_packbits_from_dosage_block against np.packbits(..., bitorder="little")."""
import numpy as np
import pytest

import qorvel


def reference(block):
    block = np.asarray(block, dtype=np.float64)
    cls = np.full(block.shape, -1)
    ok = np.isfinite(block) & (block >= 0)
    cls[ok & (block < 0.5)] = 0
    cls[ok & (block >= 0.5) & (block < 1.5)] = 1
    cls[ok & (block >= 1.5)] = 2
    for r in range(block.shape[0]):
        c = [np.sum(cls[r] == k) for k in range(3)]
        fill = 0 if c[0] >= c[1] and c[0] >= c[2] else (1 if c[1] >= c[2] else 2)
        cls[r][cls[r] < 0] = fill
    first = np.packbits(cls >= 1, axis=1, bitorder="little")
    second = np.packbits(cls <= 1, axis=1, bitorder="little")
    out = np.empty((2 * block.shape[0], first.shape[1]), dtype=np.uint8)
    out[0::2], out[1::2] = first, second
    return out


def test_random_blocks_and_layouts(rng):
    for rows, n in [(1, 1), (7, 9), (33, 64), (50, 1003)]:
        vals = rng.choice(np.array([0, 1, 2, -9, np.nan, 0.49, 0.5, 1.49, 1.5, 7.0, -0.3, np.inf],
                                   dtype=np.float32), size=(rows, n))
        want = reference(vals)
        got = qorvel.gfd_packbits_from_dosage_block(vals)
        assert got.dtype == np.uint8 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(qorvel.gfd_packbits_from_dosage_block(np.asfortranarray(vals)), want)
        np.testing.assert_array_equal(qorvel.gfd_packbits_from_dosage_block(vals[::-1]), want.reshape(rows, 2, -1)[::-1].reshape(2 * rows, -1))


@pytest.mark.parametrize("row,planes", [
    ([0, 1, 2, -9], (0x06, 0x0B)),
    ([2, 2, -9], (0x07, 0x00)),
    ([1, 2, 2, 1, np.nan], (0x1F, 0x19)),
    ([-0.0, -0.3, 0.49, 0.5], (0x08, 0x0F)),  # -0.0 is class 0; the missing value fills with 0
])
def test_listed_rows(row, planes):
    got = qorvel.gfd_packbits_from_dosage_block(np.array([row], dtype=np.float32))
    assert tuple(got[:, 0]) == planes


def test_shapes_and_type_errors():
    assert qorvel.gfd_packbits_from_dosage_block(np.zeros((3, 0), np.float32)).shape == (0, 0)
    assert qorvel.gfd_packbits_from_dosage_block(np.zeros((0, 5), np.float32)).shape == (0, 1)
    out = qorvel.gfd_packbits_from_dosage_block(np.ones((1, 9), np.float32))
    assert out.shape == (2, 2) and out[0, 1] == 1 and out[1, 1] == 1
    for bad in (np.zeros((2, 2)), np.zeros(4, np.float32), [[0.0]]):
        with pytest.raises(TypeError, match="argument 'block'"):
            qorvel.gfd_packbits_from_dosage_block(bad)
