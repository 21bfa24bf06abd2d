"""The scan handlers and the rows they build from a scan's pipelines: segments with their parents,
issues, aggregated issues, metrics and the configuration the scan ran with."""
import json
import math
import re
import types

import numpy as np
import pytest
from sqlalchemy import event, text
from sqlalchemy.exc import SQLAlchemyError

import orva.db.handlers as handlers
from orva import config
from orva.db.events import Events, handle_event
from orva.db.models import Scan, ScanType
from orva.db.models.scan import Issue, IssueAggregate, Metric, ScanConfig, ScanStatus, ScanType_, Segment
from orva.metrics import accuracy
from orva.pipeline import Pipeline, PipelineState
from orva.pipeline_output import Issue as IssueRecord
from orva.pipeline_output import IssueAggregate as AggregateRecord
from orva.pipeline_output import Segment as SegmentRecord
from orva.store import Store


def psi():
    pass


def seg(name, rule, raw="", parent=None, tags=("t",), n=30, total=120):
    return SegmentRecord(name, rule, None, set(tags), number_of_samples=n, total_number_of_samples=total,
                         raw_business_rule=raw, parent_segment_business_rule=parent)


def issue(segment="all", **kwargs):
    fields = dict(name="low", feature="age", segment=segment, threshold=(0.2, 0.8))
    fields.update(kwargs)
    return IssueRecord(**fields)


def pipeline(name, segments=(), issues=(), aggregates=(), state=PipelineState.COMPLETE, store=None, **entries):
    p = Pipeline(name, [], store=store)
    for s in segments:
        p.add_segment(s)
    for i in issues:
        p.add_issue(i)
    for a in aggregates:
        p.add_aggregate_issue(a)
    for key, value in entries.items():
        setattr(p.store, key, value)
    p.state = state
    return p


@pytest.fixture
def started(db):
    """Starts a scan of a snapshot and returns (snapshot, scan row)."""

    def start(snapshot_id="snap-1", kind=ScanType_.ACCURACY_METRICS):
        snap = types.SimpleNamespace(id=snapshot_id)
        ref = {}
        handle_event(Events.SCAN_STARTED, snap, ref, kind)
        assert list(ref) == ["scan"]
        return snap, ref["scan"]

    return start


def finish(snap, row, pipelines, scan_function="scan_accuracy_metrics"):
    handle_event(Events.SCAN_FINISHED, snap, row, pipelines, scan_function)


# -----------------------------------------------------------------------------------------------
# Scan start and finish


def test_scan_rows_are_numbered_per_snapshot_and_share_types(db, started, announced):
    snap, first = started()
    assert (first.name, first.snapshot_id, first.status) == ("Scan 1", "snap-1", ScanStatus.STARTED)
    assert first.start_time is not None and first.end_time is None and first.config is None
    assert first in db and not db.dirty and not db.new  # committed
    _, second = started(kind=ScanType_.ACCURACY_METRICS)  # left started, as a failed scan leaves it
    _, third = started(kind=ScanType_.DRIFT_METRICS_RCA)
    _, other = started(snapshot_id="snap-2")
    assert [third.name, other.name] == ["Scan 3", "Scan 1"]
    assert first.type is second.type and first.type.name == "ACCURACY METRICS"
    assert sorted(t.name for t in db.query(ScanType)) == ["ACCURACY METRICS", "DRIFT METRICS RCA"]
    assert [args[0] for e, args in announced if e is Events.DB_RECORD_CREATED] == [first, second, third, other]


def test_finished_scan_without_pipelines(db, started, announced):
    snap, row = started()
    finish(snap, row, [])
    assert row.status == ScanStatus.COMPLETED and row.end_time >= row.start_time
    assert (row.segments, row.metrics, row.issues, row.issuesaggregate) == ([], [], [], [])
    assert db.query(ScanConfig).one().config is None
    events = [e for e, _ in announced]
    assert events[-2:] == [Events.DB_RECORD_CREATED, Events.SCAN_FINISHED] and not db.dirty


def test_a_failing_announcement_leaves_a_stored_scan_completed(db, started):
    from orva.db.events import add_global_handler, remove_global_handler

    snap, row = started()

    def failing_upload(event, *args):
        if event is Events.DB_RECORD_CREATED:
            raise ConnectionError("dashboard down")

    add_global_handler(failing_upload)
    try:
        with pytest.raises(ConnectionError):
            finish(snap, row, [])
    finally:
        remove_global_handler(failing_upload)
    with db.get_bind().connect() as other:
        assert other.execute(text("select status from scan")).scalar() == "COMPLETED"


def test_any_pipeline_not_complete_fails_the_scan_but_keeps_all_rows(db, started):
    snap, row = started()
    done = pipeline("done", [seg("all", "r0")], metrics={"accuracy": 0.9})
    idle = pipeline("idle", [seg("all", "r1")], [issue()], state=PipelineState.IDLE, metrics={"f1": 0.4})
    finish(snap, row, [done, idle])
    db.expire_all()
    row = db.get(Scan, row.id)
    assert row.status == ScanStatus.FAILED and row.end_time is not None
    assert len(row.segments) == 2 and sorted(m.name for m in row.metrics) == ["accuracy", "f1"]
    (stored_issue,) = row.issues
    assert stored_issue.segment.business_rule == "r0"  # the first pipeline's "all"


def test_segment_parents_are_found_within_their_pipeline(db, started):
    snap, row = started()
    first = pipeline("a", [seg("all", "rule-all", raw="raw-all"), seg("child", "rule-c", parent="raw-all"),
                           seg("lost", "rule-l", parent="raw-b")])
    second = pipeline("b", [seg("b", "rule-b", raw="raw-b"), seg("orphan", "rule-o", parent=None)])
    finish(snap, row, [first, second])
    rows = {s.name: s for s in row.segments}
    assert sorted(rows) == ["all", "b", "child", "lost", "orphan"]
    assert rows["child"].parent is rows["all"] and rows["all"].children == [rows["child"]]
    assert rows["lost"].parent is None and rows["orphan"].parent is None and rows["b"].parent is None
    db.expire_all()
    assert db.query(Segment).filter_by(name="child").one().parent.name == "all"


def test_metric_rows_of_every_kind(db, started):
    snap, row = started()
    shared = Store()
    p1 = pipeline("p1", store=shared, metrics={"accuracy": 0.9, "f1": 0.5, "auc": 0.7},
                  computed_metrics={"p1": [{"precision": 0.6}], "p2": [{"other": 0.1}]},
                  diff_metrics={"p1": [{"equal_opportunity": 0.2}]},
                  protected_metrics={"p1": [{"equal_opportunity": ("privileged", 0.7, "unprivileged", 0.5)}]})
    p2 = pipeline("p2", metrics={})
    finish(snap, row, [p1, p2])
    got = [(m.name, m.value, m.privileged, m.unprivileged) for m in row.metrics]
    assert got == [("accuracy", 0.9, None, None), ("f1", 0.5, None, None), ("auc", 0.7, None, None),
                   ("precision", 0.6, None, None), ("equal_opportunity", 0.2, None, None),
                   ("equal_opportunity", None, 0.7, 0.5)]
    assert db.query(Metric).count() == 6


@pytest.mark.parametrize("scan_function, inside_call, expected", [
    ("scan_accuracy_metrics", True, {"scan_accuracy_metrics": {"threshold": 0.5}}),
    (None, True, {"loaded": 1}),
    ("scan_accuracy_metrics", False, {"loaded": 1}),
])
def test_stored_configuration(db, started, tmp_path, scan_function, inside_call, expected):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"loaded": 1}))
    snap, row = started()

    @config.use_config_for_missing_args
    def scan_accuracy_metrics(threshold=0.5):
        finish(snap, row, [], scan_function)

    with config.orva_config(str(path)):
        if inside_call:
            scan_accuracy_metrics()
        else:
            finish(snap, row, [], scan_function)
    assert db.query(ScanConfig).one().config == expected


def test_a_scan_finished_again_keeps_only_its_last_configuration(db, started):
    snap, row = started()
    finish(snap, row, [], None)
    first = db.query(ScanConfig).one()
    finish(snap, row, [pipeline("p", [seg("all", "r")])], None)
    db.expire_all()
    configs = {c.id: c.scan_id for c in db.query(ScanConfig)}
    assert len(configs) == 2 and configs[first.id] is None
    assert db.get(Scan, row.id).config.id != first.id and len(db.get(Scan, row.id).segments) == 1


def test_scan_start_and_end_read_no_whole_table(db, started):
    # The scans of a snapshot and the configurations of a scan are found by their keys, so that a
    # database of many scans costs a starting or finishing scan no read of every row.
    engine, seen = db.get_bind(), []

    def record(conn, cursor, statement, parameters, context, executemany):
        if re.match(r"\s*(SELECT|UPDATE|DELETE)", statement, re.I):
            seen.append((statement, parameters))

    event.listen(engine, "before_cursor_execute", record)
    try:
        snap, row = started()
        finish(snap, row, [pipeline("p", [seg("all", "r")], [issue()], metrics={"accuracy": 0.9})])
    finally:
        event.remove(engine, "before_cursor_execute", record)
    with engine.connect() as conn:
        plans = [" ".join(r[-1] for r in conn.exec_driver_sql("EXPLAIN QUERY PLAN " + s, p)) for s, p in seen]
    assert len(plans) >= 3 and [p for p in plans if re.search(r"\bSCAN (scan|scanconfig)\b", p)] == []


def test_a_scan_whose_row_is_gone_stores_nothing(db, started):
    snap, row = started()
    with db.get_bind().begin() as other:
        other.execute(text("delete from scan"))
    with pytest.raises(SQLAlchemyError):
        finish(snap, row, [pipeline("p", [seg("all", "r")], [issue()], metrics={"accuracy": 0.9})])
    with db.get_bind().connect() as other:
        counts = [other.execute(text(f"select count(*) from {t}")).scalar()
                  for t in ("scan", "scanconfig", "segment", "issue", "metric")]
    assert counts == [0, 0, 0, 0, 0]


def test_refused_metric_marks_the_scan_failed(db, started, announced):
    snap, row = started()
    bad = pipeline("bad", [seg("all", "r")], computed_metrics={"bad": [{"accuracy": 1}]})
    with pytest.raises(ValueError, match=r"^Metric accuracy has unknown value: 1 \(expected float or tuple\)$"):
        finish(snap, row, [bad])
    with db.get_bind().connect() as other:  # what is committed
        status, end_time = other.execute(text("select status, end_time from scan")).one()
        assert status == "FAILED" and end_time is not None
        assert other.execute(text("select count(*) from segment")).scalar() == 0
    assert sum(1 for e, _ in announced if e is Events.DB_RECORD_CREATED) == 1


# -----------------------------------------------------------------------------------------------
# Segment, issue and aggregate rows


@pytest.mark.parametrize("tags, expected", [((), "::"), (("a",), ":a:")])
def test_segment_record(db, tags, expected):
    record = seg("s", 12, tags=tags, n=120, total=480)
    row = handlers.create_segment_record(record)
    assert (row.name, row.business_rule, row.metric_tag) == ("s", "12", expected)
    assert (row.volume, row.volume_percent_total) == (120, 0.25) and row.parent is None and row.id is None
    assert handlers.create_segment_record(record) is not row and not db.new


def test_segment_record_counts_as_the_properties_on_random_segments():
    # A segment's row counts its mask once; a subclass's row reads its properties, as every row did.
    class Reading(SegmentRecord):
        pass

    rng = np.random.default_rng(11)
    masks = [lambda: rng.random(int(rng.integers(0, 9))) < 0.5, lambda: (rng.random(8) < 0.5)[::2],
             lambda: rng.random(int(rng.integers(0, 20000))) < rng.random(),
             lambda: list(rng.random(3) < 0.5),
             lambda: rng.integers(0, 3, 4), lambda: "`a` > 1", lambda: None]

    def columns(record):
        try:
            row = handlers.create_segment_record(record)
        except ZeroDivisionError:
            return "ZeroDivisionError"
        return [(type(v), v) for v in (row.volume, row.volume_percent_total)]

    for _ in range(200):
        fields = dict(name="s", business_rule="r", mask=masks[rng.integers(len(masks))](), tags=set(),
                      is_global=bool(rng.integers(2)), number_of_samples=int(rng.integers(0, 50)),
                      total_number_of_samples=int(rng.integers(0, 3)) * 40)
        assert columns(SegmentRecord(**fields)) == columns(Reading(**fields))


def test_segment_record_with_two_tags_frames_each():
    tag = handlers.create_segment_record(seg("s", "r", tags=("x", "y"))).metric_tag
    assert tag in (":x:y:", ":y:x:")


def test_issue_record_links_the_first_segment_of_its_name(db):
    segments = [Segment(name="all"), Segment(name="3"), Segment(name="all")]
    row = handlers.create_issue_record(segments, issue("all", metric=accuracy, metric_value=0.4))
    assert row.segment is segments[0]
    assert handlers.create_issue_record(segments, issue(3)).segment is segments[1]
    assert handlers.create_issue_record(segments, issue("none")).segment is None
    assert (row.issue, row.feature, row.metric, row.metric_value) == ("low", "age", "accuracy", 0.4)
    assert (row.lower_threshold, row.upper_threshold, row.value, row.record) == (0.2, 0.8, "", "")
    assert row.measure == "" and math.isnan(row.measure_value) and not db.new


@pytest.mark.parametrize("kwargs, column, expected", [
    ({"value": 12}, "value", "12"),
    ({"value": 0}, "value", "0"),
    ({"value": False}, "value", "False"),
    ({"record": []}, "record", "[]"),
    ({"feature": None}, "feature", ""),
    ({"feature": ""}, "feature", ""),
    ({"feature": 0}, "feature", "0"),
    ({"feature": ("age", "2024")}, "feature", "('age', '2024')"),
    ({"measure": psi, "measure_value": 0.3}, "measure", "psi"),
    ({"measure": psi}, "metric", ""),
])
def test_issue_record_columns(kwargs, column, expected):
    row = handlers.create_issue_record([], issue(**kwargs))
    assert getattr(row, column) == expected and row.segment is None


def test_issue_rows_are_stored_with_the_scan(db, started):
    snap, row = started()
    finish(snap, row, [pipeline("p", [seg("s1", "r")], [issue("s1", value=12), issue("zz")])])
    db.expire_all()
    stored = {i.value: i for i in db.query(Issue)}
    assert stored["12"].segment_id == db.query(Segment).one().id and stored[""].segment_id is None


def test_aggregate_record(db):
    record = AggregateRecord("drift", metric=accuracy, measure=None, features={"a", "b", "c"}, segments={"x", "y"},
                             total_issues_tested=9, issues_found=2)
    row = handlers.create_issueaggregate_record(record)
    assert (row.issue_name, row.feature_count, row.segment_count) == ("drift", 3, 2)
    assert (row.issues_tested_count, row.issues_found_count, row.metric, row.measure) == (9, 2, "accuracy", "")
    assert (row.lower_threshold, row.upper_threshold) == (0.0, 1.0) and sorted(row.params) == ["a", "b", "c"]
    assert handlers.create_issueaggregate_record(record) is not row and not db.new


# -----------------------------------------------------------------------------------------------
# Metric rows


def test_metric_lists_from_a_pipeline():
    shared = Store()
    a = pipeline("a", store=shared, diff_metrics={"a": [{"x": 0.1}], "b": [{"y": 0.2}]})
    b = pipeline("b", store=shared)
    assert handlers.get_metric_from_pipeline(None, "computed") == []
    assert handlers.get_metric_from_pipeline(a, "diff") is shared.diff_metrics["a"]
    assert handlers.get_metric_from_pipeline(b, "diff") == [{"y": 0.2}]
    assert handlers.get_metric_from_pipeline(a, "protected") == []
    assert handlers.get_metric_from_pipeline(pipeline("c", store=shared), "diff") == []


@pytest.mark.parametrize("metric, value, privileged, unprivileged", [
    ({"accuracy": 0.85}, 0.85, None, None),
    ({"accuracy": np.float64(0.5)}, 0.5, None, None),
    ({"equal_opportunity": ("privileged", 0.7, "unprivileged", 0.5)}, None, 0.7, 0.5),
    ({"first": 0.1, "second": 0.2}, 0.1, None, None),
])
def test_metric_record(metric, value, privileged, unprivileged):
    row = handlers.create_metric_record(metric)
    assert (row.name, row.value, row.privileged, row.unprivileged) == (next(iter(metric)), value, privileged,
                                                                       unprivileged)


@pytest.mark.parametrize("metric, error, message", [
    ({}, ValueError, "Empty Metric: {}"),
    ({"accuracy": 1}, ValueError, "Metric accuracy has unknown value: 1 (expected float or tuple)"),
    ({"accuracy": ("a", 1.0, "b")}, ValueError,
     "Metric accuracy has unknown value: ('a', 1.0, 'b') (expected float or tuple)"),
    ({"accuracy": "0.5"}, ValueError, "Metric accuracy has unknown value: '0.5' (expected float or tuple)"),
    ({"accuracy": None}, ValueError, "Metric accuracy has unknown value: None (expected float or tuple)"),
    (0.5, AttributeError, None),
])
def test_refused_metric_results(metric, error, message):
    with pytest.raises(error) as err:
        handlers.create_metric_record(metric)
    if message is not None:
        assert str(err.value) == message


def test_numpy_numbers_are_stored_as_numbers(db, started):
    snap, row = started()
    segment = SegmentRecord("s", "r", np.array([True, False, True, True]), {"t"})
    finish(snap, row, [pipeline("p", [segment], [issue("s", metric_value=np.float32(0.5), threshold=(np.int64(0), 1))],
                                [AggregateRecord("x", total_issues_tested=np.int64(3))], metrics={"m": np.int64(2)})])
    with db.get_bind().connect() as other:
        for query, expected in [("select volume, volume_percent_total from segment", (3.0, 0.75)),
                                ("select metric_value, lower_threshold from issue", (0.5, 0.0)),
                                ("select issues_tested_count from issueaggregate", (3.0,)),
                                ("select value from metric", (2.0,))]:
            assert tuple(other.execute(text(query)).one()) == expected


def test_result_rows_are_stored_as_the_session_stores_their_records(db, started):
    # A finished scan binds its rows itself; the session binding the records that the record helpers
    # build must store the same values with the same storage classes.
    rng = np.random.default_rng(3)
    segments = [SegmentRecord(f"s{i}", f"r{i}", rng.random(int(rng.integers(1, 50))) < 0.4, {"t", f"u{i}"})
                for i in range(30)]
    issues = [issue(f"s{i}", metric=accuracy, metric_value=float(rng.random()), value=int(rng.integers(9)),
                    threshold=(0, float(rng.random()) + 1)) for i in range(8)]
    aggregates = [AggregateRecord("low", metric=accuracy, features={"age"}, segments={"s1"}, issues_found=2,
                                  threshold=(0.1, float("nan")))]
    metrics = {"accuracy": 0.25, "f1": float("inf")}
    snap, row = started()
    finish(snap, row, [pipeline("p", segments, issues, aggregates, metrics=metrics)])
    _, other = started()
    records = [handlers.create_segment_record(s) for s in segments]
    records += [handlers.create_issue_record(records[:30], i) for i in issues]
    records += [handlers.create_issueaggregate_record(a) for a in aggregates]
    records += [handlers.create_metric_record({name: value}) for name, value in metrics.items()]
    for record in records:
        record.scan_id = other.id
    db.add_all(records)
    db.commit()

    def stored(scan_id):
        tables = {"segment": "name, business_rule, volume, volume_percent_total, metric_tag",
                  "issue": "(select name from segment where id = segment_id), issue, feature, metric, metric_value, "
                           "measure, measure_value, lower_threshold, upper_threshold, value, record",
                  "issueaggregate": "issue_name, feature_count, segment_count, issues_tested_count, "
                                    "issues_found_count, metric, measure, lower_threshold, upper_threshold, params",
                  "metric": "name, value, privileged, unprivileged"}
        with db.get_bind().connect() as c:
            return {t: sorted(tuple(map(repr, r)) for r in c.execute(text(
                f"select {cols}, " + ", ".join(f"typeof({x})" for x in cols.split(", ")) + f" from {t} where scan_id = :s"),
                {"s": scan_id})) for t, cols in tables.items()}

    assert stored(row.id) == stored(other.id) and len(stored(row.id)["segment"]) == 30


@pytest.fixture(params=["sqlite", "postgresql"])
def any_db(request, monkeypatch):
    """The handlers' session on a freshly migrated database of each kind the library serves."""
    if request.param == "sqlite":
        return request.getfixturevalue("db")
    from sqlalchemy import create_engine
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.migrate import migrate
    from orva.db.serializer import json_serializer

    request.getfixturevalue("migrations")
    engine = create_engine(request.getfixturevalue("postgres_url"), json_serializer=json_serializer)
    registry = scoped_session(sessionmaker(bind=engine))
    request.addfinalizer(engine.dispose)
    request.addfinalizer(registry.remove)
    migrate(engine, registry)
    monkeypatch.setattr(handlers, "get_session", lambda: registry)
    return registry


def test_children_listed_before_their_parents_are_stored_with_them(any_db):
    from orva.db.models import Snapshot

    stored_snapshot = Snapshot(name="s")  # the server checks the scan's snapshot key
    any_db.add(stored_snapshot)
    any_db.commit()
    snap = types.SimpleNamespace(id=stored_snapshot.id)
    ref = {}
    handle_event(Events.SCAN_STARTED, snap, ref, ScanType_.ACCURACY_METRICS)
    row = ref["scan"]
    listed = [seg("leaf", "rule-leaf", raw="raw-leaf", parent="raw-mid"),
              seg("mid", "rule-mid", raw="raw-mid", parent="raw-all"),
              seg("all", "rule-all", raw="raw-all"),
              seg("mid", "rule-mid-again", raw="raw-mid-again", parent="raw-all")]
    issues = [issue("mid", value=1), issue("leaf", value=2), issue("nowhere", value=3)]
    finish(snap, row, [pipeline("p", listed, issues, metrics={"accuracy": 0.5})])
    any_db.expire_all()
    stored = {s.business_rule: s for s in any_db.get(Scan, row.id).segments}
    assert sorted(stored) == ["rule-all", "rule-leaf", "rule-mid", "rule-mid-again"]
    assert stored["rule-leaf"].parent is stored["rule-mid"] and stored["rule-mid"].parent is stored["rule-all"]
    assert stored["rule-mid-again"].parent is stored["rule-all"] and stored["rule-all"].parent is None
    by_value = {i.value: i for i in any_db.get(Scan, row.id).issues}
    assert by_value["1"].segment is stored["rule-mid"]  # the first listed segment of the name
    assert by_value["2"].segment is stored["rule-leaf"] and by_value["3"].segment is None
    assert len({s.id for s in stored.values()}) == 4 and all(i.scan_id == row.id for i in by_value.values())
    assert [m.value for m in any_db.get(Scan, row.id).metrics] == [0.5]
