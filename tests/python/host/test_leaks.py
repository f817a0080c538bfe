"""Reference and memory leaks: thousands of calls of each method, successes and failures,
must leave the reference counts of everything they touched, the number of blocks the
interpreter's allocator holds and the process's resident size flat.

sys.getallocatedblocks() stands in for tracemalloc, whose 3.11 hooks race with memory
allocated by threads that do not hold the interpreter lock (the runtime's workers)."""
import asyncio
import gc
import os
import sys

import pytest

from conftest import MISSING_INTERFACE
from vor_canopen import NmtCmd, VorCO

# AddressSanitizer's quarantine keeps freed memory resident: only the other checks apply.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

ROUNDS = 2000
WARMUP = 200


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Probe:
    """An __index__ whose own reference count shows whether a call leaks its argument."""

    def __index__(self):
        return 5


async def settle():
    # Works still in flight (a cancelled start sits in its 100 ms wait) hold references to
    # the loop until they end.
    await asyncio.sleep(0.3)
    gc.collect()


async def measure(run_round, probes, rounds=ROUNDS, warmup=WARMUP, calls_per_round=1):
    for _ in range(warmup):
        await run_round()
    await settle()
    counts = [sys.getrefcount(p) for p in probes]

    # Native leaks: resident size, without tracemalloc's own bookkeeping in it.
    rss_before = rss_bytes()
    for _ in range(rounds):
        await run_round()
    await settle()
    rss_growth = rss_bytes() - rss_before

    # Python objects: blocks held by the interpreter's allocator.
    blocks_before = sys.getallocatedblocks()
    for _ in range(rounds):
        await run_round()
    await settle()
    blocks_growth = sys.getallocatedblocks() - blocks_before

    assert [sys.getrefcount(p) for p in probes] == counts
    # Flat means well below one block for every tenth call.
    assert blocks_growth < rounds * calls_per_round // 20
    if not UNDER_ASAN:
        assert rss_growth < 2 * 1024 * 1024


def expect(exc_type, call):
    try:
        result = call()
    except BaseException as e:
        if not isinstance(e, exc_type):
            raise
        return None
    return result


async def test_failing_calls_do_not_leak(vorco, capfd):
    payload = bytearray(b"probe")
    probe = Probe()
    name = b"vortest0"
    cmd = NmtCmd.ResetNode
    loop = asyncio.get_running_loop()

    async def one_round():
        expect(TypeError, lambda: VorCO.start(name))
        expect(OverflowError, lambda: VorCO.start("x", -1))
        expect(TypeError, lambda: vorco.send(probe, payload))
        expect(TypeError, lambda: vorco.send(probe, b"", 3))
        expect(TypeError, lambda: vorco.send(cob_id=probe, payload=payload))
        expect(OverflowError, lambda: vorco.sdo_upload(probe, 0x10000, 0))
        expect(TypeError, lambda: vorco.sdo_download(probe, 0, 0, payload))
        expect(TypeError, lambda: vorco.nmt_send(probe, cmd))
        expect(TypeError, lambda: vorco.nmt_set_period(None, cmd, probe))
        expect(OverflowError, lambda: vorco.sync_set_period(-1))
        expect(TypeError, lambda: vorco.recv_blocking(probe))
        expect(BaseException, lambda: vorco.sdo_upload(1, probe, 0))  # no client: abort
        expect(BaseException, lambda: vorco.sdo_download(1, probe, 0, b"xy"))

    await measure(one_round, [payload, probe, name, cmd, loop, vorco])
    capfd.readouterr()


async def test_setters_do_not_leak(vorco):
    probe = Probe()
    cmd = NmtCmd.StartRemoteNode

    async def one_round():
        vorco.sync_set_period(probe)
        vorco.sync_set_period()
        vorco.nmt_set_period(probe, cmd, probe)
        vorco.nmt_set_period(2**64 - 1, None, probe)

    await measure(one_round, [probe, cmd, vorco])
    vorco.sync_set_period()
    vorco.nmt_set_period(1000)


async def test_failed_and_cancelled_sends_do_not_leak():
    # Queue full from the first round on: every send below waits 20 ms and then fails or is
    # cancelled during its wait, so the rounds run as batches of concurrent sends.
    obj = await VorCO.start(MISSING_INTERFACE)
    payload = b"\x01\x02\x03"
    loop = asyncio.get_running_loop()
    assert await asyncio.gather(*[obj.send(0x100, payload) for _ in range(128)]) == [None] * 128

    batch = 20

    cmd = NmtCmd.ResetCommunication

    async def one_round():
        failing = [obj.send(0x123, payload) for _ in range(batch)]
        failing += [obj.nmt_send(cmd, 3), obj.sync_send()]
        cancelled = [obj.send(0x124, payload) for _ in range(5)]
        cancelled += [obj.sdo_upload(7, 0x1000, 0), obj.sdo_download(8, 0x1000, 0, payload)]
        refused = [obj.sdo_upload(9, 0x1000, 0), obj.sdo_download(10, 0x1000, 0, payload)]
        await asyncio.sleep(0.005)
        for fut in cancelled:
            fut.cancel()
        results = await asyncio.gather(*failing, return_exceptions=True)
        assert all(type(r).__name__ == "TaskFailed" for r in results)
        results = await asyncio.gather(*refused, return_exceptions=True)
        assert [str(r) for r in results] == ["TxPackerTimeout"] * 2
        assert all(fut.cancelled() for fut in cancelled)

    await measure(one_round, [payload, loop, obj, cmd], rounds=100, warmup=10,
                  calls_per_round=batch + 11)


async def test_successful_sends_do_not_leak():
    # Each link takes 128 packets and never sends them, so the rounds move through a pool of
    # links made beforehand (links live on by design; making them during the measurement
    # would show up as growth).
    pool = list(await asyncio.gather(*[VorCO.start(MISSING_INTERFACE) for _ in range(11)]))
    payload = b"\x05\x06"
    loop = asyncio.get_running_loop()
    used = 0

    async def one_round():
        nonlocal used
        if used >= 124:
            pool.pop()
            used = 0
        assert await pool[-1].send(0x321, payload) is None
        fut = pool[-1].send(0x322, payload)
        fut.cancel()  # may be queued already: either way nothing is delivered
        assert await pool[-1].nmt_send(NmtCmd.StartRemoteNode, 4) is None
        assert await pool[-1].sync_send() is None
        used += 4

    await measure(one_round, [payload, loop], rounds=150, warmup=15, calls_per_round=4)


async def test_dropped_vorco_objects_give_back_their_class():
    # Every instance holds a reference to its class; deallocation must give it back.
    for _ in range(2):
        await asyncio.gather(*[VorCO.start(MISSING_INTERFACE) for _ in range(2)])
    await settle()
    before = sys.getrefcount(VorCO)
    objs = await asyncio.gather(*[VorCO.start(MISSING_INTERFACE) for _ in range(10)])
    assert sys.getrefcount(VorCO) >= before + 10
    del objs
    await settle()
    assert sys.getrefcount(VorCO) == before
