"""The bias searches against their literal computations (bench/reference/bias_searches.py), on the
census sample: the Hellinger significance and the exploratory bias pipeline with a categorical
target, and individual fairness on node-sized and larger row sets. Each pair must give the same
result; the run checks that before timing.

Then `scan_bias_sources`, plain and by trees (auto=True), on the census suite's snapshot at several
multiples of its rows (ORVA_BENCH_SOURCES_SCALES, default "1,4"; "1,4,16" for the full table), each
scan in a process of its own after a first scan has fitted the snapshot's model: seconds, the
default random forest's fit and predictions apart (scikit-learn's), and the scan's peak memory
(goal at 16x: under 5 s beyond the forest, under 1.2 GB).

`python -m bench bias_searches`.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

import orva
from bench.reference import bias_searches as reference
from bench.reference import metrics as metrics_reference
from orva import metrics
from orva.biasparams import BiasParams
from orva.pipelines.eda_pipeline import BiasEDAPipeline, hellinger_distance


def _census(n, seed=1):
    census = orva.load_sample("adultdataset")
    return census.sample(n, random_state=seed).reset_index(drop=True) if n < len(census) else census


def _numeric(frame):
    out = frame.drop(columns=["income"]).copy()
    for name in out.columns:
        if out[name].dtype == object:
            out[name] = out[name].astype("category").cat.codes
    return out.to_numpy()


def _eda_summary(ds, distance):
    np.random.seed(0)
    pipe = BiasEDAPipeline(dataset=ds, sensitive_features=["age", "race"],
                           distance_metric=distance)
    pipe.run()
    return pipe.get_EDA_summary()


def run(report):
    import logging
    import warnings
    warnings.simplefilter("ignore")
    logging.getLogger().setLevel(logging.WARNING)
    census = _census(2000)
    income = census["income"].to_numpy(dtype=object)
    for child_size in (100, 1000):
        child = income[:child_size]

        def check(fn):
            np.random.seed(5)
            return fn(income, child)

        assert check(hellinger_distance) == check(reference.hellinger_distance)
        report.compare(f"hellinger significance, 2000-row parent, {child_size}-row child",
                       lambda: reference.hellinger_distance(income, child),
                       {"orva": lambda: hellinger_distance(income, child)}, repeat=3)

    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                        positive_outcome_label=">50K", negative_outcome_label="<=50K")
    ds = orva.BiasDatasetBuilder.dataset(_census(300), label="income", bias_params=params, name="census",
                                         register_creation=False)
    assert _eda_summary(ds, hellinger_distance).equals(_eda_summary(ds, reference.hellinger_distance))
    report.compare("BiasEDAPipeline, 300 rows, categorical target, 2 features",
                   lambda: _eda_summary(ds, reference.hellinger_distance),
                   {"orva": lambda: _eda_summary(ds, hellinger_distance)}, repeat=1)

    whole = _census(32561)
    for rows in (75, 300, 5000):
        data = _numeric(whole.iloc[:rows])
        pred = (whole["income"].iloc[:rows] == ">50K").to_numpy(dtype=float)
        ours = lambda: metrics.individual_fairness(data=data, pred=pred)["individual_fairness"]
        ref = lambda: metrics_reference.individual_fairness(data, pred)
        assert ours() == ref()
        report.compare(f"individual_fairness, {rows} rows x 13 features", ref, {"orva": ours},
                       repeat=1 if rows >= 5000 else 3)
    bias_sources_at_scale()


def _one_source_scan(scale, auto):
    """Runs in a process of its own: one bias-source scan of the census snapshot at `scale`; prints
    a JSON record of its seconds, the forest's fit and predict seconds, and its peak memory."""
    import logging
    import warnings
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    from sklearn.ensemble import RandomForestClassifier

    from bench.bench_census_scans import _peak_mb, _reset_peak, census_snapshot
    snapshot, _ = census_snapshot(scale)
    snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})  # fits the snapshot's model
    forest = {"fit": 0.0, "predict": 0.0}

    def timed_forest(method, key):
        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                forest[key] += time.perf_counter() - start
        return call
    RandomForestClassifier.fit = timed_forest(RandomForestClassifier.fit, "fit")
    RandomForestClassifier.predict_proba = timed_forest(RandomForestClassifier.predict_proba, "predict")
    _reset_peak()
    start = time.perf_counter()
    snapshot.scan_bias_sources(auto=auto)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "forest_fit": forest["fit"], "forest_predict": forest["predict"],
                      "peak_mb": _peak_mb()}))


def bias_sources_at_scale():
    scales = [int(s) for s in os.environ.get("ORVA_BENCH_SOURCES_SCALES", "1,4").split(",")]
    print("scan_bias_sources on the census snapshot (each scan in its own process)")
    print(f"  {'scan':<26}{'rows':>10}{'seconds':>10}{'forest fit':>12}{'predict':>9}{'beyond':>9}{'peak MB':>9}")
    for scale in scales:
        for auto in (False, True):
            code = f"from bench.bench_bias_searches import _one_source_scan; _one_source_scan({scale}, {auto})"
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
            if done.returncode != 0:
                print(f"  failed at {scale}x, auto={auto}: {done.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            beyond = r["seconds"] - r["forest_fit"] - r["forest_predict"]
            name = "auto=True" if auto else "plain"
            print(f"  {name:<26}{32561 * scale:>10,}{r['seconds']:>10.2f}{r['forest_fit']:>12.2f}"
                  f"{r['forest_predict']:>9.2f}{beyond:>9.2f}{r['peak_mb']:>9.0f}", flush=True)
