"""The literal computations behind the bias searches, as they ran before their fast ways: the
Hellinger significance shuffling its subset mask through NumPy and counting every subset with
bincount. (Individual fairness as it computes its neighbours, with a fresh StandardScaler and
NearestNeighbors(algorithm="ball_tree") on every call, is in bench/reference/metrics.py.)"""
import numpy as np
import pandas as pd

from orva.pipelines.eda_pipeline import calculate_hellinger_distance


def _hellinger_from_counts(counts1, len1, counts2, len2):
    total = 0.0
    for c1, c2 in zip(counts1, counts2):
        d = np.sqrt(c1 / len1) - np.sqrt(c2 / len2)
        total += d * d
    return np.sqrt(total) / np.sqrt(2.0)


def subset_distance_dist(parent_dist, dist2, num_samples=1000):
    null_samples = np.empty(num_samples)
    parent, child = (dist2, parent_dist) if len(parent_dist) <= len(dist2) else (parent_dist, dist2)
    cond_index = np.arange(len(parent)) < len(child)
    codes, values = pd.factorize(np.asarray(parent, dtype="object"), use_na_sentinel=False)
    parent_counts = np.bincount(codes, minlength=len(values)).astype("float64").tolist()
    for i in range(num_samples):
        np.random.shuffle(cond_index)
        counts = np.bincount(codes[cond_index], minlength=len(parent_counts)).astype("float64").tolist()
        null_samples[i] = _hellinger_from_counts(parent_counts, float(len(parent)), counts, float(len(child)))
    return null_samples


def hellinger_distance(dist1, dist2):
    distance = calculate_hellinger_distance(dist1, dist2)
    null = subset_distance_dist(dist1, dist2)
    return distance, np.sum(null >= distance) / len(null)
