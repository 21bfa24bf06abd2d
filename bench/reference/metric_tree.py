"""The metric segment tree as it scores candidate splits one by one: every candidate of every feature
of a node goes through `score_split`, which selects the two sides' rows (the node's feature table
among them) with NumPy and calls the metric through the interpreter. A subclass always takes this
way, so the reference is the tree class itself, subclassed."""
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree


class PlainMetricTree(OrvaMetricDecisionTree):
    """OrvaMetricDecisionTree scored one candidate at a time."""
