"""The built-in metrics: per-call latency on 10^3 rows and throughput on 10^6 rows of orva.metrics
against the plain NumPy computation, and, for the group values of metric_diff, against Fairlearn's
MetricFrame (when it is installed: pip install .[bench]).

Then individual_fairness on the census sample's features as the bias scan hands them over (the
categorical features label-encoded, a third of the rows, one sex): against the reference
(StandardScaler and NearestNeighbors called as they are) at 1x the census rows, and its seconds at
1x, 4x and 16x (ORVA_BENCH_SCALES) with the growth from 1x (goal: no faster than rows^1.15)."""
import math
import os
import time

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
    run_neighbours(report)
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


def census_features(scale, seed=0):
    """The label-encoded features of a third of the male rows of the census sample repeated `scale`
    times, and predictions for them."""
    import orva
    import pandas as pd
    from orva.transforms import EncodeLabels
    from orva.utils import guess_cont_cat_col
    census = orva.load_sample("adultdataset")
    census = pd.concat([census] * scale, ignore_index=True)
    categorical, _ = guess_cont_cat_col(census, census.columns)
    encode = [c for c in categorical if c not in ("sex", "income")]
    encoded, _ = EncodeLabels.encode(census, cont_col=[c for c in census.columns if c not in encode], cat_col=encode)
    rng = np.random.default_rng(seed)
    rows = (rng.random(len(encoded)) < 1 / 3) & (encoded["sex"] == "Male").to_numpy()
    features = encoded.drop(columns=["sex", "income"])[rows].to_numpy(dtype=float)
    return features, (encoded["income"][rows] == ">50K").to_numpy(dtype=float)


def run_neighbours(report):
    features, pred = census_features(1)
    ours = metrics.individual_fairness(data=features, pred=pred)["individual_fairness"]
    assert ours == reference.individual_fairness(features, pred)
    report.compare(f"individual_fairness, census x1 ({len(features):,} rows)",
                   lambda: reference.individual_fairness(features, pred),
                   {"orva.metrics": lambda: metrics.individual_fairness(data=features, pred=pred)}, repeat=3)
    base = None
    for scale in [int(s) for s in os.environ.get("ORVA_BENCH_SCALES", "1,4,16").split(",")]:
        features, pred = census_features(scale)
        start = time.perf_counter()
        metrics.individual_fairness(data=features, pred=pred)
        seconds = time.perf_counter() - start
        base = base or (scale, seconds)
        growth = math.log(seconds / base[1]) / math.log(scale / base[0]) if scale != base[0] else float("nan")
        print(f"  individual_fairness, census x{scale:<3} {len(features):>8,} rows {seconds:8.2f} s   "
              f"growth rows^{growth:.2f}")
