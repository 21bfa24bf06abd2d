import types
import typing

import pytest


def _implement(base, omit=(), name="Impl"):
    """A Python subclass of `base` that implements each abstract member except those in `omit`:
    properties answer their own name, methods return their name and arguments."""
    cls = typing.get_origin(base) or base
    ns = {}
    for member in cls.__abstractmethods__:
        if member in omit:
            continue
        if isinstance(getattr(cls, member), property):
            ns[member] = property(lambda self, _m=member: _m)
        else:
            ns[member] = lambda self, *args, _m=member, **kwargs: (_m, args, kwargs)
    return types.new_class(name, (base,), exec_body=lambda body: body.update(ns))


@pytest.fixture
def implement():
    return _implement


@pytest.fixture(scope="session")
def census():
    """The first 120 rows of the bundled census sample, numbered from 0."""
    import orva
    return orva.load_sample("adultdataset").iloc[:120].reset_index(drop=True)
