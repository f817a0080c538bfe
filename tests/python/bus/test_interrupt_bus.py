"""Ctrl-C against a live link, in child processes on vcan0: the signal also ends the reader's
socket cycle (a new one opens 100 ms later), but not the reader, so recv_blocking keeps its
frames coming."""
import pytest

import child_process

PRELUDE = """
import asyncio, os, signal, socket, struct, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from vor_canopen import VorCO

FRAME = struct.Struct("=IB3x8s")
peer = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
peer.bind(("vcan0",))

def send(cob_id, data=b""):
    peer.send(FRAME.pack(cob_id, len(data), data.ljust(8, b"\\0")))

async def start():
    return await VorCO.start("vcan0")

def sigint():
    os.kill(os.getpid(), signal.SIGINT)

def listening(obj):
    # Probes until the reader has a socket open, then reads up to a marker: afterwards the
    # object's subscription holds nothing.
    stop = threading.Event()
    def probe():
        while not stop.is_set():
            send(0x7F0)
            time.sleep(0.02)
    t = threading.Thread(target=probe)
    t.start()
    obj.recv_blocking()
    stop.set()
    t.join()
    send(0x7F1)
    while obj.recv_blocking().cob != 0x7F1:
        pass

# A wait that nothing ends makes the child report instead of hanging.
watchdog = threading.Timer(30, lambda: (print("| still-blocked", flush=True), os._exit(0)))
watchdog.daemon = True
watchdog.start()
"""


def run_child(body, *args, timeout=90):
    out = child_process.run_child(PRELUDE, body, *args, timeout=timeout)
    # The watchdog's diagnostic lines share standard output.
    return [w for line in out.splitlines() if line.startswith("| ") for w in line.split()[1:]]


RECV_BLOCKING = """
how = sys.argv[1]
co = asyncio.run(start())
listening(co)

calls = []
def counting(*_):
    calls.append(1)
    if len(calls) == 2:
        raise ZeroDivisionError("from the handler")
if how == "handler":
    signal.signal(signal.SIGINT, counting)
for delay in (0.3, 0.6)[: 1 if how == "default" else 2]:
    threading.Timer(delay, sigint).start()
begin = time.monotonic()
try:
    co.recv_blocking()
    print("| returned")
except BaseException as e:
    print("|", type(e).__name__, len(calls), round(time.monotonic() - begin, 2))
# The borrow has ended, and the next call returns the next frame: the interrupted one took
# none.
print("|", co.sync_set_period() is None)
listening(co)
send(0x101, b"\\x01")
send(0x102, b"\\x02")
print("|", *(hex(co.recv_blocking().cob) for _ in range(2)))
sys.stdout.flush()
os._exit(0)
"""


@pytest.mark.parametrize("how, raised, calls, signal_at", [
    ("default", "KeyboardInterrupt", "0", 0.3),
    # A handler that raises nothing lets the wait go on; the next one that raises ends it.
    ("handler", "ZeroDivisionError", "2", 0.6),
])
def test_sigint_ends_recv_blocking_on_the_main_thread(how, raised, calls, signal_at):
    out = run_child(RECV_BLOCKING, how)
    assert out[:2] == [raised, calls] and out[3:] == ["True", "0x101", "0x102"], out
    # Promptly after the signal that raised, however slow the guest.
    assert signal_at - 0.05 <= float(out[2]) < signal_at + 1.0, out


READER_ENDED = """
co = asyncio.run(start())
signal.signal(signal.SIGINT, lambda *_: None)
listening(co)
send(0x101, b"\\x01")
send(0x102, b"\\x02")
time.sleep(0.3)  # both broadcast and held for us
# The first SIGINT ends the reader's socket cycle, the next one in its 100 ms pause ends it.
for _ in range(10):
    sigint()
    time.sleep(0.03)
time.sleep(0.3)
send(0x103, b"\\x03")  # no reader left to take it
print("|", *(hex(co.recv_blocking().cob) for _ in range(2)))
for _ in range(3):
    begin = time.monotonic()
    try:
        co.recv_blocking()
        print("| returned")
    except BaseException as e:
        print("|", type(e).__name__, str(e).rsplit(": ", 1)[-1], time.monotonic() - begin < 0.5)
sys.stdout.flush()
os._exit(0)
"""


def test_recv_blocking_after_the_reader_ended_gives_the_held_frames_then_closed():
    out = run_child(READER_ENDED)
    assert out == ["0x101", "0x102"] + ["InternalAbort", "Closed", "True"] * 3, out
