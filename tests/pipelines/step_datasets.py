"""The small bias datasets the tests of the pipeline steps build: target "y", protected attribute "g"."""
import numpy as np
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


class AccessorsOnly:
    """A dataset seen through its public members alone: every table read through its accessor."""

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._dataset, name)


def random_bias_dataset(seed, rows=(300, 120, 50), missing=0.05):
    """Continuous floats (a share `missing` of them missing) and integers, categories as text and as codes, random parts."""
    rng = np.random.default_rng(seed)

    def part(n):
        x = pd.DataFrame({"f": np.where(rng.random(n) < missing, np.nan, rng.normal(0, 3, n)),
                          "n": rng.integers(0, 60, n), "t": rng.choice(["a", "b", "c", "d"], n).astype(object),
                          "k": rng.integers(0, 5, n)}, index=rng.permutation(n) + 1000)
        return x, pd.Series(rng.integers(0, 2, n), index=x.index, name="y"), pd.Series(rng.integers(0, 2, n), name="g")

    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = (part(n) for n in rows)
    col = {"features_col": ["f", "n", "t", "k"], "cat_col": ["t", "k"], "cont_col": ["f", "n"]}
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             x_test=xs, y_test=ys, protected_test=ps, target_name="y", protected_name="g", col=col)

