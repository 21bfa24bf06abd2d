"""The concept-drift tree scores a node's candidate splits natively for the built-in measures; the
general way (one `score_split` call per candidate, the classes counted through the tree's hooks, the
measure called per class) must grow the same tree, with the same scores to the last bit and the same
debug records."""
import numpy as np
import pandas as pd
import pytest
from log_records import debug_messages
from tree_shapes import node_shapes as shape

from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree as Tree
from orva.drift_measures import earth_mover_distance, jensen_shannon_distance, kl_divergence


class GeneralTree(Tree):
    """Counts every segment's classes through its own hook, as a subclass that changes them would."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)


def tables(seed, rows=600):
    rng = np.random.default_rng(seed)

    def frame(n, shift):
        out = pd.DataFrame({
            "amount": np.round(rng.normal(50 + shift, 10, n), 1),
            "count": rng.integers(0, 6, n),
            "kind": rng.choice(["red", "green", "blue"], n),
            "flat": np.full(n, 7.0),
        })
        out.loc[rng.random(n) < 0.08, "amount"] = np.nan
        # The target follows the amount and, after the shift, the kind as well.
        out["label"] = ((out["amount"].fillna(50) + rng.normal(0, 8, n) + shift * (out["kind"] == "red")) > 52)
        out["label"] = out["label"].astype(int)
        out["grade"] = rng.choice(["low", "mid", "high"], n)
        # Classes held as float codes, and as ints on one side and floats on the other.
        out["coded"] = out["label"].astype(float)
        if shift:
            out["count"] = out["count"].astype(float)
        return out

    return frame(rows, 0), frame(rows // 2 + 41, 8)


def grown(cls, halves, feature, measure, target="label", categorical_score=False, **config):
    tree = cls(*halves, feature, target, measure=measure, categorical=["count", "kind", "grade"],
               continuous=["amount", "flat"], threshold=config.pop("threshold", 100.0), min_samples=15,
               max_depth=config.pop("max_depth", 4), maximize=config.pop("maximize", True),
               is_categorical=categorical_score, **config)
    tree.build_decision_tree()
    return tree


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("feature, categorical_score, target, measure, maximize", [
    ("amount", False, "label", jensen_shannon_distance, True),   # binned, with missing values
    ("amount", False, "label", earth_mover_distance, False),
    ("count", True, "label", kl_divergence, True),               # infinite divergences among the scores
    ("kind", True, "grade", earth_mover_distance, True),         # text classes and a text target
    ("kind", True, "label", jensen_shannon_distance, False),
    ("flat", False, "label", kl_divergence, True),               # a constant score feature
    ("count", True, "coded", jensen_shannon_distance, True),     # numbers of both kinds as classes
])
def test_native_scoring_grows_the_general_tree(seed, feature, categorical_score, target, measure, maximize):
    halves = tables(seed)
    native = grown(Tree, halves, feature, measure, target, categorical_score, maximize=maximize,
                   threshold=100.0 if maximize else -1.0)
    literal = grown(GeneralTree, halves, feature, lambda e, n: measure(e, n), target, categorical_score,
                    maximize=maximize, threshold=100.0 if maximize else -1.0)
    assert len(native.nodes) > 3 or feature == "flat"
    assert shape(native) == shape(literal)


def debug_records(cls, halves, measure):
    return debug_messages(cls.__name__, lambda: grown(cls, halves, "amount", measure, max_depth=2))


def test_native_scoring_logs_what_the_general_way_logs():
    halves = tables(5, rows=200)
    native = debug_records(Tree, halves, jensen_shannon_distance)
    general = debug_records(GeneralTree, halves, jensen_shannon_distance)
    assert len(general) > 100 and any("[[" in record for record in general)
    assert native == general


def test_a_replaced_hook_is_called_for_every_candidate():
    # Only a tree that scores through this class's own hooks is scored natively.
    halves = tables(6, rows=150)
    calls = []
    tree = Tree(*halves, "amount", "label", measure=jensen_shannon_distance, categorical=["count", "kind", "grade"],
                continuous=["amount", "flat"], threshold=100.0, min_samples=15, max_depth=2)
    plain_split = tree.score_split

    def score_split(anode, **candidate):
        calls.append(candidate["split_value"])
        return plain_split(anode, **candidate)

    tree.score_split = score_split
    tree.build_decision_tree()
    reference = grown(Tree, halves, "amount", jensen_shannon_distance, max_depth=2)
    assert len(calls) > 20
    assert shape(tree) == shape(reference)
