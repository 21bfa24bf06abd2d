"""The segment trees read a node's categories of a text column, and make a split's child row masks,
from the codes the tree gives each column once; a subclass (the general way: `numpy.unique` over the
node's values, the split's comparison over the whole column) must grow the same tree, rule for rule
and row for row, whatever the texts' order."""
import numpy as np
import pandas as pd
import pytest
from general_trees import GeneralConceptTree, GeneralDriftTree, GeneralMetricTree
from log_records import debug_messages
from tree_shapes import shapes_and_masks as with_masks

import orva.metrics as metrics
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.drift_measures import jensen_shannon, jensen_shannon_distance, kolmogorov_smirnov, psi

# Texts whose first-seen order, code point order and other orders differ: capitals before small
# letters, a prefix before the longer text, the empty text, letters beyond Latin-1 and astral ones.
TEXTS = ["b", "a", "ab", "B", "", "é", "Z", "a ", "中", "\U0001f600", "aa"]


def frame(rng, rows, shift=0.0, missing=False):
    out = pd.DataFrame({
        "word": rng.choice(TEXTS, rows, p=np.linspace(1, 3, len(TEXTS)) / np.linspace(1, 3, len(TEXTS)).sum()),
        "tag": rng.choice(["x", "y", "z"], rows),
        "amount": np.round(rng.normal(50 + shift, 10, rows), 1),
        "count": rng.integers(0, 5, rows),
    })
    if missing:  # a text column with missing values: the categories take the one order of values, missing left out
        out["tag"] = out["tag"].astype(object)
        gone = rng.random(rows) < 0.05
        # NaN, None, or both (about half of them NaN); or pandas' NA
        out.loc[gone, "tag"] = np.nan if missing == "nan" else pd.NA if missing == "na" else None
        if missing == "both":
            out.loc[gone & (rng.random(rows) < 0.5), "tag"] = np.nan
        if missing == "numbers":  # numbers beside text: a column the native scorers cannot read
            out.loc[gone, "tag"] = rng.choice([1.5, 2, None], gone.sum())
        if missing == "ints":  # Python ints beside text (one too large for a double), nothing missing
            out.loc[gone, "tag"] = rng.choice(np.array([12, 7, -3, 10**20], dtype=object), gone.sum())
        if missing not in ("none", "na"):  # and numbers without a value, Python floats in the object table
            out["amount"] = out["amount"].where(rng.random(rows) > 0.04)
    out["label"] = ((out["amount"] + 12 * out["word"].isin(["a", "中"]) + rng.normal(0, 6, rows)) > 55).astype(int)
    return out


def metric_tree(cls, seed, missing):
    rng = np.random.default_rng(seed)
    x = frame(rng, 900, missing=missing)
    truth = x.pop("label").to_numpy()
    wrong = rng.random(len(x)) < np.where(x["word"].isin(["ab", "é"]), 0.5, 0.1)
    tree = cls(x, pd.DataFrame({"income": truth}), metric=metrics.accuracy, predictions=truth ^ wrong,
               protected=rng.choice(["Male", "Female"], len(x)), categorical=["word", "tag", "count"],
               continuous=["amount"], maximize=False, threshold=-10.0, min_samples=20, max_depth=4,
               privileged="Male", unprivileged="Female", positive_outcome_label=1, negative_outcome_label=0)
    tree.build_decision_tree()
    return tree


def test_numbers_beside_text_are_bucketed_natively():
    # The scored numbers of an object table (numbers beside text) are read from their codes.
    assert drift_tree(OrvaDriftDecisionTree, 3, False)._native_split_data is not None


def drift_tree(cls, seed, missing):
    rng = np.random.default_rng(seed)
    base, comparison = frame(rng, 800, missing=missing), frame(rng, 500, shift=5.0, missing=missing)
    tree = cls(base, comparison, "amount", measure=jensen_shannon, threshold=100.0, min_samples=20, max_depth=4,
               categorical=["word", "tag", "count"], continuous=["label"], breakpoints=np.linspace(0, 100, 11))
    tree.build_decision_tree()
    return tree


def drift_text_tree(measure):
    """A drift tree scoring the text column `tag` (its missing values, if any, are categories of their own)."""
    def grow(cls, seed, missing):
        rng = np.random.default_rng(seed)
        base, comparison = frame(rng, 800, missing=missing), frame(rng, 500, shift=5.0, missing=missing)
        comparison["tag"] = np.where(comparison["amount"] > 57, "x", comparison["tag"]).astype(object)
        if missing:  # the comparison's own missing objects beside those of the base
            comparison.loc[rng.random(len(comparison)) < 0.05, "tag"] = {"none": None, "na": pd.NA}.get(missing, np.nan)
        tree = cls(base, comparison, "tag", measure=measure, threshold=100.0, min_samples=20, max_depth=4,
                   categorical=["word", "count"], continuous=["amount", "label"], is_categorical=True)
        tree.build_decision_tree()
        return tree
    return grow


def concept_tree_of(feature):
    """A concept drift tree of the text column `feature` (for `tag`, with its missing values, if any)."""
    def grow(cls, seed, missing):
        rng = np.random.default_rng(seed)
        base, comparison = frame(rng, 800, missing=missing), frame(rng, 500, shift=8.0, missing=missing)
        tree = cls(base, comparison, feature, "label", measure=jensen_shannon_distance,
                   categorical=["word", "tag", "count"], continuous=["amount"], threshold=100.0, min_samples=15,
                   max_depth=4, maximize=True, is_categorical=True)
        tree.build_decision_tree()
        return tree
    return grow


concept_tree = concept_tree_of("word")


TREES = [
    (metric_tree, OrvaMetricDecisionTree, GeneralMetricTree),
    (drift_tree, OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_text_tree(jensen_shannon), OrvaDriftDecisionTree, GeneralDriftTree),
    (drift_text_tree(psi), OrvaDriftDecisionTree, GeneralDriftTree),
    (concept_tree, OrvaConceptDriftDecisionTree, GeneralConceptTree),
    (concept_tree_of("tag"), OrvaConceptDriftDecisionTree, GeneralConceptTree),
]


@pytest.mark.parametrize("missing", [False, "nan", "none", "both", "numbers", "ints"])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("grow, native, general", TREES)
def test_coded_text_columns_grow_the_general_tree(grow, native, general, seed, missing):
    ours, theirs = grow(native, seed, missing), grow(general, seed, missing)
    assert len(ours.nodes) > 5
    assert any("`word` ==" in n.segment_name or "`tag` ==" in n.segment_name for n in ours.nodes)
    assert with_masks(ours) == with_masks(theirs)


def test_ints_beside_text_are_split_natively(monkeypatch):
    # Every candidate of the column of ints and texts is scored from its codes: the general way's
    # histograms are drawn only for the column of floats, None and texts, which stays unreadable.
    calls = []
    histogram = np.histogram
    monkeypatch.setattr(np, "histogram", lambda *a, **k: calls.append(1) or histogram(*a, **k))
    drift_tree(OrvaDriftDecisionTree, 1, "ints")
    assert calls == []
    drift_tree(OrvaDriftDecisionTree, 1, "numbers")
    assert calls


@pytest.mark.parametrize("missing", [False, "nan", "none", "na", "both", "numbers", "ints"])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_two_sample_test_of_a_text_column_leaves_its_missing_texts_out(seed, missing):
    # The test cannot order None (or NA) among texts: the samples' texts are measured alone,
    # natively as the general way measures them. A NaN among texts makes the p-value NaN.
    grow = drift_text_tree(kolmogorov_smirnov)
    ours, theirs = grow(OrvaDriftDecisionTree, seed, missing), grow(GeneralDriftTree, seed, missing)
    assert with_masks(ours) == with_masks(theirs)
    if missing in (False, "none", "na"):
        assert len(ours.nodes) > 5
    if missing in (False, "none", "na", "ints"):
        assert ours._native_split_data is not None


@pytest.mark.parametrize("missing", ["nan", "none", "na", "both"])
def test_the_concept_tree_of_a_text_column_counts_its_missing_values_natively(missing):
    # One class after the texts, as the counters' conditionals take them (the trees are compared
    # with the general way above): no counter per candidate.
    tree = concept_tree_of("tag")(OrvaConceptDriftDecisionTree, 1, missing)
    assert tree._row_classes[-1] is not None


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("grow, native, general", TREES)
def test_pandas_missing_value_in_a_text_column_is_a_missing_text(grow, native, general, seed):
    # pandas' NA stands where None stood, natively and the general way: the same tree.
    expected = with_masks(grow(general, seed, "none"))
    assert with_masks(grow(native, seed, "na")) == expected
    assert with_masks(grow(general, seed, "na")) == expected


@pytest.mark.parametrize("grow, native, general", [
    (metric_tree, OrvaMetricDecisionTree, GeneralMetricTree),
    (drift_tree, OrvaDriftDecisionTree, GeneralDriftTree),
])
def test_a_column_of_numbers_beside_text_scored_the_general_way_beside_the_native_scores(grow, native, general):
    # The candidates of the column the native scorers cannot read are scored by the tree's own
    # scorer, in their place among the others: the same records, in the same order.
    records = {cls: debug_messages(cls.__name__, lambda: grow(cls, 3, "numbers")) for cls in (native, general)}
    assert len(records[general]) > 100
    assert any('"tag"' in r for r in records[general])
    assert records[native] == records[general]
