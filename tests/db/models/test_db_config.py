import pytest
from sqlalchemy import func, inspect, select

import orva.db.models as models
from orva.db.models import Base, Config


def test_package_exports_and_schema(engine):
    assert models.__all__ == [
        "Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data", "DataConfig", "Issue",
        "IssueAggregate", "Metric", "Migration", "Model", "Project", "Scan", "ScanStatus", "ScanConfig", "ScanType",
        "SchemaVersion", "Segment", "Snapshot", "User", "get_engine", "get_session", "get_session_factory"]
    from orva.db.models import session

    assert models.get_session is session.get_session
    Base.metadata.create_all(bind=engine)
    assert set(inspect(engine).get_table_names()) == {
        "config", "migration", "project", "contributor", "data", "dataconfig", "model", "chartsubmission",
        "datafeatureprofile", "scan", "scanconfig", "scantype", "segment", "issue", "issueaggregate", "metric",
        "schema_version", "snapshot", "users"}


def test_template_module_is_a_table_pattern_left_out_of_the_schema(run_python):
    run_python("""
        import orva.db.models as models
        assert "template" not in models.Base.metadata.tables
        import orva.db.models.__template__ as template
        assert "Model" in template.__doc__ and "ModelRecord" in template.__doc__
        assert [c.name for c in template.Template.__table__.columns] == ["id", "name", "created", "modified"]
    """, env={"ORVA_DSN": "sqlite:///:memory:"})


def test_get_and_set(session):
    assert Config.get(session, "missing") is None
    assert not session.new and not session.dirty
    Config.set(session, "k", {"a": [1, 2]})
    Config.set(session, "k", "second")
    assert Config.get(session, "k") == "second"
    assert session.execute(select(func.count()).select_from(Config).where(Config.key == "k")).scalar() == 1
    assert str(session.get(Config, "k")) == "<ORVA:Config k=second>"


@pytest.mark.parametrize("value", [False, 0, "", [], None])
def test_stored_values_come_back_as_stored(session, engine, value):
    Config.set(session, "v", value)
    session.expire_all()
    assert Config.get(session, "v") == value and type(Config.get(session, "v")) is type(value)
    with engine.connect() as conn:  # a JSON null, not a missing row
        assert conn.exec_driver_sql("SELECT count(*) FROM config WHERE key = 'v'").scalar() == 1


def test_set_commits_other_pending_changes(session, registry):
    session.add(Config(key="pending", value=1))
    Config.set(session, "k", 2)
    registry.remove()
    assert Config.get(registry, "pending") == 1


def test_current_project_id(session):
    assert Config.get_current_project_id(session) is None
    Config.set(session, Config.CURRENT_PROJECT, 17)
    assert Config.get_current_project_id(session) == 17
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == (
        "current-project", "uuid", "telemetry-enabled")


def test_schema_version_table(session):
    from orva.db.models import SchemaVersion

    assert session.execute(select(SchemaVersion)).first() is None
    assert repr(SchemaVersion(version=12)) == "<ORVA:Schema version 12>"
    assert repr(SchemaVersion()) == "<ORVA:Schema version None>"
