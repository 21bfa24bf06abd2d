"""The native split candidates against the plain NumPy computation, and the best-split search."""
import logging

import numpy as np
import pandas as pd
import pytest

from bench.reference import split_search as reference
from orva.algorithms.abstract_decision_tree import OrvaBaseDecisionTree, TreeNode, _split_candidates


def same(a, b):
    """Equal lists of numbers, NaN equal to NaN, signs of zero and types compared."""
    if a is None or b is None:
        return a is b
    return len(a) == len(b) and all(
        type(p) is type(q) and (repr(p) == repr(q)) for p, q in zip(a, b))


def random_columns():
    rng = np.random.default_rng(7)
    for size in (2, 3, 4, 5, 8, 20, 99, 100, 101, 1000):
        yield rng.normal(size=size)
        yield rng.integers(-5, 5, size)
        yield np.round(rng.normal(size=size), 1)
        yield rng.integers(-(2**40), 2**40, size)
    # Past the distinct-value table's smallest limit: repeated values (counted) and distinct ones.
    yield rng.integers(0, 40, 20000) * 7
    yield np.round(rng.normal(size=20000), 1)
    yield rng.normal(size=20000)
    yield np.array([1.0, np.nan, 3.0, np.nan, 2.0])
    yield np.array([np.inf, -np.inf, 1.0, np.inf])
    yield np.array([-0.0, -0.0, 1.0, 2.0])
    yield np.array([0.0, -0.0, 1.0])                       # mixed signed zeros: NumPy decides
    yield np.array([-1.0, 1.0, -1.0, 1.0])
    yield np.array([5e-324, -5e-324, 1e308, -1e308])
    yield np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, 1])
    yield np.array([1.5, 2.5, 2.5], dtype=object)          # Python floats
    yield np.array([3, 1, 2, 2], dtype=object)             # Python ints
    yield np.array([1, 2.5, 3], dtype=object)              # mixed: NumPy's path
    yield np.array([2**60, 1, 3], dtype=object)
    yield np.array([1.0, 1.0, 1.0])
    yield np.array([], dtype=float)


@pytest.mark.parametrize("values", list(random_columns()), ids=lambda v: f"{v.dtype}-{len(v)}")
@pytest.mark.parametrize("min_samples", [2, 5, 30, 0])
def test_candidates_match_numpy(values, min_samples):
    if len(values):
        assert same(_split_candidates(values, True), reference.categorical_candidates(values))
    if len(values) >= 1:
        with np.errstate(all="ignore"):
            expected = reference.continuous_candidates(values, min_samples)
            assert same(_split_candidates(values, False, min_samples), expected)


class ScoreByHook(OrvaBaseDecisionTree):
    """A tree whose split score is given by a function of (feature, value)."""

    def __init__(self, x, score, **kwargs):
        self.score_of = score
        super().__init__(x, x, **kwargs)

    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return self.score_of(split_feature, split_value)

    def get_title(self):
        return "hook"


def frame():
    return pd.DataFrame({"c": ["b", "a", "b", "a"], "n": [1, 2, 3, 4], "m": [1.0, 5.0, 5.0, 5.0]})


def root(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))


def test_search_visits_in_order_and_keeps_first_of_equal_scores(caplog):
    seen = []
    tree = ScoreByHook(frame(), lambda f, v: seen.append((f, v)) or 1.0, categorical=["c"], continuous=["n", "m"])
    with caplog.at_level(logging.DEBUG, logger="ScoreByHook"):
        best = tree.find_best_split(root(tree))
    assert seen == [("c", "a"), ("c", "b"), ("n", 2.5), ("m", 5.0)]
    assert best == ("c", "a", 1.0)
    assert type(seen[2][1]) is float
    texts = [r.getMessage() for r in caplog.records]
    assert texts[:2] == ['Testing split on categorical colummn "c"', "\"c\" split values =  ['a', 'b']"]
    assert 'Previous Best Split "None"' in texts
    assert texts[-1] == "Best Split \"('c', 'a', 1.0)\""
    assert "Quantile Step = 0.5" in texts and "Quantiles = [0.5]" in texts
    assert reference.find_best_split(tree, root(tree)) == best


def test_later_better_feature_wins_and_none_never_wins():
    scores = {("c", "a"): 0.2, ("c", "b"): None, ("n", 2.5): 0.9, ("m", 5.0): float("nan")}
    tree = ScoreByHook(frame(), lambda f, v: scores[(f, v)], categorical=["c"], continuous=["n", "m"])
    assert tree.find_best_split(root(tree)) == ("n", 2.5, 0.9)
    tree = ScoreByHook(frame(), lambda f, v: None, categorical=["c"], continuous=["n", "m"])
    assert tree.find_best_split(root(tree)) is None


def test_no_candidates_logs_no_split(caplog):
    x = pd.DataFrame({"c": ["a", "a"], "n": [1.0, 1.0], "z": [1, 2]})
    tree = ScoreByHook(x, lambda f, v: 1.0, categorical=["c"], continuous=["n"])
    with caplog.at_level(logging.DEBUG, logger="ScoreByHook"):
        assert tree.find_best_split(root(tree)) is None
    texts = [r.getMessage() for r in caplog.records]
    assert texts.count("No split") == 2
    assert texts.count('Best Split "None"') == 3          # z: neither kind, still logged
    tree = ScoreByHook(x, lambda f, v: 1.0, categorical=["c"], continuous=["n"], split_on_features=[])
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="ScoreByHook"):
        assert tree.find_best_split(root(tree)) is None
    assert caplog.records == []


def test_median_fallback_logs_counts(caplog):
    x = pd.DataFrame({"m": [1.0, 5.0, 5.0]})
    tree = ScoreByHook(x, lambda f, v: v, continuous=["m"], categorical=["zz"])
    with caplog.at_level(logging.DEBUG, logger="ScoreByHook"):
        assert tree.find_best_split(root(tree)) == ("m", 3.6666666666666665, 3.6666666666666665)
    assert any(r.getMessage() == "Split Issues on m = {1.0: 1, 5.0: 2}" for r in caplog.records)
