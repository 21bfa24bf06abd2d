"""The data pipeline: construction, store set-up, default steps and a run on a small bias dataset."""
import logging

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from bias_pipeline_data import bias_dataset, bias_params
from orva.metrics import accuracy, true_pos_rate
from orva.model import DefaultRandomForestClassifier, Model
from orva.pipeline import PipelineState
from orva.pipelines import steps as steps_module
from orva.pipelines.data_pipeline import DataPipeline
from orva.store import Store

LEAK = "Warning: potential data leak."
PROTECTED = "Orva removed the column encoding the protected attribute values"


@pytest.fixture(scope="module")
def ds():
    return bias_dataset()


def warnings_of(caplog, text):
    return [r for r in caplog.records if r.levelno == logging.WARNING and r.getMessage().startswith(text)]


@pytest.mark.parametrize("kwargs, message", [
    ({}, "A DataPipeline object needs a Dataset object to read data from"),
    ({"dataset": "ds"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_dataset_and_bias_params_are_required(ds, kwargs, message):
    kwargs = {k: ds if v == "ds" else v for k, v in kwargs.items()}
    store = Store()
    with pytest.raises(ValueError, match=message):
        DataPipeline(store=store, **kwargs)
    assert store.get("dataset", None) is None


def test_defaults_and_store_entries(ds, caplog):
    params = bias_params()
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        pipe = DataPipeline(dataset=ds, bias_params=params, metrics=[])
    assert isinstance(pipe.model, DefaultRandomForestClassifier) and pipe.get_model() is pipe.model
    assert pipe.get_algorithm_class_name() == "RandomForest"
    assert pipe.metrics == [true_pos_rate] and pipe.refit is False and pipe.encoder is None
    assert pipe.name.startswith("DataPipeline") and len(pipe.name) == len("DataPipeline") + 4
    store = pipe.store
    assert store.model is None and store.dataset is ds and store.bias_params is params and store.encoder is None
    assert store.repaired_datasets == [] and store.tags == ["data pipeline"]
    for entry in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
        assert getattr(store, entry) == {}
    assert pipe.get_dataset() is ds and pipe.get_debias_params_all() is params
    assert pipe.get_debias_params_by_key("protected") is None and pipe.auto_debias() is None
    assert pipe.get_model_fit() is None and pipe.get_model_architecture() is pipe.model.model_architecture
    assert pipe.steps is None and pipe.state is PipelineState.IDLE
    assert not warnings_of(caplog, LEAK) and len(warnings_of(caplog, PROTECTED)) == 1
    pipe.model = None
    assert pipe.get_model_fit() is None and pipe.get_model_architecture() is None


def test_each_construction_gets_its_own_metric_list(ds):
    a = DataPipeline(dataset=ds, bias_params=bias_params())
    b = DataPipeline(dataset=ds, bias_params=bias_params())
    assert a.metrics == b.metrics == [true_pos_rate] and a.metrics is not b.metrics


def test_given_store_keeps_chain_entries_and_overwrites_the_four(ds):
    parent = Store()
    parent.kpis = {"kept": 1}
    parent.repaired_datasets = ["r"]
    store = Store(parent_store=parent)
    store.dataset = "old"
    pipe = DataPipeline(dataset=ds, bias_params=bias_params(), store=store, inherit_store=Store())
    assert pipe.store is store and store.dataset is ds
    assert store.kpis is parent.kpis and store.repaired_datasets is parent.repaired_datasets
    assert "kpis" not in store._db and "computed_metrics" in store._db


def test_unknown_keyword_fails_after_store_entries(ds):
    store = Store()
    with pytest.raises(TypeError):
        DataPipeline(dataset=ds, bias_params=bias_params(), store=store, colour="red")
    assert store.dataset is ds and store.kpis == {}


def test_fitted_model_warns_once_and_protected_feature_does_not(ds, caplog):
    from orva.datasets import BiasDatasetBuilder
    from bias_pipeline_data import bias_frame
    kept = BiasDatasetBuilder.dataset(bias_frame(), label="y", bias_params=bias_params(), cat_col=["color", "sex"],
                                      cont_col=["age", "hours"], remove_protected_from_features=False,
                                      register_creation=False)
    model = Model(model_architecture=LogisticRegression())
    model.fit(ds.features_training.to_numpy(), ds.target_training.to_numpy())
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        DataPipeline(dataset=kept, bias_params=bias_params(), model=model)
    assert len(warnings_of(caplog, LEAK)) == 1 and not warnings_of(caplog, PROTECTED)


def test_init_steps_builds_four_steps_once(ds):
    pipe = DataPipeline(dataset=ds, bias_params=bias_params(), metrics=[accuracy], refit=True, steps=[])
    pipe.init_steps()
    fit, metrics, kpis, binning = pipe.steps
    assert isinstance(fit, steps_module.FitModelStep) and fit.refit is True
    assert fit.x.equals(ds.features_training) and fit.y.equals(ds.target_training)
    assert isinstance(metrics, steps_module.CalculateMetricsStep) and metrics.pred is None
    assert metrics.metrics == [accuracy] and metrics.bias_params is pipe.store.bias_params
    assert metrics.protected.equals(ds.protected_validation) and metrics.label.equals(ds.target_validation)
    assert isinstance(kpis, steps_module.DataPipelineKPIsStep)
    assert isinstance(binning, steps_module.BinningStep) and binning.binning_quantiles[:2] == [0, 0.1]
    built = pipe.steps
    pipe.init_steps()
    assert pipe.steps is built


def test_init_steps_without_dataset_raises_before_running(ds):
    pipe = DataPipeline(dataset=ds, bias_params=bias_params())
    del pipe.store.dataset
    with pytest.raises(AttributeError, match="dataset"):
        pipe.run()
    assert pipe.state is PipelineState.IDLE and pipe.steps is None


def test_given_steps_run_unchanged(ds):
    class Mark(steps_module.Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.marked = True

    pipe = DataPipeline(dataset=ds, bias_params=bias_params(), steps=[Mark()])
    pipe.run()
    assert pipe.store.marked and len(pipe.steps) == 1 and pipe.state is PipelineState.COMPLETE


def test_run_fits_computes_metrics_kpis_and_bins(ds, caplog):
    model = Model(model_architecture=LogisticRegression(max_iter=500))
    pipe = DataPipeline(dataset=ds, bias_params=bias_params(), model=model, metrics=[accuracy, true_pos_rate])
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.state is PipelineState.COMPLETE and model.model_fitted is not None
    computed = pipe.get_metrics_for_pipeline()[pipe.name]
    assert len(computed) == 2 and 0.5 < computed[0]["accuracy"] <= 1.0
    assert set(pipe.get_protected_metrics()) == {pipe.name} and set(pipe.get_diff_metrics()) == {pipe.name}
    kpis = pipe.store.kpis
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert "percentage_fn_privileged" in kpis and "feature_thresholds" in pipe.store._db
    messages = [r.getMessage() for r in caplog.records]
    assert "Fitting model" in messages and "Computed metrics for the initial dataset" in messages


def test_fitted_model_is_refitted_only_with_refit(ds, caplog):
    class Counting(LogisticRegression):
        fits = 0

        def fit(self, x, y):
            Counting.fits += 1
            return super().fit(x, y)

    model = Model(model_architecture=Counting(max_iter=500))
    model.fit(ds.features_training, ds.target_training)
    before = Counting.fits
    DataPipeline(dataset=ds, bias_params=bias_params(), model=model).run()
    assert Counting.fits == before
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        DataPipeline(dataset=ds, bias_params=bias_params(), model=model, refit=True).run()
    assert Counting.fits == before + 1 and "Refitting model" in [r.getMessage() for r in caplog.records]


def test_a_model_that_writes_into_its_training_table_leaves_the_dataset_as_it_was():
    # The fit step holds the dataset's own table; the model is handed a copy of it.
    ds = bias_dataset()
    held = ds.features_training.copy()
    seen = []

    class Scribbling(LogisticRegression):
        def fit(self, x, y):
            seen.append(x.copy())
            x.iloc[:, :] = -1
            return super().fit(x, y)

    DataPipeline(dataset=ds, bias_params=bias_params(), model=Model(model_architecture=Scribbling(max_iter=500))).run()
    assert len(seen) == 1 and seen[0].equals(held)
    assert ds.features_training.equals(held) and ds.features.iloc[:len(held)].equals(held)
