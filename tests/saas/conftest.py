import pytest


@pytest.fixture(autouse=True)
def logged_out():
    """Every test starts and ends logged out."""
    import orva.saas

    orva.saas.logout()
    yield
    orva.saas.logout()


@pytest.fixture
def local_uuid():
    from orva.db.models import Config, get_session

    return Config.get(get_session(), Config.UUID)


@pytest.fixture
def logged_in(dashboard):
    """Logged in to the stand-in dashboard with the token "tok-123"; the login's request is forgotten."""
    import orva.saas

    dashboard.replies["/api/test-token"] = (200, {"uuid": "remote-db"})
    orva.saas.login(dashboard.url, "tok-123")
    dashboard.requests.clear()
    return dashboard


@pytest.fixture
def db(tmp_path):
    """A thread-scoped session on a new database holding every table."""
    from sqlalchemy import create_engine
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.models import Base
    from orva.db.serializer import json_serializer

    engine = create_engine(f"sqlite:///{tmp_path / 'tree.db'}", json_serializer=json_serializer)
    Base.metadata.create_all(engine)
    registry = scoped_session(sessionmaker(bind=engine))
    yield registry
    registry.remove()
    engine.dispose()
