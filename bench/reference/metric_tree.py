"""The metric segment tree as it scores candidate splits one by one: every candidate of every feature
of a node goes through `score_split`, which selects the two sides' rows (the node's feature table
among them) with NumPy and calls the metric through the interpreter. A subclass always takes this
way, so the reference is the tree class itself, subclassed.

Individual fairness is worked out as the tree defines it, with plain NumPy and scikit-learn: each
row's consistency term against its nearest rows among all the tree's rows (among its own group's
rows, for the difference between the groups), found once per tree by StandardScaler and
NearestNeighbors called as they are, and a segment's value from its rows' terms."""
import numpy as np

from bench.reference.metrics import neighbours
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.metrics import individual_fairness


def _terms(x, pred):
    """Each row's consistency term (none below ten rows)."""
    if len(x) < 10:
        return None
    return np.abs(pred - pred[neighbours(x)[:, :5]].mean(axis=1))


def _value(terms):
    return np.nan if len(terms) < 10 else np.round(1 - np.mean(terms), 2)


class PlainMetricTree(OrvaMetricDecisionTree):
    """OrvaMetricDecisionTree scored one candidate at a time."""

    def _score_masked_segment(self, anode, masked_segment=None):
        if self.metric is not individual_fairness:
            return super()._score_masked_segment(anode, masked_segment)
        rows = np.asarray(anode.x_int_mask, dtype=np.intp)
        if masked_segment is not None:
            rows = rows[np.asarray(masked_segment, dtype=bool)]
        groups = self._literal_terms()
        if not self.use_metric_diff:
            terms, _ = groups[0]
            return np.nan if terms is None else _value(terms[rows])
        p, u = (np.nan if terms is None else _value(terms[rows[member[rows]]]) for terms, member in groups)
        return np.nan if u == 0 else p - u

    def _literal_terms(self):
        """(terms by row, group membership by row) of each group a value reads, made once per tree."""
        if getattr(self, "_literal", None) is None:
            x = np.asarray(self.x)
            pred = np.asarray(self.predictions)
            positive = self.config.get("positive_outcome_label")
            if pred.dtype.kind not in "biufc" and positive is not None:
                pred = np.asarray(pred == positive, dtype=np.float64)
            if not self.use_metric_diff:
                self._literal = [(_terms(x, pred), None)]
            else:
                protected = np.array(self.protected)
                self._literal = []
                for key in ("privileged", "unprivileged"):
                    member = np.isin(protected, self.config[key])
                    terms = _terms(x[member], pred[member])
                    if terms is not None:
                        full = np.full(len(x), np.nan)
                        full[member] = terms
                        terms = full
                    self._literal.append((terms, member))
        return self._literal
