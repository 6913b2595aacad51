"""Bit kernels against NumPy on the same arrays: median of repeated runs.

usage: python bench/bitwise.py [n_words]
"""
import sys

import numpy as np

import qorvel
from common import median_time


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 22
    rng = np.random.default_rng(1)
    a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    d = a.copy()
    rows = [
        ("popcount", lambda: qorvel.popcount(a), lambda: int(np.bitwise_count(a).sum())),
        ("and_popcount", lambda: qorvel.and_popcount(a, b),
         lambda: int(np.bitwise_count(a & b).sum())),
        ("bitand_assign", lambda: qorvel.bitand_assign(d, b), lambda: np.bitwise_and(d, b, out=d)),
        ("bitor_into", lambda: qorvel.bitor_into(d, b), lambda: np.bitwise_or(d, b, out=d)),
    ]
    print(f"{n} words")
    print(f"{'kernel':<16}{'qorvel ms':>12}{'numpy ms':>12}{'ratio':>8}")
    for name, ours, theirs in rows:
        ours()
        theirs()
        t_ours = median_time(ours, 15)
        t_np = median_time(theirs, 15)
        print(f"{name:<16}{t_ours * 1e3:>12.3f}{t_np * 1e3:>12.3f}{t_ours / t_np:>8.2f}")


if __name__ == "__main__":
    main()
