"""An int column with values beyond 2**53 (64-bit identifiers, times in nanoseconds) is read natively
where a double holds what the tree asks of it: a split at a float threshold, which an int64 table
compares as NumPy converts the ints (to the nearest double) and a table of objects as Python compares
an int with a float (exactly), and the two-sample test's ranks and the histogram's buckets of the
ints themselves. A subclass (the general way) must grow the same tree, rule for rule and row for row,
over both kinds of table."""
import numpy as np
import pandas as pd
import pytest
from general_trees import GeneralConceptTree, GeneralDriftTree, GeneralMetricTree
from tree_shapes import shapes_and_masks as with_masks

import orva.metrics as metrics
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.drift_measures import jensen_shannon, jensen_shannon_distance, kolmogorov_smirnov, psi


def frame(rng, rows, table, shift=0):
    """Rows whose `uid` ints lie mostly beyond 2**53, many sharing a nearest double (their spacing
    is 256 near 2**60) and some of them exact, beside small ints; with a text column for a table of
    objects (the ints then Python ints; `uid` an object column, or an int64 one in "boxed"), else
    all ints (an int64 table)."""
    uid = 2**60 + rng.integers(0, 400, rows) * 37 + shift
    uid[rng.random(rows) < 0.15] *= -1
    exact = rng.random(rows) < 0.1
    uid[exact] = (uid[exact] // 256) * 256
    small = rng.random(rows) < 0.05
    uid[small] = rng.integers(-5, 5, small.sum())
    out = pd.DataFrame({"uid": uid, "count": rng.integers(0, 5, rows), "amount": rng.integers(0, 100, rows)})
    out["label"] = ((out["amount"] + 30 * (out["uid"] > 2**60 + 7000) + rng.normal(0, 10, rows)) > 60).astype(int)
    if table != "ints":
        out.insert(1, "word", rng.choice(["a", "b", "c"], rows))
    if table == "objects":
        out["uid"] = out["uid"].astype(object)
    return out


def metric_tree(cls, table):
    rng = np.random.default_rng(4)
    x = frame(rng, 900, table)
    truth = x.pop("label").to_numpy()
    wrong = rng.random(len(x)) < np.where(x["uid"].to_numpy(dtype=float) > 2**60 + 9000, 0.5, 0.1)
    categorical = ["count"] + (["word"] if table != "ints" else [])
    tree = cls(x, pd.DataFrame({"income": truth}), metric=metrics.accuracy, predictions=truth ^ wrong,
               protected=rng.choice(["Male", "Female"], len(x)), categorical=categorical,
               continuous=["uid", "amount"], maximize=False, threshold=-10.0, min_samples=20, max_depth=4,
               privileged="Male", unprivileged="Female", positive_outcome_label=1, negative_outcome_label=0)
    tree.build_decision_tree()
    return tree


def drift_tree(measure, scored, uid_categorical=False):
    def grow(cls, table):
        rng = np.random.default_rng(5)
        base, comparison = frame(rng, 800, table), frame(rng, 500, table, shift=3000)
        categorical = ["count"] + (["word"] if table != "ints" else []) + (["uid"] if uid_categorical else [])
        edges = {"breakpoints": np.linspace(-(2.0**60) - 30000, 2.0**60 + 30000, 12)} if scored == "uid" else \
            {"breakpoints": np.linspace(0, 100, 11)}
        tree = cls(base, comparison, scored, measure=measure, threshold=100.0, min_samples=20, max_depth=4,
                   categorical=categorical,
                   continuous=[c for c in ("uid", "amount", "label") if c != scored and c not in categorical],
                   **({} if measure is kolmogorov_smirnov else edges))
        tree.build_decision_tree()
        return tree
    return grow


def concept_tree(cls, table):
    rng = np.random.default_rng(6)
    base, comparison = frame(rng, 800, table), frame(rng, 500, table, shift=5000)
    categorical = ["count"] + (["word"] if table != "ints" else [])
    tree = cls(base, comparison, "count", "label", measure=jensen_shannon_distance, categorical=categorical,
               continuous=["uid", "amount"], threshold=100.0, min_samples=15, max_depth=4, maximize=True,
               is_categorical=True)
    tree.build_decision_tree()
    return tree


TREES = [
    (metric_tree, OrvaMetricDecisionTree, GeneralMetricTree),
    (drift_tree(jensen_shannon, "amount"), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_tree(psi, "uid"), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_tree(jensen_shannon, "uid"), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_tree(kolmogorov_smirnov, "uid"), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_tree(kolmogorov_smirnov, "amount"), OrvaDriftDecisionTree, GeneralDriftTree),
    # as categories, which equal doubles cannot tell apart: the general way
    (drift_tree(psi, "amount", uid_categorical=True), OrvaDriftDecisionTree, GeneralDriftTree),
    (concept_tree, OrvaConceptDriftDecisionTree, GeneralConceptTree),
]


@pytest.mark.parametrize("table", ["objects", "boxed", "ints"])
@pytest.mark.parametrize("grow, native, general", TREES)
def test_wide_ints_grow_the_general_tree(grow, native, general, table):
    mine, theirs = grow(native, table), grow(general, table)
    assert len(mine.nodes) > 3
    assert with_masks(mine) == with_masks(theirs)


@pytest.mark.parametrize("table", ["objects", "ints"])
@pytest.mark.parametrize("measure", [psi, kolmogorov_smirnov])
def test_a_drift_tree_of_wide_ints_is_scored_natively(measure, table):
    assert drift_tree(measure, "uid")(OrvaDriftDecisionTree, table)._native_split_data is not None
