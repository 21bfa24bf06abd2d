import logging
import operator

import numpy as np
import pandas as pd
import pytest

import orva.algorithms as algorithms
from orva.algorithms.abstract_decision_tree import TreeNode
from orva.algorithms.metric_decision_tree import OrvaMetricDecisionTree
from orva.metrics import accuracy


class CountingModel:
    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        return (x[:, 0] > 2).astype(int)


@pytest.fixture
def data():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "g": list("ppqqppqq")})
    y = pd.DataFrame({"t": [0, 0, 1, 1, 0, 1, 1, 0]})
    return x, y


def test_construction_and_predictions(data):
    x, y = data
    assert algorithms.OrvaMetricDecisionTreePandas is OrvaMetricDecisionTree
    with pytest.raises(ValueError, match=r"^No model or model predictions provided in the config\.$"):
        OrvaMetricDecisionTree(x, y)
    model = CountingModel()
    tree = OrvaMetricDecisionTree(x, y, model=model)
    assert model.calls == 1 and tree.predictions.tolist() == [0, 0, 1, 1, 1, 1, 1, 1]
    given = np.ones(8, dtype=int)
    tree = OrvaMetricDecisionTree(x, y, model=model, predictions=given)
    assert model.calls == 1 and tree.predictions is given
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    assert tree.max_depth == -1 and tree.logger.name == "OrvaMetricDecisionTree"


def test_scores_and_metric_arguments(data):
    x, y = data
    seen = []

    def recorder(**kwargs):
        seen.append(kwargs)
        return {"recorder": float(np.mean(kwargs["pred"] == kwargs["label"]))}

    tree = OrvaMetricDecisionTree(x, y, metric=recorder, predictions=np.array([0, 0, 1, 1, 1, 1, 1, 1]),
                                  protected=list("abababab"), privileged="a", max_tree_depth=3)
    node = TreeNode(np.ones(8, dtype=bool))
    assert tree.calculate_score(node) == 0.75
    assert set(seen[0]) == {"data", "pred", "label", "protected", "privileged"}
    assert seen[0]["data"].shape == (8, 2) and seen[0]["protected"].tolist() == list("abababab")
    assert tree._score_masked_segment(node, [True, True] + [False] * 6) == 1.0
    assert tree.get_target(node) is tree.get_target(node)


def test_split_scores_and_log(data, caplog):
    x, y = data
    tree = OrvaMetricDecisionTree(x, y, predictions=np.array([0, 0, 1, 1, 1, 1, 1, 1]), min_samples=3)
    node = TreeNode(np.ones(8, dtype=bool))
    with caplog.at_level(logging.DEBUG, logger="OrvaMetricDecisionTree"):
        score = tree.score_split(node, split_feature="a", split_function=operator.le, split_value=2.5,
                                 split_symbol="<=")
    # 2 rows left (accuracy 1.0, below min_samples), 6 right (accuracy 4/6): the right side alone
    assert score == pytest.approx(4 / 6, abs=0.01)
    assert [r.getMessage() for r in caplog.records][0] == "a <= 2.5 = 2 members not a <= 2.5 = 6 members"
    assert tree.score_split(node, split_feature="a", split_function=operator.le, split_value=1.0,
                            split_symbol="<=") is None


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # empty groups of the difference
def test_metric_diff_and_growth(data):
    x, y = data
    tree = OrvaMetricDecisionTree(x, y, predictions=np.array([0, 0, 1, 1, 1, 1, 1, 1]), protected=list("ppqqppqq"),
                                  privileged=["p"], unprivileged=["q"], use_metric_diff=True, threshold=0.9,
                                  categorical=["g"], continuous=["a"])
    tree.build_decision_tree()
    assert tree.nodes[0].score == pytest.approx(0.75 - 0.75)
    assert "all" in tree.get_all_segments(include_segments_below_min=True)
    tree = OrvaMetricDecisionTree(x, y, metric=accuracy, predictions=np.zeros(8, dtype=int), threshold=0.9,
                                  maximize=False, min_samples=2)
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and "all" in tree.get_segments()
