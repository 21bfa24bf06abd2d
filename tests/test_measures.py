"""Correlation measures: worked values, not-a-number rules, the catalogue and the native counting."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import orva
from orva import measures

from bench.reference import measures as reference

NAMES = ["pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]

# 13 values of category 1 against 19 of category 2 with U = 205
RB_Y = [18.5] * 10 + [4.5] * 3 + list(range(19))
RB_X = [1] * 13 + [2] * 19


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.fixture
def restore_catalogue():
    saved = list(measures.CORRELATION_MEASURES)
    yield measures.CORRELATION_MEASURES
    measures.CORRELATION_MEASURES[:] = saved


def test_catalogue_and_records():
    assert [m.__name__ for m in measures.CORRELATION_MEASURES[:6]] == NAMES
    assert orva.correlation_measure is measures.correlation_measure
    assert "correlation_measure" in orva.__all__
    result = measures.pearsons([1, 2, 3], [2, 4, 7])
    assert isinstance(result, measures.Measure) and result[0] == result.name == "pearsons"
    assert measures.Measure._fields == ("name", "value")
    assert measures.pearsons.__wrapped__.__annotations__["return"] is float


@pytest.mark.parametrize("name, x, y, expected", [
    ("pointbiserial", [0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0], [10, 18, 12, 14, 10, 22, 25, 15, 19, 18, 10],
     0.5847499475466433),
    ("pearsons", [0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0], [10, 18, 12, 14, 10, 22, 25, 15, 19, 18, 10],
     0.5847499475466433),
    ("cramersv", [0] * 16 + [1] * 16, [0] * 12 + [1] * 4 + [0] * 4 + [1] * 12, 0.5),
    ("rankbiserial", RB_X, RB_Y, 0.6599190283400809),
    ("rankbiserial", ["a"] * 13 + ["b"] * 19, RB_Y, 0.6599190283400809),
    ("rankbiserial", RB_X[::-1], RB_Y[::-1], -0.6599190283400809),
    ("epsilonSquare", [1] * 5 + [2] * 5, [1, 3, 5, 7, 9, 2, 4, 6, 8, 10], 1 / 33),
])
def test_worked_values(name, x, y, expected):
    result = getattr(measures, name)(x, y)
    assert result.name == name
    assert result.value == pytest.approx(expected, rel=1e-13)


@pytest.mark.parametrize("name", [n for n in NAMES if n != "spearmans"])
@pytest.mark.parametrize("x", [[], [1]])
def test_too_short_x_is_nan(name, x):
    assert math.isnan(getattr(measures, name)(x, [1.0, 2.0][: len(x)]).value)


@pytest.mark.parametrize("name, x, y", [
    ("pearsons", [1, 2], [3]),
    ("pointbiserial", [1, 2], []),
    ("pearsons", [1, 2, 3], [5, 5, 5]),
    ("pearsons", [1, 2, 3], [5, np.nan, 4]),
    ("spearmans", [1, 2, 3], [5, 5, 5]),
    ("cramersv", [1, 2, 1, 2], ["a", "a", "a", "a"]),
    ("cramersv", ["a", "a", "a"], [1, 2, 3]),
    ("rankbiserial", ["a", "a", "a"], [1, 2, 3]),
    ("epsilonSquare", ["a", "a"], [1, 2]),
    # constant y: no ranking to test, so no effect size
    ("epsilonSquare", [1, 2, 1, 2], [7, 7, 7, 7]),
])
def test_degenerate_input_is_nan(name, x, y):
    with np.errstate(all="ignore"), warnings.catch_warnings(action="ignore"):
        assert math.isnan(getattr(measures, name)(x, y).value)


def test_rankbiserial_pairs():
    # pairs (a,b) = -1, (a,c) = 1, (b,c) = 1: the first of equal magnitudes wins, sign kept
    assert measures.rankbiserial(["a", "b", "c"], [1, 2, 0]).value == -1.0
    # largest magnitude wins: (a,b) = 0.5, (a,c) = -1
    assert measures.rankbiserial(["a", "a", "b", "b", "c"], [1, 4, 2, 3, 9]).value == -1.0
    assert measures.rankbiserial(["a", "b", "c", "a"], [3, 3, 3, 3]).value == 0.0
    # a NaN pair value is kept only when it comes first
    assert math.isnan(measures.rankbiserial(["a", "b", "c"], [np.nan, 1, 2]).value)
    assert measures.rankbiserial(["a", "b", "c"], [5, 1, np.nan]).value == 1.0


def test_errors_propagate():
    with pytest.raises(ValueError):
        measures.pearsons([1, 2, 3], [1, 2])
    with pytest.raises(ValueError):
        measures.cramersv([1, 2, 3], [1, 2])


def test_association_of_a_table():
    table = pd.DataFrame([[12, 4], [4, 12]])
    assert measures.association(table) == 0.5
    floats = pd.DataFrame([[3.0, 1.0, 2.0], [1.0, 5.0, 0.5]])
    assert measures.association(floats) == reference.association(floats)
    with np.errstate(all="ignore"):
        assert not math.isfinite(measures.association(pd.DataFrame([[3, 4]])))


def test_user_measure_registers_and_keeps_its_name(restore_catalogue):
    def overlap(a, b, *, scale=1):
        """Shared values."""
        return len(set(a) & set(b)) * scale

    wrapped = orva.correlation_measure(overlap)
    assert restore_catalogue[-1] is wrapped and len(restore_catalogue) == 7
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("overlap", "Shared values.", overlap)
    assert wrapped([1, 2], b=[2, 3], scale=3) == measures.Measure("overlap", 3)
    again = orva.correlation_measure(overlap)
    assert again is not wrapped and restore_catalogue[-2:] == [wrapped, again]

    def broken(a, b):
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        orva.correlation_measure(broken)([1], [2])


# -- the native counting gives the same values as the pandas/SciPy computation ------------------

def _columns(rng, n, kind):
    cats = rng.integers(0, rng.integers(2, 9), n)
    if kind == "text":
        x = np.array(["c%d" % c for c in cats])
    elif kind == "list":
        x = [int(c) for c in cats]
    elif kind == "float":
        x = cats * 0.5 - 1.0
    elif kind == "int8":
        x = (cats - 4).astype(np.int8)
    elif kind == "uint64":  # values on both sides of the signed range
        x = cats.astype(np.uint64) * np.uint64(2 ** 62)
    else:
        x = pd.Series(cats % 2 == 0, index=rng.permutation(n))
    y = np.round(rng.normal(size=n), int(rng.integers(0, 3)))  # rounding makes ties
    return x, y


@pytest.mark.parametrize("kind", ["text", "list", "float", "int8", "uint64", "bool-series"])
def test_native_matches_reference_on_random_columns(kind):
    rng = np.random.default_rng(len(kind))
    for _ in range(40):
        n = int(rng.integers(2, 300))
        x, y = _columns(rng, n, kind)
        yc = np.asarray(y).copy()
        rng.shuffle(yc)
        assert same(measures.rankbiserial(x, y).value, reference.rankbiserial(x, y))
        assert same(measures.cramersv(x, yc.round(0)).value, reference.cramersv(x, yc.round(0)))


def test_missing_categories_match_reference():
    # Each NaN of a float column is a category of its own that selects no value; where one comes
    # first or second the result is not-a-number, else the pairs of the other categories decide.
    rng = np.random.default_rng(7)
    for case in range(30):
        n = int(rng.integers(2, 80))
        x = rng.integers(0, 4, n) * 0.5
        x[rng.random(n) < 0.2] = np.nan
        if case % 3 == 0:
            x[int(rng.integers(0, 2))] = np.nan
        y = np.round(rng.normal(size=n), 1)
        column = x if case % 2 else pd.Series(x)
        with np.errstate(all="ignore"), warnings.catch_warnings(action="ignore"):
            assert same(measures.rankbiserial(column, y).value, reference.rankbiserial(column, y))


def test_missing_categories_counted_natively_match_general_path():
    # Float codes with NaN for missing values, as the coded view gives nullable categorical
    # features, many categories among them. The same values as Python objects take the general
    # path; both give the same bits, the same type and the same warnings.
    rng = np.random.default_rng(11)
    for case in range(60):
        n = int(rng.integers(2, 400))
        x = rng.integers(0, int(rng.integers(2, 60)), n).astype(float)
        x[rng.random(n) < rng.choice([0.05, 0.3, 0.9])] = np.nan
        if case % 4 == 0:
            x[int(rng.integers(0, min(n, 3)))] = np.nan  # among the first categories
        y = np.round(rng.normal(size=n), int(rng.integers(0, 3)))
        if case % 5 == 0:
            y[rng.random(n) < 0.1] = np.nan
        results = []
        for column in (x, x.astype(object)):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                value = measures.rankbiserial(column, y).value
            results.append((type(value), np.float64(value).tobytes(), [str(w.message) for w in caught]))
        assert results[0] == results[1]


@pytest.mark.parametrize("x, y", [
    # NaN among the values of y
    (["a", "b", "a", "c", "b"], [1.0, np.nan, 2.0, 3.0, 0.5]),
    # integer and boolean values of y, signed zeros as one category
    ([0.0, -0.0, 1.0, 1.0, 0.0], [3, 1, 2, 2, 9]),
    (["p", "q", "q", "p"], [True, False, True, True]),
    # float32 values (SciPy ranks them in float32), missing categories, mixed kinds
    (["a", "b", "a", "b"], np.array([0.1, 0.2, 0.3, 0.1], dtype=np.float32)),
    ([1.0, np.nan, 1.0, 2.0, np.nan], [1.0, 2.0, 3.0, 4.0, 5.0]),
    ([1, "1", 1, "b", "b"], [1.0, 2.0, 3.0, 4.0, 5.0]),
    ([None, "a", "a", None], [1.0, 2.0, 3.0, 4.0]),
])
def test_adversarial_columns_match_reference(x, y):
    with np.errstate(all="ignore"), warnings.catch_warnings(action="ignore"):
        assert same(measures.rankbiserial(x, y).value, reference.rankbiserial(x, y))
        assert same(measures.cramersv(x, y).value, reference.cramersv(x, y))


def test_cramersv_aligns_series_and_drops_missing_pairs():
    x = pd.Series(["a", "b", "a", "c", "b", "a"], index=[5, 4, 3, 2, 1, 0])
    y = pd.Series([1, 2, np.nan, 2, 1, 1], index=[0, 1, 2, 3, 4, 5])
    assert measures.cramersv(x, y).value == reference.cramersv(x, y)
    # a category met only beside missing values leaves no row behind
    x2, y2 = ["a", "b", "z", "a", "b"], [1.0, 2.0, np.nan, 2.0, 1.0]
    assert measures.cramersv(x2, y2).value == reference.cramersv(x2, y2)
    # text of several lengths (a prefix sorts first); masked values are missing to pandas
    for x3, y3 in [(np.array(["ab", "a", "b", "ab", "a"]), np.array(["x", "yy", "x", "", "yy"])),
                   (np.ma.masked_array([1, 2, 1, 2, 3], mask=[0, 0, 0, 1, 0]), np.array([1.0, 2.0, 2.0, 1.0, 2.0]))]:
        assert measures.cramersv(x3, y3).value == reference.cramersv(x3, y3)

