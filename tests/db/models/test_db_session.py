import json
import os
import textwrap

import pytest


def run_json(run_python, code, env):
    proc = run_python(textwrap.dedent(code) + "\nprint(json.dumps(out))\n", env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# The package start-up reads the telemetry switch, which opens the database; a web-service process
# leaves the switch off without reading it. The snippets below run as one to watch the session
# module's own behaviour.


@pytest.fixture
def data_home(tmp_path):
    return tmp_path / "xdg"


@pytest.mark.parametrize("dsn", [None, ""])
def test_default_location_creates_the_data_directory(run_python, data_home, dsn):
    env = {"XDG_DATA_HOME": str(data_home), "ORVA_DSN": dsn if dsn is not None else ""}
    code = """
        import sys, types; sys.modules["orva_web_api"] = types.ModuleType("orva_web_api")
        import json, os
        os.environ.pop("ORVA_DSN", None) if %r is None else None
        import orva.db.models.session as s
        out = {"dir": s.USER_DATA_DIR, "exists": os.path.isdir(s.USER_DATA_DIR), "dsn": s.get_dsn(),
               "engine": s._engine is None, "connected": os.path.exists(s.SQLITE_DB_PATH)}
    """ % (dsn,)
    out = run_json(run_python, code, env)
    assert out["dir"].startswith(str(data_home)) and out["exists"]
    assert out["dsn"] == "sqlite:///" + os.path.join(out["dir"], "orvacore.db")
    assert out["dsn"].startswith("sqlite:////")
    assert out["engine"] and not out["connected"]


def test_memory_database_engine_and_sessions(run_python, data_home):
    code = """
        import sys, types; sys.modules["orva_web_api"] = types.ModuleType("orva_web_api")
        import json, os
        from sqlalchemy import text
        import sqlalchemy
        real_create, seen = sqlalchemy.create_engine, []
        sqlalchemy.create_engine = lambda *a, **k: (seen.append(k), real_create(*a, **k))[1]
        import orva.db.migrate
        calls = []
        real = orva.db.migrate.migrate
        orva.db.migrate.migrate = lambda *a: (calls.append(a), real(*a))
        from orva.db.models import session as s, get_session, get_engine, Config
        engine = get_engine()
        before = len(calls)
        first, second = get_session(), get_session()
        ids = [first.execute(text("select shortuuid()")).scalar() for _ in range(2)]
        out = {"dir": os.path.exists(s.USER_DATA_DIR), "before": before, "calls": len(calls),
               "same": first is second and get_engine() is engine and calls[0][1] is first,
               "check": seen[0]["connect_args"],
               "ids": ids, "uuid": len(Config.get(first, Config.UUID))}
    """
    out = run_json(run_python, code, {"XDG_DATA_HOME": str(data_home), "ORVA_DSN": "sqlite:///:memory:"})
    assert out["dir"] is False
    assert out["before"] == 0 and out["calls"] == 1 and out["same"]
    assert out["ids"][0] != out["ids"][1] and len(out["ids"][0]) == 22
    assert out["uuid"] == 36
    # Writes wait out other connections' locks for the busy timeout and take the write lock when
    # their transaction begins.
    assert out["check"] == {"check_same_thread": False, "timeout": 30.0, "isolation_level": "IMMEDIATE"}


def test_failed_migration_runs_again_and_close_session_first(run_python, tmp_path):
    code = """
        import sys, types; sys.modules["orva_web_api"] = types.ModuleType("orva_web_api")
        import json
        import orva.db.migrate
        real = orva.db.migrate.migrate
        calls = []
        def flaky(*a):
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("boom")
            return real(*a)
        orva.db.migrate.migrate = flaky
        from orva.db.models import session as s
        try:
            s.close_session()
        except RuntimeError as e:
            err = str(e)
        migrated_after_error = s.__dict__["__migrated"]
        s.close_session()
        s.get_session()
        out = {"err": err, "flag": migrated_after_error, "calls": len(calls),
               "migrated": s.__dict__["__migrated"], "engine": s._engine is not None}
    """
    out = run_json(run_python, code, {"ORVA_DSN": f"sqlite:///{tmp_path / 'x.db'}"})
    assert out == {"err": "boom", "flag": False, "calls": 2, "migrated": True, "engine": True}


@pytest.mark.parametrize("dsn, args", [
    ("sqlite+pysqlite:///{tmp}/y.db", "unset"),
    # The server waits for a lock as long as SQLite waits out a busy file.
    ("postgresql+psycopg://u:pw@127.0.0.1:1/db", {"options": "-c lock_timeout=30000"}),
    ("postgresql+psycopg://u:pw@127.0.0.1:1/db?options=-c%20search_path%3Dx",
     {"options": "-c search_path=x -c lock_timeout=30000"}),
])
def test_other_urls_get_no_sqlite_settings(run_python, tmp_path, dsn, args):
    code = """
        import sys, types; sys.modules["orva_web_api"] = types.ModuleType("orva_web_api")
        import json
        import sqlalchemy
        real, seen = sqlalchemy.create_engine, []
        sqlalchemy.create_engine = lambda *a, **k: (seen.append(k), real(*a, **k))[1]
        from orva.db.models import session as s
        e = s.get_engine()
        out = {"args": seen[0].get("connect_args", "unset"), "ser": seen[0]["json_serializer"].__name__}
        if e.dialect.name == "sqlite":
            from sqlalchemy import text
            with e.connect() as c:
                try:
                    c.execute(text("select shortuuid()"))
                    out["fn"] = True
                except Exception:
                    out["fn"] = False
    """
    out = run_json(run_python, code, {"ORVA_DSN": dsn.format(tmp=tmp_path)})
    assert out["args"] == args and out["ser"] == "json_serializer"
    assert out.get("fn", False) is False


@pytest.mark.parametrize(
    "dsn, error",
    [("not a url s3cr3tpass", "ArgumentError"),
     ("postgresql+psycopg://orva:s3cr3tpass@127.0.0.1:1/db", "OperationalError")],  # nothing listens there
)
def test_password_in_the_url_reaches_no_message(run_python, dsn, error):
    code = """
        import logging
        logging.basicConfig(level=logging.DEBUG)  # whatever is logged counts as a message too
        from orva.db.models import session as s
        s.get_session()
    """
    proc = run_python(code, env={"ORVA_DSN": dsn}, check=False)
    assert proc.returncode != 0 and f"sqlalchemy.exc.{error}" in proc.stderr
    assert "s3cr3tpass" not in proc.stdout + proc.stderr
