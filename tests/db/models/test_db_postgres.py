import textwrap


def test_whole_schema_on_postgresql(run_python, postgres_url):
    """The library's own engine and sessions against a real PostgreSQL server."""
    run_python(textwrap.dedent("""
        import datetime as dt
        from sqlalchemy import text
        from orva import SnapshotStage
        from orva.db.models import (Config, Data, DataFeatureProfile, Issue, IssueAggregate, Metric, Project, Scan,
                                    ScanConfig, ScanStatus, ScanType, Segment, Snapshot, User, get_session)
        from orva.db.models import session as s

        session = get_session()
        assert s.__dict__["__migrated"] and len(Config.get(session, Config.UUID)) == 36
        assert session.execute(text("SELECT count(*) FROM migration")).scalar() >= 0
        project = Project.to_db(session, type("P", (), {"name": "p", "_selection_criteria": None})())
        data = Data(name="d", hash="h")
        snap = Snapshot(name="s", project=project, data=data, stage=SnapshotStage.PRE_PRODUCTION)
        session.add_all([snap, DataFeatureProfile(hash="h", feature="x", maximum_value=float("nan"))])
        session.commit()
        root = Segment(name="all", business_rule="all", volume=3)
        scan = Scan(name="Scan 1", snapshot=snap, status=ScanStatus.COMPLETED, type=ScanType(name="DATA ISSUES"),
                    start_time=dt.datetime(2024, 1, 1), end_time=dt.datetime(2024, 1, 1, 0, 0, 2),
                    config=ScanConfig(config={"x": [float("nan"), float("-inf")]}), segments=[root],
                    issues=[Issue(issue="i", segment=root, value="12")],
                    issuesaggregate=[IssueAggregate(issue_name="i", params=["a"], lower_threshold=float("nan"))],
                    metrics=[Metric(name="m", value=0.5)])
        session.add(scan)
        session.commit()
        session.expire_all()
        assert scan.status is ScanStatus.COMPLETED and scan.duration == 2.0
        assert scan.config.config == {"x": ["nan", "-inf"]}
        assert [p.feature for p in data.feature_profiles] == ["x"]
        assert project.owner is User.get_current_user(session) and project.snapshots == [snap]
        assert snap.scans == [scan] and scan.segments[0].scan_id == scan.id
        stored = session.execute(text("SELECT stage FROM snapshot")).scalar()
        assert stored == "PRE_PRODUCTION", stored
    """), env={"ORVA_DSN": postgres_url})


def test_migration_scripts_on_postgresql(postgres_url, migrations):
    from sqlalchemy import create_engine, select, text
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.migrate import migrate
    from orva.db.models import Migration
    from orva.db.serializer import json_serializer

    engine = create_engine(postgres_url, json_serializer=json_serializer)
    reg = scoped_session(sessionmaker(bind=engine))
    (migrations / "version1.sql").write_text("SELECT 1;")
    migrate(engine, reg)
    (migrations / "version2.sql").write_text("CREATE TABLE extra (x TEXT);\nINSERT INTO extra VALUES ('a');\n")
    (migrations / "version3.sql").write_text("INSERT INTO extra VALUES ('b'); NOT SQL;")
    try:
        migrate(engine, reg)
    except Exception:
        pass
    else:
        raise AssertionError("the broken script must fail")
    with engine.connect() as conn:
        assert [r[0] for r in conn.execute(text("SELECT x FROM extra"))] == ["a"]
    assert set(reg().execute(select(Migration.name)).scalars()) == {"version1.sql", "version2.sql"}
    reg.remove()
    engine.dispose()
