"""The metric segment tree over a dataset's validation part: construction, cached predictions,
condition and split scores, a grown tree, and the native split scoring against the general way."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

import orva.metrics as metrics
from orva.algorithms.abstract_dataset_decision_tree import SplitMode, TreeNode
from orva.algorithms.metric_dataset_decision_tree import OrvaMetricDecisionTree
from orva.biasparams import BiasParams
from orva.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from orva.datasets import DatasetSegment
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.metrics import accuracy


class OlderRight:
    """Predicts the label for rows aged 40 or more and 0 below; counts its calls."""

    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        x = pd.DataFrame(x).reset_index(drop=True)
        return np.where(x["age"] >= 40, x["label"], 0)


def frame(rows=40):
    rng = np.random.default_rng(3)
    age = rng.integers(18, 70, rows)
    return pd.DataFrame({"age": age, "city": rng.choice(["Lyon", "O'Hare", "Paris"], rows),
                         "label": rng.integers(0, 2, rows), "sex": rng.choice(["F", "M"], rows)})


def make(kind="simple", rows=40, valid_from=10, predictions=False):
    data = frame(rows)
    features = ["age", "city", "label"]
    parts = dict(x_train=data[features][:valid_from], y_train=data.label[:valid_from],
                 x_valid=data[features][valid_from:], y_valid=data.label[valid_from:], target_name="target")
    if predictions:
        parts.update(prediction_train=1 - data.label[:valid_from], prediction_valid=1 - data.label[valid_from:],
                     prediction_name="given")
    if kind == "simple":
        return SimplePandasDataset(feature_names=features, categorical_features=["city", "label"],
                                   continuous_features=["age"], **parts)
    return BiasPandasDataset(col=dict(features_col=features, cat_col=["city", "label"], cont_col=["age"]),
                             protected_train=data.sex[:valid_from], protected_valid=data.sex[valid_from:],
                             protected_name="sex", **parts)


BIAS = BiasParams(protected="sex", privileged="M", unprivileged="F", positive_outcome_label=1,
                  negative_outcome_label=0)


@pytest.fixture(autouse=True)
def no_handlers():
    # Each calculation's handlers are a dict of their own, which registering changes in place.
    saved = {name: dict(handlers) for name, handlers in GENERIC_CALCULATION_HANDLERS.items()}
    yield
    GENERIC_CALCULATION_HANDLERS.clear()
    GENERIC_CALCULATION_HANDLERS.update(saved)


def test_defaults_and_the_cached_frame():
    ds, model = make(predictions=True), OlderRight()
    tree = OrvaMetricDecisionTree(ds, model)
    assert (tree.metric, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth) == (accuracy, True, 0.5, 2, -1)
    assert (tree.use_metric_diff, tree.find_most_granular, tree.bias_params, tree.handler) == (False, False, None, None)
    assert all(getattr(tree, f) is None for f in ("positive_outcome_label", "privileged", "protected"))
    assert tree.dataset_segment is DatasetSegment.VALIDATION and tree.continuous_split_mode is SplitMode.PERCENTILES
    assert tree.number_of_samples == 30 and tree.get_title() == "accuracy metric RCA Decision Tree"
    assert tree.pred_label.startswith("prediction_") and len(tree.pred_label) == 47 and model.calls == 1
    cached = ds.get_predictions_cache()
    assert list(tree.pred_data.columns) == ["age", "city", "label", "target", tree.pred_label]
    # the model's predictions, not the dataset's own
    expected = np.where(ds._x_valid["age"] >= 40, ds._x_valid["label"], 0)
    assert cached.get_predicted("").tolist() == expected.tolist()
    assert "target" not in ds._x_valid.columns
    second = OrvaMetricDecisionTree(ds, model)
    assert second.pred_label != tree.pred_label
    assert list(ds.get_predictions_cache().get_data("").columns)[-1] == second.pred_label


def test_bias_dataset_and_bias_parameters():
    ds = make("bias")
    tree = OrvaMetricDecisionTree(ds, OlderRight(), bias_params=BIAS, use_metric_diff=True)
    assert (tree.positive_outcome_label, tree.negative_outcome_label, tree.privileged, tree.unprivileged) == (
        1, 0, "M", "F")
    assert tree.protected.tolist() == ds._protected_valid.tolist()
    assert tree.pred_data["sex"].tolist() == ds._protected_valid.tolist()
    plain = OrvaMetricDecisionTree(make(), OlderRight(), bias_params=BIAS)
    assert plain.protected is None and "sex" not in plain.pred_data.columns and plain.privileged == "M"


def test_construction_errors():
    with pytest.raises(ValueError, match=r"^The dataset has no validation data\.$"):
        OrvaMetricDecisionTree(make(valid_from=40), OlderRight())
    with pytest.raises(TypeError, match="dataset_segment"):
        OrvaMetricDecisionTree(make(), OlderRight(), dataset_segment=DatasetSegment.ALL)
    with pytest.raises(ValueError, match="No model or model predictions"):
        OrvaMetricDecisionTree(make(predictions=True), None)
    assert OrvaMetricDecisionTree(make(), OlderRight(), stop_min_threshold=0.25).stop_min_threshold == 0.25


def test_condition_scores_on_both_roads():
    ds, model = make("bias"), OlderRight()
    tree = OrvaMetricDecisionTree(ds, model, bias_params=BIAS)
    valid = ds._x_valid.reset_index(drop=True)
    target = ds._y_valid.reset_index(drop=True)
    predicted = pd.Series(np.where(valid["age"] >= 40, valid["label"], 0))
    for condition, rows in [("", valid.index), ("`city` == 'O\\'Hare'", valid.index[valid.city == "O'Hare"]),
                            ("`age` <= 40 and not `city` == 'Lyon'", valid.index[(valid.age <= 40) & (valid.city != "Lyon")])]:
        expected = round(float((predicted[rows] == target[rows]).mean()), 2)
        assert tree.score_condition(condition) == pytest.approx(expected)
        ds._prediction_cache = None  # the direct road: the model predicts for the condition's rows
        calls = model.calls
        assert ds.get_predictions_cache() is None and tree.score_condition(condition) == pytest.approx(expected)
        assert model.calls == calls + 1
        ds.cache_predictions(tree.pred_data, tree.pred_label, "")
    assert tree.calculate_score(TreeNode(ds, dataset_segment=DatasetSegment.VALIDATION)) == tree.score_condition("")


def test_a_registered_handler_predicts():
    ds = make()
    calls = []

    @proxy_calculation_for_type("predictions", pd.DataFrame)
    def handler(model, data, prediction_label, target_label, exclude_labels):
        calls.append((prediction_label, exclude_labels))
        out = data.copy()
        out["target"] = target_label.values
        out["mine"] = 1
        return out, "mine"

    tree = OrvaMetricDecisionTree(ds, OlderRight())
    assert tree.handler is handler and tree.pred_label == "mine" and calls[0][1] is None
    valid = ds._y_valid.reset_index(drop=True)
    assert tree.score_condition("") == pytest.approx(round(float((valid == 1).mean()), 2))

    dataset_own = OrvaMetricDecisionTree(make(predictions=True), None)
    assert dataset_own.pred_data[dataset_own.pred_label].tolist() == (1 - make().get_segment_data(
        "target", DatasetSegment.VALIDATION)).tolist()
    with pytest.raises(ValueError, match="No model or model predictions"):
        OrvaMetricDecisionTree(make(), None)


def test_split_scores_and_records(caplog):
    ds = make()
    tree = OrvaMetricDecisionTree(ds, OlderRight(), min_samples=10)
    root = TreeNode(ds, dataset_segment=DatasetSegment.VALIDATION)
    with caplog.at_level(logging.DEBUG, logger="OrvaMetricDecisionTree"):
        sizes, second, sides, score = tree.score_split(root, 40, "age", "<=")
    left = tree.score_condition("`age` <= 40")
    right = tree.score_condition("not `age` <= 40")
    assert sizes == (ds.filter_count("`age` <= 40", DatasetSegment.VALIDATION),
                     30 - ds.filter_count("`age` <= 40", DatasetSegment.VALIDATION))
    assert second is None
    n_left, n_right = sizes
    both = (n_left >= 10) == (n_right >= 10)
    expected_sides = (left, right) if both else ((left, None) if n_left >= 10 else (None, right))
    assert sides == expected_sides
    assert score == (max(left, right) if both else (left if n_left >= 10 else right))
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == f"age <= 40 = {n_left} members not age <= 40 = {n_right} members"
    assert all("Filter" not in m for m in messages)
    if sides[1] is not None:
        assert f"Score where not (age <= 40) is {right}" in messages

    assert tree.score_split(root, 18, "age", "<=") == ((ds.filter_count("`age` <= 18", DatasetSegment.VALIDATION),
                                                       30 - ds.filter_count("`age` <= 18", DatasetSegment.VALIDATION)),
                                                      None, (None, None), None)
    child = TreeNode(ds, "`city` == 'Paris'", dataset_segment=DatasetSegment.VALIDATION)
    result = tree.score_split(child, "O'Hare", "city", "==")
    assert result[0][0] == 0 and result[3] is None


def test_grown_tree_lists_segments_below_the_threshold():
    ds = make(rows=200, valid_from=50)
    tree = OrvaMetricDecisionTree(ds, OlderRight(), maximize=False, threshold=0.6, min_samples=10)
    tree.build_decision_tree()
    found = tree.get_segments()
    everything = tree.get_all_segments(include_segments_below_min=True)
    assert list(everything)[0] == "all" and everything["all"].number_of_samples == 150
    assert everything["all"].total_number_of_samples == 200
    assert found and all(s.score < 0.6 and s.number_of_samples >= 10 for s in found.values())
    for name, summary in found.items():
        node = next(n for n in tree.nodes if n.segment_name == summary.raw_business_rule)
        assert summary.score == pytest.approx(tree.score_condition(node.x_mask))
        assert node.number_of_samples == ds.filter_count(node.x_mask, DatasetSegment.VALIDATION)

# --- native split scoring against the general way ---------------------------------------------------
# The tree scores candidate splits from the node's and the clause's masks for the built-in count
# metrics; the general way (each side filtered through the prediction cache by its whole condition,
# which a subclass always takes) must grow the same tree, with the same scores to the last bit and the
# same records.

class GeneralTree(OrvaMetricDecisionTree):
    """The same tree through the general way."""


FEATURES = ["amount", "count", "flat", "kind", "steady"]


class Given:
    """Gives the validation part's predictions made with the data."""

    def __init__(self, predictions):
        self.predictions = predictions

    def predict(self, x):
        assert len(x) == len(self.predictions)
        return self.predictions


def dataset(seed, bias, text_labels=False, missing_labels=False, rows=700, valid_from=200):
    """Missing amounts and kinds, a constant number column and a constant text column; predictions
    wrong more often for the red kind."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"amount": np.round(rng.normal(50, 10, rows), 1), "count": rng.integers(0, 6, rows),
                      "flat": np.full(rows, 7.0), "kind": rng.choice(["red", "green", "blue"], rows).astype(object),
                      "steady": np.full(rows, "same")})
    x.loc[rng.random(rows) < 0.08, "amount"] = np.nan
    x.loc[rng.random(rows) < 0.05, "kind"] = None
    truth = (x["amount"].fillna(50) > 48).to_numpy() ^ (rng.random(rows) < 0.1)
    pred = truth ^ (rng.random(rows) < np.where(x["kind"] == "red", 0.45, 0.1))
    labels = truth.astype(float)
    if missing_labels:
        labels[rng.random(rows) < 0.05] = np.nan
    if text_labels:
        labels = np.where(np.isnan(labels), None, np.where(labels == 1.0, ">50K", "<=50K")).astype(object)
        pred = np.where(pred, ">50K", "<=50K").astype(object)
    else:
        pred = pred.astype(int)
    y, p = pd.Series(labels), pd.Series(pred)
    parts = dict(x_train=x[:valid_from], y_train=y[:valid_from], x_valid=x[valid_from:], y_valid=y[valid_from:],
                 target_name="target")
    model = Given(pred[valid_from:])
    if not bias:
        return model, SimplePandasDataset(feature_names=FEATURES, categorical_features=["count", "kind", "steady"],
                                          continuous_features=["amount", "flat"], **parts)
    sex = pd.Series(rng.choice(["Male", "Female"], rows))
    return model, BiasPandasDataset(col=dict(features_col=FEATURES, cat_col=["count", "kind", "steady"],
                                      cont_col=["amount", "flat"]),
                             protected_train=sex[:valid_from], protected_valid=sex[valid_from:], protected_name="sex",
                             **parts)


def grown(cls, seed, metric, diff, maximize, bias, text_labels=False, missing_labels=False):
    model, ds = dataset(seed, bias or diff, text_labels, missing_labels)
    outcome = (">50K", "<=50K") if text_labels else (1, 0)
    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                        positive_outcome_label=outcome[0], negative_outcome_label=outcome[1])
    # A threshold no segment passes: the trees grow to their depth.
    tree = cls(ds, model, metric=metric, maximize=maximize, threshold=10.0 if maximize else -10.0, min_samples=25,
               max_depth=4, use_metric_diff=diff, bias_params=params)
    tree.build_decision_tree()
    return tree


def shape(tree):
    return [(n.segment_name, n.x_mask, repr(n.score), type(n.score), n.number_of_samples, n.parent_index,
             list(n.child_indices)) for n in tree.nodes]


def records(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]


CASES = [
    # metric, difference between the groups, maximize, bias dataset, text labels, missing labels
    (metrics.accuracy, False, False, False, False, False),
    (metrics.accuracy, False, True, True, True, True),
    (metrics.true_pos_rate, False, False, False, True, False),
    (metrics.true_neg_rate, False, True, True, False, True),
    (metrics.demographic_parity, True, True, True, True, False),
    (metrics.demographic_parity, True, False, True, False, True),
    (metrics.equal_odds_tpr, True, True, True, False, False),
    (metrics.equal_odds_tnr, True, False, True, True, True),
    (metrics.equal_opportunity, True, False, True, False, False),
    (metrics.accuracy, True, False, True, True, False),
    # accuracy between the groups with labels missing: each side's arrays go to the metric
    (metrics.accuracy, True, True, True, False, True),
]


@pytest.mark.parametrize("metric, diff, maximize, bias, text_labels, missing_labels", CASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_native_scoring_grows_the_general_tree(caplog, seed, metric, diff, maximize, bias, text_labels,
                                               missing_labels):
    args = (seed, metric, diff, maximize, bias, text_labels, missing_labels)
    trees, logged = [], []
    for cls in (GeneralTree, OrvaMetricDecisionTree):
        caplog.clear()
        # every warning, in order (NumPy's for the accuracy of a group without labelled rows among them)
        with caplog.at_level(logging.DEBUG), warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            trees.append(grown(cls, *args))
        logged.append(([(n.replace("GeneralTree", "OrvaMetricDecisionTree"), lv, msg) for n, lv, msg in records(caplog)],
                       [(w.category, str(w.message), w.filename, w.lineno) for w in warned]))
    general, native = trees
    assert vars(native).get("_native_inputs") is not None and vars(general).get("_native_inputs") is None
    assert len(general.nodes) > 3
    assert shape(native) == shape(general)
    assert logged[1] == logged[0]
    assert native.get_segments() == general.get_segments()


def user_accuracy(pred=None, label=None, **_):
    return {"user_accuracy": float(np.mean(np.asarray(pred) == np.asarray(label)))}


def table_handler():
    @proxy_calculation_for_type("accuracy", pd.DataFrame)
    def table_accuracy(pred, label, **_):
        return float(len(pred))


def replaced_rate(monkeypatch):
    """A replaced true_pos_rate, which equal_odds_tpr asks; it sees what the tree hands over."""
    own = metrics.true_pos_rate

    def rate(pred=None, label=None, positive_outcome_label=None, **kwargs):
        assert isinstance(pred, pd.Series)
        return own(pred=pred, label=label, positive_outcome_label=positive_outcome_label, **kwargs)

    monkeypatch.setattr(metrics, "true_pos_rate", rate)


@pytest.mark.parametrize("metric, diff, setup", [(user_accuracy, False, None), (metrics.accuracy, False, "table"),
                                                 (metrics.equal_odds_tpr, True, "rate")])
def test_what_the_native_scoring_leaves_to_the_general_way(monkeypatch, metric, diff, setup):
    """A user's metric, a handler for tables and a replaced rate that a metric delegates to each take
    the general way: the same tree, no native inputs made."""
    if setup == "table":
        table_handler()
    elif setup == "rate":
        replaced_rate(monkeypatch)
    tree = grown(OrvaMetricDecisionTree, 0, metric, diff, False, True)
    assert "_native_inputs" not in vars(tree) and len(tree.nodes) > 3
    assert shape(tree) == shape(grown(GeneralTree, 0, metric, diff, False, True))


def test_native_scoring_reads_the_prediction_cache_in_place():
    """Another tree on the dataset caches its own predictions; a tree grown again then scores from
    those, as the general way does."""
    model, ds = dataset(0, False)
    options = dict(metric=accuracy, maximize=False, threshold=-10.0, min_samples=25, max_depth=3)
    tree = OrvaMetricDecisionTree(ds, model, **options)
    tree.build_decision_tree()
    first = shape(tree)
    flipped = Given(1 - model.predictions)
    expected = GeneralTree(ds, flipped, **options)
    expected.build_decision_tree()
    tree.build_decision_tree()
    assert shape(tree) == shape(expected) != first
