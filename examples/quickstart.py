"""A first look at orva."""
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

# A project, a snapshot of the census data with a model, and scans of it. Each scan returns its
# segments, issues and aggregated issues as three tables and is recorded in the local database.
from sklearn.linear_model import LogisticRegression

project = orva.projects.open("quickstart")
print(f"project:            {project.name!r} ({len(project.snapshots.get_all())} snapshots so far)")
# The metrics count outcomes as 1 (">50K") and 0 ("<=50K").
numeric = census[["age", "education-num", "capital-gain", "capital-loss", "hours-per-week", "sex"]].assign(
    income=(census["income"] == ">50K").astype(int))
older = numeric.assign(age=numeric["age"] + 5)
params = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                    positive_outcome_label=1, negative_outcome_label=0)
base = orva.BiasDatasetBuilder.dataset(numeric, label="income", bias_params=params, name="census")
shifted = orva.BiasDatasetBuilder.dataset(older, label="income", bias_params=params, name="census, 5 years on")
model = orva.Model(model_architecture=LogisticRegression(max_iter=1000))
snapshot = project.snapshots.create(name="census", dataset=base, comparison_dataset=shifted, model=model,
                                    bias_params=params)


def show(title, tables, value="metric_value"):
    segments, issues, aggregates = tables
    print(f"{title:<20}{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregated issues")
    for _, issue in issues.head(3).iterrows():
        where = f" of {issue['feature']}" if issue["feature"] else ""
        print(f"    {issue['name']}{where}: {issue[value]:.3f} outside {tuple(issue['threshold'])}")


show("accuracy scan:", snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)}))
show("bias scan:", snapshot.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}))
show("feature drift scan:", snapshot.scan_drift_metrics({"psi": (0.0, 0.2)}, drift_measures=["psi"]), "measure_value")
print(f"scans recorded:     {len(snapshot.get_all_scans())} for snapshot {snapshot.name!r}")
