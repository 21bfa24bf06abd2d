"""Pipelines and steps: construction, stores, the run loop with phases and states, result
collection, deletion, the registry and pickling."""
import gc
import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import orva.model
import orva.pipeline_output
from orva.orva_dataissues.data_issues import DataIssue
from orva.pipeline import (
    DEFAULT_ISSUE_LIMIT,
    Pipeline,
    PipelineState,
    Step,
    Store,
    _pipelines_by_id,
)
from orva.pipeline_output import Issue, IssueAggregate, Segment


class Record(Step):
    def __init__(self, label, seen):
        self.label, self.seen = label, seen

    def execute(self, log, pipeline, **kwargs):
        self.seen.append((self.label, log, pipeline, kwargs))


class Report(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(Issue(name="i", feature=None, segment="s", threshold=(0, 1)))
        pipeline.add_dataissue(DataIssue("d", None, 1, "s"))
        pipeline.add_aggregate_issue(IssueAggregate("i"))
        pipeline.add_segment(Segment("s", "r", [], set()))


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise KeyError("boom")


def messages(caplog, logger_name):
    return [r.getMessage() for r in caplog.records if r.name == logger_name]


def test_module_surface():
    import orva.pipeline as p
    assert p.Issue is orva.pipeline_output.Issue and p.model is orva.model
    assert p.logger.name == "orva.pipeline" and DEFAULT_ISSUE_LIMIT == 10000
    assert [(s.name, s.value) for s in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]


def test_import_configures_logging_once(run_python):
    out = run_python("""
        import logging
        import orva.pipeline
        logging.getLogger("orva.something").info("hello")
        logging.getLogger("orva.something").debug("hidden")
    """).stdout
    assert out == "INFO:orva.something:hello\n"
    out = run_python("""
        import logging, sys
        logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
        import orva.pipeline
        logging.getLogger("x").info("hello")
    """)
    assert out.stdout == "" and out.stderr == ""


def test_constructor_defaults():
    p = Pipeline(steps=[])
    assert re.fullmatch(r"BasePipeline0\d{3}", p.name) and p.name != "BasePipeline0000"
    assert p.state is PipelineState.IDLE and p.deleted is False and p.child_pipelines == []
    assert p.parent_id is None and p.start_date is None and p.record_to_db is True
    assert p.issue_storage_limit == DEFAULT_ISSUE_LIMIT and p.model is None
    assert (p.issues, p.dataissues, p.aggregate_issues, p.segments) == ([], [], [], [])
    assert p.log.name == "orva.pipeline." + p.name
    assert _pipelines_by_id[p.id] is p and repr(p) == f"<{p.name} ({p.id})>"
    assert p.store.get(p.name.lower(), None) is p.store
    assert Pipeline(steps=[]).id != p.id


def test_derived_name_follows_type():
    class Scan(Pipeline):
        TYPE = "evaluate-debias"

    np.random.seed(0)
    first = Scan(steps=[]).name
    np.random.seed(0)
    assert Scan(steps=[]).name == first and re.fullmatch(r"EvaluateDebiasPipeline\d{4}", first)


def test_stores():
    a, b = Pipeline("a", []), Pipeline("b", [])
    assert a.store is not b.store
    shared = Store()
    assert Pipeline("c", [], store=shared).store is Pipeline("d", [], store=shared).store
    a.store.x = 1
    inherits = Pipeline("Inherits", [], inherit_store=a.store)
    inherits.store.y = 2
    assert inherits.store.x == 1 and a.store.get("y", None) is None
    assert inherits.store.inherits is inherits.store and inherits.store.a is a.store

    class Own(Pipeline):
        def __init__(self, **kw):
            self.store = Store()
            self.own = self.store
            self.model = "kept"
            super().__init__(name="Own", steps=[], **kw)

    own = Own()
    assert own.store is own.own and own.store.own is own.store and own.model == "kept"
    replaced = Own(store=shared)
    assert replaced.store is shared and shared.own is shared
    assert Own(inherit_store=shared).store._parent_store is shared


def test_steps_run_in_order_with_log_and_pipeline():
    seen = []
    steps = [Record(i, seen) for i in "abc"]
    p = Pipeline("p", steps)
    assert p.steps is steps
    p.run()
    assert [s[0] for s in seen] == ["a", "b", "c"]
    assert all(log is p.log and pipe is p and kw == {} for _, log, pipe, kw in seen)
    assert p.state is PipelineState.COMPLETE and p.start_date.tzinfo is not None


@pytest.mark.parametrize("steps", [None, []])
def test_run_without_steps(caplog, steps):
    p = Pipeline("nosteps", steps)
    with caplog.at_level(logging.INFO):
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None and caplog.records == []


def test_phases(caplog):
    seen = []
    child = Pipeline("Child", [Record("c", seen), Report()])
    outer = Pipeline("Outer", [Record("s1", seen), child, Record("s2", seen)])
    child_store = child.store
    with caplog.at_level(logging.INFO):
        outer.run()
    assert messages(caplog, outer.log.name) == [
        "Starting pipeline", "Start Phase Child", "Completed Phase Child", "Completed pipeline"]
    assert messages(caplog, child.log.name) == ["Starting pipeline", "Completed pipeline"]
    assert [r.getMessage() for r in caplog.records][2:4] == ["Starting pipeline", "Completed pipeline"]
    assert [s[0] for s in seen] == ["s1", "c", "s2"] and seen[1][1] is child.log
    assert child.parent_id == outer.id and child.parent is outer and child.store is outer.store
    assert child.store is not child_store and outer.store.get("child", None) is None
    assert outer.state is child.state is PipelineState.COMPLETE
    assert len(child.issues) == 1 and outer.issues == [] and outer.segments == []


def test_phase_parent_id():
    kept = Pipeline("kept", [Report()])
    kept.parent_id = "earlier"
    Pipeline("o", [kept]).run()
    assert kept.parent_id == "earlier"

    orphan = Pipeline("orphan", [Report()])
    outer = Pipeline("o2", [orphan])
    outer.parent_id, outer.id = "grand", ""
    outer.run()
    assert orphan.parent_id == "grand"


def test_failing_step(caplog):
    p = Pipeline("failing", [Report(), Fail(), Report()])
    with caplog.at_level(logging.INFO):
        with pytest.raises(KeyError, match="boom"):
            p.run()
    assert p.state is PipelineState.FAILED and len(p.issues) == 1
    assert messages(caplog, p.log.name) == ["Starting pipeline"]


def test_failing_phase_fails_every_enclosing_pipeline():
    inner = Pipeline("inner", [Fail()])
    middle = Pipeline("middle", [inner])
    outer = Pipeline("outer", [middle])
    with pytest.raises(KeyError):
        outer.run()
    assert inner.state is middle.state is outer.state is PipelineState.FAILED


@pytest.mark.parametrize("steps", [[object()], 5])
def test_bad_step_entries_fail_the_run(steps):
    p = Pipeline("bad", steps)
    with pytest.raises((AttributeError, TypeError)):
        p.run()
    assert p.state is PipelineState.FAILED


def test_second_run_clears_results_but_keeps_store():
    class Count(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.set_default("runs", [])
            pipeline.store.runs.append(1)

    p = Pipeline("again", [Report(), Count()])
    p.run()
    issues = p.get_issues_output()
    p.steps.pop(0)
    p.run()
    assert issues is p.issues and issues == [] and p.get_segments() == []
    assert p.get_dataissues_output() == [] and p.get_aggregate_issues() == []
    assert p.store.runs == [1, 1]


@pytest.mark.parametrize("limit, kept", [(2, 2), (0, 0), (DEFAULT_ISSUE_LIMIT, 5)])
def test_issue_storage_limit(limit, kept):
    p = Pipeline("limit", [], issue_storage_limit=limit)
    for i in range(5):
        p.add_issue(Issue(name=f"i{i}", feature=None, segment=None, threshold=(0, 1)))
    assert [i.name for i in p.issues] == [f"i{i}" for i in range(kept)]


def test_add_segment_merges_by_business_rule():
    p = Pipeline("seg", [])
    first = Segment("first", "age > 3", [], {"a"})
    assert p.add_segment(first) == "first"
    assert p.add_segment(Segment("second", "age > 3", [True], {"b"})) == "first"
    assert p.add_segment(Segment("third", "age > 5", [], {"c"})) == "third"
    assert [s.name for s in p.get_segments()] == ["first", "third"] and first.tags == {"a", "b"}


def test_add_tag_uses_the_inherited_list():
    p = Pipeline("tagged", [])
    p.add_tag("one")
    p.add_tag("two")
    assert p.store.tags == ["one", "two"]
    child = Pipeline("child", [], inherit_store=p.store)
    child.add_tag("three")
    assert p.store.tags == ["one", "two", "three"] and "tags" not in child.store._db


def test_delete_and_undelete(caplog):
    parent = Pipeline("parent", [])
    c1, c2 = Pipeline("c1", []), Pipeline("c2", [])
    parent.child_pipelines.extend([c1, c2])
    with caplog.at_level(logging.INFO):
        parent.delete()
        c1.delete()
    assert parent.deleted and c1.deleted and c2.deleted
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Also deleted child pipelines: c1, c2")]
    assert parent.undelete(c2.id) is c2 and not c2.deleted and parent.deleted and c1.deleted
    assert parent.undelete("nobody") is None and parent.deleted
    assert parent.undelete(parent.id) is parent and not parent.deleted and c1.deleted


def test_metric_getters():
    p = Pipeline("m", [])
    assert p.get_metrics_for_pipeline() == {} and p.get_diff_metrics() == {} and p.get_protected_metrics() == {}
    p.store.computed_metrics = {"m": [{"acc": 1}]}
    p.store.diff_metrics = {"m": [{"acc": 0.1}]}
    p.store.protected_metrics = {"m": []}
    assert p.get_metrics_for_pipeline() is p.store.computed_metrics
    assert p.get_diff_metrics() is p.store.diff_metrics and p.get_protected_metrics() is p.store.protected_metrics


def test_get_issues_of_the_base_class_is_empty():
    p = Pipeline("x", [Report()])
    p.run()
    table = p.get_issues()
    assert isinstance(table, pd.DataFrame) and table.shape == (0, 0)


def test_parent_and_algorithm_name():
    parent = Pipeline("parent", [])
    child = Pipeline("child", [], parent_pipeline=parent)
    assert child.parent is parent and Pipeline("lone", []).parent is None
    assert child.get_algorithm_class_name() is None
    parent.model = orva.model.Model(model_fitted=object())
    assert child.get_algorithm_class_name() == "UserModel"
    child.model = object()
    assert child.get_algorithm_class_name() == "Unknown"
    child.model = None
    del parent
    gc.collect()
    assert child.parent is None and child.get_algorithm_class_name() is None


def test_registry_does_not_keep_pipelines_alive():
    p = Pipeline("gone", [])
    pid = p.id
    del p
    gc.collect()
    assert pid not in _pipelines_by_id


class Stored(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


def test_pickling_leaves_the_logger_out():
    p = Pipeline("Pickled", [Stored()])
    p.store.kpis = {"a": 1}
    p.run()
    assert "log" not in p.__getstate__() and "log" in p.__dict__
    restored = pickle.loads(pickle.dumps(p))
    assert restored.log.name == "orva.pipeline.Pickled" and restored.id == p.id
    assert restored.state is PipelineState.COMPLETE and restored.store.kpis == {"a": 1}
    bare = Pipeline.__new__(Pipeline)
    bare.__setstate__({"x": 1})
    assert bare.x == 1 and not hasattr(bare, "log")


def test_step_is_abstract():
    class NoExecute(Step):
        pass

    with pytest.raises(TypeError):
        NoExecute()
    assert repr(Stored()) == "<Step: Stored>"
    assert Stored().execute(None, None) is None
