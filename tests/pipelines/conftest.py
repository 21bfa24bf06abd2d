import pytest

from orva.store import Store


class RecordingPipeline:
    """The part of a pipeline that a step reports to: a store and the records it is handed."""

    def __init__(self, store=None):
        self.store = store or Store()
        self.segments, self.issues, self.aggregates = [], [], []

    def add_segment(self, segment):
        self.segments.append(segment)

    def add_issue(self, issue):
        self.issues.append(issue)

    def add_aggregate_issue(self, aggregate):
        self.aggregates.append(aggregate)


@pytest.fixture
def recording_pipeline():
    """The class of a stand-in pipeline that keeps what a step hands it."""
    return RecordingPipeline
