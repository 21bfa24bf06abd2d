import logging
import operator

import numpy as np
import pandas as pd
import pytest

import orva.algorithms as algorithms
from orva.algorithms.abstract_decision_tree import TreeNode
from orva.algorithms.bias_decision_trees import (OrvaCorrelationDecisionTree, OrvaProxyDecisionTree,
                                                 OrvaSkewDecisionTree)
from orva.biasparams import BiasParams
from orva.measures import Measure, pearsons

NAN = float("nan")


class Recorder:
    """A measure that records its arguments and answers given values in turn."""

    def __init__(self, name, *values):
        self.__name__ = name
        self.values = list(values)
        self.calls = []

    def __call__(self, x, y):
        self.calls.append((list(x), list(y)))
        return Measure(self.__name__, self.values.pop(0) if self.values else 0.1)


def measures(*values):
    names = ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure")
    return {name: Recorder(name, *values) for name in names}


def params(protected="g", privileged="A", unprivileged="B"):
    return BiasParams(protected=protected, privileged=privileged, unprivileged=unprivileged,
                      positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture
def table():
    # 12 rows: "s" the score feature, "g" the protected attribute, "f" a split feature, "k" with 3 values.
    x = pd.DataFrame({"s": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0],
                      "g": list("ABABABABABAC"),
                      "f": [1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2],
                      "k": list("xyzxyzxyzxyz"),
                      "b": list("pqpqpqpqpqpq")})
    y = pd.DataFrame({"t": [0, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1]})
    return x, y


def root(tree):
    return TreeNode(np.ones(len(tree.x), dtype=bool))


def split(tree, value, **kwargs):
    return tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=value,
                            split_symbol="<=", **kwargs)


def test_exported():
    for name in ("OrvaProxyDecisionTree", "OrvaCorrelationDecisionTree", "OrvaSkewDecisionTree"):
        assert getattr(algorithms, name).__name__ == name and name in algorithms.__all__
    assert OrvaSkewDecisionTree.calculate_score.__doc__ == "Returns a score for this node."


# --- proxy tree ----------------------------------------------------------------------------------

@pytest.mark.parametrize("score_feature, categorical, chosen, feature_first", [
    ("k", ["k", "g"], "cat_cat_measure", True),
    ("k", ["k"], "cat_cont_measure", True),          # 3 categories
    ("b", ["b"], "binary_cont_measure", True),       # exactly 2 categories
    ("s", ["g"], "cat_cont_measure", False),         # protected attribute with 3 categories
    ("s", ["b"], "cont_cont_measure", False),
])
def test_proxy_measure_choice(table, score_feature, categorical, chosen, feature_first):
    x, y = table
    given = measures(0.5)
    tree = OrvaProxyDecisionTree(x, y, score_feature, params(), categorical=categorical, **given)
    assert tree.measure is given[chosen]
    assert tree.num_dtypes == ["s", "f"]
    tree.calculate_score(root(tree))
    first, second = given[chosen].calls[0]
    feature_values = x[score_feature].tolist()
    assert (first, second) == ((feature_values, y.t.tolist()) if feature_first else (y.t.tolist(), feature_values))


def test_proxy_binary_protected_attribute(table):
    x, y = table
    given = measures()
    tree = OrvaProxyDecisionTree(x.iloc[:10], y.iloc[:10], "s", params(), categorical=["g"], **given)
    assert tree.measure is given["binary_cont_measure"]


def test_proxy_scores_and_filters(table):
    x, y = table
    tree = OrvaProxyDecisionTree(x, y, "s", params(), categorical=["k", "b"],
                                 cont_cont_measure=Recorder("m", -0.75))
    assert tree.calculate_score(root(tree)) == 0.75
    # pearsons on a single row is NaN: no score
    one = OrvaProxyDecisionTree(x.iloc[:1], y.iloc[:1], "s", params(), categorical=["g", "k", "b"])
    assert one.calculate_score(root(one)) is None
    assert tree.get_title() == "Proxy RCA Decision Tree g/s"
    assert [tree.is_split_feature(c) for c in x.columns] == [False, False, True, True, True]
    narrow = OrvaProxyDecisionTree(x, y, "s", params(), split_on_features=["g", "s", "k"])
    assert [narrow.is_split_feature(c) for c in x.columns] == [False, False, False, True, False]


@pytest.mark.parametrize("value, min_samples", [(0, 1), (0, -1), (11, 1)])
def test_proxy_small_sides(value, min_samples, caplog):
    # one row left or right: never scored, whatever min_samples
    x = pd.DataFrame({"s": np.arange(12.0), "g": list("AB") * 6, "f": range(12)})
    tree = OrvaProxyDecisionTree(x, pd.DataFrame({"t": [0, 1] * 6}), "s", params(), categorical=["g"],
                                 min_samples=min_samples)
    with caplog.at_level(logging.DEBUG, logger="OrvaProxyDecisionTree"):
        assert split(tree, value) is None
    assert caplog.records == []


@pytest.mark.parametrize("tree_class", [OrvaProxyDecisionTree, OrvaCorrelationDecisionTree])
@pytest.mark.parametrize("sides, min_samples, expected", [
    ((0.9, 0.2), 2, 0.9),
    ((0.2, -0.9), 2, 0.9),
    ((0.9, 0.2), 6, 0.2),         # 5 and 7 rows: only the right side reaches 6
    ((0.2, 0.9), 50, 0.9),        # neither side reaches 50: the larger
    ((0.4, 0.4), 2, 0.4),
    ((NAN, 0.4), 2, "nan"),
    ((0.4, NAN), 2, 0.4),
])
def test_split_score_choice(table, tree_class, sides, min_samples, expected):
    x, y = table
    if tree_class is OrvaCorrelationDecisionTree:
        # p - u with u = 0: the side scores are the privileged values
        values = [sides[0], 0.0, sides[1], 0.0]
        tree = tree_class(x, y, "s", params(), target_continuous=True, min_samples=min_samples,
                          categorical=["g", "k", "b"], cont_cont_measure=Recorder("m", *values), maximize=False)
    else:
        tree = tree_class(x, y, "s", params(), categorical=["k", "b"], min_samples=min_samples,
                          cont_cont_measure=Recorder("m", *sides))
    score = split(tree, 1)
    if expected == "nan":
        assert score != score
    else:
        assert score == pytest.approx(expected)


def test_split_log_texts(table, caplog):
    x, y = table
    tree = OrvaProxyDecisionTree(x, y, "s", params(), categorical=["k", "b"],
                                 cont_cont_measure=Recorder("m", 0.25, 0.5))
    with caplog.at_level(logging.DEBUG, logger="OrvaProxyDecisionTree"):
        split(tree, 1)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "f <= 1 = 5 members ,                          not f <= 1 = 7 members"),
        (logging.DEBUG, "Score for feature s where f <= 1 is 0.25"),
        (logging.DEBUG, "Score for feature s where not (f <= 1 is 0.5"),
    ]


# --- correlation-difference tree -----------------------------------------------------------------

@pytest.mark.parametrize("score_feature, target, target_continuous, chosen", [
    ("k", [0, 1] * 6, False, "cat_cat_measure"),
    ("b", [0.5] * 12, True, "binary_cont_measure"),
    ("k", [0.5] * 12, 1, "cat_cont_measure"),
    ("s", [0, 1] * 6, False, "binary_cont_measure"),
    ("s", [0, 1, 2] * 4, False, "cat_cont_measure"),
    ("s", [0, 1, 2] * 4, True, "cont_cont_measure"),
])
def test_correlation_measure_choice(table, score_feature, target, target_continuous, chosen):
    x, _ = table
    given = measures()
    tree = OrvaCorrelationDecisionTree(x, pd.DataFrame({"t": target}), score_feature, params(),
                                       categorical=["g", "k", "b"], target_continuous=target_continuous, **given)
    assert tree.measure is given[chosen]


@pytest.mark.parametrize("score_feature, feature_first", [("k", True), ("s", False)])
def test_correlation_difference(table, score_feature, feature_first):
    x, y = table
    measure = Recorder("m", 0.25, 0.75)
    tree = OrvaCorrelationDecisionTree(x, y, score_feature, params(privileged=["A"], unprivileged="B"),
                                       categorical=["g", "k", "b"], cat_cat_measure=measure,
                                       binary_cont_measure=measure)
    assert tree.calculate_score(root(tree)) == 0.5
    priv_rows, unpriv_rows = list(range(0, 11, 2)), list(range(1, 11, 2))   # row 11 ("C") is in neither group
    for (first, second), rows in zip(measure.calls, (priv_rows, unpriv_rows)):
        feature, target = x[score_feature].iloc[rows].tolist(), y.t.iloc[rows].tolist()
        assert (first, second) == ((feature, target) if feature_first else (target, feature))
    assert tree.get_title() == "Correlation RCA Decision Tree " + score_feature
    assert [tree.is_split_feature(c) for c in x.columns] == [score_feature != "s", True, True,
                                                             score_feature != "k", True]


def test_correlation_default_measures_give_nan_on_small_groups(table):
    x, y = table
    tree = OrvaCorrelationDecisionTree(x, y.astype(float), "s", params(), categorical=["g", "k", "b"],
                                       target_continuous=True)
    assert tree.cont_cont_measure is pearsons
    node = TreeNode(np.array([True, True, True] + [False] * 9))    # one unprivileged row
    assert np.isnan(tree.calculate_score(node))


# --- skew tree -----------------------------------------------------------------------------------

def test_skew_calculation_groups():
    x = pd.DataFrame({"g": list("ABC")})
    tree = OrvaSkewDecisionTree(x, pd.DataFrame({"t": [1, 0, 1]}), "g", params())
    none = np.zeros(3, dtype=bool)
    assert tree.skew_calculation(np.array([1, 0, 1]), none, none) == 0.0
    # a row in both groups counts in both
    both = np.array([True, False, False])
    assert tree.skew_calculation(np.array([1, 0, 1]), both, both) == 0.0
    assert tree.skew_calculation(np.array([1, 0, 1]), both, np.array([True, True, False])) == 0.5


@pytest.mark.parametrize("priv, unpriv, expected", [((5, 10), (2, 10), 0.3), ((2, 10), (5, 10), 0.3),
                                                     ((3, 4), (0, 0), 0.75)])
def test_skew_scores(priv, unpriv, expected):
    outcomes = [1] * priv[0] + [0] * (priv[1] - priv[0]) + [1] * unpriv[0] + [0] * (unpriv[1] - unpriv[0])
    groups = ["A"] * priv[1] + ["B"] * unpriv[1]
    x = pd.DataFrame({"g": groups, "f": range(len(groups))})
    tree = OrvaSkewDecisionTree(x, pd.DataFrame({"t": outcomes}), "f", params(privileged=["A", "Z"]))
    assert tree.calculate_score(root(tree)) == pytest.approx(expected)


def test_skew_split_and_growth(caplog):
    # rows with f <= 10 are skewed (privileged all positive, unprivileged all negative)
    n = 40
    f = np.arange(n)
    g = np.where(f % 2 == 0, "A", "B")
    t = np.where(f <= 10, (g == "A").astype(int), f % 3 == 0).astype(int)
    x = pd.DataFrame({"f": f, "g": g, "s": f % 4})
    tree = OrvaSkewDecisionTree(x, pd.DataFrame({"t": t}), "s", params(), categorical=["g"],
                                continuous=["f", "s"], threshold=0.8, min_samples=5)
    assert tree.get_title() == "Skew RCA Decision Tree s"
    assert [tree.is_split_feature(c) for c in x.columns] == [True, True, False]
    with caplog.at_level(logging.DEBUG, logger="OrvaSkewDecisionTree"):
        assert tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=0,
                                split_symbol="<=") is None
        assert caplog.records == []
        # 3 and 37 rows: only the large side counts
        small = tree.score_split(root(tree), split_feature="f", split_function=operator.le, split_value=2,
                                 split_symbol="<=")
    assert small == pytest.approx(tree.skew_calculation(t[3:], g[3:] == "A", g[3:] == "B"))
    assert caplog.records[0].getMessage() == (
        "f <= 2 = 3 members ,                          not f <= 2 = 37 members")
    tree.build_decision_tree()
    critical = tree.get_segments()
    assert critical and all(s.score > 0.8 for s in critical.values())
    assert any("`f` <=" in name for name in critical)


def test_proxy_growth_with_default_measures():
    # a table with text and numbers; "s" follows the protected attribute where f <= 19
    rng = np.random.default_rng(2)
    n = 60
    f = np.arange(n)
    g = np.where(f % 2 == 0, "A", "B")
    s = np.where(f <= 19, (g == "A") * 10.0, 0.0) + rng.normal(0, 1, n)
    x = pd.DataFrame({"s": s, "g": g, "f": f, "k": rng.choice(["x", "y"], n)})
    protected = pd.DataFrame({"g": (g == "A").astype(int)})
    tree = OrvaProxyDecisionTree(x, protected, "s", params(), categorical=["g", "k"], continuous=["s", "f"],
                                 threshold=0.8, min_samples=10)
    assert tree.measure.__name__ == "pointbiserial"
    tree.build_decision_tree()
    critical = tree.get_segments()
    assert critical and all(v.score > 0.8 for v in critical.values())
    assert all("`s`" not in name and "`g`" not in name for name in tree.get_all_segments())
