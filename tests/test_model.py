"""Model wrappers: fitting, predicting and scoring any estimator, the default estimators and the
wrapper that answers from stored predictions."""
import os
import re
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
import scipy
from threadpoolctl import threadpool_info, threadpool_limits
from xgboost import XGBClassifier

import orva
from orva.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
    PrecalculatedModel,
)

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    x = pd.DataFrame(rng.rand(60, 3), columns=["a", "b", "c"])
    y = (x["a"] + 0.2 * rng.rand(60) > 0.6).astype(int)
    return x, y


class NoScore:
    """A fitted estimator without `score`: the wrapper scores it by accuracy."""

    def predict(self, x):
        return np.ones(len(x), dtype=int)


def test_classes_names_and_documentation():
    assert orva.Model is Model and "Model" in orva.__all__
    table = [
        (BaseModel, None, "BaseModel", None),
        (Model, BaseModel, "UserModel", "User supplied dataset model"),
        (DefaultRandomForestClassifier, BaseModel, "RandomForest", " Wrapper for sklearn Random Forest Classifier"),
        (DefaultXGBoostClassifier, BaseModel, "XGBoost", " Wrapper for XGBoost Classifier"),
        (DefaultLogisticRegression, BaseModel, "LogisticRegression", " Wrapper for sklearn Logistic Regression model"),
        (PrecalculatedModel, BaseModel, "Precalculated", None),
    ]
    for cls, base, name, doc in table:
        assert cls.NAME == name and cls.__doc__ == doc and cls.__module__ == "orva.model"
        if base is not None:
            assert cls.__bases__ == (base,)
    assert BaseModel.fit.__doc__ == "Run the model fit" and BaseModel.predict.__doc__ == "Predict"

    class Mine(Model):
        pass

    assert Mine.NAME == "UserModel" and Mine(model_fitted=NoScore()).model_label.startswith("UserModel_")


def test_base_model_unfitted():
    model = BaseModel()
    assert list(vars(model)) == ["model_architecture", "model_fitted", "_model_fit_run", "model_label"]
    assert not model.isfitted and not model.has_model_fit_run
    assert model.predict([[1]]) is None
    assert model.fit([[1]], [1]) is model and not model.isfitted
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        model.score([[1]], [1])
    with pytest.raises(TypeError):
        BaseModel(None)  # keyword-only


def test_labels_are_random_uuids_with_the_class_prefix():
    a, b = DefaultXGBoostClassifier(), DefaultXGBoostClassifier()
    assert re.fullmatch("XGBoost_" + UUID4, a.model_label) and a.model_label != b.model_label
    assert DefaultLogisticRegression(model_label="").model_label == ""
    assert Model(model_fitted=NoScore(), model_label="mine").model_label == "mine"


@pytest.mark.parametrize("arch, fitted", [(None, None), (0, None), (None, [])])
def test_model_requires_a_model(arch, fitted):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(model_architecture=arch, model_fitted=fitted)


def test_model_with_an_unfitted_ensemble():
    # An unfitted ensemble cannot answer the truth test (its length needs the fitted members).
    model = Model(RandomForestClassifier(n_estimators=5))
    assert not model.isfitted and not model.has_model_fit_run


def test_model_fit_predict_score(xy):
    x, y = xy
    arch = LogisticRegression()
    model = Model(model_architecture=arch, ignored="keyword")
    assert model.model_architecture is arch and not model.isfitted
    assert model.fit(x, y) is model
    assert model.has_model_fit_run and model.model_fitted is arch and model.isfitted
    np.testing.assert_array_equal(model.predict(x), arch.predict(x))
    assert model.score(x, y) == arch.score(x, y)

    handed_over = Model(model_fitted=arch)
    assert handed_over.isfitted and not handed_over.has_model_fit_run

    no_score = Model(model_fitted=NoScore())
    assert no_score.score(x, y) == accuracy_score(y, np.ones(len(y)))


class Answers:
    """A fitted estimator answering with whatever `make` returns for the rows."""

    def __init__(self, make):
        self.make = make

    def predict(self, x):
        return self.make(x)


@pytest.mark.parametrize("make, returned", [
    (lambda x: None, "None"),
    (lambda x: np.ones(len(x) - 1), "59 predictions"),
    (lambda x: np.ones((len(x) + 1, 1)), "61 predictions"),
    (lambda x: 1, "1"),
    (lambda x: np.ones((len(x), 2)), "60 rows of 2 columns"),
])
def test_predictions_must_be_one_per_row(xy, make, returned):
    x, _ = xy
    with pytest.raises(ValueError) as caught:
        Model(model_fitted=Answers(make)).predict(x)
    assert str(caught.value) == f"The model's predict returned {returned} for 60 rows: it must return one prediction per row."
    assert list(Model(model_fitted=Answers(lambda rows: [0] * len(rows))).predict(x)) == [0] * 60


def test_predictions_held_as_a_column_are_flat(xy):
    x, _ = xy
    flat = np.arange(len(x)) % 3
    for column in (flat.reshape(-1, 1), pd.DataFrame({"label": flat})):
        predicted = Model(model_fitted=Answers(lambda rows, column=column: column)).predict(x)
        assert predicted.shape == (len(x),) and (predicted == flat).all()


def test_failing_fit_leaves_the_wrapper_as_it_was(xy):
    x, y = xy

    class Broken:
        def fit(self, x, y):
            raise RuntimeError("boom")

    model = Model(model_architecture=Broken())
    with pytest.raises(RuntimeError, match="boom"):
        model.fit(x, y)
    assert model.model_fitted is None and not model.has_model_fit_run



def blas_threads():
    """{prefix: threads} of the BLAS libraries SciPy bundles beside NumPy's, and of all the others."""
    scipy_dir = os.path.realpath(os.path.dirname(scipy.__file__))
    own, others = {}, {}
    for lib in threadpool_info():
        if lib["user_api"] == "blas":
            path = os.path.realpath(lib["filepath"])
            bundled = path.startswith((scipy_dir + os.sep, scipy_dir + ".libs" + os.sep))
            (own if bundled else others)[lib["prefix"]] = lib["num_threads"]
    return {p: n for p, n in own.items() if p not in others}, others


@pytest.mark.parametrize("fails", [False, True])
def test_fit_runs_scipy_blas_on_one_thread(fails):
    # SciPy's own BLAS pool and NumPy's starve each other when both keep threads spinning: during
    # the fit SciPy's runs one thread, NumPy's keeps its own, and both are as before afterwards.
    scipy_blas, numpy_blas = blas_threads()
    if not scipy_blas:
        pytest.skip("SciPy uses the same BLAS as NumPy here")
    rng = np.random.default_rng(3)
    x = pd.DataFrame(rng.integers(0, 10**5, (12_000, 4)).astype(float), columns=list("abcd"))
    y = (x["a"] + rng.normal(0, 3e4, len(x)) > 5e4).astype(int)
    during = []

    class Recording(LogisticRegression):
        def fit(self, x, y):
            during.append(blas_threads())
            if fails:
                raise RuntimeError("boom")
            return super().fit(x, y)

    model = Model(model_architecture=Recording(max_iter=50))
    if fails:
        with pytest.raises(RuntimeError, match="boom"):
            model.fit(x, y)
    else:
        model.fit(x, y)
        plain = LogisticRegression(max_iter=50).fit(x, y)  # the same model to the bit
        assert np.array_equal(model.model_fitted.coef_, plain.coef_)
        assert np.array_equal(model.model_fitted.intercept_, plain.intercept_)
    assert during == [({p: 1 for p in scipy_blas}, numpy_blas)]
    assert blas_threads() == (scipy_blas, numpy_blas)


@pytest.mark.parametrize("overlap", ["nested", "threads", "the first thread outlives its fit"])
def test_overlapping_fits_share_one_hold_on_scipy_blas(overlap):
    # A fit inside a fit, or fits on two threads at once: SciPy's BLAS stays on one thread until the
    # last of them ends, then has its threads back, also while the thread that took the hold lives
    # on; and a later fit on another thread holds it again.
    scipy_blas, numpy_blas = blas_threads()
    if not scipy_blas:
        pytest.skip("SciPy uses the same BLAS as NumPy here")
    x, y = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])
    during = []

    class Recording:
        def __init__(self, before=None, after=None):
            self.before, self.after = before or (lambda: None), after or (lambda: None)

        def fit(self, x, y):
            self.before()
            during.append(blas_threads()[0])
            self.after()
            return self

    def fit(architecture):
        Model(model_architecture=architecture).fit(x, y)

    if overlap == "nested":
        fit(Recording(after=lambda: fit(Recording())))
    elif overlap == "threads":
        together = threading.Barrier(2)
        threads = [threading.Thread(target=fit, args=(Recording(lambda: together.wait(timeout=30)),))
                   for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        second_in, first_out, done = threading.Event(), threading.Event(), threading.Event()

        def first():
            fit(Recording(after=lambda: second_in.wait(timeout=30)))
            first_out.set()
            done.wait(timeout=30)  # alive until the second fit has ended

        taker = threading.Thread(target=first)
        taker.start()
        while not during:  # the first fit holds the libraries
            time.sleep(0.001)
        last = threading.Thread(target=fit, args=(Recording(second_in.set, lambda: first_out.wait(timeout=30)),))
        last.start()
        last.join()
        try:
            assert blas_threads() == (scipy_blas, numpy_blas)
            fit(Recording())  # another thread's fit while the first still lives
        finally:
            done.set()
            taker.join()
    assert len(during) >= 2 and all(threads_now == {p: 1 for p in scipy_blas} for threads_now in during)
    assert blas_threads() == (scipy_blas, numpy_blas)


def test_default_estimators_keep_their_arguments():
    cases = [
        (DefaultRandomForestClassifier, RandomForestClassifier,
         dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False,
              random_state=4)),
        (DefaultXGBoostClassifier, XGBClassifier,
         dict(eval_metric="logloss", random_state=4, verbosity=0, silent=True)),
        (DefaultLogisticRegression, LogisticRegression, dict(random_state=4, max_iter=1000)),
    ]
    for wrapper, cls, kwargs in cases:
        model = wrapper(model_label="m", n_estimators=7)  # further keywords never reach the estimator
        est = model.model_architecture
        assert type(est) is cls and model.model_fitted is None and model.model_label == "m"
        assert {k: v for k, v in est.get_params().items() if k in kwargs} == kwargs
        assert est is not wrapper().model_architecture


@pytest.fixture(scope="module")
def census():
    """The census sample, numeric columns, with the income band as 0/1."""
    load_sample = getattr(orva, "load_sample", None)
    if load_sample is None:
        pytest.skip("the sample data is not in this build")
    df = load_sample("adultdataset").sample(4000, random_state=1)
    x = df.select_dtypes("number").reset_index(drop=True)
    y = (df["income"] == ">50K").astype(int).reset_index(drop=True)
    return x, y


@pytest.mark.parametrize("wrapper", [DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                                     DefaultLogisticRegression])
def test_default_models_fit_and_predict_on_the_census_sample(census, wrapper, capfd):
    x, y = census
    model = wrapper()
    # Two OpenMP threads: on a busy shared machine XGBoost's spinning threads take seconds otherwise.
    with warnings.catch_warnings(), threadpool_limits(2, user_api="openmp"):
        warnings.simplefilter("error")  # the XGBoost arguments raise no "not used" warning
        assert model.fit(x, y) is model
    pred = model.predict(x)
    assert len(pred) == len(x) and set(np.unique(pred)) <= {0, 1}
    assert 0.7 < model.score(x, y) <= 1.0
    assert "not used" not in capfd.readouterr().err


@pytest.fixture
def stored():
    return pd.DataFrame({"a": [1, 2, 1, 3], "b": ["x", "y", "x", "z"], "p": [0, 1, 1, None]}, index=[7, 8, 9, 10])


def test_precalculated_model(stored):
    model = PrecalculatedModel(stored, "p")
    assert list(vars(model)) == ["features", "prediction_label", "model_fitted", "model_label"]
    assert list(model.features.index) == [0, 1, 2, 3] and model.model_fitted is model and model.isfitted
    assert model.model_label.startswith("Precalculated_")
    assert model.model_architecture is None and model.has_model_fit_run is False
    assert model.fit([[1]], [1]) is None

    # A later stored row wins; the result is indexed 0..n-1 whatever the input's index.
    x = pd.DataFrame({"a": [2, 1], "b": ["y", "x"]}, index=[40, 30])
    pd.testing.assert_series_equal(model.predict(x), pd.Series([1.0, 1.0], name="p"))
    # Arrays are read with the stored columns minus the prediction column.
    pd.testing.assert_series_equal(model.predict(np.array([[1, "x"]], dtype=object)), pd.Series([1.0], name="p"))
    assert model.score(x, [1, 0]) == 0.5


@pytest.mark.parametrize("rows", [[[2, "y"], [4, "q"]], [[3, "z"]]])
def test_precalculated_model_refuses_unknown_rows(stored, rows):
    # A row with no stored row, or with a stored row without a prediction.
    with pytest.raises(Exception, match=r"^Attempt to predict for non-precalculated value\(s\)\.$") as info:
        PrecalculatedModel(stored, "p").predict(pd.DataFrame(rows, columns=["a", "b"]))
    assert type(info.value) is Exception
