import pickle

import pytest

import orva
from orva.snapshot_stage import SnapshotStage, SnapshotStatus


def test_members_and_values():
    assert orva.SnapshotStage(0) is SnapshotStage.PRE_PRODUCTION
    assert SnapshotStatus(1) is SnapshotStatus.FINAL
    assert [m.name for m in SnapshotStage] == ["PRE_PRODUCTION", "PRODUCTION"]
    assert SnapshotStage["PRODUCTION"].value == 1
    with pytest.raises(ValueError):
        SnapshotStage(2)


def test_plain_enum_semantics():
    assert SnapshotStage.PRE_PRODUCTION != 0
    assert SnapshotStage.PRODUCTION != 1 and SnapshotStage.PRODUCTION.value == 1
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL
    assert {SnapshotStage.PRODUCTION: "p"}[SnapshotStage.PRODUCTION] == "p"
    with pytest.raises(TypeError):
        SnapshotStage.PRE_PRODUCTION < SnapshotStage.PRODUCTION
    for member in (*SnapshotStage, *SnapshotStatus):
        assert pickle.loads(pickle.dumps(member)) is member
