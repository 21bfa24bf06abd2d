"""The exploratory tree's split search on 5000 rows (one continuous and two categorical columns)
against the plain pandas / SciPy computation, and a whole tree grown with native and Python scoring."""
import numpy as np
import pandas as pd

from bench.reference.eda_split import find_best_split as reference
from orva.eda_decisiontree import OrvaEDADecisionTree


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
