"""Row masks of a three-clause segment rule: the native condition engine behind `get_eval` against
pandas' `DataFrame.eval` on the same table, at 10^5 and 10^6 rows."""
import numpy as np
import pandas as pd

from orva.datasets.abstract_dataset import DatasetSegment
from orva.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from orva.datasets.utils import _condition_mask

RULE = "`age` > 35.5 and `workclass` in ['Private', 'Self-emp-inc'] and not `hours-per-week` <= 40"


def census_like(rows, seed=0):
    rng = np.random.default_rng(seed)
    classes = np.array(["Private", "Self-emp-not-inc", "Self-emp-inc", "Federal-gov", "Local-gov", "State-gov"],
                       dtype=object)
    x = pd.DataFrame({
        "age": rng.integers(17, 91, rows).astype(float),
        "workclass": rng.choice(classes, rows),
        "hours-per-week": rng.integers(1, 100, rows),
        "education-num": rng.integers(1, 17, rows),
    })
    y = pd.Series(rng.integers(0, 2, rows), name="income")
    # The pandas core alone holds everything get_eval reads.
    return BasePandasDatasetMixin(x_train=x, y_train=y, feature_names=list(x.columns), categorical_features=["workclass"],
                         continuous_features=["age", "hours-per-week", "education-num"], target_name="income")


def run(report):
    for rows in (10**5, 10**6):
        ds = census_like(rows)
        frame = ds._all_data
        pd.testing.assert_series_equal(ds.get_eval(DatasetSegment.ALL, RULE),
                                       frame.eval(RULE, local_dict={}, global_dict={}))
        masks = ds._eval_cache[DatasetSegment.ALL]

        def get_eval_new_condition():
            masks.d.clear()  # a condition the part has not seen: evaluated, the columns' form kept
            return ds.get_eval(DatasetSegment.ALL, RULE)

        report.compare(
            f"{rows} rows", lambda: frame.eval(RULE, local_dict={}, global_dict={}),
            {
                "engine, columns read": lambda: _condition_mask(frame, RULE),
                "get_eval, new condition": get_eval_new_condition,
                "get_eval, cached mask": lambda: ds.get_eval(DatasetSegment.ALL, RULE),
            })
