import datetime as dt

import pytest
from sqlalchemy import text

from orva.db.models import Issue, IssueAggregate, Metric, Scan, ScanConfig, ScanStatus, ScanType, Segment, Snapshot
from orva.db.models.scan import SCAN_TYPE_MAP, ScanType_

T0 = dt.datetime(2024, 5, 1, 10, 0, 0)


def test_enumerations_and_category_map():
    assert [m.value for m in ScanStatus] == ["started", "completed", "failed"]
    assert ScanStatus.__doc__ == "An indicator of scan state"
    assert len(ScanType_) == 11 and all(m.value == m.name.replace("_", " ") for m in ScanType_)
    assert list(SCAN_TYPE_MAP) == [m.value for m in ScanType_]
    assert SCAN_TYPE_MAP["DATA ISSUES"] == "Data" and ScanType_.DATA_ISSUES not in SCAN_TYPE_MAP
    assert ScanType_.DATA_ISSUES != "DATA ISSUES" and str(ScanType_.DATA_ISSUES) == "ScanType_.DATA_ISSUES"
    assert set(SCAN_TYPE_MAP.values()) == {"Accuracy", "Bias", "Drift", "Data", "Leakage"}


@pytest.mark.parametrize(
    "start, end, seconds",
    [(T0, None, 0), (None, None, 0), (None, T0, 0), (T0, T0 + dt.timedelta(seconds=1.5), 1.5),
     (T0, T0 - dt.timedelta(seconds=2), -2.0)],
)
def test_duration(start, end, seconds):
    assert Scan(start_time=start, end_time=end).duration == seconds


def test_scan_lifecycle(session, engine):
    kind = ScanType(name=ScanType_.DATA_ISSUES.value)
    scan = Scan(name="Scan 1", start_time=T0, status=ScanStatus.STARTED, type=kind)
    session.add(scan)
    session.commit()
    assert isinstance(kind.id, int) and scan.scantype_id == kind.id
    assert scan.created is not None and scan.modified is None
    assert scan.config is None
    assert (scan.issues, scan.issuesaggregate, scan.segments, scan.metrics) == ([], [], [], [])

    scan.end_time = T0 + dt.timedelta(seconds=3)
    scan.status = ScanStatus.COMPLETED
    scan.config = ScanConfig(config={"scan_data_issues": {"limit": float("nan")}})
    session.commit()
    assert scan.modified is not None and scan.duration == 3.0
    with engine.connect() as conn:
        assert conn.execute(text("SELECT status FROM scan")).scalar() == "COMPLETED"
    session.expire_all()
    assert scan.status is ScanStatus.COMPLETED
    assert scan.config.config == {"scan_data_issues": {"limit": "nan"}} and scan.config.scan_id == scan.id


def test_snapshot_scans_oldest_first(session):
    snapshot = Snapshot(name="s")
    snapshot.scans = [Scan(name=str(i), created=T0 + dt.timedelta(minutes=m)) for i, m in enumerate([5, 1, 3])]
    session.add(snapshot)
    session.commit()
    session.expire_all()
    assert [s.name for s in snapshot.scans] == ["1", "2", "0"]
    assert snapshot.scans[0].snapshot is snapshot


def test_results_hang_off_the_scan(session):
    scan = Scan(name="Scan 1")
    root = Segment(name="all", business_rule="all", volume=10, volume_percent_total=1.0, metric_tag="::")
    child = Segment(name="age", business_rule="age > 3", volume=4, volume_percent_total=0.4, metric_tag=":t:",
                    parent=root)
    scan.segments = [root, child]
    scan.issues = [Issue(issue="missing_feature", feature="age", value=str(12), record="", metric="", measure="",
                         segment=child)]
    scan.issuesaggregate = [IssueAggregate(issue_name="missing_feature", feature_count=3, params=["a", "b", "c"])]
    scan.metrics = [Metric(name="accuracy", value=0.85), Metric(name="eo", privileged=0.7, unprivileged=0.5)]
    session.add(scan)
    session.commit()
    session.expire_all()
    child, root = sorted(scan.segments, key=lambda s: s.name)  # "age" < "all"
    assert root.parent_id is None and root.parent is None and root.children == [child]
    assert child.parent_id == root.id and child.children == []
    assert {s.scan_id for s in scan.segments} == {scan.id}
    (issue,) = scan.issues
    assert (issue.value, issue.record, issue.metric, issue.segment) == ("12", "", "", child)
    (aggregate,) = scan.issuesaggregate
    assert aggregate.feature_count == 3.0 and isinstance(aggregate.feature_count, float)
    assert aggregate.params == ["a", "b", "c"]
    assert root.volume == 10.0 and isinstance(root.volume, float)
    by_name = {m.name: m for m in scan.metrics}
    assert (by_name["accuracy"].value, by_name["accuracy"].privileged) == (0.85, None)
    assert (by_name["eo"].value, by_name["eo"].privileged, by_name["eo"].unprivileged) == (None, 0.7, 0.5)
    assert repr(root) == f"<Segment {root.id}: {scan.id} all 1.0>"


def test_segment_repr_with_empty_fields():
    assert repr(Segment(id="x", volume_percent_total=0.5)) == "<Segment x: None None 0.5>"
