"""Individual fairness in a metric tree: each row's consistency term is read against its nearest rows
among all the tree's rows (among its own group's rows, for the difference between the groups), found
once per tree, and a segment scores the metric of its rows' terms. A metric the tree does not know is
still asked segment by segment."""
import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from log_records import debug_messages
from tree_shapes import node_shapes as tree_shape

import orva.metrics as metrics
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree


def terms_of(x, pred):
    scaled = np.nan_to_num(StandardScaler().fit_transform(x), nan=0.0)
    neighbours = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    return np.abs(pred - pred[neighbours[:, :5]].mean(axis=1))


def value_of(terms):
    return np.nan if len(terms) < 10 else np.round(1 - np.mean(terms), 2)


def grown(metric, diff, seed=4, rows=500, cls=OrvaMetricDecisionTree):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(rng.normal(40, 12, rows)), rng.integers(0, 5, rows), np.full(rows, 3.0)])
    x[rng.random(rows) < 0.05, 0] = np.nan
    pred = ((np.nan_to_num(x[:, 0], nan=40) > 38) ^ (rng.random(rows) < 0.2)).astype(int)
    protected = rng.choice(["Male", "Female"], rows, p=[0.6, 0.4])
    frame = pd.DataFrame(x, columns=["age", "grade", "flat"])
    tree = cls(frame, pd.DataFrame({"label": pred}), metric=metric, predictions=pred, protected=protected,
                                  continuous=["age", "flat"], categorical=["grade"], maximize=False, threshold=-10.0,
                                  min_samples=40, max_depth=3, use_metric_diff=diff, privileged="Male",
                                  unprivileged="Female", positive_outcome_label=1, negative_outcome_label=0)
    tree.build_decision_tree()
    return tree, x, pred, protected


def same(a, b):
    return (np.isnan(a) and np.isnan(b)) or a == b


@pytest.mark.parametrize("diff", [False, True])
def test_segments_score_from_the_terms_of_the_whole_tree(diff):
    tree, x, pred, protected = grown(metrics.individual_fairness, diff)
    assert len(tree.nodes) > 5
    if diff:
        groups = [protected == "Male", protected == "Female"]
        terms = []
        for group in groups:
            full = np.full(len(x), np.nan)
            full[group] = terms_of(x[group], pred[group])
            terms.append(full)
    for node in tree.nodes:
        rows = np.asarray(node.x_int_mask, dtype=np.intp)
        if diff:
            p, u = (value_of(t[rows[g[rows]]]) for t, g in zip(terms, groups))
            expected = np.nan if u == 0 else p - u
        else:
            expected = value_of(terms_of(x, pred)[rows])
        assert same(node.score, expected), node.segment_name
    # The segment of every row has the metric's own value over the table.
    whole = (metrics.metric_diff(metric=metrics.individual_fairness, data=x, pred=pred, label=pred, protected=protected,
                                 privileged="Male", unprivileged="Female", positive_outcome_label=1,
                                 negative_outcome_label=0) if diff
             else metrics.individual_fairness(data=x, pred=pred))["individual_fairness"]
    assert same(tree.nodes[0].score, whole)


def test_a_metric_of_the_user_is_asked_for_each_segment():
    def own_fairness(data, pred, **_):
        return {"own_fairness": metrics.individual_fairness(data=data, pred=pred)["individual_fairness"]}

    tree, x, pred, _ = grown(own_fairness, False)
    for node in tree.nodes[1:]:
        rows = np.asarray(node.x_int_mask, dtype=np.intp)
        assert same(node.score, metrics.individual_fairness(data=x[rows], pred=pred[rows])["individual_fairness"])


class Delegating(OrvaMetricDecisionTree):
    """Scores each side through its own `_score_masked_segment`, as a subclass may."""

    def _score_masked_segment(self, anode, masked_segment=None):
        return OrvaMetricDecisionTree._score_masked_segment(self, anode, masked_segment)


@pytest.mark.parametrize("diff", [False, True])
def test_sides_scored_from_the_node_rows_grow_the_tree_of_the_segment_scoring(diff):
    direct, _, _, _ = grown(metrics.individual_fairness, diff)
    through, _, _, _ = grown(metrics.individual_fairness, diff, cls=Delegating)
    assert [(n.segment_name, repr(n.score), n.number_of_samples) for n in direct.nodes] == [
        (n.segment_name, repr(n.score), n.number_of_samples) for n in through.nodes]


# --- the candidates of a node scored at once ---------------------------------------------------------

class GeneralTree(OrvaMetricDecisionTree):
    """The same tree through the general way: one `score_split` call per candidate."""


def mixed_table(seed, rows):
    """Numbers with missing values, a constant column, numeric codes held as text and small integers;
    predictions that depend on them, as text or as numbers."""
    rng = np.random.default_rng(seed)
    amount = np.round(rng.normal(50, 12, rows), 1)
    amount[rng.random(rows) < 0.08] = np.nan
    grade = rng.choice(["1", "2", "3", "7"], rows).astype(object)
    x = pd.DataFrame({"amount": amount, "count": rng.integers(0, 6, rows), "flat": np.full(rows, 7.0),
                      "grade": grade})
    positive = (np.nan_to_num(amount, nan=50) > 47) ^ (rng.random(rows) < np.where(grade == "3", 0.4, 0.1))
    protected = rng.choice(["Male", "Female", "Other"], rows, p=[0.5, 0.4, 0.1])
    return x, positive, protected


CONSISTENCY_CASES = [
    # difference between the groups, maximize, predictions as text, rows, min_samples
    (False, False, False, 700, 30),
    (False, True, True, 700, 30),
    (True, False, True, 700, 30),
    (True, True, False, 700, 30),
    # Small nodes: sides and groups below the ten rows a value needs.
    (True, False, False, 150, 4),
    (False, True, False, 60, 2),
]


def grown_mixed(cls, seed, diff, maximize, text_pred, rows, min_samples):
    x, positive, protected = mixed_table(seed, rows)
    pred = np.where(positive, ">50K", "<=50K") if text_pred else positive.astype(float)
    pos, neg = (">50K", "<=50K") if text_pred else (1.0, 0.0)
    tree = cls(x, pd.DataFrame({"label": pred}), metric=metrics.individual_fairness, predictions=pred,
               protected=protected, continuous=["amount", "flat"], categorical=["count", "grade"],
               maximize=maximize, threshold=10.0 if maximize else -10.0, min_samples=min_samples, max_depth=4,
               use_metric_diff=diff, privileged="Male", unprivileged=["Female"], positive_outcome_label=pos,
               negative_outcome_label=neg)
    tree.build_decision_tree()
    return tree


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("diff, maximize, text_pred, rows, min_samples", CONSISTENCY_CASES)
def test_candidates_scored_at_once_grow_the_general_tree(seed, diff, maximize, text_pred, rows, min_samples):
    native = grown_mixed(OrvaMetricDecisionTree, seed, diff, maximize, text_pred, rows, min_samples)
    general = grown_mixed(GeneralTree, seed, diff, maximize, text_pred, rows, min_samples)
    assert len(native.nodes) > 5
    assert tree_shape(native) == tree_shape(general)
    assert native.get_all_segments(include_segments_below_min=True).keys() == \
        general.get_all_segments(include_segments_below_min=True).keys()


def records_of(cls, diff):
    return debug_messages(cls.__name__, lambda: grown_mixed(cls, 3, diff, False, True, 400, 10))


@pytest.mark.parametrize("diff", [False, True])
def test_candidates_scored_at_once_log_what_the_general_way_logs(diff):
    general = records_of(GeneralTree, diff)
    assert sum("Score where" in message for message in general) > 100
    assert records_of(OrvaMetricDecisionTree, diff) == general


@pytest.mark.parametrize("cls", [OrvaMetricDecisionTree, GeneralTree])
def test_text_features_are_read_as_their_codes(cls):
    """The metric reads a text category as its code: the tree is the one grown on the codes."""
    x, positive, protected = mixed_table(5, 200)
    trees = []
    for colour in (np.where(positive, "red", "blue"), positive.astype(int)):
        tree = cls(x.assign(colour=colour), pd.DataFrame({"label": positive}), metric=metrics.individual_fairness,
                   predictions=positive.astype(int), continuous=["amount"], categorical=["colour"], maximize=False,
                   threshold=-10.0, min_samples=10, max_depth=2)
        tree.build_decision_tree()
        trees.append(tree)
    assert len(trees[0].nodes) > 1
    # The same nodes, scores and sizes; only the rule text differs ("red" where the codes show 1).
    assert [shape[1:] for shape in tree_shape(trees[0])] == [shape[1:] for shape in tree_shape(trees[1])]
