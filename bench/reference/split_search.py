"""Plain NumPy computation of the segment trees' split candidates and best-split search."""
import numpy as np


def quantile_grid(min_samples, number_of_samples):
    quantile_step = max(min_samples / float(number_of_samples), 0.01)
    k = int(np.floor(1 / quantile_step))
    return quantile_step, [i * quantile_step for i in range(1, k)]


def categorical_candidates(values):
    return np.unique(values).tolist()


def continuous_candidates(values, min_samples):
    """The thresholds of a continuous feature, or None with fewer than 2 distinct values."""
    if len(np.unique(values)) < 2:
        return None
    _, quantiles = quantile_grid(min_samples, len(values))
    row_values = [float(v) for v in np.unique(np.quantile(values, quantiles)).tolist()] if quantiles else []
    if not row_values:
        split_value = np.quantile(values, 0.5)
        if split_value == np.max(values):
            split_value = np.mean(values)
        row_values = [float(split_value)]
    return row_values


def find_best_split(tree, anode):
    """The best split of a node, searched over the tree's hooks as the trees do (without the log)."""
    best_split_score = None
    best_split = None
    for i in range(tree.number_of_features):
        afeature = tree.x_columns[i]
        if not tree.is_split_feature(afeature):
            continue
        x_mask = tree.get_x_masked_feature(anode, afeature)
        if tree.is_categorical(afeature):
            items = categorical_candidates(x_mask)
            if len(items) < 2:
                continue
            for item in items:
                ascore = tree.score_split_categorical(anode, item, afeature)
                if tree.better_split_score(ascore, best_split_score):
                    best_split_score, best_split = ascore, (afeature, item, ascore)
        elif tree.is_continuous(afeature):
            for value in continuous_candidates(x_mask, tree.min_samples) or []:
                ascore = tree.score_split_continuous(anode, value, afeature)
                if tree.better_split_score(ascore, best_split_score):
                    best_split_score, best_split = ascore, (afeature, value, ascore)
    return best_split
