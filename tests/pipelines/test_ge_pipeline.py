"""The expectation-suite scan: argument check, the four routes to a run's records, and the segment,
issues and aggregated issues made from them. The library is stood in for by small fakes that record
what the step asks of them; the end-to-end test with the real library skips when it is missing."""
import importlib.util
import logging
import math
from ctypes import ArgumentError
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import orva.expectations as ex
from orva.datasets.pandas import SimplePandasDataset
from orva.pipeline import PipelineState, Step
from orva.pipelines import ge_pipeline
from orva.pipelines.ge_pipeline import GEPipeline, GEStep
from orva.store import Store

MESSAGE = "Scan requires either a validator, context and suite name, checkpoint results or json suite"
FRAME = pd.DataFrame({"age": [20.0, None, 50, 70, None], "sex": ["m", "f", "f", "m", "f"], "y": [0, 1, 0, 1, 1]})
HAS_GE = importlib.util.find_spec("great_expectations") is not None


@pytest.fixture
def dataset():
    return SimplePandasDataset(x_train=FRAME[["age", "sex"]], y_train=FRAME["y"], feature_names=["age", "sex"],
                               categorical_features=["sex"], continuous_features=["age"], target_name="y")


def outcome(kind, kwargs, count, failed, success=False):
    result = {} if count is None else {"element_count": count, "unexpected_count": failed}
    return SimpleNamespace(success=success, expectation_config=SimpleNamespace(expectation_type=kind, kwargs=kwargs),
                           result=result)


class RunResult:
    def __init__(self, outcomes):
        self.outcomes = outcomes

    def list_validation_results(self):
        return [] if self.outcomes is None else [SimpleNamespace(results=self.outcomes)]


class FakeCheckpoint:
    def __init__(self, context, config):
        self.context, self.config = context, config

    def run(self, result_format):
        self.context.runs.append(result_format)
        if self.context.fail:
            raise RuntimeError("run failed")
        return RunResult(self.context.outcomes)


class FakeContext:
    def __init__(self, outcomes=(), fail=False):
        self.outcomes, self.fail = list(outcomes), fail
        self.checkpoints, self.made, self.runs = {}, [], []
        self.checkpoint_store = SimpleNamespace(delete_checkpoint=self.checkpoints.pop)

    def add_or_update_checkpoint(self, **config):
        self.checkpoints[config["name"]] = config
        self.made.append(config)
        return FakeCheckpoint(self, config)


class FakeValidator:
    def __init__(self, context):
        self.data_context = context
        self.saved, self.added = [], []

    def save_expectation_suite(self, **kwargs):
        self.saved.append(kwargs)

    def expect_column_values_to_not_be_null(self, **kwargs):
        self.added.append(("expect_column_values_to_not_be_null", kwargs))


NOT_NULL = outcome("expect_column_values_to_not_be_null", {"column": "age"}, 5, 2)
BETWEEN = outcome("expect_column_values_to_be_between", {"column": "age", "min_value": 30, "max_value": 60}, 5, 1)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.getMessage() not in ("Starting pipeline", "Completed pipeline")]


# --- construction --------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [{}, {"context": FakeContext()}, {"context": FakeContext(), "suite_name": ""},
                                    {"json_suite": []}, {"suite_name": "s"}])
def test_unacceptable_arguments_raise_argument_error(dataset, kwargs):
    with pytest.raises(ArgumentError, match=MESSAGE):
        GEPipeline(dataset=dataset, **kwargs)


@pytest.mark.parametrize("kwargs", [{"validator": FakeValidator(None)}, {"context": FakeContext(), "suite_name": "s"},
                                    {"results": RunResult([])}, {"json_suite": [{"a": "b"}]}])
def test_acceptable_arguments(dataset, kwargs):
    pipeline = GEPipeline(dataset=dataset, **kwargs)
    (step,) = pipeline.steps
    assert isinstance(step, GEStep) and isinstance(step, Step) and step.dataset is dataset
    for name in ("validator", "context", "suite_name", "results", "json_suite"):
        assert getattr(step, name) is kwargs.get(name)
    assert pipeline.TYPE == "data" and pipeline.name.startswith("DataPipeline")
    assert isinstance(pipeline.store, Store) and pipeline.issue_storage_limit == 10000


def test_arguments_are_keyword_only(dataset):
    with pytest.raises(TypeError):
        GEPipeline(dataset)
    with pytest.raises(TypeError):
        GEStep(dataset, None, None, None, RunResult([]), None)
    with pytest.raises(TypeError):
        GEStep(dataset=dataset, results=RunResult([]))
    assert ge_pipeline.__doc__ == "Experimental Great Expectations pipeline."
    assert GEPipeline.__doc__ == "Pipeline for running GE expectations against the dataset"
    assert GEStep.__doc__ == "Great Expectations Pipeline Step"
    assert GEStep.execute.__doc__ == "Execute the expectations and log results"


# --- routes --------------------------------------------------------------------------------------

def test_given_results_are_used_alone(dataset, caplog):
    caplog.set_level(logging.INFO)
    context = FakeContext()
    validator = FakeValidator(context)
    pipeline = GEPipeline(dataset=dataset, results=RunResult([NOT_NULL, BETWEEN]), validator=validator,
                          json_suite=[{"expect_column_values_to_not_be_null": "age"}])
    pipeline.run()
    assert context.made == [] and validator.saved == [] and validator.added == []
    assert records(caplog) == []

    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all",
                                                                                                   True, 5)
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.segment) for i in issues] == [
        ("expect_column_values_to_not_be_null", "age", "all")] * 2 + [
        ("expect_column_values_to_be_between", "age", "all")]
    assert issues[2].threshold == (30, 60) and all(math.isnan(v) for v in issues[0].threshold)
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.total_issues_tested, a.issues_found, a.features, a.segments) for a in aggregates] == [
        ("expect_column_values_to_not_be_null", 5, 2, {"age"}, {"all"}),
        ("expect_column_values_to_be_between", 5, 1, {"age"}, {"all"})]


def test_validator_route_runs_and_deletes_a_checkpoint(dataset, caplog):
    caplog.set_level(logging.INFO)
    context = FakeContext([NOT_NULL])
    validator = FakeValidator(context)
    other = FakeContext()
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=other, suite_name="mine")
    pipeline.run()
    name = pipeline.name + " checkpoint"
    assert validator.saved == [{"discard_failed_expectations": False}]
    assert context.made == [{"name": name, "validator": validator, "expectation_suite_name": "orva-expectations",
                             "runtime_configuration": {"result_format": "COMPLETE"}}]
    assert context.runs == ["COMPLETE"] and context.checkpoints == {} and other.made == []
    assert ("INFO", "Running Great Expectation scans") in records(caplog)
    assert len(pipeline.get_issues_output()) == 2


def test_context_route_uses_the_named_suite(dataset, monkeypatch):
    requests = []
    monkeypatch.setattr(ge_pipeline, "_get_batch_request",
                        lambda data, context: requests.append((data, context)) or "batch")
    context = FakeContext([BETWEEN])
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name="mine")
    pipeline.run()
    assert requests == [(dataset, context)]
    assert context.made == [{"name": pipeline.name + " checkpoint", "batch_request": "batch",
                             "expectation_suite_name": "mine", "runtime_configuration": {"result_format": "COMPLETE"}}]
    assert context.checkpoints == {} and len(pipeline.get_issues_output()) == 1


def test_json_suite_goes_to_the_datasets_validator(dataset, monkeypatch):
    context = FakeContext([NOT_NULL])
    cached = FakeValidator(context)
    monkeypatch.setattr(ge_pipeline, "get_validator", lambda data: cached)
    given = FakeValidator(FakeContext())
    suite = [{"expect_column_values_to_not_be_null": "age"},
             {"expect_column_values_to_not_be_null": {"column": "sex", "mostly": 0.5}}]
    pipeline = GEPipeline(dataset=dataset, validator=given, json_suite=suite)
    pipeline.run()
    step = pipeline.steps[0]
    assert step.validator is cached and given.saved == []
    assert cached.added == [("expect_column_values_to_not_be_null", {"column": "age"}),
                            ("expect_column_values_to_not_be_null", {"column": "sex", "mostly": 0.5})]
    assert cached.saved == [{"discard_failed_expectations": False}] and context.runs == ["COMPLETE"]


def test_failed_run_keeps_the_checkpoint(dataset):
    context = FakeContext(fail=True)
    pipeline = GEPipeline(dataset=dataset, validator=FakeValidator(context))
    with pytest.raises(RuntimeError, match="run failed"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and list(context.checkpoints) == [pipeline.name + " checkpoint"]


@pytest.mark.skipif(HAS_GE, reason="the expectation library is installed")
def test_json_suite_without_the_library_raises_import_error(dataset):
    pipeline = GEPipeline(dataset=dataset, json_suite=[{"expect_column_values_to_not_be_null": "age"}])
    with pytest.raises(ImportError, match="Great Expectations module must be installed to use this functionality"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED


# --- records -------------------------------------------------------------------------------------

@pytest.mark.parametrize("outcomes, expected", [
    # No failed elements: tested = count, nothing found, no segment of the aggregate.
    ([outcome("e", {"column": "age"}, 5, 0)], [("e", 5, 0, {"age"}, set())]),
    # No counts (a table-wide expectation): both counters 0, no issue, also when it failed.
    ([outcome("t", {}, None, None)], [("t", 0, 0, {None}, set())]),
    # Several columns: the feature is the names joined.
    ([outcome("p", {"column_list": ["age", "sex"]}, 5, 1)], [("p", 5, 1, {"age, sex"}, {"all"})]),
    # Same expectation and column twice: one aggregate, the first one's start and threshold.
    ([outcome("b", {"column": "age", "min_value": 1}, 5, 1), outcome("b", {"column": "age", "max_value": 9}, 5, 2)],
     [("b", 7, 3, {"age"}, {"all"})]),
    ([], []),
])
def test_records_become_aggregates(dataset, outcomes, expected):
    pipeline = GEPipeline(dataset=dataset, results=RunResult(outcomes) if outcomes else RunResult(None))
    pipeline.run()
    assert len(pipeline.get_segments()) == 1
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.total_issues_tested, a.issues_found, a.features, a.segments) for a in aggregates] == expected
    assert len(pipeline.get_issues_output()) == sum(e[2] for e in expected)
    if outcomes and outcomes[0].expectation_config.expectation_type == "b":
        assert aggregates[0].threshold[0] == 1 and math.isnan(aggregates[0].threshold[1])


def test_issue_limit_and_existing_segment_entries(dataset):
    pipeline = GEPipeline(dataset=dataset, results=RunResult([outcome("e", {"column": "age"}, 5, 4)]))
    pipeline.issue_storage_limit = 3
    pipeline.store.segment_masks = {"all": np.array([1, 0])}
    pipeline.store.segment_business_rules = {"all": "kept"}
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 3
    assert pipeline.get_aggregate_issues()[0].issues_found == 4
    (segment,) = pipeline.get_segments()
    assert segment.business_rule == "kept" and segment.number_of_samples == 5


def test_inverted_bounds_fail_after_the_aggregate(dataset):
    bad = outcome("b", {"column": "age", "min_value": 9, "max_value": 1}, 5, 1)
    pipeline = GEPipeline(dataset=dataset, results=RunResult([bad]))
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and len(pipeline.get_aggregate_issues()) == 1


# --- with the real library -----------------------------------------------------------------------

def test_json_suite_with_the_library(dataset):
    pytest.importorskip("great_expectations")
    suite = [{"expect_column_values_to_not_be_null": "age"},
             {"expect_column_values_to_be_between": {"column": "age", "min_value": 30, "max_value": 60}}]
    pipeline = GEPipeline(dataset=dataset, json_suite=suite)
    pipeline.run()
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}
    assert counts["expect_column_values_to_not_be_null"] == (5, 2)
    assert counts["expect_column_values_to_be_between"][1] == 2
    context = ex.get_validator(dataset).data_context
    assert pipeline.name + " checkpoint" not in context.list_checkpoints()
