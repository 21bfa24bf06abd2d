"""Every scan of one snapshot of the full census sample, set up as users set it up: the categorical
features label-encoded with `orva.transforms.EncodeLabels` (their encoders handed to the root-cause
scans), "sex" and "income" kept as text, a logistic regression as the model, and as comparison
dataset the same people five years older working 10 % more hours.

Prints each scan's seconds (goal: each under 5 s, all under 30 s on 8 cores), then how the time of
the root-cause searches grows from 1x to 16x the census rows (goal: no worse than n log n; the last
column divides each time by n log n, relative to 1x), then `scan_accuracy_metrics_rca` beside the
`sliceline` package's Slicefinder on 10^5 rows of 3 text and 3 continuous features with a planted
under-performing slice (goal: orva at least 10x faster, both finding the slice; Slicefinder searches
slices of up to two predicates, and once more up to its default four).

The suite also runs on the census sample as loaded (categorical features kept as text, a model that
one-hot encodes them), and `scan_accuracy_metrics_rca` on text categories beside the same data with
the categories coded as integers (goal: text at most 1.25x the integers).

`python -m bench census_scans` (ORVA_BENCH_FACTOR=16 runs the suite on 16x the census rows, and
prints each scan's peak memory; ORVA_BENCH_SCALES="1,2,4" limits the scaling table; a scan that
takes more than ORVA_BENCH_BUDGET seconds, default 120, is not run at larger scales;
ORVA_BENCH_TEXT_ROWS, default 1000000, sizes the text-against-integers comparison,
ORVA_BENCH_SLICE_ROWS, default 100000, the comparison with Slicefinder).

ORVA_BENCH_ISOLATED="1,4,16" instead runs each scan of the label-encoded suite alone in a process of
its own at each of those scales (its model fitted first, by a scan of its own), and prints its
seconds, the seconds it spent fitting models (the logistic regression, the default random forest,
timed where their `fit` runs), and the process's peak memory (goal: under 1.2 GB).
"""
import math
import os
import re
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


def text_census_snapshot(scale=1, name=None):
    """A project snapshot of the census sample as loaded (categorical features as text), repeated
    `scale` times, with a logistic regression behind a one-hot encoding of the text features."""
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder
    census = orva.load_sample("adultdataset")
    if scale > 1:
        census = pd.concat([census] * scale, ignore_index=True)
    later = census.assign(age=census["age"] + 5, **{"hours-per-week": census["hours-per-week"] * 1.1})
    text = [c for c in census.columns if census[c].dtype == object and c not in TEXT]
    encode = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), text), remainder="passthrough")
    model = orva.Model(model_architecture=make_pipeline(encode, LogisticRegression(max_iter=300)))
    base = orva.BiasDatasetBuilder.dataset(census, label="income", bias_params=PARAMS, name="census text")
    comparison = orva.BiasDatasetBuilder.dataset(later, label="income", bias_params=PARAMS, name="census text later")
    project = orva.projects.open(f"bench-census-text-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name=name or f"census text x{scale}", dataset=base,
                                        comparison_dataset=comparison, model=model, bias_params=PARAMS)
    return snapshot, None


def _reset_peak():
    """Starts a new peak of the process's resident memory (Linux; False where it cannot)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return math.nan


def timed(call):
    start = time.perf_counter()
    try:
        call()
    except Exception as error:  # a scan that fails is reported, the others still run
        return time.perf_counter() - start, f"{type(error).__name__}: {str(error)[:90]}"
    return time.perf_counter() - start, None


def run_suite(make=census_snapshot, scale=1):
    snapshot, encoders = make(scale)
    other, _ = make(scale, name="census again")
    print(f"census: {snapshot.dataset.number_of_samples:,} rows, {len(snapshot.dataset.feature_names)} features, "
          f"{os.cpu_count()} cores" + ("" if make is census_snapshot else ", categorical features as text"))
    # Importing the pipelines package loads every scan pipeline (once per process): timed apart, not
    # charged to whichever scan comes first. The expectation library is not among them: the first scan
    # that runs an expectation suite through it (scan_expectations here) pays for its import.
    start = time.perf_counter()
    import orva.pipelines  # noqa: F401
    print(f"  {'import orva.pipelines (once)':<32} {time.perf_counter() - start:8.2f} s")
    total = 0.0
    peaks = _reset_peak()
    for name, call in scans(snapshot, encoders, other):
        if peaks:
            _reset_peak()
        seconds, failure = timed(call)
        if not name.startswith(" "):  # a variant of the scan above is timed, not counted
            total += seconds
        mark = "ok " if seconds < 5 else "SLOW"
        memory = f"  peak {_peak_mb():7.0f} MB" if peaks else ""
        print(f"  {name:<32} {seconds:8.2f} s  {mark}{memory}" + (f"  failed: {failure}" if failure else ""),
              flush=True)
    print(f"  {'all scans':<32} {total:8.2f} s  {'ok' if total < 30 else 'SLOW'}")
    if peaks:
        import resource
        print(f"  {'peak memory of the process':<32} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:8.0f} MB")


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


def planted_text_table(rows, seed=0):
    """Three text and three continuous features; predictions right 95 % of the time, except in the
    slice c1 == "a" and x1 >= 0.8 (about 4 % of rows), where they are right half the time."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"c1": rng.choice(list("abcde"), rows), "c2": rng.choice(list("pqrs"), rows),
                          "c3": rng.choice(list("uvwxyz"), rows), "x1": rng.random(rows),
                          "x2": rng.normal(size=rows), "x3": rng.exponential(size=rows)})
    frame["sex"] = np.where(rng.random(rows) < 0.5, "Male", "Female")
    target = rng.integers(0, 2, rows)
    in_slice = (frame["c1"] == "a") & (frame["x1"] >= 0.8)
    wrong = np.where(in_slice, rng.random(rows) < 0.5, rng.random(rows) < 0.05)
    frame["income"] = np.where(target == 1, ">50K", "<=50K")
    frame["prediction"] = np.where(wrong ^ (target == 1), ">50K", "<=50K")
    return frame


def _accuracy_rca(frame, name):
    dataset = orva.BiasDatasetBuilder.dataset(frame, label="income", prediction="prediction", bias_params=PARAMS,
                                              cat_col=["c1", "c2", "c3", "sex", "income"], name=name)
    project = orva.projects.open(f"bench-text-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name=name, dataset=dataset, model=None, bias_params=PARAMS)
    start = time.perf_counter()
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])
    seconds = time.perf_counter() - start
    rules = list(issues["segment"].map(dict(zip(segments["name"], segments["business_rule"]))))
    return seconds, rules


def _planted_rule(rule, frame):
    """Whether rule text selects the planted slice c1 == "a" and x1 >= 0.8: a rule on c1 == "a" and a
    range of x1 alone, whose rows are at least 80 % those of the slice (intersection over union)."""
    found = re.fullmatch(r'`c1`  == "a" and (?:`x1` > ([-0-9.e]+)|([-0-9.e]+) < `x1` <= ([-0-9.e]+))', rule)
    if found is None:
        return False
    low = float(found.group(1) or found.group(2))
    high = float(found.group(3)) if found.group(3) else np.inf
    ours = (frame["c1"] == "a") & (frame["x1"] > low) & (frame["x1"] <= high)
    planted = (frame["c1"] == "a") & (frame["x1"] >= 0.8)
    return (ours & planted).sum() >= 0.8 * (ours | planted).sum()


def _slicefinder(frame, max_l=2):
    """Slicefinder's top slice on the text features and the continuous ones cut into quintiles (the
    planted x1 >= 0.8 is the top quintile of a uniform x1), over slices of at most `max_l`
    predicates: seconds, the slice, and whether it is the planted one."""
    from sliceline.slicefinder import Slicefinder
    features = ["c1", "c2", "c3", "x1", "x2", "x3"]
    start = time.perf_counter()
    table = frame[features].copy()
    for c in ("x1", "x2", "x3"):
        table[c] = pd.qcut(table[c], 5, labels=False)
    errors = (frame["prediction"] != frame["income"]).to_numpy(dtype=float)
    finder = Slicefinder(alpha=0.95, k=1, max_l=max_l, min_sup=500, verbose=False)
    finder.fit(table.to_numpy(dtype=object), errors)
    seconds = time.perf_counter() - start
    top = finder.top_slices_[0]
    found = {(features[i], v) for i, v in enumerate(top) if v is not None} == {("c1", "a"), ("x1", 4)}
    return seconds, top, found


def run_sliceline(rounds=3):
    """`scan_accuracy_metrics_rca` against sliceline's Slicefinder on the text and continuous table,
    both warm (Slicefinder's compiled kernels and orva's pipelines loaded by a first small run), each
    timed `rounds` times and taken at its best, as the other benchmarks are: orva's rounds scan new
    snapshots of the table, so that none of them finds what an earlier one kept."""
    rows = int(os.environ.get("ORVA_BENCH_SLICE_ROWS", "100000"))
    frame = planted_text_table(rows)
    in_slice = int(((frame["c1"] == "a") & (frame["x1"] >= 0.8)).sum())
    _slicefinder(planted_text_table(5000))
    _accuracy_rca(planted_text_table(2000), "warm-up")

    def best_of(run):
        results = [run() for _ in range(rounds)]
        seconds = sorted(r[0] for r in results)
        return seconds[0], seconds[len(seconds) // 2], results[0][1:]

    slice_seconds, slice_median, (top, found_theirs) = best_of(lambda: _slicefinder(frame))
    # Its default depth of slices (up to four predicates), for comparison.
    deep_seconds, deep_top, found_deep = _slicefinder(frame, max_l=4)
    ours_seconds, ours_median, (rules,) = best_of(lambda: _accuracy_rca(frame, "planted"))
    found_ours = any(_planted_rule(r, frame) for r in rules)
    ratio, deep_ratio = slice_seconds / ours_seconds, deep_seconds / ours_seconds
    print(f"\nplanted slice c1 == \"a\" and x1 >= 0.8 in {rows:,} rows of 3 text and 3 continuous features "
          f"({in_slice:,} in the slice; best and median of {rounds} rounds)")
    print(f"  sliceline Slicefinder       {slice_seconds:8.3f} s {slice_median:8.3f} s  found: {found_theirs}"
          f"  top slice {list(top)}")
    print(f"    the same, max_l=4         {deep_seconds:8.3f} s  (one round)  found: {found_deep}"
          f"  top slice {list(deep_top)}")
    print(f"  scan_accuracy_metrics_rca   {ours_seconds:8.3f} s {ours_median:8.3f} s  found: {found_ours}"
          f"  issues: {rules[:2]}")
    print(f"  orva {ratio:5.1f}x faster  {'ok' if ratio >= 10 and found_ours and found_theirs else 'SHORT'}"
          f"  (at the median {slice_median / ours_median:.1f}x; {deep_ratio:.1f}x against max_l=4)")


def run_text_against_codes():
    rows = int(os.environ.get("ORVA_BENCH_TEXT_ROWS", "1000000"))
    frame = planted_text_table(rows)
    coded = frame.copy()
    for c in ("c1", "c2", "c3"):
        coded[c] = pd.factorize(coded[c], sort=True)[0]
    _accuracy_rca(planted_text_table(2000), "warm-up")
    text_seconds, text_rules = _accuracy_rca(frame, "planted text")
    code_seconds, code_rules = _accuracy_rca(coded, "planted codes")
    ratio = text_seconds / code_seconds
    print(f"\nscan_accuracy_metrics_rca, 3 text and 3 continuous features, {rows:,} rows")
    print(f"  categories as integer codes  {code_seconds:8.2f} s")
    print(f"  categories as text           {text_seconds:8.2f} s  {ratio:4.2f}x  {'ok' if ratio <= 1.25 else 'SLOW'}")
    print(f"  the same segments: {len(text_rules) == len(code_rules)}  first issue: {text_rules[:1]}")


def _timed_fits():
    """Counts the seconds spent in the outermost `fit` of the models the scans fit."""
    import functools
    from sklearn.ensemble._forest import BaseForest
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import Pipeline
    spent = {"seconds": 0.0, "depth": 0}

    def timing(fit):
        @functools.wraps(fit)
        def timed_fit(*args, **kwargs):
            spent["depth"] += 1
            start = time.perf_counter()
            try:
                return fit(*args, **kwargs)
            finally:
                spent["depth"] -= 1
                if spent["depth"] == 0:
                    spent["seconds"] += time.perf_counter() - start
        return timed_fit

    for cls in (BaseForest, LogisticRegression, Pipeline):
        cls.fit = timing(cls.fit)
    return spent


def isolated_scan(scale, index):
    """Runs scan `index` of the label-encoded suite alone; prints one JSON line."""
    import gc
    import json
    warnings.simplefilter("ignore")
    import logging
    logging.getLogger().setLevel(logging.WARNING)
    snapshot, encoders = census_snapshot(scale)
    names = [name for name, _ in scans(snapshot, encoders, None)]
    other = census_snapshot(scale, name="census again")[0] if names[index] == "scan_data_changes" else None
    import orva.pipelines  # noqa: F401
    calls = scans(snapshot, encoders, other)
    if index != 1:
        calls[1][1]()  # scan_accuracy_metrics: fits the model
    spent = _timed_fits()
    gc.collect()
    _reset_peak()
    seconds, failure = timed(calls[index][1])
    print(json.dumps({"name": names[index], "seconds": seconds, "fits": spent["seconds"], "peak": _peak_mb(),
                      "failure": failure}))


def run_isolated(scales):
    import json
    import subprocess
    import sys
    count = len(scans(None, None, None))
    rows = {}
    for scale in scales:
        for index in range(count):
            code = f"from bench.bench_census_scans import isolated_scan; isolated_scan({scale}, {index})"
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            try:
                result = json.loads(done.stdout.strip().splitlines()[-1])
            except (IndexError, ValueError):
                result = {"name": f"scan {index}", "seconds": math.nan, "fits": math.nan, "peak": math.nan,
                          "failure": done.stderr.strip().splitlines()[-1:]}
            rows.setdefault(index, {"name": result["name"]})[scale] = result
    print(f"each scan alone in a process (seconds; beyond the model fits; peak MB), {os.cpu_count()} cores")
    print(f"  {'scan':<38}" + "".join(f"{str(s) + 'x':>28}" for s in scales))
    for index, row in rows.items():
        cells = []
        for s in scales:
            r = row[s]
            mark = "" if r["failure"] is None else " failed"
            cells.append(f"{r['seconds']:8.2f} {r['seconds'] - r['fits']:7.2f} {r['peak']:6.0f} MB{mark:>3}")
        print(f"  {row['name']:<38}" + "".join(f"{c:>28}" for c in cells), flush=True)


def run(report=None):
    warnings.simplefilter("ignore")
    import logging
    logging.getLogger().setLevel(logging.WARNING)
    if os.environ.get("ORVA_BENCH_ISOLATED"):
        run_isolated([int(s) for s in os.environ["ORVA_BENCH_ISOLATED"].split(",")])
        return
    factor = int(os.environ.get("ORVA_BENCH_FACTOR", "1"))
    run_suite(census_snapshot, factor)
    run_suite(text_census_snapshot, factor)
    run_text_against_codes()
    run_sliceline()
    run_scaling()
