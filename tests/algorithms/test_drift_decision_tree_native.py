"""The drift tree scores a node's candidate splits natively for the built-in measures; the general
way (one `score_split` call per candidate, which a subclass always takes) must grow the same tree,
with the same scores to the last bit and the same debug records."""
import multiprocessing
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from log_records import debug_messages

from orva.algorithms.drift_decision_tree import OrvaDriftDecisionTree
from orva.drift_measures import DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi


class GeneralTree(OrvaDriftDecisionTree):
    """The same tree through the general way."""


def tables(seed, rows=700, text=False):
    rng = np.random.default_rng(seed)

    def frame(n, shift):
        out = pd.DataFrame({
            "amount": np.round(rng.normal(50 + shift, 10, n), 1),
            "count": rng.integers(0, 6, n),
            "code": rng.integers(0, 4, n),
            "flat": np.full(n, 7.0),
        })
        out.loc[rng.random(n) < 0.08, "amount"] = np.nan
        if text:
            out["kind"] = rng.choice(["red", "green", "blue"], n)
            out.loc[out["kind"] == "red", "amount"] += shift
        return out

    return frame(rows, 0), frame(rows // 2 + 37, 6)


def grown(cls, base, comparison, feature, measure, **config):
    # A threshold no segment passes: the trees grow to their depth.
    threshold = config.pop("threshold", 100.0 if config.get("maximize", True) else -1.0)
    tree = cls(base, comparison, feature, measure=measure, threshold=threshold,
               min_samples=config.pop("min_samples", 20), max_depth=config.pop("max_depth", 4),
               categorical=config.pop("categorical"), continuous=config.pop("continuous"), **config)
    tree.build_decision_tree()
    return tree


def shape(tree):
    return [(n.segment_name, repr(n.score), n.number_of_samples, n.parent_index,
             list(n.child_indices)) for n in tree.nodes]


CASES = [
    # score feature, categorical score, measure, maximize, text column in the tables
    ("amount", False, psi, True, False),
    ("amount", False, jensen_shannon, False, False),
    ("code", True, psi, True, False),
    ("code", True, jensen_shannon, True, True),
    ("kind", True, psi, False, True),
    ("amount", False, psi, True, True),
    # numbers with NaN scored as categories: each NaN a category of its own, listed where it is met
    ("amount", True, psi, True, False),
    ("amount", True, jensen_shannon, False, False),
    # the test's p-values (of every node, and of every candidate's sides): numbers in a float table
    # (split on values with gaps), numbers and text in an object table
    ("count", False, kolmogorov_smirnov, False, False),
    ("count", True, kolmogorov_smirnov, False, True),
    ("kind", True, kolmogorov_smirnov, True, True),
    ("code", False, kolmogorov_smirnov, False, False),
]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("feature, categorical, measure, maximize, text", CASES)
def test_native_scoring_grows_the_general_tree(seed, feature, categorical, measure, maximize, text):
    base, comparison = tables(seed, text=text)
    cats = ["code", "count"] + (["kind"] if text else [])
    conts = [c for c in base.columns if c not in cats]
    # An int or a float minimum size: both sides of a candidate are compared with it.
    config = dict(categorical=cats, continuous=conts, maximize=maximize, is_categorical=categorical,
                  min_samples=20 if seed == 1 else 20.5,
                  breakpoints=None if categorical else np.histogram_bin_edges(
                      pd.concat([base, comparison])[feature].dropna(), bins=12))
    native = grown(OrvaDriftDecisionTree, base, comparison, feature, measure, **config)
    general = grown(GeneralTree, base, comparison, feature, measure, **config)
    assert len(native.nodes) > 3
    assert native._native_split_data is not None
    assert shape(native) == shape(general)
    for a, b in zip(native.nodes, general.nodes):
        assert type(a.score) is type(b.score)
    assert native.get_all_segments(include_segments_below_min=True).keys() == \
        general.get_all_segments(include_segments_below_min=True).keys()


@pytest.mark.parametrize("feature, categorical, measure", [("amount", False, psi), ("code", True, jensen_shannon)])
def test_nodes_large_enough_to_be_counted_and_split_in_pieces_grow_the_general_tree(feature, categorical, measure):
    # More rows than one piece of the native node scores and child rows (2**16): pieces on threads.
    base, comparison = tables(3, rows=160_000)
    config = dict(categorical=["code", "count"], continuous=["amount", "flat"], maximize=True,
                  is_categorical=categorical, min_samples=9000, max_depth=3,
                  breakpoints=None if categorical else np.histogram_bin_edges(
                      pd.concat([base, comparison])[feature].dropna(), bins=12))
    native = grown(OrvaDriftDecisionTree, base, comparison, feature, measure, **config)
    general = grown(GeneralTree, base, comparison, feature, measure, **config)
    assert len(native.nodes) > 3 and native.nodes[0].number_of_samples >= 2 * 2 ** 16
    assert shape(native) == shape(general)
    for a, b in zip(native.nodes, general.nodes):
        assert np.array_equal(a.x_mask, b.x_mask) and np.array_equal(a.y_mask, b.y_mask)


@pytest.mark.parametrize("feature, measure", [("many", psi), ("many", jensen_shannon), ("ident", psi),
                                              ("ident", jensen_shannon), ("amount", psi),
                                              ("amount", jensen_shannon)])
def test_features_and_scores_of_very_many_categories_counted_in_pieces_grow_the_general_tree(feature, measure):
    # A text feature of about 1,400 values and a scored column of 120 or as many categories, or of
    # 80 bins of numbers: the candidates times the buckets are more than one piece of the native
    # counts holds. The drift lies in the rows of a value that sorts last (a split found in the last
    # piece).
    rng = np.random.default_rng(4)

    def frame(n, shift):
        out = pd.DataFrame({"amount": np.round(rng.normal(50 + shift, 10, n), 1),
                            "many": rng.integers(0, 120, n).astype(str),
                            "ident": np.array([f"id{k}" for k in rng.integers(0, 1400, n)], dtype=object)})
        common = rng.random(n) < 0.3
        out.loc[common, "ident"] = "zz"
        if shift:
            out.loc[common, "many"] = "97"
        out.loc[rng.random(n) < 0.05, "ident"] = None
        out.loc[rng.random(n) < 0.03, "ident"] = np.nan  # a second missing category
        return out

    base, comparison = frame(3000, 0), frame(1600, 3)
    numbers = feature == "amount"
    config = dict(categorical=["many", "ident"], continuous=["amount"], maximize=True, is_categorical=not numbers,
                  min_samples=40, max_depth=3,
                  breakpoints=np.histogram_bin_edges(pd.concat([base, comparison])["amount"].dropna(), bins=80)
                  if numbers else None)
    native = grown(OrvaDriftDecisionTree, base, comparison, feature, measure, **config)
    general = grown(GeneralTree, base, comparison, feature, measure, **config)
    assert len(native.nodes) > 3
    assert shape(native) == shape(general)


def test_native_test_p_value_of_a_node_with_missing_scored_values():
    # A missing scored value makes the root's p-value NaN (and the tree stops there), as the general way gives it.
    base, comparison = tables(4, text=True)
    config = dict(categorical=["code", "kind"], continuous=["count", "flat"], maximize=False)
    native = grown(OrvaDriftDecisionTree, base, comparison, "amount", kolmogorov_smirnov, **config)
    general = grown(GeneralTree, base, comparison, "amount", kolmogorov_smirnov, **config)
    assert hasattr(native, "_native_split_data")
    assert shape(native) == shape(general) == [("", repr(np.float64("nan")), len(base), -1, [])]
    assert type(native.nodes[0].score) is type(general.nodes[0].score) is np.float64


@pytest.mark.parametrize("feature, measure", [("amount", psi), ("amount", jensen_shannon),
                                              ("count", kolmogorov_smirnov)])
def test_native_scoring_logs_what_the_general_way_logs(feature, measure):
    # The records hold every candidate side's value: the last bit of each is compared.
    base, comparison = tables(5, rows=300, text=True)
    config = dict(categorical=["code", "count", "kind"], continuous=["amount", "flat"], is_categorical=False,
                  breakpoints=np.linspace(20, 90, 9), max_depth=2)
    records = {cls: debug_messages(cls.__name__, lambda: grown(cls, base, comparison, feature, measure, **config))
               for cls in (OrvaDriftDecisionTree, GeneralTree)}
    assert len(records[GeneralTree]) > 100
    assert records[OrvaDriftDecisionTree] == records[GeneralTree]


@pytest.mark.parametrize("rows, equal", [(40, True), (90, False), (12000, False)])
def test_native_test_p_values_exact_and_asymptotic(rows, equal):
    # Small samples of equal and unequal sizes (exact p-values) and samples of more than 10000 values
    # (asymptotic ones at the root), with empty comparison sides, where the test warns.
    rng = np.random.default_rng(rows)

    def frame(n, shift):
        return pd.DataFrame({"score": np.round(rng.normal(shift, 1, n), 1), "part": rng.integers(0, 3, n),
                             "level": rng.normal(0, 1, n)})

    base, comparison = frame(rows, 0), frame(rows if equal else rows // 2 + 3, 0.3)
    comparison.loc[comparison["part"] == 2, "part"] = 1
    config = dict(categorical=["part"], continuous=["score", "level"], maximize=False,
                  max_depth=1 if rows > 1000 else 3, min_samples=rows // 5 if rows > 1000 else 5)
    with pytest.warns() as native_warnings:
        native = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **config)
    with pytest.warns() as general_warnings:
        general = grown(GeneralTree, base, comparison, "score", kolmogorov_smirnov, **config)
    assert hasattr(native, "_native_split_data")
    assert shape(native) == shape(general)
    assert {(w.category, str(w.message)) for w in native_warnings} == \
        {(w.category, str(w.message)) for w in general_warnings}


@pytest.mark.parametrize("maximize", [True, False])
def test_native_test_p_values_of_the_picked_sides_measured_while_the_tree_goes_on(maximize):
    # Candidates enough that the pick bounds the costly sides it cannot need, of thousands of rows
    # whose p-values are twice Smirnov's function summed over thousands of terms: those of the
    # picked split's sides that the pick left unmeasured are measured on threads of their own while
    # the tree goes on, and are the children's scores.
    rng = np.random.default_rng(31)

    def frame(n, shift):
        return pd.DataFrame({"score": np.round(rng.normal(shift, 1, n), 2), "part": rng.integers(0, 3, n),
                             "level": np.round(rng.normal(shift, 1, n), 1), "noise": rng.normal(0, 1, n).round(1),
                             "count": rng.integers(0, 40, n)})

    base, comparison = frame(20_000, 0.0), frame(15_000, 0.05)
    config = dict(categorical=["part"], continuous=["score", "level", "noise", "count"], maximize=maximize,
                  max_depth=2, min_samples=2500)
    native = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **config)
    general = grown(GeneralTree, base, comparison, "score", kolmogorov_smirnov, **config)
    assert len(native.nodes) >= 5
    assert shape(native) == shape(general)


def test_children_go_on_to_their_splits_while_their_p_values_are_measured():
    # The sides the pick passes over, of thousands of rows, are measured beside the tree, and such a
    # child goes on to its own split before its p-value is had where its bounds settle how it
    # compares with the threshold. The thresholds: one no p-value passes; the least p-value of such
    # a child that splits, which its bounds straddle (the child waits for it); and one below it,
    # which that p-value passes (the child stops).
    rng = np.random.default_rng(7)

    def frame(n, shift):
        return pd.DataFrame({"score": np.round(rng.normal(shift, 1, n), 2), "part": rng.integers(0, 4, n),
                             "level": np.round(rng.normal(0, 1, n), 1), "count": rng.integers(0, 40, n)})

    base, comparison = frame(24_000, 0.0), frame(20_000, 0.07)
    config = dict(categorical=["part"], continuous=["score", "level", "count"], maximize=True, max_depth=3,
                  min_samples=1500)
    free = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **config)
    least = min(float(n.score) for n in free.nodes[1:] if n.child_indices)
    assert float(free.nodes[0].score) < least * 0.99 and least < 1e-6
    for threshold in (None, least, least * 0.99):
        settings = dict(config, **({} if threshold is None else {"threshold": threshold}))
        native = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **settings)
        general = grown(GeneralTree, base, comparison, "score", kolmogorov_smirnov, **settings)
        assert shape(native) == shape(general)
    assert len(native.nodes) < len(free.nodes)


@pytest.mark.parametrize("measure, config", [
    (psi, {"number_of_bins": 5}),
    (lambda expected_dist, new_dist, **kwargs: DriftMeasure("gap", np.nanmean(expected_dist) - np.nanmean(new_dist)),
     {}),
])
def test_other_measures_and_histograms_take_the_general_way(measure, config):
    base, comparison = tables(3, rows=200)
    common = dict(categorical=["code", "count"], continuous=["amount", "flat"], is_categorical=False,
                  breakpoints=np.linspace(20, 90, 9), **config)
    native = grown(OrvaDriftDecisionTree, base, comparison, "amount", measure, **common)
    general = grown(GeneralTree, base, comparison, "amount", measure, **common)
    assert shape(native) == shape(general)
    assert not hasattr(native, "_native_split_data")


def _grows_alone(expected, base, comparison, config):
    assert shape(grown(OrvaDriftDecisionTree, base, comparison, "amount", psi, **config)) == expected


def test_threads_serve_trees_grown_at_once_and_in_a_forked_child():
    # Enough rows that a node's features are scored on several threads, kept for the process: trees
    # grown from several interpreter threads at once, and in a child forked after the threads
    # started, are the tree grown alone.
    base, comparison = tables(4, rows=12000)
    config = dict(categorical=["code", "count"], continuous=["amount", "flat"], is_categorical=False,
                  breakpoints=np.linspace(20, 90, 9), min_samples=200)
    alone = shape(grown(OrvaDriftDecisionTree, base, comparison, "amount", psi, **config))
    assert len(alone) > 3
    with ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(_grows_alone, alone, base, comparison, config) for _ in range(4)]
        for f in futures:
            f.result()
    child = multiprocessing.get_context("fork").Process(target=_grows_alone, args=(alone, base, comparison, config))
    child.start()
    child.join(120)
    assert child.exitcode == 0


def drifted_parts(seed, rows, shifts, levels):
    """A scored column drifting by part as `shifts` has it (p-values from moderate to far below what a
    double holds), with levels to split on."""
    rng = np.random.default_rng(seed)

    def frame(n, shifts):
        part = rng.integers(0, 3, n)
        return pd.DataFrame({"score": np.round(rng.normal(np.take(shifts, part), 1, n), 2), "part": part,
                             "level": rng.integers(0, levels, n), "band": rng.integers(0, 4, n)})

    return frame(rows, [0.0, 0.0, 0.0]), frame(rows * 4 // 5 + 11, shifts)


@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("seed, rows, shifts, levels, min_samples", [
    (7, 2400, [0.0, 0.6, 4.0], 12, 50),
    (8, 2400, [0.0, 0.6, 4.0], 12, np.float64(300.0)),
    (9, 2400, [0.0, 0.6, 4.0], 12, 1200),
    (10, 3000, [3.0, 4.0, 5.0], 12, 20),
    (11, 2000, [0.1, 0.3, 2.5], 12, 400.5),
    (12, 3000, [9.0, 9.0, 9.0], 4, 20),  # every side large and every p-value 0
    # samples of more than 10000 values: p-values from the asymptotic distribution, through
    # Smirnov's function or SciPy's approximations
    (13, 14000, [0.0, 0.04, 0.12], 3, 20),
    (14, 2400, [0.0, 0.15, 0.3], 6, 20),  # p-values of costly lattices far from 0
    (15, 24000, [0.04, 0.05, 0.06], 4, 20),  # the least p-values from Smirnov's function, far from 0
])
def test_native_pick_of_a_p_value_over_costly_lattices(seed, rows, shifts, levels, min_samples, maximize):
    # Sides of some thousand values each, whose exact p-values the native search bounds by cheaper
    # walks, or leaves out, when the pick cannot need them: the same splits and scores as the general way.
    base, comparison = drifted_parts(seed, rows, shifts, levels)
    config = dict(categorical=["part"], continuous=["level", "band"], maximize=maximize, is_categorical=False,
                  min_samples=min_samples, max_depth=2)
    native = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **config)
    general = grown(GeneralTree, base, comparison, "score", kolmogorov_smirnov, **config)
    assert len(native.nodes) > 1
    assert shape(native) == shape(general)


@pytest.mark.parametrize("seed, shifts", [(41, [0.02, 0.05, 0.08]), (43, [0.06, 0.06, 0.09])])
def test_native_least_p_value_picked_by_its_bounds(seed, shifts):
    # Sides of tens of thousands of values whose least p-value, twice Smirnov's function over
    # thousands of terms, lies below what every other candidate may reach: the build, which reads
    # no split's score, takes that split by the bounds and leaves its p-value to the child. The same
    # tree as the general way; a split asked for by its caller comes with its own score.
    base, comparison = drifted_parts(seed, 30000, shifts, 5)
    config = dict(categorical=["part", "band"], continuous=["level"], maximize=False, is_categorical=False,
                  min_samples=2000, max_depth=3)
    native = grown(OrvaDriftDecisionTree, base, comparison, "score", kolmogorov_smirnov, **config)
    general = grown(GeneralTree, base, comparison, "score", kolmogorov_smirnov, **config)
    assert len(native.nodes) > 7
    assert shape(native) == shape(general)
    for k in (0, native.nodes[0].child_indices[0]):
        asked, expected = native.find_best_split(native.nodes[k]), general.find_best_split(general.nodes[k])
        assert repr(asked) == repr(expected)


def number_tables(seed, rows):
    """Continuous columns the candidate search reads from the search's groups of equal values: ints
    over a narrow and a wide range, floats with ties, and columns it leaves to the values themselves
    (-0.0 beside 0.0, a missing value, a value most rows hold at the top)."""
    rng = np.random.default_rng(seed)

    def frame(n, shift):
        return pd.DataFrame({
            "score": np.round(rng.normal(shift, 1, n), 1),
            "age": rng.integers(17, 90, n),
            "weight": rng.integers(10_000, 1_500_000, n),
            "ratio": np.round(rng.random(n), 2),
            "zeros": rng.choice([-0.0, 0.0, 1.5, 2.5], n),
            "gaps": np.where(rng.random(n) < 0.05, np.nan, rng.integers(0, 9, n)),
            "top": np.where(rng.random(n) < 0.7, 9, rng.integers(0, 9, n)),
            "code": rng.integers(0, 5, n),
        })

    return frame(rows, 0.0), frame(rows * 3 // 4 + 5, 0.4)


@pytest.mark.parametrize("measure, feature", [
    (psi, "score"), (jensen_shannon, "score"),
    # the test ranks the scored values: floats with ties, and -0.0 beside 0.0
    (kolmogorov_smirnov, "score"), (kolmogorov_smirnov, "zeros"),
])
@pytest.mark.parametrize("seed, rows, min_samples, max_depth", [
    (21, 3000, 30, 5),
    (22, 800, 150, 6),  # nodes below twice the minimum: no quantile grid, the median (or the mean)
    (23, 5000, 400.5, 4),
])
def test_native_candidates_of_number_columns_grow_the_general_tree(measure, feature, seed, rows, min_samples,
                                                                   max_depth):
    base, comparison = number_tables(seed, rows)
    conts = [c for c in base.columns if c != "code"]
    config = dict(categorical=["code"], continuous=conts, is_categorical=False, min_samples=min_samples,
                  max_depth=max_depth, breakpoints=np.linspace(-3, 4, 11))
    native = grown(OrvaDriftDecisionTree, base, comparison, feature, measure, **config)
    general = grown(GeneralTree, base, comparison, feature, measure, **config)
    assert len(native.nodes) > 7
    assert shape(native) == shape(general)
    # The nodes' rows and masks, made natively and read when asked, are those the general way holds.
    for a, b in zip(native.nodes, general.nodes):
        assert (a.x_int_mask, a.y_int_mask) == (b.x_int_mask, b.y_int_mask)
        assert all(type(r) is int for r in a.x_int_mask + a.y_int_mask)
        for mask in ("x_mask", "y_mask"):
            assert getattr(a, mask).dtype == bool and np.array_equal(getattr(a, mask), getattr(b, mask))
            assert getattr(a, mask) is getattr(a, mask)


def test_a_set_row_list_is_what_the_node_holds():
    # Rows set on a node (here: half of the root's) are the rows its score and split search read, as
    # those of a node made from masks of the same rows.
    from orva.algorithms.abstract_decision_tree import TreeNode
    base, comparison = tables(6, rows=600)
    config = dict(categorical=["code", "count"], continuous=["amount", "flat"], is_categorical=False,
                  breakpoints=np.linspace(20, 90, 9), max_depth=1)
    tree = grown(OrvaDriftDecisionTree, base, comparison, "amount", psi, **config)
    node = tree.nodes[0]
    node.x_int_mask, node.y_int_mask = node.x_int_mask[::2], node.y_int_mask[1::2]
    x_mask, y_mask = np.zeros(len(base), dtype=bool), np.zeros(len(comparison), dtype=bool)
    x_mask[::2], y_mask[1::2] = True, True
    masked = TreeNode(x_mask=x_mask, y_mask=y_mask)
    masked.number_of_samples = node.number_of_samples  # the grid of the split search reads it
    assert repr(tree.calculate_score(node)) == repr(tree.calculate_score(masked))
    assert tree.find_best_split(node) == tree.find_best_split(masked)


@pytest.mark.parametrize("measure, maximize", [(psi, True), (jensen_shannon, False)])
def test_numbers_with_nan_scored_as_categories_and_counted_in_pieces_grow_the_general_tree(measure, maximize):
    # Every NaN of the scored column is a category of its own: with a split feature of about 1,400
    # values, a node's candidates times its listed entries are more than one piece holds.
    rng = np.random.default_rng(4)

    def frame(n, shift):
        out = pd.DataFrame({"amount": np.round(rng.normal(50 + shift, 10, n), 1),
                            "ident": rng.integers(0, 1400, n).astype(float),
                            "grade": rng.integers(0, 5, n).astype(float)})
        out.loc[rng.random(n) < 0.1, "grade"] = np.nan
        common = rng.random(n) < 0.3
        out.loc[common, "ident"] = 1500.0
        if shift:
            out.loc[common, "grade"] = 3.0
        return out

    base, comparison = frame(3000, 0), frame(1600, 3)
    config = dict(categorical=["ident"], continuous=["amount"], maximize=maximize, is_categorical=True,
                  min_samples=40, max_depth=3, breakpoints=None)
    native = grown(OrvaDriftDecisionTree, base, comparison, "grade", measure, **config)
    general = grown(GeneralTree, base, comparison, "grade", measure, **config)
    assert len(native.nodes) > 3 and native._native_split_data is not None
    assert shape(native) == shape(general)
