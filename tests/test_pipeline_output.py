"""Result records (issues, aggregated issues, segments), the segment parent lookup and the fluent
issue and segment builders."""
import dataclasses
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from orva.pipeline_output import (
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)


def accuracy(pred, label):
    return 1.0


def psi(a, b):
    return 0.0


# ---------------------------------------------------------------------------------------------
# Issue


def test_issue_fields_defaults_and_frozen():
    issue = Issue(name="low", feature=None, segment="all", threshold=(0.2, 0.8))
    assert [f.name for f in dataclasses.fields(Issue)] == [
        "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value",
        "threshold", "value", "record"]
    assert issue.measure is None and issue.metric is None and issue.value is None and issue.record is None
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert repr(issue).startswith("Issue(name='low', feature=None, segment='all', measure=None")
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "other"
    assert issue.name == "low"


def test_equal_issues_compare_and_hash_equal():
    a = Issue("low", "age", "s1", psi, 0.3, accuracy, 0.5, (0.0, 1.0), 7, None)
    b = Issue("low", "age", "s1", psi, 0.3, accuracy, 0.5, (0.0, 1.0), 7, None)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != Issue("low", "age", "s2", psi, 0.3, accuracy, 0.5, (0.0, 1.0), 7, None)


@pytest.mark.parametrize(
    "name, threshold, error, message",
    [
        ("", (0.0, 1.0), ValueError, "The issue must have an non-empty name."),
        (None, (0.0, 1.0), ValueError, "The issue must have an non-empty name."),
        ("x", None, ValueError, "The issue must have a threshold."),
        ("x", (), ValueError, "The issue must have a threshold."),
        ("x", (0.7, 0.3), ValueError, "The lower threshold cannot be greater than the upper threshold."),
        ("x", (None, 1.0), TypeError, None),
        ("x", (0.5,), IndexError, None),
    ],
)
def test_issue_validation(name, threshold, error, message):
    with pytest.raises(error) as info:
        Issue(name=name, feature=None, segment=None, threshold=threshold)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("threshold", [(0.5, 0.5), (float("nan"), float("nan")), [0.1, 0.9]])
def test_issue_accepts_equal_and_nan_bounds(threshold):
    assert Issue(name="x", feature=None, segment=None, threshold=threshold).threshold is threshold


def test_records_pickle_by_reference_to_their_module():
    issue = Issue(name="x", feature="f", segment="s", threshold=(0.0, 1.0), metric_value=0.5, measure_value=0.1)
    assert pickle.loads(pickle.dumps(issue)) == issue
    assert Issue.__module__ == "orva.pipeline_output"


# ---------------------------------------------------------------------------------------------
# IssueAggregate


def test_issue_aggregate_counts_only_its_own_issues():
    agg = IssueAggregate(name="low", threshold=(0.1, 0.9))
    agg.add_issue_tested()
    agg.add_issue_found(Issue(name="low", feature=None, segment="s1", metric=accuracy, threshold=(0, 1)))
    assert (agg.total_issues_tested, agg.issues_found, agg.features, agg.segments) == (2, 1, set(), {"s1"})
    assert agg.metric is accuracy and agg.measure is None and agg.threshold == (0.1, 0.9)

    agg.add_issue_found(Issue(name="low", feature="age", segment="s1", measure=psi, threshold=(0, 1)))
    assert (agg.issues_found, agg.features, agg.segments) == (2, {"age"}, {"s1"})
    assert agg.metric is None and agg.measure is psi

    before = dataclasses.replace(agg, features=set(agg.features), segments=set(agg.segments))
    agg.add_issue_found(Issue(name="high", feature="x", segment="s9", metric=accuracy, threshold=(0, 1)))
    assert agg == before


def test_issue_aggregate_defaults_hash_and_fresh_sets():
    a, b = IssueAggregate("n"), IssueAggregate("n")
    a.features.add("f")
    assert b.features == set() and a.segments is not b.segments
    assert (b.metric, b.measure, b.total_issues_tested, b.issues_found, b.threshold) == (None, None, 0, 0, (0.0, 1.0))
    assert hash(a) == hash("n") and a != b
    a.total_issues_tested = 5  # not frozen
    assert a.total_issues_tested == 5


# ---------------------------------------------------------------------------------------------
# Segment


def segment(mask, is_global=False, n=0, total=0, **kw):
    return Segment(name="s", business_rule="r", mask=mask, tags=set(), is_global=is_global,
                   number_of_samples=n, total_number_of_samples=total, **kw)


@pytest.mark.parametrize(
    "mask, is_global, n, total, volume, share",
    [
        ([True, False, True, True], False, 0, 0, 3, 0.75),
        ([], False, 0, 0, 0, 0.0),
        ([True, False, True, True], True, 9, 0, 9, 1.0),
        ([], True, 9, 10, 9, 1.0),
        ("age > 3", False, 30, 120, 30, 0.25),
        (None, True, 30, 120, 30, 0.25),
        (np.array([True, False]), False, 0, 0, 1, 0.5),
    ],
)
def test_segment_volume(mask, is_global, n, total, volume, share):
    s = segment(mask, is_global, n, total)
    assert s.volume == volume and s.volume_percent_total == share


def test_segment_share_of_empty_data_fails():
    with pytest.raises(ZeroDivisionError):
        segment("rule", n=3, total=0).volume_percent_total


def test_segment_defaults_frozen_and_shared_references():
    tags, mask = {"a"}, [True]
    s = Segment("s", "r", mask, tags)
    assert (s.is_global, s.number_of_samples, s.total_number_of_samples, s.raw_business_rule,
            s.parent_segment_business_rule) == (False, 0, 0, "", None)
    assert s.tags is tags and s.mask is mask
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.tags = set()


def test_find_segment_parent():
    child = segment([], raw_business_rule="c", parent_segment_business_rule="p")
    first = segment([], raw_business_rule="p")
    second = segment([], raw_business_rule="p")
    assert find_segment_parent(child, [child, first, second]) is first
    assert find_segment_parent(child, [segment([], raw_business_rule="q")]) is None
    assert find_segment_parent(segment([], raw_business_rule="p"), [first]) is None


# ---------------------------------------------------------------------------------------------
# IssueBuilder


def test_issue_builder_reset_values():
    issue = IssueBuilder().reset().add_issue_name("low").build()
    assert (issue.name, issue.feature, issue.segment, issue.threshold, issue.value, issue.record) == (
        "low", None, None, (0.0, 1.0), None, None)
    assert math.isnan(issue.metric_value) and math.isnan(issue.measure_value)


def test_issue_builder_chain():
    rec = {"row": 1}
    issue = (IssueBuilder().add_issue_name("low").add_feature_name("age").add_segment("s1")
             .add_metric(accuracy, 0.4).add_measure(psi, 0.2).add_threshold((0.5, 1.0))
             .add_value(3).add_record(rec).build())
    assert issue == Issue("low", "age", "s1", psi, 0.2, accuracy, 0.4, (0.5, 1.0), 3, rec)
    assert issue.record is rec


def test_issue_builder_threshold_bounds():
    b = IssueBuilder().add_issue_name("x").add_upper_threshold(0.2)
    assert b.threshold == (0.0, 0.2)
    b.add_lower_threshold(0.3)
    assert b.threshold == (0.3, 0.2)
    with pytest.raises(ValueError, match="^The lower threshold cannot be greater than the upper threshold.$"):
        b.build()
    assert b.threshold == (0.3, 0.2) and b.issue_name == "x"

    pair = [0.1, 0.4]
    assert b.add_threshold(pair).threshold is pair
    assert b.add_upper_threshold(0.6).threshold == (0.1, 0.6)

    b.add_threshold(None)
    with pytest.raises(TypeError):
        b.add_upper_threshold(0.5)
    with pytest.raises(ValueError, match="^The issue must have a threshold.$"):
        b.build()
    with pytest.raises(ValueError, match="^The issue must have an non-empty name.$"):
        IssueBuilder().build()


def test_issue_builder_from_issue_drops_value_and_record():
    issue = Issue("low", "age", "s1", psi, 0.2, accuracy, 0.4, (0.5, 1.0), 3, "rec")
    rebuilt = IssueBuilder.from_issue(issue).build()
    assert rebuilt == dataclasses.replace(issue, value=None, record=None)


def test_issue_builder_build_does_not_reset():
    b = IssueBuilder().add_issue_name("x")
    a, c = b.build(), b.build()
    assert a == c and a is not c


@pytest.mark.parametrize("make, other", [
    # Values not given are the same NaN object in every builder, every reset and the record's defaults.
    (lambda: IssueBuilder().add_issue_name("x").build(), lambda: IssueBuilder().add_issue_name("x").build()),
    (lambda: IssueBuilder().add_issue_name("x").build(), lambda: IssueBuilder().reset().add_issue_name("x").build()),
    (lambda: IssueBuilder().add_issue_name("x").add_feature_name("f").add_segment("s").build(),
     lambda: Issue("x", "f", "s", threshold=(0.0, 1.0))),
])
def test_issues_without_values_compare_equal(make, other):
    assert make() == other() and len({make(), other()}) == 1


# ---------------------------------------------------------------------------------------------
# SegmentBuilder


def test_segment_builder_reset_values():
    s = SegmentBuilder().build()
    assert (s.name, s.business_rule, s.mask, s.tags, s.is_global, s.number_of_samples,
            s.total_number_of_samples, s.raw_business_rule, s.parent_segment_business_rule) == (
        None, None, [], set(), False, 0, 0, None, None)
    # a segment without a raw rule is never anyone's parent
    child = segment([], parent_segment_business_rule=None)
    assert find_segment_parent(child, [s]) is None
    assert find_segment_parent(segment([], parent_segment_business_rule="x"), [s]) is None


def test_segment_builder_chain():
    tags = {"drift"}
    s = (SegmentBuilder().add_name("s1").add_business_rule("age > 3").add_raw_business_rule("raw")
         .add_parent_business_rule("parent").add_tag({"x"}).add_tag(tags).add_global_tag(True)
         .add_total_number_of_samples(10).build())
    assert (s.name, s.business_rule, s.raw_business_rule, s.parent_segment_business_rule, s.is_global,
            s.total_number_of_samples) == ("s1", "age > 3", "raw", "parent", True, 10)
    assert s.tags is tags


def test_segment_builder_mask_sets_count():
    b = SegmentBuilder().add_mask([True, False, True])
    assert b.number_of_samples == 2
    assert b.add_number_of_samples(5).number_of_samples == 5
    b.add_mask(None)
    assert b.mask is None and b.number_of_samples == 5
    with pytest.raises(TypeError):
        b.add_mask(["a", 1])
    assert b.mask is None and b.number_of_samples == 5


def test_segment_builder_mask_count_is_numpy_sum_on_random_masks():
    # Bool arrays are counted without NumPy's sum; every mask must still count as the sum does.
    rng = np.random.default_rng(8)
    shapes = [(0,), (1,), (7,), (3, 4), (2, 0), ()]
    for _ in range(100):
        shape = shapes[rng.integers(len(shapes))]
        flags = rng.random(shape) < rng.random()
        for mask in (flags, flags.astype(np.int8), flags.view(_Flags), np.ma.array(flags), list(np.ravel(flags))):
            counted = SegmentBuilder().add_mask(mask).number_of_samples
            assert type(counted) is type(np.sum(mask)) and counted == np.sum(mask)


def test_segment_builder_shares_until_reset():
    b = SegmentBuilder()
    first, second = b.build(), b.build()
    first.tags.add("t")
    assert second.tags == {"t"} and first.mask is second.mask
    third = b.reset().build()
    assert third.tags == set() and third.tags is not first.tags


class _Flags(np.ndarray):
    pass


def _masks(seed):
    rng = np.random.default_rng(seed)
    flags = rng.random(int(rng.integers(1, 200))) < rng.random()
    return [flags, flags[::3], flags[::-1], flags[:0], flags.tolist(), pd.Series(flags),
            flags.view(_Flags), flags.astype(np.int8)]


@pytest.mark.parametrize("seed", range(5))
def test_volume_of_a_mask_is_the_interpreters_sum(seed):
    for mask in _masks(seed):
        expected = sum(mask)
        s = segment(mask)
        assert s.volume == expected and type(s.volume) is type(expected), type(mask)
        share = s.volume_percent_total
        assert share == (expected / len(mask) if len(mask) else 0.0)
