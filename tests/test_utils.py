"""orva.utils: splitting, feature-list exclusion, column-type guessing, sample data and object files,
correlation helpers and biased-group flagging."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from orva import utils


# --- splitting ------------------------------------------------------------------------------------

def test_split_into_thirds_covers_every_row_once():
    train, valid, test = utils.split_dataset(pd.DataFrame({"x": range(6)}), (1 / 3, 1 / 3, 1 / 3), 4)
    assert (len(train), len(valid), len(test)) == (2, 2, 2)
    assert sorted(train + valid + test) == list(range(6))
    assert all(type(p) is int for p in train + valid + test)


@pytest.mark.parametrize("n, splits, seed", [
    (100, (0.6, 0.2, 0.2), 2),
    (37, (0.5, 0.25, 0.1), 7),
    (20, (0.7, 0.3, 0.0), 4),
    (10, (0.8, 0, 0.2), 2),
])
def test_split_follows_the_splitter_calls(n, splits, seed):
    # The parts are exactly what the splitter gives for the documented calls, in its order.
    _, ratio_valid, ratio_test = splits
    if ratio_valid == 0:
        train, test = train_test_split(list(range(n - 1)), test_size=ratio_test, random_state=seed)
        valid = [n - 1]
    else:
        pool, test = (list(range(n)), []) if ratio_test == 0.0 else train_test_split(
            list(range(n)), test_size=ratio_test, random_state=seed)
        train, valid = train_test_split(pool, test_size=ratio_valid / (1 - ratio_test), random_state=seed)
    result = utils.split_dataset(np.zeros((n, 2)), splits, seed)
    assert result == (tuple(train), tuple(valid), tuple(test))
    assert utils.split_dataset(list(range(n)), splits, seed) == result


def test_split_edge_fractions():
    assert utils.split_dataset([0] * 6, (0, 1, 0), 4) == ((), (0, 1, 2, 3, 4, 5), ())
    train, valid, test = utils.split_dataset([0] * 10, (0.7, 0.3, 0.0), 1)
    assert (len(train), len(valid), test) == (7, 3, ())
    train, valid, test = utils.split_dataset([0] * 10, (0.8, 0, 0.2), 1)
    assert valid == (9,) and len(test) == 2 and len(train) == 7 and max(train + test) <= 8
    # The training fraction is never read.
    assert utils.split_dataset([0] * 50, (0.1, 0.2, 0.2), 3) == utils.split_dataset([0] * 50, (0.6, 0.2, 0.2), 3)


@pytest.mark.parametrize("splits, error", [
    ((1, 0, 0), ValueError),            # zero validation and zero testing
    ((0, 0.5, 0.5), ValueError),        # nothing left for training
    ((0, 0.5, 1), ZeroDivisionError),   # an integer 1 is one testing row, then 1 - 1 divides
    ((0.8, 0.2), IndexError),
])
def test_split_errors_come_from_python_and_the_splitter(splits, error):
    with pytest.raises(error):
        utils.split_dataset([0] * 10, splits, 1)


# --- feature-list exclusion -------------------------------------------------------------------------

def test_ensure_mutual_exclusion_removes_one_occurrence_per_name():
    new = ["a", "b"]
    first, second, third = ["a", "c", "a"], ["b"], []
    assert utils.ensure_mutual_exclusion(new, [first, second, third]) is None
    assert (first, second, third, new) == (["c", "a"], [], [], ["a", "b"])


def test_ensure_mutual_exclusion_errors():
    kept = ["a"]
    with pytest.raises(TypeError):
        utils.ensure_mutual_exclusion(["a"], [kept, None])
    assert kept == []  # the lists before the failing one stay processed
    utils.ensure_mutual_exclusion(None, [])  # nothing to read
    with pytest.raises(TypeError):
        utils.ensure_mutual_exclusion(None, [["a"]])
