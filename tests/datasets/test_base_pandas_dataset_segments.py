"""The pandas dataset core: segment data and counts, segment statistics."""
import math

import numpy as np
import pandas as pd
import pytest

from orva.datasets.abstract_dataset import DatasetSegment
from pandas_core import PandasDataset  # the least concrete pandas dataset

NAN = np.nan
ALL, TRAINING, VALIDATION, TESTING = DatasetSegment


def frame(index, **columns):
    rows = len(next(iter(columns.values())))
    columns["day"] = pd.date_range("2024-01-01", periods=rows)
    columns["pid"] = [f"p{i}" for i in index]
    return pd.DataFrame(columns, index=index)


def build(predictions=False, **parts):
    """Training rows 4, validation rows 9, test rows 3, each labelled from an offset."""
    kwargs = dict(
        x_train=frame(range(100, 104), a=[1, 2, 3, 10], f=[1.5, NAN, 0.5, 2.0], c=["b", None, "a", "b"],
                      k=[3, 1, 3, 2]),
        y_train=pd.Series([0, 1, 0, 1], index=range(100, 104), name="income"),
        x_valid=frame(range(20, 29), a=list(range(1, 10)), f=[NAN] * 9, c=["z"] * 9, k=[0, 0, 0, 7, 0, 0, 0, 7, 7]),
        y_valid=pd.Series([1, 0, 1, 5, 0, 1, 0, 6, 7], index=range(20, 29), name="income"),
        x_test=frame(range(3), a=[1, 2, 3], f=[4.0, 4.0, 4.0], c=["q", "r", "s"], k=[1, 1, 1]),
        y_test=pd.Series([1, 1, 0], name="income"),
        feature_names=["a", "f", "c", "k", "day", "pid"], categorical_features=["c", "k"],
        continuous_features=["a", "f"], date_features=["day"], id_features=["pid"], target_name="income",
    )
    if predictions:
        kwargs.update(prediction_train=kwargs["y_train"].rename("pred"),
                      prediction_valid=(kwargs["y_valid"] * 10).rename("pred"),
                      prediction_test=kwargs["y_test"].rename("pred"), prediction_name="pred")
    kwargs.update(parts)
    return PandasDataset(**kwargs)


@pytest.fixture
def ds():
    return build()


# --- counts -------------------------------------------------------------------------------------

@pytest.mark.parametrize("segment, rows", [(ALL, 16), (TRAINING, 4), (VALIDATION, 9), (TESTING, 3)])
def test_empty_condition_counts_the_stored_rows_without_masks(ds, segment, rows):
    assert ds.filter_count("", segment) == rows
    assert all(len(cache) == 0 for cache in ds._eval_cache.values())


def test_counts_are_memoised(ds, monkeypatch):
    calls = []
    get_eval = ds.get_eval
    monkeypatch.setattr(ds, "get_eval", lambda *args: calls.append(args) or get_eval(*args))
    assert ds.filter_count("`a` > 2", VALIDATION) == 7
    assert ds.filter_count("`a` > 2", VALIDATION) == 7
    assert ds.filter_count("`a` > 2") == 10
    assert calls == [(VALIDATION, "`a` > 2"), (ALL, "`a` > 2")]
    assert ds.filter_count("`income` == 1") == 7
    with pytest.raises(TypeError):
        ds.filter_count(["`a` > 2"])


def test_condition_matching_no_row(ds):
    assert ds.filter_count("`a` > 100", TRAINING) == 0
    column = ds.get_segment_data("f", TRAINING, "`a` > 100")
    assert len(column) == 0 and column.name == "f"
    features, predictions, target, exclude = ds.get_metric_calculation_params("`a` > 100")
    assert features.shape == (0, 4) and len(target) == 0 and predictions is None and exclude is None


# --- segment data -------------------------------------------------------------------------------

def test_segment_data_keeps_labels_metric_inputs_are_renumbered():
    ds = build(predictions=True)
    target = ds.get_segment_data("income", VALIDATION, "`k` == 7")
    assert list(target.index) == [3, 7, 8] and list(target) == [5, 6, 7]
    assert ds.get_segment_data("income", VALIDATION, "`k` == 7") is target
    features, predictions, target, exclude = ds.get_metric_calculation_params("`k` == 7")
    assert list(features.columns) == ["a", "f", "c", "k"]  # no identifier or date features
    assert list(features["a"]) == [4, 8, 9]
    assert list(predictions) == [50, 60, 70] and list(target) == [5, 6, 7] and exclude is None
    assert all(list(part.index) == [0, 1, 2] for part in (features, predictions, target))


def test_segment_data_of_each_part(ds):
    assert list(ds.get_segment_data("a", TRAINING, "`f` > 1")) == [1, 10]
    assert list(ds.get_segment_data("a", TESTING)) == [1, 2, 3]
    assert list(ds.get_segment_data("income", ALL, "`a` == 3").index) == [2, 6, 15]
    assert list(ds.get_segment_data("income")) == [0, 1, 0, 1, 1, 0, 1, 5, 0, 1, 0, 6, 7, 1, 1, 0]
    features, predictions, target, exclude = ds.get_metric_calculation_params()
    assert features.shape == (9, 4) and predictions is None and list(target.index) == list(range(9))


def test_segment_data_failures():
    ds = build(predictions=True)
    with pytest.raises(ValueError, match="^Unknown feature pred$"):
        ds.get_segment_data("pred")
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        ds.get_segment_data("nope", TRAINING)
    # The condition is evaluated before the name is looked at; the target is no training column.
    with pytest.raises(Exception, match="income") as info:
        ds.get_segment_data("nope", TRAINING, "`income` == 1")
    assert "Unknown feature" not in str(info.value)


# --- statistics ---------------------------------------------------------------------------------

@pytest.mark.parametrize("stat, args, segment, mask, expected", [
    ("median", ("a",), TRAINING, "", 2.5),
    ("mean", ("a",), TRAINING, "", 4.0),
    ("median", ("f",), TRAINING, "", 1.5),  # missing values skipped
    ("mean", ("f",), ALL, "`a` < 3", 9.5 / 3),
    ("mean", ("a",), VALIDATION, "", 5.0),  # exactly the validation rows
    ("median", ("income",), VALIDATION, "`k` == 7", 6.0),
    ("quantiles", ("a", [0.25, 0.5, 0.9]), VALIDATION, "`a` <= 5", [2.0, 3.0, 4.6]),
    ("quantiles", ("a", [0.75, 0.25]), TRAINING, "", [4.75, 1.75]),
    ("feature_min", ("f",), ALL, "", 0.5),
    ("feature_max", ("f",), TRAINING, "", 2.0),
    ("feature_min", ("c",), TRAINING, "", "a"),
    ("feature_max", ("c",), ALL, "", "z"),
    ("feature_max", ("day",), TRAINING, "", pd.Timestamp("2024-01-04")),
    ("get_feature_categories", ("k",), TRAINING, "", (1, 2, 3)),
    ("get_feature_categories", ("income",), VALIDATION, "", (0, 1, 5, 6, 7)),
    ("all_identical", ("c",), VALIDATION, "", True),
    ("all_identical", ("a",), TESTING, "", False),
])
def test_statistics(ds, stat, args, segment, mask, expected):
    result = getattr(ds, stat)(*args, segment, mask)
    assert result == expected
    assert type(result) is type(expected) or not isinstance(expected, (list, tuple))


@pytest.mark.parametrize("stat", ["median", "mean", "feature_min", "feature_max"])
def test_empty_selection_gives_nan(ds, stat):
    assert math.isnan(getattr(ds, stat)("f", TRAINING, "`a` > 100"))


def test_distinct_values_with_missing_ones_last(ds):
    floats = ds.get_feature_categories("f")
    assert floats[:3] == (0.5, 1.5, 2.0) and floats[3] == 4.0 and math.isnan(floats[4]) and len(floats) == 5
    assert ds.get_feature_categories("c", TRAINING) == ("a", "b", None)
    assert ds.get_feature_categories("day", TESTING) == tuple(pd.date_range("2024-01-01", periods=3))
    assert ds.all_identical("f", VALIDATION)  # every value missing
    assert not ds.all_identical("f", TRAINING, "`a` > 100")  # no rows


def test_names_neither_feature_nor_target():
    ds = build(predictions=True)
    assert ds.get_feature_categories("pred") == () and ds.get_feature_categories("nope", mask="bad ===") == ()
    with pytest.raises(ValueError, match="^Unknown feature pred$"):
        ds.all_identical("pred", mask="bad ===")
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        ds.median("nope")
    with pytest.raises(TypeError):
        ds.quantiles("a", 0.5)
    with pytest.raises(TypeError):
        ds.mean("c", TESTING)


def test_combined_std():
    ds = build()
    own = np.std(ds.get_segment_data("a"))
    assert ds.feature_combined_std(ds, "a") == pytest.approx(own)
    assert ds.feature_combined_std(ds, "a", TESTING) == pytest.approx(math.sqrt(2 / 3))
    doubled = build(x_test=frame(range(3), a=[4, 3, 1], f=[1.0] * 3, c=["q"] * 3, k=[1] * 3))
    # Pooled 1, 2, 3 and 4, 3 (the condition selects rows in each dataset on its own): divisor n.
    assert ds.feature_combined_std(doubled, "a", TESTING, "`a` >= 3") == pytest.approx(np.std([3, 4, 3]))
    assert ds.feature_combined_std(doubled, "a", TESTING, "`a` > 0") == pytest.approx(np.std([1, 2, 3, 4, 3, 1]))

    class OtherBackend:
        data_backend = "other"

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        ds.feature_combined_std(OtherBackend(), "a")


def test_statistics_read_through_the_datasets_own_segment_data():
    class Protected(PandasDataset):
        def get_segment_data(self, name, dataset_segment=ALL, mask=""):
            if name == "group":
                return pd.Series([1, 2, 3, 10])
            return super().get_segment_data(name, dataset_segment, mask)

    ds = build()
    ds.__class__ = Protected
    assert ds.median("group") == 2.5 and ds.feature_combined_std(ds, "group") == pytest.approx(np.std([1, 2, 3, 10]))
