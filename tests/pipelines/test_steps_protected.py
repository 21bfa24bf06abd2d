"""The steps that study recorded segments: protected-group statistics, profiling and leakage."""
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from orva.metrics import equal_opportunity
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines.steps import (DemographicLeakageStep, ProfilerStep, ProtectedStatsStep, TargetLeakageStep)
from orva.store import Store
from step_datasets import dataset


class Host(Pipeline):
    def __init__(self, steps_=(), **kwargs):
        self._given = list(steps_)
        super().__init__(record_to_db=False, **kwargs)

    def init_steps(self):
        self.steps = self._given


PARAMS = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def blocks(*cells):
    """Rows of consecutive segments; each segment given by its counts (priv pos, priv neg, unpriv pos,
    unpriv neg). Returns (protected, target, masks)."""
    g, y, masks, start = [], [], {}, 0
    for label, counts in enumerate(cells):
        for (gv, yv), k in zip(((1, 1), (1, 0), (0, 1), (0, 0)), counts):
            g += [gv] * k
            y += [yv] * k
        masks[label] = (start, len(g))
        start = len(g)
    n = len(g)
    return np.array(g), np.array(y), {k: (np.arange(n) >= a) & (np.arange(n) < b) for k, (a, b) in masks.items()}


def sample_store(bias=None):
    # balanced (8 rows), missing privileged negatives (3), low unprivileged share (11), skew towards
    # the privileged group's disadvantage (8), skew against the unprivileged group (8)
    g, y, masks = blocks((2, 2, 2, 2), (1, 0, 1, 1), (4, 5, 1, 1), (1, 3, 2, 2), (3, 1, 1, 3))
    n = len(g)
    store = Store()
    store.dataset = dataset({"age": np.arange(n, dtype=float) % 7, "job": np.arange(n) % 3}, y, g, cat=["job"])
    store.bias_params = PARAMS
    store.segment_masks = masks
    store.segment_business_rules = {k: f"rule {k}" for k in masks}
    store.segment_business_rules[4] = "rule 0"
    store.segment_bias_metrics = bias if bias is not None else {k: 0.0 for k in masks}
    return store


def test_frame_and_defaults():
    for cls in (ProtectedStatsStep, ProfilerStep, TargetLeakageStep, DemographicLeakageStep):
        assert cls.__bases__ == (Step,) and cls.__module__ == "orva.pipelines.steps"
    s = ProtectedStatsStep()
    assert (s.low_priv_sample_threshold, s.group_threshold, s.proxy_threshold, s.correlation_threshold) == (0.8, 1000, 0.5, 0.2)
    assert (s.continuous_continuous_measure, s.categorical_categorical_measure, s.binary_continuous_measure,
            s.categorical_continuous_measure) == (pearsons, cramersv, pointbiserial, rankbiserial)
    p = ProfilerStep()
    assert (p.descriptive_metric, p.index_threshold, p.limited_features_threshold, p.group_threshold) == (np.mean, 20, 0.2, 1000)
    t = TargetLeakageStep()
    assert (t.issue_metric, t.issue_threshold, t.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert "target" in TargetLeakageStep.__doc__ and "demographic" in DemographicLeakageStep.__doc__


# --- protected-group statistics: set-up and sample issues -----------------------------------------

def test_sample_issues_and_sampling_table():
    store = sample_store()
    pipe = Host([ProtectedStatsStep(group_threshold=8)], store=store)
    pipe.run()
    assert pipe.state == PipelineState.COMPLETE
    assert [t for t in store.thresholds if t[0] == "ProtectedStatsStep"] == [
        ("ProtectedStatsStep", "group_threshold", 8), ("ProtectedStatsStep", "low_priv_sample_threshold", 0.8),
        ("ProtectedStatsStep", "low_unpriv_sample_threshold", 0.8), ("ProtectedStatsStep", "priv_skew_threshold", 0.2),
        ("ProtectedStatsStep", "unpriv_skew_threshold", 0.2), ("ProtectedStatsStep", "correlation_threshold", 0.2),
        ("ProtectedStatsStep", "limited_features_threshold", 0.2), ("ProtectedStatsStep", "proxy_threshold", 0.5)]

    # Segments 0 and 4 share a business rule: the pipeline keeps the first.
    assert [(s.name, s.business_rule, s.number_of_samples) for s in pipe.segments] == [
        (0, "rule 0", 8), (1, "rule 1", 3), (2, "rule 2", 11), (3, "rule 3", 8)]

    sample = [(i.name, i.segment) for i in pipe.issues if "sample" in i.name or i.name == "low_volume_group"]
    assert sample == [("low_volume_group", 1), ("missing_sample", 1), ("low_unpriv_sample", 2),
                      ("skewed_priv_sample", 3), ("skewed_unpriv_sample", 4)]
    issue = pipe.issues[0]
    assert issue.threshold == (8, np.inf) and issue.feature is None and issue.measure is None
    assert pipe.issues[2].threshold == (0.0, 0.8)

    counts = {a.name: (a.total_issues_tested, a.issues_found, a.threshold) for a in pipe.aggregate_issues[:7]}
    assert counts == {
        "missing_sample": (5, 1, (0.0, 0.0)), "low_unpriv_sample": (4, 1, (0.0, 0.8)),
        "low_priv_sample": (4, 0, (0.0, 0.8)), "skewed_priv_sample": (3, 1, (0.0, 0.2)),
        "skewed_unpriv_sample": (3, 1, (0.0, 0.2)), "low_volume_group": (5, 1, (8, np.inf)),
        "limited_features_issue": (5, 0, (0.0, 0.2))}

    clean = store.sampling_dataframe_clean
    assert list(clean.columns) == ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                   "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"]
    assert list(clean.index) == [0, 2, 3, 4]  # segment 1 has fewer than 8 rows
    assert [tuple(r) for r in clean[["sample_issue1", "sample_issue2", "sample_issue3"]].values] == [
        ("no_issue",) * 3, ("no_issue", "low_unpriv_sample", "no_issue"),
        ("no_issue", "no_issue", "skewed_priv_sample"), ("no_issue", "no_issue", "skewed_unpriv_sample")]
    assert clean.loc[2, ["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]].tolist() == [4, 5, 1, 1]
    assert json.loads(store.sampling_json)["index"] == [0, 2, 3, 4]


def test_share_and_skew_boundaries():
    # Privileged share exactly 0.8 raises nothing; rates 0.75 and 0.5 with skew threshold 0.25 neither.
    g, y, masks = blocks((3, 5, 1, 1), (3, 1, 1, 1))
    store = Store()
    store.dataset = dataset({"a": np.arange(len(g), dtype=float)}, y, g)
    store.bias_params = PARAMS
    store.segment_masks, store.segment_business_rules = masks, {0: "r0", 1: "r1"}
    store.segment_bias_metrics = {0: 0.0}
    Host([ProtectedStatsStep(group_threshold=1, unpriv_skew_threshold=0.25)], store=store).run()
    assert store.sampling_dataframe_clean["sample_issue2"].tolist() == ["no_issue", "no_issue"]
    assert store.sampling_dataframe_clean["sample_issue3"].tolist() == ["no_issue", "no_issue"]

    # Both share thresholds low: the unprivileged test comes first.
    Host([ProtectedStatsStep(group_threshold=1, low_unpriv_sample_threshold=0.3, low_priv_sample_threshold=0.3)],
         store=store).run()
    assert store.sampling_dataframe_clean["sample_issue2"].tolist() == ["low_unpriv_sample"] * 2


def test_empty_segments_still_register_aggregates():
    store = sample_store(bias={0: 0.5})
    store.segment_masks, store.segment_business_rules = {}, {}
    pipe = Host([ProtectedStatsStep()], store=store)
    pipe.run()
    assert pipe.segments == [] and [i.name for i in pipe.issues] == ["limited_features_issue"]
    assert [a.name for a in pipe.aggregate_issues] == [
        "missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
        "low_volume_group", "limited_features_issue"]
    assert store.sampling_dataframe_clean.empty and len(store.sampling_dataframe_clean.columns) == 9
    assert json.loads(store.proxy_json)["data"] == [] and "rank_proxy" in store.proxy_dataframe_clean.columns
    assert "rank_corr_diff" in store.corr_dataframe_clean.columns


def test_failures_keep_what_was_done():
    store = sample_store()
    del store.segment_business_rules[3]
    pipe = Host([ProtectedStatsStep(group_threshold=8)], store=store)
    with pytest.raises(KeyError):
        pipe.run()
    assert pipe.state == PipelineState.FAILED and len(pipe.segments) == 3 and len(store.thresholds) == 8
    assert not hasattr(store, "issues_summary")

    store = sample_store()
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        Host([ProtectedStatsStep(group_threshold=8, priv_skew_threshold=-1)], store=store).run()


# --- proxy and correlation issues -----------------------------------------------------------------

def fixed_measure(name, values, calls=None):
    """A measure named `name` whose value is `values[len(x)]` (or `values` itself when a number)."""
    def measure(x, y):
        if calls is not None:
            calls.append((name, np.asarray(x).tolist(), np.asarray(y).tolist()))
        v = values if np.isscalar(values) else values.get(len(x), np.nan)
        return Measure(name, v)
    measure.__name__ = name
    return measure


def proxy_store():
    # One segment of 6 rows: privileged rows 0-3, unprivileged 4-5.
    store = Store()
    g = np.array([1, 1, 1, 1, 0, 0])
    y = np.array([1, 0, 1, 0, 1, 0])
    store.dataset = dataset({"a": [1.0, 2, 3, 4, 5, 6], "b": [0, 1, 0, 1, 0, 1], "c": [9.0, 8, 7, 6, 5, 4]}, y, g,
                            cat=["b"])
    store.bias_params = PARAMS
    store.segment_masks = {0: np.ones(6, bool), 1: np.array([True, True, True, False, True, False])}
    store.segment_business_rules = {0: "all", 1: "some"}
    store.segment_bias_metrics = {0: 0.0, 1: 0.0}
    return store


def test_proxy_and_correlation_tests_with_measure_dict():
    store = proxy_store()
    calls = []
    store.measure_dict = {
        "proxy": {"a": fixed_measure("pa", 0.5), "b": fixed_measure("pb", -0.7, calls), "c": fixed_measure("pa", np.nan)},
        # Privileged groups of 4 and 3 rows, unprivileged of 2 and 1: "a" differs by the threshold.
        "correlation": {"a": fixed_measure("ca", {4: 0.25, 2: 0.5, 3: 0.25, 1: 0.5}),
                        "b": fixed_measure("cb", {4: 0.25, 2: 0.25, 3: 0.25, 1: np.nan}, calls),
                        "c": fixed_measure("pa", {4: 0.0, 2: 0.0, 3: 0.0, 1: 0.0})}}
    pipe = Host([ProtectedStatsStep(group_threshold=5, correlation_threshold=0.25)], store=store)
    pipe.run()

    proxy = [(i.segment, i.feature, i.measure.__name__, i.measure_value) for i in pipe.issues if i.name == "proxy_issue"]
    assert proxy == [(0, "b", "pb", -0.7), (1, "b", "pb", -0.7)]  # 0.5 exactly and NaN are no issue
    corr = [(i.segment, i.feature, i.measure_value) for i in pipe.issues if i.name == "correlation_issue"]
    assert corr[0] == (0, "a", 0.25) and corr[1] == (1, "a", 0.25)
    assert corr[2][:2] == (1, "b") and np.isnan(corr[2][2])  # a NaN difference is an issue
    assert len(corr) == 3

    # The categorical feature goes first, the compared column second.
    assert calls[0] == ("pb", [0, 1, 0, 1, 0, 1], [1, 1, 1, 1, 0, 0])
    assert calls[2] == ("cb", [0, 1, 0, 1], [1, 0, 1, 0])

    aggs = [(a.name, a.measure.__name__, a.total_issues_tested, a.issues_found, a.threshold)
            for a in pipe.aggregate_issues[7:]]
    assert aggs == [("proxy_issue", "pa", 4, 0, (0.0, 1.0)), ("proxy_issue", "pb", 2, 2, (0.0, 1.0)),
                    ("correlation_issue", "ca", 2, 2, (0.0, 1.0)), ("correlation_issue", "cb", 2, 1, (0.0, 1.0)),
                    ("correlation_issue", "pa", 2, 0, (0.0, 1.0))]

    # Only segment 0 has 5 rows or more; ranks within the segment, descending values.
    proxy_clean = store.proxy_dataframe_clean
    assert proxy_clean["feature_name"].tolist() == ["a", "b", "c"]
    assert proxy_clean["rank_proxy"].tolist()[:2] == [1.0, 2.0] and np.isnan(proxy_clean["rank_proxy"].iloc[2])
    assert list(proxy_clean.columns) == ["segment", "feature_name", "correlation", "proxy_issue", "group_volume",
                                         "rank_proxy"]
    corr_clean = store.corr_dataframe_clean
    # Differences 0.25, 0 and 0 rank 1, 2.5 and 2.5, sorted by descending rank in a stable order.
    assert corr_clean["feature_name"].tolist() == ["b", "c", "a"]
    assert corr_clean["rank_corr_diff"].tolist() == [2.5, 2.5, 1.0]
    assert list(corr_clean.index) == [1, 2, 0]
    assert json.loads(store.corr_json)["index"] == [1, 2, 0]
    # Segment 1 has 4 rows: its rows are in the full tables only, and its issues still count.
    assert store.issues_dataframe_final.query("segment == 1")["issue"].tolist() == [
        "correlation_issue", "low_volume_group", "missing_sample", "proxy_issue"]


class FakeDataset:
    """The dataset members the protected-group statistics read, with settable kinds."""

    def __init__(self, protected, target, target_categorical):
        n = len(target)
        self.features_training = pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n) % 2,
                                               "c": np.arange(n) % 3})
        self.feature_names = ["a", "b", "c"]
        self.continuous_features, self.categorical_features = ["a"], ["b"]
        self.target_training = self.target = pd.Series(target)
        self.protected_training = pd.Series(protected)
        self.number_of_training_samples = n
        self.target_categorical = target_categorical


def length_measure(name):
    def measure(x, y):
        return Measure(name, float(len(x)))
    measure.__name__ = name
    return measure


@pytest.mark.parametrize("protected, target, categorical, proxy, corr", [
    ([1, 1, 0, 0, 1, 1], [0, 1, 0, 1, 1, 1], True, ("bc", "cc", "cc"), ("bc", "cc", "bc")),
    ([1, 1, 0, 2, 1, 1], [0, 1, 2, 1, 1, 1], True, ("kc", "cc", "cc"), ("kc", "cc", "kc")),
    ([1, 1, 1, 1, 1, 1], [0.5, 1, 2, 1, 1, 1], None, ("bc", "cc", "cc"), ("oo", "kc", "kc")),
])
def test_measure_choice(protected, target, categorical, proxy, corr):
    store = Store()
    store.dataset = FakeDataset(protected, target, categorical)
    store.bias_params = PARAMS
    store.segment_masks, store.segment_business_rules = {0: np.ones(6, bool)}, {0: "all"}
    store.segment_bias_metrics = {0: 0.0}
    measures = {k: length_measure(k) for k in ("oo", "cc", "bc", "kc")}
    pipe = Host([ProtectedStatsStep(group_threshold=1, continuous_continuous_measure=measures["oo"],
                                    categorical_categorical_measure=measures["cc"],
                                    binary_continuous_measure=measures["bc"],
                                    categorical_continuous_measure=measures["kc"])], store=store)
    pipe.run()
    chosen = {kind: tuple(i.measure.__name__ for i in pipe.issues if i.name == kind)
              for kind in ("proxy_issue", "correlation_issue")}
    assert chosen == {"proxy_issue": proxy, "correlation_issue": corr}


# --- bias-metric issues and summary tables --------------------------------------------------------

def zero_measures(store):
    zero = fixed_measure("zero", 0.0)
    store.measure_dict = {"proxy": {"age": zero, "job": zero}, "correlation": {"age": zero, "job": zero}}


def test_limited_features_issues_table_and_summary():
    store = sample_store(bias={0: 0.2, 1: 0.5, 2: np.nan, 3: 0.3, 4: -0.9})
    zero_measures(store)
    pipe = Host([ProtectedStatsStep(group_threshold=8)], store=store)
    pipe.run()

    limited = [i for i in pipe.issues if i.name == "limited_features_issue"]
    assert [(i.segment, i.metric, i.metric_value, i.threshold) for i in limited] == [
        (1, equal_opportunity, 0.5, (0.0, 0.2)), (3, equal_opportunity, 0.3, (0.0, 0.2))]
    assert pipe.issues[-2:] == limited
    agg = pipe.aggregate_issues[6]
    assert (agg.name, agg.total_issues_tested, agg.issues_found, agg.metric) == (
        "limited_features_issue", 5, 2, equal_opportunity)

    final = store.issues_dataframe_final
    assert list(final.columns) == ["segment", "issue", "features"]
    # Both kinds of skew are reported, like every other finding.
    assert [(s, i if isinstance(i, str) else None) for s, i in zip(final["segment"], final["issue"])] == [
        (0, "no_volume_issue"), (0, None), (1, "limited_features_issue"), (1, "low_volume_group"),
        (1, "missing_sample"), (2, "low_unpriv_sample"), (2, "no_volume_issue"), (3, "limited_features_issue"),
        (3, "no_volume_issue"), (3, "skewed_priv_sample"), (3, None), (4, "no_volume_issue"),
        (4, "skewed_unpriv_sample"), (4, None)]
    assert final["features"].isnull().all()
    assert json.loads(store.issues_json)["columns"] == ["segment", "issue", "features"]

    summary = store.issues_summary
    assert [(r.issue, r.features if isinstance(r.features, str) else None, r.segments)
            for r in summary.itertuples()] == [
        ("limited_features_issue", "N/A", [3]), ("low_unpriv_sample", "N/A", [2]), ("skewed_priv_sample", "N/A", [3]),
        ("skewed_unpriv_sample", "N/A", [4]), ("low_volume_group", None, [1]), ("missing_sample", None, [1])]
    assert json.loads(store.issues__summary_json)[4] == {"issue": "low_volume_group", "features": None, "segments": [1]}
    assert store.nr_issues_tested == 6


def test_feature_lists_in_tables():
    store = proxy_store()
    store.segment_masks = {0: np.ones(6, bool)}
    big = fixed_measure("big", 0.9)
    store.measure_dict = {"proxy": {"a": big, "b": big, "c": fixed_measure("z", 0.0)},
                          "correlation": {k: fixed_measure("z", 0.0) for k in "abc"}}
    store.segment_bias_metrics = {0: 0.0}
    Host([ProtectedStatsStep(group_threshold=1)], store=store).run()
    final = store.issues_dataframe_final
    proxy_row = final[final["issue"] == "proxy_issue"]
    assert proxy_row["features"].tolist() == [["a", "b"]]
    assert [(r.issue, r.features, r.segments) for r in store.issues_summary.itertuples()] == [
        ("proxy_issue", "a", [0]), ("proxy_issue", "b", [0])]


@pytest.mark.parametrize("bias", [None, {}])
def test_without_scored_segments_there_is_no_limited_features_test(bias, log):
    store = sample_store(bias=bias)
    if bias is None:
        del store.segment_bias_metrics
    zero_measures(store)
    pipe = Host([ProtectedStatsStep(group_threshold=8)], store=store)
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    agg = pipe.aggregate_issues[6]
    assert (agg.name, agg.total_issues_tested, agg.issues_found) == ("limited_features_issue", 0, 0)
    assert "limited_features_issue" not in set(store.issues_dataframe_final["issue"])
    assert "skewed_priv_sample" in set(store.issues_summary["issue"])

    profiled = Store()
    profiled.dataset = dataset({"f": [1.0, 2.0]}, [0, 1], [1, 0])
    profiled.segment_masks = {0: np.array([True, False])}
    if bias is not None:
        profiled.segment_bias_metrics = bias
    ProfilerStep(group_threshold=1).execute(log, Host(store=profiled))
    clean = profiled.profiler_dataframe_clean
    assert clean["limited_features_issue"].tolist() == ["no_issue"] and clean["equal_opp_diff"].isna().all()


# --- profiling ------------------------------------------------------------------------------------

def by_length(whole, part, n):
    """A descriptive metric giving `whole` for the whole column of n rows and `part` for a segment."""
    return lambda values: whole if len(values) == n else part


@pytest.mark.parametrize("threshold, a, s, index, comparison", [
    (25, 4, 5, 125, "within_avg_interval"), (25, 4, 3, 75, "within_avg_interval"),
    (25, 100, 126, 126, "above_average"), (25, 100, 74, 74, "below_average"),
    (20, 1, 0.999, 99, "within_avg_interval"), (20, 1, -0.0055, 0, "below_average"),
    (20, 1, -1, -100, "below_average"), (20, 0, 0.5, 600, "above_average"),
    # a negative overall value: a segment above it is above average
    (20, -10, -5, 150, "above_average"), (20, -10, -15, 50, "below_average"), (20, -2, -2, 100, "within_avg_interval"),
])
def test_profile_index(threshold, a, s, index, comparison, log):
    store = Store()
    store.dataset = dataset({"f": [1.0, 2, 3, 4]}, [0, 1, 0, 1], [1, 0, 1, 0])
    store.segment_masks = {0: np.array([True, True, False, False])}
    store.segment_bias_metrics = {0: 0.1}
    ProfilerStep(by_length(a, s, 4), index_threshold=threshold, group_threshold=1).execute(log, Host(store=store))
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row.feature_segment_index, row.comparison_with_average, row.feature_index_ranking) == (
        index, comparison, abs(index - 100))
    assert (row.feature_all_statistic, row.feature_segment_statistic, row.group_volume) == (a, s, 2)


def test_profile_tables(log):
    n = 12
    store = Store()
    x = {"f1": np.arange(n, dtype=float), "f2": np.ones(n), "f3": np.arange(n, dtype=float) % 2,
         "f4": np.arange(n, dtype=float) % 3, "f5": np.arange(n, dtype=float) ** 2, "f6": np.full(n, 2.0)}
    store.dataset = dataset(x, [0, 1] * 6, [1, 0] * 6)
    first = np.arange(n) < 6
    store.segment_masks = {0: first, 1: ~first, 2: np.arange(n) < 2}
    store.segment_bias_metrics = {0: 0.2, 1: 0.25, 5: 0.9}
    store.thresholds = [("Other", "x", 1)]
    ProfilerStep(group_threshold=6).execute(log, Host(store=store))

    assert store.thresholds[1:] == [("ProfilerStep", "descriptive_metric", np.mean),
                                    ("ProfilerStep", "index_threshold", 20),
                                    ("ProfilerStep", "limited_features_threshold", 0.2),
                                    ("ProfilerStep", "group_threshold", 6)]
    clean = store.profiler_dataframe_clean
    assert list(clean.columns) == ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                   "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                   "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    # Segment 2 has too few rows and segment 5 no rows at all; segments sorted descending.
    assert clean["segment"].tolist() == [1] * 6 + [0] * 6
    seg0 = clean[clean["segment"] == 0]
    # f2, f3, f4 and f6 have the same mean in the segment as overall: tied on ranks 3 to 6.
    assert seg0["feature_name"].tolist() == ["f2", "f3", "f4", "f6", "f1", "f5"]
    assert seg0["rank_index"].tolist() == [4.5, 4.5, 4.5, 4.5, 2.0, 1.0]
    assert set(seg0["limited_features_issue"]) == {"no_issue"}  # 0.2 is not above the threshold
    assert set(clean[clean["segment"] == 1]["limited_features_issue"]) == {"limited_features_issue"}
    split = json.loads(store.profiler_json)
    assert split["columns"] == list(clean.columns) and split["index"] == list(clean.index)

    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert top5["segment"].tolist() == [0] * 5 + [1] * 5
    # Exactly five rows even when a tie straddles the fifth place.
    assert top5[top5["segment"] == 0]["feature_name"].tolist() == ["f5", "f1", "f2", "f3", "f4"]
    records = json.loads(store.profiler_json_top5)
    assert len(records) == 10 and len(records[0]) == 11
    assert not hasattr(store, "entropy_segment_failed") and not hasattr(store, "relative_entropy_segment_failed")


@pytest.mark.parametrize("values", [["a", "b", "c"], [0, 1, 2]])
def test_profile_reads_text_categories_as_their_codes(log, values):
    """A text categorical feature is profiled as its codes are: its entropy and statistic are computed
    (the default statistic, the mean, of text would fail)."""
    for metric, index in ((len, 66), (np.mean, 50)):
        store = Store()
        store.dataset = dataset({"s": values}, [0, 1, 0], [1, 0, 1], cat=["s"])
        store.segment_masks = {0: np.array([True, True, False])}
        store.segment_bias_metrics = {0: 0.1}
        ProfilerStep(descriptive_metric=metric, group_threshold=1).execute(log, Host(store=store))
        assert not hasattr(store, "entropy_segment_failed") and not hasattr(store, "relative_entropy_segment_failed")
        assert store.profiler_dataframe_clean["feature_segment_index"].tolist() == [index]



def test_profile_of_a_feature_holding_nan_has_a_nan_index_ranked_last(log):
    store = Store()
    store.dataset = dataset({"f": [1.0, np.nan, 3.0, 4.0], "g": [1.0, 2.0, 3.0, 5.0]}, [0, 1, 0, 1], [1, 0, 1, 0])
    store.segment_masks = {0: np.array([True, True, True, False])}
    ProfilerStep(group_threshold=1).execute(log, Host(store=store))
    rows = store.profiler_dataframe_clean.set_index("feature_name")
    assert np.isnan(rows.loc["f", "feature_segment_index"]) and np.isnan(rows.loc["f", "feature_index_ranking"])
    assert rows.loc["g", "feature_segment_index"] == 72
    assert rows["rank_index"].to_dict() == {"f": 2.0, "g": 1.0}
    assert store.profiler_dataframe_top5["feature_name"].tolist() == ["g", "f"]


@pytest.mark.parametrize("segment_statistic, comparison", [(np.inf, "above_average"), (-np.inf, "below_average")])
def test_profile_of_an_infinite_statistic_has_an_infinite_index_ranked_first(segment_statistic, comparison, log):
    store = Store()
    store.dataset = dataset({"f": [1.0, 2.0, 3.0, 4.0], "g": [2.0, 3.0, 4.0, 6.0]}, [0, 1, 0, 1], [1, 0, 1, 0])
    store.segment_masks = {0: np.array([True, True, True, False])}
    # The statistic overflows in the segment of "f" only.
    metric = lambda v: segment_statistic if len(v) == 3 and v[0] == 1.0 and v[-1] == 3.0 else float(np.mean(v))
    ProfilerStep(metric, group_threshold=1).execute(log, Host(store=store))
    rows = store.profiler_dataframe_clean.set_index("feature_name")
    assert rows.loc["f", "feature_segment_index"] == segment_statistic
    assert rows.loc["f", "feature_index_ranking"] == np.inf
    assert rows.loc["f", "comparison_with_average"] == comparison
    assert rows["rank_index"].to_dict() == {"f": 1.0, "g": 2.0}
    json.loads(store.profiler_json)  # standard JSON: the infinities are null


def _columns(rng):
    """Random columns of every kind the profiler meets, with the values that make SciPy's entropy warn."""
    for dtype in (np.bool_, np.int8, np.int64, np.uint8, np.uint64, np.float16, np.float32, np.float64, object):
        for pattern in ("counts", "zeros", "negative", "cancel", "nan", "inf", "huge", "empty"):
            n = 0 if pattern == "empty" else int(rng.integers(1, 8))
            v = rng.integers(0, 5, n).astype(float)
            if pattern == "zeros":
                v[:] = 0
            elif pattern == "negative" and n:
                v[0] = -1
            elif pattern == "cancel":
                v = np.array([2.0, -2.0] + [0.0] * n)
            elif pattern == "nan" and n:
                v[-1] = np.nan
            elif pattern == "inf" and n:
                v[0] = np.inf
            elif pattern == "huge":
                v = np.full(n + 1, {np.float16: 6e4, np.float32: 3e38}.get(dtype, 1.7e308))
            with np.errstate(all="ignore"):
                yield np.array(v, dtype=bool) if dtype is np.bool_ else v.astype(dtype)
    yield np.array(["a", "b"], dtype=object)
    yield np.arange(6.0).reshape(2, 3)
    yield np.array([2 ** 62, 2 ** 62, 2 ** 62, 2 ** 62], dtype=np.uint64)  # its sum wraps to zero


def test_profile_skips_only_the_entropy_calls_that_can_neither_raise_nor_warn():
    from scipy.stats import entropy
    from orva.pipelines.steps import _entropy_is_quiet
    rng = np.random.default_rng(3)
    quiet = 0
    for a in list(_columns(rng)) * 3:
        if _entropy_is_quiet(a):
            quiet += 1
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                entropy(a)
    assert quiet > 20
    for loud in (np.array([1, -1]), np.array([1e308, 1e308]), np.array([1.0, np.inf]), np.array([1, 2], dtype=object),
                 np.array([60000, 60000], dtype=np.float16)):
        assert not _entropy_is_quiet(loud)


def test_profile_still_asks_entropy_where_it_warns(log):
    store = Store()
    store.dataset = dataset({"f": [2.0, -2.0, 1.0, 4.0]}, [0, 1, 0, 1], [1, 0, 1, 0])
    store.segment_masks = {0: np.array([True, True, False, False])}
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        ProfilerStep(group_threshold=1).execute(log, Host(store=store))
    assert not hasattr(store, "entropy_segment_failed")


# --- leakage --------------------------------------------------------------------------------------

LEAK = {0: -0.95, 1: 0.9, 2: 0.1}


def leak_metric(x, y):
    """The association of feature k (values k*10 ... k*10+1) from LEAK."""
    v = LEAK[int(np.asarray(x)[0] // 10)]
    return np.array([[1.0, v], [v, 1.0]])


def leak_store(valid=False):
    n = 7
    x = {f"f{k}": k * 10 + np.linspace(0, 0.5, n) for k in range(3)}
    y, g = [0, 1, 0, 1, 0, 1, 1], [1, 1, 0, 0, 1, 0, 1]
    store = Store()
    if valid:
        store.dataset = dataset({k: [] for k in x}, [], [], x_valid=x, y_valid=y, p_valid=g)
    else:
        store.dataset = dataset(x, y, g)
    # A segment of exactly the group threshold (4 rows) and one of 3 rows.
    store.segment_masks = {"s4": np.arange(n) < 4, "s3": np.arange(n) >= 4}
    return store


@pytest.mark.parametrize("valid", [False, True])
def test_target_and_demographic_leakage(valid):
    store = leak_store(valid)
    pipe = Host([TargetLeakageStep(issue_metric=leak_metric, group_threshold=4),
                 DemographicLeakageStep(issue_metric=leak_metric, group_threshold=4)], store=store)
    pipe.run()
    rows = store.target_leakage_data
    assert rows == [("s4", "f0", -0.95, "target_leakage_issue", 4, "low_volume_group"),
                    ("s4", "f1", 0.9, "no_issue", 4, "low_volume_group"),
                    ("s4", "f2", 0.1, "no_issue", 4, "low_volume_group"),
                    ("s3", "f0", -0.95, "target_leakage_issue", 3, "low_volume_group"),
                    ("s3", "f1", 0.9, "no_issue", 3, "low_volume_group"),
                    ("s3", "f2", 0.1, "no_issue", 3, "low_volume_group")]
    assert store.target_leakage_issues == [rows[0], rows[3]]
    demographic = [("s4", "f0", -0.95, "demographic_leakage_issue", 4, "low_volume_group"),
                   ("s3", "f0", -0.95, "demographic_leakage_issue", 3, "low_volume_group")]
    assert store.demographic_leakage_issues == demographic
    assert store.issues_summary == [rows[0], rows[3]] + demographic
    assert store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    assert store.thresholds == [(step, "group_threshold", 4) for step in ("TargetLeakageStep",)] + [
        ("TargetLeakageStep", "issue_threshold", 0.9), ("TargetLeakageStep", "issue_metric", leak_metric),
        ("DemographicLeakageStep", "group_threshold", 4), ("DemographicLeakageStep", "issue_threshold", 0.9),
        ("DemographicLeakageStep", "issue_metric", leak_metric)]

    # Only the segment of at least 4 rows raises an issue.
    assert [(i.name, i.segment, i.feature, i.measure, i.measure_value, i.threshold) for i in pipe.issues] == [
        ("target_leakage_issue", "s4", "f0", leak_metric, -0.95, (0.0, 0.9)),
        ("demographic_leakage_issue", "s4", "f0", leak_metric, -0.95, (0.0, 0.9))]
    agg = pipe.aggregate_issues[0]
    assert (agg.name, agg.total_issues_tested, agg.issues_found, agg.features, agg.segments, agg.threshold,
            agg.measure, agg.metric) == ("target_leakage_issue", 6, 1, {"f0"}, {"s4"}, (0, 0.9), leak_metric, None)


def test_leakage_defaults_and_failures():
    store = leak_store()
    store.segment_masks = {}
    pipe = Host([TargetLeakageStep(), DemographicLeakageStep()], store=store)
    pipe.run()
    assert store.target_leakage_data == [] and store.issues_summary == []
    agg = pipe.aggregate_issues[1]
    assert (agg.total_issues_tested, agg.issues_found, agg.measure) == (0, 0, None)

    # The default np.corrcoef, and a demographic step without the target step before it.
    store = leak_store()
    pipe = Host([DemographicLeakageStep(group_threshold=1)], store=store)
    with pytest.raises(AttributeError):
        pipe.run()
    assert pipe.aggregate_issues == [] and hasattr(store, "demographic_leakage_data")
    assert not hasattr(store, "issues_summary")
    assert store.demographic_leakage_data[0][2] == pytest.approx(np.corrcoef(
        store.dataset.features_training["f0"][:4], [1, 1, 0, 0])[0, 1])

    store = leak_store()
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        Host([TargetLeakageStep(issue_metric=leak_metric, issue_threshold=-1, group_threshold=1)], store=store).run()


# --- the steps in sequence, as the bias-source and leakage pipelines run them -----------------------

@pytest.mark.parametrize("group_threshold", [20, 10_000])
def test_bias_source_steps_in_sequence(group_threshold):
    from sklearn.tree import DecisionTreeClassifier

    from orva.model import Model
    from orva.pipelines.steps import FitSegmentStep, GetTreeSegmentLabelStep, RankBiasedSegmentsStep
    from test_steps_segmentation import tree_store

    store = tree_store()
    pipe = Host([GetTreeSegmentLabelStep(group_threshold=group_threshold),
                 FitSegmentStep(Model(model_architecture=DecisionTreeClassifier(max_depth=2, random_state=0))),
                 RankBiasedSegmentsStep(), ProfilerStep(group_threshold=20),
                 ProtectedStatsStep(group_threshold=20)], store=store)
    pipe.run()
    assert pipe.state == PipelineState.COMPLETE
    labels = list(store.segment_masks)
    assert set(store.segment_bias_metrics) <= set(labels) and len(pipe.segments) == len(labels)
    assert set(store.sampling_dataframe_clean["segment"]) <= set(labels)
    assert isinstance(store.issues_summary, pd.DataFrame)
    if group_threshold > 200:
        assert store.segment_business_rules == {0: "All"}
    assert [t[0] for t in store.thresholds] == ["RankBiasedSegmentsStep"] + ["ProfilerStep"] * 4 + \
        ["ProtectedStatsStep"] * 8


@pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")  # constant columns
def test_leakage_steps_after_group_labels():
    from orva.pipelines.steps import GetGroupLabelStep
    from test_steps_segmentation import tree_store

    store = tree_store()
    kwargs = dict(issue_threshold=0.5, group_threshold=10)
    pipe = Host([GetGroupLabelStep(group_def="feature_level"), TargetLeakageStep(**kwargs),
                 DemographicLeakageStep(**kwargs)], store=store)
    pipe.run()
    assert pipe.state == PipelineState.COMPLETE
    assert len(store.target_leakage_data) == 3 * 2 and len(store.demographic_leakage_data) == 6
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues


# --- segment rows gathered by position against masks applied as they are ------------------------------

def random_segment_store(seed, as_lists, measured_by_cramersv=False):
    rng = np.random.default_rng(seed)
    n = 600
    x = {"age": rng.normal(40, 10, n), "hours": rng.integers(1, 60, n).astype(float),
         "job": rng.choice(["a", "b", "c", "d"], n), "grade": rng.integers(0, 5, n),
         "score": np.where(rng.random(n) < 0.1, np.nan, rng.integers(-3, 4, n) * 0.5),
         "city": rng.choice(np.array(["x", "y", None], dtype=object), n), "flat": np.full(n, 2.0),
         "signed": rng.choice([-0.0, 0.0], n)}
    g, y = rng.integers(0, 2, n), rng.integers(0, 2, n)
    store = Store()
    store.dataset = dataset(x, y, g, cat=["job", "grade", "city"])
    store.bias_params = PARAMS
    labels = rng.integers(0, 6, n)
    masks = {k: labels == k for k in range(6)}
    masks[6] = rng.random(n) < 0.9  # overlaps the others
    masks[7] = np.zeros(n, dtype=bool)
    for k, size in ((8, 1), (9, 2), (10, 3)):
        masks[k] = np.isin(np.arange(n), rng.choice(n, size, replace=False))
    store.segment_masks = {k: (list(m) if as_lists else m) for k, m in masks.items()}
    store.segment_business_rules = {k: f"rule {k}" for k in masks}
    store.segment_bias_metrics = {k: float(rng.random()) for k in masks}
    if measured_by_cramersv:
        # Cramer's V of every feature, the continuous ones read after the compared column (the
        # rank-biserial correlation only where no value is missing: each NaN is a category of its own).
        store.measure_dict = {"proxy": {f: cramersv for f in x},
                              "correlation": {f: [cramersv, pearsons, rankbiserial][i % 3] for i, f in enumerate(x)}}
        store.measure_dict["correlation"]["city"] = cramersv
    return store


@pytest.mark.parametrize("seed, measured_by_cramersv", [(0, False), (1, False), (2, False), (3, True), (4, True)])
@pytest.mark.parametrize("metric", [np.mean, lambda v: np.median(v) if len(v) else np.nan])
def test_segment_steps_give_the_same_tables_for_masks_of_any_form(seed, measured_by_cramersv, metric):
    tables = ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
              "issues_summary", "profiler_dataframe_clean", "profiler_dataframe_top5"]
    found = []
    for as_lists in (False, True):
        store = random_segment_store(seed, as_lists, measured_by_cramersv)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Host([ProfilerStep(descriptive_metric=metric, group_threshold=1),
                  ProtectedStatsStep(group_threshold=1)], store=store).run()
        found.append(({name: getattr(store, name) for name in tables}, sorted({str(w.message) for w in caught})))
    for name in tables:
        pd.testing.assert_frame_equal(found[0][0][name], found[1][0][name], check_exact=True, obj=name)
    for column in ("feature_segment_statistic", "correlation", "corr_privileged", "corr_unprivileged"):
        for frame in found[0][0].values():
            if column in frame:  # the same values to the bit, and of the same types
                other = next(f for f in found[1][0].values() if column in f and len(f) == len(frame))
                assert [repr(v) for v in frame[column]] == [repr(v) for v in other[column]]
    assert found[0][1] == found[1][1]  # the same warnings
