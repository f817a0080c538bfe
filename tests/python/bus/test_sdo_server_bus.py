"""Self-tests of the SDO test server, bus half: the exchange tables of tests/peer/sdo_server_cases.py
against the server program itself on a CAN interface, and the program's own handling of signals.
The host half (tests/peer/test_sdo_server.py) runs the same tables over a socket pair.

The server listens on VOR_PEER_SERVER_IFACE and the client on VOR_PEER_CLIENT_IFACE; both default
to vcan0, which then carries server and client alike. For two controllers on one bus:
  VOR_PEER_SERVER_IFACE=can1 VOR_PEER_CLIENT_IFACE=can0 (both up at the same bitrate)."""
import os
import select
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

PEER = Path(__file__).resolve().parents[2] / "peer"
sys.path.insert(0, str(PEER))
pytest.register_assert_rewrite("sdo_server_cases")

from sdo_server_cases import FAULTS, Client, ServerCases  # noqa: E402

SERVER = PEER / "sdo_server.py"
SERVER_IFACE = os.environ.get("VOR_PEER_SERVER_IFACE", "vcan0")
CLIENT_IFACE = os.environ.get("VOR_PEER_CLIENT_IFACE", SERVER_IFACE)


def start_server(args, log_path):
    log = open(log_path, "w")
    proc = subprocess.Popen([sys.executable, str(SERVER), *args],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    log.close()
    ready = select.select([proc.stdout], [], [], 10)[0] and proc.stdout.readline()
    if ready != "READY\n":
        proc.kill()
        raise AssertionError(f"server not ready ({ready!r}); see {log_path}")
    return proc


class BusPeer:
    """The server program on a CAN interface."""

    def __init__(self, log_path):
        args = ["-i", SERVER_IFACE, "-v"]
        for f in FAULTS:
            args += ["--fault", f]
        self.log_path = log_path
        self.proc = start_server(args, log_path)
        sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        sock.bind((CLIENT_IFACE,))
        self.client = Client(sock)

    def close(self):
        self.client.sock.close()
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(5) == 0


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    p = BusPeer(tmp_path_factory.mktemp("sdo") / "server.log")
    yield p
    p.close()


class TestOnBus(ServerCases):
    """The tables against the server program, every frame through the kernel's CAN stack."""


def test_program_exits_cleanly_on_signals(tmp_path):
    for sig in (signal.SIGTERM, signal.SIGINT):
        proc = start_server(["-i", SERVER_IFACE, "--nodes", "5"], tmp_path / "log")
        proc.send_signal(sig)
        assert proc.wait(5) == 0
        assert proc.stdout.read() == ""
