import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import orva.decisiontree as dt
from orva.decisiontree import (
    BaseDecisionTree,
    CorrelationIssueDecisionTree,
    OrvaBaseDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from orva.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


class Scripted(OrvaBaseDecisionTree):
    """A tree whose scores come from class-level tables, recording every scorer call."""

    node_scores = {}  # segment name -> node score (default 0.0)
    split_scores = {}  # (column position, threshold or None) -> split score (default 0.0)
    calls = []

    def calculate_score(self):
        return self.node_scores.get(self.segment_name, 0.0)

    def score_split_categorical(self, split_col_idx):
        Scripted.calls.append((split_col_idx, None))
        return self.split_scores.get((split_col_idx, None), 0.0)

    def score_split_continuous(self, split_value, split_col_idx):
        Scripted.calls.append((split_col_idx, split_value))
        return self.split_scores.get((split_col_idx, split_value), self.split_scores.get((split_col_idx, "*"), 0.0))

    def score_segment(self, acol, segment):
        return 0.0


@pytest.fixture
def scripted():
    Scripted.node_scores, Scripted.split_scores, Scripted.calls = {}, {}, []
    return Scripted


def spy(value=0.5, name="spy"):
    """A measure recording the arguments it is called with."""
    calls = []

    def measure(x, y):
        calls.append((list(np.asarray(x)), list(np.asarray(y))))
        return Measure(name, value(x, y) if callable(value) else value)

    measure.__name__ = name
    measure.calls = calls
    return measure


@pytest.fixture
def people():
    rng = np.random.default_rng(3)
    n = 600
    x = pd.DataFrame(
        {
            "sex": rng.integers(0, 2, n),
            "age": rng.integers(18, 80, n).astype(float),
            "job": rng.choice(["clerk", "nurse", "smith"], n),
            "hours": rng.normal(40, 8, n),
        }
    )
    y = ((x["age"] > 50) & (x["sex"] == 0) | (rng.random(n) < 0.1)).astype(int).to_numpy()
    return x, y


KINDS = dict(categorical=["sex", "job"], continuous=["age", "hours"])


# --- class family -----------------------------------------------------------------------------------


def test_module_binds_and_class_shapes():
    for name in ("np", "logging", "Callable", "Tuple", "List", "Any", "Dict", "ABCMeta", "abstractmethod",
                 "Counter", "defaultdict", "guess_cont_cat_col", "Measure", "pearsons", "cramersv"):
        assert hasattr(dt, name)
    assert type(BaseDecisionTree) is dt.ABCMeta
    assert BaseDecisionTree.__doc__ == "\n    Abstract decision tree\n    "
    assert CorrelationIssueDecisionTree.__doc__ == "\n    Correlation Difference Decision Tree\n    "
    assert BaseDecisionTree.isleaf.__doc__.startswith(" If the data set")
    assert OrvaBaseDecisionTree.find_best_split.__doc__.startswith("The best split maximizes entropy.")
    assert inspect.signature(OrvaBaseDecisionTree.score_segment).parameters["segment"].annotation == dt.List[bool]
    params = list(inspect.signature(CorrelationIssueDecisionTree.__init__).parameters)
    assert params[-2:] == ["target_continuous", "kwargs"]


@pytest.mark.parametrize(
    "cls, missing",
    [
        (BaseDecisionTree, "calculate_score, find_best_split, initialize_score_measure"),
        (OrvaBaseDecisionTree, "calculate_score, score_segment, score_split_categorical, score_split_continuous"),
    ],
)
def test_abstract_classes_refuse_construction(cls, missing, caplog):
    with caplog.at_level(logging.DEBUG), pytest.raises(TypeError, match=missing):
        cls(pd.DataFrame({"a": [0, 1]}), np.array([0, 1]))
    assert caplog.records == []


def test_declared_operations_without_behaviour(people, scripted):
    x, y = people
    tree = scripted(x=x, y=y, build=False, **KINDS)
    assert tree.get_measure(0) is None
    assert BaseDecisionTree.calculate_score(tree) == 0.0
    assert BaseDecisionTree.find_best_split(tree) is None
    assert BaseDecisionTree.initialize_score_measure(tree) is None
    assert OrvaBaseDecisionTree.score_split_continuous(tree, 1.0, 2) == 0.0
    assert OrvaBaseDecisionTree.score_segment(tree, 1, [True]) == 0.0
    # Leaving out one scorer keeps the class abstract.
    partial = type("Partial", (OrvaBaseDecisionTree,), {"calculate_score": lambda self: 0.0})
    with pytest.raises(TypeError):
        partial(x=x, y=y)


def test_default_masks_stay_empty_and_constructor_arguments(people):
    x, y = people
    defaults = [c.__init__.__signature__.parameters["mask"].default
                for c in (BaseDecisionTree, OrvaBaseDecisionTree, CorrelationIssueDecisionTree)]
    assert len({id(d) for d in defaults}) == 3
    SkewIssueDecisionTree(x=x, y=y, max_depth=2, min_samples=50, **KINDS)
    assert all(d.size == 0 for d in defaults)
    corr = CorrelationIssueDecisionTree(x, y, np.array([]), 0, 2, -1, False, "", True, score_feature="hours")
    assert corr.target_continuous is True
    with pytest.raises(TypeError):
        CorrelationIssueDecisionTree(x, y, np.array([]), 0, 2, -1, False, "", True, "extra")
    skew = SkewIssueDecisionTree(x=x, y=y, build=False, target_continuous=True)
    assert skew.config["target_continuous"] is True and "target_continuous" not in vars(skew)


# --- growth -------------------------------------------------------------------------------------------


def test_node_data_and_default_mask(people, scripted):
    x, y = people
    root = scripted(x=x, y=y, build=False, **KINDS)
    assert root.mask.dtype == bool and root.number_of_samples == len(x) and root.number_of_features == 4
    assert root.split_column is None and root.split_items == [] and root.children == []
    empty = scripted(x=x, y=y, mask=np.zeros(len(x), bool), min_samples=1, **KINDS)
    assert empty.number_of_samples == 0 and empty.isleaf() and empty.children == []


def test_growth_names_masks_and_order(scripted, caplog):
    x = pd.DataFrame({"p": [0, 1] * 6, "v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0] * 2, "c": list("aabbcc") * 2})
    y = np.array([0, 1] * 6)
    scripted.split_scores = {(1, "*"): 0.1, (2, None): 0.2}
    scripted.node_scores = {'`c` == "b"': 0.9}
    with caplog.at_level(logging.DEBUG):
        root = scripted(x=x, y=y, max_depth=2, min_samples=2, continuous=["v"], categorical=["p", "c"])
    assert [c.segment_name for c in root.children] == ['`c` == "a"', '`c` == "b"', '`c` == "c"']
    assert root.split_column == 2 and root.split_items == ["a", "b", "c"]
    first = root.children[0]
    assert first.depth == 1 and type(first) is scripted
    assert [c.segment_name for c in first.children] == ['`c` == "a" and `v` <= 1.5', '`c` == "a" and `v` > 1.5']
    np.testing.assert_array_equal(first.children[0].mask, (x["c"] == "a") & (x["v"] <= 1.5))
    assert root.children[1].children == []  # a leaf by its score
    messages = [r.getMessage() for r in caplog.records]
    assert messages.index('Creating split `c` == "a"') < messages.index('Expanding node for `c` == "a" with 4 samples and score = 0.0')
    assert messages[0] == "Expanding root with 12 samples and score = 0.0"
    root.build_decision_tree()
    assert len(root.children) == 3


@pytest.mark.parametrize(
    "value, shown",
    [(12, "12"), (np.int64(-3), "-3"), (1.5, "1.5"), (True, "True"), ("12", '"12"'), ("1.5", '"1.5"'),
     ("-3", '"-3"'), ("", '""'), ('a"b\\c', r'"a\"b\\c"'), ("x\ny", r'"x\ny"')],
)
def test_value_split_quoting(scripted, value, shown):
    x = pd.DataFrame({"c": pd.Series([value, "other"] * 3, dtype=object)})
    scripted.split_scores = {(0, None): 0.2}
    root = scripted(x=x, y=np.array([0, 1] * 3), max_depth=1, categorical=["c"], continuous=["z"],
                    protected="c", privileged=1, unprivileged=2)
    # The protected column is never searched: search it through a second, unprotected tree.
    assert root.children == []
    root = scripted(x=x.assign(p=1), y=np.array([0, 1] * 3), max_depth=1, categorical=["c"], continuous=["z"],
                    protected="p", privileged=1, unprivileged=2)
    assert root.children[0].segment_name == f"`c` == {shown}"


@pytest.mark.parametrize("name, written", [("a`b", "`a``b`"), ("two\nlines", "`two\nlines`"), ("``", "``````")])
def test_rule_text_escapes_awkward_names(scripted, name, written):
    from orva.datasets.utils import _condition_mask

    x = pd.DataFrame({"p": [0, 1] * 3, name: [1, 1, 2, 2, 3, 3]})
    scripted.split_scores = {(1, None): 0.2}
    root = scripted(x=x, y=np.array([0, 1] * 3), categorical=[name], continuous=["z"])
    assert [c.segment_name for c in root.children] == [f"{written} == {v}" for v in (1, 2, 3)]
    assert list(_condition_mask(x, root.children[1].segment_name)) == [False, False, True, True, False, False]


def test_encoders_name_labels_while_masks_use_codes(scripted):
    from sklearn.preprocessing import LabelEncoder

    enc = LabelEncoder().fit(["low", "mid", "top"])
    x = pd.DataFrame({"p": [0, 1] * 6, "lvl": enc.transform(["low", "mid", "top", "low", "mid", "top"] * 2)})
    scripted.split_scores = {(1, 1.0): 0.3}
    root = scripted(x=x, y=np.array([0, 1] * 6), max_depth=1, categorical=["p"], continuous=["lvl"],
                    encoders={"lvl": enc})
    left, right = root.children
    assert root.split_items == [1.0]
    assert (left.segment_name, right.segment_name) == ('`lvl` <= "mid"', '`lvl` > "mid"')
    assert left.number_of_samples == 8


def test_depth_limit_zero_score_and_missing_values(scripted):
    x = pd.DataFrame({"p": [0, 1] * 10, "v": [9.0, 1.0, 2.0, 3.0, 4.0] * 4, "c": ["a", "b", None, "a"] * 5})
    y = np.array([0, 1] * 10)
    scripted.split_scores = {(1, "*"): 0.1}
    root = scripted(x=x, y=y, max_depth=1, categorical=["p"], continuous=["v"])
    left, right = root.children
    assert (left.number_of_samples, right.number_of_samples) == (4, 16)
    assert left.children == right.children == []
    assert right.split_column == 1  # searched, never split at the depth limit
    scripted.split_scores = {(2, None): 0.1}
    root = scripted(x=x, y=y, max_depth=1, categorical=["p", "c"], continuous=["z"])
    assert root.split_items[:2] == ["a", "b"] and root.split_items[2] is None
    assert [c.number_of_samples for c in root.children] == [10, 5, 0]  # the missing value matches no row
    with_nan = x.assign(v=[np.nan, 1.0, 2.0, 3.0, 4.0] * 4)
    scripted.split_scores, scripted.calls = {}, []
    flat = scripted(x=with_nan, y=y, categorical=["p"], continuous=["v"])
    assert flat.children == [] and flat.split_column == 1  # best split scored exactly 0.0
    assert len(scripted.calls) == 1 and np.isnan(scripted.calls[0][1])  # quantiles of values with a NaN


def test_full_child_without_depth_limit_is_not_grown_again(scripted):
    x = pd.DataFrame({"p": [0, 1] * 10, "v": [1.0, 2.0] * 10})
    scripted.split_scores = {(1, 2.0): 0.1}  # the largest value: the left child holds every row
    root = scripted(x=x, y=np.array([0, 1] * 10), min_samples=2, categorical=["p"], continuous=["v"])
    assert [c.number_of_samples for c in root.children] == [20, 0]
    assert max(n.depth for n in walk(root)) == 1
    limited = scripted(x=x, y=np.array([0, 1] * 10), min_samples=2, max_depth=3, categorical=["p"],
                       continuous=["v"])
    deepest = max(walk(limited), key=lambda n: n.depth)
    assert deepest.depth == 3 and deepest.segment_name == " and ".join(["`v` <= 2.0"] * 3)


# --- configuration ---------------------------------------------------------------------------------


def test_configuration_defaults_on_binary_table(scripted):
    x = pd.DataFrame({"sex": [0, 1, 1, 0] * 600, "age": np.arange(2400, dtype=float)})
    tree = scripted(x=x, y=np.array([1, 0] * 1200), build=False)
    assert set(tree.categorical) == {"sex"} and set(tree.continuous) == {"age"}
    assert (tree.threshold, tree.score_feature, tree.protected) == (0.5, None, "sex")
    assert (tree.unprivileged, tree.privileged, tree.negative_class, tree.positive_class) == (0, 1, 0, 1)
    assert tree.cont_cont_measure is pearsons and tree.cat_cat_measure is cramersv
    assert tree.cat_cont_measure is rankbiserial and tree.binary_cont_measure is pointbiserial
    assert len(tree.config) == 13 and tree.score_measure is None and not hasattr(tree, "score_feature_idx")
    again = scripted(x=x, y=np.array([1, 0] * 1200), build=False, privileged=1, unprivileged=0, positive_class=1,
                     negative_class=0)
    assert again.config["unprivileged"] == 0 and again.config["negative_class"] == 0


@pytest.mark.parametrize("values", [
    np.array([7, 3, 9, 3, 12, 7] * 50),
    np.array([2.5, -0.0, 0.0, 9.0, 2.5] * 40),
    pd.Series([5, 1, 5, 8] * 30),
    pd.Series(["b", "a", "c", "a"] * 30, dtype=object),
    np.array([True, False] * 20),
])
def test_completed_labels_are_popped_from_the_set_of_every_value(scripted, values):
    # With none given, the labels are the set's first two pops, however the set is built, as the
    # values come out of what the tree reads: the groups from the protected column of x (a Series,
    # whatever built the table), the outcomes from y as given (NumPy's scalars out of an array).
    x = pd.DataFrame({"g": values, "age": np.arange(len(values), dtype=float)})
    tree = scripted(x=x, y=values, protected="g", categorical=["g"], build=False)
    for given, got in ((x["g"], (tree.unprivileged, tree.privileged)), (values, (tree.negative_class, tree.positive_class))):
        expected = set(given)
        first, second = expected.pop(), expected.pop()
        assert [repr(v) for v in got] == [repr(first), repr(second)]
        assert [type(v) for v in got] == [type(first), type(second)]


@pytest.mark.parametrize(
    "given, categorical, continuous",
    [
        (dict(continuous=["age"]), {"gender", "income"}, {"age"}),
        (dict(categorical=["gender"]), {"gender"}, {"age", "income"}),
        (dict(continuous=["age", "zzz"], categorical=["age"]), {"age"}, {"age", "zzz"}),
    ],
)
def test_column_kinds(scripted, given, categorical, continuous):
    x = pd.DataFrame({"age": [1.0, 2.0], "gender": ["f", "m"], "income": [3.0, 4.0]})
    tree = scripted(x=x, y=np.array([0, 1]), build=False, protected="gender", **given)
    assert set(tree.categorical) == categorical and set(tree.continuous) == continuous
    assert ("continuous" in tree.config) and ("categorical" in tree.config)


def test_column_kinds_guessed_as_text_labels(scripted):
    x = pd.DataFrame({0: [0, 1] * 5, 1: np.arange(10.0)})
    tree = scripted(x=x, y=np.array([0, 1] * 5), build=False, continuous=[0])  # [0] counts as absent
    assert sorted(tree.categorical.tolist() + tree.continuous.tolist()) == ["0", "1"]
    assert tree.config["continuous"] is tree.continuous


def test_configuration_failures(scripted):
    y = np.array([0, 1])
    with pytest.raises(IndexError):
        scripted(x=pd.DataFrame(index=[0, 1]), y=y, protected="a")
    with pytest.raises(ZeroDivisionError):
        scripted(x=pd.DataFrame({"a": []}), y=np.array([]))
    with pytest.raises(KeyError):
        scripted(x=pd.DataFrame({"a": [1, 1]}), y=y, categorical=["a"], continuous=["b"], privileged=1)
    with pytest.raises(AttributeError):
        SkewIssueDecisionTree(x=pd.DataFrame({"a": [0, 1]}), y=y, score_feature="a")


@pytest.mark.parametrize(
    "score, samples, leaf, valid",
    [(0.5, 10, False, False), (np.nan, 10, False, False), (np.nan, 4, True, False), (0.6, 5, True, True),
     (0.6, 4, True, False)],
)
def test_leaf_and_validity_rules(scripted, score, samples, leaf, valid):
    x = pd.DataFrame({"p": [0, 1] * 5})
    scripted.node_scores = {"": score}
    mask = np.arange(10) < samples
    tree = scripted(x=x, y=np.array([0, 1] * 5), mask=mask, min_samples=5, build=False, categorical=["p"],
                    continuous=["z"])
    assert (bool(tree.isleaf()), bool(tree.is_valid_segment())) == (leaf, valid)


# --- best-split search -------------------------------------------------------------------------------


def test_search_grid_and_order(scripted, caplog):
    rng = np.random.default_rng(1)
    v = rng.normal(size=1000)
    x = pd.DataFrame({"p": [0, 1] * 500, "c": ["a", "b"] * 500, "v": v, "k": [1] * 1000})
    with caplog.at_level(logging.DEBUG):
        tree = scripted(x=x, y=np.array([0, 1] * 500), min_samples=100, build=False,
                        categorical=["p", "c", "k", "v"], continuous=["v", "k"])
        scripted.calls.clear()
        assert tree.find_best_split() == (0.0, 1, ["a", "b"])
    # p is protected; c once; v (named in both lists) as categorical; k has one value.
    assert scripted.calls == [(1, None), (2, None)]
    assert "No split" in [r.getMessage() for r in caplog.records]
    lone = scripted(x=x[["p", "k"]], y=np.zeros(1000), build=False, categorical=["p"], continuous=["k"],
                    negative_class=1, positive_class=2)
    assert lone.find_best_split() == (-np.inf, None, [])
    tree = scripted(x=x, y=np.array([0, 1] * 500), min_samples=100, build=False, categorical=["p"],
                    continuous=["v"])
    scripted.calls.clear()
    tree.find_best_split()
    expected = np.unique(np.quantile(v, [k * 0.1 for k in range(1, 10)]))
    assert [c[1] for c in scripted.calls] == expected.tolist()


@pytest.mark.parametrize(
    "min_samples, rows, thresholds",
    [
        (2, 1000, lambda v: np.unique(np.quantile(v, [k * 0.01 for k in range(1, 100)]))),
        (300, 1000, lambda v: np.unique(np.quantile(v, [0.3, 0.6]))),
        (500, 1000, lambda v: np.unique(np.quantile(v, [0.5]))),
        (600, 1000, lambda v: [np.median(v)]),
    ],
)
def test_quantile_grids(scripted, min_samples, rows, thresholds):
    rng = np.random.default_rng(min_samples)
    v = np.round(rng.normal(size=rows), 2)
    for values in (v, (v * 100).astype(np.int64)):
        x = pd.DataFrame({"p": [0, 1] * (rows // 2), "v": values})
        tree = scripted(x=x, y=np.zeros(rows), min_samples=min_samples, build=False, categorical=["p"],
                        continuous=["v"], negative_class=3, positive_class=4)
        scripted.calls.clear()
        tree.find_best_split()
        got = [c[1] for c in scripted.calls]
        assert got == list(thresholds(values)) and all(type(t) is float or isinstance(t, np.floating) for t in got)


def test_search_tie_breaks_and_nan_scores(scripted):
    x = pd.DataFrame({"p": [0, 1] * 4, "a": list("xyxyxyxy"), "b": list("uvuvuvuv"), "v": np.arange(8.0)})
    y = np.array([0, 1] * 4)
    scripted.split_scores = {(1, None): 0.4, (2, None): 0.4, (3, "*"): 0.4}
    tree = scripted(x=x, y=y, build=False, categorical=["p", "a", "b"], continuous=["v"])
    assert tree.find_best_split() == (0.4, 1, ["x", "y"])
    scripted.split_scores = {(3, "*"): 0.4}
    assert tree.find_best_split()[1:] == (3, [min(c[1] for c in scripted.calls if c[0] == 3)])
    scripted.split_scores = {(1, None): np.nan, (2, None): np.nan, (3, "*"): np.nan}
    assert tree.find_best_split() == (-np.inf, None, [])


# --- proxy tree -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "feature, y, expected",
    [
        ("hours", [0, 1], "binary_cont_measure"),
        ("hours", [0, 1, 2], "cat_cont_measure"),
        ("hours", [0], "cat_cont_measure"),
        ("job", [0, 1], "cat_cat_measure"),
        ("both", [0, 1], "binary_cont_measure"),
        ("free", [0, 1], "cont_cont_measure"),
    ],
)
def test_proxy_measure_choice(feature, y, expected):
    x = pd.DataFrame({"sex": [0, 1] * 6, "hours": np.arange(12.0), "job": list("ab") * 6, "both": np.arange(12.0),
                      "free": np.arange(12.0)})
    yy = np.resize(np.array(y), 12)
    measures = {k: spy(name=k) for k in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
                                          "binary_cont_measure")}
    tree = ProxyIssueDecisionTree(x=x, y=yy, build=False, score_feature=feature, continuous=["hours", "both"],
                                  categorical=["sex", "job", "both"], privileged=1, unprivileged=0,
                                  positive_class=1, negative_class=2, **measures)
    assert tree.score_measure is measures[expected]


def test_proxy_scores_and_argument_order():
    x = pd.DataFrame({"sex": [0, 1] * 6, "job": list("aabbcc") * 2, "hours": np.arange(12.0)})
    y = np.array([0, 1] * 6)
    m = spy(lambda a, b: -0.25)
    tree = ProxyIssueDecisionTree(x=x, y=y, build=False, score_feature="hours", continuous=["hours"],
                                  categorical=["sex", "job"], binary_cont_measure=m, min_samples=3)
    assert tree.score == 0.25
    assert m.calls[-1] == (y.tolist(), np.arange(12.0).tolist())  # target first for a continuous feature
    m.calls.clear()
    segment = np.arange(12) < 4
    tree.score_segment(1, segment)  # a categorical column goes first, read from the whole table
    assert m.calls == [(["a", "a", "b", "b"], [0, 1, 0, 1])]
    m.calls.clear()
    # Every job value has 4 rows > min_samples 3: three branches measured.
    assert tree.score_split_categorical(1) == 0.25 and len(m.calls) == 3
    m.calls.clear()
    tree.min_samples = 4  # exactly min_samples rows: not measured
    assert tree.score_split_categorical(1) == 0.0 and m.calls == []


def test_proxy_continuous_split_sides(caplog):
    x = pd.DataFrame({"sex": [0, 1] * 10, "hours": np.arange(20.0)})
    m = spy(lambda a, b: 0.9 if len(a) == 3 else 0.1)
    tree = ProxyIssueDecisionTree(x=x, y=np.array([0, 1] * 10), build=False, score_feature="hours",
                                  continuous=["hours"], categorical=["sex"], binary_cont_measure=m, min_samples=2)
    with caplog.at_level(logging.DEBUG):
        assert tree.score_split_continuous(19.0, 1) == 0.0  # right side empty
        assert tree.score_split_continuous(0.0, 1) == 0.0  # one row on the left
    assert [r.getMessage() for r in caplog.records] == ["LHS Split count = 20, RHS Split count = 0",
                                                        "LHS Split count = 1, RHS Split count = 19"]
    assert tree.score_split_continuous(2.0, 1) == 0.9
    tree.min_samples = 3  # the 3-row side is not measured
    assert tree.score_split_continuous(2.0, 1) == 0.1


def test_proxy_without_score_feature_fails():
    x = pd.DataFrame({"sex": [0, 1] * 3, "hours": np.arange(6.0)})
    for feature in (None, "absent"):
        with pytest.raises(TypeError):
            ProxyIssueDecisionTree(x=x, y=np.array([0, 1] * 3), score_feature=feature)


def test_proxy_tree_finds_the_proxy_segment():
    rng = np.random.default_rng(5)
    n = 2000
    region = rng.choice(["north", "south"], n)
    sex = rng.integers(0, 2, n)
    # In the north, income follows sex closely; in the south it does not.
    income = np.where(region == "north", sex * 3 + rng.normal(size=n) * 0.3, rng.normal(size=n))
    x = pd.DataFrame({"sex": sex, "region": region, "income": income})
    tree = ProxyIssueDecisionTree(x=x, y=sex, max_depth=2, min_samples=50, score_feature="income",
                                  categorical=["sex", "region"], continuous=["income"], threshold=0.6)
    assert list(tree.get_segments()) == ['`region` == "north"']


# --- correlation tree ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "feature, target_continuous, y, expected",
    [
        ("c", True, [0, 1], "cont_cont_measure"),
        ("c", False, [0, 1], "binary_cont_measure"),
        ("c", False, [0, 1, 2], "cat_cont_measure"),
        ("k", True, [0, 1], "cat_cont_measure"),
        ("k", False, [0, 1, 2], "cat_cat_measure"),
        ("both", True, [0, 1], "cont_cont_measure"),
        ("both", False, [0, 1], "cat_cat_measure"),
        ("free", True, [0, 1], "cat_cont_measure"),
        ("free", False, [0, 1], "binary_cont_measure"),
    ],
)
def test_correlation_measure_choice(feature, target_continuous, y, expected):
    x = pd.DataFrame({"p": [0, 1] * 6, "c": np.arange(12.0), "k": list("ab") * 6, "both": np.arange(12.0),
                      "free": np.arange(12.0)})
    measures = {k: spy(name=k) for k in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
                                          "binary_cont_measure")}
    tree = CorrelationIssueDecisionTree(x=x, y=np.resize(np.array(y), 12), build=False, score_feature=feature,
                                        target_continuous=target_continuous, continuous=["c", "both"],
                                        categorical=["p", "k", "both"], positive_class=1, negative_class=2,
                                        **measures)
    assert tree.score_measure is measures[expected]


def test_correlation_scores():
    x = pd.DataFrame({"p": [1, 1, 1, 0, 0, 0, 2, 2], "k": list("aabbaabb"), "f": np.arange(8.0)})
    y = np.arange(8.0) % 3
    def measure(a, b):  # privileged rows are 0..2 (target first: b holds the feature values)
        if len(b) < 2:
            return Measure("m", np.nan)
        return Measure("m", -0.25 if np.asarray(b).max() <= 2 else 0.5)

    tree = CorrelationIssueDecisionTree(x=x, y=y, build=False, score_feature="f", continuous=["f"],
                                        categorical=["p", "k"], privileged=1, unprivileged=0, positive_class=1,
                                        cat_cont_measure=measure, min_samples=1)
    assert tree.score == 0.75
    assert np.isnan(tree.score_segment(0, np.zeros(8, bool)))  # empty groups: the default measures say NaN
    assert tree.score_segment(2, np.ones(8, bool)) == 0.75
    # Every side with fewer than 2 rows scores 0.0 without a measure.
    assert tree.score_split_continuous(0.0, 2) == 0.0


def test_correlation_split_sides_and_nan():
    x = pd.DataFrame({"p": [1, 0] * 10, "f": np.arange(20.0)})
    y = np.array([0, 1, 1, 0] * 5)
    tree = CorrelationIssueDecisionTree(x=x, y=y, build=False, score_feature="f", continuous=["f"],
                                        categorical=["p"], privileged=1, unprivileged=0, positive_class=1,
                                        min_samples=8)
    left = tree.corr_diff_abs((x["f"] <= 5).to_numpy() & (x["p"] == 1).to_numpy(),
                              (x["f"] <= 5).to_numpy() & (x["p"] == 0).to_numpy())
    right = tree.corr_diff_abs((x["f"] > 5).to_numpy() & (x["p"] == 1).to_numpy(),
                               (x["f"] > 5).to_numpy() & (x["p"] == 0).to_numpy())
    # 6 rows on the left (< min_samples 8): only the right side counts.
    assert tree.score_split_continuous(5.0, 1) == right != left
    # A node without unprivileged rows cannot be measured.
    only_priv = CorrelationIssueDecisionTree(x=x, y=y, mask=(x["p"] == 1).to_numpy(), build=False,
                                             score_feature="f", continuous=["f"], categorical=["p"],
                                             privileged=1, unprivileged=0, positive_class=1)
    assert np.isnan(only_priv.score)
    with pytest.raises(AttributeError, match="score_feature_idx"):
        CorrelationIssueDecisionTree(x=x, y=y, score_feature="absent", continuous=["f"], categorical=["p"])


def test_correlation_children_keep_a_continuous_target(people):
    x, _ = people
    y = x["hours"].to_numpy() * 0.1 + (x["sex"] == 1) * x["age"].to_numpy() * 0.05
    tree = CorrelationIssueDecisionTree(x=x, y=y, max_depth=2, min_samples=60, score_feature="age",
                                        target_continuous=True, threshold=0.9, **KINDS)
    assert all(n.score_measure is pearsons for n in walk(tree)) and len(tree.children) > 0


# --- skew tree -------------------------------------------------------------------------------------------


def reference_skew(x, y, rows, protected="sex", privileged=1, unprivileged=0, positive=1):
    rows = np.asarray(rows, bool)
    priv = rows & np.isin(x[protected], privileged)
    unpriv = rows & np.isin(x[protected], unprivileged)
    pos = y == positive
    share = lambda g: (g & pos).sum() / g.sum() if g.sum() > 0 else 0.0
    return abs(share(unpriv) - share(priv))


class PythonSkew(SkewIssueDecisionTree):
    """The skew tree scored through its own operations (the batch kernel stands in only for the built-ins)."""

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)

    def score_split_categorical(self, split_col_idx):
        return super().score_split_categorical(split_col_idx)


def test_skew_scores_against_reference(people):
    x, y = people
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, privileged=1, unprivileged=0, **KINDS)
    assert tree.score == reference_skew(x, y, np.ones(len(x)))
    seg = (x["age"] > 40).to_numpy()
    assert tree.score_segment(0, seg) == tree.score_segment(3, seg) == reference_skew(x, y, seg)
    expected = max(reference_skew(x, y, (x["job"] == v).to_numpy()) for v in x["job"].unique())
    assert tree.score_split_categorical(2) == expected
    top = x["age"].max()
    assert tree.score_split_continuous(top, 1) == tree.score  # the left side holds every row


def test_skew_small_groups():
    x = pd.DataFrame({"g": ["u", "u", "n", "b", "p"], "v": [1, 2, 3, 4, 5]})
    y = np.array([1, 1, 1, 0, 0])
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, protected="g", privileged=["p", "b"], unprivileged="u",
                                 positive_class=1, negative_class=0, categorical=["g"], continuous=["v"])
    assert tree.score == 1.0
    assert tree.score_segment(0, [False, False, True, False, False]) == 0.0  # neither group
    swapped = SkewIssueDecisionTree(x=x, y=y, build=False, protected="g", privileged="u", unprivileged=["p", "b"],
                                    positive_class=1, negative_class=0, categorical=["g"], continuous=["v"])
    assert swapped.score == tree.score
    z = x.assign(v=[1.0, np.nan, 3.0, 4.0, 5.0])
    ztree = SkewIssueDecisionTree(x=z, y=y, build=False, protected="g", privileged="p", unprivileged="u",
                                  positive_class=1, negative_class=0, categorical=["g"], continuous=["v"])
    assert ztree.score_split_categorical(1) == 1.0  # the NaN item matches no row


class LiteralSkew(PythonSkew):
    """Every skew worked out from the node's own rows, as written."""

    def score_segment(self, split_col_idx, segment):
        return reference_skew(self.x, self.y, segment, **self.groups)

    def _score_masked_segment(self, masked_segment):
        return reference_skew(self.x_mask, self.y_mask, masked_segment, **self.groups)


@pytest.mark.parametrize("text", [False, True])
def test_skew_batch_search_matches_the_operations(people, caplog, text):
    x, y = people
    x = x.assign(hours=np.where(np.arange(len(x)) % 17 == 0, np.nan, x["hours"]))
    groups = dict(privileged=1, unprivileged=0)
    if text:  # a protected column of text, its groups named by text
        x = x.assign(sex=np.where(x["sex"] == 1, "m", "f").astype(object))
        groups = dict(privileged="m", unprivileged=["f"])
    LiteralSkew.groups = groups
    grow = lambda cls: cls(x=x, y=y, max_depth=3, min_samples=30, threshold=0.6, **groups, **KINDS)
    kernel, python, literal = grow(SkewIssueDecisionTree), grow(PythonSkew), grow(LiteralSkew)
    with caplog.at_level(logging.DEBUG):
        logged = grow(SkewIssueDecisionTree)
    for tree in (python, literal, logged):
        assert [(n.segment_name, n.score, n.split_column, n.split_items) for n in walk(tree)] == [
            (n.segment_name, n.score, n.split_column, n.split_items) for n in walk(kernel)]
    assert len(list(walk(kernel))) > 3
    assert any(r.getMessage().startswith("Scoring for split at feature job at value ") for r in caplog.records)
    segments = kernel.get_segments()
    assert segments and all(reference_skew(x, y, m, **groups) > 0.6 for m in segments.values())


@pytest.mark.parametrize("root_level, root_handler", [(logging.DEBUG, True), (logging.WARNING, False)])
def test_skew_batch_search_does_not_depend_on_logging(people, monkeypatch, root_level, root_handler):
    """At DEBUG, or with no handler on the root logger, the batch kernel still scores the splits (no
    side is selected through NumPy) and the records are those the side scorers write."""
    x, y = people
    x = x.assign(hours=np.where(np.arange(len(x)) % 17 == 0, np.nan, x["hours"]))
    counted = []
    count_nonzero = np.count_nonzero
    monkeypatch.setattr(np, "count_nonzero", lambda *a, **k: counted.append(1) or count_nonzero(*a, **k))
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", [])
    monkeypatch.setattr(root, "level", root_level)
    seen = []
    handler = logging.Handler()
    handler.emit = lambda record: seen.append(record.getMessage())

    def grown(cls):
        counted.clear()
        seen.clear()
        root.handlers[:] = [handler] if root_handler else []
        tree = cls(x=x, y=y, max_depth=3, min_samples=30, threshold=0.6, **KINDS)
        return [(n.segment_name, n.score, n.split_column, n.split_items) for n in walk(tree)], len(counted), \
            list(seen)

    native, native_selections, native_records = grown(SkewIssueDecisionTree)
    general, general_selections, general_records = grown(PythonSkew)
    assert native == general
    assert native_selections < general_selections / 10
    assert native_records == general_records
    if root_handler:
        assert any(r.startswith("Scoring for split at feature hours at value ") for r in native_records)
    else:
        # The first record configured the root logger, as it does on the general way.
        assert root.handlers


# --- listings and printout ------------------------------------------------------------------------------


def test_listings(scripted):
    x = pd.DataFrame({"p": [0, 1] * 6, "c": list("aabbcc") * 2})
    y = np.array([0, 1] * 6)
    scripted.split_scores = {(1, None): 0.3}
    scripted.node_scores = {'`c` == "a"': 0.9, '`c` == "b"': 0.9}
    root = scripted(x=x, y=y, min_samples=4, categorical=["p", "c"], continuous=["z"])
    valid = root.get_segments()
    assert list(valid) == ['`c` == "a"', '`c` == "b"'] and valid['`c` == "a"'] is root.children[0].mask
    assert list(root.get_all_segments()) == ['`c` == "a"', '`c` == "b"', '`c` == "c"']
    lone = scripted(x=x, y=y, build=False, categorical=["p", "c"], continuous=["z"])
    assert list(lone.get_all_segments()) == ["all"] and lone.get_segments() == {}
    scripted.node_scores = {"": 0.9}
    top = scripted(x=x, y=y, categorical=["p", "c"], continuous=["z"])
    assert list(top.get_segments()) == ["all"]


def test_tree_traversal(scripted, capsys):
    x = pd.DataFrame({"p": [0, 1] * 6, "c": list("aabbcc") * 2})
    scripted.split_scores = {(1, None): 0.3}
    scripted.node_scores = {'`c` == "a"': 0.9}
    scripted(x=x, y=np.array([0, 1] * 6), min_samples=5, categorical=["p", "c"], continuous=["z"]).tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == " Node with split at feature c (['a', 'b', 'c']) and 12 samples"
    assert lines[1].startswith('\t Leaf `c` == "a" with score = 0.9 and 4 samples - decision set Counter(')
    assert len(lines) == 4 and all(line.startswith("\t ") for line in lines[1:])
    scripted.node_scores = {"": 0.9}
    scripted(x=x, y=np.array([0, 1] * 6), categorical=["p", "c"], continuous=["z"]).tree_traversal()
    assert capsys.readouterr().out.startswith(" Leaf  with score = 0.9 and 12 samples")


# --- per-feature issue segments -----------------------------------------------------------------------------


def test_issue_segments_by_feature(people):
    x, y = people
    tree = SkewIssueDecisionTree(x=x, y=y, max_depth=2, min_samples=40, threshold=0.3, **KINDS)
    by_feature = tree.get_issue_segments_by_feature()
    assert list(by_feature) == list(x.columns)  # a skew does not depend on the column
    assert by_feature["sex"] == list(tree.get_segments())
    assert by_feature["not a column"] == [] and "not a column" in by_feature
    high = SkewIssueDecisionTree(x=x, y=y, max_depth=2, min_samples=40, threshold=1.0, **KINDS)
    assert dict(high.get_issue_segments_by_feature()) == {}


def test_segment_names_read_back_by_the_condition_engine(scripted):
    from orva.datasets.utils import _condition_mask

    rng = np.random.default_rng(11)
    n = 300
    labels = np.array(['plain', 'qu"ote', "back\\slash", "new\nline", "1.5", "42", "and `x`"], dtype=object)
    x = pd.DataFrame({"p": rng.integers(0, 2, n), "word col": labels[rng.integers(0, len(labels), n)],
                      "num": rng.normal(size=n).round(2), "code": rng.integers(0, 3, n)})
    scripted.split_scores = {(1, None): 0.3, (2, "*"): 0.2}
    root = scripted(x=x, y=rng.integers(0, 2, n), max_depth=3, min_samples=5, categorical=["p", "word col"],
                    continuous=["num", "code"])
    nodes = [node for node in walk(root) if node.segment_name]
    assert len(nodes) > len(labels)
    for node in nodes:
        mask = _condition_mask(x, node.segment_name)
        assert mask is not None, node.segment_name
        np.testing.assert_array_equal(np.asarray(mask), node.mask, err_msg=node.segment_name)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_child_masks_are_their_parents_rows_meeting_the_split(scripted, seed):
    # Nested splits over random columns (ints, floats, categories): each child's mask is its
    # parent's mask and its split condition over the whole table, and an array of its own.
    rng = np.random.default_rng(seed)
    n = 300
    x = pd.DataFrame({"i": rng.integers(-3, 4, n), "v": rng.normal(size=n), "c": rng.integers(0, 4, n)})
    y = rng.integers(0, 2, n)
    scripted.split_scores = {(0, "*"): rng.random(), (1, "*"): rng.random(), (2, None): rng.random()}
    given = rng.random(n) < 0.8
    root = scripted(x=x, y=y, mask=given.copy() if seed else given, max_depth=4, min_samples=5,
                    continuous=["i", "v"], categorical=["c"])
    given[:] = False  # the tree keeps a copy of the mask it was given
    assert root.mask.sum() > 0
    ops = {"<=": np.less_equal, ">": np.greater, "==": np.equal}
    masks, grown = [], 0

    def check(node):
        nonlocal grown
        masks.append(node.mask)
        for child in node.children:
            grown += 1
            column = x.columns[node.split_column]
            symbol, value = child.segment_name.split(" and ")[-1].split(" ")[1:]
            expected = node.mask & ops[symbol](x[column].to_numpy(), float(value))
            assert child.mask.dtype == bool and child.mask.shape == (n,), child.segment_name
            np.testing.assert_array_equal(child.mask, expected, err_msg=child.segment_name)
            assert child.number_of_samples == expected.sum() and type(child.number_of_samples) is np.int_
            check(child)

    check(root)
    assert grown > 4
    assert not any(np.shares_memory(a, b) for i, a in enumerate(masks) for b in masks[i + 1:])
