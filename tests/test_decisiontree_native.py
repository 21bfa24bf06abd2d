"""The proxy and correlation trees score a node's candidate splits natively for the built-in Pearson
and Cramér measures; the general way (a subclass overriding the split scorers takes it) must grow the
same tree: the same splits, segments, masks and scores to the last bit, and the same debug records."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from bench.reference.proxy_trees import LiteralCorrelation as GeneralCorrelation
from bench.reference.proxy_trees import LiteralProxy as GeneralProxy
from orva.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree


CATEGORICAL = ["grade", "kind", "kind_copy", "sex", "flag", "level", "note", "memo", "shade"]
CONTINUOUS = ["age", "age_copy", "amount", "flat", "ratio"]


def table(seed, rows=500):
    """Numbers, text, pandas categories, a constant column, missing values (text beside None or NaN
    among them), exact copies (ties between columns) and a categorical column of floats holding both zeros (which one a
    node lists depends on its rows)."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "age": rng.integers(18, 80, rows),
        "grade": rng.integers(0, 5, rows),
        "amount": np.round(rng.normal(50, 10, rows), 1),
        "kind": rng.choice(["red", "green", "blue"], rows).astype(object),
        "flat": np.full(rows, 0.3),
        "ratio": rng.random(rows),
        "flag": rng.choice([1.0, 2.0, np.nan], rows),
        "level": rng.choice([0.0, -0.0, 1.5], rows),
    })
    x.loc[(x["age"] > 72) & (rng.random(rows) < 0.5), "amount"] = np.nan
    x["age_copy"] = x["age"]
    x["kind_copy"] = x["kind"]
    # text with missing values: None, and NaN
    x["note"] = np.where(rng.random(rows) < 0.15, None, x["kind"].str[:2]).astype(object)
    x["memo"] = pd.Series(rng.choice(["p", "q"], rows), dtype=object).where(x["age"] <= 60, np.nan)
    # pandas categories, one of them never met, and missing values
    x["shade"] = pd.Categorical(rng.choice(["dark", "light", None], rows, p=[0.5, 0.4, 0.1]),
                                categories=["light", "unseen", "dark"])
    male = rng.random(rows) < 0.3 + 0.4 * (x["age"].to_numpy() > 50) + 0.2 * (x["kind"].to_numpy() == "red")
    x["sex"] = np.where(male, "Male", "Female").astype(object)
    y = (rng.random(rows) < 0.2 + 0.3 * (x["age"].to_numpy() > 45) * male).astype(int)
    return x, male.astype(int), y


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def shape(root):
    return [(n.segment_name, repr(n.score), type(n.score), int(n.number_of_samples), n.split_column,
             repr(n.split_items), [type(i) for i in n.split_items], n.mask.tobytes()) for n in walk(root)]


def grow(cls, seed, feature, correlation):
    x, protected, y = table(seed)
    config = dict(score_feature=feature, categorical=CATEGORICAL, continuous=CONTINUOUS, protected="sex",
                  threshold=1.5, min_samples=25, max_depth=4)
    if correlation:
        return cls(x=x, y=y, privileged=["Male"], unprivileged=["Female"], positive_class=1, negative_class=0,
                   **config)
    return cls(x=x, y=protected, **config)


TREES = [(ProxyIssueDecisionTree, GeneralProxy, False), (CorrelationIssueDecisionTree, GeneralCorrelation, True)]


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("feature", ["age", "amount", "ratio", "grade", "kind", "flag", "level", "shade"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_native_scores_grow_the_general_tree(seed, feature, native_cls, general_cls, correlation):
    native = grow(native_cls, seed, feature, correlation)
    general = grow(general_cls, seed, feature, correlation)
    assert len(list(walk(native))) > 5
    assert shape(native) == shape(general)
    # A node built on its own (outside a growing tree) scores alike.
    root = native_cls(**general.config, x=general.x, y=general.y, min_samples=25, build=False)
    assert repr(root.find_best_split()) == repr(general.find_best_split())


def test_a_column_of_pandas_categories_is_scored_natively(monkeypatch):
    # Scored (the trees above grow as the general way grows them) from its codes in the order of its
    # categories, without the contingency tables of pandas that the measure makes of such a column.
    tables = []
    real = pd.crosstab
    monkeypatch.setattr(pd, "crosstab", lambda *a, **k: tables.append(1) or real(*a, **k))
    assert len(list(walk(grow(ProxyIssueDecisionTree, 3, "shade", False)))) > 5
    assert not tables


@pytest.mark.parametrize("feature", ["age", "kind"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_native_scores_write_the_general_debug_records(caplog, feature, native_cls, general_cls, correlation):
    def records(cls):
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            tree = grow(cls, 5, feature, correlation)
        return shape(tree), [r.getMessage() for r in caplog.records]

    native_shape, native_records = records(native_cls)
    general_shape, general_records = records(general_cls)
    assert native_shape == general_shape
    assert any(m.startswith("Split Score = ") for m in native_records)
    assert native_records == general_records
    # Without debug records the native search still grows the same tree.
    caplog.set_level(logging.WARNING)
    assert shape(grow(native_cls, 5, feature, correlation)) == native_shape


@pytest.mark.parametrize("feature", ["age", "kind", "level"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_grown_nodes_score_as_nodes_built_on_their_own(feature, native_cls, general_cls, correlation):
    # A growing tree reads its table's columns and group flags once for all its nodes; each node
    # built by itself on the same rows reads its own table and must score and split alike.
    tree = grow(native_cls, 3, feature, correlation)
    checked = 0
    for node in walk(tree):
        alone = native_cls(**tree.config, x=tree.x, y=tree.y, mask=node.mask, depth=node.depth, min_samples=25,
                           max_depth=4, build=False, segment_name=node.segment_name)
        assert repr(alone.score) == repr(node.score)
        assert alone.x_mask.equals(node.x_mask) and node.x_mask.equals(tree.x[node.mask])
        assert np.array_equal(alone.y_mask, node.y_mask) and np.array_equal(node.y_mask, tree.y[node.mask])
        if node.children:
            score, column, items = alone.find_best_split()
            assert (column, repr(items)) == (node.split_column, repr(node.split_items))
            checked += 1
    assert checked > 3


class GeneralSkew(SkewIssueDecisionTree):
    """The skew tree through its own split scorers: each node reads its own table's columns."""

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)

    def score_split_categorical(self, split_col_idx):
        return super().score_split_categorical(split_col_idx)


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_skew_tree_read_from_coded_columns_grows_the_general_tree(caplog, seed):
    # A growing skew tree reads its split columns coded once for all its nodes where they stand for
    # the node's own (numbers, truth values, plain text); text with a missing value, categories of
    # floats and integers too large for float64 are read the general way: the same tree either way,
    # with the same records.
    x, _, y = table(seed)
    rng = np.random.default_rng(seed)
    x = x.assign(on=rng.random(len(x)) < 0.4,
                 note=rng.choice(["a", "b", None], len(x)).astype(object),
                 huge=rng.choice([2**60, 2**60 + 1, 7], len(x)))
    config = dict(categorical=CATEGORICAL + ["on", "note"], continuous=CONTINUOUS + ["huge"], protected="sex",
                  privileged=["Male"], unprivileged=["Female"], positive_class=1, negative_class=0,
                  threshold=1.5, min_samples=25, max_depth=4)

    def grown(cls, level):
        caplog.clear()
        with caplog.at_level(level):
            tree = cls(x=x, y=y, **config)
        return shape(tree), [r.getMessage() for r in caplog.records]

    native, native_records = grown(SkewIssueDecisionTree, logging.DEBUG)
    general, general_records = grown(GeneralSkew, logging.DEBUG)
    assert len(native) > 5
    assert native == general
    assert native_records == general_records
    assert grown(SkewIssueDecisionTree, logging.WARNING)[0] == native


def test_a_mask_that_does_not_fit_the_table_fails_at_construction():
    x, protected, _ = table(3)
    with pytest.raises(IndexError, match="wrong length"):
        ProxyIssueDecisionTree(x=x, y=protected, mask=np.ones(len(x) - 1, bool), score_feature="age",
                               protected="sex", categorical=CATEGORICAL, continuous=CONTINUOUS, build=False)


def literal_segment_score(tree, col, segment, correlation):
    """A segment's score of column `col` as the measure gives it over the segment's rows."""
    def measure(rows):
        column = tree.x.iloc[:, col]  # a column of pandas categories reaches the measure as it is
        f = column.to_numpy()[rows] if isinstance(column.dtype, np.dtype) else column[rows]
        t = np.asarray(tree.y)[rows]
        name = tree.score_feature if correlation else tree.x.columns[col]
        return (tree.score_measure(f, t) if name in tree.categorical else tree.score_measure(t, f)).value

    rows = np.asarray(segment, dtype=bool)
    if not correlation:
        return abs(measure(rows))
    protected = tree.x[tree.protected]
    return abs(measure(rows & np.isin(protected, tree.privileged)) - measure(rows & np.isin(protected, tree.unprivileged)))


@pytest.mark.parametrize("feature", ["age", "amount", "kind"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_segment_scores_are_the_measure_over_the_segment(feature, native_cls, general_cls, correlation):
    # Segments scored on every column, numbers (with missing values, a constant column) and text.
    tree = grow(native_cls, 4, feature, correlation)
    for node in walk(tree):
        node.threshold = 0.05  # issue segments of weak correlations too
    segments = list(tree.get_all_segments().values())[:6]
    for segment in segments:
        for col in range(tree.x.shape[1]):
            try:
                expected = repr(literal_segment_score(tree, col, segment, correlation))
            except Exception as error:  # the measure's own failure on a column it cannot read
                with pytest.raises(type(error)):
                    tree.score_segment(col, segment)
                continue
            assert repr(tree.score_segment(col, segment)) == expected, (col, segment.sum())
    expected = {}
    try:
        for name, segment in tree.get_segments().items():
            for col in range(tree.x.shape[1]):
                if literal_segment_score(tree, col, segment, correlation) > tree.threshold:
                    expected.setdefault(tree.x.columns[col], []).append(name)
    except Exception as error:
        with pytest.raises(type(error)):
            tree.get_issue_segments_by_feature()
        return
    assert dict(tree.get_issue_segments_by_feature()) == expected


@pytest.mark.parametrize("feature", ["age", "kind"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_children_hold_the_rows_their_conditions_select(feature, native_cls, general_cls, correlation):
    # Integer, float (with missing values, -0.0 and 0.0) and text split columns, compared as NumPy
    # compares them; None, as pandas compares it, equals no row.
    import operator
    tree = grow(native_cls, 3, feature, correlation)
    splits = set()
    for node in walk(tree):
        if not node.children:
            continue
        column = tree.x.iloc[:, node.split_column]
        splits.add(str(column.dtype))
        items = node.split_items
        conditions = [(operator.le, items[0]), (operator.gt, items[0])] if len(items) == 1 else \
            [(operator.eq, item) for item in items]
        for child, (op, value) in zip(node.children, conditions):
            selected = np.zeros(len(column), bool) if value is None else op(column.to_numpy(), value)
            expected = node.mask & np.asarray(selected, dtype=bool)
            assert child.mask.tobytes() == expected.tobytes(), (child.segment_name, value)
    assert len(splits) > 1


@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_children_of_the_picked_split_hold_the_rows_numpy_selects(native_cls, general_cls, correlation):
    # The children of an equality split the native search picks are sorted out from its codes of the
    # split column: truth values, small unsigned and signed integers, floats with missing values.
    rng = np.random.default_rng(11)
    rows = 600
    x = pd.DataFrame({"flag": rng.random(rows) < 0.4, "small": rng.integers(0, 6, rows).astype(np.uint8),
                      "grade": rng.integers(-2, 9, rows), "code": rng.choice([1.5, -2.0, np.nan], rows),
                      "age": rng.integers(18, 80, rows).astype(float)})
    male = rng.random(rows) < 0.2 + 0.3 * x["flag"].to_numpy() + 0.08 * x["small"].to_numpy()
    x["sex"] = np.where(male, "Male", "Female").astype(object)
    y = (rng.random(rows) < 0.2 + 0.1 * x["grade"].to_numpy().clip(0, 5) * male).astype(int)
    config = dict(score_feature="age", categorical=["flag", "small", "grade", "code", "sex"], continuous=["age"],
                  protected="sex", threshold=1.5, min_samples=20, max_depth=4)
    if correlation:
        config.update(privileged=["Male"], unprivileged=["Female"], positive_class=1, negative_class=0)
    target = y if correlation else male.astype(int)
    native, general = native_cls(x=x, y=target, **config), general_cls(x=x, y=target, **config)
    assert shape(native) == shape(general)
    split = set()
    for node in walk(native):
        if len(node.split_items) > 1 and node.children:
            column = x.iloc[:, node.split_column].to_numpy()
            split.add(x.columns[node.split_column])
            for child, item in zip(node.children, node.split_items):
                assert child.mask.tobytes() == (node.mask & (column == item)).tobytes()
    assert len(split) > 1


BIG = 2 ** 53


class Chosen(ProxyIssueDecisionTree):
    """Splits the root on the given items: one item a threshold, several their values."""
    def find_best_split(self):
        return (1.0, 0, self.config["chosen"]) if self.depth == 0 else (0.0, None, [])


@pytest.mark.parametrize("values, items", [
    # int64 against floats (compared as float64, the int64s rounded), ints and a truth value
    (np.array([BIG - 1, BIG, BIG + 1, BIG + 3, -5, 0], dtype=np.int64), [float(BIG), 0.5, -5.0]),
    (np.array([BIG - 1, BIG, BIG + 1, BIG + 3, -5, 0], dtype=np.int64), [BIG + 1, -5, True]),
    # float64 with missing values and both zeros against floats, ints beyond float64's exact range
    (np.array([np.nan, -0.0, 0.0, 1.5, float(BIG), np.inf]), [0.0, -0.0, BIG + 1, 1, np.float64(1.5)]),
    (np.array([np.nan, -0.0, 0.0, 1.5, float(BIG), np.inf]), [-0.0, BIG + 1, np.inf, np.nan, 1, 7.0]),
    # many values, a few listed twice or never met: the children's rows sorted out in one pass
    (np.random.default_rng(5).integers(-3, 40, 300), list(range(-5, 41)) + [7]),
    (np.random.default_rng(5).integers(-3, 40, 300), list(range(40, -6, -2)) + [2 ** 40]),
    (np.random.default_rng(5).integers(-3, 40, 300), list(range(40, -6, -3))),
    (np.random.default_rng(6).integers(-3, 40, 300), [float(v) for v in range(-5, 41)] + [0.5]),
    (np.round(np.random.default_rng(7).normal(size=300), 1), sorted(set(np.round(np.linspace(-3, 3, 61), 1)))),
    # columns NumPy compares otherwise: int32, uint8, bool
    (np.array([1, 2, 3, 2, 1, 0], dtype=np.int32), [2, 1.5]),
    (np.array([1, 2, 3, 2, 1, 0], dtype=np.uint8), [2, 255]),
    (np.array([True, False, True, True, False, False]), [True, 0]),
])
def test_children_of_any_split_value_hold_the_rows_numpy_selects(values, items):
    import operator

    rows = 4 * len(values)
    x = pd.DataFrame({"v": np.tile(values, 4), "f": np.arange(rows, dtype=float), "sex": ["M", "F"] * (rows // 2)})
    parent = np.arange(rows) % 5 != 0
    for chosen in [[item] for item in items] + [items]:
        tree = Chosen(x=x, y=(np.arange(rows) % 2), mask=parent, score_feature="f", protected="sex",
                      continuous=["v", "f"], categorical=["sex"], min_samples=1, max_depth=2, chosen=chosen)
        ops = [operator.le, operator.gt] if len(chosen) == 1 else [operator.eq] * len(chosen)
        for child, op, value in zip(tree.children, ops, chosen * 2 if len(chosen) == 1 else chosen):
            expected = parent & np.asarray(op(x["v"].to_numpy(), value), dtype=bool)
            assert child.mask.tobytes() == expected.tobytes(), (op, value)
            assert child.number_of_samples == expected.sum()


@pytest.mark.parametrize("base", ["BaseDecisionTree", "OrvaBaseDecisionTree"])
@pytest.mark.parametrize("native_cls, general_cls, correlation", TREES)
def test_a_replaced_base_initializer_builds_every_node(monkeypatch, base, native_cls, general_cls, correlation):
    # The initializers call their base class's own `__init__` directly only while it is in place.
    import orva.decisiontree as trees
    cls = getattr(trees, base)
    own, seen = cls.__init__, []

    def replaced(self, *args, **kwargs):
        seen.append(kwargs.get("segment_name", args[7] if len(args) > 7 else ""))
        own(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", replaced)
    tree = grow(native_cls, 3, "age", correlation)
    names = [node.segment_name for node in walk(tree)]
    assert len(names) > 5 and sorted(seen) == sorted(names)


@pytest.mark.parametrize("feature", ["flat", "age"])
@pytest.mark.parametrize("invalid", ["warn", "ignore"])
def test_constant_segments_warn_as_numpy_does(feature, invalid):
    # Sides and nodes where the feature, the protected attribute or both are constant score NaN
    # natively too, with the warnings NumPy gives for them (where NumPy's floating-point errors
    # warn), at the places it gives them.
    x, protected, _ = table(3)
    old = x["age"].to_numpy() > 68
    x.loc[old, "sex"] = "Male"
    protected = np.where(old, 1, protected)

    def grown(cls):
        with warnings.catch_warnings(record=True) as seen, np.errstate(invalid=invalid):
            warnings.simplefilter("always")
            tree = cls(x=x, y=protected, score_feature=feature, categorical=CATEGORICAL, continuous=CONTINUOUS,
                       protected="sex", threshold=1.5, min_samples=25, max_depth=4)
        return shape(tree), {(str(w.message), w.category, w.filename, w.lineno) for w in seen}

    (native, native_warnings), (general, general_warnings) = grown(ProxyIssueDecisionTree), grown(GeneralProxy)
    assert native == general
    assert bool(general_warnings) == (invalid == "warn")
    # The native search leaves out candidates the general one measures (and warns for) where it
    # cannot pick them; where every candidate is constant, it measures them all.
    assert native_warnings <= general_warnings
    if feature == "flat":
        assert native_warnings == general_warnings


class SaysEqual:
    """An object whose own `==` finds it equal to the text "b"."""
    def __eq__(self, other):
        return other == "b"

    __hash__ = object.__hash__


@pytest.mark.parametrize("values, items", [
    # text beside missing values, numbers and truth values, which equal no text
    (["a", "b", None, np.nan, "c", 3, True, "a", "é"], ["a", "c", "b", "é"]),
    (["a", "b", None, np.nan, "c", 3, True, "a", "é"], ["zz", "a"]),
    # the missing values listed among the items, which equal no row as pandas compares them
    (["a", "b", None, np.nan, "c", "a"], ["a", None, "b", np.nan]),
    # an item listed twice, an item that is not plain text, a row of a subclass of text, a row whose
    # own `==` decides
    (["a", "b", "c", "a"], ["a", "b", "a"]),
    (["a", "b", "c", "a"], [np.str_("a"), "b"]),
    (["a", np.str_("b"), "c", "a"], ["a", "b"]),
    (["a", SaysEqual(), "c", "b"], ["a", "b", "c"]),
])
def test_children_of_a_text_split_hold_the_rows_numpy_selects(values, items):
    values = np.array(values + [str(i % 3) for i in range(40)], dtype=object)
    rows = 4 * len(values)
    x = pd.DataFrame({"v": np.tile(values, 4), "f": np.arange(rows, dtype=float), "sex": ["M", "F"] * (rows // 2)})
    parent = np.arange(rows) % 5 != 0
    tree = Chosen(x=x, y=(np.arange(rows) % 2), mask=parent, score_feature="f", protected="sex",
                  continuous=["f"], categorical=["v", "sex"], min_samples=1, max_depth=2, chosen=items)
    assert len(tree.children) == len(items)
    for child, value in zip(tree.children, items):
        expected = parent & np.asarray(x["v"] == value, dtype=bool)
        assert child.mask.tobytes() == expected.tobytes(), value
        assert child.number_of_samples == expected.sum()
