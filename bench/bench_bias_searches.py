"""The bias searches against their literal computations (bench/reference/bias_searches.py), on the
census sample: the Hellinger significance and the exploratory bias pipeline with a categorical
target, and individual fairness on node-sized and larger row sets. Each pair must give the same
result; the run checks that before timing.

`python -m bench bias_searches`.
"""
import numpy as np

import orva
from bench.reference import bias_searches as reference
from bench.reference import metrics as metrics_reference
from orva import metrics
from orva.biasparams import BiasParams
from orva.pipelines.eda_pipeline import BiasEDAPipeline, hellinger_distance


def _census(n, seed=1):
    census = orva.load_sample("adultdataset")
    return census.sample(n, random_state=seed).reset_index(drop=True) if n < len(census) else census


def _numeric(frame):
    out = frame.drop(columns=["income"]).copy()
    for name in out.columns:
        if out[name].dtype == object:
            out[name] = out[name].astype("category").cat.codes
    return out.to_numpy()


def _eda_summary(ds, distance):
    np.random.seed(0)
    pipe = BiasEDAPipeline(dataset=ds, sensitive_features=["age", "race"],
                           distance_metric=distance)
    pipe.run()
    return pipe.get_EDA_summary()


def run(report):
    import logging
    import warnings
    warnings.simplefilter("ignore")
    logging.getLogger().setLevel(logging.WARNING)
    census = _census(2000)
    income = census["income"].to_numpy(dtype=object)
    for child_size in (100, 1000):
        child = income[:child_size]

        def check(fn):
            np.random.seed(5)
            return fn(income, child)

        assert check(hellinger_distance) == check(reference.hellinger_distance)
        report.compare(f"hellinger significance, 2000-row parent, {child_size}-row child",
                       lambda: reference.hellinger_distance(income, child),
                       {"orva": lambda: hellinger_distance(income, child)}, repeat=3)

    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                        positive_outcome_label=">50K", negative_outcome_label="<=50K")
    ds = orva.BiasDatasetBuilder.dataset(_census(300), label="income", bias_params=params, name="census",
                                         register_creation=False)
    assert _eda_summary(ds, hellinger_distance).equals(_eda_summary(ds, reference.hellinger_distance))
    report.compare("BiasEDAPipeline, 300 rows, categorical target, 2 features",
                   lambda: _eda_summary(ds, reference.hellinger_distance),
                   {"orva": lambda: _eda_summary(ds, hellinger_distance)}, repeat=1)

    whole = _census(32561)
    for rows in (75, 300, 5000):
        data = _numeric(whole.iloc[:rows])
        pred = (whole["income"].iloc[:rows] == ">50K").to_numpy(dtype=float)
        ours = lambda: metrics.individual_fairness(data=data, pred=pred)["individual_fairness"]
        ref = lambda: metrics_reference.individual_fairness(data, pred)
        assert ours() == ref()
        report.compare(f"individual_fairness, {rows} rows x 13 features", ref, {"orva": ours},
                       repeat=1 if rows >= 5000 else 3)
