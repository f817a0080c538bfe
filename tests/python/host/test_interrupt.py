"""Ctrl-C and the module, in child processes: the link tasks' SIGINT handling outlives the
interpreter's handler changes. On the host the link sits on a missing interface, so its
reader and writer spend their time in the 100 ms pauses that a SIGINT ends."""
import subprocess
import sys
import textwrap

import pytest

import child_process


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
    return child_process.run_child(PRELUDE, body, *args, timeout=timeout).split()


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



# A KeyboardInterrupt that the program catches around run_until_complete, and then runs the
# loop on. asyncio drops a callback when KeyboardInterrupt is raised while it schedules or
# takes it; each case puts a SIGINT exactly there for one of our completions. In "pending" the
# SIGINT has come, but no Python code has run since, when the completer starts: the completer
# is the first to see it, and the KeyboardInterrupt must still come out. With several uploads
# at once, their completions come together while the loop's thread holds the interpreter lock,
# and one hand-over carries them all: the SIGINT hits that one, and every upload must still end.
KEEPS_RUNNING = """
import collections, ctypes, functools, operator, threading
case, together = sys.argv[1], int(sys.argv[2])
libc = ctypes.CDLL(None)
holding_the_lock = ctypes.PyDLL(None)  # its calls keep the interpreter lock
watchdog = threading.Timer(20, lambda: (print("hung", flush=True), os._exit(0)))
watchdog.daemon = True
watchdog.start()

class Loop(asyncio.SelectorEventLoop):
    armed = False
    counting = False
    # Futures that the hand-over the SIGINT hit completed: each has one callback left to
    # schedule when it completes (ours is taken off first), so the count is of callbacks.
    completed = 0

    def call_soon(self, callback, *args, context=None):
        # While the completer runs, each future it completes schedules its one callback here
        # (the task's wake-up, or gather's).
        if self.counting:
            self.completed += 1
            if case == "scheduling" and self.armed:
                self.armed = False
                sigint()
        return super().call_soon(callback, *args, context=context)

    def call_soon_threadsafe(self, callback, *args, context=None):
        if (case != "lost" and self.armed
                and getattr(callback, "__name__", "") == "_vor_canopen_complete"):
            # Sent and the completer called from C, with no bytecode in between that could
            # act on the signal first (ctypes' kill, unlike os.kill, does not look for it).
            # The count ends with the completer, or with the KeyboardInterrupt it lets out.
            steps = [functools.partial(setattr, self, "counting", True),
                     functools.partial(callback, *args),
                     functools.partial(setattr, self, "counting", False)]
            if case == "pending":
                self.armed = False
                steps.insert(0, functools.partial(libc.kill, os.getpid(), signal.SIGINT))
            callback, args = functools.partial(collections.deque, map(operator.call, steps), 0), ()
        if (case == "lost" and self.armed
                and getattr(callback, "__name__", "") == "_vor_canopen_complete"):
            # What asyncio does to a handle when KeyboardInterrupt hits between taking it off
            # its queue and running it: the callback never runs. Never queued at all, rather
            # than queued and cancelled: the queueing lets the loop's thread in (the wake-up
            # write drops the interpreter lock), which could run it before the cancel.
            self.armed = False
            sigint()
            return asyncio.Handle(callback, args, self, context)
        return super().call_soon_threadsafe(callback, *args, context=context)

loop = Loop()
asyncio.set_event_loop(loop)

async def main():
    co = await VorCO.start("vortest0")
    results = []
    for i in range(6):
        loop.armed = i == 2
        if i == 2 and together > 1:
            futs = [co.sdo_upload(node, 0x1000, 0) for node in range(5, 5 + together)]
            # In a callback of the loop's, with this coroutine suspended, as the signal must
            # find it. No node answers: each upload gives up after 60 ms meanwhile.
            loop.call_soon(holding_the_lock.usleep, 500_000)
            outcomes = await asyncio.gather(*futs, return_exceptions=True)
            results += [str(e) for e in outcomes if type(e) is RuntimeError]
            continue
        try:
            await co.sdo_upload(5, 0x1000, 0)
        except RuntimeError as e:  # no node on a missing interface
            results.append(str(e))
    return results

task = loop.create_task(main())
interrupts = 0
while True:
    try:
        results = loop.run_until_complete(task)
        break
    except KeyboardInterrupt:
        interrupts += 1
        loop.counting = False
print(interrupts, len(results), loop.completed)
"""


@pytest.mark.parametrize("together", [1, 4])
@pytest.mark.parametrize("case", ["scheduling", "lost", "pending"])
def test_awaitables_end_when_sigint_hits_their_completion(case, together):
    # A lost hand-over never runs: its completions come again, each on its own.
    completed = 0 if case == "lost" else together
    assert run_child(KEEPS_RUNNING, case, str(together)) == ["1", str(5 + together), str(completed)]


# A program that can leave an awaitable pending: a loop of SDO reads, two SIGINTs 30 ms apart,
# KeyboardInterrupt caught in the coroutine or around run_until_complete, the loop run on. On
# the host every read fails, soon at once (the first SIGINT ends the writer), so completions
# follow each other as fast as the loop takes them. A child that hangs says why; asyncio
# itself can lose a handle to a KeyboardInterrupt (its own machinery, not ours: the task's
# wake-up taken off the ready queue and dropped), which is told apart and tolerated.
TWO_SIGINTS = """
import threading, traceback
escapes = []
task = None

def verdict():
    waiter = getattr(task, "_fut_waiter", None)
    if task.done() or waiter is None:
        return "asyncio"
    if not waiter.done():
        return "pending"  # one of our futures never completed
    # Done, but the task was never woken: a KeyboardInterrupt raised while the completion
    # scheduled the future's callbacks (asyncio's call_soon right under the handle's _run)
    # left them unscheduled.
    for frames in escapes:
        for outer, inner in zip(frames, frames[1:]):
            if outer == ("events.py", "_run") and inner[0] in ("base_events.py", "events.py"):
                return "lost-in-completion"
    return "asyncio"

def hung():
    print("hung", verdict(), flush=True)
    os._exit(0)

async def main():
    co = await VorCO.start("vortest0")
    print("ready", flush=True)
    until = time.monotonic() + 0.4  # the signals come within 0.2 s
    while time.monotonic() < until:
        try:
            await co.sdo_upload(5, 0x1000, 0)
        except RuntimeError:
            pass
        except KeyboardInterrupt:
            pass
    for _ in range(3):
        try:
            await co.sdo_upload(5, 0x1000, 0)
        except RuntimeError:
            pass

loop = asyncio.new_event_loop()
task = loop.create_task(main())
watchdog = threading.Timer(15, hung)
watchdog.daemon = True
watchdog.start()
while not task.done():
    try:
        try:
            loop.run_until_complete(task)
        except KeyboardInterrupt as e:
            escapes.append([(os.path.basename(f.filename), f.name)
                            for f in traceback.extract_tb(e.__traceback__)])
    except KeyboardInterrupt:
        pass  # the second SIGINT while the first was being taken care of
print("done", flush=True)
"""


def test_two_sigints_during_sdo_reads_never_leave_an_awaitable_pending():
    import signal
    import time
    from concurrent.futures import ThreadPoolExecutor

    env = child_process.child_env()
    script = PRELUDE + textwrap.dedent(TWO_SIGINTS)

    def one(i):
        p = subprocess.Popen([sys.executable, "-c", script], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            assert p.stdout.readline() == "ready\n"
            time.sleep(0.02 + (i % 10) * 0.011)  # into a different phase each time
            p.send_signal(signal.SIGINT)
            time.sleep(0.03)
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=60)
            return out.split()[-1]
        finally:
            p.kill()
            p.wait()

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(one, range(100)))
    ours = [o for o in outcomes if o not in ("done", "asyncio")]
    assert ours == [], outcomes
    # asyncio's own losses are rare; many would mean the test no longer tells anything.
    assert outcomes.count("asyncio") <= 5, outcomes


BLOCKING_READ = """
import threading
if sys.argv[1] == "asyncio.run":
    co = asyncio.run(start())
else:
    co = asyncio.new_event_loop().run_until_complete(start())
r, w = os.pipe()
threading.Timer(0.3, sigint).start()
threading.Timer(5, lambda: os.write(w, b"x")).start()  # ends the read otherwise
begin = time.monotonic()
try:
    os.read(r, 1)
    print("read", round(time.monotonic() - begin, 1))
except KeyboardInterrupt:
    print("KeyboardInterrupt", round(time.monotonic() - begin, 1))
"""


@pytest.mark.parametrize("how", ["asyncio.run", "run_until_complete"])
def test_sigint_still_interrupts_a_blocking_read_on_the_main_thread(how):
    # The engine's handler must not make the interrupted read start over: the interpreter
    # raises only once the read has failed with EINTR.
    what, after = run_child(BLOCKING_READ, how)
    assert what == "KeyboardInterrupt" and float(after) < 2, (what, after)
