"""A call that does not fit fails as the same callable written in Python fails: the interpreter's
TypeError and wording, the callable's qualified name, no argument value in the message."""
import inspect

import pandas as pd
import pytest

import orva
from orva import _toolkit_demo as demo
from public_callables import public_callables

EMPTY = inspect.Parameter.empty


class Value:
    """An argument whose representation must never reach a message."""

    def __repr__(self):
        return "<SECRET VALUE>"

    __str__ = __repr__


def reference(fn):
    """A Python function with the parameters, kinds and defaulted parameters of `fn` and its
    qualified name: the interpreter's own answer to a call of `fn`."""
    sig = inspect.signature(fn)
    params = [p.replace(annotation=EMPTY, default=None if p.default is not EMPTY else EMPTY)
              for p in sig.parameters.values()]
    namespace = {}
    exec(f"def ref{sig.replace(parameters=params, return_annotation=EMPTY)}: pass", namespace)
    ref = namespace["ref"]
    ref.__qualname__ = fn.__qualname__
    return ref


def error_of(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


def bad_calls(fn):
    """(what, args, kwargs) of calls that cannot bind to the signature of `fn`."""
    params = list(inspect.signature(fn).parameters.values())
    kinds = {p.kind for p in params}
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required_pos = [p for p in positional if p.default is EMPTY]
    required_kw = {p.name: Value() for p in params if p.kind == p.KEYWORD_ONLY and p.default is EMPTY}
    fitting = [Value() for _ in required_pos]
    calls = []
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        calls.append(("unexpected keyword", fitting, {**required_kw, "no_such_argument": Value()}))
    if required_pos or required_kw:
        calls.append(("missing arguments", [], {}))
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        calls.append(("too many positionals", [Value() for _ in range(len(positional) + 1)], required_kw))
    named = [p for p in positional if p.kind == p.POSITIONAL_OR_KEYWORD]
    if named:
        calls.append(("multiple values", [Value() for _ in positional[:positional.index(named[0]) + 1]],
                      {named[0].name: Value()}))
    if positional and positional[0].kind == positional[0].POSITIONAL_ONLY and inspect.Parameter.VAR_KEYWORD not in kinds:
        calls.append(("positional-only by keyword", [], {positional[0].name: Value()}))
    return calls


CASES = [(label, what, fn, args, kwargs)
         for label, fn in public_callables()
         for what, args, kwargs in bad_calls(fn)]


@pytest.mark.parametrize("label, what, fn, args, kwargs", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_every_public_callable_fails_as_python_does(label, what, fn, args, kwargs):
    message = error_of(lambda: fn(*args, **kwargs))
    assert message == error_of(lambda: reference(fn)(*args, **kwargs))
    assert "SECRET" not in message


def test_the_sweep_covers_every_kind_of_callable():
    labels = {label for label, _ in public_callables()}
    assert {"orva.load_sample", "orva.projects.open", "orva.datasets.builders.simple_dataset_builder."
            "SimpleDatasetBuilder.dataset", "orva.pipelines.repair_pipeline.RepairResamplePipeline.__init__"} <= labels
    assert len(CASES) > 3 * len(labels)


square = demo.Square(2.0)

# Each kind of callable, called the way users call it.
KINDS = [
    ("function", lambda *a, **k: demo.add(*a, **k), "add()", "a, b=2"),
    ("keyword-only", lambda *a, **k: demo.keyword_only(*a, **k), "keyword_only()", "a, *, b"),
    ("method", lambda *a, **k: square.area(*a, **k), "Square.area()", "self, scale=1.0"),
    ("class method", lambda *a, **k: demo.Square.unit(*a, **k), "Square.unit()", "cls"),
    ("static method", lambda *a, **k: demo.Square.sides(*a, **k), "Square.sides()", ""),
    ("constructor", lambda *a, **k: demo.Square(*a, **k), "Square.__init__()", "self, side"),
    ("**kwargs", lambda *a, **k: demo.with_options(*a, **k), "with_options()", "name, /, *values, **options"),
    ("context manager", lambda *a, **k: demo.recording(*a, **k), "recording()", "label"),
]


def python_twin(kind, qualname, params):
    namespace = {}
    exec(f"def twin({params}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname[:-2]
    if kind == "method":
        return lambda *a, **k: twin(square, *a, **k)
    if kind == "class method":
        return lambda *a, **k: twin(demo.Square, *a, **k)
    if kind == "constructor":
        return lambda *a, **k: twin(None, *a, **k)
    return twin


@pytest.mark.parametrize("kind, call, qualname, params", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("args, kwargs", [
    ((), {"x": 1}),
    ((), {}),
    ((1, 2, 3, 4), {}),
    ((1,), {"a": 1, "side": 1, "label": 1, "name": 1, "scale": 1}),
    ((1,), {"b": 1, "y": 2}),
], ids=["unexpected-keyword", "no-arguments", "too-many", "multiple-values", "keyword-only"])
def test_each_kind_of_callable_fails_as_python_does(kind, call, qualname, params, args, kwargs):
    twin = python_twin(kind, qualname, params)
    try:
        twin(*args, **kwargs)
    except TypeError as expected:
        message = error_of(lambda: call(*args, **kwargs))
        assert message == str(expected) and message.startswith(qualname)
    else:
        call(*args, **kwargs)  # what binds in Python binds here too


def test_a_value_of_a_type_the_body_does_not_take_is_named_without_its_value():
    with pytest.raises(TypeError) as info:
        demo.add(Value())
    assert str(info.value) == "add() argument 'a' must be int, not Value"


@pytest.mark.parametrize("call, message", [
    (lambda: orva.config._build_actual_config(None, [], Value()),
     "_build_actual_config() argument 'current_wrapped_args' must be dict, not Value"),
    (lambda: orva.expectations.__getattr__(Value()), "__getattr__() argument 'name' must be str, not Value"),
], ids=["dict", "str"])
def test_an_argument_read_as_a_python_type_is_refused_not_converted(call, message):
    import orva.config, orva.expectations  # noqa: F401
    assert error_of(call) == message


def _own_type_error(a):
    raise TypeError("the body's own words")


@pytest.mark.parametrize("inner, message", [
    (_own_type_error, "the body's own words"),
    (lambda a: demo.add(a, b=Value()), "add() argument 'b' must be int, not Value"),
], ids=["body-raises", "inner-call-refused"])
def test_a_type_error_from_a_body_that_ran_keeps_its_words(inner, message):
    with pytest.raises(TypeError) as info:
        demo.forward(inner)
    assert str(info.value) == message


# The calls users met, with the interpreter's words for them.
@pytest.mark.parametrize("call, message", [
    (lambda: orva.SimpleDatasetBuilder.dataset(pd.DataFrame({"a": [1]}), lable="y"),
     "SimpleDatasetBuilder.dataset() got an unexpected keyword argument 'lable'"),
    (lambda: orva.projects.open(), "open() missing 1 required positional argument: 'name'"),
    (lambda: orva.load_sample("adultdataset", "x", "y", "z"),
     "load_sample() takes 1 positional argument but 4 were given"),
    (lambda: orva.projects.open("p", name="q"), "open() got multiple values for argument 'name'"),
    (lambda: orva.pipelines.RepairResamplePipeline(no_such=1),
     "Pipeline.__init__() got an unexpected keyword argument 'no_such'"),
])
def test_reported_calls(call, message):
    assert error_of(call) == message


def _keywords(**kwargs):
    return kwargs


class _Target(dict):
    def method(self, **kwargs):
        return kwargs


def _python_forward(f, **extra):
    return f(a=1, **extra)


@pytest.mark.parametrize("f", [_keywords, _Target, _Target().method, dict], ids=["function", "class", "method", "builtin"])
def test_keywords_passed_on_fail_as_the_interpreter_merges_them(f):
    assert demo.forward(f, b=2) == _python_forward(f, b=2) == {"a": 1, "b": 2}
    assert error_of(lambda: demo.forward(f, a=2)) == error_of(lambda: _python_forward(f, a=2))


# Where the package passes a caller's keywords on, a keyword it sets itself is refused as the
# interpreter refuses it, naming the callable the keywords go to.
@pytest.mark.parametrize("call, message", [
    (lambda: orva.snapshots.SnapshotManager(None).create(name="s", dataset=None),
     "SnapshotManager.create() missing 1 required keyword-only argument: 'model'"),
    (lambda: orva.snapshots.SnapshotManager(None).create(name="s", dataset=None, model=None, id="x"),
     "orva.snapshots.Snapshot() got multiple values for keyword argument 'id'"),
    (lambda: orva.snapshots.SnapshotManager(None).create(name="s", dataset=None, model=None, project=None),
     "orva.snapshots.Snapshot() got multiple values for keyword argument 'project'"),
])
def test_keywords_given_twice(call, message):
    assert error_of(call) == message
