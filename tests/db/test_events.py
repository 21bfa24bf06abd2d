"""The event bus: per-event handlers held weakly, global handlers held strongly."""
import gc
import typing

import pytest

from orva.db import events
from orva.db.events import Events, add_global_handler, handle_event, register_handler, remove_global_handler


@pytest.fixture
def bus(monkeypatch):
    """Empty registries for one test; the module keeps its own for the process."""
    from collections import defaultdict

    handler_set = events.EVENT_HANDLERS.default_factory  # weak, in the order of registration
    monkeypatch.setattr(events, "EVENT_HANDLERS", defaultdict(handler_set))
    monkeypatch.setattr(events, "GLOBAL_HANDLERS", set())
    return events


def test_module_surface():
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]
    assert [(m.name, m.value) for m in Events][-3:] == [
        ("DATASET_CREATED", "dataset-created"), ("_TEST", "test-event"), ("_TEST2", "test-event-2")]
    assert len(Events) == 13 and Events("project-created") is Events.PROJECT_CREATED
    assert Events.PROJECT_CREATED != "project-created"
    assert events.__annotations__["GLOBAL_HANDLERS"] == typing.Set[typing.Callable]
    assert add_global_handler.__doc__ == "Add a handler to be called for each event"
    assert remove_global_handler.__doc__ == "Remove a global handler"
    assert handle_event.__doc__ == "Handle the named event"


def test_arguments_reach_handlers(bus):
    calls = []

    def on_test(*args):
        calls.append(("event", args))

    def everything(*args):
        calls.append(("global", args))

    register_handler(Events._TEST, on_test)
    register_handler(Events._TEST, on_test)  # once per set
    add_global_handler(everything)
    assert handle_event(Events._TEST, 1, 2, 3) is None
    assert calls == [("event", (1, 2, 3)), ("global", (Events._TEST, 1, 2, 3))]

    calls.clear()
    handle_event(Events.PROJECT_CREATED)  # nothing registered: only the global handlers
    handle_event("test-event", 1)  # the value is another key than the member
    assert calls == [("global", (Events.PROJECT_CREATED,)), ("global", ("test-event", 1))]
    assert set(bus.EVENT_HANDLERS) == {Events._TEST, Events.PROJECT_CREATED, "test-event"}

    with pytest.raises(TypeError):
        handle_event(Events._TEST, x=1)


def test_global_handlers_are_removed_only_on_request(bus):
    seen = []
    first, second = (lambda *a: seen.append("first")), (lambda *a: seen.append("second"))
    add_global_handler(first)
    add_global_handler(second)
    handle_event(Events._TEST)
    assert remove_global_handler(first) is True
    assert remove_global_handler(first) is False
    handle_event(Events._TEST)
    assert sorted(seen) == ["first", "second", "second"]
    with pytest.raises(TypeError):
        remove_global_handler([])

    add_global_handler(lambda *a: seen.append("anonymous"))  # held strongly
    gc.collect()
    handle_event(Events._TEST2)
    assert seen[-2:].count("anonymous") == 1


class Recorder:
    def __init__(self):
        self.calls = []

    def on_event(self, *args):
        self.calls.append(args)


def test_reclaimed_handlers_are_never_called(bus):
    calls = []

    def register_local():
        def local(*args):
            calls.append(args)

        register_handler(Events._TEST, local)

    register_local()
    register_handler(Events._TEST, lambda *a: calls.append(a))
    recorder = Recorder()
    register_handler(Events._TEST, recorder.on_event)  # a bound method nothing else holds
    gc.collect()
    handle_event(Events._TEST, "x")
    assert calls == [] and recorder.calls == []
    assert len(bus.EVENT_HANDLERS[Events._TEST]) == 0


class Refuses:
    """A callable that cannot be weakly referenced."""
    __slots__ = ()

    def __call__(self, *args):
        pass


def test_handler_must_allow_weak_references(bus):
    with pytest.raises(TypeError):
        register_handler(Events._TEST, Refuses())
    assert len(bus.EVENT_HANDLERS[Events._TEST]) == 0
    add_global_handler(Refuses())  # global handlers need only be hashable


def test_raising_handler_stops_the_dispatch(bus):
    calls = []

    def boom(*args):
        raise RuntimeError("handler failed")

    register_handler(Events.SCAN_FINISHED, boom)
    add_global_handler(lambda *a: calls.append(a))
    with pytest.raises(RuntimeError, match="handler failed"):
        handle_event(Events.SCAN_FINISHED, "snapshot")
    assert calls == []


def test_nested_events_complete_before_the_outer_walk_goes_on(bus):
    order = []

    def on_project(project):
        order.append(("project", project))
        handle_event(Events.DB_RECORD_CREATED, "row")
        order.append(("project done", project))

    def on_record(row):
        order.append(("record", row))

    register_handler(Events.PROJECT_CREATED, on_project)
    register_handler(Events.DB_RECORD_CREATED, on_record)
    add_global_handler(lambda event, *args: order.append(("global", event)))
    handle_event(Events.PROJECT_CREATED, "p")
    assert order == [("project", "p"), ("record", "row"), ("global", Events.DB_RECORD_CREATED),
                     ("project done", "p"), ("global", Events.PROJECT_CREATED)]


def _register(kind, handler):
    if kind == "event":
        register_handler(Events._TEST, handler)
    else:
        add_global_handler(handler)


@pytest.mark.parametrize("kind", ["event", "global"])
def test_handler_dropped_by_an_earlier_handler_is_skipped(bus, kind):
    """Two handlers each drop the other's last reference: whichever runs first, the other is skipped."""
    seen = []
    held = {}

    def make(name, other):
        def handler(*args):
            seen.append(name)
            dropped = held.pop(other, None)
            if kind == "global" and dropped is not None:
                remove_global_handler(dropped)
        return handler

    held["a"], held["b"] = make("a", "b"), make("b", "a")
    _register(kind, held["a"])
    _register(kind, held["b"])
    handle_event(Events._TEST)
    assert len(seen) == 1
    handle_event(Events._TEST)  # the one left still runs
    assert seen == [seen[0], seen[0]]


@pytest.mark.parametrize("kind", ["event", "global"])
def test_handler_added_during_a_dispatch_runs_from_the_next_one(bus, kind):
    seen = []
    added = []

    def late(*args):
        seen.append("late")

    def adds_another(*args):
        seen.append("adds")
        if not added:
            added.append(late)
            _register(kind, late)

    _register(kind, adds_another)
    handle_event(Events._TEST)  # the walked set changes: no error
    assert seen == ["adds"]
    handle_event(Events._TEST)
    assert sorted(seen[1:]) == ["adds", "late"]



def test_handler_set_update_takes_an_iterable_only(bus):
    handlers = events.EVENT_HANDLERS[Events._TEST]
    with pytest.raises(TypeError, match="does not take"):
        handlers.update(5)
    assert len(handlers) == 0
