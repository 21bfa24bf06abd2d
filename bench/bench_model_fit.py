"""A model wrapper's fit against the plain estimator's fit: a logistic regression (L-BFGS) on the
census training rows, label-encoded. The wrapper runs SciPy's own BLAS on one thread while it fits,
so that its thread pool and NumPy's do not starve each other; the fitted model is the same."""
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression

import orva
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col


def census_xy():
    census = orva.load_sample("adultdataset")
    categorical, _ = guess_cont_cat_col(census, census.columns)
    encoded, _ = EncodeLabels.encode(census, cont_col=[c for c in census.columns if c not in categorical],
                                     cat_col=categorical)
    x = encoded.drop(columns=["income", "sex"]).astype(float)
    return x, encoded["income"].astype(int)


def run(report):
    warnings.simplefilter("ignore")  # the unscaled fit stops at its iteration limit
    x, y = census_xy()
    plain = LogisticRegression(max_iter=300).fit(x, y)
    wrapped = orva.Model(model_architecture=LogisticRegression(max_iter=300)).fit(x, y).model_fitted
    assert np.array_equal(plain.coef_, wrapped.coef_) and np.array_equal(plain.intercept_, wrapped.intercept_)
    report.compare(f"logistic regression, {len(x):,} x {x.shape[1]}",
                   lambda: LogisticRegression(max_iter=300).fit(x, y),
                   {"Model.fit": lambda: orva.Model(model_architecture=LogisticRegression(max_iter=300)).fit(x, y)},
                   repeat=3)
