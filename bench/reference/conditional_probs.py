"""Conditional probabilities of target classes given feature classes, counted the plain way with
Counter, lists and NumPy, one row at a time.

Classes: a categorical value is its own class, a continuous value its quantile bin (1 to
`number_of_bins`, as numpy.digitize numbers them against the quantiles of both datasets). Both
datasets of a call get the same classes: every value of either dataset, every bin a value of either
dataset falls into (zero counts included), and one class for missing values, ordered last, when
either dataset has one.
"""
from collections import Counter

import numpy as np
import pandas as pd


class _Missing:
    """The one class of every missing value (NaN, None, NaT, NA)."""

    def __repr__(self):
        return "MISSING"


MISSING = _Missing()


def _ascending(keys):
    return sorted(keys, key=lambda k: (k is MISSING, None if k is MISSING else k))


def _classes_of(values):
    return [MISSING if pd.isna(v) else v for v in values]


def calculate_conditionals_from_counter(target_counter, feature_counter, target_values, feature_values):
    n_feature_classes = len(feature_counter)
    n_target_classes = len(target_counter)
    target_cats = _ascending(target_counter.keys())
    feature_cats = _ascending(feature_counter.keys())
    feature_class_prob = [feature_counter[c] / len(feature_values) for c in feature_cats]
    table = np.zeros((n_target_classes, n_feature_classes), dtype=np.float64)
    for i in range(len(target_values)):
        table[target_cats.index(target_values[i]), feature_cats.index(feature_values[i])] += 1
    table = table / len(target_values)
    with np.errstate(divide="ignore", invalid="ignore"):
        for i in range(n_target_classes):
            for j in range(n_feature_classes):
                table[i, j] = table[i, j] / feature_class_prob[j]
    return table


def calculate_conditional_probs(base_dataset, comparison_dataset, number_of_bins=10):
    conditional_dict = {}

    def get_counter_values(values, all_values, is_categorical=True):
        if is_categorical:
            classes = _classes_of(values)
            counter = Counter(classes)
            for v in _classes_of(all_values):
                if v not in counter:
                    counter[v] = 0
            return counter, classes
        all_floats = np.asarray(all_values, dtype=np.float64)
        present = all_floats[~np.isnan(all_floats)]
        levels = [k / number_of_bins for k in range(number_of_bins)]
        floats = np.asarray(values, dtype=np.float64)
        breakpoints = np.quantile(present, levels) if len(present) else None
        classes = list(np.digitize(floats, breakpoints)) if len(present) else [0] * len(floats)
        classes = [MISSING if np.isnan(x) else int(b) for x, b in zip(floats, classes)]
        counter = Counter(classes)
        if len(present):
            for b in set(np.digitize(present, breakpoints).tolist()):
                counter.setdefault(b, 0)
        if np.isnan(all_floats).any():
            counter.setdefault(MISSING, 0)
        return counter, classes

    base_target = np.asarray(base_dataset.target, dtype=object)
    comparison_target = np.asarray(comparison_dataset.target, dtype=object)
    target_values_all = np.concatenate([base_target, comparison_target])
    base_target_counter, base_target_values = get_counter_values(
        base_target, target_values_all, base_dataset.is_target_categorical())
    comparison_target_counter, comparison_target_values = get_counter_values(
        comparison_target, target_values_all, comparison_dataset.is_target_categorical())

    for name in base_dataset.feature_names:
        base_feature = np.asarray(base_dataset.feature(name), dtype=object)
        comparison_feature = np.asarray(comparison_dataset.feature(name), dtype=object)
        feature_values_all = np.concatenate([base_feature, comparison_feature])
        feature_is_categorical = name in base_dataset.categorical_features
        base_counter, base_values = get_counter_values(base_feature, feature_values_all, feature_is_categorical)
        comparison_counter, comparison_values = get_counter_values(
            comparison_feature, feature_values_all, feature_is_categorical)
        conditional_dict[name] = (
            calculate_conditionals_from_counter(base_target_counter, base_counter, base_target_values, base_values),
            calculate_conditionals_from_counter(
                comparison_target_counter, comparison_counter, comparison_target_values, comparison_values),
        )
    return conditional_dict
