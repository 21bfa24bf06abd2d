import datetime as dt
from types import SimpleNamespace

from sqlalchemy import func, select

from orva.db.models import Contributor, Project, Snapshot, User


def facing(name="p", criteria=None):
    return SimpleNamespace(name=name, _selection_criteria=criteria)


def test_to_db_builds_an_unsaved_row_owned_by_the_default_user(session):
    record = Project.to_db(session, facing())
    assert record.id is None and record not in session
    with session.no_autoflush:  # finding the owner created and committed the default user
        assert session.execute(select(func.count()).select_from(User)).scalar() == 1
    session.add(record)
    other = Project.to_db(session, facing("q"))
    session.add(other)
    session.commit()
    assert record.id != other.id and len(record.id) == 22
    assert (record.name, record.deleted, record.modified, record.selection_criteria) == ("p", False, None, None)
    assert record.created is not None
    demo = User.get_current_user(session)
    assert record.owner_id == demo.id and set(demo.projects) == {record, other}
    record.name = "renamed"
    session.commit()
    assert record.modified is not None


def test_snapshots_oldest_first_and_contributors(session):
    project = Project(name="p", selection_criteria="x > 1")
    t0 = dt.datetime(2024, 1, 1)
    snaps = [Snapshot(name=str(i), created=t0 + dt.timedelta(hours=h)) for i, h in enumerate([3, 1, 2])]
    project.snapshots = snaps
    user = User(username="u")
    session.add_all([project, Contributor(user=user, project=project)])
    session.commit()
    session.expire_all()
    assert [s.name for s in project.snapshots] == ["1", "2", "0"]
    (contributor,) = project.contributors
    assert contributor.read_only is False and user.users == [contributor]
    assert Project.__json__(project) == (
        "id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")
    assert Contributor.__json__(contributor) == ("id", "user_id", "project_id", "read_only")
