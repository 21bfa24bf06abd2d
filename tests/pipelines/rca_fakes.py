"""Stand-ins for the root-cause search tests: a segment tree that records how it was built and lists
scripted segments, and the dataset members the drift searches read."""
import numpy as np
import pandas as pd

from orva.algorithms.segment_types import SegmentSummary
from orva.datasets import DataBackend
from orva.drift_measures import DriftMeasure


def summary(rule, score=0.0, rows=3):
    return SegmentSummary(business_rule_or_mask=np.ones(rows, dtype=bool), score=score, number_of_samples=rows,
                          total_number_of_samples=10, raw_business_rule=rule,
                          parent_business_rule=None if rule == "all" else "all")


def fake_tree(script):
    """A tree class whose listing is `script(kwargs)`: a list of (rule, critical) pairs. Every tree
    built is kept in the class's `made` list."""

    class FakeTree:
        made = []

        def __init__(self, **kwargs):
            self.kwargs = kwargs
            self.listing = [(rule, critical) for rule, critical in script(kwargs)]
            FakeTree.made.append(self)

        def build_decision_tree(self):
            self.built = True

        def get_segments(self):
            return {rule: summary(rule, 1.0) for rule, critical in self.listing if critical}

        def get_all_segments(self, include_segments_below_min=True):
            assert include_segments_below_min is True
            return {rule: summary(rule, 1.0 if critical else 0.0) for rule, critical in self.listing}

    return FakeTree


def measure(name):
    """A drift measure named `name`."""

    def fn(sample1, sample2, **kwargs):
        return DriftMeasure(name, 0.0)

    fn.__name__ = name
    return fn


class DriftDataset:
    """The dataset members the drift searches read, over one frame; statistics over all rows."""

    def __init__(self, columns, categorical=(), target="y", target_categorical=True,
                 backend=DataBackend.PANDAS):
        self.frame = pd.DataFrame(columns)
        self.target_name = target
        self.feature_names = [c for c in self.frame.columns if c != target]
        self.categorical_features = list(categorical)
        self.continuous_features = [c for c in self.feature_names if c not in categorical]
        self.target_categorical = target_categorical
        self.data_backend = backend

    @property
    def number_of_samples(self):
        return len(self.frame)

    @property
    def features(self):
        return self.frame[self.feature_names]

    @property
    def target(self):
        return self.frame[self.target_name]

    def is_categorical_feature(self, name):
        return name in self.categorical_features

    def feature_combined_std(self, other, name):
        return np.std(np.concatenate([self.frame[name], other.frame[name]]))

    def feature_max(self, name):
        return np.max(self.frame[name])

    def feature_min(self, name):
        return np.min(self.frame[name])
