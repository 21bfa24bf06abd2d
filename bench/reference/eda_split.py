"""Plain pandas / SciPy computation of the exploratory tree's split search: every candidate of every
column scored by the distance of each side against the whole target, the two-sample
Kolmogorov-Smirnov statistic or the Hellinger distance of the value shares; the Hellinger distance
draws its significance from subsets of the whole target made by shuffling a mask with NumPy's
process-wide generator, which the split search discards."""
import math

import numpy as np
import pandas as pd
from scipy import stats


def ks_distance(y, side_y):
    return stats.ks_2samp(y, side_y)[0]


def hellinger(counts1, len1, counts2, len2):
    return math.sqrt(sum((math.sqrt(a / len1) - math.sqrt(b / len2)) ** 2 for a, b in zip(counts1, counts2))) / math.sqrt(2)


def hellinger_distance(dist1, dist2, num_samples=1000):
    """(distance, significance), for samples without missing values."""
    members = list(dict.fromkeys(list(dist1) + list(dist2)))
    c1, c2 = pd.Series(list(dist1)).value_counts(), pd.Series(list(dist2)).value_counts()
    distance = hellinger([c1.get(m, 0) for m in members], len(dist1), [c2.get(m, 0) for m in members], len(dist2))
    parent, child = (dist2, dist1) if len(dist1) <= len(dist2) else (dist1, dist2)
    codes, uniques = pd.factorize(np.asarray(parent, dtype=object))
    parent_counts = np.bincount(codes, minlength=len(uniques)).tolist()
    mask = np.arange(len(parent)) < len(child)
    null = np.empty(num_samples)
    for i in range(num_samples):
        np.random.shuffle(mask)
        null[i] = hellinger(parent_counts, len(parent), np.bincount(codes[mask], minlength=len(uniques)).tolist(),
                            len(child))
    return distance, np.sum(null >= distance) / num_samples


def hellinger_side(y, side_y):
    return hellinger_distance(y, side_y)[0]


def split_score(y, node_y, column, value, continuous, distance=ks_distance):
    lhs = np.asarray(column <= value if continuous else column == value)
    rhs = np.asarray(column > value if continuous else column != value)
    if np.sum(rhs) < 2 or np.sum(lhs) < 2:
        return 0.0
    running = 0.0
    for side in (lhs, rhs):
        d = distance(y, node_y[side])
        if not running > d:
            running = d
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


def find_best_split(x, y, mask, categorical, continuous, min_samples=2, distance=ks_distance):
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
            score = split_score(y, node_y, column, value, kind == "cont", distance)
            if score > best[0]:
                best = (score, col, value)
    return best


def grow_tree(x, y, categorical, continuous, min_samples=2, max_depth=-1):
    """The nodes of the tree grown depth first from all rows, as (segment name, rows, score,
    significance, split column, split value): every node scored by the test of the whole target
    against its rows, split on the best candidate of the split search unless it is too small, too
    deep or finds none, its children's rows the comparison of the split column with the value
    (labels written as they are)."""
    nodes = []

    def grow(mask, depth, name, build):
        rows = np.sum(mask)
        score, significance = stats.ks_2samp(y, y[mask])[:2]
        node = [name, rows, score, significance, None, None]
        nodes.append(node)
        if not build or rows < min_samples:
            return
        best, col, value = find_best_split(x, y, mask, categorical, continuous, min_samples)
        node[4:] = col, value
        if (min_samples > 0 and rows < min_samples) or (max_depth > 0 and depth >= max_depth) or score == np.inf:
            return
        if best == -np.inf:
            return
        label = x.columns[col]
        column = x.iloc[:, col]
        if label in categorical:
            sides = ((column == value, "=="), (column != value, "!=")), f'"{value}"'
        elif label in continuous:
            sides = ((column <= value, "<="), (column > value, ">")), str(value)
        else:
            return
        for side, symbol in sides[0]:
            child = np.logical_and(mask, np.asarray(side))
            condition = f"{label} {symbol} {sides[1]}"
            grow(child, depth + 1, f"{name} and {condition}" if name else condition, np.sum(child) >= min_samples)

    grow(np.ones(len(x), bool), 0, "", True)
    return [tuple(n) for n in nodes]


def consolidated(y, summary, threshold, distance=hellinger_distance):
    """The segments of a demographic summary (name, sample size and mask per row) that remain when
    every segment, largest first, is tested against each of its subsets and the subsets whose
    distribution does not differ significantly are dropped."""
    ordered = summary.sort_values(by="sample_size", ascending=False)
    names, masks = list(ordered["segment"]), list(ordered["segment_mask"])
    dropped = set()
    for i, s in enumerate(masks):
        for j, c in enumerate(masks):
            if j != i and not np.any(c & ~s) and distance(y[s], y[c])[1] > threshold:
                dropped.add(names[j])
    return [name for name in summary["segment"] if name not in dropped]
