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
