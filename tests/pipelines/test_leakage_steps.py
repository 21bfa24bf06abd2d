"""Leakage steps with measures chosen per kind of column pair (target and demographic)."""
import logging

import numpy as np
import pandas as pd
import pytest

import orva.pipelines.pipeline_steps as namespace
from bias_pipeline_data import bias_dataset
from orva.measures import cramersv, pearsons, pointbiserial, rankbiserial
from orva.pipeline import Pipeline, PipelineState
from orva.pipelines.pipeline_steps.leakage_steps import (AbstractCustomMetricLeakageStep,
                                                         DemographicCustomMetricLeakageStep, LeakageIssueParams,
                                                         TargetCustomMetricLeakageStep)


def measure(name, value, calls=None):
    def m(x, y):
        if calls is not None:
            calls.append((name, np.asarray(x), np.asarray(y)))
        return (name, value)
    m.__name__ = name
    return m


@pytest.fixture(scope="module")
def ds():
    return bias_dataset(n=500)


def host(ds, masks, summary=None):
    pipe = Pipeline(steps=[])
    pipe.store.dataset = ds
    pipe.store.segment_masks = masks
    if summary is not None:
        pipe.store.issues_summary = summary
    return pipe


def test_namespace_and_defaults():
    assert namespace.__all__ == ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
    assert namespace.TargetCustomMetricLeakageStep is TargetCustomMetricLeakageStep
    step = DemographicCustomMetricLeakageStep()
    assert (step.cont_cont_measure, step.cat_cat_measure, step.cat_cont_measure, step.binary_cont_measure) == (
        pearsons, cramersv, rankbiserial, pointbiserial)
    assert (step.issue_threshold, step.group_threshold, step.issue_measure_used) == (0.9, 1000, None)
    assert repr(step) == "<Step: DemographicCustomMetricLeakageStep>"
    assert LeakageIssueParams._fields[3] == "issue_name"
    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()
    names = [(s.get_step_name(), s.get_step_tag(), s.get_issue_name())
             for s in (TargetCustomMetricLeakageStep(), step)]
    assert names == [("TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage"),
                     ("DemographicLeakageStep", "Identify Data Leakage - Demographic leakage", "demographic_leakage")]


# A threshold given as a float compares with the whole-number volumes as one given as an integer.
@pytest.mark.parametrize("group_threshold", [100, 100.0])
def test_target_step_measures_records_and_summarises(ds, group_threshold):
    n = ds.number_of_training_samples
    calls = []
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure("cc", 0.95, calls),
                                         cat_cont_measure=measure("kc", 0.2, calls),
                                         binary_cont_measure=measure("bc", 0.99, calls),
                                         cat_cat_measure=measure("kk", 0.0, calls), issue_threshold=0.9,
                                         group_threshold=group_threshold)
    big, small = np.arange(n) < 200, np.arange(n) < 100
    pipe = host(ds, {"big": big, "small": small, "tiny": np.arange(n) < 5}, summary=["earlier"])
    summary = pipe.store.issues_summary
    step.execute(logging.getLogger("t"), pipe)
    store = pipe.store
    assert store.thresholds[:2] == [("TargetLeakageStep", "group_threshold", 100),
                                    ("TargetLeakageStep", "issue_threshold", 0.9)]
    assert store.thresholds[2][2] == [step.cat_cat_measure, step.cat_cont_measure, step.binary_cont_measure,
                                      step.cont_cont_measure]
    assert store.tags == ["Identify Data Leakage - Target leakage"]
    rows = store.target_leakage_data
    assert [(r.segment_label, r.feature_name) for r in rows[:3]] == [("big", "age"), ("big", "hours"), ("big", "color")]
    assert [r.group_volume for r in rows[::3]] == [200, 100, 5]
    assert [r.group_volume_issue for r in rows[::3]] == ["no_issue", "low_volume_group", "low_volume_group"]
    # continuous features against a non-categorical target: the reference first; the categorical one first
    assert [c[0] for c in calls[:3]] == ["cc", "cc", "kc"]
    assert np.array_equal(calls[0][1], ds.target_training.to_numpy()[:200])
    assert np.array_equal(calls[2][1], ds.features_training["color"].to_numpy()[:200])
    assert step.issue_measure_used is step.cat_cont_measure
    flagged = store.target_leakage_issues
    assert [(r.segment_label, r.feature_name) for r in flagged] == [
        ("big", "age"), ("big", "hours"), ("small", "age"), ("small", "hours"), ("tiny", "age"), ("tiny", "hours")]
    # an issue needs at least group_threshold rows: the segment of exactly 100 rows counts, the tiny one not
    assert [(i.segment, i.feature, i.threshold) for i in pipe.issues] == [
        ("big", "age", (0.0, 0.9)), ("big", "hours", (0.0, 0.9)), ("small", "age", (0.0, 0.9)),
        ("small", "hours", (0.0, 0.9))]
    aggregates = pipe.aggregate_issues
    assert [(a.name, a.measure, a.total_issues_tested, a.issues_found) for a in aggregates] == [
        ("target_leakage_issue", step.cont_cont_measure, 6, 4), ("target_leakage_issue", step.cat_cont_measure, 3, 0)]
    assert store.issues_summary is summary and summary == ["earlier"] + flagged


@pytest.mark.parametrize("value, issue", [(0.9, "no_issue"), (-0.95, "target_leakage_issue"),
                                          (float("nan"), "no_issue")])
def test_threshold_is_strict_on_absolute_values(ds, value, issue):
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure("cc", value), cat_cont_measure=measure("cc", value))
    pipe = host(ds, {"all": np.ones(ds.number_of_training_samples, dtype=bool)})
    step.execute(None, pipe)
    assert {r.issue_name for r in pipe.store.target_leakage_data} == {issue}
    assert len(pipe.aggregate_issues) == 1 and pipe.aggregate_issues[0].total_issues_tested == 3
    # no earlier summary: the summary is the flagged list itself
    assert pipe.store.issues_summary is pipe.store.target_leakage_issues


def test_no_segments_still_records_settings(ds):
    pipe = host(ds, {})
    TargetCustomMetricLeakageStep().execute(None, pipe)
    assert pipe.store.target_leakage_data == [] and pipe.store.issues_summary == [] and len(pipe.store.thresholds) == 3
    assert pipe.aggregate_issues == [] and pipe.issues == []


def test_negative_threshold_fails_when_building_the_issue(ds):
    pipe = host(ds, {"all": np.ones(ds.number_of_training_samples, dtype=bool)})
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure("cc", 0.1), issue_threshold=-0.1, group_threshold=1)
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        step.execute(None, pipe)


def test_demographic_step_on_real_measures_and_a_simple_dataset():
    from bias_pipeline_data import bias_frame
    from orva.biasparams import BiasParams
    from orva.datasets import BiasDatasetBuilder
    frame = bias_frame(n=300)
    frame["sex"] = (frame["sex"] == "M").astype(int)
    ds = BiasDatasetBuilder.dataset(frame, label="y", bias_params=BiasParams("sex", 1, 0, 1, 0), cat_col=["color"],
                                    cont_col=["age", "hours"], register_creation=False)
    pipe = host(ds, {"all": np.ones(ds.number_of_training_samples, dtype=bool)})
    pipe.steps = [DemographicCustomMetricLeakageStep(group_threshold=10)]
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    rows = pipe.store.demographic_leakage_data
    assert [r.feature_name for r in rows] == ["age", "hours", "color"] and all(abs(r.issue_measure_value) < 0.9
                                                                                for r in rows)
    assert pipe.store.demographic_leakage_issues == []

    from orva.datasets import SimpleDatasetBuilder
    frame = pd.DataFrame({"a": np.arange(20.0), "y": np.arange(20) % 2})
    simple = SimpleDatasetBuilder.dataset(frame, label="y", register_creation=False)
    pipe = host(simple, {})
    with pytest.raises(ValueError, match='^Unable to run "DemographicLeakageStep" analysis on pipeline dataset.$'):
        DemographicCustomMetricLeakageStep().execute(None, pipe)
    assert len(pipe.store.thresholds) == 3 and pipe.store.tags == ["Identify Data Leakage - Demographic leakage"]
    assert TargetCustomMetricLeakageStep().verify_dataset(pipe)


def test_data_part_and_binary_tests(ds):
    target, demographic = TargetCustomMetricLeakageStep(), DemographicCustomMetricLeakageStep()
    x, y = target.get_data(adataset=ds)
    assert x.shape == (ds.number_of_training_samples, 3) and np.array_equal(y, ds.target_training.to_numpy())
    x, p = demographic.get_data(adataset=ds)
    assert np.array_equal(p, ds.protected_training.to_numpy())
    assert target.is_target_binary(dataset=ds) is False  # a target that is not categorical is not counted
    assert demographic.is_target_binary(dataset=ds) is True

    class Part:
        number_of_training_samples = 0
        features_validation = pd.DataFrame({"a": [1, 2]})
        target_validation = pd.Series([0, 1])
        protected_validation = pd.Series(["M", "M"])
        protected_training = pd.Series(["M", "F"])
        target_categorical = True
        target = pd.Series([0, 0, 1])

    x, y = target.get_data(adataset=Part())
    assert x.shape == (2, 1) and y.tolist() == [0, 1]
    assert target.is_target_binary(dataset=Part()) is True
    assert demographic.is_target_binary(dataset=Part()) is False
