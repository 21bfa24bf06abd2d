"""Records the events raised while a test runs, with their arguments."""
from orva.db import events


class EventLog:
    """A global event handler that keeps every event it sees, in order."""

    def __init__(self):
        self.calls = []

    def __call__(self, event, *args):
        self.calls.append((event, args))

    def of(self, event):
        return [args for e, args in self.calls if e == event]

    def __enter__(self):
        events.add_global_handler(self)
        return self

    def __exit__(self, *exc):
        events.remove_global_handler(self)
