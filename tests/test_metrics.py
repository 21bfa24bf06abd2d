"""The metric catalogues, the prediction metrics, their evaluation per protected group and the
individual-fairness metrics."""
import inspect
import itertools
import math
import warnings
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

import orva
from bench.reference import metrics as reference
from orva import calculation_handlers as ch
from orva import metrics as M

ACCURACY_NAMES = ["accuracy", "true_pos_rate", "true_neg_rate"]
BIAS_NAMES = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness"]
COUNT_METRICS = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
                 "equal_odds_tnr", "equal_opportunity"]


@pytest.fixture
def handlers(monkeypatch):
    """An empty handler registry for one test; returns the registering decorator factory."""
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", defaultdict(dict))
    return orva.proxy_calculation_for_type


@pytest.fixture
def registries():
    yield
    M.reset_metric_lists()


def same(got, expected):
    """Equal values of the same type, NaN equal to NaN."""
    if isinstance(expected, tuple):
        return type(got) is tuple and len(got) == len(expected) and all(map(same, got, expected))
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(got)
    return got == expected


# ---------------------------------------------------------------------------------------------
# Catalogue and registration

def test_catalogue_after_import():
    assert [f.__name__ for f in M.ACCURACY_METRICS] == ACCURACY_NAMES
    assert [f.__name__ for f in M.BIAS_METRICS] == BIAS_NAMES
    for f in M.ACCURACY_METRICS + M.BIAS_METRICS:
        assert getattr(M, f.__name__) is f
        assert f.__annotations__ == {"return": dict} and f.__module__ == "orva.metrics"
        assert callable(f.__wrapped__)  # the custom_metric wrapper around the metric function
    assert M.accuracy(pred=[1, 1, 1, 0, 0, 1], label=[1, 0, 1, 0, 1, 0]) == {"accuracy": 0.5}
    assert list(M.METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"), ("true_pos_rate", "True Positive Rate"), ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"), ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"), ("equal_opportunity", "Equal Opportunity")]
    assert getattr(M, "__final_metric_counts") == {"ACCURACY_METRICS": 3, "BIAS_METRICS": 5}
    assert M.__doc__ is None and not hasattr(M, "__all__")
    for name in ("metric_diff", "metric_protected", "predictions_changed", "individual_fairness_cf"):
        assert not hasattr(getattr(M, name), "__wrapped__")
    assert str(inspect.signature(M.accuracy_metric)) == "(f: Callable) -> Callable"
    assert str(inspect.signature(M.reset_metric_lists)) == "() -> None"
    assert M.reset_metric_lists.__doc__ == "Reset metrics by removing metrics added since we loaded this module"
    assert list(inspect.signature(M.individual_fairness).parameters) == ["data", "pred", "args", "kwargs"]


def test_user_metrics_join_the_catalogues_and_reset_removes_them(registries):
    @M.accuracy_metric
    @orva.custom_metric
    def mean_prediction(pred, **kwargs):
        return float(np.mean(pred))

    def bare(pred, **kwargs):
        return 1

    assert M.bias_metric(bare) is bare and M.bias_metric(bare) is bare  # listed twice, unchanged
    assert M.ACCURACY_METRICS[3] is mean_prediction and mean_prediction(pred=[0, 1]) == {"mean_prediction": 0.5}
    assert [f.__name__ for f in M.BIAS_METRICS] == BIAS_NAMES + ["bare", "bare"]
    accuracy_list = M.ACCURACY_METRICS
    assert M.reset_metric_lists() is None
    assert accuracy_list is M.ACCURACY_METRICS  # changed in place
    assert [f.__name__ for f in M.ACCURACY_METRICS] == ACCURACY_NAMES
    assert [f.__name__ for f in M.BIAS_METRICS] == BIAS_NAMES
    M.reset_metric_lists()  # nothing to remove
    assert len(M.ACCURACY_METRICS) == 3 and len(M.BIAS_METRICS) == 5


# ---------------------------------------------------------------------------------------------
# Prediction metrics

@pytest.mark.parametrize("metric, kwargs, expected", [
    ("accuracy", dict(pred=[1, 1, 1, 0, 0, 1], label=[1, 0, 1, 0, 1, 0]), 0.5),
    ("accuracy", dict(pred=[1, 0, 1], label=[1, 1, 1]), 0.67),
    ("accuracy", dict(pred=[1] * 8, label=[1] + [0] * 7), 0.12),      # an exact half goes to the even hundredth
    ("accuracy", dict(pred=[1] * 8, label=[1] * 3 + [0] * 5), 0.38),
    ("accuracy", dict(pred=[1] * 40, label=[1] + [0] * 39), 0.02),    # as NumPy rounds 0.025 (Python's round: 0.03)
    ("true_pos_rate", dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    ("equal_odds_tpr", dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    ("equal_opportunity", dict(pred=[1, 1, 1, 0, 0, 0], label=[1, 1, 1, 0, 1, 0], positive_outcome_label=1), 0.75),
    ("true_pos_rate", dict(pred=[1, 0, 1], label=[1, 1, 1], positive_outcome_label=1), 2 / 3),  # not rounded
    ("true_neg_rate", dict(pred=[0, 1, 1, 1, 1, 0], label=[0, 0, 1, 1, 0, 0], negative_outcome_label=0), 0.5),
    ("equal_odds_tnr", dict(pred=[0, 1, 1, 1, 1, 0], label=[0, 0, 1, 1, 0, 0], negative_outcome_label=0), 0.5),
    ("demographic_parity", dict(pred=[0, 0, 1, 1, 1, 0], positive_outcome_label=0), 0.5),
    ("true_pos_rate", dict(pred=[1, 0], label=[0, 0], positive_outcome_label=1), np.nan),
    ("true_pos_rate", dict(pred=[1, 0], label=[1, 0]), np.nan),       # outcome label left at None
    ("true_neg_rate", dict(pred=[1, 0], label=[1, 1], negative_outcome_label=0), np.nan),
    ("demographic_parity", dict(pred=[], positive_outcome_label=1), np.nan),
])
def test_worked_examples(metric, kwargs, expected):
    kwargs.update(protected=[0] * len(kwargs["pred"]), privileged=1)  # extra keywords change nothing
    result = getattr(M, metric)(**kwargs)
    assert list(result) == [metric]
    expected = np.float64(expected) if not np.isnan(expected) else np.nan
    assert same(result[metric], expected)


def test_accuracy_of_nothing_is_nan_with_numpy_warning():
    with pytest.warns(RuntimeWarning):
        assert np.isnan(M.accuracy(pred=[], label=[])["accuracy"])


def test_predictions_changed():
    result = M.predictions_changed(np.array([1, 1, 1, 0, 0, 0, 1, 0]), pd.Series([0, 0, 0, 1, 1, 0, 1, 0]), 1, 0)
    assert list(result.items()) == [("pos_outcome_changed", 3), ("neg_outcome_changed", 2),
                                    ("all_outcome_changed", 5), ("count_all_pos_changed", -1),
                                    ("count_all_neg_changed", 1)]
    assert all(isinstance(v, np.integer) for v in result.values())
    with pytest.raises(TypeError):
        M.predictions_changed([1, 0], [0, 1], 1, 0)


def _columns(n, rng):
    """Prediction, label and protected columns of every kind the metrics meet, NaN and odd layouts
    included."""
    base = rng.integers(-1, 3, n)
    floats = base.astype(float)
    floats[base == -1] = np.nan
    wide = np.stack([base, -base], axis=1)
    text = np.array(["a", "0", "1", "b"], dtype=object)[base + 1]
    return {
        "text": text, "text-missing": np.where(base == -1, None, text), "text-series": pd.Series(text),
        "int64": base, "int8": base.astype(np.int8), "uint16": base.astype(np.uint16), "bool": base > 0,
        "float": floats, "halves": np.where(base > 0, 0.5, base).astype(float), "float32": base.astype(np.float32),
        "object": base.astype(object), "series": pd.Series(base, index=rng.permutation(n)),
        "strided": wide[:, 0], "big-endian": base.astype(">i8"), "huge": base + 2**53,
    }


OUTCOMES = [1, 0, 1.0, 0.5, True, np.int64(1), np.float64(0), np.float32(1), None, 2**53, "1", np.uint64(2**63)]


def _call(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            return fn(*args, **kwargs)
        except Exception as e:
            return ("raises", type(e))


@pytest.mark.parametrize("n", [1, 9, 4099])
def test_metrics_equal_the_numpy_computation(n):
    # Every pairing of column kinds and outcome labels: same value, same type, same error.
    rng = np.random.default_rng(n)
    columns = _columns(n, rng)
    for (pk, pred), (lk, label) in itertools.product(columns.items(), columns.items()):
        for pos in OUTCOMES:
            cases = [
                (M.accuracy, dict(pred=pred, label=label), reference.accuracy, (pred, label)),
                (M.true_pos_rate, dict(pred=pred, label=label, positive_outcome_label=pos),
                 reference.true_pos_rate, (pred, label, pos)),
                (M.true_neg_rate, dict(pred=pred, label=label, negative_outcome_label=pos),
                 reference.true_neg_rate, (pred, label, pos)),
                (M.demographic_parity, dict(pred=pred, positive_outcome_label=pos),
                 reference.demographic_parity, (pred, pos)),
            ]
            for metric, kwargs, ref, args in cases:
                got = _call(metric, **kwargs)
                got = got[metric.__name__] if isinstance(got, dict) else got
                assert same(got, _call(ref, *args)), (metric.__name__, pk, lk, pos)


def test_handler_takes_over_the_metric(handlers):
    seen = {}

    @handlers("accuracy", pd.DataFrame)
    def accuracy_on_frames(**kwargs):
        seen.update(kwargs)
        return "from handler"

    frame = pd.DataFrame({"x": [1]})
    unconvertible = object()  # never turned into an array
    assert M.accuracy(pred=unconvertible, label="y", data=frame, protected=3) == {"accuracy": "from handler"}
    assert list(seen) == ["pred", "label", "data", "protected"] and seen["pred"] is unconvertible
    # NumPy data, or no data with list predictions: no handler for those types.
    assert M.accuracy(pred=[1, 0], label=[1, 1], data=np.zeros((2, 1))) == {"accuracy": 0.5}
    assert M.accuracy(pred=[1, 0], label=[1, 1], data=None) == {"accuracy": 0.5}

    handlers("accuracy", list)(lambda **kw: "for lists")
    assert M.accuracy(pred=[1, 0], label=[1, 1]) == {"accuracy": "for lists"}

    class SubFrame(pd.DataFrame):
        pass

    # The DataFrame handler does not serve a subclass, and data, not pred, chooses.
    assert M.accuracy(pred=[1, 0], label=[1, 1], data=SubFrame({"x": [1, 2]})) == {"accuracy": 0.5}

    @handlers("true_pos_rate", pd.DataFrame)
    def failing(**kwargs):
        raise KeyError("no fallback")

    with pytest.raises(KeyError):
        M.true_pos_rate(pred=[1], label=[1], positive_outcome_label=1, data=frame)


def test_equal_odds_handlers(handlers):
    frame = pd.DataFrame({"x": [1, 2]})
    kwargs = dict(pred=np.array([1, 0]), label=np.array([1, 1]), positive_outcome_label=1, data=frame)
    handlers("true_pos_rate", pd.DataFrame)(lambda **kw: "rate handler")
    # The inner call does not pass `data` on: its handler is looked up by the type of pred.
    assert M.equal_odds_tpr(**kwargs) == {"equal_odds_tpr": 0.5}
    handlers("true_pos_rate", np.ndarray)(lambda **kw: "rate handler for arrays")
    assert M.equal_opportunity(**kwargs) == {"equal_opportunity": "rate handler for arrays"}
    handlers("equal_odds_tpr", pd.DataFrame)(lambda **kw: "own handler")
    assert M.equal_odds_tpr(**kwargs) == {"equal_odds_tpr": "own handler"}


# ---------------------------------------------------------------------------------------------
# Group evaluation

TPR_EXAMPLE = dict(pred=np.array([1, 1, 1, 0, 0, 1, 1, 1, 1, 1]), label=np.array([1, 0, 1, 1, 1, 1, 0, 1, 1, 0]),
                   protected=np.array([1, 1, 1, 1, 1, 0, 0, 0, 0, 0]), privileged=1, unprivileged=0,
                   positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("wrap", [np.asarray, pd.Series])
def test_true_positive_rate_example(wrap):
    kwargs = {k: wrap(v) if isinstance(v, np.ndarray) else v for k, v in TPR_EXAMPLE.items()}
    assert M.metric_protected(M.true_pos_rate, **kwargs) == {
        "true_pos_rate": ("privileged", 0.5, "unprivileged", 1.0)}
    assert M.metric_diff(M.true_pos_rate, **kwargs) == {"true_pos_rate": -0.5}
    kwargs["pred"] = wrap(np.array([1, 1, 1, 0, 0, 0, 1, 0, 0, 1]))  # unprivileged rate 0
    assert np.isnan(M.metric_diff(M.true_pos_rate, **kwargs)["true_pos_rate"])


def spy(name, values, calls):
    """A metric that records its keywords and returns the next of `values`."""
    values = iter(values)

    def metric(**kwargs):
        calls.append(kwargs)
        return {name: next(values), "other": 99}

    metric.__name__ = name
    return metric


@pytest.mark.parametrize("privileged_value, unprivileged_value, expected", [
    (0.3, 0, np.nan), (0, 0.0, np.nan), (0.5, np.float64(0), np.nan), (0.5, np.nan, np.nan), (0.5, 0.25, 0.25),
])
def test_metric_diff_of_group_values(privileged_value, unprivileged_value, expected):
    calls = []
    metric = spy("mine", [privileged_value, unprivileged_value], calls)
    result = M.metric_diff(metric, **TPR_EXAMPLE)["mine"]
    assert (np.isnan(result) if np.isnan(expected) else result == expected)
    assert len(calls) == 2


def test_group_inputs_reach_the_metric():
    calls = []
    metric = spy("mine", ["p", "u"], calls)
    kwargs = dict(TPR_EXAMPLE, protected=np.array([1, 1, 2, 2, 3, 3, 0, 0, 0, 0]), privileged=[1, 3],
                  unprivileged=7)
    assert M.metric_protected(metric, **kwargs, extra="ignored") == {"mine": ("privileged", "p", "unprivileged", "u")}
    privileged_call, unprivileged_call = calls
    assert list(privileged_call) == ["pred", "label", "positive_outcome_label", "negative_outcome_label"]
    np.testing.assert_array_equal(privileged_call["pred"], [1, 1, 0, 1])   # rows of values 1 and 3
    assert len(unprivileged_call["pred"]) == 0                             # no row: called all the same
    calls.clear()
    data = pd.DataFrame({"x": range(10)})
    M.metric_diff(spy("mine", [1, 2], calls), **kwargs, data=data, extra="handler only")
    assert list(calls[0]) == ["pred", "label", "data", "positive_outcome_label", "negative_outcome_label"]
    assert list(calls[0]["data"]["x"]) == [0, 1, 4, 5]


def test_counterfactual_metric_is_never_called(handlers):
    def individual_fairness_cf(**kwargs):
        raise AssertionError("called")

    handlers("metric_diff", np.ndarray)(lambda *a, **kw: "handler")
    assert same(M.metric_protected(individual_fairness_cf, **TPR_EXAMPLE)["individual_fairness_cf"],
                ("privileged", np.nan, "unprivileged", np.nan))
    assert np.isnan(M.metric_diff(M.individual_fairness_cf, **TPR_EXAMPLE)["individual_fairness_cf"])


def test_metric_diff_handler(handlers):
    seen = []

    @handlers("metric_diff", pd.DataFrame)
    def diff_on_frames(*args, **kwargs):
        seen.append((args, kwargs))
        return 0.125

    frame = pd.DataFrame({"x": range(10)})
    t = TPR_EXAMPLE
    result = M.metric_diff(M.accuracy, t["pred"], t["label"], t["protected"], frame, t["privileged"],
                           t["unprivileged"], t["positive_outcome_label"], t["negative_outcome_label"], "first",
                           mine=1)
    assert result == {"accuracy": 0.125}
    (args, kwargs), = seen
    assert args == ("first",)
    assert list(kwargs) == ["metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                            "positive_outcome_label", "negative_outcome_label", "mine"]
    assert kwargs["pred"] is TPR_EXAMPLE["pred"] and kwargs["metric"] is M.accuracy
    # Not for NumPy data, nor for a subclass of the registered type.
    expected = reference.metric_diff(reference.as_metric("accuracy"), **TPR_EXAMPLE)
    assert M.metric_diff(M.accuracy, data=frame.to_numpy(), **TPR_EXAMPLE) == expected

    class SubFrame(pd.DataFrame):
        pass

    calls = []
    assert M.metric_diff(spy("mine", [1, 2], calls), data=SubFrame(frame), **TPR_EXAMPLE) == {"mine": -1}
    # Without data, the type of pred chooses.
    handlers("metric_diff", np.ndarray)(lambda **kw: kw["data"])
    assert M.metric_diff(M.accuracy, **TPR_EXAMPLE) == {"accuracy": None}


def test_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        M.metric_diff()
    with pytest.raises(KeyError):
        M.metric_protected(lambda **kw: {"other": 1}, **TPR_EXAMPLE)
    with pytest.raises(TypeError):  # a list cannot be cut to a group
        M.metric_diff(M.accuracy, **dict(TPR_EXAMPLE, pred=[1] * 10))
    with pytest.raises(IndexError):
        M.metric_diff(M.accuracy, **dict(TPR_EXAMPLE, pred=np.ones(9, dtype=int)))


GROUPS = [1, 0, [1, 2], (0, 1.0), [2.5, 1], 0.5, None, [], "a", ["b", "a"], ("1", 1), np.array([1]), np.nan,
          [True], 2**53]


def _same_group_values(**kwargs):
    for name in ("accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"):
        for ours, ref in ((M.metric_protected, reference.metric_protected), (M.metric_diff, reference.metric_diff)):
            got = _call(ours, getattr(M, name), **kwargs)
            expected = _call(ref, reference.as_metric(name), **kwargs)
            got, expected = (x[name] if isinstance(x, dict) else x for x in (got, expected))
            if not same(got, expected):
                return ours.__name__, name
    return None


@pytest.mark.parametrize("n", [0, 7, 4099])
def test_group_evaluation_equals_the_numpy_computation(n):
    rng = np.random.default_rng(n)
    columns = _columns(n, rng)
    label = rng.integers(0, 2, n)
    common = dict(label=label, positive_outcome_label=1, negative_outcome_label=0)
    # Every kind of protected column against every kind of group values ...
    for (kind, protected), (privileged, unprivileged) in itertools.product(
            columns.items(), zip(GROUPS, GROUPS[1:] + GROUPS[:1])):
        assert _same_group_values(pred=columns["int64"], protected=protected, privileged=privileged,
                                  unprivileged=unprivileged, **common) is None, (kind, privileged, unprivileged)
    # ... and every kind of predictions, with and without data.
    datas = [None, pd.DataFrame({"x": np.arange(n)}), np.zeros((n, 2))]
    for (kind, pred), data in itertools.product(columns.items(), datas):
        assert _same_group_values(pred=pred, protected=columns["float"], data=data, privileged=[1, 2],
                                  unprivileged=0, **common) is None, (kind, type(data))
    # Text labels and groups, with every kind of predictions and protected values.
    for (pk, pred), (gk, protected), outcome in itertools.product(columns.items(), columns.items(), ["1", "b", 1]):
        for label in (columns["text"], columns["text-missing"]):
            text = dict(label=label, positive_outcome_label=outcome, negative_outcome_label="0")
            assert _same_group_values(pred=pred, protected=protected, privileged="a", unprivileged=["b", "0"],
                                      **text) is None, (pk, gk, outcome)


def test_built_in_group_values_are_counted_in_one_pass(monkeypatch):
    # Each group call of a metric looks its handler up; the counting pass looks it up once.
    lookups = []
    real = M.get_calculation_handler
    monkeypatch.setattr(M, "get_calculation_handler", lambda name, atype: lookups.append(name) or real(name, atype))
    series = {k: pd.Series(v) if isinstance(v, np.ndarray) else v for k, v in TPR_EXAMPLE.items()}
    texts = {1: "m", 0: "f"}
    text = dict(series, protected=series["protected"].map(texts), privileged="m", unprivileged="f")
    for kwargs in (TPR_EXAMPLE, series, text,
                   dict(text, pred=text["pred"].map(texts).to_numpy(), label=text["label"].map(texts),
                        positive_outcome_label="m", negative_outcome_label="f")):
        lookups.clear()
        assert M.metric_diff(M.equal_odds_tpr, **kwargs) == {"equal_odds_tpr": -0.5}
        assert lookups == ["metric_diff", "equal_odds_tpr", "true_pos_rate"]
    # Replacing the rate that equal_odds_tpr delegates to takes the metric path again.
    def true_pos_rate(**kwargs):
        return 0.5

    monkeypatch.setattr(M, "true_pos_rate", orva.custom_metric(true_pos_rate))
    assert M.metric_diff(M.equal_odds_tpr, **TPR_EXAMPLE) == {"equal_odds_tpr": np.float64(0)}


# ---------------------------------------------------------------------------------------------
# Individual fairness

def fairness_example():
    rows = ([([2, 3, 4, 5, 6], 1, 1)] * 8 + [([8, 9, 10, 11, 12], 2, 0)] * 8 + [([14, 15, 16, 17, 18], 1, 1)] * 2
            + [([15, 16, 17, 18, 19], 2, 1)] * 2)
    data = pd.DataFrame([r[0] for r in rows], columns=list("abcde"))
    return dict(data=data, pred=np.array([r[2] for r in rows]), label=np.zeros(20, dtype=int),
                protected=np.array([r[1] for r in rows]), privileged=1, unprivileged=2,
                positive_outcome_label=1, negative_outcome_label=0)


def test_individual_fairness_example():
    kwargs = fairness_example()
    assert M.individual_fairness(**kwargs) == {"individual_fairness": 0.96}
    assert M.individual_fairness(**kwargs)["individual_fairness"] == reference.individual_fairness(
        kwargs["data"], kwargs["pred"])
    assert M.metric_protected(M.individual_fairness, **kwargs) == {
        "individual_fairness": ("privileged", 1.0, "unprivileged", 0.88)}
    assert M.metric_diff(M.individual_fairness, **kwargs) == {"individual_fairness": 0.12}
    assert M.individual_fairness_cf(**kwargs) == {"individual_fairness_cf": 1.0}


def test_individual_fairness_sizes_and_extremes():
    kwargs = fairness_example()
    nine = dict(kwargs, data=kwargs["data"][:9], pred=kwargs["pred"][:9], protected=kwargs["protected"][:9])
    assert np.isnan(M.individual_fairness(**nine)["individual_fairness"])
    assert np.isnan(M.individual_fairness_cf(**nine)["individual_fairness_cf"])
    ten = dict(kwargs, data=kwargs["data"][6:16], pred=kwargs["pred"][6:16])
    assert M.individual_fairness(**ten) == {"individual_fairness": reference.individual_fairness(
        ten["data"], ten["pred"])}
    assert M.individual_fairness(data=kwargs["data"], pred=np.ones(20)) == {"individual_fairness": 1.0}
    # Positional order: data first for individual_fairness, pred first for the counterfactual.
    assert M.individual_fairness(kwargs["data"], kwargs["pred"], "ignored", label=1) == {"individual_fairness": 0.96}
    # No privileged neighbour predicted positive: 0.0; no unprivileged row predicted negative: NaN.
    no_positive = dict(kwargs, pred=np.where(kwargs["protected"] == 1, 0, kwargs["pred"]))
    assert M.individual_fairness_cf(**no_positive) == {"individual_fairness_cf": 0.0}
    assert np.isnan(M.individual_fairness_cf(**dict(kwargs, pred=np.ones(20)))["individual_fairness_cf"])
    with pytest.raises(IndexError):
        M.individual_fairness(pred=kwargs["pred"])


def test_individual_fairness_of_text_outcomes():
    # Outcomes given as text count as 1 (the positive outcome) and 0, as if coded beforehand.
    kwargs = fairness_example()
    text = dict(kwargs, pred=np.where(kwargs["pred"] == 1, ">50K", "<=50K"), positive_outcome_label=">50K",
                negative_outcome_label="<=50K")
    for pred in (text["pred"], pd.Series(text["pred"])):
        assert M.individual_fairness(**dict(text, pred=pred)) == {"individual_fairness": 0.96}
        assert M.metric_diff(M.individual_fairness, **dict(text, pred=pred)) == {"individual_fairness": 0.12}


def test_individual_fairness_on_random_data():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(300, 4))
    for pred in (rng.integers(0, 2, 300), rng.random(300)):
        assert same(M.individual_fairness(data=data, pred=pred)["individual_fairness"],
                    reference.individual_fairness(data, pred))


def text_features(rng, rows=120):
    """Features as users hold them (text categories beside numbers), and the same features coded:
    each category as its rank among the sorted categories, numbers as floats."""
    colours = rng.choice(["red", "green", "blue", "amber"], rows)
    sizes = rng.choice(["S", "M", "L"], rows)
    numbers = rng.normal(size=rows)
    held = pd.DataFrame({"colour": colours, "size": sizes, "x": numbers})
    codes = pd.DataFrame({"colour": np.unique(colours, return_inverse=True)[1],
                          "size": np.unique(sizes, return_inverse=True)[1], "x": numbers})
    return held, codes


@pytest.mark.parametrize("form", ["object", "category", "string"])
def test_individual_fairness_reads_text_features_as_codes(form):
    rng = np.random.default_rng(11)
    held, codes = text_features(rng)
    held = held.astype({"colour": form, "size": form})
    pred, protected = rng.integers(0, 2, len(held)), rng.integers(0, 2, len(held))
    for data in (held, held.to_numpy(dtype=object)):
        kwargs = dict(pred=pred, protected=protected, privileged=1, unprivileged=0, positive_outcome_label=1,
                      negative_outcome_label=0)
        assert M.individual_fairness(data=data, pred=pred) == M.individual_fairness(data=codes.to_numpy(), pred=pred)
        assert M.metric_diff(M.individual_fairness, data=data, label=pred, **kwargs) == M.metric_diff(
            M.individual_fairness, data=codes, label=pred, **kwargs)
        assert M.individual_fairness_cf(data=data, **kwargs) == M.individual_fairness_cf(data=codes, **kwargs)


@pytest.mark.parametrize("label", [
    np.array([1.0, 0.0, 1.0, 1.0, np.nan] * 2),  # counted natively
    np.array([1, 0, 1, 1, None] * 2, dtype=object),  # counted by NumPy
    pd.Series([">50K", "<=50K", ">50K", ">50K", None] * 2),
])
def test_rows_without_a_label_are_left_out(label, caplog):
    """Every fifth label is missing and every labelled row is predicted right."""
    labelled = pd.Series(label).dropna().iloc[0]
    pred = np.array([labelled if pd.isna(v) else v for v in label], dtype=object if isinstance(labelled, str) else float)
    with caplog.at_level("INFO", logger="orva.metrics"):
        assert M.accuracy(pred=pred, label=label)["accuracy"] == 1.0
    assert [r.getMessage() for r in caplog.records] == ["accuracy: 2 rows without a label are left out"]
    groups = M.metric_protected(M.accuracy, pred=pred, label=label, protected=np.arange(10) % 2, privileged=1,
                                unprivileged=0)
    assert groups["accuracy"] == ("privileged", 1.0, "unprivileged", 1.0)


def test_pandas_missing_label_counts_as_none_does():
    # NumPy cannot read pandas' NA as a truth value: a label without a value, as None is.
    pred = np.array([">50K", "<=50K", ">50K", "<=50K", ">50K", "<=50K"], dtype=object)
    labels = [">50K", None, "<=50K", "<=50K", None, ">50K"]
    with_none, with_na = (np.array([m if v is None else v for v in labels], dtype=object) for m in (None, pd.NA))
    groups = dict(protected=np.array(["a", "b"] * 3, dtype=object), privileged="a", unprivileged="b")
    for metric in M.ACCURACY_METRICS + [m for m in M.BIAS_METRICS if m is not M.individual_fairness]:
        expected = metric(pred=pred, label=with_none, positive_outcome_label=">50K", negative_outcome_label="<=50K",
                          **groups)
        assert metric(pred=pred, label=with_na, positive_outcome_label=">50K", negative_outcome_label="<=50K",
                      **groups) == expected, metric.__name__


def test_individual_fairness_places_rows_with_missing_values_at_the_column_mean():
    data = np.column_stack([np.arange(12.0), np.arange(12.0) % 3])
    data[[2, 7], 0] = np.nan
    pred = np.arange(12) % 2
    value = M.individual_fairness(data=data, pred=pred)["individual_fairness"]
    assert value == reference.individual_fairness(data, pred) and not np.isnan(value)


@pytest.mark.parametrize("make", [
    lambda rng: rng.integers(0, 3, size=(400, 5)),  # many ties and duplicate rows
    lambda rng: rng.integers(0, 2, size=(60, 3)).astype(bool),
    lambda rng: np.column_stack([rng.normal(size=200), np.full(200, 4.0), rng.integers(0, 4, 200)]),
    lambda rng: np.where(rng.random((300, 3)) < 0.1, np.nan, rng.integers(0, 4, size=(300, 3))),
    lambda rng: np.asfortranarray(rng.integers(0, 6, size=(5000, 4)).astype(float)),  # queried on threads
    # many columns, where a query walks nearly every leaf (of uneven sizes), with ties
    lambda rng: np.column_stack([rng.integers(0, 9, size=(2999, 10)), rng.normal(size=(2999, 3)).round(1)]),
    # every row many times over (more copies than neighbours, and fewer), in a shuffled order
    lambda rng: rng.permutation(np.repeat(rng.normal(size=(80, 3)), rng.integers(1, 25, 80), axis=0)),
    lambda rng: np.tile(rng.integers(0, 4, size=(700, 6)), (12, 1)),
    # a table of codes beside one continuous column, each row three times over, shuffled: the copies
    # of a row sit in different leaves and most nodes' balls hold the query row
    lambda rng: rng.permutation(np.tile(np.column_stack([rng.integers(0, 2 + np.arange(12) % 7, size=(1500, 12)),
                                                         rng.normal(size=1500)]), (3, 1))),
    lambda rng: np.zeros((40, 2)),  # one point
])
def test_individual_fairness_finds_the_neighbours_of_the_literal_search(make):
    """The direct neighbour search gives every row the same ten neighbours, in the same order, as
    StandardScaler and NearestNeighbors(algorithm="ball_tree") called as they are, ties included."""
    data = make(np.random.default_rng(3))
    assert np.array_equal(M._neighbour_indices(data), reference.neighbours(data))
    pred = np.random.default_rng(4).random(len(data))
    assert same(M.individual_fairness(data=data, pred=pred)["individual_fairness"],
                reference.individual_fairness(data, pred))


def test_individual_fairness_general_way_for_other_inputs(monkeypatch):
    rng = np.random.default_rng(8)
    data = rng.integers(0, 3, size=(50, 3)).astype(float)
    pred = rng.integers(0, 2, 50)
    direct = M.individual_fairness(data=data, pred=pred)
    # A replaced neighbour search is called as it is, and agrees.
    calls = []

    class Counting(M.NearestNeighbors):
        def kneighbors(self, *args, **kwargs):
            calls.append(1)
            return super().kneighbors(*args, **kwargs)

    monkeypatch.setattr(M, "NearestNeighbors", Counting)
    assert M.individual_fairness(data=data, pred=pred) == direct and calls
    monkeypatch.undo()
    # Infinite values reach the scaler, with its error.
    with pytest.raises(ValueError, match="infinity"):
        M.individual_fairness(data=np.where(data == 2, np.inf, data), pred=pred)
