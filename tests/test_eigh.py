"""Symmetric eigen-decomposition functions, matrix files and the BLAS/LAPACK
back-end functions."""
import os
import shutil
import subprocess

import numpy as np
import pytest
import scipy.linalg

import qorvel
from conftest import run_py
from fixtures import chacha12_u64, write_npy_raw

DEBIAN_OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-pthread"
EIGH_FUNCTIONS = ("native_eigh_from_array_f64", "native_eigh_from_array_f64_inplace")


def random_symmetric(rng, n):
    a = rng.standard_normal((n, n))
    return (a + a.T) / 2


def check_eigenpairs(a, w, v, tol=1e-10):
    n = a.shape[0]
    scale = max(1.0, np.abs(w).max())
    assert np.all(np.diff(w) >= 0)
    assert np.abs(a @ v - v * w).max() <= tol * scale * n
    assert np.abs(v.T @ v - np.eye(n)).max() <= tol * n


def assert_eigenvalues_close(w, ref, rel=1e-10):
    assert np.abs(w - ref).max() <= rel * np.abs(ref).max()


# ---------------------------------------------------------------------------
# Decomposition.

@pytest.mark.parametrize("driver,label", [(None, "lapack_dsyevd_"), (" EVR ", "lapack_dsyevr_"),
                                          ("syevr", "lapack_dsyevr_"), ("evd", "lapack_dsyevd_")])
def test_matches_numpy_and_scipy_drivers(rng, driver, label):
    a = random_symmetric(rng, 80)
    w, v, sgemm, backend, n, before, during, after, is_lapack, secs = \
        qorvel.native_eigh_from_array_f64(a, driver=driver)
    assert backend.startswith(label) and is_lapack and n == 80 and secs >= 0
    assert sgemm == "accelerate" and backend.endswith(("accelerate", "openblas_dyn"))
    assert_eigenvalues_close(w, np.linalg.eigh(a)[0])
    for d in ("evd", "evr"):
        assert_eigenvalues_close(w, scipy.linalg.eigh(a, eigvals_only=True, driver=d))
    check_eigenpairs(a, w, v)
    assert v.flags.c_contiguous and v.shape == (80, 80)


def test_layouts_and_lower_triangle(rng):
    a = random_symmetric(rng, 31)
    ref = np.linalg.eigh(a)[0]
    garbage = a.copy()
    garbage[np.triu_indices(31, 1)] = np.nan  # only the lower triangle is read
    big = np.zeros((62, 62))
    big[::2, ::2] = a
    for x in (np.asfortranarray(a), garbage, big[::2, ::2]):
        w, v = qorvel.native_eigh_from_array_f64(x)[:2]
        assert_eigenvalues_close(w, ref)
        check_eigenpairs(a, w, v)


def test_non_finite_read_triangle_fails_instead_of_hanging():
    # dsyevr_ does not return on some matrices holding a NaN: every path that
    # reaches it fails instead (the default one after dsyevd_ failed on it).
    out = run_py("""
        import numpy as np, qorvel
        calls = {"default": lambda a: qorvel.native_eigh_from_array_f64(a),
                 "evr": lambda a: qorvel.native_eigh_from_array_f64(a, driver="evr"),
                 "inplace": lambda a: qorvel.native_eigh_from_array_f64_inplace(a, driver="evr")}
        for i, j, bad in ((0, 0, np.nan), (2, 1, np.nan), (3, 0, np.inf)):
            for name, call in calls.items():
                a = np.random.default_rng(0).normal(size=(4, 4))
                a = a + a.T
                a[i, j] = bad
                try:
                    call(a)
                    print(name, i, j, "returned")
                except RuntimeError as e:
                    print(name, i, j, e)
        """, timeout=60).stdout.splitlines()
    assert len(out) == 9
    for line in out:
        name, i, j, text = line.split(" ", 3)
        if name == "default" and text == "returned":
            continue  # dsyevd_ ran to the end with NaN values
        assert f"dsyevr refuses a non-finite matrix element at row {i}, column {j}" in text, line


def test_identity_and_jobz():
    w, v, *rest = qorvel.native_eigh_from_array_f64(np.eye(3))
    assert np.array_equal(w, [1.0, 1.0, 1.0]) and rest[2] == 3 and rest[6] is True
    assert np.allclose(v.T @ v, np.eye(3))
    for jobz in ("n", " N ", "novec", "EigVals", "NoVectors"):
        r = qorvel.native_eigh_from_array_f64(np.diag([3.0, 1.0, 2.0]), jobz=jobz)
        assert r[1] is None and r[3].startswith("lapack_dsyevd_")
        assert np.array_equal(r[0], [1.0, 2.0, 3.0])
    for jobz in ("v", "vectors", ""):
        assert qorvel.native_eigh_from_array_f64(np.eye(2), jobz=jobz)[1] is not None


def test_argument_errors():
    for fn in EIGH_FUNCTIONS:
        f = getattr(qorvel, fn)
        for shape in ((3, 2), (0, 0)):
            with pytest.raises(RuntimeError) as e:
                f(np.zeros(shape))
            assert str(e.value) == f"{fn} expects a non-empty square matrix; got shape={shape}"
        with pytest.raises(TypeError):
            f(np.eye(3, dtype=np.float32))
        with pytest.raises(TypeError):
            f(np.ones(3))
    inplace = qorvel.native_eigh_from_array_f64_inplace
    ro = np.eye(3)
    ro.flags.writeable = False
    for bad in (np.eye(6)[::2, ::2], ro):
        with pytest.raises(RuntimeError) as e:
            inplace(bad)
        assert str(e.value) == ("native_eigh_from_array_f64_inplace expects writable "
                                "contiguous float64 matrix")
    with pytest.raises(OverflowError):
        qorvel.native_eigh_from_array_f64(np.eye(2), threads=-1)


def test_inplace_matches_and_leaves_eigenvectors(rng):
    a = random_symmetric(rng, 40)
    ref = np.linalg.eigh(a)[0]
    c = a.copy()
    w, v, _, backend, *_ = qorvel.native_eigh_from_array_f64_inplace(c)
    assert backend.startswith("lapack_dsyevd_")
    assert_eigenvalues_close(w, ref)
    check_eigenpairs(a, w, v)
    assert v is not c and np.array_equal(c, v.T)  # rows of `a` are the eigenvectors
    f = np.asfortranarray(a)
    w2, v2 = qorvel.native_eigh_from_array_f64_inplace(f)[:2]
    assert np.array_equal(f, v2)  # Fortran order: eigenvectors as columns
    w3, v3, _, backend3, *_ = qorvel.native_eigh_from_array_f64_inplace(a.copy(), driver="evr")
    assert backend3.startswith("lapack_dsyevr_")
    assert_eigenvalues_close(w3, ref)
    check_eigenpairs(a, w3, v3)
    w4, v4 = qorvel.native_eigh_from_array_f64_inplace(a.copy(), jobz="N")[:2]
    assert v4 is None
    assert_eigenvalues_close(w4, ref)


# ---------------------------------------------------------------------------
# The seeded benchmark against an independent ChaCha12 key stream.

@pytest.mark.parametrize("n,seed", [(3, 1), (7, 20260501)])
def test_debug_matches_an_independent_matrix(n, seed):
    draws = iter(chacha12_u64(seed, n * (n + 1) // 2))
    m = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1):
            m[i, j] = m[j, i] = (next(draws) >> 11) * 2.0 ** -53 - 0.5
    ref = np.linalg.eigvalsh(m)
    r = qorvel.native_eigh_debug_f64(n=n, seed=seed)
    assert r[0] == "accelerate" and r[1].startswith("lapack_dsyevd_") and r[2] == "V"
    assert r[3] == n and r[7] is True and r[8] >= 0
    assert abs(r[9] - ref[0]) <= 1e-12 and abs(r[10] - ref[-1]) <= 1e-12
    again = qorvel.native_eigh_debug_f64(n=n, seed=seed, jobz="novectors", driver="dsyevr")
    assert again[2] == "N" and again[1].startswith("lapack_dsyevr_")
    assert abs(again[9] - r[9]) <= 1e-13 and abs(again[10] - r[10]) <= 1e-13
    assert -1.5 <= r[9] <= r[10] <= 1.5


def test_debug_errors_and_memory():
    with pytest.raises(RuntimeError, match="^n must be > 0$"):
        qorvel.native_eigh_debug_f64(n=0)
    for n in (2 ** 32, 10 ** 7):  # n*n overflows; 800 TB
        with pytest.raises(MemoryError):
            qorvel.native_eigh_debug_f64(n=n)


# ---------------------------------------------------------------------------
# Matrix files.

def _eig_file(path, **kw):
    return qorvel.native_eigh_from_matrix_file_f64(str(path), **kw)


def test_npy_files_are_read(tmp_path, rng):
    a = random_symmetric(rng, 12)
    ref = np.linalg.eigh(a)[0]
    np.save(tmp_path / "m.npy", a)
    w, v = _eig_file(tmp_path / "m.npy")[:2]
    assert_eigenvalues_close(w, ref)
    check_eigenpairs(a, w, v)
    for version in ((2, 0), (3, 0)):
        p = tmp_path / f"v{version[0]}.NPY"  # the extension test ignores case
        with open(p, "wb") as f:
            np.lib.format.write_array(f, a, version=version)
        assert_eigenvalues_close(_eig_file(f"  {p}  ")[0], ref)  # path trimmed
    a32 = np.array([[2, 1], [1, 2]], dtype="<f4")
    np.save(tmp_path / "f4.npy", a32)
    assert np.allclose(_eig_file(tmp_path / "f4.npy")[0], [1, 3], rtol=1e-12)
    np.save(tmp_path / "one.npy", np.array([4.5]))
    assert _eig_file(tmp_path / "one.npy")[0].tolist() == [4.5]


@pytest.mark.parametrize("header,payload,version,message", [
    ("{'descr': '<f8', 'fortran_order': False, 'shape': (4,), }", b"\0" * 32, (1, 0),
     "GRM/kinship matrix must be non-empty square, got (4, 1)"),
    ("{'descr': '>f8', 'fortran_order': False, 'shape': (1, 1), }", b"\0" * 8, (1, 0),
     "big-endian NPY float dtype is not supported"),
    ("{'descr': '<i8', 'fortran_order': False, 'shape': (1, 1), }", b"\0" * 8, (1, 0),
     "NPY dtype is not supported for eigh: <i8"),
    ("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 2), }",
     np.eye(2).tobytes(), (1, 0), "fortran_order=True NPY is not supported"),
    ("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", b"\0" * 31, (2, 0),
     "NPY data truncated"),
    ("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1), }",
     np.array([np.nan]).tobytes(), (1, 0), "matrix contains non-finite values"),
    ("{'fortran_order': False, 'shape': (1, 1), }", b"\0" * 8, (1, 0),
     "NPY header missing descr field"),
    ("{'descr': '<f8', 'shape': (2, 3, 4), }", b"", (1, 0), "unsupported NPY shape rank: [2, 3, 4]"),
    ("{'descr': '<f8', 'shape': (2, 3), }", b"", (4, 0), "unsupported NPY version: 4.0"),
])
def test_npy_file_errors(tmp_path, header, payload, version, message):
    p = write_npy_raw(tmp_path / "bad.npy", header, payload, version)
    with pytest.raises(RuntimeError) as e:
        _eig_file(p)
    assert str(e.value) == f"{p}: {message}"


def test_npy_small_and_missing_files(tmp_path):
    (tmp_path / "tiny.npy").write_bytes(b"\x93NUMPY\x01")
    (tmp_path / "magic.npy").write_bytes(b"\x93NUMPZ\x01\x00\x00\x00\x00\x00")
    cases = {"tiny.npy": "NPY file too small", "magic.npy": "invalid NPY magic",
             "missing.npy": "open NPY failed: No such file or directory (os error 2)",
             "missing.txt": "open text matrix failed: No such file or directory (os error 2)"}
    for name, message in cases.items():
        with pytest.raises(RuntimeError) as e:
            _eig_file(tmp_path / name)
        assert str(e.value) == f"{tmp_path / name}: {message}"
    with pytest.raises(RuntimeError, match="^path must not be empty$"):
        qorvel.native_eigh_from_matrix_file_f64("   ")


@pytest.mark.parametrize("text", [
    "1 0 0\n\n0 2 0\n   \n0 0 3\n",
    "1,0,0\r\n0, 2 ,0\r\n0,0,3",
    "1\t0\t0\n0\t2\t0\n0\t0\t3\n",
    "1,,0,0\n0,2,0\n0,0,+3e0\n",
])
def test_text_files_are_read(tmp_path, text):
    p = tmp_path / "m.npz"  # any extension but npy is text
    p.write_text(text)
    w, v, _, backend, n, *_ = _eig_file(p)
    assert w.tolist() == [1.0, 2.0, 3.0] and n == 3 and backend.startswith("lapack_")


@pytest.mark.parametrize("content,message", [
    (b"1 2 3\n\n1,2\n", "text matrix row width mismatch at line 3: got 2, expected 3"),
    (b"1 2 3\n4 5 6\n", "GRM/kinship matrix must be non-empty square, got (2, 3)"),
    (b"1 abc\n0 1\n", "invalid float at line 1: abc"),
    (b"1 0\n0 nan\n", "non-finite value at line 2: nan"),
    (b"1 0\n0 1e400\n", "non-finite value at line 2: 1e400"),
    (b"\n  \n", "text matrix is empty"),
    (b"1 0\n0 \xff\n", "read line 2 failed: stream did not contain valid UTF-8"),
    (b"0x10\n", "invalid float at line 1: 0x10"),
])
def test_text_file_errors(tmp_path, content, message):
    p = tmp_path / "m.txt"
    p.write_bytes(content)
    with pytest.raises(RuntimeError) as e:
        _eig_file(p)
    assert str(e.value) == f"{p}: {message}"


# ---------------------------------------------------------------------------
# Back ends and thread counts (each setting in a fresh process).

THREAD_VARS = ["OMP_NUM_THREADS", "OMP_MAX_THREADS", "OPENBLAS_NUM_THREADS",
               "OPENBLAS_MAX_THREADS", "MKL_NUM_THREADS", "MKL_MAX_THREADS", "BLIS_NUM_THREADS",
               "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "QV_MLM_BLAS_THREADS"]


# The process environment as C sees it (os.environ is a snapshot).
REAL_ENV = ("import ctypes; _libc = ctypes.CDLL(None); _libc.getenv.restype = ctypes.c_char_p; "
            "real_env = lambda k: (_libc.getenv(k.encode()) or b'<unset>').decode()")


@pytest.mark.parametrize("value,expect", [
    (None, "accelerate"), ("openblas", "accelerate"), ("blas", "accelerate"),
    ("ACCELERATE", "accelerate"), ("whatever", "accelerate"), ("  NaTiVe \t", "native"),
])
def test_sgemm_backend_choice(value, expect):
    env = {} if value is None else {"QV_NATIVE_BLAS_BACKEND": value}
    out = run_py("import qorvel; print(qorvel.native_sgemm_backend())", env)
    assert out.stdout.strip() == expect


def test_native_backend_labels_and_threads():
    out = run_py(f"""
        import os, numpy as np, qorvel
        {REAL_ENV}
        os.environ['VECLIB_MAXIMUM_THREADS'] = '4'
        r = qorvel.native_eigh_from_array_f64(np.diag([2.0, 1.0]))
        print(r[2], r[3], r[5], qorvel.native_blas_get_num_threads())
        print(qorvel.native_blas_set_num_threads(0))
        print(','.join(real_env(k) for k in {THREAD_VARS!r}))
    """, {"QV_NATIVE_BLAS_BACKEND": "native"}).stdout.split()
    assert out[:4] == ["native", "lapack_dsyevd_native", "-1", "-1"]
    assert out[4] == "False" and out[5] == ",".join(["1"] * 10)


# The thread count of NumPy's OpenBLAS read by its own call, not through the module.
PROVIDER_THREADS = (
    "import ctypes; "
    "_ob = next(l.split()[-1] for l in open('/proc/self/maps') if 'scipy_openblas' in l); "
    "blas_threads = ctypes.CDLL(_ob).scipy_openblas_get_num_threads64_")


def test_thread_counts_around_a_call():
    # The counts are those of the BLAS that runs; threads=n holds for the
    # call only, and the variables are written by the setter alone.
    out = run_py(f"""
        import numpy as np, qorvel
        {REAL_ENV}
        {PROVIDER_THREADS}
        a = np.diag([2.0, 1.0])
        print(qorvel.native_blas_set_num_threads(3), qorvel.native_blas_get_num_threads(), blas_threads())
        print(','.join(real_env(k) for k in {THREAD_VARS!r}))
        print(*qorvel.native_eigh_from_array_f64(a, threads=4)[5:8], blas_threads())
        print(*qorvel.native_eigh_debug_f64(n=4, threads=1)[4:7], blas_threads())
        print(*qorvel.native_eigh_from_array_f64(a)[5:8])
        print(','.join(real_env(k) for k in {THREAD_VARS!r}))
    """).stdout.splitlines()
    assert out == ["True 3 3", ",".join(["3"] * 10), "3 4 3 3", "3 1 3 3", "3 3 3", ",".join(["3"] * 10)]


def test_threads_cap_the_blas_that_runs():
    # A call with threads=1 runs every BLAS call single-threaded, also those
    # of its calling thread, and puts the count back: read by the
    # eigen-decomposition's report and, for the relationship matrix, at its
    # progress points.
    out = run_py(f"""
        import numpy as np, qorvel
        {PROVIDER_THREADS}
        from threadpoolctl import threadpool_limits
        rng = np.random.default_rng(1)
        a = rng.standard_normal((300, 300)); a = a + a.T
        with threadpool_limits(limits=3, user_api="blas"):
            r = qorvel.native_eigh_from_array_f64(a, threads=1)
            print(*r[5:8], blas_threads())
            w = np.linalg.eigh(a)[0]
            print(np.abs(r[0] - w).max() <= 1e-10 * np.abs(w).max())
            n, m = 300, 8000
            codes = rng.choice(np.array([0, 2, 3], np.uint8), (m, n))
            packed = np.zeros((m, (n + 3) // 4), np.uint8)
            for s in range(4):
                packed[:, :(n - s + 3) // 4] |= codes[:, s::4] << (2 * s)
            seen = []
            g = qorvel.grm_packed_f32(packed, n, np.zeros(m, bool), np.full(m, 0.3, np.float32), block_cols=1000,
                                      threads=1, progress_callback=lambda *_: seen.append(blas_threads()),
                                      progress_every=1000)
            print(len(seen) >= 4, sorted(set(seen)), blas_threads())
            x = np.array([0.0, 0, 1, 2])[codes] - 0.6
            print(np.allclose(g, x.T @ x / (m * 2 * 0.3 * 0.7), rtol=1e-4, atol=1e-4))
    """, {"WORKPOOL_NUM_THREADS": "4"}).stdout.splitlines()
    assert out == ["3 1 3 3", "True", "True [1] 3", "True"]


def test_mixed_model_scans_cap_the_blas_that_runs():
    # The rotations of the mixed-model scans run BLAS on the calling thread
    # too: with threads=1 the provider runs single-threaded for the scan and
    # gets its count back after it.
    out = run_py(f"""
        import numpy as np, qorvel
        {PROVIDER_THREADS}
        from threadpoolctl import threadpool_limits
        rng = np.random.default_rng(2)
        n, m = 200, 64
        codes = rng.choice(np.array([0, 2, 3], np.uint8), (m, n))
        packed = np.zeros((m, (n + 3) // 4), np.uint8)
        for s in range(4):
            packed[:, :(n - s + 3) // 4] |= codes[:, s::4] << (2 * s)
        flip, maf = np.zeros(m, bool), np.full(m, 0.3, np.float32)
        w, v = np.linalg.eigh(np.cov(rng.standard_normal((n, 3 * n))))
        u_t = np.ascontiguousarray(v.T, dtype=np.float32)
        x = np.ones((n, 1))
        y = rng.standard_normal(n)
        with threadpool_limits(limits=3, user_api="blas"):
            seen = []
            qorvel.lmm_reml_assoc_packed_f32(packed, n, flip, maf, w, u_t.astype(np.float64) @ x, u_t @ y, u_t,
                                             threads=1, rotate_block_rows=16, progress_every=16,
                                             progress_callback=lambda *_: seen.append(blas_threads()))
            print(len(seen) >= 2, sorted(set(seen)), blas_threads())
            seen.clear()
            qorvel.fastlmm_assoc_packed_f32(packed, n, flip, maf, v.astype(np.float32), w.astype(np.float32), y,
                                            threads=1, progress_every=16,
                                            progress_callback=lambda *_: seen.append(blas_threads()))
            print(len(seen) >= 2, sorted(set(seen)), blas_threads())
    """, {"WORKPOOL_NUM_THREADS": "4"}).stdout.splitlines()
    assert out == ["True [1] 3", "True [1] 3"]


@pytest.fixture(scope="module")
def fake_openblas_dir(tmp_path_factory):
    """A library named like OpenBLAS that opens but has dsyevd_ only."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    d = tmp_path_factory.mktemp("fakeblas")
    (d / "fake.c").write_text("void dsyevd_(void) {}\n")
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(d / "libopenblas.so.0"), str(d / "fake.c")],
                   check=True)
    (d / "libOpenBLAS_broken.so").write_text("not an ELF file")
    return d


EIGH_PROBE = """
    import numpy as np, qorvel
    a = np.array([[2.0, 1.0], [1.0, 2.0]])
    print(qorvel.native_eigh_lapack_backend())
    for f in (qorvel.native_eigh_from_array_f64, qorvel.native_eigh_from_array_f64_inplace):
        for kw in ({{}}, {{'require_lapack': True}}):
            try:
                r = f(a.copy(), **kw)
                print(r[3], np.round(r[0], 12).tolist())
            except RuntimeError as e:
                print('ERR', e)
"""


@pytest.mark.skipif(not os.path.isdir(DEBIAN_OPENBLAS_DIR), reason="no Debian OpenBLAS")
def test_runtime_openblas_serves_when_requested():
    out = run_py(EIGH_PROBE.format(), {"QV_NATIVE_EIGH_LAPACK_BACKEND": " OpenBLAS ",
                                       "QV_OPENBLAS_LIB_PATH": f" {DEBIAN_OPENBLAS_DIR} "})
    lines = out.stdout.splitlines()
    assert lines[0] == "openblas_dyn"
    assert lines[1:] == ["lapack_dsyevd_openblas_dyn [1.0, 3.0]"] * 4


def test_missing_runtime_openblas_and_inhouse_fallback(fake_openblas_dir):
    env = {"QV_NATIVE_LAPACK_BACKEND": "openblas", "QV_OPENBLAS_LIB_PATH": str(fake_openblas_dir)}
    lines = run_py(EIGH_PROBE.format(), env).stdout.splitlines()
    failed = ("ERR LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd: dsyevd workspace query "
              "dispatch unavailable; dsyevr: dsyevr workspace query dispatch unavailable")
    inplace = ("ERR inplace LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd workspace query "
               "dispatch unavailable")
    assert lines == ["accelerate", failed, failed, inplace, inplace]
    env["QV_EIGH_ALLOW_INHOUSE_FALLBACK"] = "1"
    lines = run_py(EIGH_PROBE.format(), env).stdout.splitlines()
    assert lines == ["accelerate", "inhouse [1.0, 3.0]",
                     "ERR native_eigh_from_array_f64 expected LAPACK backend, got inhouse",
                     inplace, inplace]
    # On Auto a missing run-time library leaves the linked provider in charge;
    # the labels follow whatever the provider rule picked.
    env = {"QV_OPENBLAS_LIB_PATH": str(fake_openblas_dir), "QV_NATIVE_EIGH_LAPACK_BACKEND": "auto"}
    lines = run_py(EIGH_PROBE.format(), env).stdout.splitlines()
    assert lines[1:] == [f"lapack_dsyevd_{lines[0]} [1.0, 3.0]"] * 4


def test_inhouse_eigenvectors_are_ordered(fake_openblas_dir):
    out = run_py("""
        import numpy as np, qorvel
        rng = np.random.default_rng(5)
        a = rng.standard_normal((30, 30)); a = a + a.T
        w, v, _, label = qorvel.native_eigh_from_matrix_file_f64.__self__ and \\
            qorvel.native_eigh_from_array_f64(a)[:4]
        ref = np.linalg.eigh(a)[0]
        print(label, np.all(np.diff(w) >= 0), np.abs(w - ref).max() < 1e-10 * np.abs(ref).max(),
              np.abs(a @ v - v * w).max() < 1e-9, np.abs(v.T @ v - np.eye(30)).max() < 1e-10)
    """, {"QV_NATIVE_EIGH_LAPACK_BACKEND": "openblas",
          "QV_OPENBLAS_LIB_PATH": str(fake_openblas_dir / "libopenblas.so.0"),
          "QV_EIGH_ALLOW_INHOUSE_FALLBACK": "on"})
    assert out.stdout.split() == ["inhouse", "True", "True", "True", "True"]
