"""What the SDO client puts on the bus: the command bytes of each request, seen by a raw
socket on can1 while the SDO test server answers there as node 5."""
import asyncio
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from vor_canopen import VorCO

ROOT = Path(__file__).resolve().parents[3]
CAN_UP = ROOT / "tests" / "vm" / "can-up.sh"
SERVER = ROOT / "tests" / "peer" / "sdo_server.py"
FRAME = struct.Struct("=IB3x8s")
NODE = 5


def run(method, *args):
    """Calls an awaitable method inside a running loop, as it must be."""

    async def call():
        return await method(*args)

    return asyncio.run(call())


class Sniffer:
    """Every frame on can1, the server's answers included (local loopback)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind(("can1",))
        self.sock.setblocking(False)

    def requests(self):
        """Command bytes of the requests to NODE seen since the last call."""
        got = []
        while True:
            try:
                cob_id, dlc, data = FRAME.unpack(self.sock.recv(FRAME.size))
            except BlockingIOError:
                return got
            if cob_id & socket.CAN_SFF_MASK == 0x600 + NODE:
                assert dlc == 8
                got.append(data[0])


@pytest.fixture(scope="module")
def link():
    subprocess.run([str(CAN_UP), "500000", "can1"], check=True)
    server = subprocess.Popen([sys.executable, str(SERVER), "-i", "can1", "--nodes", str(NODE)],
                              stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline().strip() == "READY"
    obj = run(VorCO.start, "can0", 500000)
    deadline = time.monotonic() + 10
    while Path("/sys/class/net/can0/operstate").read_text().strip() != "up":
        assert time.monotonic() < deadline, "can0 never came up"
        time.sleep(0.05)
    time.sleep(0.3)  # the reader and writer reopen their sockets after the watchdog's pass
    sniffer = Sniffer()
    yield obj, sniffer
    server.terminate()
    server.wait(timeout=10)


@pytest.mark.parametrize(
    "data, commands",
    [
        (bytes(range(10)), [0x21, 0x00, 0x19]),
        (bytes(range(5)), [0x21, 0x05]),
        (bytes(range(14)), [0x21, 0x00, 0x11]),
        (bytes(range(4)), [0x23]),
        (bytes(range(1)), [0x2F]),
    ],
    ids=["10 bytes", "5 bytes", "14 bytes", "4 bytes", "1 byte"],
)
def test_download_sends_these_command_bytes(link, data, commands):
    obj, sniffer = link
    sniffer.requests()
    run(obj.sdo_download, NODE, 0x3000, 1, data)
    time.sleep(0.05)
    assert sniffer.requests() == commands
    assert run(obj.sdo_upload, NODE, 0x3000, 1) == data


def test_ten_byte_upload_sends_initiate_then_two_toggled_segments(link):
    obj, sniffer = link
    sniffer.requests()
    assert run(obj.sdo_upload, NODE, 0x2005, 0) == b"0123456789"
    time.sleep(0.05)
    assert sniffer.requests() == [0x40, 0x60, 0x70]
