"""Misuse and damaged input: errors, never a crash, a hang or a lost file."""
import os

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import pack_codes, random_codes, write_hapmap, write_plink
from gset_helpers import write_vcf

SANITIZED = bool(os.environ.get("QV_SANITIZED"))


def _packed_record(rng, m=6, n=10):
    codes = random_codes(rng, m, n)
    return pack_codes(codes), n, np.zeros(m, dtype=bool), np.full(m, 0.3, dtype=np.float32)


def _pool_calls(rng, tmp_path):
    """One call per family that takes `threads`; each takes the count."""
    n = 10
    y = rng.random(n)
    x = np.ones((n, 1))
    ixx = np.full((1, 1), 1.0 / n)
    g = rng.random((3, n)).astype(np.float32)
    packed, n, flip, maf = _packed_record(rng, n=n)
    idx = np.arange(n, dtype=np.int64)
    prefix = tmp_path / "set"
    write_plink(prefix, codes=random_codes(rng, 6, n))
    m = packed.shape[0]
    return {
        "glmf32": lambda t: qorvel.glmf32(y, x, ixx, g, threads=t),
        "glmf32_packed_assoc": lambda t: qorvel.glmf32_packed_assoc(
            y, x, ixx, packed, n, flip, maf, threads=t),
        "grm_packed_f32": lambda t: qorvel.grm_packed_f32(packed, n, flip, maf, threads=t),
        "packed_malpha_f64": lambda t: qorvel.packed_malpha_f64(
            packed, n, flip, maf, idx, np.ones(n), threads=t),
        "cross_grm_times_alpha_packed_f64": lambda t: qorvel.cross_grm_times_alpha_packed_f64(
            packed, n, flip, maf, idx, np.ones(m), np.zeros(m), 1.0, 1.0, 1.0, 1.0, threads=t),
        "bed_packed_signed_hash_f32": lambda t: qorvel.bed_packed_signed_hash_f32(
            packed, n, flip, maf, 4, threads=t),
        "lm_stream_bed_to_tsv": lambda t: qorvel.lm_stream_bed_to_tsv(
            str(prefix), y, x, ixx, str(tmp_path / "out.tsv"), threads=t),
        "grm_stream_bed_f32": lambda t: qorvel.grm_stream_bed_f32(str(prefix), threads=t),
        "lmm_reml_chunk_f32": lambda t: qorvel.lmm_reml_chunk_f32(
            np.linspace(0.5, 2.0, n), x, y, -2.0, 2.0, g, threads=t),
    }


@pytest.mark.parametrize("threads", [2**31, 10**7])
def test_a_pool_that_cannot_be_made_is_an_error_naming_the_count(rng, tmp_path, threads):
    for name, call in _pool_calls(rng, tmp_path).items():
        with pytest.raises(RuntimeError, match=rf"workpool pool: .*\b{threads}\b"):
            call(threads)
        call(2)  # the same family still works with a pool it can have


@pytest.mark.skipif(SANITIZED, reason="an address-space limit and the sanitizer's shadow memory exclude each other")
def test_a_pool_the_system_refuses_part_way_is_an_error_not_an_abort():
    # Under an address-space limit the thread stacks run out after a few
    # hundred threads: the call fails, and the process goes on.
    proc = run_py("""
        import resource, numpy as np, qorvel
        y = np.arange(10.0); x = np.ones((10, 1)); ixx = np.full((1, 1), 0.1)
        g = np.ones((2, 10), dtype=np.float32)
        qorvel.glmf32(y, x, ixx, g, threads=2)
        vm = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        try:
            qorvel.glmf32(y, x, ixx, g, threads=50000)
        except RuntimeError as e:
            print("refused:", e)
        print(qorvel.glmf32(y, x, ixx, g, threads=3).shape)
    """)
    assert "refused: workpool pool: cannot start 50000 threads" in proc.stdout
    assert "(2, 4)" in proc.stdout


# ---------------------------------------------------------------------------
# No thread can be started (a process at its pids limit, which binds root as
# well): every call either does its work on the calling thread or raises a
# RuntimeError naming the threads it could not start; none waits for ever,
# none raises InternalError, none ends the process. A preloaded shim makes
# every pthread_create fail with EAGAIN once the script turns it on.

_SHIM = os.path.abspath(os.path.join(os.environ.get("QV_BINDTEST_DIR", os.path.join(os.path.dirname(__file__), "..", "build",
                                                                      "ctest", "bindtest")),
                                     "libqv_refuse_threads.so"))

_NO_THREAD_CASES = {
    # name: (call, what happens without threads: "done" = the same result as
    # with them, else the RuntimeError's text)
    "VcfStreamWriter gz": ("write_gz(qorvel.VcfStreamWriter, 'o.vcf.gz')", "done"),
    "HmpStreamWriter gz": ("write_gz(qorvel.HmpStreamWriter, 'o.hmp.gz')", "done"),
    "in-memory prune": ("qorvel.bed_packed_ld_prune_maf_priority(packed, n, chrom, pos, window_variants=20)",
                        "done"),
    "BedChunkReader.next_chunk": ("qorvel.BedChunkReader(prefix).next_chunk(50)", "done"),
    "load_bed_2bit_packed": ("qorvel.load_bed_2bit_packed(prefix)", "done"),
    "bed_prune_to_plink_native": ("qorvel.bed_prune_to_plink_native(prefix, 'pr', window_variants=20)", "done"),
    "lm_stream_bed_to_tsv windowed": (
        "qorvel.lm_stream_bed_to_tsv(prefix, y, x, ixx, 'lm.tsv', mmap_window_mb=1)",
        "failed to spawn thread: cannot start 1 threads: Resource temporarily unavailable"),
    "glmf32_packed_assoc_to_tsv": (
        "qorvel.glmf32_packed_assoc_to_tsv(y, x, ixx, packed, n, flip, maf, *meta, 'g.tsv')",
        "failed to spawn thread: cannot start 1 threads: Resource temporarily unavailable"),
    "a pool of 2": ("qorvel.glmf32_packed_assoc(y, x, ixx, packed, n, flip, maf, threads=2)",
                    "workpool pool: cannot start 2 threads: thread 1 failed to start: "
                    "Resource temporarily unavailable"),
}


@pytest.mark.skipif(not os.path.exists(_SHIM), reason="needs the thread-refusing shim of the test build")
def test_without_threads_calls_work_on_the_caller_or_raise_runtime_error(tmp_path):
    cases = "\n".join(f"            ({name!r}, lambda: {call})," for name, (call, _) in _NO_THREAD_CASES.items())
    proc = run_py(f"""
        import ctypes, gzip, os, sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import qorvel
        from fixtures import pack_codes, random_codes, write_plink
        os.chdir({str(tmp_path)!r})
        rng = np.random.default_rng(5)
        n, m = 30, 200
        codes = random_codes(rng, m, n)
        prefix = "set"
        write_plink(prefix, codes=codes)
        packed = pack_codes(codes)
        flip = np.zeros(m, bool); maf = np.full(m, 0.3, np.float32)
        chrom = np.zeros(m, np.int32); pos = np.arange(1, m + 1)
        y = rng.random(n); x = np.ones((n, 1)); ixx = np.full((1, 1), 1.0 / n)
        meta = (["1"] * m, list(range(1, m + 1)), ["A"] * m, ["C"] * m)
        def write_gz(cls, path):
            w = cls(path, [f"s{{i}}" for i in range(n)])
            w.write_chunk(np.ones((3, n), np.int8), [qorvel.SiteInfo("1", i + 1, "A", "C") for i in range(3)])
            w.close()
            return gzip.open(path, "rb").read()
        def same(a, b):
            if isinstance(a, (tuple, list)):
                return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
            if isinstance(a, np.ndarray):
                return np.array_equal(a, b)
            if isinstance(a, qorvel.SiteInfo):
                return all(getattr(a, k) == getattr(b, k) for k in ("chrom", "pos", "ref_allele", "alt_allele"))
            return a == b
        cases = [
{cases}
        ]
        ctypes.CDLL(None).qv_refuse_threads(1)
        got = {{}}
        for name, call in cases:
            try:
                got[name] = call()
                print(name, "|", "done", flush=True)
            except RuntimeError as e:
                print(name, "|", e, flush=True)
        # The same calls with threads give the same results.
        ctypes.CDLL(None).qv_refuse_threads(0)
        for name, call in cases:
            if name in got and not same(call(), got[name]):
                print(name, "|", "differs", flush=True)
    """, env={"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), _SHIM]))}, timeout=60)
    got = {}
    for line in proc.stdout.splitlines():
        name, outcome = line.split(" | ", 1)
        got[name] = outcome if outcome == "differs" else got.get(name, outcome)
    assert got == {name: outcome for name, (_, outcome) in _NO_THREAD_CASES.items()}


# The system refusing threads part-way through a call, wherever that comes:
# after k starts for every k up to what the call needs. Each try runs in a
# child forked before any pool started (so the call starts its pools there,
# as the first call of a process does), with NumPy's BLAS threads back up
# before the limit. Every try ends normally with the call's result or its
# RuntimeError, and later calls of the child work.
_LATE_REFUSAL_CALLS = {
    "grm_packed_bed_f32": ("qorvel.grm_packed_bed_f32(prefix, threads={t})[0]", 1),
    "fastlmm_assoc_packed_f32": ("qorvel.fastlmm_assoc_packed_f32(packed, n, flip, maf, u32, s32, y, xc, "
                                 "threads={t})[3]", 1),
    "grm_stream_bed_f32": ("qorvel.grm_stream_bed_f32(prefix, threads={t})[0]", 0),
    "gwas_packed_unified_to_tsv": ("driver({t})", 2),
}


@pytest.mark.skipif(not os.path.exists(_SHIM), reason="needs the thread-refusing shim of the test build")
@pytest.mark.parametrize("name", list(_LATE_REFUSAL_CALLS))
def test_threads_refused_part_way_give_the_result_or_runtime_error(tmp_path, name):
    call, threads = _LATE_REFUSAL_CALLS[name]
    proc = run_py(f"""
        import ctypes, os, pickle, signal, sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import qorvel
        from fixtures import pack_codes, random_codes, write_plink
        os.chdir({str(tmp_path)!r})
        rng = np.random.default_rng(7)
        n, m = 80, 600
        codes = random_codes(rng, m, n)
        prefix = "set"
        write_plink(prefix, codes=codes)
        packed = pack_codes(codes)
        flip = np.zeros(m, bool); maf = np.full(m, 0.3, np.float32)
        g = codes[:100].astype(float); g -= g.mean(1, keepdims=True)
        s, u = np.linalg.eigh(g.T @ g / 100 + 0.1 * np.eye(n))
        x = np.c_[np.ones(n), rng.normal(size=n)]
        y = rng.normal(size=n) + 0.5 * g[3]
        xc = x[:, 1:].copy(); u32 = u.astype(np.float32); s32 = s.astype(np.float32)
        meta = (["1"] * m, list(range(1, m + 1)), ["A"] * m, ["C"] * m)
        def driver(t):
            jobs = [dict(model="lm", trait="a", out_tsv="a.tsv", y=y, x=x, ixx=np.linalg.inv(x.T @ x)),
                    dict(model="lmm", trait="b", out_tsv="b.tsv", s=s, xcov=u.T @ x, y_rot=u.T @ y,
                         u_t=np.ascontiguousarray(u.T, dtype=np.float32)),
                    dict(model="fastlmm", trait="c", out_tsv="c.tsv", y=y, u=u32, s=s32, x=xc)]
            qorvel.gwas_packed_unified_to_tsv(jobs, packed, n, flip, maf, *meta, step=200, threads=t)
            return [np.loadtxt(f, skiprows=1, usecols=range(4, 8)) for f in ("a.tsv", "b.tsv", "c.tsv")]
        libc = ctypes.CDLL(None)
        libc.qv_thread_starts.restype = ctypes.c_long
        blas = ctypes.CDLL(next(l.split()[-1] for l in open("/proc/self/maps") if "scipy_openblas" in l))

        def attempt(allowed):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                signal.alarm(60)  # a call that waits for ever ends the child by a signal
                blas.scipy_openblas_set_num_threads64_(blas.scipy_openblas_get_num_threads64_())
                os.environ["QV_THREAD_STARTS_BEFORE_REFUSAL"] = str(allowed)
                libc.qv_refuse_threads(1)
                try:
                    out = ("ok", {call.format(t=threads)})
                except RuntimeError as e:
                    out = ("RuntimeError", str(e))
                except BaseException as e:
                    out = (type(e).__name__, str(e))
                starts = libc.qv_thread_starts()
                libc.qv_refuse_threads(0)
                try:
                    again = ("ok", {call.format(t=threads)})
                except BaseException as e:
                    again = (type(e).__name__, str(e))
                with os.fdopen(w, "wb") as f:
                    pickle.dump((out, starts, again[0]), f)
                os._exit(0)
            os.close(w)
            with os.fdopen(r, "rb") as f:
                data = f.read()
            _, status = os.waitpid(pid, 0)
            return status, pickle.loads(data) if data else None

        # The mixed-model scans' last printed digits move with the pool's
        # size (as between two sizes with every thread started).
        def close(a, b):
            if isinstance(a, list):
                return all(close(p, q) for p, q in zip(a, b))
            return a.shape == b.shape and np.allclose(a, b, rtol=5e-3, atol=2e-4, equal_nan=True)

        status, (ref, needed, _) = attempt(10**6)
        assert status == 0 and ref[0] == "ok", (status, ref)
        print("needed", needed)
        for allowed in range(needed + 1):
            status, got = attempt(allowed)
            if status != 0 or got is None:
                print(allowed, "| status", status)
                continue
            (kind, value), _, later = got
            if kind == "ok":
                kind = "ok" if close(value, ref[1]) else "differs"
            elif kind == "RuntimeError" and value.startswith(("workpool pool: cannot start ",
                                                               "failed to spawn thread: cannot start 1 threads: ")):
                kind = "RuntimeError"
            else:
                kind = f"{{kind}}: {{value}}"
            print(allowed, "|", kind, "|", later)
    """, env={"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), _SHIM]))}, timeout=600)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("needed ") and int(lines[0].split()[1]) > 0
    outcomes = [line.split(" | ", 1)[1] for line in lines[1:]]
    assert len(outcomes) == int(lines[0].split()[1]) + 1
    assert set(outcomes) <= {"ok | ok", "RuntimeError | ok"}, proc.stdout


# ---------------------------------------------------------------------------
# A daemon thread inside a call when the script ends: the interpreter ends
# such a thread where it asks for the lock (or runs Python code); the process
# still exits 0, as it does for NumPy's calls.

_DAEMON_CALLS = {
    # a progress point (and the callback's own Python code) per block, on the
    # calling thread and, with threads=2, on a worker of the call's pool
    "grm_packed_f32 callback": "qorvel.grm_packed_f32(packed, n, flip, maf, block_cols=64, threads={t}, "
                               "progress_callback=cb, progress_every=1)",
    "glmf32_packed_assoc callback": "qorvel.glmf32_packed_assoc(y, x, ixx, packed, n, flip, maf, step=64, "
                                    "threads={t}, progress_callback=cb, progress_every=64)",
    # no callback: Ctrl+C checks between blocks, and the end of the call
    "grm_packed_f32": "qorvel.grm_packed_f32(packed, n, flip, maf, block_cols=64, threads={t})",
    "bed_packed_ld_prune_maf_priority": "qorvel.bed_packed_ld_prune_maf_priority(packed[:200], n, "
                                        "np.zeros(200, np.int32), np.arange(1, 201), window_variants=50, "
                                        "threads={t})",
}


@pytest.mark.parametrize("threads", [0, 2])
@pytest.mark.parametrize("call", list(_DAEMON_CALLS))
def test_a_daemon_thread_inside_a_call_when_the_script_ends_does_not_abort_the_exit(call, threads):
    # The daemon thread runs the call over and over (each one ends, or
    # reaches a progress point, every few milliseconds); the main thread
    # returns once the first call is under way, and an object whose
    # finaliser waits one second keeps the interpreter's end going while the
    # daemon thread comes back for the lock many times.
    proc = run_py(f"""
        import threading, time
        import numpy as np
        import qorvel
        n, m = 2000, 4000
        rng = np.random.default_rng(1)
        packed = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
        flip = np.zeros(m, bool); maf = np.full(m, 0.3, np.float32)
        y = rng.random(n); x = np.ones((n, 1)); ixx = np.full((1, 1), 1.0 / n)
        started = threading.Event()
        def cb(done, total):
            sum(range(20000))  # Python code the interpreter's end may stop
        def run():
            started.set()
            while True:
                {_DAEMON_CALLS[call].format(t=threads)}
        class SlowEnd:
            def __del__(self):
                time.sleep(1.0)
        slow_end = SlowEnd()
        threading.Thread(target=run, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("main returns", flush=True)
    """, check=False, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "main returns\n", "")


# ---------------------------------------------------------------------------
# A path holding a NUL byte is refused before anything is opened.

def _path_calls(rng, tmp_path):
    n = 8
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=random_codes(rng, 4, n))
    y = rng.random(n)
    x = np.ones((n, 1))
    ixx = np.full((1, 1), 1.0 / n)
    packed, n, flip, maf = _packed_record(rng, m=4, n=n)
    meta = (["1"] * 4, [1, 2, 3, 4], ["A"] * 4, ["C"] * 4)
    return [
        ("prefix", lambda p: qorvel.load_bed_2bit_packed(p)),
        ("prefix", lambda p: qorvel.BedMmapReader(p)),
        ("prefix", lambda p: qorvel.grm_stream_bed_f32(p)),
        ("path", lambda p: qorvel.load_gwas_triplet_fast(p, ["chrom"], ["pos"], ["p"])),
        ("path", lambda p: qorvel.native_eigh_from_matrix_file_f64(p)),
        ("out_prefix", lambda p: qorvel.bed_filter_to_plink_native(prefix, p)),
        ("out_prefix", lambda p: qorvel.bed_filter_stream_to_plink_native(prefix, p)),
        ("out_prefix", lambda p: qorvel.bed_mmap_filter_to_plink_native(prefix, p)),
        ("out_tsv", lambda p: qorvel.glmf32_packed_assoc_to_tsv(
            y, x, ixx, packed, n, flip, maf, *meta, p)),
        ("out_tsv", lambda p: qorvel.lm_stream_bed_to_tsv(prefix, y, x, ixx, p)),
        ("out_npy_path", lambda p: qorvel.grm_stream_bed_f32_to_npy(prefix, p)),
        ("path", lambda p: qorvel.count_vcf_snps(p)),
        ("path", lambda p: qorvel.count_hmp_snps(p)),
        ("path_or_prefix", lambda p: qorvel.load_site_info(p)),
        ("path", lambda p: qorvel.NpyMmapReader(p)),
        ("path", lambda p: qorvel.TxtChunkReader(p)),
        ("path", lambda p: qorvel.VcfChunkReader(p)),
        ("path", lambda p: qorvel.HmpChunkReader(p)),
        ("prefix", lambda p: qorvel.BedChunkReader(p)),
        ("path", lambda p: qorvel.VcfStreamWriter(p, ["a"])),
        ("path", lambda p: qorvel.HmpStreamWriter(p, ["a"])),
        ("prefix", lambda p: qorvel.PlinkStreamWriter(p, ["a"], None)),
        ("path", lambda p: qorvel.GwasAssocTsvWriter(p)),
        ("input", lambda p: qorvel.convert_genotypes(p, str(tmp_path / "c"))),
        ("out", lambda p: qorvel.convert_genotypes(prefix, p)),
        ("inputs", lambda p: qorvel.merge_genotypes([prefix, p], str(tmp_path / "m"))),
        ("out", lambda p: qorvel.merge_genotypes([prefix, prefix], p)),
        ("out_tsv", lambda p: qorvel.lmm_reml_assoc_packed_f32_to_tsv(
            packed, n, flip, maf, np.ones(n), x, y, np.eye(n, dtype=np.float32), *meta, p)),
        ("out_tsv", lambda p: qorvel.fastlmm_assoc_packed_f32_to_tsv(
            packed, n, flip, maf, np.eye(n, dtype=np.float32), np.ones(n, np.float32), y, x, None,
            -5.0, 5.0, 50, 0.01, 0.0, 0, "add", *meta, p, None, 0, None, None, None)),
        ("out_tsv", lambda p: qorvel.farmcpu_packed_to_tsv(y, x, *meta, packed, n, flip, maf, p)),
        ("pseudo_tsv", lambda p: qorvel.farmcpu_packed_to_tsv(
            y, x, *meta, packed, n, flip, maf, str(tmp_path / "f.tsv"), pseudo_tsv=p)),
        ("out_tsv", lambda p: qorvel.farmcpu_write_assoc_tsv(
            *meta, maf, np.zeros(4), np.ones(4), np.ones(4), n, n - 2, p)),
        ("prefix", lambda p: qorvel.he_pcg_bed(p, np.arange(n), y)),
    ]


def test_a_path_with_a_nul_byte_is_refused_before_anything_is_opened(rng, tmp_path):
    target = tmp_path / "out"
    bad = str(target) + "\0.ignored"
    for name, call in _path_calls(rng, tmp_path):
        with pytest.raises(ValueError, match=rf"^argument '{name}': embedded null byte$"):
            call(bad)
        assert not any(p.name.startswith("out") for p in tmp_path.iterdir()), name


# ---------------------------------------------------------------------------
# A str holding a lone surrogate has no UTF-8 form.

def test_a_str_without_utf8_form_is_a_value_error_naming_the_argument(rng, tmp_path):
    bad = "x\udcff"
    codec = "'utf-8' codec can't encode character '\\udcff' in position 1: surrogates not allowed"
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=random_codes(rng, 4, 8))
    packed, n, flip, maf = _packed_record(rng, m=4, n=8)
    y, x = rng.random(n), np.ones((n, 1))
    meta = [["1"] * 4, [1, 2, 3, 4], ["A"] * 4, ["C"] * 4]
    model = {"trait_names": [bad], "weights": [1.0], "standardizer": {"mean": [0.0], "std": [1.0]},
             "calibrations": [{"trait_name": "t", "intercept": 0.0, "slope": 1.0}]}
    cases = [
        ("argument 'chrom': ", lambda: qorvel.SiteInfo(bad, 1, "A", "C")),
        ("argument 'prefix': ", lambda: qorvel.load_bed_2bit_packed(bad)),
        ("argument 'bulk1': ", lambda: qorvel.preprocess_bsa(prefix + ".bim", bad, "H", prefix, 0, 0, 0, 1, 0.0, 1,
                                                             1.0, 1.0)),
        ("argument 'models': ", lambda: qorvel.gwas_trait_model_schedule(["lm", bad], ["t"])),
        ("argument 'response': ", lambda: qorvel.fit_best_and_not([[1, 0]], [1.0, 0.0], bad)),
        ("argument 'allele1': ", lambda: qorvel.glmf32_packed_assoc_to_tsv(
            y, x, None, packed, n, flip, maf, *meta[:3], ["C", "C", bad, "C"], str(tmp_path / "o.tsv"))),
        ("argument 'sample_ids': ", lambda: qorvel.PlinkStreamWriter(str(tmp_path / "w"), ["a", bad], None)),
        ("argument 'model': ", lambda: qorvel.convert_genotypes(prefix, str(tmp_path / "c"), model=bad)),
        # values taken out of a job's dict are named by the job and key
        ("jobs[0]['model']: ", lambda: qorvel.gwas_packed_unified_to_tsv([dict(model=bad, out_tsv="j.tsv")],
                                                                         packed, n, flip, maf, *meta)),
        ("top model trait_names: ", lambda: qorvel.top_rank_to_target_values(
            model, ["t"], ["c"], np.zeros((1, 1)), [0.0])),
    ]
    for prefix_text, call in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == prefix_text + codec
    assert sorted(os.listdir(tmp_path)) == ["set.bed", "set.bim", "set.fam"]


# ---------------------------------------------------------------------------
# Objects get their value once.

def _objects(rng, tmp_path):
    """(class name, constructor arguments or, for a result class, the call
    that makes one, a reading of the object's state)."""
    prefix = str(tmp_path / "set")
    codes = random_codes(rng, 3, 4)
    write_plink(prefix, codes=codes)
    sites = [("1", f"rs{i}", "0", str(100 * (i + 1)), "A", "C") for i in range(3)]
    ids = [f"s{j}" for j in range(4)]
    vcf, hmp, npy, txt = (str(tmp_path / f) for f in ("a.vcf", "a.hmp", "a.npy", "a.txt"))
    write_vcf(vcf, ids, [("1", 100 * (i + 1), "A", "C", ["0/1"] * 4) for i in range(3)])
    write_hapmap(hmp, codes, sites, ids)
    np.save(npy, np.zeros((3, 4), np.float32))
    open(txt, "w").write("0 1 2 1\n" * 3)
    open(txt[:-4] + ".id", "w").write("\n".join(ids) + "\n")
    open(txt[:-4] + ".bim", "w").write("".join("\t".join(r) + "\n" for r in sites))
    out = str(tmp_path / "w")
    return [
        ("BedChunkReader", (prefix,), lambda r: r.n_snps),
        ("BedMmapReader", (prefix,), lambda r: r.n_snps),
        ("NpyMmapReader", (npy,), lambda r: r.n_rows),
        ("VcfChunkReader", (vcf,), lambda r: r.sample_ids),
        ("HmpChunkReader", (hmp,), lambda r: r.sample_ids),
        ("TxtChunkReader", (txt,), lambda r: r.n_snps),
        ("PlinkStreamWriter", (out + "p", ids, None), lambda w: w.flush()),
        ("VcfStreamWriter", (out + ".vcf", ids), lambda w: w.flush()),
        ("HmpStreamWriter", (out + ".hmp", ids), lambda w: w.flush()),
        ("GwasAssocTsvWriter", (out + ".tsv",), lambda w: w.flush()),
        ("SimChunkGenerator", (5, 4), lambda g: g.n_snps),
        ("SimEngine", (5, 4), lambda g: g.n_snps),
        ("SimTraitAccumulator", (1, 0.5), lambda a: a.beta_sd),
        ("SiteInfo", ("1", 5, "A", "C"), lambda s: (s.chrom, s.pos)),
        ("PyMergeStats", lambda: qorvel.merge_genotypes([prefix, vcf], out + "m"), lambda st: st.n_inputs),
        ("PyConvertStats", lambda: qorvel.convert_genotypes(prefix, out + "c"), lambda st: st.input),
    ]


def test_init_again_is_refused_and_an_object_without_its_value_is_not_used(rng, tmp_path):
    objects = _objects(rng, tmp_path)
    assert {name for name, *_ in objects} == {
        name for name in qorvel.__all__ if isinstance(getattr(qorvel, name), type)}
    for name, made, state in objects:
        cls = getattr(qorvel, name)
        obj = made() if callable(made) else cls(*made)
        before = state(obj)
        with pytest.raises(RuntimeError, match=rf"^{name} is already initialised$"):
            obj.__init__(*(() if callable(made) else made))
        assert type(obj) is cls and state(obj) == before
        if not callable(made):
            empty = cls.__new__(cls)
            with pytest.raises(RuntimeError, match=rf"^{name} is not initialised$"):
                state(empty)
            empty.__init__(*made)
            assert state(empty) == before


# ---------------------------------------------------------------------------
# Outputs: never over an input, whole or absent.

def test_grm_npy_output_naming_an_input_file_is_refused(rng, tmp_path):
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=random_codes(rng, 5, 8, p_missing=0.0))
    os.symlink(prefix + ".bed", tmp_path / "link.npy")
    os.link(prefix + ".fam", tmp_path / "hard.npy")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    for out in (prefix + ".bed", prefix + ".bim", str(tmp_path / "link.npy"), str(tmp_path / "hard.npy")):
        with pytest.raises(ValueError, match="out_npy_path must not be a file of the input PLINK set"):
            qorvel.grm_stream_bed_f32_to_npy(prefix, out, maf_threshold=0.0, max_missing_rate=1.0)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_failed_tsv_scan_keeps_the_earlier_file_and_leaves_no_temporary(rng, tmp_path):
    n = 8
    prefix = str(tmp_path / "set")
    write_plink(prefix, codes=random_codes(rng, 30, n, p_missing=0.0))
    out = tmp_path / "r.tsv"
    out.write_text("earlier result\n")
    args = (prefix, rng.random(n), np.ones((n, 1)), None, str(out))

    def boom(done, total):
        raise ZeroDivisionError("stop")
    with pytest.raises(ZeroDivisionError):
        qorvel.lm_stream_bed_to_tsv(*args, chunk_size=5, progress_callback=boom)
    assert out.read_text() == "earlier result\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.tsv", "set.bed", "set.bim", "set.fam"]
    # A whole scan replaces it, keeping its permission bits.
    os.chmod(out, 0o640)
    assert qorvel.lm_stream_bed_to_tsv(*args, chunk_size=5)[0] == 30
    assert len(out.read_text().splitlines()) == 31 and (out.stat().st_mode & 0o777) == 0o640


# ---------------------------------------------------------------------------
# The streamed relationship matrix opens a set as the loaders do.

@pytest.mark.parametrize("damage", ["no_bim", "longer_bed", "blank_fam_line"])
def test_streamed_grm_makes_the_loaders_set_checks(rng, tmp_path, damage):
    prefix = str(tmp_path / "set")
    codes = random_codes(rng, 6, 8, p_missing=0.0)
    write_plink(prefix, codes=codes)
    if damage == "no_bim":
        os.remove(prefix + ".bim")
    elif damage == "longer_bed":
        with open(prefix + ".bed", "ab") as f:
            f.write(pack_codes(codes[:1]).tobytes())
    else:
        with open(prefix + ".fam", "a") as f:
            f.write("\n")
    with pytest.raises(RuntimeError) as loader:
        qorvel.prepare_bed_2bit_packed(prefix)
    for call in (lambda: qorvel.grm_stream_bed_f32(prefix, maf_threshold=0.0),
                 lambda: qorvel.grm_stream_bed_f32(prefix, maf_threshold=0.0, mmap_window_mb=1),
                 lambda: qorvel.grm_stream_bed_f32_to_npy(prefix, str(tmp_path / "g.npy"))):
        with pytest.raises(RuntimeError) as stream:
            call()
        assert str(stream.value) == str(loader.value)
    assert not (tmp_path / "g.npy").exists()


# ---------------------------------------------------------------------------
# Arrays at an odd byte offset: read soundly, or refused when written.

def unaligned(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert a.itemsize == 1 or not out.flags.aligned
    return out


def test_unaligned_inputs_give_the_aligned_results(rng):
    n = 12
    y, x = rng.random(n), np.column_stack([np.ones(n), rng.random(n)])
    ixx = np.linalg.inv(x.T @ x)
    g = rng.random((5, n)).astype(np.float32)
    np.testing.assert_array_equal(qorvel.glmf32(unaligned(y), unaligned(x), unaligned(ixx), unaligned(g)),
                                  qorvel.glmf32(y, x, ixx, g))
    packed, n, flip, maf = _packed_record(rng, m=7, n=n)
    idx = np.arange(0, n, 2, dtype=np.int64)
    np.testing.assert_array_equal(
        qorvel.grm_packed_f32(packed, n, unaligned(flip), unaligned(maf), unaligned(idx)),
        qorvel.grm_packed_f32(packed, n, flip, maf, idx))
    words = rng.integers(0, 2**63, size=33, dtype=np.uint64)
    assert qorvel.popcount(unaligned(words)) == int(np.unpackbits(words.view(np.uint8)).sum())


def test_an_unaligned_array_written_in_place_is_refused():
    dst = unaligned(np.ones(4, dtype=np.uint64))
    with pytest.raises(TypeError, match=r"^argument 'dst': array is not aligned"):
        qorvel.bitand_assign(dst, np.zeros(4, dtype=np.uint64))
    assert (dst == 1).all()


def test_the_module_exports_only_its_initialiser():
    import shutil
    import subprocess
    if shutil.which("nm") is None:
        pytest.skip("no nm")
    out = subprocess.run(["nm", "-D", "--defined-only", qorvel.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_qorvel"]


# ---------------------------------------------------------------------------
# A .bed truncated under an open reader: an error naming it, not SIGBUS.

def test_bed_truncated_after_opening_is_an_error_naming_the_file(rng, tmp_path):
    prefix = str(tmp_path / "set")
    n = 4000  # 1000 bytes a row: the map spans several pages
    write_plink(prefix, codes=random_codes(rng, 40, n))
    reader = qorvel.BedMmapReader(prefix)
    assert reader.get_row_packed(39).shape == (1000,)
    os.truncate(prefix + ".bed", 3 + 1000 * 2)
    calls = [
        lambda: reader.get_row_packed(39),
        lambda: reader.read_rows_packed(0, 40),
        lambda: reader.next_rows_packed(40),
        lambda: reader.scan_rows_checksum(),
        lambda: reader.random_rows_checksum([1, 39]),
        lambda: reader.scan_rows_qc_counts(),
        lambda: reader.random_rows_qc_counts([39]),
        lambda: reader.scan_rows_filter_counts(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=rf"^{prefix}\.bed: file was truncated after it was opened"):
            call()
    assert reader.get_row_packed(1).shape == (1000,)  # what is still there reads


# ---------------------------------------------------------------------------
# Sizes past what can be had are MemoryError, never a crash or InternalError.

def test_sizes_that_cannot_be_had_are_memory_errors(rng):
    packed, n, flip, maf = _packed_record(rng, n=10)
    idx = np.arange(n, dtype=np.int64)
    calls = [lambda: qorvel.grm_sim_bench_f32(2**40, 2**30, repeats=1),
             lambda: qorvel.grm_sim_bench_f32(2**20, 2**24, repeats=1),
             lambda: qorvel.grm_sim_bench_f32(2**35, 1, repeats=1)]
    for buckets in (2**62, 2**40):
        calls += [lambda b=buckets: qorvel.bed_packed_signed_hash_ztz_stats_f64(
                      packed, n, flip, maf, b, idx, np.ones(n)),
                  lambda b=buckets: qorvel.bed_packed_signed_hash_kernels_f64(packed, n, flip, maf, b, idx)]
    calls.append(lambda: qorvel.bed_packed_signed_hash_f32(packed, n, flip, maf, 2**40))
    for call in calls:
        with pytest.raises(MemoryError):
            call()


# ---------------------------------------------------------------------------
# Damaged PLINK sets: every reader gives an error naming the damaged file, or
# reads what is really there; never a crash, never a success with wrong data.

def _readers(tmp_path, n):
    y = np.linspace(0.0, 1.0, n)
    x = np.ones((n, 1))
    return {
        "load": lambda p: qorvel.load_bed_2bit_packed(p)[0],
        "prepare": lambda p: qorvel.prepare_bed_2bit_packed(p)[0],
        "mmap": lambda p: qorvel.BedMmapReader(p).read_rows_packed(0, 1000),
        "grm_stream": lambda p: qorvel.grm_stream_bed_f32(p, maf_threshold=0.0, max_missing_rate=1.0),
        "lm_stream": lambda p: qorvel.lm_stream_bed_to_tsv(p, y, x, None, str(tmp_path / "o.tsv")),
        "filter": lambda p: qorvel.bed_filter_to_plink_native(p, str(tmp_path / "f")),
    }


def _damage(p, kind, n):
    bed, bim, fam = (p + e for e in (".bed", ".bim", ".fam"))
    raw = open(bed, "rb").read()
    if kind == "bed truncated mid-row":
        open(bed, "wb").write(raw[:-1])
    elif kind == "bed header only":
        open(bed, "wb").write(raw[:3])
    elif kind == "bed one row long":
        open(bed, "ab").write(raw[3:3 + (n + 3) // 4])
    elif kind == "bed flipped magic":
        open(bed, "wb").write(bytes([raw[0] ^ 0xFF]) + raw[1:])
    elif kind == "bed empty":
        open(bed, "wb").close()
    elif kind == "bim bad utf-8":
        open(bim, "ab").write(b"1\trs\xff\t0\t99999\tA\tC\n")
    elif kind == "bim nul byte":
        lines = open(bim, "rb").read().splitlines(keepends=True)
        open(bim, "wb").write(b"".join(lines[:-1]) + b"1\0")
    elif kind == "fam bad utf-8":
        open(fam, "ab").write(b"\xc3\x28 x 0 0 0 -9\n")
    elif kind == "fam truncated line":
        open(fam, "ab").write(b"lonely\n")
    elif kind == "fam huge count of lines":
        open(fam, "ab").write(b"a a 0 0 0 -9\n" * 5000)
    return {"bed": bed, "bim": bim, "fam": fam}[kind.split()[0]]


DAMAGE = ["bed truncated mid-row", "bed header only", "bed one row long", "bed flipped magic",
          "bed empty", "bim bad utf-8", "bim nul byte", "fam bad utf-8", "fam truncated line",
          "fam huge count of lines"]


@pytest.mark.parametrize("kind", DAMAGE)
def test_damaged_plink_sets_fail_naming_the_file(rng, tmp_path, kind):
    n, m = 9, 5
    p = str(tmp_path / "set")
    write_plink(p, codes=random_codes(rng, m, n))
    _damage(p, kind, n)
    for name, read in _readers(tmp_path, n).items():
        # The fast loader reads no .bim and takes the rows the .bed holds.
        if name == "load" and kind in ("bed header only", "bed one row long", "bim bad utf-8", "bim nul byte"):
            continue
        with pytest.raises((RuntimeError, ValueError, IndexError)) as info:
            read(p)
        # The file whose content disagrees is named (a count mismatch names
        # the .bed, whichever file holds the extra lines).
        assert any(p + e in str(info.value) for e in (".bed", ".bim", ".fam")), (name, str(info.value))
    assert not (tmp_path / "o.tsv").exists() and not (tmp_path / "f.bed").exists()


def test_crlf_and_flipped_payload_bytes_read_as_what_is_there(rng, tmp_path):
    n, m = 9, 5
    p = str(tmp_path / "set")
    codes = random_codes(rng, m, n)
    packed = write_plink(p, codes=codes)
    for ext in (".bim", ".fam"):
        text = open(p + ext, "rb").read()
        open(p + ext, "wb").write(text.replace(b"\n", b"\r\n"))
    flipped = packed.copy()
    flipped[2, 0] ^= 0xFF  # any byte is a valid group of four codes
    raw = open(p + ".bed", "rb").read()
    open(p + ".bed", "wb").write(raw[:3] + flipped.tobytes())
    np.testing.assert_array_equal(qorvel.BedMmapReader(p).read_rows_packed(0, m), flipped)
    loaded = qorvel.load_bed_2bit_packed(p)[0]
    np.testing.assert_array_equal(loaded, flipped)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit a bounded address space")
def test_the_gzip_decoder_short_of_memory_is_an_error_not_an_abort(tmp_path):
    # The reader over a .vcf.gz with a little more address space than the
    # process holds, step by step: the decoder thread's buffers cannot always
    # be had; every run ends with an error or the whole file, never an abort.
    path = tmp_path / "v.vcf.gz"
    write_vcf(path, [f"s{j}" for j in range(20)],
              [("1", 10 * (i + 1), "A", "C", ["0/1"] * 20) for i in range(20000)])
    proc = run_py(f"""
        import resource, qorvel
        def held():
            return int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
        seen = set()
        for extra_mib in range(0, 40):
            resource.setrlimit(resource.RLIMIT_AS, (held() + (extra_mib << 20), resource.RLIM_INFINITY))
            try:
                r = qorvel.VcfChunkReader({str(path)!r})
                while r.next_chunk(1000) is not None:
                    pass
                seen.add("whole")
            except (MemoryError, RuntimeError) as e:
                seen.add(type(e).__name__)
            finally:
                r = None
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(" ".join(sorted(seen)))
    """, check=False, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "MemoryError" in proc.stdout.split() or "RuntimeError" in proc.stdout.split(), proc.stdout
