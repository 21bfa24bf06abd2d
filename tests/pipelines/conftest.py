import logging

import pytest

from bias_pipeline_data import bias_dataset, run_data_pipeline
from orva.biasparams import BiasParams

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


@pytest.fixture
def params():
    """Bias parameters for the step datasets: "A" privileged, "B" not, 1 the positive outcome."""
    return BiasParams(protected="g", privileged="A", unprivileged="B", positive_outcome_label=1,
                      negative_outcome_label=0)


@pytest.fixture
def log(request):
    """A logger below the pipelines' own ("orva.pipeline.<test module>"), for calling steps directly."""
    return logging.getLogger(f"orva.pipeline.{request.module.__name__}")


@pytest.fixture(scope="module")
def ds():
    """The numeric bias dataset of 1,200 rows the identification pipelines search."""
    return bias_dataset(n=1200, numeric=True)


@pytest.fixture
def data(ds):
    """A data pipeline already run on `ds`."""
    return run_data_pipeline(ds)
