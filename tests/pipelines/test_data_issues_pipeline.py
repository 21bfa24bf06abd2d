"""The data-issue scans: the comparison step, the row-check steps and the two scan pipelines."""
import math
import re

import numpy as np
import pandas as pd
import pytest

from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.orva_dataissues.core import get_abstractdataset_issues
from orva.orva_dataissues.data_issues import DataIssue
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import data_issues_pipeline as dip
from orva.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline,
                                                 TestDataDuplicationIssues, TestDataIssuesStep,
                                                 TestDataOrderingIssues, TestMissingIDIssues)
from orva.store import Store

# Rows: two identifiers (id, alt), start/end that should be ordered, a category and the target.
# Violations of start <= end: rows b and d; missing identifiers: id of row 2, alt of row 3;
# rows e and f repeat each other on (start, end, cat).
FRAME = pd.DataFrame({"id": ["a", "b", None, "d", "e", "f"], "alt": [1, 2, 3, None, 5, 6],
                      "start": [1.0, 2, 3, 4, 5, 5], "end": [2.0, 1, 4, 3, 6, 6],
                      "cat": ["x", "y", "x", "y", "z", "z"], "y": [0, 1, 0, 1, 1, 1]})
NAN_PAIR = (math.nan, math.nan)


def dataset(frame=FRAME, ids=("id", "alt"), target_categorical=True):
    return SimplePandasDataset(x_train=frame.drop(columns="y"), y_train=frame["y"],
                               feature_names=[c for c in frame if c != "y"],
                               categorical_features=["cat"] + [c for c in ("id", "alt") if c not in ids],
                               continuous_features=["start", "end"], id_features=list(ids), target_name="y",
                               target_categorical=target_categorical)


def is_nan_pair(pair):
    return len(pair) == 2 and all(math.isnan(v) for v in pair)


def pipeline_with(*steps, store=None, **kwargs):
    return Pipeline(steps=list(steps), store=store, **kwargs)


def aggregate_counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


# --- row checks ----------------------------------------------------------------------------------

def test_solo_pipeline_runs_the_three_row_checks():
    data = dataset()
    pipeline = IdentifySoloDatasetIssuesPipeline(data, orderings=[("start", "end"), ["start", "end", "x"]],
                                                 duplicate_features_subset=["start", "end", "cat"])
    assert pipeline.TYPE == "data" and pipeline.steps == [] and pipeline.state is PipelineState.IDLE
    assert re.fullmatch(r"DataPipeline\d{4}", pipeline.name)
    pipeline.run()
    ordering, missing, duplicate = pipeline.steps
    assert (type(ordering), type(missing), type(duplicate)) == (
        TestDataOrderingIssues, TestMissingIDIssues, TestDataDuplicationIssues)
    assert ordering.orderings == {("start", "end")}

    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all",
                                                                                                   True, 6)
    assert pipeline.store.segment_masks["all"].size == 0 and pipeline.store.segment_business_rules == {"all": "all"}
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.value, i.record) for i in issues] == [
        ("order_violation", "start", 2.0, "id=b|alt=2.0"), ("order_violation", "start", 4.0, "id=d|alt=nan"),
        ("missing_id", "id", None, "alt=3.0"), ("missing_id", "alt", None, "id=d"),
        ("duplicate_record", None, ("z", 6.0, 5.0), "id=e|alt=5.0"),
        ("duplicate_record", None, ("z", 6.0, 5.0), "id=f|alt=6.0")]
    assert all(i.segment == "all" and is_nan_pair(i.threshold) for i in issues)
    assert aggregate_counts(pipeline) == {"order_violation": (6, 2), "missing_id": (12, 2),
                                          "duplicate_record": (6, 2)}
    aggregates = pipeline.get_aggregate_issues()
    assert [a.features for a in aggregates] == [{"start"}, {"id", "alt"}, set()]
    assert all(a.segments == {"all"} and is_nan_pair(a.threshold) for a in aggregates)

    # A second run reuses the same step objects and gives the same results.
    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps and [s is t for s, t in zip(pipeline.steps, steps)] == [True] * 3
    assert len(pipeline.get_issues_output()) == 6 and len(pipeline.get_segments()) == 1


def test_solo_pipeline_with_nothing_to_check_keeps_only_aggregates():
    data = dataset(ids=())
    pipeline = IdentifySoloDatasetIssuesPipeline(data, duplicate_features_subset=[])
    pipeline.run()
    assert pipeline.get_segments() == [] and pipeline.get_issues_output() == []
    assert aggregate_counts(pipeline) == {"order_violation": (0, 0), "missing_id": (0, 0),
                                          "duplicate_record": (0, 0)}
    assert not hasattr(pipeline.store, "segment_masks")


def test_ordering_pairs_outside_the_features_are_skipped():
    # The target is not among the feature names; the other pair is still checked, once.
    step = TestDataOrderingIssues(dataset(), [("y", "start"), ("start", "end"), ("start", "end")])
    pipeline = pipeline_with(step)
    pipeline.run()
    assert aggregate_counts(pipeline) == {"order_violation": (6, 2)}
    with pytest.raises(IndexError):
        TestDataOrderingIssues(dataset(), [("start",)])
    assert TestDataOrderingIssues(dataset(), None).orderings == set()


def test_two_ordering_pairs_count_the_samples_once():
    frame = FRAME.assign(third=[0.0, 0, 9, 9, 9, 0])
    data = SimplePandasDataset(x_train=frame.drop(columns="y"), y_train=frame["y"],
                               feature_names=[c for c in frame if c != "y"], categorical_features=["cat"],
                               continuous_features=["start", "end", "third"], id_features=["id", "alt"],
                               target_name="y")
    pipeline = pipeline_with(TestDataOrderingIssues(data, [("start", "end"), ("third", "end")]))
    pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (6, 5)
    assert aggregate.features == {"start", "third"}


@pytest.mark.parametrize("filter_ids, primary_ids, expected", [
    (None, None, ["id", "alt"]),
    (["alt", "id", "nope"], None, ["id", "alt"]),
    (["id", "alt"], ["alt"], ["id"]),
    (None, ["alt"], ["id", "alt"]),
    ([], None, []),
])
def test_missing_id_step_chooses_identifiers(filter_ids, primary_ids, expected):
    step = TestMissingIDIssues(dataset(), filter_ids=filter_ids, primary_ids=primary_ids)
    assert step.filter_ids == expected and step.primary_ids == primary_ids
    pipeline = pipeline_with(step)
    pipeline.run()
    assert aggregate_counts(pipeline) == {"missing_id": (6 * len(expected), len(expected))}


def test_duplicate_step_defaults_and_issue_limit():
    step = TestDataDuplicationIssues(dataset())
    assert step.id_features == ["id", "alt"] and step.duplicate_features_subset == {"start", "end", "cat"}
    assert TestDataDuplicationIssues(dataset(), [], ["id"]).duplicate_features_subset == set()

    frame = pd.concat([FRAME] * 3, ignore_index=True)
    frame["id"] = [f"r{i}" for i in range(len(frame))]
    pipeline = pipeline_with(TestDataDuplicationIssues(dataset(frame), ["cat"]), issue_storage_limit=3)
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 3
    assert aggregate_counts(pipeline) == {"duplicate_record": (18, 18)}


def test_row_checks_use_the_existing_global_segment_entries():
    store = Store()
    store.segment_masks = {"all": np.array([True, False])}
    store.segment_business_rules = {"all": "everything"}
    pipeline = pipeline_with(TestMissingIDIssues(dataset()), store=Store(parent_store=store))
    pipeline.run()
    (segment,) = pipeline.get_segments()
    assert segment.business_rule == "everything" and list(segment.mask) == [True, False]
    assert segment.number_of_samples == 6


def test_ordering_step_works_on_a_bias_dataset():
    data = BiasPandasDataset(x_train=FRAME[["start", "end"]], y_train=FRAME["y"], protected_train=FRAME["cat"],
                             col={"features_col": ["start", "end"], "cat_col": [], "cont_col": ["start", "end"]},
                             target_name="y", protected_name="cat")
    pipeline = pipeline_with(TestDataOrderingIssues(data, [("start", "end")]))
    pipeline.run()
    assert [(i.value, i.record) for i in pipeline.get_issues_output()] == [(2.0, 1), (4.0, 3)]


def test_row_check_failure_marks_the_pipeline_failed():
    data = dataset()
    pipeline = pipeline_with(TestMissingIDIssues(data), TestDataDuplicationIssues(data, ids=None,
                                                                                  id_features=["start"]))
    with pytest.raises(ValueError, match="start is not a valid id feature."):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert aggregate_counts(pipeline) == {"missing_id": (12, 2), "duplicate_record": (0, 0)}


# --- dataset comparison --------------------------------------------------------------------------

def comparison_pair(target_categorical=True):
    base = dataset(target_categorical=target_categorical)
    changed = FRAME.copy()
    changed.loc[0, "start"] = -5.0
    changed.loc[1, "cat"] = "new"
    changed.loc[2, "cat"] = "other"
    changed.loc[3, "cat"] = "new"
    changed.loc[3, "end"] = 99.0
    changed = changed.drop(columns="alt").assign(extra=1.0)
    comparison = SimplePandasDataset(x_train=changed.drop(columns="y"), y_train=changed["y"],
                                     feature_names=[c for c in changed if c != "y"], categorical_features=["cat"],
                                     continuous_features=["start", "end", "extra"], id_features=["id"],
                                     target_name="y", target_categorical=target_categorical)
    return base, comparison


def test_comparison_pipeline_reports_differences():
    base, comparison = comparison_pair()
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison], issue_storage_limit=3)
    assert pipeline.exemplar_dataset is base and pipeline.comparison_dataset is comparison
    assert pipeline.TYPE == "data" and pipeline.steps == []
    pipeline.run()
    (step,) = pipeline.steps
    assert type(step) is TestDataIssuesStep and step.exemplar_dataset is base

    data_issues = pipeline.get_dataissues_output()
    assert data_issues == get_abstractdataset_issues(base, comparison)
    assert len(pipeline.get_issues_output()) == 3 and len(data_issues) > 3
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all",
                                                                                                   True, 6)
    # Every issue, also those the limit dropped, is counted; base has 5 features, comparison 5.
    aggregates = pipeline.get_aggregate_issues()
    assert [a.name for a in aggregates] == [
        "identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
        "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in aggregates}
    by_label = {}
    for issue in data_issues:
        by_label[issue.name] = by_label.get(issue.name, 0) + 1
    assert counts == {
        "identical_feature_values": (6, by_label["Identical values"]), "missing_feature": (6, 1),
        "unrecognized_feature": (6, 1), "missing_category": (6, 1), "unrecognized_category": (6, 1),
        "feature_value_below_minimum": (6, 1), "feature_value_above_maximum": (6, 1)}
    unrecognized = aggregates[4]
    assert unrecognized.features == {"cat"} and by_label["Unrecognized Value"] == 2
    missing_feature = aggregates[1]
    assert missing_feature.features == set() and missing_feature.segments == {"all"}


def test_comparison_step_issue_fields_and_thresholds():
    base, comparison = comparison_pair(target_categorical=False)
    pipeline = pipeline_with(TestDataIssuesStep(base, comparison))
    pipeline.run()
    issues = {(i.name, i.feature): i for i in pipeline.get_issues_output()}
    below = issues[("feature_value_below_minimum", "start")]
    above = issues[("feature_value_above_maximum", "end")]
    assert below.threshold == (1.0, 5.0) and below.value == -5.0
    assert above.threshold == (1.0, 6.0) and above.value == 99.0
    missing = issues[("missing_feature", None)]
    assert missing.value == "alt" and is_nan_pair(missing.threshold)
    assert all(i.segment == "all" for i in issues.values())


def test_comparison_step_without_findings():
    base = dataset()
    pipeline = pipeline_with(TestDataIssuesStep(exemplar_dataset=base, comparison_dataset=base,
                                                identical_feature_filter=[]))
    pipeline.run()
    assert pipeline.get_issues_output() == [] and pipeline.get_dataissues_output() == []
    assert [(a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()] == [(6, 0)] * 7
    assert len(pipeline.get_segments()) == 1


def test_comparison_step_switches_reach_the_detection(monkeypatch):
    seen = {}

    def fake(base, comparison, **kwargs):
        seen.update(kwargs, base=base, comparison=comparison)
        return [DataIssue(name="Unknown label", feature="f", value=1, segment="all")]

    monkeypatch.setattr(dip, "get_abstractdataset_issues", fake)
    base = dataset()
    step = TestDataIssuesStep(base, base, False, True, ["a"], ["b"], ["c"], ["d"], ignored=1)
    assert TestDataIssuesStep.get_dataset_issues(base, base)[0].name == "Unknown label"
    pipeline = pipeline_with(step)
    with pytest.raises(KeyError):
        pipeline.run()
    assert seen == dict(base=base, comparison=base, search_for_missing_features=False,
                        search_for_unknown_features=True, identical_feature_filter=["a"],
                        missing_category_feature_filter=["b"], unknown_category_feature_filter=["c"],
                        range_feature_filter=["d"])
    with pytest.raises(AttributeError):
        pipeline_with(TestDataIssuesStep()).run()


# --- pipeline construction -----------------------------------------------------------------------

@pytest.mark.parametrize("datasets", [None, [], ()])
def test_comparison_pipeline_needs_datasets(datasets):
    with pytest.raises(ValueError, match="An IdentifyDataIssuesPipeline object needs a pair of Dataset objects "
                                         "from which to read data."):
        IdentifyDataIssuesPipeline(datasets=datasets)


def test_comparison_pipeline_unpacks_exactly_two():
    base = dataset()
    with pytest.raises(ValueError, match="not enough values to unpack"):
        IdentifyDataIssuesPipeline(datasets=[base])
    with pytest.raises(ValueError, match="too many values to unpack"):
        IdentifyDataIssuesPipeline(datasets=[base, base, base])
    with pytest.raises(TypeError):
        IdentifyDataIssuesPipeline(datasets=base)
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline()
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline(base, unknown=1)
    for given in ("steps", "parent_pipeline"):
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{given}'"):
            IdentifyDataIssuesPipeline(datasets=(base, base), **{given: None})


def test_pipelines_take_a_given_store_and_parent():
    base = dataset()
    store = Store()
    parent = Pipeline(steps=[])
    pipeline = IdentifyDataIssuesPipeline(parent, (base, base), store, filter_ids=["x"], name="mine")
    assert pipeline.store is store and pipeline.parent_id == parent.id and pipeline.name == "mine"
    assert pipeline.filter_ids == ["x"]
    solo = IdentifySoloDatasetIssuesPipeline(base)
    assert isinstance(solo.store, Store) and solo.store is not store and solo.dataset is base

    # Steps set before the first run are kept.
    class Marker(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.ran = True

    solo.steps = [Marker()]
    solo.run()
    assert solo.store.ran and len(solo.steps) == 1
