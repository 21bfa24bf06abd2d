import logging
import operator
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import orva.algorithms as algorithms
from orva.algorithms.abstract_decision_tree import TreeNode
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree as Tree
from orva.drift_measures import DriftMeasure, kl_divergence

NAN = float("nan")


class Recorder:
    """A concept-drift measure that records its calls and answers given values in turn."""

    def __init__(self, *values):
        self.values = list(values)
        self.calls = []

    def __call__(self, expected, new):
        self.calls.append((expected, new))
        value = self.values.pop(0) if self.values else 0.0
        if isinstance(value, Exception):
            raise value
        return DriftMeasure("m", value)


def tree_of(base, comparison, measure=None, **kwargs):
    kwargs.setdefault("categorical", ["s", "f"])
    return Tree(pd.DataFrame(base), pd.DataFrame(comparison), "s", "t", measure=measure or Recorder(), **kwargs)


def root(tree):
    return TreeNode(np.ones(len(tree.x), dtype=bool), np.ones(len(tree.y), dtype=bool))


def test_construction():
    base = pd.DataFrame({"s": ["a", "b"], "t": [0, 1], "f": [1.0, 2.0]})
    comparison = pd.DataFrame({"t": [1, 1, 0], "f": [3.0, 4.0, 5.0], "s": ["b", "c", "c"]})
    tree = Tree(base, comparison, "s", "t", categorical=["s"], disjoint_mask=False, breakpoints=[0, 1],
                is_categorical=True)
    assert algorithms.OrvaConceptDriftDecisionTree is Tree and "OrvaConceptDriftDecisionTree" in algorithms.__all__
    assert tree.disjoint_mask is True and tree.measure is kl_divergence and tree.number_of_bins == 10
    assert tree._feature_values_all.tolist() == ["a", "b", "b", "c", "c"]
    assert tree._target_values_all.tolist() == [0, 1, 1, 1, 0]
    assert tree.config["breakpoints"] == [0, 1]
    assert tree.get_title() == "Concept Drift for feature s RCA Decision Tree"
    assert [tree.is_split_feature(c) for c in ("s", "t", "f")] == [False, False, True]
    narrow = Tree(base, comparison, "s", "t", split_on_features=["s", "t"])
    assert [narrow.is_split_feature(c) for c in ("s", "t", "f")] == [False, False, False]
    assert Tree.calculate_score.__doc__ == "Returns a score for this node."
    with pytest.raises(ValueError):
        Tree(base, comparison, "s", "missing")


def test_counter_values():
    tree = tree_of({"s": [1], "t": [0]}, {"s": [1], "t": [0]}, number_of_bins=4)
    values = np.array(["a", "a", "b"])
    counter, classes = tree.get_counter_values(values, np.array(["c", "a", "b", "a"]))
    assert list(counter.items()) == [("a", 2), ("b", 1), ("c", 0)] and classes is values
    pooled = np.arange(1.0, 11.0)
    counter, classes = tree.get_counter_values(np.array([1, 3, 4, 5.5, 10, 0.5, 3.25]), pooled, False)
    assert classes == [1, 1, 2, 3, 4, 0, 2]
    counter, classes = tree.get_counter_values(np.array([1, 3, 4, 10]), pooled, is_categorical=None)
    assert counter == Counter({1: 2, 2: 1, 4: 1}) and 3 not in counter and classes == [1, 1, 2, 4]
    tree.number_of_bins = 10
    assert tree.get_counter_values(np.array([5.0, 5.0]), np.full(6, 5.0), False)[1] == [10, 10]
    tree.number_of_bins = 1
    assert tree.get_counter_values(pooled, pooled, False)[1] == [1] * 10


def test_conditionals():
    table = Tree.calculate_conditionals(Counter({1: 3, 0: 2}), Counter({"c": 0, "b": 2, "a": 3}),
                                        [0, 0, 1, 1, 1], ["a", "b", "a", "a", "b"])
    assert table.shape == (2, 3) and table.dtype == np.float64
    np.testing.assert_allclose(table, [[1 / 3, 1 / 2, NAN], [2 / 3, 1 / 2, NAN]])
    assert Tree.calculate_conditionals(Counter({0: 0, 1: 0}), Counter(), [], []).shape == (2, 0)
    with pytest.raises(ZeroDivisionError):
        Tree.calculate_conditionals(Counter({0: 0}), Counter({"a": 0}), [], [])
    # Numbers and text in one feature: numbers first, as the one order of values has them.
    np.testing.assert_array_equal(
        Tree.calculate_conditionals(Counter({0: 1}), Counter({"a": 1, 2: 0}), [0], ["a"]), [[NAN, 1.0]])


@pytest.mark.parametrize("base, comparison, values, expected, calls", [
    # no category shared: nothing to compare
    ({"s": ["a", "a"], "t": [0, 1]}, {"s": ["b", "b"], "t": [0, 1]}, [], 0.0, []),
    # two classes: the larger distance, base column first
    ({"s": ["a", "a", "b", "b"], "t": [0, 1, 0, 0]}, {"s": ["a", "a", "b", "b"], "t": [0, 0, 0, 1]},
     [0.2, 0.7], 0.7, [([0.5, 0.5], [1.0, 0.0]), ([1.0, 0.0], [0.5, 0.5])]),
    # column 0 below zero still starts, an equal later distance replaces it
    ({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, [-1.0, -1.0], -1.0, 2),
    # column 0 (a) without comparison rows is skipped
    ({"s": ["a", "b", "c"], "t": [0, 1, 1]}, {"s": ["b", "c"], "t": [1, 0]}, [0.3, 0.6], 0.6, 2),
    ({"s": ["a", "b", "c"], "t": [0, 1, 1]}, {"s": ["b", "c"], "t": [1, 0]}, [-0.3, -0.6], 0.0, 2),
    # a distance that is not a number is passed over like a class without rows
    ({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, [NAN, 0.4], 0.4, 2),
    ({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, [0.4, NAN], 0.4, 2),
    ({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, [NAN, NAN], 0.0, 2),
    ({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, [float("inf"), 1.0], float("inf"), 2),
])
def test_segment_score(base, comparison, values, expected, calls):
    measure = Recorder(*values)
    tree = tree_of(base, comparison, measure)
    score = tree.calculate_score(root(tree))
    assert score != score if expected == "nan" else score == expected
    if isinstance(calls, int):
        assert len(measure.calls) == calls
    else:
        assert measure.calls == calls


def test_continuous_bins_are_compared_bin_by_bin():
    # base rows fall in the bins 1, 2, 4 and comparison rows in 1, 3, 4: only bins 1 and 4 are on both sides
    measure = Recorder(0.1, 0.9)
    tree = tree_of({"s": [1.0, 3.0, 8.0], "t": [0, 1, 0]}, {"s": [2.0, 5.0, 7.0], "t": [0, 1, 1]}, measure,
                   categorical=[], number_of_bins=4)
    assert tree.calculate_score(root(tree)) == 0.9
    # the target is binned too (edges 0, 0, 0.5, 1): classes 2 and 4
    assert measure.calls == [([1.0, 0.0], [1.0, 0.0]), ([1.0, 0.0], [0.0, 1.0])]


def test_mixed_table_bins_numbers():
    # a text column makes the table an array of objects
    measure = Recorder(0.1, 0.9)
    tree = tree_of({"s": [1.0, 3.0, 8.0], "t": [0, 1, 0], "g": list("abc")},
                   {"s": [2.0, 5.0, 7.0], "t": [0, 1, 1], "g": list("abc")}, measure, categorical=["g"],
                   number_of_bins=4)
    assert tree.x.dtype == object
    assert tree.calculate_score(root(tree)) == 0.9


@pytest.mark.parametrize("categorical", [["s", "f"], ["f"]])
def test_sides_without_rows_score_zero(categorical):
    measure = Recorder(0.5, 0.5)
    tree = tree_of({"s": ["a", "b", "a"], "t": [0, 1, 1], "f": [1, 2, 2]},
                   {"s": ["a", "b"], "t": [0, 1], "f": [2, 2]}, measure, categorical=categorical)
    if categorical == ["f"]:
        tree.x[:, 0] = [1.0, 2.0, 3.0]
        tree.y[:, 0] = [1.5, 2.5]
        tree._feature_values_all = np.array([1.0, 2.0, 3.0, 1.5, 2.5])
    node = root(tree)
    assert tree._score_masked_segment(node, ([True, True, True], [False, False])) == 0.0
    assert tree._score_masked_segment(node, ([False] * 3, [True, True])) == 0.0
    assert measure.calls == []


def test_column_zero_failure_is_logged(caplog):
    tree = tree_of({"s": ["a", "b"], "t": [0, 1]}, {"s": ["a", "b"], "t": [0, 1]}, Recorder(RuntimeError("bad")))
    with caplog.at_level(logging.DEBUG, logger="OrvaConceptDriftDecisionTree"):
        with pytest.raises(RuntimeError, match="bad"):
            tree.calculate_score(root(tree))
    texts = [r.getMessage() for r in caplog.records]
    assert texts[2:4] == ["base cp shape = (2, 2)", "comp cp shape = (2, 2)"]
    assert texts[4] == texts[0] == str(np.array([[1.0, 0.0], [0.0, 1.0]]))


@pytest.mark.parametrize("values, maximize, min_samples, expected", [
    ((0.2, 0.7), True, 2, 0.7),
    ((0.2, 0.7), False, 2, 0.2),
    ((0.5, 0.5), True, 2, 0.5),
    ((0.9, 0.1), True, 3, 0.1),       # 2 base rows left, 3 right: only the right is large enough
    ((0.1, 0.9), True, 10, 0.9),      # both small: combined
])
def test_split_score(caplog, values, maximize, min_samples, expected):
    # one feature class, so one measure call per side
    base = {"s": ["a"] * 5, "t": [0, 1, 0, 1, 1], "f": [1, 1, 2, 2, 2]}
    comparison = {"s": ["a"] * 4, "t": [0, 0, 1, 1], "f": [1, 1, 1, 2]}
    tree = tree_of(base, comparison, Recorder(*values), maximize=maximize, min_samples=min_samples)
    with caplog.at_level(logging.DEBUG, logger="OrvaConceptDriftDecisionTree"):
        score = tree.score_split(root(tree), split_feature="f", split_function=operator.eq, split_value=1,
                                 split_symbol="==")
    assert score == expected
    texts = [r.getMessage() for r in caplog.records if "members" in r.getMessage() or "Score" in r.getMessage()]
    assert texts == ["f == 1 = 2  members, not f == 1 = 3 members",
                     f"Score for feature s where f == 1 is {values[0]}",
                     f"Score for feature s where not (f == 1 is {values[1]}"]


@pytest.mark.parametrize("score, stops", [(0.0, True), (-0.0, True), (0.3, False), (0.7, True), (None, True)])
def test_stop_split(score, stops):
    tree = tree_of({"s": ["a"] * 4, "t": [0] * 4}, {"s": ["a"] * 4, "t": [0] * 4})
    node = root(tree)
    node.score = score
    assert bool(tree.stop_split(node)) is stops


def test_finds_the_drifted_segment():
    rng = np.random.default_rng(5)
    n = 400
    base = pd.DataFrame({"s": rng.choice(["a", "b"], n), "g": rng.choice(["x", "y", "z"], n)})
    base["t"] = (rng.random(n) < 0.5).astype(int)
    comparison = base.copy()
    flipped = (comparison.g == "z") & (comparison.s == "a")
    comparison.loc[flipped, "t"] = 1
    tree = Tree(base, comparison, "s", "t", measure=kl_divergence, categorical=["s", "g"], continuous=[],
                threshold=0.5, min_samples=20)
    tree.build_decision_tree()
    critical = tree.get_segments()
    assert '`g`  == "z"' in critical or '`g` == "z"' in critical
    assert all(s.score > 0.5 for s in critical.values())
    assert "all" in tree.get_all_segments(include_segments_below_min=True)



@pytest.fixture(scope="module")
def census_halves():
    import orva
    df = orva.load_sample("adultdataset").sample(300, random_state=7).reset_index(drop=True)
    df["income"] = (df["income"] == ">50K").astype(int)
    cols = ["age", "hours-per-week", "education-num", "race", "sex", "relationship", "income"]
    return df.iloc[:150][cols].reset_index(drop=True), df.iloc[150:][cols].reset_index(drop=True)


class GeneralTree(Tree):
    """Counts every segment's classes through its own hook, as a subclass that changes them would."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)


def grown(halves, feature, measure, maximize, threshold, cls=Tree):
    tree = cls(*halves, feature, "income", measure=measure, continuous=["age", "hours-per-week", "education-num"],
               categorical=["race", "sex", "relationship"], threshold=threshold, min_samples=10, maximize=maximize)
    tree.build_decision_tree()
    return [(n.segment_name, type(n.score), repr(n.score), n.x_int_mask, n.y_int_mask, n.child_indices)
            for n in tree.nodes]


@pytest.mark.parametrize("name, feature, maximize, threshold", [
    ("kl_divergence", "race", False, 0.0), ("kl_divergence", "relationship", True, 5.0),
    ("kl_divergence", "sex", False, 0.0),  # scores of inf among them
    ("jensen_shannon_distance", "age", True, 5.0), ("jensen_shannon_distance", "relationship", False, 0.0),
    ("earth_mover_distance", "age", False, 0.0), ("earth_mover_distance", "race", False, 0.0)])
def test_built_in_measures_grow_the_same_trees_as_their_python_calls(census_halves, name, feature, maximize,
                                                                   threshold):
    # The tree works out the classes of its rows once and computes the built-in measures natively;
    # a subclass with its own counting hook and a plain function calling the same measure go the
    # general way, through the interpreter. Both must give the same trees to the last bit.
    import orva.drift_measures as measures
    built_in = getattr(measures, name)
    fast = grown(census_halves, feature, built_in, maximize, threshold)
    general = grown(census_halves, feature, lambda e, n: built_in(e, n), maximize, threshold, GeneralTree)
    assert len(fast) > 8 and fast == general


def test_unbinnable_values_fail_only_where_a_segment_is_scored():
    base = pd.DataFrame({"s": [1.0, "x", 3.0], "t": [0, 1, 0], "f": ["a", "b", "a"]})
    tree = Tree(base, base.copy(), "s", "t", measure=kl_divergence, continuous=["s"], categorical=["f"])
    node = root(tree)
    assert tree._score_masked_segment(node, (np.zeros(3, dtype=bool), np.ones(3, dtype=bool))) == 0.0
    with pytest.raises(ValueError, match="could not convert string to float"):
        tree.calculate_score(node)
