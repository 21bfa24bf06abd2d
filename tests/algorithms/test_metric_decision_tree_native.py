"""The metric tree scores a node's candidate splits natively for the built-in count metrics; the general
way (one `score_split` call per candidate, which a subclass always takes) must grow the same tree, with
the same scores to the last bit and the same records."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from tree_shapes import node_shapes as shape

import orva.metrics as metrics
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree


class GeneralTree(OrvaMetricDecisionTree):
    """The same tree through the general way."""


def table(seed, rows=600, text_labels=False, missing_labels=False, legacy=False):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "amount": np.round(rng.normal(50, 10, rows), 1),
        "count": rng.integers(0, 6, rows),
        "flat": np.full(rows, 7.0),
        "kind": rng.choice(["red", "green", "blue"], rows),
    })
    x.loc[rng.random(rows) < 0.08, "amount"] = np.nan
    truth = (x["amount"].fillna(50) > 48).to_numpy() ^ (rng.random(rows) < 0.1)
    wrong = rng.random(rows) < np.where(x["kind"] == "red", 0.45, 0.1)
    pred = truth ^ wrong
    labels = np.where(truth, 1.0, 0.0)
    if missing_labels:
        labels[rng.random(rows) < 0.05] = np.nan
    if text_labels:
        labels = np.where(np.isnan(labels), None, np.where(labels == 1.0, ">50K", "<=50K")).astype(object)
        pred = np.where(pred, ">50K", "<=50K")
        if text_labels == "objects":  # predictions as a table column of text holds them
            pred = pred.astype(object)
        if legacy:  # texts made by the old C API, not ready to be read until the interpreter readies them
            from _testcapi import unicode_legacy_string
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                for i in range(0, rows, 2777):
                    pred[i] = unicode_legacy_string(pred[i])
        pos, neg = ">50K", "<=50K"
    else:
        pred = pred.astype(int)
        pos, neg = 1, 0
    protected = rng.choice(["Male", "Female"], rows)
    return x, pd.DataFrame({"income": labels}), pred, protected, pos, neg


def grown(cls, seed, metric, diff, maximize, text_labels=False, missing_labels=False, numbers_only=False, rows=600,
          legacy=False, groups=None):
    x, y, pred, protected, pos, neg = table(seed, rows=rows, text_labels=text_labels, missing_labels=missing_labels,
                                            legacy=legacy)
    privileged, unprivileged = "Male", "Female"
    if groups:
        protected, privileged, unprivileged = groups
    if numbers_only:
        x = x.drop(columns="kind")
    # A threshold no segment passes: the trees grow to their depth.
    tree = cls(x, y, metric=metric, predictions=pred, protected=protected,
               categorical=["count"] + ([] if numbers_only else ["kind"]), continuous=["amount", "flat"], maximize=maximize, threshold=10.0 if maximize else -10.0,
               min_samples=25, max_depth=4, use_metric_diff=diff, privileged=privileged, unprivileged=unprivileged,
               positive_outcome_label=pos, negative_outcome_label=neg)
    tree.build_decision_tree()
    return tree


def user_accuracy(pred=None, label=None, **_):
    return {"user_accuracy": float(np.mean(np.asarray(pred) == np.asarray(label)))}


CASES = [
    # metric, difference between the groups, maximize, text labels, missing labels
    (metrics.accuracy, False, False, False, False),
    (metrics.accuracy, False, True, True, True),
    (metrics.true_pos_rate, False, False, True, False),
    (metrics.true_neg_rate, False, True, False, True),
    (metrics.demographic_parity, True, True, True, False),
    (metrics.demographic_parity, True, False, False, True),
    (metrics.equal_odds_tpr, True, True, False, False),
    (metrics.equal_odds_tnr, True, False, True, True),
    (metrics.equal_opportunity, True, False, False, False),
    (metrics.accuracy, True, False, True, False),
    # Labels and predictions both arrays of str objects; with labels missing too.
    (metrics.accuracy, False, False, "objects", False),
    (metrics.accuracy, False, True, "objects", True),
    (metrics.true_pos_rate, False, True, "objects", False),
    (metrics.equal_odds_tnr, True, False, "objects", True),
    (metrics.demographic_parity, True, True, "objects", False),
]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("metric, diff, maximize, text_labels, missing_labels", CASES)
def test_native_scoring_grows_the_general_tree(seed, metric, diff, maximize, text_labels, missing_labels):
    native = grown(OrvaMetricDecisionTree, seed, metric, diff, maximize, text_labels, missing_labels)
    general = grown(GeneralTree, seed, metric, diff, maximize, text_labels, missing_labels)
    assert hasattr(native, "_native_split_data") and not hasattr(general, "_native_split_data")
    assert len(native.nodes) > 5
    assert shape(native) == shape(general)
    assert native.get_all_segments(include_segments_below_min=True).keys() == \
        general.get_all_segments(include_segments_below_min=True).keys()


@pytest.mark.parametrize("metric, diff, missing_labels, legacy", [
    (metrics.accuracy, False, False, False), (metrics.accuracy, False, True, False),
    (metrics.equal_odds_tnr, True, False, False), (metrics.accuracy, False, False, True),
    (metrics.equal_odds_tnr, True, False, True)])
def test_native_scoring_grows_the_general_tree_over_long_text_columns(metric, diff, missing_labels, legacy):
    # Labels and predictions of text long enough to be compared in pieces on threads; a label
    # missing in any piece leaves the comparison to NumPy, and a text not ready to be read leaves its
    # piece to the interpreter's thread.
    if legacy:
        pytest.importorskip("_testcapi")
    native = grown(OrvaMetricDecisionTree, 3, metric, diff, False, "objects", missing_labels, rows=20000, legacy=legacy)
    general = grown(GeneralTree, 3, metric, diff, False, "objects", missing_labels, rows=20000, legacy=legacy)
    assert shape(native) == shape(general)


@pytest.mark.parametrize("privileged, unprivileged, odd", [
    ("Male", "Female", None), (["Male", "Other"], ("Female",), None), ("Male", ["Female", "Other"], None),
    ("Male", "Female", float("nan")), (["Male"], ["Female", 3], None)])
@pytest.mark.parametrize("metric", [metrics.demographic_parity, metrics.equal_odds_tpr])
def test_groups_of_protected_text_objects_as_the_general_way_takes_them(metric, privileged, unprivileged, odd):
    # Protected values held as str objects, matched to one text or a list of texts of each group in
    # place; a value or a group's entry that is not a str leaves the matching to NumPy.
    rows = 20000
    protected = np.random.default_rng(4).choice(["Male", "Female", "Other"], rows).astype(object)
    if odd is not None:
        protected[::997] = odd
    groups = (protected, privileged, unprivileged)
    native = grown(OrvaMetricDecisionTree, 4, metric, True, True, True, rows=rows, groups=groups)
    general = grown(GeneralTree, 4, metric, True, True, True, rows=rows, groups=groups)
    assert len(native.nodes) > 5
    assert shape(native) == shape(general)


def records_of(cls, level=logging.DEBUG, **config):
    seen = []
    handler = logging.Handler()
    handler.emit = lambda record: seen.append((record.name, record.getMessage()))
    loggers = [logging.getLogger(cls.__name__), logging.getLogger("orva.metrics")]
    for logger in loggers:
        logger.addHandler(handler)
        logger.setLevel(level)
    try:
        grown(cls, 5, **config)
    finally:
        for logger in loggers:
            logger.removeHandler(handler)
            logger.setLevel(logging.NOTSET)
    return [(name.replace(cls.__name__, "tree"), message) for name, message in seen]


@pytest.mark.parametrize("metric, diff", [(metrics.accuracy, False), (metrics.equal_odds_tpr, True)])
def test_native_scoring_logs_what_the_general_way_logs(metric, diff):
    config = dict(metric=metric, diff=diff, maximize=False, text_labels=True, missing_labels=True)
    general = records_of(GeneralTree, **config)
    assert len(general) > 100
    assert records_of(OrvaMetricDecisionTree, **config) == general


@pytest.mark.parametrize("missing_labels", [False, True])
def test_native_pick_logs_the_rows_without_a_label_as_the_general_way(missing_labels):
    """Without debug records the best split is picked from the sides' values natively; where a side
    has rows without a label, accuracy says so for every candidate, as the general way does."""
    config = dict(metric=metrics.accuracy, diff=False, maximize=False, missing_labels=missing_labels)
    general = records_of(GeneralTree, level=logging.INFO, **config)
    assert (len(general) > 100) is missing_labels
    assert records_of(OrvaMetricDecisionTree, level=logging.INFO, **config) == general


@pytest.mark.parametrize("metric, diff", [(user_accuracy, False), (metrics.individual_fairness_cf, True)])
def test_other_metrics_take_the_general_way(metric, diff):
    native = grown(OrvaMetricDecisionTree, 3, metric, diff, False, numbers_only=True)
    general = grown(GeneralTree, 3, metric, diff, False, numbers_only=True)
    assert shape(native) == shape(general)
    assert not hasattr(native, "_native_split_data")


@pytest.mark.parametrize("metric, diff", [(metrics.accuracy, False), (metrics.accuracy, True)])
def test_native_scoring_warns_where_the_general_way_warns(metric, diff):
    """Accuracy over a side without a labelled row (every "blue" row unlabelled; a group missing from a
    side) is NumPy's mean of nothing, with NumPy's warnings, both ways."""
    import warnings

    def warned(cls):
        x, y, pred, protected, pos, neg = table(7, rows=300)
        if diff:
            protected = np.where(x["kind"] == "blue", "Male", protected)
        else:
            y.loc[x["kind"] == "blue", "income"] = np.nan
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            tree = cls(x, y, metric=metric, predictions=pred, protected=protected, categorical=["count", "kind"],
                       continuous=["amount"], maximize=False, threshold=-10.0, min_samples=25, max_depth=3,
                       use_metric_diff=diff, privileged="Male", unprivileged="Female", positive_outcome_label=pos,
                       negative_outcome_label=neg)
            tree.build_decision_tree()
        # The metric's own warnings (the general way's comparisons of missing values warn apart).
        return shape(tree), [(w.category, str(w.message)) for w in seen if w.filename.endswith(("fromnumeric.py",
                                                                                                 "_methods.py"))]

    native, general = warned(OrvaMetricDecisionTree), warned(GeneralTree)
    assert any("Mean of empty slice" in message for _, message in general[1])
    assert native == general


@pytest.mark.parametrize("metric, diff, maximize", [(metrics.accuracy, False, False), (metrics.equal_odds_tpr, True, False),
                                                    (metrics.accuracy, True, True)])
def test_growth_reads_node_rows_without_making_row_lists(metric, diff, maximize):
    tree = grown(OrvaMetricDecisionTree, 1, metric, diff, maximize)
    assert len(tree.nodes) > 3
    made = [i for i, node in enumerate(tree.nodes) if {"x_int_mask", "x_mask"} & set(vars(node))]
    assert made == []
    general = grown(GeneralTree, 1, metric, diff, maximize)
    assert [n.x_int_mask for n in tree.nodes] == [n.x_int_mask for n in general.nodes]


def test_a_handler_registered_while_the_tree_grows_is_asked_from_the_next_node(monkeypatch):
    """The native scoring tells whether it serves a tree once per node of the growth: a calculation
    handler for arrays registered at a node takes the scoring of the nodes after."""
    from orva.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "accuracy", dict(GENERIC_CALCULATION_HANDLERS.get("accuracy", {})))
    asked = []

    def handler(**kwargs):
        asked.append(len(seen))
        return 0.5

    x, y, pred, protected, pos, neg = table(0)
    tree = OrvaMetricDecisionTree(x, y, metric=metrics.accuracy, predictions=pred, protected=protected,
                                  categorical=["count", "kind"], continuous=["amount", "flat"], maximize=False, threshold=-10.0,
                                  min_samples=25, max_depth=4, positive_outcome_label=pos, negative_outcome_label=neg)
    own, seen = tree.stop_split, []

    def stop_split(node):
        seen.append(node)
        if len(seen) == 2:
            proxy_calculation_for_type("accuracy", np.ndarray)(handler)
        return own(node)

    tree.stop_split = stop_split
    tree.build_decision_tree()
    assert len(seen) > 2 and asked and min(asked) >= 2
