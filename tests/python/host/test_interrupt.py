"""Ctrl-C and the module, in child processes: the link tasks' SIGINT handling outlives the
interpreter's handler changes. On the host the link sits on a missing interface, so its
reader and writer spend their time in the 100 ms pauses that a SIGINT ends."""
import os
import subprocess
import sys
import textwrap

import pytest

import vor_canopen

# A shell that starts us in the background may have left SIGINT ignored; the children want
# the interpreter's usual handling.
PRELUDE = """
import asyncio, os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from vor_canopen import VorCO

async def start():
    return await VorCO.start("vortest0")

def sigint():
    os.kill(os.getpid(), signal.SIGINT)

def writer_has_ended(co, limit=3.0):
    # Once the writer is gone its queue is closed and send fails at once.
    async def send():
        await co.send(0x123, b"\\x01")
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            asyncio.run(send())
        except Exception as e:
            return str(e).endswith('"Closed(..)"')
        time.sleep(0.05)
    return False
"""


def run_child(body, *args, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vor_canopen.__file__))
    script = PRELUDE + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout.split()


AFTER_ASYNCIO_RUN = """
how = sys.argv[1]
co = asyncio.run(start())  # puts the interpreter's handler back over ours on its way out
seen = []
if how == "idle":
    time.sleep(0.1)
elif how == "call":
    co.sync_set_period()  # any method puts ours back at once; no time for the dispatcher
elif how == "signal.signal":
    signal.signal(signal.SIGINT, lambda *_: seen.append("handler"))
    time.sleep(0.1)
for _ in range(2):
    try:
        sigint()
        time.sleep(0.01)  # a KeyboardInterrupt comes at once, the handler's entry too
    except KeyboardInterrupt:
        seen.append("KeyboardInterrupt")
    time.sleep(0.06)
print(*seen, writer_has_ended(co))
"""


@pytest.mark.parametrize("how, python_saw", [
    ("idle", "KeyboardInterrupt"),
    ("call", "KeyboardInterrupt"),
    ("signal.signal", "handler"),
])
def test_link_tasks_see_sigint_after_the_program_changed_its_handler(how, python_saw):
    # The handler that Python has at the time still runs for each signal, and the writer ends
    # (the first SIGINT finds it in its pause).
    assert run_child(AFTER_ASYNCIO_RUN, how) == [python_saw, python_saw, "True"]

