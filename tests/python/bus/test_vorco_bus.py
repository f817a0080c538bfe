"""VorCO on a real CAN bus in the guest: can0 (ours) and can1 (the peer) share one emulated
bus. One link for the whole module: links live as long as the process."""
import asyncio
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from vor_canopen import NmtCmd, VorCO

CAN_UP = Path(__file__).resolve().parents[2] / "vm" / "can-up.sh"
FRAME = struct.Struct("=IB3x8s")


def operstate(dev):
    return Path(f"/sys/class/net/{dev}/operstate").read_text().strip()


class Peer:
    """A raw CAN socket on can1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind(("can1",))
        self.sock.settimeout(2)

    def send(self, cob_id, data):
        self.sock.send(FRAME.pack(cob_id, len(data), data.ljust(8, b"\0")))

    def recv(self):
        cob_id, dlc, data = FRAME.unpack(self.sock.recv(FRAME.size))
        return cob_id & socket.CAN_SFF_MASK, data[:dlc]

    def drain(self):
        self.sock.settimeout(0.05)
        try:
            while True:
                self.sock.recv(FRAME.size)
        except TimeoutError:
            pass
        finally:
            self.sock.settimeout(2)


@pytest.fixture(scope="module")
def bus():
    subprocess.run([str(CAN_UP), "500000", "can1"], check=True)
    subprocess.run(["ip", "link", "set", "can0", "down"], check=True)

    async def start():
        begin = time.monotonic()
        obj = await VorCO.start("can0", 500000)
        return obj, time.monotonic() - begin

    obj, elapsed = asyncio.run(start())
    assert elapsed >= 0.1
    deadline = time.monotonic() + 10
    while operstate("can0") != "up":  # the link's watchdog configures and raises it
        assert time.monotonic() < deadline, "can0 never came up"
        time.sleep(0.05)
    time.sleep(0.3)  # let the reader and writer open their sockets
    peer = Peer()
    yield obj, peer
    obj.sync_set_period()
    obj.nmt_set_period(1000)


def drain_received(obj):
    """Reads what the link's own subscription holds already (its own sends included)."""
    done = threading.Event()
    got = []

    def reader():
        while not done.is_set():
            got.append(obj.recv_blocking())

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    time.sleep(0.3)
    done.set()
    return t  # left blocked in recv_blocking until the next frame


def recv_one(obj, peer, cob_id, data):
    peer.send(cob_id, data)
    return obj.recv_blocking()


@pytest.mark.parametrize("cob_id, data", [(0x181, b""), (0x222, b"\x01\x02\x03"),
                                          (0x7FF, bytes(range(8)))])
def test_frames_from_the_peer_arrive_as_msg(bus, cob_id, data):
    obj, peer = bus
    msg = recv_one(obj, peer, cob_id, data)
    assert type(msg).__name__ == "Msg" and type(msg).__module__ == "builtins"
    assert msg.cob == cob_id and type(msg.cob) is int
    first, second = msg.data, msg.data
    assert first == data and type(first) is bytes
    assert first is not second or data == b""


def test_msg_class_properties(bus):
    obj, peer = bus
    msg = recv_one(obj, peer, 0x123, b"\x09")
    cls = type(msg)
    assert cls.__doc__ == "Represents a received CAN message"
    assert cls.data.__doc__ == "Get the data payload of the message"
    assert cls.cob.__doc__ == "Get the COB-ID of the message"
    assert cls.__text_signature__ is None
    assert repr(msg).startswith("<builtins.Msg object at 0x")
    for args in [(), (b"", 1)]:
        with pytest.raises(TypeError) as info:
            cls(*args)
        assert str(info.value) == "No constructor defined for Msg"
    with pytest.raises(TypeError):

        class Derived(cls):
            pass

    with pytest.raises(AttributeError):
        msg.data = b"x"
    with pytest.raises(AttributeError):
        del msg.cob
    with pytest.raises(AttributeError):
        msg.other = 1
    assert msg == msg and msg != recv_one(obj, peer, 0x123, b"\x09")


def test_sends_reach_the_peer(bus):
    obj, peer = bus
    peer.drain()

    async def send_all():
        assert await obj.send(0x123, b"\x01\x02") is None
        for cob_id in (0x800, 0x1000, 0xFFFF):  # beyond 11 bits: dropped by the writer
            assert await obj.send(cob_id, b"\x01") is None
        assert await obj.send(0x124, b"") is None
        assert await obj.nmt_send(NmtCmd.ResetNode, 0) is None
        assert await obj.nmt_send(NmtCmd.StartRemoteNode, 200) is None
        assert await obj.sync_send() is None

    asyncio.run(send_all())
    got = [peer.recv() for _ in range(5)]
    assert got == [(0x123, b"\x01\x02"), (0x124, b""), (0x000, b"\x81\x00"), (0x000, b"\x01\xc8"),
                   (0x080, b"")]


def test_periodic_sync_and_nmt(bus):
    obj, peer = bus
    peer.drain()
    # The first SYNC of a period goes at once, not a period later; a new period ends the
    # wait of the old one with a frame at once too.
    begin = time.monotonic()
    obj.sync_set_period(1000)
    while peer.recv()[0] != 0x080:
        pass
    assert time.monotonic() - begin < 0.5
    obj.sync_set_period(100)
    stamps = []
    begin = time.monotonic()
    while time.monotonic() - begin < 0.55:
        cob_id, data = peer.recv()
        if cob_id == 0x080:
            stamps.append(time.monotonic())
    obj.sync_set_period()
    assert 4 <= len(stamps) <= 7
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(0.05 < g < 0.2 for g in gaps)

    peer.drain()
    obj.nmt_set_period(100, NmtCmd.StartRemoteNode)  # node id 0: all nodes
    assert peer.recv() == (0x000, b"\x01\x00")
    obj.nmt_set_period(100)
    time.sleep(0.05)
    peer.drain()
    with pytest.raises(TimeoutError):
        peer.sock.settimeout(0.3)
        while True:
            if peer.recv()[0] == 0x000:
                break


def nmt_frames(peer, seconds):
    """(time, data) of the NMT frames the peer sees within `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        peer.sock.settimeout(left)
        try:
            cob_id, data = peer.recv()
        except TimeoutError:
            break
        if cob_id == 0x000:
            got.append((time.monotonic(), data))
    peer.sock.settimeout(2)
    return got


def test_periodic_nmt_waits_a_period_and_stops_with_one_last_frame(bus):
    obj, peer = bus
    peer.drain()
    begin = time.monotonic()
    obj.nmt_set_period(300, NmtCmd.StopRemoteNode, 5)
    frames = nmt_frames(peer, 1.05)
    # Every one for the node given, the first a whole period after the setting, then one per
    # period (frames at 0.3, 0.6 and 0.9 s, later on a slow guest).
    assert {data for _, data in frames} == {b"\x02\x05"}, frames
    stamps = [t for t, _ in frames]
    assert 2 <= len(stamps) <= 4, stamps
    assert stamps[0] - begin > 0.2, stamps
    assert all(0.2 < b - a < 0.5 for a, b in zip(stamps, stamps[1:])), stamps

    # A new setting ends the current wait at once with the old command; taking the command
    # away then sends it once more, long before the 2 s period would, and then nothing.
    obj.nmt_set_period(2000, NmtCmd.StopRemoteNode, 5)
    changed = [data for _, data in nmt_frames(peer, 0.3)]
    assert changed and set(changed) == {b"\x02\x05"}  # a frame of the old period may precede
    stopped = time.monotonic()
    obj.nmt_set_period(2000)
    frames = nmt_frames(peer, 1.0)
    assert [data for _, data in frames] == [b"\x02\x05"], frames
    assert frames[0][0] - stopped < 0.7, frames


def test_lag_then_the_oldest_held_frame(bus):
    obj, peer = bus
    # Clear the subscription: read everything held, then one frame we know.
    blocked = drain_received(obj)
    peer.send(0x321, b"\xff")
    blocked.join(2)
    assert not blocked.is_alive()
    for i in range(130):
        peer.send(0x300, bytes([i]))
        time.sleep(0.001)
    time.sleep(0.2)
    with pytest.raises(BaseException) as info:
        obj.recv_blocking()
    assert type(info.value).__name__ == "InternalAbort"
    assert str(info.value).endswith("Lagged(2)")
    assert obj.recv_blocking().data == b"\x02"


def test_recv_blocking_lets_other_threads_run_and_keeps_the_borrow(bus):
    obj, peer = bus
    blocked = drain_received(obj)  # a thread now waits in recv_blocking
    with pytest.raises(RuntimeError) as info:
        obj.sync_set_period()
    assert str(info.value) == "Already borrowed"
    peer.send(0x111, b"\x01")
    blocked.join(2)
    assert not blocked.is_alive()
    assert obj.sync_set_period() is None
