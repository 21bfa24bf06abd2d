"""Dashboard login and connection state, and the upload of rows while logged in."""
import json
import sys
from pathlib import Path

import pytest
import requests

import orva
import orva.saas as saas
from orva.saas import LoginError

SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F600"


def test_public_names_and_error_class():
    assert orva.login is saas.login and orva.logout is saas.logout
    assert orva.login_using_token is saas.login_using_token
    assert LoginError.__bases__ == (Exception,)
    assert LoginError.__doc__ == "We failed to log in for some reason"
    assert saas.__doc__ == "Define methods for communicating with a remote dashboard."
    assert saas.get_server_config() == (None, None) and saas.is_logged_in() is False


def test_request_library_waits_for_the_dashboard(run_python):
    # The package, a first scan and the exit leave it unloaded; the modules' names still reach it.
    from bench.bench_startup import SMALL_SNAPSHOT
    out = run_python("""
import atexit
import sys
import orva
""" + SMALL_SNAPSHOT + """
snapshot.scan_drift_metrics({"psi": (0.0, 0.2)}, drift_measures=["psi"])
atexit.register(lambda: print("requests" in sys.modules, "urllib3" in sys.modules))
""").stdout.strip().splitlines()[-1]
    assert out == "False False"
    assert saas.requests is requests and saas.serialize._json is requests.compat.json
    with pytest.raises(AttributeError, match="^module 'orva.saas' has no attribute 'nothing'$"):
        saas.nothing


@pytest.mark.parametrize("suffix", ["/some/path;p?q=1#frag", ""])
def test_login_tests_the_token_at_the_base_address(dashboard, suffix):
    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    assert saas.login(dashboard.url + suffix, "tok-123") == SUCCESS
    (req,) = dashboard.requests
    assert req["path"] == "/api/test-token" and req["json"] == {"token": "tok-123"}
    assert "Authorization" not in req["headers"]
    assert saas.get_server_config() == (dashboard.url, "tok-123") and saas.is_logged_in()


def test_scheme_is_lower_cased_and_user_information_kept(dashboard):
    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    address = dashboard.url.replace("http://", "HTTP://me@")
    saas.login(address, "t")
    assert saas.get_server_config()[0] == dashboard.url.replace("http://", "http://me@")


@pytest.mark.parametrize("status, reply, message", [
    (401, {}, "Invalid authentication token"),
    (400, {}, "Server Error: 400 (Is the server accesible? Is the URL correct?)."),
    (403, {"uuid": "x"}, "Server Error: 403 (Is the server accesible? Is the URL correct?)."),
    (404, {}, "Server Error: 404 (Is the server accesible? Is the URL correct?)."),
    (500, {}, "Server Error: 500 (Is the server accesible? Is the URL correct?)."),
    (200, {"no": "uuid"}, "Invalid response from the dashboard"),
    (200, None, "Cannot login to the same database!"),
])
def test_failed_login_keeps_the_earlier_login(logged_in, local_uuid, status, reply, message):
    earlier = saas.get_server_config()
    logged_in.replies["/api/test-token"] = (status, {"uuid": local_uuid} if reply is None else reply)
    with pytest.raises(LoginError) as err:
        saas.login(logged_in.url + "/other", "other-token")
    assert str(err.value) == message
    assert saas.get_server_config() == earlier


def test_missing_local_identifier_fails_before_the_comparison(dashboard, monkeypatch):
    class NoIdentifier:
        UUID = "uuid"

        @staticmethod
        def get(session, key):
            return None

    monkeypatch.setattr(saas, "Config", NoIdentifier)
    dashboard.replies["/api/test-token"] = (200, {"uuid": None})
    with pytest.raises(ValueError, match="^UUID must be a string$"):
        saas.login(dashboard.url, "t")


def test_connection_failures(closed_port):
    with pytest.raises(LoginError) as err:
        saas.login(closed_port + "/x", "secret-token")
    assert str(err.value).startswith("Failed to connect to " + closed_port + ": ")
    assert "secret-token" not in str(err.value)
    with pytest.raises(LoginError, match=r"^Failed to connect to ://: "):
        saas.login("dashboard.example", "t")

@pytest.mark.parametrize("address, shown", [("{port}", "me:***@127.0.0.1"), ("http://me:pw@", "http://me:***@")])
def test_password_of_the_address_is_not_shown(closed_port, address, shown):
    with pytest.raises(LoginError) as err:
        saas.login(address.format(port=closed_port.replace("http://", "http://me:pw@")), "t")
    assert "pw" not in str(err.value) and shown in str(err.value)


def test_scoped_login(logged_in):
    other = saas.get_server_config()
    with saas.login_using_token(logged_in.url, "scoped") as message:
        assert message == SUCCESS and saas.get_server_config() == (logged_in.url, "scoped")
    assert saas.get_server_config() == (None, None) != other
    with pytest.raises(KeyError):
        with saas.login_using_token(logged_in.url, "scoped"):
            assert saas.is_logged_in()
            raise KeyError("from the block")
    assert not saas.is_logged_in()


def test_scoped_login_that_fails_runs_no_block_and_logs_out(logged_in):
    logged_in.replies["/api/test-token"] = (401, {})
    ran = []
    with pytest.raises(LoginError, match="Invalid authentication token"):
        with saas.login_using_token(logged_in.url, "bad"):
            ran.append(1)
    assert ran == [] and saas.get_server_config() == (None, None)


def test_logout_twice():
    saas.logout()
    assert saas.logout() is None and saas.get_server_config() == (None, None)


# -- upload -------------------------------------------------------------------------------------


@pytest.fixture
def fresh_errors(monkeypatch):
    monkeypatch.setattr(saas, "__last_error", None)


@pytest.fixture
def project(db, monkeypatch):
    from orva.db.models import Project, User

    monkeypatch.setattr(saas, "get_session", lambda: db)
    owner = User(username="demo")
    row = Project(name="p", owner=owner)
    db.add(row)
    db.commit()
    return row


def test_logged_out_upload_does_nothing(dashboard, monkeypatch):
    monkeypatch.setattr(saas, "get_session", lambda: pytest.fail("session asked for"))
    assert saas.submit_record_to_dashboard(object()) is None
    assert dashboard.requests == []


def test_upload_posts_the_tree_without_user_rows(logged_in, project, capsys, fresh_errors):
    for status in (200, 201):
        logged_in.replies["/api/submit"] = (status, {})
        assert saas.submit_record_to_dashboard(project) is None
    assert logged_in.paths() == ["/api/submit", "/api/submit"]
    body = logged_in.requests[0]["json"]
    assert list(body) == ["record", "token"] and body["token"] == "tok-123"
    assert list(body["record"]) == ["project"]
    entry = body["record"]["project"][project.id]
    assert entry["owner_id"] == project.owner.id and "owner" not in entry
    assert capsys.readouterr().err == ""
    # Member for member, in order, what the former way of encoding posted.
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    from bench.reference import upload as former
    from orva.db.models import User

    assert json.dumps(body) == json.dumps(json.loads(former.upload_body(project, {User}, "tok-123")))
    assert logged_in.requests[0]["headers"]["Content-Type"] == "application/json"


def test_refused_upload_is_reported_once(logged_in, project, capsys, fresh_errors):
    logged_in.replies["/api/submit"] = (418, {})
    saas.submit_record_to_dashboard(project)
    saas.submit_record_to_dashboard(project)
    err = capsys.readouterr().err
    assert err == saas.FAILED_HTTP_ERROR_MESSAGE.format(url=logged_in.url, error_code=418)
    assert err.startswith(f"\nI couldn't submit new data to the dashboard at {logged_in.url}.\n\n"
                          "The server replied with error code 418\n\n")
    assert err.endswith("if you're no longer using a dashboard.")


def test_unreachable_upload_is_reported(logged_in, closed_port, capsys, fresh_errors):
    saas.submit_data_to_server(closed_port + "/api/submit", {"record": {}, "token": "tok-123"})
    err = capsys.readouterr().err
    assert err.startswith(f"\nI couldn't submit new data to the dashboard at {logged_in.url}. The error was:\n\n    ")
    assert "tok-123" not in err and "Max retries" in err
    saas.logout()
    saas.submit_data_to_server(closed_port + "/api/submit", {})
    assert "dashboard at None. The error" in capsys.readouterr().err


def test_write_error_skips_only_a_repeat(capsys, fresh_errors, logged_in):
    for message in ["a", "a", "b", "a"]:
        saas.write_error(message)
    saas.logout()
    saas.login(logged_in.url, "again")
    saas.write_error("a")
    assert capsys.readouterr().err == "aba"


def test_other_request_failures_propagate(logged_in):
    with pytest.raises(requests.exceptions.InvalidURL):
        saas.submit_data_to_server("http://", {})
