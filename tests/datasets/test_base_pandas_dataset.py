"""The pandas dataset core: construction, members, feature views and typing, condition masks."""
import inspect
import re
import uuid
from unittest import mock

import numpy as np
import pandas as pd
import pandas.core.internals.api as internals_api
import pytest

from orva.datasets.abstract_dataset import DatasetSegment
from orva.datasets.backend import DataBackend
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from orva.datasets.utils import Cache
from pandas_core import PandasDataset


FEATURES = ["age", "sex", "hours", "person", "day"]  # three plain features, one id, one date


def part(rows, start):
    """A feature table of `rows` rows labelled from `start` (as a filtered frame would be)."""
    index = range(start, start + 2 * rows, 2)
    return pd.DataFrame({
        "age": np.arange(20, 20 + 10 * rows, 10)[:rows],
        "sex": (["M", "F", "M", "F", "M"] * 3)[:rows],
        "hours": np.linspace(10.0, 50.0, rows),
        "person": [f"p{start + i}" for i in range(rows)],
        "day": pd.date_range("2024-01-01", periods=rows),
    }, index=index)


def target(rows, start, name="income"):
    return pd.Series(np.arange(rows) % 2, index=range(start, start + 2 * rows, 2), name=name)


def build(**overrides):
    kwargs = dict(
        x_train=part(5, 100), y_train=target(5, 100), x_valid=part(4, 7), y_valid=target(4, 7),
        x_test=part(3, 50), y_test=target(3, 50), feature_names=FEATURES, categorical_features=["sex"],
        continuous_features=["age", "hours"], id_features=["person"], date_features=["day"], target_name="income",
    )
    kwargs.update(overrides)
    return PandasDataset(**kwargs)


@pytest.fixture
def ds():
    return build()


def with_predictions(**overrides):
    return build(prediction_train=target(5, 100, "pred"), prediction_valid=target(4, 7, "pred"),
                 prediction_test=target(3, 50, "pred"), prediction_name="pred", prediction_categorical=False,
                 **overrides)


# --- construction -----------------------------------------------------------------------------

def test_construction_stores_numbered_parts_and_combined_tables():
    ds = with_predictions()
    for name, rows in (("_x_train", 5), ("_x_valid", 4), ("_x_test", 3), ("_y_valid", 4), ("_prediction_test", 3)):
        assert list(getattr(ds, name).index) == list(range(rows))
    assert list(ds._all_features.index) == list(range(12)) and list(ds._all_target.index) == list(range(12))
    assert list(ds._all_features["person"]) == [f"p{i}" for i in (100, 101, 102, 103, 104, 7, 8, 9, 10, 50, 51, 52)]
    assert list(ds._all_data.columns) == FEATURES + ["income", "pred"]
    assert list(ds._all_training.columns) == list(ds._all_testing.columns) == FEATURES + ["income", "pred"]
    assert list(ds._all_validation["income"]) == [0, 1, 0, 1]
    assert (ds._date_indices, ds._id_indices, ds._non_date_id_indices) == ([4], [3], [0, 1, 2])
    assert sorted(ds._categorical_features) == ["sex"] and sorted(ds._continuous_features) == ["age", "hours"]
    assert (ds._overall_checksum, ds._checksum) == ("", {})
    assert list(ds._eval_cache) == list(DatasetSegment)
    assert all(type(c) is Cache and c.maxlen == 32 and len(c) == 0 for c in ds._eval_cache.values())
    assert all(ds._all_data[c].dtype == ds._x_train[c].dtype for c in FEATURES)


def test_combined_tables_hold_the_parts_columns_once_and_keep_their_own_changes():
    ds = with_predictions()
    # (columns of the target's type are joined into one array with it by pandas)
    assert np.shares_memory(ds._all_data["hours"].to_numpy(), ds._all_features["hours"].to_numpy())
    assert np.shares_memory(ds._all_training["hours"].to_numpy(), ds._x_train["hours"].to_numpy())
    ds._all_training["hours"] = 0.0  # replacing a column of one table leaves the others as they were
    ds._all_data["age"] = -1
    assert list(ds._x_train["hours"]) == list(np.linspace(10.0, 50.0, 5)) and ds._all_features["age"].min() == 20
    assert list(ds._all_validation["age"]) == [20, 30, 40, 50]


def test_construction_from_names_and_kinds_alone():
    ds = PandasDataset(feature_names=["a", "b"], categorical_features=["a"], continuous_features=["b"])
    for x, y, p in ((ds._x_train, ds._y_train, ds._prediction_train), (ds._x_test, ds._y_test, ds._prediction_test)):
        assert list(x.columns) == ["a", "b"] and len(x) == 0
        assert (y.dtype, y.name, len(y)) == (np.int64, "target", 0)
        assert (p.dtype, p.name, len(p)) == (np.int64, None, 0)
    assert (ds.number_of_samples, ds.target_name, ds.name, ds.prediction_name) == (0, "target", None, None)
    bare = PandasDataset(feature_names=[])
    assert list(bare._all_data.columns) == ["target"] and len(bare._all_data) == 0


def test_kinds_are_normalised():
    ds = build(categorical_features=["sex", "sex", "person"], date_features=["day", "person"])
    assert ds._categorical_features == ["sex"] and (ds._id_indices, ds._date_indices) == ([3], [3, 4])
    assert ds._non_date_id_indices == [0, 1, 2] and ds.date_feature_names == ("person", "day")


def test_without_prediction_name_predictions_are_stored_but_not_combined():
    ds = build(prediction_valid=target(4, 7, "pred"))
    assert list(ds._prediction_valid) == [0, 1, 0, 1] and len(ds._all_prediction) == 4
    assert "pred" not in ds._all_data.columns and "pred" not in ds._all_validation.columns
    assert not ds.has_predictions


@pytest.mark.parametrize("overrides, message", [
    (dict(feature_names=None), "No feature names specified."),
    (dict(categorical_features=["sex", "zip"]), 'Categorical feature "zip" not present in features.'),
    (dict(continuous_features=["zip"]), 'Continuous feature "zip" not present in features.'),
    (dict(date_features=["zip"]), 'Date feature "zip" not present in features.'),
    (dict(id_features=["zip"]), 'ID feature" zip" not present in features.'),
    (dict(continuous_features=["age", "hours", "sex"], id_features=["person", "sex"]),
     "Features ['sex'] are  both categorical and continuous."),
    (dict(continuous_features=["hours"], date_features=[]), "Category of features {'age', 'day'}  are not specified."),
    (dict(feature_names=FEATURES + ["extra"], continuous_features=["age", "hours", "extra"]),
     "Expecting 5 feature names  but you provided 6."),
    (dict(x_valid=part(4, 0).drop(columns="hours")), "Expecting 5 features in validation data but you provided 4."),
    (dict(x_test=part(3, 0).assign(extra=1)), "Expecting 5 features in test data but you provided 6."),
    # a target or prediction of another length than its features would be padded with missing values
    (dict(y_valid=target(3, 0)), "Expecting 4 rows in y_valid (as in x_valid) but you provided 3."),
    (dict(y_test=None, x_test=None, y_train=target(6, 0)), "Expecting 5 rows in y_train (as in x_train) but you provided 6."),
    (dict(prediction_test=target(2, 0), prediction_name="p"),
     "Expecting 3 rows in prediction_test (as in x_test) but you provided 2."),
    (dict(x_test=None, y_test=None, prediction_test=target(2, 0)), "Expecting 0 rows in prediction_test (as in x_test) but you provided 2."),
])
def test_construction_errors(overrides, message):
    if "{'age', 'day'}" in message:  # a set prints in no defined order
        message = re.escape(message).replace(re.escape("{'age', 'day'}"), r"\{'(age|day)', '(age|day)'\}")
    else:
        message = re.escape(message)
    with pytest.raises(ValueError, match=f"^{message}$"):
        build(**overrides)


def test_absent_parts_keep_the_feature_types():
    ds = build(x_valid=None, y_valid=None, x_test=None, y_test=None)
    assert list(ds.features_validation.columns) == ["age", "sex", "hours"] and ds.number_of_validation_samples == 0
    assert ds._all_features.dtypes.equals(part(5, 0).dtypes)
    assert ds.is_numerical("age") and ds.is_numerical("income") and not ds.is_numerical("sex")
    assert len(ds.feature_validation("age")) == 0


@pytest.mark.parametrize("values, dtype, expected", [
    ([1, None, 3, 4, 5], "Int64", np.array([1.0, np.nan, 3.0, 4.0, 5.0])),   # missing: floats with NaN
    ([1, 2, 3, 4, 5], "Int64", np.array([1, 2, 3, 4, 5])),                  # none missing: its NumPy type
    ([1.5, None, 3.0, 4.0, 5.0], "Float64", np.array([1.5, np.nan, 3.0, 4.0, 5.0])),
    ([True, None, False, True, True], "boolean", np.array([1.0, np.nan, 0.0, 1.0, 1.0])),
    ([True, False, False, True, True], "boolean", np.array([True, False, False, True, True])),
    (["a", None, "b", "a", "b"], "string", np.array(["a", np.nan, "b", "a", "b"], dtype=object)),
])
def test_nullable_features_are_read_as_numpy_types(values, dtype, expected):
    """Nullable columns are held as NumPy holds numbers and text, missing values as NaN, so that every
    measure and search reads them as it reads the plain column."""
    x = part(5, 100).assign(hours=pd.array(values, dtype=dtype))
    column = build(x_train=x).features_training["hours"]
    assert column.dtype == expected.dtype
    assert pd.Series(column.to_numpy()).equals(pd.Series(expected))  # NaN where NaN


def test_identity_history_and_the_callers_lists():
    history = [("id", "name", {"x_train": "abc"})]
    ids, dates = ["person"], ["day"]
    a, b = build(history=history, id_features=ids, date_features=dates), build()
    assert a.history is history and a.get_dataset_history() is history
    assert b.history == [] and b.history is not build().history
    assert a.id != b.id and a.id == a.id and uuid.UUID(a.id).version == 4 and len(a.id) == 36
    a.categorical_features = ["person", "day"]  # re-typing edits the dataset's lists, not the caller's
    assert (ids, dates) == (["person"], ["day"]) and a._id_features == [] and a._date_features == []


# --- members and simple accessors --------------------------------------------------------------

def test_simple_accessors(ds):
    assert ds.data_backend is DataBackend.PANDAS
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (5, 1, 1)
    assert ds.all_feature_names == tuple(FEATURES)
    assert ds.checksum is ds.get_dataset_checksum() is ds._checksum and ds.overall_checksum == ""
    assert ds.all_features is ds._all_features and ds.target is ds._all_target
    assert ds.target_validation is ds._y_valid and ds.prediction_testing is ds._prediction_test
    assert ds.categorical_features == ("sex",) and ds.categorical_features is not ds.categorical_features
    assert ds.is_target_categorical() and ds.target_categorical and not ds.is_target_continuous()
    assert ds.prediction_categorical and not build(target_categorical=False).prediction_categorical
    assert not with_predictions().prediction_categorical  # the prediction's own flag once it has one
    assert ds.get_restricted_features() == ("income",)


def test_to_dataframe_converts_a_new_table():
    ds = build(x_valid=part(4, 7).assign(age=[1.0, np.nan, 3.0, 4.0]))
    a, b = ds.to_dataframe(), ds.to_dataframe()
    assert a is not b and a.equals(b) and a is not ds._all_data
    assert str(a["age"].dtype) == "Int64" and a["age"].isna().sum() == 1 and str(a["sex"].dtype) == "string"


def test_member_surface():
    assert inspect.getmodule(BasePandasDatasetMixin).__doc__ == (
        "Implementation of the Simple dataset class using pandas and numpy")
    assert BasePandasDatasetMixin.__bases__ == (object,) and BasePandasDatasetMixin.__init__.__isabstractmethod__
    params = inspect.signature(BasePandasDatasetMixin.__init__).parameters
    assert list(params)[1:4] == ["x_train", "y_train", "prediction_train"] and len(params) == 21
    assert params["prediction_categorical"].default is True and params["history"].default is None
    assert inspect.getdoc(BasePandasDatasetMixin.feature).startswith(
        "Returns all data in the dataset for the specified feature.")
    assert inspect.getdoc(BasePandasDatasetMixin.feature_names).startswith(
        "Return the names of the features stored in the dataset excluding the id\nand date features")
    assert str(inspect.signature(BasePandasDatasetMixin.get_eval)).startswith("(self, segment")
    assert BasePandasDatasetMixin.feature_validation.cache_info().maxsize == 128


# --- feature views and typing ------------------------------------------------------------------

def test_split_views_and_names(ds):
    assert list(ds.features.columns) == ["age", "sex", "hours"] and len(ds.features) == ds.number_of_samples == 12
    assert list(ds.id_features_training["person"]) == [f"p{i}" for i in range(100, 105)]
    assert list(ds.date_features_testing.columns) == ["day"] and len(ds.date_features_testing) == 3
    assert ds.features_validation is not ds.features_validation
    assert (ds.feature_names, ds.id_feature_names, ds.date_feature_names) == (("age", "sex", "hours"), ("person",), ("day",))
    plain = build(feature_names=["age", "sex", "hours"], x_train=part(5, 0)[["age", "sex", "hours"]],
                  x_valid=None, y_valid=None, x_test=None, y_test=None, id_features=None, date_features=None)
    assert plain.id_features.shape == (5, 0) and plain.id_feature_names == plain.date_feature_names == ()
    assert plain.feature_names == ("age", "sex", "hours")


def test_kind_tests(ds):
    assert ds.is_categorical_feature("sex") and ds.is_continuous_feature("age") and not ds.is_continuous_feature("sex")
    assert ds.is_id_feature("person") and ds.is_date_feature("day") and not ds.is_id_feature("day")
    assert ds.is_numerical("hours") and ds.is_numerical("income") and not ds.is_numerical("day")
    with pytest.raises(KeyError):
        ds.is_numerical("zip")


def test_single_feature_reads(ds):
    assert list(ds.feature("age").index) == list(range(12))
    assert list(ds.feature("person")[5:7]) == ["p7", "p8"]
    assert list(ds.feature_training("age").index) == list(range(5))
    selected = ds.feature_testing("age", "`age` >= 30")
    assert list(selected.index) == [1, 2] and list(selected) == [30, 40]
    assert len(ds.feature_testing("age", "`age` > 1000")) == 0
    assert list(ds.feature("age", "`income` == 1").index) == [1, 3, 6, 8, 10]
    for read in (ds.feature, ds.feature_validation):
        with pytest.raises(ValueError, match="^Unknown feature income$"):
            read("income")
    with pytest.raises(pd.errors.UndefinedVariableError):
        ds.feature_validation("age", "`income` == 1")  # the target is no column of a single part


def test_feature_validation_is_memoised(ds):
    BasePandasDatasetMixin.feature_validation.cache_clear()  # earlier tests may have filled it
    a = ds.feature_validation("sex", "`age` > 20")
    assert ds.feature_validation("sex", "`age` > 20") is a and list(a.index) == [1, 2, 3]
    assert ds.feature_validation("sex") is ds.feature_validation("sex")
    before = BasePandasDatasetMixin.feature_validation.cache_info().currsize
    ds.feature_validation(name="sex")  # passed by keyword: another entry
    assert BasePandasDatasetMixin.feature_validation.cache_info().currsize == before + 1
    assert ds.feature_training("sex", "`age` > 20") is not ds.feature_training("sex", "`age` > 20")


def test_retyping(ds):
    ds.categorical_features = ["age", "income"]  # the target is accepted and dropped
    assert set(ds.categorical_features) == {"age"} and set(ds.continuous_features) == {"sex", "hours"}
    ds.continuous_features = []
    assert set(ds.categorical_features) == {"age", "sex", "hours"} and ds.continuous_features == ()
    with pytest.raises(ValueError) as failed:
        ds.categorical_features = ["sex", "zip", "code"]
    assert re.fullmatch(r"Feature\(s\) \{'(zip|code)', '(zip|code)'\} not in dataset features\.", str(failed.value))
    assert set(ds.categorical_features) == {"age", "sex", "hours"}  # unchanged


def test_retyping_an_identifier(ds):
    ds.categorical_features = ["sex", "person"]
    assert not ds.is_id_feature("person") and ds.is_categorical_feature("person")
    assert ds.feature_names == ("age", "sex", "hours", "person") and ds.number_of_id_features == 0
    assert list(ds.id_features.columns) == ["person"] and "person" not in ds.features.columns
    assert ds.id_feature_names == ("person",)


# --- condition masks ---------------------------------------------------------------------------

def test_masks_are_cached_per_part_and_condition(ds):
    mask = ds.get_eval(DatasetSegment.TESTING, "`age` > 20")
    assert ds.get_eval(DatasetSegment.TESTING, "`age` > 20") is mask and list(mask.index) == [0, 1, 2]
    assert list(ds.get_eval(DatasetSegment.ALL, "`age` > 20").index) == list(range(12))
    spaced = ds.get_eval(DatasetSegment.TESTING, "`age`>20")
    assert spaced is not mask and spaced.equals(mask) and len(ds._eval_cache[DatasetSegment.TESTING]) == 2
    assert list(ds.get_eval(DatasetSegment.ALL, "`income` == 1")) == list(ds.target == 1)
    with pytest.raises(pd.errors.UndefinedVariableError):
        ds.get_eval(DatasetSegment.VALIDATION, "`income` == 1")
    assert len(ds._eval_cache[DatasetSegment.VALIDATION]) == 0
    with pytest.raises(KeyError):
        ds.get_eval(2, "`age` > 20")


def test_the_mask_cache_keeps_its_bound_per_part(ds):
    first = ds.get_eval(DatasetSegment.TRAINING, "`age` > 0")
    ds.get_eval(DatasetSegment.TESTING, "`age` > 0")
    for k in range(1, 33):
        ds.get_eval(DatasetSegment.TRAINING, f"`age` > {k}")
    training = ds._eval_cache[DatasetSegment.TRAINING]
    assert len(training) == 32 and "`age` > 0" not in training and "`age` > 1" in training
    assert "`age` > 0" in ds._eval_cache[DatasetSegment.TESTING]
    assert ds.get_eval(DatasetSegment.TRAINING, "`age` > 0") is not first


def test_rules_written_by_the_system_never_reach_pandas(ds, monkeypatch):
    calls = []
    original = pd.DataFrame.eval

    def spy(self, expr, **kwargs):
        calls.append((expr, kwargs))
        return original(self, expr, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "eval", spy)
    rules = ["35.0 < `age` <= 50.0", "not `sex` in ['F'] and `hours` >= 20.0", "`person` == 'p101' and `income` == 1",
             "not `day` > '2024-01-02'"]
    masks = [ds.get_eval(DatasetSegment.ALL, rule) for rule in rules]
    assert calls == []
    for rule, mask in zip(rules, masks):
        pd.testing.assert_series_equal(mask, original(ds._all_data, rule))
    # a caller's own pandas expression goes to pandas, with nothing of the caller's scope
    own = ds.get_eval(DatasetSegment.VALIDATION, "age > 30 or sex == 'M'")
    assert calls == [("age > 30 or sex == 'M'", {"local_dict": {}, "global_dict": {}})]
    assert list(own) == [True, False, True, True]
    secret = 1  # noqa: F841  (a local the expression must not see)
    with pytest.raises(pd.errors.UndefinedVariableError):
        ds.get_eval(DatasetSegment.VALIDATION, "age > @secret")


# --- the parts held once ------------------------------------------------------------------------

def random_part(rng, rows, start, retype=None):
    """Random features of every column type, labelled from `start`; `retype` maps columns to other types."""
    frame = pd.DataFrame({
        "age": rng.integers(0, 90, rows), "sex": rng.choice(["M", "F"], rows).astype(object),
        "hours": rng.normal(40, 9, rows), "person": [f"p{start + i}" for i in range(rows)],
        "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 400, rows), unit="D"),
    }, index=rng.permutation(np.arange(start, start + rows)))
    return frame.astype(retype or {})


# (rows of each part, types the validation part holds otherwise, validation columns reordered, target types)
HELD_ONCE_CASES = [
    ((50, 20, 10), None, False, ("int64",) * 3),
    ((50, 0, 10), None, False, ("int64",) * 3),
    ((0, 30, 0), None, False, ("int64",) * 3),
    ((50, 20, 10), {"age": "float64"}, False, ("int64",) * 3),     # the stack widens a part's type
    ((50, 20, 10), {"sex": "category"}, False, ("int64",) * 3),    # categories of one part only
    ((50, 20, 10), None, True, ("int64",) * 3),                    # a part's columns in another order
    ((50, 20, 10), None, False, ("object", "object", "int64")),   # text target, an empty part of integers
    ((50, 20, 10), None, False, ("int64", "float64", "int64")),
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("rows, retype, reorder, target_types", HELD_ONCE_CASES)
@pytest.mark.parametrize("numpy_blocks", [False, True])  # True: every column in a NumPy block, types interleaved
def test_parts_are_rows_of_the_stack_where_it_keeps_them(seed, rows, retype, reorder, target_types, numpy_blocks):
    rng = np.random.default_rng(seed)
    starts = (1000, 5000, 9000)
    xs = [random_part(rng, n, s, retype if i == 1 else None) for i, (n, s) in enumerate(zip(rows, starts))]
    if numpy_blocks:
        xs = [x.assign(day=x["day"].astype("int64")).copy() for x in xs]  # (a copy is consolidated)
    if reorder:
        xs[1] = xs[1][FEATURES[::-1]]
    ys = [pd.Series(rng.integers(0, 2, n), index=x.index, name="income").astype(t)
          if t != "object" else pd.Series(rng.choice([">50K", "<=50K"], n).astype(object), index=x.index, name="income")
          for n, x, t in zip(rows, xs, target_types)]
    if target_types[2] == "int64" and target_types[0] == "object":
        ys[2] = None  # absent: an empty integer target
    given = dict(x_train=xs[0], y_train=ys[0], x_valid=xs[1], y_valid=ys[1], x_test=xs[2], y_test=ys[2])
    with mock.patch.object(internals_api, "make_block", wraps=internals_api.make_block) as made:
        ds = build(**given)
    # Parts of one layout of NumPy blocks (same columns, same types) are stacked block by block, the
    # others by concat. (An empty part's column of text is one of floats.)
    one_layout = retype is None and not reorder and all(x.dtypes.equals(xs[0].dtypes) for x in xs)
    assert made.called == (numpy_blocks and one_layout)

    # The general way: every part a copy numbered 0..n-1, the stack a copy of those.
    def reset(p):
        return p.reset_index(drop=True)

    held = [(["_x_train", "_x_valid", "_x_test"], "_all_features", [ds._x_train, ds._x_valid, ds._x_test], xs),
            (["_y_train", "_y_valid", "_y_test"], "_all_target", [ds._y_train, ds._y_valid, ds._y_test],
             [y if y is not None else pd.Series(dtype="int64", name="income") for y in ys])]
    for names, stack_name, parts, originals in held:
        stack = getattr(ds, stack_name)
        expected_stack = reset(pd.concat([reset(p) for p in originals]))
        assert_equal = pd.testing.assert_frame_equal if stack.ndim == 2 else pd.testing.assert_series_equal
        assert_equal(stack, expected_stack, check_exact=True)
        for name, held_part, original in zip(names, parts, originals):
            assert_equal(held_part, reset(original), check_exact=True, check_index_type=True, obj=name)
            keeps = len(original) > 0 and list(original.dtypes if original.ndim == 2 else [original.dtype]) == list(
                stack.dtypes if stack.ndim == 2 else [stack.dtype]) and (original.ndim == 1 or list(original.columns) == list(stack.columns))
            first = held_part.iloc[:, 0] if held_part.ndim == 2 else held_part
            assert np.shares_memory(first.to_numpy(), stack.iloc[:, 0].to_numpy() if stack.ndim == 2 else stack.to_numpy()) == keeps
    # The dataset holds its own data: the caller's frames changed in place leave it as it was.
    before = ds._all_features.copy()
    for x in xs:
        if len(x):
            x.loc[:, "hours"] = -1.0
    pd.testing.assert_frame_equal(ds._all_features, before, check_exact=True)
    # The stack's columns of one type share one block before the views are taken: pandas would
    # otherwise merge them on first use into new memory of the stack alone.
    assert ds._all_features._mgr.is_consolidated()
