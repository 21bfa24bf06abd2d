"""Column-level comparisons of a comparison table against a base table."""
import inspect

import numpy as np
import pandas as pd
import pytest

import orva.utils
from orva.orva_dataissues import utils


@pytest.fixture
def base():
    return pd.DataFrame({"age": [17, 30, 90, 45], "job": ["a", "b", "a", "c"], "zip": [1, 2, 3, 4]})


def test_column_presence_is_sorted_by_label():
    base = pd.DataFrame(columns=["z", "b", "a", "c"])
    comparison = pd.DataFrame(columns=["c", "y", "x"])
    assert utils.missing_features(base, comparison) == ["a", "b", "z"]
    assert utils.unknown_features(base, comparison) == ["x", "y"]
    assert utils.missing_features(base, base) == [] and utils.unknown_features(base, base) == []


def test_category_differences(base):
    comparison = base.assign(job=["b", "d", "d", "b"])
    assert utils.categorical_feature_missing(base, comparison, "job") == ["a", "c"]
    assert utils.categorical_feature_unrecognized(base, comparison, "job") == ["d"]
    # Same values in other frequencies: nothing to report.
    same = base.assign(job=["c", "c", "b", "a"])
    assert utils.categorical_feature_missing(base_dataset=base, comparison_dataset=same, afeature="job") == []
    assert utils.categorical_feature_unrecognized(base, same, "job") == []


@pytest.mark.parametrize("ages, below, above", [
    ([13, 30, 90, 45], 13, None),
    ([17, 30, 100, 45], None, 100),
    ([20, 30, 80, 45], None, None),
    ([17, 30, 90, 17], None, None),
])
def test_range_checks_return_the_comparison_extreme(base, ages, below, above):
    comparison = base.assign(age=ages)
    assert utils.continuous_feature_below_base_min(base, comparison, "age") == below
    assert utils.continuous_feature_above_base_max(base, comparison, "age") == above


def test_zero_minimum_is_a_finding_and_nan_is_not():
    base = pd.DataFrame({"x": [1.0, 2.0]})
    assert utils.continuous_feature_below_base_min(base, pd.DataFrame({"x": [0.0, 2.0]}), "x") == 0
    assert utils.continuous_feature_below_base_min(base, pd.DataFrame({"x": [np.nan, 2.0]}), "x") is None


def test_identical_values(base):
    assert utils.identical_values(base, base.copy(), "job") is True
    assert utils.identical_values(base, base.iloc[:3], "job") is False
    assert utils.identical_values(base, base, "missing") is False
    assert utils.identical_values(base, base.drop(columns="job"), "job") is False
    with_nan = pd.DataFrame({"x": [1.0, np.nan]})
    assert utils.identical_values(with_nan, with_nan.copy(), "x") is False
    empty = pd.DataFrame({"x": pd.Series([], dtype=float)})
    assert utils.identical_values(empty, empty, "x") is True


def test_errors_propagate(base):
    with pytest.raises(KeyError):
        utils.categorical_feature_missing(base, base.drop(columns="job"), "job")
    mixed = pd.DataFrame({"job": [1, "x"]})
    with pytest.raises(TypeError):
        utils.categorical_feature_missing(mixed, pd.DataFrame({"job": [2]}), "job")
    with pytest.raises(AttributeError):
        utils.missing_features(base, object())


def test_guess_matches_the_package_utilities(base):
    big = pd.DataFrame({"n": np.arange(2000.0), "c": ["x", "y"] * 1000})
    ours = utils.guess_cont_cat_col(big, big.columns)
    theirs = orva.utils.guess_cont_cat_col(big, big.columns)
    assert [sorted(a) for a in ours] == [sorted(a) for a in theirs] == [["c"], ["n"]]
    assert str(inspect.signature(utils.guess_cont_cat_col)) == "(data=None, names_col=None)"
    assert "names_col" in utils.guess_cont_cat_col.__doc__
    sig = inspect.signature(utils.categorical_feature_missing)
    assert list(sig.parameters) == ["base_dataset", "comparison_dataset", "afeature"]
    assert sig.parameters["base_dataset"].annotation is pd.DataFrame
