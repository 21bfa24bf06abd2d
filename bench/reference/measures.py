"""Plain NumPy/SciPy computations of the correlation measures: what `orva.measures` must equal."""
from collections import Counter
from itertools import combinations

import numpy as np
import pandas as pd
from scipy.stats import mannwhitneyu


def association(contingency_table):
    c = contingency_table.to_numpy()
    col_sum = c.sum(axis=0)
    row_sum = c.sum(axis=1)
    r = len(row_sum)
    k = len(col_sum)
    n = np.sum(col_sum)
    chi2 = 0
    for i in range(r):
        for j in range(k):
            expected = row_sum[i] * col_sum[j] / n
            chi2 += (c[i][j] - expected) ** 2 / expected
    phi = chi2 / n
    v = phi / min(r - 1, k - 1)
    return np.sqrt(v)


def cramersv(x, y):
    if len(x) < 2:
        return np.nan
    df = pd.DataFrame({"x": x, "y": y})
    table = pd.crosstab(index=df["x"], columns=df["y"])
    if len(table.columns) < 2 or len(table.index) < 2:
        return np.nan
    return association(table)


def rankbiserial(x, y):
    if len(x) < 2:
        return np.nan
    xval_counts = Counter(x)
    xvals = list(xval_counts.keys())
    if len(xvals) == 1:
        return np.nan
    x = np.asarray(x)
    y = np.asarray(y)
    values = []
    for a, b in combinations(xvals, 2):
        u = mannwhitneyu(y[x == a], y[x == b]).statistic
        values.append(2 * u / (xval_counts[a] * xval_counts[b]) - 1)
    return max(values, key=abs)
