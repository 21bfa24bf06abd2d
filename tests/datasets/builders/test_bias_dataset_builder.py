"""The bias dataset builder's state, protected setters, reset and build."""
import numpy as np
import pandas as pd
import pytest

import orva
import orva.datasets.builders.bias_dataset_builder as bdb
from orva.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from orva.datasets.pandas import BiasPandasDataset

B = bdb.BiasDatasetBuilder


def whole_table(n=10, prediction=True):
    """A builder in the split form: rows i carry feature i, target 100+i, protected 200+i, prediction 300+i."""
    b = (B().add_feature_data(pd.DataFrame({"f": range(n)}))
         .add_target_data(pd.Series(range(100, 100 + n)))
         .add_protected_data(pd.Series(range(200, 200 + n)))
         .add_feature_names(["f"]).add_target_name("t")
         .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4))
    if prediction:
        b.add_prediction_data(pd.Series(range(300, 300 + n)))
    return b


def explicit_parts(b=None):
    b = b or B()
    for part, rows in (("training", 4), ("validation", 2), ("test", 2)):
        getattr(b, f"add_feature_{part}_data")(pd.DataFrame({"f": range(rows)}))
        getattr(b, f"add_target_{part}_data")(pd.Series([1] * rows))
    b.add_protected_training_data(pd.Series([0, 1, 0, 1]))
    b.add_protected_validation_data(pd.Series([0, 1]))
    b.add_protected_testing_data(pd.Series([1, 0]))
    return b


def test_class_shape_and_reset_state():
    assert B.__bases__ == (SimpleDatasetBuilder,)
    assert B.__doc__ is None
    assert orva.BiasDatasetBuilder is B and orva.datasets.BiasDatasetBuilder is B
    assert "BiasDatasetBuilder" in orva.datasets.builders.__all__
    b = B()
    assert b.protected_data.empty and b.protected_data.dtype == np.int64
    assert b.protected_name is None and b.retain_protected_feature is False
    assert b.splits == () and b.target_name == ""  # the base reset ran too
    assert not hasattr(b, "protected_training_data")


def test_setters_chain_and_copy_only_validation_and_testing_parts():
    b = B()
    s = pd.Series([0, 1, 0])
    for method in ("add_protected_data", "add_protected_training_data", "add_protected_validation_data",
                   "add_protected_testing_data"):
        assert getattr(b, method)(s) is b
    assert b.add_protected_name("sex") is b and b.set_retain_protected_feature(True) is b
    s[0] = 9
    assert b.protected_data is s and b.protected_training_data is s
    assert b.protected_validation_data.tolist() == [0, 1, 0] and b.protected_testing_data.tolist() == [0, 1, 0]
    assert b.protected_name == "sex" and b.retain_protected_feature is True
    assert B.set_retain_protected_feature.__annotations__["return"] == "BiasDatasetBuilder"


def test_reset_keeps_per_part_protected_data():
    b = explicit_parts().add_protected_data(pd.Series([1])).add_protected_name("g").set_retain_protected_feature(True)
    assert b.reset() is b
    assert b.protected_data.empty and b.protected_name is None and b.retain_protected_feature is False
    assert b.protected_training_data.tolist() == [0, 1, 0, 1]


def test_build_without_data_raises():
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        B().build()


def test_split_form_keeps_the_rows_of_each_part_together(recorded_bias):
    b = whole_table()
    explicit_parts(b)  # ignored once a split is drawn
    kw = b.build().kwargs
    seen = []
    for part in ("train", "valid", "test"):
        f = kw[f"x_{part}"]["f"].tolist()
        assert kw[f"y_{part}"].tolist() == [100 + i for i in f]
        assert kw[f"protected_{part}"].tolist() == [200 + i for i in f]
        assert kw[f"prediction_{part}"].tolist() == [300 + i for i in f]
        seen += f
    assert sorted(seen) == list(range(10)) and len(kw["x_train"]) == 6
    assert kw["col"] == {"features_col": ["f"], "cat_col": [], "cont_col": []}
    assert "prediction_categorical" not in kw and kw["protected_name"] is None and kw["target_name"] == "t"
    assert b.build().kwargs["x_train"]["f"].tolist() == kw["x_train"]["f"].tolist()  # same seed, same split


def test_split_form_without_predictions_and_with_an_empty_part(recorded_bias):
    b = whole_table(prediction=False).add_train_test_valid_splits((0.8, 0.2, 0.0), random_seed=1)
    kw = b.build().kwargs
    assert kw["prediction_train"] is None and kw["prediction_valid"] is None and kw["prediction_test"] is None
    assert len(kw["x_test"]) == 0 and len(kw["y_test"]) == 0 and len(kw["protected_test"]) == 0


def test_explicit_form_hands_over_the_stored_parts(recorded_bias):
    b = explicit_parts().add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed="never read")
    b.add_protected_name("g")
    kw = b.build().kwargs
    assert kw["x_train"] is b.training_data and kw["y_valid"] is b.validation_target
    assert kw["protected_train"] is b.protected_training_data
    assert kw["protected_test"] is b.protected_testing_data and kw["prediction_test"] is None
    assert kw["protected_name"] == "g"


def test_explicit_form_needs_every_per_part_protected_series():
    b = B().add_feature_training_data(pd.DataFrame({"f": [1]})).add_target_training_data(pd.Series([1]))
    b.add_protected_training_data(pd.Series([0]))
    with pytest.raises(AttributeError):
        b.build()


def test_build_makes_a_new_bias_dataset_each_time():
    b = whole_table().add_continuous_features(["f"]).add_protected_name("g").set_continuous_prediction().set_retain_protected_feature(True)
    first, second = b.build(), b.build()
    assert isinstance(first, BiasPandasDataset) and first is not second
    assert first.prediction_categorical is True
    assert first.protected_name == "g"
