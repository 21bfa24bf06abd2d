"""The bias-source identification pipeline and the leakage pipelines (fixed and custom measures)."""
import logging
import warnings

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from bias_pipeline_data import bias_dataset, bias_params
from orva.measures import cramersv, pearsons, pointbiserial, rankbiserial
from orva.metrics import accuracy, equal_opportunity, true_pos_rate
from orva.model import DefaultRandomForestClassifier, Model
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import steps as S
from orva.pipelines.data_pipeline import DataPipeline
from orva.pipelines.debias_pipeline import DebiasPipeline
from orva.pipelines.identify_pipeline import (IdentifyBiasSources, IdentifyDemographicLeakagePipeline,
                                              IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline)
from orva.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from orva.store import Store

warnings.filterwarnings("ignore", message="X has feature names")


def fitted_model(ds):
    model = Model(model_architecture=LogisticRegression(max_iter=500))
    model.fit(ds.features_training, ds.target_training)
    return model


def leak_warnings(caplog):
    return [r for r in caplog.records if r.getMessage().startswith("Warning: potential data leak.")]


# ---------------------------------------------------------------------------------------------
# IdentifyBiasSources

def test_identify_defaults_and_default_steps(ds, caplog):
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        a = IdentifyBiasSources(steps=[], min_cluster_size=500, cutoff=0.3)
        b = IdentifyBiasSources()
    assert not leak_warnings(caplog)
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert a.fit_metrics == [accuracy] and a.bias_metric is true_pos_rate and a.random_seed == 4
    assert a.thresholds == {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2),
                            "skew_threshold": (0.0, 0.2), "limited_features_threshold": (0.0, 0.2),
                            "sampling_threshold": (0.8, 1.0)} and a.thresholds is not b.thresholds
    label, fit, rank, profiler, stats = a.steps
    assert [type(s).__name__ for s in a.steps] == ["GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
                                                   "ProfilerStep", "ProtectedStatsStep"]
    assert label.group_def == ["unsupervised", "feature_level"] and fit.model is a.model and rank.cutoff == 0.3
    assert profiler.group_threshold == 1000 and profiler.descriptive_metric is np.mean and stats.group_threshold == 500
    assert a.TYPE == "identify" and a.name.startswith("IdentifyPipeline") and a.parent_id is None
    for entry in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert getattr(a.store, entry) == {}
    assert a.get_algorithm_class_name() is None and a.auto_debias() is None
    mine = [S.RankBiasedSegmentsStep()]
    assert IdentifyBiasSources(steps=mine).steps is mine


def test_measures_reach_the_protected_statistics():
    def measure(x, y):
        return ("mine", 0.0)
    pipe = IdentifyBiasSources(continuous_continuous_measure=measure)
    assert pipe.continuous_continuous_measure is measure and pipe.steps[4].continuous_continuous_measure is measure
    assert pipe.categorical_categorical_measure is cramersv


def test_identify_with_a_data_pipeline(data, ds, caplog):
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        pipe = IdentifyBiasSources(pipeline=data, identify_model=fitted_model(ds), nr_groups=2,
                                   group_def="unsupervised", min_cluster_size=50)
    assert len(leak_warnings(caplog)) == 1
    assert pipe.parent_id == data.id and pipe.store._parent_store is data.store
    assert pipe.get_dataset() is ds and pipe.get_debias_params_all() is data.store.bias_params
    assert pipe.get_debias_params_by_key("privileged") == 1 and pipe.get_debias_params_by_key("nothing") is None
    assert pipe.store.computed_metrics is data.store.computed_metrics
    assert pipe.get_algorithm_class_name() == "UserModel"
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.state is PipelineState.COMPLETE and caplog.messages.count("Using parent model") == 1
    assert pipe.model is data.model and pipe.steps[1].model is data.model
    assert list(pipe.store.all_segment_labels) == [0, 1] and len(pipe.segments) == 2
    assert pipe.get_issues() is pipe.store.issues_summary and pipe.get_profile() is pipe.store.profiler_dataframe_top5


def test_identify_without_pipeline_or_store_has_no_dataset():
    pipe = IdentifyBiasSources()
    for getter in (pipe.get_dataset, pipe.get_debias_params_all, pipe.get_issues):
        with pytest.raises(AttributeError):
            getter()
    with pytest.raises(AttributeError, match="bias_params"):
        pipe.get_debias_params_by_key("protected")
    pipe.steps = []
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        pipe.run()


def test_bias_sources_scan_road_and_thresholds(data):
    ident = IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"], fit_metrics=[accuracy, equal_opportunity],
                                min_cluster_size=50, train_model_segment=False, issue_storage_limit=5)
    debias = DebiasPipeline(data_pipeline=data, metrics=[accuracy, equal_opportunity], identify_pipeline=ident,
                            issue_storage_limit=5)
    debias.run()
    assert debias.state is PipelineState.COMPLETE and ident.parent_id == debias.id
    assert ident.model is data.model and len(ident.segments) == 3 and len(ident.issues) <= 5
    table = debias.get_thresholds()
    assert len(table) == 10 and sorted(table[table.threshold == "group_threshold"]["value"]) == [50, 1000]
    assert debias.get_identify_segment_all_labels() == [0, 1, 2]
    x, y, p = debias.get_identify_segment_by_label(1)
    assert len(x) == len(y) == len(p) == int(debias.store.segment_masks[1].sum())


def test_from_debias_pipeline(data, ds):
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyBiasSources())
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias)
    other = bias_dataset(n=300, seed=4, numeric=True)
    debias.store.repaired_datasets.extend([ds, other])

    class Sub(IdentifyBiasSources):
        pass

    a = Sub.from_debias_pipeline(debias, min_cluster_size=10)
    b = IdentifyBiasSources.from_debias_pipeline(debias)
    assert type(a) is Sub and a.model is b.model and a.steps[4].group_threshold == 10
    assert a.get_dataset() is other and a.parent_id == data.id and a.get_debias_params_all() is data.store.bias_params
    assert debias.get_repaired_dataset() is ds
    with pytest.raises(TypeError):
        IdentifyBiasSources.from_debias_pipeline(debias, store=Store())


# ---------------------------------------------------------------------------------------------
# Leakage pipelines

def test_leakage_defaults():
    pipe = IdentifyLeakagePipeline(steps=[])
    label, target, demographic = pipe.steps
    assert label.group_def == ["cluster_level", "feature_level"] and label.nr_groups is None
    assert (target.issue_metric, target.issue_threshold, target.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert type(demographic).__name__ == "DemographicLeakageStep" and pipe.issue_metric is np.corrcoef
    assert pipe.store.tags == ["IdentifyDataLeakage"] and pipe.name.startswith("IdentifyFeatureLeakPipeline")
    assert IdentifyLeakagePipeline(issue_metric=False).issue_metric is np.corrcoef


def test_leakage_scan_road(data, caplog):
    leak = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.5, issue_storage_limit=3)
    debias = DebiasPipeline(data, metrics=[accuracy], steps=[leak], issue_storage_limit=3)
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        debias.run()
    assert leak.state is PipelineState.COMPLETE and leak.store is debias.store and "Using parent model" in caplog.messages
    assert [(s.name, s.tags) for s in leak.segments] == [(0, {"corrcoef"})]
    target_rows, demographic_rows = leak.get_issues_all()
    assert len(target_rows) == len(demographic_rows) == 3 and leak.get_issues() is debias.store.issues_summary
    assert leak.model is data.model


def test_segments_with_equal_rules_merge_and_empty_masks_record_nothing():
    class Groups(Step):
        def __init__(self, masks, rules):
            self.masks, self.rules = masks, rules

        def execute(self, log, pipeline, **kwargs):
            pipeline.store.segment_masks = self.masks
            pipeline.store.segment_business_rules = self.rules

    masks = {"a": np.array([True, False]), "b": np.array([False, True]), "c": np.array([True, True])}
    pipe = IdentifyLeakagePipeline(steps=[Groups(masks, {"a": "x == 1", "b": "x == 1", "c": "all"})])
    pipe.run()
    assert [(s.name, s.number_of_samples) for s in pipe.segments] == [("a", 1), ("c", 2)]
    pipe = IdentifyLeakagePipeline(steps=[Groups({}, {})])
    pipe.run()
    assert pipe.segments == [] and pipe.state is PipelineState.COMPLETE
    broken = IdentifyLeakagePipeline(steps=[Groups(masks, {"a": "x"})])
    with pytest.raises(KeyError):
        broken.run()
    assert broken.state is PipelineState.COMPLETE and len(broken.segments) == 1


def test_custom_leakage_defaults():
    target = IdentifyTargetLeakagePipeline(steps=[], leak_threshold=0.5, issue_storage_limit=10)
    assert target.steps == [target.label_step, target.leakage_step] and target.issue_storage_limit == 10
    assert isinstance(target.leakage_step, TargetCustomMetricLeakageStep) and target.issue_threshold == 0.5
    step = target.leakage_step
    assert (step.cont_cont_measure, step.cat_cat_measure, step.cat_cont_measure, step.binary_cont_measure) == (
        pearsons, cramersv, rankbiserial, pointbiserial) and step.issue_threshold == 0.5
    demographic = IdentifyDemographicLeakagePipeline(issue_threshold=0.5)
    assert isinstance(demographic.leakage_step, DemographicCustomMetricLeakageStep)
    assert demographic.leakage_step.issue_threshold == 0.5 and demographic.group_threshold == 1000
    assert demographic.store.tags == ["IdentifyDataLeakage"] and demographic.random_seed == 4
    with pytest.raises(TypeError):
        IdentifyDemographicLeakagePipeline(leak_threshold=0.5)
    mine = [S.RankBiasedSegmentsStep()]
    own = IdentifyTargetLeakagePipeline(steps=mine)
    assert own.steps is mine and not hasattr(own, "leakage_step")


def test_custom_leakage_scan_road(ds):
    target = IdentifyTargetLeakagePipeline(leak_threshold=0.3, nr_groups=1, group_def=["unsupervised"],
                                           group_threshold=10)
    target.store.dataset = ds
    target.run()
    assert [(s.name, s.tags) for s in target.segments] == [(0, {target.leakage_step.issue_measure_used.__name__})]
    assert len(target.get_issues_all()) == 3 and target.get_issues() is target.store.issues_summary
    first = list(target.get_issues())
    assert first and first == target.store.target_leakage_issues and len(target.issues) == len(first)
    target.run()
    assert target.get_issues() == first + target.store.target_leakage_issues

    demographic = IdentifyDemographicLeakagePipeline(group_def="feature_level", group_threshold=10)
    demographic.store.dataset = ds
    demographic.run()
    assert len(demographic.segments) == 3 and len(demographic.get_issues_all()) == 9


def test_custom_leakage_with_own_steps_records_untagged_segments(ds):
    pipe = IdentifyTargetLeakagePipeline(steps=[S.GetGroupLabelStep(group_def="feature_level")])
    pipe.store.dataset = ds
    pipe.run()
    assert [s.tags for s in pipe.segments] == [set(), set(), set()]


def test_leakage_pipeline_with_a_parent_pipeline(data):
    pipe = IdentifyTargetLeakagePipeline(pipeline=data)
    assert pipe.get_dataset() is data.store.dataset and pipe.get_debias_params_all() is data.store.bias_params
    assert pipe.store.computed_metrics is data.store.computed_metrics
    given = Store()
    assert IdentifyDemographicLeakagePipeline(pipeline=data, store=given).store is given
