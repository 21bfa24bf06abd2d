"""Conditional probabilities of target classes given feature classes, per dataset."""
import numpy as np
import pandas as pd
import pytest

from bench.reference import conditional_probs as plain
from orva.datasets.utils import calculate_conditional_probs, calculate_conditionals_from_counter

NAN = np.nan


class FakeDataset:
    """The members of a dataset that the conditional probabilities read."""

    def __init__(self, target, features, categorical=(), target_categorical=True):
        self.target = pd.Series(target)
        self._features = {name: pd.Series(values) for name, values in features.items()}
        self.feature_names = tuple(features)
        self.categorical_features = tuple(categorical)
        self._target_categorical = target_categorical

    def feature(self, name):
        if name not in self._features:
            raise ValueError("Unknown feature " + name)
        return self._features[name]

    def is_target_categorical(self):
        return self._target_categorical


def assert_same(tables, expected):
    assert list(tables) == list(expected)
    for name in expected:
        for got, want in zip(tables[name], expected[name]):
            assert got.dtype == np.float64
            np.testing.assert_array_equal(got, want, strict=True)


def test_worked_example():
    base = FakeDataset([0, 0, 1, 1], {"f": ["a", "a", "b", "b"]}, ["f"])
    comparison = FakeDataset([0, 1], {"f": ["a", "c"]}, ["f"])
    assert_same(calculate_conditional_probs(base, comparison), {"f": (
        np.array([[1.0, 0.0, NAN], [0.0, 1.0, NAN]]),
        np.array([[1.0, NAN, 0.0], [0.0, NAN, 1.0]]),
    )})


def test_target_class_of_one_dataset_is_a_zero_row_in_the_other():
    base = FakeDataset([0, 1, 1], {"f": [1, 2, 2]}, ["f"])
    comparison = FakeDataset([0, 2], {"f": [1, 2]}, ["f"])
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    np.testing.assert_array_equal(base_table, [[1, 0], [0, 1], [0, 0]])
    np.testing.assert_array_equal(comparison_table, [[1, 0], [0, 0], [0, 1]])


def test_continuous_bins_are_shared_by_both_datasets():
    # Breakpoints of 1..20: 1, 2.9, 4.8, ... 18.1; 1 is in bin 1, 3 in bin 2, 19 and 20 in bin 10.
    others = [v for v in range(1, 21) if v not in (1, 3, 19, 20)]
    base = FakeDataset([0, 1, 2, 3], {"x": [1, 3, 19, 20]})
    comparison = FakeDataset([0] * len(others), {"x": others})
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["x"]
    assert base_table.shape == comparison_table.shape == (4, 10)
    expected = np.full((4, 10), NAN)
    expected[:, 0] = [1, 0, 0, 0]
    expected[:, 1] = [0, 1, 0, 0]
    expected[:, 9] = [0, 0, 0.5, 0.5]
    np.testing.assert_array_equal(base_table, expected)
    # The comparison dataset has a value in every bin but the last (2 in bin 1, 4 in bin 2 ...).
    expected = np.zeros((4, 10))
    expected[0] = 1
    expected[:, 9] = NAN
    np.testing.assert_array_equal(comparison_table, expected)


@pytest.mark.parametrize("values, bins", [
    ([7.0] * 6, 10),  # one value: all breakpoints equal it, every row in the last bin
    ([3, 1, 4, 1, 5, 9], 1),  # one bin: the breakpoint is the minimum
])
def test_bins_no_row_falls_into_are_no_classes(values, bins):
    base = FakeDataset([0, 1, 1], {"x": values[:3]})
    comparison = FakeDataset([1, 1, 1], {"x": values[3:]})
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=bins)["x"]
    np.testing.assert_array_equal(base_table, [[1 / 3], [2 / 3]], strict=True)
    np.testing.assert_array_equal(comparison_table, [[0.0], [1.0]], strict=True)


def test_bins_filled_by_one_dataset_only_are_kept():
    # Quantiles of four 1s and six 100s: 1, 1, 1, 1, 60.4, 100 ...: x = 1 in bin 4, x = 100 in bin 10.
    base = FakeDataset([0, 0, 0, 0], {"x": [1.0] * 4, "c": [5.0] * 4})
    comparison = FakeDataset([1] * 6, {"x": [100.0] * 6, "c": [5.0] * 5 + [NAN]})
    tables = calculate_conditional_probs(base, comparison)
    np.testing.assert_array_equal(tables["x"][0], [[1.0, NAN], [0.0, NAN]])
    np.testing.assert_array_equal(tables["x"][1], [[NAN, 0.0], [NAN, 1.0]])
    # A constant column: its one bin, then the missing values.
    np.testing.assert_array_equal(tables["c"][0], [[1.0, NAN], [0.0, NAN]])
    np.testing.assert_array_equal(tables["c"][1], [[0.0, 0.0], [1.0, 1.0]])
    assert_same(tables, plain.calculate_conditional_probs(base, comparison))


def test_missing_values_are_one_class_ordered_last():
    base = FakeDataset([0, 1, 1, 0], {"c": ["b", None, "a", NAN], "x": [1.0, NAN, 2.0, 3.0]}, ["c"])
    comparison = FakeDataset([1, 0], {"c": ["a", "b"], "x": [2.0, 4.0]}, ["c"])
    tables = calculate_conditional_probs(base, comparison, number_of_bins=2)
    np.testing.assert_array_equal(tables["c"][0], [[0, 1, 0.5], [1, 0, 0.5]])
    np.testing.assert_array_equal(tables["c"][1], [[0, 1, NAN], [1, 0, NAN]])
    # Bins 1 (below the median 2 of the present values) and 2, then the missing class.
    np.testing.assert_array_equal(tables["x"][0], [[1, 0.5, 0], [0, 0.5, 1]])
    np.testing.assert_array_equal(tables["x"][1], [[NAN, 0.5, NAN], [NAN, 0.5, NAN]])
    assert_same(tables, plain.calculate_conditional_probs(base, comparison, number_of_bins=2))


def test_features_and_kinds_come_from_the_base_dataset():
    base = FakeDataset([0, 1], {"b": [1, 2], "a": [5, 6]}, categorical=["a"])
    comparison = FakeDataset([0, 1], {"a": [5, 7], "b": [3, 4], "only_here": [0, 0]}, categorical=["b"])
    tables = calculate_conditional_probs(base, comparison, number_of_bins=2)
    assert list(tables) == ["b", "a"]
    assert tables["a"][0].shape == (2, 3)  # raw values 5, 6, 7
    assert tables["b"][0].shape == (2, 2)  # bins, although the comparison types b as categorical


def test_targets_typed_differently():
    base = FakeDataset([0.5, 2.5, 9.0], {"f": [1, 1, 2]}, ["f"], target_categorical=False)
    comparison = FakeDataset([0.5, 7.0], {"f": [1, 2]}, ["f"], target_categorical=True)
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=3)["f"]
    assert base_table.shape == (3, 2)  # target bins
    assert comparison_table.shape == (4, 2)  # raw target values 0.5, 2.5, 7.0, 9.0
    np.testing.assert_array_equal(comparison_table[:, 1], [0, 0, 1, 0])


def random_dataset(rng, rows, target_categorical):
    target = rng.integers(0, 3, rows) if target_categorical else rng.normal(size=rows)
    floats = rng.normal(size=rows).round(1)
    floats[rng.random(rows) < 0.1] = NAN
    words = np.array(["x", "y", "z", None], dtype=object)[rng.integers(0, 4, rows)]
    return FakeDataset(target, {
        "level": rng.integers(0, 6, rows),
        "word": words,
        "amount": rng.exponential(size=rows),
        "reading": floats,
        "count": rng.integers(0, 4, rows),
    }, categorical=["level", "word"], target_categorical=target_categorical)


@pytest.mark.parametrize("seed, bins, base_categorical, comparison_categorical", [
    (1, 10, True, True), (2, 4, False, False), (3, 7, True, False), (4, 1, False, True),
])
def test_equal_to_the_plain_computation(seed, bins, base_categorical, comparison_categorical):
    rng = np.random.default_rng(seed)
    base = random_dataset(rng, 400, base_categorical)
    comparison = random_dataset(rng, 250, comparison_categorical)
    tables = calculate_conditional_probs(base, comparison, number_of_bins=bins)
    assert_same(tables, plain.calculate_conditional_probs(base, comparison, number_of_bins=bins))
    for base_table, comparison_table in tables.values():
        assert base_table.shape[1] == comparison_table.shape[1]
        if base_categorical == comparison_categorical:
            assert base_table.shape[0] == comparison_table.shape[0]
        for table in (base_table, comparison_table):
            sums = table.sum(axis=0)
            np.testing.assert_allclose(sums[~np.isnan(sums)], 1.0)


def test_failures():
    base = FakeDataset([0, 1], {"f": [1, 2], "g": ["a", 1]}, ["f", "g"])
    with pytest.raises(ValueError, match="^Unknown feature f$"):
        calculate_conditional_probs(base, FakeDataset([0], {"g": [1]}))
    with pytest.raises(ZeroDivisionError):
        calculate_conditional_probs(base, FakeDataset([], {"f": [], "g": []}, ["f", "g"]))
    with pytest.raises(ValueError):
        calculate_conditional_probs(base, base, number_of_bins=0)


def test_numbers_and_text_in_one_categorical_feature_take_the_one_order_of_values():
    # Python cannot order 1 against "a": numbers come before text, the missing values last.
    base = FakeDataset([0, 1, 1, 0], {"g": ["a", 1, None, 2.5]}, ["g"])
    base_table, _ = calculate_conditional_probs(base, base)["g"]
    np.testing.assert_array_equal(base_table, [[0, 1, 1, 0], [1, 0, 0, 1]])
    table = calculate_conditionals_from_counter(
        {0: 2, 1: 2}, {"a": 1, 1: 1, None: 1, 2.5: 1}, [0, 1, 1, 0], ["a", 1, None, 2.5])
    np.testing.assert_array_equal(table, [[0, 1, 1, 0], [1, 0, 0, 1]])


def test_from_counters():
    table = calculate_conditionals_from_counter(
        {1: 2, 0: 2}, {"b": 1, "a": 3, "c": 0}, [0, 1, 1, 0], ["a", "a", "b", "a"])
    np.testing.assert_array_equal(table, [[2 / 3, 0, NAN], [1 / 3, 1, NAN]])
    # Missing keys are one class, after the others; a missing value finds it whatever its kind.
    table = calculate_conditionals_from_counter({0: 3}, {None: 1, 2.0: 1, NAN: 1}, [0, 0, 0], [NAN, 2.0, None])
    np.testing.assert_array_equal(table, [[1.0, 1.0]])
    with pytest.raises(ValueError, match="^'d' is not in list$"):
        calculate_conditionals_from_counter({0: 1}, {"a": 1}, [0], ["d"])
    with pytest.raises(ZeroDivisionError):
        calculate_conditionals_from_counter({0: 0}, {"a": 0}, [], [])
