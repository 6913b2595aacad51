"""Module initialisation and the calling convention shared by every function."""
import importlib
import sys

import numpy as np
import pytest

import qorvel
from conftest import run_py


def test_import_is_idempotent_and_all_in_table_order():
    first = qorvel
    n = len(qorvel.__all__)
    del sys.modules["qorvel"]
    again = importlib.import_module("qorvel")
    assert again is first
    assert len(again.__all__) == n
    # Classes come first, then the functions.
    is_class = [isinstance(getattr(qorvel, k), type) for k in qorvel.__all__]
    n_classes = sum(is_class)
    assert is_class == [True] * n_classes + [False] * (n - n_classes)
    assert qorvel.__all__[n_classes:n_classes + 5] == ["popcount", "and_popcount", "bitand_assign",
                                                       "bitor_into", "bitnot_masked"]
    public = {k for k in dir(qorvel) if not k.startswith("__")}
    assert public == set(qorvel.__all__)
    assert qorvel.__doc__ == ""


def test_doc_strings_carry_text_signatures():
    assert qorvel.popcount.__doc__ is None or qorvel.popcount.__doc__ == ""
    assert qorvel.popcount.__text_signature__ == "(words)"
    assert qorvel.bitnot_masked.__text_signature__ == "(words, n_valid_bits)"
    assert qorvel.popcount.__module__ == "qorvel"


def test_import_reads_no_environment():
    # A switch set after import but before first use still takes effect.
    out = run_py("""
        import os, numpy as np, qorvel
        os.environ['QORVEL_BITWISE_FORCE_SCALAR'] = '1'
        os.environ['QORVEL_BITWISE_BACKEND_DEBUG'] = '1'
        qorvel.popcount(np.ones(4, dtype=np.uint64))
    """)
    assert "[bitwise] reduce_backend=scalar" in out.stderr


def test_sub_interpreter_import_fails():
    code = """
        import qorvel, _xxsubinterpreters as si
        interp = si.create()
        try:
            si.run_string(interp, "import qorvel")
        except Exception as e:
            print("FAILED", type(e).__name__, e)
        else:
            print("IMPORTED")
    """
    out = run_py(code)
    assert "FAILED" in out.stdout and "ImportError" in out.stdout


W = np.zeros(3, dtype=np.uint64)

BINDING_ERRORS = [
    # (call, exception type, message)
    (lambda: qorvel.popcount(), TypeError,
     "popcount() missing 1 required positional argument: 'words'"),
    (lambda: qorvel.and_popcount(), TypeError,
     "and_popcount() missing 2 required positional arguments: 'lhs' and 'rhs'"),
    (lambda: qorvel.popcount(W, W), TypeError,
     "popcount() takes 1 positional arguments but 2 were given"),
    (lambda: qorvel.popcount(W, words=W), TypeError,
     "popcount() got multiple values for argument 'words'"),
    (lambda: qorvel.popcount(wordz=W), TypeError,
     "popcount() got an unexpected keyword argument 'wordz'"),
    (lambda: qorvel.popcount(np.zeros(3, dtype=np.float64)), TypeError,
     "argument 'words': expected a uint64 ndarray of 1 dimension, got float64 with 1 dimension"),
    (lambda: qorvel.popcount(np.zeros((3, 1), dtype=np.uint64)), TypeError,
     "argument 'words': expected a uint64 ndarray of 1 dimension, got uint64 with 2 dimensions"),
    (lambda: qorvel.popcount([1, 2]), TypeError,
     "argument 'words': expected a uint64 ndarray of 1 dimension, got a 'list' object"),
    # Array arguments of the families: the element type and dimensions wanted and given.
    (lambda: qorvel.ai_reml_multi_f64(np.zeros((1, 3, 3)), np.ones((3, 1)), np.zeros(3, np.float32)), TypeError,
     "argument 'y': expected a float64 ndarray of 1 dimension, got float32 with 1 dimension"),
    (lambda: qorvel.ai_reml_multi_f64(np.zeros((3, 3)), np.ones((3, 1)), np.zeros(3)), TypeError,
     "argument 'k_stack': expected a float64 ndarray of 3 dimensions, got float64 with 2 dimensions"),
    (lambda: qorvel.rsvd_packed_subset(np.zeros((2, 1), np.int8), 3, 1), TypeError,
     "argument 'packed': expected a uint8 ndarray of 2 dimensions, got int8 with 2 dimensions"),
    (lambda: qorvel.rsvd_packed_subset(np.zeros((2, 1), np.uint8), 3, 1, sample_indices=[0]), TypeError,
     "argument 'sample_indices': expected an int64 ndarray of 1 dimension, got a 'list' object"),
    (lambda: qorvel.bed_packed_decode_rows_f32(np.zeros((2, 1), np.uint8), 3, np.zeros(1, np.int64),
                                               np.zeros(1, np.uint8), np.zeros(1, np.float32)), TypeError,
     "argument 'row_flip': expected a bool ndarray of 1 dimension, got uint8 with 1 dimension"),
    (lambda: qorvel.bitnot_masked(W, -1), OverflowError, None),
    (lambda: qorvel.bitnot_masked(W, 2**64), OverflowError, None),
    (lambda: qorvel.bitnot_masked(W, "3"), TypeError, None),
]


@pytest.mark.parametrize("call,exc,msg", BINDING_ERRORS)
def test_binding_errors(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    if msg is not None:
        assert str(info.value) == msg


def test_keywords_and_positions_are_equivalent():
    w = np.array([0xFF, 1], dtype=np.uint64)
    assert qorvel.popcount(words=w) == qorvel.popcount(w) == 9
    assert qorvel.and_popcount(rhs=w, lhs=w) == 9


def test_written_arrays_must_be_writeable_and_unaliased():
    w = np.ones(4, dtype=np.uint64)
    ro = w.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        qorvel.bitand_assign(ro, w)
    with pytest.raises(ValueError):
        qorvel.bitand_assign(w, w)
    with pytest.raises(ValueError):
        qorvel.bitor_into(w[1:], w[:3])
    assert (w == 1).all()
    # Disjoint halves of one buffer are fine.
    big = np.arange(8, dtype=np.uint64)
    qorvel.bitor_into(big[:4], big[4:])
    assert big[:4].tolist() == [4, 5 | 1, 6 | 2, 7 | 3]
