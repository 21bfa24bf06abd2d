"""BiasPandasDataset: construction, protected values, checksums and history, filtering, segment
data, comparison, metric inputs, ordering checks, export and profile."""
import hashlib

import numpy as np
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from orva.dataprofile import FeatureType
from orva.datasets import BiasDataset, DatasetSegment
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

FEATURES = ["age", "workclass", "education", "hours-per-week"]
COL = {"features_col": FEATURES, "cat_col": ["workclass", "education"], "cont_col": ["age", "hours-per-week"]}
SPLITS = {"train": slice(0, 60), "valid": slice(60, 90), "test": slice(90, 120)}
MASK = 2 ** 128 - 1
NINE = ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid", "y_test",
        "protected_test"]


def bias(census, parts=("train", "valid", "test"), features=FEATURES, cls=None, **overrides):
    """A bias dataset of the census rows (60 training, 30 validation, 30 test), protected attribute "sex"."""
    args = dict(col=dict(COL, features_col=features), target_name="income", protected_name="sex", name="census")
    for part in parts:
        rows = census.iloc[SPLITS[part]]
        args[f"x_{part}"], args[f"y_{part}"], args[f"protected_{part}"] = rows[features], rows["income"], rows["sex"]
    args.update(overrides)
    return (cls or BiasPandasDataset)(**args)


def part_hash(values):
    return sum(int(hashlib.md5("|".join(map(str, row)).encode()).hexdigest(), 16)
               for row in values.to_frame().itertuples(index=False)) & MASK


@pytest.fixture
def ds(census):
    return bias(census)


# --- class and construction -------------------------------------------------------------------

def test_class():
    assert BiasPandasDataset.__mro__[1] is BasePandasDatasetMixin
    assert issubclass(BiasPandasDataset, BiasDataset) and not BiasPandasDataset.__abstractmethods__
    assert BiasPandasDataset.__module__ == "orva.datasets.pandas.bias_pandas_dataset"


def test_construction_keeps_protected_values_per_part(census, ds):
    assert ds.protected_name == "sex" and ds.col is not None and ds.get_predictions_cache() is None
    for part, accessor in (("train", "protected_training"), ("valid", "protected_validation"),
                           ("test", "protected_testing")):
        values = getattr(ds, accessor)
        assert values is getattr(ds, f"_protected_{part}")
        assert list(values) == list(census["sex"].iloc[SPLITS[part]]) and list(values.index) == list(range(30 if part != "train" else 60))
    for table in (ds._all_training, ds._all_validation, ds._all_testing):
        assert list(table.columns) == FEATURES + ["income", "sex"]
    assert "sex" not in ds._all_data.columns
    assert list(ds.protected) == list(census["sex"]) and ds.protected is not ds.protected
    assert list(ds.protected.index) == [*range(60), *range(30), *range(30)]


def test_construction_without_protected_values_or_name(census):
    train = census.iloc[10:13]
    ds = BiasPandasDataset(x_train=train[FEATURES], y_train=train["income"],
                           protected_train=train["sex"].rename("gender"), x_valid=census[FEATURES].iloc[:2],
                           y_valid=census["income"].iloc[:2], col=COL, distances_train=np.ones((3, 2)))
    assert ds.protected_name == "protected" and ds.protected_training.name == "gender"
    assert list(ds.protected_training.index) == [0, 1, 2]
    empty = ds.protected_validation
    assert (empty.dtype, empty.name, len(empty)) == (np.int64, "protected", 0)
    assert list(ds._all_training.columns)[-1] == "protected"
    assert ds._all_validation["protected"].isna().all() and len(ds._all_validation) == 2
    assert ds.checksum["protected_valid"] == "0" and ds.checksum["protected_train"] != "0"
    assert ds.distances_train.shape == (3, 2) and ds.indices_valid is None


@pytest.mark.parametrize("col, error, message", [
    (None, ValueError, "col must not be None"),
    ({"features_col": FEATURES, "cat_col": []}, KeyError, "cont_col"),
    ({"features_col": None, "cat_col": [], "cont_col": []}, ValueError, "No feature names specified."),
])
def test_construction_errors(census, col, error, message):
    with pytest.raises(error, match=message):
        bias(census, col=col)


@pytest.mark.parametrize("part, rows", [("train", slice(0, 59)), ("valid", slice(60, 91)), ("test", slice(90, 90))])
def test_protected_values_of_another_length_are_refused(census, part, rows):
    expected = {"train": 60, "valid": 30, "test": 30}[part]
    given = len(census.iloc[rows])
    with pytest.raises(ValueError, match=rf"^Expecting {expected} rows in protected_{part} \(as in x_{part}\) "
                                         rf"but you provided {given}\.$"):
        bias(census, **{f"protected_{part}": census["sex"].iloc[rows]})


def test_protected_sizes_and_index(census):
    rows = census.iloc[:9]
    ds = BiasPandasDataset(
        x_train=rows[FEATURES].iloc[:3], protected_train=rows["sex"].iloc[:3].set_axis(range(10, 13)),
        x_valid=rows[FEATURES].iloc[3:5], protected_valid=rows["sex"].iloc[3:5],
        x_test=rows[FEATURES].iloc[5:], protected_test=rows["sex"].iloc[5:], col=COL)
    assert list(ds.protected_training.index) == [0, 1, 2]
    assert list(ds.protected.index) == [0, 1, 2, 0, 1, 0, 1, 2, 3]


# --- checksums and history --------------------------------------------------------------------

def test_checksums(census, ds):
    assert list(ds.checksum) == NINE and ds.get_dataset_checksum() is ds._checksum
    for part in ("train", "valid", "test"):
        assert ds.checksum[f"protected_{part}"] == format(part_hash(getattr(ds, f"_protected_{part}")), "x")
        assert ds.checksum[f"y_{part}"] == format(part_hash(getattr(ds, f"_y_{part}")), "x")
    assert ds.overall_checksum == format(sum(int(v, 16) for v in ds.checksum.values()) & MASK, "x")
    # the same data again: equal checksums, another id
    again = bias(census)
    assert (again.checksum, again.overall_checksum) == (ds.checksum, ds.overall_checksum) and again.id != ds.id
    # names do not count, values do
    renamed = bias(census.rename(columns={"sex": "gender", "income": "label"}).assign(
        sex=census["sex"], income=census["income"]), target_name="label", protected_name="gender")
    assert renamed.checksum == ds.checksum
    changed = census.copy()
    changed.loc[70, "sex"] = "Female" if census.loc[70, "sex"] == "Male" else "Male"
    edited = bias(changed)
    assert [k for k in NINE if edited.checksum[k] != ds.checksum[k]] == ["protected_valid"]
    assert edited.overall_checksum != ds.overall_checksum


def test_checksum_entries_with_predictions_and_when_algorithmic(census):
    predictions = {f"prediction_{p}": census["income"].iloc[SPLITS[p]] for p in SPLITS}
    with_predictions = bias(census, prediction_name="predicted", **predictions)
    assert list(with_predictions.checksum) == NINE + ["prediction_train", "prediction_valid", "prediction_test"]
    algorithmic = bias(census, is_algorithmic=True, prediction_name="predicted", **predictions)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert algorithmic.overall_checksum == "0"


def test_values_are_hashed_as_text(census):
    ints = bias(census, parts=("train",), y_train=pd.Series([1] * 60))
    floats = bias(census, parts=("train",), y_train=pd.Series([1.0] * 60))
    assert ints.checksum["y_train"] != floats.checksum["y_train"]


def test_history_ends_with_the_dataset_s_own_entry(census):
    given = [("a", "first", {}), ("b", "second", {})]
    ds = bias(census, history=given)
    assert len(given) == 2 and len(ds.history) == 3 and ds.history[:2] == given
    assert ds.history[-1] == (ds.id, "census", ds.checksum) and ds.history[-1][2] is ds._checksum
    assert ds.get_dataset_history() is ds.history
    nameless = bias(census, name=None)
    assert nameless.history == [(nameless.id, "", nameless.checksum)]


# --- filter -----------------------------------------------------------------------------------

@pytest.mark.parametrize("condition, kept", [
    ('`sex` == "Male"', lambda t: t["sex"] == "Male"),
    ('`income` == ">50K"', lambda t: t["income"] == ">50K"),
    ("age > 40 and `hours-per-week` >= 40", lambda t: (t["age"] > 40) & (t["hours-per-week"] >= 40)),
])
def test_filter_and_its_negation_split_the_rows(census, ds, condition, kept):
    mask = kept(census)
    out, rest = ds.filter(condition), ds.filter(f"not ({condition})")
    assert out.number_of_samples == mask.sum() and rest.number_of_samples == (~mask).sum()
    assert list(out.protected) == list(census["sex"][mask]) and list(out.target) == list(census["income"][mask])
    assert out.all_features.equals(census[FEATURES][mask].reset_index(drop=True))
    assert out.name == f"census|{condition}" and out.protected_name == "sex"
    assert out.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"} and out.overall_checksum == "0"
    assert len(out.history) == 2 and out.history[0] == ds.history[0] and out.id != ds.id
    assert (out.all_feature_names, out.categorical_features, out.continuous_features) == (
        ds.all_feature_names, ds.categorical_features, ds.continuous_features)


def test_filter_of_one_part_drops_the_others(census):
    predictions = {f"prediction_{p}": census["income"].iloc[SPLITS[p]].rename("predicted") for p in SPLITS}
    ds = bias(census, name=None, prediction_name="predicted", **predictions)
    out = ds.filter('`predicted` == ">50K"', DatasetSegment.TRAINING)
    assert out.number_of_validation_samples == out.number_of_testing_samples == 0
    assert out.number_of_training_samples == (census["income"].iloc[:60] == ">50K").sum()
    assert out.name == 'None|`predicted` == ">50K"' and not out.has_predictions
    assert ds.filter("age > 1000").number_of_samples == 0


@pytest.mark.parametrize("condition, error", [("age >", SyntaxError), ("`salary` > 3", UndefinedVariableError)])
def test_filter_errors(ds, condition, error):
    with pytest.raises(error):
        ds.filter(condition)


# --- segment data -----------------------------------------------------------------------------

@pytest.mark.parametrize("segment, rows", [
    (DatasetSegment.ALL, slice(0, 120)), (DatasetSegment.TRAINING, SPLITS["train"]),
    (DatasetSegment.VALIDATION, SPLITS["valid"]), (DatasetSegment.TESTING, SPLITS["test"]),
])
def test_segment_data_of_the_protected_column(census, ds, segment, rows):
    part = census.iloc[rows].reset_index(drop=True)
    assert list(ds.get_segment_data("sex", segment)) == list(part["sex"])
    # the mask's rows over the part, by position (also across parts for ALL)
    selected = ds.get_segment_data("sex", segment, "age > 45")
    assert list(selected) == list(part["sex"][part["age"] > 45])
    assert ds.get_segment_data("sex", segment, "age > 45") is selected
    # other names are served by the shared implementation
    assert list(ds.get_segment_data("age", segment, "age > 45")) == list(part["age"][part["age"] > 45])


def test_segment_data_errors(ds):
    with pytest.raises(ValueError, match="^Unknown feature nothing$"):
        ds.get_segment_data("nothing")
    with pytest.raises(UndefinedVariableError):
        ds.get_segment_data("sex", DatasetSegment.ALL, "`salary` > 3")


# --- compare_feature --------------------------------------------------------------------------

def test_compare_feature(census, ds):
    assert all(ds.compare_feature(bias(census), name) for name in FEATURES + ["income", "sex"])
    changed = census.copy()
    changed.loc[0, "sex"] = "Female" if census.loc[0, "sex"] == "Male" else "Male"
    assert not ds.compare_feature(bias(changed), "sex") and ds.compare_feature(bias(changed), "age")
    # sizes first, for any name
    assert not ds.compare_feature(bias(census, parts=("train",)), "nothing")
    with pytest.raises(ValueError, match="^Unknown feature nothing$"):
        ds.compare_feature(bias(census), "nothing")
    empty = bias(census, parts=())
    assert all(empty.compare_feature(bias(census, parts=()), name) for name in FEATURES + ["income", "sex"])


def test_compare_feature_of_the_protected_column_needs_protected_values(census):
    ds = bias(census, features=FEATURES + ["sex"], col=dict(COL, features_col=FEATURES + ["sex"],
                                                            cat_col=["workclass", "education", "sex"]))
    simple = SimplePandasDataset(x_train=census[FEATURES + ["sex"]], y_train=census["income"],
                                 feature_names=FEATURES + ["sex"], categorical_features=["workclass", "education", "sex"],
                                 continuous_features=["age", "hours-per-week"], target_name="income")
    assert not ds.compare_feature(simple, "sex") and ds.compare_feature(simple, "age")
    # the other dataset's protected values count, whatever it calls them
    other = bias(census, protected_name="gender")
    assert ds.compare_feature(other, "sex")


def test_compare_feature_counts_missing_in_both_as_equal(census):
    holed = census.copy()
    holed.loc[[4, 80], "sex"] = None
    holed.loc[[7], "age"] = np.nan
    ds = bias(holed)
    assert ds.compare_feature(ds, "sex") and ds.compare_feature(bias(holed), "age")
    assert not ds.compare_feature(bias(census), "sex") and not bias(census).compare_feature(ds, "age")


# --- metric inputs ----------------------------------------------------------------------------

@pytest.mark.parametrize("mask, same_in_pandas, kept", [
    ("", "", lambda t: t["age"] > -1),
    ("`age` > 40", "`age` > 40", lambda t: t["age"] > 40),
    ('not `workclass` == "Private" and `age` <= 50', '`workclass` != "Private" and `age` <= 50',
     lambda t: (t["workclass"] != "Private") & (t["age"] <= 50)),
])
def test_protected_metric_calculation_params(census, ds, mask, same_in_pandas, kept):
    valid = census.iloc[SPLITS["valid"]]
    values = ds.get_protected_metric_calculation_params(mask)
    assert list(values) == list(valid["sex"][kept(valid)]) and list(values.index) == list(range(len(values)))
    assert values is not ds.protected_validation
    # the features, target and predictions of the same rule select the same rows
    features, _, target, _ = ds.get_metric_calculation_params(same_in_pandas)
    assert list(features["age"]) == list(valid["age"][kept(valid)]) and len(target) == len(values)


def test_protected_metric_calculation_params_edge_cases(census):
    assert len(bias(census, parts=("train",)).get_protected_metric_calculation_params()) == 0
    with pytest.raises(ValueError, match='Unknown operator "~"'):
        bias(census).get_protected_metric_calculation_params("`age` ~ 3")


# --- ordering check ---------------------------------------------------------------------------

@pytest.fixture
def ordered():
    """Eight rows over two parts: an identifier, a start and an end year, a grade as target and a
    level as protected attribute."""
    frame = pd.DataFrame({
        "id": [10, 11, 12, 13, 14, 15, 16, 17], "code": list("abcdefgh"),
        "start": [2000, 2005, 2010, 2001, 2003, 2010, 2004, np.nan],
        "end": [2001, 2004, 2010, 2000, 2009, 2011, 2003, 2000],
        "grade": [1, 9, 3, 4, 5, 6, 1, 8], "level": [2, 2, 2, 2, 2, 2, 2, 2]})
    col = {"features_col": ["id", "code", "start", "end"], "cat_col": [], "cont_col": ["start", "end"]}
    return BiasPandasDataset(x_train=frame.iloc[:5, :4], y_train=frame["grade"].iloc[:5],
                             protected_train=frame["level"].iloc[:5], x_valid=frame.iloc[5:, :4],
                             y_valid=frame["grade"].iloc[5:], protected_valid=frame["level"].iloc[5:],
                             col=col, id_features=["id", "code"], target_name="grade", protected_name="level")


@pytest.mark.parametrize("gt, lt, ids, expected", [
    ("end", "start", (), [(1, 2005.0, 2004.0), (3, 2001.0, 2000.0), (6, 2004.0, 2003.0)]),
    ("end", "start", None, [("id=11|code=b", 2005.0, 2004.0), ("id=13|code=d", 2001.0, 2000.0),
                            ("id=16|code=g", 2004.0, 2003.0)]),
    ("end", "start", ("code",), [("code=b", 2005.0, 2004.0), ("code=d", 2001.0, 2000.0), ("code=g", 2004.0, 2003.0)]),
    ("level", "grade", (), [(1, 9, 2), (2, 3, 2), (3, 4, 2), (4, 5, 2), (5, 6, 2), (7, 8, 2)]),
    ("grade", "level", (), [(0, 2, 1), (6, 2, 1)]),
    ("start", "start", (), []),
])
def test_ordering_violations_in_the_shared_pair_form(ordered, gt, lt, ids, expected):
    found = [(row["order_violation_id"], row[lt], row[gt]) for _, row in
             ordered.check_column_ordering_violations(gt, lt, ids)]
    assert found == expected
    for label, row in ordered.check_column_ordering_violations(gt, lt, ids):
        assert list(row.index) == ["order_violation_id", lt, gt]


@pytest.mark.parametrize("args, message", [
    (("nope", "neither"), "Feature or target nope does not exist."),
    (("end", "neither"), "Feature or target neither does not exist."),
    (("end", "start", ("code", "start", "end")), "start is not a valid id feature."),
])
def test_ordering_check_errors_at_the_call(ordered, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ordered.check_column_ordering_violations(*args)


# --- export and profile -----------------------------------------------------------------------

def test_to_dataframe(census, ds):
    frame = ds.to_dataframe()
    assert list(frame.columns) == FEATURES + ["income", "sex"]
    assert list(frame["sex"]) == list(census["sex"]) and frame["sex"].dtype == "string"
    kept = bias(census, features=FEATURES + ["sex"], col=dict(COL, features_col=FEATURES + ["sex"],
                                                              cat_col=["workclass", "education", "sex"]))
    assert list(kept.to_dataframe().columns) == FEATURES + ["sex", "income"]


def test_generate_data_profile(census, ds):
    profile = ds.generate_data_profile()
    own = [p for p in profile.feature_profiles if p.feature == "sex"]
    assert len(own) == 1 and profile.feature_profiles[-1] is own[0]
    assert (own[0].type, own[0].condition, own[0].distinct_values, own[0].missing_values) == (
        FeatureType.Categorical, None, 2, 0)
    assert [p.feature for p in profile.feature_profiles] == FEATURES + ["income", "sex"]
    assert profile.hash == ds.overall_checksum and profile.name == "census"

    grouped = ds.generate_data_profile(group_by="workclass")
    assert [p.condition for p in grouped.feature_profiles if p.feature == "sex"] == [None]
    assert len(grouped.feature_profiles) == 5 * census["workclass"].nunique() + 1


@pytest.mark.parametrize("protected", [None, "coded", "missing"])
def test_profiles_from_arrays_match_the_lists_a_replaced_profile_gets(census, protected):
    # Columns of text alone and of 64-bit numbers (the protected attribute among them) are profiled
    # from their arrays; a class replacing get_feature_profile is handed lists: both profile alike.
    rows = census.iloc[:120].copy()
    if protected == "coded":
        rows["sex"] = (rows["sex"] == "Male").astype(np.int64)
    elif protected == "missing":
        rows["sex"] = rows["sex"].where(rows.index % 7 != 0, None)
    features = FEATURES + ["sex"]
    col = dict(COL, features_col=features, cat_col=["workclass", "education", "sex"])
    through_lists = []

    def replaced(self, afeature, feature_vals, atype, condition=None):
        through_lists.append(isinstance(feature_vals, list))
        return BiasPandasDataset.get_feature_profile(self, afeature, feature_vals, atype, condition)

    def fields(ds, group_by):
        return [(p.feature, p.condition, p.type, repr(p.minimum), repr(p.maximum), p.distinct_values,
                 type(p.distinct_values), p.missing_values, type(p.missing_values), repr(p.missing_values_percentage))
                for p in ds.generate_data_profile(group_by=group_by).feature_profiles]

    ListProfiled = type("ListProfiled", (BiasPandasDataset,), {"get_feature_profile": replaced})
    for group_by in (None, "workclass"):
        assert fields(bias(rows, features=features, col=col), group_by) == \
            fields(bias(rows, features=features, col=col, cls=ListProfiled), group_by)
    assert through_lists and all(through_lists)


def test_generate_data_profile_with_the_protected_attribute_kept_as_a_feature(census):
    ds = bias(census, features=FEATURES + ["sex"], col=dict(COL, features_col=FEATURES + ["sex"],
                                                            cat_col=["workclass", "education", "sex"]))
    profile = ds.generate_data_profile()
    assert [p.feature for p in profile.feature_profiles].count("sex") == 1
    sex = next(p for p in profile.feature_profiles if p.feature == "sex")
    assert (sex.type, sex.distinct_values) == (FeatureType.Categorical, 2)
    grouped = ds.generate_data_profile(group_by="workclass")
    assert [p.condition for p in grouped.feature_profiles if p.feature == "sex"].count(None) == 1
