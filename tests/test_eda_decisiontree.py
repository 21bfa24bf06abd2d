import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from bench.reference import eda_split as reference
from orva import eda_decisiontree as edt
from orva.eda_decisiontree import BaseEDADecisionTree, OrvaBaseEDADecisionTree, OrvaEDADecisionTree


class PythonScoring(OrvaEDADecisionTree):
    """Same scoring through the Python operations (the native scorer stands in only for the built-ins)."""

    def score_split_categorical(self, split_value, split_col_idx):
        return super().score_split_categorical(split_value, split_col_idx)

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)


@pytest.fixture
def table():
    rng = np.random.default_rng(0)
    n = 400
    x = pd.DataFrame({"age": rng.integers(18, 80, n).astype(float), "sex": rng.choice(["F", "M"], n)})
    y = pd.Series(rng.normal(size=n) + (x["age"] > 50) * 1.5 + (x["sex"] == "F") * 0.5)
    return x, y


def tree(x, y, cls=OrvaEDADecisionTree, **kw):
    kw.setdefault("categorical", ["sex"])
    kw.setdefault("continuous", ["age"])
    return cls(x=x, y=y, **kw)


def walk(node):
    yield node
    for c in node.children:
        yield from walk(c)


# ---- classes and construction -------------------------------------------------------------------

def test_module_holds_three_classes_and_abstract_ones_refuse_instances(table):
    x, y = table
    public = sorted(n for n in vars(edt) if not n.startswith("__"))
    assert public == ["BaseEDADecisionTree", "OrvaBaseEDADecisionTree", "OrvaEDADecisionTree"]
    for cls in (BaseEDADecisionTree, OrvaBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x, y)
    assert BaseEDADecisionTree.__doc__ == "Abstract decision tree"
    assert OrvaBaseEDADecisionTree.__doc__ == "Abstract decision tree for orva segmentation"
    assert BaseEDADecisionTree.calculate_score(None) == (0.0, 1.0)
    assert OrvaBaseEDADecisionTree.score_segment(None, []) == (0.0, 1.0)
    assert OrvaBaseEDADecisionTree.score_split_continuous(None, 1.0, 0) == 0.0
    assert BaseEDADecisionTree.find_best_split(None) is None


def test_node_fields_and_mask_copy(table):
    x, y = table
    root = tree(x, y, build=False)
    assert root.number_of_samples == len(x) and root.x is x and root.y is y and root.isleaf()
    assert root.score == stats.ks_2samp(y, y)[0] and root.significance == stats.ks_2samp(y, y)[1]
    given = [True, False] * (len(x) // 2)
    node = tree(x, y, mask=given, build=False)
    given[1] = True
    assert node.number_of_samples == len(x) // 2 and len(node.x_mask) == len(x) // 2
    assert list(node.y_mask) == list(y[::2])


def test_empty_mask_is_still_scored(table):
    x, y = table
    seen = []

    def metric(a, b):
        seen.append(len(b))
        return 0.0, 1.0

    node = tree(x, y, mask=np.zeros(len(x), bool), build=False, distance_metric=metric)
    assert node.number_of_samples == 0 and len(node.x_mask) == 0 and seen == [0]


@pytest.mark.parametrize("min_samples,max_depth,depth,mask_rows,score,stops", [
    (2, -1, 0, 1, 0.1, True),
    (2, -1, 0, 2, 0.1, False),
    (2, -1, 99, 2, 0.1, False),
    (0, -1, 0, 0, 0.1, False),
    (-3, 0, 5, 1, 0.1, False),
    (1, 1, 1, 4, 0.1, True),
    (1, 1, 0, 4, 0.1, False),
    (1, -1, 0, 4, np.inf, True),
    (1, -1, 0, 4, -np.inf, False),
    (1, -1, 0, 4, np.nan, False),
])
def test_stop_split(table, min_samples, max_depth, depth, mask_rows, score, stops):
    x, y = table
    mask = np.zeros(len(x), bool)
    mask[:mask_rows] = True
    node = tree(x, y, mask=mask, min_samples=min_samples, max_depth=max_depth, depth=depth, build=False,
                distance_metric=lambda a, b: (score, 0.5))
    assert node.stop_split() is stops


@pytest.mark.parametrize("result,message", [
    ((1.0, 2.0, 3.0), "too many values to unpack (expected 2)"),
    ((1.0,), "not enough values to unpack (expected 2, got 1)"),
])
def test_score_must_unpack_into_two(table, result, message):
    x, y = table

    class Odd(OrvaEDADecisionTree):
        def calculate_score(self):
            return result

    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tree(x, y, cls=Odd)


def test_expanding_messages_depth_first(table, caplog):
    x, y = table
    with caplog.at_level(logging.DEBUG):
        root = tree(x, y, max_depth=2, min_samples=50)
    expanding = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Expanding")]
    assert all(r.name == "root" for r in caplog.records)
    assert expanding[0] == f"Expanding root with {len(x)} samples and score = {root.score}"
    built = [n for n in walk(root) if n.segment_name and n.number_of_samples >= 50]
    assert expanding[1:] == [f"Expanding node for {n.segment_name} with {n.number_of_samples} samples and "
                             f"score = {n.score}" for n in built]


# ---- configuration, kinds, validity -------------------------------------------------------------

@pytest.mark.parametrize("given,categorical,continuous", [
    ({"continuous": ["age"]}, {"sex", "code"}, {"age"}),
    ({"categorical": ["sex"]}, {"sex"}, {"age", "code"}),
    ({}, {"sex", "code"}, {"age"}),
    ({"categorical": [""], "continuous": [""]}, {"sex", "code"}, {"age"}),
    ({"categorical": ["sex", "age"], "continuous": ["age"]}, {"sex", "age"}, {"age"}),
])
def test_column_kinds_completed(given, categorical, continuous):
    n = 6000
    x = pd.DataFrame({"age": np.arange(n, dtype=float), "sex": ["F", "M"] * (n // 2), "code": [1, 2, 3] * (n // 3)})
    node = OrvaEDADecisionTree(x=x, y=pd.Series(np.arange(n) % 7), build=False, **given)
    assert set(node.categorical) == categorical and set(node.continuous) == continuous
    assert node.config["categorical"] is node.categorical and node.config["continuous"] is node.continuous
    assert node.config["threshold"] == 0.05 and node.config["distance_metric"] is stats.ks_2samp
    assert set(node.config["cat_sets"]) == set(categorical)


def test_cat_sets_whole_table_decoded_and_given_kept(table):
    x, y = table

    class Encoder:
        def inverse_transform(self, values):
            return [{"F": "female", "M": "male"}[v] for v in values]

    mask = (x["sex"] == "F").to_numpy()
    node = tree(x, y, mask=mask, build=False)
    assert node.config["cat_sets"] == {"sex": {"F", "M"}}
    node = tree(x, y, build=False, encoders={"sex": Encoder()})
    assert node.config["cat_sets"] == {"sex": {"female", "male"}}
    given = {"sex": {"x"}}
    node = tree(x, y, build=False, cat_sets=given)
    assert node.config["cat_sets"] is given and given == {"sex": {"x"}}


@pytest.mark.parametrize("significance,rows,valid", [
    (0.05, 5, False), (0.01, 2, True), (0.01, 1, False), (np.nan, 5, False)])
def test_validity(table, significance, rows, valid):
    x, y = table
    mask = np.zeros(len(x), bool)
    mask[:rows] = True
    node = tree(x, y, mask=mask, build=False, distance_metric=lambda a, b: (0.3, significance))
    assert bool(node.is_valid_segment()) is valid


# ---- split search and scoring -------------------------------------------------------------------

def adversarial_tables():
    rng = np.random.default_rng(7)
    n = 300
    yield "random", pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(list("pqrs"), n),
                                  "c": rng.integers(0, 5, n)}), pd.Series(rng.normal(size=n))
    yield "ties", pd.DataFrame({"a": rng.integers(0, 3, n).astype(float), "b": rng.choice(["x", "y"], n),
                                "c": rng.integers(0, 2, n)}), pd.Series(rng.integers(0, 2, n))
    a = rng.normal(size=n)
    a[::7] = np.nan
    b = rng.choice(["u", "v", "w"], n).astype(object)
    b[::5] = None
    yield "missing", pd.DataFrame({"a": a, "b": b, "c": rng.integers(-3, 3, n)}), pd.Series(rng.exponential(size=n))
    yield "constant target", pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y"], n),
                                           "c": rng.integers(0, 9, n)}), pd.Series(np.ones(n))
    yield "duplicated column", pd.DataFrame({"a": np.repeat(np.arange(10.0), 30), "b": ["k"] * n,
                                             "c": np.repeat(np.arange(10), 30)}), pd.Series(np.arange(n) % 11)


@pytest.mark.parametrize("name,x,y", list(adversarial_tables()), ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("min_samples", [1, 10, 40])
def test_native_search_equals_reference_and_python_path(name, x, y, min_samples):
    kw = dict(categorical=["b", "c"], continuous=["a"], min_samples=min_samples, build=False)
    rng = np.random.default_rng(3)
    for mask in (np.ones(len(x), bool), rng.random(len(x)) < 0.3):
        native = OrvaEDADecisionTree(x=x, y=y, mask=mask, **kw).find_best_split()
        python = PythonScoring(x=x, y=y, mask=mask, **kw).find_best_split()
        ref = reference.find_best_split(x, y, mask, ["b", "c"], ["a"], min_samples)
        assert native[1:] == python[1:] == ref[1:] or (native[2] is None and ref[2] is None)
        assert native[0] == python[0] == ref[0]


class Loud(float):
    """A score that records each comparison made with it in `Loud.log`."""
    log = []

    def __gt__(self, other):
        Loud.log.append("compare")
        return float(self) > other

    def __lt__(self, other):
        Loud.log.append("compare")
        return float(self) < other


class TableScoring(OrvaEDADecisionTree):
    """A user's scorers: the i-th split scored gets `scores[i]` (raised when an exception); each call is
    recorded in `Loud.log`."""
    scores = []

    def score_split_categorical(self, split_value, split_col_idx):
        return self.scored(split_col_idx, split_value)

    def score_split_continuous(self, split_value, split_col_idx):
        return self.scored(split_col_idx, split_value)

    def scored(self, col, value):
        calls = [e for e in Loud.log if e != "compare"]
        score = self.scores[len(calls) % len(self.scores)]
        Loud.log.append((col, value))
        if isinstance(score, Exception):
            raise score
        return score


@pytest.mark.parametrize("scores", [
    [0.1, 0.5, 0.5, 0.2],
    [np.nan, -np.inf, 0.3, np.nan, 0.3],
    [-np.inf],
    [np.float64(0.2), 0.2, np.float64(0.7), 0.1],
    [0.1, Loud(0.4), 0.9, Loud(0.9), 0.2, Loud(0.95)],
    [0.3, 0.8, ValueError("bad score")],
    [0.3, None],
], ids=["ties", "nan and -inf", "nothing scores", "numpy floats", "objects compared in order", "error", "none"])
def test_users_scores_picked_and_compared_as_the_search_in_order_does(scores):
    x = pd.DataFrame({"a": np.arange(12.0), "b": list("pqrs") * 3, "c": list("uv") * 6})
    y = pd.Series(np.arange(12) % 5)
    cls = type("Scoring", (TableScoring,), {"scores": scores})
    node = cls(x=x, y=y, categorical=["b", "c"], continuous=["a"], min_samples=2, build=False)
    Loud.log = []
    try:
        got = node.find_best_split()
    except Exception as e:
        got = e
    calls, log = [e for e in Loud.log if e != "compare"], Loud.log
    # The search in order over the same calls: each score compared with the best so far at once.
    Loud.log = expected_log = []
    best = (-np.inf, None, None)
    try:
        for i, (col, value) in enumerate(calls):
            expected_log.append((col, value))
            score = scores[i % len(scores)]
            if isinstance(score, Exception):
                raise score
            if score > best[0]:
                best = (score, col, value)
        expected = best
    except Exception as e:
        expected = e
    assert log == expected_log and len(calls) >= min(len(scores), 3)
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
    else:
        assert got[1:] == expected[1:] and type(got[0]) is type(expected[0]) and repr(got[0]) == repr(expected[0])


def test_native_search_writes_the_general_records_whatever_the_logging(table, caplog, monkeypatch):
    x, y = table
    x = x.assign(grade=np.arange(len(x)) % 4)
    calls = []
    real = stats.ks_2samp

    def counted(a, b, *args, **kwargs):
        calls.append(len(b))
        return real(a, b, *args, **kwargs)

    # The built-in distance, counted: the native search stands in for it only where it is in force.
    monkeypatch.setattr(stats, "ks_2samp", counted)

    def grown(cls, level):
        calls.clear()
        caplog.clear()
        with caplog.at_level(level):
            root = tree(x, y, cls=cls, categorical=["sex", "grade"], min_samples=40, max_depth=3,
                        distance_metric=counted)
        nodes = [(n.segment_name, repr(n.score), repr(n.significance)) for n in walk(root)]
        return nodes, [r.getMessage() for r in caplog.records], len(calls)

    native_debug, general_debug, native_quiet = (grown(OrvaEDADecisionTree, logging.DEBUG),
                                                 grown(PythonScoring, logging.DEBUG),
                                                 grown(OrvaEDADecisionTree, logging.WARNING))
    assert len(native_debug[0]) > 3 and any(m.startswith("Scoring for split") for m in native_debug[1])
    assert native_debug[:2] == general_debug[:2]
    assert native_quiet[0] == native_debug[0] and native_quiet[1] == []
    # Neither the node scores nor the split scores call the distance on the native way, with or without
    # debug records.
    assert native_debug[2] == native_quiet[2] == 0 < general_debug[2]


def test_no_split_and_tie_break():
    x = pd.DataFrame({"a": [1.0] * 6, "b": ["k"] * 6})
    y = pd.Series([1, 2, 3, 4, 5, 6])
    node = OrvaEDADecisionTree(x=x, y=y, categorical=["b"], continuous=["a"], build=False)
    assert node.find_best_split() == (-np.inf, None, None)
    x = pd.DataFrame({"p": ["u", "u", "u", "v", "v", "v"], "q": ["u", "u", "u", "v", "v", "v"]})
    node = OrvaEDADecisionTree(x=x, y=y, categorical=["p", "q"], continuous=["z"], build=False)
    score, col, value = node.find_best_split()
    assert (col, value) == (0, "u") and score == stats.ks_2samp(y, y[:3])[0]


@pytest.mark.parametrize("rows,min_samples,step", [(1000, 1, 0.01), (40, 10, 0.25), (10, 4, 0.4), (20, 20, 1.0)])
def test_quantile_step(rows, min_samples, step, caplog):
    x = pd.DataFrame({"a": np.arange(rows, dtype=float)})
    y = pd.Series(np.arange(rows) % 3)
    with caplog.at_level(logging.DEBUG):
        OrvaEDADecisionTree(x=x, y=y, continuous=["a"], categorical=["none"], min_samples=min_samples,
                            build=False, cat_sets={}).find_best_split()
    messages = [r.getMessage() for r in caplog.records]
    assert f"Quantile Step = {step}" in messages
    tried = [m for m in messages if m.startswith("Split Score at ")]
    assert len(tried) == {0.01: 99, 0.25: 3, 0.4: rows, 1.0: rows}[step]


def test_split_scores_small_sides_and_max_of_sides(table, caplog):
    x, y = table
    calls = []

    def metric(a, b):
        calls.append(len(b))
        return {2: -0.5, 4: -0.2}.get(len(b), 0.2 if len(b) == 3 else 0.5), 0.5

    x = pd.DataFrame({"a": [1.0, 1, 2, 2, 3, 3, 3], "b": list("ppqqrrr")})
    y = pd.Series(range(7))
    node = OrvaEDADecisionTree(x=x, y=y, categorical=["b"], continuous=["a"], build=False, distance_metric=metric)
    calls.clear()
    with caplog.at_level(logging.DEBUG):
        assert node.score_split_continuous(3.0, 0) == 0.0
    assert calls == [] and " <= 3.0 = 7 , > 3.0 = 0" in [r.getMessage() for r in caplog.records]
    assert node.score_split_categorical("p", 1) == 0.5     # sides of 2 (-0.5) and 5 rows (0.5)
    assert node.score_split_continuous(2.0, 0) == 0.2      # sides of 4 (-0.2) and 3 rows (0.2)
    x2 = pd.DataFrame({"a": [1.0, 1, 2, 2], "b": list("ppqq")})
    node = OrvaEDADecisionTree(x=x2, y=pd.Series(range(4)), categorical=["b"], continuous=["a"], build=False,
                               distance_metric=metric)
    assert node.score_split_categorical("p", 1) == 0.0     # both sides negative


# ---- building -----------------------------------------------------------------------------------

def test_children_names_order_and_configuration(table):
    x, y = table
    root = tree(x, y, max_depth=3, min_samples=20)
    assert len(root.children) == 2
    for node in walk(root):
        assert type(node) is OrvaEDADecisionTree and node.config["cat_sets"] is root.config["cat_sets"]
        if node.children:
            first, second = node.children
            label = x.columns[node.split_column]
            symbols = ("==", "!=") if label == "sex" else ("<=", ">")
            value = f'"{node.split_item}"' if label == "sex" else str(node.split_item)
            for child, symbol in zip(node.children, symbols):
                cond = f"{label} {symbol} {value}"
                assert child.segment_name == (f"{node.segment_name} and {cond}" if node.segment_name else cond)
                assert child.depth == node.depth + 1
            assert np.array_equal(first.mask | second.mask, node.mask)


def test_small_side_is_a_scored_leaf_and_missing_values_routing(caplog):
    x = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, np.nan, 100, 101], "b": list("ppppppp") + [None, "q", "q"]})
    y = pd.Series([0, 0, 0, 0, 0, 0, 0, 5, 9, 9])

    class At(OrvaEDADecisionTree):
        def find_best_split(self):
            return (0.5, 0, 7.0) if self.depth == 0 else (-np.inf, None, None)

    root = At(x=x, y=y, continuous=["a"], categorical=["b"], min_samples=3, max_depth=1)
    low, high = root.children
    assert not low.mask[7] and not high.mask[7]
    assert high.number_of_samples == 2 and high.isleaf() and high.split_column is None
    assert high.score == stats.ks_2samp(y, y[high.mask])[0]
    root = OrvaEDADecisionTree(x=x, y=y, continuous=["z"], categorical=["b"], min_samples=1, max_depth=1)
    equal, other = root.children
    assert other.mask[7] and not equal.mask[7]

    class Neither(OrvaEDADecisionTree):
        def find_best_split(self):
            return (0.5, 0, 7.0)

    with caplog.at_level(logging.DEBUG):
        root = Neither(x=x, y=y, continuous=["z"], categorical=["b"], min_samples=1)
    assert root.children == [] and (root.split_column, root.split_item) == (0, 7.0)
    assert "Best split is for feature a for value 7.0 with score 0.5" in [r.getMessage() for r in caplog.records]


def test_no_children_when_search_finds_nothing_or_stop_rule_holds(table):
    x, y = table
    one = pd.DataFrame({"a": [1.0] * 5})
    root = OrvaEDADecisionTree(x=one, y=pd.Series(range(5)), continuous=["a"], categorical=["z"], cat_sets={})
    assert root.children == [] and root.split_column is None and root.split_item is None
    root = tree(x, y, max_depth=1, min_samples=1)
    assert all(c.isleaf() for c in root.children)
    tiny = tree(x, y, min_samples=10**6)
    assert tiny.children == [] and tiny.split_column is None


def test_encoded_values_are_decoded_and_names_are_escaped():
    class Encoder:
        def inverse_transform(self, values):
            return [{0: 'say "hi" and bye', 1: "x"}[v] for v in values]

    x = pd.DataFrame({"my col": [0, 0, 0, 1, 1, 1]})
    y = pd.Series([1, 2, 3, 10, 11, 12])
    root = OrvaEDADecisionTree(x=x, y=y, categorical=["my col"], continuous=["z"], encoders={"my col": Encoder()},
                               min_samples=1, threshold=1.0, max_depth=1)
    names = [c.segment_name for c in root.children]
    assert names == ['"my col" == "say \\"hi\\" and bye"', '"my col" != "say \\"hi\\" and bye"']
    # The simplified names read the values back whole.
    assert root.simplify_segment_name(names[0]) == names[0].replace('"my col"', "my col")


def grown_tables():
    """Tables whose trees score nodes of every size: exactly below 10001 target values, from the
    asymptotic distribution above (down to nodes of a few rows, where SciPy changes its method)."""
    rng = np.random.default_rng(21)
    n = 150
    text = rng.choice(["u", "v", "w", "x"], n).astype(object)
    text[::9] = None
    text[::13] = np.nan
    num = rng.normal(size=n)
    num[::11] = np.nan
    x = pd.DataFrame({"text": text, "code": rng.integers(0, 4, n), "flag": rng.random(n) < 0.3, "const": ["k"] * n,
                      "level": rng.integers(0, 3, n).astype(float), "num": num})
    effect = (x["text"] == "u") * 1.0 + (x["code"] == 2) * 0.7 + x["flag"] * 0.5
    yield "ties", x, pd.Series(rng.integers(0, 3, n) + effect.astype(int) * 2)
    yield "floats", x, pd.Series(rng.normal(size=n) + effect)
    yield "constant target", x, pd.Series(np.full(n, 2.5))
    missing = rng.normal(size=n) + effect
    missing[5] = np.nan
    yield "missing target", x, pd.Series(missing)
    n = 12000
    rare = np.array(["common"] * (n - 180) + ["one"] + ["two"] * 2 + ["few"] * 27 + ["some"] * 150, dtype=object)
    x = pd.DataFrame({"rare": rng.permutation(rare), "code": rng.integers(0, 3, n), "const": np.zeros(n, int)})
    y = rng.integers(0, 40, n) + (x["rare"] != "common") * rng.integers(5, 30, n) + (x["code"] == 1) * 3
    yield "asymptotic", x, pd.Series(y.astype(float))


@pytest.mark.parametrize("name,x,y", list(grown_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_tree_grown_natively_equals_the_general_way(name, x, y, caplog):
    """Node scores from the tree's target order and child masks from its column codes: the nodes, their
    statistics and p-values, the records and the warnings of the literal growth and of the general
    way (a distance of its own is called for every node and side)."""
    categorical = [c for c in x.columns if c != "num"]
    continuous = ["num"] if "num" in x.columns else []
    kw = dict(categorical=categorical, continuous=continuous, min_samples=15, max_depth=3 if len(x) < 1000 else 6)

    def grown(metric):
        caplog.clear()
        with caplog.at_level(logging.DEBUG), warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            root = OrvaEDADecisionTree(x=x, y=y, distance_metric=metric, **kw)
        nodes = [(n.segment_name, n.number_of_samples, repr(n.score), repr(n.significance), type(n.score),
                  type(n.significance), n.split_column, repr(n.split_item)) for n in walk(root)]
        return nodes, [r.getMessage() for r in caplog.records], [(w.category, str(w.message)) for w in seen]

    native, general = grown(stats.ks_2samp), grown(lambda a, b: stats.ks_2samp(a, b))
    assert len(native[0]) > 6
    assert native == general
    literal = reference.grow_tree(x, y, categorical, continuous, kw["min_samples"], kw["max_depth"])
    assert [(n[0], n[1], n[2], n[3], n[6], n[7]) for n in native[0]] == [
        (name, rows, repr(score), repr(p), col, repr(value)) for name, rows, score, p, col, value in literal]


def test_node_made_by_user_code_while_a_tree_grows_has_its_own_pvalue():
    # The p-values of the tree's own nodes wait for the root; a node constructed over the same table
    # and target by user code in the middle of the growth (here its encoder) has its own at once.
    rng = np.random.default_rng(5)
    n = 300
    x = pd.DataFrame({"code": rng.integers(0, 3, n)})
    y = pd.Series(rng.normal(size=n) + (x["code"] == 1))
    made = []

    class Encoder:
        def inverse_transform(self, values):
            node = OrvaEDADecisionTree(x=x, y=y, mask=(x["code"] == 2).to_numpy(), categorical=["code"],
                                       continuous=[], build=False)
            made.append(repr(node.significance))
            return [f"c{v}" for v in values]

    root = OrvaEDADecisionTree(x=x, y=y, categorical=["code"], continuous=[], min_samples=50, max_depth=1,
                               encoders={"code": Encoder()})
    assert made and set(made) == {repr(stats.ks_2samp(y, y[x["code"] == 2])[1])}
    assert [repr(c.significance) for c in root.children] == [repr(stats.ks_2samp(y, y[c.mask])[1])
                                                             for c in root.children]


# ---- printing and listing -----------------------------------------------------------------------

def test_tree_traversal(table, capsys):
    x, y = table
    tree(x, y, build=False).tree_traversal()
    out = capsys.readouterr().out
    assert out.startswith(" Leaf  with score = ") and out.endswith(f" and {len(x)} samples\n")
    root = tree(x, y, max_depth=2, min_samples=5)
    root.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith(" Node with split at feature ") and " , significance = " in lines[0]
    assert [len(l) - len(l.lstrip("\t")) for l in lines] == [0, 1, 2, 2, 1, 2, 2]
    with pytest.raises(TypeError):
        root.tree_traversal(1.5)


def test_nan_prints_as_nan(table, capsys):
    x, y = table
    tree(x, y, build=False, distance_metric=lambda a, b: (np.nan, np.nan)).tree_traversal()
    assert "score = nan, significance = nan" in capsys.readouterr().out


def test_get_segments(table):
    x, y = table
    root = tree(x, y, max_depth=3, min_samples=20, threshold=1.01)
    listing = root.get_segments()
    nodes = [n for n in walk(root) if n.is_valid_segment()]
    raw = root.get_segments(simplify=False)
    assert list(raw) == ["all"] + [n.segment_name for n in nodes[1:]]
    assert list(listing)[0] == "all" and raw["all"][0] is root.mask
    assert set(listing) == {"all"} | {root.simplify_segment_name(n.segment_name) for n in nodes[1:]}
    none_valid = tree(x, y, max_depth=2, threshold=0.0)
    assert none_valid.get_segments() == {}


# ---- name simplification ------------------------------------------------------------------------

@pytest.fixture
def namer():
    x = pd.DataFrame({c: ["a"] for c in ["sex", "race", "job", "age", "income"]})
    node = OrvaEDADecisionTree(x=x, y=pd.Series([1.0]), categorical=["sex", "race", "job"],
                               continuous=["age", "income"], build=False,
                               cat_sets={"race": {"a", "b", "c"}, "job": {"w", "x", "y", "z"},
                                         "five": set("abcde"), "num": {1, 2}, "one": {7}})
    node.categorical.extend(["five", "num", "one"])
    return node


@pytest.mark.parametrize("name,expected", [
    ('age > 30.0 and sex == "F" and age <= 45.5 and age <= 40.0',
     {'30.0 < age <= 40.0 and sex == "F"', 'sex == "F" and 30.0 < age <= 40.0'}),
    ('sex != "M"', {'sex != "M"'}),
    ('sex != "M" and sex != "X"', {'not sex in ["M", "X"]', 'not sex in ["X", "M"]'}),
    ('race != "a" and race != "b"', {'race == "c"'}),
    ('job != "x" and job != "y"', {'not job in ["x", "y"]', 'not job in ["y", "x"]'}),
    ('job != "x" and job != "y" and job != "z"', {'job == "w"'}),
    ("income <= 1000", {"income <= 1000.0"}),
    ("income > 5 and income > 12.5", {"income > 12.5"}),
    ('zip == "E1"', {""}),
    ('age <= 40.0 and zip == "E1"', {"age <= 40.0"}),
    ('sex == "A" and sex != "B" and sex == "C"', {'sex == "A"'}),
    ('five != "a" and five != "b" and five != "c"', {'five in ["d", "e"]', 'five in ["e", "d"]'}),
    ('race != "a" and race != "b" and race != "c"', {"race in []"}),
    ('num != "1" and num != "2"', {'not num in ["1", "2"]', 'not num in ["2", "1"]'}),
    ('one != "x"', {'one == "7"'}),
    ('sex == "it\'s"', {'sex == "it\'s"'}),
    ('sex != "it\'s" and sex != "b"', {'not sex in ["it\'s", "b"]', 'not sex in ["b", "it\'s"]'}),
    ('"my col" <= 3', {""}),
])
def test_simplify_segment_name(namer, name, expected):
    assert namer.simplify_segment_name(name) in expected


@pytest.mark.parametrize("name,error", [('age <= 4 and sex', IndexError), ('age <= x', ValueError)])
def test_simplify_errors(namer, name, error):
    with pytest.raises(error):
        namer.simplify_segment_name(name)


# ---- demographic summary ------------------------------------------------------------------------

def test_summary_sorted_and_consolidated(table):
    x, y = table
    root = tree(x, y, max_depth=3, min_samples=20)
    listing = root.get_segments()
    full = root.get_demographic_summary(False)
    assert list(full.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert list(full["distance"]) == sorted(full["distance"], reverse=True)
    assert set(full["segment"]) == set(listing) and list(full.index) == list(range(len(full)))
    row = full.iloc[0]
    assert row["segment_mask"] is listing[row["segment"]][0] and row["sample_size"] == row["segment_mask"].sum()
    merged = root.get_demographic_summary()
    dropped = set()
    for _, s in full.iterrows():
        for _, c in full.iterrows():
            if s["segment"] != c["segment"] and not (c["segment_mask"] & ~s["segment_mask"]).any():
                if stats.ks_2samp(y[s["segment_mask"]], y[c["segment_mask"]])[1] > 0.05:
                    dropped.add(c["segment"])
    assert list(merged["segment"]) == [s for s in full["segment"] if s not in dropped]
    assert list(merged.index) == list(range(len(merged)))


def test_summary_edges(table, caplog):
    x, y = table
    empty = tree(x, y, build=False, threshold=0.0).get_demographic_summary()
    assert empty.empty and list(empty.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    # Identical masks are compared both ways and both dropped; a p-value equal to the threshold stays.
    for p, kept in ((0.5, 0), (0.05, 2)):
        root = tree(x, y, build=False, distance_metric=lambda a, b: (0.1, 0.01))
        root.children = [tree(x, y, build=False, distance_metric=lambda a, b: (0.1, 0.01), segment_name='sex == "F"')]
        root.distance_metric = lambda a, b: (0.0, p)
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            out = root.get_demographic_summary()
        assert len(out) == kept and list(out.index) == list(range(kept))
        assert sum(m.getMessage().startswith("Checking for subsets of |") for m in caplog.records) == 2


@pytest.mark.parametrize("n, depth", [(400, 3), (24000, 2)])
def test_summary_tests_natively_what_the_metric_gives(n, depth, caplog):
    # The built-in test's statistics and p-values of every segment against each of its subsets, exact
    # and asymptotic, as the same test called per pair gives them (a metric of its own is called).
    rng = np.random.default_rng(n)
    x = pd.DataFrame({"age": rng.integers(18, 80, n).astype(float), "sex": rng.choice(["F", "M"], n)})
    y = pd.Series(np.round(rng.normal(size=n) + (x["age"] > 50) + (x["age"] > 30) * 0.5 + (x["sex"] == "F") * 0.5, 1))
    root = tree(x, y, max_depth=depth, min_samples=n // 20, threshold=0.2)
    summaries, records = [], []
    for metric in (stats.ks_2samp, lambda a, b: stats.ks_2samp(a, b)):
        root.distance_metric = metric
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            summaries.append(root.get_demographic_summary())
        records.append([r.getMessage() for r in caplog.records if " away from " in r.getMessage()])
    assert len(records[0]) >= 3
    assert records[0] == records[1]
    pd.testing.assert_frame_equal(summaries[0], summaries[1])


def test_native_search_on_large_samples_equals_reference():
    # Above 10000 values the test no longer snaps its statistic to the exact grid.
    rng = np.random.default_rng(11)
    n = 12000
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(list("pq"), n)})
    y = pd.Series(rng.normal(size=n) + (x["a"] > 0.3))
    mask = np.ones(n, bool)
    native = OrvaEDADecisionTree(x=x, y=y, categorical=["b"], continuous=["a"], min_samples=1200,
                                 build=False).find_best_split()
    assert native == reference.find_best_split(x, y, mask, ["b"], ["a"], 1200)


# ---- the exploratory pipeline's Hellinger distance ------------------------------------------------

def hellinger_tables():
    rng = np.random.default_rng(8)
    n = 80
    # "rare" has values of one and two rows (sides of size 1 and 2) and a missing value, whose
    # candidate selects no row (a side of size 0)
    rare = np.array(["common"] * (n - 4) + ["one", "two", "two", None], dtype=object)
    x = pd.DataFrame({"num": rng.integers(0, 25, n).astype(float), "cat": rng.choice(["a", "b", "c"], n, p=[.6, .3, .1]),
                      "rare": rng.permutation(rare)})
    text = rng.choice(["yes", "no", "maybe"], n).astype(object)
    text[rng.random(n) < 0.15] = None
    text[rng.random(n) < 0.1] = np.nan
    yield "text with missing", x, pd.Series(text)
    yield "integers", x, pd.Series(np.where(x["num"] > 12, 2, 0) + (rng.random(n) < 0.3))
    yield "constant", x, pd.Series(["k"] * n)


class CountedTarget(pd.Series):
    """A target that counts how often its values are walked over."""
    walks = 0

    @property
    def _constructor(self):
        return CountedTarget

    def __iter__(self):
        CountedTarget.walks += 1
        return super().__iter__()


@pytest.mark.parametrize("name,x,y", list(hellinger_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_hellinger_side_scores_equal_the_general_way(name, x, y, caplog):
    """The built-in scorers with the pipeline's Hellinger distance score sides natively; the tree,
    its records and the process-wide generator afterwards are those of the general way."""
    from orva.pipelines.eda_pipeline import hellinger_distance

    def grown(cls):
        np.random.seed(4)
        CountedTarget.walks = 0
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            root = cls(x=x, y=CountedTarget(y), categorical=["cat", "rare"], continuous=["num"], min_samples=6,
                       max_depth=3, distance_metric=hellinger_distance)
        nodes = [(n.segment_name, repr(n.score), repr(n.significance), n.split_item) for n in walk(root)]
        state = np.random.get_state()
        return nodes, [r.getMessage() for r in caplog.records], state[1].tolist(), state[2:], CountedTarget.walks

    native, general = grown(OrvaEDADecisionTree), grown(PythonScoring)
    assert len(native[0]) > 3 and any(m.startswith("Scoring for split") for m in native[1])
    assert native[:4] == general[:4]
    assert native[4] < general[4]  # the native way walks the target per node, not per side


@pytest.mark.parametrize("name,x,y", list(hellinger_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_hellinger_pair_tests_equal_the_general_way(name, x, y, caplog):
    """The summary tests every segment against its subsets with the pipeline's Hellinger distance
    natively, drawing batches of pairs from one read of the generator; the summary, its records and
    the generator afterwards are those of one call of the distance per pair."""
    from orva.pipelines.eda_pipeline import hellinger_distance
    np.random.seed(4)
    # every segment is valid below a threshold above 1: many pairs, in more than one batch
    root = OrvaEDADecisionTree(x=x, y=y, categorical=["cat", "rare"], continuous=["num"], min_samples=3,
                               distance_metric=hellinger_distance, threshold=1.01)

    def summary(metric):
        root.distance_metric = metric
        np.random.seed(7)
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            out = root.get_demographic_summary()
        state = np.random.get_state()
        return out.drop(columns="segment_mask"), [r.getMessage() for r in caplog.records], state[1].tolist(), state[2:]

    native, general = summary(hellinger_distance), summary(lambda a, b: hellinger_distance(a, b))
    assert sum(" away from " in m for m in native[1]) > 200
    pd.testing.assert_frame_equal(native[0], general[0])
    assert native[1:] == general[1:]


def test_hellinger_sides_take_the_general_way_where_the_module_is_changed(monkeypatch):
    from orva.pipelines import eda_pipeline
    x = pd.DataFrame({"num": np.arange(30.0) % 7, "cat": list("ab") * 15})
    y = pd.Series(np.where(x["num"] > 3, "hi", "lo"))

    def grown():
        np.random.seed(2)
        root = OrvaEDADecisionTree(x=x, y=y, categorical=["cat"], continuous=["num"], min_samples=8, max_depth=1,
                                   distance_metric=eda_pipeline.hellinger_distance)
        return [(n.segment_name, repr(n.score), repr(n.significance)) for n in walk(root)], np.random.random()

    native = grown()
    seen = []
    measure = eda_pipeline.calculate_hellinger_distance
    monkeypatch.setattr(eda_pipeline, "calculate_hellinger_distance", lambda a, b: seen.append(1) or measure(a, b))
    assert grown() == native and len(seen) > 4
    monkeypatch.undo()
    shuffle = np.random.shuffle
    monkeypatch.setattr(np.random, "shuffle", lambda v: seen.append(2) or shuffle(v))
    assert grown() == native and 2 in seen
