import os
import tempfile

import pytest

# The database module fixes its URL when it is imported: never let the tests reach the user's
# real data directory.
_TMP = tempfile.mkdtemp(prefix="orva-db-tests-")
os.environ.setdefault("ORVA_DSN", "sqlite:///" + os.path.join(_TMP, "session.db"))
os.environ.setdefault("XDG_DATA_HOME", os.path.join(_TMP, "xdg"))


@pytest.fixture
def engine(tmp_path):
    """A new SQLite database file with the engine settings of the library."""
    from sqlalchemy import create_engine
    from orva.db.serializer import json_serializer

    eng = create_engine(f"sqlite:///{tmp_path / 'test.db'}", json_serializer=json_serializer)
    yield eng
    eng.dispose()


@pytest.fixture
def registry(engine):
    from sqlalchemy.orm import scoped_session, sessionmaker

    reg = scoped_session(sessionmaker(bind=engine))
    yield reg
    reg.remove()


@pytest.fixture
def migrations(tmp_path, monkeypatch):
    """An empty migrations folder that the runner uses in place of the package's."""
    import orva.db.migrate as migrate

    folder = tmp_path / "migrations"
    folder.mkdir()
    monkeypatch.setattr(migrate, "_get_sample_data_path", lambda name: folder)
    return folder


@pytest.fixture
def session(engine, registry, migrations):
    """The thread's session on a freshly migrated database."""
    from orva.db.migrate import migrate

    migrate(engine, registry)
    return registry


def _postgres_bin():
    import glob
    import shutil

    found = shutil.which("initdb")
    if found:
        return os.path.dirname(found)
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(versions[-1]) if versions else None


@pytest.fixture(scope="session")
def postgres_server():
    """A throwaway PostgreSQL cluster on a free local port; yields the server URL without database."""
    import pwd
    import shutil
    import socket
    import subprocess

    bindir = _postgres_bin()
    if bindir is None:
        pytest.skip("no PostgreSQL server binaries (initdb) found on this machine")
    prefix = []
    root = tempfile.mkdtemp(prefix="orva-pg-")
    if os.getuid() == 0:  # the server refuses to run as root
        try:
            user = pwd.getpwnam("postgres")
        except KeyError:
            pytest.skip("running as root and no 'postgres' user to run the PostgreSQL server as")
        os.chown(root, user.pw_uid, user.pw_gid)
        prefix = ["runuser", "-u", "postgres", "--"]
    data = os.path.join(root, "data")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    run = lambda *args: subprocess.run(prefix + list(args), check=True, capture_output=True, text=True)
    run(os.path.join(bindir, "initdb"), "-D", data, "-A", "trust", "-U", "orva", "-E", "UTF8")
    run(os.path.join(bindir, "pg_ctl"), "-D", data, "-l", os.path.join(root, "log"), "-w", "-o",
        f"-p {port} -k {root} -c listen_addresses=127.0.0.1", "start")
    try:
        yield f"postgresql+psycopg://orva@127.0.0.1:{port}"
    finally:
        run(os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def postgres_url(postgres_server):
    """The URL of a new, empty database on the throwaway server."""
    import uuid

    from sqlalchemy import create_engine, text

    name = "t_" + uuid.uuid4().hex[:12]
    admin = create_engine(postgres_server + "/postgres", isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(text(f'CREATE DATABASE "{name}"'))
    admin.dispose()
    return f"{postgres_server}/{name}"


@pytest.fixture
def db(session, monkeypatch):
    """The persistence handlers, the charting module and the upload work in the test's own database."""
    import orva.charting as charting
    import orva.db.handlers as handlers
    import orva.saas as saas

    for module in (handlers, charting, saas):
        monkeypatch.setattr(module, "get_session", lambda: session)
    return session


@pytest.fixture
def library_database(monkeypatch):
    """Points the library's own engine and sessions at another database for the test: returns a
    function taking the URL; the process's database is back in place afterwards."""
    from orva.db.models import session as s

    made = []

    def use(url):
        monkeypatch.setattr(s, "_dsn", url)
        monkeypatch.setattr(s, "_engine", None)
        monkeypatch.setattr(s, "_Session", None)
        monkeypatch.setattr(s, "__migrated", False)
        registry = s.get_session()
        made.append(registry)
        return registry

    yield use
    for registry in made:
        registry.remove()
        registry.get_bind().dispose()
