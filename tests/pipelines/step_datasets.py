"""The small bias datasets the tests of the pipeline steps build: target "y", protected attribute "g"."""
import pandas as pd

from orva.datasets.pandas import BiasPandasDataset


def dataset(x_train, y_train, p_train, x_valid=None, y_valid=None, p_valid=None, cat=(), cont=None):
    """A bias dataset with target "y" and protected attribute "g"; features continuous unless in `cat`."""
    x_train = pd.DataFrame(x_train)
    cols = list(x_train.columns)
    cont = [c for c in cols if c not in cat] if cont is None else list(cont)
    valid = {} if x_valid is None else dict(x_valid=pd.DataFrame(x_valid), y_valid=pd.Series(y_valid, name="y"),
                                            protected_valid=pd.Series(p_valid, name="g"))
    if len(x_train) == 0:
        return BiasPandasDataset(**valid, target_name="y", protected_name="g", name="ds",
                                 col={"features_col": cols, "cat_col": list(cat), "cont_col": cont})
    return BiasPandasDataset(
        x_train=x_train, y_train=pd.Series(y_train, name="y"), protected_train=pd.Series(p_train, name="g"), **valid,
        target_name="y", protected_name="g", col={"features_col": cols, "cat_col": list(cat), "cont_col": cont},
        name="ds")
