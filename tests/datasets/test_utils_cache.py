"""The bounded mask cache: a mapping that drops its least recently used entry."""
from collections import OrderedDict
from collections.abc import MutableMapping

import pytest

from orva.datasets.utils import Cache


def filled(maxlen, *keys):
    cache = Cache(maxlen=maxlen)
    for key in keys:
        cache[key] = key.upper() if isinstance(key, str) else key
    return cache


def test_is_a_mutable_mapping_with_a_read_only_bound():
    cache = Cache()
    assert isinstance(cache, MutableMapping) and Cache.__module__ == "orva.datasets.utils"
    assert cache.maxlen == 32 and len(cache) == 0 and isinstance(cache.d, OrderedDict)
    with pytest.raises(AttributeError):
        cache.maxlen = 3


@pytest.mark.parametrize("touch, order", [
    (lambda c: c["a"], ["a", "c"]),        # a read refreshes
    (lambda c: "a" in c, ["a", "c"]),      # so does a membership test
    (lambda c: c.get("a"), ["a", "c"]),
    (lambda c: list(c), ["b", "c"]),       # iterating and counting do not
    (lambda c: len(c), ["b", "c"]),
    (lambda c: "zz" in c, ["b", "c"]),     # a miss changes nothing
])
def test_least_recently_used_entry_is_evicted(touch, order):
    cache = filled(2, "a", "b")
    touch(cache)
    cache["c"] = "C"
    assert list(cache) == order


def test_rewrite_refreshes_without_eviction_and_delete_frees_a_place():
    cache = filled(2, "a", "b")
    cache["a"] = "new"
    assert list(cache) == ["b", "a"] and cache["a"] == "new"
    del cache["b"]
    cache["c"] = "C"
    assert list(cache) == ["a", "c"]
    assert cache.popitem() == ("a", "new")  # the least recently used goes first
    with pytest.raises(KeyError):
        cache["zz"]
    with pytest.raises(KeyError):
        del cache["zz"]
    assert list(cache) == ["c"]


def test_default_bound_and_the_same_object_back():
    value = object()
    cache = Cache()
    cache[0] = value
    for key in range(1, 32):
        cache[key] = key
    assert cache[0] is value
    cache[32] = 32  # 0 was refreshed: 1 goes
    assert 1 not in cache and 0 in cache and len(cache) == 32


@pytest.mark.parametrize("maxlen", [None, -1])
def test_a_bound_never_reached_leaves_it_unbounded(maxlen):
    assert len(filled(maxlen, *range(100))) == 100


def test_item_views_leave_the_order_as_it_was():
    cache = filled(3, "a", "b", "c")
    assert list(cache.items()) == [("a", "A"), ("b", "B"), ("c", "C")] and list(cache.values()) == ["A", "B", "C"]
    cache["d"] = "D"
    assert list(cache) == ["b", "c", "d"]


def test_construction_from_pairs():
    assert list(Cache(maxlen=2, items=[(1, 10), (2, 20), (3, 30)]).items()) == [(2, 20), (3, 30)]
    assert dict(Cache(items=[("a", 1), ("a", 2)])) == {"a": 2}
    assert len(Cache(items=[])) == 0
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        Cache(items=[(1,)])
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Cache(items=[(1, 2, 3)])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        Cache(items=[5])
    with pytest.raises(TypeError):
        Cache(items=5)
