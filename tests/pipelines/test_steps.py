"""The shared steps: model fitting, metric calculation, repaired-dataset fitting and metrics, pipeline
change statistics and the KPIs of the data and debias pipelines."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.datasets.pandas import BiasPandasDataset
from orva.metrics import (accuracy, equal_opportunity, individual_fairness_cf, metric_diff, metric_protected,
                          predictions_changed, true_pos_rate)
from orva.pipeline import PipelineState, Step
from orva.pipelines import steps
from orva.pipelines.steps import (CalculateMetricsStep, CalculatePipelineChangeStatsStep,
                                  CalculateRepairedMetricsStep, DataPipelineKPIsStep, DebiasPipelineKPIsStep,
                                  FitModelStep, FitRepairedModelStep)
from orva.store import Store
from orva.model import BaseModel, Model
from orva.pipeline import Pipeline


class Fixed:
    """An estimator that records what it is fitted on and predicts fixed labels."""

    def __init__(self, pred=None):
        self.pred = None if pred is None else np.asarray(pred)
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        return self

    def predict(self, x):
        return self.pred if self.pred is not None else np.zeros(len(x), dtype=int)


class Host(Pipeline):
    """A pipeline with the members the shared steps read: model, metrics and a data pipeline."""

    def __init__(self, model=None, metrics=None, data_pipeline=None, **kwargs):
        self.model = model
        super().__init__(**kwargs)
        self.metrics = metrics if metrics is not None else [true_pos_rate]
        self.data_pipeline = data_pipeline

    def init_steps(self):
        pass

    def get_model(self):
        return self.model


def bias_dataset(valid, train=((0, "A", 1), (1, "B", 0), (2, "A", 0)), name="ds"):
    """A bias dataset whose rows are (feature, protected value, target); protected attribute "g"."""
    def part(rows):
        f, g, y = zip(*rows) if rows else ((), (), ())
        return (pd.DataFrame({"f": list(f)}, dtype=float), pd.Series(list(y), name="y"),
                pd.Series(list(g), name="g"))
    x_train, y_train, p_train = part(list(train))
    x_valid, y_valid, p_valid = part(list(valid))
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=p_train, x_valid=x_valid,
                             y_valid=y_valid, protected_valid=p_valid, target_name="y", protected_name="g",
                             col={"features_col": ["f"], "cat_col": [], "cont_col": ["f"]}, name=name)


def records(caplog):
    """(level, message, has exception) of the records that steps logged, through the test logger or
    through a running pipeline's logger."""
    return [(r.levelname, r.getMessage(), r.exc_info is not None and r.exc_info[0] is not None)
            for r in caplog.records
            if r.name.startswith("orva.pipeline.") and r.getMessage() not in ("Starting pipeline", "Completed pipeline")]


def fixed_model(pred=None, fitted=False):
    est = Fixed(pred)
    return Model(model_architecture=est, model_fitted=est if fitted else None), est


# --- module and construction ---------------------------------------------------------------------

def test_module_frame_and_constructors():
    assert steps.Step is Step and steps.true_pos_rate is true_pos_rate
    assert steps.metric_protected is metric_protected and steps.metric_diff is metric_diff
    assert steps.predictions_changed is predictions_changed
    for cls in (FitModelStep, CalculateMetricsStep, FitRepairedModelStep, CalculateRepairedMetricsStep,
                CalculatePipelineChangeStatsStep, DataPipelineKPIsStep, DebiasPipelineKPIsStep):
        assert cls.__bases__ == (Step,) and cls.__module__ == "orva.pipelines.steps"
    assert FitModelStep.__doc__ == "Step for training the model"
    assert FitRepairedModelStep.__doc__ == "Fit the model to a repaired dataset in the pipeline store."
    assert CalculatePipelineChangeStatsStep.__doc__.endswith("with a repaired dataset.\n    ")

    s = FitModelStep("x", "y")
    assert (s.x, s.y, s.refit) == ("x", "y", True) and repr(s) == "<Step: FitModelStep>"
    a, b = CalculateMetricsStep(), CalculateMetricsStep(x=1, bias_params=2)
    assert a.metrics == [true_pos_rate] and a.metrics is b.metrics and (b.x, b.bias_params, b.pred) == (1, 2, None)
    r = FitRepairedModelStep(3, "id")
    assert (r.refit, r.repaired_dataset_index, r.repaired_dataset_id) == (True, 3, "id")
    m = CalculateRepairedMetricsStep(pred=[1], step_metrics=[accuracy])
    assert (m.pred, m.step_metrics, m.repaired_dataset_index) == ([1], [accuracy], None)
    given = [accuracy]
    assert CalculatePipelineChangeStatsStep(metrics=given).metrics is given
    for empty in (None, []):
        c = CalculatePipelineChangeStatsStep(baseline_pipeline="p", metrics=empty)
        assert c.metrics == [predictions_changed] and c.baseline_pipeline == "p"
    assert DataPipelineKPIsStep().type == "data pipeline" and DebiasPipelineKPIsStep().type == "debias pipeline"
    with pytest.raises(TypeError):
        DataPipelineKPIsStep().execute(None, None, extra=1)


# --- FitModelStep --------------------------------------------------------------------------------

@pytest.mark.parametrize("fitted, refit, message", [
    (False, True, "Fitting model"), (False, False, "Fitting model"), (True, True, "Refitting model"),
    (True, False, None), (True, 0, None), (True, [], None), (True, "yes", "Refitting model"),
])
def test_fit_model_step_decides_by_fitted_and_refit(caplog, log, fitted, refit, message):
    model, est = fixed_model(fitted=fitted)
    x, y = pd.DataFrame({"a": [1, 2]}), pd.Series([0, 1])
    caplog.set_level(logging.INFO)
    FitModelStep(x, y, refit=refit).execute(log, Host(model=model), ignored=1)
    if message:
        assert records(caplog) == [("INFO", message, False)]
        assert len(est.fits) == 1 and est.fits[0][0] is x and est.fits[0][1] is y
    else:
        assert records(caplog) == [] and est.fits == []
    assert model.model_fitted is est


@pytest.mark.parametrize("y", [pd.Series([0, np.nan, 1, None]), np.array([0, np.nan, 1, np.nan])])
def test_fit_leaves_rows_without_a_label_out(caplog, log, y):
    model, est = fixed_model()
    caplog.set_level(logging.INFO)
    FitModelStep(pd.DataFrame({"a": [1, 2, 3, 4]}), y).execute(log, Host(model=model))
    (x, fitted_y), = est.fits
    assert x["a"].tolist() == [1, 3] and list(fitted_y) == [0, 1]
    assert records(caplog) == [("INFO", "Fitting model", False),
                               ("INFO", "2 rows without a label are left out of the fit", False)]


def test_fit_model_step_second_run_without_refit_and_models_that_cannot_fit(caplog, log):
    model, est = fixed_model()
    step = FitModelStep([[1]], [0], refit=False)
    step.execute(log, Host(model=model))
    step.execute(log, Host(model=model))
    assert len(est.fits) == 1
    from orva.model import PrecalculatedModel
    pre = PrecalculatedModel(pd.DataFrame({"p": [1, 0]}), "p")
    FitModelStep([[1]], [0], refit=True).execute(log, Host(model=pre))
    only_fitted = Model(model_fitted=est)
    FitModelStep([[1]], [0]).execute(log, Host(model=only_fitted))
    assert only_fitted.model_fitted is est and len(est.fits) == 1


def test_fit_model_step_without_a_model_fails_the_pipeline(caplog, log):
    p = Host(model=None, steps=[FitModelStep([[1]], [0])])
    with pytest.raises(AttributeError):
        p.run()
    assert p.state is PipelineState.FAILED
    plain = Pipeline(steps=[FitModelStep([[1]], [0])])
    with pytest.raises(AttributeError):
        plain.run()


# --- CalculateMetricsStep ------------------------------------------------------------------------

VALID = [(0, "A", 1), (1, "A", 1), (2, "A", 0), (3, "B", 1), (4, "B", 1), (5, "B", 0)]
PRED = [1, 0, 0, 1, 1, 1]


def metric_host(model=None, **kwargs):
    store = Store()
    for entry in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(store, entry, {})
    return Host(model=model, store=store, name="data", **kwargs)


@pytest.fixture
def valid():
    ds = bias_dataset(VALID)
    return dict(x=ds.features_validation, label=ds.target_validation, protected=ds.protected_validation)


def expected(metric, kind, params, valid, pred=PRED):
    args = dict(pred=np.asarray(pred), label=valid["label"], protected=valid["protected"], data=valid["x"],
                positive_outcome_label=1, negative_outcome_label=0, privileged=params.privileged,
                unprivileged=params.unprivileged)
    return {"plain": metric, "groups": metric_protected, "diff": metric_diff}[kind](
        **(args if kind == "plain" else dict(args, metric=metric)))


def test_calculate_metrics_predicts_once_and_files_results_by_rule(caplog, log, params, valid):
    model, est = fixed_model(PRED, fitted=True)
    predicted = []
    est.predict = lambda x: predicted.append(x) or np.asarray(PRED)
    host = metric_host(model)
    step = CalculateMetricsStep(bias_params=params, metrics=[accuracy, true_pos_rate, equal_opportunity], **valid)
    caplog.set_level(logging.INFO)
    step.execute(log, host, extra=True)
    assert len(predicted) == 1 and predicted[0] is valid["x"] and list(step.pred) == PRED
    store = host.store
    assert store.computed_metrics["data"] == [expected(accuracy, "plain", params, valid),
                                              expected(true_pos_rate, "plain", params, valid)]
    assert store.protected_metrics["data"] == [expected(m, "groups", params, valid)
                                               for m in (accuracy, true_pos_rate, equal_opportunity)]
    assert store.diff_metrics["data"] == [expected(equal_opportunity, "diff", params, valid)]
    assert list(store.protected_metrics["data"][0]["accuracy"][::2]) == ["privileged", "unprivileged"]
    assert records(caplog) == [("INFO", "Computed metrics for the initial dataset", False)]
    first = {k: getattr(store, k)["data"] for k in ("computed_metrics", "protected_metrics", "diff_metrics")}
    step.execute(log, host)
    assert len(predicted) == 1
    assert {k: getattr(store, k)["data"] for k in first} == first


@pytest.mark.parametrize("metrics, plain, groups, diff", [
    ([], [], [], []),
    ([equal_opportunity], [], ["equal_opportunity"], ["equal_opportunity"]),
    ([individual_fairness_cf], ["individual_fairness_cf"], [], []),
    ([true_pos_rate, true_pos_rate], ["true_pos_rate"] * 2, ["true_pos_rate"] * 2, []),
])
def test_calculate_metrics_per_metric_rule(monkeypatch, log, params, valid, metrics, plain, groups, diff):
    called = []
    monkeypatch.setattr(steps, "metric_protected", lambda **kw: called.append("groups") or metric_protected(**kw))
    monkeypatch.setattr(steps, "metric_diff", lambda **kw: called.append("diff") or metric_diff(**kw))
    host = metric_host()
    bias = None if not metrics else params  # an empty list never reads the bias values
    CalculateMetricsStep(pred=np.asarray(PRED), bias_params=bias, metrics=metrics, **valid).execute(log, host)
    names = lambda entry: [next(iter(r)) for r in getattr(host.store, entry)["data"]]
    assert (names("computed_metrics"), names("protected_metrics"), names("diff_metrics")) == (plain, groups, diff)
    assert called.count("groups") == len(groups) and called.count("diff") == len(diff)


def test_calculate_metrics_custom_metric_gets_every_result_and_all_arguments(log, params, valid):
    seen = []

    def my_metric(pred, label, positive_outcome_label, negative_outcome_label, **rest):
        seen.append((positive_outcome_label, negative_outcome_label, rest.get("privileged"), rest.get("unprivileged")))
        return {"my_metric": float(np.mean(np.asarray(pred) == np.asarray(label)))}

    host = metric_host()
    CalculateMetricsStep(pred=np.asarray(PRED), bias_params=params, metrics=[my_metric], **valid).execute(log, host)
    assert host.store.computed_metrics["data"] == [{"my_metric": pytest.approx(4 / 6)}]
    assert len(host.store.protected_metrics["data"]) == 1 and len(host.store.diff_metrics["data"]) == 1
    assert seen[0] == (1, 0, "A", "B")


def test_calculate_metrics_failures(log, params, valid):
    host = metric_host(model=None)
    with pytest.raises(AttributeError):
        CalculateMetricsStep(bias_params=params, **valid).execute(log, host)
    with pytest.raises(AttributeError):
        CalculateMetricsStep(pred=np.asarray(PRED), **valid).execute(log, host)
    with pytest.raises(TypeError):
        CalculateMetricsStep(pred=np.asarray(PRED), bias_params=params, metrics=None, **valid).execute(log, host)
    assert host.store.computed_metrics == {}

    def broken(**kwargs):
        raise ValueError("bad metric")
    host.store.computed_metrics["data"] = ["earlier"]
    step = CalculateMetricsStep(pred=np.asarray(PRED), bias_params=params, metrics=[accuracy, broken], **valid)
    with pytest.raises(ValueError, match="bad metric"):
        step.execute(log, host)
    assert host.store.computed_metrics["data"] == ["earlier"] and host.store.diff_metrics == {}

    partial = Host(store=Store(), name="p")
    partial.store.computed_metrics = {}
    with pytest.raises(AttributeError, match="protected_metrics"):
        CalculateMetricsStep(pred=np.asarray(PRED), bias_params=params, **valid).execute(log, partial)
    assert list(partial.store.computed_metrics) == ["p"]


def test_calculate_metrics_pipelines_sharing_a_parent_store_keep_separate_lists(log, params, valid):
    parent = metric_host().store
    step = CalculateMetricsStep(pred=np.asarray(PRED), bias_params=params, **valid)
    for name in ("first", "second", "first"):
        step.execute(log, Host(store=Store(parent_store=parent), name=name))
    assert sorted(parent.computed_metrics) == ["first", "second"]
    assert parent.computed_metrics["first"] == parent.computed_metrics["second"]


# --- FitRepairedModelStep ------------------------------------------------------------------------

def repaired_host(datasets=None, model=None, **kwargs):
    store = Store()
    if datasets is not None:
        store.repaired_datasets = datasets
    return Host(model=model, store=store, name="debias", **kwargs)


def three_datasets():
    return [bias_dataset(VALID, train=[(n, "A", n % 2)] * (n + 1), name=f"r{n}") for n in range(3)]


@pytest.mark.parametrize("datasets, message", [
    (None, "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"),
    ([], "There were no repaired datasets available"),
])
def test_fit_repaired_model_without_a_repaired_dataset(caplog, log, datasets, message):
    model, est = fixed_model()
    caplog.set_level(logging.INFO)
    p = repaired_host(datasets, model, steps=[FitRepairedModelStep()])
    p.run()
    assert records(caplog) == [("ERROR", message, True)]
    assert model.model_fitted is None and p.state is PipelineState.COMPLETE


@pytest.mark.parametrize("fitted, step, message, source", [
    (False, FitRepairedModelStep(), "Fitting model", 2),
    (True, FitRepairedModelStep(), "Refitting model", 2),
    (True, FitRepairedModelStep(refit=False), None, None),
    (False, FitRepairedModelStep(repaired_dataset_index=0), "Fitting model", 2),
    (False, FitRepairedModelStep(repaired_dataset_index=1), "Fitting model", 1),
    (False, FitRepairedModelStep(repaired_dataset_id="ID"), "Fitting model", 0),
])
def test_fit_repaired_model_fits_on_the_chosen_training_arrays(caplog, log, fitted, step, message, source):
    datasets = three_datasets()
    datasets[0]._id = "ID"
    model, est = fixed_model(fitted=fitted)
    caplog.set_level(logging.INFO)
    step.execute(log, repaired_host(datasets, model), extra=1)
    if message is None:
        assert records(caplog) == [] and est.fits == []
        return
    assert records(caplog) == [("INFO", message, False)]
    (x, y), = est.fits
    assert isinstance(x, np.ndarray) and isinstance(y, np.ndarray)
    np.testing.assert_array_equal(x, datasets[source].features_training.to_numpy())
    np.testing.assert_array_equal(y, datasets[source].target_training.to_numpy())


@pytest.mark.parametrize("step", [FitRepairedModelStep(repaired_dataset_index=7),
                                  FitRepairedModelStep(repaired_dataset_id="unknown")])
def test_fit_repaired_model_choice_designating_no_entry(caplog, log, step):
    model, est = fixed_model()
    step.execute(log, repaired_host(three_datasets(), model))
    assert records(caplog) == [("ERROR", "There were no repaired datasets available", True)] and est.fits == []


# --- CalculateRepairedMetricsStep ----------------------------------------------------------------

NO_REPAIRED = " There is no repaired dataset available for CalculateRepairedMetricsStep"


def repaired_metric_host(datasets, model=None, metrics=None, params=None):
    host = repaired_host(datasets, model, metrics=metrics)
    for entry in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(host.store, entry, {"data": ["kept"]})
    if params is not None:
        host.store.bias_params = params
    return host


@pytest.mark.parametrize("datasets", [None, []])
def test_repaired_metrics_without_a_repaired_dataset(caplog, log, params, datasets):
    host = repaired_metric_host(datasets, params=params)
    caplog.set_level(logging.INFO)
    step = CalculateRepairedMetricsStep()
    step.execute(log, host)
    assert records(caplog) == [("ERROR", NO_REPAIRED, True)] and step.pred is None
    assert host.store.computed_metrics == {"data": ["kept"]} and host.store.diff_metrics == {"data": ["kept"]}


def test_repaired_metrics_predict_the_newest_dataset_and_file_beside_other_pipelines(caplog, log, params):
    older = bias_dataset([(9, "A", 0), (9, "B", 1)] * 3)
    newest = bias_dataset(VALID)
    model, est = fixed_model(PRED, fitted=True)
    predicted = []
    est.predict = lambda x: predicted.append(x) or np.asarray(PRED)
    host = repaired_metric_host([older, newest], model, metrics=[accuracy, true_pos_rate], params=params)
    caplog.set_level(logging.INFO)
    step = CalculateRepairedMetricsStep()
    step.execute(log, host, extra=1)
    assert len(predicted) == 1 and predicted[0].equals(newest.features_validation)
    valid = dict(x=newest.features_validation, label=newest.target_validation, protected=newest.protected_validation)
    store = host.store
    assert store.computed_metrics["debias"] == [expected(m, "plain", params, valid) for m in (accuracy, true_pos_rate)]
    assert store.protected_metrics["debias"] == [expected(m, "groups", params, valid) for m in (accuracy, true_pos_rate)]
    assert store.diff_metrics == {"data": ["kept"], "debias": []}
    assert records(caplog) == [("INFO", "Computed metrics for the repaired dataset", False)]
    host.store.repaired_datasets.append(older)
    step.execute(log, host)
    assert len(predicted) == 1


@pytest.mark.parametrize("pipeline_metrics, step_metrics, evaluated", [
    ([true_pos_rate], [equal_opportunity], {"true_pos_rate", "equal_opportunity"}),
    ([true_pos_rate], [true_pos_rate], {"true_pos_rate"}),
    ([true_pos_rate], [], {"true_pos_rate"}),
    ([], None, set()),
])
def test_repaired_metrics_metric_list(monkeypatch, log, params, pipeline_metrics, step_metrics, evaluated):
    calls = []
    monkeypatch.setattr(steps, "metric_protected", lambda **kw: calls.append("groups") or metric_protected(**kw))
    monkeypatch.setattr(steps, "metric_diff", lambda **kw: calls.append("diff") or metric_diff(**kw))
    host = repaired_metric_host([bias_dataset(VALID)], metrics=pipeline_metrics, params=params if evaluated else None)
    CalculateRepairedMetricsStep(pred=np.asarray(PRED), step_metrics=step_metrics).execute(log, host)
    keys = lambda entry: {next(iter(r)) for r in getattr(host.store, entry)["debias"]}
    assert keys("protected_metrics") == evaluated
    assert keys("computed_metrics") == evaluated - {"equal_opportunity"}
    assert keys("diff_metrics") == evaluated & {"equal_opportunity"}
    assert calls.count("groups") == len(evaluated)
    # a metric's difference is computed before its group values
    assert all(calls[i + 1] == "groups" for i, call in enumerate(calls) if call == "diff")


def test_repaired_metrics_failures(log, params):
    host = repaired_metric_host([bias_dataset(VALID)], model=None, params=params)
    step = CalculateRepairedMetricsStep()
    with pytest.raises(AttributeError):
        step.execute(log, host)
    no_params = repaired_metric_host([bias_dataset(VALID)])
    with pytest.raises(AttributeError, match="bias_params"):
        CalculateRepairedMetricsStep(pred=np.asarray(PRED)).execute(log, no_params)
    assert no_params.store.computed_metrics == {"data": ["kept"]}


# --- CalculatePipelineChangeStatsStep ------------------------------------------------------------

FOUR = [(0, "A", 1), (1, "A", 1), (2, "B", 1), (3, "B", 0)]


def change_hosts(params, running_pred=(0, 0, 1, 0), baseline_pred=(1, 1, 1, 0), fitted=True, repaired=True):
    base_model, base_est = fixed_model(baseline_pred, fitted=fitted)
    baseline = Host(model=base_model, store=Store(), name="data")
    baseline.store.dataset = bias_dataset(FOUR)
    model, est = fixed_model(running_pred, fitted=fitted)
    running = repaired_host([bias_dataset(FOUR, train=[(5, "B", 1)])] if repaired else [], model)
    running.store.bias_params = params
    running.store.compared_pred_metrics = {"earlier": 1}
    return running, baseline, est, base_est


def test_change_stats_compare_predictions_with_the_default_metric(caplog, log, params):
    running, baseline, est, base_est = change_hosts(params)
    caplog.set_level(logging.INFO)
    CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(log, running, extra=1)
    assert running.store.compared_pred_metrics == {
        "pos_outcome_changed": 2, "neg_outcome_changed": 0, "all_outcome_changed": 2, "count_all_pos_changed": -2,
        "count_all_neg_changed": 2}
    assert records(caplog) == [("INFO", "Compare pipeline predictions", False)]
    assert caplog.records[-1].args == running.store.compared_pred_metrics
    assert est.fits == [] and base_est.fits == []


def test_change_stats_fit_unfitted_models_and_run_every_metric(caplog, log, params):
    running, baseline, est, base_est = change_hosts(params, running_pred=(1, 0, 1, 0), fitted=False)
    seen = []

    def first(**kwargs):
        seen.append(sorted(kwargs))
        return "first"
    caplog.set_level(logging.INFO)
    CalculatePipelineChangeStatsStep(baseline, metrics=[first, predictions_changed]).execute(log, running)
    assert [m for _, m, _ in records(caplog)] == [
        "Fitting model on the repaired dataset", "Fitting model on the baseline pipeline dataset",
        "Compare pipeline predictions", "Compare pipeline predictions"]
    assert seen == [["negative_outcome_label", "positive_outcome_label", "predf", "predi"]]
    assert running.store.compared_pred_metrics["pos_outcome_changed"] == 1
    np.testing.assert_array_equal(est.fits[0][0], [[5.0]])
    np.testing.assert_array_equal(base_est.fits[0][1], [1, 0, 0])


class NoModel(Pipeline):
    def init_steps(self):
        pass


@pytest.mark.parametrize("case, message", [
    ("no repaired", "There are no repaired datasets to compare to the initial dataset"),
    ("running without get_model", "The pipeline does not have an available model"),
    ("no baseline", "There is no dataset available for the baseline pipeline"),
    ("baseline without dataset", "There is no dataset available for the baseline pipeline"),
    ("baseline without get_model", "There is no model available for the baseline pipeline"),
])
def test_change_stats_missing_inputs_are_logged(caplog, log, params, case, message):
    running, baseline, est, _ = change_hosts(params, fitted=False, repaired=case != "no repaired")
    if case == "running without get_model":
        running = NoModel(store=running.store)
    elif case == "no baseline":
        baseline = None
    elif case == "baseline without dataset":
        del baseline.store.dataset
    elif case == "baseline without get_model":
        baseline = NoModel(store=baseline.store)
    running.steps = [CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)]
    running.run()
    errors = [r for r in records(caplog) if r[0] == "ERROR"]
    assert errors == [(("ERROR", message, True))] and running.state is PipelineState.COMPLETE
    assert running.store.compared_pred_metrics == {"earlier": 1}
    # the running pipeline's side comes first: its model is fitted before the baseline is looked at
    assert len(est.fits) == (1 if case.startswith(("no baseline", "baseline")) else 0)


def test_change_stats_predictions_of_different_lengths_fail_the_pipeline(log, params):
    running, baseline, _, _ = change_hosts(params, baseline_pred=(1, 1, 1))
    baseline.store.dataset = bias_dataset(FOUR[:3])  # three validation rows where the running side has four
    running.steps = [CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)]
    with pytest.raises(IndexError, match="^The length of the array with model predictions for the baseline "
                                         "pipeline validation dataset is different"):
        running.run()
    assert running.state is PipelineState.FAILED and running.store.compared_pred_metrics == {"earlier": 1}
    del running.store.repaired_datasets
    with pytest.raises(AttributeError):
        CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(log, running)


# --- DataPipelineKPIsStep ------------------------------------------------------------------------

def group_rows(group, positives, false_negatives, negatives=0):
    """Validation rows (feature, group, target) and predictions of one group."""
    rows = [(0, group, 1)] * positives + [(0, group, 0)] * negatives
    pred = [0] * false_negatives + [1] * (positives - false_negatives) + [0] * negatives
    return rows, pred


def kpi_setup(parts, params, fitted=True, tags=("data pipeline",)):
    rows, pred = [], []
    for part in parts:
        r, p = group_rows(*part)
        rows, pred = rows + r, pred + p
    model, est = fixed_model(pred, fitted=fitted)
    host = Host(model=model, store=Store(), name="data")
    host.store.tags = list(tags)
    host.store.kpis = {}
    host.store.dataset = bias_dataset(rows)
    host.store.bias_params = params
    return host, est


FN_KEYS = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
           "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
DECREASE_KEYS = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                 "percentage_capture_additional_good_customers"]


def typed(values):
    return [(type(v).__name__, v) for v in values]


@pytest.mark.parametrize("parts, figures", [
    ([("A", 100, 10), ("B", 50, 15, 7)], [10.0, 30.0, 20.0, 3.0, 6.0]),
    ([("A", 50, 15), ("B", 100, 10)], [30.0, 10.0, 0, 0, 0]),
    ([("A", 10, 1, 3), ("B", 10, 1)], [10.0, 10.0, 0.0, 0.0, 0.0]),
    ([("A", 4, 0), ("B", 4, 0), ("C", 5, 5)], [0.0, 0.0, 0.0, 0.0, 0.0]),
])
def test_data_kpis_false_negative_figures(caplog, log, params, parts, figures):
    host, est = kpi_setup(parts, params, tags=("data pipeline", "debias pipeline", "data pipeline"))
    host.store.kpis["nr_pipelines_run"] = 5
    caplog.set_level(logging.INFO)
    DataPipelineKPIsStep().execute(log, host)
    kpis = host.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run", *FN_KEYS, *DECREASE_KEYS]
    assert kpis["nr_pipelines_run"] == 1 and sorted(kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    assert typed(kpis[k] for k in FN_KEYS) == typed(figures)
    assert typed(kpis[k] for k in DECREASE_KEYS) == typed([0, 0, 0])
    assert records(caplog) == [] and est.fits == []


def test_data_kpis_groups_by_membership_and_labels_by_equality(log):
    params = BiasParams(protected="g", privileged=["A", "C"], unprivileged="B", positive_outcome_label=1,
                        negative_outcome_label=0)
    host, _ = kpi_setup([("A", 2, 1), ("C", 2, 0), ("B", 2, 0)], params)
    host.model.model_fitted.pred = np.array([0, 1, 1, 1, 2, 2])  # 2 is neither outcome label
    DataPipelineKPIsStep().execute(log, host)
    assert [host.store.kpis[k] for k in FN_KEYS[:2]] == [25.0, 0.0]


def test_data_kpis_fit_an_unfitted_model_on_the_training_arrays(caplog, log, params):
    host, est = kpi_setup([("A", 2, 1), ("B", 2, 1)], params, fitted=False)
    caplog.set_level(logging.INFO)
    host.steps = [DataPipelineKPIsStep()]
    host.run()
    assert records(caplog) == [("INFO", "Fitting model on the baseline pipeline dataset", False)]
    (x, y), = est.fits
    assert isinstance(x, np.ndarray) and x.ndim == 2 and list(y) == [1, 0, 0]
    assert host.store.kpis["types_pipeline_run"] == ["data pipeline"]


@pytest.mark.parametrize("case, message", [
    ("no dataset", "There is no dataset available for the baseline pipeline"),
    ("no get_model", "There is no model available for the baseline pipeline"),
    ("no model", "There is no model available for the baseline pipeline"),
])
def test_data_kpis_missing_dataset_or_model_are_logged(caplog, log, params, case, message):
    host, _ = kpi_setup([("A", 2, 1), ("B", 2, 1)], params)
    pipeline = host
    if case == "no dataset":
        del host.store.dataset
    elif case == "no get_model":
        pipeline = NoModel(store=host.store)
    else:
        host.model = None
    pipeline.steps = [DataPipelineKPIsStep()]
    pipeline.run()
    assert records(caplog) == [("ERROR", message, True)] and pipeline.state is PipelineState.COMPLETE
    assert list(host.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


@pytest.mark.parametrize("parts, group, figures", [
    ([("A", 0, 0, 2), ("B", 2, 1)], "privileged", [math.nan, 50.0, math.nan, math.nan, math.nan]),
    ([("A", 2, 1), ("B", 0, 0, 2)], "unprivileged", [50.0, math.nan, math.nan, math.nan, math.nan]),
])
def test_data_kpis_of_a_group_without_actual_positives_are_not_computable(caplog, log, params, parts, group, figures):
    host, _ = kpi_setup(parts, params)
    host.steps = [DataPipelineKPIsStep()]
    host.run()
    assert host.state is PipelineState.COMPLETE
    got = [host.store.kpis[k] for k in FN_KEYS]
    assert [math.isnan(v) for v in got] == [math.isnan(v) for v in figures]
    assert [v for v in got if not math.isnan(v)] == [v for v in figures if not math.isnan(v)]
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        f"The {group} group has no actual positives in the validation data: the false negative KPIs that need its "
        "rate are not computable."]


# --- DebiasPipelineKPIsStep ----------------------------------------------------------------------

NINE = [("A", 1, 0), ("A", 1, 1), ("A", 1, 1), ("A", 1, 1), ("B", 1, 0), ("B", 1, 0), ("B", 1, 1), ("B", 1, 1),
        ("B", 0, 0)]


class Debias(Host):
    def get_identify_segment_all_labels(self):
        try:
            return self.store.all_segment_labels
        except AttributeError:
            raise AttributeError("there is no mask available for the segment")


def debias_setup(params, rows=NINE, baseline=(50.0, 2.0, 25.0), fitted=True, repaired=True, summary=(2, 0, 5)):
    data = Host(store=Store(), name="data")
    data.store.kpis = dict(zip(["diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                                "additional_good_customers_potential_gain"], baseline))
    data.store.tags = ["data pipeline"]
    data.store.bias_params = params
    data.store.dataset = bias_dataset([(0, "A", 1)] * 3)
    model, est = fixed_model([p for _, _, p in rows], fitted=fitted)
    debias = Debias(model=model, data_pipeline=data, store=Store(parent_store=data.store), name="debias")
    debias.add_tag("debias pipeline")
    debias.add_tag("debias pipeline")
    valid = bias_dataset([(i, g, t) for i, (g, t, _) in enumerate(rows)], train=[(7, "B", 0)] * 2)
    debias.store.repaired_datasets = [bias_dataset([(0, "B", 0)] * 3), valid] if repaired else []
    if not repaired:
        data.store.dataset = valid
    debias.store.issues_summary = pd.DataFrame({"issue": [f"i{n}" for n in range(len(summary))],
                                                "segments": [[f"s{k}" for k in range(n)] for n in summary]})
    debias.store.nr_issues_tested = 6
    debias.store.all_segment_labels = [f"s{k}" for k in range(20)]
    return debias, data, est


@pytest.mark.parametrize("repaired", [True, False])
def test_debias_kpis_worked_example_writes_into_the_data_pipeline_s_kpis(caplog, log, params, repaired):
    debias, data, est = debias_setup(params, repaired=repaired)
    data.store.kpis["nr_pipelines_run"] = 1
    caplog.set_level(logging.INFO)
    DebiasPipelineKPIsStep().execute(log, debias)
    kpis = data.store.kpis
    assert kpis is debias.store.kpis
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (7, 120, 0)
    assert sorted(kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    assert [kpis[k] for k in FN_KEYS] == [25.0, 50.0, 25.0, 0.5, 12.5]
    assert [kpis[k] for k in DECREASE_KEYS] == [50.0, 75.0, 50.0]
    assert records(caplog) == [] and est.fits == []
    DebiasPipelineKPIsStep().execute(log, debias)  # the first run's values are now the baseline
    assert typed(kpis[k] for k in DECREASE_KEYS) == typed([0.0, 0.0, 0.0])


@pytest.mark.parametrize("rows, baseline, figures, decreases", [
    # the privileged group has more false negatives: the gap and what follows from it are floored
    ([("A", 1, 0), ("A", 1, 0), ("B", 1, 0), ("B", 1, 1)], (10.0, 1.0, 0), [100.0, 50.0, 0, 0, 0], [100.0, 100.0, 0]),
    # no false negatives in the unprivileged group: negative zeros stay
    ([("A", 1, 0), ("B", 1, 1)], (-5.0, 0.0, 0), [100.0, 0.0, 0, -0.0, -0.0], [100.0, 0, 0]),
    # a current value above the baseline gives a negative change
    (NINE, (12.5, 0.25, 25.0), [25.0, 50.0, 25.0, 0.5, 12.5], [-100.0, -100.0, 50.0]),
])
def test_debias_kpis_floors_and_relative_changes(log, params, rows, baseline, figures, decreases):
    debias, data, _ = debias_setup(params, rows=rows, baseline=baseline)
    DebiasPipelineKPIsStep().execute(log, debias)
    kpis = data.store.kpis
    assert typed(kpis[k] for k in FN_KEYS) == typed(figures)
    assert [str(kpis[k]) for k in FN_KEYS] == [str(v) for v in figures]
    assert typed(kpis[k] for k in DECREASE_KEYS) == typed(decreases)


def test_debias_kpis_summary_counts_and_silent_return(caplog, log, params):
    debias, data, _ = debias_setup(params, summary=())
    DebiasPipelineKPIsStep().execute(log, debias)
    assert data.store.kpis["nr_issues_found"] == 0
    before = dict(data.store.kpis)
    del debias.store.issues_summary
    caplog.set_level(logging.INFO)
    debias.steps = [DebiasPipelineKPIsStep()]
    debias.run()
    assert data.store.kpis == before and records(caplog) == []


def test_debias_kpis_fit_an_unfitted_model_on_the_chosen_dataset(caplog, log, params):
    debias, data, est = debias_setup(params, fitted=False)
    caplog.set_level(logging.INFO)
    DebiasPipelineKPIsStep().execute(log, debias)
    assert records(caplog) == [("INFO", "Fitting model on the repaired dataset", False)]
    (x, y), = est.fits
    np.testing.assert_array_equal(x, [[7.0], [7.0]])  # the training part of the newest repaired dataset
    np.testing.assert_array_equal(y, [0, 0])


def test_debias_kpis_model_without_fit_or_predictions(caplog, log, params):
    debias, data, _ = debias_setup(params)
    debias.model = BaseModel()
    caplog.set_level(logging.INFO)
    DebiasPipelineKPIsStep().execute(log, debias)
    assert records(caplog) == [("INFO", "Fitting model on the repaired dataset", False)]
    assert [data.store.kpis[k] for k in FN_KEYS] == [0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("case, error", [
    ("no model", None),
    ("no baseline entry", KeyError),
])
def test_debias_kpis_failures_after_the_first_four_keys(caplog, log, params, case, error):
    rows = NINE if case != "no positive" else [("A", 1, 0), ("B", 0, 0)]
    debias, data, _ = debias_setup(params, rows=rows)
    data.store.kpis = {} if case == "no baseline entry" else data.store.kpis
    if case == "no model":
        debias.model = None
    kept = set(data.store.kpis)
    debias.steps = [DebiasPipelineKPIsStep()]
    if error is None:
        debias.run()
        assert records(caplog) == [("ERROR", "The pipeline does not have an available model", True)]
        assert debias.state is PipelineState.COMPLETE
    else:
        with pytest.raises(error):
            debias.run()
        assert debias.state is PipelineState.FAILED
    assert set(data.store.kpis) - kept == {"nr_issues_found", "nr_issues_tested", "nr_pipelines_run",
                                           "types_pipeline_run"}


def test_debias_kpis_without_actual_positives_are_not_computable(log, params):
    debias, data, _ = debias_setup(params, rows=[("A", 1, 0), ("B", 0, 0)])
    debias.steps = [DebiasPipelineKPIsStep()]
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    assert all(math.isnan(data.store.kpis[k]) for k in FN_KEYS[1:] + DECREASE_KEYS)


def test_debias_kpis_missing_inputs_propagate(log, params):
    debias, data, _ = debias_setup(params)
    del debias.store.all_segment_labels
    with pytest.raises(AttributeError, match="there is no mask available for the segment"):
        DebiasPipelineKPIsStep().execute(log, debias)
    debias, data, _ = debias_setup(params)
    del debias.store.nr_issues_tested
    with pytest.raises(AttributeError, match="nr_issues_tested"):
        DebiasPipelineKPIsStep().execute(log, debias)
    assert "nr_issues_found" not in data.store.kpis


def test_handled_errors_are_logged_with_their_traceback(caplog, log, params):
    class Broken(Host):
        def get_model(self):
            return self.no_such_member

    running, baseline, _, _ = change_hosts(params)
    CalculatePipelineChangeStatsStep(baseline).execute(log, Broken(store=running.store))
    record, = [r for r in caplog.records if r.levelname == "ERROR"]
    assert record.exc_info[0] is AttributeError and record.exc_info[2] is not None
    assert "in get_model" in caplog.text
