"""The exploratory tree's split search on 5000 rows (one continuous and two categorical columns)
against the plain pandas / SciPy computation, and a whole tree grown with native and Python scoring;
the tree of the census's hours per week over four categorical columns against its literal growth;
with a text target, the Hellinger distance of one side (with its significance) and the split search
scored by it on 2000 rows against the plain NumPy computation, which shuffles a mask for every draw."""
import numpy as np
import pandas as pd

import orva

from bench.reference import eda_split
from bench.reference.eda_split import find_best_split as reference
from orva.eda_decisiontree import OrvaEDADecisionTree
from orva.pipelines.eda_pipeline import hellinger_distance


class PythonScoring(OrvaEDADecisionTree):
    def score_split_categorical(self, split_value, split_col_idx):
        return super().score_split_categorical(split_value, split_col_idx)

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)


def run(report):
    rng = np.random.default_rng(0)
    n = 5000
    x = pd.DataFrame({"age": rng.normal(40, 10, n), "job": rng.choice([f"j{i}" for i in range(12)], n),
                      "grade": rng.integers(0, 6, n)})
    y = pd.Series(rng.normal(size=n) + (x["age"] > 45) + (x["job"] == "j3"))
    kinds = dict(categorical=["job", "grade"], continuous=["age"])
    mask = np.ones(n, bool)
    root = OrvaEDADecisionTree(x=x, y=y, build=False, **kinds)
    slow = PythonScoring(x=x, y=y, build=False, **kinds)
    report.compare("best split of the root", lambda: reference(x, y, mask, kinds["categorical"], kinds["continuous"]),
                   {"orva": root.find_best_split, "orva, Python scoring": slow.find_best_split}, repeat=3)
    grow = dict(min_samples=250, max_depth=3, **kinds)
    report.compare("tree of depth 3", lambda: PythonScoring(x=x, y=y, **grow),
                   {"orva": lambda: OrvaEDADecisionTree(x=x, y=y, **grow)}, repeat=1)

    census_tree(report)
    hellinger(report)


def census_tree(report):
    census = orva.load_sample("adultdataset")
    x = census[["race", "education", "workclass", "marital-status"]]
    y = census["hours-per-week"].astype(float)
    grown = {}

    def nodes(node):
        yield (node.segment_name, node.number_of_samples, node.score, node.significance, node.split_column,
               node.split_item)
        for child in node.children:
            yield from nodes(child)

    def literal():
        grown["reference"] = eda_split.grow_tree(x, y, list(x.columns), [], min_samples=30)

    def native():
        grown["orva"] = list(nodes(OrvaEDADecisionTree(x=x, y=y, categorical=list(x.columns), continuous=[],
                                                       min_samples=30)))

    report.compare("census tree, 4 categorical columns", literal, {"orva": native}, repeat=1)
    assert repr(grown["orva"]) == repr(grown["reference"])


def hellinger(report):
    rng = np.random.default_rng(1)
    n = 2000
    x = pd.DataFrame({"age": rng.integers(17, 90, n).astype(float), "job": rng.choice([f"j{i}" for i in range(6)], n)})
    y = pd.Series(np.where(rng.random(n) < 0.25 + 0.2 * (x["age"] > 45), ">50K", "<=50K"), dtype=object)
    side = np.asarray(x["job"] == "j2")
    results = []
    for distance in (hellinger_distance, eda_split.hellinger_distance):
        np.random.seed(0)
        results.append(distance(y, y[side]))
    assert results[0] == results[1]
    report.compare("Hellinger distance of a side of 2000 rows", lambda: eda_split.hellinger_distance(y, y[side]),
                   {"orva": lambda: hellinger_distance(y, y[side])}, repeat=3)
    summary(report, x, y)
    kinds = dict(categorical=["job"], continuous=["age"])
    mask = np.ones(n, bool)
    root = OrvaEDADecisionTree(x=x, y=y, build=False, min_samples=200, distance_metric=hellinger_distance, **kinds)
    slow = PythonScoring(x=x, y=y, build=False, min_samples=200, distance_metric=hellinger_distance, **kinds)
    expected = reference(x, y, mask, kinds["categorical"], kinds["continuous"], 200, eda_split.hellinger_side)
    assert root.find_best_split() == expected
    report.compare("best split of the root, Hellinger",
                   lambda: reference(x, y, mask, kinds["categorical"], kinds["continuous"], 200, eda_split.hellinger_side),
                   {"orva": root.find_best_split, "orva, Python scoring": slow.find_best_split}, repeat=1)


def summary(report, x, y):
    """The demographic summary's tests of every segment against its subsets, with the Hellinger
    distance, against one call of the plain distance per pair."""
    np.random.seed(3)
    root = OrvaEDADecisionTree(x=x, y=y, categorical=["job"], continuous=["age"], min_samples=60, max_depth=4,
                               distance_metric=hellinger_distance, threshold=0.5)
    full = root.get_demographic_summary(False)

    def orva_summary(metric=hellinger_distance):
        np.random.seed(0)
        root.distance_metric = metric
        return list(root.get_demographic_summary()["segment"])

    def literal():
        np.random.seed(0)
        return eda_split.consolidated(y, full, 0.5)

    assert orva_summary() == literal() == orva_summary(lambda a, b: hellinger_distance(a, b))
    report.compare(f"summary of {len(full)} segments, Hellinger", literal,
                   {"orva": orva_summary, "orva, a call per pair": lambda: orva_summary(lambda a, b: hellinger_distance(a, b))},
                   repeat=1)
