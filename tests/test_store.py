"""The store that a pipeline's steps share: attribute access to entries, the parent chain, the
pipeline name, defaults, deletion and serialisation."""
import pickle

import pytest

from orva.store import NO_PICKLE_ITEMS, Store


class Named:
    def __init__(self, name):
        self.name = name


def test_missing_entries():
    s = Store()
    with pytest.raises(AttributeError) as info:
        s.anything
    assert str(info.value) == "anything" and info.value.args == ("anything",)
    assert s.get("anything", None) is None
    assert not hasattr(s, "anything") and getattr(s, "anything", 5) == 5


def test_values_are_kept_by_reference():
    s, value = Store(), [1]
    s.items = value
    assert s.items is value and s.get("items", None) is value
    s.items.append(2)
    assert s.items == [1, 2]


def test_parent_chain():
    parent = Store()
    parent.x = 1
    child = Store(parent_store=parent)
    grandchild = Store(child)
    assert child.x == 1 and grandchild.x == 1
    child.x = 2
    child.y = 3
    assert (parent.x, child.x, grandchild.x) == (1, 2, 2)
    assert parent.get("y", "absent") == "absent"
    with pytest.raises(AttributeError, match="^z$"):
        grandchild.z


def test_pipeline_name_reaches_the_pipelines_store():
    first = Store()
    first.set_pipeline(Named("Data"))
    first.model = "m1"
    second = Store(first)
    second.set_pipeline(Named("debias"))
    second.model = "m2"
    assert second.model == "m2"
    assert second.data is first and second.data.model == "m1"
    assert second.debias is second
    assert second.get("Data", "default") == "default" and first.get("data", None) is first
    # an entry named like the pipeline is stored but hidden by the store itself
    first.data = "hidden"
    assert first.data is first and first._db["data"] == "hidden"
    first.set_pipeline(Named("Renamed"))
    assert first.data == "hidden" and first.renamed is first


def test_set_default():
    parent = Store()
    parent.tags = []
    child = Store(parent)
    child.set_default("tags", ["new"])
    child.tags.append("x")
    assert "tags" not in child._db and parent.tags == ["x"]
    child.set_default("counts", {})
    assert child.counts == {} and "counts" not in parent._db
    keep = object()
    child.kept = keep
    child.set_default("kept", None)
    assert child.kept is keep


def test_delete():
    parent = Store()
    parent.x = 1
    child = Store(parent)
    child.y = 2
    del child.y
    with pytest.raises(AttributeError, match="^y$"):
        del child.y
    with pytest.raises(AttributeError, match="^x$"):
        del child.x
    assert parent.x == 1
    with pytest.raises(AttributeError, match="^_db$"):
        del child._db


def test_members_shadow_entries():
    s = Store()
    s.get = "value"
    s._parent_store = "entry"
    assert callable(s.get) and s._db["get"] == "value"
    assert s._parent_store is None and s._db["_parent_store"] == "entry"


def test_other_errors_pass_through_get_and_set_default():
    class Boom:
        def __getattr__(self, name):
            raise KeyError(name)

    s = Store(parent_store=Boom())
    with pytest.raises(KeyError):
        s.get("x", None)
    with pytest.raises(KeyError):
        s.set_default("x", 1)
    assert s._db == {}


def test_pickling_drops_heavy_entries_at_every_level():
    assert NO_PICKLE_ITEMS == {"model", "dataset", "repaired_datasets"}
    parent = Store()
    parent.model, parent.dataset, parent.kpis = "m", "d", {"a": 1}
    child = Store(parent)
    child.set_pipeline(Named("Child"))
    child.repaired_datasets, child.thresholds = [1], [0.5]
    assert list(child.__getstate__()) == ["_db", "_pipeline_name", "_parent_store"]
    restored = pickle.loads(pickle.dumps(child))
    assert restored.thresholds == [0.5] and restored.kpis == {"a": 1}
    assert restored.child is restored
    for name in NO_PICKLE_ITEMS:
        assert restored.get(name, "gone") == "gone"
    assert parent.model == "m" and child.repaired_datasets == [1]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get(5, None), "Store.get() argument 'name' must be str, not int"),
    (lambda s: s.set_default(5, 1), "Store.set_default() argument 'field' must be str, not int"),
    (lambda s: s.__getattr__(5), "Store.__getattr__() argument 'name' must be str, not int"),
    (lambda s: s.__delattr__(5), "Store.__delattr__() argument 'name' must be str, not int"),
    (lambda s: s.__setstate__([("_db", {})]), "Store.__setstate__() argument 'state' must be dict, not list"),
])
def test_arguments_of_the_wrong_type_are_refused_not_converted(call, message):
    s = Store()
    with pytest.raises(TypeError) as caught:
        call(s)
    assert str(caught.value) == message
    assert s._db == {}
