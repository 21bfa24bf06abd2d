"""A misbehaving dashboard: every request ends by its deadline, and local work goes on."""
import logging
import threading
import time

import pytest
import requests

import orva
import orva.saas as saas
from orva.saas import LoginError, _http
from snapshot_support import bias_dataset, census_frame, unfitted_model, unique

DEADLINE = 0.6
SLACK = 1.0  # scheduling on a busy machine


@pytest.fixture
def release():
    """Set at the end of the test: hanging and dripping answers stop."""
    event = threading.Event()
    yield event
    event.set()


def hanging(release):
    def answer(handler):
        release.wait(60)
    return answer


def dripping(release, where):
    """Sends one byte at a time, never the whole answer: the status line, or a long body."""
    def answer(handler):
        if where == "body":
            handler.send_response(200)
            handler.send_header("Content-Length", "100000")
            handler.end_headers()
            data = b"{" * 100000
        else:
            data = b"HTTP/1.1 200 OK\r\n" + b"X" * 100000
        for byte in data:
            if release.wait(0.1):
                return
            handler.wfile.write(bytes([byte]))
    return answer


FAULTS = ["down", "500", "not-json", "hanging", "dripping-status", "dripping-body"]
SLOW = {"hanging", "dripping-status", "dripping-body"}


def break_dashboard(dashboard, fault, release, paths):
    if fault == "down":
        dashboard.close()
        return
    answer = {
        "500": (500, {"projects": [{"name": "x", "id": "y"}]}),
        "not-json": (200, b"<html>busy</html>"),
        "hanging": hanging(release),
        "dripping-status": dripping(release, "status"),
        "dripping-body": dripping(release, "body"),
    }[fault]
    for path in paths:
        dashboard.replies[path] = answer


@pytest.fixture
def short_deadline(monkeypatch):
    monkeypatch.setenv("ORVA_DASHBOARD_TIMEOUT", str(DEADLINE))


@pytest.mark.parametrize("fault", ["hanging", "dripping-status", "dripping-body"])
def test_a_post_ends_by_its_deadline(dashboard, release, fault):
    def watchdogs():
        return {t for t in threading.enumerate() if isinstance(t, threading.Timer)}
    before = watchdogs()
    break_dashboard(dashboard, fault, release, ["/x"])
    start = time.monotonic()
    with pytest.raises(requests.Timeout, match=r"^No complete answer from .*/x within 0.6 s$"):
        _http.post(dashboard.url + "/x", json={"a": 1}, deadline=DEADLINE)
    assert time.monotonic() - start < DEADLINE + SLACK
    # A sound answer within the deadline comes back whole.
    response = _http.post(dashboard.url + "/y", json={"a": 1}, deadline=DEADLINE)
    assert response.status_code == 200 and response.json() == {}
    # Neither post leaves its watchdog running: one waking at the interpreter's exit would crash it.
    assert watchdogs() <= before


@pytest.mark.parametrize("value, seconds", [(None, 10.0), ("2.5", 2.5), ("0", 10.0), ("soon", 10.0), ("inf", 10.0)])
def test_dashboard_deadline_setting(monkeypatch, value, seconds):
    if value is None:
        monkeypatch.delenv("ORVA_DASHBOARD_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("ORVA_DASHBOARD_TIMEOUT", value)
    assert _http.dashboard_deadline() == seconds


@pytest.mark.parametrize("reply", [b"<html>", b"5", b"[\"uuid\"]", b"\"uuid\""])
def test_login_against_an_answer_that_names_no_database(dashboard, reply):
    dashboard.replies["/api/test-token"] = (200, reply)
    with pytest.raises(LoginError, match="^Invalid response from the dashboard$"):
        saas.login(dashboard.url, "t")
    assert not saas.is_logged_in()


def test_login_against_a_hanging_dashboard(dashboard, release, short_deadline):
    dashboard.replies["/api/test-token"] = hanging(release)
    start = time.monotonic()
    with pytest.raises(LoginError, match="^Failed to connect to http://127.0.0.1:[0-9]+: No complete answer"):
        saas.login(dashboard.url, "secret-token")
    assert time.monotonic() - start < DEADLINE + SLACK


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "orva.saas" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("fault", FAULTS)
def test_listings_go_on_with_the_local_rows(logged_in, release, short_deadline, caplog, fault):
    project = orva.projects.open(unique())
    snapshot = project.snapshots.create(name="local", dataset=None, model=None)
    break_dashboard(logged_in, fault, release, ["/api/sync/project", "/api/sync/snapshot"])
    caplog.set_level(logging.WARNING, logger="orva.saas")
    start = time.monotonic()
    assert orva.projects.open(project.name, create_if_missing=False).id == project.id
    assert [s.id for s in project.snapshots.get_all()] == [snapshot.id]
    assert time.monotonic() - start < 2 * (DEADLINE + SLACK)
    messages = warnings_of(caplog)
    assert len(messages) == 2
    assert all(logged_in.url in m and "tok-123" not in m for m in messages)


def test_unreadable_items_are_left_out_with_a_warning(logged_in, caplog):
    project = orva.projects.open(unique())
    logged_in.replies["/api/sync/project"] = (200, {"projects": [{"name": "remote", "id": "r1"}, {"id": "r2"}, 7]})
    logged_in.replies["/api/sync/snapshot"] = (200, {"snapshots": None})
    caplog.set_level(logging.WARNING, logger="orva.saas")
    names = {p.name for p in orva.projects.get_all_projects()}
    assert {"remote", project.name} <= names
    assert project.snapshots.get_all() == []
    messages = warnings_of(caplog)
    assert len(messages) == 2 and "2 project item(s)" in messages[0] and "not a list" in messages[1]


def test_items_without_identifier_are_stored_once(logged_in):
    from orva.db.models import Project, Snapshot, get_session

    project = orva.projects.open(unique())
    remote_project, remote_snapshot = unique(), unique("s")
    logged_in.replies["/api/sync/project"] = (200, {"projects": [{"name": remote_project, "id": None}] * 2})
    logged_in.replies["/api/sync/snapshot"] = (200, {"snapshots": [
        {"id": None, "name": remote_snapshot, "stage": None, "status": None, "significant_features": "",
         "pipeline_id": None, "run_id": None}] * 2})
    for _ in range(3):
        orva.projects.get_all_projects()
        project.snapshots.get_all()
    session = get_session()
    assert session.query(Project).filter_by(name=remote_project).count() == 1
    assert session.query(Snapshot).filter_by(name=remote_snapshot, project_id=project.id).count() == 1
    assert [s.name for s in project.snapshots.get_all()] == [remote_snapshot]


@pytest.mark.parametrize("fault", ["down", "500", "hanging", "dripping-status"])
def test_snapshot_and_scan_are_stored_whatever_the_upload_meets(logged_in, release, short_deadline, capsys,
                                                                 monkeypatch, fault):
    from orva.db.models import get_session
    from orva.db.models.scan import Scan, ScanStatus

    monkeypatch.setattr(saas, "__last_error", None)
    posts = []
    real_post = _http.post

    def timed_post(url, **kwargs):
        start = time.monotonic()
        try:
            return real_post(url, **kwargs)
        finally:
            posts.append(time.monotonic() - start)

    monkeypatch.setattr(_http, "post", timed_post)
    project = orva.projects.open(unique())
    dataset = bias_dataset(census_frame(rows=400))
    break_dashboard(logged_in, fault, release, ["/api/submit"])
    posts.clear()
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=unfitted_model())
    snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)})
    (row,) = get_session().query(Scan).filter_by(snapshot_id=snapshot.id).all()
    assert row.status == ScanStatus.COMPLETED
    assert len(posts) >= 3 and max(posts) < DEADLINE + SLACK
    err = capsys.readouterr().err
    # Reported, not raised: once for as long as the failure reads the same.
    assert err.count("I couldn't submit new data to the dashboard at " + logged_in.url) >= 1
    assert err.count("I couldn't submit") == err.count(logged_in.url + ".")
    assert "tok-123" not in err
