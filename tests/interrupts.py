"""Ctrl-C during a long call, sent as a real SIGINT from another process.

A thread cannot do it: a call that runs C++ for seconds holds the
interpreter lock all that time, so the thread would only get to run after it.
"""

import contextlib
import os
import subprocess
import sys

import pytest


@contextlib.contextmanager
def sigint_during(delay=0.05):
    """SIGINT to this process about `delay` seconds into the block.

    The child starts its clock when the block starts, not when it was
    spawned, so a slow start cannot make the signal arrive early.
    """
    child = subprocess.Popen(["sh", "-c", f"read go; sleep {delay}; kill -INT {os.getpid()}"],
                             stdin=subprocess.PIPE)
    try:
        child.stdin.write(b"go\n")
        child.stdin.flush()
        yield
    finally:
        child.stdin.close()
        child.wait()


def interrupted_inside(call, *args):
    """Runs call(*args) while a SIGINT arrives; the name of the innermost
    traceback entry of the KeyboardInterrupt: the called function's when the
    call stopped for it, the caller's when it ran to its end first."""
    with pytest.raises(KeyboardInterrupt) as caught:
        with sigint_during():
            call(*args)
    tb = caught.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name
