"""The objects the C++ toolkit builds behave as the Python objects they stand for."""
import abc
import dataclasses
import enum
import functools
import gc
import inspect
import logging
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import typing
import weakref

import pytest

from orva import _toolkit_demo as demo


def test_functions_have_python_function_semantics():
    add = demo.add
    assert add(1) == 3 and add(a=1, b=5) == 6
    assert (add.__name__, add.__qualname__, add.__module__, add.__doc__) == (
        "add", "add", "orva._toolkit_demo", "Adds two numbers.")
    assert str(inspect.signature(add)) == "(a, b=2)"
    assert str(inspect.signature(demo.collect)) == "(*args, **kwargs)"
    assert str(inspect.signature(demo.keyword_only)) == "(a, *, b)"
    assert demo.collect(1, x=2) == ((1,), {"x": 2})
    # attributes, wrapping, abstract marking and weak references all work
    add.marker = "x"
    assert add.__dict__["marker"] == "x"

    @functools.wraps(add)
    def wrapper(*args, **kwargs):
        return add(*args, **kwargs)

    assert wrapper.__wrapped__ is add and wrapper.__name__ == "add"
    assert str(inspect.signature(wrapper)) == "(a, b=2)"
    assert weakref.ref(add)() is add
    assert pickle.loads(pickle.dumps(add)) is add
    assert repr(add).startswith("<function add at ")


def test_abc_generic_class_hierarchy():
    Shape, Square = demo.Shape, demo.Square
    assert isinstance(Shape, abc.ABCMeta)
    assert Shape.__abstractmethods__ == frozenset({"area", "name"})
    with pytest.raises(TypeError, match="abstract"):
        Shape()
    assert Shape.__parameters__ == (demo.T,)
    assert typing.get_args(Shape[int]) == (int,)
    sq = Square(3.0)
    assert isinstance(sq, Shape) and Square.__module__ == "orva._toolkit_demo"
    assert sq.area() == 9.0 and sq.area(scale=2) == 18.0
    assert sq.describe() == "square of area 9.0"
    assert str(inspect.signature(sq.area)) == "(scale=1.0)"
    assert str(inspect.signature(Shape.area)) == "(self, scale: 'float' = 1.0) -> 'float'"
    assert Square.name.__doc__ == "The shape's name"
    assert inspect.signature(Square.name.fget).return_annotation == "str"
    sq.doubled = 10
    assert sq.side == 5 and sq.doubled == 10
    assert Square.unit().side == 1.0 and Square.sides() == 4 and sq.sides() == 4

    class Circle(Shape):  # a Python subclass of the C++ class
        name = "circle"

        def area(self, scale=1.0):
            return 3.0 * scale

    assert Circle().describe() == "circle of area 3.0"


def test_dataclasses():
    Point = demo.Point
    assert dataclasses.is_dataclass(Point)
    p = Point(1)
    assert (p.x, p.y, p.tags) == (1, 0, []) and p.tags is not Point(1).tags
    assert p == Point(1, 0)
    assert hash(Point(1, 2, ())) == hash(Point(1, 2, ()))
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 2
    assert Point(2, 3).total() == 5
    assert pickle.loads(pickle.dumps(Point(4, 5, ["a"]))) == Point(4, 5, ["a"])
    assert repr(p) == "Point(x=1, y=0, tags=[])"
    assert demo.Counter(7).count == 7  # __post_init__ in C++


def test_enums_and_named_tuples():
    Colour, Kind = demo.Colour, demo.Kind
    assert issubclass(Colour, enum.Enum) and not issubclass(Colour, int)
    assert Colour(1) is Colour.RED and Colour.RED != 1 and Colour.RED.value == 1
    assert Kind("b") is Kind.B and str(Kind.A) == "Kind.A"
    assert pickle.loads(pickle.dumps(Kind.B)) is Kind.B
    pair = demo.Pair(1)
    assert pair == (1, None) and pair.right is None
    assert pickle.loads(pickle.dumps(pair)) == pair


def test_context_manager():
    del demo.log[:]
    with demo.recording("a") as value:
        assert value == "a" and demo.log == ["enter a"]
    assert demo.log == ["enter a", "exit a"]
    with pytest.raises(KeyError):
        with demo.recording("b"):
            raise KeyError("x")
    assert demo.log[-1] == "exit b"

    @demo.recording("c")
    def decorated():
        return demo.log[-1]

    assert decorated() == "enter c" and demo.log[-1] == "exit c"
    gc.collect()  # the native generator type survives a collection
    with demo.recording("d") as value:
        assert value == "d"


def test_exceptions_and_logging(caplog):
    assert issubclass(demo.DemoError, ValueError)
    assert demo.DemoError.__module__ == "orva._toolkit_demo"
    assert demo.DemoError.__doc__ == "Raised by the demo."
    with pytest.raises(demo.DemoError, match="^boom$"):
        demo.fail("boom")
    with caplog.at_level(logging.INFO, logger="orva._toolkit_demo"):
        demo.log_info("hello")
    assert [(r.name, r.message) for r in caplog.records] == [("orva._toolkit_demo", "hello")]


def test_function_objects_are_collected():
    import orva

    sq = demo.Square(1.0)
    ref = weakref.ref(sq)
    del sq
    gc.collect()
    assert ref() is None


def test_interface_stubs_evaluate_in_their_module():
    Store, K, Colour = demo.Store, demo.K, demo.Colour
    assert isinstance(Store, abc.ABCMeta) and Store.__parameters__ == (K,)
    assert Store.__abstractmethods__ == frozenset({"get", "size", "keys"})
    with pytest.raises(TypeError, match="abstract methods get, keys, size"):
        Store()
    sig = inspect.signature(Store.get)
    assert sig.parameters["key"].annotation is K
    assert sig.parameters["colour"].default is Colour.RED
    assert sig.return_annotation == "Store[K]"
    assert Store.get.__annotations__ == {"key": K, "colour": Colour, "return": "Store[K]"}
    assert Store.get.__doc__ == "Looks up a key." and Store.get.__qualname__ == "Store.get"
    assert Store.size.__doc__ == "Number of entries"
    assert Store.size.fget.__annotations__ == {"return": int} and Store.size.fset is None
    assert Store.keys.fset.__isabstractmethod__ and Store.keys.fset.__annotations__ == {"value": K}
    assert "_f" not in vars(demo)
    assert pickle.loads(pickle.dumps(K)) is K and K.__module__ == "orva._toolkit_demo"

    class Mem(Store[int]):
        @property
        def size(self):
            return super().size

        @property
        def keys(self):
            return 1

        @keys.setter
        def keys(self, value):
            self.seen = Store.keys.fset(self, value)

        def get(self, key, colour=Colour.RED):
            return super().get(key, colour)

    mem = Mem()  # the empty bodies answer None through super()
    assert mem.get(1) is None and mem.size is None
    with pytest.raises(TypeError, match=r"^Store.get\(\) missing 1 required positional argument: 'key'$"):
        Store.get(mem)
    mem.keys = 3
    assert mem.seen is None


def test_module_parts_extend_the_body():
    assert demo.Square(2.0).perimeter() == 8.0
    assert demo.Square.perimeter.__qualname__ == "Square.perimeter"


def test_decorator_wrapper_built_in_cpp_looks_like_the_function():
    def area(side: float, scale: float = 1.0) -> float:
        """Area of a square."""
        return side * side * scale

    wrapped = demo.tagged(area)
    assert wrapped(2, scale=3) == ("tagged", 12)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("area", "Area of a square.", area)
    assert wrapped.__qualname__.endswith("<locals>.area") and wrapped.__module__ == __name__
    assert wrapped.__annotations__ == area.__annotations__
    assert inspect.signature(wrapped) == inspect.signature(area)
    # wrapping a C++ function and a callable without a signature
    assert str(inspect.signature(demo.tagged(demo.add))) == "(a, b=2)"
    assert demo.tagged(print).__name__ == "print"


def test_module_globals_are_read_at_call_time(monkeypatch):
    assert demo.limit() == 3
    monkeypatch.setattr(demo, "LIMIT", 7)
    assert demo.limit() == 7
    monkeypatch.delattr(demo, "LIMIT")
    with pytest.raises(NameError, match="name 'LIMIT' is not defined"):
        demo.limit()


def _tool(name):
    """A build tool beside the interpreter (the virtual environment's), else on the PATH."""
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


@pytest.mark.skipif(not (_tool("cmake") and _tool("ninja")), reason="cmake and ninja are needed")
@pytest.mark.parametrize("test_build, compiled", [("OFF", False), ("ON", True)])
def test_the_demo_module_is_compiled_into_the_test_build_only(tmp_path, test_build, compiled):
    pybind11 = pytest.importorskip("pybind11")
    root = pathlib.Path(__file__).resolve().parent.parent
    subprocess.run([_tool("cmake"), "-S", str(root), "-B", str(tmp_path), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", f"-DORVA_BUILD_TESTS={test_build}", "-DORVA_UNITY_BUILD=OFF",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, capture_output=True, env={**os.environ, "CCACHE_DISABLE": "1"})
    rules = (tmp_path / "build.ninja").read_text()
    assert "src/orva/package.cpp" in rules
    assert ("src/orva/_toolkit_demo.cpp" in rules) is compiled
    assert ("src/orva/_toolkit_demo_parts.cpp" in rules) is compiled


def _python_unpack(value, n):
    if n == 2:
        a, b = value
        return a, b
    a, b, c = value
    return a, b, c


class _RaisingIter:
    def __iter__(self):
        raise RuntimeError("no items today")


@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: [1, 2, 3], lambda: iter("ab"), lambda: "abc", lambda: {"k": 1, "j": 2}, lambda: (1,),
    lambda: [], lambda: 5, lambda: None, lambda: 1.5, _RaisingIter, lambda: __import__("numpy").float64(2.0),
    lambda: __import__("numpy").arange(3),
])
@pytest.mark.parametrize("n", [2, 3])
def test_unpack_gives_the_interpreters_items_and_errors(make, n):
    try:
        expected = _python_unpack(make(), n)
    except Exception as error:  # the same type and words
        with pytest.raises(type(error)) as info:
            demo.unpack(make(), n)
        assert str(info.value) == str(error)
    else:
        got = demo.unpack(make(), n)
        assert type(got) is tuple and len(got) == n and all(bool(g == e) for g, e in zip(got, expected))


@pytest.mark.parametrize("value", ["plain", "caf\u00e9", "lone \ud800 surrogate", 12, 1.5])
def test_text_keeps_lone_surrogates_both_ways(value):
    assert demo.text_round_trip(value) == str(value)


def test_compare_gives_the_result_and_its_truth():
    import numpy as np
    assert demo.compare(1, 2, 0) == (True, True)  # Py_LT
    result, truth = demo.compare(np.array([1]), np.array([1]), 2)  # Py_EQ, element-wise
    assert result.tolist() == [True] and truth is True
    with pytest.raises(ValueError, match="truth value of an array"):
        demo.compare(np.array([1, 3]), np.array([1, 2]), 2)
    with pytest.raises(TypeError, match="'<' not supported"):
        demo.compare(1, "a", 0)


def test_debug_records_only_where_debug_passes(caplog):
    logger = logging.getLogger("orva._toolkit_demo.debugging")
    with caplog.at_level(logging.INFO):
        demo.debug_if_enabled(logger, "hidden")
    assert [r.getMessage() for r in caplog.records if r.name == logger.name] == []
    with caplog.at_level(logging.DEBUG):
        demo.debug_if_enabled(logger, "shown \ud800")
    assert [(r.name, r.getMessage()) for r in caplog.records if r.getMessage().endswith("\ud800")] == [
        (logger.name, "shown \ud800"), ("root", "root: shown \ud800")]


def test_functions_written_once_bind_their_signature_and_read_arguments_by_name():
    scaled = demo.scaled
    assert str(inspect.signature(scaled)) == (
        "(value: int, factor: int = 2, *rest, unit: str = 'm', **extra) -> tuple")
    assert scaled.__annotations__["value"] is int
    assert scaled(3) == (6, "m", (), {})
    assert scaled(3, 4, 5, 6, unit="km", note=1) == (12, "km", (5, 6), {"note": 1})
    for call, message in [
        (lambda: scaled(), r"scaled\(\) missing 1 required positional argument: 'value'"),
        (lambda: scaled(1, colour=2, factor=2, value=1), "multiple values for argument 'value'"),
        (lambda: scaled("3"), r"scaled\(\) argument 'value' must be int, not str"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()

    r = demo.Reading(2.25)
    assert vars(r) == {"value": 2.25, "unit": "m", "limit": 3}
    assert str(inspect.signature(demo.Reading)) == "(value, unit='m', limit=3)"
    assert r.shown() == "2.2 m" and r.shown(digits=2) == "2.25 m"
    assert vars(demo.Reading.zero("km")) == {"value": 0.0, "unit": "km", "limit": 3}
    assert demo.Reading.units() == ("m", "km")
    with pytest.raises(TypeError, match=r"Reading.__init__\(\) takes from 2 to 4 positional arguments but 5"):
        demo.Reading(1, 2, 3, 4)


def test_signatures_as_written_keep_their_annotations_as_text_and_take_defaults_made_in_cpp():
    fn = demo.as_written
    assert str(inspect.signature(fn)) == "(x: 'int', fallback=('made', 'in C++'))"
    assert getattr(fn, "__annotations__", None) is None
    assert fn(1) == (1, ("made", "in C++")) and fn("a", fallback=None) == ("a", None)


def _own(self):
    return "own"


class _Base:
    method = _own


class _Inherits(_Base):
    pass


class _Overrides(_Base):
    def method(self):
        return "other"


class _Static(_Base):
    method = staticmethod(_own)  # the same function, but not as the method


class _Again(_Overrides):
    method = _own  # set back below an override


@pytest.mark.parametrize("cls, expected", [
    (_Base, True), (_Inherits, True), (_Overrides, False), (_Static, False), (_Again, True),
])
def test_inherits_method_walks_the_classes_own_namespaces(cls, expected):
    assert demo.inherits_method(cls, "method", _own) is expected
    assert demo.inherits_method(cls, "missing", _own) is False


def test_inherits_method_needs_a_class():
    with pytest.raises(TypeError, match="needs a class"):
        demo.inherits_method(_Base(), "method", _own)



def _spread(a, /, b, c=3, *rest, d, e=5, **extra):
    return a, b, c, rest, d, e, extra, {"a": a, "b": b, "c": c, "d": d, "e": e, **extra}


_spread.__qualname__ = "spread"


def _outcome(call):
    try:
        return "ok", call()
    except TypeError as error:
        return "TypeError", str(error)


def test_bodies_see_the_call_bound_as_python_binds_it_directly_and_through_pybind11():
    import random
    rng = random.Random(7)
    dispatched = demo.dispatched(demo.spread)
    seen = set()
    for _ in range(600):
        args = [rng.randrange(100) for _ in range(rng.randrange(6))]
        kwargs = {name: rng.randrange(100) for name in "abcdex" if rng.random() < 0.35}
        expected = _outcome(lambda: _spread(*args, **kwargs))
        assert _outcome(lambda: demo.spread(*args, **kwargs)) == expected, (args, kwargs)
        assert _outcome(lambda: dispatched(*args, **kwargs)) == expected, (args, kwargs)
        seen.add(expected[0] if expected[0] == "ok" else expected[1].split()[1])
    assert seen == {"ok", "missing", "got"}  # calls that bind, and each way this signature refuses one


@pytest.mark.parametrize("kind, error, message", [
    ("value", ValueError, "bad value"),
    ("key", KeyError, "'k'"),
    ("stop", StopIteration, "done"),
    ("out of range", IndexError, "past the end"),
    ("invalid", ValueError, "not valid"),
    ("runtime", RuntimeError, "went wrong"),
    ("python", LookupError, "looked up"),
    ("no parameter", RuntimeError, "throwing() has no parameter 'missing'"),
])
@pytest.mark.parametrize("path", ["direct", "dispatched"])
def test_exceptions_thrown_by_a_body_reach_python_as_from_a_pybind11_body(path, kind, error, message):
    fn = demo.throwing if path == "direct" else demo.dispatched(demo.throwing)
    with pytest.raises(error) as info:
        fn(kind)
    assert type(info.value) is error and str(info.value) == message


def test_a_function_written_once_and_given_another_signature_reads_the_new_one():
    fn = demo.resigned("(x, /, *, y=1, z)")
    assert fn(5, z=0) == {"x": 5, "y": 1, "z": 0}
    assert _outcome(lambda: fn(a=1)) == ("TypeError", "f() got an unexpected keyword argument 'a'")


def test_a_body_may_read_arguments_through_converted_temporaries():
    assert demo.utf16_length("h\u00e9llo") == 5 and demo.utf16_length("a\U0001F600") == 3


def test_methods_written_once_bind_self_as_python_methods_do():
    r = demo.Reading(1.0)
    assert r.echo(2) == r.echo(x=2) == demo.Reading.echo(r, 2) == 2
    assert demo.Reading.__dict__["echo"].__get__(r)(y=0, x=3) == 3
    for call, message in [
        (lambda: r.echo(), "Reading.echo() missing 1 required positional argument: 'x'"),
        (lambda: r.echo(1, 2, 3), "Reading.echo() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: r.echo(1, self=r), "Reading.echo() got multiple values for argument 'self'"),
    ]:
        assert _outcome(call) == ("TypeError", message)
