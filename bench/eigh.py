"""Symmetric eigen-decomposition: native_eigh_from_array_f64 against
numpy.linalg.eigh on the same matrices, medians and ratios, in two orders:
blocks (all calls of one side, then the other's) and alternating calls.

Both compute all eigenvalues and eigenvectors with LAPACK dsyevd of the one
OpenBLAS in the process, NumPy's. A third column calls that library's
dsyevd directly through ctypes (its 64-bit-integer, scipy_-prefixed name), to
show the module's own overhead (input copy, workspace, row-major
eigenvectors).

usage: python bench/eigh.py [--threads k] [n ...]     (default: 1500 2000 4000)
       python bench/eigh.py --caps [n ...]              (default: 600 1500)

--threads k sets OPENBLAS_NUM_THREADS=k before OpenBLAS is loaded.
--caps times native_eigh_from_array_f64 with threads=1 against threads=0 (the
library's own count), alternating, with the CPU time each call used and the
machine's load: threads=1 must keep to one core.
"""
import ctypes
import os
import statistics
import subprocess
import sys
import time

if __name__ == "__main__" and "--threads" in sys.argv:
    _i = sys.argv.index("--threads")
    os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[_i + 1]
    del sys.argv[_i:_i + 2]

import numpy as np  # noqa: E402

import qorvel  # noqa: E402

def numpy_openblas():
    """The OpenBLAS image NumPy has loaded (from this process's maps)."""
    with open("/proc/self/maps") as f:
        paths = sorted({line.split()[-1] for line in f if "openblas" in line.rsplit("/", 1)[-1].lower()})
    assert len(paths) == 1, paths
    return paths[0]


def raw_dsyevd(lib):
    """dsyevd of `lib` on a column-major copy (what a bare Fortran call costs)."""
    f = lib.scipy_dsyevd_64_
    i64 = ctypes.c_int64

    def run(a):
        n = a.shape[0]
        x = np.array(a, order="F", copy=True)
        w = np.empty(n)
        lwork, liwork = 1 + 6 * n + 2 * n * n, 3 + 5 * n
        work = np.empty(lwork)
        iwork = np.empty(liwork, dtype=np.int64)
        info = i64(0)
        f(ctypes.c_char_p(b"V"), ctypes.c_char_p(b"U"), ctypes.byref(i64(n)),
          x.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i64(n)), w.ctypes.data_as(ctypes.c_void_p),
          work.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i64(lwork)),
          iwork.ctypes.data_as(ctypes.c_void_p), ctypes.byref(i64(liwork)), ctypes.byref(info),
          ctypes.c_size_t(1), ctypes.c_size_t(1))
        assert info.value == 0
        return w, x

    return run


def symmetric(n):
    """A random symmetric n x n matrix, the same for the same n."""
    a = np.random.default_rng(n).standard_normal((n, n))
    return (a + a.T) / 2


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def caps(sizes):
    ours = qorvel.native_eigh_from_array_f64
    print(f"{'n':>6}{'reps':>6}{'threads=1 s':>13}{'cpu s':>8}{'threads=0 s':>13}{'cpu s':>8}{'ratio':>8}"
          f"{'count 1/0':>11}")
    for n in sizes:
        a = symmetric(n)
        reps = 7
        wall, cpu, counts = {1: [], 0: []}, {1: [], 0: []}, {}
        for _ in range(reps):
            for t in (1, 0):
                c0, t0 = time.process_time(), time.perf_counter()
                r = ours(a, threads=t)
                wall[t].append(time.perf_counter() - t0)
                cpu[t].append(time.process_time() - c0)
                counts[t] = r[6]
        med = {t: statistics.median(wall[t]) for t in wall}
        mcpu = {t: statistics.median(cpu[t]) for t in cpu}
        print(f"{n:>6}{reps:>6}{med[1]:>13.3f}{mcpu[1]:>8.2f}{med[0]:>13.3f}{mcpu[0]:>8.2f}"
              f"{med[1] / med[0]:>8.2f}{f'{counts[1]}/{counts[0]}':>11}")
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


def main():
    if "--caps" in sys.argv:
        sys.argv.remove("--caps")
        return caps([int(s) for s in sys.argv[1:]] or [600, 1500])
    sizes = [int(s) for s in sys.argv[1:]] or [1500, 2000, 4000]
    ours = qorvel.native_eigh_from_array_f64
    label = ours(np.eye(2))[3]
    lib = ctypes.CDLL(numpy_openblas())
    raw = raw_dsyevd(lib)
    print(f"qorvel label: {label}; BLAS {numpy_openblas()}; "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    print(f"{'n':>6}{'order':>13}{'reps':>6}{'qorvel s':>11}{'numpy s':>11}{'ratio':>8}"
          f"{'raw dsyevd s':>14}{'qorvel/raw':>12}")
    for n in sizes:
        a = symmetric(n)
        runs = {"ours": lambda: ours(a), "numpy": lambda: np.linalg.eigh(a), "raw": lambda: raw(a)}
        w_np = np.linalg.eigh(a)[0]
        for k in ("ours", "raw"):
            w = ours(a)[0] if k == "ours" else raw(a)[0]
            assert np.abs(w - w_np).max() <= 1e-10 * np.abs(w_np).max()
        reps = 7 if n <= 2000 else 5
        for order in ("blocks", "alternating"):
            times = {k: [] for k in runs}
            if order == "blocks":
                for k, fn in runs.items():
                    times[k] = [timed(fn) for _ in range(reps)]
            else:
                for _ in range(reps):
                    for k, fn in runs.items():
                        times[k].append(timed(fn))
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"{n:>6}{order:>13}{reps:>6}{med['ours']:>11.3f}{med['numpy']:>11.3f}"
                  f"{med['ours'] / med['numpy']:>8.3f}{med['raw']:>14.3f}{med['ours'] / med['raw']:>12.2f}")


if __name__ == "__main__":
    main()
