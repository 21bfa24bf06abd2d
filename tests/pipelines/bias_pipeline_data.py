"""Small bias datasets and bias parameters shared by the tests of the bias pipelines."""
import numpy as np
import pandas as pd

from orva.biasparams import BiasParams


def bias_frame(n=600, seed=0):
    """A table with two continuous features, one categorical feature (integer codes), the protected column "sex" and a
    binary target "y" that depends on the features and, a little, on the protected group."""
    rng = np.random.default_rng(seed)
    sex = rng.choice(["M", "F"], size=n)
    age = rng.integers(18, 80, size=n)
    hours = np.round(rng.normal(40, 8, size=n), 1)
    color = rng.integers(0, 3, size=n)
    score = 0.04 * (age - 45) + 0.1 * (hours - 40) + (color == 0) * 0.8 + (sex == "M") * 0.6
    y = (score + rng.normal(0, 1, size=n) > 0.3).astype(int)
    return pd.DataFrame({"age": age, "hours": hours, "color": color, "sex": sex, "y": y})


def bias_params(numeric=False):
    """The parameters of the frame's groups; with `numeric` the protected values are 1 ("M") and 0."""
    return BiasParams(protected="sex", privileged=1 if numeric else "M", unprivileged=0 if numeric else "F",
                      positive_outcome_label=1, negative_outcome_label=0)


def bias_dataset(n=600, seed=0, frame=None, numeric=False):
    from orva.datasets import BiasDatasetBuilder
    frame = bias_frame(n, seed) if frame is None else frame
    if numeric:
        frame = frame.assign(sex=(frame["sex"] == "M").astype(int))
    return BiasDatasetBuilder.dataset(frame, label="y", bias_params=bias_params(numeric), cat_col=["color"],
                                      cont_col=["age", "hours"], register_creation=False)


def run_data_pipeline(dataset, numeric=True, metrics=None):
    """A data pipeline with a logistic regression and the given metrics (accuracy and equal opportunity by
    default), already run on `dataset`."""
    from sklearn.linear_model import LogisticRegression
    from orva.metrics import accuracy, equal_opportunity
    from orva.model import Model
    from orva.pipelines.data_pipeline import DataPipeline
    pipe = DataPipeline(dataset=dataset, bias_params=bias_params(numeric), metrics=metrics or [accuracy, equal_opportunity],
                        model=Model(model_architecture=LogisticRegression(max_iter=500)))
    pipe.run()
    return pipe
