"""Root-cause search for metric issues: the accuracy and bias search steps (with a scripted tree and
with the real trees), the two pipelines, and end-to-end searches on the census sample."""
import inspect
import logging
import re

import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.datasets import DataBackend
from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.datasets.pandas import BiasPandasDataset
from orva.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy, demographic_parity
from orva.model import Model
from orva.pipeline import Pipeline, PipelineState
from orva.pipelines import identify_metric_issues_rca_pipeline as mod
from orva.pipelines.identify_metric_issues_rca_pipeline import (AbstractMetricsSegmentsStep,
                                                                AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep,
                                                                IdentifyAccuracyMetricIssuesRCA,
                                                                IdentifyBiasMetricIssuesRCA)
from orva.store import Store
from rca_fakes import fake_tree

PARAMS = BiasParams(protected="g", privileged="A", unprivileged="B", positive_outcome_label=1,
                    negative_outcome_label=0)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def bias_dataset(with_predictions=True, rows=8):
    """Validation rows in groups A and B, with labels, predictions and two features."""
    y = pd.Series(([1, 1, 0, 0] * rows)[:rows], name="y")
    pred = pd.Series(([1, 0, 0, 0, 1, 1, 1, 0] * rows)[:rows], name="p")
    g = pd.Series((list("AAAABBBB") * rows)[:rows], name="g")
    x = pd.DataFrame({"f": np.arange(float(rows)), "c": (list("uvuvuvuv") * rows)[:rows]})
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=g,
                             prediction_train=pred if with_predictions else None, x_valid=x, y_valid=y,
                             protected_valid=g, prediction_valid=pred if with_predictions else None,
                             target_name="y", protected_name="g", prediction_name="p" if with_predictions else None,
                             col={"features_col": ["f", "c"], "cat_col": ["c"], "cont_col": ["f"]}, name="ds")


def root_and_metric_rule(kwargs):
    """The root, a rule of its own per metric, and a shared rule that breaks the lower side."""
    return [("all", False), (f"{kwargs['metric'].__name__} rule", kwargs["maximize"]),
            ("`f` <= 3.0", not kwargs["maximize"])]


@pytest.fixture
def tree(monkeypatch):
    cls = fake_tree(root_and_metric_rule)
    monkeypatch.setattr(mod, "OrvaMetricDecisionTreePandas", cls)
    return cls


def run_step(step):
    pipe = Pipeline(name="p", steps=[step])
    pipe.run()
    return pipe


def test_accuracy_step_grows_a_tree_per_metric_and_side(tree, caplog):
    ds = bias_dataset()
    step = AccuracyMetricsSegmentsStep(model=None, dataset=ds, bias_params=PARAMS, min_segment_size=2,
                                       threshold_lookup={"accuracy": (0.7, 0.9)},
                                       metric_filter=["accuracy", "true_neg_rate"], encoders={"c": None}, ignored=1)
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe = run_step(step)
    assert pipe.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]
    first = tree.made[0].kwargs
    assert list(first) == ["x", "y", "categorical", "continuous", "threshold", "min_samples", "model", "metric",
                           "maximize", "max_tree_depth", "protected", "positive_outcome_label",
                           "negative_outcome_label", "privileged", "find_most_granular", "split_on_features",
                           "use_metric_diff", "unprivileged", "encoders", "predictions"]
    assert list(first["x"].columns) == ["f", "c"] and list(first["y"].columns) == ["y"]
    assert first["y"]["y"].tolist() == ds.target_validation.tolist()
    assert first["predictions"].tolist() == ds.prediction_validation.tolist()
    assert first["protected"].tolist() == list("AAAABBBB")
    assert (first["categorical"], first["continuous"], first["min_samples"], first["max_tree_depth"]) == \
        (["c"], ["f"], 2, 5)
    assert (first["privileged"], first["unprivileged"], first["positive_outcome_label"], first["use_metric_diff"]) == \
        ("A", "B", 1, False)
    assert [(t.kwargs["metric"].__name__, t.kwargs["maximize"], t.kwargs["threshold"]) for t in tree.made] == [
        ("accuracy", False, 0.7), ("accuracy", True, 0.9), ("true_neg_rate", False, 0.5), ("true_neg_rate", True, 1.0)]
    log = [m for m in messages(caplog) if m.startswith(("Metric", "Searching"))]
    assert log == ["Metric = accuracy", "Searching for segments below the threshold 0.7",
                   "Searching for segments above the threshold 0.9", "Metric = true_neg_rate",
                   "Searching for segments below the threshold 0.5", "Searching for segments above the threshold 1.0"]
    # Numbers hold for the whole run; the shared rule keeps its first number and gathers the tags.
    assert [(s.name, s.business_rule, s.tags) for s in pipe.segments] == [
        (0, "all", {"accuracy", "true_neg_rate"}), (1, "accuracy rule", {"accuracy"}),
        (2, "`f` <= 3.0", {"accuracy", "true_neg_rate"}), (3, "true_neg_rate rule", {"true_neg_rate"})]
    assert [(i.name, i.segment, i.metric.__name__, i.threshold, i.feature) for i in pipe.issues] == [
        ("accuracy_RCA_below_threshold", 2, "accuracy", (0.7, 0.9), None),
        ("accuracy_RCA_above_threshold", 1, "accuracy", (0.7, 0.9), None),
        ("true_neg_rate_RCA_below_threshold", 2, "true_neg_rate", (0.5, 1.0), None),
        ("true_neg_rate_RCA_above_threshold", 3, "true_neg_rate", (0.5, 1.0), None)]
    assert [(a.name, a.threshold, a.total_issues_tested, a.issues_found) for a in pipe.aggregate_issues] == [
        ("accuracy_RCA_below_threshold", (0.7, 0.9), 3, 1), ("accuracy_RCA_above_threshold", (0.7, 0.9), 3, 1),
        ("true_neg_rate_RCA_below_threshold", (0.5, 1.0), 3, 1),
        ("true_neg_rate_RCA_above_threshold", (0.5, 1.0), 3, 1)]


def test_bias_step_scores_differences_without_bias_params(tree):
    frame = pd.DataFrame({"f": np.arange(20.0), "c": ["u", "v"] * 10, "y": [0, 1] * 10})
    ds = SimpleDatasetBuilder.from_dataframe(frame, target_feature="y", cat_features=["c"]).build()
    model = object()
    pipe = run_step(BiasMetricsSegmentsStep(model=model, dataset=ds, min_segment_size=3, ignore_upper=True))
    assert [t.kwargs["metric"] for t in tree.made] == BIAS_METRICS
    for made in tree.made:
        kwargs = made.kwargs
        assert kwargs["use_metric_diff"] is True and kwargs["model"] is model and "predictions" not in kwargs
        assert [kwargs[k] for k in ("protected", "positive_outcome_label", "negative_outcome_label", "privileged",
                                    "unprivileged")] == [None] * 5
        assert (kwargs["maximize"], kwargs["threshold"]) == (False, 0.5) and "encoders" not in kwargs
    assert [a.name for a in pipe.aggregate_issues] == [m.__name__ + "_RCA_below_threshold" for m in BIAS_METRICS]


@pytest.mark.parametrize("target", [
    pd.Series([1, 0] * 4, name="y"), pd.Series([">50K", "<=50K"] * 4, name="y"), pd.Series([0.5, 1.5] * 4, name="y"),
    pd.Series([True, False] * 4, name="y"), pd.Series(list("ab") * 4, name="y", dtype="category"),
    pd.Series([1, 0] * 4, name="label"), pd.Series([1, 0] * 4)])
def test_the_trees_read_the_target_as_the_frame_constructor_makes_it(tree, target):
    """The target's one-column frame: `pd.DataFrame(target, columns=[target_name])` (a column of no
    values for a Series of another name), its values a copy of the dataset's where that one's are."""
    ds = bias_dataset()
    ds = BiasPandasDataset(x_train=ds.features_training, y_train=target, protected_train=ds.protected_training,
                           x_valid=ds.features_validation, y_valid=target, protected_valid=ds.protected_validation,
                           target_name="y", protected_name="g",
                           col={"features_col": ["f", "c"], "cat_col": ["c"], "cont_col": ["f"]}, name="ds")
    run_step(AccuracyMetricsSegmentsStep(model=None, dataset=ds, metric_filter=["accuracy"]))
    y = tree.made[0].kwargs["y"]
    expected = pd.DataFrame(ds.target_validation, columns=[ds.target_name])
    pd.testing.assert_frame_equal(y, expected, check_exact=True)
    assert y.values.dtype == expected.values.dtype and y.attrs == expected.attrs
    if isinstance(target.dtype, np.dtype):
        held = ds.target_validation.values
        assert np.shares_memory(y.values, held) == np.shares_memory(expected.values, held)


def test_filter_that_names_no_metric_adds_only_the_tag(tree, caplog):
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe = run_step(AccuracyMetricsSegmentsStep(model=None, dataset=bias_dataset(), metric_filter=["nothing"]))
    assert tree.made == [] and pipe.aggregate_issues == [] and pipe.segments == [] and len(pipe.store.tags) == 1
    assert not any(m.startswith("Metric = ") for m in messages(caplog))
    # A base step without a metric list searches nothing either.
    assert run_step(AbstractMetricsSegmentsStep(model=None, dataset=bias_dataset())).aggregate_issues == []


class OtherBackend:
    """A dataset held elsewhere than in pandas: the step hands it to the dataset tree as it is."""
    data_backend = DataBackend.SPARK
    feature_names = ["f", "c"]
    categorical_features = ["c"]
    continuous_features = ["f"]


def test_other_backends_use_the_dataset_tree(tree, monkeypatch):
    dataset_tree = fake_tree(root_and_metric_rule)
    monkeypatch.setattr(mod, "OrvaMetricDecisionTreeDataset", dataset_tree)
    ds = OtherBackend()
    run_step(AccuracyMetricsSegmentsStep(model="m", dataset=ds, bias_params=PARAMS, metric_filter=["accuracy"],
                                         ignore_upper=True, min_segment_size=4, encoders={"c": 1},
                                         split_on_features=["f"]))
    assert tree.made == []
    [made] = dataset_tree.made
    assert made.kwargs == {"x": ds, "model": "m", "metric": accuracy, "maximize": False, "threshold": 0.5,
                           "min_samples": 4, "max_depth": -1, "use_metric_diff": False, "find_most_granular": False,
                           "bias_params": PARAMS, "split_on_features": ["f"], "encoders": {"c": 1}}


@pytest.mark.parametrize("cls", [AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep])
def test_step_construction(cls):
    with pytest.raises(ValueError, match=f"^A {cls.__name__} object needs a Dataset object to read data from.$"):
        cls(model=None, dataset=None, ignore_upper=True, ignore_lower=True)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        cls(model=None, dataset=bias_dataset(), ignore_upper=True, ignore_lower=True)
    step = cls(model=None, dataset=bias_dataset(), metrics_list=[], foo=1)
    assert (step.threshold_interval, step.group_threshold, step.max_tree_depth, step.ignore_lower,
            step.ignore_upper) == ((0.5, 1.0), None, 5, False, False)
    assert step.metrics_list is (ACCURACY_METRICS if cls is AccuracyMetricsSegmentsStep else BIAS_METRICS)
    assert "metrics_list" not in inspect.signature(cls.__init__).parameters
    assert cls.__doc__.startswith("Step for finding segments with low")


def test_real_tree_without_model_or_predictions_fails_before_any_aggregate(caplog):
    pipe = Pipeline(name="p", steps=[AccuracyMetricsSegmentsStep(model=None, dataset=bias_dataset(False),
                                                                 min_segment_size=2)])
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        with pytest.raises(ValueError, match="No model or model predictions provided in the config."):
            pipe.run()
    assert pipe.state is PipelineState.FAILED and pipe.aggregate_issues == [] and len(pipe.store.tags) == 1
    assert "Searching for segments below the threshold 0.5" in messages(caplog)


def test_real_trees_with_the_dataset_predictions():
    ds = bias_dataset(rows=40)
    pipe = run_step(AccuracyMetricsSegmentsStep(model=None, dataset=ds, min_segment_size=4, ignore_upper=True,
                                                metric_filter=["accuracy"], threshold_lower=0.8))
    rules = [s.business_rule for s in pipe.segments]
    assert rules[0] == "all" and pipe.segments[0].number_of_samples == 40
    # Accuracy is 6/8 over every block of eight rows, below 0.8: the root is an issue.
    assert (pipe.issues[0].segment, pipe.issues[0].metric_value) == (0, 0.75)


def random_text_dataset(rows, seed, missing=True):
    """Two text categories (one with a missing value), two numbers, groups A and B, noisy predictions."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"c": rng.choice(list("pqrs"), rows).astype(object), "d": rng.choice(["u", "v"], rows),
                      "f": rng.normal(size=rows).round(2), "h": rng.integers(0, 9, rows).astype(float)})
    if missing:
        x.loc[3, "c"] = np.nan
    y = pd.Series(rng.integers(0, 2, rows), name="y")
    pred = pd.Series(np.where(rng.random(rows) < 0.7, y, 1 - y), name="p")
    g = pd.Series(rng.choice(["A", "B"], rows), name="g")
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=g, prediction_train=pred, x_valid=x, y_valid=y,
                             protected_valid=g, prediction_valid=pred, target_name="y", protected_name="g",
                             prediction_name="p", col={"features_col": list(x.columns), "cat_col": ["c", "d"],
                                                       "cont_col": ["f", "h"]}, name="ds")


def awkward_numbers_dataset(rows, seed):
    """Text beside float64 columns holding -0.0 (one NaN too) and int64 columns of large values (past
    2**51, which the candidate search reads as objects, and past 2**53, which no coded column holds)."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"c": rng.choice(list("pqr"), rows).astype(object),
                      "f": rng.choice([-0.0, 0.0, 1.5, np.nan, 2.5, -3.0], rows),
                      "z": rng.choice([-0.0, 0.0, 1.0, -1.5], rows),
                      "big": rng.choice([1, 2, 2**52 + 2], rows), "huge": rng.choice([3, 5, 2**60], rows),
                      "n": rng.integers(0, 4, rows)})
    y = pd.Series(rng.integers(0, 2, rows), name="y")
    pred = pd.Series(np.where(rng.random(rows) < np.where((x["f"] > 1) | (x["z"] < 0), 0.5, 0.8), y, 1 - y),
                     name="p")
    g = pd.Series(rng.choice(["A", "B"], rows), name="g")
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=g, prediction_train=pred, x_valid=x, y_valid=y,
                             protected_valid=g, prediction_valid=pred, target_name="y", protected_name="g",
                             prediction_name="p", col={"features_col": list(x.columns), "cat_col": ["c", "n"],
                                                       "cont_col": ["f", "z", "big", "huge"]}, name="ds")


def complete_text_dataset(rows, seed):
    return random_text_dataset(rows, seed, missing=False)


@pytest.mark.parametrize("seed, make", [(0, random_text_dataset), (1, complete_text_dataset),
                                        (2, awkward_numbers_dataset), (3, awkward_numbers_dataset)])
def test_trees_of_one_search_find_what_each_tree_finds_alone(monkeypatch, seed, make):
    """The trees of a search share the tables and their coded columns, and read their table of text and
    numbers from the frame's columns until `x` is read: each finds the segments, with the same
    summaries, that the same tree grown alone over its own copy of the tables finds, and that a
    subclass (which scores every split the general way, over `x`) finds."""
    class General(mod.OrvaMetricDecisionTreePandas):
        pass

    grown = []

    def recording(**kwargs):
        grown.append((kwargs, mod.OrvaMetricDecisionTreePandas.__wrapped__(**kwargs)))
        return grown[-1][1]

    recording.__wrapped__ = mod.OrvaMetricDecisionTreePandas
    monkeypatch.setattr(mod, "OrvaMetricDecisionTreePandas", recording)
    step = BiasMetricsSegmentsStep(model=None, dataset=make(600, seed), bias_params=PARAMS,
                                   min_segment_size=20, ignore_upper=False, threshold_lower=-0.05,
                                   threshold_upper=0.05)
    run_step(step)
    assert len(grown) == 2 * len(BIAS_METRICS)
    for kwargs, tree in grown:
        if make is complete_text_dataset and kwargs["metric"].__name__ != "individual_fairness":
            assert "x" not in vars(tree)  # the count metrics read the coded columns alone
        for cls in (recording.__wrapped__, General):
            alone = cls(**dict(kwargs, x=kwargs["x"].copy(), y=kwargs["y"].copy()))
            alone.build_decision_tree()
            for listing in ("get_segments", "get_all_segments"):
                ours, theirs = getattr(tree, listing)(), getattr(alone, listing)()
                assert list(ours) == list(theirs)
                for rule in ours:
                    assert str(ours[rule].score) == str(theirs[rule].score)
                    assert np.array_equal(ours[rule].business_rule_or_mask, theirs[rule].business_rule_or_mask)
                    assert ours[rule][2:] == theirs[rule][2:]
        # `x` read at last is the frame's values, as the tree grown alone holds them.
        assert tree.x.dtype == alone.x.dtype and tree.x.shape == alone.x.shape
        assert tree.x.flags.f_contiguous == alone.x.flags.f_contiguous
        assert pd.DataFrame(tree.x).equals(pd.DataFrame(alone.x)) and "x" in vars(tree)


def infinite_value_dataset(rows, seed):
    """Text and numbers with an infinite value, which the neighbour search refuses."""
    ds = random_text_dataset(rows, seed)
    x = ds.features_validation.copy()
    x.loc[5, "f"] = np.inf
    return BiasPandasDataset(x_train=x, y_train=ds.target_validation, protected_train=ds.protected_validation,
                             prediction_train=ds.prediction_validation, x_valid=x, y_valid=ds.target_validation,
                             protected_valid=ds.protected_validation, prediction_valid=ds.prediction_validation,
                             target_name="y", protected_name="g", prediction_name="p",
                             col={"features_col": list(x.columns), "cat_col": ["c", "d"], "cont_col": ["f", "h"]},
                             name="ds")


@pytest.mark.parametrize("seed, make", [(0, random_text_dataset), (2, awkward_numbers_dataset),
                                        (4, infinite_value_dataset)])
def test_the_individual_fairness_tree_made_ahead_records_what_it_records_in_its_turn(monkeypatch, seed, make):
    """A search over the module's own tree class makes its individual-fairness tree first and starts
    that tree's neighbour searches beside the other trees: it records the same segments and issues, in
    the same order, or fails alike, as a search whose trees are all made in their turn (which it does
    for a class put in the tree class's place)."""
    def search():
        step = BiasMetricsSegmentsStep(model=None, dataset=make(600, seed), bias_params=PARAMS,
                                       min_segment_size=20, ignore_upper=False, threshold_lower=-0.05,
                                       threshold_upper=0.05)
        try:
            pipe = run_step(step)
        except Exception as error:  # noqa: BLE001 - compared below
            return repr(error)
        return ([(s.business_rule, s.number_of_samples) for s in pipe.segments],
                [(i.name, i.segment, str(i.metric_value)) for i in pipe.issues],
                [a.name for a in pipe.aggregate_issues])

    ahead = search()
    own = mod.OrvaMetricDecisionTreePandas
    monkeypatch.setattr(mod, "OrvaMetricDecisionTreePandas", lambda **kwargs: own(**kwargs))
    assert search() == ahead


def test_the_trees_of_both_sides_search_for_neighbours_once(monkeypatch):
    """The individual-fairness trees of the two sides read the same terms: the tree of the upper side
    takes those of the lower side's tree, and finds what it finds with terms of its own (which a
    subclass, put in the tree class's place, makes)."""
    import orva.metrics
    from sklearn.neighbors import NearestNeighbors
    fitted = []

    class Counting(NearestNeighbors):
        def fit(self, X, y=None):
            fitted.append(len(X))
            return super().fit(X, y)

    def search():
        fitted.clear()
        step = BiasMetricsSegmentsStep(model=None, dataset=random_text_dataset(600, 5), bias_params=PARAMS,
                                       min_segment_size=20, ignore_upper=False, ignore_lower=False,
                                       threshold_lower=-0.05, threshold_upper=0.05,
                                       metric_filter=["individual_fairness"])
        pipe = run_step(step)
        return ([(s.business_rule, s.number_of_samples) for s in pipe.segments],
                [(i.name, i.segment, str(i.metric_value)) for i in pipe.issues])

    monkeypatch.setattr(orva.metrics, "NearestNeighbors", Counting)
    shared = search()
    searches = list(fitted)
    assert searches and sum(searches) == 600  # each group's rows searched once
    own = mod.OrvaMetricDecisionTreePandas

    class Apart(own):
        pass

    monkeypatch.setattr(mod, "OrvaMetricDecisionTreePandas", Apart)
    assert search() == shared
    assert fitted == searches * 2


class CountingModel:
    """Predicts the label of rows whose `f` is positive, counting its calls."""
    model_fitted = True

    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        return (x[:, 2].astype(float) > 0).astype(int)


def test_the_model_predicts_once_per_search_with_the_predictions_each_tree_made():
    ds = random_text_dataset(400, 2)
    model = CountingModel()
    step = BiasMetricsSegmentsStep(model=model, dataset=ds, bias_params=PARAMS, min_segment_size=20,
                                   ignore_upper=False, threshold_lower=-0.05, threshold_upper=0.05)
    shared = run_step(step)
    assert model.calls == 1
    alone = []
    for metric in BIAS_METRICS:
        single = run_step(BiasMetricsSegmentsStep(model=CountingModel(), dataset=ds, bias_params=PARAMS,
                                                  min_segment_size=20, ignore_upper=False, threshold_lower=-0.05,
                                                  threshold_upper=0.05, metric_filter=[metric.__name__]))
        alone += [(s.business_rule, s.number_of_samples) for s in single.segments]
    assert sorted(set(alone)) == sorted({(s.business_rule, s.number_of_samples) for s in shared.segments})


# --- the pipelines -------------------------------------------------------------------------------

class Sized:
    """A dataset of which the pipeline reads only the number of validation rows."""
    feature_names = ["f"]

    def __init__(self, rows):
        self.number_of_validation_samples = rows


@pytest.mark.parametrize("cls", [IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA])
@pytest.mark.parametrize("rows, given, expected", [(1650, None, 33.0), (1651, None, 34.0), (50, None, 1.0),
                                                   (51, None, 2.0), (0, None, 0.0), (10, 0, 0), (10, 7, 7)])
def test_min_segment_size(cls, rows, given, expected):
    pipe = cls(dataset=Sized(rows), min_segment_size=given)
    assert pipe.min_segment_size == expected and isinstance(pipe.min_segment_size, type(expected))
    assert pipe.steps[0].group_threshold == expected


@pytest.mark.parametrize("cls, step_cls, prefix", [
    (IdentifyAccuracyMetricIssuesRCA, AccuracyMetricsSegmentsStep, "AccuracyMetricsIssuePipeline"),
    (IdentifyBiasMetricIssuesRCA, BiasMetricsSegmentsStep, "BiasMetricsIssuePipeline")])
def test_pipeline_construction(cls, step_cls, prefix):
    ds = Sized(100)
    model = object()
    pipe = cls(model=model, dataset=ds, bias_params=PARAMS, threshold_lookup={"accuracy": (0.1, 0.2)},
               metric_filter=["accuracy"], encoders={"f": 1}, split_on_features=["f"], inherit_store=Store())
    [step] = pipe.steps
    assert type(step) is step_cls and re.fullmatch(prefix + r"\d{4}", pipe.name)
    assert (step.model, step.dataset, step.bias_params, step.group_threshold) == (model, ds, PARAMS, 2.0)
    assert (step.ignore_upper, step.ignore_lower, step.max_tree_depth, step.threshold_interval) == \
        (True, False, 5, (0.5, 1.0))
    assert (step.threshold_lookup, step.metric_filter, step.encoders, step.split_on_features) == \
        ({"accuracy": (0.1, 0.2)}, ["accuracy"], {"f": 1}, ["f"])
    assert (pipe.model, pipe.dataset, pipe.bias_params) == (model, ds, PARAMS)
    assert (pipe.store.model, pipe.store.dataset, pipe.store.bias_params) == (model, ds, PARAMS)
    assert pipe.store._parent_store is None and pipe.state is PipelineState.IDLE

    both = cls(dataset=ds, ignore_upper_threshold=False, name="named", issue_storage_limit=3)
    assert (both.steps[0].ignore_upper, both.name, both.issue_storage_limit) == (False, "named", 3)

    # A store given is the pipeline's own; without one, reads fall back to the parent pipeline's store.
    given = Store()
    named = cls(dataset=ds, store=given, model=model)
    assert named.store is given and given.model is model and getattr(given, named.name.lower()) is given
    parent = Pipeline(name="parent")
    parent.store.model = "parent model"
    parent.store.extra = 1
    child = cls(pipeline=parent, dataset=ds)
    assert child.store.extra == 1 and child.store.model is None and child.parent_id == parent.id

    with pytest.raises(AttributeError):
        cls(model=model)
    with pytest.raises(ValueError, match=f"A {step_cls.__name__} object needs a Dataset"):
        cls(model=model, min_segment_size=3)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        cls(dataset=ds, ignore_lower_threshold=True)
    with pytest.raises(TypeError):
        cls(dataset=ds, unknown=1)


# --- end to end ----------------------------------------------------------------------------------

CENSUS_PARAMS = BiasParams("sex", "Male", "Female", 1, 0)


def census_dataset(frame):
    from orva.datasets import BiasDatasetBuilder
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=CENSUS_PARAMS, register_creation=False)


@pytest.fixture(scope="module")
def census_frame():
    import orva
    df = orva.load_sample("adultdataset").sample(3000, random_state=5).reset_index(drop=True)
    frame = df[["age", "education-num", "hours-per-week", "sex"]].copy()
    frame["income"] = (df["income"] == ">50K").astype(int)
    return frame


@pytest.fixture(scope="module")
def census(census_frame):
    from sklearn.linear_model import LogisticRegression
    ds = census_dataset(census_frame)
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    model.fit(ds.features_training.to_numpy(), ds.target_training.to_numpy())
    return ds, CENSUS_PARAMS, model


def test_accuracy_search_on_census(census):
    ds, params, model = census
    pipe = IdentifyAccuracyMetricIssuesRCA(model=model, dataset=ds, bias_params=params,
                                           threshold_lookup={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    assert pipe.min_segment_size == np.ceil(ds.number_of_validation_samples * 0.02)
    [agg] = pipe.aggregate_issues
    assert agg.name == "accuracy_RCA_below_threshold" and agg.threshold == (0.8, 1.0)
    assert pipe.segments[0].business_rule == "all" and pipe.segments[0].name == 0
    assert pipe.issues and all(i.metric_value < 0.8 for i in pipe.issues)
    sizes = {s.name: s.number_of_samples for s in pipe.segments}
    assert all(sizes[i.segment] >= pipe.min_segment_size for i in pipe.issues)
    assert (agg.issues_found, agg.total_issues_tested) == (len(pipe.issues), len(pipe.segments))


def test_bias_search_on_census(census):
    ds, params, model = census
    pipe = IdentifyBiasMetricIssuesRCA(model=model, dataset=ds, bias_params=params, threshold_lower=-0.05,
                                       threshold_upper=0.05, ignore_upper_threshold=False,
                                       metric_filter=["demographic_parity"])
    pipe.run()
    names = [a.name for a in pipe.aggregate_issues]
    assert names == ["demographic_parity_RCA_below_threshold", "demographic_parity_RCA_above_threshold"]
    # The model favours men: the parity difference is above the upper bound somewhere.
    assert any(i.name == "demographic_parity_RCA_above_threshold" and i.metric_value > 0.05 for i in pipe.issues)
    assert all(i.metric is demographic_parity for i in pipe.issues)


def test_both_tree_families_find_the_same_segments(census, census_frame):
    _, params, model = census
    found = []
    for backend in (None, DataBackend.SPARK):
        ds = census_dataset(census_frame)
        if backend is not None:  # as if held outside pandas: searched through the dataset tree
            ds.__class__ = type("Elsewhere", (type(ds),), {"data_backend": backend})
        pipe = IdentifyAccuracyMetricIssuesRCA(model=model, dataset=ds, bias_params=params,
                                               threshold_lookup={"accuracy": (0.75, 1.0)}, metric_filter=["accuracy"])
        pipe.run()
        rules = {s.name: s.business_rule for s in pipe.segments}
        found.append((len(pipe.segments), [(rules[i.segment], pytest.approx(i.metric_value)) for i in pipe.issues]))
    # (The two families may place a threshold one rounding step apart, so the rules of other segments
    # can differ in their last digit.)
    assert found[0] == found[1] and len(found[0][1]) > 3


@pytest.mark.parametrize("cls, kwargs", [
    (IdentifyAccuracyMetricIssuesRCA, dict(threshold_lookup={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])),
    (IdentifyBiasMetricIssuesRCA, dict(threshold_lower=-0.05, threshold_upper=0.05, ignore_upper_threshold=False,
                                       metric_filter=["demographic_parity"])),
])
def test_a_model_not_fitted_yet_is_fitted_on_the_training_part(census, cls, kwargs):
    from sklearn.linear_model import LogisticRegression
    ds, params, fitted = census
    found = []
    for model in (fitted, Model(model_architecture=LogisticRegression(max_iter=1000))):
        pipe = cls(model=model, dataset=ds, bias_params=params, **kwargs)
        pipe.run()
        found.append([(i.name, i.segment, pytest.approx(i.metric_value)) for i in pipe.issues])
    assert model.has_model_fit_run and found[0] and found[1] == found[0]
