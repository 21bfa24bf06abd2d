"""The segmentation steps: labelling by groups, fitting and scoring per segment, ranking by bias."""
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import LabelEncoder
from sklearn.tree import DecisionTreeClassifier

from orva.biasparams import BiasParams
from orva.metrics import accuracy, true_pos_rate
from orva.model import DefaultRandomForestClassifier, Model
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import steps
from orva.pipelines.steps import (FitSegmentStep, GetGroupLabelStep, RankBiasedSegmentsStep,
                                  generate_cluster_labels)
from orva.store import Store
from step_datasets import AccessorsOnly, dataset, random_bias_dataset


class Host(Pipeline):
    """A pipeline running the given steps, with the seed the labelling step reads."""

    def __init__(self, steps_=(), random_seed=0, **kwargs):
        self.random_seed = random_seed
        self._given = list(steps_)
        super().__init__(record_to_db=False, **kwargs)

    def init_steps(self):
        self.steps = self._given


def run(step, store, **kwargs):
    pipe = Host([step], store=store, **kwargs)
    pipe.run()
    return pipe


def test_module_frame():
    for cls in (GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep):
        assert cls.__bases__ == (Step,) and cls.__module__ == "orva.pipelines.steps"
    assert FitSegmentStep.__doc__ == "Fit a model to every segment in the training dataset"
    g = GetGroupLabelStep()
    assert (g.nr_groups, g.cluster_labels, g.group_def) == (None, None, None)
    for empty in (None, []):
        f = FitSegmentStep("m", fit_metrics=empty)
        assert f.fit_metrics == [accuracy] and f.bias_metric is true_pos_rate and f.train_model_segment is False
    assert RankBiasedSegmentsStep().cutoff == 0.4
    assert steps.split_dataset.__module__.startswith("orva")


# --- labelling by groups --------------------------------------------------------------------------

def test_cluster_labels_kmeans():
    data = np.array([[0.0], [0.1], [10.0], [10.1], [20.0], [20.2]])
    labels = generate_cluster_labels(data, nr_groups=3, seed=1)
    assert labels.shape == (6,) and len(set(labels)) == 3 and labels[0] == labels[1] != labels[2]
    assert len(set(generate_cluster_labels(np.arange(24.0).reshape(-1, 1)))) == 10
    assert len(set(generate_cluster_labels(np.arange(24.0).reshape(-1, 1), nr_groups=None))) == 10


def test_cluster_labels_of_rows_with_missing_values():
    # The missing value stands at its column's mean (5.0): that row joins the middle cluster.
    data = np.array([[0.0, 1.0], [0.1, 1.0], [10.0, np.nan], [10.1, 5.0], [20.0, 9.0], [20.2, 9.0]])
    labels = generate_cluster_labels(data, nr_groups=3, seed=1)
    assert labels[0] == labels[1] and labels[2] == labels[3] and labels[4] == labels[5] and len(set(labels)) == 3


def test_kmeans_segments_on_empty_store():
    x = {"a": [0.0, 0.1, 0.2, 10.0, 10.1, 10.2]}
    store = Store()
    store.dataset = dataset(x, [0, 1, 0, 1, 0, 1], list("ABABAB"))
    pipe = run(GetGroupLabelStep(nr_groups=2, group_def="unsupervised"), store)
    assert pipe.state == PipelineState.COMPLETE
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels"]
    assert store.segmentation_function == "kmeans" and store.all_segment_labels == [0, 1]
    assert store.segment_business_rules == {0: "kmeans segment 0", 1: "kmeans segment 1"}
    masks = [m.tolist() for m in store.segment_masks.values()]
    assert sorted(masks) == [[False] * 3 + [True] * 3, [True] * 3 + [False] * 3]


def test_user_labels_then_second_run_numbers_on():
    store = Store()
    store.dataset = dataset({"a": [1.0, 2.0, 3.0]}, [0, 1, 0], list("ABA"))
    run(GetGroupLabelStep(cluster_labels=[5, 5, 9], group_def=["unsupervised"]), store)
    assert {k: v.tolist() for k, v in store.segment_masks.items()} == {0: [True, True, False], 1: [False, False, True]}
    assert store.segment_business_rules == {0: "user_provided segment 5", 1: "user_provided segment 9"}
    assert store.all_segment_labels == [0, 1] and store.segmentation_function == "user_provided"

    # A child store: the parent's label list grows in place, the parent's mappings stay.
    child = Store(parent_store=store)
    store.all_segment_labels.append(9)
    run(GetGroupLabelStep(cluster_labels=[7, 7, 7], group_def="unsupervised"), child)
    assert list(child.segment_masks) == [0, 1, 10] and child.segment_business_rules[10] == "user_provided segment 7"
    assert list(store.segment_masks) == [0, 1]
    assert child.all_segment_labels is store.all_segment_labels and store.all_segment_labels == [0, 1, 9, 10]


def test_feature_levels_with_and_without_encoder():
    enc = LabelEncoder().fit(["no", 'say "hi"'])
    x = {"job": [0, 1, 1, 0], "kind": [2, 3, 2, 2], "age": [1.5, 2.5, 3.5, 4.5]}
    store = Store()
    store.dataset = dataset(x, [0, 1, 0, 1], list("ABAB"), cat=["job", "kind"])
    store.encoder = {"job": enc}
    run(GetGroupLabelStep(cluster_labels=[1, 1, 2, 2], group_def=("unsupervised", "feature_level")), store)
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]
    # Integer levels print with a decimal point: the clustering data is a float array.
    assert store.segment_business_rules == {
        0: "user_provided segment 1", 1: "user_provided segment 2",
        2: '`job` == "no"', 3: '`job` == "say \\"hi\\""', 4: "`kind` == 2.0", 5: "`kind` == 3.0"}
    assert store.segment_masks[5].tolist() == [False, True, False, False]
    assert store.all_segment_labels == [0, 1, 2, 3, 4, 5]


def test_text_levels_are_quoted():
    store = Store()
    store.dataset = dataset({"c": ["x", 'a "b"', "x"]}, [0, 1, 0], list("ABA"), cat=["c"])
    run(GetGroupLabelStep(group_def="feature_level"), store)
    assert store.segment_business_rules == {0: '`c` == "a \\"b\\""', 1: '`c` == "x"'}


def test_validation_rows_when_no_training_rows():
    store = Store()
    store.dataset = dataset({"c": []}, [], [], x_valid={"c": [1, 2, 1]}, y_valid=[0, 1, 0], p_valid=list("ABA"),
                            cat=["c"])
    run(GetGroupLabelStep(group_def="feature_level"), store)
    assert [m.tolist() for m in store.segment_masks.values()] == [[True, False, True], [False, True, False]]
    assert not hasattr(store, "segmentation_function")


@pytest.mark.parametrize("group_def, error", [("other", None), (None, TypeError)])
def test_no_mode_selected(group_def, error):
    store = Store()
    store.dataset = dataset({"a": [1.0, 2.0]}, [0, 1], list("AB"))
    pipe = Host([GetGroupLabelStep(group_def=group_def)], store=store)
    if error:
        with pytest.raises(error):
            pipe.run()
        assert pipe.state == PipelineState.FAILED
    else:
        pipe.run()
    assert not any(hasattr(store, k) for k in ("tags", "segment_masks", "all_segment_labels"))


def test_zero_groups_fails_after_storing_function():
    store = Store()
    store.dataset = dataset({"a": [1.0, 2.0]}, [0, 1], list("AB"))
    with pytest.raises(ValueError):
        run(GetGroupLabelStep(nr_groups=0, group_def="unsupervised"), store)
    assert store.segmentation_function == "kmeans" and not hasattr(store, "segment_masks")


# --- fitting and scoring per segment --------------------------------------------------------------

class Fixed:
    """An estimator predicting a fixed column of its input, recording its fits."""

    def __init__(self, fail_fit=False):
        self.fits, self.fail_fit = [], fail_fit

    def fit(self, x, y):
        if self.fail_fit:
            raise RuntimeError("no fit")
        self.fits.append(len(x))
        return self

    def predict(self, x):
        return np.asarray(x)[:, 1].astype(int)


def scoring_store(params, n=20, unlabelled=()):
    """Two halves and two degenerate segments; the rows at `unlabelled` have no label."""
    rng = np.random.default_rng(0)
    g = np.where(np.arange(n) % 2 == 0, "A", "B")
    y = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.8, y, 1 - y)
    if len(unlabelled):
        y = y.astype(float)
        y[list(unlabelled)] = np.nan
    store = Store()
    store.dataset = dataset({"f": np.arange(n, dtype=float), "p": pred.astype(float)}, y, g)
    store.bias_params = params
    mask = np.arange(n) < n // 2
    store.segment_masks = {0: mask, 1: ~mask, 2: np.arange(n) == 3, 3: np.zeros(n, bool)}
    return store


def test_fit_segment_scores_every_segment(params, log):
    store = scoring_store(params)
    est = Fixed()
    model = Model(model_fitted=est)
    FitSegmentStep(model).execute(log, Host(store=store))
    assert est.fits == [] and not model.has_model_fit_run
    assert store.failed_fit_segment_labels == [2, 3]
    assert list(store.segment_data) == [0, 1] and list(store.segment_bias_metrics) == [0, 1]

    data = store.dataset.features_training.to_numpy()
    y = store.dataset.target_training.to_numpy()
    g = store.dataset.protected_training.to_numpy()
    for label in (0, 1):
        mask = store.segment_masks[label]
        train, valid, pred = store.segment_data[label]
        assert sorted(train + valid) == list(range(mask.sum())) and len(valid) == 3
        xs, ys, gs = data[mask][list(valid)], y[mask][list(valid)], g[mask][list(valid)]
        assert pred.tolist() == xs[:, 1].astype(int).tolist()
        kwargs = dict(pred=pred, label=ys, positive_outcome_label=1, negative_outcome_label=0)
        whole, grouped = store.segment_fit_metrics[label]["accuracy"]
        np.testing.assert_equal(whole, accuracy(**kwargs)["accuracy"])
        priv = accuracy(pred=pred[gs == "A"], label=ys[gs == "A"])["accuracy"]
        np.testing.assert_equal(grouped[:2], ("privileged", priv))
        np.testing.assert_equal(store.segment_bias_metrics_segment[label], true_pos_rate(**kwargs)["true_pos_rate"])
        assert store.segment_bias_metrics_protected[label][0::2] == ("privileged", "unprivileged")


def test_fit_segment_fits_unfitted_model_once_and_per_segment(params, log):
    store = scoring_store(params)
    est = Fixed()
    FitSegmentStep(Model(model_architecture=est)).execute(log, Host(store=store))
    assert est.fits == [20]

    est = Fixed()
    model = Model(model_architecture=est, model_fitted=est)
    FitSegmentStep(model, train_model_segment=True).execute(log, Host(store=store))
    assert est.fits == [7, 7]


def test_fit_segment_refits_on_labelled_rows_only(params, log):
    class Recording(Fixed):
        def fit(self, x, y):
            self.labels = getattr(self, "labels", []) + [np.asarray(y, dtype=float)]
            return super().fit(x, y)

    store = scoring_store(params, unlabelled=range(0, 20, 3))
    est = Recording()
    FitSegmentStep(Model(model_architecture=est, model_fitted=est), train_model_segment=True).execute(
        log, Host(store=store))
    y = store.dataset.target_training.to_numpy(dtype=float)
    expected = []
    for label in (0, 1):
        train, _, _ = store.segment_data[label]
        expected.append(int(np.count_nonzero(~np.isnan(y[store.segment_masks[label]][list(train)]))))
    assert est.fits == expected and min(expected) < 7  # 7 training rows each, some unlabelled
    assert all(not np.isnan(labels).any() for labels in est.labels)
    assert store.failed_fit_segment_labels == [2, 3]


def test_fit_segment_failures(params, log, caplog):
    store = scoring_store(params)
    est = Fixed(fail_fit=True)
    FitSegmentStep(Model(model_architecture=est, model_fitted=est), train_model_segment=True).execute(log, Host(store=store))
    # A failed per-segment fit is listed but the segment is still scored, without a log line.
    assert store.failed_fit_segment_labels == [0, 1, 2, 3] and list(store.segment_bias_metrics) == [0, 1]
    assert not caplog.records

    def plain(**kwargs):
        return 0.5

    store = scoring_store(params)
    FitSegmentStep(Model(model_fitted=Fixed()), fit_metrics=[plain]).execute(log, Host(store=store))
    assert store.failed_fit_segment_labels == [0, 1, 2, 3]
    assert store.segment_fit_metrics == {0: {}, 1: {}} and list(store.segment_data) == [0, 1]
    assert not hasattr(store, "segment_bias_metrics")
    messages = [(r.levelname, r.getMessage(), r.exc_info is not None) for r in caplog.records]
    assert messages == [("ERROR", "Failed to calculate failed_fit_segment_labels", True)] * 2


def test_fit_segment_empty_masks_and_validation_split(params, log):
    store = scoring_store(params)
    store.segment_masks = {}
    FitSegmentStep(Model(model_fitted=Fixed())).execute(log, Host(store=store))
    assert not any(hasattr(store, k) for k in ("segment_data", "failed_fit_segment_labels", "segment_bias_metrics"))

    store = Store()
    store.bias_params = params
    store.dataset = dataset({"f": [], "p": []}, [], [], x_valid={"f": [1.0, 2, 3, 4], "p": [1.0, 0, 1, 1]},
                            y_valid=[1, 0, 0, 1], p_valid=list("ABAB"))
    store.segment_masks = {0: np.array([True, True, True, True])}
    FitSegmentStep(Model(model_fitted=Fixed())).execute(log, Host(store=store))
    train, valid, pred = store.segment_data[0]
    assert len(train) == 2 and len(valid) == 2



class PerCall(Model):
    """The model wrapper predicting through a method of its own: every segment is predicted by itself."""

    def predict(self, x):
        return Model.predict(self, x)


class BatchRelative(RandomForestClassifier):
    """A forest whose prediction of a row depends on the rows predicted with it."""

    def predict(self, x):
        x = np.asarray(x, dtype=float)
        return (np.nan_to_num(x[:, 0]) > np.nanmean(x[:, 0])).astype(int)


def fit_segment_outcome(store):
    """What FitSegmentStep leaves in the store, in comparable form."""
    out = {}
    for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels",
                "segment_bias_metrics_segment", "segment_bias_metrics_protected"):
        value = getattr(store, key, None)
        out[key] = repr(value) if key != "segment_data" else {
            k: (list(t), list(v), p.dtype, p.tolist()) for k, (t, v, p) in value.items()}
    return out


TEXT_PARAMS = BiasParams(protected="g", privileged="A", unprivileged="B", positive_outcome_label="yes",
                         negative_outcome_label="no")


def random_segments(seed, n=300):
    """Random rows with missing values, a constant column and text outcome labels; the segments are
    masks of every kind the steps make, a list of truth values, one too small to split and one empty."""
    rng = np.random.default_rng(seed)
    x = {"a": rng.normal(size=n), "b": rng.integers(0, 4, n).astype(float), "c": np.full(n, 2.0)}
    x["a"][rng.random(n) < 0.1] = np.nan
    g = rng.choice(["A", "B"], n)
    y = np.where(rng.random(n) < 0.4, "yes", "no")
    masks = {0: x["b"] == 1, 1: rng.random(n) < 0.5, 2: list(rng.random(n) < 0.3), 3: np.arange(n) == 7,
             4: np.zeros(n, bool), 5: np.ones(n, bool)}
    store = Store()
    store.dataset = dataset(x, y, g)
    store.bias_params = TEXT_PARAMS
    store.segment_masks = masks
    return store


@pytest.mark.parametrize("estimator", [
    lambda: RandomForestClassifier(n_estimators=15, min_samples_leaf=3, random_state=1, n_jobs=2),
    lambda: DecisionTreeClassifier(max_depth=4, random_state=0),
    lambda: BatchRelative(n_estimators=3, random_state=0),
])
@pytest.mark.parametrize("seed", [0, 1])
def test_fit_segment_predicts_once_as_per_segment(params, log, caplog, estimator, seed):
    n = 300
    outcomes, records, calls = [], [], []
    for cls in (Model, PerCall):
        model = cls(model_architecture=estimator())
        kind = type(model.model_architecture)
        with pytest.MonkeyPatch.context() as patch:
            counted = []
            patch.setattr(kind, "predict", lambda self, x, _p=kind.predict: counted.append(len(x)) or _p(self, x))
            store = random_segments(seed, n)
            caplog.clear()
            FitSegmentStep(model).execute(log, Host(store=store))
        calls.append(counted)
        outcomes.append(fit_segment_outcome(store))
        records.append([(r.levelname, r.getMessage(), r.exc_info[0] if r.exc_info else None)
                        for r in caplog.records])
    assert outcomes[0] == outcomes[1]
    assert records[0] == records[1]
    assert list(outcomes[0]["segment_data"]) == [0, 1, 2, 5]
    # A tree or forest of the library predicts once the rows that the segments of array masks
    # validate on (the list mask on its own); a model of the user's own predicts each segment.
    masks = random_segments(seed, n).segment_masks
    read = set()
    for k in (0, 1, 5):
        read.update(np.flatnonzero(masks[k])[outcomes[0]["segment_data"][k][1]])
    assert len(calls[1]) == 4
    assert calls[0] == (calls[1] if kind is BatchRelative else [len(read), calls[1][2]])


def small_default_forest():
    model = DefaultRandomForestClassifier()
    model.model_architecture = RandomForestClassifier(n_estimators=3, max_depth=4, random_state=4)
    return model


@pytest.mark.parametrize("model", [lambda: Model(model_fitted=Fixed()), small_default_forest])
def test_fit_segment_hands_on_the_rows_numpy_indexing_takes(params, log, model):
    # Segments large enough for the rows to be copied in several pieces: what a metric and the
    # model are handed are the rows NumPy's indexing of the features takes (the library's own
    # model reads the coded view, a matrix of rows).
    n = 120000
    rng = np.random.default_rng(5)
    x = {"f": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)), "p": rng.integers(0, 2, n).astype(float),
         "c": rng.integers(-3, 3, n).astype(float)}
    store = Store()
    store.dataset = dataset(x, rng.integers(0, 2, n), np.where(rng.random(n) < 0.5, "A", "B"))
    store.bias_params = params
    store.segment_masks = {0: np.ones(n, bool), 1: rng.random(n) < 0.6, 2: x["c"] == 1}
    handed, predicted = [], []

    def seen(pred=None, label=None, data=None, **kwargs):
        handed.append(data)
        return {"seen": 0.0}

    model = model()
    kind = type(model.model_fitted if model.model_architecture is None else model.model_architecture)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(kind, "predict", lambda self, rows, _p=kind.predict: predicted.append(rows) or _p(self, rows))
        FitSegmentStep(model, fit_metrics=[seen]).execute(log, Host(store=store))
    features = store.dataset.features_training.to_numpy()
    read = []
    for k, whole in zip(store.segment_masks, handed[0::3]):
        rows = np.flatnonzero(store.segment_masks[k])[list(store.segment_data[k][1])]
        np.testing.assert_array_equal(whole, features[rows])
        assert whole.flags["C_CONTIGUOUS"] and whole.dtype == np.float64
        read.append(rows)
    # The library's forest predicts the rows read once, in their order; the user's model each segment.
    tree = kind is RandomForestClassifier
    expected = [features[np.unique(np.concatenate(read))]] if tree else [features[r] for r in read]
    assert len(predicted) == len(expected)
    for got, rows in zip(predicted, expected):
        np.testing.assert_array_equal(got, rows)


def small_default_tree():
    model = DefaultRandomForestClassifier()
    model.model_architecture = DecisionTreeClassifier(max_depth=3, random_state=0)
    return model


@pytest.mark.parametrize("model", [
    lambda: Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0)),
    # The library's own wrapper, unfitted: the segments' rows and splits are found while it fits.
    small_default_tree,
])
@pytest.mark.parametrize("train_model_segment", [False, True])
@pytest.mark.parametrize("seed", [2, 3])
def test_fit_segment_splits_as_split_dataset_does(log, monkeypatch, seed, train_model_segment, model):
    # The built-in split drawn on a range of positions and the parts taken from the whole arrays,
    # against split_dataset called on each segment (a wrapper of it takes that way).
    import orva.pipelines.steps as steps

    def outcome():
        store = random_segments(seed)
        # Segments of one size, the second its rows in reverse order.
        store.segment_masks[6] = store.segment_masks[1][::-1]
        FitSegmentStep(model(), train_model_segment=train_model_segment).execute(log, Host(store=store))
        kinds = {k: (type(t), type(v), frozenset(map(type, t + v))) for k, (t, v, _) in store.segment_data.items()}
        return fit_segment_outcome(store), kinds

    native = outcome()
    monkeypatch.setattr(steps, "split_dataset", lambda *a, _split=steps.split_dataset: _split(*a))
    assert outcome() == native
    assert set(native[1].values()) == {(tuple, tuple, frozenset([int]))}


class Unlisted(np.ndarray):
    """A mask whose true positions cannot be listed."""

    def nonzero(self):
        raise RuntimeError("no positions")


@pytest.mark.parametrize("model", [
    lambda: Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0)),
    small_default_tree,
])
def test_fit_segment_error_reading_a_segment_reaches_the_caller(log, model):
    # Whether the segments' rows are read in turn or while the model fits, the error of the
    # segment that fails them is raised, and nothing is stored.
    store = random_segments(0)
    store.segment_masks[1] = store.segment_masks[1].view(Unlisted)
    with pytest.raises(RuntimeError, match="no positions"):
        FitSegmentStep(model()).execute(log, Host(store=store))
    assert not hasattr(store, "segment_data")


def test_fit_segment_nan_difference_when_unprivileged_zero(params, log):
    store = Store()
    store.bias_params = params
    # Validation part of the segment holds both groups; the unprivileged positives are all missed.
    n = 40
    g = np.where(np.arange(n) % 2 == 0, "A", "B")
    y = np.ones(n, int)
    pred = np.where(g == "A", 1, 0)
    store.dataset = dataset({"f": np.arange(n, dtype=float), "p": pred.astype(float)}, y, g)
    store.segment_masks = {0: np.ones(n, bool)}
    FitSegmentStep(Model(model_fitted=Fixed())).execute(log, Host(store=store))
    assert np.isnan(store.segment_bias_metrics[0])
    assert store.segment_bias_metrics_protected[0] == ("privileged", 1.0, "unprivileged", 0.0)


# --- ranking by bias ------------------------------------------------------------------------------

@pytest.mark.parametrize("metrics, cutoff, expected", [
    ({i: (9 - i) / 10 for i in range(10)}, 0.4, [0, 1, 2, 3]),
    ({0: 0.5, 1: 0.4}, 0.4, []),
    ({**{i: np.nan for i in range(6)}, 6: 0.1, 7: 0.4, 8: 0.3, 9: 0.2}, 0.5, [7, 8]),
    ({0: 0.3, 1: 0.0, 2: -0.1, 3: 0.2}, 0.75, [0, 3]),
    ({0: 0.1, 1: 0.3, 2: 0.3, 3: 0.0, 4: 0.0}, 0.4, [1, 2]),
    ({0: 0.1, 1: 0.3, 2: -0.3}, 2, [1, 0]),
])
def test_rank_biased_segments(metrics, cutoff, expected, log):
    store = Store()
    store.segment_bias_metrics = metrics
    step = RankBiasedSegmentsStep(cutoff)
    step.execute(log, Host(store=store), extra=1)
    step.execute(log, Host(store=store))
    assert store.biased_segment_labels == expected
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)] * 2


def test_rank_without_bias_metrics_logs_and_goes_on(caplog):
    store = Store()
    seen = []

    class After(Step):
        def execute(self, log, pipeline):
            seen.append(True)

    pipe = Host([RankBiasedSegmentsStep(), After()], store=store)
    pipe.run()
    assert pipe.state == PipelineState.COMPLETE and seen == [True]
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] and not hasattr(store, "biased_segment_labels")
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"]
    assert errors[0].exc_info[0] is AttributeError


# --- labelling by issue trees ---------------------------------------------------------------------

from orva.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree  # noqa: E402
from orva.measures import cramersv, pearsons, pointbiserial, rankbiserial  # noqa: E402
from orva.pipelines.steps import GetTreeSegmentLabelStep  # noqa: E402


def tree_store(n=200, groups=2, with_protected_feature=False, protected=None, privileged=1, unprivileged=0):
    """`protected`, when given, turns the group codes into the protected values the dataset holds."""
    rng = np.random.default_rng(0)
    age = rng.uniform(20, 60, n)
    job = rng.integers(0, 3, n)
    g = rng.integers(0, groups, n)
    g[age > 45] = 1
    y = (((age > 40) & (g == 1)) | (rng.random(n) < 0.2)).astype(int)
    x = {"age": age, "job": job}
    if with_protected_feature:
        x = {"g": np.zeros(n), **x}
    store = Store()
    store.dataset = dataset(x, y, g if protected is None else protected(g), cat=["job"])
    store.bias_params = BiasParams(protected="g", privileged=privileged, unprivileged=unprivileged,
                                   positive_outcome_label=1, negative_outcome_label=0)
    store.encoder = None
    return store


def test_tree_step_defaults():
    t = GetTreeSegmentLabelStep()
    assert (t.proxy_threshold, t.skew_threshold, t.correlation_threshold, t.group_threshold, t.max_tree_depth) == (
        0.5, 0.2, 0.2, 1000, 5)
    assert (t.continuous_continuous_measure, t.categorical_categorical_measure, t.binary_continuous_measure,
            t.categorical_continuous_measure) == (pearsons, cramersv, pointbiserial, rankbiserial)


def test_tree_segments_follow_the_trees(caplog):
    caplog.set_level(logging.INFO)
    store = tree_store()
    pipe = run(GetTreeSegmentLabelStep(group_threshold=20), store)
    assert [r.getMessage() for r in caplog.records if r.name == pipe.log.name][1:-1] == [
        "Checking proxy for feature age", "Calculated proxy using pointbiserial",
        "Checking correlation for feature age", "Calculated correlation using pointbiserial",
        "Checking proxy for feature job", "Calculated proxy using cramersv",
        "Checking correlation for feature job", "Calculated correlation using cramersv", "Checking Skew"]
    assert store.measure_dict == {"proxy": {"age": pointbiserial, "job": cramersv},
                                  "correlation": {"age": pointbiserial, "job": cramersv}}
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert store.segmentation_function == "tree_segmentation"

    assert_segments_of_trees_grown_alone(store, min_samples=20)


def assert_segments_of_trees_grown_alone(store, min_samples, proxy=0.5, correlation=0.2):
    """The same trees built directly, each on its own, give the step's segments: in tree order, at
    the place of their first report, with the last mask."""
    ds = store.dataset
    data = ds.features_training.assign(g=ds.protected_training.to_numpy())
    p, t = ds.protected_training.to_numpy(), ds.target_training.to_numpy()
    common = dict(categorical=ds.categorical_features, continuous=ds.continuous_features, protected="g",
                  encoders=None)
    groups = dict(privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    expected = {}
    for f in ds.features_training.columns:
        expected.update(ProxyIssueDecisionTree(x=data, y=p, max_depth=5, min_samples=min_samples, threshold=proxy,
                                               score_feature=f, **common).get_segments())
        expected.update(CorrelationIssueDecisionTree(x=data, y=t, max_depth=5, min_samples=min_samples,
                                                     threshold=correlation, score_feature=f, **common, **groups).get_segments())
    expected.update(SkewIssueDecisionTree(x=data, y=t, min_samples=min_samples, threshold=0.2, **common,
                                          **groups).get_segments())
    assert len(expected) > 1
    assert list(store.segment_business_rules.values()) == list(expected)
    assert store.all_segment_labels == list(range(len(expected)))
    for label, rule in store.segment_business_rules.items():
        assert store.segment_masks[label].tolist() == expected[rule].tolist()


def many_valued_store(seed):
    """Random numbers (with missing values), integer and text categories, many-valued ones above all
    (equality splits with many children, small ones among them)."""
    rng = np.random.default_rng(seed)
    n = 1500
    g = rng.integers(0, 2, n)
    x = {"age": np.round(rng.uniform(20, 60, n)), "amount": rng.normal(50, 10, n),
         "job": rng.integers(0, 12, n) + 3 * g, "kind": rng.choice(list("abcdefg"), n).astype(object),
         "code": rng.choice([1.5, 2.5, np.nan], n)}
    x["amount"][rng.random(n) < 0.05] = np.nan
    y = ((x["job"] > 8) & (rng.random(n) < 0.7) | (rng.random(n) < 0.2)).astype(int)
    store = Store()
    store.dataset = dataset(x, y, g, cat=["job", "kind", "code"])
    store.bias_params = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                                   negative_outcome_label=0)
    store.encoder = None
    return store


@pytest.mark.parametrize("seed", [1, 2])
def test_trees_of_one_search_grow_as_each_alone(seed):
    # The trees of the step share their coded split columns, and keep only the nodes that can be
    # listed.
    store = many_valued_store(seed)
    run(GetTreeSegmentLabelStep(group_threshold=40, proxy_threshold=0.1, correlation_threshold=0.05), store)
    assert_segments_of_trees_grown_alone(store, min_samples=40, proxy=0.1, correlation=0.05)


@pytest.mark.parametrize("replaced", ["is_valid_segment", "get_segments", "a node's own is_valid_segment"])
def test_tree_step_lists_small_nodes_where_the_listing_is_replaced(monkeypatch, replaced):
    # The step drops the nodes that the built-in listing can never reach (fewer rows than
    # group_threshold, no children); a tree class whose listing reaches them keeps them all.
    class Skew(SkewIssueDecisionTree):
        pass

    def valid(self):
        return bool(self.score > self.threshold)

    if replaced == "is_valid_segment":
        Skew.is_valid_segment = valid
    elif replaced == "a node's own is_valid_segment":
        def init(self, *args, **kwargs):
            self.is_valid_segment = valid.__get__(self)
            SkewIssueDecisionTree.__init__(self, *args, **kwargs)
        Skew.__init__ = init
    else:
        def get_segments(self):
            out = {self.segment_name or "all": self.mask} if self.score > self.threshold else {}
            for child in self.children:
                out.update(child.get_segments())
            return out
        Skew.get_segments = get_segments
    monkeypatch.setattr("orva.decisiontree.SkewIssueDecisionTree", Skew)
    store = many_valued_store(1)
    run(GetTreeSegmentLabelStep(group_threshold=40), store)
    ds = store.dataset
    data = ds.features_training.assign(g=ds.protected_training.to_numpy())
    expected = Skew(x=data, y=ds.target_training.to_numpy(), min_samples=40, threshold=0.2,
                    categorical=ds.categorical_features, continuous=ds.continuous_features, protected="g",
                    encoders=None, privileged=1, unprivileged=0, positive_class=1, negative_class=0).get_segments()
    assert any(mask.sum() < 40 for mask in expected.values())
    listed = {rule: store.segment_masks[label] for label, rule in store.segment_business_rules.items()}
    for rule, mask in expected.items():
        assert np.asarray(listed[rule]).tolist() == mask.tolist()


def flat_within_categories_store():
    """Many small categories (children below any group threshold) within which the score feature
    "level" is constant, so that their Pearson measures are NaN with NumPy's warnings, beside a few
    large categories of varying level."""
    rng = np.random.default_rng(3)
    n = 1500
    g = rng.integers(0, 2, n)
    job = np.where(rng.random(n) < 0.6, rng.integers(0, 5, n), rng.integers(5, 60, n))
    level = ((job * 7) % 5).astype(float)
    level[job < 5] += rng.normal(0, 1, (job < 5).sum()) + g[job < 5] * (job[job < 5] % 2)
    x = {"level": level, "job": job, "age": np.round(rng.uniform(20, 60, n))}
    y = ((level > 2) & (rng.random(n) < 0.7) | (rng.random(n) < 0.2)).astype(int)
    store = Store()
    store.dataset = dataset(x, y, g, cat=["job"])
    store.bias_params = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                                   negative_outcome_label=0)
    store.encoder = None
    return store


@pytest.mark.parametrize("make", [many_valued_store, flat_within_categories_store])
def test_tree_step_warns_as_the_trees_grown_alone(make):
    # The step leaves unmade the children that never grow nor are listed where making them would
    # call nothing back nor warn: the warnings (and segments) are those of the trees grown alone,
    # which make every node.
    store = make(1) if make is many_valued_store else make()
    with warnings.catch_warnings(record=True) as step_warnings:
        warnings.simplefilter("always")
        run(GetTreeSegmentLabelStep(group_threshold=40, proxy_threshold=0.1, correlation_threshold=0.05), store)
    with warnings.catch_warnings(record=True) as alone_warnings:
        warnings.simplefilter("always")
        assert_segments_of_trees_grown_alone(store, min_samples=40, proxy=0.1, correlation=0.05)
    seen = [(str(w.message), w.category, w.filename, w.lineno) for w in step_warnings]
    assert seen == [(str(w.message), w.category, w.filename, w.lineno) for w in alone_warnings]
    if make is flat_within_categories_store:
        assert seen


def test_tree_step_makes_every_node_of_a_replaced_class(monkeypatch):
    # A tree class of the caller's has each of its nodes made, small leaves among them, as its trees
    # grown alone make them.
    made = []

    class Proxy(ProxyIssueDecisionTree):
        def calculate_score(self):
            made.append(int(self.number_of_samples))
            return super().calculate_score()

    monkeypatch.setattr("orva.decisiontree.ProxyIssueDecisionTree", Proxy)
    store = many_valued_store(2)
    run(GetTreeSegmentLabelStep(group_threshold=40, proxy_threshold=0.1), store)
    in_step, made[:] = list(made), []
    ds = store.dataset
    data = ds.features_training.assign(g=ds.protected_training.to_numpy())
    for f in ds.features_training.columns:
        Proxy(x=data, y=ds.protected_training.to_numpy(), max_depth=5, min_samples=40, threshold=0.1, score_feature=f,
              categorical=ds.categorical_features, continuous=ds.continuous_features, protected="g", encoders=None)
    assert any(count < 40 for count in made)
    assert in_step == made


def test_tree_measures_for_many_groups():
    store = tree_store(groups=3)
    run(GetTreeSegmentLabelStep(group_threshold=20), store)
    assert store.measure_dict["proxy"]["age"] is rankbiserial
    assert store.measure_dict["correlation"]["age"] is pointbiserial


def test_tree_proxies_leave_out_rows_without_a_protected_value():
    # Rows without a protected value belong to no group: the proxy trees grow on the other rows, as
    # on data without those rows (a two-valued attribute keeps its binary measure), and their masks
    # hold none of them. The correlation and skew trees see every row.
    def text_with_gaps(g):
        values = np.where(g == 1, "M", "F").astype(object)
        values[::10] = None
        return values

    store = tree_store(n=400, protected=text_with_gaps, privileged="M", unprivileged="F")
    run(GetTreeSegmentLabelStep(group_threshold=20, proxy_threshold=0.1), store)
    assert store.measure_dict["proxy"] == {"age": pointbiserial, "job": cramersv}

    ds = store.dataset
    data = ds.features_training.assign(g=ds.protected_training.to_numpy())
    present = ds.protected_training.notna().to_numpy()
    coded = (ds.protected_training[present] == "M").astype(float).to_numpy()
    common = dict(categorical=["job"], continuous=["age"], protected="g", encoders=None)
    groups = dict(privileged="M", unprivileged="F", positive_class=1, negative_class=0)
    t = ds.target_training.to_numpy()
    expected, proxied = {}, set()
    for f in ("age", "job"):
        proxy = ProxyIssueDecisionTree(x=data[present].reset_index(drop=True), y=coded, max_depth=5, min_samples=20,
                                       threshold=0.1, score_feature=f, **common).get_segments()
        proxied.update(set(proxy) - {"all"})
        for rule, mask in proxy.items():
            widened = np.zeros(len(present), bool)
            widened[present] = mask
            expected[rule] = widened
        expected.update(CorrelationIssueDecisionTree(x=data, y=t, max_depth=5, min_samples=20, threshold=0.2,
                                                     score_feature=f, **common, **groups).get_segments())
    expected.update(SkewIssueDecisionTree(x=data, y=t, min_samples=20, threshold=0.2, **common, **groups).get_segments())
    assert proxied and len(expected) > len(proxied)
    assert list(store.segment_business_rules.values()) == list(expected)
    for label, rule in store.segment_business_rules.items():
        assert np.asarray(store.segment_masks[label]).tolist() == expected[rule].tolist()


@pytest.mark.parametrize("protected, named", [
    (lambda g: np.full(len(g), "M", dtype=object), "one group only ('M')"),
    (lambda g: np.where(g == 1, "M", None), "one group only ('M')"),
])
def test_tree_step_refuses_a_protected_attribute_of_one_group(protected, named):
    store = tree_store(n=50, protected=protected, privileged="M", unprivileged="F")
    with pytest.raises(ValueError, match=r"The protected attribute 'g' holds " + re.escape(named)):
        run(GetTreeSegmentLabelStep(group_threshold=20), store)
    assert not hasattr(store, "segment_masks")


def test_tree_fallback_merges_into_existing_segments():
    store = tree_store(n=50, with_protected_feature=True)
    m0, m1 = np.ones(50, bool), np.zeros(50, bool)
    store.segment_masks = {0: m0, 1: m1}
    store.segment_business_rules = {0: "old 0", 1: "old 1"}
    store.all_segment_labels = [0, 1]
    run(GetTreeSegmentLabelStep(group_threshold=1000), store)
    assert store.segment_business_rules == {0: "All", 1: "old 1"}
    assert store.segment_masks[0] == [True] * 50 and store.segment_masks[1] is m1
    assert store.all_segment_labels == [0, 1, 0]
    # The protected column among the features is not scored itself.
    assert list(store.measure_dict["proxy"]) == ["age", "job"]


def test_tree_step_needs_encoder_entry():
    store = tree_store(n=50)
    del store.encoder
    with pytest.raises(AttributeError):
        run(GetTreeSegmentLabelStep(), store)
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert not hasattr(store, "segmentation_function") and not hasattr(store, "measure_dict")


@pytest.mark.parametrize("seed, rows, missing", [(0, (300, 120, 50), 0.0), (1, (0, 200, 40), 0.0), (2, (400, 0, 0), 0.05)])
def test_kmeans_segments_alike_from_held_tables_and_accessors_in_place_or_on_a_copy(seed, rows, missing, monkeypatch):
    ds = random_bias_dataset(seed, rows, missing)

    def segments(seen):
        store = Store()
        store.dataset = seen
        run(GetGroupLabelStep(nr_groups=4, group_def=["unsupervised", "feature_level"]), store, random_seed=seed)
        return store.segment_business_rules, {k: m.tolist() for k, m in store.segment_masks.items()}

    held, through_accessors = segments(ds), segments(AccessorsOnly(ds))
    # A replacement of the module's function is handed the coded table, which k-means then copies.
    original = steps.generate_cluster_labels
    monkeypatch.setattr(steps, "generate_cluster_labels", lambda *a, **k: original(*a, **k))
    assert held == through_accessors == segments(ds)
