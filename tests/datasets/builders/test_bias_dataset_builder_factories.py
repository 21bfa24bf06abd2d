"""The bias dataset builder's factories: one DataFrame or array, split DataFrames or arrays."""
import re

import numpy as np
import pandas as pd
import pytest

from orva.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from orva.datasets.builders.simple_dataset_builder import DatasetError

B = BiasDatasetBuilder
GENERATED = re.compile(r"^protected_feature0\d{3}$")


class Sub(BiasDatasetBuilder):
    pass


@pytest.fixture
def people(frame):
    """The builders' sample frame with a text protected column "sex" before the target."""
    return frame.assign(sex=list("mf") * 5)[["age", "city", "sex", "rooms", "income"]]


def parts(people):
    return people.iloc[:6].copy(), people.iloc[6:8].copy(), people.iloc[8:].copy()


# --- one DataFrame --------------------------------------------------------------------------------

def test_named_protected_feature_leaves_the_features(people):
    cats = ["city", "sex"]
    b = Sub.from_dataframe(people, target_feature="income", protected_feature="sex", cat_features=cats,
                           cont_features=["age", "rooms"], random_seed=5)
    assert type(b) is Sub and b.protected_name == "sex" and b.retain_protected_feature is False
    assert b.feature_names == ["age", "city", "rooms"] and "sex" not in b.feature_data
    assert b.categorical_features == ["city"] and cats == ["city", "sex"]
    pd.testing.assert_series_equal(b.protected_data, people["sex"])
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 5)
    ds = b.build()
    assert ds.protected_name == "sex"


def test_retained_protected_feature_stays_among_the_features(people):
    b = B.from_dataframe(people, target_feature="income", protected_feature="sex", cat_features=["city", "sex"],
                         retain_protected_feature=True)
    assert "sex" in b.feature_names and sorted(b.categorical_features) == ["city", "sex"]
    assert b.retain_protected_feature is False  # the flag is not the factory's business


def test_generated_protected_feature_is_seeded_and_leaves_the_frame_alone(frame):
    before = frame.copy()
    b = B.from_dataframe(frame)
    assert GENERATED.match(b.protected_name) and b.protected_name == "protected_feature0169"
    assert set(b.protected_data) <= {0, 1} and len(b.protected_data) == len(frame)
    assert b.protected_name not in b.feature_names and b.target_name == "income"
    pd.testing.assert_frame_equal(frame, before)
    again = B.from_dataframe(frame)
    assert again.protected_name == b.protected_name and again.protected_data.tolist() == b.protected_data.tolist()
    assert B.from_dataframe(frame, random_seed=11).protected_name != b.protected_name


def test_retained_generated_column_becomes_the_default_target(frame):
    b = B.from_dataframe(frame, retain_protected_feature=True)
    assert b.target_name == b.protected_name


@pytest.mark.parametrize("protected, message", [
    ("gender", "Protected feature gender not present in dataframe."),
    ("", "Protected feature  not present in dataframe."),
])
def test_missing_protected_feature(people, protected, message):
    with pytest.raises(DatasetError, match=f"^{message}$"):
        B.from_dataframe(people, protected_feature=protected)


def test_protected_strings_are_kept_as_they_are(people):
    b = B.from_dataframe(people.assign(sex=["0", "1"] * 5), protected_feature="sex")
    assert b.protected_data.tolist() == ["0", "1"] * 5


def test_from_nparray(people):
    names = list(people.columns)
    b = Sub.from_nparray(people.to_numpy(), names, target_feature="income", protected_feature="sex", random_seed=3)
    assert type(b) is Sub and b.protected_data.tolist() == list("mf") * 5 and b.random_seed == 3
    assert b.feature_names == ["age", "city", "rooms"]
    with pytest.raises(DatasetError, match="^The number of feature names does not match the number of columns "
                                           "in the provided array.$"):
        B.from_nparray(np.zeros((3, 7)), list("abcdef"))
    with pytest.raises(DatasetError, match="^Protected feature g not present in dataframe.$"):
        B.from_nparray(np.zeros((3, 2)), ["a", "b"], protected_feature="g")


# --- split DataFrames -----------------------------------------------------------------------------

def test_split_frames_with_a_named_protected_feature(people):
    training, validation, testing = parts(people)
    cats = ["city", "sex"]
    b = Sub.from_split_dataframes(training, validation, testing, target_feature="income", cat_features=cats,
                                  protected_feature="sex")
    assert type(b) is Sub and b.protected_name == "sex" and "sex" not in b.feature_names
    assert list(b.categorical_features) == ["city"] and cats == ["city", "sex"]
    assert "sex" in training  # the caller's part keeps its column
    assert b.protected_training_data.tolist() == list("mfmfmf") and b.protected_testing_data.tolist() == list("mf")
    assert b.protected_data.empty
    assert b.build().protected_name == "sex"


def test_split_frames_with_a_generated_protected_feature(people):
    training, validation, _ = parts(people)
    before = training.copy()
    b = B.from_split_dataframes(training, validation, None, target_feature="income")
    assert b.protected_name == "protected_feature0169"
    assert len(b.protected_training_data) == 6 and set(b.protected_validation_data) <= {0, 1}
    assert b.protected_testing_data.empty and b.protected_testing_data.dtype == np.int64
    pd.testing.assert_frame_equal(training, before)  # the caller's frames gain no column
    again = B.from_split_dataframes(training, validation, None, target_feature="income")
    assert again.protected_training_data.tolist() == b.protected_training_data.tolist()
    assert B.from_split_dataframes(training, random_seed=7).feature_names == b.feature_names


def test_split_frames_retaining_the_protected_feature(people):
    b = B.from_split_dataframes(*parts(people), target_feature="income", protected_feature="sex",
                                cat_features=["city", "sex"], retain_protected_feature=True)
    assert "sex" in b.feature_names and sorted(b.categorical_features) == ["city", "sex"]


@pytest.mark.parametrize("missing, message", [
    (2, "Protected feature sex not present in testing dataframe."),
    (0, "Protected feature sex not present in training dataframe."),
])
def test_split_frames_missing_the_protected_feature(people, missing, message):
    frames = list(parts(people))
    frames[missing] = frames[missing].drop(columns="sex")
    with pytest.raises(DatasetError, match=f"^{message}$"):
        B.from_split_dataframes(*frames, protected_feature="sex")


def test_split_protected_values_become_numbers_when_they_all_parse(people):
    training, validation, testing = parts(people.assign(sex=["0", "1"] * 5))
    testing["sex"] = ["0", "x"]
    b = B.from_split_dataframes(training, validation, testing, protected_feature="sex")
    assert b.protected_training_data.tolist() == [0, 1] * 3 and b.protected_testing_data.tolist() == ["0", "x"]


def test_split_nparrays(people):
    arrays = [p.to_numpy() for p in parts(people.drop(columns="sex"))]
    names = ["age", "city", "rooms", "income"]
    b = Sub.from_split_nparrays(*arrays, names)
    assert type(b) is Sub and b.protected_name == "protected_feature0169" and b.feature_names == names[:-1]
    assert len(b.protected_validation_data) == 2
    bad = [a[:, :3] for a in arrays]
    with pytest.raises(DatasetError, match="^The number of feature names does not match the number of columns "
                                           "in the validation array.$"):
        B.from_split_nparrays(arrays[0], bad[1], bad[2], names)


@pytest.mark.parametrize("kwargs", [dict(protected_feature="sex"),
                                    dict(protected_feature="sex", retain_protected_feature=True),
                                    dict()])
def test_the_dataset_keeps_its_own_data_when_the_callers_frame_changes(people, kwargs):
    given = people.copy()
    builder = B.from_dataframe(given, target_feature="income", **kwargs)
    pd.testing.assert_frame_equal(given, people)
    given.loc[:, :] = given.iloc[::-1].to_numpy()  # every column written in place, the protected one too
    dataset = builder.build()
    expected = B.from_dataframe(people.copy(), target_feature="income", **kwargs).build()
    pd.testing.assert_frame_equal(dataset.features, expected.features, check_exact=True)
    pd.testing.assert_series_equal(dataset.protected, expected.protected, check_exact=True)
    pd.testing.assert_series_equal(dataset.target, expected.target, check_exact=True)
