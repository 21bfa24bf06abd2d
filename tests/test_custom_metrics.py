"""custom_metric and the keyword mappers."""
import functools
import inspect
import pickle

import pytest

import orva
from orva import custom_metrics as cm

CONVENTION = dict(pred=[1, 0], label=[1, 1], data="rows", protected=["a", "b"], privileged="a",
                  unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)


def test_top_level_names_are_the_modules_objects():
    for name in ("custom_metric", "prediction_values", "actual_values", "positive_outcome",
                 "negative_outcome", "data_values", "privileged_class", "unprivileged_class"):
        assert getattr(orva, name) is getattr(cm, name)
    assert not hasattr(orva, "protected_values") and callable(cm.protected_values)
    order = [name for name in orva.__all__ if name in (
        "custom_metric", "prediction_values", "actual_values", "positive_outcome", "negative_outcome",
        "data_values", "privileged_class", "unprivileged_class")]
    assert order == ["custom_metric", "prediction_values", "actual_values", "positive_outcome",
                     "negative_outcome", "data_values", "privileged_class", "unprivileged_class"]


@pytest.mark.parametrize("mapper, parameter, keyword", [
    (cm.prediction_values, "target_keyword", "pred"), (cm.actual_values, "akeyword", "label"),
    (cm.protected_values, "akeyword", "protected"), (cm.data_values, "akeyword", "data"),
    (cm.positive_outcome, "akeyword", "positive_outcome_label"),
    (cm.negative_outcome, "akeyword", "negative_outcome_label"),
    (cm.privileged_class, "akeyword", "privileged"), (cm.unprivileged_class, "akeyword", "unprivileged"),
])
def test_each_mapper_maps_its_keyword(mapper, parameter, keyword):
    assert list(inspect.signature(mapper).parameters) == [parameter]

    @mapper("mine")
    def f(mine):
        return mine

    assert f(**CONVENTION) is CONVENTION[keyword]


def test_metric_sees_its_own_parameter_names():
    @orva.custom_metric
    @orva.prediction_values("predictions")
    def gini_index(predictions):
        """Gini of the predictions."""
        return sum(predictions)

    assert gini_index(**CONVENTION) == {"gini_index": 1}
    assert gini_index.__name__ == "gini_index" and gini_index.__doc__ == "Gini of the predictions."
    assert gini_index.__module__ == __name__
    assert inspect.signature(gini_index) == inspect.signature(gini_index.__wrapped__.__wrapped__)


def function_of(predictions, actual):
    return (predictions, actual)


@pytest.mark.parametrize("stack", [
    lambda f: cm.actual_values("actual")(cm.prediction_values("predictions")(f)),
    lambda f: cm.prediction_values("predictions")(cm.actual_values("actual")(f)),
])
def test_stacking_order_does_not_matter(stack):
    assert stack(function_of)(pred="p", label="l", data="d") == ("p", "l")


def test_values_and_names_after_mapping():
    received = {}

    @cm.data_values("my_data")
    @cm.prediction_values("my_predictions")
    def f(my_data, my_predictions, **rest):
        received.update(my_data=my_data, my_predictions=my_predictions, rest=rest)

    f(**CONVENTION)
    assert received["my_data"] == "rows" and received["my_predictions"] == [1, 0]
    # A `**` parameter drops nothing: the other keywords arrive too.
    assert set(received["rest"]) == set(CONVENTION) - {"pred", "data"}

    @cm.prediction_values("predictions")
    def g(predictions):
        return predictions

    assert g(pred="system", predictions="own") == "system"


def test_keyword_only_parameters_never_receive_a_mapped_value():
    @cm.prediction_values("predictions")
    def required(*, predictions):
        return predictions

    @cm.prediction_values("predictions")
    def defaulted(*, predictions="default"):
        return predictions

    with pytest.raises(TypeError, match="predictions"):
        required(pred=1)
    assert defaulted(pred=1) == "default"


def test_mapper_above_custom_metric_drops_nothing():
    @cm.prediction_values("predictions")
    @orva.custom_metric
    def metric(predictions):
        return predictions

    with pytest.raises(TypeError, match="unexpected keyword argument 'label'"):
        metric(pred=1, label=2)
    assert metric(pred=1) == {"metric": 1}


def test_failures_are_the_interpreters():
    @cm.prediction_values("predictions")
    def f(predictions, actual):
        return predictions

    with pytest.raises(TypeError, match="actual"):
        f(pred=1)
    with pytest.raises(TypeError, match="multiple values"):
        f(1, pred=2, actual=3)

    class Nameless:
        def __call__(self, *args):
            return 1

    wrapped = orva.custom_metric(Nameless())
    with pytest.raises(AttributeError):
        wrapped()

    # No signature to read: every call fails, not the decoration.
    uninspectable = cm.prediction_values("x")(42)
    for _ in range(2):
        with pytest.raises(TypeError, match="not a callable"):
            uninspectable(pred=1)



def test_the_functions_own_signature_is_read_not_its_wrapped_one():
    def inner(x):
        return x

    @functools.wraps(inner)
    def outer(*args, **kwargs):
        return inner(*args, **kwargs)

    mapped = cm.prediction_values("x")(outer)
    assert mapped(pred=5) == 5
    with pytest.raises(TypeError, match="unexpected keyword argument 'label'"):
        mapped(pred=5, label=1)  # outer takes any keyword: nothing is dropped


def test_custom_metric_passes_arguments_through():
    def add(a, b):
        return a + b

    metric = orva.custom_metric(add)
    assert metric(1, 2) == {"add": 3} and metric(1, b=5) == {"add": 6}
    assert metric.__wrapped__ is add and metric.__qualname__ == add.__qualname__
    add.__dict__["label"] = "Addition"
    assert orva.custom_metric(add).label == "Addition"


def test_signature_read_once_keeps_the_same_result():
    calls = []

    @cm.prediction_values("predictions")
    def f(predictions, label=None):
        calls.append((predictions, label))

    for i in range(3):
        f(pred=i, label="l", data="dropped")
    assert calls == [(0, "l"), (1, "l"), (2, "l")]


def test_wrappers_pickle_and_bind_like_functions():
    assert pickle.loads(pickle.dumps(module_metric)) is module_metric

    class Holder:
        method = cm.prediction_values("p")(lambda self, p: (self, p))

    h = Holder()
    assert h.method(pred=3) == (h, 3)


@orva.custom_metric
def module_metric(pred):
    return pred
