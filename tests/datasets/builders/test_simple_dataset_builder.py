"""The simple dataset builder: its state and setters, feature kinds, split fractions, building and
column conversion."""
import numpy as np
import pandas as pd
import pytest

import orva.datasets.builders
from orva.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from orva.utils import split_dataset

SETTERS = [
    ("add_name", "dataset_name", "name"),
    ("add_target_name", "target_name", "target_name"),
    ("add_prediction_name", "prediction_name", "prediction_name"),
    ("add_feature_names", "feature_names", "feature_names"),
    ("add_feature_training_data", "training_data", "training_data"),
    ("add_target_training_data", "target_training_data", "training_target"),
    ("add_prediction_training_data", "training_data", "training_prediction"),
    ("add_feature_validation_data", "validation_data", "validation_data"),
    ("add_target_validation_data", "target_validation_data", "validation_target"),
    ("add_prediction_validation_data", "validation_data", "validation_prediction"),
    ("add_feature_test_data", "test_data", "test_data"),
    ("add_target_test_data", "target_test_data", "test_target"),
    ("add_prediction_test_data", "test_data", "test_prediction"),
    ("add_feature_data", "feature_data", "feature_data"),
    ("add_target_data", "target_data", "target_data"),
    ("add_prediction_data", "prediction_data", "prediction_data"),
]


def builder_with_features(*names):
    return SimpleDatasetBuilder().add_feature_names(list(names))


# --- state and setters ----------------------------------------------------------------------------

def test_new_builder_holds_the_reset_state():
    b = SimpleDatasetBuilder()
    for field in ("feature_data", "training_data", "validation_data", "test_data"):
        assert isinstance(getattr(b, field), pd.DataFrame) and getattr(b, field).empty, field
    for field in ("target_data", "training_target", "validation_target", "test_target"):
        series = getattr(b, field)
        assert isinstance(series, pd.Series) and series.empty and series.dtype == np.int64, field
    for field in ("prediction_data", "training_prediction", "validation_prediction", "test_prediction",
                  "prediction_name"):
        assert getattr(b, field) is None, field
    for field in ("feature_names", "categorical_features", "continuous_features", "date_features", "id_features"):
        assert getattr(b, field) == [], field
    assert (b.name, b.target_name, b.splits) == ("", "", ())
    assert b.target_categorical is True and b.prediction_categorical is True
    assert not hasattr(b, "random_seed")
    assert list(vars(b))[:2] == ["feature_data", "target_data"] and list(vars(b))[-1] == "splits"


@pytest.mark.parametrize("method, parameter, field", SETTERS)
def test_setters_store_the_very_object_and_return_the_builder(method, parameter, field):
    b = SimpleDatasetBuilder()
    value = object()
    assert getattr(b, method)(value) is b and getattr(b, field) is value
    other = SimpleDatasetBuilder()
    assert getattr(other, method)(**{parameter: value}) is other and getattr(other, field) is value


def test_flags_chain_and_the_last_call_wins():
    b = SimpleDatasetBuilder()
    assert b.set_continuous_target().set_categorical_target() is b and b.target_categorical is True
    assert b.set_continuous_prediction() is b and b.prediction_categorical is False
    assert b.set_categorical_prediction().prediction_categorical is True
    assert b.set_continuous_target().target_categorical is False


def test_builders_share_nothing_and_stored_lists_stay_the_callers():
    first, second = builder_with_features("a", "b"), builder_with_features("a", "b")
    first.add_categorical_features(["a"])
    assert second.categorical_features == [] and first.categorical_features is not second.categorical_features
    names = ["a"]
    first.add_feature_names(names)
    names.append("z")
    assert first.feature_names == ["a", "z"]
    lists = first.categorical_features
    first.reset()
    assert first.categorical_features == [] and first.categorical_features is not lists


def test_reset_empties_the_splits_but_keeps_the_seed():
    b = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.25, 0.25), random_seed=9)
    assert b.reset() is b and b.splits == () and b.random_seed == 9


def test_a_subclass_reset_runs_at_construction():
    class Sub(SimpleDatasetBuilder):
        def reset(self):
            super().reset()
            self.protected_name = "gender"
            return self

    sub = Sub()
    assert sub.protected_name == "gender" and sub.feature_names == []


def test_module_and_package_names():
    assert issubclass(DatasetError, Exception) and DatasetError.__bases__ == (Exception,)
    assert DatasetError.__doc__ == "Base class for dataset errors"
    assert DatasetError.__module__ == "orva.datasets.builders.simple_dataset_builder"
    assert SimpleDatasetBuilder.__doc__ == "A builder for the SimpleDataset class"
    assert SimpleDatasetBuilder.__bases__ == (object,)
    assert orva.datasets.builders.SimpleDatasetBuilder is SimpleDatasetBuilder
    assert orva.datasets.builders.__all__[0] == "SimpleDatasetBuilder"
    assert not hasattr(orva.datasets.builders, "DatasetError")


# --- feature kinds --------------------------------------------------------------------------------

def test_categorical_and_continuous_decide_each_other():
    b = builder_with_features("a", "b", "c", "d")
    assert b.add_categorical_features(["a"]) is b
    assert b.categorical_features == ["a"] and sorted(b.continuous_features) == ["b", "c", "d"]
    assert b.add_continuous_features(["b"]) is b
    assert b.continuous_features == ["b"] and sorted(b.categorical_features) == ["a", "c", "d"]


def test_kind_lists_are_changed_in_place_and_kept_disjoint():
    b = builder_with_features("a", "b", "c")
    lists = [b.categorical_features, b.continuous_features, b.id_features, b.date_features]
    b.add_id_features(["c"]).add_categorical_features(["a", "c"])
    assert b.categorical_features == ["a", "c"] and b.id_features == [] and b.continuous_features == ["b"]
    b.add_categorical_features([])
    assert b.categorical_features == [] and sorted(b.continuous_features) == ["a", "b", "c"]
    b.add_id_features(["a"])
    assert b.id_features == ["a"] and sorted(b.continuous_features) == ["b", "c"]
    b.add_date_features(["b"]).add_id_features(["b"])
    assert b.id_features == ["b"] and b.date_features == [] and b.continuous_features == ["c"]
    assert all(x is y for x, y in zip(lists, [b.categorical_features, b.continuous_features, b.id_features,
                                               b.date_features]))


def test_repeats_are_kept_except_among_the_continuous():
    b = builder_with_features("a", "b", "c")
    assert b.add_categorical_features(["a", "a", "b"]).categorical_features == ["a", "a", "b"]
    assert sorted(b.add_continuous_features(["a", "a", "b"]).continuous_features) == ["a", "b"]
    assert b.categorical_features == ["c"]


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features", "add_id_features",
                                    "add_date_features"])
def test_unknown_names_fail_before_anything_changes(method):
    b = builder_with_features("a", "b").add_categorical_features(["a"])
    before = (list(b.categorical_features), list(b.continuous_features))
    for names in (["age20"], ["a", "age20"]):
        with pytest.raises(DatasetError) as caught:
            getattr(b, method)(names)
        assert str(caught.value) == "The features {'age20'} are not in the set"
    with pytest.raises(TypeError):
        getattr(b, method)(None)
    assert (b.categorical_features, b.continuous_features) == before


# --- split fractions ------------------------------------------------------------------------------

@pytest.mark.parametrize("fractions, stored", [
    ((6, 2, 2), (0.6, 0.2, 0.2)),
    ((3, 1, 1), (0.6, 0.2, 0.2)),
    ((0.6, 0.3, 0.1), (0.6000000000000001, 0.30000000000000004, 0.10000000000000002)),
    ((0.5, 0.25, 0.25, 1.0), (0.25, 0.125, 0.125)),
])
def test_fractions_are_divided_by_their_sum(fractions, stored):
    b = SimpleDatasetBuilder().add_train_test_valid_splits(fractions, 5)
    assert b.splits == stored and type(b.splits) is tuple and b.random_seed == 5


@pytest.mark.parametrize("fractions", [(0.6, 0.2, 0.2), (0.8, 0.2, 0.0), (1, 0, 0), [0.5, 0.5]])
def test_fractions_adding_up_to_one_are_kept_as_given(fractions):
    assert SimpleDatasetBuilder().add_train_test_valid_splits(fractions).splits is fractions


def test_split_defaults_and_failures_keep_the_previous_values():
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)
    with pytest.raises(ZeroDivisionError):
        b.add_train_test_valid_splits((0, 0, 0), 7)
    with pytest.raises(IndexError):
        b.add_train_test_valid_splits((0.5, 0.2), 7)
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)


# --- building -------------------------------------------------------------------------------------

def test_building_without_data_fails():
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    for builder in (SimpleDatasetBuilder(), b, b.reset()):
        with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
            builder.build()


def test_one_table_is_split_by_position(recorded, frame):
    features = frame.drop(columns="income").set_axis(range(100, 110))
    target = frame["income"].set_axis(range(100, 110))
    predictions = pd.Series(range(50, 60), index=range(100, 110))
    b = (SimpleDatasetBuilder().add_feature_data(features).add_target_data(target).add_prediction_data(predictions)
         .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=2)
         .add_feature_training_data(features.iloc[:1]).add_target_training_data(target.iloc[:1]))
    kwargs = b.build().kwargs
    positions = split_dataset(features, (0.6, 0.2, 0.2), 2)
    for suffix, rows in zip(("train", "valid", "test"), positions):
        assert len(rows) == {"train": 6, "valid": 2, "test": 2}[suffix]
        pd.testing.assert_frame_equal(kwargs["x_" + suffix], features.iloc[list(rows)])
        pd.testing.assert_series_equal(kwargs["y_" + suffix], target.iloc[list(rows)])
        assert list(kwargs["prediction_" + suffix]) == [50 + r for r in rows]
    assert list(kwargs) == ["x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
                            "x_test", "y_test", "prediction_test", "feature_names", "categorical_features",
                            "continuous_features", "id_features", "date_features", "target_name",
                            "prediction_name", "name", "target_categorical", "prediction_categorical"]
    again = b.build().kwargs
    pd.testing.assert_frame_equal(again["x_valid"], kwargs["x_valid"])


def test_an_empty_fraction_gives_an_empty_part_and_missing_predictions_stay_none(recorded, frame):
    b = (SimpleDatasetBuilder().add_feature_data(frame.drop(columns="income")).add_target_data(frame["income"])
         .add_train_test_valid_splits((0.8, 0.2, 0.0)))
    kwargs = b.build().kwargs
    assert (len(kwargs["x_train"]), len(kwargs["x_valid"]), len(kwargs["x_test"])) == (8, 2, 0)
    assert list(kwargs["x_test"].columns) == ["age", "city", "rooms"]
    assert [kwargs["prediction_" + s] for s in ("train", "valid", "test")] == [None, None, None]


def test_explicit_parts_are_passed_as_held(recorded, frame):
    b = (SimpleDatasetBuilder().add_train_test_valid_splits().add_feature_training_data(frame)
         .add_target_training_data(frame["income"]).add_feature_names(["age"]).add_name("census"))
    kwargs = b.build().kwargs
    assert kwargs["x_train"] is frame and kwargs["y_train"] is b.training_target
    assert kwargs["x_valid"] is b.validation_data and kwargs["y_test"] is b.test_target
    assert kwargs["feature_names"] is b.feature_names and kwargs["categorical_features"] is b.categorical_features
    assert (kwargs["name"], kwargs["target_name"], kwargs["prediction_name"]) == ("census", "", None)
    assert kwargs["target_categorical"] is True and kwargs["prediction_categorical"] is True


def test_a_target_shorter_than_the_table_fails_in_the_selection(recorded, frame):
    b = SimpleDatasetBuilder().add_feature_data(frame).add_train_test_valid_splits()
    with pytest.raises(IndexError):
        b.build()


def test_build_makes_a_simple_pandas_dataset(frame):
    from orva.datasets.pandas import SimplePandasDataset

    b = (SimpleDatasetBuilder().add_feature_data(frame.drop(columns="income")).add_target_data(frame["income"])
         .add_feature_names(["age", "city", "rooms"]).add_categorical_features(["city"]).add_target_name("income")
         .add_train_test_valid_splits((0.6, 0.2, 0.2)))
    first, second = b.build(), b.build()
    assert type(first) is SimplePandasDataset and first is not second
    assert first.name == "" and first.target_name == "income"
    assert first.overall_checksum == second.overall_checksum and first.id != second.id
    assert (first.number_of_training_samples, first.number_of_validation_samples,
            first.number_of_testing_samples) == (6, 2, 2)


# --- column conversion ----------------------------------------------------------------------------

def test_text_numbers_become_numbers_and_other_text_stays():
    df = pd.DataFrame({"whole": ["1", "2", "3"], "mixed": ["1", "x", "3"], "real": ["1.5", "2", "-3"],
                       "when": ["2021-01-02", "2021-02-03", "2021-03-04"]})
    assert SimpleDatasetBuilder.smart_convert_dataframe(df, ["when"]) is None
    assert df["whole"].dtype == np.int64 and df["real"].dtype == np.float64
    assert df["mixed"].tolist() == ["1", "x", "3"] and df["when"].dtype == object


@pytest.mark.parametrize("datetime_format, values", [
    ("", ["2021-01-02", "2021-02-03"]),
    ("%d/%m/%Y", ["02/01/2021", "03/02/2021"]),
])
def test_listed_date_columns_become_dates_when_asked(datetime_format, values):
    df = pd.DataFrame({"when": values, "other": values})
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["when", "absent"], True, datetime_format)
    assert df["when"].tolist() == [pd.Timestamp("2021-01-02"), pd.Timestamp("2021-02-03")]
    assert df["other"].dtype == object


def test_unparsable_dates_stay_and_date_columns_skip_the_numeric_step():
    stamps = pd.to_datetime(pd.Series(["2021-01-02", "2021-02-03"]))
    df = pd.DataFrame({"bad": ["2021-01-02", "soon"], "stamp": stamps})
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["bad", "stamp"], convert_date_cols=True)
    assert df["bad"].tolist() == ["2021-01-02", "soon"] and df["stamp"].dtype == stamps.dtype
    SimpleDatasetBuilder.smart_convert_dataframe(df, None, True)
    assert df["stamp"].dtype == stamps.dtype
    empty = pd.DataFrame()
    SimpleDatasetBuilder.smart_convert_dataframe(empty, None)
    assert empty.empty


def test_columns_already_numbers_are_left_in_place_and_convert_as_before():
    rng = np.random.default_rng(5)
    n = 200
    df = pd.DataFrame({
        "i64": rng.integers(-9, 9, n), "f64": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "i32": rng.integers(0, 9, n).astype(np.int32), "u8": rng.integers(0, 9, n).astype(np.uint8),
        "flag": rng.random(n) < 0.5, "nullable": pd.array(rng.integers(0, 5, n), dtype="Int64"),
        "digits": rng.integers(0, 99, n).astype(str).astype(object), "text": rng.choice(["a", "b"], n).astype(object),
        "ints": pd.Series(rng.integers(0, 5, n).tolist(), dtype=object), "cat": pd.Categorical(rng.choice(["x", "y"], n)),
    })
    # Every column converted and written back, as a column that needs converting is.
    expected = df.copy()
    for c in expected.columns:
        try:
            expected[c] = pd.to_numeric(expected[c])
        except (ValueError, TypeError):
            pass
    kept = {c: df[c].to_numpy() for c in ("i64", "f64", "i32")}
    SimpleDatasetBuilder.smart_convert_dataframe(df, None)
    pd.testing.assert_frame_equal(df, expected, check_exact=True)
    assert all(np.shares_memory(df[c].to_numpy(), values) for c, values in kept.items())


def test_top_level_binding_and_loading_order(run_python):
    out = run_python("""
        import sys
        from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
        import orva, orva.datasets
        print(orva.SimpleDatasetBuilder is SimpleDatasetBuilder is orva.datasets.SimpleDatasetBuilder,
              orva.__all__.index("SimpleDatasetBuilder") < orva.__all__.index("load_config"),
              "orva.datasets.pandas.simple_pandas_dataset" in sys.modules)
    """).stdout
    assert out.split() == ["True", "True", "True"]
