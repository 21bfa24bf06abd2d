"""Calculation-handler registries, the default histogram handler and scale_range."""
import numpy as np
import pandas as pd
import pytest

import orva
from orva import calculation_handlers as ch
from bench.reference.histogram import histogram as reference_histogram
from bench.reference.histogram import scale_range as reference_scale_range

handler = ch.default_histogram_handler


@pytest.fixture
def registries(monkeypatch):
    """Fresh, empty registries for one test (the module's own are process-wide)."""
    from collections import defaultdict

    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", defaultdict(dict))
    return ch


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_top_level_names_are_the_modules_objects():
    for name in ("register_histogram_handler", "get_histogram_calculator", "proxy_calculation_for_type"):
        assert getattr(orva, name) is getattr(ch, name)
    assert ch.__doc__ == "Abstract away calculation details"


def test_histogram_registry(registries):
    assert ch.get_histogram_calculator(Frame) is handler
    calc = lambda e, n, **kw: ("mine", e, n)
    assert ch.register_histogram_handler(Frame, calc) is None
    assert ch.get_histogram_calculator(Frame) is calc
    assert ch.get_histogram_calculator(SubFrame) is handler  # no walk over bases
    other = lambda e, n, **kw: None
    ch.register_histogram_handler(Frame, other)
    assert ch.get_histogram_calculator(Frame) is other
    with pytest.raises(TypeError):  # only a missing key becomes the default
        ch.get_histogram_calculator([])


def test_generic_registry(registries):
    assert ch.get_calculation_handler("accuracy", Frame) is None

    def accuracy_for_frames(**kwargs):
        return 0.5

    decorated = ch.proxy_calculation_for_type("accuracy", Frame)(accuracy_for_frames)
    assert decorated is accuracy_for_frames
    assert ch.get_calculation_handler("accuracy", Frame) is accuracy_for_frames
    assert ch.get_calculation_handler("accuracy", SubFrame) is None
    assert ch.get_calculation_handler("true_pos_rate", Frame) is None
    assert ch.get_calculation_handler(Frame, "accuracy") is None  # name first, then type

    @ch.proxy_calculation_for_type("accuracy", Frame)
    def second(**kwargs):
        return 1.0

    assert ch.get_calculation_handler("accuracy", Frame) is second
    ch.get_calculation_handler("ks_2samp", Frame)
    assert ch.GENERIC_CALCULATION_HANDLERS["ks_2samp"] == {}


def test_lookups_read_the_current_registries(registries):
    # A registration made after a lookup takes effect for the next one, whoever holds the module.
    ch.HISTOGRAM_CALCULATION_HANDLERS[Frame] = print
    assert orva.get_histogram_calculator(Frame) is print


# -------------------------------------------------------------------------------------------------
# The default histogram handler: the examples it is known by

E = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
N = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]


@pytest.mark.parametrize("kwargs, expected, actual", [
    (dict(is_categorical=True), [0.3, 0.3, 0.3, 0.1], [0.5, 0.5, 0.0, 0.0]),
    (dict(number_of_bins=10), [0.3, 0, 0, 0.3, 0, 0, 0.3, 0, 0, 0.1], [0.5, 0, 0, 0.5, 0, 0, 0, 0, 0, 0]),
    (dict(breakpoints=[0.0, 2, 4, 6, 8, 10]), [0.3, 0.6, 0.1, 0, 0], [0.5, 0.5, 0, 0, 0]),
    (dict(number_of_bins=10, bucket_type="other", threshold=0.2), [1.0] + [0.0] * 9, [1.0] + [0.0] * 9),
])
def test_known_examples(kwargs, expected, actual):
    got_e, got_a = handler(np.array(E), np.array(N), **kwargs)
    assert list(got_e) == pytest.approx(expected) and list(got_a) == pytest.approx(actual)
    assert len(got_e) == len(got_a)


def test_categorical_keys_in_first_seen_order():
    assert handler(["b", "a"], ["c", "a"], is_categorical=True) == ([0.5, 0.5, 0.0], [0.0, 0.5, 0.5])
    assert handler(np.array(N), np.array(E), is_categorical=True) == ([0.5, 0.5, 0.0, 0.0], [0.3, 0.3, 0.3, 0.1])


def test_quantile_edges_come_from_both_samples():
    e, a = handler(np.arange(1, 5), np.arange(5, 9), bucket_type="quantiles", number_of_bins=4)
    assert list(e) == [0.5, 0.5, 0, 0] and list(a) == [0, 0, 0.5, 0.5]


@pytest.mark.parametrize("n, bins", [(20, 10), (723, 10), (724, 11), (1447, 11), (1448, 12), (10000, 14)])
def test_default_bucket_count(n, bins):
    e, a = handler(np.arange(n - 1, dtype=float), np.array([0.0]))
    assert len(e) == len(a) == bins


def test_constant_sample_lands_in_the_last_bucket():
    e, a = handler(np.full(5, 3.0), np.full(2, 3.0), number_of_bins=4)
    assert list(e) == list(a) == [0, 0, 0, 1]


def test_empty_samples():
    e, a = handler([], np.array([1.0, 2.0, 3.0]), number_of_bins=2)
    assert e == [] and list(a) == [1 / 3, 2 / 3]
    assert handler([], [], is_categorical=True) == ([], [])
    assert handler(np.array([]), np.array([]), bucket_type="fixed") == ([], [])
    with pytest.raises(ValueError, match="zero-size array"):
        handler(np.array([]), np.array([]))


def test_decreasing_breakpoints_are_rejected():
    with pytest.raises(ValueError, match="`bins` must increase monotonically, when an array"):
        handler(np.array([1.0]), np.array([2.0]), breakpoints=[0, 2, 1])
    # No sample to count, nothing checked.
    assert handler([], [], breakpoints=[0, 2, 1]) == ([], [])


def test_samples_are_not_modified():
    e, a = np.array([3.0, 1.0, 2.0]), np.array([5.0, 4.0])
    handler(e, a, bucket_type="quantiles", number_of_bins=2)
    assert list(e) == [3.0, 1.0, 2.0] and list(a) == [5.0, 4.0]


# -------------------------------------------------------------------------------------------------
# Every result equals the plain NumPy / Counter computation, bit for bit

def _bits(arr):
    """The bytes of a float array, with every NaN written alike (a NaN's sign and payload carry
    nothing)."""
    arr = np.array(arr, dtype=float)
    arr[np.isnan(arr)] = np.nan
    return arr.tobytes()


def _assert_same(got, want):
    assert type(got) is tuple and len(got) == 2
    for g, w in zip(got, want):
        assert type(g) is type(w)
        if isinstance(w, np.ndarray):
            assert (g.dtype, g.shape) == (w.dtype, w.shape)
            assert _bits(g) == _bits(w), (g, w)
        else:
            assert [float.hex(x) for x in g] == [float.hex(x) for x in w]


rng = np.random.default_rng(7)
BIG = 2**53


def _cases():
    floats = rng.normal(size=3000)
    ints = rng.integers(-50, 50, size=2000)
    with_nan = floats.copy()
    with_nan[::97] = np.nan
    cats = rng.choice(np.array(["red", "green", "blue", "grey"], dtype=object), size=500)
    cats_nan = cats.copy()
    cats_nan[::7] = np.nan
    yield "floats", floats[:1700], floats[1700:]
    yield "ints", ints[:900], ints[900:]
    yield "int and float", ints[:900], floats[:40] * 30
    yield "int32 and uint8", ints[:300].astype(np.int32), rng.integers(0, 200, 50).astype(np.uint8)
    yield "nan", with_nan[:1000], with_nan[1000:]
    yield "inf", np.array([1.0, np.inf, -np.inf, 2.0]), np.array([np.inf, 0.5])
    yield "huge ints", np.array([BIG + 1, BIG + 3, -BIG - 1, 5, 2**62]), np.array([BIG, 2**63 - 1, -2**63])
    yield "huge int and float", np.array([BIG + 1, 3]), np.array([float(BIG), 3.0])
    yield "ties", np.repeat(np.arange(5.0), 40), np.repeat(np.arange(3.0), 11)
    yield "signed zeros", np.array([0.0, -0.0, 0.0, 1.0]), np.array([-0.0, 2.0])
    yield "bools", rng.random(50) > 0.5, rng.random(20) > 0.3
    yield "one empty", np.array([], dtype=float), floats[:33]
    yield "object text", cats[:300], cats[300:]
    yield "object text with nan and None", np.append(cats_nan[:300], None), cats_nan[300:]
    yield "unicode arrays", cats[:100].astype(str), cats[100:130].astype(str)
    yield "series", pd.Series(floats[:400]), pd.Series(ints[:70])
    yield "object series with nan", pd.Series(cats_nan[:200]), pd.Series(cats_nan[200:])
    yield "lists", [1, 2.5, BIG + 1, 3], [2.5, 7, BIG]
    yield "mixed objects", np.array([1, "a", 2.0, None], dtype=object), np.array(["a", 1], dtype=object)


CASES = list(_cases())
OPTIONS = [
    {}, dict(number_of_bins=7), dict(number_of_bins=1), dict(bucket_type="quantiles"),
    dict(bucket_type="quantiles", number_of_bins=13), dict(bucket_type="fixed", number_of_bins=5),
    dict(breakpoints=[-1, 0, 1, 2]), dict(breakpoints=[-0.5, 0.0, 0.25, 3.0]), dict(breakpoints=[5]),
    dict(breakpoints=[-1.0, np.nan, 2.0]), dict(breakpoints=[0, BIG + 2, 2**62]), dict(is_categorical=True),
]


def _outcome(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # the same failure is an equal result too
        return type(e)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("label, expected, new", CASES, ids=[c[0] for c in CASES])
def test_equals_reference(label, expected, new):
    for options in OPTIONS:
        want = _outcome(reference_histogram, expected, new, **options)
        got = _outcome(handler, expected, new, **options)
        if isinstance(want, type):
            assert got is want, (options, got)
        else:
            _assert_same(got, want)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_equals_reference_on_random_draws():
    for trial in range(200):
        size_e, size_a = rng.integers(0, 60, size=2)
        scale = 10.0 ** rng.integers(-3, 6)
        e = np.round(rng.normal(size=size_e) * scale, int(rng.integers(0, 3)))
        a = np.round(rng.normal(size=size_a) * scale, int(rng.integers(0, 3)))
        if trial % 3 == 0:
            e, a = e.astype(np.int64), a.astype(np.int64)
        if size_e + size_a == 0:
            continue
        for options in (dict(number_of_bins=int(rng.integers(1, 30))), dict(bucket_type="quantiles"), {},
                        dict(is_categorical=True)):
            want = _outcome(reference_histogram, e, a, **options)
            got = _outcome(handler, e, a, **options)
            if isinstance(want, type):
                assert got is want
            else:
                _assert_same(got, want)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("options", [dict(breakpoints=[-1.0, 0.0, 0.5, 2.0]), dict(breakpoints=[-2, 0, 3]), {},
                                     dict(bucket_type="quantiles"), dict(bucket_type="fixed", number_of_bins=4)])
def test_numbers_held_as_objects_with_nan_are_binned_as_floats(options):
    # NumPy's histogram of objects sorts them, and a NaN lands anywhere: the counts would hang on
    # where the NaN lie. Such samples are binned as their float64 copies, in any order.
    floats = np.round(rng.normal(size=200), 1)
    floats[::9] = np.nan
    ints = np.array([1, 2, np.nan, 5, -3, np.nan, 0, 2], dtype=object)
    for e, a in ((floats[:120], floats[120:]), (ints, ints[::-1]), (floats[:50], ints)):
        want = _outcome(handler, np.asarray(e, dtype=float), np.asarray(a, dtype=float), **options)
        for shuffled in range(4):
            got_e = rng.permutation(np.asarray(e, dtype=object))
            got_a = rng.permutation(np.asarray(a, dtype=object))
            if shuffled == 3:  # a Series of objects beside the float64 sample read at a stride
                got_e, got_a = pd.Series(got_e), np.repeat(np.asarray(a, dtype=float), 2)[::2]
            got = _outcome(handler, got_e, got_a, **options)
            if isinstance(want, type):
                assert got is want
            else:
                _assert_same(got, want)


def test_nan_categories_count_nowhere():
    # Each NaN of the joined sample is a key of its own that neither sample's count holds.
    e, a = handler(np.array([1.0, np.nan]), np.array([np.nan, 1.0]), is_categorical=True)
    assert e == [0.5, 0.0, 0.0] and a == [0.5, 0.0, 0.0]


# -------------------------------------------------------------------------------------------------
# scale_range

def test_scale_range_in_place():
    arr = np.array([0.0, 50.0, 100.0])
    assert ch.scale_range(arr, 10, 20) is arr
    assert list(arr) == [10.0, 15.0, 20.0]


@pytest.mark.parametrize("values, lo, hi", [
    (np.arange(11) / 10 * 100, -3.7, 1e6),
    (np.array([5.0, -2.5, 7.25, 1e-9]), np.float64(0.1), np.float64(0.7)),
    (np.arange(15) / 14 * 100, np.int64(-(2**62)), np.int64(2**62)),
    (np.array([1.0, np.nan, 2.0]), 0, 1),
    (np.array([3, 1, 2]), 0, 1),  # an integer array cannot take the float factor in place
    (np.array([2.0, 2.0]), 0, 1),  # all equal: the factor divides by zero
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_scale_range_equals_reference(values, lo, hi):
    want = _outcome(reference_scale_range, values.copy(), lo, hi)
    got = _outcome(ch.scale_range, values.copy(), lo, hi)
    if isinstance(want, type):
        assert got is want
    else:
        assert _bits(got) == _bits(want)


def test_scale_range_of_empty_array_fails():
    with pytest.raises(ValueError, match="zero-size array"):
        ch.scale_range(np.array([]), 0, 1)
