"""The accuracy and bias metric scans: their calculation steps, the threshold test and the two scan
pipelines, end to end on the census sample."""
import inspect
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from orva.datasets.pandas import BiasPandasDataset
from orva.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy, true_neg_rate, true_pos_rate
from orva.model import Model
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipeline_output import IssueAggregate
from orva.pipelines import identify_metric_issues_pipeline as mod
from orva.pipelines.identify_metric_issues_pipeline import (AccuracyMetricsScanPipeline, BiasMetricsScanPipeline,
                                                            CalculateAccuracyMetrics, CalculateBiasMetrics,
                                                            TestMetricIssue)
from orva.pipelines.steps import FitModelStep

TestMetricIssue.__test__ = False  # a pipeline step, not a test class

PARAMS = BiasParams(protected="g", privileged="A", unprivileged="B", positive_outcome_label=1,
                    negative_outcome_label=0)


class Fixed:
    """An estimator that counts its fits and predicts fixed labels."""

    def __init__(self, pred):
        self.pred = np.asarray(pred)
        self.fits = 0

    def fit(self, x, y):
        self.fits += 1
        return self

    def predict(self, x):
        return self.pred


class Host(Pipeline):
    """A pipeline that runs the steps it is given, with a model."""

    def __init__(self, steps=None, model=None, **kwargs):
        self.model = model
        super().__init__(steps=steps, **kwargs)

    def get_model(self):
        return self.model


@pytest.fixture
def log():
    return logging.getLogger("orva.pipeline.test_metric_scans")


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def bias_dataset(valid_pred=True, protected_in_features=False):
    """Eight validation rows: groups A and B of four, with labels and predictions."""
    y = pd.Series([1, 1, 0, 0, 1, 1, 0, 0], name="y")
    pred = pd.Series([1, 0, 0, 0, 1, 1, 1, 0], name="p")
    g = pd.Series(list("AAAABBBB"), name="g")
    features = ["f", "g"] if protected_in_features else ["f"]
    x = pd.DataFrame({"f": np.arange(8.0), "g": list("AAAABBBB")})[features]
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=g, prediction_train=pred if valid_pred else None,
                             x_valid=x, y_valid=y, protected_valid=g,
                             prediction_valid=pred if valid_pred else None, target_name="y", protected_name="g",
                             prediction_name="p" if valid_pred else None,
                             col={"features_col": features, "cat_col": features[1:], "cont_col": ["f"]}, name="ds")


# ---------------------------------------------------------------------------------------------
# Calculation steps

@pytest.mark.parametrize("cls, topic, blanks", [(CalculateAccuracyMetrics, "accuracy", "  "),
                                                (CalculateBiasMetrics, "bias", " ")])
def test_calculation_step_requires_features_then_labels(cls, topic, blanks):
    with pytest.raises(ValueError, match=re.escape(
            f"Input feature(s) need to be specified in order to calculate {topic} metrics.")):
        cls()
    with pytest.raises(ValueError, match=re.escape(
            f"Output labels/values need to be specified in order to{blanks}calculate {topic} metrics.")):
        cls(x=[1])
    step = cls(x=[1], label=[1])
    assert step.exclude_features == [] and step.pred is None and isinstance(step, Step)


def test_calculation_step_signatures():
    assert list(inspect.signature(CalculateAccuracyMetrics).parameters) == [
        "metric_filter", "x", "pred", "label", "exclude_features", "bias_params"]
    assert list(inspect.signature(CalculateBiasMetrics).parameters) == [
        "metric_filter", "x", "pred", "label", "protected", "exclude_features", "bias_params"]


def test_accuracy_step_keeps_registry_order_and_logs(log, caplog):
    x = pd.DataFrame({"f": range(4)})
    model = Model(model_architecture=Fixed([0, 0, 0, 0]))
    step = CalculateAccuracyMetrics(metric_filter=["true_neg_rate", "accuracy", "accuracy", "nothing"], x=x,
                                    pred=np.array([1, 0, 0, 1]), label=np.array([1, 0, 1, 1]),
                                    bias_params=PARAMS)
    pipe = Host(model=model)
    with caplog.at_level(logging.INFO):
        assert step.execute(log, pipe) is None
    assert step.metrics == [accuracy, true_neg_rate]
    assert pipe.store.metrics == {"accuracy": 0.75, "true_neg_rate": 1.0}
    assert messages(caplog) == [f"Computed accuracy metrics for the dataset {pipe.store.metrics}"]
    assert model.model_architecture.fits == 0 and step.x is x


def test_accuracy_step_without_filter_takes_the_registry(log):
    step = CalculateAccuracyMetrics(x=pd.DataFrame({"f": range(3)}), pred=np.array([1, 1, 1]),
                                    label=np.array([0, 0, 0]), bias_params=PARAMS)
    pipe = Host()
    step.execute(log, pipe)
    assert step.metrics is ACCURACY_METRICS
    values = pipe.store.metrics
    assert list(values) == [m.__name__ for m in ACCURACY_METRICS]
    assert math.isnan(values["true_pos_rate"])  # no positive labels: stored, not dropped


def test_empty_filter_selects_nothing_and_never_reads_bias_params(log, caplog):
    step = CalculateBiasMetrics(metric_filter=[], x=[1], pred=[1], label=[1], bias_params=None)
    pipe = Host()
    with caplog.at_level(logging.INFO):
        step.execute(log, pipe)
    assert pipe.store.metrics == {} and messages(caplog) == ["Computed bias metrics for the dataset {}"]
    with pytest.raises(AttributeError):
        CalculateBiasMetrics(metric_filter=None, x=[1], pred=[1], label=[1]).execute(log, Host())


def test_missing_predictions_come_from_the_model_once(log):
    model = Model(model_architecture=Fixed([1, 0, 1])).fit(None, None)
    calls = []
    model_predict = model.predict
    model.predict = lambda x: calls.append(x) or model_predict(x)
    x = pd.DataFrame({"f": range(3)})
    step = CalculateAccuracyMetrics(metric_filter=["accuracy"], x=x, label=np.array([1, 0, 0]), bias_params=PARAMS)
    pipe = Host(model=model)
    step.execute(log, pipe)
    step.execute(log, pipe)
    assert len(calls) == 1 and list(step.pred) == [1, 0, 1]
    assert pipe.store.metrics == {"accuracy": pytest.approx(0.67)}


def test_missing_predictions_without_model_fail(log):
    step = CalculateAccuracyMetrics(x=[1], label=[1], bias_params=PARAMS)
    with pytest.raises(AttributeError):
        step.execute(log, Host())


class Rows(list):
    """A data type of its own, to register a prediction handler for."""


def test_prediction_handler_replaces_features_and_predictions(log):
    seen = []

    def handler(model, x, prediction_label=None, target_label=None, exclude_labels=None):
        seen.append((model, x, prediction_label, target_label, exclude_labels))
        return "new x", prediction_label

    proxy_calculation_for_type("predictions", Rows)(handler)
    try:
        model = object()
        x = Rows([1, 2])
        step = CalculateAccuracyMetrics(metric_filter=[], x=x, label="target", bias_params=PARAMS)
        step.execute(log, Host(model=model))
        [(got_model, got_x, column, target, exclude)] = seen
        assert got_model is model and got_x is x and target == "target" and exclude == []
        assert re.fullmatch(r"predictions_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", column)
        assert step.x == "new x" and step.pred == column

        proxy_calculation_for_type("predictions", Rows)(lambda *a, **k: "not a pair")
        step = CalculateAccuracyMetrics(metric_filter=[], x=Rows(), label="t", bias_params=PARAMS)
        with pytest.raises(ValueError, match="unpack"):
            step.execute(log, Host(model=model))
        assert step.pred.startswith("predictions_")
    finally:
        GENERIC_CALCULATION_HANDLERS["predictions"].pop(Rows, None)


def test_bias_step_evaluates_every_metric_through_metric_diff(log, monkeypatch):
    calls = []

    def fake(metric, **kwargs):
        calls.append((metric, kwargs))
        return {metric.__name__: 0.25}

    monkeypatch.setattr(mod, "metric_diff", fake)
    step = CalculateBiasMetrics(metric_filter=["demographic_parity", "equal_opportunity"], x="X", pred="P",
                                label="L", protected="G", bias_params=PARAMS)
    pipe = Host()
    step.execute(log, pipe)
    assert pipe.store.metrics == {"demographic_parity": 0.25, "equal_opportunity": 0.25}
    assert [c[0].__name__ for c in calls] == ["demographic_parity", "equal_opportunity"]
    assert list(calls[0][1].items()) == [
        ("data", "X"), ("pred", "P"), ("label", "L"), ("positive_outcome_label", 1),
        ("negative_outcome_label", 0), ("protected", "G"), ("privileged", "A"), ("unprivileged", "B")]


def test_bias_step_on_real_groups(log):
    ds = bias_dataset()
    x, pred, y, _ = ds.get_metric_calculation_params()
    step = CalculateBiasMetrics(metric_filter=["equal_opportunity", "demographic_parity"], x=x, pred=pred, label=y,
                                protected=ds.get_protected_metric_calculation_params(), bias_params=PARAMS)
    pipe = Host()
    step.execute(log, pipe)
    values = pipe.store.metrics
    assert list(values) == ["demographic_parity", "equal_opportunity"]
    # positive rates: A predicts 1 of 4, B 3 of 4; true positive rates A 1/2, B 2/2
    assert values["demographic_parity"] == pytest.approx(0.25 - 0.75)
    assert values["equal_opportunity"] == pytest.approx(0.5 - 1.0)


def category_dataset(colours, cat_col):
    """Forty training rows of four colours and sixty validation rows of three of them, with a number."""
    rng = np.random.default_rng(3)
    n_train, n_valid = 40, 60
    x = pd.DataFrame({"colour": colours, "f": rng.normal(size=n_train + n_valid)})
    y = pd.Series(rng.integers(0, 2, n_train + n_valid), name="y")
    g = pd.Series(rng.choice(["A", "B"], n_train + n_valid), name="g")
    train, valid = slice(0, n_train), slice(n_train, None)
    return BiasPandasDataset(x_train=x[train], y_train=y[train], protected_train=g[train], x_valid=x[valid],
                             y_valid=y[valid], protected_valid=g[valid], target_name="y", protected_name="g",
                             col={"features_col": ["colour", "f"], "cat_col": cat_col, "cont_col": ["f"]},
                             name="ds")


def test_bias_step_reads_text_categories_as_codes_of_the_whole_dataset(log):
    """A text feature gives the individual fairness of its label-encoded codes, whose categories are those
    of the whole dataset even where the validation rows hold only some of them."""
    colours = np.array(["amber", "blue", "green", "red"] * 10 + ["amber", "blue", "red"] * 20, dtype=object)
    values = {}
    for form, column in (("text", colours), ("codes", np.unique(colours, return_inverse=True)[1])):
        ds = category_dataset(column, ["colour"])
        x, _, y, _ = ds.get_metric_calculation_params()
        pred = np.tile([1, 0, 0, 1, 1], 12)
        step = CalculateBiasMetrics(metric_filter=["individual_fairness"], x=x, pred=pred, label=y,
                                    protected=ds.get_protected_metric_calculation_params(), bias_params=PARAMS)
        pipe = Host()
        pipe.store.dataset = ds
        step.execute(log, pipe)
        values[form] = pipe.store.metrics["individual_fairness"]
    assert not math.isnan(values["codes"]) and values["text"] == values["codes"]


@pytest.mark.parametrize("protected, group, values", [
    (["A"] * 8, "unprivileged", "'B'"),
    (["B"] * 8, "privileged", "'A'"),
    (list("AAAABBBB"), None, None),
])
def test_bias_step_names_a_group_without_rows(log, caplog, protected, group, values):
    ds = bias_dataset()
    x, pred, y, _ = ds.get_metric_calculation_params()
    step = CalculateBiasMetrics(metric_filter=["demographic_parity"], x=x, pred=pred, label=y,
                                protected=pd.Series(protected), bias_params=PARAMS)
    pipe = Host()
    with caplog.at_level(logging.WARNING):
        step.execute(log, pipe)
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    if group is None:
        assert warnings == []
    else:
        # The value stays NaN, as specified; the log says why.
        assert math.isnan(pipe.store.metrics["demographic_parity"])
        assert warnings == [f"The protected attribute 'g' has no rows of the {group} group {values}: its bias metrics "
                            "are not a number."]


# ---------------------------------------------------------------------------------------------
# Threshold test

def run_test_step(metrics, log, metrics_list=(accuracy, true_pos_rate, true_neg_rate), pipe=None, **kwargs):
    pipe = pipe or Host()
    pipe.store.metrics = metrics
    step = TestMetricIssue(metrics_list=list(metrics_list), **kwargs)
    assert step.execute(log, pipe) is None
    return pipe


def counters(pipe):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipe.aggregate_issues}


@pytest.mark.parametrize("interval, lower, upper, value, issues, aggregates", [
    ((0.5, 1.0), True, False, 0.2, [], {"accuracy_above_threshold": (1, 0)}),
    ((0.5, 1.0), True, False, 1.2, ["accuracy_above_threshold"], {"accuracy_above_threshold": (1, 1)}),
    ((0.5, 1.0), False, False, 0.2, ["accuracy_below_threshold"],
     {"accuracy_below_threshold": (1, 1), "accuracy_above_threshold": (1, 0)}),
    ((0.5, 1.0), False, False, 0.5, [], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
    ((0.5, 1.0), False, False, 1.0, [], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
    ((0.5, 1.0), False, True, 1.5, [], {"accuracy_below_threshold": (1, 0)}),
    ((0.5, 1.0), False, True, 0.1, ["accuracy_below_threshold"], {"accuracy_below_threshold": (1, 1)}),
    ((0.5, 1.0), True, False, float("nan"), ["accuracy_above_threshold"], {"accuracy_above_threshold": (1, 1)}),
    ((0.5, 1.0), False, False, float("nan"), ["accuracy_above_threshold"],
     {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
    # A value on the side of an ignored bound is not an issue.
    ((0.5, 1.0), False, True, float("nan"), [], {"accuracy_below_threshold": (1, 0)}),
    ((0.5, 1.0), True, True, 0.1, [], {}),
])
def test_classification(log, interval, lower, upper, value, issues, aggregates):
    pipe = run_test_step({"accuracy": value}, log, threshold_interval=interval, ignore_lower_threshold=lower,
                         ignore_upper_threshold=upper)
    assert [i.name for i in pipe.issues] == issues
    assert counters(pipe) == aggregates
    summary = pipe.store.issues_summary
    assert list(summary["issue"]) == issues and list(summary.columns) == ["issue", "feature", "metric", "segment"]
    for issue in pipe.issues:
        assert issue.segment == "all" and issue.metric is accuracy and issue.threshold == interval
        assert issue.metric_value is value or issue.metric_value == value
    for aggregate in pipe.aggregate_issues:
        assert aggregate.threshold == interval and aggregate.metric is accuracy
        assert aggregate.segments == ({"all"} if aggregate.issues_found else set())


def test_log_shows_the_effective_bounds(log, caplog):
    with caplog.at_level(logging.INFO):
        run_test_step({"accuracy": 0.8, "true_pos_rate": float("nan")}, log, threshold_interval=(0.5, 1.0),
                      ignore_lower_threshold=True)
    assert messages(caplog) == ["Threshold issues ['accuracy_above_threshold']",
                                "Min threshold = 0.5, Max threshold = 1.0",
                                "Threshold issues ['true_pos_rate_above_threshold']",
                                "Min threshold = nan, Max threshold = 1.0"]


def test_summary_rows_issues_and_aggregates_in_order(log):
    pipe = run_test_step({"true_neg_rate": 0.1, "accuracy": 0.2, "true_pos_rate": 0.9}, log,
                         threshold_interval=(0.5, 1.0), threshold_lookup={"accuracy": (0.1, 0.15), "other": (0, 0)})
    assert [a.name for a in pipe.aggregate_issues] == [
        "true_neg_rate_below_threshold", "true_neg_rate_above_threshold",
        "accuracy_below_threshold", "accuracy_above_threshold",
        "true_pos_rate_below_threshold", "true_pos_rate_above_threshold"]
    assert [(i.name, i.threshold) for i in pipe.issues] == [("true_neg_rate_below_threshold", (0.5, 1.0)),
                                                            ("accuracy_above_threshold", (0.1, 0.15))]
    summary = pipe.store.issues_summary
    assert summary.to_dict("records") == [
        {"issue": "true_neg_rate_below_threshold", "feature": None, "metric": "true_neg_rate", "segment": ["all"]},
        {"issue": "accuracy_above_threshold", "feature": None, "metric": "accuracy", "segment": ["all"]}]
    assert all(isinstance(a, IssueAggregate) for a in pipe.aggregate_issues)


def test_no_metrics_still_registers_the_global_segment(log):
    pipe = run_test_step({}, log, threshold_interval=(0.5, 1.0))
    assert pipe.issues == [] and pipe.aggregate_issues == []
    summary = pipe.store.issues_summary
    assert summary.empty and list(summary.columns) == ["issue", "feature", "metric", "segment"]
    [segment] = pipe.segments
    assert (segment.name, segment.business_rule, segment.number_of_samples) == ("all", "all", 0)
    assert len(segment.mask) == 0 and segment.tags == {"accuracy", "true_pos_rate", "true_neg_rate"}
    assert pipe.store.segment_business_rules == {"all": "all"}


def test_segments_in_the_store_are_kept_and_registered(log):
    pipe = Host()
    masks = {"young": np.array([True, False, True])}
    pipe.store.segment_masks = masks
    pipe.store.segment_business_rules = {"young": "age < 30"}
    run_test_step({"accuracy": 0.3}, log, pipe=pipe, threshold_interval=(0.5, 1.0), ignore_lower_threshold=False)
    assert pipe.store.segment_masks is masks and list(masks) == ["young", "all"]
    assert [(s.name, s.business_rule, s.number_of_samples) for s in pipe.segments] == [
        ("young", "age < 30", 2), ("all", "all", 0)]
    assert [i.segment for i in pipe.issues] == ["all"]


def test_segments_of_a_parent_store_get_all_there(log):
    parent = Host()
    parent.store.segment_masks = {}
    parent.store.segment_business_rules = {}
    pipe = Host(inherit_store=parent.store)
    run_test_step({}, log, pipe=pipe, threshold_interval=(0.5, 1.0))
    assert list(parent.store.segment_masks) == ["all"] and parent.store.segment_business_rules == {"all": "all"}


@pytest.mark.parametrize("metrics, kwargs, error, match", [
    ({"accuracy": 0.2}, {"threshold_interval": (0.9, 0.1)}, ValueError,
     "^The lower threshold cannot be greater than the upper threshold.$"),
    ({"accuracy": 0.2}, {"threshold_interval": (0.1, 0.5, 0.9)}, ValueError, "too many values to unpack"),
    ({"accuracy": None}, {"threshold_interval": (0.1, 0.5)}, TypeError, None),
    ({"unknown": 0.2}, {"threshold_interval": (0.1, 0.5)}, KeyError, "unknown"),
])
def test_failures(log, metrics, kwargs, error, match):
    with pytest.raises(error, match=match):
        run_test_step(metrics, log, **kwargs)


def test_store_without_metrics_fails_after_registering_segments(log):
    pipe = Host()
    with pytest.raises(AttributeError, match="metrics"):
        TestMetricIssue(threshold_interval=(0.5, 1.0), metrics_list=[accuracy]).execute(log, pipe)
    assert [s.name for s in pipe.segments] == ["all"]


def test_threshold_test_fields():
    step = TestMetricIssue((0.5, 1.0))
    assert step.threshold_lookup == {} and step.metrics_list is None
    assert (step.ignore_lower_threshold, step.ignore_upper_threshold) == (False, False)
    lookup = {"accuracy": (0, 1)}
    assert TestMetricIssue((0.5, 1.0), threshold_lookup=lookup).threshold_lookup is lookup


# ---------------------------------------------------------------------------------------------
# Scan pipelines

SCANS = [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline]
NO_DATASET = " object needs a Dataset object to read data from."
BOTH = "Both the upper and lower threshold cannot be ignored."


@pytest.mark.parametrize("cls, both_message", [(AccuracyMetricsScanPipeline, BOTH),
                                               (BiasMetricsScanPipeline, "A BiasMetricsScanPipeline" + NO_DATASET)])
def test_construction_checks(cls, both_message):
    with pytest.raises(ValueError, match=re.escape(both_message)):
        cls(ignore_lower_threshold=True, ignore_upper_threshold=True)
    with pytest.raises(ValueError, match=re.escape(BOTH)):
        cls(bias_dataset(), ignore_lower_threshold=1, ignore_upper_threshold="yes")
    sub = type("MyScan", (cls,), {})
    with pytest.raises(ValueError, match="^" + re.escape("A MyScan" + NO_DATASET) + "$"):
        sub()


@pytest.mark.parametrize("cls, kind, tag", [(AccuracyMetricsScanPipeline, "AccuracyMetricsIssue", "accuracy"),
                                            (BiasMetricsScanPipeline, "BiasMetricsIssue", "bias")])
def test_construction_defaults(cls, kind, tag):
    ds = bias_dataset()
    pipe = cls(ds, bias_params=PARAMS)
    assert cls.__doc__ == "The Data Pipeline" and isinstance(pipe, Pipeline)
    assert re.fullmatch(kind + r"Pipeline\d{4}", pipe.name)
    assert pipe.threshold_interval == (0.5, 1.0) and pipe.refit is False
    assert (pipe.ignore_lower_threshold, pipe.ignore_upper_threshold) == (True, False)
    assert pipe.threshold_lookup is None and pipe.metric_filter is None and pipe.steps is None
    assert pipe.model is None and pipe.state is PipelineState.IDLE
    store = pipe.store
    assert store.dataset is ds and store.bias_params is PARAMS and store.model is None
    assert store.tags == [f"scan {tag} metrics pipeline"]
    assert list(inspect.signature(cls).parameters) == [
        "dataset", "model", "refit", "bias_params", "threshold_lower", "threshold_upper", "ignore_lower_threshold",
        "ignore_upper_threshold", "metric_filter", "threshold_lookup", "kwargs"]
    assert cls.get_model_architecture.__doc__ == 'Return the model"s architecture'
    assert cls(ds, bias_params=PARAMS, threshold_lower=2, threshold_upper=1).threshold_interval == (2, 1)


@pytest.mark.parametrize("cls", SCANS)
def test_base_keywords(cls):
    pipe = cls(bias_dataset(), bias_params=PARAMS, name="scan", issue_storage_limit=3, record_to_db=False)
    assert (pipe.name, pipe.issue_storage_limit, pipe.record_to_db) == ("scan", 3, False)
    with pytest.raises(TypeError):
        cls(bias_dataset(), bias_params=PARAMS, store=object())
    with pytest.raises(TypeError):
        cls(bias_dataset(), bias_params=PARAMS, unknown=1)


@pytest.mark.parametrize("cls, blank", [(AccuracyMetricsScanPipeline, " "), (BiasMetricsScanPipeline, "  ")])
@pytest.mark.parametrize("params, in_features, warned", [
    (PARAMS, True, False), (PARAMS, False, True), (BiasParams(None, None, None, 1, 0), True, True),
    (None, True, True)])
def test_protected_column_warning(caplog, cls, blank, params, in_features, warned):
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        cls(bias_dataset(protected_in_features=in_features), bias_params=params)
    expected = ("Orva removed the column encoding the protected attribute values from the dataset. The models "
                f"are fitted{blank}and metrics are computed on a dataset without the protected attribute column. "
                f"The protected attribute values can be found in the{blank}protected_train or protected_valid "
                "fields of each dataset")
    assert messages(caplog) == ([expected] if warned else [])


@pytest.mark.parametrize("cls", SCANS)
def test_data_leak_warning_for_a_fitted_model(caplog, cls):
    model = Model(model_architecture=Fixed([0] * 8))
    with caplog.at_level(logging.WARNING, logger="orva.pipeline"):
        cls(bias_dataset(protected_in_features=True), model=model, bias_params=PARAMS)
        assert messages(caplog) == []
        model.fit(None, None)
        cls(bias_dataset(protected_in_features=True), model=model, bias_params=PARAMS)
    [message] = messages(caplog)
    assert message.startswith("Warning: potential data leak. You are evaluating a fitted model.")
    assert message.endswith("some observations that were previously in train can now be in test - which can skew "
                            "your results")


@pytest.mark.parametrize("cls, calc", [(AccuracyMetricsScanPipeline, CalculateAccuracyMetrics),
                                       (BiasMetricsScanPipeline, CalculateBiasMetrics)])
@pytest.mark.parametrize("with_pred, with_model, fit_first", [(True, True, False), (False, True, True),
                                                              (False, False, False)])
def test_steps_built_at_run(cls, calc, with_pred, with_model, fit_first):
    ds = bias_dataset(valid_pred=with_pred)
    model = Model(model_architecture=Fixed([1, 0, 0, 0, 1, 1, 1, 0])) if with_model else None
    pipe = cls(ds, model=model, bias_params=PARAMS, metric_filter=["accuracy", "demographic_parity"])
    pipe.init_steps()
    kinds = [type(s) for s in pipe.steps]
    assert kinds == ([FitModelStep] if fit_first else []) + [calc, TestMetricIssue]
    calc_step, test_step = pipe.steps[-2:]
    assert calc_step.metric_filter == ["accuracy", "demographic_parity"] and calc_step.bias_params is PARAMS
    assert calc_step.exclude_features == [] and list(calc_step.label) == list(ds.target_validation)
    assert (calc_step.pred is None) is not with_pred
    if cls is BiasMetricsScanPipeline:
        assert list(calc_step.protected) == list("AAAABBBB")
    assert test_step.metrics_list is (ACCURACY_METRICS if cls is AccuracyMetricsScanPipeline else BIAS_METRICS)
    assert test_step.threshold_interval == (0.5, 1.0) and test_step.threshold_lookup == {}
    if fit_first:
        assert pipe.steps[0].refit is False and list(pipe.steps[0].y) == list(ds.target_training)


@pytest.mark.parametrize("cls", SCANS)
def test_runs_reuse_steps_and_fit_once(cls):
    model = Model(model_architecture=Fixed([1, 0, 0, 0, 1, 1, 1, 0]))
    pipe = cls(bias_dataset(valid_pred=False), model=model, bias_params=PARAMS)
    pipe.run()
    steps = list(pipe.steps)
    pipe.run()
    assert pipe.steps == steps and len(steps) == 3 and model.model_architecture.fits == 1
    assert pipe.state is PipelineState.COMPLETE
    assert pipe.get_model() is model and pipe.get_model_fit() is model.model_fitted
    assert pipe.get_model_architecture() is model.model_architecture


def test_given_steps_are_run_unchanged():
    class Mark(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.marked = True

    mark = Mark()
    pipe = AccuracyMetricsScanPipeline(bias_dataset(), bias_params=PARAMS, steps=[mark])
    pipe.run()
    assert pipe.steps == [mark] and pipe.store.marked
    pipe = AccuracyMetricsScanPipeline(bias_dataset(), bias_params=PARAMS, steps=[])
    pipe.init_steps()
    assert len(pipe.steps) == 2


def test_init_steps_failure_leaves_state_unchanged():
    class Plain:
        """A dataset without protected values."""
        feature_names = ["f"]

        def get_metric_calculation_params(self):
            return [1.0], None, [1], None

    simple = Plain()
    pipe = BiasMetricsScanPipeline(simple, bias_params=PARAMS)
    with pytest.raises(AttributeError, match="get_protected_metric_calculation_params"):
        pipe.run()
    assert pipe.state is PipelineState.IDLE and pipe.steps is None
    with pytest.raises(AttributeError, match="issues_summary"):
        pipe.get_issues_summary()
    del pipe.store.dataset
    with pytest.raises(AttributeError, match="dataset"):
        pipe.init_steps()


# ---------------------------------------------------------------------------------------------
# End to end on the census sample

@pytest.fixture(scope="module")
def census_dataset():
    import orva
    from orva.datasets import BiasDatasetBuilder
    df = orva.load_sample("adultdataset").sample(3000, random_state=3).reset_index(drop=True)
    frame = df[["age", "education-num", "capital-gain", "capital-loss", "hours-per-week", "sex"]].copy()
    frame["income"] = (df["income"] == ">50K").astype(int)
    params = BiasParams("sex", "Male", "Female", 1, 0)
    ds = BiasDatasetBuilder.dataset(frame, label="income", bias_params=params, register_creation=False)
    return ds, params


def test_accuracy_scan_on_census(census_dataset, caplog):
    from sklearn.linear_model import LogisticRegression
    ds, params = census_dataset
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    pipe = AccuracyMetricsScanPipeline(dataset=ds, model=model, bias_params=params,
                                       threshold_lookup={"true_neg_rate": (0.0, 0.9)}, issue_storage_limit=100)
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.state is PipelineState.COMPLETE and model.model_fitted is not None
    values = pipe.store.metrics
    assert list(values) == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert 0.7 < values["accuracy"] < 1.0 and values["true_neg_rate"] > 0.9
    assert [i.name for i in pipe.issues] == ["true_neg_rate_above_threshold"]
    assert pipe.issues[0].threshold == (0.0, 0.9) and pipe.issues[0].segment == "all"
    assert counters(pipe) == {"accuracy_above_threshold": (1, 0), "true_pos_rate_above_threshold": (1, 0),
                              "true_neg_rate_above_threshold": (1, 1)}
    assert [(s.name, s.business_rule) for s in pipe.segments] == [("all", "all")]
    summary = pipe.get_issues_summary()
    assert summary.to_dict("records") == [{"issue": "true_neg_rate_above_threshold", "feature": None,
                                           "metric": "true_neg_rate", "segment": ["all"]}]
    assert "Fitting model" in messages(caplog)


def test_bias_scan_on_census(census_dataset):
    ds, params = census_dataset
    x, pred, y, _ = ds.get_metric_calculation_params()
    # Predictions that favour the privileged group: every man is predicted positive.
    protected = ds.get_protected_metric_calculation_params()
    ds_pred = np.where(protected == "Male", 1, y)
    model = Model(model_architecture=Fixed(ds_pred))
    pipe = BiasMetricsScanPipeline(dataset=ds, model=model, bias_params=params, ignore_lower_threshold=False,
                                   threshold_lower=-0.1, threshold_upper=0.1,
                                   metric_filter=["demographic_parity", "equal_odds_tnr", "equal_opportunity"])
    pipe.run()
    values = pipe.store.metrics
    assert list(values) == ["demographic_parity", "equal_odds_tnr", "equal_opportunity"]
    assert values["demographic_parity"] > 0.1 and values["equal_odds_tnr"] < -0.1
    assert values["equal_opportunity"] == pytest.approx(0.0)
    assert [i.name for i in pipe.issues] == ["demographic_parity_above_threshold", "equal_odds_tnr_below_threshold"]
    assert counters(pipe) == {
        "demographic_parity_below_threshold": (1, 0), "demographic_parity_above_threshold": (1, 1),
        "equal_odds_tnr_below_threshold": (1, 1), "equal_odds_tnr_above_threshold": (1, 0),
        "equal_opportunity_below_threshold": (1, 0), "equal_opportunity_above_threshold": (1, 0)}
    [segment] = pipe.segments
    assert segment.tags == {m.__name__ for m in BIAS_METRICS}
    assert list(pipe.get_issues_summary()["metric"]) == ["demographic_parity", "equal_odds_tnr"]
