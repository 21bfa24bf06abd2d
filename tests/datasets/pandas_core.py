"""The least concrete pandas dataset, shared by the tests of the pandas dataset core."""
import abc

import pandas as pd

from orva.datasets import SimpleDataset
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


class PandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """The least concrete dataset: the pandas core's constructor, nothing of its own."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)


# The members the concrete datasets (and later parts of the core) define answer nothing here.
for _member in list(PandasDataset.__abstractmethods__):
    setattr(PandasDataset, _member, lambda self, *args, **kwargs: None)
abc.update_abstractmethods(PandasDataset)
