"""Opt-in usage telemetry: the switch in the local database, the global handler, the posts."""
import json
import time

import pytest

KEYS = ["event_name", "time", "uuid", "sid", "interactive"]


@pytest.fixture
def run(run_python, dashboard):
    """Runs a snippet whose telemetry goes to the stand-in dashboard; returns the process."""

    def go(code, env=None):
        full = {"ORVA_TELEMETRY_SERVER": dashboard.url}
        full.update(env or {})
        return run_python(code, env=full)

    return go


def events(dashboard):
    assert all(r["path"] == "/api/telemetry" for r in dashboard.requests)
    return [r["json"] for r in dashboard.requests]


def test_new_database_is_off_but_the_handler_is_installed(run, dashboard):
    proc = run("""
        import orva, orva.telemetry as t
        from orva.db.events import GLOBAL_HANDLERS
        print(t.is_telemetry_enabled(), t.api_event_telemetry in GLOBAL_HANDLERS, orva.IS_INTERACTIVE)
        orva.send_telemetry("TEST")
    """)
    assert proc.stdout == "False True False\n" and proc.stderr == ""
    assert dashboard.requests == []


def test_enable_report_and_disable_across_processes(run, dashboard):
    run("""
        import orva
        orva.enable_telemetry()
        orva.send_telemetry("TEST", sid="y", extra=1, interactive="i")
        orva.telemetry.THREADPOOL.shutdown(wait=True)
    """)
    sent = events(dashboard)
    assert sorted(e["event_name"] for e in sent[:2]) == ["TEST", "telemetry-enabled"]
    assert sent[2]["event_name"] == "library-exit" and len(sent) == 3
    enabled = next(e for e in sent if e["event_name"] == "telemetry-enabled")
    assert list(enabled) == KEYS + ["orva_version", "python_version", "platform"]
    assert enabled["orva_version"] == "1.6.0rc2" and enabled["python_version"].startswith("3.")
    assert enabled["interactive"] is False and isinstance(enabled["time"], float)
    assert len(enabled["uuid"]) == 36
    test = next(e for e in sent if e["event_name"] == "TEST")
    assert list(test) == KEYS + ["extra"] and (test["sid"], test["interactive"], test["extra"]) == ("y", "i", 1)
    assert test["uuid"] == enabled["uuid"]
    assert list(sent[2]) == KEYS + ["value"] and isinstance(sent[2]["value"], int) and 0 <= sent[2]["value"] < 60
    assert sent[2]["sid"] == enabled["sid"]

    # The stored switch holds in the next process: its start-up is reported; then switch it off.
    dashboard.requests.clear()
    run("""
        import orva, time
        orva.telemetry.THREADPOOL.shutdown(wait=True)
        orva.disable_telemetry()
        orva.send_telemetry("TEST-2")
    """)
    assert [e["event_name"] for e in events(dashboard)] == ["library-startup"]
    dashboard.requests.clear()
    run("import orva; orva.send_telemetry('x')")
    assert dashboard.requests == []


def test_library_events_are_reported(run, dashboard):
    proc = run("""
        import orva
        from orva.db.events import EVENT_HANDLERS, Events, handle_event
        from orva.db.models import Project
        from orva.db.models.scan import ScanType_

        EVENT_HANDLERS.clear()  # the telemetry handler alone sees these made-up events

        class Row:
            id = "scan-1"

        orva.enable_telemetry()
        handle_event(Events.SCAN_STARTED, None, {"scan": Row()}, ScanType_.DATA_ISSUES)
        handle_event(Events.SCAN_STARTED, None, [], ScanType_.BIAS_METRICS)
        handle_event(Events.SCAN_FINISHED, None, Row(), [], "scan_data_issues")
        handle_event(Events.SCAN_FINISHED, None, object())
        handle_event(Events.DB_RECORD_CREATED, Project())
        handle_event(Events.DB_RECORD_CREATED)
        handle_event(Events.SNAPSHOT_CREATED, object())
        for bad in [(Events.SCAN_STARTED, None, {}), (Events.DB_RECORD_CREATED, object())]:
            try:
                handle_event(*bad)
            except (IndexError, AttributeError) as e:
                print(type(e).__name__)
        orva.telemetry.THREADPOOL.shutdown(wait=True)
    """)
    assert proc.stdout.split() == ["IndexError", "AttributeError"]
    got = sorted((e["event_name"], str(e["value"])) for e in events(dashboard)
                 if e["event_name"] not in ("telemetry-enabled", "library-exit"))
    assert got == sorted((name, str(value)) for name, value in [
        ("start-scan-ScanType_.DATA_ISSUES", "scan-1"), ("start-scan-ScanType_.BIAS_METRICS", None),
        ("finish-scan", "scan-1"), ("finish-scan", None),
        ("db-record-created", "project"), ("db-record-created", None), ("snapshot-created", None),
    ])


def test_disable_then_enable_reports_explicit_events_only(run, dashboard):
    run("""
        import orva
        from orva.db.events import Events, handle_event
        orva.is_telemetry_enabled()
        orva.disable_telemetry()
        orva.enable_telemetry()
        handle_event(Events._TEST)
        orva.send_telemetry("explicit")
        orva.telemetry.THREADPOOL.shutdown(wait=True)
    """)
    names = sorted(e["event_name"] for e in events(dashboard))
    assert names == ["explicit", "library-exit", "telemetry-enabled"]


def test_web_service_process_never_reads_the_switch(run, dashboard, tmp_path):
    proc = run("""
        import os, sys, types
        sys.modules["orva_web_api"] = types.ModuleType("orva_web_api")
        import orva
        from orva.db.events import Events, handle_event
        print(orva.is_telemetry_enabled(), os.path.exists(%r))
        orva.enable_telemetry()
        handle_event(Events._TEST)
        orva.telemetry.THREADPOOL.shutdown(wait=True)
    """ % str(tmp_path / "orva.db"))
    assert proc.stdout == "False False\n"
    sent = events(dashboard)
    assert [e["event_name"] for e in sent] == ["telemetry-enabled", "library-exit"]
    assert all(e["uuid"] is None for e in sent)


def test_interactive_invitation_and_thanks(run, dashboard):
    invitation = ("Help improve our product: Call `orva.enable_telemetry()` to provide\n"
                  "anonymous library usage statistics.\n        \n")
    code = """
        import sys
        sys.ps1 = ">>> "
        import orva
        print(orva.IS_INTERACTIVE)
        orva.enable_telemetry()
        orva.disable_telemetry()
    """
    proc = run(code)
    assert proc.stdout == invitation + "True\nThanks. Telemetry can be disabled with `orva.disable_telemetry()`\n"
    proc = run("import sys; sys.ps1 = '>>> '; import orva; orva.enable_telemetry()")
    assert proc.stdout.startswith(invitation)
    # Switched on: no invitation, and the start-up event carries the interactive flag.
    dashboard.requests.clear()
    proc = run("import sys; sys.ps1 = '>>> '; import orva; orva.telemetry.THREADPOOL.shutdown(wait=True)")
    assert proc.stdout == ""
    assert [(e["event_name"], e["interactive"]) for e in events(dashboard)] == [
        ("library-startup", True), ("library-exit", True)]


def test_unreachable_endpoint_is_silent(run, closed_port):
    proc = run("""
        import orva
        orva.enable_telemetry()
        orva.send_telemetry("TEST")
        orva.telemetry.THREADPOOL.shutdown(wait=True)
        print("done")
    """, env={"ORVA_TELEMETRY_SERVER": closed_port})
    assert proc.stdout == "done\n" and proc.stderr == ""


def test_request_posts_with_a_deadline(monkeypatch):
    import orva.saas._http as http
    import orva.telemetry as t

    seen = []
    monkeypatch.setattr(http, "post", lambda url, **kw: seen.append((url, kw)))
    assert t._request({"a": 1}) is None
    assert seen == [(t.SERVER_ENDPOINT, {"json": {"a": 1}, "deadline": 3})]
    assert t.SERVER_ENDPOINT == "http://127.0.0.1:9/api/telemetry"
    assert t.__all__ == ["enable_telemetry", "disable_telemetry", "send_telemetry"]


@pytest.mark.parametrize("setting", [None, "", "  "])
def test_without_an_endpoint_the_switch_is_kept_and_nothing_posted(run, dashboard, setting):
    env = {"ORVA_TELEMETRY_SERVER": setting, "ORVA_TELEMETRY_DEV_SERVER": dashboard.url}
    code = """
        import os
        if os.environ["ORVA_TELEMETRY_SERVER"] == "None":
            del os.environ["ORVA_TELEMETRY_SERVER"]
        import orva
        from orva.db.events import Events, handle_event
        print(orva.telemetry.SERVER_ENDPOINT, orva.is_telemetry_enabled())
        orva.enable_telemetry()
        handle_event(Events._TEST)
        orva.send_telemetry("TEST")
        orva.telemetry.THREADPOOL.shutdown(wait=True)
    """
    assert run(code, env={k: str(v) for k, v in env.items()}).stdout == "None False\n"
    assert run(code, env={k: str(v) for k, v in env.items()}).stdout == "None True\n"
    assert dashboard.requests == []


def test_exit_with_a_hanging_endpoint_waits_about_a_second(dashboard, tmp_path):
    import os
    import subprocess
    import sys
    import textwrap
    import threading

    import orva

    release = threading.Event()
    dashboard.replies["/api/telemetry"] = lambda handler: release.wait(60)
    code = """
        import orva
        orva.enable_telemetry()
        for n in range(40):
            orva.send_telemetry("TEST", n=n)
        print("exiting", flush=True)
    """
    stage = os.path.dirname(os.path.dirname(orva.__file__))

    def exit_time(endpoint):
        env = dict(os.environ, ORVA_TELEMETRY_SERVER=endpoint, ORVA_DSN="sqlite:///" + str(tmp_path / "orva.db"),
                   PYTHONPATH=os.pathsep.join([stage, os.environ.get("PYTHONPATH", "")]))
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                                stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "exiting\n"
        start = time.monotonic()
        assert proc.wait(timeout=60) == 0
        return time.monotonic() - start

    try:
        # Against the exit of a process that posts nothing: the hanging posts cost about a second.
        assert exit_time(dashboard.url) - exit_time("") < 2.0
        assert any(r["json"]["event_name"] == "TEST" for r in dashboard.requests)
    finally:
        release.set()
