"""Snapshots: the record and its identity, rebuilding, significant features, the snapshot manager,
the scan frame with its result tables, and the stored scans read back."""
import dataclasses
import json

import numpy as np
import pandas as pd
import pytest

import orva
from event_log import EventLog
from orva.config import orva_config, orva_pipeline_details
from orva.db.events import Events
from orva.db.models import Scan as ScanRow
from orva.db.models import ScanStatus, get_session
from orva.pipeline_output import Issue, IssueAggregate, Segment
from orva.projects import Project
from orva.snapshot_stage import SnapshotStage, SnapshotStatus
from orva.snapshots import Snapshot, output_to_dataframe
from snapshot_support import PARAMS, unfitted_model, bias_dataset, fake_pipelines, simple_dataset, unique


METRIC_MODULE = "orva.pipelines.identify_metric_issues_pipeline"


@pytest.fixture(autouse=True)
def logged_out():
    orva.saas.logout()
    yield
    orva.saas.logout()


@pytest.fixture(scope="module")
def dataset():
    return bias_dataset()


@pytest.fixture
def project():
    return Project(unique())


def make(project, dataset, **kwargs):
    kwargs.setdefault("name", unique("s"))
    kwargs.setdefault("model", None)
    return project.snapshots.create(dataset=dataset, **kwargs)


def scan_rows(snapshot):
    return get_session().query(ScanRow).filter_by(snapshot_id=snapshot.id).all()


# ---------------------------------------------------------------------------------------------
# The record

def test_record_fields_and_defaults():
    fields = [(f.name, f.default is dataclasses.MISSING) for f in dataclasses.fields(Snapshot)]
    assert [n for n, _ in fields] == ["id", "name", "dataset", "model", "project", "comparison_dataset",
                                      "bias_params", "stage", "status", "store", "significant_features",
                                      "generate_data_profiles", "enable_significance_calculation", "pipeline_id",
                                      "run_id"]
    a = Snapshot("x", "n", None, None, None, None)
    b = Snapshot("x", "other", None, None, None, None)
    assert (a.stage, a.status, a.bias_params) == (SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL, None)
    assert a.store is not b.store and a.significant_features is not b.significant_features
    assert repr(a).startswith("Snapshot(id='x', name='n', dataset=None,")


def test_identity_by_identifier():
    a = Snapshot("x", "n", None, None, None, None)
    b = Snapshot("x", "m", None, None, None, None)
    c = Snapshot("y", "n", None, None, None, None)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1 and a != c
    nameless = Snapshot("z", "n", None, None, None, None)
    nameless.id = None
    assert nameless != nameless and hash(nameless) == hash(None) and a != "x"


def test_identifier_given_means_no_event_and_no_ranking(dataset):
    with EventLog() as log:
        snap = Snapshot("given", "n", dataset, object(), None, None, enable_significance_calculation=True)
    assert log.calls == [] and snap.significant_features == []


@pytest.mark.parametrize("stored, expected", [("a,b,c", ["a", "b", "c"]), ("", [""]), (None, [""])])
def test_rebuilding_splits_the_significant_features(stored, expected):
    row = type("Row", (), dict(id="i", name="n", stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
                               significant_features=stored, pipeline_id="p", run_id="r", project_id="other"))()
    project = Project("p", _id="pid")
    snap = Snapshot.from_record(row, project)
    assert snap.significant_features == expected and snap.project is project
    assert (snap.dataset, snap.model, snap.comparison_dataset, snap.bias_params) == (None, None, None, None)
    assert (snap.stage, snap.pipeline_id, snap.run_id) == (SnapshotStage.PRODUCTION, "p", "r")
    item = {"id": "j", "name": "n", "stage": 1, "status": 0, "significant_features": stored, "pipeline_id": None,
            "run_id": None}
    remote = Snapshot.from_json(item, project)
    assert remote.significant_features == expected and remote.stage == 1 and remote.id == "j"
    with pytest.raises(KeyError):
        Snapshot.from_json({"id": "j"}, project)


class Weighted:
    """A fitted model whose score falls by `weights[j]` when column j is shuffled."""

    NAME = "Weighted"
    model_label = "weighted"

    def __init__(self, weights, fitted=True):
        self.weights = np.asarray(weights, dtype=float)
        self.model_fitted = object() if fitted else None
        self.fits = 0
        self.reference = None

    def fit(self, x, y):
        self.fits += 1
        self.model_fitted = object()

    def score(self, x, y):
        values = np.asarray(x, dtype=float)
        if self.reference is None:
            self.reference = values.copy()
        return float((self.weights * (values == self.reference).mean(axis=0)).sum())


def wide_dataset(n_features):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.permutation(400 * n_features).reshape(400, n_features).astype(float),
                         columns=[f"f{i}" for i in range(n_features)])
    frame["y"] = rng.integers(0, 2, 400)
    from orva.datasets import SimpleDatasetBuilder
    return SimpleDatasetBuilder.dataset(frame, label="y", register_creation=False)


@pytest.mark.parametrize("n_features", [25, 5])
def test_significant_features_rank_by_permutation_importance(n_features):
    ds = wide_dataset(n_features)
    weights = np.arange(1, n_features + 1)[::-1] * 1.0  # f0 most important
    snap = Snapshot("x", "n", ds, Weighted(weights), None, None)
    snap.calculate_significant_features()
    assert snap.significant_features == [f"f{i}" for i in range(min(n_features, 20))]
    snap.significant_features = ["keep"]
    snap.calculate_significant_features()
    assert snap.significant_features[:2] == ["keep", "f0"] and len(snap.significant_features) == min(n_features + 1, 20)


def test_unfitted_model_is_fitted_once_and_no_model_changes_nothing():
    ds = wide_dataset(3)
    model = Weighted([3, 2, 1], fitted=False)
    Snapshot("x", "n", ds, model, None, None).calculate_significant_features()
    assert model.fits == 1
    Snapshot("x", "n", ds, model, None, None).calculate_significant_features()
    assert model.fits == 1
    empty = Snapshot("x", "n", ds, None, None, None)
    empty.calculate_significant_features()
    assert empty.significant_features == []


def test_creation_ranks_before_announcing(project):
    ds = wide_dataset(3)
    seen = []
    with EventLog() as log:
        snap = project.snapshots.create(name="ranked", dataset=ds, model=Weighted([1, 3, 2]),
                                        enable_significance_calculation=True)
        seen = log.of(Events.SNAPSHOT_CREATED)
    assert seen == [(snap,)] and snap.id is not None
    assert snap.significant_features == ["f1", "f2", "f0"]
    stored = project.snapshots.get_by_id(snap.id)
    assert stored.significant_features == ["f1", "f2", "f0"]


# ---------------------------------------------------------------------------------------------
# The manager

def test_create_takes_pipeline_details_unless_given(project, dataset):
    with orva_pipeline_details("q", run_id="r"):
        snap = make(project, dataset, pipeline_id="p")
    assert (snap.pipeline_id, snap.run_id) == ("p", "r")
    plain = make(project, dataset, stage=SnapshotStage.PRODUCTION, bias_params=PARAMS)
    assert (plain.pipeline_id, plain.run_id, plain.stage, plain.bias_params) == (None, None,
                                                                                 SnapshotStage.PRODUCTION, PARAMS)
    assert plain.project is project and plain.id is not None


@pytest.mark.parametrize("call", [
    lambda m, ds: m.create(name="x", dataset=ds, model=None, run_id="x"),
    lambda m, ds: m.create("x", ds, None),
    lambda m, ds: m.create(name="x", dataset=ds),
    lambda m, ds: m.create(name="x", dataset=ds, model=None, colour="red"),
])
def test_bad_create_calls_fail_and_store_nothing(project, dataset, call):
    with EventLog() as log, pytest.raises(TypeError):
        call(project.snapshots, dataset)
    assert log.calls == []


def test_lookups(project, dataset):
    name = unique("s")
    snap = make(project, dataset, name=name)
    other = Project(unique())
    by_id = other.snapshots.get_by_id(snap.id)
    assert by_id == snap and by_id.project is other and by_id.dataset is None and by_id.model is None
    by_name = project.snapshots.get_by_name(name)
    assert by_name == snap and by_name.project is project and by_name.dataset is None and by_name.model is None
    # A name is looked up among the asking project's snapshots only.
    assert other.snapshots.get_by_name(name) is None
    mine = make(other, dataset, name=name)
    assert other.snapshots.get_by_name(name) == mine and project.snapshots.get_by_name(name) == snap
    assert project.snapshots.get_by_id("missing") is None and project.snapshots.get_by_name(unique()) is None
    (listed,) = project.snapshots.get_all()
    assert listed == snap and listed.comparison_dataset is None


def test_get_all_merges_the_dashboard_local_first(project, dataset, dashboard):
    snap = make(project, dataset)
    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    orva.saas.login(dashboard.url, "tok-123")
    item = {"name": "remote", "stage": 0, "status": 0, "significant_features": "a", "pipeline_id": None,
            "run_id": None}
    dashboard.replies["/api/sync/snapshot"] = (200, {"snapshots": [dict(item, id=snap.id),
                                                                   dict(item, id="r1"), dict(item, id="r1", name="x")]})
    listed = {s.id: s for s in project.snapshots.get_all()}
    assert set(listed) == {snap.id, "r1"} and listed[snap.id].name == snap.name and listed["r1"].name == "remote"
    request = dashboard.requests[-1]
    assert request["path"] == "/api/sync/snapshot" and request["json"] == {"token": "tok-123", "project": project.id}


# ---------------------------------------------------------------------------------------------
# The frame and the result tables

def test_output_to_dataframe_uses_record_fields():
    empty = output_to_dataframe(([], [], []))
    assert all(isinstance(t, pd.DataFrame) and t.shape == (0, 0) for t in empty)
    segment = Segment("all", "all", None, [], True, 3, 3, None, None)
    issue = Issue("i", "f", "all", None, 0.1, None, None, (0, 1), None, None)
    aggregate = IssueAggregate("i", None, None, ["f"], ["all"], 1, 1, (0, 1))
    segments, issues, aggregates = output_to_dataframe([[segment], [issue], [aggregate]])
    assert list(segments.columns) == [f.name for f in dataclasses.fields(Segment)]
    assert list(issues.columns) == [f.name for f in dataclasses.fields(Issue)]
    assert list(aggregates.columns) == [f.name for f in dataclasses.fields(IssueAggregate)] and len(issues) == 1


def test_output_to_dataframe_agrees_with_pandas_on_random_records():
    # pandas deep-copies every record (dataclasses.asdict); the tables skip the copy of plain arrays
    # that own their data only, so each cell must still read as pandas gives it (writeable too) and
    # no other mutable value be shared.
    rng = np.random.default_rng(3)

    @dataclasses.dataclass
    class Inner:
        values: list

    def value():
        return [lambda: rng.random(4) < 0.5, lambda: rng.integers(0, 9, 3), lambda: rng.random(2),
                lambda: np.array(["a", "bc"]), lambda: np.array([[1, 2]], dtype=object), lambda: np.ma.array([1, 2]),
                lambda: rng.random(6)[::2], lambda: np.frombuffer(b"\x01\x00", dtype=bool),
                lambda: [rng.random(2)], lambda: {"k": rng.random(1)}, lambda: Inner([rng.random(1)]),
                lambda: "rule", lambda: None, lambda: float(rng.random()), lambda: np.float64(rng.random()),
                lambda: {"x", "y"}, lambda: (1, [2]), lambda: {"x", 1, None, 2.5, True}, lambda: frozenset({"a", 3}),
                lambda: [1, "a", None], lambda: ("a", 2.0), lambda: {("a",)}, lambda: shrunk_set()][rng.integers(23)]()

    def shrunk_set():
        # A set whose table outgrew its values: its copy is rebuilt from its values in their order.
        values = set(range(int(rng.integers(30, 90))))
        for v in rng.permutation(len(values))[5:]:
            values.discard(int(v))
        return values | {"s"}

    @dataclasses.dataclass(frozen=True)
    class Wider(Segment):
        extra: object = None

    for _ in range(40):
        n = int(rng.integers(1, 6))
        segments = [Segment(f"s{i}", "r", value(), value(), bool(rng.integers(2)), i, n, value(), value())
                    for i in range(n)]
        if rng.integers(2):  # records of two types: the columns of both, in the order they first come
            segments.insert(int(rng.integers(n + 1)), Wider("w", "r", value(), value(), extra=value()))
        output = (segments,
                  [Issue("i", value(), "s0", None, value(), None, value(), (0, 1), value(), value()) for _ in range(n)],
                  [IssueAggregate("i", None, None, value(), value(), 1, 1, (0, 1)) for _ in range(n)])
        for records, table in zip(output, output_to_dataframe(output)):
            expected = pd.DataFrame(records)
            assert list(table.columns) == list(expected.columns) and list(table.dtypes) == list(expected.dtypes)
            for row, record in enumerate(records):
                for field in dataclasses.fields(record):
                    got, want, held = table[field.name][row], expected[field.name][row], getattr(record, field.name)
                    assert type(got) is type(want) and repr(got) == repr(want)
                    if isinstance(want, np.ndarray):
                        assert got.flags.writeable == want.flags.writeable
                    plain = type(held) is np.ndarray and held.dtype != object and held.flags.owndata and \
                        held.flags.writeable
                    if not plain and isinstance(held, (list, dict, set, np.ndarray, Inner)):
                        assert got is not held
                    if isinstance(held, (set, frozenset)):
                        assert list(got) == list(want)


def test_frame_events_names_and_empty_results(monkeypatch, project, dataset):
    fakes = fake_pipelines(monkeypatch, METRIC_MODULE, "AccuracyMetricsScanPipeline")
    snap = make(project, dataset, model=unfitted_model())
    with EventLog() as log:
        tables = snap.scan_accuracy_metrics(None)
        snap.scan_accuracy_metrics(None)
    assert all(t.shape == (0, 0) for t in tables)
    started = log.of(Events.SCAN_STARTED)
    assert [(s[0], s[1]["scan"].name, s[2].value) for s in started] == [
        (snap, "Scan 1", "ACCURACY METRICS"), (snap, "Scan 2", "ACCURACY METRICS")]
    finished = log.of(Events.SCAN_FINISHED)
    (pipeline,) = finished[0][2]
    assert finished[0][3] == "scan_accuracy_metrics" and pipeline is fakes["AccuracyMetricsScanPipeline"].made[0]
    assert finished[0][1] is started[0][1]["scan"] and pipeline.runs == 1
    assert [r.status for r in scan_rows(snap)] == [ScanStatus.COMPLETED] * 2


def test_failures_before_and_after_the_scan_row(monkeypatch, project, dataset):
    snap = make(project, dataset, model=None)
    no_predictions = simple_dataset()
    snap.dataset = no_predictions
    with pytest.raises(ValueError):
        snap.scan_accuracy_metrics(None)
    assert scan_rows(snap) == []
    fake_pipelines(monkeypatch, METRIC_MODULE, "AccuracyMetricsScanPipeline", error=ValueError("refused"))
    snap.model = object()
    with EventLog() as log, pytest.raises(ValueError, match="refused"):
        snap.scan_accuracy_metrics(None)
    assert log.of(Events.SCAN_FINISHED) == [] and [r.status for r in scan_rows(snap)] == [ScanStatus.STARTED]
    fake_pipelines(monkeypatch, METRIC_MODULE, "AccuracyMetricsScanPipeline")
    snap.scan_accuracy_metrics(None)
    assert sorted(r.name for r in scan_rows(snap)) == ["Scan 1", "Scan 2"]


def test_configuration_fills_arguments_and_the_caller_wins(monkeypatch, project, dataset, tmp_path):
    fakes = fake_pipelines(monkeypatch, METRIC_MODULE, "BiasMetricsScanPipeline")
    made = fakes["BiasMetricsScanPipeline"].made
    snap = make(project, dataset, model=unfitted_model(), bias_params=PARAMS)
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"scan_bias_metrics": {"thresholds": {"demographic_parity": [0, 0.1]},
                                                        "issue_storage_limit": 7}}))
    with pytest.raises(TypeError):
        snap.scan_bias_metrics()
    with orva_config(str(config)):
        snap.scan_bias_metrics()
        snap.scan_bias_metrics(issue_storage_limit=3)
    assert [p.kwargs["issue_storage_limit"] for p in made] == [7, 3]
    assert made[0].kwargs["threshold_lookup"] == {"demographic_parity": [0, 0.1]}
    row = sorted(scan_rows(snap), key=lambda r: r.name)[0]
    assert row.config.config["scan_bias_metrics"]["issue_storage_limit"] == 7


# ---------------------------------------------------------------------------------------------
# Stored scans

def test_stored_scans_read_back(monkeypatch, project, dataset):
    from orva.scans import Aggregate, Scan
    segment = Segment("all", "all", None, ["a", "b"], True, 4, 8, None, None)
    issue = Issue("i", None, "all", None, None, None, 0.2, (0.0, 0.5), None, None)
    aggregate = IssueAggregate("i", None, None, ["f", "g"], ["all"], 3, 1, (0.0, 0.5))
    fake_pipelines(monkeypatch, METRIC_MODULE, "AccuracyMetricsScanPipeline",
                   results=([segment], [issue], [aggregate]))
    snap = make(project, dataset, model=unfitted_model())
    assert snap.get_all_scans() == []
    segments, issues, aggregates = snap.scan_accuracy_metrics(None)
    (scan,) = snap.get_all_scans()
    assert isinstance(scan, Scan) and (scan.name, scan.type, scan.status) == ("Scan 1", "ACCURACY METRICS",
                                                                               ScanStatus.COMPLETED)
    assert scan.end_time is not None and scan.start_time <= scan.end_time
    assert (len(scan.segments), len(scan.issues), len(scan.aggregates)) == (len(segments), len(issues),
                                                                             len(aggregates))
    assert scan.segments[0].metric_tag == ":a:b:" and scan.issues[0].lower_threshold == 0.0
    agg = scan.aggregates[0]
    assert isinstance(agg, Aggregate) and agg.feature_count == 2.0 and type(agg.issues_tested_count) is float
    with pytest.raises(dataclasses.FrozenInstanceError):
        scan.name = "x"
    assert scan == snap.get_all_scans()[0] and len({agg, snap.get_all_scans()[0].aggregates[0]}) == 1
    with pytest.raises(TypeError):
        hash(scan)


def test_unstored_snapshot_has_no_scans_and_failed_scans_stay_started(monkeypatch, project, dataset):
    unsaved = Snapshot("x", "n", None, None, None, None)
    unsaved.id = None
    assert unsaved.get_all_scans() == []
    fake_pipelines(monkeypatch, METRIC_MODULE, "AccuracyMetricsScanPipeline", error=RuntimeError("boom"))
    snap = make(project, dataset, model=unfitted_model())
    with pytest.raises(RuntimeError):
        snap.scan_accuracy_metrics(None)
    (scan,) = snap.get_all_scans()
    assert scan.status is ScanStatus.STARTED and scan.end_time is None and scan.segments == []


def test_populate_record_prefers_given_values():
    from orva.scans import Segment as StoredSegment, populate_record

    class Row:
        business_rule, volume, volume_percent_total, metric_tag = "r", 1.0, 0.5, "::"

    record = populate_record(StoredSegment, Row(), name="given")
    assert record == StoredSegment("given", "r", 1.0, 0.5, "::")
    with pytest.raises(AttributeError):
        populate_record(StoredSegment, object())
    with pytest.raises(TypeError):
        populate_record(StoredSegment, Row(), name="n", colour="red")
