"""Concept drift scan: the calculation step (largest drift over a feature's classes), the threshold
test and the pipeline, with an end-to-end scan of the census sample against a shifted copy."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

import orva
import orva.drift_measures
from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.drift_measures import DriftMeasure
from orva.pipeline import PipelineState
from orva.pipelines import identify_concept_drift_pipeline as mod
from orva.pipelines.identify_concept_drift_pipeline import (
    CalculateConceptDriftMetricsStep, IdentifyConceptDriftPipeline)
from orva.pipelines.identify_concept_drift_pipeline import TestConceptDriftMeasureIssue as ConceptTest
from orva.store import Store

LOG = logging.getLogger("test.concept")
NAN = math.nan


class Sized:
    number_of_samples = 5


def column_values(name, values):
    """A measure that returns the value at the column position it is called with (row 0 holds it)."""

    def measure(base_column, comparison_column):
        return DriftMeasure(name, values[int(base_column[0])])

    measure.__name__ = name
    return measure


@pytest.mark.parametrize("values, expected", [
    ([0.2, 0.5, 0.3], 0.5),
    ([0.5, 0.5], 0.5),
    ([0.9], 0.9),
    # A class without rows on one side measures NaN: it is passed over and hides no other class.
    ([0.9, NAN], 0.9),
    ([0.9, NAN, 0.2], 0.9),
    ([NAN, 0.3, NAN, 0.1], 0.3),
    ([NAN, NAN], NAN),
])
def test_the_largest_value_over_the_classes(recording_pipeline, monkeypatch, values, expected):
    table = np.array([np.arange(len(values), dtype=float), np.zeros(len(values))])
    seen = {}

    def fake_probs(base, comparison, number_of_bins):
        seen["bins"] = number_of_bins
        return {"f": (table, table)}

    monkeypatch.setattr(mod, "calculate_conditional_probs", fake_probs)
    step = CalculateConceptDriftMetricsStep(datasets=[Sized(), Sized()], number_of_bins=4,
                                            concept_drift_measures=[column_values("m", values),
                                                                    column_values("k", [1.0] * len(values))])
    pipeline = recording_pipeline()
    step.execute(LOG, pipeline)
    stored = pipeline.store.concept_drift_measure_values["f"]
    assert list(stored) == ["m", "k"] and seen["bins"] == 4
    assert stored["m"] == expected or (math.isnan(expected) and math.isnan(stored["m"]))
    assert pipeline.store.segment_business_rules == {"all": "all"} and pipeline.store.global_segment_size == 5


def test_built_in_measures_over_many_classes_equal_a_call_per_class(recording_pipeline, monkeypatch):
    """A feature of many classes, most of them repeating one of a few pairs of columns (classes of a
    few rows): the built-in measures give what calling them for every class gives."""
    rng = np.random.default_rng(3)
    shapes = np.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.5], [0.25, 0.75], [NAN, NAN], [-0.0, 1.0]]).T
    base, comparison = shapes[:, rng.integers(0, 6, 500)], shapes[:, rng.integers(0, 6, 500)]
    comparison[:, ::7] = rng.random((2, len(comparison[0, ::7])))
    monkeypatch.setattr(mod, "calculate_conditional_probs", lambda b, c, number_of_bins: {"f": (base, comparison)})
    built_in = [orva.drift_measures.earth_mover_distance, orva.drift_measures.jensen_shannon_distance,
                orva.drift_measures.kl_divergence]

    def forwarded(measure):
        def call(b, c):
            return measure(b, c)
        call.__name__ = measure.__name__
        return call

    stored = []
    for measures in (built_in, [forwarded(m) for m in built_in]):
        pipeline = recording_pipeline()
        CalculateConceptDriftMetricsStep(datasets=[Sized(), Sized()], concept_drift_measures=measures).execute(
            LOG, pipeline)
        stored.append({k: repr(v) for k, v in pipeline.store.concept_drift_measure_values["f"].items()})
    assert stored[0] == stored[1] and len(stored[0]) == 3


def test_existing_global_segment_is_kept_and_missing_columns_fail(recording_pipeline, monkeypatch):
    monkeypatch.setattr(mod, "calculate_conditional_probs",
                        lambda b, c, number_of_bins: {"f": (np.zeros((2, 3)), np.zeros((2, 2)))})
    store = Store()
    store.segment_masks = {"all": np.array([])}
    step = CalculateConceptDriftMetricsStep(datasets=[Sized(), Sized()],
                                            concept_drift_measures=[lambda a, b: DriftMeasure("m", 0.0)])
    with pytest.raises(IndexError):
        step.execute(LOG, recording_pipeline(store))
    assert not hasattr(store, "global_segment_size") and not hasattr(store, "concept_drift_measure_values")


def store_with(pipeline_cls, values, segments=("all",)):
    store = Store()
    store.segment_masks = {s: np.array([]) if s == "all" else np.array([True, False]) for s in segments}
    store.segment_business_rules = {s: s for s in segments}
    store.concept_drift_measure_values = values
    return pipeline_cls(store)


def measure(name):
    def m(a, b):
        return DriftMeasure(name, 0.0)
    m.__name__ = name
    return m


@pytest.mark.parametrize("value, flags, issue, tested", [
    (0.5, {}, None, {"below": 1, "above": 1}),
    (1.0, {}, None, {"below": 1, "above": 1}),
    (0.49, {}, "below", {"below": 1, "above": 1}),
    (1.01, {}, "above", {"below": 1, "above": 1}),
    (NAN, {"ignore_lower_threshold": True}, "above", {"above": 1}),
    (0.1, {"ignore_lower_threshold": True}, None, {"above": 1}),
    (2.0, {"ignore_upper_threshold": True}, None, {"below": 1}),
    (NAN, {"ignore_upper_threshold": True}, None, {"below": 1}),
])
def test_threshold_test_bounds_and_ignored_sides(recording_pipeline, value, flags, issue, tested):
    m = measure("m")
    pipeline = store_with(recording_pipeline, {"f": {"m": value}})
    ConceptTest(concept_drift_measures=[m], **flags).execute(LOG, pipeline)
    assert [(i.name, i.feature, i.segment) for i in pipeline.issues] == (
        [(f"concept_drift_{issue}_threshold", "f", "all")] if issue else [])
    assert {g.name.split("_")[2]: g.total_issues_tested for g in pipeline.aggregates} == tested


def test_threshold_test_over_two_features_and_segments(recording_pipeline, caplog):
    m, k = measure("m"), measure("k")
    pipeline = store_with(recording_pipeline, {"f": {"m": 0.7, "k": 0.01}, "g": {"m": 1.2, "k": 0.01}}, ("all", "x > 1"))
    step = ConceptTest(concept_drift_measures=[m, k], threshold_lookup={"k": (0.0, 0.1)})
    with caplog.at_level(logging.INFO, logger="test.concept"):
        step.execute(LOG, pipeline)
    assert [(i.feature, i.measure, i.threshold) for i in pipeline.issues] == [("g", m, (0.5, 1.0))]
    assert [(g.name, g.measure, g.total_issues_tested, g.issues_found, g.threshold) for g in pipeline.aggregates] == [
        ("concept_drift_below_threshold", m, 2, 0, (0.5, 1.0)), ("concept_drift_above_threshold", m, 2, 1, (0.5, 1.0)),
        ("concept_drift_below_threshold", k, 2, 0, (0.0, 0.1)), ("concept_drift_above_threshold", k, 2, 0, (0.0, 0.1))]
    assert [(s.name, s.tags, s.is_global, s.number_of_samples) for s in pipeline.segments] == [
        ("all", {"m", "k"}, False, 0), ("x > 1", {"m", "k"}, False, 1)]
    assert caplog.messages == ["Identifying concept drift issues.", "Testing concept drift for f",
                               "Testing concept drift for g"]


@pytest.mark.parametrize("datasets, flags, kind, message", [
    (None, {"ignore_lower": True, "ignore_upper": True}, ValueError,
     "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data."),
    ((), {}, ValueError,
     "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data."),
    ([1, 2], {"ignore_upper": True}, ValueError, "Both thresholds cannot be ignored."),
    ([1, 2, 3], {}, ValueError, "too many values to unpack (expected 2)"),
])
def test_pipeline_argument_errors(datasets, flags, kind, message):
    with pytest.raises(kind) as err:
        IdentifyConceptDriftPipeline(datasets=datasets, **flags)
    assert str(err.value) == message


def test_pipeline_defaults_and_steps():
    p = IdentifyConceptDriftPipeline(datasets=(1, 2), concept_drift_measures=[], issue_storage_limit=4)
    assert p.concept_drift_measures is mod.REGISTERED_DRIFT_MEASURES is orva.drift_measures.CONCEPT_DRIFT_MEASURES
    assert (p.threshold_interval, p.ignore_lower, p.ignore_upper, p.issue_storage_limit) == ((0.05, 1.0), True, False, 4)
    assert p.store.concept_drift_measures == {} and p.TYPE == "identify-concept-drift"
    assert p.__doc__ == "The Concept Drift Pipeline"
    p.init_steps()
    calc, test = p.steps
    assert calc.kwargs == {"issue_storage_limit": 4} and calc.threshold_on_siginificance is False
    assert (test.threshold_interval, test.ignore_lower_threshold, test.ignore_upper_threshold) == ((0.05, 1.0), True,
                                                                                                  False)


CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "sex",
               "native-country"]


def test_concept_drift_scan_on_the_census_sample():
    frame = orva.load_sample("adultdataset")
    base_rows = frame.iloc[:1500].reset_index(drop=True)
    shifted = frame.iloc[1500:3000].reset_index(drop=True)
    # In the comparison data the income no longer depends on sex the way it did.
    shifted["income"] = np.where(shifted["sex"] == "Female", ">50K", "<=50K")

    def dataset(rows):
        return SimpleDatasetBuilder.from_dataframe(rows, target_feature="income", cat_features=CATEGORICAL).build()

    p = IdentifyConceptDriftPipeline(datasets=[dataset(base_rows), dataset(shifted)], threshold_lower=0.0,
                                     threshold_upper=0.2, ignore_lower=False)
    p.run()
    assert p.state == PipelineState.COMPLETE
    values = p.store.concept_drift_measure_values
    assert "sex" in values and set(values["sex"]) == {m.__name__ for m in mod.REGISTERED_DRIFT_MEASURES}
    flagged = {i.feature for i in p.get_issues_output()}
    assert "sex" in flagged
    assert [s.name for s in p.get_segments()] == ["all"]


def test_drift_of_one_class_is_kept_beside_empty_bins():
    """x = 1 falls in the fourth quantile bin, x = 100 in the last, the other bins stay empty. The
    target is flipped where x = 1 and unchanged where x = 100."""
    def dataset(target):
        frame = pd.DataFrame({"x": [1.0] * 4 + [100.0] * 6, "y": target})
        return SimpleDatasetBuilder.from_dataframe(frame, target_feature="y", cat_features=[]).build()

    p = IdentifyConceptDriftPipeline(datasets=[dataset([0] * 4 + [0, 1] * 3), dataset([1] * 4 + [0, 1] * 3)],
                                     concept_drift_measures=[orva.drift_measures.jensen_shannon_distance])
    p.run()
    assert p.store.concept_drift_measure_values["x"]["jensen_shannon_distance"] == pytest.approx(math.sqrt(math.log(2)))
