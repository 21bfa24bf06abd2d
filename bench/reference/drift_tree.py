"""The drift segment tree as it scores candidate splits one by one: every candidate of every feature
of a node goes through `score_split`, which selects the two sides' rows with NumPy and calls the
drift measure (its histograms and its arithmetic) through the interpreter. A subclass always takes
this way, so the reference is the tree class itself, subclassed."""
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree


class PlainDriftTree(OrvaDriftDecisionTree):
    """OrvaDriftDecisionTree scored one candidate at a time."""
