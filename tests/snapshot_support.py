"""Shared pieces of the snapshot tests: small datasets, and stand-in scan pipelines that record how a
scan builds them."""
import sys
import types
import uuid

import numpy as np
import pandas as pd

import orva
from orva.biasparams import BiasParams
from orva.pipeline import Pipeline

PARAMS = BiasParams("sex", "Male", "Female", 1, 0)


def unique(prefix="p"):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def census_frame(rows=1500, seed=3):
    df = orva.load_sample("adultdataset").sample(rows, random_state=seed).reset_index(drop=True)
    frame = df[["age", "education-num", "capital-gain", "hours-per-week", "sex"]].copy()
    frame["income"] = (df["income"] == ">50K").astype(int)
    return frame


def bias_dataset(frame=None, **kwargs):
    from orva.datasets import BiasDatasetBuilder
    frame = census_frame() if frame is None else frame
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, register_creation=False, **kwargs)


def simple_dataset(frame=None, **kwargs):
    from orva.datasets import SimpleDatasetBuilder
    frame = census_frame() if frame is None else frame
    return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["sex"], register_creation=False, **kwargs)


def unfitted_model():
    from sklearn.linear_model import LogisticRegression
    from orva.model import Model
    return Model(model_architecture=LogisticRegression(max_iter=1000))


class FakePipeline(Pipeline):
    """A scan pipeline that keeps its constructor arguments and hands back the records it is given."""

    results = ([], [], [])
    error = None

    def __init__(self, *args, **kwargs):
        if self.error is not None:
            raise self.error
        self.args, self.kwargs = args, kwargs
        self.runs = 0
        super().__init__(steps=[])
        type(self).made.append(self)

    def init_steps(self):
        pass

    def run(self):
        self.runs += 1
        super().run()

    def get_segments(self):
        return self.results[0]

    def get_issues_output(self):
        return self.results[1]

    def get_aggregate_issues(self):
        return self.results[2]


def fake_pipelines(monkeypatch, module, *names, results=None, error=None):
    """Serves `module` with a FakePipeline subclass under each name; returns the classes by name."""
    fake = types.ModuleType(module)
    classes = {}
    for name in names:
        cls = type(name, (FakePipeline,), {"made": [], "error": error})
        if results is not None:
            cls.results = results
        setattr(fake, name, cls)
        classes[name] = cls
    monkeypatch.setitem(sys.modules, module, fake)
    return classes
