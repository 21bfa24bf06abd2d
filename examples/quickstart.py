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
