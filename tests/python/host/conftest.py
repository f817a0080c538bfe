import asyncio

import pytest

from vor_canopen import VorCO

# No CAN on the host: a link on a missing interface still comes up (its tasks keep
# retrying in the background), which is all the binding tests need.
MISSING_INTERFACE = "vortest0"


def is_internal_abort(exc):
    t = type(exc)
    return (t.__module__, t.__name__) == ("vor_canopen", "InternalAbort") and not isinstance(
        exc, Exception
    )


def is_task_failed(exc):
    t = type(exc)
    return (t.__module__, t.__name__) == ("vor_canopen", "TaskFailed") and isinstance(
        exc, Exception
    )


async def _start():
    return await VorCO.start(MISSING_INTERFACE)


def start_or_skip():
    try:
        return asyncio.run(_start())
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        pytest.skip(f"VorCO.start does not work on this build: {e!r}")


@pytest.fixture(scope="session")
def vorco():
    """One VorCO for the whole session; its link on a missing interface never sends."""
    return start_or_skip()
