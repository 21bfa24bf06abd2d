"""Growing drift segment trees on the census sample (label-encoded categoricals, 16,280 base rows
against 16,281 comparison rows whose ages moved by five years), one tree per scored feature and
built-in measure, as the root-cause drift search grows them: OrvaDriftDecisionTree (native scoring
of every candidate of a node at once) against the same tree scoring one candidate at a time
(bench/reference/drift_tree.py). Both must grow the same trees; the run checks that before timing.
The Kolmogorov-Smirnov trees (p-values, exact up to 10000 values per sample) run on 5,000 rows only:
their reference takes minutes beyond.

`python -m bench drift_tree`.
"""
import numpy as np
import pandas as pd

import orva
from bench.reference.drift_tree import PlainDriftTree
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col

# (score feature, measure, maximize)
TREES = [("age", psi, True), ("hours-per-week", jensen_shannon, True), ("workclass", psi, True),
         ("education", jensen_shannon, False)]
KS_TREES = [("age", kolmogorov_smirnov, False), ("education", kolmogorov_smirnov, False)]


def _tables(rows=None):
    census = orva.load_sample("adultdataset")
    if rows:
        census = census.sample(rows, random_state=5).reset_index(drop=True)
    census = census.drop(columns=["sex", "income"])
    categorical, continuous = guess_cont_cat_col(census, census.columns)
    encoded, _ = EncodeLabels.encode(census, cont_col=continuous, cat_col=categorical)
    half = len(encoded) // 2
    base = encoded.iloc[:half].reset_index(drop=True)
    comparison = encoded.iloc[half:].reset_index(drop=True)
    comparison["age"] = comparison["age"] + 5
    return base, comparison, categorical, continuous


def _grow(cls, tables, feature, measure, maximize):
    base, comparison, categorical, continuous = tables
    is_categorical = feature in categorical
    edges = None
    if not is_categorical:
        both = pd.concat([base[feature], comparison[feature]])
        edges = np.histogram_bin_edges(both, bins="scott")
    tree = cls(base, comparison, feature, measure=measure, continuous=continuous, categorical=categorical,
               threshold=10.0 if maximize else 0.0, min_samples=int(np.ceil(0.02 * len(base))), max_depth=5,
               maximize=maximize, breakpoints=edges, is_categorical=is_categorical)
    tree.build_decision_tree()
    return [(n.segment_name, repr(n.score), n.number_of_samples) for n in tree.nodes]


def run(report):
    for rows, label in ((5000, "5,000 rows"), (None, "32,561 rows")):
        tables = _tables(rows)
        for feature, measure, maximize in TREES + (KS_TREES if rows == 5000 else []):
            grow = lambda cls: _grow(cls, tables, feature, measure, maximize)
            nodes = grow(OrvaDriftDecisionTree)
            assert nodes == grow(PlainDriftTree), f"different trees for {feature} / {measure.__name__}"
            # The reference's trees of the asymptotic measures take a second at most: the best of three.
            report.compare(f"{label}, {feature} / {measure.__name__}, {len(nodes)} nodes",
                           lambda: grow(PlainDriftTree), {"orva": lambda: grow(OrvaDriftDecisionTree)},
                           repeat=1 if measure is kolmogorov_smirnov else 3)
