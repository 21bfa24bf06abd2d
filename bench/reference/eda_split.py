"""Plain pandas / SciPy computation of the exploratory tree's split search: every candidate of every
column scored by the two-sample Kolmogorov-Smirnov statistic of each side against the whole target."""
import math

import numpy as np
import pandas as pd
from scipy import stats


def split_score(y, node_y, column, value, continuous):
    lhs = np.asarray(column <= value if continuous else column == value)
    rhs = np.asarray(column > value if continuous else column != value)
    if np.sum(rhs) < 2 or np.sum(lhs) < 2:
        return 0.0
    running = 0.0
    for side in (lhs, rhs):
        distance = stats.ks_2samp(y, node_y[side])[0]
        if not running > distance:
            running = distance
    return running


def candidates(column, continuous, min_samples, number_of_samples):
    if not continuous:
        return list(pd.unique(column)) if len(pd.unique(column)) > 1 else []
    if len(pd.unique(column)) <= 1:
        return []
    step = max(min_samples / number_of_samples, 0.01)
    levels = [i * step for i in range(1, int(math.floor(1 / step)))]
    values = np.unique(np.quantile(column, levels))
    if len(values) == 0:
        values = [np.median(column)]
    if len(values) == 1 and len(np.unique(column)) > len(values):
        values = np.unique(column)
    return list(values)


def find_best_split(x, y, mask, categorical, continuous, min_samples=2):
    """(score, column position, value) of the best split of the rows `mask` of table `x`."""
    x_mask = x.iloc[mask, :]
    node_y = np.asarray(y)[mask]
    best = (-np.inf, None, None)
    for col, name in enumerate(x.columns):
        kind = name in categorical and "cat" or name in continuous and "cont"
        if not kind:
            continue
        column = x_mask.iloc[:, col]
        for value in candidates(column, kind == "cont", min_samples, int(np.sum(mask))):
            score = split_score(y, node_y, column, value, kind == "cont")
            if score > best[0]:
                best = (score, col, value)
    return best
