"""FitSegmentStep on the full census sample as the bias-source scan runs it: the default random
forest (fitted once, outside the timing) scores every segment the feature levels make (about 100),
predicting every row once, against the literal way (bench/reference/fit_segment.py) that predicts
each segment's rows by themselves. Both must leave the same segment data and metrics.

`python -m bench fit_segment`.
"""
import logging
import warnings

import numpy as np

from bench.bench_census_scans import census_snapshot
from bench.reference.fit_segment import PerSegmentModel
from orva.metrics import accuracy
from orva.model import DefaultRandomForestClassifier, Model
from orva.pipelines.steps import FitSegmentStep, GetGroupLabelStep
from orva.store import Store


class Host:
    def __init__(self, store):
        self.store = store
        self.random_seed = 4

    def add_tag(self, tag):
        pass


def outcome(store):
    data = {k: (list(t), list(v), p.tolist()) for k, (t, v, p) in store.segment_data.items()}
    return data, repr(store.segment_fit_metrics), repr(store.segment_bias_metrics)


def run(report):
    warnings.simplefilter("ignore")
    log = logging.getLogger("orva.pipeline.bench")
    log.setLevel(logging.WARNING)
    snapshot, _ = census_snapshot()
    dataset = snapshot.dataset
    store = Store()
    store.dataset = dataset
    store.bias_params = snapshot.bias_params
    GetGroupLabelStep(group_def=["feature_level"]).execute(log, Host(store))
    forest = DefaultRandomForestClassifier().fit(dataset.features_training.to_numpy(),
                                                 dataset.target_training.to_numpy()).model_fitted

    def step(wrapper):
        FitSegmentStep(wrapper(model_fitted=forest), fit_metrics=[accuracy]).execute(log, Host(store))
        return outcome(store)

    assert step(Model) == step(PerSegmentModel)
    report.compare(f"{len(store.segment_masks)} segments of {dataset.number_of_samples:,} rows, random forest",
                   lambda: step(PerSegmentModel), {"orva": lambda: step(Model)}, repeat=2)
    np.seterr(all="ignore")
