"""Reference and memory leaks: thousands of calls of each method, successes and failures,
must leave the reference counts of everything they touched, the traced Python memory and
the process's resident size flat."""
import asyncio
import gc
import os
import sys
import tracemalloc

import pytest

from conftest import MISSING_INTERFACE
from vor_canopen import NmtCmd, VorCO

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

    # Python objects: traced memory.
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    for _ in range(rounds):
        await run_round()
    await settle()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    tracemalloc.stop()

    assert [sys.getrefcount(p) for p in probes] == counts
    # One leaked object per call would be at least 32 bytes a call.
    assert traced_growth < 16 * rounds * calls_per_round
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

    async def one_round():
        failing = [obj.send(0x123, payload) for _ in range(batch)]
        cancelled = [obj.send(0x124, payload) for _ in range(5)]
        await asyncio.sleep(0.005)
        for fut in cancelled:
            fut.cancel()
        results = await asyncio.gather(*failing, return_exceptions=True)
        assert all(type(r).__name__ == "TaskFailed" for r in results)
        assert all(fut.cancelled() for fut in cancelled)

    await measure(one_round, [payload, loop, obj], rounds=120, warmup=10,
                  calls_per_round=batch + 5)


async def test_successful_sends_do_not_leak():
    # Each link takes 128 packets and never sends them, so the rounds move through a pool of
    # links made beforehand (links live on by design; making them during the measurement
    # would show up as growth).
    pool = list(await asyncio.gather(*[VorCO.start(MISSING_INTERFACE) for _ in range(12)]))
    payload = b"\x05\x06"
    loop = asyncio.get_running_loop()
    used = 0

    async def one_round():
        nonlocal used
        if used >= 126:
            pool.pop()
            used = 0
        assert await pool[-1].send(0x321, payload) is None
        fut = pool[-1].send(0x322, payload)
        fut.cancel()  # may be queued already: either way nothing is delivered
        used += 2

    await measure(one_round, [payload, loop], rounds=300, warmup=30, calls_per_round=2)
