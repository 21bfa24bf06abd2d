"""Exploratory bias analysis: the Hellinger distance with its permutation significance, and the
pipeline that runs the exploratory segment tree over sensitive features."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from bias_pipeline_data import bias_dataset, bias_frame, bias_params
from orva.pipeline import PipelineState
from orva.pipelines.eda_pipeline import (BiasEDAPipeline, GetEDASegmentsStep, _SQRT2, calculate_hellinger_distance,
                                         calculate_subset_distance_dist, hellinger_distance)
from orva.store import Store


# ---------------------------------------------------------------------------------------------
# Plain-Python reference of the distance and its null distribution, written from the algorithm.

def ref_hellinger(d1, d2):
    def values(d):  # the missing values are one value
        return ["MISSING" if pd.isna(v) else v for v in d]

    l1, l2 = values(d1), values(d2)
    members = list(dict.fromkeys(l1 + l2))
    total = 0.0
    for m in members:
        p, q = l1.count(m) / len(l1), l2.count(m) / len(l2)
        total += (np.sqrt(p) - np.sqrt(q)) ** 2
    return np.sqrt(total) / _SQRT2


def ref_null(parent_dist, dist2, statistic, num_samples=1000):
    out = np.empty(num_samples)
    parent, child = (dist2, parent_dist) if len(parent_dist) <= len(dist2) else (parent_dist, dist2)
    cond_index = [i < len(child) for i in range(len(parent))]
    for i in range(num_samples):
        np.random.shuffle(cond_index)
        out[i] = statistic(parent, parent[cond_index])
    return out


@pytest.mark.parametrize("d1, d2, distance, significance", [
    ("aabb", "aabb", 0.0, 1.0),
    ("aabb", "ab", 0.0, 1.0),
    ("", "", 0.0, 1.0),
    ("aabb", "abbb", None, 0.0),
    ("ab", "cd", 1.0, 0.0),
    # the missing values count as one value, in the distance as in its null distribution
    (["a", np.nan, "b"], ["a", np.nan, "b"], 0.0, 1.0),
    ([np.nan, None, "a", "a"], [float("nan"), "a"], 0.0, 1.0),
    ([np.nan, np.nan, "a"], [np.nan, "a", "a"], 0.2391, None),
])
def test_hellinger_edge_cases(d1, d2, distance, significance):
    np.random.seed(5)
    d, s = hellinger_distance(np.array(list(d1), dtype=object), np.array(list(d2), dtype=object))
    if distance is not None:
        assert d == pytest.approx(distance, abs=1e-4)
    if significance is not None:
        assert s == significance


def test_child_of_one_value_gets_about_a_third():
    np.random.seed(3)
    d, s = hellinger_distance(np.array(list("aabb")), np.array(list("aa")))
    assert round(d, 4) == 0.5412 and abs(s - 1 / 3) < 0.06 and (s * 1000) == int(s * 1000)
    # symmetric: the longer sample becomes the parent whichever comes first
    assert calculate_hellinger_distance(list("aa"), list("aabb")) == d


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_the_reference_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    parent = rng.choice([0, 1, 2, 3], size=97, p=[0.4, 0.3, 0.2, 0.1])
    child = parent[rng.random(97) < 0.3]
    assert calculate_hellinger_distance(parent, child) == ref_hellinger(parent, child)
    for statistic in (calculate_hellinger_distance, lambda a, b: calculate_hellinger_distance(a, b)):
        np.random.seed(seed)
        ours = calculate_subset_distance_dist(pd.Series(parent), child, statistic, 50)
        np.random.seed(seed)
        expected = ref_null(pd.Series(parent), child, ref_hellinger, 50)
        assert ours.tolist() == expected.tolist()
    # and the generator is left where the reference leaves it
    np.random.seed(seed)
    calculate_subset_distance_dist(parent, child, calculate_hellinger_distance, 7)
    after = np.random.random()
    np.random.seed(seed)
    ref_null(parent, child, ref_hellinger, 7)
    assert np.random.random() == after


@pytest.mark.parametrize("parent, child", [
    (np.array(["a", None, "b", np.nan, "a", "c"] * 40, dtype=object), None),
    (np.array(list("aab") * 300, dtype=object), None),
    (np.array(["x"]), np.array(["x"])),
    (np.array([1.5, 2.5, 1.5, 3.0]), np.array([2.5])),
])
def test_native_draws_agree_with_shuffling_through_numpy(parent, child, monkeypatch):
    """The subsets are drawn natively from a copy of NumPy's generator state only while
    `numpy.random.shuffle` is NumPy's own; through a replaced one they are drawn the general way. Both
    give the same distances and leave the generator in the same state."""
    child = parent[::7] if child is None else child

    def run():
        np.random.seed(11)
        out = calculate_subset_distance_dist(parent, child, calculate_hellinger_distance, 200)
        return out.tolist(), np.random.random()

    native = run()
    own_shuffle = np.random.shuffle
    monkeypatch.setattr(np.random, "shuffle", lambda x: own_shuffle(x))
    assert run() == native


def test_no_repetitions_draw_nothing():
    np.random.seed(9)
    out = calculate_subset_distance_dist(np.arange(5), np.arange(3), calculate_hellinger_distance, num_samples=0)
    assert out.shape == (0,) and np.random.random() == np.random.RandomState(9).random()


@pytest.mark.parametrize("call, error", [
    (lambda: calculate_hellinger_distance([], ["a"]), ZeroDivisionError),
    (lambda: calculate_hellinger_distance([[1]], [[1]]), TypeError),
    (lambda: calculate_subset_distance_dist(np.arange(4), np.arange(2), ks_2samp, 2), (TypeError, ValueError)),
])
def test_errors_propagate(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------------------------
# The pipeline

@pytest.fixture(scope="module")
def ds():
    return bias_dataset(n=400)


def categorical_target_dataset():
    from orva.datasets import BiasDatasetBuilder
    frame = bias_frame(n=300)
    frame["y"] = np.where(frame["y"] == 1, "yes", "no")
    return BiasDatasetBuilder.dataset(frame, label="y", bias_params=bias_params(), cat_col=["color"],
                                      cont_col=["age", "hours"], register_creation=False)


def test_construction(ds):
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline()
    store = Store()
    store.dataset = "old"
    features = ["age"]
    pipe = BiasEDAPipeline(dataset=ds, store=store, sensitive_features=features)
    features.append("hours")
    assert pipe.sensitive_features == ["age"] and store.dataset is ds and pipe.store is store
    assert store.tags == ["Bias EDA pipeline"] and pipe.name.startswith("EdaPipeline")
    assert (pipe.significance_threshold, pipe.min_samples, pipe.simplify_segments) == (0.05, 1, True)
    assert list(BiasEDAPipeline(dataset=ds).sensitive_features) == list(ds.feature_names)
    with pytest.raises(AttributeError, match="eda_summary"):
        pipe.get_EDA_summary()


def test_distance_metric_follows_the_target_kind(ds):
    assert BiasEDAPipeline(dataset=ds).distance_metric is ks_2samp
    assert BiasEDAPipeline(dataset=categorical_target_dataset()).distance_metric is hellinger_distance
    mine = lambda a, b: (0.0, 1.0)
    assert BiasEDAPipeline(dataset=categorical_target_dataset(), distance_metric=mine).distance_metric is mine


def test_step_defaults():
    step = GetEDASegmentsStep()
    assert (step.sensitive_features, step.distance_metric, step.significance_threshold, step.min_samples,
            step.simplify_segments) == (None, ks_2samp, 0.05, 1, True)


def test_run_gives_a_summary_copy_and_repeats_from_the_same_seed(ds, caplog):
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe = BiasEDAPipeline(dataset=ds, min_samples=20)
        pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    summary = pipe.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert len(summary) > 0 and (summary["pvalue"] < 0.05).all()
    summary.drop(summary.index, inplace=True)
    assert len(pipe.get_EDA_summary()) > 0
    messages = [r.getMessage() for r in caplog.records]
    assert "Running target distribution segment analysis." in messages
    assert "Getting segments with differing target distributions." in messages


def test_hellinger_runs_repeat_from_the_seed():
    ds = categorical_target_dataset()
    first = BiasEDAPipeline(dataset=ds, sensitive_features=["color"], min_samples=30)
    first.run()
    second = BiasEDAPipeline(dataset=ds, sensitive_features=["color"], min_samples=30)
    second.run()
    a, b = first.get_EDA_summary(), second.get_EDA_summary()
    assert a.drop(columns="segment_mask").equals(b.drop(columns="segment_mask"))


def test_numbers_written_as_text_reach_the_tree_as_numbers(ds, monkeypatch):
    seen = {}

    class Tree:
        def __init__(self, x, y, **config):
            seen.update(x=x, y=y, config=config)

        def get_demographic_summary(self, merge):
            seen["merge"] = merge
            return pd.DataFrame({"segment": []})

    import orva.pipelines.eda_pipeline as module
    monkeypatch.setattr(module, "OrvaEDADecisionTree", Tree)

    class Text:
        feature_names = ["n", "s"]
        categorical_features = ["s"]
        continuous_features = None
        target = pd.Series([0, 1, 0])

        def feature(self, name):
            return pd.Series(["1", "2", "3"] if name == "n" else ["a", "b", "c"])

    store = Store()
    store.dataset = Text()
    pipe = type("P", (), {"store": store})()
    GetEDASegmentsStep(simplify_segments=False).execute(logging.getLogger("t"), pipe)
    assert seen["x"]["n"].dtype.kind == "i" and seen["x"]["s"].dtype == object
    assert seen["config"]["categorical"] == ["s"] and seen["config"]["continuous"] == []
    assert seen["merge"] is False and len(store.eda_summary) == 0
