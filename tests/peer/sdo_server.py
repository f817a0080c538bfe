#!/usr/bin/env python3
# SDO test server: simulated CANopen nodes for the bus tests, the demo and the benchmarks.
#
#   sdo_server.py [-i IFACE] [--nodes LIST] [--fault TARGET=MODE[:ARG]]... [-v]
#
#   -i, --iface IFACE   CAN interface to serve on (default can1)
#   --nodes LIST        node ids served, e.g. "5", "2,5,9", "2-127" (default 2-127)
#   --fault RULE        make some answers misbehave; may be given many times
#   -v, --verbose       log every request and answer in hex on stderr
#
# Prints "READY" on stdout once the socket is bound; exits 0 on SIGTERM or SIGINT.
#
# Each node serves its own copy of this object dictionary (index/sub: content):
#   1000/0  device type, 4 bytes 92 01 02 00 (0x00020192), read-only
#   1008/0  device name "vor test device" (15 bytes, segmented), read-only
#   2000/0  parameter, exactly 4 bytes, read-write, initially E8 03 00 00
#   2001/0  empty (segmented upload of size 0), read-only
#   2002/0  1024 bytes, byte i = i % 251, read-only
#   2003/0  4000 bytes, byte i = i % 251, read-only
#   2004/0  3 (number of subentries); 2004/1 11; 2004/2 21 22; 2004/3 31 32 33; read-only
#   2005/0  "0123456789" (10 bytes), read-only
#   3000-3FFF/any  created by any download, read back by uploads
# Any other index/sub: abort 0x06020000; download to a read-only entry: 0x06010002;
# to 2000/0 with a size other than 4: 0x06070012 (more) / 0x06070013 (less).
#
# RULE is TARGET=MODE[:ARG]; TARGET is NODES, NODES@INDEX or NODES@INDEX.SUB, where
# NODES is a list like --nodes or "*" for every served node.  A rule for an object
# covers the whole transfer of that object, segments included; more specific targets
# override less specific ones, and different modes combine (late:30 with short, ...).
#   silent          never answer
#   late:MS         answer MS milliseconds (fractions allowed) after the request
#   abort:CODE      answer with an abort frame carrying CODE (e.g. 0x060A0023)
#   cmd:BYTE        replace byte 0 of the answer (e.g. 0xA0, 0xC0, 0xE0)
#   short           send only the bytes that carry meaning (expedited upload of one
#                   byte: 4F 04 20 01 11 with dlc 5; segment answers 1 + data bytes;
#                   download answers 4, download segment answers 1)
#   dlc:N           send only the first N bytes of the answer (0..8)
#   extra:N         a segmented upload delivers N bytes EE past the announced size;
#                   unused bytes of expedited answers are filled with EE
#   seg:N[,N...]    upload segments carry N data bytes (0..7), cycling through the list
#   twice           send every answer twice, back to back (as a retried request that
#                   was answered both times looks to the client)
#   flood[:COBID]   never answer; from each request until 250 ms after the last one,
#                   send a frame on COBID (default 0x180 + node) every millisecond
# Examples: --fault 5=silent --fault 6=late:30 --fault '7@0x1000=abort:0x06020000'
#           --fault 8=cmd:0xA0 --fault '9@0x2004.1=short' --fault 10=flood:0x181
#
# A retried request (same toggle as the last segment served) is answered again with the
# same segment instead of being aborted, so late answers and client retries stay usable.

import argparse
import errno
import heapq
import os
import select
import signal
import socket
import struct
import sys
import time
from dataclasses import dataclass, field, replace

CAN_FRAME = struct.Struct("=IB3x8s")
CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_SFF_MASK = 0x7FF

RSDO = 0x600
TSDO = 0x580

FLOOD_PERIOD = 0.001
FLOOD_HOLD = 0.25
TX_RETRY_FOR = 0.1
EXTRA_FILL = 0xEE

ABORT_TOGGLE = 0x05030000
ABORT_COMMAND = 0x05040001
ABORT_READ_ONLY = 0x06010002
ABORT_NO_OBJECT = 0x06020000
ABORT_LENGTH = 0x06070010
ABORT_TOO_HIGH = 0x06070012
ABORT_TOO_LOW = 0x06070013


def pattern(n):
    return bytes(i % 251 for i in range(n))


@dataclass
class Entry:
    value: bytes
    writable: bool = False
    fixed_size: int | None = None


def build_dictionary():
    return {
        (0x1000, 0): Entry((0x00020192).to_bytes(4, "little")),
        (0x1008, 0): Entry(b"vor test device"),
        (0x2000, 0): Entry((1000).to_bytes(4, "little"), writable=True, fixed_size=4),
        (0x2001, 0): Entry(b""),
        (0x2002, 0): Entry(pattern(1024)),
        (0x2003, 0): Entry(pattern(4000)),
        (0x2004, 0): Entry(b"\x03"),
        (0x2004, 1): Entry(b"\x11"),
        (0x2004, 2): Entry(b"\x21\x22"),
        (0x2004, 3): Entry(b"\x31\x32\x33"),
        (0x2005, 0): Entry(b"0123456789"),
    }


def is_free_area(index):
    return 0x3000 <= index <= 0x3FFF


# ---------------------------------------------------------------- faults

@dataclass(frozen=True)
class Fault:
    silent: bool = False
    late_ms: float = 0.0
    abort: int | None = None
    cmd: int | None = None
    short: bool = False
    dlc: int | None = None
    extra: int = 0
    seg: tuple = ()
    flood: int | None = None  # COB-ID, or -1 for 0x180 + node
    twice: bool = False


NO_FAULT = Fault()


def parse_nodes(text):
    nodes = set()
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = (int(x, 0) for x in part.split("-", 1))
            nodes.update(range(lo, hi + 1))
        else:
            nodes.add(int(part, 0))
    bad = [n for n in nodes if not 1 <= n <= 127]
    if not nodes or bad:
        raise ValueError(f"node ids must be 1..127: {text!r}")
    return frozenset(nodes)


def parse_mode(text):
    """One MODE[:ARG] into the Fault fields it sets."""
    name, _, arg = text.partition(":")

    def need_arg():
        if not arg:
            raise ValueError(f"mode {name} needs an argument")
        return arg

    if name == "silent" and not arg:
        return {"silent": True}
    if name == "late":
        ms = float(need_arg())
        if ms < 0:
            raise ValueError("late needs a delay >= 0")
        return {"late_ms": ms}
    if name == "abort":
        code = int(need_arg(), 0)
        if not 0 <= code <= 0xFFFFFFFF:
            raise ValueError("abort code must fit in 32 bits")
        return {"abort": code}
    if name == "cmd":
        byte = int(need_arg(), 0)
        if not 0 <= byte <= 0xFF:
            raise ValueError("cmd must be one byte")
        return {"cmd": byte}
    if name == "short" and not arg:
        return {"short": True}
    if name == "dlc":
        n = int(need_arg(), 0)
        if not 0 <= n <= 8:
            raise ValueError("dlc must be 0..8")
        return {"dlc": n}
    if name == "extra":
        n = int(need_arg(), 0)
        if n < 0:
            raise ValueError("extra must be >= 0")
        return {"extra": n}
    if name == "seg":
        sizes = tuple(int(x, 0) for x in need_arg().split(","))
        if any(not 0 <= s <= 7 for s in sizes):
            raise ValueError("segment sizes must be 0..7")
        return {"seg": sizes}
    if name == "twice" and not arg:
        return {"twice": True}
    if name == "flood":
        cob = int(arg, 0) if arg else -1
        if arg and not 0 <= cob <= CAN_SFF_MASK:
            raise ValueError("flood COB-ID must be 11-bit")
        return {"flood": cob}
    raise ValueError(f"unknown mode {text!r}")


@dataclass(frozen=True)
class Rule:
    nodes: frozenset | None  # None: every node
    index: int | None
    sub: int | None
    fields: dict = field(hash=False)
    text: str = field(default="", compare=False)

    @property
    def rank(self):
        return (self.index is not None) + (self.sub is not None)


def parse_fault(text):
    """TARGET=MODE[:ARG] into a Rule; raises ValueError with a readable message."""
    target, sep, mode = text.partition("=")
    if not sep:
        raise ValueError(f"fault {text!r} is not TARGET=MODE")
    where, _, obj = target.partition("@")
    nodes = None if where.strip() in ("*", "all") else parse_nodes(where)
    index = sub = None
    if obj:
        idx, dot, sb = obj.partition(".")
        index = int(idx, 0)
        if not 0 <= index <= 0xFFFF:
            raise ValueError("index must be 16-bit")
        if dot:
            sub = int(sb, 0)
            if not 0 <= sub <= 0xFF:
                raise ValueError("subindex must be 8-bit")
    return Rule(nodes, index, sub, parse_mode(mode), text)


class FaultTable:
    """Shared objects: unsafe."""

    def __init__(self, rules=()):
        # Stable sort: within one rank, later options win.
        self.rules = sorted(rules, key=lambda r: r.rank)
        self._cache = {}

    def lookup(self, node, index=None, sub=None):
        key = (node, index, sub)
        hit = self._cache.get(key)
        if hit is None:
            fields = {}
            for r in self.rules:
                if r.nodes is not None and node not in r.nodes:
                    continue
                if r.index is not None and r.index != index:
                    continue
                if r.sub is not None and r.sub != sub:
                    continue
                fields.update(r.fields)
            hit = replace(NO_FAULT, **fields) if fields else NO_FAULT
            self._cache[key] = hit
        return hit


# ---------------------------------------------------------------- protocol

def abort_frame(index, sub, code):
    return struct.pack("<BHBI", 0x80, index, sub, code)


def meaningful_length(frame):
    """How many leading bytes of an answer carry information."""
    cmd = frame[0]
    scs = cmd & 0xE0
    if scs == 0x40 and cmd & 0x02:
        return 4 + (4 - ((cmd >> 2) & 3) if cmd & 0x01 else 4)
    if scs == 0x00:
        return 1 + 7 - ((cmd >> 1) & 7)
    if scs == 0x60:
        return 4
    if scs == 0x20:
        return 1
    return 8


@dataclass
class Upload:
    index: int
    sub: int
    wire: bytes      # what the segments deliver (value plus any extra bytes)
    seg: tuple
    offset: int = 0
    count: int = 0   # segments served
    last: bytes | None = None  # last segment answer, for retried requests

    @property
    def next_toggle(self):
        return self.count & 1


@dataclass
class Download:
    index: int
    sub: int
    size: int | None
    buf: bytearray = field(default_factory=bytearray)
    count: int = 0
    done: bool = False
    last: bytes | None = None

    @property
    def next_toggle(self):
        return self.count & 1


@dataclass
class Outcome:
    normal: bytes | None  # the well-behaved answer, None when there is none
    sent: bytes | None    # the bytes that go out (1..8 of them), None when dropped
    delay: float = 0.0    # seconds
    flood: int | None = None  # COB-ID to flood on
    note: str = ""
    copies: int = 1


class Node:
    """One simulated CANopen node: its dictionary and its transfer in progress.
    Shared objects: unsafe."""

    def __init__(self, node_id, faults=None):
        self.node_id = node_id
        self.od = build_dictionary()
        self.faults = faults or FaultTable()
        self.session = None

    # The object the request concerns, or the transfer's object for segments.
    def _target(self, req):
        ccs = req[0] >> 5
        if ccs in (1, 2, 5, 6):
            return req[1] | req[2] << 8, req[3]
        if self.session is not None:
            return self.session.index, self.session.sub
        return None, None

    def handle(self, req):
        req = bytes(req[:8]).ljust(8, b"\0")
        index, sub = self._target(req)
        fault = self.faults.lookup(self.node_id, index, sub)
        normal = self._serve(req, fault)
        return self._misbehave(normal, fault, index, sub)

    def _serve(self, req, fault):
        cmd = req[0]
        ccs = cmd >> 5
        if ccs == 2:
            return self._initiate_upload(req, fault)
        if ccs == 3:
            return self._upload_segment(cmd)
        if ccs == 1:
            return self._initiate_download(req)
        if ccs == 0:
            return self._download_segment(req)
        if ccs == 4:
            self.session = None
            return None
        index, sub = self._target(req)
        self.session = None
        return abort_frame(index or 0, sub or 0, ABORT_COMMAND)

    def _initiate_upload(self, req, fault):
        index, sub = req[1] | req[2] << 8, req[3]
        self.session = None
        entry = self.od.get((index, sub))
        if entry is None:
            return abort_frame(index, sub, ABORT_NO_OBJECT)
        value = entry.value
        if 1 <= len(value) <= 4:
            n = 4 - len(value)
            fill = bytes([EXTRA_FILL]) if fault.extra else b"\0"
            data = value + fill * n
            return struct.pack("<BHB", 0x43 | n << 2, index, sub) + data
        wire = value + bytes([EXTRA_FILL]) * fault.extra
        self.session = Upload(index, sub, wire, fault.seg or (7,))
        return struct.pack("<BHBI", 0x41, index, sub, len(value))

    def _upload_segment(self, cmd):
        s = self.session
        toggle = cmd >> 4 & 1
        if not isinstance(s, Upload):
            self.session = None
            index, sub = (s.index, s.sub) if s else (0, 0)
            return abort_frame(index, sub, ABORT_COMMAND)
        if s.last is not None and toggle != s.next_toggle:
            return s.last  # a retried request: serve the same segment again
        if toggle != s.next_toggle:
            self.session = None
            return abort_frame(s.index, s.sub, ABORT_TOGGLE)
        if s.offset >= len(s.wire) and s.last is not None:
            self.session = None
            return abort_frame(s.index, s.sub, ABORT_COMMAND)
        size = s.seg[s.count % len(s.seg)]
        chunk = s.wire[s.offset:s.offset + size]
        s.offset += len(chunk)
        last = s.offset >= len(s.wire)
        frame = bytes([toggle << 4 | (7 - len(chunk)) << 1 | last]) + chunk.ljust(7, b"\0")
        s.count += 1
        s.last = frame
        return frame

    def _initiate_download(self, req):
        cmd = req[0]
        index, sub = req[1] | req[2] << 8, req[3]
        self.session = None
        entry = self.od.get((index, sub))
        if not is_free_area(index):
            if entry is None:
                return abort_frame(index, sub, ABORT_NO_OBJECT)
            if not entry.writable:
                return abort_frame(index, sub, ABORT_READ_ONLY)
        expedited, sized = cmd & 0x02, cmd & 0x01
        if expedited:
            data = req[4:8 - ((cmd >> 2) & 3)] if sized else req[4:8]
            size = len(data)
        else:
            size = struct.unpack_from("<I", req, 4)[0] if sized else None
        if entry is not None and entry.fixed_size is not None and size is not None:
            if size > entry.fixed_size:
                return abort_frame(index, sub, ABORT_TOO_HIGH)
            if size < entry.fixed_size:
                return abort_frame(index, sub, ABORT_TOO_LOW)
        answer = struct.pack("<BHBI", 0x60, index, sub, 0)
        if expedited:
            self._store(index, sub, bytes(data))
        else:
            self.session = Download(index, sub, size)
        return answer

    def _download_segment(self, req):
        s = self.session
        cmd = req[0]
        toggle = cmd >> 4 & 1
        if not isinstance(s, Download):
            self.session = None
            index, sub = (s.index, s.sub) if s else (0, 0)
            return abort_frame(index, sub, ABORT_COMMAND)
        if s.last is not None and toggle != s.next_toggle:
            return s.last  # a retried segment: acknowledge it again, keep the data once
        if toggle != s.next_toggle:
            self.session = None
            return abort_frame(s.index, s.sub, ABORT_TOGGLE)
        if s.done:
            self.session = None
            return abort_frame(s.index, s.sub, ABORT_COMMAND)
        s.buf += req[1:8 - ((cmd >> 1) & 7)]
        s.count += 1
        if s.size is not None and len(s.buf) > s.size:
            self.session = None
            return abort_frame(s.index, s.sub, ABORT_LENGTH)
        if cmd & 0x01:
            if s.size is not None and len(s.buf) != s.size:
                self.session = None
                return abort_frame(s.index, s.sub, ABORT_LENGTH)
            entry = self.od.get((s.index, s.sub))
            if entry is not None and entry.fixed_size not in (None, len(s.buf)):
                self.session = None
                return abort_frame(s.index, s.sub, ABORT_LENGTH)
            self._store(s.index, s.sub, bytes(s.buf))
            s.done = True
        s.last = bytes([0x20 | toggle << 4]) + bytes(7)
        return s.last

    def _store(self, index, sub, value):
        entry = self.od.get((index, sub))
        if entry is None:
            self.od[(index, sub)] = Entry(value, writable=True)
        else:
            entry.value = value

    def _misbehave(self, normal, fault, index, sub):
        if fault is NO_FAULT:
            return Outcome(normal, normal)
        notes = []
        if fault.flood is not None:
            cob = 0x180 + self.node_id if fault.flood < 0 else fault.flood
            return Outcome(normal, None, flood=cob, note=f"flood on {cob:03X}")
        if fault.silent:
            return Outcome(normal, None, note="silent")
        if normal is None:
            return Outcome(None, None)
        sent = normal
        if fault.abort is not None:
            sent = abort_frame(index or 0, sub or 0, fault.abort)
            notes.append(f"abort {fault.abort:08X}")
            self.session = None
        if fault.cmd is not None:
            sent = bytes([fault.cmd]) + sent[1:]
            notes.append(f"cmd {fault.cmd:02X}")
        if fault.short:
            sent = sent[:meaningful_length(sent)]
            notes.append("short")
        if fault.dlc is not None:
            sent = sent[:fault.dlc]
            notes.append(f"dlc {fault.dlc}")
        if fault.extra:
            notes.append(f"extra {fault.extra}")
        if fault.seg:
            notes.append("seg " + ",".join(map(str, fault.seg)))
        if fault.late_ms:
            notes.append(f"late {fault.late_ms:g} ms")
        if fault.twice:
            notes.append("twice")
        return Outcome(normal, sent, delay=fault.late_ms / 1000.0, note=", ".join(notes),
                       copies=2 if fault.twice else 1)


# ---------------------------------------------------------------- I/O

def hexs(data):
    return " ".join(f"{b:02X}" for b in data)


class Server:
    """The receive loop: one socket, timers for late answers and floods.
    Shared objects: unsafe (run() owns it)."""

    def __init__(self, sock, nodes, verbose=False, log=sys.stderr, clock=time.monotonic):
        self.sock = sock
        self.nodes = {n.node_id: n for n in nodes}
        self.verbose = verbose
        self.log = log
        self.clock = clock
        self.t0 = clock()
        self.pending = []    # heap of (due, seq, cob, data, note)
        self.seq = 0
        self.floods = {}     # cob -> [until, next_at, counter]
        self.tx_dropped = 0

    def say(self, text):
        print(f"{self.clock() - self.t0:10.6f} {text}", file=self.log, flush=True)

    def send(self, cob, data, patient=True):
        frame = CAN_FRAME.pack(cob, len(data), data)
        give_up = None
        while True:
            try:
                self.sock.send(frame)
                return True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                # A full device queue shows up as ENOBUFS, not as a blocking send.
                if e.errno != errno.ENOBUFS:
                    raise
            if not patient:
                self.tx_dropped += 1
                return False
            now = self.clock()
            if give_up is None:
                give_up = now + TX_RETRY_FOR
            elif now >= give_up:
                self.tx_dropped += 1
                self.say(f"tx {cob:03X} [{len(data)}] {hexs(data)}  DROPPED (queue full)")
                return False
            select.select([], [self.sock], [], 0.001)

    def on_frame(self, can_id, data):
        node = self.nodes.get(can_id - RSDO)
        if node is None:
            return
        if self.verbose:
            self.say(f"rx {can_id:03X} [{len(data)}] {hexs(data)}")
        out = node.handle(data)
        cob = TSDO + node.node_id
        now = self.clock()
        if out.flood is not None:
            f = self.floods.get(out.flood)
            if f is None:
                self.floods[out.flood] = [now + FLOOD_HOLD, now, 0]
                self.say(f"flood on {out.flood:03X} for node {node.node_id}")
            else:
                f[0] = now + FLOOD_HOLD
        if out.sent is None:
            if self.verbose and out.normal is not None:
                self.say(f"-- {cob:03X} [{len(out.normal)}] {hexs(out.normal)}  not sent ({out.note})")
            return
        for _ in range(out.copies):
            if out.delay > 0:
                heapq.heappush(self.pending, (now + out.delay, self.seq, cob, out.sent, out.note))
                self.seq += 1
            else:
                self._emit(cob, out.sent, out.note)

    def _emit(self, cob, data, note):
        self.send(cob, data)
        if self.verbose:
            self.say(f"tx {cob:03X} [{len(data)}] {hexs(data)}" + (f"  ({note})" if note else ""))

    def next_deadline(self):
        due = [f[1] for f in self.floods.values()]
        if self.pending:
            due.append(self.pending[0][0])
        return min(due) if due else None

    def run_timers(self, now):
        while self.pending and self.pending[0][0] <= now:
            _, _, cob, data, note = heapq.heappop(self.pending)
            self._emit(cob, data, note)
        for cob, f in list(self.floods.items()):
            until, next_at, counter = f
            if now >= until:
                del self.floods[cob]
                self.say(f"flood on {cob:03X} ends after {counter} frames")
                continue
            if now >= next_at:
                self.send(cob, counter.to_bytes(4, "little") + b"\xF1\x00\xD0\x0D", patient=False)
                f[2] = counter + 1
                # Keep the cadence; after a stall skip ahead instead of bursting.
                f[1] = max(next_at + FLOOD_PERIOD, now)

    def run(self, stop_fd=None):
        self.sock.setblocking(False)
        watch = [self.sock] if stop_fd is None else [self.sock, stop_fd]
        while True:
            deadline = self.next_deadline()
            timeout = None if deadline is None else max(0.0, deadline - self.clock())
            ready, _, _ = select.select(watch, [], [], timeout)
            if stop_fd is not None and stop_fd in ready:
                return
            if ready:
                while True:
                    try:
                        raw = self.sock.recv(CAN_FRAME.size)
                    except (BlockingIOError, InterruptedError):
                        break
                    if len(raw) < CAN_FRAME.size:
                        continue
                    can_id, dlc, data = CAN_FRAME.unpack(raw)
                    if can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG):
                        continue
                    self.on_frame(can_id & CAN_SFF_MASK, data[:min(dlc, 8)])
            self.run_timers(self.clock())


def open_can(iface):
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    # Only standard data frames on 0x600..0x67F reach us; everything else on the bus
    # (our own floods included) would cost a wake-up per frame.
    sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                    struct.pack("=II", RSDO, 0x780 | CAN_EFF_FLAG | CAN_RTR_FLAG))
    sock.bind((iface,))
    return sock


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="SDO test server: simulated CANopen nodes (see the head of this file)")
    p.add_argument("-i", "--iface", default="can1", help="CAN interface (default can1)")
    p.add_argument("--nodes", default="2-127", type=parse_nodes_arg,
                   help='node ids served, e.g. "5", "2,5,9", "2-127" (default 2-127)')
    p.add_argument("--fault", action="append", default=[], type=parse_fault_arg,
                   metavar="TARGET=MODE[:ARG]",
                   help="NODES[@INDEX[.SUB]]=MODE; modes: silent, late:MS, abort:CODE, "
                        "cmd:BYTE, short, dlc:N, extra:N, seg:N[,N...], flood[:COBID]")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="log every request and answer in hex on stderr")
    return p.parse_args(argv)


def parse_nodes_arg(text):
    try:
        return parse_nodes(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def parse_fault_arg(text):
    try:
        return parse_fault(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}")


def main(argv=None):
    args = parse_args(argv)
    faults = FaultTable(args.fault)
    nodes = [Node(n, faults) for n in sorted(args.nodes)]

    stop_r, stop_w = os.pipe()
    os.set_blocking(stop_w, False)
    signal.set_wakeup_fd(stop_w)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)

    try:
        sock = open_can(args.iface)
    except OSError as e:
        print(f"sdo_server: cannot open {args.iface}: {e}", file=sys.stderr)
        return 1
    server = Server(sock, nodes, verbose=args.verbose)
    ids = sorted(args.nodes)
    server.say(f"serving {len(ids)} node(s) {ids[0]}..{ids[-1]} on {args.iface}"
               + "".join(f" --fault {r.text}" for r in args.fault))
    print("READY", flush=True)
    server.run(stop_fd=stop_r)
    sock.close()
    if server.tx_dropped:
        server.say(f"{server.tx_dropped} frame(s) dropped on a full transmit queue")
    server.say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
