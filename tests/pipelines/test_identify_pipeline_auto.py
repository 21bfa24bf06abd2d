"""Bias-source identification and leakage search over decision-tree segments."""
import logging
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from bias_pipeline_data import bias_dataset, bias_params
from orva.measures import cramersv, pearsons
from orva.metrics import accuracy, equal_opportunity, true_pos_rate
from orva.model import DefaultRandomForestClassifier, Model
from orva.pipeline import PipelineState
from orva.pipelines import steps as S
from orva.pipelines.data_pipeline import DataPipeline
from orva.pipelines.debias_pipeline import DebiasPipeline
from orva.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from orva.store import Store

warnings.filterwarnings("ignore", message="X has feature names")


def test_auto_defaults_and_steps():
    def measure(x, y):
        return ("mine", 0.0)
    a = IdentifyBiasSourcesAuto(steps=[], min_cluster_size=500, continuous_continuous_measure=measure, cutoff=0.2)
    b = IdentifyBiasSourcesAuto()
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert a.fit_metrics == [accuracy] and a.bias_metric is true_pos_rate and a.thresholds["proxy_issue"] == (0.0, 0.5)
    tree, fit, rank, profiler, stats = a.steps
    assert isinstance(tree, S.GetTreeSegmentLabelStep) and tree.group_threshold == 500 and tree.max_tree_depth == 5
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold) == (0.5, 0.2, 0.2)
    assert tree.continuous_continuous_measure is measure and tree.categorical_categorical_measure is cramersv
    assert profiler.group_threshold == stats.group_threshold == 500 and rank.cutoff == 0.2
    assert stats.continuous_continuous_measure is pearsons and fit.model is a.model
    assert a.get_algorithm_class_name() == "RandomForest" and a.TYPE == "identify" and a.auto_debias() is None
    mine = [S.RankBiasedSegmentsStep()]
    assert IdentifyBiasSourcesAuto(steps=mine).steps is mine


def test_auto_with_a_data_pipeline_keeps_the_step_model(data, ds, caplog):
    own = Model(model_architecture=LogisticRegression(max_iter=500))
    own.fit(ds.features_training, ds.target_training)
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe = IdentifyBiasSourcesAuto(pipeline=data, identify_model=own, min_cluster_size=100)
        assert pipe.get_dataset() is ds and pipe.get_debias_params_by_key("unprivileged") == 0
        assert pipe.store.computed_metrics is data.store.computed_metrics
        pipe.run()
    messages = caplog.messages
    assert sum(m.startswith("Warning: potential data leak.") for m in messages) == 1
    assert messages.count("Using parent model") == 1
    assert pipe.state is PipelineState.COMPLETE and pipe.model is data.model and pipe.steps[1].model is own
    assert pipe.store.segmentation_function == "tree_segmentation" and pipe.store.all_segment_labels
    assert pipe.get_issues() is pipe.store.issues_summary and pipe.get_profile() is pipe.store.profiler_dataframe_top5


def test_auto_bias_sources_scan_road(data):
    ident = IdentifyBiasSourcesAuto(train_model_segment=False, fit_metrics=[accuracy, equal_opportunity],
                                    min_cluster_size=100, issue_storage_limit=50)
    debias = DebiasPipeline(data_pipeline=data, metrics=[accuracy, equal_opportunity], identify_pipeline=ident)
    debias.run()
    assert debias.state is PipelineState.COMPLETE and ident.parent_id == debias.id
    assert len(ident.segments) > 0 and len(debias.get_thresholds()) == 9
    assert ident.get_algorithm_class_name() == "UserModel"


def test_auto_from_debias_pipeline(data, ds):
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyBiasSourcesAuto())
    other = bias_dataset(n=200, seed=3, numeric=True)
    debias.store.repaired_datasets.extend([ds, other])
    a = IdentifyBiasSourcesAuto.from_debias_pipeline(debias)
    b = IdentifyBiasSourcesAuto.from_debias_pipeline(debias)
    assert a.model is b.model and a.get_dataset() is other and a.parent_id == data.id


def test_feature_leak_auto(data):
    pipe = IdentifyFeatureLeakPipelineAuto(steps=[])
    tree, target, demographic = pipe.steps
    assert isinstance(tree, S.GetTreeSegmentLabelStep) and tree.proxy_threshold == 0.6
    assert (tree.skew_threshold, tree.correlation_threshold, tree.group_threshold, tree.max_tree_depth) == (
        0.2, 0.2, 1000, 5)
    assert (target.issue_metric, target.issue_threshold, target.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert type(demographic).__name__ == "DemographicLeakageStep" and pipe.store.tags == ["IdentifyDataLeakageAuto"]
    assert pipe.name.startswith("IdentifyFeatureLeakAutoPipeline") and pipe.random_seed == 4
    for keyword in ("issue_threshold", "group_threshold"):
        with pytest.raises(TypeError):
            IdentifyFeatureLeakPipelineAuto(**{keyword: 0.5})

    run = IdentifyFeatureLeakPipelineAuto(pipeline=data)
    run.run()
    assert run.state is PipelineState.COMPLETE and run.segments == []
    target_rows, demographic_rows = run.get_issues_all()
    assert len(target_rows) == len(demographic_rows) > 0 and run.get_issues() is run.store.issues_summary
    assert run.get_dataset() is data.store.dataset

    lonely = IdentifyFeatureLeakPipelineAuto(store=Store())
    with pytest.raises(AttributeError):
        lonely.run()
    assert lonely.state is PipelineState.FAILED


class _Labelling(S.GetTreeSegmentLabelStep):
    """The issue trees' labelling under a class of its own: the segment model then learns in turn."""


def _fit_threads(model):
    """Records the thread that each fit of `model`'s architecture runs on."""
    threads, fit = [], model.model_architecture.fit

    def recorded(x, y):
        threads.append(threading.get_ident())
        return fit(x, y)
    model.model_architecture.fit = recorded
    return threads


def _run_auto(data, own_class=False):
    pipe = IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=100, fit_metrics=[accuracy, equal_opportunity])
    if own_class:
        labelling = _Labelling()
        labelling.__dict__.update(pipe.steps[0].__dict__)
        pipe.steps[0] = labelling
    threads = _fit_threads(pipe.steps[1].model)
    pipe.run()
    return pipe, threads


def test_auto_segment_model_learns_while_the_trees_grow(data):
    ahead, ahead_threads = _run_auto(data)
    in_turn, turn_threads = _run_auto(data, own_class=True)
    assert ahead_threads != [threading.get_ident()] and turn_threads == [threading.get_ident()]
    for pipe in (ahead, in_turn):
        assert pipe.state is PipelineState.COMPLETE and pipe.steps[1].model.has_model_fit_run
    a, b = ahead.store, in_turn.store
    assert a.all_segment_labels == b.all_segment_labels and a.segment_data.keys() == b.segment_data.keys()
    for key in ("segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
                "segment_bias_metrics_protected"):
        assert repr(getattr(a, key)) == repr(getattr(b, key))
    for parts, same in zip(a.segment_data.values(), b.segment_data.values()):
        for part, other in zip(parts, same):
            np.testing.assert_array_equal(part, other)
    assert [s.business_rule for s in ahead.segments] == [s.business_rule for s in in_turn.segments]
    pd.testing.assert_frame_equal(a.issues_summary, b.issues_summary)
    x = data.store.dataset.features_validation.to_numpy(dtype=float)
    np.testing.assert_array_equal(ahead.steps[1].model.predict(x), in_turn.steps[1].model.predict(x))


@pytest.mark.parametrize("setting, value, error", [("group_threshold", "many", TypeError),
                                                   ("max_tree_depth", "deep", TypeError)])
def test_auto_labelling_failure_leaves_the_segment_model_unfitted(data, setting, value, error):
    pipe = IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=100)
    setattr(pipe.steps[0], setting, value)
    with pytest.raises(error):
        pipe.run()
    model = pipe.steps[1].model
    assert pipe.state is PipelineState.FAILED and model.model_fitted is None and not model.has_model_fit_run


def test_auto_segment_model_fit_error_comes_after_the_segments(data):
    pipe = IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=100)

    def refuses(x, y):
        raise ValueError("no fit today")
    pipe.steps[1].model.model_architecture.fit = refuses
    with pytest.raises(ValueError, match="no fit today"):
        pipe.run()
    assert pipe.store.segmentation_function == "tree_segmentation" and len(pipe.store.segment_masks) > 0
