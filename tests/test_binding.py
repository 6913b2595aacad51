"""The calling convention, driven through a test-only module built with the
C++ tests: conversions, binding errors, both error routes, progress points,
Ctrl+C and result arrays."""
import os
import sys

import numpy as np
import pytest

from ctrl_c import call_with_ctrl_c

sys.path.insert(0, os.environ.get("QV_BINDTEST_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "ctest", "bindtest")))
bt = pytest.importorskip("qorvel_bindtest") if os.environ.get("QV_BINDTEST_DIR") is None else __import__("qorvel_bindtest")

GOOD = dict(b=True, i8=-5, u32=7, i64=-(2**63), u64=2**64 - 1, f32=0.1, f64=0.1, s="é",
            p="x/y", l=[1, 2], ls=["a"])


def call(**over):
    kw = dict(GOOD)
    kw.update(over)
    return bt.kinds(**kw)


def test_conversions_accept():
    r = call(b=np.True_, o=3, a=np.zeros((2, 3), np.float32), l=(4, 5), p="a/b")
    assert r[0] is True
    assert r[1:5] == (-5, 7, -(2**63), 2**64 - 1)
    assert r[5] == float(np.float32(0.1)) and r[6] == 0.1
    assert r[7:] == ("é", "a/b", [4, 5], ["a"], 3, 2003)
    assert call(f64=3)[6] == 3.0 and call(i64=np.int64(9))[3] == 9
    assert call(b=np.False_)[0] is False


CONVERSION_ERRORS = [
    (dict(b=1), TypeError, "argument 'b': 'int' object cannot be converted to 'PyBool'"),
    (dict(i8=128), OverflowError, "argument 'i8': out of range integral type conversion attempted"),
    (dict(u32=-1), OverflowError, "argument 'u32': out of range integral type conversion attempted"),
    (dict(u64=-1), OverflowError, None),
    (dict(i64=2**63), OverflowError, None),
    (dict(i64=1.5), TypeError, None),
    (dict(f64="x"), TypeError, None),
    (dict(s=3), TypeError, "argument 's': 'int' object cannot be converted to 'PyString'"),
    (dict(p=3), TypeError, "argument 'p': 'int' object cannot be converted to 'PyString'"),
    (dict(p="a\0b"), ValueError, "argument 'p': embedded null byte"),
    (dict(p=__import__("pathlib").PurePosixPath("a/b")), TypeError,
     "argument 'p': 'PurePosixPath' object cannot be converted to 'PyString'"),
    (dict(l="12"), TypeError, "argument 'l': Can't extract `str` to `Vec`"),
    (dict(l=5), TypeError, "argument 'l': 'int' object cannot be converted to 'Sequence'"),
    (dict(ls=[1]), TypeError, "argument 'ls': 'int' object cannot be converted to 'PyString'"),
    (dict(s="a\udcff"), ValueError,
     "argument 's': 'utf-8' codec can't encode character '\\udcff' in position 1: surrogates not allowed"),
    (dict(p="\ud800/x"), ValueError,
     "argument 'p': 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    (dict(ls=["a", "\udcff"]), ValueError,
     "argument 'ls': 'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
    # Arrays: nothing is cast; the element type and dimensions wanted, and what was given.
    (dict(a=np.zeros((2, 3))), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got float64 with 2 dimensions"),
    (dict(a=np.zeros(3, np.float32)), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got float32 with 1 dimension"),
    (dict(a=np.zeros((1, 2, 3), np.float32)), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got float32 with 3 dimensions"),
    (dict(a=np.float32(1.0)), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got a 'float32' object"),
    (dict(a=np.array(1.0, np.float32)), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got float32 with 0 dimensions"),
    (dict(a=np.zeros((2, 3), ">f4")), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got >f4 with 2 dimensions"),
    (dict(a=np.zeros((2, 3), np.int32)), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got int32 with 2 dimensions"),
    (dict(a=np.array([["x"]])), TypeError,
     "argument 'a': expected a float32 ndarray of 2 dimensions, got <U1 with 2 dimensions"),
    (dict(a=[[1.0]]), TypeError, "argument 'a': expected a float32 ndarray of 2 dimensions, got a 'list' object"),
    (dict(a="ab"), TypeError, "argument 'a': expected a float32 ndarray of 2 dimensions, got a 'str' object"),
]


@pytest.mark.parametrize("over,exc,msg", CONVERSION_ERRORS)
def test_conversion_errors(over, exc, msg):
    with pytest.raises(exc) as info:
        call(**over)
    if msg:
        assert str(info.value) == msg
    else:
        assert str(info.value).startswith(f"argument '{next(iter(over))}': ")


def test_first_failing_parameter_in_signature_order_wins():
    with pytest.raises(TypeError, match="^argument 'b'"):
        call(b=0, s=1)


def test_arity_messages():
    with pytest.raises(TypeError) as info:
        bt.kinds(*range(14))
    assert str(info.value) == "kinds() takes from 11 to 13 positional arguments but 14 were given"
    with pytest.raises(TypeError) as info:
        bt.kinds(1, 2, 3)
    assert str(info.value) == ("kinds() missing 8 required positional arguments: "
                               "'i64', 'u64', 'f32', 'f64', 's', 'p', 'l', and 'ls'")
    with pytest.raises(TypeError) as info:
        bt.fail("x", 1, 2)
    assert str(info.value) == "fail() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError):
        bt.noargs(1)
    assert bt.noargs() == "ok"
    assert bt.kinds.__text_signature__ == "(b, i8, u32, i64, u64, f32, f64, s, p, l, ls, o=None, a=None)"


# ErrKind values: Default 0, Runtime 1, Value 2, Type 3, IO 4, Index 5, Overflow 6, Memory 7, Interrupt 8
ERROR_ROUTES = [
    (bt.fail, ("plain failure", 0), RuntimeError),
    (bt.fail, ("before Interrupted by user (Ctrl+C). after", 0), KeyboardInterrupt),
    (bt.fail, ("bad value", 2), ValueError),
    (bt.fail, ("disk", 4), OSError),
    (bt.fail, ("row 9", 5), IndexError),
    (bt.fail_plain, ("Interrupted by user (Ctrl+C).",), RuntimeError),
]


@pytest.mark.parametrize("fn,args,exc", ERROR_ROUTES)
def test_error_routes_keep_the_whole_message(fn, args, exc):
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc
    assert str(info.value) == args[0]


def test_internal_failure_is_a_base_exception():
    with pytest.raises(BaseException) as info:
        bt.invariant()
    assert not isinstance(info.value, Exception)
    assert "index 7 out of range" in str(info.value)


def test_shape_error_text():
    with pytest.raises(RuntimeError, match=r"^ShapeError/IncompatibleShape: incompatible shapes$"):
        bt.shape_error(1)
    with pytest.raises(RuntimeError, match=r"^ShapeError/Overflow: arithmetic overflow$"):
        bt.shape_error(6)


def test_results_are_owned_arrays_and_dicts():
    a = bt.owned(2, 3)
    assert a.dtype == np.float64 and a.shape == (2, 3) and a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_array_equal(a, np.arange(6.0).reshape(2, 3))
    del a
    assert bt.dict() == {"n": 3, "name": "x"}
    x = np.ones(3)
    bt.scale_inplace(x, np.arange(6.0)[::2])
    assert x.tolist() == [0.0, 2.0, 4.0]


def test_a_keyword_without_utf8_form_is_an_unknown_keyword():
    with pytest.raises(TypeError) as info:
        call(**{"\udcff": 1})
    assert str(info.value) == "kinds() got an unexpected keyword argument '\udcff'"


HELD = "argument 'x': array is already borrowed for writing by another call"


def test_an_array_a_running_call_writes_is_refused_to_other_writers():
    buf = np.zeros(16)
    x = buf[:8]
    outcomes = []

    def during():
        # The outer call holds x until it returns; overlapping views are
        # refused, disjoint memory and reading are not.
        for view in (x, buf[2:5], buf[::3], buf[7:9], x[::-1]):
            try:
                bt.scale_inplace(view, np.full(len(view), 3.0))
                outcomes.append("written")
            except ValueError as e:
                outcomes.append(str(e))
        bt.scale_inplace(buf[8:], np.full(8, 5.0))
        bt.scale_inplace(np.ones(8), x)
        outcomes.append(bt.add_one_calling(buf[8:], lambda: "inner"))
        return "outer"

    assert bt.add_one_calling(x, during) == "outer"
    assert outcomes == [HELD] * 5 + ["inner"]
    np.testing.assert_array_equal(buf, [1.0] * 8 + [1.0] * 8)
    # Held for the call only, whatever way it ends.
    with pytest.raises(ZeroDivisionError):
        bt.add_one_calling(x, lambda: 1 / 0)
    bt.scale_inplace(x, np.full(8, 2.0))
    np.testing.assert_array_equal(buf, [2.0] * 8 + [1.0] * 8)


def test_progress_reports_every_point():
    seen = []
    assert bt.progress(4, 0, lambda d, t: seen.append((d, t)) or "ignored") == 4
    assert seen == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert bt.progress(3, 1, None) == 3


class Stop(ValueError):
    pass


def raiser(done, total):
    if done == 2:
        raise Stop("stop")


@pytest.mark.parametrize("threads", [0, 2])
def test_callback_exception_routes(threads):
    with pytest.raises(Stop, match="^stop$"):
        bt.progress(5, 0, raiser, 0, threads)
    for route in (1, 2):
        with pytest.raises(RuntimeError) as info:
            bt.progress(5, route, raiser, 0, threads)
        assert str(info.value) == "Stop: stop"


def test_uncallable_callback_fails_at_first_point():
    with pytest.raises(TypeError):
        bt.progress(2, 0, 42)
    with pytest.raises(RuntimeError, match="^TypeError: 'int' object is not callable$"):
        bt.progress(2, 1, 42)
    assert bt.progress(0, 0, 42) == 0


@pytest.mark.parametrize("route,exc,text", [
    (0, KeyboardInterrupt, None),
    (1, KeyboardInterrupt, "Interrupted by user (Ctrl+C)."),
    (2, KeyboardInterrupt, "Interrupted by user (Ctrl+C)."),
])
def test_ctrl_c_at_a_progress_point(route, exc, text):
    with pytest.raises(exc) as info:
        call_with_ctrl_c(bt.progress, 400, route, None, 5)
    if text is not None:
        assert str(info.value) == text


def test_ctrl_c_is_not_noticed_inside_a_private_pool():
    # Pending from the start, yet every point runs: the checks on the pool's
    # worker do not see it (it surfaces after the call).
    seen = []
    assert call_with_ctrl_c(bt.progress, 30, 1, lambda d, t: seen.append(d), 5, 2) == 30
    assert seen == list(range(1, 31))


def test_numeric_conversion_errors_from_user_hooks():
    class MyError(ValueError):
        pass

    class BadIndex:
        def __index__(self):
            raise MyError("no index")

    class BadFloat:
        def __float__(self):
            raise MyError("no float")

    with pytest.raises(ValueError) as info:
        call(i64=BadIndex())
    assert str(info.value) == "argument 'i64': no index"
    with pytest.raises(ValueError) as info:
        call(f64=BadFloat())
    assert str(info.value) == "argument 'f64': no float"
