"""The segment trees over datasets as they score candidate splits one by one: each side of every
candidate is counted and scored by its whole condition (the node's clauses and the candidate's), which
the datasets evaluate on their tables, the metric tree filtering its prediction cache's table by it and
the drift tree each dataset's score column. A subclass always takes this way, so the references are the
tree classes themselves, subclassed."""
from orva.algorithms.drift_dataset_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_dataset_decision_tree import OrvaMetricDecisionTree


class PlainMetricDatasetTree(OrvaMetricDecisionTree):
    """OrvaMetricDecisionTree (over datasets) scored through whole conditions."""


class PlainDriftDatasetTree(OrvaDriftDecisionTree):
    """OrvaDriftDecisionTree (over datasets) scored through whole conditions."""
