"""The awaitable methods on the host: futures of the running loop, completion from the
runtime, cancellation. The link of a VorCO here sits on a missing interface, so its writer
never empties the transmit queue."""
import asyncio
import subprocess
import sys
import threading
import time

import pytest

import child_process
from conftest import MISSING_INTERFACE, is_internal_abort, is_task_failed
from vor_canopen import NmtCmd, VorCO


@pytest.fixture
async def loop_errors():
    """Everything that reaches the running loop's exception handler."""
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    return errors


def test_start_outside_a_running_loop_is_an_abort(capfd):
    caught_as_exception = False
    with pytest.raises(BaseException) as info:
        try:
            VorCO.start(MISSING_INTERFACE)
        except Exception:
            caught_as_exception = True
    assert not caught_as_exception
    assert is_internal_abort(info.value)
    assert str(info.value).endswith("RuntimeError('no running event loop')")
    assert "RuntimeError('no running event loop')" in capfd.readouterr().err


def test_awaitable_methods_outside_a_running_loop_raise_runtime_error(vorco):
    for call in [
        lambda: vorco.send(0x123, b"\x01"),
        lambda: vorco.nmt_send(NmtCmd.ResetNode, 0),
        vorco.sync_send,
        lambda: vorco.sdo_upload(5, 0x1000, 0),
        lambda: vorco.sdo_download(5, 0x1000, 0, b"\x01"),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
        assert str(info.value) == "no running event loop"
    # The object is free again.
    assert vorco.sync_set_period() is None


async def test_start_resolves_to_a_vorco_after_the_settling_time():
    for args in [(MISSING_INTERFACE,), (MISSING_INTERFACE, None), (MISSING_INTERFACE, 500000),
                 (MISSING_INTERFACE, 2**32 - 1)]:
        begin = time.monotonic()
        fut = VorCO.start(*args)
        assert isinstance(fut, asyncio.Future)
        assert fut.get_loop() is asyncio.get_running_loop()
        obj = await fut
        assert type(obj) is VorCO
        assert time.monotonic() - begin >= 0.1
        assert repr(obj).startswith("<builtins.VorCO object at 0x")
        with pytest.raises(AttributeError):
            obj.extra = 1


async def test_start_is_static_and_works_on_an_instance(vorco):
    assert type(await vorco.start(MISSING_INTERFACE)) is VorCO


async def test_work_starts_at_the_call_not_at_the_await():
    fut = VorCO.start(MISSING_INTERFACE)
    time.sleep(0.25)  # blocks the loop; the runtime goes on
    begin = time.monotonic()
    assert type(await fut) is VorCO
    assert time.monotonic() - begin < 0.05


@pytest.mark.parametrize("delay", [0.0, 0.03])
async def test_cancelled_start_delivers_nothing(delay, loop_errors, capfd):
    fut = VorCO.start(MISSING_INTERFACE)
    if delay:
        await asyncio.sleep(delay)
    fut.cancel()
    await asyncio.sleep(0.2)
    assert fut.cancelled()
    assert loop_errors == []
    assert "aborted" not in capfd.readouterr().err


async def test_cancel_after_the_completion_was_scheduled(loop_errors):
    fut = VorCO.start(MISSING_INTERFACE)
    time.sleep(0.25)  # the work ends and schedules its completion meanwhile
    fut.cancel()
    await asyncio.sleep(0.05)
    assert fut.cancelled()
    assert loop_errors == []  # the completer saw the cancellation: no InvalidStateError


async def test_cancels_among_completions_that_come_together(loop_errors):
    # Transfers that end together are completed together; those cancelled after their
    # completion was on its way stay cancelled, and every other one still gets its outcome.
    link = await VorCO.start(MISSING_INTERFACE)
    futs = [link.sdo_upload(node, 0x1000, 0) for node in range(2, 14)]
    time.sleep(0.4)  # no node answers: every transfer gives up and is completed meanwhile
    for f in futs[::3]:
        f.cancel()
    outcomes = await asyncio.wait_for(asyncio.gather(*futs, return_exceptions=True), 5)
    for i, (f, outcome) in enumerate(zip(futs, outcomes)):
        if i % 3 == 0:
            assert f.cancelled() and isinstance(outcome, asyncio.CancelledError)
        else:
            assert type(outcome) is RuntimeError and str(outcome) == "Timeout(Elapsed(()))"
    assert loop_errors == []


class KeepsCallbacks(asyncio.Future):
    """A loop's own kind of future, which never gives a done-callback back."""
    refusal = NotImplementedError

    def remove_done_callback(self, fn):
        raise self.refusal("kept")


@pytest.mark.parametrize("refusal", [NotImplementedError, KeyboardInterrupt])
def test_futures_that_keep_their_done_callback_still_complete(refusal):
    # Taking our done-callback off a completing future only saves the loop a handle: a
    # future that refuses is no failure of the call, and nothing reaches the loop's handler.
    # A KeyboardInterrupt raised in there (a signal's handler, in a future written in Python)
    # still comes out, once the futures are complete.
    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            fut = KeepsCallbacks(loop=self)
            fut.refusal = refusal
            return fut

    loop = Loop()
    errors = []
    loop.set_exception_handler(lambda loop, ctx: errors.append(ctx))

    async def main():
        link = await VorCO.start(MISSING_INTERFACE)
        futs = [link.sdo_upload(node, 0x1000, 0) for node in (2, 3)]
        assert all(type(f) is KeepsCallbacks for f in futs)
        return await asyncio.gather(*futs, return_exceptions=True)

    task = loop.create_task(main())
    interrupts = 0
    try:
        while True:
            try:
                outcomes = loop.run_until_complete(task)
                break
            except KeyboardInterrupt:
                interrupts += 1
    finally:
        loop.close()
    assert [(type(o), str(o)) for o in outcomes] == [(RuntimeError, "Timeout(Elapsed(()))")] * 2
    assert errors == []
    if refusal is KeyboardInterrupt:
        assert interrupts >= 1  # the start's completion and the uploads', shared or not
    else:
        assert interrupts == 0


@pytest.mark.parametrize("calls", [1, 3])
def test_a_closed_loop_strands_the_future(calls, capfd):
    # Several completions for a closed loop may come under one hold of the interpreter lock:
    # each still reports its own failure.
    loop = asyncio.new_event_loop()

    async def call():
        return [VorCO.start(MISSING_INTERFACE) for _ in range(calls)]

    futs = loop.run_until_complete(call())
    loop.close()
    time.sleep(0.3)
    assert not any(f.done() for f in futs)
    assert capfd.readouterr().err.count("RuntimeError: Event loop is closed") == calls


async def test_send_fills_the_queue_then_times_out():
    # A fresh link: its writer cannot open a socket, so nothing leaves the queue.
    obj = await VorCO.start(MISSING_INTERFACE)
    for i in range(128):
        assert await obj.send(0x100 + i, bytes([i])) is None
    begin = time.monotonic()
    with pytest.raises(Exception) as info:
        await obj.send(0x123, b"\x01\x02")
    elapsed = time.monotonic() - begin
    assert is_task_failed(info.value)
    assert str(info.value).startswith("task aborted: ")
    assert str(info.value).endswith('"Timeout(..)"')
    assert 0.015 <= elapsed < 0.5
    # nmt_send and sync_send meet the same full queue.
    for call in [lambda: obj.nmt_send(NmtCmd.ResetNode, 0), obj.sync_send]:
        with pytest.raises(Exception) as info:
            await call()
        assert is_task_failed(info.value)
        assert str(info.value).startswith("task aborted: ")
        assert str(info.value).endswith("TxPackerTimeout")
    # So does an SDO request, which fails as a transfer: RuntimeError.
    with pytest.raises(RuntimeError) as info:
        await obj.sdo_upload(5, 0x1000, 0)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "TxPackerTimeout"


async def test_send_accepts_every_cob_id_and_length():
    obj = await VorCO.start(MISSING_INTERFACE)
    for cob_id, data in [(0x123, b"\x01\x02"), (0x800, b"\x01"), (0x123, bytes(9)),
                         (0xFFFF, b""), (0, bytes(64))]:
        assert await obj.send(cob_id, data) is None
    assert await obj.nmt_send(NmtCmd.StartRemoteNode, 200) is None
    assert await obj.nmt_send(cmd=NmtCmd.ResetNode, node_id=0) is None
    assert await obj.sync_send() is None


async def test_awaitables_outlive_their_vorco():
    obj = await VorCO.start(MISSING_INTERFACE)
    futures = [obj.send(0x123, b"\x01"), obj.nmt_send(NmtCmd.ResetNode, 0), obj.sync_send()]
    del obj
    assert await asyncio.gather(*futures) == [None, None, None]


async def test_many_pending_awaitables_of_one_object():
    obj = await VorCO.start(MISSING_INTERFACE)
    futures = [obj.send(0x200, bytes([i % 256])) for i in range(100)]
    assert obj.sync_set_period() is None  # not borrowed while they are pending
    assert await asyncio.gather(*futures) == [None] * 100


async def test_recv_blocking_waits_without_the_interpreter_lock_but_keeps_the_borrow():
    # No frames ever arrive on the host, so this recv_blocking never returns; the daemon
    # thread is simply left behind.
    obj = await VorCO.start(MISSING_INTERFACE)
    other = await VorCO.start(MISSING_INTERFACE)
    receiver = threading.Thread(target=obj.recv_blocking, daemon=True)
    receiver.start()

    deadline = time.monotonic() + 2
    while True:
        try:
            obj.sync_set_period()
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            break
        assert time.monotonic() < deadline, "recv_blocking never took the borrow"
        time.sleep(0.01)

    # Other Python threads keep running meanwhile.
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.001)) for _ in range(20)])
    ticker.start()
    ticker.join(2)
    assert len(ticks) == 20

    # The borrow comes before any conversion; binding errors come before the borrow.
    for call in [
        lambda: obj.sync_set_period(100),
        lambda: obj.send(0x123, bytearray(b"x")),
        lambda: obj.sdo_upload(300, 0, 0),
        lambda: obj.nmt_set_period(1000, NmtCmd.ResetNode, 1),
        obj.recv_blocking,
        obj.sync_send,
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "Already borrowed"
    with pytest.raises(TypeError):
        obj.send()

    # Another object is not affected, and its awaitables complete.
    assert other.sync_set_period() is None
    assert await other.send(0x123, b"\x01") is None
    assert receiver.is_alive()


EXIT_WITH_PENDING_WORK = """
import asyncio, sys
from vor_canopen import VorCO

async def main():
    obj = await VorCO.start("vortest0")
    pending = [obj.sdo_upload(n, 0x1000, 0) for n in range(2, 128)]  # all end after ~60 ms
    pending += [VorCO.start("vortest0") for _ in range(10)]           # and these after 100 ms
    await asyncio.sleep(float(sys.argv[1]))

asyncio.run(main())
"""


@pytest.mark.parametrize("delay", [0.0, 0.055, 0.06, 0.065, 0.1])
def test_exit_while_works_complete_is_clean(delay):
    # Completions racing with interpreter finalization used to kill worker threads with an
    # unwind through frames holding Python references.
    env = child_process.child_env()
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_WITH_PENDING_WORK, str(delay)], env=env,
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
