"""Data profiles and feature profiles."""
import dataclasses
import enum
import math
import pickle
import typing

import pytest

import orva.dataprofile
import orva.dataprofile.dataprofile as module
from orva.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType


def test_package_exports():
    assert orva.dataprofile.__all__ == ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]
    for name in orva.dataprofile.__all__:
        assert getattr(orva.dataprofile, name) is getattr(module, name)


def test_enumerations():
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]
    assert not issubclass(FeatureType, int) and issubclass(DatasetType, enum.Enum)
    assert FeatureType.Categorical != 1 and FeatureType(4) is FeatureType.Date and str(DatasetType.Base) == "DatasetType.Base"


def test_feature_profile_record():
    fields = [(f.name, f.type) for f in dataclasses.fields(FeatureDataProfile)]
    assert fields == [("feature", str), ("type", FeatureType), ("distinct_values", int), ("minimum", float),
                      ("maximum", float), ("missing_values", int), ("missing_values_percentage", float),
                      ("condition", typing.Optional[str])]
    assert FeatureDataProfile.__doc__ == "A simple data class to represent a data profile for a feature"
    p = FeatureDataProfile("age")
    assert (p.type, p.distinct_values, p.missing_values, p.missing_values_percentage, p.condition) == (
        FeatureType.Continuous, 0, 0, 0.0, None)
    assert math.isnan(p.minimum) and math.isnan(p.maximum)
    assert repr(FeatureDataProfile("x", FeatureType.ID, 3, condition="c")) == (
        "FeatureDataProfile(feature='x', type=<FeatureType.ID: 3>, distinct_values=3, minimum=nan, maximum=nan, "
        "missing_values=0, missing_values_percentage=0.0, condition='c')")
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.distinct_values = 4
    full = FeatureDataProfile("a", FeatureType.Date, 5, 1.0, 2.0, 3, 0.5, '"a" = 1')
    back = pickle.loads(pickle.dumps(full))
    assert dataclasses.astuple(back) == dataclasses.astuple(full)


@pytest.mark.parametrize("feature", ["", "   ", "\t\n "])
def test_feature_name_must_not_be_blank(feature):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(feature, distinct_values=2)


@pytest.mark.parametrize("feature", [" a ", "a", 5])
def test_feature_name_is_stored_as_passed(feature):
    assert FeatureDataProfile(feature).feature == feature


A = FeatureDataProfile("a", FeatureType.Categorical, distinct_values=3, minimum=1.0, missing_values=2)


@pytest.mark.parametrize("other, equal", [
    (FeatureDataProfile("a"), True),                     # counts, bounds and kind are ignored
    (FeatureDataProfile("a", condition="x"), False),
    (FeatureDataProfile("b"), False),
    (("a", None), True),
    (("a",), False),
    (("a", "x"), False),
    ("a", False),
    (1, False),
    (None, False),
])
def test_feature_profile_identity(other, equal):
    assert (A == other) is equal and (A != other) is not equal
    if equal:
        assert hash(A) == hash(other)
    assert hash(A) == hash(("a", None))


def test_feature_profiles_as_keys():
    with_condition = FeatureDataProfile("a", condition='"g" = 1')
    assert hash(with_condition) == hash(("a", '"g" = 1')) and with_condition == ("a", '"g" = 1')
    assert len({A, FeatureDataProfile("a", distinct_values=9), with_condition}) == 2


def test_data_profile_record():
    assert [f.name for f in dataclasses.fields(DataProfile)] == ["name", "type", "hash", "feature_profiles"]
    assert DataProfile.__doc__ == "A simple data class to represent a data profile"
    first, second = DataProfile("d"), DataProfile("d")
    assert (first.type, first.hash, first.feature_profiles) == (DatasetType.Base, "", [])
    first.add_feature_profile(A)
    assert second.feature_profiles == [] and first != second
    with pytest.raises(TypeError, match="unhashable"):
        hash(first)
    # Equal field by field, the feature profiles by their identity only.
    second.add_feature_profile(FeatureDataProfile("a", distinct_values=99))
    assert first == second
    assert first != DataProfile("d", DatasetType.Comparison, "", [A])
    assert DataProfile("d", hash="h1", feature_profiles=[A]) != DataProfile("d", hash="h2", feature_profiles=[A])


def test_add_feature_profile():
    profile = DataProfile("d")
    accepted = [A, FeatureDataProfile("a", condition='"g" = 1'), FeatureDataProfile("b", condition='"g" = 1'),
                FeatureDataProfile("b")]
    for p in accepted:
        assert profile.add_feature_profile(p) is None
    assert profile.feature_profiles == accepted and profile.feature_profiles[0] is A
    for again in [FeatureDataProfile("a", FeatureType.ID, 7), FeatureDataProfile("b", condition='"g" = 1')]:
        with pytest.raises(ValueError, match=f'^A profile for "{again.feature}" already exists.$'):
            profile.add_feature_profile(again)
    assert profile.feature_profiles == accepted
    profile.add_feature_profile(FeatureDataProfile("c"))  # still usable after a refusal
    assert [p.feature for p in profile.feature_profiles] == ["a", "a", "b", "b", "c"]
