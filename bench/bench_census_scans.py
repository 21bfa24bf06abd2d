"""Every scan of one snapshot of the full census sample, set up as users set it up: the categorical
features label-encoded with `orva.transforms.EncodeLabels` (their encoders handed to the root-cause
scans), "sex" and "income" kept as text, a logistic regression as the model, and as comparison
dataset the same people five years older working 10 % more hours.

Prints each scan's seconds (goal: each under 5 s, all under 30 s on 8 cores), then how the time of
the root-cause searches grows from 1x to 16x the census rows (goal: no worse than n log n; the last
column divides each time by n log n, relative to 1x), then `scan_accuracy_metrics_rca` beside the
`sliceline` package's Slicefinder on 10^5 rows with a planted under-performing slice.

`python -m bench census_scans` (ORVA_BENCH_SCALES="1,2,4" limits the scaling table; a scan that
takes more than ORVA_BENCH_BUDGET seconds, default 120, is not run at larger scales).
"""
import math
import os
import time
import uuid
import warnings

import numpy as np
import pandas as pd

import orva
from orva.biasparams import BiasParams
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col

TEXT = ("sex", "income")
PARAMS = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=">50K",
                    negative_outcome_label="<=50K")
DRIFT = ["psi", "jensen_shannon"]


def census_snapshot(scale=1, name=None):
    """A project snapshot of the census sample repeated `scale` times, with its encoders."""
    from sklearn.linear_model import LogisticRegression
    census = orva.load_sample("adultdataset")
    if scale > 1:
        census = pd.concat([census] * scale, ignore_index=True)
    categorical, continuous = guess_cont_cat_col(census, census.columns)
    encode = [c for c in categorical if c not in TEXT]
    encoded, encoders = EncodeLabels.encode(census, cont_col=[c for c in census.columns if c not in encode],
                                            cat_col=encode)
    later = encoded.assign(age=encoded["age"] + 5, **{"hours-per-week": encoded["hours-per-week"] * 1.1})
    base = orva.BiasDatasetBuilder.dataset(encoded, label="income", bias_params=PARAMS, name="census")
    comparison = orva.BiasDatasetBuilder.dataset(later, label="income", bias_params=PARAMS, name="census later")
    model = orva.Model(model_architecture=LogisticRegression(max_iter=300))
    project = orva.projects.open(f"bench-census-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name=name or f"census x{scale}", dataset=base, comparison_dataset=comparison,
                                        model=model, bias_params=PARAMS)
    return snapshot, encoders


def scans(snapshot, encoders, other):
    """(name, call) for every scan method of a snapshot."""
    return [
        ("scan_data_issues", lambda: snapshot.scan_data_issues()),
        ("scan_accuracy_metrics", lambda: snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})),
        ("scan_accuracy_metrics_rca", lambda: snapshot.scan_accuracy_metrics_rca({"accuracy": (0.9, 1.0)},
                                                                                 encoders=encoders)),
        ("scan_bias_metrics", lambda: snapshot.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)})),
        ("scan_bias_metrics_rca", lambda: snapshot.scan_bias_metrics_rca({"demographic_parity": (-0.1, 0.1)},
                                                                         encoders=encoders)),
        ("scan_bias_sources", lambda: snapshot.scan_bias_sources()),
        ("  the same by trees (auto=True)", lambda: snapshot.scan_bias_sources(auto=True)),
        ("scan_leakage", lambda: snapshot.scan_leakage()),
        ("scan_target_leakage", lambda: snapshot.scan_target_leakage()),
        ("scan_demographic_leakage", lambda: snapshot.scan_demographic_leakage()),
        ("scan_drift_metrics", lambda: snapshot.scan_drift_metrics(drift_measures=DRIFT)),
        ("scan_drift_metrics_rca", lambda: snapshot.scan_drift_metrics_rca(drift_measures=DRIFT, encoders=encoders)),
        ("  the same without encoders", lambda: snapshot.scan_drift_metrics_rca(drift_measures=DRIFT)),
        ("  the same, every drift measure", lambda: snapshot.scan_drift_metrics_rca(encoders=encoders)),
        ("  the same, below the thresholds too", lambda: snapshot.scan_drift_metrics_rca(
            encoders=encoders, ignore_lower_threshold=False)),
        ("scan_target_drift_metrics", lambda: snapshot.scan_target_drift_metrics({"psi": (0.0, 0.2)},
                                                                                 drift_measures=DRIFT)),
        ("scan_target_drift_metrics_rca", lambda: snapshot.scan_target_drift_metrics_rca(drift_measures=DRIFT,
                                                                                         encoders=encoders)),
        ("scan_concept_drift_metrics", lambda: snapshot.scan_concept_drift_metrics({"jensen_shannon_distance":
                                                                                    (0.0, 0.1)})),
        ("scan_concept_drift_metrics_rca", lambda: snapshot.scan_concept_drift_metrics_rca(encoders=encoders)),
        ("scan_data_changes", lambda: snapshot.scan_data_changes(other)),
        ("scan_expectations", lambda: snapshot.scan_expectations(
            json_suite=[{"expect_column_values_to_not_be_null": "age"}])),
    ]


def timed(call):
    start = time.perf_counter()
    try:
        call()
    except Exception as error:  # a scan that fails is reported, the others still run
        return time.perf_counter() - start, f"{type(error).__name__}: {str(error)[:90]}"
    return time.perf_counter() - start, None


def run_suite():
    snapshot, encoders = census_snapshot()
    other, _ = census_snapshot(name="census again")
    print(f"census: {snapshot.dataset.number_of_samples:,} rows, {len(snapshot.dataset.feature_names)} features, "
          f"{os.cpu_count()} cores")
    # Importing the pipelines package loads every scan pipeline, the expectation scan's library among
    # them (seconds, once per process): timed apart, not charged to whichever scan comes first.
    start = time.perf_counter()
    import orva.pipelines  # noqa: F401
    print(f"  {'import orva.pipelines (once)':<32} {time.perf_counter() - start:8.2f} s")
    total = 0.0
    for name, call in scans(snapshot, encoders, other):
        seconds, failure = timed(call)
        if not name.startswith(" "):  # a variant of the scan above is timed, not counted
            total += seconds
        mark = "ok " if seconds < 5 else "SLOW"
        print(f"  {name:<32} {seconds:8.2f} s  {mark}" + (f"  failed: {failure}" if failure else ""), flush=True)
    print(f"  {'all scans':<32} {total:8.2f} s  {'ok' if total < 30 else 'SLOW'}")


SCALED = ["scan_drift_metrics_rca", "  the same without encoders", "scan_target_drift_metrics_rca", "scan_accuracy_metrics_rca",
          "scan_bias_metrics_rca", "scan_concept_drift_metrics_rca", "scan_bias_sources"]


def run_scaling():
    scales = [int(s) for s in os.environ.get("ORVA_BENCH_SCALES", "1,2,4,8,16").split(",")]
    budget = float(os.environ.get("ORVA_BENCH_BUDGET", "120"))
    times = {name: {} for name in SCALED}
    for scale in scales:
        snapshot, encoders = census_snapshot(scale)
        for name, call in scans(snapshot, encoders, None):
            if name not in SCALED or any(t > budget for t in times[name].values()):
                continue
            seconds, failure = timed(call)
            times[name][scale] = math.nan if failure else seconds
    rows = 32561
    print("\nscaling (seconds; in brackets: time / (n log n), relative to 1x)")
    print(f"  {'scan':<32}" + "".join(f"{str(s) + 'x':>16}" for s in scales))
    for name in SCALED:
        cells = []
        base = times[name].get(scales[0])
        for s in scales:
            t = times[name].get(s)
            if t is None or math.isnan(t):
                cells.append(f"{'-' if t is None else 'failed':>16}")
                continue
            n = rows * s
            rel = (t / (n * math.log(n))) / (base / (rows * scales[0] * math.log(rows * scales[0]))) if base else math.nan
            cells.append(f"{t:9.2f} ({rel:4.2f})")
        print(f"  {name:<32}" + "".join(cells))


def planted_table(rows=100_000, seed=0):
    """Features a..f with a few levels each; predictions right 95 % of the time, except in the slice
    a == 2 and b == 1 (about 3 % of rows), where they are right half the time."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: rng.integers(0, levels, rows) for name, levels in
                          zip("abcdef", (5, 6, 4, 3, 8, 5))})
    frame["sex"] = np.where(rng.random(rows) < 0.5, "Male", "Female")
    target = rng.integers(0, 2, rows)
    in_slice = (frame["a"] == 2) & (frame["b"] == 1)
    wrong = np.where(in_slice, rng.random(rows) < 0.5, rng.random(rows) < 0.05)
    frame["income"] = np.where(target == 1, ">50K", "<=50K")
    frame["prediction"] = np.where(wrong, 1 - target, target)
    return frame, in_slice


def run_sliceline():
    from sliceline.slicefinder import Slicefinder
    frame, in_slice = planted_table()
    features = list("abcdef")

    start = time.perf_counter()
    errors = (frame["prediction"] != (frame["income"] == ">50K").astype(int)).astype(float).to_numpy()
    finder = Slicefinder(alpha=0.95, k=1, max_l=2, min_sup=500, verbose=False)
    finder.fit(frame[features].to_numpy(), errors)
    slice_seconds = time.perf_counter() - start
    top = finder.top_slices_[0]
    found_theirs = {(features[i], v) for i, v in enumerate(top) if v is not None} == {("a", 2), ("b", 1)}

    data = frame[features + ["sex", "income"]].assign(
        prediction=np.where(frame["prediction"] == 1, ">50K", "<=50K"))
    dataset = orva.BiasDatasetBuilder.dataset(data, label="income", prediction="prediction", bias_params=PARAMS,
                                              cat_col=features + ["sex", "income"], name="planted")
    project = orva.projects.open(f"bench-slices-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name="planted", dataset=dataset, model=None, bias_params=PARAMS)
    start = time.perf_counter()
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])
    ours_seconds = time.perf_counter() - start
    rules = list(issues["segment"].map(dict(zip(segments["name"], segments["business_rule"]))))
    found_ours = any("`a`" in r and "2" in r and "`b`" in r and "1" in r for r in rules)
    print(f"\nplanted slice a == 2 and b == 1 in {len(frame):,} rows ({int(in_slice.sum()):,} in the slice)")
    print(f"  sliceline Slicefinder       {slice_seconds:8.2f} s  found: {found_theirs}  top slice {top}")
    print(f"  scan_accuracy_metrics_rca   {ours_seconds:8.2f} s  found: {found_ours}  issues: {rules[:3]}")


def run(report=None):
    warnings.simplefilter("ignore")
    import logging
    logging.getLogger().setLevel(logging.WARNING)
    run_suite()
    run_sliceline()
    run_scaling()
