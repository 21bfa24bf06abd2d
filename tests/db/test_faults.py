"""Fault injection on the local database, on SQLite and on PostgreSQL: a failed write leaves the
process working and its later scans stored; concurrent processes and threads store every scan once,
with no lookup row twice and each scan's configuration its own; concurrent first opens and pending
migration scripts run once. Each test prints its figures (scans attempted, stored, lost)."""
import contextlib
import errno
import os
import subprocess
import sys
import threading
import time

import pytest
from sqlalchemy import create_engine, event, text

import scan_support as ss

HERE = os.path.dirname(os.path.abspath(__file__))


def figures(scenario, attempted, stored, refused=0):
    lost = attempted - refused - stored
    print(f"\n[figures] {scenario}: attempted {attempted}, refused by the fault {refused}, stored {stored}, "
          f"lost {lost}")
    return lost


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request, tmp_path):
    """(dialect, URL of a new database, whether its file lives on a small file system of its own)."""
    if request.param == "postgresql":
        yield "postgresql", request.getfixturevalue("postgres_url"), False
        return
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = os.getuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)], capture_output=True).returncode == 0
    try:
        yield "sqlite", f"sqlite:///{disk / 'orva.db'}", mounted
    finally:
        if mounted:
            subprocess.run(["umount", "-l", str(disk)], capture_output=True)


@pytest.fixture(scope="module")
def dataset():
    return ss.census()


# -----------------------------------------------------------------------------------------------
# Faults injected from outside the library


def side_engine(url):
    args = {"check_same_thread": False} if url.startswith("sqlite") else {}
    return create_engine(url, connect_args=args)


@contextlib.contextmanager
def write_lock(url, seconds):
    """Another connection holds the write lock for `seconds` (released from a timer)."""
    engine = side_engine(url)
    conn = engine.connect()
    if url.startswith("sqlite"):
        conn.exec_driver_sql("BEGIN IMMEDIATE")
    else:
        conn.exec_driver_sql("LOCK TABLE scan IN EXCLUSIVE MODE")
    timer = threading.Timer(seconds, conn.rollback)
    timer.start()
    try:
        yield
    finally:
        timer.join()
        conn.close()
        engine.dispose()


def run_sql(url, *statements):
    engine = side_engine(url)
    with engine.begin() as conn:
        for statement in statements:
            conn.exec_driver_sql(statement)
    engine.dispose()


def refusing_trigger(url, errcode):
    """SQL that makes storing a scan configuration fail, and SQL that undoes it. On PostgreSQL the
    error is raised with `errcode`, at commit time when the trigger is deferred."""
    if url.startswith("sqlite"):
        return (["CREATE TRIGGER t_refuse BEFORE INSERT ON scanconfig BEGIN SELECT RAISE(ABORT, 'refused'); END"],
                ["DROP TRIGGER t_refuse"])
    deferred = errcode == "disk_full"
    return ([f"CREATE FUNCTION t_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             f"RAISE EXCEPTION 'refused' USING ERRCODE = '{errcode}'; END $$",
             "CREATE CONSTRAINT TRIGGER t_refuse AFTER INSERT ON scanconfig DEFERRABLE INITIALLY DEFERRED "
             "FOR EACH ROW EXECUTE FUNCTION t_refuse()" if deferred else
             "CREATE TRIGGER t_refuse BEFORE INSERT ON scanconfig FOR EACH ROW EXECUTE FUNCTION t_refuse()"],
            ["DROP TRIGGER t_refuse ON scanconfig", "DROP FUNCTION t_refuse()"])


@contextlib.contextmanager
def trigger(url, errcode):
    make, undo = refusing_trigger(url, errcode)
    run_sql(url, *make)
    try:
        yield
    finally:
        run_sql(url, *undo)


@contextlib.contextmanager
def full_disk(url, on_own_disk):
    """The database's disk is full: its small file system filled up, else (PostgreSQL, or no file
    system of its own) a commit refused as a full disk refuses it."""
    if not on_own_disk:
        if url.startswith("postgresql"):
            with trigger(url, "disk_full"):
                yield
            return
        # SQLite without a file system of its own: the file may not grow by a single page.
        from orva.db.models.session import get_engine
        engine = get_engine()
        with engine.connect() as conn:
            pages = conn.exec_driver_sql("PRAGMA page_count").scalar()

        def cap(dbapi_connection, record):
            dbapi_connection.execute(f"PRAGMA max_page_count = {pages}")
        event.listen(engine, "connect", cap)
        engine.dispose()
        try:
            yield
        finally:
            event.remove(engine, "connect", cap)
            engine.dispose()
        return
    filler = os.path.join(os.path.dirname(url[len("sqlite:///"):]), "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError as e:
            assert e.errno == errno.ENOSPC
    try:
        yield
    finally:
        os.remove(filler)


def test_failed_writes_leave_the_process_working(backend, dataset, library_database, monkeypatch):
    dialect, url, on_own_disk = backend
    monkeypatch.setenv("ORVA_DB_BUSY_TIMEOUT", "1.5")
    session = library_database(url)
    import orva

    project = orva.projects.open("faults")
    snap = ss.snapshot(project, dataset)
    stored, failed = [], []
    upper = iter(range(1000))

    def scans(n):
        for _ in range(n):
            u = next(upper) / 1000
            ss.scan(snap, u)
            stored.append(u)

    def failing_scan():
        u = next(upper) / 1000
        with pytest.raises(Exception) as err:
            ss.scan(snap, u)
        failed.append(u)
        return err.value

    scans(1)
    # A lock shorter than the busy timeout is waited out.
    with write_lock(url, 0.5):
        scans(1)
    # A lock longer than the busy timeout fails the scan that meets it.
    with write_lock(url, 4):
        error = failing_scan()
    assert "lock" in str(error)
    scans(2)
    with full_disk(url, on_own_disk):
        error = failing_scan()
    assert "full" in str(error) or "refused" in str(error)
    scans(2)
    with trigger(url, "check_violation"):
        error = failing_scan()
    assert "refused" in str(error)
    scans(2)
    # Refused rows: a stage no enumeration member has; on PostgreSQL a NUL byte in a name.
    with pytest.raises(Exception, match="production"):
        ss.snapshot(project, dataset, name="bad stage", stage="production")
    if dialect == "postgresql":
        with pytest.raises(Exception, match="NUL"):
            orva.projects.Project("bad\x00name")
    scans(2)

    assert [s.name for s in project.snapshots.get_all()] == ["s"]
    assert ss.stored_uppers(session) == stored
    # A scan that failed is marked FAILED where the database let that be written, else it stays
    # STARTED or was never stored; the refusal of its configuration left the scan writable.
    statuses = dict(session.execute(text("SELECT status, COUNT(*) FROM scan GROUP BY status")).all())
    assert statuses.pop("COMPLETED") == len(stored) and statuses.get("FAILED", 0) >= 1
    assert sum(statuses.values()) <= len(failed)
    assert ss.lookup_duplicates(session) == {}
    attempted = len(stored) + len(failed)
    assert figures(f"{dialect} faults", attempted, len(stored), refused=len(failed)) == 0


# -----------------------------------------------------------------------------------------------
# Concurrency


def test_threads_store_every_scan_once_with_their_own_configuration(backend, dataset, library_database):
    dialect, url, _ = backend
    session = library_database(url)
    import orva

    project = orva.projects.open("threads")
    errors, done = [], []

    def work(t):
        try:
            snap = ss.snapshot(project, dataset, name=f"t{t}")
            for i in range(8):
                upper = t + i / 100
                ss.scan(snap, upper)
                done.append(upper)
        except Exception as e:  # reported below
            errors.append(repr(e))
        finally:
            session.remove()  # the thread's session goes with the thread

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    # Each scan configuration holds the thresholds its own call ran with.
    assert ss.stored_uppers(session) == sorted(done) and len(done) == 32
    assert ss.lookup_duplicates(session) == {}
    assert figures(f"{dialect} 4 threads", 32, len(ss.stored_uppers(session))) == 0


def test_threads_profiling_one_content_store_its_profile_once(backend, library_database):
    """Writers that all found no profile before any of them stored one: each row is stored and
    announced once."""
    dialect, url, _ = backend
    session = library_database(url)
    import orva.charting as charting
    from orva.db.events import Events, add_global_handler, remove_global_handler

    writers = 4
    datasets = [ss.census(120) for _ in range(writers)]  # one content, one object per writer
    meet = threading.Barrier(writers, timeout=120)
    for ds in datasets:
        def profile_after_all_looked(group_by=None, ds=ds):
            meet.wait()  # every writer has looked for the profile and found none
            return type(ds).generate_data_profile(ds, group_by=group_by)
        ds.generate_data_profile = profile_after_all_looked
    announced, errors = [], []

    def on_event(event, *args):
        if event == Events.DATA_PROFILE_CREATED:
            announced.append(args[0].feature)

    def work(ds):
        try:
            charting.generate_data_profile(ds)
        except Exception as e:  # reported below
            errors.append(repr(e))
        finally:
            session.remove()

    add_global_handler(on_event)
    try:
        threads = [threading.Thread(target=work, args=(ds,)) for ds in datasets]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        remove_global_handler(on_event)
    assert errors == []
    features = [f.feature for f in type(datasets[0]).generate_data_profile(datasets[0]).feature_profiles]
    stored = session.execute(text("SELECT feature FROM datafeatureprofile")).scalars().all()
    assert sorted(stored) == sorted(announced) == sorted(features)
    assert ss.lookup_duplicates(session) == {}
    assert figures(f"{dialect} {writers} profile writers", len(features), len(stored)) == 0


WORKER = """
import os, sys, time, json
start = float(sys.argv[1]); index = int(sys.argv[2]); folder = sys.argv[3]
def wait_until(t):
    time.sleep(max(0.0, t - time.time()))
wait_until(start)
import orva  # the first open: creates and migrates the database
import scan_support as ss
project = orva.projects.open("shared")
snap = ss.snapshot(project, ss.census(), name="p%d" % index)
for i in range(4):
    ss.scan(snap, index + i / 100)
# All processes have scanned: then all apply a pending migration script at once.
open(os.path.join(folder, "scanned-%d" % index), "w").close()
while len([n for n in os.listdir(folder) if n.startswith("scanned-")]) < 4:
    time.sleep(0.05)
import orva.db.migrate as migrate
from orva.db.models.session import get_engine, get_session_factory
from orva.utils import _get_sample_data_path
scripts = os.path.join(folder, "migrations")
migrate._get_sample_data_path = lambda name: __import__("pathlib").Path(scripts)
go = os.path.join(folder, "go")
while not os.path.exists(go):
    time.sleep(0.05)
wait_until(float(open(go).read()))
migrate.migrate(get_engine(), get_session_factory())
print(json.dumps({"index": index}))
"""


def test_processes_open_scan_and_migrate_one_new_database(backend, tmp_path):
    import shutil

    from orva.utils import _get_sample_data_path

    dialect, url, _ = backend
    scripts = tmp_path / "migrations"
    shutil.copytree(_get_sample_data_path("db/migrations"), scripts)
    (scripts / "m99_pending.sql").write_text(
        "CREATE TABLE pending_runs (n INTEGER);\nINSERT INTO pending_runs VALUES (1);\n")
    env = dict(os.environ, ORVA_DSN=url, XDG_DATA_HOME=str(tmp_path / "xdg"))
    import orva
    stage = os.path.dirname(os.path.dirname(orva.__file__))
    env["PYTHONPATH"] = os.pathsep.join([stage, HERE, env.get("PYTHONPATH", "")])
    start = time.time() + 2
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(start), str(i), str(tmp_path)], env=env,
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(4)]
    # The first open records the package's scripts; once every process has scanned, all apply the
    # pending one together.
    while len(list(tmp_path.glob("scanned-*"))) < 4 and all(p.poll() is None for p in procs):
        time.sleep(0.05)
    (tmp_path / "go.tmp").write_text(str(time.time() + 0.5))
    os.replace(tmp_path / "go.tmp", tmp_path / "go")
    outcomes = [p.communicate(timeout=300) for p in procs]
    failures = [err[-2000:] for p, (out, err) in zip(procs, outcomes) if p.returncode != 0]
    assert failures == []

    engine = create_engine(url)
    with engine.connect() as conn:
        uppers = ss.stored_uppers(conn)
        assert uppers == sorted(i + k / 100 for i in range(4) for k in range(4))
        assert ss.lookup_duplicates(conn) == {}
        assert conn.execute(text("SELECT COUNT(*) FROM project WHERE name = 'shared'")).scalar() == 1
        assert conn.execute(text("SELECT COUNT(*) FROM pending_runs")).scalar() == 1
        names = conn.execute(text("SELECT name FROM migration")).scalars().all()
        assert sorted(names) == sorted(p.name for p in scripts.glob("*.sql"))
    engine.dispose()
    assert figures(f"{dialect} 4 processes", 16, len(uppers)) == 0
