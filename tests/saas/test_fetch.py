"""Fetching items from the dashboard while logged in."""
import pytest

from orva.saas import fetch, login


def test_logged_out_returns_the_very_default(dashboard):
    default = []
    assert fetch.fetch_item("/api/sync/project", "projects", default) is default
    assert dashboard.requests == []


@pytest.mark.parametrize("status, reply, expected", [
    (200, {"projects": [{"id": "a"}]}, [{"id": "a"}]),
    (200, {"projects": None}, None),
    (200, [1, 2], "default"),
    (200, "text", "default"),
    (200, {"other": 1}, "default"),
    (201, {"projects": [1]}, "default"),
    (204, b"", "default"),
    (401, {"projects": [1]}, "default"),
    (404, {}, "default"),
    (500, {}, "default"),
])
def test_answers(logged_in, status, reply, expected):
    logged_in.replies["/api/sync/project"] = (status, reply)
    assert fetch.fetch_item("/api/sync/project", "projects", "default") == expected
    (req,) = logged_in.requests
    assert req["path"] == "/api/sync/project" and req["json"] == {"token": "tok-123"}
    assert "Authorization" not in req["headers"]


def test_extra_members_follow_the_token(logged_in):
    logged_in.replies["/api/sync/snapshot"] = (200, {"snapshots": []})
    assert fetch.fetch_item("/api/sync/snapshot", "snapshots", None, {"project": "p1"}) == []
    assert list(logged_in.requests[0]["json"].items()) == [("token", "tok-123"), ("project", "p1")]


def test_failures_give_the_default_with_one_warning(logged_in, caplog):
    caplog.set_level("WARNING", logger="orva.saas")
    logged_in.replies["/api/sync/project"] = (200, b"not json")
    assert fetch.fetch_item("/api/sync/project", "projects", "default") == "default"
    logged_in.close()
    assert fetch.fetch_item("/api/sync/project", "projects", "default") == "default"
    first, second = [r.getMessage() for r in caplog.records]
    assert first.startswith(f"Could not fetch projects from the dashboard at {logged_in.url} (")
    assert "Connection" in second and "tok-123" not in first + second
