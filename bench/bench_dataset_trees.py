"""Growing the segment trees over datasets on the census sample (label-encoded categoricals): the metric
tree over the validation half of a SimplePandasDataset and of a BiasPandasDataset ("sex" protected)
with a fitted scikit-learn classifier, for accuracy and for the difference in demographic parity
between the groups; and the drift tree of "hours-per-week" between the census and a copy shifted for
one workclass. Each against the same tree scoring through whole conditions
(bench/reference/dataset_trees.py); both must grow the same trees, which the run checks before timing.

`python -m bench dataset_trees`.
"""
import numpy as np
from sklearn.tree import DecisionTreeClassifier

import orva
from bench.reference.dataset_trees import PlainDriftDatasetTree, PlainMetricDatasetTree
from orva.algorithms.drift_dataset_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_dataset_decision_tree import OrvaMetricDecisionTree
from orva.biasparams import BiasParams
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.metrics import accuracy, demographic_parity
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col

BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                  negative_outcome_label=0)


def _census():
    census = orva.load_sample("adultdataset")
    labels = (census.pop("income") == ">50K").astype(int)
    sex = census.pop("sex")
    categorical, continuous = guess_cont_cat_col(census, census.columns)
    encoded, _ = EncodeLabels.encode(census, cont_col=continuous, cat_col=categorical)
    return encoded, labels, sex, categorical, continuous


def _metric_trees(census):
    x, labels, sex, categorical, continuous = census
    half = len(x) // 2
    model = DecisionTreeClassifier(max_depth=6, random_state=0).fit(x[:half], labels[:half])
    parts = dict(x_train=x[:half], y_train=labels[:half], x_valid=x[half:], y_valid=labels[half:],
                 target_name="income")
    simple = lambda: SimplePandasDataset(feature_names=list(x.columns), categorical_features=categorical,
                                         continuous_features=continuous, **parts)
    bias = lambda: BiasPandasDataset(col=dict(features_col=list(x.columns), cat_col=categorical, cont_col=continuous),
                                     protected_train=sex[:half], protected_valid=sex[half:], protected_name="sex",
                                     **parts)
    min_samples = int(0.01 * (len(x) - half))
    return [("accuracy", simple, dict(metric=accuracy, maximize=False, threshold=0.8)),
            ("demographic_parity difference", bias,
             dict(metric=demographic_parity, use_metric_diff=True, bias_params=BIAS, threshold=0.3))], \
        lambda cls, dataset, options: cls(dataset(), model, min_samples=min_samples, max_depth=5, **options)


def _drift_tree(census):
    x, labels, _, categorical, continuous = census
    shifted = x.copy()
    shifted.loc[shifted["workclass"] == shifted["workclass"].iloc[0], "hours-per-week"] += 10
    dataset = lambda table: SimplePandasDataset(feature_names=list(x.columns), categorical_features=categorical,
                                                continuous_features=continuous, x_train=table, y_train=labels,
                                                target_name="income")
    return lambda cls: cls(dataset(x), dataset(shifted), "hours-per-week", min_samples=int(0.01 * len(x)),
                           max_depth=4)


def _grow(make):
    tree = make()
    tree.build_decision_tree()
    return [(n.segment_name, repr(n.score), n.number_of_samples) for n in tree.nodes]


def run(report):
    census = _census()
    cases, metric_tree = _metric_trees(census)
    for name, dataset, options in cases:
        grow = lambda cls: _grow(lambda: metric_tree(cls, dataset, options))
        nodes = grow(OrvaMetricDecisionTree)
        assert nodes == grow(PlainMetricDatasetTree), f"different trees for {name}"
        report.compare(f"metric tree, {len(census[0]) - len(census[0]) // 2:,} validation rows, {name}, "
                       f"{len(nodes)} nodes", lambda: grow(PlainMetricDatasetTree),
                       {"orva": lambda: grow(OrvaMetricDecisionTree)}, repeat=1)
    drift_tree = _drift_tree(census)
    grow = lambda cls: _grow(lambda: drift_tree(cls))
    nodes = grow(OrvaDriftDecisionTree)
    assert nodes == grow(PlainDriftDatasetTree), "different drift trees"
    report.compare(f"drift tree, {len(census[0]):,} rows each, psi of hours-per-week, {len(nodes)} nodes",
                   lambda: grow(PlainDriftDatasetTree), {"orva": lambda: grow(OrvaDriftDecisionTree)}, repeat=1)
