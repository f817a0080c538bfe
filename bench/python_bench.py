#!/usr/bin/env python3
"""SDO and receive figures of vor_canopen beside python-canopen and a raw CAN socket.

    python_bench.py [--iface can0] [--peer can1] [--node 5] [--rounds N] [--transfers N]
                    [--bursts N] [--repeats N] [--flood N]

Runs in the guest against tests/peer/sdo_server.py serving nodes 2-127 on the peer interface,
with both interfaces up at 500 kbit/s (bench/run.sh sets all that up). Each library runs in
processes of its own (a VorCO cannot be stopped, and its sockets would take their share of
every later measurement), the sides taking turns in blocks; this process only collects what
they found and prints it. Figures and ratios only: nothing here judges a speed.

A client that matches answers by COB-ID alone (ours does) goes out of step for good when one
answer comes after its attempt gave up: every later request gets the answer to the one
before, at once, which would look like a fast round trip. So the figures are checked in
blocks (see Run.timed) and a block that ends out of step is dropped.
"""
import argparse
import asyncio
import json
import math
import os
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
# Where the concurrent uploads go: one to each of these node ids.
CONCURRENT_NODES = list(range(2, 102))
# Where the figures of one node go on when that node's client has gone out of step.
SPARE_NODES = list(range(102, 128))

FLOOD_ID = 0x123
# cangen gaps in ms; 0 sends as fast as cangen and the controller manage.
FLOOD_GAPS = ["1", "0.5", "0.2", "0.1", "0"]


def now():
    return time.perf_counter()


def quantile(samples, q):
    """Nearest rank; None when empty."""
    if not samples:
        return None
    s = sorted(samples)
    return s[max(1, min(len(s), math.ceil(q * len(s)))) - 1]


def summary(samples):
    return {"median": quantile(samples, 0.5), "p99": quantile(samples, 0.99), "n": len(samples)}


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


def check(got, want, what):
    if got != want:
        raise ValueError(f"{what}: got {got[:16].hex()}..., want {want[:16].hex()}...")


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



# ---- the SDO figures, the same for every side ------------------------------------------------
#
# Each side offers upload(node, index, sub), download(node, index, sub, data) and
# burst(nodes, index, sub) as coroutines; the sides whose calls block simply block.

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

    out = {
        "upload": await run.timed(up, args.rounds, 10),
        "download": await run.timed(down, args.rounds, 10),
        "kib": await run.timed(kib, args.transfers, 1, block=1),
        "out_of_step": run.out_of_step,
    }
    burst_failures = Failures()
    times = []
    for i in range(1 + args.bursts):
        t0 = now()
        failures = await side.burst(CONCURRENT_NODES, index, sub)
        if i:
            times.append(now() - t0)
        for f in failures:
            burst_failures.add(f)
    out["concurrent"] = times
    out["failures"] = run.failures.as_dict()
    out["concurrent_failures"] = burst_failures.as_dict()
    # A failed upload can leave a late answer behind it: every node of the bursts is checked.
    out["out_of_step_after_bursts"] = [n for n in CONCURRENT_NODES if not await in_step(side, n)]
    return out


def burst_result(r, want):
    if isinstance(r, BaseException):
        return repr(r)
    return None if r == want else f"wrong value {r.hex()}"


class RawSide:
    def __init__(self, iface):
        self.c = RawSdo(iface)

    async def upload(self, node, index, sub):
        if index == KIB_INDEX[0]:
            return self.c.upload_segmented(node, index, sub)
        return self.c.upload_expedited(node, index, sub)

    async def download(self, node, index, sub, data):
        self.c.download_expedited(node, index, sub, data)

    # No burst: the emulated controllers deliver frames with no bus timing, so a burst of
    # requests overruns the receiving controller's FIFO and loses most of them, and whatever
    # recovers from that is a client with retries, not a baseline. The limit is the same
    # uploads one after another.
    async def burst(self, nodes, index, sub):
        out = []
        for n in nodes:
            try:
                out.append(burst_result(self.c.upload_expedited(n, index, sub), DEVICE_TYPE[2]))
            except Exception as e:  # noqa: BLE001
                out.append(repr(e))
        return [f for f in out if f]


def phase_raw(args):
    return asyncio.run(sdo_figures(RawSide(args.iface), args))


# ---- vor_canopen ----------------------------------------------------------------------------

class VorSide:
    def __init__(self, co):
        self.co = co

    async def upload(self, node, index, sub):
        return await self.co.sdo_upload(node, index, sub)

    async def download(self, node, index, sub, data):
        await self.co.sdo_download(node, index, sub, data)

    async def burst(self, nodes, index, sub):
        results = await asyncio.gather(*(self.co.sdo_upload(n, index, sub) for n in nodes),
                                       return_exceptions=True)
        return [f for f in (burst_result(r, DEVICE_TYPE[2]) for r in results) if f]


async def vor_ready(co, node):
    """The link's first watchdog pass makes the reader and the writer reopen their sockets; a
    request queued before that can go out twice and leave the client out of step for good, so
    nothing is asked until the link has settled."""
    await asyncio.sleep(0.5)
    deadline = now() + 10
    while not await in_step(VorSide(co), node):
        if now() > deadline:
            raise RuntimeError(f"node {node} never answered in step")
        await asyncio.sleep(0.05)


async def vor_sdo(args):
    from vor_canopen import VorCO

    co = await VorCO.start(args.iface, 500000)
    await vor_ready(co, args.node)
    return await sdo_figures(VorSide(co), args)


def phase_vor(args):
    return asyncio.run(vor_sdo(args))


# ---- python-canopen -------------------------------------------------------------------------

class CanopenSide:
    def __init__(self, nodes):
        from concurrent.futures import ThreadPoolExecutor

        self.nodes = nodes
        # Its client blocks: one thread per node id gives it the concurrency of gather.
        self.pool = ThreadPoolExecutor(max_workers=len(CONCURRENT_NODES))

    async def upload(self, node, index, sub):
        return self.nodes[node].sdo.upload(index, sub)

    async def download(self, node, index, sub, data):
        self.nodes[node].sdo.download(index, sub, data)

    async def burst(self, nodes, index, sub):
        def one(n):
            try:
                return burst_result(self.nodes[n].sdo.upload(index, sub), DEVICE_TYPE[2])
            except Exception as e:  # noqa: BLE001
                return repr(e)
        return [f for f in self.pool.map(one, nodes) if f]


def phase_canopen(args):
    import canopen

    network = canopen.Network()
    network.connect(channel=args.iface, interface="socketcan")
    nodes = {n: network.add_node(canopen.RemoteNode(n, canopen.ObjectDictionary()))
             for n in sorted(set(CONCURRENT_NODES) | set(SPARE_NODES) | {args.node})}
    side = CanopenSide(nodes)
    try:
        deadline = now() + 10
        while not asyncio.run(in_step(side, args.node)):
            if now() > deadline:
                raise RuntimeError(f"node {args.node} never answered in step")
        return asyncio.run(sdo_figures(side, args))
    finally:
        side.pool.shutdown()
        network.disconnect()


# ---- receive path ---------------------------------------------------------------------------

class Counter:
    """Frames of the flood that a reader thread saw, and when it saw the last one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset(now())

    def reset(self, start):
        with self.lock:
            self.start = start
            self.frames = 0
            self.last = None
            self.lags = 0
            self.lagged_frames = 0

    def frame(self):
        t = now()
        with self.lock:
            self.frames += 1
            self.last = t

    def lagged(self, n):
        with self.lock:
            self.lags += 1
            self.lagged_frames += n

    def snapshot(self):
        """The delivered rate counts from the start of the flood to the last frame, so a
        reader that falls behind shows a rate below the offered one, and one burst after a
        stall cannot look like a fast reader."""
        with self.lock:
            span = self.last - self.start if self.last else None
            return {"frames": self.frames, "rate": self.frames / span if span else None,
                    "lags": self.lags, "lagged_frames": self.lagged_frames}


def flood(args, counter, gap):
    cmd = ["cangen", args.peer, "-g", gap, "-I", f"{FLOOD_ID:X}", "-L", "8", "-D", "i",
           "-p", "10", "-n", str(args.flood)]
    ifaces = [args.iface, args.peer]
    before = controller_errors(ifaces)
    t0 = now()
    counter.reset(t0)
    subprocess.run(cmd, check=True)
    elapsed = now() - t0
    # What is still on its way: until nothing more comes for half a second.
    seen, quiet_since, give_up = -1, now(), now() + 10
    while now() - quiet_since < 0.5 and now() < give_up:
        time.sleep(0.05)
        frames = counter.snapshot()["frames"]
        if frames != seen:
            seen, quiet_since = frames, now()
    out = counter.snapshot()
    out.update(gap=gap, sent=args.flood, offered=args.flood / elapsed,
               controllers=errors_since(before, ifaces))
    return out


def phase_recv_raw(args):
    counter = Counter()
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                    struct.pack("=II", FLOOD_ID, 0x7FF | socket.CAN_EFF_FLAG | socket.CAN_RTR_FLAG))
    sock.bind((args.iface,))

    def reader():
        while True:
            sock.recv(FRAME.size)
            counter.frame()

    threading.Thread(target=reader, daemon=True).start()
    return {"rounds": [flood(args, counter, g) for g in FLOOD_GAPS]}


def phase_recv_vor(args):
    import re

    from vor_canopen import VorCO

    async def start():
        co = await VorCO.start(args.iface, 500000)
        await vor_ready(co, args.node)
        return co

    co = asyncio.run(start())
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
    return {"rounds": [flood(args, counter, g) for g in FLOOD_GAPS]}


PHASES = {"raw": phase_raw, "vor": phase_vor, "canopen": phase_canopen,
          "recv_raw": phase_recv_raw, "recv_vor": phase_recv_vor}


# ---- the report -----------------------------------------------------------------------------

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
    """One side's blocks as one: timings and failures pooled, the rest added up."""
    if not blocks or any(b is None for b in blocks):
        return None
    out = {"seconds": sum(b["seconds"] for b in blocks),
           "stderr_lines": sum(b["stderr_lines"] for b in blocks),
           "controllers": {dev: [sum(b["controllers"][dev][i] for b in blocks) for i in range(2)]
                           for dev in blocks[0]["controllers"]}}
    for key in ("upload", "download", "kib", "concurrent"):
        out[key] = summary([t for b in blocks for t in b[key]])
    for key in ("failures", "concurrent_failures"):
        firsts = [b[key]["first"] for b in blocks if b[key]["first"]]
        out[key] = {"count": sum(b[key]["count"] for b in blocks), "first": firsts[0] if firsts else None}
    out["out_of_step"] = [n for b in blocks for n in b["out_of_step"]]
    out["out_of_step_after_bursts"] = [len(b["out_of_step_after_bursts"]) for b in blocks]
    return out


def fmt(v, scale=1.0, digits=1):
    return "-" if v is None else f"{v * scale:.{digits}f}"


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def report_sdo(args, raw, vor, cop):
    def get(d, key, stat):
        return None if d is None else d[key][stat]

    def tput(d):
        m = get(d, "kib", "median")
        return None if not m else 1024 / m

    rows = [
        ("expedited upload median", "us", 1e6, [get(d, "upload", "median") for d in (raw, vor, cop)]),
        ("expedited upload p99", "us", 1e6, [get(d, "upload", "p99") for d in (raw, vor, cop)]),
        ("expedited download median", "us", 1e6, [get(d, "download", "median") for d in (raw, vor, cop)]),
        ("expedited download p99", "us", 1e6, [get(d, "download", "p99") for d in (raw, vor, cop)]),
        ("1 KiB upload median time", "ms", 1e3, [get(d, "kib", "median") for d in (raw, vor, cop)]),
        ("1 KiB upload throughput", "B/s", 1.0, [tput(d) for d in (raw, vor, cop)]),
        (f"{len(CONCURRENT_NODES)} uploads at once, median", "ms", 1e3,
         [get(d, "concurrent", "median") for d in (raw, vor, cop)]),
    ]
    print(f"\npython_bench: SDO to node {args.node}, each side in {args.repeats} block(s) taking turns, "
          f"one process each; {args.rounds} expedited uploads and downloads "
          f"(0x1000, 0x2000), {args.transfers} uploads of 1 KiB (0x2002), {args.bursts} rounds of "
          f"{len(CONCURRENT_NODES)} uploads of 0x1000 at once, one to each node "
          f"{CONCURRENT_NODES[0]}-{CONCURRENT_NODES[-1]} (raw socket: one after another)")
    print("  every 50 transfers, and after each 1 KiB one, a side reads 0x1000 and 0x2000 to see that "
          "its answers are in step; a block that is not is dropped and the side moves to a spare node")
    head = f"  {'':32} {'unit':>4} {'raw socket':>11} {'vor_canopen':>12} {'python-canopen':>15}" \
           f" {'vor/raw':>8} {'canopen/raw':>12} {'vor/canopen':>12}"
    print(head)
    for what, unit, scale, (r, v, c) in rows:
        print(f"  {what:32} {unit:>4} {fmt(r, scale):>11} {fmt(v, scale):>12} {fmt(c, scale):>15}"
              f" {ratio(v, r):>8} {ratio(c, r):>12} {ratio(v, c):>12}")
    for name, d in (("raw socket", raw), ("vor_canopen", vor), ("python-canopen", cop)):
        if d is None:
            continue
        fl = d["failures"]
        cf = d.get("concurrent_failures", {"count": 0})
        ctl = ", ".join(f"{dev} {o}/{e}" for dev, (o, e) in d["controllers"].items())
        timed = "/".join(str(d[k]["n"]) for k in ("upload", "download", "kib", "concurrent"))
        print(f"  {name}: timed {timed} (uploads/downloads/1 KiB/bursts), {fl['count']} failed "
              f"transfers, {cf['count']} failed uploads of the bursts; controller receive "
              f"overruns/errors: {ctl}")
        for what in (fl, cf):
            if what.get("first"):
                print(f"    first: {what['first'][:200]}")
        if d["out_of_step"]:
            print(f"    out of step (each request answered with the answer to the one before), "
                  f"figures moved on to a spare node: {len(d['out_of_step'])} time(s), nodes "
                  f"{d['out_of_step']}")
        if any(d["out_of_step_after_bursts"]):
            print(f"    nodes out of step after the bursts, per block: {d['out_of_step_after_bursts']} "
                  f"of {len(CONCURRENT_NODES)}")


def report_recv(args, raw, vor):
    iface = args.iface
    print(f"\npython_bench: receive path on {iface}, each side in its own process: cangen {args.peer} "
          f"-g GAP -I {FLOOD_ID:X} -L 8 -D i -p 10 -n {args.flood}")
    print("  frames/s: offered = sent / cangen's run time, recv = received / (last frame - start); "
          f"lost = sent - received; ovr = receive overruns of {iface}'s controller (each loses "
          "one or more frames); Lagged = lag aborts of recv_blocking (frames skipped)")
    print(f"  {'gap ms':>6} | {'raw: offered':>12} {'recv':>6} {'lost':>5} {'ovr':>4} | "
          f"{'recv_blocking: offered':>22} {'recv':>6} {'lost':>5} {'ovr':>4} {'Lagged':>10} | "
          f"{'recv vor/raw':>12}")
    best = first_lag = None
    rounds_raw = raw["rounds"] if raw else []
    rounds_vor = vor["rounds"] if vor else []

    def cell(d, k):
        return "-" if d is None or d[k] is None else f"{d[k]:.0f}"

    def lost(d):
        return "-" if d is None else str(d["sent"] - d["frames"])

    def overruns(d):
        return "-" if d is None else str(d["controllers"][iface][0])

    def lags(d):
        return "-" if d is None else f"{d['lags']} ({d['lagged_frames']})"

    for i, gap in enumerate(FLOOD_GAPS):
        r = rounds_raw[i] if i < len(rounds_raw) else None
        v = rounds_vor[i] if i < len(rounds_vor) else None
        print(f"  {gap:>6} | {cell(r, 'offered'):>12} {cell(r, 'rate'):>6} {lost(r):>5} {overruns(r):>4} | "
              f"{cell(v, 'offered'):>22} {cell(v, 'rate'):>6} {lost(v):>5} {overruns(v):>4} "
              f"{lags(v):>10} | {ratio(v and v['rate'], r and r['rate']):>12}")
        if v and v["rate"]:
            if v["lags"] == 0:
                best = v if best is None or v["rate"] > best["rate"] else best
            elif first_lag is None:
                first_lag = v
    if best:
        print(f"  highest rate recv_blocking delivered without a lag: {best['rate']:.0f} frames/s "
              f"(gap {best['gap']} ms, {best['sent'] - best['frames']} lost)")
    else:
        print("  recv_blocking lagged at every rate tried")
    if first_lag:
        print(f"  first Lagged at gap {first_lag['gap']} ms: offered {first_lag['offered']:.0f} frames/s, "
              f"delivered {first_lag['rate']:.0f} frames/s")
    else:
        print("  no Lagged at any rate tried")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--iface", default="can0")
    p.add_argument("--peer", default="can1", help="where the server runs and cangen floods")
    p.add_argument("--node", type=int, default=5)
    p.add_argument("--rounds", type=int, default=500, help="expedited uploads and downloads")
    p.add_argument("--transfers", type=int, default=10, help="1 KiB uploads")
    p.add_argument("--bursts", type=int, default=5, help="rounds of concurrent uploads")
    p.add_argument("--flood", type=int, default=3000, help="frames per cangen round")
    p.add_argument("--repeats", type=int, default=3, help="blocks per side, taking turns")
    p.add_argument("--phase", choices=sorted(PHASES), help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.phase:
        out = PHASES[args.phase](args)
        with open(args.result, "w") as fh:
            json.dump(out, fh)
        # A VorCO's link runs until the process ends; leave without waiting for anything.
        sys.stdout.flush()
        os._exit(0)

    common = ["--iface", args.iface, "--peer", args.peer, "--node", str(args.node)]
    per_block = [max(1, -(-n // args.repeats)) for n in (args.rounds, args.transfers, args.bursts)]
    args.rounds, args.transfers, args.bursts = (n * args.repeats for n in per_block)
    sdo_forward = common + ["--rounds", str(per_block[0]), "--transfers", str(per_block[1]),
                            "--bursts", str(per_block[2])]
    # The sides take turns, so that a change in the guest's speed weighs on all alike.
    blocks = {name: [] for name in ("raw", "vor", "canopen")}
    for i in range(args.repeats):
        for name in blocks:
            blocks[name].append(run_phase(name, args, sdo_forward,
                                          f"{name}, block {i + 1} of {args.repeats}"))
    results = {name: merge(b) for name, b in blocks.items()}
    for name in ("recv_raw", "recv_vor"):
        results[name] = run_phase(name, args, common + ["--flood", str(args.flood)], name)
    report_sdo(args, results["raw"], results["vor"], results["canopen"])
    report_recv(args, results["recv_raw"], results["recv_vor"])
    for name, d in results.items():
        if d:
            print(f"  {name}: {d['seconds']:.1f} s, {d['stderr_lines']} lines on standard error")
    return 0 if all(results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
