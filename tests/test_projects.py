"""Projects: the object, its creation and change events, opening and listing (local rows merged with
the dashboard's projects) and the key performance indicators."""
import json
import uuid

import pandas as pd
import pytest

import orva
from event_log import EventLog
from orva.db.events import Events
from orva.db.models import Project as ProjectRow
from orva.db.models import get_session
from orva.projects import Project, get_all_projects
from orva.snapshots import SnapshotManager


DEFAULT_KPIS = ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
                "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
                "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
                "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                "percentage_capture_additional_good_customers"]


def unique(prefix="p"):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def rows_named(name):
    return get_session().query(ProjectRow).filter_by(name=name).all()


@pytest.fixture(autouse=True)
def logged_out():
    orva.saas.logout()
    yield
    orva.saas.logout()


@pytest.fixture
def logged_in(dashboard):
    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    orva.saas.login(dashboard.url, "tok-123")
    dashboard.requests.clear()
    return dashboard


# ---------------------------------------------------------------------------------------------
# The object

def test_new_project_is_announced_stored_and_given_its_row_id():
    name = unique()
    with EventLog() as log:
        project = Project(name, selection_criteria="age > 30")
    assert log.of(Events.PROJECT_CREATED) == [(project,)]
    (row,) = rows_named(name)
    assert project.id == row.id and row.selection_criteria == "age > 30"
    assert isinstance(project.snapshots, SnapshotManager) and project.snapshots._project is project
    assert project.run_validated is False
    assert list(project.kpis) == DEFAULT_KPIS


@pytest.mark.parametrize("given_id", ["abc", ""])
def test_project_with_an_identifier_raises_no_event(given_id):
    name = unique()
    with EventLog() as log:
        project = Project(name, _id=given_id)
    assert log.calls == [] and rows_named(name) == [] and project.id == given_id


def test_kpis_argument_is_completed_in_place_and_lists_are_not_shared():
    given = {"nr_issues_found": 5}
    project = Project(unique(), _id="x", _kpis=given)
    assert project.kpis is given and given["nr_issues_found"] == 5 and list(given) == DEFAULT_KPIS[:1] + [
        k for k in DEFAULT_KPIS if k != "nr_issues_found"]
    empty = {}
    other = Project(unique(), _id="y", _kpis=empty)
    assert other.kpis is not empty and empty == {}
    for key in ("types_pipeline_run", "data_pipeline_kpis", "debias_pipeline_kpis"):
        assert project.kpis[key] is not other.kpis[key]


def test_setters_announce_only_changes_and_update_the_row():
    project = Project(unique(), selection_criteria="a")
    with EventLog() as log:
        project.name = project.name
        project.selection_criteria = "a"
        assert log.calls == []
        new_name = unique()
        project.name = new_name
        project.selection_criteria = "b"
    assert log.of(Events.PROJECT_UPDATED) == [(project,), (project,)]
    row = get_session().get(ProjectRow, project.id)
    get_session().refresh(row)
    assert (row.name, row.selection_criteria) == (new_name, "b")


def stored_name(project):
    row = get_session().get(ProjectRow, project.id)
    get_session().refresh(row)
    return row.name


def test_renaming_to_a_taken_name_is_refused_before_anything_changes():
    taken, mine = unique(), unique()
    Project(taken)
    project = Project(mine)
    with EventLog() as log, pytest.raises(ValueError, match=f"A project named '{taken}' already exists"):
        project.name = taken
    assert log.calls == [] and project.name == stored_name(project) == mine
    project.name = mine.upper()  # another letter case is another name
    assert project.name == stored_name(project) == mine.upper()


@pytest.fixture
def other_writer():
    """Runs `act(statement)` on a connection of its own, committed, just before the session's next
    flush: another process writing between this one's check and its write."""
    from sqlalchemy import event

    session = get_session()
    pending = []

    def before_flush(sess, *args):
        while pending:
            with sess.get_bind().connect() as conn:
                conn.exec_driver_sql(pending.pop())
                conn.commit()

    event.listen(session, "before_flush", before_flush)
    yield pending.append
    event.remove(session, "before_flush", before_flush)


def test_name_taken_by_another_writer_meanwhile_is_refused(other_writer):
    project, wanted = Project(unique()), unique()
    old = project.name
    other_writer(f"INSERT INTO project (id, name, deleted) VALUES ('{unique('id')}', '{wanted}', 0)")
    with pytest.raises(ValueError, match=f"'{wanted}' already exists") as refused:
        project.name = wanted
    assert type(refused.value.__cause__).__name__ == "IntegrityError"
    assert project.name == stored_name(project) == old
    project.name = unique()  # the session is usable
    assert project.name == stored_name(project)


@pytest.mark.parametrize("fails", ["before the write", "after the write"])
def test_failed_update_leaves_object_and_row_agreeing(fails):
    from orva.db.events import register_handler

    project = Project(unique(), selection_criteria="a")
    old, new_name = project.name, unique()

    def refuse(*args):
        raise RuntimeError("storage refused")

    if fails == "before the write":  # the row cannot be written at all
        project.id, stored_id = unique("gone"), project.id
    else:  # the row is stored, then a later handler fails
        register_handler(Events.PROJECT_UPDATED, refuse)
    with pytest.raises((RuntimeError, AttributeError)):
        project.name = new_name
    with pytest.raises((RuntimeError, AttributeError)):
        project.selection_criteria = "b"
    if fails == "before the write":
        assert (project.name, project.selection_criteria) == (old, "a")
        project.id = stored_id
    else:
        assert (project.name, project.selection_criteria) == (new_name, "b")
    row = get_session().get(ProjectRow, project.id)
    get_session().refresh(row)
    assert (row.name, row.selection_criteria) == (project.name, project.selection_criteria)
    del refuse


def test_text_forms_identity_and_small_methods():
    project = Project("census", _id="id1")
    assert repr(project) == '<ORVA:Project [id1] "census">'
    assert project._repr_html_() == "\n<h3>census</h3>\n<p>Project ID: id1</p>\n"
    nameless = Project("n", _id="")
    nameless.id = None
    assert repr(nameless) == '<ORVA:Project [None] "n">'
    twin = Project("census", _id="id2")
    assert project == twin and hash(project) == hash(twin) and len({project, twin}) == 1
    assert project != "census" and not (project == object())
    assert project.get_initial_pipeline() is None and project.get_final_pipeline() is None
    assert project._get_project_record(get_session()) is None


def test_rebuilding_from_row_and_json():
    project = Project(unique(), selection_criteria="crit")
    row = get_session().get(ProjectRow, project.id)
    again = Project.from_record(row)
    assert (again.id, again.name, again.selection_criteria) == (project.id, project.name, "crit")
    remote = Project.from_json({"name": "r", "id": "rid", "selection_criteria": "ignored"})
    assert (remote.id, remote.name, remote.selection_criteria) == ("rid", "r", None)
    with pytest.raises(KeyError):
        Project.from_json({"name": "r"})


# ---------------------------------------------------------------------------------------------
# Opening and listing

def test_package_binds_the_module():
    import sys
    assert orva.projects is sys.modules["orva.projects"] and orva.__all__[3] == "projects"
    assert orva.projects.__all__ == ["open", "get_all_projects"]
    assert orva.projects.ProjectRecord is ProjectRow and orva.projects.Project is Project


def test_listing_while_logged_out_holds_one_project_per_local_name(dashboard):
    name = unique()
    first = Project(name)
    Project(name)  # a second row with the same name
    listed = [p for p in get_all_projects() if p.name == name]
    assert len(listed) == 1 and listed[0].id in {r.id for r in rows_named(name)}
    assert dashboard.requests == []
    opened = orva.projects.open(name)
    assert opened.name == name and opened == first


def test_open_creates_once_and_refuses_when_asked():
    name = unique()
    created = orva.projects.open(name)
    assert len(rows_named(name)) == 1
    again = orva.projects.open(name)
    assert again == created and again.id == created.id and len(rows_named(name)) == 1
    missing = unique()
    with pytest.raises(FileNotFoundError) as err:
        orva.projects.open(missing, create_if_missing=False)
    assert str(err.value) == f"No existing project '{missing}'" and rows_named(missing) == []


def test_letter_case_makes_another_project():
    name = unique("Case")
    orva.projects.open(name)
    with pytest.raises(FileNotFoundError):
        orva.projects.open(name.lower(), create_if_missing=False)


def test_listing_merges_the_dashboard_projects_local_first(logged_in):
    local_name, remote_name = unique(), unique()
    local = Project(local_name)
    logged_in.replies["/api/sync/project"] = (200, {"projects": [
        {"name": local_name, "id": "remote-1"}, {"name": remote_name, "id": "remote-2"},
        {"name": remote_name, "id": "remote-3"}]})
    listed = {p.name: p for p in get_all_projects()}
    assert listed[local_name].id == local.id and listed[remote_name].id == "remote-2"
    assert logged_in.requests[-1]["path"] == "/api/sync/project"
    assert logged_in.requests[-1]["json"] == {"token": "tok-123"}
    opened = orva.projects.open(remote_name)
    assert opened.id == "remote-2" and rows_named(remote_name) == []


def test_dashboard_failure_status_gives_the_local_list(logged_in):
    name = unique()
    Project(name)
    logged_in.replies["/api/sync/project"] = (500, {"projects": [{"name": "x", "id": "y"}]})
    names = {p.name for p in get_all_projects()}
    assert name in names and "x" not in names


# ---------------------------------------------------------------------------------------------
# Key performance indicators

class Final:
    def __init__(self, project):
        self.project, self.seen = project, []

    def assign_final(self):
        self.seen.append(self.project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"])


DATA = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3, "diff_priv_unpriv_due_mislabel": 0.2,
        "additional_good_customers_potential_gain": 12, "extra": "kept"}
DEBIAS = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05, "decrease_in_nr_customers_mislabeled_due_bias": 3,
          "percentage_capture_additional_good_customers": 0.4}


def test_update_kpis_accumulates_and_announces():
    project = Project(unique())
    with EventLog() as log:
        project.update_kpis()
    assert log.of(Events.PROJECT_KPIS_UPDATED) == [(project, project.kpis)]
    project.update_kpis(types_pipeline_run=["debias", "data"], nr_pipelines_run=2, nr_issues_found=0)
    project.update_kpis(types_pipeline_run=["debias", "data"], nr_pipelines_run=3, nr_issues_tested=4)
    kpis = project.kpis
    assert sorted(kpis["types_pipeline_run"]) == ["data", "debias"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (5, 0, 4)
    second = dict(DATA, diff_priv_unpriv_due_mislabel=0.1)
    project.update_kpis(data_pipeline_kpis=DATA)
    project.update_kpis(data_pipeline_kpis=second)
    assert kpis["data_pipeline_kpis"] == [DATA, second] and kpis["data_pipeline_kpis"][1] is second
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0.1 and kpis["percentage_fn_unprivileged"] == 0.3
    final = Final(project)
    project.update_kpis(debias_pipeline_kpis=DEBIAS, pipeline_object=final)
    assert final.seen == [0] and kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.05
    assert kpis["percentage_capture_additional_good_customers"] == 0.4


def test_duplicate_types_are_removed_even_without_new_ones():
    project = Project(unique(), _kpis={"types_pipeline_run": ["a", "a"]})
    project.update_kpis()
    assert project.kpis["types_pipeline_run"] == ["a"]


@pytest.mark.parametrize("with_pipeline", [False, True])
def test_debias_report_records_a_pipeline_as_the_final_one(with_pipeline):
    from orva.db.models import Project as ProjectRecord, get_session
    from orva.db.handlers import assign_final_pipeline
    from orva.pipeline import Pipeline

    project = Project(unique())
    pipeline = Pipeline(steps=[]) if with_pipeline else None
    with EventLog() as log:
        project.update_kpis(nr_pipelines_run=1, debias_pipeline_kpis=DEBIAS, pipeline_object=pipeline)
    assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.05
    assert log.of(Events.PROJECT_KPIS_UPDATED) == [(project, project.kpis)]
    row = get_session().get(ProjectRecord, project.id)
    assert row.final_pipeline_id == (pipeline.id if with_pipeline else None)
    # A pipeline that names its project is recorded directly.
    other = Pipeline(steps=[])
    other.project_id = project.id
    assign_final_pipeline(other)
    assert get_session().get(ProjectRecord, project.id).final_pipeline_id == other.id
    with pytest.raises(ValueError, match="project_id"):
        assign_final_pipeline(Pipeline(steps=[]))


def test_kpis_as_json_and_table():
    project = Project(unique())
    text = project.get_kpis()
    assert text == json.dumps(project.kpis, indent=2) and list(json.loads(text)) == DEFAULT_KPIS
    assert '"types_pipeline_run": [],' in text
    assert project.get_kpis_dataframe().empty
    project.update_kpis(data_pipeline_kpis=DATA, debias_pipeline_kpis=DEBIAS, pipeline_object=Final(project))
    table = project.get_kpis_dataframe()
    assert list(table.index) == [0, 1] and table.loc[0, "extra"] == "kept"
    assert pd.isna(table.loc[1, "extra"]) and table.loc[1, "decrease_in_nr_customers_mislabeled_due_bias"] == 3
    del project.kpis["data_pipeline_kpis"]
    assert len(project.get_kpis_dataframe()) == 1


@pytest.mark.parametrize("as_frame", [False, True])
def test_data_summary_records_the_summary_histograms(as_frame):
    from orva.db.models import ChartSubmission
    from snapshot_support import census_frame, simple_dataset
    frame = census_frame(300, seed=11 + as_frame)
    data = simple_dataset(frame)
    with EventLog() as log:
        assert Project(unique()).submit_data_summary(frame if as_frame else data) is None
    ((row,),) = log.of(Events.SUMMARY_CREATED)
    assert as_frame or row.hash == data.overall_checksum
    assert sorted(row.summary) == sorted(frame.columns)
    assert get_session().query(ChartSubmission).filter_by(hash=row.hash).first() is not None
