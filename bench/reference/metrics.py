"""The prediction metrics and their evaluation per protected group, written with plain NumPy: the
values (and types) that orva.metrics must give."""
import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler


def accuracy(pred, label):
    pred, label = np.asarray(pred), np.asarray(label)
    if pred.ndim == label.ndim == 1 and len(pred) == len(label):  # rows without a label are left out
        labelled = ~pd.isna(label)
        pred, label = pred[labelled], label[labelled]
    return np.round(np.mean(pred == label), 2)


def true_pos_rate(pred, label, positive_outcome_label):
    pred, label = np.asarray(pred), np.asarray(label)
    numerator = np.sum((pred == label) & (label == positive_outcome_label))
    denominator = np.sum(label == positive_outcome_label)
    return numerator / denominator if denominator != 0 else np.nan


def true_neg_rate(pred, label, negative_outcome_label):
    return true_pos_rate(pred, label, negative_outcome_label)


def demographic_parity(pred, positive_outcome_label):
    pred = np.asarray(pred)
    numerator = np.sum(pred == positive_outcome_label)
    denominator = len(pred)
    return numerator / denominator if denominator != 0 else np.nan


def as_metric(name):
    """The reference metric `name` as the catalogue calls it: keywords in, a one-entry dict out."""
    fns = {
        "accuracy": lambda pred, label, **kw: accuracy(pred, label),
        "true_pos_rate": lambda pred, label, positive_outcome_label, **kw: true_pos_rate(
            pred, label, positive_outcome_label),
        "true_neg_rate": lambda pred, label, negative_outcome_label, **kw: true_neg_rate(
            pred, label, negative_outcome_label),
        "demographic_parity": lambda pred, positive_outcome_label, **kw: demographic_parity(
            pred, positive_outcome_label),
    }
    fn = fns[name]

    def metric(**kwargs):
        return {name: fn(**kwargs)}

    metric.__name__ = name
    return metric


def group_values(metric, pred, label, protected, privileged, unprivileged, positive_outcome_label,
                 negative_outcome_label, data=None):
    values = []
    for group in (privileged, unprivileged):
        mask = np.isin(protected, group)
        kwargs = dict(pred=pred[mask], label=label[mask])
        if data is not None:
            kwargs["data"] = data[mask]
        values.append(metric(**kwargs, positive_outcome_label=positive_outcome_label,
                             negative_outcome_label=negative_outcome_label)[metric.__name__])
    return values


def metric_protected(metric, **kwargs):
    privileged, unprivileged = group_values(metric, **kwargs)
    return {metric.__name__: ("privileged", privileged, "unprivileged", unprivileged)}


def metric_diff(metric, **kwargs):
    privileged, unprivileged = group_values(metric, **kwargs)
    return {metric.__name__: np.nan if unprivileged == 0 else privileged - unprivileged}


def neighbours(data):
    scaled = StandardScaler().fit(data).transform(data)
    scaled = np.where(np.isnan(scaled), 0.0, scaled)  # a missing value stands at its column's mean
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]


def individual_fairness(data, pred):
    data, pred = np.asarray(data), np.asarray(pred)
    if data.shape[0] < 10:
        return np.nan
    indices = neighbours(data)
    consistency = [np.abs(pred[i] - np.mean(pred[indices[i][:5]])) for i in range(len(pred))]
    return np.round(1 - np.mean(consistency), 2)
