import dataclasses
import json
import math
from collections import namedtuple

import numpy as np
import pytest

from orva.db.serializer import NumpyJsonEncoder, _walk_object_for_floats, json_serializer, substitute_named_floats

nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize(
    "value, substituted",
    [
        (12, 12),
        (nan, "nan"),
        ([1, 2, 3, nan, -inf, inf], [1, 2, 3, "nan", "-inf", "inf"]),
        ([1, 2, 3, [nan, nan, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
        ({1: "a", 2: nan, 3: "b"}, {1: "a", 2: "nan", 3: "b"}),
        ({"results": [1, nan, nan, 9]}, {"results": [1, "nan", "nan", 9]}),
        ((1, 2, 3, nan), [1, 2, 3, "nan"]),
        ([np.float64("nan"), np.float64("-inf")], ["nan", "-inf"]),
    ],
)
def test_special_floats_are_named_and_output_is_standard_json(value, substituted):
    assert substitute_named_floats(value) == substituted
    text = json_serializer(value)
    assert "NaN" not in text and "Infinity" not in text
    assert json.loads(text) == json.loads(json.dumps(substituted))


def test_dictionary_keys_and_layout_follow_the_standard_encoder():
    assert json_serializer({1: "a", 2: nan, "é": (1, 2)}) == '{"1": "a", "2": "nan", "\\u00e9": [1, 2]}'


def test_keys_json_cannot_hold_are_written_as_their_text():
    # Column labels of any type key the stored tables: a tuple label, a NumPy integer label.
    value = {("age", "2024"): 1, np.int64(3): nan, None: 2, True: 0}
    assert json.loads(json_serializer(value)) == {"('age', '2024')": 1, "3": "nan", "null": 2, "true": 0}


def test_numpy_scalars_and_dataclasses():
    @dataclasses.dataclass
    class Point:
        x: float
        y: int

    assert json_serializer(np.int64(5)) == "5"
    assert json_serializer(np.float32(0.5)) == "0.5"
    assert json.loads(json_serializer([Point(1.5, 2)])) == [{"x": 1.5, "y": 2}]
    assert json.loads(json_serializer(namedtuple("P", "a b")(1, nan))) == [1, "nan"]


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),  # not walked: only double precision is a float
        ([dataclasses.make_dataclass("R", ["v"])(nan)], ValueError),
        ({nan: 1}, ValueError),  # keys are not walked
        (np.array([1, 2]), TypeError),
        ({1, 2}, TypeError),
        (np.bool_(True), TypeError),
    ],
)
def test_values_json_cannot_hold_are_refused(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_caller_value_is_left_unchanged():
    inner = [nan, 1.0]
    value = {"a": inner, "b": (inf,)}
    result = substitute_named_floats(value)
    assert math.isnan(value["a"][0]) and value["b"] == (inf,)
    assert result["a"] is not inner
    assert _walk_object_for_floats(value)["b"] == ["inf"]


def test_encoder_is_a_json_encoder_subclass():
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    with pytest.raises(TypeError):
        NumpyJsonEncoder().default(object())
