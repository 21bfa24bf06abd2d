"""Recording what one segment tree found: segments, issues and the aggregate's counters."""
import inspect
import math

import numpy as np
import pytest

from orva.algorithms.segment_types import SegmentSummary
from orva.metrics import accuracy
from orva.drift_measures import jensen_shannon, psi
from orva.pipeline import Pipeline
from orva.pipeline_output import IssueAggregate, SegmentBuilder
from orva.pipelines.pipeline_steps.utils import update_segments

RULE = "`a` <= 1.0"


def listing(mask_of=lambda rule: np.array([True, False, True])):
    return {
        "all": SegmentSummary(business_rule_or_mask=np.array([]), score=0.9, number_of_samples=10,
                              total_number_of_samples=10, raw_business_rule="", parent_business_rule=None),
        RULE: SegmentSummary(business_rule_or_mask=mask_of(RULE), score=0.2, number_of_samples=7,
                             total_number_of_samples=10, raw_business_rule="`a` <= 1.0",
                             parent_business_rule=""),
    }


def record(pipe, all_segments, critical, numbers=(0, 1), **kwargs):
    rules = list(all_segments)
    update_segments(segment_masks={n: all_segments[r] for n, r in zip(numbers, rules)},
                    segment_business_rules=dict(zip(numbers, rules)), all_segments=all_segments,
                    critical_segments={r: all_segments[r] for r in critical}, pipeline=pipe,
                    athreshold_interval=(0.5, 1.0), **kwargs)


def test_metric_form_records_segments_issue_and_counts():
    pipe = Pipeline(name="p")
    agg = IssueAggregate(name="accuracy_RCA_below_threshold", metric=accuracy)
    record(pipe, listing(), [RULE], issue_name="accuracy_RCA_below_threshold", metric=accuracy,
           issue_aggregate=agg)
    root, seg = pipe.segments
    assert (root.name, root.business_rule, root.raw_business_rule, root.parent_segment_business_rule) == \
        (0, "all", "", None)
    assert (seg.name, seg.business_rule, seg.parent_segment_business_rule) == (1, RULE, "")
    # The summary's count wins over the one derived from the mask.
    assert (seg.number_of_samples, seg.total_number_of_samples, seg.is_global) == (7, 10, False)
    assert seg.mask.tolist() == [True, False, True] and seg.tags == {"accuracy"}
    [issue] = pipe.issues
    assert (issue.name, issue.segment, issue.threshold, issue.feature) == \
        ("accuracy_RCA_below_threshold", 1, (0.5, 1.0), None)
    assert issue.metric is accuracy and issue.metric_value == 0.2
    assert issue.measure is None and math.isnan(issue.measure_value)
    assert (agg.total_issues_tested, agg.issues_found, agg.segments, agg.features) == (2, 1, {1}, set())


def test_measure_form_merges_into_a_held_segment():
    pipe = Pipeline(name="p")
    pipe.add_segment(SegmentBuilder().add_name(5).add_business_rule(RULE).add_tag({"psi"}).build())
    agg = IssueAggregate(name="feature_drift_RCA_above_threshold", measure=jensen_shannon)
    record(pipe, listing(), ["all", RULE], issue_name="feature_drift_RCA_above_threshold", feature="a",
           measure=jensen_shannon, issue_aggregate=agg)
    assert [(s.name, s.business_rule) for s in pipe.segments] == [(5, RULE), (0, "all")]
    assert pipe.segments[0].tags == {"psi", "jensen_shannon"}
    assert [(i.segment, i.feature, i.measure_value) for i in pipe.issues] == [(0, "a", 0.9), (5, "a", 0.2)]
    assert pipe.issues[0].measure is jensen_shannon and pipe.issues[0].metric is None
    assert (agg.total_issues_tested, agg.issues_found, agg.features, agg.segments) == (2, 2, {"a"}, {0, 5})


def test_an_aggregate_of_another_name_counts_only_the_tested_segments():
    pipe = Pipeline(name="p")
    agg = IssueAggregate(name="other", measure=psi)
    record(pipe, listing(), [RULE], issue_name="feature_drift_RCA_below_threshold", measure=psi,
           issue_aggregate=agg)
    assert len(pipe.issues) == 1
    assert (agg.total_issues_tested, agg.issues_found, agg.segments) == (1, 0, set())


@pytest.mark.parametrize("kwargs, tags, metric_value, measure_value", [
    ({}, set(), None, None),
    ({"metric": accuracy, "measure": psi}, {"accuracy"}, 0.2, 0.2),
])
def test_tag_and_values_by_what_is_given(kwargs, tags, metric_value, measure_value):
    pipe = Pipeline(name="p")
    record(pipe, listing(), [RULE], issue_name="x", **kwargs)
    assert all(s.tags == tags for s in pipe.segments)
    [issue] = pipe.issues
    for value, expected in ((issue.metric_value, metric_value), (issue.measure_value, measure_value)):
        assert math.isnan(value) if expected is None else value == expected


def test_rule_text_masks_of_the_dataset_trees_are_kept():
    pipe = Pipeline(name="p")
    record(pipe, listing(mask_of=lambda rule: rule), [], issue_name="x", measure=psi)
    assert (pipe.segments[1].mask, pipe.segments[1].number_of_samples) == (RULE, 7)


@pytest.mark.parametrize("mask", [[True, False, True], np.array([1, 0, 1]), np.zeros((2, 2), dtype=bool), None])
def test_masks_are_kept_as_given_with_the_summary_count(mask):
    pipe = Pipeline(name="p")
    record(pipe, listing(mask_of=lambda rule: mask), [], issue_name="x")
    assert pipe.segments[1].mask is mask and pipe.segments[1].number_of_samples == 7
    # A mask NumPy cannot sum fails as the builder's count of it fails.
    with pytest.raises(TypeError):
        record(pipe, listing(mask_of=lambda rule: [None, 1]), [], issue_name="x")


def test_nothing_to_record_and_failures():
    pipe = Pipeline(name="p")
    agg = IssueAggregate(name="x")
    update_segments(segment_masks={}, segment_business_rules={}, all_segments=listing(), critical_segments={},
                    pipeline=pipe, issue_name="x", athreshold_interval=(0.5, 1.0), issue_aggregate=agg)
    assert pipe.segments == [] and agg.total_issues_tested == 0
    # A rule the listing lacks fails after the earlier segments are recorded.
    with pytest.raises(KeyError):
        update_segments(segment_masks={0: None, 1: None}, segment_business_rules={0: "all", 1: "missing"},
                        all_segments=listing(), critical_segments={}, pipeline=pipe, issue_name="x",
                        athreshold_interval=(0.5, 1.0))
    assert [s.business_rule for s in pipe.segments] == ["all"]
    # The issue is validated after its segment is added.
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        update_segments(segment_masks={1: None}, segment_business_rules={1: RULE}, all_segments=listing(),
                        critical_segments=listing(), pipeline=pipe, issue_name="x", athreshold_interval=(1.0, 0.5))
    assert [s.business_rule for s in pipe.segments] == ["all", RULE] and pipe.issues == []


def test_signature():
    assert list(inspect.signature(update_segments).parameters) == [
        "segment_masks", "segment_business_rules", "all_segments", "critical_segments", "pipeline", "issue_name",
        "athreshold_interval", "feature", "metric", "measure", "issue_aggregate"]
