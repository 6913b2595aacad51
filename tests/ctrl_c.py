"""Ctrl+C delivered to a native call so that it cannot miss.

A signal sent from another thread or process after a delay races the call:
on a busy machine the call may end first. Here the signal comes either

- pending from the call's start: SIGINT is raised by C code with no Python
  code between it and the native function, so nothing handles it before the
  function's own first signal check (its first progress point), or
- from the progress callback at the first point with done >= `at_done`: the
  KeyboardInterrupt then rises inside the callback, as it does when Ctrl+C
  lands while a callback runs.

For the duration of the call SIGINT raises KeyboardInterrupt whatever
disposition the test process inherited (a job started in the background by a
script ignores SIGINT). A signal the call did not notice is taken back once it
returns, so a call that never checks returns normally and `pytest.raises`
reports it.
"""
import functools
import operator
import signal
import time
import types
import _thread


class _State:
    returned = False   # the native call has returned (set from C, see below)
    raised = False     # the handler raised KeyboardInterrupt during the call
    late = False       # the signal was handled only after the call returned


def call_with_ctrl_c(fn, /, *args, at_done=None, **kwargs):
    """fn(*args, **kwargs) with Ctrl+C pressed during it; returns what fn
    returns (a call that ignored the signal ends normally).

    at_done=None: the signal is pending from the start; fn must be a native
    function (a Python wrapper would see the signal in its own first line).
    at_done=k: fn is given `progress_callback`, which presses Ctrl+C at the
    first progress point with done >= k (any argument count)."""
    state = _State()

    def handler(sig, frame):
        if state.returned:
            state.late = True
            return
        state.raised = True
        raise KeyboardInterrupt

    # The trip the C signal handler makes; Python handles it at its next
    # signal check. A C function: calling it runs no bytecode.
    press_ctrl_c = functools.partial(_thread.interrupt_main, signal.SIGINT)

    steps = [functools.partial(fn, *args, **kwargs), functools.partial(setattr, state, "returned", True)]
    pressed = at_done is None
    if pressed:
        assert isinstance(fn, types.BuiltinFunctionType), f"{fn!r} is not a native function"
        steps.insert(0, press_ctrl_c)
    else:
        def callback(done, *rest):
            nonlocal pressed
            if done >= at_done and not pressed:
                pressed = True
                press_ctrl_c()
        kwargs["progress_callback"] = callback
        steps[0] = functools.partial(fn, *args, **kwargs)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        # The steps run in C (map, methodcaller, partial): no bytecode, hence
        # no signal handling, runs between the press and fn's first check, nor
        # between fn's return and the mark that it returned.
        return list(map(operator.methodcaller("__call__"), steps))[-2]
    finally:
        state.returned = True
        # A signal fn did not see is handled at the next bytecode; take it
        # back before the inherited disposition is restored.
        for _ in range(10000):
            if not pressed or state.raised or state.late:
                break
            time.sleep(0.001)
        signal.signal(signal.SIGINT, previous)
