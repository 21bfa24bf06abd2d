"""Feature and target drift scans: the calculation steps, the threshold tests and the pipelines,
with an end-to-end scan of the census sample against a shifted copy."""
import inspect
import logging
import math
import typing

import numpy as np
import pandas as pd
import pytest

import orva.drift_measures
from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.drift_measures import DriftMeasure
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import identify_drift_pipeline as mod
from orva.pipelines.identify_drift_pipeline import (
    CalculateDriftMetricsStep, CalculateTargetDriftMetricsStep, IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline)
from orva.pipelines.identify_drift_pipeline import TestDriftMeasureIssue as FeatureTest
from orva.pipelines.identify_drift_pipeline import TestTargetDriftMeasureIssue as TargetTest
from orva.store import Store

LOG = logging.getLogger("test.drift")


class FakeDataset:
    """The dataset members the drift steps read; statistics are computed over all given values."""

    def __init__(self, columns, categorical=(), target="y", target_categorical=True):
        self.frame = pd.DataFrame(columns)
        self.target_name = target
        self.feature_names = [c for c in self.frame.columns if c != target]
        self.categorical_features = list(categorical)
        self.target_categorical = target_categorical

    @property
    def number_of_samples(self):
        return len(self.frame)

    @property
    def target(self):
        return self.frame[self.target_name]

    def feature(self, name):
        return self.frame[name]

    def feature_combined_std(self, other, name):
        return np.std(np.concatenate([self.frame[name], other.frame[name]]))

    def feature_max(self, name):
        return np.max(self.frame[name])

    def feature_min(self, name):
        return np.min(self.frame[name])


def recording(name="rec", value=0.0):
    """A measure that records its calls and returns `value`."""
    calls = []

    def measure(sample1, sample2, **kwargs):
        calls.append((sample1, sample2, kwargs))
        return DriftMeasure(name, value)

    measure.__name__ = name
    measure.calls = calls
    return measure


# --- bin edges ----------------------------------------------------------------------------------

def worked_example_pair():
    # 125 rows together, combined standard deviation 2.0, values between 0 and 10.
    base = FakeDataset({"x": [0.0] * 30 + [10.0] * 30, "y": [0] * 60})
    comparison = FakeDataset({"x": [5.0] * 65, "y": [0] * 65})
    base.feature_combined_std = lambda other, name: 2.0
    return base, comparison


def test_continuous_feature_gets_the_scott_grid_and_categorical_none(recording_pipeline):
    base, comparison = worked_example_pair()
    base.frame["c"] = "a"
    comparison.frame["c"] = "b"
    base.feature_names.append("c")
    comparison.feature_names.append("c")
    base.categorical_features = ["c"]
    rec = recording()
    step = CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec], number_of_bins=7)
    store_pipeline = recording_pipeline()
    step.execute(LOG, store_pipeline)
    by_feature = {c[0].name: c[2] for c in rec.calls}
    np.testing.assert_allclose(by_feature["x"]["breakpoints"], np.arange(9) * 1.25, atol=1e-12)
    assert by_feature["x"]["is_categorical"] is False and by_feature["x"]["number_of_bins"] == 7
    assert by_feature["c"] == {"is_categorical": True, "breakpoints": None, "number_of_bins": 7}


def test_integers_at_the_ends_of_their_type_span_the_whole_range(recording_pipeline):
    values = np.array([2**63 - 1, -2**63, 0] * 20)
    base, comparison = FakeDataset({"x": values, "y": [0] * 60}), FakeDataset({"x": values, "y": [0] * 60})
    rec = recording()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec]).execute(LOG, recording_pipeline())
    edges = rec.calls[0][2]["breakpoints"]
    assert edges[0] == pytest.approx(-2.0**63) and edges[-1] == pytest.approx(2.0**63)
    assert np.all(np.diff(edges) > 0)


def test_narrow_range_gives_two_edges_and_no_spread_is_a_value_error(recording_pipeline):
    base = FakeDataset({"x": [0.0, 1.0] * 50, "y": [0] * 100})
    comparison = FakeDataset({"x": [0.0, 1.0] * 50, "y": [0] * 100})
    base.feature_combined_std = lambda other, name: 100.0
    rec = recording()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec]).execute(LOG, recording_pipeline())
    np.testing.assert_allclose(rec.calls[0][2]["breakpoints"], [0.0, 1.0])
    for values in ([3.0] * 4, [1.0, np.nan, 2.0, 3.0]):
        unusable = FakeDataset({"x": values, "y": [0] * 4})
        with pytest.raises(ValueError, match="Cannot compute bin edges for x: .* no finite, positive bin width"):
            CalculateDriftMetricsStep(datasets=(unusable, unusable), drift_measures=[rec]).execute(
                LOG, recording_pipeline())


# --- feature calculation step -------------------------------------------------------------------

@pytest.mark.parametrize("base_names, features, expected, message", [
    (["a", "b"], None, {"a"}, None),
    (["a", "b"], ["a", "z"], {"a"}, None),
    (["b"], None, None, "have no features in common."),
    (["a"], ["z"], None, "present in  specified feature list."),
    (["a"], [], None, "present in  specified feature list."),
])
def test_common_features_and_their_errors(base_names, features, expected, message):
    base = FakeDataset({n: [1.0] for n in base_names})
    comparison = FakeDataset({"a": [1.0], "c": [1.0]})
    if message:
        with pytest.raises(ValueError) as err:
            CalculateDriftMetricsStep(datasets=[base, comparison], features=features)
        assert str(err.value).startswith("Cannot run feature drift as the datasets  have no features in common")
        assert str(err.value).endswith(message)
    else:
        assert set(CalculateDriftMetricsStep(datasets=[base, comparison], features=features).features) == expected


def test_feature_step_stores_values_and_adds_the_global_segment_once(recording_pipeline):
    base = FakeDataset({"c": ["a", "b"], "y": [0, 1]}, categorical=["c"])
    comparison = FakeDataset({"c": ["a", "a", "b"], "y": [0, 1, 1]})
    first, second = recording("m", 0.1), recording("m", 0.2)
    step = CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[first, recording("k", 3), second])
    pipeline = recording_pipeline()
    step.execute(LOG, pipeline)
    store = pipeline.store
    assert store.drift_measures == {"c": {"m": 0.2, "k": 3}}
    assert list(store.segment_masks) == ["all"] and store.segment_masks["all"].size == 0
    assert store.segment_business_rules == {"all": "all"} and store.global_segment_size == 2
    store.global_segment_size = 99
    step.drift_measures = []
    step.execute(LOG, pipeline)
    assert store.drift_measures == {"c": {}} and store.global_segment_size == 99


def test_categorical_only_in_the_second_dataset_is_binned_and_repeated_keywords_fail(recording_pipeline):
    base = FakeDataset({"x": [1.0, 2.0], "y": [0, 1]})
    comparison = FakeDataset({"x": [1.0, 3.0], "y": [0, 1]}, categorical=["x"])
    rec = recording()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec]).execute(LOG, recording_pipeline())
    assert rec.calls[0][2]["is_categorical"] is False and len(rec.calls[0][2]["breakpoints"]) >= 2
    step = CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec], is_categorical=True)
    with pytest.raises(TypeError):
        step.execute(LOG, recording_pipeline())


# --- target calculation step --------------------------------------------------------------------

def test_target_step_measures_the_target_per_measure(recording_pipeline):
    base = FakeDataset({"y": [0.0, 2.0, 4.0, 6.0]}, target_categorical=False)
    comparison = FakeDataset({"y": [1.0, 2.0, 3.0]}, target_categorical=True)
    a, b = recording("a", 0.5), recording("b", 0.7)
    step = CalculateTargetDriftMetricsStep(datasets=(base, comparison), drift_measures=[a, b], extra=1)
    pipeline = recording_pipeline()
    step.execute(LOG, pipeline)
    assert pipeline.store.target_drift_measure_values == {"a": 0.5, "b": 0.7}
    assert pipeline.store.global_segment_size == 4
    np.testing.assert_array_equal(a.calls[0][2]["breakpoints"], b.calls[0][2]["breakpoints"])
    assert a.calls[0][2]["is_categorical"] is False and a.calls[0][2]["extra"] == 1
    assert list(a.calls[0][0]) == [0.0, 2.0, 4.0, 6.0]
    base.target_categorical = True
    step.execute(LOG, pipeline)
    assert a.calls[1][2]["breakpoints"] is None and a.calls[1][2]["is_categorical"] is True


# --- threshold tests ----------------------------------------------------------------------------

def store_with(pipeline_cls, entry, values, segments=("all",)):
    store = Store()
    store.segment_masks = {s: np.array([]) if s == "all" else np.array([True, False, True]) for s in segments}
    store.segment_business_rules = {s: s for s in segments}
    store.global_segment_size = 7
    setattr(store, entry, values)
    return pipeline_cls(store)


def test_target_test_classifies_counts_and_records_in_order(recording_pipeline):
    a, b, c = recording("a"), recording("b"), recording("c")
    pipeline = store_with(recording_pipeline, "target_drift_measure_values", {"a": 0.2, "b": 0.7, "c": 1.3}, ("all", "x > 1"))
    TargetTest(drift_measures=[a, b, c]).execute(LOG, pipeline)
    assert [(i.name, i.measure, i.segment, i.feature, i.threshold) for i in pipeline.issues] == [
        ("target_drift_below_threshold", a, "all", None, (0.5, 1.0)),
        ("target_drift_above_threshold", c, "all", None, (0.5, 1.0))]
    assert [(g.name, g.measure, g.total_issues_tested, g.issues_found) for g in pipeline.aggregates] == [
        ("target_drift_below_threshold", a, 1, 1), ("target_drift_above_threshold", a, 1, 0),
        ("target_drift_below_threshold", b, 1, 0), ("target_drift_above_threshold", b, 1, 0),
        ("target_drift_below_threshold", c, 1, 0), ("target_drift_above_threshold", c, 1, 1)]
    everything, other = pipeline.segments
    assert (everything.is_global, everything.number_of_samples, everything.tags) == (True, 7, {"a", "b", "c"})
    assert (other.is_global, other.number_of_samples, other.business_rule) == (False, 0, "x > 1")


@pytest.mark.parametrize("value, flags, issue, tested", [
    (0.5, {}, None, {"below": 1, "above": 1}),
    (1.0, {}, None, {"below": 1, "above": 1}),
    (0.1, {"ignore_lower_threshold": True}, None, {"above": 1}),
    (1.2, {"ignore_upper_threshold": True}, None, {"below": 1}),
    (math.nan, {}, "above", {"below": 1, "above": 1}),
    (math.nan, {"ignore_lower_threshold": True}, "above", {"above": 1}),
    # An ignored side is never broken: not-a-number with the upper side ignored is a test only.
    (math.nan, {"ignore_upper_threshold": True}, None, {"below": 1}),
])
def test_target_test_bounds_and_ignored_sides(recording_pipeline, value, flags, issue, tested):
    m = recording("m")
    pipeline = store_with(recording_pipeline, "target_drift_measure_values", {"m": value})
    TargetTest(drift_measures=[m], **flags).execute(LOG, pipeline)
    assert [i.name for i in pipeline.issues] == ([f"target_drift_{issue}_threshold"] if issue else [])
    assert {g.name.split("_")[2]: g.total_issues_tested for g in pipeline.aggregates} == tested


def test_lookup_interval_and_interval_errors(recording_pipeline):
    a, b = recording("a"), recording("b")
    pipeline = store_with(recording_pipeline, "target_drift_measure_values", {"a": 0.05, "b": 0.05})
    TargetTest(drift_measures=[a, b], threshold_lookup={"a": (0.0, 0.1)}).execute(LOG, pipeline)
    assert [(i.measure, i.threshold) for i in pipeline.issues] == [(b, (0.5, 1.0))]
    assert [g.threshold for g in pipeline.aggregates] == [(0.0, 0.1)] * 2 + [(0.5, 1.0)] * 2
    for interval, kind, text in [((0, 1, 2), ValueError, r"too many values to unpack \(expected 2\)"),
                                 ((0,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
                                 ((1.0, 0.0), ValueError, "The lower threshold cannot be greater"),
                                 (None, TypeError, "cannot unpack non-iterable NoneType object")]:
        pipeline = store_with(recording_pipeline, "target_drift_measure_values", {"a": 0.5})
        with pytest.raises(kind, match=text):
            TargetTest(drift_measures=[a], threshold_interval=interval).execute(LOG, pipeline)
        assert pipeline.aggregates == []


def test_unknown_measure_name_outside_the_interval_is_a_key_error(recording_pipeline):
    pipeline = store_with(recording_pipeline, "target_drift_measure_values", {"other": 0.7, "stray": 3.0})
    with pytest.raises(KeyError):
        TargetTest(drift_measures=[recording("m")]).execute(LOG, pipeline)


def test_feature_test_names_features_and_logs_values(recording_pipeline, caplog):
    a, b = recording("a"), recording("b")
    pipeline = store_with(recording_pipeline, "drift_measures", {"f": {"a": 0.3, "b": 0.7}, "g": {"a": 1.2, "b": 0.6}})
    with caplog.at_level(logging.INFO, logger="test.drift"):
        FeatureTest(drift_measures=[a, b]).execute(LOG, pipeline)
    assert [(i.name, i.feature, i.measure) for i in pipeline.issues] == [
        ("feature_drift_below_threshold", "f", a), ("feature_drift_above_threshold", "g", a)]
    assert [(g.name, g.measure, g.total_issues_tested, g.issues_found, g.features) for g in pipeline.aggregates] == [
        ("feature_drift_below_threshold", a, 2, 1, {"f"}), ("feature_drift_above_threshold", a, 2, 1, {"g"}),
        ("feature_drift_below_threshold", b, 2, 0, set()), ("feature_drift_above_threshold", b, 2, 0, set())]
    assert caplog.messages[:3] == ["Identifying drift measure issues.", "a for f = 0.3", "Threshold = (0.5, 1.0)"]


def test_feature_test_with_no_values_records_empty_aggregates(recording_pipeline):
    pipeline = store_with(recording_pipeline, "drift_measures", {})
    FeatureTest(drift_measures=[recording("a")]).execute(LOG, pipeline)
    assert pipeline.issues == [] and [g.total_issues_tested for g in pipeline.aggregates] == [0, 0]
    assert len(pipeline.segments) == 1


# --- pipelines ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, message", [
    (IdentifyFeatureDriftPipeline,
     "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."),
    (IdentifyTargetDriftPipeline,
     "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data."),
])
def test_pipeline_argument_errors(cls, message):
    pair = [FakeDataset({"x": [1.0]}), FakeDataset({"x": [1.0]})]
    for missing in (None, [], ()):
        with pytest.raises(ValueError) as err:
            cls(datasets=missing, ignore_lower=True, ignore_upper=True)
        assert str(err.value) == message
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        cls(datasets=pair, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        cls(datasets=pair * 2)


def test_pipeline_defaults_and_steps():
    pair = (FakeDataset({"x": [1.0], "y": [0]}), FakeDataset({"x": [1.0], "y": [0]}))
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[])
    assert p.drift_measures is mod.REGISTERED_DRIFT_MEASURES is orva.drift_measures.DRIFT_MEASURES
    assert (p.threshold_interval, p.features, p.datasets, p.dataset1, p.number_of_bins) == (
        (0.5, 1.0), ["x"], pair, pair[0], 10)
    assert p.store.drift_measures == {} and p.steps == [] and p.state == PipelineState.IDLE
    p.threshold_interval = (0.0, 0.2)
    p.init_steps()
    calc, test = p.steps
    assert isinstance(calc, CalculateDriftMetricsStep) and calc.kwargs == {"number_of_bins": 10}
    assert (test.threshold_interval, test.threshold_lookup, test.ignore_lower_threshold) == ((0.0, 0.2), {}, False)
    p.init_steps()
    assert p.steps[0] is calc
    store = Store()
    store.drift_measures = {"kept": 1}
    assert IdentifyTargetDriftPipeline(datasets=pair, store=store).store.drift_measures == {"kept": 1}


def test_issue_storage_limit_caps_the_feature_pipeline_and_reaches_target_measures():
    pair = (FakeDataset({"x": [1.0], "y": [0]}), FakeDataset({"x": [1.0], "y": [0]}))
    assert IdentifyFeatureDriftPipeline(datasets=pair, issue_storage_limit=3).issue_storage_limit == 3
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=pair, bogus=1)
    rec = recording()
    target = IdentifyTargetDriftPipeline(datasets=pair, drift_measures=[rec], issue_storage_limit=3)
    assert target.issue_storage_limit == 10000
    target.run()
    assert rec.calls[0][2]["issue_storage_limit"] == 3


def test_module_declarations():
    assert IdentifyFeatureDriftPipeline.TYPE == "identify-feature-drift"
    assert IdentifyTargetDriftPipeline.TYPE == "identify-target-drift"
    assert [c.__doc__ for c in (FeatureTest, TargetTest, CalculateDriftMetricsStep,
                                CalculateTargetDriftMetricsStep, IdentifyFeatureDriftPipeline,
                                IdentifyTargetDriftPipeline)] == [
        None, None, "Step for calculating drift metrics", "Step for calculating target drift metrics",
        "The Feature Drift Pipeline", "The Target Drift Pipeline"]
    assert issubclass(FeatureTest, Step) and issubclass(IdentifyTargetDriftPipeline, Pipeline)
    sig = inspect.signature(IdentifyFeatureDriftPipeline.__init__)
    assert list(sig.parameters)[1:] == ["pipeline", "datasets", "drift_measures", "threshold_lower",
                                        "threshold_upper", "threshold_lookup", "ignore_upper", "ignore_lower",
                                        "features", "store", "number_of_bins", "kwargs"]
    assert sig.parameters["datasets"].annotation == typing.Tuple[mod.AbstractDataset, mod.AbstractDataset]
    test_sig = inspect.signature(FeatureTest.__init__)
    assert test_sig.parameters["threshold_interval"].default == (0.5, 1.0)


# --- end to end on the census sample ------------------------------------------------------------

CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "sex",
               "native-country"]


@pytest.fixture(scope="module")
def census_pair():
    frame = orva.load_sample("adultdataset")
    base_rows = frame.iloc[:1500].reset_index(drop=True)
    shifted = frame.iloc[1500:3000].reset_index(drop=True)
    shifted["age"] = shifted["age"] + 15
    shifted["income"] = np.where(np.arange(len(shifted)) % 2 == 0, ">50K", shifted["income"])

    def dataset(rows):
        return SimpleDatasetBuilder.from_dataframe(rows, target_feature="income", cat_features=CATEGORICAL).build()

    return dataset(base_rows), dataset(shifted)


def test_feature_drift_scan_flags_the_shifted_feature(census_pair):
    p = IdentifyFeatureDriftPipeline(datasets=list(census_pair), threshold_lower=0.0, threshold_upper=0.2,
                                     features=["age", "hours-per-week", "sex"])
    p.run()
    assert p.state == PipelineState.COMPLETE
    values = p.store.drift_measures
    assert set(values) == {"age", "hours-per-week", "sex"}
    assert list(values["age"]) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    flagged = {(i.feature, i.measure.__name__) for i in p.get_issues_output()}
    assert {f for f, m in flagged if m in ("psi", "jensen_shannon")} == {"age"}
    assert all(i.name == "feature_drift_above_threshold" for i in p.get_issues_output())
    (segment,) = p.get_segments()
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, 1500)
    assert len(p.get_aggregate_issues()) == 6


def test_target_drift_scan_flags_the_shifted_target(census_pair):
    p = IdentifyTargetDriftPipeline(datasets=list(census_pair), threshold_lower=0.0, threshold_upper=0.2)
    p.run()
    values = p.store.target_drift_measure_values
    assert list(values) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert values["psi"] > 0.2
    assert "psi" in {i.measure.__name__ for i in p.get_issues_output()}


# --- categorical samples the measures cannot read as the data holds them -------------------------

DAYS = pd.to_datetime(["2024-01-02", "2024-01-01", None, "2024-01-03"])


@pytest.mark.parametrize("base_values, comparison_values, expected_base, expected_comparison", [
    # Numbers beside text and None: positions in the one order (numbers, then text), missing left out.
    ([1, "a", None, 2.5], ["b", 1, np.nan, "a"], [0.0, 2.0, 1.0], [3.0, 0.0, 2.0]),
    # Text beside pandas' missing value.
    (pd.array(["ms", None, "gov", "ms"], dtype="string"), pd.array(["self", "gov", None, None], dtype="string"),
     [1.0, 0.0, 1.0], [2.0, 0.0]),
    # Dates and times: their nanoseconds, a missing one NaN.
    (DAYS, DAYS[::-1], DAYS.asi8[[0, 1]].tolist() + [np.nan, DAYS.asi8[3]],
     [DAYS.asi8[3], np.nan] + DAYS.asi8[[1, 0]].tolist()),
])
def test_categorical_samples_are_read_in_one_order(recording_pipeline, base_values, comparison_values,
                                                   expected_base, expected_comparison):
    base = FakeDataset({"c": pd.Series(base_values, dtype=getattr(base_values, "dtype", object)), "y": [0] * 4},
                       categorical=["c"])
    comparison = FakeDataset({"c": pd.Series(comparison_values, dtype=getattr(comparison_values, "dtype", object)),
                              "y": [0] * 4}, categorical=["c"])
    rec = recording()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec]).execute(LOG, recording_pipeline())
    (sample1, sample2, kwargs), = rec.calls
    np.testing.assert_array_equal(sample1, expected_base)
    np.testing.assert_array_equal(sample2, expected_comparison)
    assert kwargs["is_categorical"] is True and kwargs["breakpoints"] is None


def test_categorical_text_numpy_can_sort_is_handed_on_as_it_is(recording_pipeline):
    base = FakeDataset({"c": ["b", "a", "b"], "y": [0] * 3}, categorical=["c"])
    comparison = FakeDataset({"c": ["a", "c", "c"], "y": [0] * 3}, categorical=["c"])
    rec = recording()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[rec]).execute(LOG, recording_pipeline())
    (sample1, sample2, _), = rec.calls
    assert sample1 is base.frame["c"] and sample2 is comparison.frame["c"]


def test_the_builtin_measures_read_mixed_categories(recording_pipeline):
    rng = np.random.default_rng(3)
    pool = np.array([1, "a", None, 2.5, "b"], dtype=object)
    base = FakeDataset({"c": pool[rng.integers(0, 5, 200)], "y": [0] * 200}, categorical=["c"])
    comparison = FakeDataset({"c": pool[rng.integers(0, 5, 200)], "y": [0] * 200}, categorical=["c"])
    measures = [orva.drift_measures.psi, orva.drift_measures.jensen_shannon, orva.drift_measures.kolmogorov_smirnov]
    pipeline = recording_pipeline()
    CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=measures).execute(LOG, pipeline)
    values = pipeline.store.drift_measures["c"]
    assert set(values) == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    assert all(math.isfinite(v) for v in values.values())
