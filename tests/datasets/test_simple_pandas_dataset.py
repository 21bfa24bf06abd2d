"""SimplePandasDataset: construction and checksums, filtering, feature comparison, the package."""
import hashlib
import re
import uuid

import numpy as np
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

import orva.datasets.pandas
from orva.datasets import DatasetSegment, SimpleDataset
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

FEATURES = ["age", "workclass", "education", "sex", "hours-per-week"]
CATEGORICAL = ["workclass", "education", "sex"]
CONTINUOUS = ["age", "hours-per-week"]
SPLITS = {"train": slice(0, 60), "valid": slice(60, 90), "test": slice(90, 120)}
MASK = 2 ** 128 - 1


def simple(census, parts=("train", "valid", "test"), **overrides):
    """A simple dataset of the census rows: 60 training, 30 validation and 30 test rows."""
    args = dict(feature_names=FEATURES, categorical_features=CATEGORICAL, continuous_features=CONTINUOUS,
                target_name="income", name="census")
    for part in parts:
        rows = census.iloc[SPLITS[part]]
        args[f"x_{part}"], args[f"y_{part}"] = rows[FEATURES], rows["income"]
    args.update(overrides)
    return SimplePandasDataset(**args)


def predicted(census, part):
    """Predictions for a part: the target with every third value flipped."""
    income = census["income"].iloc[SPLITS[part]].reset_index(drop=True)
    flipped = income.where(income.index % 3 != 0, income.map({">50K": "<=50K", "<=50K": ">50K"}))
    return flipped.rename("predicted")


def reference_hash(values):
    """A part's hash, computed here from the rows' texts: the sum of the MD5 of each row's values
    joined by "|", kept to 128 bits."""
    table = values.to_frame() if isinstance(values, pd.Series) else values
    return sum(int(hashlib.md5("|".join(map(str, row)).encode()).hexdigest(), 16)
               for row in table.itertuples(index=False)) & MASK


@pytest.fixture
def ds(census):
    return simple(census)


# --- package and class ------------------------------------------------------------------------

def test_package_exports_both_datasets_in_order():
    assert orva.datasets.pandas.__all__ == ["SimplePandasDataset", "BiasPandasDataset"]
    assert orva.datasets.pandas.__doc__ is None
    assert SimplePandasDataset.__mro__[1] is BasePandasDatasetMixin
    assert issubclass(SimplePandasDataset, SimpleDataset) and not SimplePandasDataset.__abstractmethods__
    assert SimplePandasDataset.__doc__ == "Implementation of the Simple dataset class using pandas and numpy"
    assert SimplePandasDataset.__module__ == "orva.datasets.pandas.simple_pandas_dataset"


# --- checksums --------------------------------------------------------------------------------

def test_checksums_hash_every_part_and_sum_them(census):
    ds = simple(census, prediction_train=predicted(census, "train"), prediction_valid=predicted(census, "valid"),
                prediction_test=predicted(census, "test"), prediction_name="predicted")
    parts = {"x_train": ds._x_train, "x_valid": ds._x_valid, "x_test": ds._x_test, "y_train": ds._y_train,
             "y_valid": ds._y_valid, "y_test": ds._y_test, "prediction_train": ds._prediction_train,
             "prediction_valid": ds._prediction_valid, "prediction_test": ds._prediction_test}
    hashes = {name: reference_hash(values) for name, values in parts.items()}
    assert ds.checksum == {name: format(h, "x") for name, h in hashes.items()}
    assert list(ds.checksum) == list(parts)
    # nine 128-bit hashes overflow 128 bits: the overall checksum keeps the low bits
    assert sum(hashes.values()) > MASK
    assert ds.overall_checksum == format(sum(hashes.values()) & MASK, "x")
    assert ds.get_dataset_checksum() is ds.checksum is ds._checksum
    assert all(re.fullmatch(r"0|[1-9a-f][0-9a-f]{0,31}", v) for v in [*ds.checksum.values(), ds.overall_checksum])


@pytest.mark.parametrize("case, overrides, zeros, entries", [
    ("training only", dict(parts=("train",)), {"x_valid", "x_test", "y_valid", "y_test"}, 6),
    ("predictions without a name", dict(prediction_valid="valid"), set(), 6),
    ("a prediction name without predictions", dict(prediction_name="predicted"),
     {"prediction_train", "prediction_valid", "prediction_test"}, 9),
    ("algorithmic", dict(is_algorithmic=True), {"x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"}, 6),
    ("algorithmic with a prediction name", dict(is_algorithmic=True, prediction_name="p"), "all", 9),
])
def test_checksum_entries(census, case, overrides, zeros, entries):
    if overrides.get("prediction_valid") == "valid":
        overrides["prediction_valid"] = predicted(census, "valid")
    ds = simple(census, **overrides)
    full = simple(census)
    assert len(ds.checksum) == entries
    zeros = set(ds.checksum) if zeros == "all" else zeros
    assert {k for k, v in ds.checksum.items() if v == "0"} == zeros
    # the hashed entries are those of the full dataset; the overall checksum sums them
    hashed = {k: v for k, v in ds.checksum.items() if v != "0"}
    assert hashed == {k: full.checksum[k] for k in hashed}
    assert ds.overall_checksum == format(sum(int(v, 16) for v in hashed.values()) & MASK, "x")


def test_checksums_depend_on_values_only(census):
    base = simple(census)
    again = simple(census)
    assert (again.checksum, again.overall_checksum) == (base.checksum, base.overall_checksum)
    assert again.id != base.id and str(uuid.UUID(again.id)) == again.id

    shuffled = census.iloc[:120].sample(frac=1, random_state=3)
    renamed = shuffled.rename(columns={"age": "years"})
    moved = simple(census, x_train=shuffled[FEATURES].iloc[:30], y_train=shuffled["income"].iloc[:30],
                   x_valid=shuffled[FEATURES].iloc[30:100], y_valid=shuffled["income"].iloc[30:100],
                   x_test=renamed[["years"] + FEATURES[1:]].iloc[100:], y_test=shuffled["income"].iloc[100:])
    assert moved.overall_checksum == base.overall_checksum

    swapped = census.copy()
    swapped[["age", "hours-per-week"]] = swapped[["hours-per-week", "age"]].to_numpy()
    changed = census.copy()
    changed.loc[65, "education"] = "Doctorate"
    assert simple(swapped).checksum["x_train"] != base.checksum["x_train"]
    edited = simple(changed)
    assert {k for k in base.checksum if edited.checksum[k] != base.checksum[k]} == {"x_valid"}
    assert edited.overall_checksum != base.overall_checksum


def test_new_dataset_has_no_prediction_cache(ds):
    assert ds.get_predictions_cache() is None and ds._prediction_cache is None


def test_construction_errors_come_from_the_shared_base(census):
    with pytest.raises(ValueError, match="^No feature names specified.$"):
        simple(census, feature_names=None)


# --- filter -----------------------------------------------------------------------------------

@pytest.mark.parametrize("condition", ['`income` == ">50K"', "age > 40", '`sex` == "Female" and `age` < 30'])
def test_filter_and_its_negation_split_every_part(ds, condition):
    kept, rest = ds.filter(condition), ds.filter(f"not ({condition})")
    expected = ds._all_data.eval(condition)
    assert kept.number_of_samples == expected.sum() and rest.number_of_samples == (~expected).sum()
    assert (kept.number_of_training_samples + rest.number_of_training_samples) == ds.number_of_training_samples
    assert kept._all_data.reset_index(drop=True).equals(ds._all_data[expected].reset_index(drop=True))
    assert kept.name == f"census|{condition}" and kept.overall_checksum == "0"
    assert set(kept.checksum.values()) == {"0"} and kept.history is ds.history


@pytest.mark.parametrize("segment, filtered", [
    (DatasetSegment.TRAINING, "train"), (DatasetSegment.VALIDATION, "valid"), (DatasetSegment.TESTING, "test"),
])
def test_filter_of_one_part_keeps_the_others_whole(ds, segment, filtered):
    out = ds.filter('`sex` == "Male"', segment)
    for part in ("train", "valid", "test"):
        source, result = getattr(ds, f"_x_{part}"), getattr(out, f"_x_{part}")
        if part == filtered:
            assert set(result["sex"]) == {"Male"} and len(result) == (source["sex"] == "Male").sum()
        else:
            assert result.equals(source) and getattr(out, f"_y_{part}").equals(getattr(ds, f"_y_{part}"))


def test_filter_result_keeps_kinds_and_drops_predictions(census):
    ds = simple(census, prediction_valid=predicted(census, "valid"), prediction_name="predicted", name=None,
                id_features=["education"], history=[("x", "y", {})])
    out = ds.filter('`predicted` == ">50K"', DatasetSegment.VALIDATION)
    assert len(out._x_valid) == (predicted(census, "valid") == ">50K").sum()
    assert out.name == 'None|`predicted` == ">50K"'
    assert not out.has_predictions and out.get_predictions_cache() is None and len(out.checksum) == 6
    assert (out.all_feature_names, out.categorical_features, out.continuous_features, out.id_feature_names) == (
        ds.all_feature_names, ds.categorical_features, ds.continuous_features, ds.id_feature_names)
    assert out.history == [("x", "y", {})]
    assert all(len(c) == 0 for c in ds._eval_cache.values())  # the source keeps no masks of it
    empty = ds.filter("age > 1000")
    assert empty.number_of_samples == 0


@pytest.mark.parametrize("condition, error", [("age >", SyntaxError), ("`salary` > 3", UndefinedVariableError)])
def test_filter_errors(ds, condition, error):
    with pytest.raises(error):
        ds.filter(condition)


# --- compare_feature --------------------------------------------------------------------------

def test_compare_feature(census):
    ds = simple(census)
    other = simple(census)
    assert all(ds.compare_feature(other, name) for name in FEATURES + ["income"])
    changed = census.copy()
    changed.loc[100, "age"] = 99
    changed.loc[10, "income"] = ">50K" if census.loc[10, "income"] == "<=50K" else "<=50K"
    edited = simple(changed)
    assert not ds.compare_feature(edited, "age") and ds.compare_feature(edited, "sex")
    assert not ds.compare_feature(edited, "income")
    # sizes are compared first, even for a name neither dataset knows
    assert not ds.compare_feature(simple(census, parts=("train",)), "nothing")
    with pytest.raises(ValueError, match="^Unknown feature nothing$"):
        ds.compare_feature(other, "nothing")
    assert simple(census, parts=()).compare_feature(simple(census, parts=()), "age")


def test_compare_feature_counts_missing_in_both_as_equal(census):
    holed = census.copy()
    holed.loc[[3, 70], "age"] = np.nan
    holed.loc[[5, 95], "workclass"] = None
    ds = simple(holed)
    assert ds.compare_feature(ds, "age") and ds.compare_feature(simple(holed), "workclass")
    # missing on one side only is a change
    assert not ds.compare_feature(simple(census), "age")
    assert not simple(census).compare_feature(ds, "workclass")


def test_compare_feature_reads_only_the_interface_of_the_other_dataset(census):
    """Any dataset of the interface serves; a bias dataset's protected values count as nothing here."""
    rows = census.iloc[:120]
    features = [f for f in FEATURES if f != "sex"]
    bias = BiasPandasDataset(x_train=rows[features], y_train=rows["income"], protected_train=rows["sex"],
                             col={"features_col": features, "cat_col": ["workclass", "education"],
                                  "cont_col": CONTINUOUS}, target_name="income", protected_name="sex")
    ds = simple(census)
    assert ds.compare_feature(bias, "age") and ds.compare_feature(bias, "income")
    with pytest.raises(ValueError, match="^Unknown feature sex$"):
        ds.compare_feature(bias, "sex")
