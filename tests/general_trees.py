"""Subclasses of the segment trees: the same trees grown the general way (the native scoring serves
the classes themselves alone), against which the native paths are checked."""
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree


class GeneralMetricTree(OrvaMetricDecisionTree):
    """The same tree through the general way."""


class GeneralDriftTree(OrvaDriftDecisionTree):
    """The same tree through the general way."""


class GeneralConceptTree(OrvaConceptDriftDecisionTree):
    """The same tree through the general way (its counts too)."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)
