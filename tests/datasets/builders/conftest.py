import json

import pandas as pd
import pytest

from orva import config
from orva.db.events import EVENT_HANDLERS, Events, add_global_handler, remove_global_handler

import orva.datasets.builders.bias_dataset_builder as bdb
import orva.datasets.builders.simple_dataset_builder as sdb


class Recorder:
    """Stands in for the dataset class: keeps the keyword arguments it was built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def recorded(monkeypatch):
    """Makes `build` construct Recorder objects in place of datasets."""
    monkeypatch.setattr(sdb, "SimplePandasDataset", Recorder)
    return Recorder


@pytest.fixture
def recorded_bias(monkeypatch):
    """Makes the bias builder's `build` construct Recorder objects in place of datasets."""
    monkeypatch.setattr(bdb, "BiasPandasDataset", Recorder)
    return Recorder


@pytest.fixture
def frame():
    """Ten rows: a continuous, a text and an integer feature, then the 0/1 target."""
    return pd.DataFrame({
        "age": [23.5, 31.0, 45.2, 52.1, 38.7, 29.9, 61.3, 47.8, 33.3, 40.0],
        "city": list("abcabcabca"),
        "rooms": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
        "income": [0, 1, 0, 1, 1, 0, 1, 0, 0, 1],
    })


@pytest.fixture
def events():
    """The events raised while the test runs, with the recorded call arguments seen at that moment.
    The builders' announcement is seen alone: the handlers that store datasets stand aside."""
    seen = []

    def handler(event, *args):
        seen.append((event, args, config.get_function_config()))

    stored = EVENT_HANDLERS[Events.DATASET_CREATED]
    aside = set(stored)
    stored.clear()
    add_global_handler(handler)
    yield seen
    remove_global_handler(handler)
    stored.update(aside)


@pytest.fixture
def configured(tmp_path):
    """Loads a configuration holding the given "dataset" section for the test."""
    config.clear_config()

    def load(section):
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"dataset": section}))
        config.load_config(str(path))

    yield load
    config.clear_config()


@pytest.fixture
def failing_handler():
    """A global event handler that raises RuntimeError("handler failed") while the test runs."""
    def handler(event, *args):
        raise RuntimeError("handler failed")

    add_global_handler(handler)
    yield
    remove_global_handler(handler)
