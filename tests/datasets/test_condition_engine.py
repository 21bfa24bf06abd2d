"""The native condition engine gives what pandas' table evaluator gives, on every form it accepts."""
import random

import numpy as np
import pandas as pd
import pytest

from orva.datasets.utils import _condition_mask

pytestmark = pytest.mark.filterwarnings("ignore:The behavior of .isin.:FutureWarning")

TRICKY = ["it's", 'say "hi"', "back\\slash", "x and y", "État", "tab\there", ""]


def pandas_mask(frame, text):
    return frame.eval(text, local_dict={}, global_dict={})


@pytest.fixture(scope="module")
def frame():
    n = 8
    return pd.DataFrame({
        "age": [25.0, 35.0, np.nan, 50.0, 35.5, 64.0, -0.0, 9007199254740992.0],
        "hours": np.array([40, 35, 60, 20, 40, 2**53 + 1, -3, 0], dtype=np.int64),
        "small": np.array([1, 2, 3, 4, 5, 6, 7, 8], dtype=np.int32),
        "bytes": np.array([0, 1, 2, 255, 3, 4, 5, 6], dtype=np.uint8),
        "flag": [True, False, True, True, False, False, True, False],
        "work class": ["Private", "Self-emp", None, "Private", TRICKY[0], TRICKY[1], np.nan, TRICKY[4]],
        "x and y": [1.5, 2.5, 3.5, np.nan, 5.5, 6.5, 7.5, 8.5],
        "it's": list(range(n)),
        'say "hi"': [TRICKY[2], TRICKY[3], TRICKY[5], TRICKY[6], "b", "a", "A", "é"],
        "cat": pd.Categorical(["a", "b", None, "a", "c", "b", "a", "c"], categories=["c", "b", "a", "unused"]),
        "ordered": pd.Categorical(["lo", "hi", "mid", None, "lo", "hi", "mid", "lo"],
                                  categories=["lo", "mid", "hi"], ordered=True),
        "mixed": ["a", 1, 2.5, None, True, "b", 3, 0],
        "when": pd.to_datetime(["2020-01-01", None, "2021-05-05", "2019-12-31", "2020-01-01",
                                "2022-02-02", "2020-06-01", "2018-01-01"]),
        "text": pd.array(["a", None, "b", "c", "a", "b", "c", "d"], dtype="string"),
        "nullable": pd.array([1, None, 3, 4, 5, 6, None, 8], dtype="Int64"),
        "f32": np.array([0.1, 0.2, 0.3, 1.0, 2.0, 3.0, 4.0, 5.0], dtype=np.float32),
        "big": np.array([0, 1, 2, 3, 4, 5, 6, 2**63], dtype=np.uint64),
        "swapped": np.array([0.5, 1.5, np.nan, 3.5, 4.5, 5.5, 6.5, 7.5], dtype=">f8"),
    }, index=pd.RangeIndex(10, 10 + n))


FORMS = [
    # comparison operators, names backquoted or bare, literal on either side
    "`age` > 35.0", "age >= 35", "`age` < 35.5", "age <= 0", "age == 35", "age != 35.0", "35.0 < age",
    "`hours` == 40", "hours != 40", "hours > 39.5", "hours == 9007199254740992.0", "hours == 9007199254740993",
    "hours < True", "hours >= -3", "hours == -9223372036854775808", "age == 9007199254740993",
    "small > 3", "bytes == 255", "bytes > 2.5", "flag == True", "flag != False", "flag < 1", "flag == 1.0",
    "flag >= 0.5", "`it's` > 3", "`x and y` <= 3.5", "`x and y` != 3.5",
    # chained comparisons
    "35.0 < `age` <= 50.0", "0 <= hours < 40 <= small", "1.5 < `x and y` < 6.5", "'a' <= `work class` < 'Q'",
    # membership and its negation
    "`work class` in ['Private', 'Self-emp']", "not `work class` in ['Private']", "`work class` not in ['Private']",
    "hours in [40, 60]", "hours in [40, 60.5]", "hours in [9007199254740992.0, 35]",
    "hours in [9007199254740992.0, 'x']", "hours in [9007199254740992.0, True]", "age in [35, 50.0, 'x']",
    "age in [9007199254740993]",
    "age not in []", "flag in [0]", "flag in [1.0, 'x']", "small in [1, 2.0]", "bytes in [255, 'x']",
    "`work class` in []", "`work class` in [1, True]", "cat in ['a', 'c']", "cat not in ['b', 'zzz']",
    # text, with every quoting and escape
    "`work class` == 'Private'", '`work class` == "Private"', "`work class` != 'Private'",
    "`work class` > 'Private'", "`work class` <= 'Self-emp'", "`work class` == 1", "`work class` != True",
    "'Private' == `work class`", "cat == 'a'", "cat != 'a'", "cat == 5", "`say \"hi\"` >= 'b'",
    "`say \"hi\"` == '\\u00e9'", "`say \"hi\"` == '\\xe9'", "`say \"hi\"` == 'tab\\there'",
    "`say \"hi\"` in ['x and y', 'back\\\\slash']", "`say \"hi\"` == ''", "`say \"hi\"` == '\\x41'",
    # conjunctions and negations
    "`age` > 30 and `work class` == 'Private'", "not `age` > 30 and not `hours` == 40",
    "not not flag == True", "not 35.0 < `age` <= 50.0 and flag == False",
    "age > 20 and hours < 100 and `work class` in ['Private', \"Self-emp\"] and not cat == 'b'",
    "`age` > 30 and `age` < 60",
    # columns pandas compares itself: ordered categoricals, mixed objects, dates, nullable types
    "ordered > 'lo'", "ordered == 'mid'", "ordered in ['hi']", "mixed == 1", "mixed != 'a'", "mixed in [1, 'b']",
    "when > '2020-01-01'", "when == '2020-01-01'", "when != '2021-05-05'", "when <= '2020-06-01' and age > 30",
    "text == 'a'", "text > 'a'", "not text > 'a' and age > 0", "nullable > 3", "nullable == 4 and flag == True",
    "f32 == 0.1", "f32 in [0.1, 1]", "big > 3", "big == 9223372036854775807", "big >= 9223372036854775807",
    "swapped > 2 and swapped != 4.5",
]


@pytest.mark.parametrize("text", FORMS)
def test_engine_agrees_with_pandas(frame, text):
    expected = pandas_mask(frame, text)
    got = _condition_mask(frame, text)
    assert got is not None, "outside the engine's language"
    pd.testing.assert_series_equal(got, expected)


@pytest.mark.parametrize("value", TRICKY)
def test_values_written_with_escapes(frame, value):
    for column in ("work class", 'say "hi"'):
        for text in (f"`{column}` == {value!r}", f"not `{column}` in [{value!r}, 'b']", f"`{column}` < {value!r}"):
            pd.testing.assert_series_equal(_condition_mask(frame, text), pandas_mask(frame, text))


@pytest.mark.parametrize("text, error", [
    ("`age` < 'a'", TypeError), ("flag >= 'x'", TypeError), ("`work class` < 5", TypeError),
    ("5 > `work class`", TypeError), ("`work class` <= True", TypeError), ("cat < 'a'", TypeError),
    ("mixed < 2", TypeError), ("when > 5", ValueError),
    ("`no such` == 1", pd.errors.UndefinedVariableError), ("age > 1 and nope == 'a'", pd.errors.UndefinedVariableError),
])
def test_engine_raises_what_pandas_raises(frame, text, error):
    with pytest.raises(error) as from_pandas:
        pandas_mask(frame, text)
    with pytest.raises(error) as from_engine:
        _condition_mask(frame, text)
    if error is TypeError:
        assert str(from_engine.value) == str(from_pandas.value)


def test_random_conditions_agree_with_pandas(frame):
    rng = random.Random(7)
    columns = ["age", "hours", "small", "flag", "work class", "x and y", "cat", 'say "hi"']
    literals = [0, 1, -3, 35, 40, 2**53 + 1, 0.5, 35.0, 35.5, -0.0, 9007199254740992.0, True, False,
                "a", "b", "Private", "Self-emp", "A", "é", "", *TRICKY]
    ops = ["==", "!=", "<", "<=", ">", ">="]

    def comparison():
        column = f"`{rng.choice(columns)}`"
        kind = rng.random()
        if kind < 0.25:
            items = ", ".join(repr(rng.choice(literals)) for _ in range(rng.randint(0, 3)))
            return f"{column} {rng.choice(['in', 'not in'])} [{items}]"
        if kind < 0.4:
            return f"{rng.choice(literals)!r} {rng.choice(ops)} {column} {rng.choice(ops)} {rng.choice(literals)!r}"
        if kind < 0.55:
            return f"{rng.choice(literals)!r} {rng.choice(ops)} {column}"
        return f"{column} {rng.choice(ops)} {rng.choice(literals)!r}"

    checked = 0
    for _ in range(400):
        text = " and ".join(("not " if rng.random() < 0.3 else "") + comparison() for _ in range(rng.randint(1, 3)))
        try:
            expected = pandas_mask(frame, text)
        except TypeError:
            with pytest.raises(TypeError):
                _condition_mask(frame, text)
            continue
        pd.testing.assert_series_equal(_condition_mask(frame, text), expected, obj=text)
        checked += 1
    assert checked > 150


def test_names_pandas_cannot_read():
    # pandas refuses a backslash or a hash in a name, and a quote in a name when a quoted text follows
    frame = pd.DataFrame({"back\\slash": [1, 2, 3], "hash#1": [3.0, 2.0, 1.0], "it's": ["a", "b", "c"]})
    for text in ("`back\\slash` > 1", "`hash#1` < 3", "`it's` in ['a', 'c']"):
        with pytest.raises(SyntaxError):
            pandas_mask(frame, text)
    assert list(_condition_mask(frame, "`back\\slash` > 1 and `hash#1` < 3")) == [False, True, True]
    assert list(_condition_mask(frame, "`it's` in ['a', 'c']")) == [True, False, True]


def test_large_columns_agree(frame):
    rng = np.random.default_rng(3)
    n = 1_200_000  # above the size where pandas' membership test changes method
    big = pd.DataFrame({"x": rng.integers(0, 50, n), "y": rng.normal(size=n),
                        "z": rng.choice(np.array(["u", "v", None], dtype=object), n)})
    for text in ("x in [1, 2, 3]", "x in [1, 2.5]", "y in [0.0] and z == 'u'", "not x < 25 and y > 0 and z != 'v'"):
        pd.testing.assert_series_equal(_condition_mask(big, text), pandas_mask(big, text))


@pytest.mark.parametrize("text", [
    "age > 30 or hours < 2", "(age > 30)", "age > 30 & hours < 2", "age + 1 > 2", "age > hours", "age",
    "age > @x", "index > 11", "age < inf", "age == [35]", "`work class`.str.len() > 3", "age > 1_0",
    "", "age > 1 and",
])
def test_text_outside_the_language_is_left_to_pandas(frame, text):
    assert _condition_mask(frame, text) is None


def test_empty_frame():
    empty = pd.DataFrame({"a": pd.Series([], dtype=object), "b": pd.Series([], dtype="int64")})
    for text in ("a == 'x'", "a < 3", "b >= 2 and a != 'x'"):
        pd.testing.assert_series_equal(_condition_mask(empty, text), pandas_mask(empty, text))
    with pytest.raises(TypeError):
        _condition_mask(empty, "b < 'x'")
