"""The one-call entry points `dataset` and `datasets`: configuration-filled arguments, building and the
dataset-created event."""
import pandas as pd
import pytest

from orva import config
from orva.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from orva.db.events import Events

B = SimpleDatasetBuilder


def sizes(ds):
    return ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples


def test_dataset_builds_splits_and_announces(frame, events):
    ds = B.dataset(frame, label="rooms", name="census")
    assert sizes(ds) == (8, 2, 0) and ds.target_name == "rooms" and ds.name == "census"
    [(event, args, recorded)] = events
    assert event is Events.DATASET_CREATED and args == (ds,)
    assert recorded["dataset"]["label"] == "rooms" and recorded["dataset"]["name"] == "census"
    assert config.get_function_config() is None


def test_a_separate_target_is_appended_by_index_label(frame, events):
    features = frame.drop(columns="income")
    target = frame["income"].iloc[2:].set_axis(range(2, 10))
    ds = B.dataset(features.iloc[:9], target, register_creation=False)
    assert ds.target_name == "income" and ds.number_of_samples == 10 and events == []
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe\.$"):
        B.dataset(frame, frame[["income"]])


def test_configured_arguments_fill_only_what_the_caller_leaves_out(frame, configured, events):
    configured({"label": "rooms", "id_col": ["city"], "train_valid_test_splits": [0.5, 0.5, 0.0]})
    ds = B.dataset(frame)
    assert ds.target_name == "rooms" and list(ds.id_feature_names) == ["city"] and sizes(ds) == (5, 5, 0)
    ds = B.dataset(frame, label=None)
    assert ds.target_name == "income" and list(ds.id_feature_names) == ["city"]
    assert events[-1][2]["dataset"]["label"] is None
    ds = B.datasets(frame.iloc[:6], None, frame.iloc[6:])
    assert ds.target_name == "rooms" and sizes(ds) == (6, 4, 0)


def test_datasets_joins_features_and_targets_per_part(frame, events):
    features, target = frame.drop(columns="income"), frame["income"]
    ds = B.datasets(training_features=features.iloc[:7], training_target=target.iloc[:7],
                    testing_features=features.iloc[7:], testing_target=target.iloc[7:], name="parts")
    assert sizes(ds) == (7, 0, 3) and ds.target_name == "income" and ds.name == "parts"
    assert events[0][1] == (ds,) and events[0][2]["dataset"]["name"] == "parts"
    ds = B.datasets(validation_features=frame, register_creation=False)
    assert sizes(ds) == (0, 10, 0) and len(events) == 1


@pytest.mark.parametrize("kwargs, part", [
    ({"training_target": "t", "validation_target": "t"}, "training"),
    ({"training_features": "f", "validation_target": "t"}, "validation"),
    ({"testing_target": "t"}, "testing"),
])
def test_a_target_without_features_is_refused(frame, kwargs, part):
    values = {"t": frame[["income"]], "f": frame}
    with pytest.raises(ValueError) as caught:
        B.datasets(**{k: values[v] for k, v in kwargs.items()})
    assert str(caught.value) == f"No {part} features provided for {part} target."


@pytest.mark.parametrize("call, argument", [
    (lambda f: B.dataset(f.to_dict("list")), "features must be a pandas DataFrame, not dict"),
    (lambda f: B.dataset(f, target=[0, 1]), "target must be a pandas DataFrame, not list"),
    (lambda f: B.datasets(f, validation_features=f.to_numpy()), "validation_features must be a pandas DataFrame, not ndarray"),
    (lambda f: B.from_dataframe(f.to_dict()), "x must be a pandas DataFrame, not dict"),
])
def test_data_that_is_not_a_frame_is_refused_by_name(frame, events, call, argument):
    with pytest.raises(TypeError) as caught:
        call(frame)
    assert str(caught.value) == argument and events == []


def test_a_failing_handler_reaches_the_caller(frame, failing_handler):
    with pytest.raises(RuntimeError, match="handler failed"):
        B.dataset(frame)


def test_entry_points_always_fill_a_simple_builder(frame, monkeypatch):
    class Sub(B):
        pass

    seen = []
    monkeypatch.setattr(B, "build", lambda self: seen.append(type(self)) or "built")
    assert Sub.dataset(frame, register_creation=False) == "built"
    assert Sub.datasets(frame, register_creation=False) == "built"
    assert seen == [B, B]
