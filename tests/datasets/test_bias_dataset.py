"""The bias dataset interface: a simple dataset with a protected attribute."""
import inspect
import typing

import pandas as pd
import pytest

import orva.datasets.bias_dataset as bd
import orva.datasets.simple_dataset as sd
from orva.datasets.abstract_dataset import AbstractDataset
from orva.datasets.bias_dataset import BiasDataset
from orva.datasets.simple_dataset import SimpleDataset

OWN = ["protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
       "get_protected_metric_calculation_params"]


def test_declaration():
    assert bd.T is not sd.T and bd.S is not sd.S
    assert BiasDataset.__orig_bases__ == (SimpleDataset[bd.T, bd.S],) and BiasDataset.__parameters__ == (bd.T, bd.S)
    assert inspect.getdoc(BiasDataset) == "Abstract bias dataset class"
    assert [n for n in vars(BiasDataset) if not n.startswith("_")] == OWN
    assert BiasDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__ | set(OWN)
    for name in OWN[:5]:
        prop = vars(BiasDataset)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.__doc__ is None
    assert BiasDataset.protected_name.fget.__annotations__ == {"return": str}
    assert BiasDataset.protected.fget.__annotations__ == {"return": bd.S}
    sig = inspect.signature(BiasDataset.get_protected_metric_calculation_params)
    assert str(sig) == "(self, mask: str = '') -> Any"
    assert BiasDataset.get_protected_metric_calculation_params.__doc__ is None


@pytest.mark.parametrize("missing", ["protected", "protected_name", "get_protected_metric_calculation_params",
                                     "filter"])
def test_a_missing_member_prevents_instances(implement, missing):
    with pytest.raises(TypeError, match=f"abstract method {missing}$"):
        implement(BiasDataset[pd.DataFrame, pd.Series], omit={missing})()


def test_instance_checks(implement):
    bias = implement(BiasDataset[pd.DataFrame, pd.Series])()
    simple = implement(SimpleDataset[pd.DataFrame, pd.Series])()
    assert all(isinstance(bias, c) for c in (BiasDataset, SimpleDataset, AbstractDataset))
    assert not isinstance(simple, BiasDataset)
    assert bias.protected == "protected" and bias.get_protected_metric_calculation_params() == (
        "get_protected_metric_calculation_params", (), {})
    assert typing.get_args(BiasDataset[pd.DataFrame, pd.Series]) == (pd.DataFrame, pd.Series)
    assert BiasDataset.protected.fget(bias) is None  # the interface's own body does nothing
