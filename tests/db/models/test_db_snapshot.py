import datetime as dt

import pytest
from sqlalchemy import text
from sqlalchemy.exc import StatementError

from orva import SnapshotStage, SnapshotStatus
from orva.db.models import Data, Model, Project, Scan, ScanStatus, Snapshot


def test_row_with_new_related_rows_in_one_commit(session, engine):
    data = Data(name="d", hash="h")
    snapshot = Snapshot(name="s", data=data, comparison_data=data, model=Model(architecture="UserModel", label="m"),
                        project=Project(name="p"), stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.INITIAL,
                        significant_features="", meta={"x": float("inf")})
    before = dt.datetime.utcnow()
    session.add(snapshot)
    assert snapshot.id is None and snapshot.created is None
    session.commit()
    assert len(snapshot.id) == 22 and abs(snapshot.created - before) < dt.timedelta(seconds=5)
    assert snapshot.data_id == snapshot.comparison_data_id == data.id and snapshot.model_id is not None
    with engine.connect() as conn:
        row = conn.execute(text("SELECT stage, status, meta FROM snapshot")).one()
    assert tuple(row) == ("PRODUCTION", "INITIAL", '{"x": "inf"}')
    session.expire_all()
    assert snapshot.stage is SnapshotStage.PRODUCTION and snapshot.status is SnapshotStatus.INITIAL
    assert snapshot.scans == [] and snapshot.project.snapshots == [snapshot]
    assert not hasattr(Data, "snapshots") and not hasattr(Model, "snapshots")


def test_other_rows_and_refusals(session):
    other = Snapshot(name="o")
    session.add(other)
    session.commit()
    assert other.comparison_data is None and other.comparison_data_id is None
    assert other.__json__() == ("id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id",
                                "data_id", "comparison_data_id", "stage", "status", "significant_features", "meta")
    with pytest.raises(TypeError):
        Snapshot(colour="red")
    session.add(Snapshot(stage=1))  # the value, not the member
    with pytest.raises(StatementError):
        session.commit()
    session.rollback()


@pytest.mark.parametrize("row, refused", [
    (lambda: Snapshot(name="s", stage="production"), "production"),
    (lambda: Snapshot(name="s", status="done"), "done"),
    (lambda: Scan(name="s", status="done"), "done"),
])
def test_enumeration_columns_refuse_other_strings_when_written(session, row, refused):
    session.add(row())
    with pytest.raises(StatementError, match=refused):
        session.commit()
    session.rollback()
    assert session.query(Snapshot).count() == session.query(Scan).count() == 0
    # Member names are members.
    session.add_all([Snapshot(name="n", stage="PRODUCTION", status="INITIAL"), Scan(name="n", status="FAILED")])
    session.commit()
    assert session.query(Snapshot).one().stage is SnapshotStage.PRODUCTION
    assert session.query(Scan).one().status is ScanStatus.FAILED
