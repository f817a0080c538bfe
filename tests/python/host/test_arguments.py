"""Argument binding and conversion: exact exception types and texts.

Every case fails before the method body runs, so none needs a bus or an event loop.
"""
import traceback

import pytest

from conftest import is_internal_abort
from vor_canopen import NmtCmd, VorCO

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisesInIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class BytesChild(bytes):
    pass


class StrChild(str):
    pass


class TypeErrorChild(TypeError):
    pass


class Holder:
    class Inner:  # its qualified name differs from its bare name
        pass


# The static start needs no VorCO object: (args, kwargs, exception type, text).
START_CASES = [
    ((), {}, TypeError, "VorCO.start() missing 1 required positional argument: 'name'"),
    (("a", 1, 2), {}, TypeError,
     "VorCO.start() takes from 1 to 2 positional arguments but 3 were given"),
    (("a",), {"name": "b"}, TypeError, "VorCO.start() got multiple values for argument 'name'"),
    ((), {"nam": "b"}, TypeError, "VorCO.start() got an unexpected keyword argument 'nam'"),
    ((), {"bitrate": 5}, TypeError,
     "VorCO.start() missing 1 required positional argument: 'name'"),
    ((5,), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    ((None,), {}, TypeError,
     "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
    ((b"can0",), {}, TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'PyString'"),
    ((Holder.Inner(),), {}, TypeError,
     "argument 'name': 'Holder.Inner' object cannot be converted to 'PyString'"),
    (("can0", -1), {}, OverflowError, OUT_OF_RANGE),
    (("can0", 2**32), {}, OverflowError, OUT_OF_RANGE),
    (("can0", 2**70), {}, OverflowError, "Python int too large to convert to C long"),
    (("can0", 500000.0), {}, TypeError,
     "argument 'bitrate': 'float' object cannot be interpreted as an integer"),
    (("can0", "500000"), {}, TypeError,
     "argument 'bitrate': 'str' object cannot be interpreted as an integer"),
    (("\ud800",), {}, UnicodeEncodeError, None),
    # name is converted before bitrate
    ((5, "x"), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("args, kwargs, exc_type, text", START_CASES)
def test_start_arguments(args, kwargs, exc_type, text):
    with pytest.raises(BaseException) as info:
        VorCO.start(*args, **kwargs)
    assert type(info.value) is exc_type
    if text is not None:
        assert str(info.value) == text
    assert info.value.__cause__ is None


def test_start_subclass_of_str_passes_conversion():
    # Gets past conversion: whatever happens next is not a conversion error.
    with pytest.raises(BaseException) as info:
        VorCO.start(StrChild("vortest0"))
    assert not isinstance(info.value, TypeError)


def test_subclass_of_bytes_passes_conversion(vorco, capfd):
    # Node 1 has no client: getting to that abort means data was taken.
    with pytest.raises(BaseException) as info:
        vorco.sdo_download(1, 0x1000, 0, BytesChild(b"\x01"))
    assert is_internal_abort(info.value)
    assert str(info.value).endswith("no SDO client for node id 1")
    capfd.readouterr()


def test_error_from_index_keeps_its_traceback(vorco):
    # Raised unchanged means with the frames that raised it, for the user to find.
    with pytest.raises(ValueError) as info:
        vorco.sdo_upload(RaisesInIndex(ValueError("boom")), 0x1000, 0)
    assert "__index__" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]


# Instance methods: (method, args, kwargs, exception type, text).
METHOD_CASES = [
    # binding
    ("sdo_upload", (), {}, TypeError,
     "VorCO.sdo_upload() missing 3 required positional arguments: "
     "'node_id', 'index', and 'subindex'"),
    ("sdo_upload", (5, 0x1000), {}, TypeError,
     "VorCO.sdo_upload() missing 1 required positional argument: 'subindex'"),
    ("sdo_download", (5, 0x1000), {}, TypeError,
     "VorCO.sdo_download() missing 2 required positional arguments: 'subindex' and 'data'"),
    ("sdo_download", (), {"data": b"x"}, TypeError,
     "VorCO.sdo_download() missing 3 required positional arguments: "
     "'node_id', 'index', and 'subindex'"),
    ("sdo_upload", (1, 2, 3, 4), {}, TypeError,
     "VorCO.sdo_upload() takes 3 positional arguments but 4 were given"),
    ("send", (1, b"", 3), {}, TypeError,
     "VorCO.send() takes 2 positional arguments but 3 were given"),
    ("send", (1,), {"cob_id": 1}, TypeError,
     "VorCO.send() got multiple values for argument 'cob_id'"),
    ("send", (), {"cob_id": 1, "payload": b""}, TypeError,
     "VorCO.send() got an unexpected keyword argument 'payload'"),
    ("sync_set_period", (1, 2), {}, TypeError,
     "VorCO.sync_set_period() takes from 0 to 1 positional arguments but 2 were given"),
    ("nmt_set_period", (1, None, None, 4), {}, TypeError,
     "VorCO.nmt_set_period() takes from 1 to 3 positional arguments but 4 were given"),
    ("nmt_set_period", (), {"cmd": NmtCmd.ResetNode}, TypeError,
     "VorCO.nmt_set_period() missing 1 required positional argument: 'period_ms'"),
    ("nmt_send", (), {}, TypeError,
     "VorCO.nmt_send() missing 2 required positional arguments: 'cmd' and 'node_id'"),
    # methods without arguments: the interpreter's own checks
    ("recv_blocking", (1,), {}, TypeError, "VorCO.recv_blocking() takes no arguments (1 given)"),
    ("recv_blocking", (), {"timeout": 1}, TypeError,
     "VorCO.recv_blocking() takes no keyword arguments"),
    ("sync_send", (None,), {}, TypeError, "VorCO.sync_send() takes no arguments (1 given)"),
    # unsigned 8/16-bit
    ("sdo_upload", (256, 0x1000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (-1, 0x1000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (2**70, 0x1000, 0), {}, OverflowError,
     "Python int too large to convert to C long"),
    ("sdo_upload", (2.0, 0x1000, 0), {}, TypeError,
     "argument 'node_id': 'float' object cannot be interpreted as an integer"),
    ("sdo_upload", ("5", 0x1000, 0), {}, TypeError,
     "argument 'node_id': 'str' object cannot be interpreted as an integer"),
    ("sdo_upload", (5, 0x10000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (5, 0x1000, 256), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (5, None, 0), {}, TypeError,
     "argument 'index': 'NoneType' object cannot be interpreted as an integer"),
    ("sdo_upload", (NmtCmd.StartRemoteNode, 0x1000, 0), {}, TypeError,
     "argument 'node_id': 'builtins.NmtCmd' object cannot be interpreted as an integer"),
    ("sdo_upload", (Index(300), 0x1000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (RaisesInIndex(ValueError("boom")), 0, 0), {}, ValueError, "boom"),
    ("sdo_upload", (RaisesInIndex(TypeErrorChild("child")), 0, 0), {}, TypeErrorChild, "child"),
    ("sdo_upload", (RaisesInIndex(TypeError("plain")), 0, 0), {}, TypeError,
     "argument 'node_id': plain"),
    # the first failing conversion wins, in parameter order
    ("sdo_upload", (256, 2.0, "x"), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_download", (1, 0x1000, 0, bytearray(b"x")), {}, TypeError,
     "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("sdo_download", (5, 0x1000, 0, memoryview(b"x")), {}, TypeError,
     "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'"),
    ("sdo_download", (5, 0x1000, 0, "text"), {}, TypeError,
     "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
    ("send", (0x10000, b""), {}, OverflowError, OUT_OF_RANGE),
    ("send", (0x123, bytearray(b"\x01")), {}, TypeError,
     "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("send", (0x123, None), {}, TypeError,
     "argument 'data': 'NoneType' object cannot be converted to 'PyBytes'"),
    ("send", (0x123, Holder.Inner()), {}, TypeError,
     "argument 'data': 'Holder.Inner' object cannot be converted to 'PyBytes'"),
    # commands
    ("nmt_send", (1, 256), {}, TypeError,
     "argument 'cmd': 'int' object cannot be converted to 'NmtCmd'"),
    ("nmt_send", (None, 1), {}, TypeError,
     "argument 'cmd': 'NoneType' object cannot be converted to 'NmtCmd'"),
    ("nmt_send", (Holder.Inner(), 1), {}, TypeError,
     "argument 'cmd': 'Holder.Inner' object cannot be converted to 'NmtCmd'"),
    ("nmt_send", (NmtCmd.ResetNode, 256), {}, OverflowError, OUT_OF_RANGE),
    ("nmt_send", (NmtCmd.ResetNode, NmtCmd.ResetNode), {}, TypeError,
     "argument 'node_id': 'builtins.NmtCmd' object cannot be interpreted as an integer"),
    # unsigned 64-bit periods
    ("sync_set_period", (-1,), {}, OverflowError, "can't convert negative int to unsigned"),
    ("sync_set_period", (2**64,), {}, OverflowError, "int too big to convert"),
    ("sync_set_period", (1.5,), {}, TypeError,
     "argument 'period_ms': 'float' object cannot be interpreted as an integer"),
    ("sync_set_period", (Index(-1),), {}, OverflowError, "can't convert negative int to unsigned"),
    ("nmt_set_period", (None,), {}, TypeError,
     "argument 'period_ms': 'NoneType' object cannot be interpreted as an integer"),
    ("nmt_set_period", (1000, 1), {}, TypeError,
     "argument 'cmd': 'int' object cannot be converted to 'NmtCmd'"),
    ("nmt_set_period", (1000, None, 300), {}, OverflowError, OUT_OF_RANGE),
    ("nmt_set_period", (1000, NmtCmd.StartRemoteNode, -1), {}, OverflowError, OUT_OF_RANGE),
    ("nmt_set_period", (-1, 1, 300), {}, OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize(
    "method, args, kwargs, exc_type, text",
    METHOD_CASES,
    ids=[f"{c[0]}-{i}" for i, c in enumerate(METHOD_CASES)],
)
def test_method_arguments(vorco, method, args, kwargs, exc_type, text):
    with pytest.raises(BaseException) as info:
        getattr(vorco, method)(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == text
    # A failed call leaves the object free for the next one.
    assert vorco.sync_set_period() is None


def test_renamed_type_error_keeps_only_the_inner_cause(vorco):
    inner_cause = KeyError("k")

    class Chained:
        def __index__(self):
            raise TypeError("inner") from inner_cause

    with pytest.raises(TypeError) as info:
        vorco.sdo_upload(Chained(), 0x1000, 0)
    assert str(info.value) == "argument 'node_id': inner"
    assert info.value.__cause__ is inner_cause

    with pytest.raises(TypeError) as info:
        vorco.sdo_upload(2.0, 0x1000, 0)
    assert info.value.__cause__ is None


def test_accepted_edge_values(vorco):
    assert vorco.sync_set_period(2**64 - 1) is None
    assert vorco.sync_set_period(0) is None
    assert vorco.sync_set_period(Index(10)) is None
    assert vorco.sync_set_period(True) is None
    assert vorco.sync_set_period(period_ms=None) is None
    assert vorco.nmt_set_period(1000) is None
    assert vorco.nmt_set_period(1000, None, 5) is None
    assert vorco.nmt_set_period(period_ms=2**64 - 1, node_id=255) is None
    assert vorco.nmt_set_period(1000, NmtCmd.StartRemoteNode) is None
    assert vorco.nmt_set_period(1000, None, None) is None
    # Leave both producers idle for the other tests.
    vorco.sync_set_period()
    vorco.nmt_set_period(1000)


def test_index_calling_back_into_the_same_object_finds_it_borrowed(vorco):
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                vorco.sync_set_period(100)
            except RuntimeError as e:
                seen.append(e)
                raise
            return 5

    with pytest.raises(RuntimeError) as info:
        vorco.sdo_upload(Reentrant(), 0x1000, 0)
    assert str(info.value) == "Already borrowed"
    assert len(seen) == 1 and seen[0] is info.value
    # Free again afterwards.
    assert vorco.sync_set_period() is None
