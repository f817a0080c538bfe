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


def start_or_fail():
    """A VorCO on the missing interface. A start that fails is a broken build: every test that
    needs the object fails with the reason, none is skipped."""
    try:
        return asyncio.run(_start())
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            raise
        pytest.fail(f"VorCO.start({MISSING_INTERFACE!r}) failed: {e!r}", pytrace=False)


@pytest.fixture(scope="session")
def vorco():
    """One VorCO for the whole session; its link on a missing interface never sends."""
    return start_or_fail()
