"""Helpers the test modules share."""

import os
import subprocess
import sys
import textwrap

from local_services import STANDINS_DIR


def run_python(code, *, args=(), env=None, unset=(), path=(), standins=False, cwd=None, check=False):
    """Runs `code` (dedented) in a fresh interpreter, `python *args -c code`, and
    gives its CompletedProcess (text; at most 120 s).

    The child gets this process's environment without SHOW_WARNINGS (a test
    that wants the load warnings sets it in `env`) and without the names in
    `unset`, then `env` on top. `path` (folders, such as sys.path for the
    tests' own modules) and, with standins=True, the stand-ins' folder go in
    front of PYTHONPATH. With check=True a child that fails fails the test,
    showing its standard error.
    """
    environment = dict(os.environ)
    for name in ("SHOW_WARNINGS", *unset):
        environment.pop(name, None)
    environment.update(env or {})
    front = [str(STANDINS_DIR)] if standins else []
    front += [str(p) for p in path if p]
    if front:
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [*front, environment.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=environment, cwd=cwd, timeout=120)
    if check:
        assert result.returncode == 0, result.stderr
    return result
