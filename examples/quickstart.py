"""Quick start: feature overlap counts on a small bundled bit matrix.

Each row of data/bits_demo.npy is a 0/1 feature over 32768 samples, packed
64 samples per uint64 word. The script counts carriers per feature and the
carriers shared by every pair of features.
"""
import pathlib
import sys

import numpy as np

import qorvel

root = pathlib.Path(__file__).resolve().parent.parent
bits = np.load(root / "data" / "bits_demo.npy")
counts = [qorvel.popcount(row) for row in bits]
print("carriers per feature:", counts)
shared = np.array([[qorvel.and_popcount(a, b) for b in bits] for a in bits])
print("shared carriers:\n", shared)
both = bits[0].copy()
qorvel.bitand_assign(both, bits[1])
print("carriers of features 0 and 1:", qorvel.popcount(both))
sys.exit(0 if shared.trace() == sum(counts) else 1)
