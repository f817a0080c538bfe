#!/usr/bin/env python3
"""The SDO and receive figures of vor_canopen, each against a baseline of the same run.

    python_bench.py --tools DIR [--quick] [--iface can0] [--peer can1] [--vcan vcan0] [--node 5]

Runs in the guest, where bench/run.sh has put can0 and can1 up at 500 kbit/s and made the
module and python-canopen importable; DIR holds vor_sdo_bench, vor_sdo_responder and
vor_can_load (the build tree of bench/). Its sections:

  a. engine only, on can0 against the responder on can1, one transfer at a time: the C++
     SdoClient beside a raw-socket ping-pong of the same frames (vor_sdo_bench);
  b. from Python, on can0 the same way: vor_canopen beside python-canopen, and a raw socket;
  c. on vcan0 (the emulated controller pair loses frames in bursts): 100 and 126 uploads at
     once through vor_canopen (asyncio.gather of its awaitables, one per node), beside a raw
     burst of the same requests from C and beside the same uploads one after another;
  d. on vcan0: recv_blocking under a paced flood, beside a raw socket; the sender at SCHED_FIFO,
     and once more at normal priority (see vor_can_load's flood);
  e. on vcan0: the CPU time of an idle started VorCO with its 126 clients.
and at the end one table of the goals, each a ratio of this run. Figures and ratios only: a
missed goal is printed as "not met" and fails nothing; the exit status tells only whether
every section ran.

Every peer is our C responder (bench/sdo_responder.c), which answers within microseconds;
each section that uses one starts its own, and prints its counters, so that a retried request
or a lost frame shows.

A client that matches answers by COB-ID alone (ours does) goes out of step for good when one
answer comes after its attempt gave up: every later request gets the answer to the one
before, at once, which would look like a fast round trip. So sections a and b check in blocks
(see Run.timed) and drop a block that ends out of step, and the rounds of section c alternate
between two objects with different values, so that an answer to the request before shows as a
failure.
"""
import argparse
import asyncio
import json
import math
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FRAME = struct.Struct("=IB3x8s")
TSDO, RSDO = 0x580, 0x600

DEVICE_TYPE = (0x1000, 0, bytes.fromhex("92010200"))
PARAMETER = (0x2000, 0, bytes.fromhex("e8030000"))  # written back with its initial value
KIB_INDEX = (0x2002, 0)
KIB_DATA = bytes(i % 251 for i in range(1024))
# The uploads at once: to nodes 2-101, then to nodes 2-127.
CONCURRENT_SIZES = (100, 126)
# Where the figures of one node go on when that node's client has gone out of step.
SPARE_NODES = list(range(102, 128))

FLOOD_ID = 0x123
# frames/s and the sender's priority; the first is the one judged
FLOODS = ((8000, "fifo"), (16000, "fifo"), (8000, "normal"))
# A started link's first watchdog pass makes the reader and the writer reopen their sockets;
# the phases that ask no node for an answer wait this long before they measure.
SETTLE = 1.0

GOALS = {
    "engine_expedited": 1.5,   # engine median / raw median, at most
    "engine_kib": 0.65,        # engine throughput / raw throughput, at least
    "python_expedited": 0.7,   # vor_canopen median / python-canopen median, at most
    "python_kib": 5.0,         # vor_canopen throughput / python-canopen throughput, at least
    "burst": 10.0,             # median round at once / raw burst median, at most
    "sequential": 6.0,         # one after another / at once, at least
}


def now():
    return time.perf_counter()


def quantile(samples, q):
    """Nearest rank; None when empty."""
    if not samples:
        return None
    s = sorted(samples)
    return s[max(1, min(len(s), math.ceil(q * len(s)))) - 1]


def summary(samples):
    return {"median": quantile(samples, 0.5), "p99": quantile(samples, 0.99),
            "max": max(samples) if samples else None, "n": len(samples)}


class Failures:
    def __init__(self):
        self.count = 0
        self.first = None

    def add(self, what):
        self.count += 1
        if self.first is None:
            self.first = what

    def as_dict(self):
        return {"count": self.count, "first": self.first}


def merge_failures(dicts):
    firsts = [d["first"] for d in dicts if d["first"]]
    return {"count": sum(d["count"] for d in dicts), "first": firsts[0] if firsts else None}


def controller_errors(ifaces):
    """Receive overruns and errors so far, per interface: frames the controllers lost."""
    out = {}
    for dev in ifaces:
        stats = f"/sys/class/net/{dev}/statistics/"
        with open(stats + "rx_over_errors") as a, open(stats + "rx_errors") as b:
            out[dev] = [int(a.read()), int(b.read())]
    return out


def errors_since(before, ifaces):
    after = controller_errors(ifaces)
    return {dev: [a - b for a, b in zip(after[dev], before[dev])] for dev in ifaces}


def fmt_errors(errs):
    return ", ".join(f"{dev} {o}/{e}" for dev, (o, e) in errs.items())


def check(got, want, what):
    if got != want:
        raise ValueError(f"{what}: got {got[:16].hex()}..., want {want[:16].hex()}...")


# ---- the responder --------------------------------------------------------------------------

class Responder:
    """bench/sdo_responder.c serving nodes 2-127 on one interface, for a `with` block; its
    counters are in .served afterwards."""

    def __init__(self, tools, iface):
        self.cmd = [os.path.join(tools, "vor_sdo_responder"), "-i", iface, "--nodes", "2-127"]
        self.iface = iface
        self.served = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "READY":
            self.proc.kill()
            raise RuntimeError(f"the responder on {self.iface} did not start")
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        words = out.split()
        if words[:1] == ["served:"]:
            self.served = {k: int(v) for k, v in zip(words[1::2], words[2::2])}
        return False

    def line(self, uploads=None):
        """Its counters; with the number of requests the client meant to send (one per
        expedited upload), the surplus: requests the client sent again."""
        d = self.served
        if d is None:
            return f"responder on {self.iface}: no counters"
        text = (f"responder on {self.iface}: {d['requests']} requests, {d['answers']} answers, "
                f"{d['resent']} retried segments served again, {d['rx_dropped']} requests dropped "
                f"by its socket, {d['tx_dropped']} answers dropped on a full queue")
        if uploads is not None:
            text += f"; {d['requests'] - uploads} requests more than uploads asked for (retries)"
        return text


# ---- raw socket -----------------------------------------------------------------------------

class RawSdo:
    """The least an SDO client in Python can do: one blocking raw socket, no retries."""

    def __init__(self, iface):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        # Every TSDO id, nothing else (no remote or extended frames).
        mask = 0x780 | socket.CAN_EFF_FLAG | socket.CAN_RTR_FLAG
        self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, struct.pack("=II", TSDO, mask))
        self.sock.bind((iface,))
        self.sock.settimeout(0.5)

    def send(self, node, data):
        frame = FRAME.pack(RSDO + node, 8, data)
        while True:
            try:
                self.sock.send(frame)
                return
            except OSError as e:
                # The controller's queue is full: wait for room instead of losing the request.
                if e.errno != 105:  # ENOBUFS
                    raise
                time.sleep(0.0001)

    def recv(self):
        cob, dlc, data = FRAME.unpack(self.sock.recv(FRAME.size))
        return cob & 0x7FF, data[:dlc].ljust(8, b"\0")

    def exchange(self, node, data):
        self.send(node, data)
        while True:
            cob, answer = self.recv()
            if cob == TSDO + node:
                return answer

    def upload_expedited(self, node, index, sub):
        a = self.exchange(node, struct.pack("<BHB4x", 0x40, index, sub))
        if a[0] & 0xE3 != 0x43:
            raise ValueError(f"answer {a.hex()}")
        return a[4:8 - (a[0] >> 2 & 3)]

    def download_expedited(self, node, index, sub, data):
        cmd = 0x23 | (4 - len(data)) << 2
        a = self.exchange(node, struct.pack("<BHB", cmd, index, sub) + data.ljust(4, b"\0"))
        if a[0] != 0x60:
            raise ValueError(f"answer {a.hex()}")

    def upload_segmented(self, node, index, sub):
        a = self.exchange(node, struct.pack("<BHB4x", 0x40, index, sub))
        if a[0] != 0x41:
            raise ValueError(f"answer {a.hex()}")
        size = struct.unpack_from("<I", a, 4)[0]
        out = bytearray()
        toggle = 0
        while len(out) < size:
            s = self.exchange(node, bytes([0x60 | toggle << 4]) + bytes(7))
            if s[0] & 0xE0:
                raise ValueError(f"segment answer {s.hex()}")
            out += s[1:8 - (s[0] >> 1 & 7)]
            toggle ^= 1
        return bytes(out[:size])


# ---- section b: one transfer at a time, the same for every side -----------------------------
#
# Each side offers upload(node, index, sub) and download(node, index, sub, data) as
# coroutines; the sides whose calls block simply block.

async def in_step(side, node):
    """Two objects with different values, one after the other. A client whose answers are out
    of step (a late or repeated answer left waiting is taken by the next request, and from
    then on each request gets the answer to the one before) swaps them."""
    try:
        a = await side.upload(node, DEVICE_TYPE[0], DEVICE_TYPE[1])
        b = await side.upload(node, PARAMETER[0], PARAMETER[1])
    except Exception:  # noqa: BLE001 - any failure means: not known to be in step
        return False
    return a == DEVICE_TYPE[2] and b == PARAMETER[2]


class Run:
    """The node in use, its spares, and what went wrong."""

    def __init__(self, side, node):
        self.side = side
        self.node = node
        self.spares = list(SPARE_NODES)
        self.failures = Failures()
        self.out_of_step = []  # the nodes given up, in order

    async def timed(self, op, n, warm_up, block=50):
        """Times n calls of op(node); failures are counted instead. After every `block`
        calls the client is checked to be in step; a block that ends out of step is dropped
        (its answers may not have been its own) and the work moves on to a spare node."""
        times, pending = [], []
        for i in range(warm_up + n):
            t0 = now()
            try:
                await op(self.node)
            except Exception as e:  # noqa: BLE001 - a benchmark counts every kind of failure
                self.failures.add(repr(e))
            else:
                if i >= warm_up:
                    pending.append(now() - t0)
            last = i == warm_up + n - 1
            if (i + 1) % block == 0 or last:
                if await in_step(self.side, self.node):
                    times += pending
                else:
                    self.out_of_step.append(self.node)
                    if not self.spares:
                        raise RuntimeError("every spare node went out of step")
                    self.node = self.spares.pop(0)
                pending = []
        return times


async def sdo_figures(side, args):
    run = Run(side, args.node)
    index, sub, want = DEVICE_TYPE

    async def up(node):
        check(await side.upload(node, index, sub), want, "upload")

    async def down(node):
        await side.download(node, *PARAMETER)

    async def kib(node):
        check(await side.upload(node, *KIB_INDEX), KIB_DATA, "1 KiB upload")

    return {
        "upload": await run.timed(up, args.rounds, 10),
        "download": await run.timed(down, args.rounds, 10),
        "kib": await run.timed(kib, args.transfers, 1, block=1),
        "out_of_step": run.out_of_step,
        "failures": run.failures.as_dict(),
    }


class RawSide:
    def __init__(self, iface):
        self.c = RawSdo(iface)

    async def upload(self, node, index, sub):
        if index == KIB_INDEX[0]:
            return self.c.upload_segmented(node, index, sub)
        return self.c.upload_expedited(node, index, sub)

    async def download(self, node, index, sub, data):
        self.c.download_expedited(node, index, sub, data)


def phase_raw(args):
    return asyncio.run(sdo_figures(RawSide(args.iface), args))


class VorSide:
    """Counts the uploads it was asked for, so that the responder's count of requests tells
    how many the engine sent again."""

    def __init__(self, co):
        self.co = co
        self.uploads = 0

    async def upload(self, node, index, sub):
        self.uploads += 1
        return await self.co.sdo_upload(node, index, sub)

    def upload_awaitable(self, node, index, sub):
        """The module's own awaitable, as a program gathers it. A coroutine of the benchmark's
        around each would give every upload at once a Task of its own, and a round of them
        would time that machinery of asyncio's beside the module."""
        self.uploads += 1
        return self.co.sdo_upload(node, index, sub)

    async def download(self, node, index, sub, data):
        await self.co.sdo_download(node, index, sub, data)


async def vor_ready(side, node):
    """The link's first watchdog pass makes the reader and the writer reopen their sockets; a
    request queued before that can go out twice and leave the client out of step for good, so
    nothing is asked until the link has settled."""
    await asyncio.sleep(0.5)
    deadline = now() + 10
    while not await in_step(side, node):
        if now() > deadline:
            raise RuntimeError(f"node {node} never answered in step")
        await asyncio.sleep(0.05)


async def vor_sdo(args):
    from vor_canopen import VorCO

    side = VorSide(await VorCO.start(args.iface, 500000))
    await vor_ready(side, args.node)
    return await sdo_figures(side, args)


def phase_vor(args):
    return asyncio.run(vor_sdo(args))


class CanopenSide:
    def __init__(self, nodes):
        self.nodes = nodes

    async def upload(self, node, index, sub):
        return self.nodes[node].sdo.upload(index, sub)

    async def download(self, node, index, sub, data):
        self.nodes[node].sdo.download(index, sub, data)


def phase_canopen(args):
    import canopen

    network = canopen.Network()
    network.connect(channel=args.iface, interface="socketcan")
    nodes = {n: network.add_node(canopen.RemoteNode(n, canopen.ObjectDictionary()))
             for n in sorted(set(SPARE_NODES) | {args.node})}
    side = CanopenSide(nodes)
    try:
        deadline = now() + 10
        while not asyncio.run(in_step(side, args.node)):
            if now() > deadline:
                raise RuntimeError(f"node {args.node} never answered in step")
        return asyncio.run(sdo_figures(side, args))
    finally:
        network.disconnect()


# ---- section c: uploads at once on vcan0 ------------------------------------------------------

OBJECTS = (DEVICE_TYPE, PARAMETER)


def upload_failure(node, r, want):
    """None for the right value; else (kind, text), kind "error" for a failed upload and
    "stale" for the value of the other object: the answer to the request before."""
    if isinstance(r, BaseException):
        return "error", f"node {node}: {r!r}"
    if r == want:
        return None
    if any(o[2] == r for o in OBJECTS):
        return "stale", f"node {node}: got {r.hex()}, the value of the other object"
    return "error", f"node {node}: got {r.hex()}"


async def at_once(side, nodes, obj):
    index, sub, want = obj
    results = await asyncio.gather(*(side.upload_awaitable(n, index, sub) for n in nodes),
                                   return_exceptions=True)
    return [f for f in (upload_failure(n, r, want) for n, r in zip(nodes, results)) if f]


async def one_after_another(side, nodes, obj):
    index, sub, want = obj
    out = []
    for n in nodes:
        try:
            r = await side.upload_awaitable(n, index, sub)
        except Exception as e:  # noqa: BLE001
            r = e
        out.append(upload_failure(n, r, want))
    return [f for f in out if f]


KINDS = ("at_once", "sequential")


async def concurrent_rounds(side, nodes, rounds):
    """Rounds of uploads at once and one after another, taking turns. Pass p reads
    OBJECTS[p % 2], the kinds going at once, one after another, one after another, at once,
    ... (p % 4 in 0, 3: at once): so every node's uploads alternate between the two objects,
    and each kind reads both. The first pass of each kind is a warm-up: its failures count,
    its time does not."""
    times = {k: [] for k in KINDS}
    failures = {k: {"error": Failures(), "stale": Failures()} for k in KINDS}
    passes = {k: 0 for k in KINDS}
    for p in range(2 + 2 * rounds):
        kind = KINDS[0] if p % 4 in (0, 3) else KINDS[1]
        run = at_once if kind == KINDS[0] else one_after_another
        t0 = now()
        failed = await run(side, nodes, OBJECTS[p % 2])
        t = now() - t0
        if p >= 2:
            times[kind].append(t)
        passes[kind] += 1
        for what, text in failed:
            failures[kind][what].add(text)
    out_of_step = [n for n in nodes if not await in_step(side, n)]
    return {"times": times, "passes": passes, "out_of_step": out_of_step,
            "failures": {k: {w: f.as_dict() for w, f in v.items()} for k, v in failures.items()}}


async def vor_concurrent(args):
    """One size of rounds on a fresh link: a client that went out of step in one size would
    go on failing in the next."""
    from vor_canopen import VorCO

    side = VorSide(await VorCO.start(args.vcan))
    await vor_ready(side, args.node)
    out = await concurrent_rounds(side, list(range(2, 2 + args.at_once)), args.rounds)
    out["uploads"] = side.uploads
    return out


def phase_concurrent(args):
    return asyncio.run(vor_concurrent(args))


def raw_burst(args, count, rounds):
    """vor_can_load's burst: per round its time and its failures; the first round is a
    warm-up whose time is dropped."""
    cmd = [os.path.join(args.tools, "vor_can_load"), "burst", "-i", args.vcan,
           "--nodes", f"2-{1 + count}", "--rounds", str(1 + rounds)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times, failures = [], Failures()
    for i, line in enumerate(out.splitlines()):
        _, ns, n, *first = line.split(" ", 3)
        if i:
            times.append(int(ns) / 1e9)
        for _ in range(int(n)):
            failures.add(first[0] if first else "")
    return {"times": times, "failures": failures.as_dict()}


# ---- section d: the receive path under a flood ------------------------------------------------

class Counter:
    """Frames of the flood that a reader thread saw, and when it saw the last one (on
    CLOCK_MONOTONIC, the sender's clock)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.frames = 0
            self.last = None
            self.lags = 0
            self.lagged_frames = 0

    def frame(self):
        t = time.monotonic()
        with self.lock:
            self.frames += 1
            self.last = t

    def lagged(self, n):
        with self.lock:
            self.lags += 1
            self.lagged_frames += n

    def snapshot(self):
        with self.lock:
            return {"frames": self.frames, "last": self.last, "lags": self.lags,
                    "lagged_frames": self.lagged_frames}


def flood(args, counter, rate, priority):
    """One paced flood on vcan0 while a reader counts. The tail is how long after the sender's
    last frame the reader read its own last one: a reader that keeps up has next to none."""
    cmd = [os.path.join(args.tools, "vor_can_load"), "flood", "-i", args.vcan, "--rate", str(rate),
           "--seconds", str(args.flood_seconds), "--id", hex(FLOOD_ID), "--priority", priority]
    counter.reset()
    line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    got = dict(w.split("=", 1) for w in line.split()[1:])
    sent, stalls, elapsed = int(got["sent"]), int(got["stalls"]), int(got["ns"]) / 1e9
    # What is still on its way: until nothing more comes for half a second.
    seen, quiet_since, give_up = -1, now(), now() + 10
    while now() - quiet_since < 0.5 and now() < give_up:
        time.sleep(0.05)
        frames = counter.snapshot()["frames"]
        if frames != seen:
            seen, quiet_since = frames, now()
    out = counter.snapshot()
    out.update(rate=rate, sent=sent, offered=sent / elapsed, stalls=stalls, priority=got["priority"],
               tail=None if out["last"] is None else out["last"] - int(got["last_ns"]) / 1e9)
    return out


def phase_recv_raw(args):
    counter = Counter()
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                    struct.pack("=II", FLOOD_ID, 0x7FF | socket.CAN_EFF_FLAG | socket.CAN_RTR_FLAG))
    sock.bind((args.vcan,))

    def reader():
        while True:
            sock.recv(FRAME.size)
            counter.frame()

    threading.Thread(target=reader, daemon=True).start()
    return {"rounds": [flood(args, counter, r, p) for r, p in FLOODS]}


def start_idle_link(args):
    """A started VorCO on vcan0, settled; nothing asked of it."""
    from vor_canopen import VorCO

    async def start():
        return await VorCO.start(args.vcan)

    co = asyncio.run(start())
    time.sleep(SETTLE)
    return co


def phase_recv_vor(args):
    import re

    co = start_idle_link(args)
    counter = Counter()

    def reader():
        while True:
            try:
                msg = co.recv_blocking()
            except BaseException as e:  # noqa: BLE001 - the lag abort is a BaseException
                m = re.search(r"Lagged\((\d+)\)", str(e))
                if not m:
                    raise
                counter.lagged(int(m.group(1)))
                continue
            if msg.cob == FLOOD_ID:
                counter.frame()

    threading.Thread(target=reader, daemon=True).start()
    return {"rounds": [flood(args, counter, r, p) for r, p in FLOODS]}


# ---- section e: an idle link ----------------------------------------------------------------

def phase_idle(args):
    """CPU time of the whole process (every thread) while nobody calls, in one-second slices:
    a slice that a stall of the host inflated shows beside the others."""
    co = start_idle_link(args)  # noqa: F841 - held: the link is what is measured
    slices = []
    for _ in range(max(1, round(args.idle_seconds))):
        r0, t0 = resource.getrusage(resource.RUSAGE_SELF), now()
        time.sleep(1.0)
        r1, t1 = resource.getrusage(resource.RUSAGE_SELF), now()
        slices.append({"cpu": (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime), "span": t1 - t0})
    return {"slices": slices, "threads": len(os.listdir("/proc/self/task"))}


PHASES = {"raw": phase_raw, "vor": phase_vor, "canopen": phase_canopen,
          "concurrent": phase_concurrent, "recv_raw": phase_recv_raw, "recv_vor": phase_recv_vor,
          "idle": phase_idle}


# ---- running the phases -----------------------------------------------------------------------

def run_phase(name, args, forward, label):
    """One phase in a child process; its result comes back in a file, since the link's
    watchdog writes to standard output."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as result, \
            tempfile.TemporaryFile("w+") as err:
        cmd = [sys.executable, __file__, "--phase", name, "--result", result.name] + forward
        print(f"python_bench: {label}", flush=True)
        ifaces = [args.iface, args.peer]
        before = controller_errors(ifaces)
        t0 = now()
        rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err).returncode
        err.seek(0)
        lines = err.read().splitlines()
        if rc != 0:
            print(f"python_bench: phase {name} failed (exit {rc}); its standard error ends:")
            print("\n".join("  " + line for line in lines[-15:]))
            return None
        data = json.load(result)
        data["stderr_lines"] = len(lines)
        data["seconds"] = now() - t0
        data["controllers"] = errors_since(before, ifaces)
        return data


def merge(blocks):
    """One side's blocks of section b as one: timings and failures pooled, the rest added up."""
    if not blocks or any(b is None for b in blocks):
        return None
    out = {"seconds": sum(b["seconds"] for b in blocks),
           "stderr_lines": sum(b["stderr_lines"] for b in blocks),
           "controllers": {dev: [sum(b["controllers"][dev][i] for b in blocks) for i in range(2)]
                           for dev in blocks[0]["controllers"]}}
    for key in ("upload", "download", "kib"):
        out[key] = summary([t for b in blocks for t in b[key]])
    out["failures"] = merge_failures([b["failures"] for b in blocks])
    out["out_of_step"] = [n for b in blocks for n in b["out_of_step"]]
    return out


def fmt(v, scale=1.0, digits=1):
    return "-" if v is None else f"{v * scale:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(r):
    return "-" if r is None else f"{r:.2f}"


def verdict(r, goal, at_most):
    if r is None:
        return "no figure"
    return "met" if (r <= goal if at_most else r >= goal) else "not met"


def section(title):
    print(f"\n== {title}", flush=True)


# ---- a. engine only ---------------------------------------------------------------------------

def run_engine(args):
    section(f"a. engine only: C++ SdoClient beside a raw-socket ping-pong, {args.iface} to the "
            f"responder on {args.peer} at 500 kbit/s, one transfer at a time (vor_sdo_bench)")
    with tempfile.NamedTemporaryFile("r", suffix=".json") as result:
        ifaces = [args.iface, args.peer]
        before = controller_errors(ifaces)
        cmd = [os.path.join(args.tools, "vor_sdo_bench"), "--iface", args.iface, "--node", str(args.node),
               "--rounds", str(args.engine_rounds), "--transfers", str(args.engine_transfers),
               "--repeats", str(args.repeats), "--summary", result.name]
        rc = subprocess.run(cmd).returncode
        print(f"  controller receive overruns/errors: {fmt_errors(errors_since(before, ifaces))}")
        if rc != 0:
            print(f"python_bench: vor_sdo_bench failed (exit {rc})")
            return None
        return json.load(result)


# ---- b. from Python ---------------------------------------------------------------------------

def run_python(args):
    section(f"b. from Python: vor_canopen beside python-canopen and a raw socket, {args.iface} to "
            f"the responder on {args.peer} at 500 kbit/s, one transfer at a time")
    common = ["--iface", args.iface, "--peer", args.peer, "--node", str(args.node)]
    per_block = [max(1, -(-n // args.repeats)) for n in (args.rounds, args.transfers)]
    forward = common + ["--rounds", str(per_block[0]), "--transfers", str(per_block[1])]
    # The sides take turns, so that a change in the guest's speed weighs on all alike.
    blocks = {name: [] for name in ("raw", "vor", "canopen")}
    for i in range(args.repeats):
        for name in blocks:
            blocks[name].append(run_phase(name, args, forward, f"{name}, block {i + 1} of {args.repeats}"))
    res = {name: merge(b) for name, b in blocks.items()}
    raw, vor, cop = res["raw"], res["vor"], res["canopen"]

    def get(d, key, stat):
        return None if d is None else d[key][stat]

    def tput(d):
        m = get(d, "kib", "median")
        return None if not m else 1024 / m

    up = ratio(get(vor, "upload", "median"), get(cop, "upload", "median"))
    kib = ratio(tput(vor), tput(cop))
    goals = {"expedited upload median": f"<= {GOALS['python_expedited']}: "
                                        f"{verdict(up, GOALS['python_expedited'], True)}",
             "1 KiB upload throughput": f">= {GOALS['python_kib']:g}: {verdict(kib, GOALS['python_kib'], False)}"}
    rows = [
        ("expedited upload median", "us", 1e6, [get(d, "upload", "median") for d in (raw, vor, cop)]),
        ("expedited upload p99", "us", 1e6, [get(d, "upload", "p99") for d in (raw, vor, cop)]),
        ("expedited download median", "us", 1e6, [get(d, "download", "median") for d in (raw, vor, cop)]),
        ("expedited download p99", "us", 1e6, [get(d, "download", "p99") for d in (raw, vor, cop)]),
        ("1 KiB upload median time", "ms", 1e3, [get(d, "kib", "median") for d in (raw, vor, cop)]),
        ("1 KiB upload throughput", "B/s", 1.0, [tput(d) for d in (raw, vor, cop)]),
    ]
    print(f"\n  node {args.node}; each side in {args.repeats} block(s) taking turns, one process each; "
          f"{per_block[0] * args.repeats} expedited uploads (0x1000) and downloads (0x2000), "
          f"{per_block[1] * args.repeats} uploads of 1 KiB (0x2002)")
    print("  every 50 transfers, and after each 1 KiB one, a side reads 0x1000 and 0x2000 to see that "
          "its answers are in step; a block that is not is dropped and the side moves to a spare node")
    print(f"  {'':28} {'unit':>4} {'raw socket':>11} {'vor_canopen':>12} {'python-canopen':>15}"
          f" {'vor/raw':>8} {'vor/canopen':>12}  goal (vor/canopen)")
    for what, unit, scale, (r, v, c) in rows:
        print(f"  {what:28} {unit:>4} {fmt(r, scale):>11} {fmt(v, scale):>12} {fmt(c, scale):>15}"
              f" {fmt_ratio(ratio(v, r)):>8} {fmt_ratio(ratio(v, c)):>12}  {goals.get(what, '')}")
    for name, d in (("raw socket", raw), ("vor_canopen", vor), ("python-canopen", cop)):
        if d is None:
            continue
        fl = d["failures"]
        timed = "/".join(str(d[k]["n"]) for k in ("upload", "download", "kib"))
        print(f"  {name}: timed {timed} (uploads/downloads/1 KiB), {fl['count']} failed transfers; "
              f"controller receive overruns/errors: {fmt_errors(d['controllers'])}; "
              f"{d['stderr_lines']} lines on standard error")
        if fl["first"]:
            print(f"    first failure: {fl['first'][:200]}")
        if d["out_of_step"]:
            print(f"    out of step (each request answered with the answer to the one before), "
                  f"figures moved on to a spare node: {len(d['out_of_step'])} time(s), nodes "
                  f"{d['out_of_step']}")
    return {"up": up, "kib": kib, "vor": vor, "canopen": cop}


# ---- c. uploads at once -----------------------------------------------------------------------

def run_concurrent(args):
    section(f"c. uploads at once on {args.vcan}: asyncio.gather of the module's awaitables, one "
            "upload per node, beside a raw burst of the same requests from C and beside the same "
            "uploads one after another")
    rounds = args.concurrent_rounds
    bursts, vor, served = [], {}, []
    # The raw bursts before and after, so that a drift of the guest's speed shows between them;
    # each size of the uploads through vor_canopen on a link of its own.
    for step in ("raw",) + CONCURRENT_SIZES + ("raw",):
        with Responder(args.tools, args.vcan) as resp:
            if step == "raw":
                print(f"python_bench: raw bursts from C (vor_can_load), {rounds} rounds of each size", flush=True)
                bursts.append({str(n): raw_burst(args, n, rounds) for n in CONCURRENT_SIZES})
            else:
                forward = ["--iface", args.iface, "--peer", args.peer, "--vcan", args.vcan,
                           "--node", str(args.node), "--rounds", str(rounds), "--at-once", str(step)]
                vor[str(step)] = run_phase("concurrent", args, forward,
                                           f"vor_canopen, nodes 2-{1 + step}: {rounds} rounds at once "
                                           "and as many one after another, taking turns")
        if step == "raw":
            label = "raw bursts " + ("before" if len(bursts) == 1 else "after")
            served.append(f"{label}: {resp.line(sum((1 + rounds) * n for n in CONCURRENT_SIZES))}")
        else:
            d = vor[str(step)]
            served.append(f"vor_canopen, {step} at once: {resp.line(d and d['uploads'])}"
                          + (f"; {d['stderr_lines']} lines on standard error" if d else ""))

    print(f"\n  {rounds} timed rounds of each kind after one warm-up round; rounds alternate between "
          "0x1000 and 0x2000, so a client out of step gets the other object's value (a \"stale\" answer)")
    print(f"  {'':24} {'raw C burst':>12} {'at once':>9} {'one after':>10} {'at once':>9} {'one after/':>11}"
          f"  goals")
    print(f"  {'median round, ms':24} {'':>12} {'':>9} {'another':>10} {'/raw':>9} {'at once':>11}")
    out = {}
    for n in CONCURRENT_SIZES:
        key = str(n)
        raw_times = [t for b in bursts for t in b[key]["times"]]
        raw_fail = merge_failures([b[key]["failures"] for b in bursts])
        d = vor[key]
        at = quantile(d["times"]["at_once"], 0.5) if d else None
        seq = quantile(d["times"]["sequential"], 0.5) if d else None
        burst_med = quantile(raw_times, 0.5)
        r_burst, r_seq = ratio(at, burst_med), ratio(seq, at)
        goals = (f"<= {GOALS['burst']:g}: {verdict(r_burst, GOALS['burst'], True)}; "
                 f">= {GOALS['sequential']:g}: {verdict(r_seq, GOALS['sequential'], False)}")
        print(f"  {f'{n} nodes (2-{1 + n})':24} {fmt(burst_med, 1e3, 2):>12} {fmt(at, 1e3):>9} "
              f"{fmt(seq, 1e3):>10} {fmt_ratio(r_burst):>9} {fmt_ratio(r_seq):>11}  {goals}")
        out[key] = {"burst": r_burst, "sequential": r_seq, "failures": None}
        if d:
            print(f"    at once: p99 {fmt(quantile(d['times']['at_once'], 0.99), 1e3)} ms, max "
                  f"{fmt(max(d['times']['at_once'], default=None), 1e3)} ms; raw bursts: "
                  + ", ".join(fmt(quantile(b[key]['times'], 0.5), 1e3, 2) for b in bursts)
                  + f" ms median before, after; max {fmt(max(raw_times, default=None), 1e3, 2)} ms")
            for kind, label in zip(KINDS, ("at once", "one after another")):
                f = d["failures"][kind]
                total = f["error"]["count"] + f["stale"]["count"]
                line = (f"    failed uploads {label}: {total} of {d['passes'][kind] * n} in {d['passes'][kind]} "
                        f"rounds ({f['error']['count']} errors, {f['stale']['count']} stale)")
                if kind == "at_once":
                    line += f" (goal: none: {'met' if total == 0 else 'not met'})"
                print(line)
                for what in ("error", "stale"):
                    if f[what]["first"]:
                        print(f"      first {what}: {f[what]['first'][:200]}")
            if d["out_of_step"]:
                print(f"    nodes out of step at the end: {len(d['out_of_step'])} of {n}: {d['out_of_step']}")
            f = d["failures"]["at_once"]
            out[key].update(failures=f["error"]["count"] + f["stale"]["count"],
                            uploads=d["passes"]["at_once"] * n, rounds=d["passes"]["at_once"])
        print(f"    raw bursts: {raw_fail['count']} failed uploads"
              + (f"; first: {raw_fail['first']}" if raw_fail["first"] else ""))
    for line in served:
        print(f"  {line}")
    return out


# ---- d. the receive path ----------------------------------------------------------------------

def run_flood(args):
    section(f"d. the receive path on {args.vcan}: recv_blocking beside a raw socket, under a paced flood "
            f"(vor_can_load flood, {args.flood_seconds:g} s at each rate)")
    forward = ["--iface", args.iface, "--peer", args.peer, "--vcan", args.vcan,
               "--flood-seconds", str(args.flood_seconds)]
    raw = run_phase("recv_raw", args, forward, "raw socket reader")
    vor = run_phase("recv_vor", args, forward, "recv_blocking, a started VorCO with its 126 clients")
    print("\n  offered = sent / the sender's run time; lost = sent - received; tail = time from the "
          "sender's last frame to the reader's last (a reader that keeps up has next to none); "
          "stalls = times the sender fell more than 4 ms behind and went on without making up for them")
    print(f"  {'rate/s':>7} {'sender':>10} {'sent':>7} | {'raw: offered':>12} {'lost':>6} {'tail ms':>8} {'stalls':>6} | "
          f"{'recv_blocking: offered':>22} {'lost':>6} {'Lagged (frames)':>16} {'tail ms':>8} {'stalls':>6}")
    out = {}
    for i, (rate, priority) in enumerate(FLOODS):
        r = raw["rounds"][i] if raw else None
        v = vor["rounds"][i] if vor else None

        def cells(d):
            if d is None:
                return ["-"] * 4
            return [f"{d['offered']:.0f}", str(d["sent"] - d["frames"]), fmt(d["tail"], 1e3), str(d["stalls"])]

        rc, vc = cells(r), cells(v)
        lag = "-" if v is None else f"{v['lags']} ({v['lagged_frames']})"
        sent = (v or r or {}).get("sent", "-")
        ran = (v or r or {}).get("priority", priority)
        print(f"  {rate:>7} {ran:>10} {sent:>7} | {rc[0]:>12} {rc[1]:>6} {rc[2]:>8} {rc[3]:>6} | "
              f"{vc[0]:>22} {vc[1]:>6} {lag:>16} {vc[2]:>8} {vc[3]:>6}")
        out[(rate, priority)] = v
    for name, d in (("raw socket", raw), ("recv_blocking", vor)):
        if d:
            print(f"  {name}: {d['stderr_lines']} lines on standard error (recv_blocking: one report per "
                  f"Lagged), {d['seconds']:.1f} s")
    return out


# ---- e. an idle link --------------------------------------------------------------------------

def run_idle(args):
    section(f"e. an idle link: a started VorCO on {args.vcan} with its 126 clients, nobody calling, "
            f"{args.idle_seconds:g} s")
    d = run_phase("idle", args, ["--iface", args.iface, "--peer", args.peer, "--vcan", args.vcan,
                                 "--idle-seconds", str(args.idle_seconds)], "idle link")
    if not d:
        return None
    cpu = sum(x["cpu"] for x in d["slices"])
    span = sum(x["span"] for x in d["slices"])
    shares = sorted(x["cpu"] / x["span"] * 100 for x in d["slices"])
    print(f"  CPU time of the process (getrusage, every thread): {cpu * 1e3:.0f} ms in {span:.1f} s = "
          f"{cpu / span * 100:.2f} % of one core; per second: "
          + ", ".join(f"{x:.1f}" for x in shares) + f" % (sorted); {d['threads']} threads")
    return cpu / span


# ---- the goals --------------------------------------------------------------------------------

def report_goals(engine, py, conc, floods, idle):
    section("goals: each a ratio from this run (the benchmark judges nothing: a goal not met fails no run)")
    print(f"  {'':66} {'ratio':>8}  {'goal':<10} ")

    def row(num, what, r, goal, at_most, note=""):
        mark = "" if goal is None else verdict(r, goal, at_most)
        g = "" if goal is None else f"{'<=' if at_most else '>='} {goal:g}"
        print(f"  {num} {what:64} {fmt_ratio(r):>8}  {g:<10} {mark}{note}")

    e = engine or {}
    raw_e, eng = e.get("raw"), e.get("engine")
    row(1, "engine: expedited upload median / raw ping-pong (can0)",
        ratio(eng and eng["expedited_median_us"], raw_e and raw_e["expedited_median_us"]),
        GOALS["engine_expedited"], True)
    row(1, "engine: 1 KiB throughput / raw (can0)",
        ratio(eng and eng["kib_bytes_per_s"], raw_e and raw_e["kib_bytes_per_s"]), GOALS["engine_kib"], False)
    py = py or {}
    row(2, "Python: sdo_upload median / python-canopen's (can0)", py.get("up"), GOALS["python_expedited"], True)
    row(2, "Python: 1 KiB throughput / python-canopen's (can0)", py.get("kib"), GOALS["python_kib"], False)
    conc = conc or {}
    for n in CONCURRENT_SIZES:
        c = conc.get(str(n))
        if not c or c["failures"] is None:
            print(f"  3 {n} at once: no figures")
            continue
        met = "met" if c["failures"] == 0 else "not met"
        print(f"  3 {f'{n} at once (vcan0): failed uploads':64} {c['failures']:>8}  {'none':<10} {met}"
              f"  ({c['uploads']} uploads in {c['rounds']} rounds)")
        row(3, f"{n} at once (vcan0): median round / raw C burst", c["burst"], GOALS["burst"], True)
        row(3, f"{n} at once (vcan0): one after another / at once", c["sequential"], GOALS["sequential"], False)
    for rate, priority in FLOODS:
        v = (floods or {}).get((rate, priority))
        sender = "" if priority == "fifo" else f", {priority}-priority sender"
        if v is None:
            print(f"  4 recv_blocking at {rate} frames/s (vcan0{sender}): no figures")
            continue
        lost = v["sent"] - v["frames"]
        judged = (rate, priority) == FLOODS[0]
        mark = ("met" if v["lags"] == 0 and lost <= 0 else "not met") if judged else ""
        print(f"  4 {f'recv_blocking at {rate} frames/s (vcan0{sender}): Lagged / lost':64} "
              f"{v['lags']:>3} / {lost:<3}  {'none' if judged else '(report)':<10} {mark}"
              f"  (offered {v['offered']:.0f}/s)")
    print(f"  4 {'idle link with its 126 clients (vcan0): CPU, % of one core':64} "
          f"{fmt(idle, 100, 2):>8}  {'(report)':<10} no more than before (the issue: about 3 %)")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tools", default="build/bench", help="vor_sdo_bench, vor_sdo_responder, vor_can_load")
    p.add_argument("--quick", action="store_true", help="a short run, to see that everything works")
    p.add_argument("--iface", default="can0")
    p.add_argument("--peer", default="can1", help="where the responder of sections a and b runs")
    p.add_argument("--vcan", default="vcan0")
    p.add_argument("--node", type=int, default=5)
    p.add_argument("--phase", choices=sorted(PHASES), help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    # The sizes of the run, set by --quick or not; a phase gets its own share on its command line.
    p.add_argument("--rounds", type=int, help=argparse.SUPPRESS)
    p.add_argument("--transfers", type=int, help=argparse.SUPPRESS)
    p.add_argument("--flood-seconds", type=float, help=argparse.SUPPRESS)
    p.add_argument("--idle-seconds", type=float, help=argparse.SUPPRESS)
    p.add_argument("--at-once", type=int, help=argparse.SUPPRESS)
    return p.parse_args()


def main():
    args = parse_args()
    if args.phase:
        out = PHASES[args.phase](args)
        with open(args.result, "w") as fh:
            json.dump(out, fh)
        # A VorCO's link runs until the process ends; leave without waiting for anything.
        sys.stdout.flush()
        os._exit(0)

    if args.quick:
        args.engine_rounds, args.engine_transfers, args.repeats = 200, 5, 1
        args.rounds, args.transfers = 100, 3
        args.concurrent_rounds, args.flood_seconds, args.idle_seconds = 4, 1, 2
    else:
        args.engine_rounds, args.engine_transfers, args.repeats = 3000, 30, 3
        args.rounds, args.transfers = 900, 15
        args.concurrent_rounds, args.flood_seconds, args.idle_seconds = 20, 5, 5

    import can
    import canopen
    import vor_canopen

    print(f"python_bench: vor_canopen from {vor_canopen.__file__}; python-canopen {canopen.__version__}, "
          f"python-can {can.__version__}", flush=True)
    t_start = now()
    times = {}
    with Responder(args.tools, args.peer) as resp:
        t0 = now()
        engine = run_engine(args)
        times["a"] = now() - t0
        t0 = now()
        py = run_python(args)
        times["b"] = now() - t0
    print(f"  {resp.line()} (sections a and b)")
    t0 = now()
    conc = run_concurrent(args)
    times["c"] = now() - t0
    t0 = now()
    floods = run_flood(args)
    times["d"] = now() - t0
    t0 = now()
    idle = run_idle(args)
    times["e"] = now() - t0
    report_goals(engine, py, conc, floods, idle)
    print(f"\npython_bench: {now() - t_start:.0f} s in all ("
          + ", ".join(f"{k} {v:.0f} s" for k, v in times.items()) + ")")
    complete = engine and py and py["vor"] and py["canopen"] and \
        all(c["failures"] is not None for c in conc.values()) and floods and \
        all(floods.values()) and idle is not None
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
