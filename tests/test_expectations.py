"""Expectation validators on pandas datasets, JSON suites, flattened results and suites from profiles."""
import gc
import math
from types import SimpleNamespace

import pandas as pd
import pytest

import orva.expectations as ex
from orva.dataprofile.dataprofile import FeatureDataProfile, FeatureType
from orva.datasets.pandas import BiasPandasDataset, SimplePandasDataset

FRAME = pd.DataFrame({"age": [20, 35, 50, 70], "sex": ["m", "f", "f", "m"], "y": [0, 1, 0, 1]})


def simple(frame=FRAME):
    return SimplePandasDataset(x_train=frame[["age", "sex"]], y_train=frame["y"], feature_names=["age", "sex"],
                               categorical_features=["sex"], continuous_features=["age"], target_name="y")


def bias(frame=FRAME):
    return BiasPandasDataset(x_train=frame[["age"]], y_train=frame["y"], protected_train=frame["sex"],
                             col={"features_col": ["age"], "cat_col": [], "cont_col": ["age"]},
                             target_name="y", protected_name="sex")


# --- a stand-in for the expectation library: records what the module asks of it ---------------

class FakeSource:
    def __init__(self):
        self.assets = {}

    def get_asset_names(self):
        return list(self.assets)

    def add_dataframe_asset(self, dataframe, name):
        self.assets[name] = SimpleNamespace(build_batch_request=lambda dataframe: ("batch", dataframe))

    def get_asset(self, name):
        return self.assets[name]


class FakeContext:
    def __init__(self, project_config=None):
        self.project_config = project_config
        self.datasources = {}
        self.suites = []
        self.sources = SimpleNamespace(add_pandas=lambda name: self.datasources.setdefault(name, FakeSource()))

    def add_or_update_expectation_suite(self, expectation_suite_name):
        self.suites.append(expectation_suite_name)

    def get_validator(self, **kwargs):
        return FakeValidator(self, kwargs)


class FakeValidator:
    def __init__(self, context, request):
        self.data_context, self.request = context, request


@pytest.fixture
def fake_library(monkeypatch):
    monkeypatch.setattr(ex, "gx", SimpleNamespace(), raising=False)
    monkeypatch.setattr(ex, "DataContextConfig", lambda store_backend_defaults: ("config", store_backend_defaults),
                        raising=False)
    monkeypatch.setattr(ex, "InMemoryStoreBackendDefaults", lambda: "in-memory", raising=False)
    monkeypatch.setattr(ex, "EphemeralDataContext", FakeContext, raising=False)


def test_missing_library_is_reported_before_the_dataset_kind(monkeypatch):
    monkeypatch.setattr(ex, "gx", ex.NO_GE_MODULE)
    for dataset in (simple(), object()):
        with pytest.raises(ImportError, match="^Great Expectations module must be installed to use this functionality$"):
            ex.get_validator(dataset)
        with pytest.raises(ImportError):
            ex.get_context(dataset)


def test_validator_is_cached_weakly_per_dataset(fake_library):
    ds = simple()
    validator = ex.get_validator(ds)
    context = validator.data_context
    assert context.project_config == ("config", "in-memory")
    assert context.suites == ["orva-expectations"] and validator.interactive_evaluation is False
    assert validator.request["datasource_name"] == f"ORVA Dataset {ds.id}"
    assert validator.request["data_asset_name"] == "dataset"
    assert validator.request["expectation_suite_name"] == "orva-expectations"
    kind, frame = validator.request["batch_request"]
    pd.testing.assert_frame_equal(frame, ds.to_dataframe())
    # While held: the same validator and context, a passed context ignored.
    assert ex.get_validator(ds, FakeContext()) is validator and ex.get_context(ds) is context
    del validator, context
    gc.collect()
    assert ds not in ex._VALIDATORS_BY_DATASET
    again = ex.get_validator(ds)
    assert again.data_context.suites == ["orva-expectations"]


def test_shared_caller_context(fake_library):
    context = FakeContext()
    first, second = simple(), bias(FRAME.assign(age=[1, 2, 3, 4]))
    v1, v2 = ex.get_validator(first, context), ex.get_validator(second, context)
    assert v1.data_context is v2.data_context is context
    # One datasource with its one asset per dataset, named by its identifier; a dataset registered
    # again reuses its own.
    sources = [f"ORVA Dataset {first.id}", f"ORVA Dataset {second.id}"]
    assert list(context.datasources) == sources
    assert all(source.get_asset_names() == ["ORVA Dataset"] for source in context.datasources.values())
    assert list(v2.request["batch_request"][1]["age"]) == [1, 2, 3, 4]
    assert list(ex._get_batch_request(first, context)[1]["age"]) == [20, 35, 50, 70]
    assert list(context.datasources) == sources


def test_non_pandas_dataset_is_refused(fake_library):
    with pytest.raises(TypeError, match="^We can only operate on ORVA Pandas datasets$"):
        ex.get_validator(object())


def test_json_suite_calls_expectations_in_order():
    calls = []

    class Recorder:
        def __getattr__(self, name):
            return lambda **kwargs: calls.append((name, kwargs))

    ex.add_json_suite_to_validator(Recorder(), [
        {"expect_column_values_to_not_be_null": "age"},
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
        {},
        {"expect_compound_columns_to_be_unique": ["a", "b"]},
    ])
    assert calls == [
        ("expect_column_values_to_not_be_null", {"column": "age"}),
        ("expect_column_values_to_be_between", {"column": "age", "min_value": 0, "max_value": 120}),
        ("expect_compound_columns_to_be_unique", {"column": ["a", "b"]}),
    ]
    with pytest.raises(AttributeError):
        ex.add_json_suite_to_validator(SimpleNamespace(), [{"expect_nothing": "age"}])


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (math.nan, math.nan)),
    ({"column": "age", "min_value": 0, "max_value": 120}, (0, 120)),
    ({"max_value": 5, "mostly": 0.9}, (math.nan, 5)),
    ({"minimum": 3, "min_value": None}, (None, math.nan)),
])
def test_min_max_threshold(kwargs, expected):
    got = ex.get_min_max_threshold(kwargs)
    assert len(got) == 2
    for g, e in zip(got, expected):
        assert (isinstance(g, float) and math.isnan(g)) if isinstance(e, float) and math.isnan(e) else g == e


def outcome(success, name, kwargs, result):
    return SimpleNamespace(success=success, result=result,
                           expectation_config=SimpleNamespace(expectation_type=name, kwargs=kwargs))


def test_expectation_results_flatten_the_first_validation_result():
    first = SimpleNamespace(results=[
        outcome(True, "expect_column_values_to_be_between", {"column": "age", "min_value": 0},
                {"element_count": 4, "unexpected_count": 0}),
        outcome(False, "expect_compound_columns_to_be_unique", {"column_list": ["age", "income"]}, {}),
        outcome(True, "expect_table_row_count_to_equal", {"value": 4}, {"element_count": 4}),
    ])
    second = SimpleNamespace(results=[outcome(True, "other", {}, {})])
    results = ex.get_expectation_results(SimpleNamespace(list_validation_results=lambda: [first, second]))
    assert [r[:5] for r in results] == [
        (True, "expect_column_values_to_be_between", "age", 4, 0),
        (False, "expect_compound_columns_to_be_unique", "age, income", None, None),
        (True, "expect_table_row_count_to_equal", None, 4, None),
    ]
    assert results[0].threshold[0] == 0 and math.isnan(results[0].threshold[1])
    assert ex.ExpectationResult._fields == ("success", "name", "column", "count", "failed", "threshold")
    assert ex.ExpectationResult.__doc__ == "Normalised expectation result"
    assert ex.get_expectation_results(SimpleNamespace(list_validation_results=lambda: [])) == []


# --- suites from profiles -----------------------------------------------------------------------

def test_continuous_profile():
    record = FeatureDataProfile(feature="Age", minimum=17.0, maximum=90.0, condition="`sex` == 'f'")
    assert ex.expectations_from_data_profile(record, 0.25) == [
        {"expect_column_values_to_be_between": {"column": "Age", "min_value": 17.0, "max_value": 90.0,
                                                "mostly": 0.75, "row_condition": "`sex` == 'f'",
                                                "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "Age", "mostly": 0.75}},
    ]
    bare = ex.expectations_from_data_profile(FeatureDataProfile(feature="x"), margin=0)
    between = bare[0]["expect_column_values_to_be_between"]
    assert math.isnan(between["min_value"]) and math.isnan(between["max_value"])
    assert between["mostly"] == 1 and between["row_condition"] is None
    assert bare[1]["expect_column_values_to_not_be_null"]["mostly"] == 1


@pytest.mark.parametrize("kind, distinct, margin, missing, bounds, mostly", [
    (FeatureType.Categorical, 100, 0.1, 0.0, (90.0, 110.0), 0.9),
    (FeatureType.Categorical, 5, 0.5, 0.0, (2.5, 7.5), 0.5),
    (FeatureType.Categorical, 0, 0.1, 0.0, (0, 0), 0.9),
    (FeatureType.ID, 10, 0, 0.0, (10, 10), 1),
    (FeatureType.Date, 10, 0.1, 0.2, (9.0, 11.0), 0.8),
])
def test_count_profiles(kind, distinct, margin, missing, bounds, mostly):
    record = FeatureDataProfile(feature="Job", type=kind, distinct_values=distinct, missing_values_percentage=missing)
    first, second = ex.expectations_from_data_profile(record, margin)
    args = first["expect_column_unique_value_count_to_be_between"]
    assert list(args) == ["column", "min_value", "max_value", "row_condition", "result_format"]
    assert (args["min_value"], args["max_value"]) == pytest.approx(bounds)
    assert second == {"expect_column_values_to_not_be_null": {"column": "Job", "mostly": pytest.approx(mostly)}}


# --- the real library, when installed ------------------------------------------------------------

def test_with_the_installed_library():
    pytest.importorskip("great_expectations", reason="the optional extra 'expectations' is not installed")
    if ex.gx is ex.NO_GE_MODULE:
        pytest.skip("the expectation library is installed but could not be imported")
    ds = simple()
    validator = ex.get_validator(ds)
    assert isinstance(validator, ex.Validator) and isinstance(ex.get_context(ds), ex.Context)
    suite = ex.expectations_from_data_profile(FeatureDataProfile(feature="age", minimum=20.0, maximum=60.0), 0.0)
    ex.add_json_suite_to_validator(validator, suite + [{"expect_column_values_to_not_be_null": "sex"}])
    context = validator.data_context
    context.add_or_update_expectation_suite(expectation_suite=validator.get_expectation_suite())
    checkpoint = context.add_or_update_checkpoint(
        name="orva", validations=[{"batch_request": ex._get_batch_request(ds, context),
                                   "expectation_suite_name": ex.EXPECTATION_SUITE_NAME}])
    results = ex.get_expectation_results(checkpoint.run())
    by_name = {r.name: r for r in results}
    between = by_name["expect_column_values_to_be_between"]
    assert between.success is False and between.column == "age" and between.failed == 1
    assert between.threshold == (20.0, 60.0)
    # A second dataset in the same context gets a datasource of its own.
    other_ds = bias(FRAME.assign(age=[1, 2, 3, 4]))
    other = ex.get_validator(other_ds, context)
    assert other is not validator and other.data_context is context
    assert sorted(context.datasources) == sorted(f"ORVA Dataset {d.id}" for d in (ds, other_ds))


def renamed(frame=FRAME):
    """The values of `simple(frame)` under other column names: the same content checksum."""
    frame = frame.rename(columns={"age": "years", "sex": "gender"})
    return SimplePandasDataset(x_train=frame[["years", "gender"]], y_train=frame["y"],
                               feature_names=["years", "gender"], categorical_features=["gender"],
                               continuous_features=["years"], target_name="y")


@pytest.mark.parametrize("first, second, expected", [
    (simple, lambda: simple(FRAME.assign(age=[1, 2, 3, 4])), (4, 1)),
    # Filtered datasets all carry the placeholder checksum "0".
    (lambda: simple().filter("age > 30"), lambda: simple().filter("age < 30"), (3, 1)),
    (simple, renamed, (4, 1)),
], ids=["other content", "two filters", "same values, other names"])
def test_datasets_in_one_context_keep_their_own_data(first, second, expected):
    pytest.importorskip("great_expectations", reason="the optional extra 'expectations' is not installed")
    from orva.pipelines.ge_pipeline import GEPipeline

    first = first()
    validator = ex.get_validator(first)
    validator.expect_column_values_to_be_between(column="age", min_value=20, max_value=60)
    # Registering a second dataset in the first one's context must leave the first one's batch alone.
    second = second()
    assert ex.get_validator(second, validator.data_context) is not validator
    pipeline = GEPipeline(dataset=first, validator=validator)
    pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == expected


def test_library_detection_on_first_use(run_python):
    out = run_python("""
        import sys
        sys.modules["great_expectations"] = None   # the import then fails with ImportError
        import orva.expectations as ex
        print(ex.gx is ex.NO_GE_MODULE, ex.DATASET_NAME, ex.DATA_ASSET_NAME, ex.EXPECTATION_SUITE_NAME)
    """).stdout
    assert out.split("\n")[0] == "True ORVA Dataset dataset orva-expectations"
    # Any other failure of the library's import propagates from the first use of its names.
    proc = run_python("""
        import sys, types
        broken = types.ModuleType("great_expectations")
        broken.__path__ = []
        def fail(name):
            raise RuntimeError("broken install")
        broken.__getattr__ = fail
        sys.modules["great_expectations"] = broken
        sys.modules["great_expectations.validator"] = broken
        sys.modules["great_expectations.validator.validator"] = broken
        import orva.expectations as ex
        print("loaded", ex.DATASET_NAME)
        ex.Validator
    """, check=False)
    assert proc.returncode != 0 and proc.stdout.startswith("loaded ORVA Dataset") and "broken install" in proc.stderr
    with pytest.raises(AttributeError, match="^module 'orva.expectations' has no attribute 'validator'$"):
        ex.validator


def test_library_waits_for_an_expectation_scan(run_python):
    # Importing the package and the pipelines, and any other scan, leave the library unloaded; the
    # first expectation scan loads it.
    from bench.bench_startup import SMALL_SNAPSHOT
    out = run_python("""
import importlib.util
import sys
loaded = lambda: "great_expectations" in sys.modules
import orva
steps = [loaded()]
import orva.pipelines, orva.expectations
steps.append(loaded())
""" + SMALL_SNAPSHOT + """
snapshot.scan_drift_metrics({"psi": (0.0, 0.2)}, drift_measures=["psi"])
steps.append(loaded())
if importlib.util.find_spec("great_expectations") is None:
    print(steps, "no library")
else:
    segments, issues, aggregates = snapshot.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "age"}])
    print(steps, loaded(), len(issues))
""").stdout.strip().splitlines()[-1]
    assert out.startswith("[False, False, False]")
    assert out.endswith("no library") or out.endswith("True 1")
