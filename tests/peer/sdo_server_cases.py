"""The exchange tables of the SDO test server (sdo_server.py) and the checks that walk them.

Two suites run them: tests/peer/test_sdo_server.py against the server loop over a socket pair
(on the host, no CAN needed) and tests/python/bus/test_sdo_server_bus.py against the server
program on a CAN interface (in the guest). Each subclasses ServerCases and gives it a `peer`
fixture whose `client` (a Client) talks to a server that serves nodes 2 to 127 with FAULTS.
"""

import select
import time

import pytest

import sdo_server as srv
from sdo_server import CAN_FRAME

# One server process serves every case; misbehaving nodes have ids of their own.
FAULTS = [
    "20=silent",
    "21=late:30",
    "22=abort:0x06020000",
    "23=abort:0x060A0023",
    "24=cmd:0xA0",
    "25=cmd:0xC0",
    "26=cmd:0xE0",
    "27=short",
    "28=abort:0x06020000", "28=dlc:4",
    "29=extra:3",
    "30=seg:3",
    "31=seg:0,7",
    "32=flood:0x181",
    "33=flood",
    "34@0x1000=silent", "34@0x2004.2=abort:0x08000000",
    "35=late:30", "35@0x2004=late:0", "35@0x2004.3=silent",
    "36=twice",
]


def h(text, pad=True):
    b = bytes.fromhex(text)
    return b.ljust(8, b"\0") if pad else b


# (name, node, [(request, exact answer or None for no answer)]); requests are zero-filled
# to 8 bytes, answers are compared with their data length.
SCRIPTS = [
    ("expedited uploads", 2, [
        ("40 00 10 00", "43 00 10 00 92 01 02 00"),
        ("40 04 20 00", "4F 04 20 00 03 00 00 00"),
        ("40 04 20 01", "4F 04 20 01 11 00 00 00"),
        ("40 04 20 02", "4B 04 20 02 21 22 00 00"),
        ("40 04 20 03", "47 04 20 03 31 32 33 00"),
    ]),
    ("10-byte upload 40 60 70", 2, [
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("60", "00 30 31 32 33 34 35 36"),
        ("70", "19 37 38 39 00 00 00 00"),
    ]),
    ("device name, three segments", 3, [
        ("40 08 10 00", "41 08 10 00 0F 00 00 00"),
        ("60", "00 76 6F 72 20 74 65 73"),
        ("70", "10 74 20 64 65 76 69 63"),
        ("60", "0D 65 00 00 00 00 00 00"),
    ]),
    ("empty object: size 0, one empty last segment", 2, [
        ("40 01 20 00", "41 01 20 00 00 00 00 00"),
        ("60", "0F 00 00 00 00 00 00 00"),
    ]),
    ("missing objects and bad requests abort", 2, [
        ("40 34 12 00", "80 34 12 00 00 00 02 06"),
        ("40 00 10 01", "80 00 10 01 00 00 02 06"),
        ("40 04 20 09", "80 04 20 09 00 00 02 06"),
        ("40 00 30 07", "80 00 30 07 00 00 02 06"),
        ("60", "80 00 00 00 01 00 04 05"),
        ("00 01 02", "80 00 00 00 01 00 04 05"),
        ("A0 00 10 00", "80 00 10 00 01 00 04 05"),
        ("23 00 10 00 01 02 03 04", "80 00 10 00 02 00 01 06"),
        ("2F 34 12 00 01", "80 34 12 00 00 00 02 06"),
    ]),
    ("segment toggle: retry repeats, first 70 aborts, past the end aborts", 4, [
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("60", "00 30 31 32 33 34 35 36"),
        ("60", "00 30 31 32 33 34 35 36"),
        ("70", "19 37 38 39 00 00 00 00"),
        ("70", "19 37 38 39 00 00 00 00"),
        ("60", "80 05 20 00 01 00 04 05"),
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("70", "80 05 20 00 00 00 03 05"),
    ]),
    ("4-byte download: one 23 exchange, read back", 5, [
        ("23 00 20 00 11 22 33 44", "60 00 20 00 00 00 00 00"),
        ("40 00 20 00", "43 00 20 00 11 22 33 44"),
        ("2B 00 20 00 01 02", "80 00 20 00 13 00 07 06"),
        ("21 00 20 00 05", "80 00 20 00 12 00 07 06"),
        ("40 00 20 00", "43 00 20 00 11 22 33 44"),
    ]),
    ("expedited downloads of 1 to 3 bytes", 5, [
        ("2F 01 30 00 AA", "60 01 30 00 00 00 00 00"),
        ("40 01 30 00", "4F 01 30 00 AA 00 00 00"),
        ("27 01 30 01 AA BB CC", "60 01 30 01 00 00 00 00"),
        ("40 01 30 01", "47 01 30 01 AA BB CC 00"),
    ]),
    ("10-byte download 21 00 19, read back 40 60 70", 6, [
        ("21 00 30 00 0A", "60 00 30 00 00 00 00 00"),
        ("00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"),
        ("19 08 09 0A", "30 00 00 00 00 00 00 00"),
        ("40 00 30 00", "41 00 30 00 0A 00 00 00"),
        ("60", "00 01 02 03 04 05 06 07"),
        ("70", "19 08 09 0A 00 00 00 00"),
    ]),
    ("5-byte download 21 05", 6, [
        ("21 02 30 00 05", "60 02 30 00 00 00 00 00"),
        ("05 61 62 63 64 65", "20 00 00 00 00 00 00 00"),
        ("40 02 30 00", "41 02 30 00 05 00 00 00"),
        ("60", "05 61 62 63 64 65 00 00"),
    ]),
    ("14-byte download 21 00 11", 6, [
        ("21 03 30 05 0E", "60 03 30 05 00 00 00 00"),
        ("00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"),
        ("11 08 09 0A 0B 0C 0D 0E", "30 00 00 00 00 00 00 00"),
        ("40 03 30 05", "41 03 30 05 0E 00 00 00"),
        ("60", "00 01 02 03 04 05 06 07"),
        ("70", "11 08 09 0A 0B 0C 0D 0E"),
    ]),
    ("retried download segment is acknowledged once, stored once", 7, [
        ("21 04 30 00 0A", "60 04 30 00 00 00 00 00"),
        ("00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"),
        ("00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"),
        ("19 08 09 0A", "30 00 00 00 00 00 00 00"),
        ("19 08 09 0A", "30 00 00 00 00 00 00 00"),
        ("00 01", "80 04 30 00 01 00 04 05"),
        ("40 04 30 00", "41 04 30 00 0A 00 00 00"),
    ]),
    ("download length errors", 7, [
        ("21 05 30 00 05", "60 05 30 00 00 00 00 00"),
        ("00 01 02 03 04 05 06 07", "80 05 30 00 10 00 07 06"),
        ("21 05 30 00 0A", "60 05 30 00 00 00 00 00"),
        ("0D 01", "80 05 30 00 10 00 07 06"),
        ("21 05 30 00 02", "60 05 30 00 00 00 00 00"),
        ("10 01 02", "80 05 30 00 00 00 03 05"),
        ("40 05 30 00", "80 05 30 00 00 00 02 06"),
    ]),
    ("silent", 20, [("40 00 10 00", None), ("23 00 20 00 01 02 03 04", None)]),
    ("late answers still arrive", 21, [("40 00 10 00", "43 00 10 00 92 01 02 00")]),
    ("abort with a known code, every request", 22, [
        ("40 00 10 00", "80 00 10 00 00 00 02 06"),
        ("40 00 10 01", "80 00 10 01 00 00 02 06"),
        ("23 00 20 00 01 02 03 04", "80 00 20 00 00 00 02 06"),
    ]),
    ("abort with an unknown code", 23, [("40 00 10 01", "80 00 10 01 23 00 0A 06")]),
    ("specifier 5", 24, [("40 00 10 00", "A0 00 10 00 92 01 02 00")]),
    ("specifier 6", 25, [("40 05 20 00", "C0 05 20 00 0A 00 00 00")]),
    ("specifier 7", 26, [("23 00 20 00 01 02 03 04", "E0 00 20 00 00 00 00 00")]),
    ("short frames", 27, [
        ("40 04 20 01", "4F 04 20 01 11"),
        ("40 00 10 00", "43 00 10 00 92 01 02 00"),
        ("40 08 10 00", "41 08 10 00 0F 00 00 00"),
        ("60", "00 76 6F 72 20 74 65 73"),
        ("70", "10 74 20 64 65 76 69 63"),
        ("60", "0D 65"),
        ("21 00 30 00 0A", "60 00 30 00"),
        ("00 01 02 03 04 05 06 07", "20"),
        ("19 08 09 0A", "30"),
        ("40 34 12 00", "80 34 12 00 00 00 02 06"),
    ]),
    ("abort of data length 4", 28, [("40 00 10 01", "80 00 10 01")]),
    ("extra bytes past the announced size", 29, [
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("60", "00 30 31 32 33 34 35 36"),
        ("70", "13 37 38 39 EE EE EE 00"),
        ("40 01 20 00", "41 01 20 00 00 00 00 00"),
        ("60", "09 EE EE EE 00 00 00 00"),
        ("40 04 20 01", "4F 04 20 01 11 EE EE EE"),
    ]),
    ("3-byte segments", 30, [
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("60", "08 30 31 32 00 00 00 00"),
        ("70", "18 33 34 35 00 00 00 00"),
        ("60", "08 36 37 38 00 00 00 00"),
        ("70", "1D 39 00 00 00 00 00 00"),
    ]),
    ("an empty segment, then full ones", 31, [
        ("40 05 20 00", "41 05 20 00 0A 00 00 00"),
        ("60", "0E 00 00 00 00 00 00 00"),
        ("70", "10 30 31 32 33 34 35 36"),
        ("60", "0E 00 00 00 00 00 00 00"),
        ("70", "19 37 38 39 00 00 00 00"),
    ]),
    ("flood never answers", 32, [("40 00 10 00", None)]),
    ("per-object rules", 34, [
        ("40 00 10 00", None),
        ("40 04 20 01", "4F 04 20 01 11 00 00 00"),
        ("40 04 20 02", "80 04 20 02 00 00 00 08"),
    ]),
    ("more specific rules override", 35, [
        ("40 04 20 01", "4F 04 20 01 11 00 00 00"),
        ("40 04 20 03", None),
    ]),
]


class Client:
    """Raw-frame client over either a CAN socket or one end of a socket pair."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, cob, data):
        self.sock.send(CAN_FRAME.pack(cob, len(data), data))

    def recv(self, want, timeout):
        """The next frame on COB-ID `want` within `timeout` s, as (data, time); None if none."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            can_id, dlc, data = CAN_FRAME.unpack(self.sock.recv(CAN_FRAME.size))
            if can_id & 0x7FF == want:
                return data[:dlc], time.monotonic()

    def drain(self):
        while select.select([self.sock], [], [], 0)[0]:
            self.sock.recv(CAN_FRAME.size)


ANSWER_WAIT = 0.5
SILENCE_WAIT = 0.1


def exchange(client, node, req, wait):
    client.send(srv.RSDO + node, req)
    got = client.recv(srv.TSDO + node, wait)
    return None if got is None else got[0]


def upload(client, node, index, sub):
    """A segmented upload the way a client walks it, checking every toggle and n field."""
    req = bytes([0x40, index & 0xFF, index >> 8, sub]).ljust(8, b"\0")
    first = exchange(client, node, req, ANSWER_WAIT)
    assert first is not None and first[:4] == bytes([0x41]) + req[1:4]
    size = int.from_bytes(first[4:8], "little")
    data, toggle = b"", 0
    while True:
        seg = exchange(client, node, bytes([0x60 | toggle << 4]).ljust(8, b"\0"), ANSWER_WAIT)
        assert seg is not None and len(seg) == 8 and seg[0] & 0xE0 == 0
        assert seg[0] >> 4 & 1 == toggle
        n = 7 - (seg[0] >> 1 & 7)
        data += seg[1:1 + n]
        toggle ^= 1
        if seg[0] & 1:
            break
        assert n == 7
    assert len(data) == size
    return data


class ServerCases:
    """Every check that talks to a server through `peer.client`; not collected itself."""

    @pytest.mark.parametrize("name,node,steps", SCRIPTS, ids=[s[0] for s in SCRIPTS])
    def test_exchanges(self, peer, name, node, steps):
        peer.client.drain()
        for i, (req, answer) in enumerate(steps):
            want = None if answer is None else h(answer, pad=False)
            wait = SILENCE_WAIT if want is None else ANSWER_WAIT
            got = exchange(peer.client, node, h(req), wait)
            assert (got.hex(" ") if got else None) == (want.hex(" ") if want else None), \
                f"step {i}: request {req}"

    def test_large_uploads(self, peer):
        assert upload(peer.client, 8, 0x2002, 0) == srv.pattern(1024)
        assert upload(peer.client, 8, 0x2003, 0) == srv.pattern(4000)

    def test_large_download_round_trip(self, peer):
        value = bytes(range(256)) * 4 + b"tail"
        c = peer.client
        assert exchange(c, 9, h("21 10 30 02")[:4] + len(value).to_bytes(4, "little"),
                        ANSWER_WAIT) == h("60 10 30 02")
        chunks = [value[i:i + 7] for i in range(0, len(value), 7)]
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            cmd = (i & 1) << 4 | (7 - len(chunk)) << 1 | last
            assert exchange(c, 9, (bytes([cmd]) + chunk).ljust(8, b"\0"), ANSWER_WAIT) == \
                bytes([0x20 | (i & 1) << 4]).ljust(8, b"\0")
        assert upload(c, 9, 0x3010, 2) == value

    def test_late_answer_timing(self, peer):
        c = peer.client
        c.drain()
        t0 = time.monotonic()
        c.send(srv.RSDO + 21, h("40 00 10 00"))
        got = c.recv(srv.TSDO + 21, ANSWER_WAIT)
        assert got is not None and got[0] == h("43 00 10 00 92 01 02 00")
        assert 0.029 <= got[1] - t0 < 0.1

        # A client that retries every 20 ms gets one late answer per request, in order.
        t0 = time.monotonic()
        for k in range(3):
            c.send(srv.RSDO + 21, h("40 04 20 0%d" % (k + 1)))
            time.sleep(0.02)
        got = [c.recv(srv.TSDO + 21, ANSWER_WAIT) for _ in range(3)]
        assert [g[0][:4].hex() for g in got] == ["4f042001", "4b042002", "47042003"]
        assert 0.029 <= got[0][1] - t0 < 0.1

    def test_twice_answers_each_request_twice_and_walks_the_transfer_once(self, peer):
        c = peer.client
        c.drain()
        for req, answer in [("40 08 10 00", "41 08 10 00 0F 00 00 00"),
                            ("60", "00 76 6F 72 20 74 65 73"),
                            ("70", "10 74 20 64 65 76 69 63"),
                            ("60", "0D 65 00 00 00 00 00 00")]:
            c.send(srv.RSDO + 36, h(req))
            got = [c.recv(srv.TSDO + 36, ANSWER_WAIT) for _ in range(2)]
            assert [g and g[0].hex(" ") for g in got] == [h(answer).hex(" ")] * 2, req
            assert c.recv(srv.TSDO + 36, SILENCE_WAIT) is None

    @pytest.mark.parametrize("node,cob", [(32, 0x181), (33, 0x180 + 33)])
    def test_flood_steady_traffic_without_answer(self, peer, node, cob):
        c = peer.client
        c.drain()
        c.send(srv.RSDO + node, h("40 00 10 00"))
        t0 = time.monotonic()
        stamps = []
        answered = False
        while time.monotonic() - t0 < 0.2:
            ready = select.select([c.sock], [], [], 0.05)[0]
            if not ready:
                break
            can_id, dlc, _ = CAN_FRAME.unpack(c.sock.recv(CAN_FRAME.size))
            if can_id == cob:
                stamps.append(time.monotonic())
            answered |= can_id == srv.TSDO + node
        assert not answered
        # About one frame a millisecond, far below the client's 20 ms wait. A slow guest
        # stalls now and then, so judge the bulk of the gaps, not the single worst one.
        assert len(stamps) >= 100
        gaps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
        assert gaps[len(gaps) * 9 // 10] < 0.01
        # It stops on its own once the requests stop.
        time.sleep(srv.FLOOD_HOLD + 0.05)
        c.drain()
        assert c.recv(cob, 0.05) is None
