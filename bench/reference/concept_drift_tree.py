"""The concept-drift segment tree as it scored candidate splits before its per-tree caches and its
native measures: the classes of a side counted with Counter against the pooled values (their
distinct values, or their quantile edges) worked out again on every call, and every measure called
through the interpreter. It grows the same trees as OrvaConceptDriftDecisionTree, more slowly.
"""
from collections import Counter

import numpy as np
import pandas as pd

from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree


class PlainConceptDriftTree(OrvaConceptDriftDecisionTree):

    def __init__(self, *args, measure, **kwargs):
        # A plain function around the measure: the tree calls it for every class of every candidate.
        super().__init__(*args, measure=lambda expected, new: measure(expected, new), **kwargs)

    def get_counter_values(self, values, all_values, is_categorical=True):
        if is_categorical:
            counter = Counter(values)
            for value in pd.unique(all_values):
                if value not in counter:
                    counter[value] = 0
            return counter, values
        if isinstance(values, np.ndarray) and values.dtype == object:
            values = values.astype(np.float64)
        if isinstance(all_values, np.ndarray) and all_values.dtype == object:
            all_values = all_values.astype(np.float64)
        edges = np.quantile(all_values, np.arange(self.number_of_bins) / self.number_of_bins)
        digitized = np.digitize(values, edges).tolist()
        return Counter(digitized), digitized
