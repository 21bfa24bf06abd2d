"""The bias builder's one-call entry points `dataset`, `datasets` and `bias_params`."""
import inspect

import pytest

from orva import config
from orva.biasparams import BiasParams
from orva.datasets import BiasDataset
from orva.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from orva.db.events import Events

B = BiasDatasetBuilder
SEX = BiasParams("sex", "m", "f", 1, 0)


@pytest.fixture
def people(frame):
    return frame.assign(sex=list("mf") * 5)[["age", "city", "sex", "rooms", "income"]]


def sizes(ds):
    return ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples


def test_signatures():
    sig = inspect.signature(B.dataset)
    assert sig.parameters["train_valid_test_splits"].default == (0.8, 0.2, 0.0)
    assert sig.return_annotation is BiasDataset
    assert inspect.signature(B.build).return_annotation is BiasDataset
    assert list(inspect.signature(B.bias_params).parameters) == [
        "bias_params", "protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]


def test_dataset_with_no_protected_feature_generates_one_and_announces(frame, events):
    ds = B.dataset(frame)
    assert sizes(ds) == (8, 2, 0) and ds.protected_name == "protected_feature0169"
    [(event, args, recorded)] = events
    assert event is Events.DATASET_CREATED and args == (ds,)
    assert recorded["dataset"]["random_seed"] == 2
    assert config.get_function_config() is None


@pytest.mark.parametrize("remove, retained", [(True, False), (False, True), (None, True)])
def test_dataset_takes_the_protected_column_from_bias_params(people, events, remove, retained):
    ds = B.dataset(people, label="income", bias_params=SEX, remove_protected_from_features=remove,
                   register_creation=False)
    assert ds.protected_name == "sex" and events == []
    assert ("sex" in ds.feature_names) is retained


def test_dataset_with_a_separate_target(people):
    ds = B.dataset(people.drop(columns="income"), people[["income"]], label="income", bias_params=SEX,
                   register_creation=False)
    assert ds.target_name == "income" and ds.number_of_samples == 10


def test_configured_arguments_fill_only_what_the_caller_leaves_out(people, configured, events):
    configured({"label": "income", "bias_params": {"protected": "sex", "privileged": "m", "unprivileged": "f",
                                                   "positive_outcome_label": 1, "negative_outcome_label": 0}})
    ds = B.dataset(people)
    assert ds.target_name == "income" and ds.protected_name == "sex"
    assert events[-1][2]["dataset"]["bias_params"] == SEX
    ds = B.dataset(people, bias_params=None, label=None)
    assert ds.protected_name.startswith("protected_feature") and ds.target_name == "income"
    ds = B.datasets(people.iloc[:6], None, people.iloc[6:])
    assert ds.protected_name == "sex" and sizes(ds) == (6, 4, 0)
    assert B.bias_params() == SEX


def test_datasets_joins_parts_and_refuses_a_target_without_features(people, events):
    features, target = people.drop(columns="income"), people[["income"]]
    ds = B.datasets(features.iloc[:7], target.iloc[:7], testing_features=features.iloc[7:],
                    testing_target=target.iloc[7:], bias_params=SEX, name="parts")
    assert sizes(ds) == (7, 0, 3) and ds.target_name == "income" and ds.protected_name == "sex"
    assert "sex" not in ds.feature_names and events[0][1] == (ds,)
    with pytest.raises(ValueError, match="^No training features provided for training target.$"):
        B.datasets(training_target=target, validation_target=target)
    assert len(events) == 1


def test_bias_params_without_configuration():
    config.clear_config()
    assert B.bias_params(protected="sex") == BiasParams("sex", None, None, None, None)
    assert B.bias_params(SEX, protected="age") is SEX


def test_a_mapping_for_bias_params_fails_before_any_data_work(people):
    with pytest.raises(AttributeError):
        B.dataset(None, bias_params={"protected": "sex"})


def test_data_that_is_not_a_frame_is_refused_by_name(people):
    with pytest.raises(TypeError, match=r"^features must be a pandas DataFrame, not dict$"):
        B.dataset(people.to_dict("list"), label="income")
    with pytest.raises(TypeError, match=r"^x must be a pandas DataFrame, not list$"):
        B.from_dataframe([[1, 2]])


def test_a_failing_handler_reaches_the_caller(people, failing_handler):
    with pytest.raises(RuntimeError, match="handler failed"):
        B.dataset(people, bias_params=SEX)


def test_entry_points_always_fill_a_bias_builder(people, monkeypatch):
    class Sub(B):
        pass

    seen = []
    monkeypatch.setattr(B, "build", lambda self: seen.append(type(self)) or "built")
    assert Sub.dataset(people, register_creation=False) == "built"
    assert Sub.datasets(people, register_creation=False) == "built"
    assert seen == [B, B]
