"""The drift segment tree over a base and a comparison dataset."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from orva.algorithms.abstract_dataset_decision_tree import SplitMode, TreeNode
from orva.algorithms.drift_dataset_decision_tree import OrvaDriftDecisionTree
from orva.datasets import DatasetSegment
from orva.datasets.pandas import SimplePandasDataset
from orva.drift_measures import DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi


def dataset(rows, shift_paris=0.0, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"age": rng.integers(18, 70, rows).astype(float),
                         "city": rng.choice(["Lyon", "Paris", "Nice"], rows),
                         "income": rng.normal(50.0, 10.0, rows)})
    data.loc[data.city == "Paris", "income"] += shift_paris
    half = rows // 2
    features = ["age", "city", "income"]
    return SimplePandasDataset(x_train=data[features][:half], y_train=pd.Series(np.zeros(half)),
                               x_valid=data[features][half:], y_valid=pd.Series(np.zeros(rows - half)),
                               feature_names=features, categorical_features=["city"],
                               continuous_features=["age", "income"], target_name="y")


def gap(expected, new, **options):
    """The difference of the two samples' means, with the options seen."""
    gap.options = options
    return DriftMeasure("gap", float(np.mean(new)) - float(np.mean(expected)) if len(expected) and len(new) else 0.0)


@pytest.fixture
def pair():
    return dataset(300), dataset(300, shift_paris=30.0, seed=1)


def test_defaults_and_fields(pair):
    base, comparison = pair
    tree = OrvaDriftDecisionTree(base, comparison, "income")
    assert (tree.drift_measure, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth) == (psi, True, 0.5, 2, -1)
    assert (tree.stop_min_threshold, tree.stop_max_threshold, tree.find_most_granular, tree.kwargs) == (
        None, None, False, {})
    assert tree.x is base and tree.y is comparison and tree.base_dataset is base and tree.comparison_dataset is comparison
    assert tree.disjoint_mask is True and tree.config == {"disjoint_mask": True}
    assert tree.dataset_segment is DatasetSegment.ALL and tree.continuous_split_mode is SplitMode.PERCENTILES
    assert tree.get_title() == "Feature [income] Drift RCA Decision Tree"
    assert tree.calculate_score(TreeNode(base)) > 0.5  # the population stability index of the whole column
    assert [tree.is_split_feature(f) for f in ("age", "city", "income")] == [True, True, False]
    narrow = OrvaDriftDecisionTree(base, comparison, "income", split_on_features=["income", "city"])
    assert [narrow.is_split_feature(f) for f in ("age", "city", "income")] == [False, True, False]


def test_construction_errors(pair):
    base, comparison = pair
    empty = SimplePandasDataset(x_train=pd.DataFrame({"age": [], "city": [], "income": []}), y_train=pd.Series([]),
                                feature_names=["age", "city", "income"], categorical_features=["city"],
                                continuous_features=["age", "income"], target_name="y")
    with pytest.raises(ValueError, match=r"^The dataset has no data to use for drift calculation\.$"):
        OrvaDriftDecisionTree(empty, comparison, "income")
    OrvaDriftDecisionTree(base, empty, "income")
    with pytest.raises(TypeError, match="dataset_segment"):
        OrvaDriftDecisionTree(base, comparison, "income", dataset_segment=DatasetSegment.VALIDATION)


def test_scores_read_both_datasets_with_the_options(pair):
    base, comparison = pair
    tree = OrvaDriftDecisionTree(base, comparison, "income", measure=gap, breakpoints=3)
    paris = "`city` == 'Paris'"
    expected = (comparison.get_segment_data("income", mask=paris).mean()
                - base.get_segment_data("income", mask=paris).mean())
    assert tree.score_condition(paris) == pytest.approx(expected) and gap.options == {"breakpoints": 3}
    assert tree.config == {"disjoint_mask": True, "breakpoints": 3}
    assert tree.calculate_score(TreeNode(base)) == pytest.approx(
        comparison.get_segment_data("income").mean() - base.get_segment_data("income").mean())


def test_split_records_and_side_rule(pair, caplog):
    base, comparison = pair
    tree = OrvaDriftDecisionTree(base, comparison, "income", measure=gap, min_samples=10)
    root = TreeNode(base)
    with caplog.at_level(logging.DEBUG, logger="OrvaDriftDecisionTree"):
        sizes, second, sides, score = tree.score_split(root, "Paris", "city", "==")
    left, right = tree.score_condition("`city` == 'Paris'"), tree.score_condition("not `city` == 'Paris'")
    assert sizes == (base.filter_count("`city` == 'Paris'"), 300 - base.filter_count("`city` == 'Paris'"))
    assert (second, sides, score) == (None, (left, right), max(left, right))
    assert [r.getMessage() for r in caplog.records] == [
        f"city == Paris = {sizes[0]} members not city == Paris = {sizes[1]} members",
        f"Score where city == Paris is {left}", "Filter = `city` == 'Paris'",
        f"Score where not (city == Paris) is {right}", "Filter = not `city` == 'Paris'"]

    low = base.get_segment_data("age").sort_values().iloc[4]
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="OrvaDriftDecisionTree"):
        result = tree.score_split(root, low, "age", "<=")
    n = base.filter_count(f"`age` <= {low}")
    if 2 <= n < 10:
        assert result == ((n, 300 - n), None, (None, tree.score_condition(f"not `age` <= {low}")), result[2][1])
        assert len(caplog.records) == 2
    child = TreeNode(base, "`city` == 'Paris'")
    assert tree.score_split(child, "Lyon", "city", "==") == ((0, child.number_of_samples), None, (None, None), None)
    assert OrvaDriftDecisionTree(base, comparison, "income", measure=gap, maximize=False).score_split(
        root, "Paris", "city", "==")[3] == min(left, right)


def test_grown_tree_finds_the_drifted_city(pair):
    base, comparison = pair
    tree = OrvaDriftDecisionTree(base, comparison, "income", measure=gap, threshold=20.0, min_samples=20)
    tree.build_decision_tree()
    found = tree.get_segments()
    assert list(found) == ['`city`  == "Paris"']
    summary = found['`city`  == "Paris"']
    assert summary.raw_business_rule == '`city` == "Paris"' and summary.parent_business_rule == ""
    assert summary.total_number_of_samples == 300 and summary.business_rule_or_mask is None
    assert tree.nodes[1].y_mask == tree.nodes[1].x_mask == "`city` == 'Paris'" and tree.nodes[1].y_dataset is comparison
    assert tree.nodes[0].y_dataset is comparison and tree.nodes[0].y_mask is None
    assert "Feature [income] Drift RCA Decision Tree" in tree.as_dot()



@pytest.mark.parametrize("ages, right_rule", [
    ([20.0, 30.0, np.nan, 40.0, 50.0, np.nan, 60.0, 70.0], "not `age` <= "),
    ([20.0, 30.0, 35.0, 40.0, 50.0, 55.0, 60.0, 70.0], "`age` > "),
])
def test_children_hold_the_rows_their_split_scored(ages, right_rule):
    """The right side of an age split, as scored, holds the rows without an age."""
    def data(income):
        frame = pd.DataFrame({"age": ages, "income": income})
        return SimplePandasDataset(x_train=frame, y_train=pd.Series(np.zeros(8)), feature_names=["age", "income"],
                                   categorical_features=[], continuous_features=["age", "income"], target_name="y")

    base, comparison = data([1.0] * 8), data([1.0, 1.0, 9.0, 1.0, 1.0, 9.0, 1.0, 1.0])
    tree = OrvaDriftDecisionTree(base, comparison, "income", measure=gap, max_depth=1, threshold=100.0)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert left.x_mask.startswith("`age` <= ") and right.x_mask.startswith(right_rule)
    assert right.segment_name.startswith(right_rule) and right.y_mask == right.x_mask
    assert left.number_of_samples + right.number_of_samples == 8
    # Both rows whose income moved from 1 to 9 are on the right.
    assert right.score == pytest.approx(16 / right.number_of_samples)
    for node in (left, right):
        assert node.score == tree.score_condition(node.x_mask)


# --- split scoring from masks against the general way -----------------------------------------------
# Over pandas datasets the tree counts and selects a candidate's sides from the node's and the clause's
# masks; the general way (each side's whole condition evaluated, which a subclass always takes) must
# grow the same tree, with the same scores to the last bit and the same records.

class GeneralDriftTree(OrvaDriftDecisionTree):
    """The same tree through the general way."""


def messy(rows, seed, shift, lone_four=False, float_units=False):
    """Missing ages, amounts and kinds, shades as a categorical, a constant number and a constant text
    column, a width under an awkward name, labels that do not start at 0; the amount, the level and the
    units drift by `shift` for the red kind. `lone_four`: a single row with 4 counts; `float_units`: the
    units as float64 values."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"age": rng.integers(18, 70, rows).astype(float), "count": rng.integers(0, 5, rows),
                         "flat": np.full(rows, 3.0), "kind": rng.choice(["red", "green", "blue"], rows).astype(object),
                         "steady": np.full(rows, "same"), "amount": np.round(rng.normal(50.0, 10.0, rows), 1),
                         "level": np.round(rng.normal(0.0, 3.0, rows), 2), "units": rng.integers(-20, 40, rows),
                         "shade": pd.Categorical(rng.choice(["light", "dark", "pale"], rows)),
                         "n°'s \\ width": rng.integers(0, 9, rows) * 0.5},
                        index=np.arange(rows) + 7)
    red = data.kind == "red"
    data.loc[red, "amount"] += shift
    data.loc[red, "level"] += shift / 4
    data.loc[red, "units"] += int(shift)
    if lone_four:
        data.loc[data["count"] == 4, "count"] = 3
        data.iloc[5, data.columns.get_loc("count")] = 4
    if float_units:
        data["units"] = data["units"].astype(float)
    data.loc[rng.random(rows) < 0.08, "age"] = np.nan
    data.loc[rng.random(rows) < 0.05, "amount"] = np.nan
    data.loc[rng.random(rows) < 0.05, "kind"] = None
    features = list(data.columns)
    return SimplePandasDataset(x_train=data, y_train=pd.Series(np.zeros(rows), index=data.index),
                               feature_names=features, categorical_features=["count", "kind", "steady", "shade"],
                               continuous_features=["age", "flat", "amount", "level", "units", "n°'s \\ width"],
                               target_name="y")


def drift_shape(tree):
    return [(n.segment_name, n.x_mask, n.y_mask, repr(n.score), n.number_of_samples, n.parent_index,
             list(n.child_indices)) for n in tree.nodes]


# The built-in psi and Jensen-Shannon distance on the default histograms (equal-width bins or the
# categories) and the Kolmogorov-Smirnov test are measured from counts (over integer, float and mixed
# score columns without missing values, all of a feature's candidates at once); missing score values, other options and other measures take the samples.
@pytest.mark.parametrize("measure, options, score, float_units", [
    (psi, {}, "amount", False),
    (psi, {}, "units", False),
    (psi, {}, "units", True),
    (jensen_shannon, {}, "level", False),
    (psi, {"is_categorical": True}, "units", False),
    (jensen_shannon, {"is_categorical": True}, "units", True),
    (kolmogorov_smirnov, {}, "units", True),
    (kolmogorov_smirnov, {}, "level", False),
    (psi, {"number_of_bins": 4}, "level", False),
    (gap, {"breakpoints": 3}, "amount", False),
])
@pytest.mark.parametrize("seed", [0, 1])
def test_scoring_from_masks_grows_the_general_tree(caplog, measure, options, score, float_units, seed):
    base = messy(500, seed, 0.0)
    comparison = messy(450, seed + 10, 12.0, lone_four=True, float_units=float_units)
    trees, records = [], []
    for cls in (GeneralDriftTree, OrvaDriftDecisionTree):
        caplog.clear()
        with caplog.at_level(logging.DEBUG), warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            tree = cls(base, comparison, score, measure=measure, threshold=1e9, min_samples=20, max_depth=4,
                       **options)
            tree.build_decision_tree()
        trees.append(tree)
        records.append(([(r.name.replace("GeneralDriftTree", "OrvaDriftDecisionTree"), r.levelname, r.getMessage())
                         for r in caplog.records], [(w.category, str(w.message)) for w in warned]))
    general, masked = trees
    assert "_native_samples" in vars(masked) and "_native_samples" not in vars(general) and len(general.nodes) > 5
    assert drift_shape(masked) == drift_shape(general)
    assert records[1] == records[0]
    assert masked.get_segments() == general.get_segments()
