"""SDO methods on the host. No node ever answers here: the writer of a link on a missing
interface never empties its queue, so every request is queued and its answer window runs
out. That is enough to see the node lookup, the time limits, the per-node lock order and
cancellation."""
import asyncio
import time

import pytest

from conftest import MISSING_INTERFACE, is_internal_abort, is_task_failed
from vor_canopen import VorCO

SILENT = "Timeout(Elapsed(()))"


@pytest.fixture
async def link():
    return await VorCO.start(MISSING_INTERFACE)


@pytest.mark.parametrize("node_id", [0, 1, 128, 255])
def test_node_ids_without_a_client_abort_at_the_call(vorco, node_id, capfd):
    for call in [
        lambda: vorco.sdo_upload(node_id, 0x1000, 0),
        lambda: vorco.sdo_download(node_id, 0x1000, 0, b"\x01"),
    ]:
        caught_as_exception = False
        with pytest.raises(BaseException) as info:
            try:
                call()
            except Exception:
                caught_as_exception = True
        assert not caught_as_exception
        assert is_internal_abort(info.value)
        assert str(info.value).endswith(f"no SDO client for node id {node_id}")
    assert f"no SDO client for node id {node_id}" in capfd.readouterr().err
    assert vorco.sync_set_period() is None  # the abort released the borrow


def test_data_is_converted_before_the_node_lookup(vorco):
    with pytest.raises(TypeError) as info:
        vorco.sdo_download(1, 0x1000, 0, bytearray(b"\x01"))
    assert str(info.value) == "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"


@pytest.mark.parametrize("node_id", [2, 5, 127])
async def test_silent_node_times_out_after_three_attempts(link, node_id):
    begin = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        await link.sdo_upload(node_id, 0x1000, 0)
    elapsed = time.monotonic() - begin
    assert type(info.value) is RuntimeError
    assert str(info.value) == SILENT and info.value.args == (SILENT,)
    assert 0.055 <= elapsed < 0.5
    with pytest.raises(RuntimeError) as info:
        await link.sdo_download(node_id, 0x1000, 0, b"\x01\x02")
    assert str(info.value) == SILENT


async def test_empty_download_is_a_task_failure_and_leaves_the_node_usable(link):
    begin = time.monotonic()
    with pytest.raises(Exception) as info:
        await link.sdo_download(5, 0x2000, 1, b"")
    assert is_task_failed(info.value)
    assert str(info.value) == "task aborted: wrong size"
    assert time.monotonic() - begin < 0.05  # nothing was sent, nothing waited for
    with pytest.raises(RuntimeError) as info:
        await link.sdo_upload(5, 0x1000, 0)
    assert str(info.value) == SILENT


async def test_transfers_to_one_node_queue_and_to_two_nodes_overlap(link):
    begin = time.monotonic()
    one_node = await asyncio.gather(
        link.sdo_upload(5, 0x1000, 0), link.sdo_upload(5, 0x1000, 1), return_exceptions=True
    )
    serial = time.monotonic() - begin
    begin = time.monotonic()
    two_nodes = await asyncio.gather(
        link.sdo_upload(5, 0x1000, 0), link.sdo_upload(6, 0x1000, 0), return_exceptions=True
    )
    parallel = time.monotonic() - begin
    assert [str(e) for e in one_node + two_nodes] == [SILENT] * 4
    assert serial >= 0.115
    assert parallel < serial - 0.04


async def test_cancelling_a_transfer_frees_the_node(link):
    first = link.sdo_upload(5, 0x1000, 0)
    await asyncio.sleep(0.01)
    first.cancel()
    begin = time.monotonic()
    with pytest.raises(RuntimeError):
        await link.sdo_upload(5, 0x1000, 1)
    # The second transfer had its own three attempts only: it did not wait for the first.
    assert time.monotonic() - begin < 0.1
    assert first.cancelled()


async def test_cancelling_a_transfer_before_its_work_starts_frees_the_node():
    # Cancelled within the call's own loop step, so that the cancellation may reach the work
    # before the runtime has started it (a burst of sends ahead of it makes that likely): the
    # work must still never ask for the node's lock. Node 5 is then free for the next transfer,
    # which ends with the lone transfer to node 6 next to it, not a whole transfer later.
    for _ in range(4):
        obj = await VorCO.start(MISSING_INTERFACE)
        ahead = [obj.send(0x100, b"\x01") for _ in range(50)]
        first = obj.sdo_upload(5, 0x1000, 0)
        first.cancel()
        ends = {}

        async def upload(node_id):
            with pytest.raises(RuntimeError):
                await obj.sdo_upload(node_id, 0x1000, 1)
            ends[node_id] = time.monotonic()

        await asyncio.gather(upload(5), upload(6))
        assert ends[5] - ends[6] < 0.04  # a held lock would add a whole transfer, 60 ms
        assert await asyncio.gather(*ahead) == [None] * 50


async def test_cancelling_a_queued_transfer_leaves_the_queue(link):
    first = link.sdo_upload(5, 0x1000, 0)
    waiting = link.sdo_upload(5, 0x1000, 1)
    await asyncio.sleep(0.01)
    waiting.cancel()
    third = link.sdo_upload(5, 0x1000, 2)
    results = await asyncio.gather(first, third, return_exceptions=True)
    assert [str(e) for e in results] == [SILENT, SILENT]
    assert waiting.cancelled()


async def test_a_pending_transfer_survives_its_vorco():
    obj = await VorCO.start(MISSING_INTERFACE)
    fut = obj.sdo_upload(5, 0x1000, 0)
    del obj
    with pytest.raises(RuntimeError) as info:
        await fut
    assert str(info.value) == SILENT
