"""The package namespace of the segment-search trees."""
import subprocess
import sys

import orva.algorithms as algorithms
from orva.algorithms import drift_dataset_decision_tree, drift_decision_tree, metric_dataset_decision_tree
from orva.algorithms import metric_decision_tree

NAMES = ["OrvaDriftDecisionTreeDataset", "OrvaDriftDecisionTreePandas", "OrvaMetricDecisionTreeDataset",
         "OrvaMetricDecisionTreePandas", "OrvaConceptDriftDecisionTree", "OrvaCorrelationDecisionTree",
         "OrvaProxyDecisionTree", "OrvaSkewDecisionTree"]


def test_exports_both_families():
    assert algorithms.__all__ == NAMES
    assert algorithms.OrvaDriftDecisionTreeDataset is drift_dataset_decision_tree.OrvaDriftDecisionTree
    assert algorithms.OrvaDriftDecisionTreePandas is drift_decision_tree.OrvaDriftDecisionTree
    assert algorithms.OrvaMetricDecisionTreeDataset is metric_dataset_decision_tree.OrvaMetricDecisionTree
    assert algorithms.OrvaMetricDecisionTreePandas is metric_decision_tree.OrvaMetricDecisionTree
    assert algorithms.OrvaDriftDecisionTreeDataset is not algorithms.OrvaDriftDecisionTreePandas
    assert algorithms.OrvaDriftDecisionTreeDataset.__name__ == algorithms.OrvaDriftDecisionTreePandas.__name__


def test_star_import_binds_exactly_the_exported_names():
    code = "before = set(dir()); from orva.algorithms import *; print(sorted(set(dir()) - before - {'before'}))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(sorted(NAMES))
