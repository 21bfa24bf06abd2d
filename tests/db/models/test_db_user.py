import pytest
from sqlalchemy import func, select
from sqlalchemy.exc import IntegrityError

from orva.db.models import User


def count_users(session):
    return session.execute(select(func.count()).select_from(User)).scalar()


def test_current_user_is_created_once(session, registry):
    user = User.get_current_user(session)
    assert count_users(session) == 1
    assert (user.username, user.is_active, user.password, user.full_name, user.roles, user.modified) == (
        "demo", True, None, None, None, None)
    assert user.created is not None and isinstance(user.id, int)
    assert User.get_current_user(session) is user
    assert repr(user) == f'<User [{user.id}] demo "None">' and user.identity == user.id
    registry.remove()
    assert User.get_current_user(registry).id == user.id and count_users(registry) == 1


def test_update_sets_modified_and_duplicates_fail(session):
    user = User.get_current_user(session)
    user.full_name = "Demo"
    session.commit()
    assert user.modified is not None
    session.add(User(username="demo"))
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()
    assert User.get_current_user(session) is user


@pytest.mark.parametrize(
    "roles, names",
    [(None, []), ("admin", ["admin"]), ("a,b", ["a", "b"]), ("a, b", ["a", " b"]), ("", [""]), ("a,,b", ["a", "", "b"])],
)
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_lookup_and_identify_use_the_thread_session():
    # These reach the process's own database (a temporary file in the tests).
    from orva.db.models import get_session

    session = get_session()
    user = User.get_current_user(session)
    assert User.lookup("nobody") is None and User.lookup("demo") is user
    assert User.identify(user.id) is user and User.identify(-1) is None
    assert User.__json__(user) == ("id", "username", "full_name", "is_active", "roles")
    assert User.get_current_user.__doc__ == "Default user is 'demo'"
