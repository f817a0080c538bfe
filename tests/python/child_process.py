"""Python scripts run in a child process with the module under test importable, for what needs
a process of its own (signals, interpreter exit)."""
import os
import subprocess
import sys
import textwrap

import vor_canopen


def child_env():
    """The environment of a child that imports the module this run tests."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(vor_canopen.__file__))


def run_child(prelude, body, *args, timeout):
    """The standard output of `prelude` + `body` run with `args`; a child that exits non-zero
    fails the test with the end of its standard error."""
    script = prelude + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", script, *args], env=child_env(),
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout
