"""Symmetric eigen-decomposition: native_eigh_from_array_f64 against
numpy.linalg.eigh on the same matrices, runs interleaved, medians and ratios.

Both compute all eigenvalues and eigenvectors with LAPACK dsyevd. The module
calls the OpenBLAS it links (Debian's); NumPy wheels bundle their own OpenBLAS
build. To separate the module's own overhead (input copy, workspace, row-major
eigenvectors) from the difference between the two OpenBLAS builds, a third
column calls the linked library's dsyevd_ directly through ctypes.

usage: python bench/eigh.py [--threads k] [n ...]     (default: 2000 4000)

--threads k sets OPENBLAS_NUM_THREADS=k before either OpenBLAS is loaded, so
both libraries run with k threads (on a shared machine a small k keeps the
busy-waiting BLAS threads from distorting the comparison).
"""
import ctypes
import os
import statistics
import sys
import time

if __name__ == "__main__" and "--threads" in sys.argv:
    _i = sys.argv.index("--threads")
    os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[_i + 1]
    del sys.argv[_i:_i + 2]

import numpy as np  # noqa: E402

import qorvel  # noqa: E402

LINKED_OPENBLAS = "libopenblas.so.0"


def raw_dsyevd(lib):
    """dsyevd_ of `lib` on a column-major copy (what a bare Fortran call costs)."""
    f = lib.dsyevd_
    i32 = ctypes.c_int

    def run(a):
        n = a.shape[0]
        x = np.array(a, order="F", copy=True)
        w = np.empty(n)
        lwork, liwork = 1 + 6 * n + 2 * n * n, 3 + 5 * n
        work = np.empty(lwork)
        iwork = np.empty(liwork, dtype=np.int32)
        info = i32(0)
        f(ctypes.c_char_p(b"V"), ctypes.c_char_p(b"U"), ctypes.byref(i32(n)),
          x.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i32(n)), w.ctypes.data_as(ctypes.c_void_p),
          work.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i32(lwork)),
          iwork.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i32(liwork)), ctypes.byref(info),
          ctypes.c_size_t(1), ctypes.c_size_t(1))
        assert info.value == 0
        return w, x

    return run


def main():
    sizes = [int(s) for s in sys.argv[1:]] or [2000, 4000]
    lib = ctypes.CDLL(LINKED_OPENBLAS)
    raw = raw_dsyevd(lib)
    ours = qorvel.native_eigh_from_array_f64
    label = ours(np.eye(2))[3]
    print(f"qorvel label: {label} (Debian OpenBLAS); numpy OpenBLAS "
          f"{np.show_config(mode='dicts')['Build Dependencies']['blas'].get('version', '?')}; "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    print(f"{'n':>6}{'reps':>6}{'qorvel s':>11}{'numpy s':>11}{'ratio':>8}"
          f"{'raw dsyevd s':>14}{'qorvel/raw':>12}")
    for n in sizes:
        rng = np.random.default_rng(n)
        a = rng.standard_normal((n, n))
        a = (a + a.T) / 2
        runs = {"ours": lambda: ours(a), "numpy": lambda: np.linalg.eigh(a), "raw": lambda: raw(a)}
        # Same answer from all three before timing.
        w_ours = ours(a)[0]
        w_np = np.linalg.eigh(a)[0]
        w_raw = raw(a)[0]
        assert np.abs(w_ours - w_np).max() <= 1e-10 * np.abs(w_np).max()
        assert np.abs(w_raw - w_np).max() <= 1e-10 * np.abs(w_np).max()
        reps = 7 if n <= 2000 else 5
        times = {k: [] for k in runs}
        for _ in range(reps):  # interleaved, so load changes hit all three alike
            for k, fn in runs.items():
                t0 = time.perf_counter()
                fn()
                times[k].append(time.perf_counter() - t0)
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"{n:>6}{reps:>6}{med['ours']:>11.3f}{med['numpy']:>11.3f}"
              f"{med['ours'] / med['numpy']:>8.2f}{med['raw']:>14.3f}{med['ours'] / med['raw']:>12.2f}")


if __name__ == "__main__":
    main()
