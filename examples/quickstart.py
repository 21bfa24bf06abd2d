"""A first look at orva."""
import time

import orva
from orva.biasparams import BiasParams
from orva.datasets.backend import DataBackend
from orva.datasets.pandas import BiasPandasDataset
from orva.utils import guess_cont_cat_col, split_dataset

print(f"orva {orva.__version__}")
print("snapshot stages:  ", ", ".join(stage.name for stage in orva.SnapshotStage))
print("snapshot statuses:", ", ".join(status.name for status in orva.SnapshotStatus))
print("data backends:    ", ", ".join(str(backend) for backend in DataBackend))
print(BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                 positive_outcome_label=">50K", negative_outcome_label="<=50K"))

census = orva.load_sample("adultdataset")
income = ", ".join(f"{label} {count:,}" for label, count in census["income"].value_counts().items())
print(f"census sample:     {len(census):,} rows; income {income}")
categorical, continuous = guess_cont_cat_col(census, census.columns)
print("  categorical:     ", ", ".join(sorted(categorical)))
print("  continuous:      ", ", ".join(sorted(continuous)))
training, validation, testing = split_dataset(census, (0.8, 0.2, 0.0), 2)
print(f"  split:            {len(training):,} training, {len(validation):,} validation, {len(testing):,} testing rows")

features = [name for name in census.columns if name not in ("income", "sex")]
parts = {}
for part, rows in zip(("train", "valid", "test"), (training, validation, testing)):
    rows = census.iloc[list(rows)]
    parts.update({f"x_{part}": rows[features], f"y_{part}": rows["income"], f"protected_{part}": rows["sex"]})
col = {"features_col": features, "cat_col": [name for name in categorical if name in features],
       "cont_col": [name for name in continuous if name in features]}
census_bias = BiasPandasDataset(**parts, col=col, target_name="income", protected_name="sex", name="census")
print(f"bias dataset:      {census_bias.number_of_samples:,} rows, protected attribute "
      f"{census_bias.protected_name!r} ({', '.join(sorted(census_bias.protected.unique()))}); "
      f"checksum {census_bias.overall_checksum}")

sex = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                 positive_outcome_label=">50K", negative_outcome_label="<=50K")
built = orva.BiasDatasetBuilder.dataset(census, label="income", bias_params=sex, name="census")
print(f"built by the bias dataset builder: {built.number_of_training_samples:,} training, "
      f"{built.number_of_validation_samples:,} validation rows; protected attribute {built.protected_name!r}, "
      f"{len(built.feature_names)} features")

# A project, a snapshot of the census data with a model, and every scan of it. The data is set up as
# users hold it: the categorical features label-encoded (their encoders turn the codes back into
# labels in the rules that the root-cause scans show), the protected attribute and the target kept
# as text labels, named in the bias parameters. Each scan returns its segments, issues and
# aggregated issues as three tables and is recorded in the local database.
from sklearn.linear_model import LogisticRegression
from orva.transforms import EncodeLabels

project = orva.projects.open("quickstart")
print(f"project:            {project.name!r} ({len(project.snapshots.get_all())} snapshots so far)")
encoded_columns = [str(name) for name in census.columns if census[name].dtype == object and name not in ("sex", "income")]
kept_columns = [name for name in census.columns if name not in encoded_columns]
encoded, encoders = EncodeLabels.encode(census, cont_col=kept_columns, cat_col=encoded_columns)
# Five years on, with a few outcomes changed.
older = encoded.assign(age=encoded["age"] + 5)
flipped = older.sample(frac=0.02, random_state=1).index
older.loc[flipped, "income"] = older.loc[flipped, "income"].map({">50K": "<=50K", "<=50K": ">50K"})
base = orva.BiasDatasetBuilder.dataset(encoded, label="income", bias_params=sex, name="census",
                                       cat_col=encoded_columns)
shifted = orva.BiasDatasetBuilder.dataset(older, label="income", bias_params=sex, name="census, 5 years on",
                                          cat_col=encoded_columns)
model = orva.Model(model_architecture=LogisticRegression(max_iter=1000))
snapshot = project.snapshots.create(name="census", dataset=base, comparison_dataset=shifted, model=model,
                                    bias_params=sex)

# The root-cause searches and the bias-source scans look at segments of at least 1,000 rows.
few = ["age", "education", "hours-per-week"]
segment = 1000
scans = [
    ("accuracy", lambda: snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})),
    ("accuracy, root cause", lambda: snapshot.scan_accuracy_metrics_rca(
        {"accuracy": (0.85, 1.0)}, metric_filter=["accuracy"], minimum_segment_size=segment, encoders=encoders)),
    ("bias", lambda: snapshot.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)})),
    ("bias, root cause", lambda: snapshot.scan_bias_metrics_rca(
        {"demographic_parity": (-0.1, 0.1)}, metric_filter=["demographic_parity"], minimum_segment_size=segment,
        encoders=encoders)),
    ("feature drift", lambda: snapshot.scan_drift_metrics({"psi": (0.0, 0.2)}, drift_measures=["psi"])),
    ("feature drift, root cause", lambda: snapshot.scan_drift_metrics_rca(
        {"psi": (0.0, 0.2)}, drift_measures=["psi"], features=few, minimum_segment_size=segment, encoders=encoders)),
    ("target drift", lambda: snapshot.scan_target_drift_metrics(None, drift_measures=["psi"])),
    ("target drift, root cause", lambda: snapshot.scan_target_drift_metrics_rca(
        drift_measures=["psi"], minimum_segment_size=segment, encoders=encoders)),
    ("concept drift", lambda: snapshot.scan_concept_drift_metrics(None)),
    ("concept drift, root cause", lambda: snapshot.scan_concept_drift_metrics_rca(
        concept_drift_measures=["jensen_shannon_distance"], features=few, minimum_segment_size=segment,
        encoders=encoders)),
    ("bias sources", lambda: snapshot.scan_bias_sources(nr_groups=5, minimum_segment_size=segment)),
    ("bias sources by trees", lambda: snapshot.scan_bias_sources(auto=True, minimum_segment_size=segment)),
    ("leakage", lambda: snapshot.scan_leakage()),
    ("target leakage", lambda: snapshot.scan_target_leakage(minimum_segment_size=segment)),
    ("demographic leakage", lambda: snapshot.scan_demographic_leakage(minimum_segment_size=segment)),
    ("data issues", lambda: snapshot.scan_data_issues()),
]
for title, scan in scans:
    started = time.perf_counter()
    segments, issues, aggregates = scan()
    print(f"{title + ' scan:':<32}{len(segments):>5} segments, {len(issues):>5} issues, "
          f"{len(aggregates):>3} aggregated issues ({time.perf_counter() - started:.1f} s)")
print(f"scans recorded:     {len(snapshot.get_all_scans())} for snapshot {snapshot.name!r}")
