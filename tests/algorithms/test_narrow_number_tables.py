"""Tables of narrower ints (8 to 32 bits, signed or not), of bools or of float32 are read natively:
each value is a double exactly, and NumPy compares ints and bools with a float in float64, float32
with a float in float32 (the float rounded), while the candidate search reads the values from the
table as their type computes them; the two-sample test of float32 samples gives NaN as a float32. A subclass (the general way) must grow the same tree, rule for
rule and row for row."""
import numpy as np
import pandas as pd
import pytest
from general_trees import GeneralConceptTree, GeneralDriftTree, GeneralMetricTree
from tree_shapes import shapes_and_masks as with_masks

import orva.metrics as metrics
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.drift_measures import jensen_shannon_distance, kolmogorov_smirnov, psi


def frame(rng, rows, dtype, shift=0):
    if dtype == "bool":
        out = pd.DataFrame({"a": rng.random(rows) < 0.3, "b": rng.random(rows) < 0.5 + shift / 20,
                            "c": rng.random(rows) < 0.6})
        out["label"] = (out["a"] ^ (rng.random(rows) < 0.2)) | (out["b"] & out["c"])
        return out
    out = pd.DataFrame({"count": rng.integers(0, 5, rows), "amount": rng.integers(0, 100, rows) + shift,
                        "level": rng.integers(0, 40, rows)})
    if dtype == "float32":  # fractions, which float32 rounds, and neighbouring float32 values
        out["amount"] = rng.normal(50 + shift, 15, rows)
        out["level"] = 1.0 + (rng.integers(0, 200, rows) + 10 * shift) * 2.0**-23
    out["label"] = ((out["amount"] + 0.3 * out["level"] + 10 * (out["count"] == 2) + rng.normal(0, 10, rows)) > 55)
    return out.astype(dtype)


def columns(dtype):
    """The categorical and continuous features, and the scored one (of bools a category: NumPy takes
    no quantiles of bools)."""
    return (["a", "b"], [], "c") if dtype == "bool" else (["count"], ["level"], "amount")


def metric_tree(cls, dtype):
    rng = np.random.default_rng(7)
    x = frame(rng, 900, dtype)
    truth = x.pop("label").to_numpy().astype(int)
    wrong = rng.random(len(x)) < np.where(x.iloc[:, 1].to_numpy() > 50, 0.4, 0.1)
    if dtype == "float32":
        wrong = rng.random(len(x)) < np.where(x["level"].to_numpy() > 1.0 + 90 * 2.0**-23, 0.5, 0.05)
    categorical, continuous, scored = columns(dtype)
    flags = bool if dtype == "bool" else None
    tree = cls(x, pd.DataFrame({"income": truth}), metric=metrics.accuracy, predictions=truth ^ wrong,
               protected=rng.choice(["Male", "Female"], len(x)),
               categorical=categorical + [scored] * (flags is bool), continuous=continuous + [scored] * (flags is None), maximize=False, threshold=-10.0, min_samples=20, max_depth=4,
               privileged="Male", unprivileged="Female", positive_outcome_label=1, negative_outcome_label=0)
    tree.build_decision_tree()
    return tree


def drift_tree(measure):
    def grow(cls, dtype):
        rng = np.random.default_rng(8)
        base, comparison = frame(rng, 800, dtype), frame(rng, 500, dtype, shift=5)
        categorical, continuous, scored = columns(dtype)
        edges = {} if measure is kolmogorov_smirnov else {"breakpoints": np.linspace(-1, 110, 12)}
        if dtype == "bool":
            edges = {"is_categorical": True}
        tree = cls(base, comparison, scored, measure=measure, threshold=100.0, min_samples=20, max_depth=4,
                   categorical=categorical + ["label"] * (dtype == "bool"),
                   continuous=continuous + ["label"] * (dtype != "bool"), **edges)
        tree.build_decision_tree()
        return tree
    return grow


def concept_tree(cls, dtype):
    rng = np.random.default_rng(9)
    base, comparison = frame(rng, 800, dtype), frame(rng, 500, dtype, shift=8)
    categorical, continuous, scored = columns(dtype)
    tree = cls(base, comparison, categorical[0], "label", measure=jensen_shannon_distance,
               categorical=categorical + [scored] * (dtype == "bool"),
               continuous=continuous + [scored] * (dtype != "bool"), threshold=100.0, min_samples=15,
               max_depth=4, maximize=True, is_categorical=True)
    tree.build_decision_tree()
    return tree


TREES = [
    (metric_tree, OrvaMetricDecisionTree, GeneralMetricTree),
    (drift_tree(psi), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_tree(kolmogorov_smirnov), OrvaDriftDecisionTree, GeneralDriftTree),
    (concept_tree, OrvaConceptDriftDecisionTree, GeneralConceptTree),
]
DTYPES = ["int8", "uint8", "int16", "int32", "uint32", "bool", "float32"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("grow, native, general", TREES)
def test_narrow_tables_grow_the_general_tree(grow, native, general, dtype):
    mine, theirs = grow(native, dtype), grow(general, dtype)
    assert len(mine.nodes) > 2
    assert with_masks(mine) == with_masks(theirs)


@pytest.mark.parametrize("dtype, measure", [("int32", psi), ("int32", kolmogorov_smirnov), ("bool", psi),
                                            ("float32", psi), ("float32", kolmogorov_smirnov)])
def test_a_drift_tree_of_a_narrow_table_is_scored_natively(measure, dtype):
    assert drift_tree(measure)(OrvaDriftDecisionTree, dtype)._native_split_data is not None

