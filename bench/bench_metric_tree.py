"""Growing metric segment trees on the census sample (label-encoded categoricals, "income" as text
labels, predictions right about 80 % of the time and less often for the self-employed, "sex" as the
protected attribute), one tree per built-in count metric and, on 5,000 rows, two of individual fairness
(alone and as the difference between the groups) as the root-cause metric search grows them:
OrvaMetricDecisionTree (native scoring of every candidate of a node at once) against the same tree
scoring one candidate at a time (bench/reference/metric_tree.py; individual fairness's consistency
terms found there by StandardScaler and NearestNeighbors called as they are). Both must grow the same
trees; the run checks that before timing.

`python -m bench metric_tree`.
"""
import numpy as np
import pandas as pd

import orva
from bench.reference.metric_tree import PlainMetricTree
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.metrics import accuracy, demographic_parity, equal_odds_tpr, individual_fairness, true_neg_rate
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col

# (metric, difference between the groups, maximize, threshold)
TREES = [(accuracy, False, False, 0.6), (true_neg_rate, False, False, 0.5), (demographic_parity, True, True, 0.3),
         (equal_odds_tpr, True, True, 1.0), (individual_fairness, False, False, 0.5),
         (individual_fairness, True, True, 1.0)]


def _tables(rows=None):
    census = orva.load_sample("adultdataset")
    if rows:
        census = census.sample(rows, random_state=5).reset_index(drop=True)
    labels = census.pop("income").to_numpy()
    sex = census.pop("sex").to_numpy()
    categorical, continuous = guess_cont_cat_col(census, census.columns)
    encoded, _ = EncodeLabels.encode(census, cont_col=continuous, cat_col=categorical)
    rng = np.random.default_rng(5)
    wrong = rng.random(len(census)) < np.where(census["workclass"].astype(str).str.contains("Self"), 0.4, 0.15)
    pred = np.where(wrong, np.where(labels == ">50K", "<=50K", ">50K"), labels)
    return encoded, pd.DataFrame({"income": labels}), pred, sex, categorical, continuous


def _grow(cls, tables, metric, diff, maximize, threshold):
    x, y, pred, sex, categorical, continuous = tables
    tree = cls(x, y, metric=metric, predictions=pred, protected=sex, categorical=categorical, continuous=continuous,
               maximize=maximize, threshold=threshold, min_samples=int(np.ceil(0.01 * len(x))), max_depth=5,
               use_metric_diff=diff, privileged="Male", unprivileged="Female", positive_outcome_label=">50K",
               negative_outcome_label="<=50K")
    tree.build_decision_tree()
    return [(n.segment_name, repr(n.score), n.number_of_samples) for n in tree.nodes]


def run(report):
    for rows, label in ((5000, "5,000 rows"), (None, "32,561 rows")):
        tables = _tables(rows)
        for metric, diff, maximize, threshold in TREES:
            if metric is individual_fairness and rows is None:
                continue  # the neighbour search of 32,561 rows alone takes ~40 s per tree, both ways
            grow = lambda cls: _grow(cls, tables, metric, diff, maximize, threshold)
            nodes = grow(OrvaMetricDecisionTree)
            assert nodes == grow(PlainMetricTree), f"different trees for {metric.__name__}"
            report.compare(f"{label}, {metric.__name__}{' difference' if diff else ''}, {len(nodes)} nodes",
                           lambda: grow(PlainMetricTree), {"orva": lambda: grow(OrvaMetricDecisionTree)}, repeat=1)
