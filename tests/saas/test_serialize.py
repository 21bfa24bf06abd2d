"""The record tree: every reachable row once, links as references."""
import datetime
import enum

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
