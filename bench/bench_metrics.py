"""The built-in metrics: per-call latency on 10^3 rows and throughput on 10^6 rows of orva.metrics
against the plain NumPy computation, and, for the group values of metric_diff, against Fairlearn's
MetricFrame (when it is installed: pip install .[bench])."""
import numpy as np

from bench.reference import metrics as reference
from orva import metrics


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    return dict(pred=rng.integers(0, 2, n), label=rng.integers(0, 2, n), protected=rng.integers(0, 3, n),
                privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def metric_frame_diff(selection_rate, MetricFrame):
    """The same difference from Fairlearn's per-group selection rates."""
    def diff(pred, label, protected, privileged, unprivileged, **kwargs):
        by_group = MetricFrame(metrics=selection_rate, y_true=label, y_pred=pred, sensitive_features=protected).by_group
        return by_group[privileged] - by_group[unprivileged]
    return diff


def run(report):
    try:
        from fairlearn.metrics import MetricFrame, selection_rate
        fairlearn_diff = metric_frame_diff(selection_rate, MetricFrame)
    except ImportError:
        fairlearn_diff = None
        print("metrics: Fairlearn is not installed; its comparison is left out")

    parity = reference.as_metric("demographic_parity")
    for n, label, repeat in ((10**3, "10^3 rows", 5), (10**6, "10^6 rows", 3)):
        kw = data(n)
        pred, lab = kw["pred"], kw["label"]
        assert metrics.accuracy(pred=pred, label=lab)["accuracy"] == reference.accuracy(pred, lab)
        ours_diff = metrics.metric_diff(metrics.demographic_parity, **kw)["demographic_parity"]
        assert ours_diff == reference.metric_diff(parity, **kw)["demographic_parity"]

        report.compare(f"accuracy, {label}", lambda: reference.accuracy(pred, lab),
                       {"orva.metrics": lambda: metrics.accuracy(pred=pred, label=lab)})
        report.compare(f"true_pos_rate, {label}", lambda: reference.true_pos_rate(pred, lab, 1),
                       {"orva.metrics": lambda: metrics.true_pos_rate(pred=pred, label=lab, positive_outcome_label=1)})
        ours = {"orva.metrics": lambda: metrics.metric_diff(metrics.demographic_parity, **kw)}
        report.compare(f"metric_diff(demographic_parity), {label}",
                       lambda: reference.metric_diff(parity, **kw), ours, repeat=repeat)
        if fairlearn_diff is not None:
            assert np.isclose(fairlearn_diff(**kw), ours_diff)
            report.compare(f"metric_diff(demographic_parity), {label}, reference Fairlearn MetricFrame",
                           lambda: fairlearn_diff(**kw), ours, repeat=repeat)
