"""Bit-word kernels against NumPy, over back ends and pool sizes."""
import numpy as np
import pytest

import qorvel
from conftest import run_py


def ref_popcount(a):
    return int(np.bitwise_count(a).sum())


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 9, 16383, 16384, 40000])
def test_reductions_and_mutations_match_numpy(rng, n):
    a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    assert qorvel.popcount(a) == ref_popcount(a)
    assert qorvel.and_popcount(a, b) == ref_popcount(a & b)
    d = a.copy()
    assert qorvel.bitand_assign(d, b) is None
    np.testing.assert_array_equal(d, a & b)
    d = a.copy()
    qorvel.bitor_into(d, b)
    np.testing.assert_array_equal(d, a | b)


def test_length_and_layout_errors_leave_arrays_unchanged():
    a3 = np.arange(3, dtype=np.uint64)
    a4 = np.arange(4, dtype=np.uint64)
    cases = [
        (lambda: qorvel.and_popcount(a3, a4), "and_popcount: length mismatch (lhs=3, rhs=4)"),
        (lambda: qorvel.bitand_assign(a3, a4), "bitand_assign: length mismatch (dst=3, rhs=4)"),
        (lambda: qorvel.bitor_into(a4, a3), "bitor_into: length mismatch (dst=4, src=3)"),
        (lambda: qorvel.bitand_assign(np.zeros(8, np.uint64)[::2], a4),
         "bitand_assign: dst must be contiguous"),
        (lambda: qorvel.bitor_into(np.zeros(8, np.uint64)[::2], a4),
         "bitor_into: dst must be contiguous"),
        (lambda: qorvel.bitnot_masked(np.zeros(8, np.uint64)[::2], 1),
         "bitnot_masked: words must be contiguous"),
        (lambda: qorvel.bitnot_masked(np.zeros(2, np.uint64), 129),
         "bitnot_masked: n_valid_bits=129 exceeds capacity 128 bits"),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == msg
    assert a3.tolist() == [0, 1, 2] and a4.tolist() == [0, 1, 2, 3]


def test_strided_inputs_are_read_through_strides(rng):
    base = rng.integers(0, 2**64, size=64, dtype=np.uint64)
    view = base[::2]
    assert qorvel.popcount(view) == ref_popcount(view)
    d = np.full(32, 2**64 - 1, dtype=np.uint64)
    qorvel.bitand_assign(d, view)
    np.testing.assert_array_equal(d, view)


@pytest.mark.parametrize("n_words,bits", [(2, 70), (2, 0), (2, 128), (40000, 64), (3, 1), (0, 0)])
def test_bitnot_masked(rng, n_words, bits):
    a = rng.integers(0, 2**64, size=n_words, dtype=np.uint64)
    got = a.copy()
    qorvel.bitnot_masked(got, bits)
    as_bits = np.unpackbits(a.view(np.uint8), bitorder="little")
    expect = np.zeros_like(as_bits)
    expect[:bits] = 1 - as_bits[:bits]
    np.testing.assert_array_equal(np.unpackbits(got.view(np.uint8), bitorder="little"), expect)


def test_counts_above_32_bits():
    big = np.full(2**26 + 5, 2**64 - 1, dtype=np.uint64)   # 2^32 + 320 bits
    assert qorvel.popcount(big) == 64 * big.size
    assert qorvel.and_popcount(big, big) == 64 * big.size


BACKEND_SCRIPT = """
    import numpy as np, qorvel, hashlib
    rng = np.random.default_rng(7)
    out = []
    for n in (5, 1000, 16384, 50001):
        a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        out.append(qorvel.popcount(a)); out.append(qorvel.and_popcount(a, b))
        d = a.copy(); qorvel.bitand_assign(d, b); out.append(hashlib.sha1(d).hexdigest())
        d = a.copy(); qorvel.bitor_into(d, b); out.append(hashlib.sha1(d).hexdigest())
        d = a.copy(); qorvel.bitnot_masked(d, 64 * n - 3); out.append(hashlib.sha1(d).hexdigest())
    print(out)
"""


def test_every_backend_and_pool_size_gives_identical_results():
    envs = [
        {"QORVEL_BITWISE_FORCE_SCALAR": "1"},
        {"QORVEL_BITWISE_REDUCE_BACKEND": "avx2", "QORVEL_BITWISE_MUTATE_BACKEND": "avx2"},
        {"WORKPOOL_NUM_THREADS": "1"},
        {"WORKPOOL_NUM_THREADS": "3", "QORVEL_BITWISE_FORCE_SIMD_REDUCE": "1"},
    ]
    outs = {run_py(BACKEND_SCRIPT, env).stdout for env in envs}
    assert len(outs) == 1


def _backends(env):
    code = """
        import numpy as np, qorvel
        qorvel.popcount(np.ones(2, np.uint64)); qorvel.bitnot_masked(np.ones(2, np.uint64), 3)
    """
    env = dict(env, QORVEL_BITWISE_BACKEND_DEBUG="1")
    return [l for l in run_py(code, env).stderr.splitlines() if l.startswith("[bitwise]")]


def _has_avx2():
    out = _backends({"QORVEL_BITWISE_REDUCE_BACKEND": "avx2"})
    return out[0].endswith("avx2")


@pytest.mark.parametrize("env,expected", [
    ({"QORVEL_BITWISE_FORCE_SCALAR": "1"},
     ["[bitwise] reduce_backend=scalar", "[bitwise] mutate_backend=scalar"]),
    ({"QORVEL_BITWISE_REDUCE_BACKEND": " AVX2 "},
     ["[bitwise] reduce_backend=avx2", "[bitwise] mutate_backend=avx2"]),
    ({"QORVEL_BITWISE_AUTOTUNE": "off"},
     ["[bitwise] reduce_backend=avx2", "[bitwise] mutate_backend=avx2"]),
    ({"QORVEL_BITWISE_REDUCE_BACKEND": "scalar", "QORVEL_BITWISE_MUTATE_BACKEND": "simd"},
     ["[bitwise] reduce_backend=scalar", "[bitwise] mutate_backend=avx2"]),
    ({"QORVEL_BITWISE_REDUCE_BACKEND": "scalar"},
     ["[bitwise] reduce_backend=scalar", "[bitwise] mutate_backend=scalar"]),
])
def test_backend_choice(env, expected):
    if not _has_avx2():
        expected = [e.replace("avx2", "scalar") for e in expected]
    assert _backends(env) == expected
