"""Configuration files, pipeline details, argument filling and the recorded call arguments."""
import collections
import dataclasses
import inspect
import json
import pathlib
import re
import uuid

import pandas as pd
import pytest

import orva
from orva import _toolkit_demo as demo
from orva import config
from orva.biasparams import BiasParams
from orva.config import use_config_for_missing_args, use_config_section_for_missing_args

BIAS = {"protected": "gender", "privileged": 1, "unprivileged": 0,
        "positive_outcome_label": 1, "negative_outcome_label": 0}


@pytest.fixture(autouse=True)
def clean_stack():
    config.clear_config()
    yield
    config.clear_config()
    assert config._current_scan_names == []


@pytest.fixture
def write(tmp_path):
    """Writes a JSON configuration file and returns its path (text)."""
    counter = iter(range(1000))

    def write(content, raw=False):
        path = tmp_path / f"config{next(counter)}.json"
        if raw:
            path.write_bytes(content)
        else:
            path.write_text(json.dumps(content))
        return str(path)

    return write


# --- the configuration stack ----------------------------------------------------------------------

def test_top_level_names_are_the_module_objects():
    for name in ("load_config", "get_config", "orva_config", "orva_pipeline_details", "get_pipeline_details"):
        assert getattr(orva, name) is getattr(config, name)
    assert [n for n in orva.__all__ if n in {"load_config", "get_config", "orva_config"}] == [
        "load_config", "get_config", "orva_config"]
    assert orva.__all__.index("orva_config") < orva.__all__.index("orva_pipeline_details") < \
        orva.__all__.index("get_pipeline_details")
    assert config.__doc__ == "Argument configuration" and config.load_config.__doc__ == "Load a configuration"
    assert config.INSTANCE_MAPPINGS == {"bias_params": BiasParams}


def test_load_config_pushes_the_very_object_and_clear_removes_all(write):
    assert config.get_config() is None
    first = config.load_config(write({"a": {"x": 1}}))
    assert config.get_config() is first
    first["a"]["x"] = 2
    assert config.get_config()["a"]["x"] == 2
    second = config.load_config(pathlib.Path(write({"b": {}})))
    assert config.get_config() is second and config._current_config == [first, second]
    assert config.clear_config() is None
    assert config.get_config() is None
    config.clear_config()  # on an empty stack: nothing happens


def test_file_encodings_and_json_dialect(write):
    assert config.load_config(write(b'\xef\xbb\xbf{"a": 1}', raw=True)) == {"a": 1}
    assert config.load_config(write('{"a": 2}'.encode("utf-16"), raw=True)) == {"a": 2}
    loaded = config.load_config(write(b'{"a": NaN, "b": 1, "b": 2}', raw=True))
    assert loaded["a"] != loaded["a"] and loaded["b"] == 2
    assert config.load_config(write([1, 2])) == [1, 2]  # any JSON value is pushed unchanged


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b'{"a": ', json.JSONDecodeError),
    (b'{"a": "\xff"}', ValueError),
])
@pytest.mark.parametrize("use_block", [False, True])
def test_unreadable_files_push_nothing(write, tmp_path, content, error, use_block):
    config.load_config(write({"kept": {}}))
    path = str(tmp_path / "missing.json") if content is None else write(content, raw=True)
    ran = []
    with pytest.raises(error):
        if use_block:
            with config.orva_config(path):
                ran.append(True)
        else:
            config.load_config(path)
    assert ran == [] and config.get_config() == {"kept": {}} and len(config._current_config) == 1


def test_orva_config_block_restores_the_previous_configuration(write):
    outer = config.load_config(write({"level": "outer"}))
    with config.orva_config(write({"level": "one"})) as bound:
        assert bound is None and config.get_config() == {"level": "one"}
        with config.orva_config(pathlib.Path(write({"level": "two"}))):
            assert config.get_config() == {"level": "two"}
        assert config.get_config() == {"level": "one"}
    assert config.get_config() is outer
    with pytest.raises(KeyError, match="boom"):
        with config.orva_config(write({"level": "three"})):
            raise KeyError("boom")
    assert config._current_config == [outer]


def test_orva_config_leaving_removes_whatever_is_on_top(write):
    with config.orva_config(write({"level": "block"})):
        config.load_config(write({"level": "loaded"}))
    assert config.get_config() == {"level": "block"}
    config.clear_config()
    with pytest.raises(IndexError):
        with config.orva_config(write({})):
            config.clear_config()
    with pytest.raises(IndexError) as caught:
        with config.orva_config(write({})):
            config.clear_config()
            raise KeyError("inner")
    assert isinstance(caught.value.__context__, KeyError)


def test_orva_config_reads_the_file_on_entering_once_per_block(write, tmp_path):
    path = tmp_path / "late.json"
    manager = config.orva_config(str(path))  # not read yet
    path.write_text('{"n": 1}')
    with manager:
        assert config.get_config() == {"n": 1}
    with pytest.raises((AttributeError, RuntimeError)):  # one block per manager
        with manager:
            pass

    @config.orva_config(str(path))
    def current():
        return config.get_config()

    assert current() == {"n": 1}
    path.write_text('{"n": 2}')
    assert current() == {"n": 2} and config.get_config() is None


# --- pipeline details -----------------------------------------------------------------------------

def test_pipeline_details_blocks():
    assert config.get_pipeline_details() is None
    with config.orva_pipeline_details("Data issues") as outer:
        assert outer.name == "Data issues" and config.get_pipeline_details() is outer
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", outer.run_id)
        with orva.orva_pipeline_details("inner", run_id="") as inner:
            assert config.get_pipeline_details() is inner and inner.run_id == ""
        assert config.get_pipeline_details() is outer
        with pytest.raises(ValueError):
            with config.orva_pipeline_details("failing", "r1"):
                raise ValueError
        assert config.get_pipeline_details() is outer
    assert config.get_pipeline_details() is None
    with config.orva_pipeline_details("again") as again:
        pass
    assert again.run_id != outer.run_id and uuid.UUID(again.run_id).version == 4


def test_pipeline_details_record_and_decorator_use():
    PipelineDetails = config.PipelineDetails
    a, b = PipelineDetails(name="p", run_id="r"), PipelineDetails(name="p", run_id="r")
    assert a == b and hash(a) == hash(b) and {a: 1}[b] == 1
    assert repr(a) == "PipelineDetails(name='p', run_id='r')" and PipelineDetails.__module__ == "orva.config"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "q"
    with pytest.raises(TypeError):
        PipelineDetails(name="p")

    @config.orva_pipeline_details("job")
    def current():
        return config.get_pipeline_details()

    first, second = current(), current()
    assert first.name == "job" and first.run_id != second.run_id
    assert config.get_pipeline_details() is None
    # Leaving a block whose entry was already removed raises nothing.
    with config.orva_pipeline_details("x"):
        config._current_pipeline_and_run_ids.clear()


# --- argument filling -----------------------------------------------------------------------------

def add(a, b):
    return a + b


class Example:
    @use_config_for_missing_args
    def example(self, a, b=2, bias_params=None, c=None, **kwargs):
        return {"a": a, "b": b, "bias_params": bias_params, "c": c, "kwargs": kwargs,
                "record": config.get_function_config()}

    @classmethod
    @use_config_section_for_missing_args("dataset")
    def build(cls, features, label=None, splits=(0.8, 0.2, 0.0)):
        return cls, features, label, splits, config.get_function_config()


def test_worked_example_fills_converts_and_records(write):
    config.load_config(write({"example": {
        "b": 20, "bias_params": BIAS, "extras": {"number_of_bins": 20, "b": 99}, "comment": 7}}))
    obj = Example()
    result = obj.example(1)
    params = BiasParams("gender", 1, 0, 1, 0)
    assert (result["a"], result["b"], result["bias_params"], result["c"]) == (1, 20, params, None)
    assert result["kwargs"] == {"number_of_bins": 20}
    record = result["record"]
    assert list(record) == ["example"]
    assert record["example"] == {"a": 1, "b": 20, "bias_params": params, "extras": {"number_of_bins": 20}}
    assert list(record["example"]) == ["a", "b", "bias_params", "extras"]
    assert config._current_overriden_config["example"] is record["example"]
    config.clear_config()
    result = obj.example(1)
    assert result["record"] == {"example": {"a": 1, "b": 2, "bias_params": None, "c": None}}


def test_loaded_file_fills_the_section_named_after_the_function(write):
    decorated = use_config_for_missing_args(add)
    assert decorated(9, 10) == 19
    orva.load_config(write({"add": {"a": 99, "b": 100}}))
    assert decorated() == 199
    assert decorated(1) == 101 and decorated(b=1) == 100  # the caller's values win
    with orva.orva_config(write({"other": {"a": 1}})):  # the innermost configuration alone counts
        with pytest.raises(TypeError, match="missing 2 required positional arguments"):
            decorated()
    assert decorated() == 199


def test_caller_values_are_never_replaced_nor_converted(write):
    configured = [0.8, 0.1, 0.1]
    config.load_config(write({"dataset": {"label": "y", "splits": configured, "features": "f"}}))
    loaded = config.get_config()["dataset"]["splits"]
    cls, features, label, splits, record = Example.build(None)
    assert (cls, features, label, splits) == (Example, None, "y", loaded) and splits is loaded
    assert record == {"dataset": {"features": None, "label": "y", "splits": loaded}}
    mapping = dict(BIAS)
    assert Example().example(1, bias_params=mapping, c=None)["bias_params"] is mapping


def test_a_call_that_passes_everything_never_reads_the_section(write):
    @use_config_for_missing_args
    def full(a, b=None):
        return config.get_function_config()["full"]

    config.load_config(write({"full": {"extras": {"unknown": 1}, "b": 5}}))
    assert full(1, None) == {"a": 1, "b": None}
    with pytest.raises(TypeError, match="unexpected keyword argument 'unknown'"):
        full(1)


def test_extras_only_for_the_section_named_after_the_function(write):
    @use_config_for_missing_args
    def dataset(a, b=1):
        return a, b

    named = use_config_section_for_missing_args("dataset")(lambda a, b=1: (a, b))
    config.load_config(write({"dataset": {"a": 5, "extras": {"n": 1}}}))
    with pytest.raises(TypeError, match="unexpected keyword argument 'n'"):
        dataset()
    assert named() == (5, 1)
    config.load_config(write({"dataset": {"a": 5, "extras": {"b": 7}}}))
    assert dataset() == (5, 7)  # an "extras" entry fills a parameter still missing


def test_own_extras_parameter_takes_the_whole_object(write):
    @use_config_for_missing_args
    def scan(a, extras=None, **kwargs):
        return extras, kwargs, config.get_function_config()["scan"]

    config.load_config(write({"scan": {"extras": {"n": 1}}}))
    extras, kwargs, record = scan(1, other=2)
    assert extras == {"n": 1} and kwargs == {"other": 2}
    assert record == {"a": 1, "other": 2, "extras": {"n": 1}}


@pytest.mark.parametrize("call, message", [
    (lambda f: f(1, 2, 3), "add() takes 2 positional arguments but 3 were given"),
    (lambda f: f(1, a=2), "add() got multiple values for argument 'a'"),
    (lambda f: f(1, 2, b=3), "add() got multiple values for argument 'b'"),
])
def test_calls_the_function_refuses_raise_its_own_type_error(write, call, message):
    config.load_config(write({"add": {"b": 100}}))
    with pytest.raises(TypeError) as undecorated:
        call(add)
    assert str(undecorated.value) == message
    with pytest.raises(TypeError) as decorated:
        call(use_config_for_missing_args(add))
    assert str(decorated.value) == message


def test_a_positional_value_never_fills_a_keyword_only_parameter(write):
    def scan(a, *, validator=None):
        return a, validator

    config.load_config(write({"scan": {"validator": "from the file"}}))
    decorated = use_config_for_missing_args(scan)
    assert decorated(1) == (1, "from the file")
    with pytest.raises(TypeError) as undecorated:
        scan(1, 2)
    with pytest.raises(TypeError) as refused:
        decorated(1, 2)
    assert str(refused.value) == str(undecorated.value)
    assert str(refused.value).endswith("scan() takes 1 positional argument but 2 were given")


def test_refused_method_calls_word_the_error_as_the_method_would():
    with pytest.raises(TypeError, match=re.escape("Example.build() takes from 2 to 4 positional arguments "
                                                  "but 5 were given")):
        Example.build(1, 2, 3, 4)
    with pytest.raises(TypeError, match="got multiple values for argument 'a'"):
        Example().example(1, a=1)


@pytest.mark.parametrize("bias_params, error", [
    ({k: v for k, v in BIAS.items() if k != "negative_outcome_label"}, "negative_outcome_label"),
    ([1, 2], "must be a mapping"),
])
def test_bad_configured_bias_params_fail_before_the_call(write, bias_params, error):
    config.load_config(write({"example": {"bias_params": bias_params}}))
    config._current_overriden_config.pop("example", None)
    with pytest.raises(TypeError, match=error):
        Example().example(1)
    assert "example" not in config._current_overriden_config


def test_instance_mappings_are_read_at_call_time(write, monkeypatch):
    monkeypatch.setitem(config.INSTANCE_MAPPINGS, "c", dict)
    config.load_config(write({"example": {"c": {"x": 1}}}))
    assert Example().example(1)["c"] == {"x": 1} and type(Example().example(1)["c"]) is dict


def test_configuration_that_is_not_an_object(write):
    config.load_config(write([1, 2]))
    assert add_decorated(1, 2) == 3  # nothing left out: never looked at
    assert add_decorated(1, b=2) == 3
    with pytest.raises(TypeError):
        add_decorated(1)  # the list lacks the section: the argument stays missing
    config.load_config(write(3))
    with pytest.raises(TypeError, match="not iterable"):
        add_decorated(1)


add_decorated = use_config_for_missing_args(add)


def test_native_functions_and_class_methods(write):
    native = use_config_for_missing_args(demo.add)
    assert native(1) == 3 and str(inspect.signature(native)) == "(a, b=2)"
    area = use_config_section_for_missing_args("shape")(demo.Square.area)
    assert str(inspect.signature(area)) == "(self, scale=1.0)"
    config.load_config(write({"add": {"a": 10}, "shape": {"scale": 3}, "unit": {}}))
    assert native() == 12
    assert area(demo.Square(2.0)) == 12.0
    assert config._current_overriden_config["shape"] == {"scale": 3}  # the square is "self": not recorded
    unit = classmethod(use_config_for_missing_args(demo.Square.unit.__func__))
    Square = type("ConfiguredSquare", (demo.Square,), {"unit": unit})
    assert Square.unit().side == 1.0 and config._current_overriden_config["unit"] == {}
    assert str(inspect.signature(Square.unit)) == "()"


def test_wrapper_carries_the_function_identity():
    method = Example.__dict__["example"]
    assert method.__name__ == "example" and method.__qualname__ == "Example.example"
    assert method.__module__ == __name__ and inspect.isfunction(method.__wrapped__)
    assert str(inspect.signature(method)) == "(self, a, b=2, bias_params=None, c=None, **kwargs)"
    assert str(inspect.signature(Example().example)) == "(a, b=2, bias_params=None, c=None, **kwargs)"
    assert str(inspect.signature(Example.build)) == "(features, label=None, splits=(0.8, 0.2, 0.0))"
    def annotated(x: int) -> int:
        """Doubles."""
        return 2 * x

    annotated.marker = 1
    wrapped = use_config_for_missing_args(annotated)
    assert (wrapped.__doc__, wrapped.__annotations__, wrapped.marker) == ("Doubles.", {"x": int, "return": int}, 1)
    assert str(inspect.signature(wrapped)) == "(x: int) -> int" and wrapped(2) == 4


# --- recorded call arguments ----------------------------------------------------------------------

def test_records_leave_out_what_cannot_be_written(write):
    frame = pd.DataFrame({"x": [1]})
    result = Example().example(frame, c=BiasParams, bias_params=BiasParams("s", 1, 0, 1, 0), table=frame)
    record = result["record"]["example"]
    assert "a" not in record and "c" not in record  # a DataFrame, a dataclass type
    assert record["bias_params"] == BiasParams("s", 1, 0, 1, 0)
    assert record["extras"]["table"] is frame  # extras are recorded untested
    assert json.dumps(record["bias_params"], cls=config.DataclassEnhancedJSONEncoder) == json.dumps(BIAS | {
        "protected": "s"})
    assert "self" not in record and "cls" not in Example.build("f")[4]["dataset"]


@pytest.mark.parametrize("value, kept", [
    ([1, "a", None, 2.5, float("nan"), {"k": (1, 2)}], True),
    ({1: "a", None: 2, 1.5: True}, True),
    (10 ** 30, True),
    (BiasParams("s", [1, 2], 0, 1, 0), True),
    ([object()], False),
    ({(1, 2): 3}, False),
    (collections.OrderedDict(a=object()), False),
    (BiasParams("s", pd.DataFrame(), 0, 1, 0), False),
    (float, False),
])
def test_records_keep_exactly_what_json_can_write(value, kept):
    sig = inspect.signature(lambda x: None)
    assert ("x" in config._build_actual_config(sig, ["x"], {"x": value})) is kept


def test_records_with_a_consulted_section_keep_only_named_nulls(write):
    config.load_config(write({"example": {"c": None}}))
    record = Example().example(1)["record"]["example"]
    assert record == {"a": 1, "c": None, "b": 2}  # bias_params is None and not named: left out
    assert Example().example(a=2, **{"big": 10 ** 5000})["record"]["example"]["extras"] == {"big": 10 ** 5000}


def test_an_error_while_recording_reaches_the_caller_before_the_call():
    looped = []
    looped.append(looped)
    calls = []
    decorated = use_config_for_missing_args(lambda a: calls.append(a))
    with pytest.raises(ValueError, match="Circular reference"):
        decorated(looped)
    assert calls == [] and config._current_scan_names == []


def test_function_config_follows_the_running_calls(write):
    seen = {}

    @use_config_section_for_missing_args("outer")
    def outer(x=1):
        seen["before"] = config.get_function_config()
        inner(y=2)
        seen["after"] = config.get_function_config()
        raise RuntimeError("outer failed")

    @use_config_for_missing_args
    def inner(y):
        seen["inner"] = config.get_function_config()
        seen["inner"]["inner"]["mark"] = True

    assert config.get_function_config() is None
    with pytest.raises(RuntimeError, match="outer failed"):
        outer()
    assert seen["before"] == seen["after"] == {"outer": {"x": 1}}
    assert seen["inner"] == {"inner": {"y": 2, "mark": True}}
    assert config._current_overriden_config["inner"] == {"y": 2, "mark": True}
    assert config._current_overriden_config["outer"] == {"x": 1}
    assert config.get_function_config() is None


def test_build_actual_config_directly():
    def f(self, a, b=2, c=None, extras=None, **kwargs):
        pass

    sig = inspect.signature(f)
    names = list(sig.parameters)
    assert config._build_actual_config(function_sig=sig, arg_names=names, current_wrapped_args={
        "self": 1, "a": 2, "zz": 3}) == {"a": 2, "zz": 3, "b": 2, "c": None, "extras": None}
    assert config._build_actual_config(function_sig=sig, arg_names=names[:-2], current_wrapped_args={
        "a": 2, "zz": 3}, default_params={"c": 1}) == {"a": 2, "b": 2, "c": None, "extras": {"zz": 3}}


def test_running_calls_and_their_records_belong_to_their_thread():
    import threading

    barrier = threading.Barrier(4)
    seen = {}

    @use_config_for_missing_args
    def scan(threshold, rounds=20):
        for _ in range(rounds):
            barrier.wait()  # every thread inside its own call at once
            seen.setdefault(threshold, set()).add(config.get_function_config()["scan"]["threshold"])

    threads = [threading.Thread(target=scan, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {t: {t} for t in range(4)}
    assert config._current_scan_names == [] and config.get_function_config() is None
