"""Conditional probabilities of 20 features (10 categorical, 10 continuous) over 10^6 rows (two
datasets of 5 * 10^5 rows each): the contingency kernel against the plain Counter/NumPy computation.

`python -m bench conditional_probs`. The plain computation walks the rows in Python and takes about
a minute; it runs once.
"""
import time

import numpy as np
import pandas as pd

from bench.reference import conditional_probs as plain
from orva.datasets.utils import calculate_conditional_probs

FEATURES = 20


class Dataset:
    """The members of a dataset that the conditional probabilities read."""

    def __init__(self, rng, rows):
        self.target = pd.Series(rng.integers(0, 2, rows))
        words = np.array(["red", "green", "blue", "black", "white"], dtype=object)
        self._features = {}
        for k in range(FEATURES // 2):
            self._features[f"cat{k}"] = (pd.Series(words[rng.integers(0, len(words), rows)]) if k % 2
                                         else pd.Series(rng.integers(0, 12, rows)))
            self._features[f"num{k}"] = pd.Series(rng.normal(size=rows))
        self.feature_names = tuple(self._features)
        self.categorical_features = tuple(name for name in self._features if name.startswith("cat"))

    def feature(self, name):
        return self._features[name]

    def is_target_categorical(self):
        return True


def _best(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def run(report, rows=10**6):
    rng = np.random.default_rng(0)
    base, comparison = Dataset(rng, rows // 2), Dataset(rng, rows - rows // 2)
    kernel_time, tables = _best(lambda: calculate_conditional_probs(base, comparison), repeat=3)
    plain_time, expected = _best(lambda: plain.calculate_conditional_probs(base, comparison), repeat=1)
    same = all(np.array_equal(a, b, equal_nan=True)
               for name in expected for a, b in zip(tables[name], expected[name]))
    print(f"{report.name}/{FEATURES} features, {rows} rows: plain {plain_time * 1e3:.0f} ms, "
          f"kernel {kernel_time * 1e3:.1f} ms, x{plain_time / kernel_time:.1f} vs plain; "
          f"tables {'identical' if same else 'DIFFER'}")
