"""The persistence handlers: row lookup, projects, datasets, permissions, snapshots, their binding
to the event bus and the upload of announced rows. The handlers are driven by firing their events
on the bus, as projects, builders and snapshots do."""
import logging
import types

import pandas as pd
import pytest
import sqlalchemy.exc

import orva.db.handlers as handlers
import orva.saas as saas
from orva import SimpleDatasetBuilder, SnapshotStage, SnapshotStatus, config
from orva.db.events import EVENT_HANDLERS, Events, handle_event
from orva.db.models import (ChartSubmission, Contributor, Data, DataConfig, DataFeatureProfile, Model, Project,
                            Snapshot, User)


def rows_of(announced, event=Events.DB_RECORD_CREATED):
    return [args[0] for e, args in announced if e is event]


def project(name="p", _id=None, criteria=None):
    return types.SimpleNamespace(name=name, _selection_criteria=criteria, id=_id, run_validated=False)


def frame(shift=0):
    return pd.DataFrame({"age": [20.0 + shift, 30, 40, 50, 60, 70], "city": list("abcabc"), "income": [0, 1, 0, 1, 0, 1]})


def dataset(name=None, shift=0, **kwargs):
    return SimpleDatasetBuilder.dataset(frame(shift), label="income", name=name, register_creation=False, **kwargs)


class Wrapper:
    NAME = "logistic"

    def __init__(self, label):
        self.model_label = label


def snapshot(ds, comparison=None, model=None, features=(), profiles=False, owner=None):
    return types.SimpleNamespace(
        id=None, name="snap", dataset=ds, comparison_dataset=comparison, model=model,
        project=owner or project(_id="proj-1"), pipeline_id="pipe", run_id="run", stage=SnapshotStage.PRODUCTION,
        status=SnapshotStatus.INITIAL, significant_features=list(features), generate_data_profiles=profiles)


# -----------------------------------------------------------------------------------------------
# Row lookup


def test_get_or_create_and_get_record(db):
    stored = Data(name="a", hash="h")
    db.add(stored)
    db.commit()
    assert handlers.get_or_create(db, Data, name="a", hash="h") is stored
    assert handlers.get_record(db, Data, name="a") is stored and not db.new
    assert handlers.get_record(db, Data, name="b") is None and not db.new
    first = handlers.get_or_create(db, Data, name="b", hash="h")
    assert (first.name, first.hash) == ("b", "h") and first in db and first.id
    assert handlers.get_or_create(db, Data, name="b", hash="h") is first
    db.rollback()  # inserted in the caller's transaction
    assert handlers.get_record(db, Data, name="b") is None


def test_get_record_refuses_more_than_one_match(db):
    db.add_all([Data(name="a", hash="1"), Data(name="a", hash="2")])
    db.commit()
    with pytest.raises(sqlalchemy.exc.MultipleResultsFound):
        handlers.get_record(db, Data, name="a")


# -----------------------------------------------------------------------------------------------
# Projects and permissions


def test_created_project_is_stored_owned_by_demo_and_announced(db, announced):
    p = project("Census", criteria="age > 3")
    handle_event(Events.PROJECT_CREATED, p)
    (row,) = db.query(Project).all()
    assert (row.name, row.selection_criteria, row.owner.username) == ("Census", "age > 3", "demo")
    assert p.id == row.id and row.created is not None
    assert [e for e, _ in announced] == [Events.DB_RECORD_CREATED, Events.PROJECT_CREATED]
    assert rows_of(announced) == [row]


def test_updated_project_and_kpis(db, announced):
    p = project("old")
    handle_event(Events.PROJECT_CREATED, p)
    row = db.get(Project, p.id)
    p.name = "old"
    handle_event(Events.PROJECT_UPDATED, p)  # nothing changed: the row is left as it was
    assert row.modified is None
    p.name, p._selection_criteria = "new", "x == 1"
    handle_event(Events.PROJECT_UPDATED, p)
    assert (row.name, row.selection_criteria) == ("new", "x == 1") and row.modified is not None
    before = {c.name: getattr(row, c.name) for c in Project.__table__.columns}
    handle_event(Events.PROJECT_KPIS_UPDATED, p, {"scans": 3})
    assert {c.name: getattr(row, c.name) for c in Project.__table__.columns} == before
    assert rows_of(announced) == [row] * 4


@pytest.mark.parametrize("event, args", [
    (Events.PROJECT_UPDATED, ()),
    (Events.PROJECT_KPIS_UPDATED, ({},)),
])
def test_project_updates_without_a_stored_row_fail_before_writing(db, announced, event, args):
    with pytest.raises(AttributeError):
        handle_event(event, project(_id="remote-only"), *args)
    assert rows_of(announced) == [] and db.query(Project).count() == 0


def test_permission_check(db):
    demo = User.get_current_user(db)
    other = User(username="someone")
    owned = Project(name="mine", owner=demo)
    shared = Project(name="shared", owner=other)
    readonly = Project(name="readonly", owner=other)
    db.add_all([owned, shared, readonly,
                Contributor(user=demo, project=shared, read_only=False),
                Contributor(user=demo, project=readonly, read_only=True)])
    db.commit()
    for row, allowed in [(owned, True), (shared, True), (readonly, False)]:
        p = project(_id=row.id)
        p.run_validated = not allowed
        handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, p)
        assert p.run_validated is allowed
    unsaved = project()
    unsaved.run_validated = "kept"
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, unsaved)
    assert unsaved.run_validated == "kept"
    missing = project(_id="nowhere")
    missing.run_validated = True
    with pytest.raises(AttributeError):
        handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, missing)
    assert missing.run_validated is False


# -----------------------------------------------------------------------------------------------
# Datasets


def test_registered_datasets_are_named_and_share_rows(db, announced):
    unnamed = SimpleDatasetBuilder.dataset(frame(), label="income")
    named = SimpleDatasetBuilder.dataset(frame(), label="income", name="census")
    again = SimpleDatasetBuilder.dataset(frame(), label="income", name="census")
    rows = {(d.name, d.hash): d for d in db.query(Data)}
    assert set(rows) == {(unnamed.id, unnamed.overall_checksum), ("census", named.overall_checksum)}
    census = rows["census", again.overall_checksum]
    configs = db.query(DataConfig).filter(DataConfig.config_details.isnot(None)).all()
    assert len(configs) == 3 and [c.data_id for c in configs].count(census.id) == 1
    assert census.config is configs[-1] and census.config.config_details["dataset"]["name"] == "census"
    assert rows_of(announced) == [rows[unnamed.id, unnamed.overall_checksum], census, census]


@pytest.mark.parametrize("details, stored", [
    ({"dataset": {"label": None, "x": 1}}, {"dataset": {"label": "income", "x": 1}}),
    ({"dataset": {"x": 1}}, {"dataset": {"label": "income", "x": 1}}),
    ({"dataset": {"label": "other"}}, {"dataset": {"label": "other"}}),
    ({"dataset": ["not", "a", "dict"]}, {"dataset": ["not", "a", "dict"]}),
    ({"elsewhere": {}}, {"elsewhere": {}}),
    (None, None),
])
def test_configuration_details_get_the_target_as_label(db, tmp_path, details, stored):
    ds = dataset("d")
    if details is None:
        handle_event(Events.DATASET_CREATED, ds)
    else:
        with config.orva_config(_write(tmp_path, details)):
            handle_event(Events.DATASET_CREATED, ds)
            assert config.get_config() == details  # the caller's configuration is left as it was
    assert db.query(Data).one().config.config_details == stored


def test_recorded_call_arguments_are_stored_with_the_label(db):
    ds = SimpleDatasetBuilder.dataset(frame(), label=None, name="x")
    details = db.query(Data).one().config.config_details
    assert ds.target_name == "income" and details["dataset"]["label"] == "income"
    assert details["dataset"]["name"] == "x"


def _write(tmp_path, details):
    import json

    path = tmp_path / "config.json"
    path.write_text(json.dumps(details))
    return str(path)


# -----------------------------------------------------------------------------------------------
# Snapshots


def test_created_snapshot_is_stored_with_its_rows(db, announced):
    base, comparison = dataset(""), dataset("cmp", shift=1)
    snap = snapshot(base, comparison, Wrapper("lr-1"), features=["age", "income"])
    handle_event(Events.SNAPSHOT_CREATED, snap)
    row = db.query(Snapshot).one()
    assert snap.id == row.id and rows_of(announced) == [row]
    assert (row.data.name, row.data.hash) == (base.id, base.overall_checksum)
    assert (row.comparison_data.name, row.comparison_data.hash) == ("cmp", comparison.overall_checksum)
    assert (row.model.architecture, row.model.label) == ("logistic", "lr-1")
    assert (row.name, row.pipeline_id, row.run_id, row.project_id) == ("snap", "pipe", "run", "proj-1")
    assert (row.stage, row.status, row.significant_features) == (SnapshotStage.PRODUCTION, SnapshotStatus.INITIAL,
                                                                 "age,income")
    # One histogram summary per dataset, no profile unless asked for.
    assert db.query(ChartSubmission).count() == 2 and db.query(DataFeatureProfile).count() == 0


def test_significant_features_of_any_label_are_stored_as_text(db):
    handle_event(Events.SNAPSHOT_CREATED, snapshot(dataset("labels"), features=[("age", "2024"), 0]))
    assert db.query(Snapshot).one().significant_features == "('age', '2024'),0"


def test_snapshots_share_data_model_and_summary_rows(db, announced, caplog):
    ds, model = dataset("census"), Wrapper("lr")
    handle_event(Events.SNAPSHOT_CREATED, snapshot(ds, model=model))
    caplog.set_level(logging.INFO)
    handle_event(Events.SNAPSHOT_CREATED, snapshot(dataset("census"), model=model))
    first, second = db.query(Snapshot).all()
    assert first.data is second.data and first.model is second.model
    assert db.query(Data).count() == 1 and db.query(Model).count() == 1 and db.query(ChartSubmission).count() == 1
    assert "Histogram summary already created for this data." in caplog.messages
    assert second.comparison_data is None and second.significant_features == ""


def test_snapshot_without_model_and_same_content_twice(db):
    ds = dataset("twin")
    handle_event(Events.SNAPSHOT_CREATED, snapshot(ds, dataset("twin")))
    row = db.query(Snapshot).one()
    # Both datasets of one name and content share one new row, which later lookups still find.
    assert row.model is None and row.data is row.comparison_data and db.query(Data).count() == 1
    assert handlers.get_record(db, Data, name="twin") is row.data


def test_data_profiles_only_when_asked(db, caplog):
    caplog.set_level(logging.INFO, logger="orva.db.handlers")
    own = lambda: [r.message for r in caplog.records if r.name == "orva.db.handlers"]
    handle_event(Events.SNAPSHOT_CREATED, snapshot(dataset("a")))
    assert db.query(DataFeatureProfile).count() == 0 and own() == []
    base, comparison = dataset("a"), dataset("b", shift=1)
    handle_event(Events.SNAPSHOT_CREATED, snapshot(base, comparison, profiles=True))
    assert own() == ["Generating profile for comparison dataset"]
    hashes = {r.hash for r in db.query(DataFeatureProfile)}
    assert hashes == {base.overall_checksum, comparison.overall_checksum}


def test_snapshot_without_dataset(db, caplog):
    snap = snapshot(None, model=Wrapper("m"), profiles=True)
    handle_event(Events.SNAPSHOT_CREATED, snap)
    row = db.query(Snapshot).one()
    assert snap.id == row.id and row.data is None and row.model.label == "m" and db.query(Data).count() == 0
    assert sorted((r.levelname, r.message) for r in caplog.records) == [
        ("WARNING", "Dataset has no snapshot"), ("WARNING", "Snapshot has no base dataset")]
    assert db.query(ChartSubmission).count() == 0 and db.query(DataFeatureProfile).count() == 0


class NoText:
    def __str__(self):
        raise TypeError("no text")


def test_feature_without_text_writes_nothing(db):
    snap = snapshot(dataset("x"), model=Wrapper("m"), features=["age", NoText()])
    with pytest.raises(TypeError, match="no text"):
        handlers.store_created_snapshot(snap)
    assert snap.id is None and not db.new and db.query(Snapshot).count() == 0


# -----------------------------------------------------------------------------------------------
# Registration and upload

BINDINGS = {
    Events.PROJECT_CREATED: {"store_created_project"},
    Events.PROJECT_UPDATED: {"store_updated_project"},
    Events.PROJECT_KPIS_UPDATED: {"store_updated_kpis"},
    Events.DB_RECORD_CREATED: {"push_content_to_dashboard"},
    Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE: {"validate_permissions_to_run_pipeline"},
    Events.SNAPSHOT_CREATED: {"store_created_snapshot", "record_distributions", "record_dataprofile"},
    Events.SCAN_STARTED: {"scan_started"},
    Events.SCAN_FINISHED: {"scan_finished"},
    Events.SUMMARY_CREATED: {"push_content_to_dashboard"},
    Events.DATA_PROFILE_CREATED: {"push_content_to_dashboard"},
    Events.DATASET_CREATED: {"store_created_dataset"},
    Events._TEST: set(),
    Events._TEST2: set(),
}


def bound():
    return {e: {h.__name__ for h in EVENT_HANDLERS[e]} for e in Events}


def test_snapshot_handlers_run_in_order_and_a_failed_summary_stores_no_snapshot(db, announced):
    # The summaries of the data come before the row: a snapshot is stored whole or not at all.
    assert [h.__name__ for h in EVENT_HANDLERS[Events.SNAPSHOT_CREATED]] == [
        "record_distributions", "record_dataprofile", "store_created_snapshot"]
    infinite = frame().assign(age=[float("inf"), 30, 40, 50, 60, 70])
    ds = SimpleDatasetBuilder.dataset(infinite, label="income", name="x", register_creation=False)
    snap = snapshot(ds, model=Wrapper("m"))
    with pytest.raises(ValueError, match="infinity"):
        handle_event(Events.SNAPSHOT_CREATED, snap)
    assert snap.id is None and db.query(Snapshot).count() == 0 and db.query(ChartSubmission).count() == 0


def test_bindings_after_import_and_again(db):
    assert handlers.__all__ == ["register_db_handlers"]
    assert bound() == BINDINGS
    for e in Events:
        for h in EVENT_HANDLERS[e]:
            assert h is getattr(handlers, h.__name__)
    assert handlers.register_db_handlers() is None
    assert bound() == BINDINGS and all(len(EVENT_HANDLERS[e]) == len(BINDINGS[e]) for e in Events)


def test_record_created_while_logged_out_sends_nothing(db, dashboard, monkeypatch):
    calls = []
    real = saas.submit_record_to_dashboard
    monkeypatch.setattr(saas, "submit_record_to_dashboard", lambda r: calls.append(r) or real(r))
    row = Data(name="x", hash="h")
    handle_event(Events.DB_RECORD_CREATED, row)
    assert calls == [row] and dashboard.requests == [] and row not in db and db.query(Data).count() == 0


@pytest.fixture
def logged_in(db, dashboard):
    """Logged in to the stand-in dashboard with the token "tok-123"; the login's request is forgotten."""
    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    saas.login(dashboard.url, "tok-123")
    dashboard.requests.clear()
    yield dashboard
    saas.logout()


def test_logged_in_process_uploads_every_announced_row(db, logged_in):
    handle_event(Events.PROJECT_CREATED, project("up"))
    handle_event(Events.SNAPSHOT_CREATED, snapshot(dataset("u"), profiles=True))
    assert {r["path"] for r in logged_in.requests} == {"/api/submit"}
    assert all(r["json"]["token"] == "tok-123" for r in logged_in.requests)
    tables = [set(r["json"]["record"]) for r in logged_in.requests]
    assert "project" in tables[0] and {"snapshot", "data"} <= set().union(*tables)
    profiles = sum(1 for t in tables if "datafeatureprofile" in t and "snapshot" not in t)
    assert profiles == db.query(DataFeatureProfile).count() > 0
    assert sum(1 for t in tables if "chartsubmission" in t) == 1
