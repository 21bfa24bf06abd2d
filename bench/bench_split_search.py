"""Split candidates of the segment trees (native kernel) and a drift tree's best-split search, against
the plain NumPy computation in bench/reference/split_search.py."""
import numpy as np
import pandas as pd

from bench.reference import split_search as reference
from orva.algorithms.abstract_decision_tree import TreeNode, _split_candidates
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.drift_measures import DriftMeasure


def run(report):
    rng = np.random.default_rng(0)
    n = 10**6
    floats = rng.normal(size=n)
    ints = rng.integers(0, 10**6, n)
    objects = np.round(rng.normal(10, 1, size=n // 10), 3).astype(object)
    cases = {
        "continuous thresholds, 10^6 float64": (floats, False),
        "continuous thresholds, 10^6 int64": (ints, False),
        "continuous thresholds, 10^6 int64 (80 levels)": (17 + ints % 80, False),
        "continuous thresholds, 10^6 float64 (839 levels)": (10 + np.round(floats, 2), False),
        "continuous thresholds, 10^5 Python floats": (objects, False),
        "categorical values, 10^6 int64 (1000 levels)": (ints % 1000, True),
    }
    for case, (values, categorical) in cases.items():
        ref = (lambda v=values: reference.categorical_candidates(v)) if categorical else \
            (lambda v=values: reference.continuous_candidates(v, 2))
        report.compare(case, ref, {"orva": lambda v=values, c=categorical: _split_candidates(v, c, 2)}, repeat=3)

    # A whole node search of a drift tree whose measure is cheap, so that the candidates dominate.
    m = 200_000
    base = pd.DataFrame({"s": rng.normal(size=m), "a": rng.normal(size=m), "b": rng.integers(0, 10**5, m)})
    comparison = base.copy()

    def mean_shift(expected, new, **kwargs):
        return DriftMeasure("shift", float(abs(np.mean(expected) - np.mean(new))) if len(new) else 0.0)

    tree = OrvaDriftDecisionTree(base, comparison, "s", measure=mean_shift, continuous=["a", "b", "s"],
                                 categorical=["zz"])
    node = TreeNode(np.ones(m, dtype=bool), np.ones(m, dtype=bool))
    report.compare("drift tree best split, 2x10^5 rows, 2 features", lambda: reference.find_best_split(tree, node),
                   {"orva": lambda: tree.find_best_split(node)}, repeat=3)
