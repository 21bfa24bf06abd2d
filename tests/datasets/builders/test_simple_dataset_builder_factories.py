"""The simple dataset builder's factories: one DataFrame, split DataFrames and NumPy arrays."""
import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from orva.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder

B = SimpleDatasetBuilder


def binary_table(rows):
    """An integer feature and an integer 0/1 target, each with two distinct values."""
    return pd.DataFrame({"flag": [i % 2 for i in range(rows)], "label": [(i // 2) % 2 for i in range(rows)]})


# --- one DataFrame --------------------------------------------------------------------------------

def test_the_last_column_is_the_target_and_the_rest_features(frame):
    b = B.from_dataframe(frame)
    assert type(b) is B and b.feature_names == ["age", "city", "rooms"] and b.target_name == "income"
    pd.testing.assert_frame_equal(b.feature_data, frame.drop(columns="income"))
    pd.testing.assert_series_equal(b.target_data, frame["income"])
    assert (b.splits, b.random_seed, b.name) == ((0.6, 0.2, 0.2), 2, "")
    assert b.prediction_name is None and b.prediction_data is None
    assert b.training_data.empty and b.target_categorical is False
    assert b.categorical_features == ["city"] and sorted(b.continuous_features) == ["age", "rooms"]


@pytest.mark.parametrize("target", [None, "", 0])
def test_a_false_target_selects_the_last_column(frame, target):
    assert B.from_dataframe(frame, target_feature=target).target_name == "income"


def test_frames_labelled_by_numbers_keep_their_labels():
    df = pd.DataFrame({0: list("ab") * 5, 1: range(10), 2: [0, 1] * 5})
    b = B.from_dataframe(df)
    assert b.target_name == 2 and b.categorical_features == [0] and b.continuous_features == [1]
    b = B.from_dataframe(df, target_feature=0)
    assert b.target_name == 0 and b.feature_names == [1, 2] and b.target_categorical is True
    b = B.from_split_dataframes(df)
    assert b.target_name == "2" and list(b.categorical_features) == [0] and b.continuous_features == [1]


def test_named_target_prediction_and_name(frame):
    df = frame.assign(score=range(10))
    b = B.from_dataframe(df, (0.5, 0.3, 0.2), "rooms", "score", dataset_name="census", random_seed=4)
    assert b.target_name == "rooms" and b.feature_names == ["age", "city", "income"]
    assert list(b.feature_data.columns) == b.feature_names
    assert b.prediction_name == "score" and b.prediction_data.tolist() == list(range(10))
    assert (b.name, b.splits, b.random_seed) == ("census", (0.5, 0.3, 0.2), 4)


@pytest.mark.parametrize("kwargs, message", [
    ({"target_feature": "salary"}, "Target feature salary not present in dataframe."),
    ({"prediction_feature": ""}, "Prediction feature  not present in dataframe."),
    ({"target_feature": "salary", "prediction_feature": "x"}, "Target feature salary not present in dataframe."),
    ({"cat_features": ["score"], "prediction_feature": "score"},
     "Categorical features specified that are not present in dataframe."),
    ({"id_features": ["income"]}, "The features {'income'} are not in the set"),
])
def test_one_frame_failures(frame, kwargs, message):
    with pytest.raises(DatasetError) as caught:
        B.from_dataframe(frame.assign(score=1)[["score", "age", "city", "rooms", "income"]], **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("make", [
    lambda empty: SimpleDatasetBuilder.from_dataframe(empty),
    lambda empty: SimpleDatasetBuilder.dataset(empty, label="income", register_creation=False),
    lambda empty: BiasDatasetBuilder.from_dataframe(empty, protected_feature="sex"),
    lambda empty: BiasDatasetBuilder.dataset(empty, label="income", bias_params=BiasParams("sex", "m", "f", 1, 0),
                                             register_creation=False),
    lambda empty: BiasDatasetBuilder.from_dataframe(empty),  # with a generated protected column
])
def test_a_frame_without_rows_is_refused(frame, make):
    with pytest.raises(ValueError, match=r"^The dataframe has no rows\.$"):
        make(frame.assign(sex="m").iloc[:0])


def test_duplicate_labels_fail_even_away_from_the_target(frame):
    df = pd.concat([frame[["age"]], frame], axis=1)
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe\.$"):
        B.from_dataframe(df)


def test_categorical_names_decide_the_kinds(frame):
    cats = ["income", "rooms"]
    b = B.from_dataframe(frame, cat_features=cats, cont_features=["rooms"])
    assert b.categorical_features == ["rooms"] and sorted(b.continuous_features) == ["age", "city"]
    assert b.target_categorical is True and cats == ["income", "rooms"]
    b = B.from_dataframe(frame, cont_features=["age", "nothing"])
    assert sorted(b.categorical_features) == ["city", "rooms"] and b.continuous_features == ["age"]


def test_identifiers_and_dates_leave_the_categorical_list(frame):
    df = frame.assign(when=["2021-01-0%d" % (i % 9 + 1) for i in range(10)], key=list("qwertyuiop"))
    b = B.from_dataframe(df, id_features=["key", "when"], date_features=["when"], cat_features=["when", "key", "city"],
                         target_feature="income")
    assert b.categorical_features == ["city"] and b.date_features == ["when"] and b.id_features == ["key"]
    assert sorted(b.continuous_features) == ["age", "rooms"]
    assert b.feature_names == ["age", "city", "rooms", "when", "key"]
    assert b.feature_data["when"].dtype == object


@pytest.mark.parametrize("rows, categorical", [(2000, False), (2001, True)])
def test_two_values_are_categorical_only_in_large_tables(rows, categorical):
    b = B.from_dataframe(binary_table(rows))
    assert b.target_categorical is categorical and (b.categorical_features == ["flag"]) is categorical


def test_the_callers_frame_is_untouched_and_a_subclass_gets_its_own_builder():
    class Sub(B):
        pass

    df = pd.DataFrame({"n": ["1", "2", "3"], "when": ["2021-01-01", "2021-01-02", "2021-01-03"], "y": list("abc")})
    before = df.copy()
    b = Sub.from_dataframe(df, date_features=["when"], convert_date_cols=True)
    pd.testing.assert_frame_equal(df, before)
    assert type(b) is Sub and b.feature_data["n"].dtype == np.int64
    assert pd.api.types.is_datetime64_any_dtype(b.feature_data["when"]) and b.target_categorical is True


# --- split DataFrames -----------------------------------------------------------------------------

def test_split_frames_fill_the_parts(frame):
    df = frame.assign(score=range(10))
    b = B.from_split_dataframes(df.iloc[:6], df.iloc[6:8], df.iloc[8:], "income", "score", cat_features=["city"],
                                dataset_name="census")
    assert type(b) is B and b.feature_names == ["age", "city", "rooms"] and b.target_name == "income"
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [6, 2, 2]
    assert b.test_target.tolist() == [0, 1] and b.test_prediction.tolist() == [8, 9]
    assert [len(b.training_prediction), len(b.validation_prediction)] == [6, 2]
    assert list(b.categorical_features) == ["city"] and sorted(b.continuous_features) == ["age", "rooms"]
    assert b.name == "census" and b.splits == () and b.feature_data.empty
    assert b.prediction_name == "score" and b.target_categorical is False


def test_absent_parts_are_empty_with_the_given_columns(frame):
    b = B.from_split_dataframes(training=frame, target_feature="income", cat_features=["city"])
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [10, 0, 0]
    assert list(b.validation_data.columns) == ["age", "city", "rooms"]
    assert b.training_data["rooms"].dtype == np.int64
    b = B.from_split_dataframes(validation=frame, cat_features=["city"])
    assert b.training_data.empty and b.validation_target.tolist() == frame["income"].tolist()


def test_an_unnamed_target_is_the_last_column_named_as_text():
    df = pd.DataFrame({"a": ["x", "y"] * 3, 7: [1, 0] * 3})
    b = B.from_split_dataframes(df, cat_features=["a"])
    assert b.target_name == "7" and b.feature_names == ["a"]
    b = B.from_split_dataframes(df, prediction_feature=7, cat_features=["a"])
    assert b.feature_names == ["a"] and b.training_prediction.tolist() == [1, 0] * 3


@pytest.mark.parametrize("parts, message", [
    ({"training": "dup"}, "Duplicate columns in training dataframe."),
    ({"training": "ok", "validation": "dup"}, "Duplicate columns in validation dataframe."),
    ({"training": "ok", "validation": "extra"}, "Validation dataframe contains columns not in training dataframe"),
    ({"training": "ok", "testing": "dup"}, "Duplicate columns in testing dataframe."),
    ({"training": "ok", "testing": "extra"}, "Testing dataframe contains columns not in training dataframe"),
    ({"training": "empty"}, "No feature data provided."),
    ({}, "No feature data provided."),
    ({"training": "ok", "target_feature": "salary"}, "Target feature salary not present in dataframes."),
    ({"training": "ok", "prediction_feature": "score"}, "Prediction feature score not present in dataframe."),
    ({"testing": "fewer", "training": "ok", "cat_features": ["age"]},
     "Categorical features specified that are not present in dataframe."),
])
def test_split_frame_failures(frame, parts, message):
    frames = {"ok": frame, "dup": pd.concat([frame, frame[["age"]]], axis=1), "extra": frame.assign(extra=1),
              "empty": frame.iloc[:0], "fewer": frame.drop(columns="age")}
    kwargs = {k: frames[v] if isinstance(v, str) and k in ("training", "validation", "testing") else v
              for k, v in parts.items()}
    with pytest.raises(DatasetError) as caught:
        B.from_split_dataframes(**kwargs)
    assert str(caught.value) == message


def test_split_kinds_follow_the_one_frame_rules(frame):
    b = B.from_split_dataframes(frame, frame, cont_features=["age"])
    assert sorted(b.categorical_features) == ["city", "rooms"] and b.continuous_features == ["age"]
    b = B.from_split_dataframes(frame, cat_features=["income", "city"], cont_features=["city"], id_features=[])
    assert list(b.categorical_features) == ["city"] and b.target_categorical is True
    b = B.from_split_dataframes(binary_table(1500), binary_table(501))
    assert b.target_categorical is True and list(b.categorical_features) == ["flag"]


def test_split_frames_are_untouched_and_a_subclass_gets_its_own_builder(frame):
    class Sub(B):
        pass

    text = frame.astype({"rooms": str})
    before = text.copy()
    b = Sub.from_split_dataframes(text, cat_features=["city"])
    pd.testing.assert_frame_equal(text, before)
    assert type(b) is Sub and b.training_data["rooms"].dtype == np.int64
    assert Sub.from_split_dataframes(text, cat_features=["city"]) is not b


# --- arrays ---------------------------------------------------------------------------------------

def test_an_array_is_labelled_and_handed_to_the_frame_factory():
    x = np.arange(70).reshape(10, 7) % 5
    names = list("abcdefg")
    b = B.from_nparray(x, names)
    assert b.feature_names == names[:6] and b.target_name == "g" and len(b.feature_data) == 10
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)
    b = B.from_nparray(x, names, "a", None, None, None, None, None, False, "", "arrays", (0.5, 0.5, 0.0), 3)
    assert (b.target_name, b.name, b.splits, b.random_seed) == ("a", "arrays", (0.5, 0.5, 0.0), 3)


def test_split_arrays_are_labelled_and_handed_to_the_split_factory():
    x = np.arange(60).reshape(10, 6)
    b = B.from_split_nparrays(x[:6], x[6:8], x[8:], list("abcdef"), cat_features=[], dataset_name="arrays")
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [6, 2, 2]
    assert b.target_name == "f" and b.name == "arrays" and b.test_target.tolist() == [53, 59]


@pytest.mark.parametrize("columns, message", [
    ((7, 6, 6), "training array."),
    ((6, 7, 7), "validation array."),
    ((6, 6, 7), "testing array."),
])
def test_array_column_counts_must_match_the_names(columns, message):
    arrays = [np.zeros((2, n)) for n in columns]
    with pytest.raises(DatasetError) as caught:
        B.from_split_nparrays(*arrays, list("abcdef"))
    assert str(caught.value) == "The number of feature names does not match the number of columns in the " + message
    with pytest.raises(DatasetError, match=r"in the provided array\.$"):
        B.from_nparray(np.zeros((2, 7)), list("abcdef"))
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe\.$"):
        B.from_nparray(np.zeros((2, 2)), ["a", "a"])
