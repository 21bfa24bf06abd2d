"""The simple dataset interface: the dataset interface unchanged, under its own type variables."""
import inspect
import typing

import pandas as pd
import pytest

import orva.datasets.abstract_dataset as ad
import orva.datasets.simple_dataset as sd
from orva.datasets.abstract_dataset import AbstractDataset
from orva.datasets.simple_dataset import SimpleDataset


def test_declaration():
    assert sd.T is not ad.T and sd.S is not ad.S and (sd.T.__name__, sd.S.__name__) == ("T", "S")
    assert SimpleDataset.__orig_bases__ == (AbstractDataset[sd.T, sd.S],)
    assert SimpleDataset.__parameters__ == (sd.T, sd.S) and SimpleDataset.__bases__ == (AbstractDataset,)
    assert inspect.getdoc(SimpleDataset) == "Abstract simple dataset class"
    assert [n for n in vars(SimpleDataset) if not n.startswith("_")] == []
    assert SimpleDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__
    with pytest.raises(TypeError, match="Can't instantiate abstract class SimpleDataset"):
        SimpleDataset()


def test_implementations(implement):
    Impl = implement(SimpleDataset[pd.DataFrame, pd.Series])
    ds = Impl()
    assert isinstance(ds, SimpleDataset) and isinstance(ds, AbstractDataset)
    assert ds.get_predictions_cache() is None
    assert typing.get_args(Impl.__orig_bases__[0]) == (pd.DataFrame, pd.Series)
    with pytest.raises(TypeError, match="abstract method target_name$"):
        implement(SimpleDataset, omit={"target_name"})()
