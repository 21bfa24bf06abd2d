import logging
import re
import sys
import types

import pytest
from sqlalchemy import inspect, select, text

from orva.db import migrate as runner
from orva.db.models import Base, Config, Migration, SchemaVersion


def write(folder, name, body="CREATE TABLE IF NOT EXISTS t_{n} (x INTEGER);"):
    (folder / name).write_text(body.format(n=re.sub(r"\W", "_", name)))


def recorded(session):
    return set(session.execute(select(Migration.name)).scalars())


def tables(engine):
    return set(inspect(engine).get_table_names())


@pytest.fixture
def web_api(monkeypatch):
    monkeypatch.setitem(sys.modules, "orva_web_api", types.ModuleType("orva_web_api"))


def test_available_migrations_order_and_fields(tmp_path):
    for name in ["version15.sql", "version2.sql", "version8.webapi.sql", "version8.sql", "v3_7.sql", "notes.txt",
                 "readme.sql"]:
        (tmp_path / name).write_text("")
    found = runner.get_available_migrations(tmp_path)
    assert [(m.name, m.version, m.webapi) for m in found] == [
        ("version2.sql", 2, False),
        ("v3_7.sql", 3, False),
        ("version8.sql", 8, False),
        ("version8.webapi.sql", 8, True),
        ("version15.sql", 15, False),
    ]
    assert found[0] == runner.Migration("version2.sql", 2, False)
    assert len({found[0], runner.Migration("version2.sql", 2, False)}) == 1
    with pytest.raises(Exception):
        found[0].version = 3


@pytest.mark.parametrize("with_web", [False, True])
def test_new_database_records_every_script_without_running(engine, registry, migrations, caplog, request, with_web):
    if with_web:
        request.getfixturevalue("web_api")
    for name in ["version1.sql", "version2.sql", "version2.webapi.sql"]:
        write(migrations, name, "THIS IS NOT SQL;")
    with caplog.at_level(logging.INFO, logger="orva.db.migrate"):
        runner.migrate(engine, registry)
    expected = {"version1.sql", "version2.sql"} | ({"version2.webapi.sql"} if with_web else set())
    assert recorded(registry) == expected
    assert caplog.records == []
    uuid = Config.get(registry, Config.UUID)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", uuid)
    assert {t.name for t in Base.metadata.sorted_tables} <= tables(engine)
    assert "template" not in tables(engine)


def test_second_run_keeps_identifier_and_runs_pending_scripts_in_order(engine, registry, migrations, web_api, caplog):
    write(migrations, "version1.sql")
    runner.migrate(engine, registry)
    uuid = Config.get(registry, Config.UUID)
    runner.migrate(engine, registry)
    assert Config.get(registry, Config.UUID) == uuid
    # Pending scripts: numbers compare as numbers, plain before web variant.
    order_log = "CREATE TABLE IF NOT EXISTS log_order (name TEXT); INSERT INTO log_order VALUES ('{n}');"
    for name in ["version15.sql", "version8.sql", "version2.sql", "version2.webapi.sql"]:
        write(migrations, name, order_log)
    with caplog.at_level(logging.INFO, logger="orva.db.migrate"):
        runner.migrate(engine, registry)
    with engine.connect() as conn:
        ran = [r[0] for r in conn.execute(text("SELECT name FROM log_order"))]
    assert ran == ["version2_sql", "version2_webapi_sql", "version8_sql", "version15_sql"]
    assert [r.getMessage() for r in caplog.records] == [
        "Applying version2.sql", "Applying version2.webapi.sql", "Applying version8.sql", "Applying version15.sql"]
    assert Config.get(registry, Config.UUID) == uuid


def test_web_variants_are_skipped_without_the_web_service(engine, registry, migrations, caplog):
    write(migrations, "version1.sql")
    runner.migrate(engine, registry)
    write(migrations, "version2.sql")
    write(migrations, "version2.webapi.sql")
    with caplog.at_level(logging.INFO, logger="orva.db.migrate"):
        runner.migrate(engine, registry)
    assert recorded(registry) == {"version1.sql", "version2.sql"}
    assert "t_version2_webapi_sql" not in tables(engine) and "t_version2_sql" in tables(engine)
    assert caplog.records == []


def test_legacy_schema_version_counts_as_applied(engine, registry, migrations):
    Base.metadata.create_all(bind=engine)
    with registry() as s:
        s.add(SchemaVersion(version=5))
        s.commit()
    for name in ["version3.sql", "version5.sql", "version6.sql", "other4.sql"]:
        write(migrations, name)
    runner.migrate(engine, registry)
    assert recorded(registry) == {"version6.sql", "other4.sql"}
    assert {"t_version6_sql", "t_other4_sql"} <= tables(engine)
    assert not {"t_version3_sql", "t_version5_sql"} & tables(engine)


def test_statement_splitting(engine, registry, migrations):
    write(migrations, "version1.sql")
    runner.migrate(engine, registry)
    write(migrations, "version2.sql", "CREATE TABLE a (x TEXT);;\n  \nINSERT INTO a VALUES ('p');\n")
    write(migrations, "version3.sql", "INSERT INTO a VALUES ('q')")  # no final ";"
    runner.migrate(engine, registry)
    with engine.connect() as conn:
        assert [r[0] for r in conn.execute(text("SELECT x FROM a"))] == ["p", "q"]
    # A ";" inside quotes splits the statement too.
    write(migrations, "version4.sql", "INSERT INTO a VALUES ('r;s');")
    with pytest.raises(Exception):
        runner.migrate(engine, registry)
    assert "version4.sql" not in recorded(registry)


def test_failing_script_keeps_earlier_ones_and_resumes(engine, registry, migrations):
    write(migrations, "version1.sql")
    runner.migrate(engine, registry)
    for n in range(2, 7):
        write(migrations, f"version{n}.sql")
    write(migrations, "version4.sql", "INSERT INTO t_version2_sql VALUES (1); BROKEN STATEMENT;")
    with pytest.raises(Exception):
        runner.migrate(engine, registry)
    assert recorded(registry) == {"version1.sql", "version2.sql", "version3.sql"}
    write(migrations, "version4.sql", "SELECT 1;")
    runner.migrate(engine, registry)
    assert recorded(registry) == {f"version{n}.sql" for n in range(1, 7)}


def test_empty_identifier_counts_as_present_and_missing_folder_is_no_error(engine, registry, tmp_path, monkeypatch):
    monkeypatch.setattr(runner, "_get_sample_data_path", lambda name: tmp_path / "absent")
    Base.metadata.create_all(bind=engine)
    with registry() as s:
        Config.set(s, Config.UUID, "")
    runner.migrate(engine, registry)
    assert Config.get(registry, Config.UUID) == ""
    assert recorded(registry) == set()


def test_package_ships_its_migrations_folder():
    from orva.utils import _get_sample_data_path

    assert _get_sample_data_path("db/migrations").is_dir()


OLDER_ROWS = [
    "INSERT INTO users (id, username) VALUES (1, 'demo'), (2, 'demo')",
    "INSERT INTO project (id, name, owner_id) VALUES ('p1', 'shared', 1), ('p2', 'shared', 2), ('p3', 'other', 2)",
    "INSERT INTO contributor (id, user_id, project_id) VALUES (1, 2, 'p2')",
    "INSERT INTO scantype (id, name) VALUES (1, 'BIAS METRICS'), (2, 'BIAS METRICS'), (3, 'DATA ISSUES')",
    "INSERT INTO data (id, name, hash) VALUES ('d1', 'n', 'h'), ('d2', 'n', 'h'), ('d3', 'n', 'other')",
    "INSERT INTO dataconfig (id, data_id) VALUES ('c1', 'd1'), ('c2', 'd2')",
    "INSERT INTO model (id, architecture, label) VALUES ('m1', 'A', 'l'), ('m2', 'A', 'l')",
    "INSERT INTO snapshot (id, name, project_id, data_id, comparison_data_id, model_id) VALUES "
    "('s1', 'a', 'p2', 'd2', 'd2', 'm2'), ('s2', 'b', 'p1', 'd1', 'd3', 'm1')",
    "INSERT INTO scan (id, name, scantype_id, snapshot_id) VALUES ('x1', 'Scan 1', 2, 's1'), ('x2', 'Scan 2', 3, 's2')",
    "INSERT INTO chartsubmission (id, hash) VALUES (1, 'h'), (2, 'h'), (3, 'other')",
    "INSERT INTO datafeatureprofile (id, hash, feature, condition) VALUES (1, 'h', 'age', NULL), "
    "(2, 'h', 'age', NULL), (3, 'h', 'age', ''), (4, 'h', 'sex', NULL), (5, 'h', 'age', 'g == 1'), "
    "(6, 'other', 'age', NULL)",
    # The current project is one that the merge removes.
    "INSERT INTO config (key, value) VALUES ('current-project', '\"p2\"')",
]
UNIQUE_KEYS = ["ux_scantype_name", "ux_chartsubmission_hash", "ux_data_name_hash", "ux_model_architecture_label",
               "ux_project_name", "ux_users_username", "ux_datafeatureprofile_key"]
LOOKUP_INDEXES = {"scan": "ix_scan_snapshot_id", "scanconfig": "ix_scanconfig_scan_id"}


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_package_scripts_merge_the_duplicates_of_an_older_database(kind, request, tmp_path):
    from sqlalchemy import create_engine
    from sqlalchemy.exc import IntegrityError
    from sqlalchemy.orm import scoped_session, sessionmaker

    url = f"sqlite:///{tmp_path / 'old.db'}" if kind == "sqlite" else request.getfixturevalue("postgres_url")
    engine = create_engine(url)
    # The older schema: no unique keys, no lookup indexes and no final pipeline column, with the
    # duplicates that concurrent writers left.
    Base.metadata.create_all(engine)
    with engine.begin() as conn:
        for index in UNIQUE_KEYS + list(LOOKUP_INDEXES.values()):
            conn.exec_driver_sql(f"DROP INDEX {index}")
        conn.exec_driver_sql("ALTER TABLE project DROP COLUMN final_pipeline_id")
        for statement in OLDER_ROWS:
            conn.exec_driver_sql(statement)
    reg = scoped_session(sessionmaker(bind=engine))
    runner.migrate(engine, reg)
    reg.remove()
    assert Config.get_current_project_id(reg) == "p1"  # the project its name kept
    reg.remove()

    def rows(query):
        with engine.connect() as conn:
            return sorted(tuple(r) for r in conn.exec_driver_sql(query))

    assert rows("SELECT id, owner_id FROM project") == [("p1", 1), ("p3", 1)]
    assert rows("SELECT id FROM users") == [(1,)]
    assert rows("SELECT user_id, project_id FROM contributor") == [(1, "p1")]
    assert rows("SELECT id FROM scantype") == [(1,), (3,)]
    assert rows("SELECT id, scantype_id FROM scan") == [("x1", 1), ("x2", 3)]
    assert rows("SELECT id FROM data") == [("d1",), ("d3",)]
    assert rows("SELECT id, data_id FROM dataconfig") == [("c1", "d1")]
    assert rows("SELECT id FROM model") == [("m1",)]
    assert rows("SELECT id, project_id, data_id, comparison_data_id, model_id FROM snapshot") == [
        ("s1", "p1", "d1", "d1", "m1"), ("s2", "p1", "d1", "d3", "m1")]
    assert rows("SELECT id FROM chartsubmission") == [(1,), (3,)]
    assert rows("SELECT id FROM datafeatureprofile") == [(1,), (4,), (5,), (6,)]
    assert rows("SELECT final_pipeline_id FROM project") == [(None,), (None,)]
    assert all(index in {i["name"] for i in inspect(engine).get_indexes(table)} for table, index in LOOKUP_INDEXES.items())
    with pytest.raises(IntegrityError):
        with engine.begin() as conn:
            conn.exec_driver_sql("INSERT INTO scantype (id, name) VALUES (9, 'DATA ISSUES')")
    with pytest.raises(IntegrityError):
        with engine.begin() as conn:
            conn.exec_driver_sql("INSERT INTO datafeatureprofile (id, hash, feature) VALUES (9, 'h', 'sex')")
    engine.dispose()
