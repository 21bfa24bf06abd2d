"""Data issues between two datasets and between two data frames."""
import numpy as np
import pandas as pd
import pytest

import orva
import orva.orva_dataissues
from orva.datasets.pandas import SimplePandasDataset
from orva.orva_dataissues import DataIssue, get_abstractdataset_issues, get_data_issues


def issue(name, feature, value):
    return DataIssue(name, feature, value, "all")


def dataset(frame, target="y", categorical=("job",), continuous=("age",), target_categorical=True):
    features = [c for c in frame.columns if c != target]
    return SimplePandasDataset(x_train=frame[features], y_train=frame[target], feature_names=features,
                               categorical_features=[c for c in categorical if c in features],
                               continuous_features=[c for c in continuous if c in features],
                               target_name=target, target_categorical=target_categorical)


@pytest.fixture
def frame():
    return pd.DataFrame({"age": [20, 30, 40, 50], "job": ["a", "b", "c", "a"], "y": [0, 1, 0, 1]})


def test_namespace_and_top_level_names():
    ns = orva.orva_dataissues
    assert ns.__all__ == ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
    assert ns.__version__ == "0.0.1" and ns.__doc__ is None
    assert orva.get_data_issues is get_data_issues and orva.DataIssue is DataIssue
    assert orva.__all__.index("get_data_issues") + 1 == orva.__all__.index("DataIssue")


# --- two datasets -----------------------------------------------------------------------------

def test_dataset_against_itself(frame):
    ds = dataset(frame)
    names = list(ds.all_feature_names)
    assert get_abstractdataset_issues(ds, ds) == [issue("Identical values", n, "") for n in ["age", "job", "y"]]
    assert get_abstractdataset_issues(ds, ds, identical_feature_filter=[]) == []
    assert list(ds.all_feature_names) == names


def test_dataset_differences_in_order(frame):
    base = dataset(frame.assign(extra=1), categorical=("job", "extra"))
    changed = frame.assign(age=[10, 30, 40, 60], job=["b", "d", "b", "b"], new=2, y=[1, 0, 1, 1])
    comparison = dataset(changed, categorical=("job", "new"))
    assert get_abstractdataset_issues(base, comparison) == [
        issue("Missing feature", None, "extra"),
        issue("Unrecognized feature", None, "new"),
        issue("Min value below base", "age", 10),
        issue("Max value above base", "age", 60),
        issue("Missing Value", "job", "a"),
        issue("Missing Value", "job", "c"),
        issue("Unrecognized Value", "job", "d"),
    ]
    # Flags switch off the presence reports only; a filter restricts its one check.
    assert get_abstractdataset_issues(base, comparison, False, False, range_feature_filter=[],
                                      unknown_category_feature_filter=["other"]) == [
        issue("Missing Value", "job", "a"), issue("Missing Value", "job", "c")]


def test_mixed_categories_are_reported_in_one_order(frame):
    # Numbers before text, each among themselves as Python orders them; a missing value last.
    base = dataset(frame.assign(job=pd.Series([2.5, "b", 1, None], dtype=object)))
    comparison = dataset(frame.assign(job=pd.Series(["c", 7, "a", 2.5], dtype=object)))
    assert base.get_feature_categories("job") == (1, 2.5, "b", None)
    found = [i for i in get_abstractdataset_issues(base, comparison, identical_feature_filter=[])
             if i.feature == "job"]
    assert [(i.name, i.value) for i in found] == [
        ("Missing Value", 1), ("Missing Value", "b"), ("Missing Value", None),
        ("Unrecognized Value", 7), ("Unrecognized Value", "a"), ("Unrecognized Value", "c")]


def test_dataset_target_names_and_kinds(frame):
    base = dataset(frame)
    renamed = dataset(frame.rename(columns={"y": "label"}), target="label")
    assert get_abstractdataset_issues(base, renamed, identical_feature_filter=[]) == [
        issue("Missing feature", None, "y"), issue("Unrecognized feature", None, "label")]
    # A categorical target is checked for categories; a name of different kinds only for identity.
    other = dataset(frame.assign(y=[0, 2, 0, 2], age=[1, 2, 3, 4]), categorical=("job", "age"), continuous=())
    assert get_abstractdataset_issues(base, other, identical_feature_filter=[]) == [
        issue("Missing Value", "y", 1), issue("Unrecognized Value", "y", 2)]


# --- two data frames --------------------------------------------------------------------------

def test_frame_against_itself_reports_identical_columns(frame):
    assert get_data_issues(frame, frame.copy()) == [issue("Identical values", c, "") for c in frame.columns]


def test_frame_differences_with_given_kinds(frame):
    comparison = frame.sample(frac=1, random_state=0).reset_index(drop=True).drop(columns="y").assign(new=0)
    comparison.loc[0, "job"] = "zzz"
    comparison.loc[1, "age"] = 0
    comparison.loc[2, "age"] = 99
    base = frame.assign(job=["a", "b", "c", "q"])
    result = get_data_issues(base, comparison, categorical_features=["job"], continuous_features=["age"])
    assert result == [
        issue("Missing feature", None, "y"),
        issue("Unrecognized feature", None, "new"),
        issue("Min value below base", "age", 0),
        issue("Max value above base", "age", 99),
        *[issue("Missing Value", "job", v) for v in sorted(set(base.job) - set(comparison.job))],
        issue("Unrecognized Value", "job", "zzz"),
    ]
    quiet = get_data_issues(base, comparison, ["job"], ["age"], None, 0, range_feature_filter=[],
                            missing_category_feature_filter=[], unknown_category_feature_filter=["job"])
    assert quiet == [issue("Unrecognized Value", "job", "zzz")]


def test_frame_kinds_guessed_from_base_only():
    # "n" is continuous in the base (every value distinct); in the comparison it would not be.
    base = pd.DataFrame({"n": np.arange(2000.0), "c": ["x", "y"] * 1000})
    comparison = pd.DataFrame({"n": [-1.0, 5.0] * 1000, "c": ["x", "w"] * 1000})
    assert get_data_issues(base, comparison) == [
        issue("Min value below base", "n", -1.0),
        issue("Missing Value", "c", "y"),
        issue("Unrecognized Value", "c", "w"),
    ]


def test_frame_with_one_kind_given_treats_the_other_as_empty(frame):
    comparison = frame.assign(age=[0, 30, 40, 50], job=["a", "b", "c", "z"])
    assert get_data_issues(frame, comparison, categorical_features=["job"], identical_feature_filter=[]) == [
        issue("Unrecognized Value", "job", "z")]
    assert get_data_issues(frame, comparison, continuous_features=["age"], identical_feature_filter=[]) == [
        issue("Min value below base", "age", 0)]
