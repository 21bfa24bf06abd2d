"""The dataset interface: part selector, prediction cache and the abstract dataset class."""
import abc
import enum
import inspect
import pickle
import typing

import pandas as pd
import pytest

import orva.datasets.abstract_dataset as ad
from orva.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from orva.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from orva.datasets.backend import DataBackend

T, S = ad.T, ad.S

PROPERTIES = [
    "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
    "number_of_id_features", "number_of_date_features", "number_of_samples", "number_of_training_samples",
    "number_of_validation_samples", "number_of_testing_samples", "all_features", "features", "id_features",
    "date_features", "features_training", "id_features_training", "date_features_training", "target_training",
    "features_validation", "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target",
    "prediction_name", "has_predictions", "prediction", "prediction_training", "prediction_validation",
    "prediction_testing", "target_categorical", "prediction_categorical", "categorical_features",
    "continuous_features", "target_name", "all_feature_names", "feature_names", "id_feature_names",
    "date_feature_names",
]
METHODS = [
    "feature", "feature_training", "feature_validation", "feature_testing", "filter", "filter_count",
    "is_target_categorical", "is_numerical", "is_categorical_feature", "is_continuous_feature",
    "is_target_continuous", "is_id_feature", "is_date_feature", "get_restricted_features", "get_feature_profile",
    "generate_data_profile", "histogram", "get_feature_categories", "get_segment_data", "all_identical", "median",
    "mean", "quantiles", "feature_min", "feature_max", "feature_combined_std", "compare_feature",
    "check_column_ordering_violations", "check_duplicate_row_violations", "check_missing_ids",
    "get_metric_calculation_params", "cache_predictions", "get_predictions_cache",
]


def own_members(cls):
    return [n for n in vars(cls) if not n.startswith("__") and n != "_abc_impl"]


def test_module_frame():
    assert ad.__doc__ == "Define Abstract Dataset class"
    assert not hasattr(ad, "__all__")
    assert ad.DataBackend is DataBackend and ad.FeatureDataProfile is FeatureDataProfile
    assert ad.ABCMeta is abc.ABCMeta and ad.Generic is typing.Generic and ad.Sequence is typing.Sequence
    assert isinstance(T, typing.TypeVar) and (T.__name__, S.__name__) == ("T", "S")
    assert T.__bound__ is None and T.__constraints__ == ()
    assert pickle.loads(pickle.dumps(AbstractDataset[T, S])) == AbstractDataset[T, S]


def test_dataset_segment():
    assert issubclass(DatasetSegment, enum.Enum) and not issubclass(DatasetSegment, int)
    assert [(m.name, m.value) for m in DatasetSegment] == [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]
    assert DatasetSegment(0) is DatasetSegment.ALL and DatasetSegment.TESTING.value == 3
    assert DatasetSegment.ALL != 0 and {DatasetSegment.ALL: 1}[DatasetSegment.ALL] == 1
    assert DatasetSegment.__doc__ is None


@pytest.mark.parametrize("cls", [AbstractDataset, PredictionCache])
def test_generic_abstract_classes(cls):
    assert type(cls) is abc.ABCMeta and cls.__module__ == "orva.datasets.abstract_dataset"
    assert cls.__orig_bases__ == (typing.Generic[T, S],) and cls.__parameters__ == (T, S)
    assert typing.get_args(cls[pd.DataFrame, pd.Series]) == (pd.DataFrame, pd.Series)
    assert typing.get_origin(cls[pd.DataFrame, pd.Series]) is cls
    with pytest.raises(TypeError):
        cls()


def test_dataset_members_in_declaration_order():
    assert own_members(AbstractDataset) == PROPERTIES + METHODS
    assert AbstractDataset.__abstractmethods__ == frozenset(PROPERTIES + METHODS[:-1])
    assert len(AbstractDataset.__abstractmethods__) == 77
    assert all(isinstance(vars(AbstractDataset)[p], property) for p in PROPERTIES)
    assert inspect.getdoc(AbstractDataset) == "Abstract dataset class"
    assert AbstractDataset.__doc__.strip() == "Abstract dataset class"


def test_cache_members():
    assert own_members(PredictionCache) == ["get_data", "get_target", "get_protected", "get_predicted"]
    assert PredictionCache.__abstractmethods__ == frozenset(own_members(PredictionCache))
    assert PredictionCache.__doc__ is None
    assert str(inspect.signature(PredictionCache.get_data)) == "(self, condition: str) -> ~T"
    assert inspect.signature(PredictionCache.get_target).parameters["condition"].default == ""
    assert PredictionCache.get_protected.__annotations__["return"] == typing.Optional[typing.Union[S, str]]
    assert PredictionCache.get_predicted.__annotations__["return"] == typing.Union[S, str]


@pytest.mark.parametrize("missing", ["date_feature_names", "categorical_features", "data_backend", "feature",
                                     "cache_predictions", "check_missing_ids"])
def test_a_missing_member_prevents_instances(implement, missing):
    partial = implement(AbstractDataset[pd.DataFrame, pd.Series], omit={missing})
    with pytest.raises(TypeError, match=f"Can't instantiate abstract class Impl with abstract method {missing}$"):
        partial()


def test_full_implementation(implement):
    Impl = implement(AbstractDataset[pd.DataFrame, pd.Series])
    ds = Impl()
    assert isinstance(ds, AbstractDataset) and Impl.__orig_bases__ == (AbstractDataset[pd.DataFrame, pd.Series],)
    assert ds.get_predictions_cache() is None  # the default: no cache
    assert ds.name == "name" and ds.feature("a", mask="x") == ("feature", ("a",), {"mask": "x"})

    Cache = implement(PredictionCache[pd.DataFrame, pd.Series])
    assert isinstance(Cache(), PredictionCache)
    with pytest.raises(TypeError, match="abstract method get_protected$"):
        implement(PredictionCache, omit={"get_protected"})()


def test_members_do_nothing_through_the_base_class(implement):
    class Deferring(AbstractDataset):
        @property
        def categorical_features(self):
            return super().categorical_features

        @categorical_features.setter
        def categorical_features(self, value):
            self.set_result = super(Deferring, type(self)).categorical_features.fset(self, value)

        def filter(self, condition, dataset_segment=DatasetSegment.ALL):
            return super().filter(condition, dataset_segment)

    ds = implement(Deferring)()
    assert ds.categorical_features is None and ds.filter("`a` > 1") is None
    ds.categorical_features = ["a"]
    assert ds.set_result is None
    for cls, member in [(PredictionCache, "get_data"), (AbstractDataset, "median")]:
        assert getattr(cls, member)(ds, "a") is None


def test_property_declarations():
    fget = AbstractDataset.data_backend.fget
    assert fget.__isabstractmethod__ and fget.__annotations__ == {"return": DataBackend}
    assert fget.__qualname__ == "AbstractDataset.data_backend" and AbstractDataset.data_backend.fset is None
    assert AbstractDataset.history.fget.__annotations__["return"] == typing.List[typing.Tuple[str, str, dict]]
    assert AbstractDataset.prediction_name.fget.__annotations__["return"] == typing.Optional[str]
    assert AbstractDataset.features_testing.fget.__annotations__["return"] is T
    for name in ("categorical_features", "continuous_features"):
        prop = vars(AbstractDataset)[name]
        assert prop.fset.__isabstractmethod__
        assert str(inspect.signature(prop.fset)) == "(self, value: Sequence[str])"
        assert prop.fset.__doc__ is None
    docs = {p: vars(AbstractDataset)[p].__doc__ for p in PROPERTIES}
    assert [p for p in PROPERTIES if docs[p]] == PROPERTIES[38:]
    assert docs["categorical_features"].startswith("Return the names of the categorical features stored in the dataset\n")
    assert docs["feature_names"].startswith(
        "Return the names of the features stored in the dataset excluding the id\nand date features\n")
    assert all("Returns:" in docs[p] for p in PROPERTIES[38:])


def test_method_declarations():
    sig = inspect.signature(AbstractDataset.feature_combined_std)
    assert list(sig.parameters) == ["self", "other_dataset", "name", "dataset_segment", "mask"]
    assert sig.parameters["dataset_segment"].default is DatasetSegment.ALL
    assert sig.parameters["mask"].default == "" and sig.return_annotation is float
    sig = inspect.signature(AbstractDataset.get_feature_profile)
    assert [p.annotation for p in sig.parameters.values()][1:] == [str, typing.List[typing.Any], FeatureType]
    assert sig.return_annotation is FeatureDataProfile
    assert inspect.signature(AbstractDataset.generate_data_profile).return_annotation is DataProfile
    sig = inspect.signature(AbstractDataset.histogram)
    assert sig.parameters["bins"].default == 15 and sig.return_annotation is inspect.Signature.empty
    sig = inspect.signature(AbstractDataset.quantiles)
    assert list(sig.parameters) == ["self", "name", "quantile_vals", "dataset_segment", "mask"]
    assert inspect.signature(AbstractDataset.check_missing_ids).parameters["primary_ids"].default is None
    assert "condition" in inspect.signature(AbstractDataset.cache_predictions).parameters
    assert inspect.signature(AbstractDataset.cache_predictions).parameters["condition"].default is inspect.Parameter.empty
    assert inspect.signature(AbstractDataset.get_predictions_cache).return_annotation == \
        typing.Optional[PredictionCache[T, S]]
    assert not getattr(AbstractDataset.get_predictions_cache, "__isabstractmethod__", False)
    assert AbstractDataset.feature_training.__doc__.startswith("Returns training data for the specified feature.")
    assert "The name of the feature." in AbstractDataset.feature.__doc__
    assert AbstractDataset.median.__doc__ is None
