"""The prediction caches of the simple and the bias pandas dataset, and `cache_predictions`."""
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from orva.datasets import DatasetSegment, PredictionCache
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from orva.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache
from orva.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache

FEATURES = ["age", "workclass", "hours-per-week"]
KINDS = dict(cat_col=["workclass"], cont_col=["age", "hours-per-week"])


def dataset(census, kind, protected_name="sex"):
    """60 training and 40 validation rows of the census sample; the bias dataset's protected
    attribute is "sex"."""
    train, valid = census.iloc[:60], census.iloc[60:100]
    common = dict(x_train=train[FEATURES], y_train=train["income"], x_valid=valid[FEATURES], y_valid=valid["income"],
                  target_name="income")
    if kind == "simple":
        return SimplePandasDataset(feature_names=FEATURES, categorical_features=KINDS["cat_col"],
                                   continuous_features=KINDS["cont_col"], **common)
    return BiasPandasDataset(col=dict(features_col=FEATURES, **KINDS), protected_train=train["sex"],
                             protected_valid=valid["sex"], protected_name=protected_name, **common)


def predictions(ds, name="predicted", index=None):
    """The validation table a segment search caches: features, target, protected values (bias) and a
    prediction that is right for the older half."""
    table = ds._x_valid.copy()
    table[ds.target_name] = ds._y_valid
    if isinstance(ds, BiasPandasDataset):
        table[ds.protected_name] = ds._protected_valid
    table[name] = ds._y_valid.where(table["age"] >= 38, "<=50K")
    if index is not None:
        table.index = index
    return table


KINDS_OF_DATASET = ["simple", "bias"]


@pytest.fixture(params=KINDS_OF_DATASET)
def ds(request, census):
    return dataset(census, request.param)


def test_cache_classes():
    for cls in (SimplePandasPredictionCache, BiasPandasPredictionCache):
        assert issubclass(cls, PredictionCache) and not cls.__abstractmethods__
        assert [m for m in cls.__dict__ if not m.startswith("_") or m == "__init__"] == [
            "__init__", "get_cache_query", "get_data", "get_target", "get_protected", "get_predicted",
            "set_eval_cache", "set_cache"]


def test_whole_table_is_cached_renumbered(ds):
    assert ds.get_predictions_cache() is None
    table = predictions(ds, index=range(500, 540))
    ds.cache_predictions(table, "predicted", "")
    cache = ds.get_predictions_cache()
    assert isinstance(cache, BiasPandasPredictionCache if isinstance(ds, BiasPandasDataset)
                      else SimplePandasPredictionCache)
    assert list(cache.get_data().index) == list(range(40))
    assert cache.get_data().equals(table.reset_index(drop=True))
    assert list(cache.get_target()) == list(ds._y_valid) and list(cache.get_target().index) == list(range(40))
    assert list(cache.get_predicted()) == list(table["predicted"])
    assert cache._eval_cache is ds._eval_cache[DatasetSegment.VALIDATION]
    table.loc[500, "age"] = -1
    assert cache.get_data().loc[0, "age"] != -1  # the cache keeps its own copy


def test_protected_values(census):
    simple = dataset(census, "simple")
    simple.cache_predictions(predictions(simple), "predicted", "")
    assert simple.get_predictions_cache().get_protected() is None
    assert simple.get_predictions_cache().get_protected("age > 30") is None
    for name in ("sex", None):
        bias = dataset(census, "bias", protected_name=name)
        bias.cache_predictions(predictions(bias), "predicted")  # the condition defaults to the empty text
        cache = bias.get_predictions_cache()
        assert cache._protected_label == (name or "protected")
        assert list(cache.get_protected()) == list(census["sex"].iloc[60:100])
        assert set(cache.get_protected('`workclass` == "Private"')) <= {"Male", "Female"}


def test_simple_cache_predictions_requires_the_condition(census):
    ds = dataset(census, "simple")
    with pytest.raises(TypeError):
        ds.cache_predictions(predictions(ds), "predicted")


@pytest.mark.parametrize("kind", KINDS_OF_DATASET)
def test_condition_with_a_kept_mask_is_answered_through_it(census, kind):
    ds = dataset(census, kind)
    ds.cache_predictions(predictions(ds), "predicted", "")
    cache = ds.get_predictions_cache()
    # the dataset keeps the mask of a condition it evaluated on its validation part ...
    condition = "`age` > 40"
    mask = ds.get_eval(DatasetSegment.VALIDATION, condition)
    assert cache.get_data(condition).equals(cache.get_data()[mask.to_numpy()])
    # ... and the cache reads the kept mask, whatever the text says
    ds._eval_cache[DatasetSegment.VALIDATION]["rows 0 and 2"] = pd.Series([i in (0, 2) for i in range(40)])
    assert list(cache.get_target("rows 0 and 2").index) == [0, 2]


@pytest.mark.parametrize("kind, condition, expected", [
    # pandas syntax, any column of the table
    ("simple", '`predicted` == ">50K" and `age` > 40', lambda t: (t["predicted"] == ">50K") & (t["age"] > 40)),
    # the rule language
    ("bias", '`predicted` == ">50K" and `age` > 40', lambda t: (t["predicted"] == ">50K") & (t["age"] > 40)),
    ("bias", 'not `sex` == "Male" and `age` >= 30', lambda t: (t["sex"] != "Male") & (t["age"] >= 30)),
])
def test_condition_without_a_kept_mask_is_evaluated_on_the_table(census, kind, condition, expected):
    ds = dataset(census, kind)
    table = predictions(ds)
    ds.cache_predictions(table, "predicted", "")
    cache = ds.get_predictions_cache()
    expected = expected(table)
    rows = cache.get_data(condition)
    assert list(rows.index) == list(expected[expected].index)  # row numbers of the cached table
    assert list(cache.get_predicted(condition)) == list(table["predicted"][expected])
    assert condition not in ds._eval_cache[DatasetSegment.VALIDATION]


@pytest.mark.parametrize("kind, condition, error", [
    ("simple", "`salary` > 3", UndefinedVariableError),
    ("simple", "age >", SyntaxError),
    ("bias", "`salary` > 3", KeyError),
    ("bias", "`age` ~ 3", ValueError),
])
def test_condition_errors_reach_the_caller(census, kind, condition, error):
    ds = dataset(census, kind)
    ds.cache_predictions(predictions(ds), "predicted", "")
    with pytest.raises(error):
        ds.get_predictions_cache().get_target(condition)
    with pytest.raises(error):
        ds.cache_predictions(predictions(ds, "other"), "other", condition)
    assert ds.get_predictions_cache()._predicted_label == "predicted"  # the cache is unchanged


def test_selections_are_memoised_per_cache_and_dropped_with_the_table(ds):
    ds.cache_predictions(predictions(ds), "predicted", "")
    cache = ds.get_predictions_cache()
    first = cache.get_cache_query("`age` > 50")
    assert cache.get_data("`age` > 50") is first and cache.get_cache_query("`age` > 50") is first
    before = list(cache.get_predicted("`age` > 50"))
    # a second table under another prediction name: the same cache, the new table's values
    table = predictions(ds, "flipped").assign(flipped=lambda t: t["flipped"].map({">50K": "<=50K", "<=50K": ">50K"}))
    ds.cache_predictions(table, "flipped", "")
    assert ds.get_predictions_cache() is cache
    after = cache.get_predicted("`age` > 50")
    assert after.name == "flipped" and list(after) == list(table["flipped"][table["age"] > 50]) != before
    assert all(key[0] is not cache or rows is not first for key, rows in type(cache)._query_memo.items())


def test_memo_is_bounded(census):
    ds = dataset(census, "simple")
    ds.cache_predictions(predictions(ds), "predicted", "")
    cache = ds.get_predictions_cache()
    for age in range(200):
        cache.get_cache_query(f"`age` > {age}")
    memo = SimplePandasPredictionCache._query_memo
    assert len(memo) == 128 and (cache, "`age` > 199") in memo and (cache, "`age` > 0") not in memo


@pytest.mark.parametrize("kind, condition", [("simple", '`workclass` == "Private"'), ("bias", '`workclass` == "Private"')])
def test_cache_filled_under_a_condition_reads_its_own_table(census, kind, condition):
    ds = dataset(census, kind)
    # the dataset has evaluated the condition on its validation part: a mask over all 40 rows
    ds.get_eval(DatasetSegment.VALIDATION, condition)
    table = predictions(ds)
    ds.cache_predictions(table, "predicted", condition)
    cache = ds.get_predictions_cache()
    kept = table[table["workclass"] == "Private"]
    assert cache.get_data().equals(kept.reset_index(drop=True))
    # every cached row satisfies the condition: the validation mask would pick other rows
    assert cache.get_data(condition).equals(cache.get_data())
    assert cache._eval_cache is None
    # caching the whole part again links the masks again
    ds.cache_predictions(table, "predicted", "")
    assert cache._eval_cache is ds._eval_cache[DatasetSegment.VALIDATION]


def test_empty_condition_is_not_a_query(census):
    simple, bias = dataset(census, "simple"), dataset(census, "bias")
    simple.cache_predictions(predictions(simple), "predicted", "")
    bias.cache_predictions(predictions(bias), "predicted")
    with pytest.raises(ValueError):
        simple.get_predictions_cache().get_cache_query("")
    with pytest.raises(IndexError):
        bias.get_predictions_cache().get_cache_query("")


def test_unknown_label_fails_when_read(census):
    ds = dataset(census, "simple")
    ds.cache_predictions(predictions(ds), "missing", "")
    cache = ds.get_predictions_cache()
    assert len(cache.get_target()) == 40
    with pytest.raises(KeyError):
        cache.get_predicted()
