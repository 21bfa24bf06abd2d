"""Nodes, base and threshold trees over datasets: conditions, split search, growth, rule texts,
listings and DOT output."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from orva.algorithms.abstract_dataset_decision_tree import (BaseDecisionTree, OrvaBaseDecisionTree, SplitMode,
                                                            TreeNode)
from orva.algorithms.segment_types import SegmentSummary
from orva.datasets import DatasetSegment
from orva.datasets.pandas import SimplePandasDataset

NAMES = ["a", "O'Neil", "b\\c", "d", "e", "f", "g", "h"]


@pytest.fixture
def ds():
    """8 training rows and 4 validation rows: age, a name with quotes and backslashes, a flag."""
    frame = pd.DataFrame({"age": [20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75],
                          "name": NAMES + ["a", "O'Neil", "d", "e"],
                          "flag": [True, False] * 6,
                          "y": [0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1]})
    features = ["age", "name", "flag"]
    return SimplePandasDataset(x_train=frame[features][:8], y_train=frame.y[:8], x_valid=frame[features][8:],
                               y_valid=frame.y[8:], feature_names=features, categorical_features=["name", "flag"],
                               continuous_features=["age"], target_name="y")


class Share(OrvaBaseDecisionTree):
    """Scores a segment by its share of positive targets; a split by its better side."""

    def calculate_score(self, anode):
        return self.score_condition(anode.x_mask)

    def score_condition(self, condition):
        y = self.x.get_segment_data(self.x.target_name, self.dataset_segment, mask=condition)
        return float(np.mean(np.asarray(y) == 1)) if len(y) else None

    def score_split(self, anode, split_value, split_feature, split_symbol):
        other = {"==": "!=", "<=": ">"}[split_symbol]
        left = self.create_split_node(anode, split_value, split_symbol, split_feature)
        right = self.create_split_node(anode, split_value, other, split_feature)
        sizes = (left.number_of_samples, right.number_of_samples)
        if min(sizes) < 2:
            return sizes, None, (None, None), None
        scores = self.score_condition(left.x_mask), self.score_condition(right.x_mask)
        return sizes, None, scores, (max if self.maximize else min)(scores)


# --- nodes and construction ----------------------------------------------------------------------

def test_node_counts_its_condition_once_unless_given(ds):
    node = TreeNode(ds)
    assert (node.x_mask, node.y_dataset, node.y_mask, node.depth, node.segment_name) == ("", None, None, 0, "")
    assert (node.parent_index, node.child_indices, node.score, node.number_of_samples) == (-1, [], None, 12)
    assert node.isleaf()
    assert TreeNode(ds, "`age` > 60", dataset_segment=DatasetSegment.VALIDATION).number_of_samples == 3
    assert TreeNode(object(), "`nothing` > 1", number_of_samples=7).number_of_samples == 7
    with pytest.raises(Exception, match="nothing"):
        TreeNode(ds, "`nothing` > 1")


@pytest.mark.parametrize("segment, count", [(DatasetSegment.ALL, 12), (DatasetSegment.TRAINING, 8),
                                            (DatasetSegment.VALIDATION, 4), (DatasetSegment.TESTING, 0)])
def test_construction_counts_the_part(ds, segment, count):
    tree = Share(ds, dataset_segment=segment, cont_split_mode=SplitMode.MEDIAN, extra=1)
    assert tree.number_of_samples == count and tree.dataset_segment is segment
    assert tree.continuous_split_mode is SplitMode.MEDIAN and not hasattr(tree, "cont_split_mode")
    assert tree.logger.name == "Share" and tree.config == {"extra": 1}
    assert tree.num_dtypes == ["age", "flag"] and tree.split_on_features == ("age", "name", "flag")
    assert tree.cat_sets == {} and tree.nodes == [] and tree.disjoint_mask is False


def test_construction_errors(ds):
    with pytest.raises(ValueError, match="^Unknown segment 2$"):
        Share(ds, dataset_segment=2)
    with pytest.raises(TypeError, match="score_split"):
        OrvaBaseDecisionTree(ds)
    assert SplitMode.PERCENTILES.value == 0 and SplitMode.MEDIAN.value == 1 and SplitMode.PERCENTILES != 0


def test_encoders_fill_category_sets_and_readable_values(ds):
    encoded = pd.DataFrame({"c": [0, 1, 2, 1], "d": [3, 4, 3, 4], "v": [1.0, 2.0, 3.0, 4.0]})
    data = SimplePandasDataset(x_train=encoded, y_train=pd.Series([0, 1, 0, 1]), feature_names=["c", "d", "v"],
                               categorical_features=["c", "d"], continuous_features=["v"], target_name="y")
    encoder = LabelEncoder().fit(["blue", "green", "red"])
    tree = Share(data, encoders={"c": encoder})
    assert tree.cat_sets == {"c": {"blue", "green", "red"}, "d": {3, 4}}
    assert tree.get_real_name("c", 1.0) == '"green"'
    assert (tree.get_real_name("v", 3.5), tree.get_real_name("name", 'say "hi"')) == ("3.5", '"say \\"hi\\""')
    with pytest.raises(TypeError):
        Share(data, encoders=None)
    # A missing code has no label: it stays among the categories as NaN.
    data = SimplePandasDataset(x_train=encoded.assign(c=[0.0, np.nan, 2.0, 1.0], d=[3.0, 4.0, np.nan, 4.0]),
                               y_train=pd.Series([0, 1, 0, 1]), feature_names=["c", "d", "v"],
                               categorical_features=["c", "d"], continuous_features=["v"], target_name="y")
    cat_sets = Share(data, encoders={"c": encoder}).cat_sets
    assert {name: sorted(map(str, labels)) for name, labels in cat_sets.items()} == {
        "c": ["blue", "green", "nan", "red"], "d": ["3", "4", "nan"]}


# --- child nodes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("value, symbol, condition, name", [
    (3, "==", "`name` == 3", '`name` == "3"'),
    (2.5, "<=", "`age` <= 2.5", "`age` <= 2.5"),
    ("F", "==", "`name` == 'F'", '`name` == "F"'),
    (True, "==", "`flag` == True", "`flag` == True"),
    (np.bool_(True), "!=", "`flag` != 'True'", "`flag` != True"),
    (np.int64(40), ">", "`age` > 40", "`age` > 40"),
])
def test_child_conditions_and_names(ds, value, symbol, condition, name):
    tree = Share(ds)
    column = condition.split("`")[1]
    root = TreeNode(ds, number_of_samples=12)
    child = tree.create_split_node(root, value, symbol, column)
    assert (child.x_mask, child.segment_name, child.depth, child.y_mask, child.parent_index) == (
        condition, name, 1, None, -1)


def test_quotes_and_backslashes_select_exactly_their_rows(ds):
    tree = Share(ds, disjoint_mask=True, y=ds)
    root = TreeNode(ds, number_of_samples=12)
    oneil = tree.create_split_node(root, "O'Neil", "==", "name")
    assert oneil.x_mask == "`name` == 'O\\'Neil'" and oneil.number_of_samples == 2
    assert oneil.y_mask == oneil.x_mask and oneil.y_dataset is ds
    assert tree.create_split_node(root, "b\\c", "==", "name").number_of_samples == 1
    deeper = tree.create_split_node(oneil, 30, "<=", "age")
    assert deeper.x_mask == "`name` == 'O\\'Neil' and `age` <= 30" and deeper.number_of_samples == 1
    assert deeper.segment_name == '`name` == "O\'Neil" and `age` <= 30'


@pytest.mark.parametrize("name, written", [("a`b", "`a``b`"), ("two\nlines", "`two\nlines`")])
def test_awkward_feature_names_select_their_rows(name, written):
    frame = pd.DataFrame({name: [1, 2, 1, 2, 1], "y": [0, 1, 0, 1, 1]})
    data = SimplePandasDataset(x_train=frame[[name]], y_train=frame.y, feature_names=[name],
                               categorical_features=[name], target_name="y")
    child = Share(data).create_split_node(TreeNode(data), 2, "==", name)
    assert child.x_mask == f"{written} == 2" and child.number_of_samples == 2


# --- decisions -----------------------------------------------------------------------------------

@pytest.mark.parametrize("score1, score2, split1, split2, maximize, better", [
    (None, 1.0, (5, 5), None, True, False),
    (float("nan"), None, (5, 5), None, True, True),
    (0.5, 0.5, (50, 50), (10, 90), True, True),
    (0.5, 0.5, (10, 90), (50, 50), True, False),
    (0.5, 0.5, (70, 30), (30, 70), True, False),
    (0.5, 0.5, (50, 50), None, True, False),
    (0.6, 0.5, (1, 99), (50, 50), True, True),
    (0.6, 0.5, (1, 99), (50, 50), False, False),
])
def test_better_split_score(ds, score1, score2, split1, split2, maximize, better):
    assert Share(ds, maximize=maximize).better_split_score(score1, score2, split1, split2) is better


def test_better_split_score_needs_pairs(ds):
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Share(ds).better_split_score(1, 1, (1, 2, 3), (1, 2))


def node(score, rows=10, depth=0):
    n = TreeNode(None, number_of_samples=rows, depth=depth)
    n.score = score
    return n


@pytest.mark.parametrize("options, n, stops, exceeds", [
    ({}, node(None), True, False),
    ({}, node(0.5), False, False),                                  # equal to the threshold
    ({}, node(0.6, rows=2), True, True),                            # passes with exactly min_samples rows
    ({"find_most_granular": True}, node(0.6, rows=2), False, True),
    ({}, node(0.4, rows=1), True, False),
    ({"min_samples": 0}, node(0.4, rows=0), False, False),
    ({"max_depth": 2}, node(0.4, depth=2), True, False),
    ({"max_depth": 0}, node(0.4, depth=9), False, False),
    ({}, node(float("inf")), True, True),
    ({}, node(float("nan")), True, False),
    ({"maximize": False}, node(float("-inf")), True, True),
    ({}, node(float("-inf")), False, False),
    ({"stop_max_threshold": 0.3, "find_most_granular": True}, node(0.3), True, False),
    ({"stop_min_threshold": 0.1}, node(0.1), True, False),
])
def test_stop_rule_and_threshold(ds, options, n, stops, exceeds):
    tree = Share(ds, **options)
    assert tree.stop_split(n) is stops
    assert tree.exceeds_threshold(n) is exceeds and tree.is_node_segment_valid(n) is exceeds


def test_base_bodies_reached_from_a_subclass(ds):
    class Base(BaseDecisionTree):
        def calculate_score(self, anode): return super().calculate_score(anode)
        def better_split_score(self, *a): return super().better_split_score(*a)
        def score_split_categorical(self, *a): return super().score_split_categorical(*a)
        def score_split_continuous(self, *a): return super().score_split_continuous(*a)
        def get_real_name(self, *a): return super().get_real_name(*a)
        def is_node_segment_valid(self, anode): return super().is_node_segment_valid(anode)
        def exceeds_threshold(self, anode): return super().exceeds_threshold(anode)

    tree = Base(ds)
    leaf = node(1.0, rows=2)
    assert (tree.better_split_score(2, 1), tree.better_split_score(1, 1), tree.get_real_name("f", 3)) == (True, False, "3")
    assert (tree.exceeds_threshold(leaf), tree.calculate_score(leaf), tree.score_split_continuous(leaf, 1, "f")) == (
        True, None, None)
    assert tree.stop_split(leaf) and not tree.stop_split(node(1.0, rows=3))
    assert tree.is_split_feature("anything") and tree.is_node_segment_valid(leaf)
    assert (tree.get_title(), tree.simplify_segment_name("`a` > 1 and `a` > 2")) == (
        "Abstract Decision Tree", "`a` > 1 and `a` > 2")
    assert tree.get_segments() == {} and tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


# --- rule simplification ---------------------------------------------------------------------------

class Described:
    """The members of the dataset interface that construction and simplification read."""

    def __init__(self, categorical=(), continuous=()):
        self.categorical_features, self.continuous_features = list(categorical), list(continuous)
        self.all_feature_names = self.feature_names = self.categorical_features + self.continuous_features
        self.number_of_samples = 10

    def is_numerical(self, name):
        return name in self.continuous_features


@pytest.mark.parametrize("rule, categorical, continuous, cat_sets, expected", [
    ("`age` > 30.5 and `income` <= 5000 and `age` <= 60 and `age` > 40", [], ["age", "income"], {},
     "40.0 < `age` <= 60.0 and `income` <= 5000.0"),
    ('`color` != "red" and `size` == "L" and `color` != "blue"', ["color", "size"], [], {"color": {"red", "blue", "green"}},
     'not `color` in ["blue", "red"] and `size`  == "L"'),
    ("`grade` != 1 and `grade` != 2 and `grade` != 4", ["grade"], [], {"grade": {1, 2, 3, 4}}, "`grade` == 3"),
    ("`grade` != 1 and `grade` != 2 and `grade` != 3", ["grade"], [], {"grade": {1, 2, 3, 4, 5}}, "`grade` in [4, 5]"),
    ("`grade` != 1", ["grade"], [], {"grade": {1, 2, 3}}, "`grade` != 1"),
    ("`grade` != 1", ["grade"], [], {"grade": {1, 2}}, "`grade` == 2"),
    ("`grade` != 1 and `grade` != 2", ["grade"], [], {"grade": {1, 2}}, "`grade` in []"),
    ("`grade` != 10 and `grade` != 9 and `grade` != 9", ["grade"], [], {}, "not `grade` in [10, 9]"),
    ("`grade` != 2 and `grade` == 3 and `grade` == 1", ["grade"], [], {"grade": {1, 2, 3}}, "`grade`  == 3"),
    ("`x` <= 0.00001 and `y` > 0.5 and `z` == 1", [], ["x", "y"], {}, "`x` <= 1e-05 and `y` > 0.5"),
    ('`home town` != "New York" and `home town` != "Oakland"', ["home town"], [], {},
     'not `home town` in ["New York", "Oakland"]'),
    ('`b` <= 3 and `a` == "q"', ["a"], ["b"], {}, '`a`  == "q" and `b` <= 3.0'),
    ("`x` > 50 and `x` <= 20", [], ["x"], {}, "50.0 < `x` <= 20.0"),
    ("`alpha` > 1 and `a` > 1 and `a_b` > 1 and `Zeta` > 1", [], ["alpha", "a", "a_b", "Zeta"], {},
     "`Zeta` > 1.0 and `a_b` > 1.0 and `a` > 1.0 and `alpha` > 1.0"),
    ("`c` <= 1 and `n` != 2", ["c"], ["n"], {}, ""),
    # An encoded feature typed continuous: its bounds are labels, sorted like their codes.
    ('`land` > "Canada" and `land` <= "Peru" and `land` <= "Mexico" and `land` > "Brazil"', [], ["land"], {},
     '"Canada" < `land` <= "Mexico"'),
    ('not `land` <= "Canada"', [], ["land"], {}, 'not `land` <= "Canada"'),
    ("", ["c"], [], {}, ""),
])
def test_simplify_segment_name(rule, categorical, continuous, cat_sets, expected):
    tree = Share(Described(categorical, continuous))
    tree.cat_sets = cat_sets
    assert tree.simplify_segment_name(rule) == expected


def test_simplify_refuses_a_bound_that_is_neither_number_nor_label():
    with pytest.raises(ValueError):
        Share(Described(continuous=["x"])).simplify_segment_name('`x` <= red')


# --- split search ----------------------------------------------------------------------------------

def records(caplog, name="Share"):
    return [r.getMessage() for r in caplog.records if r.name == name]


@pytest.mark.parametrize("rows, min_samples, levels", [
    (100, 20, "[0.2, 0.4, 0.6000000000000001, 0.8]"),
    (10, 3, "[0.3, 0.6]"),
    (10, 5, "[0.5]"),
    (10, 6, "[]"),
])
def test_quantile_levels(rows, min_samples, levels, caplog):
    frame = pd.DataFrame({"v": np.arange(rows, dtype=float)})
    data = SimplePandasDataset(x_train=frame, y_train=pd.Series(np.arange(rows) % 2), feature_names=["v"],
                               continuous_features=["v"], categorical_features=[], target_name="y")
    tree = Share(data, min_samples=min_samples)
    with caplog.at_level(logging.DEBUG, logger="Share"):
        tree.find_best_split(TreeNode(data))
    assert f"Quantiles = {levels}" in records(caplog)
    if levels == "[]":
        assert any(r.startswith("v split values = [") and "4.5" in r and r.endswith("] , 1") for r in records(caplog))


def test_quantile_levels_of_93_rows():
    frame = pd.DataFrame({"v": np.arange(93, dtype=float)})
    data = SimplePandasDataset(x_train=frame, y_train=pd.Series(np.arange(93) % 2), feature_names=["v"],
                               continuous_features=["v"], categorical_features=[], target_name="y")
    seen = []

    class Spy(Share):
        def score_split_continuous(self, anode, split_value, split_feature):
            seen.append(split_value)
            return (1, 1), None, (None, None), None

    assert Spy(data, min_samples=1).find_best_split(TreeNode(data)) is None
    assert len(seen) == 91


def test_median_mode_tries_the_mean_when_the_median_is_largest(caplog):
    frame = pd.DataFrame({"v": [1.0, 5.0, 5.0], "c": ["p", "p", "p"]})
    data = SimplePandasDataset(x_train=frame, y_train=pd.Series([0, 1, 1]), feature_names=["v", "c"],
                               continuous_features=["v"], categorical_features=["c"], target_name="y")
    tree = Share(data, cont_split_mode=SplitMode.MEDIAN, min_samples=1)
    with caplog.at_level(logging.DEBUG, logger="Share"):
        best = tree.find_best_split(TreeNode(data))
    assert best is None  # one side of the split keeps a single row
    seen = [r for r in records(caplog) if not r.startswith("Creating split")]
    assert seen[2] == f"v split values = {[np.float64(11 / 3)]!r} , 1"
    seen[2] = "values"
    assert seen == [
        "Testing split on continuous column v using SplitMode.MEDIAN", "Quantiles = [0.5]", "values", "Split Score at 3.6666666666666665 = None", "Best Split 'None'",
        'Testing split on categorical column "c"', "'c' split values = ('p',)", "No split", "Best Split 'None'"]


def test_best_split_prefers_the_balanced_candidate_on_equal_scores():
    frame = pd.DataFrame({"v": np.arange(10.0)})
    data = SimplePandasDataset(x_train=frame, y_train=pd.Series([0] * 10), feature_names=["v"],
                               continuous_features=["v"], categorical_features=[], target_name="y")
    best = Share(data).find_best_split(TreeNode(data))
    # thresholds 1.8, 3.6, 5.4, 7.2 all score 0.0: (4, 6) beats (2, 8), and (6, 4) does not beat (4, 6)
    assert best[:3] == ((4, 6), None, "v") and best[3] == pytest.approx(3.6) and best[4:] == (0.0, (0.0, 0.0))
    assert Share(data, split_on_features=[]).find_best_split(TreeNode(data)) is None


# --- growth, listings and DOT --------------------------------------------------------------------

def test_growth_listings_and_dot(ds, caplog):
    tree = Share(ds, threshold=0.7, min_samples=2, split_on_features=["age"], max_depth=2)
    with caplog.at_level(logging.DEBUG, logger="Share"):
        tree.build_decision_tree()
    nodes = tree.nodes
    assert records(caplog)[0] == "Expanding node root with 12 samples and score = 0.5833333333333334"
    assert nodes[0].child_indices == [1, 2] and [n.parent_index for n in nodes] == [-1] + [
        i for i, n in enumerate(nodes) for _ in n.child_indices]
    assert nodes[1].x_mask.startswith("`age` <= ") and nodes[2].x_mask.startswith("not") is False
    assert nodes[2].x_mask.startswith("`age` > ")
    for n in nodes[1:]:
        parent = nodes[n.parent_index]
        assert n.depth == parent.depth + 1 and n.segment_name.startswith(parent.segment_name)
        assert n.score == tree.score_condition(n.x_mask)

    everything = tree.get_all_segments(include_segments_below_min=True)
    order = []
    stack = [0]
    while stack:
        i = stack.pop()
        order.append(i)
        stack.extend(nodes[i].child_indices)
    assert [s.raw_business_rule for s in everything.values()] == [nodes[i].segment_name for i in order]
    root = everything["all"]
    assert root == SegmentSummary(business_rule_or_mask=None, score=nodes[0].score, number_of_samples=12,
                                  total_number_of_samples=12, raw_business_rule="", parent_business_rule=None)
    first = everything[tree.simplify_segment_name(nodes[1].segment_name)]
    assert first.parent_business_rule == "" and first.business_rule_or_mask is None
    found = tree.get_segments(simplify=False)
    assert list(found) == [nodes[i].segment_name or "all" for i in order if tree.exceeds_threshold(nodes[i])]
    assert all(s.score > 0.7 and s.number_of_samples >= 2 for s in found.values())
    small = tree.get_all_segments()
    assert all(s.number_of_samples > 2 for s in small.values())

    tree.build_decision_tree()
    assert len(tree.nodes) == len(nodes) and tree.nodes is nodes


def test_dot_text_of_the_example(ds):
    tree = Share(ds, min_samples=20, threshold=0.7, maximize=False)
    tree.get_title = lambda: "Example"
    root, left, right = node(0.81234, rows=1000), node(0.9, rows=600), node(0.65, rows=400)
    left.segment_name, right.segment_name = "`age` <= 42.5", '`age` > 42.5'
    root.child_indices = [1, 2]
    tree.nodes.extend([root, left, right])
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Example"\n'
        '0 [label = "score = 0.8123\nsize = 1000", color = blue, shape=circle]\n'
        '0 -> 1 [label = "`age` <= 42.5"]\n0 -> 2 [label = "`age` > 42.5"]\n'
        '2 [label = "score = 0.6500\nsize = 400", color = red, shape=circle]\n'
        '1 [label = "score = 0.9000\nsize = 600", color = blue, shape=circle]\n\n}')
    left.score, left.number_of_samples, left.segment_name = None, 19, '`age` <= 42.5 and `name` == "x and y"'
    dot = tree.as_dot()
    assert '1 [label = "score = None\nsize = 19", color = blue, shape=square]' in dot
    assert '0 -> 1 [label = "`name` == \\"x and y\\""]' in dot


def test_has_valid_children(ds):
    tree = Share(ds, threshold=0.5)
    a, b, c, d = node(0.1), node(0.9), node(0.1), node(0.9)
    a.child_indices, b.child_indices = [1], [2, 3]
    tree.nodes.extend([a, b, c, d])
    assert tree.has_valid_children(a) and not tree.has_valid_children(d)
    tree.nodes[3] = node(0.2)
    assert not tree.has_valid_children(b) and not tree.has_valid_children(c)
