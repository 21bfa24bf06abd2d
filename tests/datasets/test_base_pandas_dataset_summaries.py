"""The pandas dataset core's summaries: histograms, feature and data profiles, row checks."""
import datetime
import inspect

import numpy as np
import pandas as pd
import pytest

from orva import load_sample
from orva.dataprofile import DataProfile, FeatureType
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from pandas_core import PandasDataset  # the least concrete pandas dataset

NAN = float("nan")



def make(frame, target, cat=(), cont=(), ids=(), dates=(), split=None, **kwargs):
    """A dataset of `frame` with the target column `target`; `split` rows go to the training part,
    the rest to the test part (all training rows when not given)."""
    x, y = frame.drop(columns=[target]), frame[target]
    split = len(frame) if split is None else split
    return PandasDataset(
        x_train=x.iloc[:split], y_train=y.iloc[:split], x_test=x.iloc[split:], y_test=y.iloc[split:],
        feature_names=list(x.columns), categorical_features=list(cat), continuous_features=list(cont),
        id_features=list(ids), date_features=list(dates), target_name=target, **kwargs)


def one_column(values, kind="cont"):
    """A dataset whose feature `x` holds `values` (categorical or continuous)."""
    frame = pd.DataFrame({"x": values, "y": np.arange(len(values))})
    return make(frame, "y", cat=["x"] if kind == "cat" else [], cont=["x"] if kind == "cont" else [])


@pytest.fixture(scope="module")
def census():
    adult = load_sample("adultdataset")
    text = [c for c in adult.columns if adult[c].dtype == object and c != "income"]
    numbers = [c for c in adult.columns if adult[c].dtype != object]
    return make(adult, "income", cat=text, cont=numbers, split=20000, name="census")


@pytest.mark.parametrize("name, signature", [
    ("histogram", "(self, feature_name: str, bins: int = 15)"),
    ("get_feature_profile", "(self, afeature: str, feature_vals: List[Any], atype: FeatureType, "
                            "condition: Optional[str] = None)"),
    ("generate_data_profile", "(self, group_by: Optional[str] = None) -> DataProfile"),
    ("check_column_ordering_violations",
     "(self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None) -> Iterable"),
    ("check_duplicate_row_violations",
     "(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
     "ids: Optional[Tuple[str, ...]] = None) -> Iterable"),
    ("check_missing_ids", "(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable"),
])
def test_signatures(name, signature):
    shown = str(inspect.signature(getattr(BasePandasDatasetMixin, name)))
    assert shown.replace("typing.", "").replace("orva.dataprofile.dataprofile.", "") == signature


# --- histograms ----------------------------------------------------------------------------------

@pytest.mark.parametrize("values, kind, labels, counts", [
    (["male", "male", "female", "male", "female", "male"], "cat", ["male", "female"], [4, 2]),
    (["b", "a", "a"], "cat", ["b", "a"], [1, 2]),                   # first appearance, not frequency
    ([0, 0, 1, 0, 1, 0], "cat", ["0", "1"], [4, 2]),                 # integer-encoded: one bin per value
    ([0, 0, 0, 1, 2, 2], "cat", ["0", "1", "2"], [3, 1, 2]),
    ([1, 2, 10], "cont", ["2", "6", "8"], [2, 0, 1]),                # rounded midpoints: 5.5 -> 6, 8.5 -> 8
    ([1.0, 2.0, 2.0], "cont", ["1", "2"], [1, 2]),                   # whole floats are encoded too
    (["b", None, "b"], "cat", ["b"], [2]),                           # missing values are not counted
    # missing values do not spoil the whole-number test (nor add a bin)
    ([1.0, NAN, 2.0, 2.0], "cont", ["1", "2"], [1, 2]),
    ([3, None, 1, 2, 3], "cont", ["1", "2", "3"], [1, 1, 2]),
    ([NAN, NAN, NAN], "cont", [], []),                               # no value at all: no bin
    ([NAN, NAN, NAN], "cat", [], []),
])
def test_histogram_of_categories_and_encoded_values(values, kind, labels, counts):
    assert one_column(values, kind).histogram("x", bins=4) == [labels, counts]


def test_histogram_of_continuous_values():
    fractions = np.random.default_rng(3).random(40)
    labels, counts = one_column(fractions).histogram("x")
    assert len(labels) == len(counts) == 15 and sum(counts) == 40
    assert all(type(c) is int for c in counts) and all(type(s) is str for s in labels)
    assert all(len(s.split(".")[1]) <= 2 for s in labels)
    assert [float(s) for s in labels] == sorted(float(s) for s in labels)
    # the lowest edge lies a little below the smallest value: with 0 and 1 the first label is -0.0
    labels, counts = one_column([0.0, 0.5, 0.25, 1.0, 0.3]).histogram("x", bins=4)
    assert labels == ["-0.0", "0.25", "0.5", "0.75"] and counts == [2, 2, 0, 1]  # closed on the right


def test_histogram_encoding_limit_is_100_distinct_values():
    labels, counts = one_column(np.arange(100)).histogram("x", bins=7)
    assert len(labels) == 100 and labels[:3] == ["0", "1", "2"] and sum(counts) == 100
    labels, counts = one_column(np.arange(101)).histogram("x", bins=7)
    assert len(labels) == 7 and labels[0] == "-0.1"


def test_histogram_of_interval_categories_uses_midpoints():
    cats = pd.Categorical(pd.cut([1, 5, 9, 9], bins=[0, 4, 8, 12]))
    assert one_column(cats, "cat").histogram("x") == [["2", "6", "10"], [1, 1, 2]]


def test_histogram_of_target_and_unknown_name():
    ds = one_column(["a", "b"], "cat")
    assert ds.histogram("y") == [["0", "1"], [1, 1]]
    with pytest.raises(ValueError, match=r"^No feature, protected feature, prediction or target z in dataset\.$"):
        ds.histogram("z")


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
def test_histogram_with_infinity_is_not_encoded():
    # an infinity is not a whole number; pandas then refuses equal-width bins over it
    with pytest.raises(ValueError, match="infinity"):
        one_column([1.0, 2.0, float("inf")]).histogram("x")


def test_census_histograms(census):
    assert census.histogram("sex") == [["Male", "Female"], [21790, 10771]]
    assert census.histogram("income") == [["<=50K", ">50K"], [24720, 7841]]
    labels, counts = census.histogram("workclass")
    assert labels[:3] == ["State-gov", "Self-emp-not-inc", "Private"] and counts[2] == 22696
    labels, counts = census.histogram("education-num")
    assert labels == [str(i) for i in range(1, 17)] and counts[8] == 10501 and sum(counts) == 32561
    labels, counts = census.histogram("fnlwgt")
    assert labels[:3] == ["10812.58", "110446.33", "208607.67"] and counts[:3] == [7031, 14441, 6972]


# --- profiles ------------------------------------------------------------------------------------

def test_feature_profiles_by_kind():
    ds = one_column(list(range(8)))  # eight samples
    p = ds.get_feature_profile("c", ["a", "b", "a", None], FeatureType.Categorical)
    assert (p.feature, p.type, p.distinct_values, p.missing_values, p.condition) == ("c", FeatureType.Categorical, 2, 1, None)
    assert p.missing_values_percentage == 0.125 and np.isnan(p.minimum) and np.isnan(p.maximum)
    p = ds.get_feature_profile("n", [370, 380, NAN], FeatureType.Continuous, condition="g")
    assert (p.minimum, p.maximum, p.distinct_values, p.missing_values, p.condition) == (370, 380, 8, 1, "g")
    p = ds.get_feature_profile("i", [1, 1.0, 2, None], FeatureType.ID)  # 1 and 1.0 count once
    assert (p.distinct_values, p.missing_values) == (2, 1) and np.isnan(p.minimum)
    days = [pd.Timestamp("2022-11-03"), pd.NaT, pd.Timestamp("2022-10-25"), pd.Timestamp("2022-10-25")]
    p = ds.get_feature_profile("d", days, FeatureType.Date)
    assert (p.minimum, p.maximum) == (1666656000000000000, 1667433600000000000)
    assert (p.distinct_values, p.missing_values) == (2, 1)
    # dates held as text or as plain date objects are read as timestamps; text that is no date is left out
    for held in (["2022-11-03", None, "2022-10-25"], [datetime.date(2022, 11, 3), datetime.date(2022, 10, 25)],
                 ["2022-11-03", "not a date", "2022-10-25"]):
        p = ds.get_feature_profile("d", held, FeatureType.Date)
        assert (p.minimum, p.maximum) == (1666656000000000000, 1667433600000000000)
    p = ds.get_feature_profile("d", ["soon", "later"], FeatureType.Date)
    assert np.isnan(p.minimum) and np.isnan(p.maximum) and p.distinct_values == 2
    # no values at all (an empty group): the bounds stay NaN
    for kind in (FeatureType.Continuous, FeatureType.Date):
        p = ds.get_feature_profile("e", [], kind)
        assert np.isnan(p.minimum) and np.isnan(p.maximum) and p.missing_values == 0


def test_data_profile_of_a_dataset():
    frame = pd.DataFrame({"a": [1.0, 2.0, NAN], "b": ["x", "y", "x"], "t": [0, 1, 0]})
    ds = make(frame, "t", cat=["b"], cont=["a"])
    profile = ds.generate_data_profile()
    assert isinstance(profile, DataProfile) and profile.name == "" and profile.hash == ds.overall_checksum
    assert [(p.feature, p.type, p.condition) for p in profile.feature_profiles] == [
        ("a", FeatureType.Continuous, None), ("b", FeatureType.Categorical, None), ("t", FeatureType.Categorical, None)]
    a = profile.feature_profiles[0]
    assert (a.minimum, a.maximum, a.distinct_values, a.missing_values) == (1.0, 2.0, 3, 1)
    doc = inspect.getdoc(PandasDataset.generate_data_profile)
    assert doc.startswith("Create a data profile for the dataset") and "Optional field to group the profile by." in doc


def test_data_profile_kinds_of_every_column():
    frame = pd.DataFrame({"id": ["p1", "p2"], "day": pd.to_datetime(["2022-10-25", "2022-11-03"]),
                          "n": [1, 2], "t": [0.5, 1.5], "pred": [0.4, 1.4]})
    x = frame[["id", "day", "n"]]
    ds = PandasDataset(x_train=x, y_train=frame["t"], prediction_train=frame["pred"], feature_names=list(x.columns),
                       continuous_features=["n"], id_features=["id"], date_features=["day"], target_name="t",
                       prediction_name="pred", target_categorical=False, name="named")
    profile = ds.generate_data_profile()
    assert profile.name == "named"
    assert [p.type for p in profile.feature_profiles] == [
        FeatureType.ID, FeatureType.Date, FeatureType.Continuous, FeatureType.Continuous, FeatureType.Categorical]
    assert profile.feature_profiles[1].minimum == 1666656000000000000
    # the same dates held as text
    ds = PandasDataset(x_train=x.assign(day=["2022-10-25", "2022-11-03"]), y_train=frame["t"],
                       feature_names=list(x.columns), continuous_features=["n"], id_features=["id"],
                       date_features=["day"], target_name="t", target_categorical=False)
    day = ds.generate_data_profile().feature_profiles[1]
    assert (day.minimum, day.maximum) == (1666656000000000000, 1667433600000000000)


def test_grouped_data_profile():
    frame = pd.DataFrame({"Animal": ["Falcon", "Parrot", "Falcon", "Parrot"], "speed": [380.0, 24.0, 370.0, 26.0],
                          "legs": [2, 2, 2, 3], "t": [1, 0, 1, 0]})
    ds = make(frame, "t", cat=["Animal", "legs"], cont=["speed"])
    profiles = ds.generate_data_profile(group_by="Animal").feature_profiles
    assert [p.condition for p in profiles] == ['"Animal" = "Falcon"'] * 4 + ['"Animal" = "Parrot"'] * 4
    assert [p.feature for p in profiles] == ["Animal", "speed", "legs", "t"] * 2
    assert profiles[0].distinct_values == profiles[4].distinct_values == 1
    assert (profiles[1].minimum, profiles[1].maximum, profiles[5].minimum, profiles[5].maximum) == (370, 380, 24, 26)
    assert profiles[1].distinct_values == 4                  # continuous: the dataset's sample count
    legs = ds.generate_data_profile(group_by="legs").feature_profiles
    assert legs[0].condition == '"legs" = 2' and legs[4].condition == '"legs" = 3'
    assert legs[5].missing_values_percentage == 0.0 and legs[5].distinct_values == 4
    with pytest.raises(KeyError):
        ds.generate_data_profile(group_by="nope")


def test_grouped_profile_condition_escapes_quotes_and_backslashes():
    frame = pd.DataFrame({'say "hi"': ['a"b', "c\\d"], "t": [0, 1]})
    ds = make(frame, "t", cat=['say "hi"'])
    conditions = [p.condition for p in ds.generate_data_profile(group_by='say "hi"').feature_profiles]
    assert conditions == ['"say \\"hi\\"" = "a\\"b"'] * 2 + ['"say \\"hi\\"" = "c\\\\d"'] * 2


def test_grouped_profile_share_of_missing_uses_all_samples():
    frame = pd.DataFrame({"g": ["a", "a", "b", "b"], "v": ["x", None, None, None], "t": [0, 1, 0, 1]})
    ds = make(frame, "t", cat=["g", "v"])
    v = [p for p in ds.generate_data_profile(group_by="g").feature_profiles if p.feature == "v"]
    assert [(p.missing_values, p.missing_values_percentage) for p in v] == [(1, 0.25), (2, 0.5)]


def test_grouped_profile_with_a_missing_group_value():
    # a missing group value matches no row (NaN equals nothing): its group is empty
    frame = pd.DataFrame({"g": [1.0, NAN, 1.0], "v": [5.0, 6.0, 7.0], "d": pd.to_datetime(["2022-10-25"] * 3),
                          "t": [0, 1, 0]})
    ds = make(frame, "t", cat=["g"], cont=["v"], dates=["d"])
    profiles = ds.generate_data_profile(group_by="g").feature_profiles
    assert [p.condition for p in profiles] == ['"g" = 1.0'] * 4 + ['"g" = nan'] * 4
    empty_v, empty_d = profiles[5], profiles[6]
    assert np.isnan(empty_v.minimum) and np.isnan(empty_d.maximum) and empty_d.distinct_values == 0


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_profiles_of_number_columns_read_as_arrays_match_the_list_path(seed, monkeypatch):
    # int64, float64 and bool columns reach the built-in profile as arrays; a class that overrides
    # get_feature_profile (here only to pass through) is handed lists: both must profile alike
    rng = np.random.default_rng(seed)
    n = 60
    floats = rng.choice([0.0, -0.0, 1.5, NAN, np.inf, 2.25], n)
    frame = pd.DataFrame({
        "i64": rng.integers(-3, 4, n), "f64": floats, "flag": rng.random(n) < 0.3,
        "i32": rng.integers(0, 5, n).astype(np.int32), "f32": floats.astype(np.float32),
        "text": rng.choice(["a", "b", None], n), "big": rng.integers(-2**62, 2**62, n),
        "whole": rng.integers(0, 3, n).astype(float), "g": rng.choice(["x", "y"], n), "t": rng.integers(0, 2, n),
        # text alone (profiled from the column's objects), text that NumPy's text arrays would cut short
        # (a trailing NUL), and text of a subclass
        "word": rng.choice(["", "a", "é", "ab"], n).astype(object), "nul": rng.choice(["a", "a\x00", "b"], n),
        "sub": [np.str_(v) for v in rng.choice(["a", "b"], n)]})
    cat, cont = ["i64", "f64", "flag", "i32", "f32", "text", "big", "g", "word", "nul", "sub"], ["whole"]
    if seed == 1:
        cat, cont = ["flag", "text", "g", "word", "nul", "sub"], ["i64", "f64", "i32", "f32", "big", "whole"]

    class ThroughLists(PandasDataset):
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            assert isinstance(feature_vals, list)
            return super().get_feature_profile(afeature, feature_vals, atype, condition)

    def fields(profile):
        return [(p.feature, p.condition, p.type, repr(p.minimum), type(p.minimum), repr(p.maximum),
                 type(p.maximum), p.distinct_values, type(p.distinct_values), p.missing_values,
                 type(p.missing_values), repr(p.missing_values_percentage)) for p in profile.feature_profiles]

    x, y = frame.drop(columns=["t"]), frame["t"]
    kwargs = dict(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=cat,
                  continuous_features=cont, target_name="t")
    unique_calls, text_calls = [], []
    unique, text_unique = np.unique, pd.unique
    monkeypatch.setattr(np, "unique", lambda *a, **k: unique_calls.append(1) or unique(*a, **k))
    monkeypatch.setattr(pd, "unique", lambda *a, **k: text_calls.append(1) or text_unique(*a, **k))
    for group_by in (None, "g"):
        arrays = PandasDataset(**kwargs).generate_data_profile(group_by=group_by)
        lists = ThroughLists(**kwargs).generate_data_profile(group_by=group_by)
        assert fields(arrays) == fields(lists)
    assert unique_calls and text_calls  # the array and the text paths ran


def test_census_profiles(census):
    profile = census.generate_data_profile()
    assert profile.name == "census" and len(profile.feature_profiles) == 15
    by_name = {p.feature: p for p in profile.feature_profiles}
    age = by_name["age"]
    assert (age.type, age.minimum, age.maximum, age.distinct_values) == (FeatureType.Continuous, 17, 90, 32561)
    assert (by_name["workclass"].distinct_values, by_name["education"].distinct_values) == (9, 16)
    assert by_name["income"].type == FeatureType.Categorical
    grouped = census.generate_data_profile(group_by="sex").feature_profiles
    assert len(grouped) == 30 and grouped[0].condition == '"sex" = "Male"'
    assert {p.distinct_values for p in grouped if p.feature == "sex"} == {1}


# --- row checks ----------------------------------------------------------------------------------

def rows(pairs):
    """(row index, row as a dict) of every pair a row check yields."""
    return [(i, row.to_dict()) for i, row in pairs]


@pytest.fixture
def people():
    frame = pd.DataFrame({"id": [0, 1, 2, 3], "lo": [1, 4, 2, 5], "hi": [2, 3, 2, 9], "t": [7, 8, 9, 10]})
    return make(frame, "t", cont=["lo", "hi"], ids=["id"], split=2)


def test_ordering_violations(people):
    assert rows(people.check_column_ordering_violations(gt_feature="hi", lt_feature="lo")) == [
        (1, {"order_violation_id": "id=1", "lo": 4, "hi": 3})]
    assert rows(people.check_column_ordering_violations("hi", "hi")) == []
    # the target is accepted and compared like a feature column
    assert [i for i, _ in people.check_column_ordering_violations(gt_feature="hi", lt_feature="t")] == [0, 1, 2, 3]
    assert list(people.check_column_ordering_violations(gt_feature="t", lt_feature="hi")) == []


def test_ordering_violations_without_ids_and_with_missing_values():
    frame = pd.DataFrame({"lo": [3.0, NAN, 5.0, 1.0], "hi": [1.0, 0.0, NAN, 1.0], "t": [0, 0, 0, 0]})
    ds = make(frame, "t", cont=["lo", "hi"], split=1)
    assert rows(ds.check_column_ordering_violations("hi", "lo")) == [(0, {"order_violation_id": 0, "lo": 3.0, "hi": 1.0})]
    frame.loc[3, "lo"] = 2.0
    ds = make(frame, "t", cont=["lo", "hi"], split=1)
    assert rows(ds.check_column_ordering_violations("hi", "lo")) == [
        (0, {"order_violation_id": 0, "lo": 3.0, "hi": 1.0}), (3, {"order_violation_id": 3, "lo": 2.0, "hi": 1.0})]


def test_ordering_check_compares_columns_without_evaluating_their_names():
    # names that would be code in a query text are plain names here
    name = "a` > 0 or @__import__('os').system('exit') or `b"
    frame = pd.DataFrame({name: [5, 1], "b": [1, 2], "t": [0, 0]})
    ds = make(frame, "t", cont=[name, "b"])
    assert [i for i, _ in ds.check_column_ordering_violations(gt_feature="b", lt_feature=name)] == [0]


def test_id_labels_take_the_row_type():
    # a floating-point column makes the row-wise application hand every value over as a float
    frame = pd.DataFrame({"a": [1, 1], "b": [2, 2], "lo": [2.0, 0.0], "hi": [1.0, 1.0], "t": [0, 0]})
    ds = make(frame, "t", cont=["lo", "hi"], ids=["a", "b"])
    labels = [row["order_violation_id"] for _, row in ds.check_column_ordering_violations("hi", "lo")]
    assert labels == ["a=1.0|b=2.0"]
    labels = [row["order_violation_id"] for _, row in ds.check_column_ordering_violations("hi", "lo", ids=("b",))]
    assert labels == ["b=2.0"]


@pytest.mark.parametrize("check", [
    lambda ds: ds.check_column_ordering_violations("hi", "lo", ids=("id", "lo")),
    lambda ds: ds.check_duplicate_row_violations(ids=("lo",)),
])
def test_ids_must_be_id_features(people, check):
    with pytest.raises(ValueError, match=r"^lo is not a valid id feature\.$"):
        check(people)  # raised by the call, before any row is asked for


@pytest.mark.parametrize("gt, lt, bad", [("nope", "lo", "nope"), ("hi", "gone", "gone")])
def test_ordering_check_unknown_columns(people, gt, lt, bad):
    with pytest.raises(ValueError, match=f"^Feature or target {bad} does not exist.$"):
        people.check_column_ordering_violations(gt_feature=gt, lt_feature=lt)


def test_duplicate_rows():
    frame = pd.DataFrame({"a": [1, 2, 1, 3, 1], "b": ["x", "y", "x", "z", "x"], "t": [0, 1, 2, 3, 4]})
    ds = make(frame, "t", cat=["a", "b"], split=2)
    found = rows(ds.check_duplicate_row_violations())
    assert [(i, r["duplicate_record_id"]) for i, r in found] == [(0, 0), (2, 1), (4, 2)]
    assert list(found[0][1]) == ["a", "b", "t", "duplicate_record_id"]
    assert [i for i, _ in ds.check_duplicate_row_violations(duplicate_features_subset=("b", "b"))] == [0, 2, 4]
    assert list(make(frame.iloc[:4], "t", cat=["a", "b"]).check_duplicate_row_violations(("a",))) != []
    assert list(make(frame.iloc[1:4], "t", cat=["a", "b"]).check_duplicate_row_violations()) == []
    with pytest.raises(KeyError):
        ds.check_duplicate_row_violations(duplicate_features_subset=("nope",))


def test_duplicate_rows_with_missing_values_are_reported():
    frame = pd.DataFrame({"a": [NAN, 1.0, NAN, 2.0], "b": ["x", None, "x", None], "c": [1, 2, 1, 2], "t": [0] * 4})
    ds = make(frame, "t", cat=["a", "b", "c"])
    assert [i for i, _ in ds.check_duplicate_row_violations()] == [0, 2]
    assert [i for i, _ in ds.check_duplicate_row_violations(duplicate_features_subset=("b", "c"))] == [0, 1, 2, 3]


def test_duplicate_rows_differing_in_an_id_and_labelled_by_ids():
    frame = pd.DataFrame({"id": [10, 11, 12], "a": ["x", "x", "y"], "t": [0, 0, 0]})
    ds = make(frame, "t", cat=["a"], ids=["id"])
    assert list(ds.check_duplicate_row_violations()) == []  # the identifiers differ
    found = rows(ds.check_duplicate_row_violations(duplicate_features_subset=("a",)))
    assert [(i, r["duplicate_record_id"]) for i, r in found] == [(0, "id=10"), (1, "id=11")]


def test_missing_ids():
    frame = pd.DataFrame({"id": ["a", None, "c", NAN], "other": [1, 2, 3, 4], "v": [0.5, 1.5, 2.5, 3.5], "t": [0] * 4})
    ds = make(frame, "t", cont=["v"], ids=["id", "other"])
    assert [(i, r["missing_record_id"]) for i, r in ds.check_missing_ids("id")] == [(1, "other=2"), (3, "other=4")]
    found = rows(ds.check_missing_ids("id", primary_ids=[]))
    assert [(i, r["missing_record_id"]) for i, r in found] == [(1, 1), (3, 3)]
    assert list(found[0][1]) == ["id", "other", "v", "missing_record_id"]
    assert list(ds.check_missing_ids("other")) == []
    with pytest.raises(KeyError):
        ds.check_missing_ids("nope")
    with pytest.raises(KeyError):
        ds.check_missing_ids("id", primary_ids=["nope"])
    assert list(ds.check_missing_ids("other", primary_ids=["nope"])) == []  # no row, no label


def test_missing_ids_with_the_only_id_feature():
    frame = pd.DataFrame({"id": [1.0, NAN, 3.0], "t": [0, 0, 0]})
    ds = make(frame, "t", ids=["id"], split=1)
    assert [(i, r["missing_record_id"]) for i, r in ds.check_missing_ids("id")] == [(1, 1)]


def test_census_row_checks(census):
    duplicates = rows(census.check_duplicate_row_violations())
    assert len(duplicates) == 49 and [r["duplicate_record_id"] for _, r in duplicates] == list(range(49))
    first = duplicates[0][1]
    features = [c for c in first if c not in ("income", "duplicate_record_id")]
    twins = [i for i, r in duplicates if all(r[c] == first[c] for c in features)]
    assert len(twins) >= 2
    violations = list(census.check_column_ordering_violations(gt_feature="capital-gain", lt_feature="capital-loss"))
    assert len(violations) == 1519
    assert all(r["capital-loss"] > r["capital-gain"] and r["order_violation_id"] == i for i, r in violations)


@pytest.mark.parametrize("first, second", [
    # Long enough for several blocks of NumPy's pairwise sums, and of different lengths.
    (np.random.default_rng(1).normal(3, 2, 9000), np.random.default_rng(2).normal(-1, 5, 20011)),
    (np.random.default_rng(3).exponential(1e6, 130), np.array([0.1])),
    (np.array([-0.0, 0.0, 5e-324]), np.array([1e308, -1e308])),
    # The ways pandas takes: missing values, infinities, integers, empty parts.
    (np.array([1.0, NAN, 4.0]), np.array([2.0])),
    (np.array([1.0, np.inf]), np.array([2.0, 3.0])),
    (np.arange(7), np.array([0.5, 1.5])),
    (np.array([], dtype=float), np.array([2.0, 6.0])),
])
def test_combined_std_is_the_pooled_columns_std(first, second):
    base, other = one_column(first), one_column(second)
    expected = np.std(pd.concat([pd.Series(first), pd.Series(second)]))
    got = base.feature_combined_std(other, "x")
    assert type(got) is type(expected) and np.float64(got).tobytes() == np.float64(expected).tobytes()


def test_combined_std_is_left_to_pandas_where_pandas_reduces_with_bottleneck(monkeypatch):
    # bottleneck sums otherwise than NumPy: where pandas would use it, the columns are joined and
    # reduced by pandas itself.
    import pandas.core.nanops as nanops
    joined = []
    monkeypatch.setattr(nanops, "_USE_BOTTLENECK", True)
    monkeypatch.setattr(pd, "concat", lambda parts: joined.append(1) or np.concatenate([p.to_numpy() for p in parts]))
    base, other = one_column(np.array([1.0, 2.0, 4.0])), one_column(np.array([8.0]))
    assert base.feature_combined_std(other, "x") == np.std([1.0, 2.0, 4.0, 8.0]) and joined == [1]
