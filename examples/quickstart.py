"""A first look at orva: every scan of a snapshot of the census sample, and what each one finds."""
import logging
import warnings

# The script's logging comes first (orva then leaves it as it is): warnings, each message once.
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
logging.root.handlers[0].addFilter(lambda r, seen=set(): not (r.getMessage() in seen or seen.add(r.getMessage())))
warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's and SciPy's notes on values orva handles

import orva  # noqa: E402
import pandas as pd  # noqa: E402
from orva.biasparams import BiasParams  # noqa: E402
from sklearn import linear_model, pipeline, preprocessing  # noqa: E402

# The census sample as users hold it: categories label-encoded, protected attribute and target as text.
census = orva.load_sample("adultdataset")
text = [name for name in census.columns if census[name].dtype == object and name not in ("sex", "income")]
kept = [name for name in census.columns if name not in text]
encoded, encoders = orva.transforms.EncodeLabels.encode(census, cont_col=kept, cat_col=text)
older = encoded.assign(age=encoded["age"] + 5)  # five years on, with a few outcomes changed
flipped = older.sample(frac=0.02, random_state=1).index
older.loc[flipped, "income"] = older.loc[flipped, "income"].map({">50K": "<=50K", "<=50K": ">50K"})
sex = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                 positive_outcome_label=">50K", negative_outcome_label="<=50K")
base, shifted = (orva.BiasDatasetBuilder.dataset(frame, label="income", bias_params=sex, name=name, cat_col=text)
                 for frame, name in ((encoded, "census"), (older, "census, 5 years on")))
model = orva.Model(model_architecture=pipeline.make_pipeline(preprocessing.StandardScaler(),
                                                             linear_model.LogisticRegression()))
snap = orva.projects.open("quickstart").snapshots.create(
    name="census", dataset=base, comparison_dataset=shifted, model=model, bias_params=sex)

rca = {"encoders": encoders}  # the root-cause scans write their rules with the labels
scans = {
    "accuracy": lambda: snap.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}),
    "accuracy, root cause": lambda: snap.scan_accuracy_metrics_rca(**rca),
    "bias": lambda: snap.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}),
    "bias, root cause": lambda: snap.scan_bias_metrics_rca(**rca),
    "feature drift": snap.scan_drift_metrics, "feature drift, root cause": lambda: snap.scan_drift_metrics_rca(**rca),
    "target drift": lambda: snap.scan_target_drift_metrics(None),
    "target drift, root cause": lambda: snap.scan_target_drift_metrics_rca(**rca),
    "concept drift": lambda: snap.scan_concept_drift_metrics(None),
    "concept drift, root cause": lambda: snap.scan_concept_drift_metrics_rca(**rca),
    "bias sources": snap.scan_bias_sources, "bias sources by trees": lambda: snap.scan_bias_sources(auto=True),
    "leakage": snap.scan_leakage, "target leakage": snap.scan_target_leakage,
    "demographic leakage": snap.scan_demographic_leakage, "data issues": snap.scan_data_issues,
}
for title, scan in scans.items():
    segments, issues, _ = scan()
    found = []
    if len(issues):  # what each issue is about and its value, those furthest outside their bounds first
        value = issues["metric_value"].fillna(issues["measure_value"])
        beyond = pd.Series([max(lo - v, v - hi) for v, (lo, hi) in zip(value, issues["threshold"])], issues.index)
        for k in (order := beyond.sort_values(ascending=False, kind="stable").index):
            row = issues.loc[k]
            kind = getattr(row["metric"] or row["measure"], "__name__", row["name"])
            found.append(" ".join(str(x) for x in (row["feature"], kind, f"{value[k]:.3g}") if x and x != "nan"))
    if found and ("root cause" in title or "sources" in title):  # and the segment of the worst
        worst = segments.set_index("name").loc[issues.at[order[0], "segment"]]
        found = [f"worst {found[0]} in {worst['business_rule']} ({worst['number_of_samples']:,} rows)"]
    print(f"{title + ':':<27}{len(issues):>4} issues; " + (", ".join(found[:3]) + ", ..." * (len(found) > 3) or "none"))
