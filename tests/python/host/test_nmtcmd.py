"""NmtCmd members: identity, repr, int(), comparison, hashing."""
import operator

import pytest

from vor_canopen import NmtCmd

MEMBERS = [
    ("StartRemoteNode", 1),
    ("StopRemoteNode", 2),
    ("EnterPreOperational", 128),
    ("ResetNode", 129),
    ("ResetCommunication", 130),
]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    calls = 0

    def __index__(self):
        RaisingIndex.calls += 1
        raise ValueError("no index today")


def test_members():
    declared = [k for k, v in vars(NmtCmd).items() if isinstance(v, NmtCmd)]
    assert declared == [name for name, _ in MEMBERS]
    for name, value in MEMBERS:
        member = getattr(NmtCmd, name)
        assert member is getattr(NmtCmd, name)
        assert type(member) is NmtCmd
        assert int(member) == value and type(int(member)) is int
        assert repr(member) == str(member) == f"{member}" == f"NmtCmd.{name}"
        assert bool(member)


# left, right, expected ==
EQUALITY = [
    (NmtCmd.ResetNode, 129, True),
    (129, NmtCmd.ResetNode, True),
    (NmtCmd.ResetNode, 130, False),
    (NmtCmd.ResetNode, NmtCmd.ResetNode, True),
    (NmtCmd.ResetNode, NmtCmd.ResetCommunication, False),
    (NmtCmd.StartRemoteNode, True, True),
    (NmtCmd.StopRemoteNode, False, False),
    (NmtCmd.StartRemoteNode, 1.0, False),
    (NmtCmd.StartRemoteNode, "StartRemoteNode", False),
    (NmtCmd.StartRemoteNode, None, False),
    (NmtCmd.EnterPreOperational, Index(128), True),
    (Index(128), NmtCmd.EnterPreOperational, True),
    (NmtCmd.ResetNode, 2**64, False),
    (NmtCmd.ResetNode, -(2**64), False),
    (NmtCmd.ResetNode, RaisingIndex(), False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY)
def test_equality_never_raises(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [NmtCmd.EnterPreOperational, 5, Index(3)])
def test_ordering_is_not_defined(op, other):
    with pytest.raises(TypeError):
        op(NmtCmd.StopRemoteNode, other)
    with pytest.raises(TypeError):
        sorted([NmtCmd.ResetNode, NmtCmd.StartRemoteNode])


def test_ordering_still_runs_the_other_index():
    RaisingIndex.calls = 0
    with pytest.raises(TypeError):
        NmtCmd.ResetNode < RaisingIndex()
    assert RaisingIndex.calls == 1


def test_members_are_unhashable():
    assert NmtCmd.__hash__ is None
    with pytest.raises(TypeError):
        hash(NmtCmd.ResetNode)
    with pytest.raises(TypeError):
        {NmtCmd.ResetNode}
    with pytest.raises(TypeError):
        {NmtCmd.ResetNode: 1}


def test_members_are_not_indexes():
    with pytest.raises(TypeError):
        [0, 1, 2][NmtCmd.StartRemoteNode]
    with pytest.raises(TypeError):
        operator.index(NmtCmd.StartRemoteNode)
