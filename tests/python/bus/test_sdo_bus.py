"""SDO, NMT and SYNC of VorCO against simulated nodes in the guest: our link on can0, the SDO
test server (tests/peer/sdo_server.py) on can1 serving nodes 2 to 127, and a sniffer on can1
that sees the SDO requests and answers in the order the bus carried them.

Every master on the bus hears every answer: a node's answers also land in the subscription of
our client for that node in any other link of this process, and are taken there as the answer
to its next request. So each node id below has one job, and no node keeps a late answer
hanging around for the next test."""
import asyncio
import gc
import itertools
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from collections import namedtuple
from pathlib import Path

import pytest

from vor_canopen import NmtCmd, VorCO

ROOT = Path(__file__).resolve().parents[3]
CAN_UP = ROOT / "tests" / "vm" / "can-up.sh"
SERVER = ROOT / "tests" / "peer" / "sdo_server.py"
FRAME = struct.Struct("=IB3x8s")
CAN_EFF_RTR = socket.CAN_EFF_FLAG | socket.CAN_RTR_FLAG
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)

NORMAL = 5
SILENT = 7
UNKNOWN_ABORT = 8   # answers with the abort code 0x060A0023, which AbortCode does not know
FLOOD = 9           # never answers, floods 0x189 while asked
LATE_A, LATE_B = 10, 11
PARTLY_SILENT = 12  # 0x1000 never answers, the rest of its dictionary does
DROPPED_LINK = 13   # talked to only by the link that the drop test lets go of
TWICE = 14          # sends every answer twice, as a retried request answered both times
WARM_UP, WARM_UP_LATE = 3, 4  # take the slow first answers of a fresh server
FAULTS = [
    f"{SILENT}=silent",
    f"{UNKNOWN_ABORT}=abort:0x060A0023",
    f"{FLOOD}=flood",
    f"{WARM_UP_LATE},{LATE_A},{LATE_B},{DROPPED_LINK}=late:5",
    f"{PARTLY_SILENT}@0x1000=silent",
    f"{TWICE}=twice",
]

DEVICE_TYPE = bytes.fromhex("92 01 02 00")
DEVICE_NAME = b"vor test device"
DIGITS = b"0123456789"
TIMEOUT = "Timeout(Elapsed(()))"


def pattern(n):
    return bytes(i % 251 for i in range(n))


def operstate(dev):
    return Path(f"/sys/class/net/{dev}/operstate").read_text().strip()


async def start_link():
    obj = await VorCO.start("can0", 500000)
    deadline = time.monotonic() + 10
    while operstate("can0") != "up":  # the link's watchdog configures and raises it
        assert time.monotonic() < deadline, "can0 never came up"
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.3)  # let the reader and writer open their sockets
    return obj


def is_task_failed(exc):
    t = type(exc)
    return (t.__module__, t.__name__) == ("vor_canopen", "TaskFailed") and isinstance(
        exc, Exception
    )


Frame = namedtuple("Frame", "t cob data")  # t: kernel receive time, seconds since the epoch


class Sniffer:
    """SDO requests (0x600 + node) and answers (0x580 + node) as seen on can1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                             struct.pack("=4I", 0x580, 0x780 | CAN_EFF_RTR,
                                         0x600, 0x780 | CAN_EFF_RTR))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # A long transfer is read only after it ends: the default buffer holds ~300 frames.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        self.sock.bind(("can1",))

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        try:
            raw, anc, _, _ = self.sock.recvmsg(FRAME.size, socket.CMSG_SPACE(16))
        except TimeoutError:
            return None
        t = time.time()
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("=qq", payload[:16])
                t = sec + nsec / 1e9
        cob_id, dlc, data = FRAME.unpack(raw)
        return Frame(t, cob_id & socket.CAN_SFF_MASK, data[:dlc])

    def clear(self):
        while self._read(0.02) is not None:
            pass

    def wait_for(self, cob_id, timeout=2):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            frame = self._read(left)
            if frame is not None and frame.cob == cob_id:
                return frame
        raise AssertionError(f"no frame on {cob_id:03X} within {timeout} s")

    def frames(self, settle=0.1):
        """Everything seen since the last call, once the bus has been quiet for `settle`."""
        got = []
        while (frame := self._read(settle)) is not None:
            got.append(frame)
        return got


def requests(frames, node):
    return [f.data for f in frames if f.cob == 0x600 + node]


def sent_once(frames, node):
    """The node's requests in bus order, a request retried under load counted once."""
    return [req for req, _ in itertools.groupby(requests(frames, node))]


@pytest.fixture(scope="module")
def co():
    subprocess.run([str(CAN_UP), "500000", "can1"], check=True)
    obj = asyncio.run(start_link())
    yield obj
    obj.sync_set_period()


async def warm_up(co):
    """Under emulation a fresh server's first answer of each kind can miss the 20 ms window,
    and the late answer then stays in the client's subscription as the answer to the node's
    next request. Let nodes we never use again take those."""
    for node in (WARM_UP, WARM_UP_LATE):
        for call in [lambda: co.sdo_upload(node, 0x1000, 0), lambda: co.sdo_upload(node, 0x1008, 0),
                     lambda: co.sdo_upload(node, 0x1000, 1),
                     lambda: co.sdo_download(node, 0x3000, 0, b"\x01"),
                     lambda: co.sdo_download(node, 0x3000, 0, bytes(10))]:
            try:
                await call()
            except RuntimeError:
                pass


@pytest.fixture(scope="module")
def server(co):
    log = tempfile.TemporaryFile("w+")
    args = [sys.executable, str(SERVER), "-i", "can1"]
    for rule in FAULTS:
        args += ["--fault", rule]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        ready = select.select([proc.stdout], [], [], 30)[0]
        assert ready and proc.stdout.readline() == "READY\n", "the SDO server did not start"
        asyncio.run(warm_up(co))
        yield proc
    finally:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(10)
        if rc != 0:
            log.seek(0)
            print(f"SDO server exited with {rc}:\n{log.read()}", file=sys.stderr)


@pytest.fixture
def sniffer(server):
    s = Sniffer()
    s.clear()
    yield s
    s.sock.close()


# node, index, subindex, value, command bytes of the requests (a size of 0 still costs a segment)
UPLOADS = [
    (NORMAL, 0x1000, 0, DEVICE_TYPE, [0x40]),
    (2, 0x1000, 0, DEVICE_TYPE, [0x40]),
    (127, 0x1000, 0, DEVICE_TYPE, [0x40]),
    (NORMAL, 0x2004, 0, b"\x03", [0x40]),
    (NORMAL, 0x2004, 1, b"\x11", [0x40]),
    (NORMAL, 0x2004, 2, b"\x21\x22", [0x40]),
    (NORMAL, 0x2004, 3, b"\x31\x32\x33", [0x40]),
    (NORMAL, 0x2001, 0, b"", [0x40, 0x60]),
    (NORMAL, 0x1008, 0, DEVICE_NAME, [0x40, 0x60, 0x70, 0x60]),
    (NORMAL, 0x2005, 0, DIGITS, [0x40, 0x60, 0x70]),
    (NORMAL, 0x2002, 0, pattern(1024), [0x40] + [0x60, 0x70] * 73 + [0x60]),
]


@pytest.mark.parametrize("node, index, sub, value, commands", UPLOADS,
                         ids=[f"{n}-{i:04X}.{s}" for n, i, s, _, _ in UPLOADS])
async def test_upload(co, sniffer, node, index, sub, value, commands):
    got = await co.sdo_upload(node, index, sub)
    assert type(got) is bytes and got == value
    sent = sent_once(sniffer.frames(), node)
    assert sent[0] == bytes([0x40, index & 0xFF, index >> 8, sub, 0, 0, 0, 0])
    assert all(req[1:] == bytes(7) for req in sent[1:])
    assert [req[0] for req in sent] == commands


# length, command bytes of the requests
DOWNLOADS = [
    (1, [0x2F]),
    (2, [0x2B]),
    (3, [0x27]),
    (4, [0x23]),
    (5, [0x21, 0x05]),
    (7, [0x21, 0x01]),
    (8, [0x21, 0x00, 0x1D]),
    (10, [0x21, 0x00, 0x19]),
    (14, [0x21, 0x00, 0x11]),
    (15, [0x21, 0x00, 0x10, 0x0D]),
]


@pytest.mark.parametrize("length, commands", DOWNLOADS, ids=[str(n) for n, _ in DOWNLOADS])
async def test_download_then_upload_back(co, sniffer, length, commands):
    index, sub = 0x3000 + length, length % 3
    data = bytes((0xA0 + 13 * i) & 0xFF for i in range(length))
    assert await co.sdo_download(NORMAL, index, sub, data) is None
    sent = sent_once(sniffer.frames(), NORMAL)
    assert [req[0] for req in sent] == commands
    head = bytes([commands[0], index & 0xFF, index >> 8, sub])
    if length <= 4:
        assert sent == [head + data.ljust(4, b"\0")]
    else:
        assert sent[0] == head + struct.pack("<I", length)
        assert b"".join(req[1:8 - (req[0] >> 1 & 7)] for req in sent[1:]) == data
    assert await co.sdo_upload(NORMAL, index, sub) == data


async def test_long_download_and_the_four_byte_parameter(co, sniffer):
    data = pattern(1000)[::-1]
    await co.sdo_download(NORMAL, 0x3100, 0, data)
    assert len(sent_once(sniffer.frames(), NORMAL)) == 1 + 143
    assert await co.sdo_upload(NORMAL, 0x3100, 0) == data

    for value in (b"\xd2\x04\x00\x00", b"\xff\xff\xff\x7f"):
        await co.sdo_download(NORMAL, 0x2000, 0, value)
        assert await co.sdo_upload(NORMAL, 0x2000, 0) == value


async def test_every_answer_twice_still_gives_each_transfer_its_own(co, sniffer):
    # The second copy of each answer waits in the subscription for the next request, of
    # another phase, object or direction: it must neither fail that request nor answer it.
    assert await co.sdo_upload(TWICE, 0x1008, 0) == DEVICE_NAME
    assert await co.sdo_upload(TWICE, 0x2002, 0) == pattern(1024)
    assert await co.sdo_download(TWICE, 0x2000, 0, b"\x2a\x00\x00\x00") is None
    assert await co.sdo_upload(TWICE, 0x2000, 0) == b"\x2a\x00\x00\x00"
    assert await co.sdo_download(TWICE, 0x3001, 0, DIGITS) is None
    assert await co.sdo_upload(TWICE, 0x3001, 0) == DIGITS
    assert await co.sdo_upload(TWICE, 0x1000, 0) == DEVICE_TYPE
    # Every step in its order, none skipped (a request retried under load counted once).
    sent = sent_once(sniffer.frames(), TWICE)
    assert [req[0] for req in sent] == (
        [0x40, 0x60, 0x70, 0x60] + [0x40] + [0x60, 0x70] * 73 + [0x60]
        + [0x23] + [0x40] + [0x21, 0x00, 0x19] + [0x40, 0x60, 0x70] + [0x40])


def wrong_answer(step, index, sub, reason):
    return (f'SdoWrongAnswer("{step} but: SdoResponse {{ cmd: Flags(S_4), resp: Abort(AbortResponse'
            f' {{ index: {index}, subindex: {sub}, reason: {reason} }}) }}")')


# node, transfer, text (a callable for texts judged by their parts), requests sent
FAILURES = [
    (NORMAL, ("up", 0x1000, 1),
     'SdoWrongAnswer("initiate_upload expected InitiateUpload but: SdoResponse { cmd: Flags(S_4),'
     ' resp: Abort(AbortResponse { index: 4096, subindex: 1,'
     ' reason: ObjectDoesNotExistInObjectDictionary }) }")', 1),
    (NORMAL, ("down", 0x1000, 0, DEVICE_TYPE),
     wrong_answer("initiate_download_expedited: expected InitiateDownload", 4096, 0,
                  "AttemptToWriteReadOnlyObject"), 1),
    (NORMAL, ("down", 0x2000, 0, b"\x01\x02"),
     wrong_answer("initiate_download_expedited: expected InitiateDownload", 8192, 0,
                  "DataTypeDoesNotMatchLengthTooLow"), 1),
    (NORMAL, ("down", 0x2000, 0, b"\x01\x02\x03\x04\x05"),
     wrong_answer("initiate_download: expected InitiateDownload", 8192, 0,
                  "DataTypeDoesNotMatchLengthTooHigh"), 1),
    (UNKNOWN_ABORT, ("up", 0x1000, 0),
     lambda text: (text.startswith("Codec(") and text.endswith(")")
                   and "Unexpected value for enum: 101318691" in text), 3),
    (SILENT, ("up", 0x1000, 0), TIMEOUT, 3),
    (SILENT, ("down", 0x2000, 0, b"\x01\x00\x00\x00"), TIMEOUT, 3),
    (FLOOD, ("up", 0x1000, 0), "SdoRetryError(3)", 3),
]


@pytest.mark.parametrize("node, transfer, text, sent", FAILURES,
                         ids=[f"{n}-{t[0]}-{t[1]:04X}.{t[2]}" for n, t, _, _ in FAILURES])
async def test_failed_transfer(co, sniffer, node, transfer, text, sent):
    call = co.sdo_upload if transfer[0] == "up" else co.sdo_download
    if node == NORMAL:
        before = await co.sdo_upload(NORMAL, 0x2000, 0)
        sniffer.clear()
    with pytest.raises(RuntimeError) as info:
        await call(node, *transfer[1:])
    failed_at = time.time()
    assert type(info.value) is RuntimeError and len(info.value.args) == 1
    if callable(text):
        assert text(str(info.value)), str(info.value)
    else:
        assert str(info.value) == text
    frames = sniffer.frames(0.3 if node == FLOOD else 0.1)  # a flood outlasts its last request
    reqs = [f for f in frames if f.cob == 0x600 + node]
    assert len({f.data for f in reqs}) == 1
    if sent == 1:
        # Not retried: nothing follows the answer. (Under load an attempt may give up before
        # the answer comes, so a copy may precede it.)
        answered = next(i for i, f in enumerate(frames) if f.cob == 0x580 + node)
        assert all(f.cob != 0x600 + node for f in frames[answered:])
    else:
        assert len(reqs) == sent
    if text == TIMEOUT:
        # Three attempts of 20 ms each, counted from the first request.
        assert 0.05 <= failed_at - reqs[0].t <= 0.5
    if node == NORMAL:
        # A copy of the abort drawn by such a copy of the request names the object asked for
        # and would be taken by the next request for it; one for another object passes it over.
        assert await co.sdo_upload(NORMAL, 0x2005, 0) == DIGITS
        assert await co.sdo_upload(NORMAL, 0x2000, 0) == before  # a refused write changes nothing


async def test_empty_download_fails_before_anything_is_sent(co, sniffer):
    with pytest.raises(Exception) as info:
        await co.sdo_download(NORMAL, 0x3000, 0, b"")
    assert is_task_failed(info.value)
    assert str(info.value) == "task aborted: wrong size"
    assert await co.sdo_upload(NORMAL, 0x1000, 0) == DEVICE_TYPE
    assert sent_once(sniffer.frames(), NORMAL) == [bytes.fromhex("40 00 10 00 00 00 00 00")]


async def test_transfers_to_one_node_run_one_after_another(co, sniffer):
    reads = {0x1008: (DEVICE_NAME, [0x40, 0x60, 0x70, 0x60]), 0x2005: (DIGITS, [0x40, 0x60, 0x70]),
             0x1000: (DEVICE_TYPE, [0x40])}
    finished = []
    pending = []
    for index in reads:  # no await in between
        fut = co.sdo_upload(LATE_A, index, 0)
        fut.add_done_callback(lambda _, index=index: finished.append(index))
        pending.append(fut)
    assert await asyncio.gather(*pending) == [value for value, _ in reads.values()]
    # The transfers' requests do not interleave: each runs whole, in the order they finished
    # (a request retried under load counted once).
    sent = sent_once(sniffer.frames(), LATE_A)
    started = [data[1] | data[2] << 8 for data in sent if data[0] == 0x40]
    assert sorted(started) == sorted(reads) and started == finished
    assert [data[0] for data in sent] == [c for index in finished for c in reads[index][1]]


async def test_transfers_to_two_nodes_overlap(co, sniffer):
    one = co.sdo_upload(LATE_A, 0x1008, 0)
    two = co.sdo_upload(LATE_B, 0x1008, 0)
    assert await asyncio.gather(one, two) == [DEVICE_NAME, DEVICE_NAME]
    frames = sniffer.frames()
    spans = []
    for node in (LATE_A, LATE_B):
        at = [i for i, f in enumerate(frames) if f.cob in (0x600 + node, 0x580 + node)]
        assert len(at) >= 8  # four exchanges of 5 ms each
        spans.append((at[0], at[-1]))
    (a_first, a_last), (b_first, b_last) = spans
    assert a_first < b_last and b_first < a_last


async def test_cancelling_a_transfer_frees_the_node(co, sniffer):
    node = PARTLY_SILENT
    # Cancelled during its transfer: no further attempt, and the next call runs at once.
    stuck = co.sdo_upload(node, 0x1000, 0)
    sniffer.wait_for(0x600 + node)
    stuck.cancel()
    got = await asyncio.wait_for(co.sdo_upload(node, 0x1008, 0), 5)
    assert got == DEVICE_NAME and stuck.cancelled()
    sent = [req[1] | req[2] << 8 for req in requests(sniffer.frames(), node) if req[0] == 0x40]
    assert sent in ([0x1008], [0x1000, 0x1008])  # the first 0x1000 request was seen already

    # Cancelled while it waits for the node: it never reaches the bus.
    first = co.sdo_upload(node, 0x1000, 0)
    sniffer.wait_for(0x600 + node)
    queued = co.sdo_upload(node, 0x2005, 0)
    await asyncio.sleep(0)
    queued.cancel()
    after = co.sdo_upload(node, 0x1008, 0)
    with pytest.raises(RuntimeError) as info:
        await first
    assert str(info.value) == TIMEOUT
    assert await asyncio.wait_for(after, 5) == DEVICE_NAME and queued.cancelled()
    sent = [req[1] | req[2] << 8 for req in requests(sniffer.frames(), node) if req[0] == 0x40]
    assert sent == [0x1000, 0x1000, 0x1008]  # the first of three seen by wait_for already


async def test_pending_transfer_survives_dropping_its_vorco(co, server):
    other = await start_link()
    pending = other.sdo_upload(DROPPED_LINK, 0x1008, 0)
    assert sys.getrefcount(other) == 2  # ours and getrefcount's: the call kept no reference
    del other
    gc.collect()
    assert await asyncio.wait_for(pending, 5) == DEVICE_NAME


CANDUMP_LINE = re.compile(r"\((\d+\.\d+)\) (\w+) ([0-9A-F]{3})#([0-9A-F]*)$")


def test_candump_sees_nmt_reset_and_periodic_sync(co, server):
    dump = subprocess.Popen(["candump", "-L", "can1"], stdout=subprocess.PIPE)
    out = bytearray()

    def read_available(timeout):
        while select.select([dump.stdout], [], [], timeout)[0]:
            chunk = os.read(dump.stdout.fileno(), 65536)
            if not chunk:
                break
            out.extend(chunk)
            timeout = 0

    try:
        # Send markers from can1 until candump shows one: then it is listening.
        with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as marker:
            marker.bind(("can1",))
            deadline = time.monotonic() + 10
            while b"7FE#" not in out:
                assert time.monotonic() < deadline, "candump shows nothing"
                marker.send(FRAME.pack(0x7FE, 0, bytes(8)))
                read_available(0.05)

        async def reset_all():
            await co.nmt_send(NmtCmd.ResetNode, 0)

        asyncio.run(reset_all())
        begin = time.time()
        co.sync_set_period(100)
        time.sleep(0.55)
        co.sync_set_period(None)
        stopped = time.time()
        time.sleep(0.35)
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(10)
        read_available(0)
    frames = []
    for line in out.decode().splitlines():
        m = CANDUMP_LINE.match(line)
        assert m, line
        frames.append((float(m[1]), int(m[3], 16), m[4]))
    assert [(cob, data) for _, cob, data in frames if cob == 0x000] == [(0x000, "8100")]
    syncs = [t for t, cob, data in frames if cob == 0x080]
    assert all(data == "" for _, cob, data in frames if cob == 0x080)
    assert 5 <= len(syncs) <= 7, syncs
    assert syncs[0] - begin < 0.1  # the first one at once
    gaps = [b - a for a, b in zip(syncs, syncs[1:])]
    assert all(0.05 < g < 0.2 for g in gaps), gaps
    assert 0.08 < sum(gaps) / len(gaps) < 0.12, gaps
    assert syncs[-1] < stopped + 0.05  # None stops them
