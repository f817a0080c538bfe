"""The module object, the class objects and the method table."""
import gc
import importlib
import inspect
import os
import sys
import weakref

import pytest

import vor_canopen
from vor_canopen import NmtCmd, VorCO

STANDARD_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

VORCO_DOC = (
    "Main CANopen interface handling communication with CAN network\n\n"
    "Provides methods for SDO communication, SYNC management, NMT control,\n"
    "and raw CAN message transmission/reception."
)
NMTCMD_DOC = "Network Management (NMT) commands for node control"

# name, static?, text signature, docstring
METHOD_TABLE = [
    (
        "start",
        True,
        "(name, bitrate=None)",
        "Initialize the CANopen interface\n\n# Arguments\n"
        '* `name` - CAN interface name (e.g. "can0")\n'
        "* `bitrate` - Optional bitrate in bits/sec. Uses default if not specified\n\n"
        "# Returns\nVorCO instance wrapped in a Python awaitable",
    ),
    (
        "sdo_upload",
        False,
        "($self, node_id, index, subindex)",
        "Read data from a node's object dictionary using SDO upload\n\n# Arguments\n"
        "* `node_id` - Target node ID (1-127)\n* `index` - Object dictionary index\n"
        "* `subindex` - Object dictionary subindex\n\n"
        "# Returns\nAwaitable that resolves to the read data as bytes\n\n"
        "# Raises\nPyRuntimeError if communication fails or timeout occurs",
    ),
    (
        "sdo_download",
        False,
        "($self, node_id, index, subindex, data)",
        "Write data to a node's object dictionary using SDO download\n\n# Arguments\n"
        "* `node_id` - Target node ID (1-127)\n* `index` - Object dictionary index\n"
        "* `subindex` - Object dictionary subindex\n* `data` - Data to write as bytes\n\n"
        "# Returns\nAwaitable that resolves when write completes\n\n"
        "# Raises\nPyRuntimeError if communication fails or timeout occurs",
    ),
    (
        "send",
        False,
        "($self, cob_id, data)",
        "Send a raw CAN message\n\n# Arguments\n* `cob_id` - CAN Identifier (COB-ID)\n"
        "* `data` - Payload data as bytes (max 8 bytes)\n\n"
        "# Returns\nAwaitable that resolves when message is sent",
    ),
    (
        "recv_blocking",
        False,
        "($self)",
        "Receive a CAN message (blocking)\n\n"
        "# Returns\nReceived message or blocks until one is available",
    ),
    (
        "nmt_send",
        False,
        "($self, cmd, node_id)",
        "Send an NMT command to a specific node\n\n# Arguments\n"
        "* `cmd` - NMT command to send\n* `node_id` - Target node ID (0 for broadcast)\n\n"
        "# Returns\nAwaitable that resolves when command is sent",
    ),
    (
        "sync_send",
        False,
        "($self)",
        "Send a SYNC message\n\n# Returns\nAwaitable that resolves when SYNC is sent",
    ),
    (
        "sync_set_period",
        False,
        "($self, period_ms=None)",
        "Configure periodic SYNC message transmission\n\n# Arguments\n"
        "* `period_ms` - Transmission period in milliseconds. None stops periodic SYNC",
    ),
    (
        "nmt_set_period",
        False,
        "($self, period_ms, cmd=None, node_id=None)",
        "Configure periodic NMT command transmission\n\n# Arguments\n"
        "* `period_ms` - Transmission period in milliseconds\n"
        "* `cmd` - Optional NMT command to send periodically. None stops periodic transmission\n"
        "* `node_id` - Target node ID for command (required if cmd is specified)",
    ),
]


def test_module_attributes():
    own = set(vars(vor_canopen)) - STANDARD_MODULE_ATTRS
    assert own == {"VorCO", "NmtCmd", "__all__"}
    assert vor_canopen.__all__ == ["VorCO", "NmtCmd"]
    assert vor_canopen.__doc__
    assert not hasattr(vor_canopen, "Msg")
    with pytest.raises(AttributeError):
        vor_canopen.Msg
    assert not [v for v in vars(vor_canopen).values() if inspect.isbuiltin(v)]

    namespace = {}
    exec("from vor_canopen import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"VorCO", "NmtCmd"}


def test_reimport_gives_the_same_module_and_classes():
    before = sys.modules.pop("vor_canopen")
    try:
        again = importlib.import_module("vor_canopen")
        assert again is before
        assert again.VorCO is VorCO and again.NmtCmd is NmtCmd
        assert again.__all__ == ["VorCO", "NmtCmd"]
    finally:
        sys.modules["vor_canopen"] = before


def test_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    where = os.path.dirname(vor_canopen.__file__)
    sid = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError) as info:
            interpreters.run_string(
                sid, f"import sys; sys.path.insert(0, {where!r}); import vor_canopen"
            )
        assert "ImportError" in str(info.value)
        assert "sub-interpreters" in str(info.value)
    finally:
        interpreters.destroy(sid)
    # The main interpreter is not disturbed.
    assert sys.modules["vor_canopen"].VorCO is VorCO


@pytest.mark.parametrize(
    "cls, name, doc",
    [(VorCO, "VorCO", VORCO_DOC), (NmtCmd, "NmtCmd", NMTCMD_DOC)],
)
def test_class_properties(cls, name, doc):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    assert cls.__bases__ == (object,)
    for args, kwargs in [((), {}), ((1,), {}), ((), {"x": 1}), (("can0", 500000), {})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):

        class Derived(cls):
            pass


def test_instances_have_no_dict_no_weakref_and_no_gc():
    member = NmtCmd.ResetNode
    with pytest.raises(AttributeError):
        member.extra = 1
    assert not hasattr(member, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(member)
    assert not gc.is_tracked(member)


def test_method_table():
    names = [k for k in vars(VorCO) if not k.startswith("__")]
    assert names == [row[0] for row in METHOD_TABLE]
    for name, static, signature, doc in METHOD_TABLE:
        raw = vars(VorCO)[name]
        assert isinstance(raw, staticmethod) is static, name
        method = getattr(VorCO, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
