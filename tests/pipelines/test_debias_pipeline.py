"""The debias pipeline (with its thresholds table), the evaluation step and the evaluate-debias
pipeline, with stand-in identification and repair phases."""
import json
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from bias_pipeline_data import bias_dataset, bias_params
from orva.metrics import accuracy, true_pos_rate
from orva.model import Model
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import steps as S
from orva.pipelines.data_pipeline import DataPipeline
from orva.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from orva.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from orva.store import Store

TABLES = ["profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
          "corr_dataframe_clean", "issues_dataframe_final"]


class Identify(Step):
    """Writes what an identification writes: two segments over the training rows, thresholds, tables."""

    def __init__(self, thresholds=(("ProfilerStep", "group_threshold", 1000),)):
        self.thresholds = thresholds

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        n = store.dataset.number_of_training_samples
        masks = {"low": np.arange(n) < n // 2, "high": np.arange(n) >= n // 2}
        store.segment_masks = masks
        store.all_segment_labels = list(masks)
        store.set_default("thresholds", [])
        store.thresholds.extend(self.thresholds)
        for table in TABLES:
            setattr(store, table, pd.DataFrame({"n": [len(masks)]}))
        store.issues_summary = {"segments": [["low"], []]}
        store.nr_issues_tested = 3


class IdentifyPipeline(Pipeline):
    TYPE = "identify"

    def __init__(self, **kwargs):
        super().__init__(steps=[Identify()], **kwargs)


class Repair(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.repaired_datasets.append(pipeline.store.repair_source)


@pytest.fixture(scope="module")
def ds():
    return bias_dataset()


def model():
    return Model(model_architecture=LogisticRegression(max_iter=500))


@pytest.fixture
def data(ds):
    pipe = DataPipeline(dataset=ds, bias_params=bias_params(), model=model(), metrics=[accuracy, true_pos_rate])
    pipe.run()
    return pipe


def kinds(pipe):
    return [type(s).__name__ for s in pipe.steps]


def test_step_lists_by_case(data):
    ident, repair = IdentifyPipeline(), Pipeline(steps=[Repair()])
    mine = [Identify()]
    assert kinds(DebiasPipeline(data_pipeline=data, identify_pipeline=ident, repair_pipeline=repair, steps=mine)) == [
        "IdentifyPipeline", "Pipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
        "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]
    only_id = DebiasPipeline(data_pipeline=data, identify_pipeline=ident, steps=mine, refit=True)
    assert kinds(only_id) == ["IdentifyPipeline", "FitModelStep", "CalculateMetricsStep", "DebiasPipelineKPIsStep"]
    assert only_id.steps[1].refit is True and only_id.steps[2].bias_params is data.store.bias_params
    only_repair = DebiasPipeline(data_pipeline=data, repair_pipeline=repair)
    assert kinds(only_repair) == ["Pipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
                                  "CalculatePipelineChangeStatsStep"]
    assert only_repair.steps[3].baseline_pipeline is data
    assert DebiasPipeline(data_pipeline=data, steps=mine).steps is mine


def test_construction(data, caplog):
    with pytest.raises(ValueError, match="The DebiasPipeline needs a DataPipeline object"):
        DebiasPipeline(metrics=[accuracy])
    ident = IdentifyPipeline()
    owned = IdentifyPipeline()
    owned.parent_id = "elsewhere"
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        pipe = DebiasPipeline(data_pipeline=data, identify_pipeline=ident, metrics=[])
        DebiasPipeline(data_pipeline=data, identify_pipeline=owned)
    leaks = [r for r in caplog.records if r.getMessage().startswith("Warning: potential data leak.")]
    assert len(leaks) == 2  # the data pipeline fitted the shared model
    assert pipe.metrics == [true_pos_rate] and pipe.model is data.model and pipe.random_seed == 4
    assert pipe.parent_id == data.id and ident.parent_id == pipe.id and owned.parent_id == "elsewhere"
    assert pipe.name.startswith("DebiasPipeline") and pipe.store._parent_store is data.store
    assert data.store.tags == ["data pipeline", "debias pipeline", "debias pipeline"]
    assert pipe.store.thresholds == [] and pipe.store.compared_pred_metrics == {}
    assert pipe.store.repaired_datasets is data.store.repaired_datasets
    assert pipe.init_steps() is None and pipe.get_debias_params_by_key("x") is None and pipe.auto_debias() is None
    assert pipe.get_dataset() is data.store.dataset and pipe.get_debias_params_all() is data.store.bias_params
    assert pipe.get_model() is data.model and pipe.get_model_fit() is data.model.model_fitted
    with pytest.raises(AttributeError, match="there is no mask available for the segment"):
        pipe.get_identify_segment_all_labels()
    with pytest.raises(IndexError):
        pipe.get_repaired_dataset()


def test_identify_only_run_shares_results_with_the_data_pipeline(data, ds):
    ident = IdentifyPipeline()
    pipe = DebiasPipeline(data_pipeline=data, identify_pipeline=ident, metrics=[accuracy])
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE and ident.store is pipe.store
    assert set(data.store.computed_metrics) == {data.name, pipe.name}
    assert pipe.get_kpis() is data.store.kpis and pipe.get_kpis()["nr_issues_found"] == 1
    assert pipe.get_kpis()["nr_issues_tested"] == 6
    for getter, entry in [("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
                          ("get_issues_list", "issues_dataframe_final"), ("get_corr_summary", "corr_dataframe_clean"),
                          ("get_sampling_summary", "sampling_dataframe_clean"),
                          ("get_proxy_summary", "proxy_dataframe_clean"), ("get_issues_summary", "issues_summary")]:
        assert getattr(pipe, getter)() is getattr(pipe.store, entry)
    assert pipe.get_identify_segment_all_labels() == ["low", "high"]
    x, y, p = pipe.get_identify_segment_by_label("high")
    n = ds.number_of_training_samples - ds.number_of_training_samples // 2
    assert len(x) == len(y) == len(p) == n and x.index[0] == ds.number_of_training_samples // 2
    with pytest.raises(ValueError, match=r"^middle not in the segments definedby the identify method$"):
        pipe.get_identify_segment_by_label("middle")
    pipe.store.all_segment_labels.append("ghost")
    with pytest.raises(KeyError):
        pipe.get_identify_segment_by_label("ghost")
    del pipe.store.segment_masks
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$") as raised:
        pipe.get_identify_segment_by_label("low")
    assert isinstance(raised.value.__cause__, AttributeError)


def test_refit_in_the_identify_only_case(data, caplog):
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyPipeline()).run()
        assert "Refitting model" not in caplog.messages
        DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyPipeline(), refit=True).run()
    assert "Refitting model" in caplog.messages


def test_thresholds_table(data):
    recorded = [("ProfilerStep", "group_threshold", 1000), ("ProtectedStatsStep", "group_threshold", 1000),
                ("ProtectedStatsStep", "group_threshold", 500), ("ProfilerStep", "descriptive_metric", np.mean),
                ("RankBiasedSegmentsStep", "cutoff", 0.4), ("ProtectedStatsStep", "proxy_threshold", 0.5)]
    pipe = DebiasPipeline(data_pipeline=data)
    empty = pipe.get_thresholds()
    assert list(empty.columns) == ["threshold", "value", "definition"] and len(empty) == 0
    assert json.loads(pipe.get_thresholds_json()) == {"columns": ["threshold", "value", "definition"], "index": [],
                                                      "data": []}
    pipe.store.thresholds.extend(recorded)
    table = pipe.get_thresholds()
    pipe.store.thresholds.extend(recorded)
    assert table.equals(pipe.get_thresholds()) and pd.get_option("display.max_colwidth") == 200
    assert sorted(zip(table["threshold"], table["value"])) == [("group_threshold", 500), ("group_threshold", 1000),
                                                               ("proxy_threshold", 0.5)]
    assert list(table.index) == [0, 1, 2]
    group = table[table["threshold"] == "group_threshold"]["definition"]
    assert group.nunique() == 1 and group.iloc[0].startswith("integer, used in IdentifyBiasSources pipeline")
    split = json.loads(pipe.get_thresholds_json())
    assert split["index"] == [0, 1, 2] and len(split["data"][0]) == 3
    pipe.store.thresholds.append(("ProfilerStep", "x"))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        pipe.get_thresholds()


def test_repair_run_and_evaluation(data, ds):
    other = bias_dataset(seed=1)
    data.store.repair_source = other
    ident = IdentifyPipeline()
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=ident,
                            repair_pipeline=Pipeline(name="RepairPipeline", steps=[Repair()]))
    debias.run()
    assert debias.get_repaired_dataset() is other and debias.store.compared_pred_metrics
    before = {e: getattr(debias.store, e) for e in ["issues_dataframe_final", "issues_summary"]}

    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    assert evaluation.data_pipeline is data and evaluation.identify_pipeline is ident
    assert evaluation.parent_id == debias.id and evaluation.store._parent_store is None
    assert [type(s) for s in evaluation.steps] == [EvaluateSourcesBiasStep]
    assert evaluation.get_issues_list_after_repair() == [] and evaluation.get_identify_segment_all_labels() == []
    assert evaluation.get_identify_segment_labels() == []
    assert evaluation.get_issues_list_before_repair() is before["issues_dataframe_final"]
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE
    assert evaluation.get_issues_summary_before_repair() is before["issues_summary"]
    assert evaluation.get_issues_list_after_repair() is not before["issues_dataframe_final"]
    assert isinstance(evaluation.get_identify_segment_labels(), dict)
    for entry in ("computed_metrics", "diff_metrics", "protected_metrics"):
        held = getattr(evaluation.store, entry)
        assert evaluation.name in held and not any(k.startswith("DebiasPipeline") and k != debias.name for k in held)
    assert evaluation.get_identify_segment_all_labels() == ["low", "high"]
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        evaluation.get_identify_segment_by_label("low")
    with pytest.raises(ValueError, match="not in the segments definedby"):
        evaluation.get_identify_segment_by_label("nowhere")
    for getter in ("get_dataset", "get_debias_params_all"):
        with pytest.raises(AttributeError):
            getattr(evaluation, getter)()


def test_evaluation_without_repair_fails_and_keeps_defaults(data):
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyPipeline())
    debias.run()
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline()
    store = Store()
    store.issues_summary = "kept"
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, store=store, steps=[])
    assert evaluation.get_issues_summary_after_repair() == "kept" and len(evaluation.steps) == 1
    with pytest.raises(IndexError, match="list index out of range"):
        evaluation.run()
    assert evaluation.state is PipelineState.FAILED and evaluation.get_issues_list_after_repair() == []


def test_evaluation_step_uses_the_first_repaired_dataset_and_both_metric_lists(data, ds, monkeypatch):
    seen = []
    original = DataPipeline.__init__

    def spy(self, **kwargs):
        seen.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(DataPipeline, "__init__", spy)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyPipeline(), metrics=[true_pos_rate])
    debias.store.repaired_datasets.extend([ds, "never used"])
    host = Pipeline(steps=[EvaluateSourcesBiasStep()])
    host.debias_pipeline, host.data_pipeline, host.identify_pipeline = debias, data, debias.identify_pipeline
    host.run()
    assert seen[-1]["dataset"] is ds and seen[-1]["model"] is data.model and seen[-1]["record_to_db"] is False
    assert seen[-1]["metrics"] is data.metrics
    assert len(host.store.computed_metrics[host.name]) == 1  # the debias pipeline's one metric
