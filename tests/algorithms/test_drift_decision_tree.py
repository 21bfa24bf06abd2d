import logging
import operator

import numpy as np
import pandas as pd
import pytest

import orva.algorithms as algorithms
from orva.algorithms.abstract_decision_tree import TreeNode
from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.drift_measures import DriftMeasure, psi


@pytest.fixture
def frames():
    rng = np.random.default_rng(3)
    n = 600
    base = pd.DataFrame({"age": rng.normal(40, 5, n), "income": rng.normal(3000, 300, n),
                         "job": rng.choice(["a", "b", "c"], n)})
    comparison = base.sample(frac=1.0, random_state=1).reset_index(drop=True).iloc[:500]
    comparison.loc[comparison.job == "a", "age"] += 15
    return base, comparison


def test_exported_and_constructed(frames):
    assert algorithms.OrvaDriftDecisionTreePandas is OrvaDriftDecisionTree
    assert "OrvaDriftDecisionTreePandas" in algorithms.__all__
    base, comparison = frames
    tree = OrvaDriftDecisionTree(base, comparison, "income", disjoint_mask=False, breakpoints=None)
    assert tree.disjoint_mask is True and tree.measure is psi
    assert tree.kwargs == {"disjoint_mask": False, "breakpoints": None}
    assert tree.get_title() == "Feature [income] Drift RCA Decision Tree"
    assert not tree.is_split_feature("income") and tree.is_split_feature("age")
    assert tree.logger.name == "OrvaDriftDecisionTree"
    tree = OrvaDriftDecisionTree(base, comparison, "income", split_on_features=["income", "job"])
    assert not tree.is_split_feature("income") and not tree.is_split_feature("age")


def test_finds_the_drifted_segment(frames):
    base, comparison = frames
    tree = OrvaDriftDecisionTree(x=base, y=comparison, score_feature="age", categorical=["job"],
                                 continuous=["age", "income"], threshold=5.0, min_samples=50)
    tree.build_decision_tree()
    root = tree.nodes[0]
    assert len(root.y_mask) == 500 and root.y_mask.all()
    critical = tree.get_segments()
    assert '`job`  == "a"' in critical
    assert critical['`job`  == "a"'].score > 5.0
    every = tree.get_all_segments(include_segments_below_min=True)
    assert list(every)[0] == "all"
    assert critical.keys() <= every.keys()
    assert '`job` == \\"a\\"' in tree.as_dot()


class Recorder:
    """A measure that records its calls and answers given values in turn."""

    def __init__(self, *values):
        self.values = list(values)
        self.calls = []

    def __call__(self, base, comparison, **kwargs):
        self.calls.append((np.asarray(base).tolist(), np.asarray(comparison).tolist(), kwargs))
        return DriftMeasure("m", self.values.pop(0) if self.values else 0.0)


def small_tree(measure, **kwargs):
    x = pd.DataFrame({"s": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "f": [1, 1, 2, 2, 3, np.nan]})
    y = pd.DataFrame({"s": [10.0, 20.0, 30.0], "f": [1, 1, 1]})
    return OrvaDriftDecisionTree(x, y, "s", measure=measure, continuous=["f", "s"], categorical=["zz"], **kwargs)


def root(tree):
    return TreeNode(np.ones(len(tree.x), dtype=bool), np.ones(len(tree.y), dtype=bool))


@pytest.mark.parametrize("values, maximize, min_samples, expected", [
    ((0.1, 0.7), True, 2, 0.7),
    ((0.1, 0.7), False, 2, 0.1),
    ((0.5, 0.5), True, 2, 0.5),
    ((0.9, 0.1), True, 3, 0.1),       # 2 rows left, 4 right: only the right side is large enough
    ((0.2, 0.8), True, 100, 0.8),     # both sides small: combined
    ((None, 0.3), True, 2, 0.3),
    ((0.3, None), True, 2, 0.3),
    ((float("nan"), 0.3), True, 2, "nan"),
    ((0.3, float("nan")), True, 2, 0.3),
])
def test_split_score_choice(values, maximize, min_samples, expected):
    measure = Recorder(*values)
    tree = small_tree(measure, maximize=maximize, min_samples=min_samples, bins=4)
    score = tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=1.0,
                             split_symbol="<=")
    if expected == "nan":
        assert score != score
    else:
        assert score == expected
    left, right = measure.calls
    assert left == ([1.0, 2.0], [10.0, 20.0, 30.0], {"bins": 4})
    assert right == ([3.0, 4.0, 5.0, 6.0], [], {"bins": 4})      # the NaN row falls on the right


def test_small_sides_are_not_scored(caplog):
    measure = Recorder()
    tree = small_tree(measure, min_samples=1)
    with caplog.at_level(logging.DEBUG, logger="OrvaDriftDecisionTree"):
        assert tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=2.5,
                                split_symbol="<=") is not None
        assert tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=2.9,
                                split_symbol="<=") is not None
        caplog.clear()
        assert tree.score_split(root(tree), split_feature="f", split_function=operator.eq, split_value=3,
                                split_symbol="==") is None
    assert caplog.records == []
    measure.calls.clear()
    tree.calculate_score(root(tree))
    assert measure.calls[0][:2] == ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [10.0, 20.0, 30.0])


def test_split_log_texts(caplog):
    tree = small_tree(Recorder(0.25, 0.5))
    with caplog.at_level(logging.DEBUG, logger="OrvaDriftDecisionTree"):
        tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=1.0, split_symbol="<=")
    assert [r.getMessage() for r in caplog.records] == [
        "f <= 1.0 = 2 members not f <= 1.0 = 4 members",
        "Score for feature s where f <= 1.0 is 0.25",
        "Score for feature s where not (f <= 1.0 is 0.5",
    ]


def test_a_scored_column_mixing_numbers_text_and_missing_values_is_measured_on_its_codes():
    # NumPy cannot sort such a column, so the measure cannot read it; the tree measures it as the
    # drift scan reads it: the categories in the one order of values, the missing ones left out.
    from scipy.stats import ks_2samp
    from orva.drift_measures import kolmogorov_smirnov
    rng = np.random.default_rng(4)
    values = np.array([1, 2.5, "a", "b", None], dtype=object)
    base = pd.DataFrame({"x": rng.normal(0, 1, 400), "mix": rng.choice(values, 400)})
    comparison = pd.DataFrame({"x": rng.normal(0.5, 1, 300), "mix": rng.choice(values, 300, p=[.1, .1, .1, .6, .1])})
    tree = OrvaDriftDecisionTree(base, comparison, "mix", measure=kolmogorov_smirnov, categorical=["mix"],
                                 continuous=["x"], threshold=1.0, min_samples=50, max_depth=2)
    tree.build_decision_tree()
    codes = {1: 0.0, 2.5: 1.0, "a": 2.0, "b": 3.0}
    read = [np.array([codes[v] for v in side["mix"] if v is not None]) for side in (base, comparison)]
    assert tree.nodes[0].score == pytest.approx(ks_2samp(*read).pvalue, abs=0)
