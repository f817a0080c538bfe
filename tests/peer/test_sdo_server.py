# Self-tests of the SDO test server, host half: the exchange tables (sdo_server_cases.py) against
# the server loop over a socket pair, and the pieces of the server (fault rules, dictionaries,
# argument checks) that need no CAN. The same tables run against the server program on a CAN
# interface in the guest's bus suite: tests/python/bus/test_sdo_server_bus.py.

import os
import socket
import subprocess
import sys
import threading

import pytest

pytest.register_assert_rewrite("sdo_server_cases")

import sdo_server as srv  # noqa: E402
from sdo_server_cases import FAULTS, Client, ServerCases, h  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class PairPeer:
    """The server loop in a thread, fed through a socket pair."""

    def __init__(self):
        self.client_end, server_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        table = srv.FaultTable([srv.parse_fault(f) for f in FAULTS])
        nodes = [srv.Node(n, table) for n in range(2, 128)]
        self.log = open(os.devnull, "w")
        self.server = srv.Server(server_end, nodes, verbose=True, log=self.log)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.server.run, args=(self.stop_r,))
        self.thread.start()
        self.client = Client(self.client_end)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        assert not self.thread.is_alive()
        self.log.close()


@pytest.fixture(scope="module")
def peer():
    p = PairPeer()
    yield p
    p.close()


class TestOverSocketPair(ServerCases):
    """The tables against the server loop in a thread of this process."""


# ---------------------------------------------------------------- pieces

@pytest.mark.parametrize("text,error", [
    ("5", "TARGET=MODE"),
    ("5=bogus", "unknown mode"),
    ("5=late", "needs an argument"),
    ("5=late:-1", ">= 0"),
    ("5=abort:0x100000000", "32 bits"),
    ("5=cmd:0x100", "one byte"),
    ("5=dlc:9", "0..8"),
    ("5=seg:8", "0..7"),
    ("5=flood:0x800", "11-bit"),
    ("5=twice:2", "unknown mode"),
    ("0=silent", "1..127"),
    ("5-200=silent", "1..127"),
    ("5@0x10000=silent", "16-bit"),
    ("5@0x1000.256=silent", "8-bit"),
])
def test_bad_fault_specs(text, error):
    with pytest.raises(ValueError, match=error):
        srv.parse_fault(text)


def test_fault_lookup():
    table = srv.FaultTable([srv.parse_fault(f) for f in [
        "5@0x2000.1=late:3", "*=short", "5-6=late:1", "5@0x2000=late:2",
        "6=silent", "6=late:4",
    ]])
    assert table.lookup(5, 0x2000, 1) == srv.Fault(short=True, late_ms=3)
    assert table.lookup(5, 0x2000, 2) == srv.Fault(short=True, late_ms=2)
    assert table.lookup(5, 0x1000, 0) == srv.Fault(short=True, late_ms=1)
    assert table.lookup(6, None, None) == srv.Fault(short=True, silent=True, late_ms=4)
    assert table.lookup(7, 0x2000, 1) == srv.Fault(short=True)
    assert srv.FaultTable().lookup(7, 0x2000, 1) is srv.NO_FAULT


def test_nodes_keep_their_own_dictionary():
    a, b = srv.Node(2), srv.Node(3)
    assert a.handle(h("23 00 20 00 01 02 03 04")).sent == h("60 00 20 00")
    assert a.handle(h("40 00 20 00")).sent == h("43 00 20 00 01 02 03 04")
    assert b.handle(h("40 00 20 00")).sent == h("43 00 20 00 E8 03 00 00")


def test_program_refuses_bad_arguments():
    for args in (["--fault", "5=bogus"], ["--nodes", "0"]):
        r = subprocess.run([sys.executable, os.path.join(HERE, "sdo_server.py"), *args],
                           capture_output=True, text=True)
        assert r.returncode == 2 and "error:" in r.stderr and r.stdout == ""
