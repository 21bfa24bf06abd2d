"""query_eval: the positional mask of a segment condition on a table."""
import numpy as np
import pandas as pd
import pytest

import orva
from orva.datasets.pandas.base_pandas_dataset import query_eval


@pytest.fixture(scope="module")
def census():
    return orva.load_sample("adult_data_sampled")


@pytest.mark.parametrize("condition", [
    '`relationship` == "Husband" and `occupation` == "Handlers-cleaners"',
    "`relationship` == 'Husband' and `occupation` == 'Handlers-cleaners'",
    "relationship == 'Husband' and occupation == 'Handlers-cleaners'",
    "`marital-status` == 'Married-civ-spouse' and not `age` < 30.0 and `sex` != 'Female'",
    "not `native-country` == 'United-States' and `hours-per-week` >= 40",
    "`workclass` == 'Self-emp-not-inc'",
])
def test_census_conditions_agree_with_pandas(census, condition):
    mask = query_eval(census, condition)
    assert isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and len(mask) == len(census)
    np.testing.assert_array_equal(mask, census.eval(condition).to_numpy())
    assert mask.any()


def test_mask_is_positional(census):
    shuffled = census.iloc[::-1].set_index(np.arange(len(census)) * 3)
    condition = "`relationship` == 'Husband' and `occupation` == 'Handlers-cleaners'"
    np.testing.assert_array_equal(query_eval(shuffled, condition), query_eval(census, condition)[::-1])


@pytest.fixture
def table():
    return pd.DataFrame({
        "n": [1, 5, 7, 5, 2],
        "x": [0.5, 5.0, np.nan, 2.5, 5.0],
        "s": ["5", "Husband", "brand new", "5", None],
        "brand": ["a and b", "a", "b", "a and b", "a"],
    })


@pytest.mark.parametrize("condition, expected", [
    ("`n` == 5", [0, 1, 0, 1, 0]),
    ("not `n` == 5", [1, 0, 1, 0, 1]),
    ("`n` > 1 and `n` <= 5 and not `x` == 2.5", [0, 1, 0, 0, 1]),
    ("`s` == \"5\"", [1, 0, 0, 1, 0]),
    ("`n` == 5.0", [0, 1, 0, 1, 0]),
    ("`x` != 5.0", [1, 0, 1, 1, 0]),  # a missing number is unequal to everything
    ("`x` < 100", [1, 1, 0, 1, 1]),
    ("`s` != 'Husband'", [1, 0, 1, 1, 1]),
    # The word "and" inside names and values, and blanks inside quoted text.
    ("`brand` == 'a and b' and `s` == \"5\"", [1, 0, 0, 1, 0]),
    ("`s` == 'brand new' and `brand` == 'b'", [0, 0, 1, 0, 0]),
    ("`n` > 100", [0, 0, 0, 0, 0]),
])
def test_clauses(table, condition, expected):
    np.testing.assert_array_equal(query_eval(table, condition), np.array(expected, dtype=bool))


@pytest.mark.parametrize("condition, error, message", [
    ("", IndexError, None),
    ("   ", IndexError, None),
    ("`n` == 1 and", IndexError, None),
    ("`n` ==", IndexError, None),
    ("`n` => 1", ValueError, 'Unknown operator "=>"'),
    ("`missing` => 1", ValueError, 'Unknown operator "=>"'),
    ("`n` => one", ValueError, "invalid literal for int"),  # the value is read before the operator
    ("`missing` == 1", KeyError, "missing"),
    ("`s` < 5", TypeError, None),
    ("`n` == 'abc", ValueError, "Cannot read the condition"),
])
def test_failures(table, condition, error, message):
    with pytest.raises(error) as info:
        query_eval(table, condition)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize("condition", [5, None, b"`n` == 5"])
def test_condition_that_is_not_text(table, condition):
    with pytest.raises(TypeError, match=r"query_eval\(\) argument 'aquery' must be str, not "):
        query_eval(table, condition)
