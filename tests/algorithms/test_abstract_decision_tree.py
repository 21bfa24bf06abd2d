"""Nodes, the base tree, the scored base, growth, listings, rule texts and DOT output."""
import logging
import math
import random

import numpy as np
import pandas as pd
import pytest

from orva.algorithms.abstract_decision_tree import BaseDecisionTree, OrvaBaseDecisionTree, TreeNode
from orva.algorithms import segment_types
from orva.algorithms.segment_types import SegmentSummary


# --- nodes and the base tree --------------------------------------------------------------------

def test_tree_node_defaults_and_masks():
    node = TreeNode()
    assert node.x_mask == [] and node.y_mask is node.x_mask
    assert (node.x_int_mask, node.y_int_mask, node.number_of_samples) == ([], [], 0)
    assert (node.depth, node.segment_name, node.parent_index, node.child_indices, node.score) == (0, "", -1, [], None)
    assert node.isleaf()
    node = TreeNode(x_mask=[True, False, True])
    assert node.x_int_mask == [0, 2] and node.number_of_samples == 2
    assert node.y_int_mask == [0, 2] and node.y_int_mask is not node.x_int_mask
    node = TreeNode(x_mask=[True, False], y_mask=[False, False, True], ignored=1)
    assert (node.number_of_samples, node.y_int_mask) == (1, [2])
    assert TreeNode([0, 2, None, "a"]).x_int_mask == [1, 3]
    assert TreeNode(np.array([0.0, np.nan, 2.0])).x_int_mask == [1, 2]
    # Boolean arrays, a strided view among them: lists of ints.
    for mask, rows in [(np.array([False, True, True]), [1, 2]), (np.array([True, False, True, True, False])[::2], [0, 1]),
                       (np.zeros(0, dtype=bool), [])]:
        node = TreeNode(mask)
        assert node.x_int_mask == rows and all(type(r) is int for r in node.x_int_mask)
    node.child_indices.append(1)
    assert not node.isleaf()
    assert TreeNode() != TreeNode()


class Plain(BaseDecisionTree):
    def is_categorical(self, acolumn): return super().is_categorical(acolumn)
    def is_continuous(self, acolumn): return super().is_continuous(acolumn)
    def calculate_score(self, anode): return float(anode.number_of_samples)
    def better_split_score(self, ascore1, ascore2): return super().better_split_score(ascore1, ascore2)
    def score_split_categorical(self, anode, split_value, split_feature): return None
    def score_split_continuous(self, anode, split_value, split_feature): return float(split_value)
    def stop_split(self, anode): return super().stop_split(anode)
    def get_real_name(self, afeature, avalue): return super().get_real_name(afeature, avalue)
    def is_node_segment_valid(self, anode): return super().is_node_segment_valid(anode)
    def exceeds_threshold(self, anode): return super().exceeds_threshold(anode)


def table():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "b": list("vwxyz"), "a2": [5, 4, 3, 2, 1]})


def test_abstract_classes_refuse_instances():
    with pytest.raises(TypeError, match="calculate_score"):
        BaseDecisionTree(table(), table())

    class Partial(BaseDecisionTree):
        def calculate_score(self, anode): return 1

    with pytest.raises(TypeError):
        Partial(table(), table())
    with pytest.raises(TypeError, match="score_split"):
        OrvaBaseDecisionTree(table(), table())
    with pytest.raises(AttributeError):
        Plain([[1]], table())


def test_base_tree_fields_and_defaults():
    tree = Plain(table(), table().iloc[:2], unknown=3)
    assert (tree.number_of_samples, tree.number_of_features) == (5, 3)
    assert tree.x_columns == ["a", "b", "a2"] and tree.nodes == []
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)
    assert tree.y.shape == (2, 3) and tree.x.dtype == object
    assert tree.logger.name == "Plain" and tree.get_title() == "Abstract Decision Tree"
    node = TreeNode(np.ones(1, dtype=bool))
    assert (tree.stop_split(TreeNode([1, 1])), tree.stop_split(TreeNode([1, 1, 1]))) == (True, False)
    assert not tree.better_split_score(1, 1) and tree.is_split_feature("zz")
    assert tree.get_real_name("a", 2.5) == "2.5" and tree.simplify_segment_name("x y") == "x y"
    assert tree.is_node_segment_valid(node)


def test_accessors_select_rows_and_cache():
    frame = pd.DataFrame([[1, 2], [3, 4], [5, 6]], columns=["p", "p"])
    tree = Plain(frame, frame)
    node = TreeNode([True, False, True])
    first = tree.get_x_masked_feature(node)
    assert first.tolist() == [1, 5] and tree.get_x_masked_feature(node) is first
    assert tree.get_x_masked_feature(node, "p").tolist() == [1, 5]
    assert tree.get_x_masked(node).tolist() == [[1, 2], [5, 6]]
    assert tree.get_y_masked_feature(node) is not None
    other = Plain(frame, frame)
    assert other.get_x_masked_feature(node) is not first
    for _ in range(32):
        tree.get_x_masked_feature(TreeNode([True]))
    assert tree.get_x_masked_feature(node) is not first
    empty = TreeNode([False, False, False])
    assert tree.get_x_masked(empty).shape == (0, 2) and tree.get_y_masked_feature(empty).shape == (0,)
    with pytest.raises(ValueError, match="'zz' is not in list"):
        tree.get_x_masked_feature(node, "zz")
    assert tree.get_x_masked_feature.cache_info().maxsize == 32


# --- the scored base -----------------------------------------------------------------------------

class Scored(OrvaBaseDecisionTree):
    """A tree scored by fixed values per node rule (default: the node's share of rows above 2)."""

    scores = {}

    def calculate_score(self, anode):
        return self.scores.get(anode.segment_name, anode.number_of_samples / 10)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        left = split_function(self.get_x_masked_feature(anode, split_feature), split_value)
        if min(np.sum(left), np.sum(~left)) < 2:
            return None
        return float(np.sum(left))

    def get_title(self):
        return 'Title "q"'


def test_feature_lists_completion_and_guess():
    x = table()
    t = Scored(x, x, continuous=[], categorical=None)
    assert sorted(t.categorical) == ["b"] and sorted(t.continuous) == ["a", "a2"]
    t = Scored(x, x, categorical=[""])
    assert sorted(t.categorical) == ["b"]
    t = Scored(x, x, categorical=["a"])
    assert sorted(t.continuous) == ["a2", "b"] and set(t.cat_sets) == {"a"}
    t = Scored(x, x, categorical=["zz"])
    assert sorted(t.continuous) == ["a", "a2", "b"] and t.cat_sets == {}
    t = Scored(x, x, categorical=["a", "b"], continuous=["a"])
    assert t.is_categorical("a") and t.is_continuous("a") and t.is_split_feature("b")
    assert t.num_dtypes == ["a", "a2"] and t.threshold == 0.5 and t.config == {}
    # Feature lists held as NumPy arrays of text answer as `in` does: NUL padding, a strided view,
    # another byte order, characters beyond the basic plane, names that are not text.
    arrays = [np.array(["a", "b\x00", "ab", "\U0001f600x"]), np.array(["a", "zz", "b", "y"])[::2],
              np.array(["a", "b"], dtype=">U2"), np.array([], dtype="U3"), np.array([["a"]]),
              np.array(["a", 1], dtype=object)]
    for names in arrays:
        t = Scored(x, x, categorical=["a"], continuous=["a2"])
        t.categorical = t.continuous = t.split_on_features = names
        for name in ["a", "b", "b\x00", "b\x00\x00\x00", "ab", "a\x00b", "", "\U0001f600x", "zz", 1, np.str_("a")]:
            expected = name in names
            assert (t.is_categorical(name), t.is_continuous(name), t.is_split_feature(name)) == (expected,) * 3, (names, name)
    assert t.and_splitter.pattern.startswith(r"\s*and\s*(?=")


def test_encoders_decode_categories_and_values():
    class Encoder:
        def inverse_transform(self, codes):
            return np.array(["Female", "Male"])[np.asarray(codes, dtype=int)]

    x = pd.DataFrame({"gender": [0, 1, 1], "age": [1.0, 2.0, 3.0], "work": ["a", "b", "c"]})
    t = Scored(x, x, categorical=["gender", "work"], continuous=["age"], encoders={"gender": Encoder()})
    assert t.cat_sets["gender"] == {"Female", "Male"} and t.config["encoders"]
    assert t.get_real_name("gender", 1.0) == '"Male"'
    assert t.get_real_name("age", 30.5) == "30.5"
    assert t.get_real_name("work", "Private") == '"Private"'
    # Values are escaped so that the rule reads back as the same value.
    assert t.get_real_name("work", 'say "hi"\\') == r'"say \"hi\"\\"'


@pytest.mark.parametrize("codes", [[3, 0, 3, 1, 0], [2**40, -7, 2**40, 5, -7], [5]])
def test_encoders_receive_the_distinct_codes_of_any_column_type(codes):
    # An int64 column's distinct codes are read natively; those of other columns by pandas and
    # NumPy. Both reach the encoder as the same array (values, order and type).
    received = []

    class Encoder:
        def inverse_transform(self, given):
            received.append(given)
            return np.array([f"label {c}" for c in given], dtype=object)

    sets = []
    for dtype in ("int64", "int32" if max(map(abs, codes)) < 2**31 else "float64", "object"):
        x = pd.DataFrame({"g": pd.Series(codes).astype(dtype), "age": np.arange(len(codes), dtype=float)})
        sets.append(Scored(x, x, categorical=["g"], continuous=["age"], encoders={"g": Encoder()}).cat_sets["g"])
    assert sets[0] == sets[1] == sets[2] == {f"label {c}" for c in codes}
    for other in received[1:]:
        assert other.dtype == received[0].dtype and other.tolist() == received[0].tolist() == sorted(set(codes))


def test_missing_codes_stay_among_the_categories_of_an_encoded_column():
    # The codes present are decoded; the missing ones stay among the categories as NaN, as they do in
    # a column of the labels themselves. A rule that leaves out every label but one still holds the
    # rows without a label, and is not read as that one label.
    class Encoder:
        def inverse_transform(self, given):
            return np.array(["a", "b", "c"], dtype=object)[np.asarray(given)]

    codes = pd.Series([0.0, 1.0, np.nan, 2.0, 1.0, np.nan])
    simplified = []
    for column, encoders in ((codes, {"g": Encoder()}), (codes.map({0.0: "a", 1.0: "b", 2.0: "c"}), None)):
        x = pd.DataFrame({"g": column, "age": np.arange(6, dtype=float)})
        tree = Scored(x, x, categorical=["g"], continuous=["age"], encoders=encoders)
        assert sorted(map(str, tree.cat_sets["g"])) == ["a", "b", "c", "nan"]
        simplified.append(tree.simplify_segment_name('`g` != "a" and `g` != "b"'))
    assert simplified[0] == simplified[1] and "==" not in simplified[0]


@pytest.mark.parametrize("labels", [["Female", "Male", "Other"], [10, 20, 30], [0.5, 1.5, 2.5]])
def test_label_encoders_decode_as_their_inverse_transform(labels):
    from sklearn.preprocessing import LabelEncoder

    class Shifted(LabelEncoder):
        def inverse_transform(self, y):
            return super().inverse_transform([c - 1 for c in y])

    x = pd.DataFrame({"g": [1, 2]})
    for encoder in (LabelEncoder().fit(labels), Shifted().fit(labels)):
        t = Scored(x, x, categorical=["g"], encoders={"g": encoder})
        for value in (0, 1, 2.0, 3, -1, np.int64(2), True):
            try:
                expected = '"' + str(encoder.inverse_transform([int(value)])[0]) + '"'
            except Exception as error:
                with pytest.raises(type(error), match=str(error).split(":")[0]):
                    t.get_real_name("g", value)
            else:
                assert t.get_real_name("g", value) == expected
    t.config["encoders"] = {"g": LabelEncoder()}
    with pytest.raises(Exception, match="not fitted"):
        t.get_real_name("g", 1)


@pytest.mark.parametrize("maximize, score, samples, stop, passes", [
    (True, None, 5, True, False),
    (True, 0.5, 5, False, False),
    (True, 0.6, 5, True, True),
    (True, 0.6, 1, True, False),
    (True, math.inf, 5, True, True),
    (False, math.inf, 5, True, False),
    (False, -math.inf, 5, True, True),
    (True, math.nan, 5, True, False),
    (True, 0.1, 2, False, False),
])
def test_stop_and_threshold_rules(maximize, score, samples, stop, passes):
    t = Scored(table(), table(), maximize=maximize)
    node = TreeNode([True] * samples)
    node.score = score
    assert t.stop_split(node) is stop
    assert t.exceeds_threshold(node) is passes and t.is_node_segment_valid(node) is passes


def test_depth_limit_granularity_and_split_comparison():
    t = Scored(table(), table(), max_depth=1, find_most_granular=True)
    node = TreeNode([True] * 5, depth=1)
    node.score = 0.9
    assert t.stop_split(node)
    node = TreeNode([True] * 5)
    node.score = 0.9
    assert not t.stop_split(node)
    assert t.better_split_score(math.nan, None) and not t.better_split_score(None, None)
    assert not t.better_split_score(1.0, 1.0) and not t.better_split_score(2.0, math.nan)
    t.maximize = False
    assert t.better_split_score(0.5, 1.0)


# --- growth and listings -------------------------------------------------------------------------

def grown(**kwargs):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "b": list("xxyyzzxy")})
    tree = Scored(x, x, categorical=["b"], continuous=["a"], threshold=0.3, maximize=False, **kwargs)
    tree.build_decision_tree()
    return tree


def test_growth_positions_links_and_rules(caplog):
    with caplog.at_level(logging.DEBUG, logger="Scored"):
        tree = grown()
    root, left, right = tree.nodes[:3]
    assert root.child_indices == [1, 2] and root.parent_index == -1 and root.segment_name == ""
    assert (left.parent_index, right.parent_index, left.depth, right.depth) == (0, 0, 1, 1)
    assert left.segment_name == "`a` <= 2.75" and right.segment_name == "`a` > 2.75"
    assert left.x_mask.sum() + right.x_mask.sum() == 8
    assert left.y_mask is left.x_mask
    assert all(node.score is not None for node in tree.nodes)
    assert tree.nodes[3].segment_name.startswith("`a` > 2.75 and ")
    texts = [r.getMessage() for r in caplog.records]
    assert texts[0] == "Expanding node root with 8 samples and score = 0.8"
    nodes = tree.nodes
    tree.build_decision_tree()
    assert tree.nodes is nodes and len(nodes) == len(grown().nodes)


def test_missing_values_in_splits():
    x = pd.DataFrame({"b": [1.0, 1.0, np.nan, 2.0, 2.0]})
    tree = Scored(x, x, categorical=["b"], continuous=[], threshold=0.0, maximize=False)
    tree.build_decision_tree()
    assert tree.nodes[1].segment_name == "`b` == 1.0"
    assert tree.nodes[2].x_int_mask == [2, 3, 4]
    root = tree.nodes[0]
    import operator
    assert tree.create_split_node(root, operator.le, 1.5, "<=", "b").x_int_mask == [0, 1]
    assert tree.create_split_node(root, operator.gt, 1.5, ">", "b").x_int_mask == [3, 4]


@pytest.mark.parametrize("compared, right_rule, right_rows", [
    ([1.0, 2.0, 3.0, 4.0, np.nan, np.nan, 7.0, 8.0], "not `a` <= ", [2, 3, 4, 5, 6, 7]),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "`a` > ", [2, 3, 4, 5, 6, 7]),
])
def test_right_child_holds_the_rows_its_split_scored(compared, right_rule, right_rows):
    """A continuous split scores the rows not at or below its value; compared rows without a value stay."""
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]})
    tree = Scored(x, pd.DataFrame({"a": compared}), categorical=[], continuous=["a"], threshold=0.3, maximize=False,
                  max_depth=1)
    tree.disjoint_mask = True
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert left.segment_name == "`a` <= 2.75" and right.segment_name == right_rule + "2.75"
    assert left.y_int_mask == [0, 1] and right.y_int_mask == right_rows and right.x_int_mask == [2, 3, 4, 5, 6, 7]
    assert tree.simplify_segment_name(right.segment_name) == right_rule + "2.75"


def test_unpacking_the_best_split():
    class Bad(Scored):
        answer = (1, 2)

        def find_best_split(self, anode):
            return self.answer

    tree = Bad(table(), table(), threshold=9)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        tree.build_decision_tree()
    tree.answer = (1, 2, 3, 4)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        tree.build_decision_tree()
    tree.answer = 5
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        tree.build_decision_tree()


@pytest.mark.parametrize("name, written", [("a`b", "`a``b`"), ("two\nlines", "`two\nlines`"), ("`", "````")])
def test_awkward_feature_names_are_escaped_in_rules(name, written):
    from orva.datasets.utils import _condition_mask

    x = pd.DataFrame({name: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "c": list("xxyyzzxy")})
    tree = Scored(x, x, categorical=["c"], continuous=[name], threshold=0.3, maximize=False)
    tree.build_decision_tree()
    assert tree.nodes[1].segment_name == f"{written} <= 2.75"
    for node in tree.nodes[1:]:
        assert list(_condition_mask(x, node.segment_name)) == list(node.x_mask)
    assert f"2.75 < {written} <= 4.666666666666666" in tree.get_segments()
    tree.categorical.append(name)
    tree.cat_sets[name] = {1, 2, 3}
    assert tree.simplify_segment_name(f"{written} != 1 and {written} != 2") == f"{written} == 3"


def test_listings():
    tree = grown()
    valid = tree.get_segments()
    assert all(tree.exceeds_threshold(n) for n in tree.nodes
               if (tree.simplify_segment_name(n.segment_name) if n.segment_name else "all") in valid)
    every = tree.get_all_segments(include_segments_below_min=True)
    keys = list(every)
    assert keys[0] == "all" and keys[1] == "`a` > 2.75"
    top = every["all"]
    assert isinstance(top, SegmentSummary)
    assert (top.raw_business_rule, top.parent_business_rule, top.total_number_of_samples) == ("", None, 8)
    assert every["`a` > 2.75"].parent_business_rule == ""
    assert every["`a` > 2.75"].business_rule_or_mask is tree.nodes[2].x_mask
    deep = [s for s in every.values() if s.raw_business_rule.count(" and ") == 1][0]
    assert deep.parent_business_rule.count(" and ") == 0 and deep.parent_business_rule
    assert set(tree.get_all_segments(simplify=False)) <= {n.segment_name or "all" for n in tree.nodes}
    small = [n for n in tree.nodes if n.number_of_samples <= 2]
    above = tree.get_all_segments(simplify=False)
    assert all(n.segment_name not in above for n in small)
    empty = Scored(table(), table())
    assert empty.get_segments() == {} and empty.get_all_segments() == {}


class OneByOne(Scored):
    """Simplifies each rule and tests each node by a call of the base methods: the listings take the
    general way."""

    def simplify_segment_name(self, asegment_name, quote_cat=False):
        return OrvaBaseDecisionTree.simplify_segment_name(self, asegment_name, quote_cat)

    def is_node_segment_valid(self, anode):
        return OrvaBaseDecisionTree.is_node_segment_valid(self, anode)


class Summary(SegmentSummary):
    __slots__ = ()


@pytest.mark.parametrize("seed", range(3))
def test_listings_give_what_calls_per_node_and_the_summary_class_give(monkeypatch, seed):
    """A tree of OrvaBaseDecisionTree's own simplification and validity test works out its listed rules
    once per listing, tests its nodes and makes SegmentSummary records itself: the keys and records are
    those that calls of the methods per node and the class's constructor give."""
    rng = np.random.default_rng(seed)
    rows = 240
    x = pd.DataFrame({"a": rng.normal(size=rows).round(1), "b": rng.choice(list("pqrst"), rows),
                      "c w": rng.integers(0, 5, rows).astype(float), "d": rng.choice(["x y", 'q"', "z and"], rows),
                      "e": rng.integers(0, 3, rows), "f": rng.integers(2, 4, rows)})
    x.loc[rng.integers(0, rows, 12), "a"] = np.nan
    Scored.scores = {}
    settings = dict(categorical=["b", "d", "e", "f"], continuous=["a", "c w"], threshold=1.5, maximize=False,
                    min_samples=6)
    native, general = Scored(x, x, **settings), OneByOne(x, x, **settings)
    with np.errstate(invalid="ignore"):  # the splits compare the missing values too
        native.build_decision_tree()
        general.build_decision_tree()
    assert len(native.nodes) > 20
    listings = [("get_segments", {}), ("get_all_segments", {}),
                ("get_all_segments", {"include_segments_below_min": True}),
                ("get_all_segments", {"simplify": False, "include_segments_below_min": True})]
    ours = [getattr(native, name)(**kwargs) for name, kwargs in listings]
    assert len(ours[0]) > 3
    monkeypatch.setattr(segment_types, "SegmentSummary", Summary)
    for (name, kwargs), mine in zip(listings, ours):
        theirs = getattr(general, name)(**kwargs)
        assert list(mine) == list(theirs)
        for rule, summary in mine.items():
            assert type(summary) is SegmentSummary and type(theirs[rule]) is Summary
            assert summary[1:] == theirs[rule][1:]
            assert np.array_equal(summary.business_rule_or_mask, theirs[rule].business_rule_or_mask)
    rules = [n.segment_name for n in native.nodes if n.segment_name]
    simplified = [native.simplify_segment_name(r) for r in rules]
    assert any(" in [" in r for r in simplified) and any("`e` ==" in r or "`f` ==" in r for r in simplified)
    native.simplify_segment_name = str.upper  # an instance's own takes the place of the class's
    assert set(native.get_all_segments(include_segments_below_min=True)) == {"all"} | {r.upper() for r in rules}


def outcome(make):
    """What `make()` returns, or the type of the error it raises on bounds Python cannot read or compare."""
    try:
        return make()
    except (ValueError, SyntaxError, TypeError) as error:
        return type(error)


def test_a_listing_takes_on_the_parents_clauses_only_where_that_simplifies_alike():
    """A rule that extends its parent's ("<parent> and <clause>") is simplified from the parent's
    clauses and its own; awkward rules (quotes holding "and", unclosed quotes, blanks, other joins)
    list the keys that simplifying each rule alone gives."""
    rng = random.Random(5)
    x = pd.DataFrame({"c1": ["a", "b"], "x1": [1.0, 2.0]})
    tree = Scored(x, x, categorical=["c1", "c 2", "e"], continuous=["x1", "x 3"])
    tree.cat_sets.update({"e": {1, 2, 3}, "c 2": {"p", "q"}})
    tree.min_samples = 0
    names = ["`c1`", "`c 2`", "`e`", "`x1`", "`x 3`", "`zz`", "c1"]
    bounds = ["1", "2", "0.5", "-1e3", "nan", "1 and"]
    values = bounds + [" ", "'s'", '"a"', '"b and c"', '"q\\"', '"open']
    forms = [("{} == {}", values), ("{} != {}", values), ("{} != {} ", values), ("{}  ==  {}", values),
             ("{} <= {}", bounds), ("{} > {}", bounds), ("not {} <= {}", bounds), ("{}", bounds), ("and", bounds)]
    joins = [" and "] * 6 + [" and", "and ", "  and ", "", " and  "]
    failed = 0
    for _ in range(60):
        nodes = [TreeNode(x_mask=np.array([True]), segment_name="")]
        for i in range(1, 30):
            parent = rng.randrange(i)
            form, pool = rng.choice(forms)
            clause = form.format(rng.choice(names), rng.choice(pool))
            rule = nodes[parent].segment_name
            node = TreeNode(x_mask=np.array([True]), segment_name=rule + rng.choice(joins) + clause if rule else clause)
            node.parent_index = parent
            nodes[parent].child_indices.append(i)
            nodes.append(node)
        tree.nodes = nodes

        def one_by_one():
            walked, stack = [], [0]
            while stack:
                node = nodes[stack.pop()]
                walked.append(tree.simplify_segment_name(node.segment_name) if node.segment_name else "all")
                stack += node.child_indices
            return list(dict.fromkeys(walked))

        listed = outcome(lambda: list(tree.get_all_segments(include_segments_below_min=True)))
        assert listed == outcome(one_by_one)
        failed += not isinstance(listed, list)
    assert failed < 10  # most trees list their keys


# --- rule texts --------------------------------------------------------------------------------

@pytest.fixture
def rules_tree():
    x = pd.DataFrame({"age": [1.0, 2.0], "age2": [1.0, 2.0], "hours-per-week": [1.0, 2.0], "capital-gain": [1.0, 2.0],
                      "race": [1, 2], "gender": ["Male", "Female"], "workclass": ["Private", "x"],
                      "occupation": ["a", "b"], "relationship": ["b", "c"]})
    tree = Scored(x, x, categorical=["gender", "race", "workclass", "occupation", "relationship"],
                  continuous=["age", "age2", "hours-per-week", "capital-gain"])
    tree.cat_sets.update(gender={"Female", "Male"}, race={1, 2, 3, 4, 5},
                         workclass={"Private", "Local gov", "State gov", "Federal gov", "Self emp inc"})
    return tree


@pytest.mark.parametrize("raw, simplified", [
    ('`age` > 30.5 and `gender` == "Male" and `age` <= 50.0 and `age` > 35.0',
     '35.0 < `age` <= 50.0 and `gender`  == "Male"'),
    ("`race` != 1 and `race` != 2 and `race` != 3", "`race` in [4, 5]"),
    ("`race` != 1 and `race` != 2 and `race` != 3 and `race` != 4", "`race` == 5"),
    ("`race` != 1 and `race` != 2 and `race` != 3 and `race` != 4 and `race` != 5", "`race` in []"),
    ("`race` != 2", "`race` != 2"),
    ("`race` != 10 and `race` != 9", "not `race` in [10, 9]"),
    ('`workclass` != "Private" and `workclass` != "Local gov"', 'not `workclass` in ["Local gov", "Private"]'),
    ('`relationship` == "Husband" and `occupation` != "Farming and fishing"',
     '`occupation` != "Farming and fishing" and `relationship`  == "Husband"'),
    ("`age` <= 40 and `age2` > 3 and `hours-per-week` <= 45.5 and `hours-per-week` <= 40",
     "`age2` > 3.0 and `age` <= 40.0 and `hours-per-week` <= 40.0"),
    ("`capital-gain` > 0.00005 and `capital-gain` <= 99999", "5e-05 < `capital-gain` <= 99999.0"),
    ('`gender` != "Male" and `gender` == "Female"', '`gender`  == "Female"'),
    ('`gender` != "Male"', '`gender` != "Male"'),
    # "not <=" keeps the rows without a value, as long as every bound of the feature does
    ("not `age` <= 30.5 and not `age` <= 40", "not `age` <= 40.0"),
    ("not `age` <= 30.5 and `age` > 20", "`age` > 30.5"),
    ("not `age` <= 30.5 and `age` <= 50", "30.5 < `age` <= 50.0"),
    ("", ""),
    # escaped quotes and apostrophes stay inside their values
    (r'`workclass` != "a \" and b" and `workclass` != "O' + "'" + 'Neil"',
     'not `workclass` in ["O' + "'" + r'Neil", "a \" and b"]'),
])
def test_simplification(rules_tree, raw, simplified):
    assert rules_tree.simplify_segment_name(raw) == simplified


class ShownAs(str):
    """A column label of a str subclass whose text is another name's."""
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("raw, simplified", [
    ("`a``b` <= 3 and `a``b` <= 2", "`a``b` <= 2.0"),  # a name holding a backquote
    ("`7` != 1 and `7` != 2", "not `7` in [1, 2]"),  # a label that is no str
    ("`größe` > 1 and `größe` > 2.5", "`größe` > 2.5"),
    # the subclass label is named by its text, before the continuous name of the same text
    ('`shown` == "u" and `odd` == "v"', '`shown`  == "u"'),
    ("`a`b` <= 3", ""),  # a token that quotes no name
    ("`a``b` <= 3 and `x` <= 1", "`a``b` <= 3.0"),  # a name of neither kind
])
def test_simplification_finds_features_by_their_quoted_names(raw, simplified):
    x = pd.DataFrame({"a`b": [1.0, 2.0], 7: [1, 2], "größe": [1.0, 2.0], ShownAs("odd"): ["u", "v"],
                      "shown": [1.0, 2.0]})
    tree = Scored(x, x, categorical=[7, ShownAs("odd")], continuous=["a`b", "größe", "shown"])
    assert tree.simplify_segment_name(raw) == simplified


def test_simplification_rejects_non_numbers(rules_tree):
    with pytest.raises(ValueError):
        rules_tree.simplify_segment_name("`age` <= abc")


# Bounds in every form `float()` reads: plain decimals, signs, underscores, overflow and underflow,
# words, and random values written as rule text writes them.
BOUND_FORMS = ["1.5", "-2", "+3.25", "1_000.5", "1e400", "-1e400", "1e-400", ".5", "7.", "-0.0", "0", "inf",
               "-Infinity", "nan", "2.5E3", "1e+2", "0001.25"]


def test_simplification_reads_bounds_as_python_floats(rules_tree):
    rng = random.Random(5)
    tokens = BOUND_FORMS + [repr(rng.uniform(-1e6, 1e6)) for _ in range(20)] + [
        repr(rng.random() * 10.0 ** rng.randint(-300, 300)) for _ in range(20)]
    for _ in range(300):
        clauses = [(rng.choice(["<=", ">"]), rng.choice(tokens)) for _ in range(rng.randint(1, 4))]
        lower = upper = None
        for op, token in clauses:
            v = float(token)
            if op == "<=" and (upper is None or v < upper):
                upper = v
            if op == ">" and (lower is None or v > lower):
                lower = v
        if lower is not None and upper is not None:
            expected = f"{lower!r} < `age` <= {upper!r}"
        else:
            expected = f"`age` <= {upper!r}" if upper is not None else f"`age` > {lower!r}"
        raw = " and ".join(f"`age` {op} {token}" for op, token in clauses)
        assert rules_tree.simplify_segment_name(raw) == expected, raw


def test_written_rules_read_back_as_the_same_values():
    values = ['plain', 'with "quote"', "back\\slash", "O'Neil", "x and y", "two\nlines"]
    x = pd.DataFrame({"v": values * 2, "n": range(12)})
    tree = Scored(x, x, categorical=["v"], continuous=["n"])
    for value in values:
        rule = f"`v` == {tree.get_real_name('v', value)}"
        assert x.eval(rule, engine="python").tolist() == (x["v"] == value).tolist()


# --- DOT -----------------------------------------------------------------------------------------

def test_dot_of_an_empty_and_a_grown_tree():
    empty = Scored(table(), table())
    assert empty.as_dot() == 'digraph {\n labelloc="t"\n label="Title \\"q\\""\n\n}'
    x = pd.DataFrame({"b": ['say "x"', 'say "x"', "y", "y", "y"]})
    tree = Scored(x, x, categorical=["b"], continuous=[], threshold=0.0, maximize=False, min_samples=3)
    tree.build_decision_tree()
    dot = tree.as_dot()
    lines = dot.split("\n")
    assert lines[3:5] == ['0 [label = "score = 0.5000', 'size = 5", color=blue, shape=circle]']
    assert lines[5] == r'0 -> 1 [label = "`b` == \"say \\\"x\\\"\""]'
    assert lines[7:9] == ['2 [label = "score = 0.3000', 'size = 3", color=blue, shape=circle]']
    assert lines[9:11] == ['1 [label = "score = 0.2000', 'size = 2", color=blue, shape=square]']
    tree.nodes[1].score = None
    assert '1 [label = "score = None\n size = 2", color = blue,shape=square]' in tree.as_dot()


def test_dot_labels_keep_values_holding_and():
    x = pd.DataFrame({"b": ["x and y", "x and y", "z", "z", "z"]})
    tree = Scored(x, x, categorical=["b"], continuous=[], threshold=0.0, maximize=False)
    tree.build_decision_tree()
    assert '0 -> 1 [label = "`b` == \\"x and y\\""]' in tree.as_dot()


def test_valid_children_and_listing_of_valid_nodes_below_invalid_ones():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})

    class ByRule(Scored):
        scores = {"": 0.1, "`a` <= 3.5": 0.2, "`a` > 3.5": 0.9}

    tree = ByRule(x, x, continuous=["a"], categorical=["zz"], min_samples=3)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert tree.has_valid_children(root) and not tree.has_valid_children(right)
    valid = tree.get_segments(simplify=False)
    assert list(valid) == ["`a` > 3.5"] and valid["`a` > 3.5"].parent_business_rule == ""


def test_numeric_columns_and_decoded_categories_match_the_frame():
    """The numeric columns are those `select_dtypes` picks, and an encoded column's labels are the
    decoded set of its distinct codes as `int` truncates them, whatever the column's dtype."""
    x = pd.DataFrame({"f": [1.7, 0.2, 2.9, 1.0], "i": [2, 0, 2, 1], "b": [True, False, True, True],
                      "n": pd.array([1, None, 2, 1], dtype="Int64"), "c": pd.Categorical(["u", "v", "u", "u"]),
                      "o": ["1", "0", "2", "2"], "d": pd.to_datetime(["2020-01-01"] * 4),
                      "s": np.array([1, 2, 3, 4], dtype=np.float32)})

    class Encoder:
        def inverse_transform(self, codes):
            return np.array(["zero", "one", "two"])[np.asarray(codes, dtype=int)]

    t = Scored(x, x, categorical=["f", "i", "o", "c"], continuous=["b", "n", "d", "s"],
               encoders={"f": Encoder(), "i": Encoder(), "o": Encoder()})
    assert t.num_dtypes == list(x.select_dtypes(include=[np.number]).columns)
    for name in ("f", "i", "o"):
        assert t.cat_sets[name] == set(Encoder().inverse_transform(np.unique(x[name].astype(int))))
    assert t.cat_sets["c"] == set(x["c"].unique())


@pytest.mark.parametrize("seed", range(3))
def test_categories_of_text_columns_are_the_distinct_values(seed):
    """A categorical column's labels are the set of its distinct values, the first of equal values
    kept, in the order `set(column.unique())` holds them, whatever the column holds."""
    rng = np.random.default_rng(seed)
    rows = 300
    words = [f"w{k}" for k in rng.integers(0, 40, 12)] + ["", "é", "\U0001f600"]

    def texts():
        # Equal texts held by distinct objects, as a column read from a file holds them.
        return [("" + words[k] + ".")[:-1] for k in rng.integers(0, len(words), rows)]

    x = pd.DataFrame({"same": np.array(words, dtype=object)[rng.integers(0, len(words), rows)],
                      "copies": texts(), "none": texts(), "nan": texts(), "number": texts(),
                      "numpy": texts(), "a": rng.random(rows)})
    x.loc[rng.integers(0, rows, 5), "none"] = None
    x.loc[rng.integers(0, rows, 5), "nan"] = np.nan
    x.loc[rng.integers(0, rows, 5), "number"] = 7
    x.loc[rng.integers(0, rows, 5), "numpy"] = np.str_("w1")
    categorical = [c for c in x.columns if c != "a"]
    t = Scored(x, x, categorical=categorical, continuous=["a"])
    for name in categorical:
        expected = set(x[name].unique())
        got = t.cat_sets[name]
        assert type(got) is set and list(got) == list(expected), name
        first = {}
        for v in x[name]:
            first.setdefault(v if isinstance(v, str) else id(v), v)
        assert all(v is first[v if isinstance(v, str) else id(v)] for v in got), name
