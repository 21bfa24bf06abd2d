"""The record tree: every reachable row once, links as references."""
import datetime
import enum
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import declarative_base, relationship

from orva.saas import serialize
from orva.saas.serialize import ExcludedRecord, create_object_tree

REF = lambda table, id: {"__tablename__": table, "id": id}  # noqa: E731


@pytest.fixture
def owned_project(db):
    from orva.db.models import Project, Snapshot, User

    project = Project(id="p1", name="p", owner=User(username="demo"))
    first = Snapshot(id="s1", name="first", project=project)
    second = Snapshot(id="s2", name="second", project=project)
    db.add_all([project, first, second])
    db.commit()
    return project, first, second


def test_project_with_owner(owned_project):
    from orva.db.models import User

    project, _, _ = owned_project
    tree = create_object_tree(project)
    assert list(tree) == ["project", "users"]
    entry = tree["project"]["p1"]
    assert entry["owner"] == REF("users", project.owner.id) and entry["owner_id"] == project.owner.id
    assert "snapshots" not in entry  # never followed from a project
    assert tree["users"][project.owner.id]["projects"] == [REF("project", "p1")]

    tree = create_object_tree(project, exclude={User})
    assert list(tree) == ["project"]
    assert "owner" not in tree["project"]["p1"] and tree["project"]["p1"]["owner_id"] == project.owner.id


def test_one_snapshot_does_not_send_its_siblings(owned_project):
    from orva.db.models import Snapshot, User

    _, _, second = owned_project
    tree = create_object_tree(second, exclude={User})
    assert list(tree["snapshot"]) == ["s2"] and list(tree["project"]) == ["p1"]
    assert tree["snapshot"]["s2"]["project"] == REF("project", "p1")
    # The top-level row is serialised even when its class is excluded.
    tree = create_object_tree(second, exclude={Snapshot, User})
    assert list(tree["snapshot"]) == ["s2"]
    with pytest.raises(ExcludedRecord):
        create_object_tree(second, exclude={Snapshot}, _tree={})


def test_worked_example_scan_and_segment(db):
    from orva.db.models import Scan, ScanStatus, Segment

    scan = Scan(id="s1", name="Scan 1", status=ScanStatus.COMPLETED, created=datetime.datetime(2023, 5, 1, 10))
    Segment(id="g1", volume=120, scan=scan)
    db.add(scan)
    db.commit()
    tree = create_object_tree(scan)
    assert list(tree) == ["scan", "segment"]
    s1 = tree["scan"]["s1"]
    assert (s1["id"], s1["name"], s1["status"], s1["created"]) == ("s1", "Scan 1", "COMPLETED", "2023-05-01T10:00:00")
    assert "snapshot" not in s1 and s1["segments"] == [REF("segment", "g1")]
    g1 = tree["segment"]["g1"]
    assert (g1["scan_id"], g1["volume"], g1["scan"], g1["children"]) == ("s1", 120, REF("scan", "s1"), [])
    assert "parent" not in g1
    assert list(g1)[:2] == ["id", "scan_id"]
    # A tree that already holds the row comes back unchanged.
    assert create_object_tree(scan, _tree=tree) is tree


# A mapping of its own, to show the conversions and the exclusion inside a collection.
Local = declarative_base()


class Colour(enum.Enum):
    RED = "red"


class Holder(Local):
    __tablename__ = "holder"
    id = sa.Column(sa.Integer, primary_key=True)
    when = sa.Column(sa.DateTime)
    colour = sa.Column(sa.Enum(Colour))
    blob = sa.Column(sa.LargeBinary)
    number = sa.Column(sa.Float)
    items = relationship("Item", order_by="Item.id", back_populates="holder")


class Item(Local):
    __tablename__ = "item"
    id = sa.Column(sa.Integer, primary_key=True)
    kind = sa.Column(sa.String)
    holder_id = sa.Column(sa.Integer, sa.ForeignKey("holder.id"))
    holder = relationship("Holder", back_populates="items")
    __mapper_args__ = {"polymorphic_on": kind, "polymorphic_identity": "item"}


class Secret(Item):
    __mapper_args__ = {"polymorphic_identity": "secret"}


@pytest.fixture
def local_db(tmp_path):
    from sqlalchemy.orm import Session

    engine = sa.create_engine(f"sqlite:///{tmp_path / 'local.db'}")
    Local.metadata.create_all(engine)
    with Session(engine) as session:
        yield session
    engine.dispose()


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2023, 5, 1, 10, 0, 0), "2023-05-01T10:00:00"),
    (datetime.datetime(2023, 5, 1, 10, 0, 0, 5), "2023-05-01T10:00:00.000005"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan"), (1.5, 1.5), (None, None),
])
def test_column_conversion(local_db, value, expected):
    column = "when" if isinstance(value, datetime.datetime) else "number"
    holder = Holder(id=1, colour=Colour.RED, blob=b"\x00", **{column: value})
    local_db.add(holder)  # not committed: the database would turn not-a-number into null
    entry = create_object_tree(holder)["holder"][1]
    assert entry[column] == expected
    assert entry["colour"] == "RED" and "blob" not in entry and entry["items"] == []


def test_excluded_item_drops_the_whole_collection(local_db):
    holder = Holder(id=1, items=[Item(id=1), Secret(id=2), Item(id=3)])
    local_db.add(holder)
    local_db.commit()
    tree = create_object_tree(holder, exclude={Secret})
    assert "items" not in tree["holder"][1]
    assert list(tree["item"]) == [1]
    assert tree["item"][1]["holder"] == REF("holder", 1)


def test_mapping_is_inspected_once_per_table(local_db, monkeypatch):
    holder = Holder(id=1)
    local_db.add(holder)
    local_db.commit()
    serialize.inspection_cache.pop("holder", None)
    calls = []
    real = sa.inspect
    monkeypatch.setattr(sa, "inspect", lambda obj: (calls.append(obj), real(obj))[1])
    create_object_tree(holder)
    create_object_tree(holder)
    assert calls == [Holder]
    assert serialize.IGNORE_RELATIONS == (("project", "snapshots"),)


# -- the upload's encoded tree --------------------------------------------------------------------

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from bench.reference import upload as former  # noqa: E402


def upload_json(db, record, exclude):
    fresh = not db().in_transaction()
    db.add(record)
    return serialize._upload_tree_json(record, exclude, fresh)


def expected_json(record, exclude):
    import json

    return json.dumps(former.object_tree(record, exclude), allow_nan=False)


def test_encoded_rows_follow_every_change(db):
    """Random scans of two snapshots, with changes to earlier rows (columns, parents, collections,
    deletions, a rolled-back change): the encoded tree of any row always equals the tree built anew."""
    import random

    from orva.db.models import Project, Snapshot, User
    from orva.db.models.scan import Issue, Metric, Scan, ScanConfig, ScanStatus, ScanType, Segment

    rng = random.Random(7)
    exclude = {User}
    project = Project(name="p", owner=User(username="u"))
    snapshots = [Snapshot(name="a", project=project), Snapshot(name="b", project=project)]
    kinds = [ScanType(name="bias"), ScanType(name="drift")]
    db.add_all([project, *snapshots, *kinds])
    db.commit()

    def add_scan():
        scan = Scan(name=f"Scan {rng.random():.3f}", snapshot=rng.choice(snapshots), type=rng.choice(kinds),
                    status=ScanStatus.STARTED, meta={"x": rng.random()})
        db.add(scan)
        db.commit()
        segments = []
        for n in range(rng.randint(0, 4)):
            segments.append(Segment(name=f"s{n}", volume=rng.choice([1.5, float("inf"), None]),
                                    parent=rng.choice(segments) if segments and rng.random() < 0.5 else None))
        scan.segments = segments
        scan.metrics = [Metric(name="accuracy", value=rng.random()) for _ in range(rng.randint(0, 2))]
        scan.issues = [Issue(issue="i", segment=rng.choice(segments) if segments else None)]
        scan.config = ScanConfig(config={"thresholds": [rng.random()]})
        scan.status = ScanStatus.COMPLETED
        db.commit()

    def rows(table):
        return db.query(table).all()

    def change_earlier():
        action = rng.randrange(6)
        if action == 0 and rows(Scan):
            rng.choice(rows(Scan)).status = ScanStatus.FAILED
        elif action == 1 and rows(Segment):
            segment = rng.choice(rows(Segment))
            segment.parent = rng.choice([None] + [s for s in rows(Segment) if s.scan_id == segment.scan_id
                                                  and s.id != segment.id and s.parent_id != segment.id])
        elif action == 2 and rows(Metric):
            db.delete(rng.choice(rows(Metric)))
        elif action == 3 and rows(Scan):
            scan = rng.choice(rows(Scan))
            scan.metrics.append(Metric(name="late", value=1.0))
        elif action == 4 and rows(Scan):
            scan = rng.choice(rows(Scan))
            scan.snapshot = rng.choice(snapshots)
        elif action == 5:
            snapshots[0].name = "renamed"
            db.flush()
            db.rollback()
            return
        db.commit()

    for step in range(60):
        (add_scan if step % 3 == 0 else change_earlier)()
        for record in rng.sample(rows(Scan) + rows(Segment) + snapshots + [project], 3):
            assert upload_json(db, record, exclude) == expected_json(record, exclude)
            db.commit()


def test_pending_rows_are_encoded_as_they_stand(db):
    from orva.db.models import Project, Snapshot, User

    snapshot = Snapshot(name="a", project=Project(name="p"))
    db.add(snapshot)
    db.commit()
    assert upload_json(db, snapshot, {User}) == expected_json(snapshot, {User})
    snapshot.name = "changed, not flushed"
    assert upload_json(db, snapshot, {User}) == expected_json(snapshot, {User})
    assert "changed, not flushed" in upload_json(db, snapshot, {User})



def test_unchanged_rows_are_not_read_again(db):
    """A scan's upload reads its snapshot's earlier scans once; a later upload reads only what changed."""
    import sqlalchemy as sa

    from orva.db.models import Project, Snapshot, User
    from orva.db.models.scan import Scan, Segment

    snapshot = Snapshot(name="a", project=Project(name="p"))
    snapshot.scans = [Scan(name=f"Scan {n}", segments=[Segment(name=f"g{k}") for k in range(5)]) for n in range(4)]
    db.add(snapshot)
    db.commit()
    statements = []
    sa.event.listen(db.get_bind(), "before_cursor_execute", lambda *args: statements.append(args[2]))
    scan = snapshot.scans[0]
    first = upload_json(db, scan, {User})
    db.commit()
    assert len(statements) > 10
    statements.clear()
    assert upload_json(db, scan, {User}) == first
    db.commit()
    assert statements == []
    newest = Scan(name="Scan 4", snapshot=snapshot)
    db.add(newest)
    db.commit()
    statements.clear()
    encoded = upload_json(db, newest, {User})
    # The new scan, its snapshot (whose scans grew) and that snapshot's project are read; no earlier scan.
    assert 0 < len(statements) <= 10
    assert encoded == expected_json(newest, {User})
    db.commit()
