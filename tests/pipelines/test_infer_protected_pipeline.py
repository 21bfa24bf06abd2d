"""Inference of a protected attribute from a linked feature: the step and the pipeline."""
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from bias_pipeline_data import bias_params
from orva.biasparams import BiasParams
from orva.datasets.pandas import BiasPandasDataset
from orva.metrics import accuracy
from orva.pipeline import Pipeline, PipelineState
from orva.pipelines import steps as S
from orva.pipelines.infer_protected_pipeline import InferProtectedDataPipeline, ProtectedInferenceStep

pytestmark = pytest.mark.filterwarnings("ignore:.*encountered in log:RuntimeWarning")


def dataset(train, valid=(), test=(), protected=None):
    """A bias dataset of rows (key, linked value, feature, target); protected attribute "g" (all -1)."""
    def part(rows):
        rows = list(rows)
        k, v, f, y = zip(*rows) if rows else ((), (), (), ())
        frame = pd.DataFrame({"key": list(k), "link": list(v), "f": list(f)})
        return frame, pd.Series(list(y), name="y", dtype="int64"), pd.Series([-1] * len(rows), name="g",
                                                                            dtype="int64")
    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = part(train), part(valid), part(test)
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             x_test=xs, y_test=ys, protected_test=ps, target_name="y", protected_name="g",
                             col={"features_col": ["key", "link", "f"], "cat_col": ["key", "link"],
                                  "cont_col": ["f"]}, name="infer")


def run_step(ds, step, encoder=None, params=None):
    pipe = Pipeline(steps=[step])
    pipe.store.dataset = ds
    pipe.store.encoder = encoder
    pipe.store.bias_params = params or BiasParams("g", 1, 0, 1, 0)
    pipe.run()
    return pipe


def protected(ds):
    return (ds.protected_training.tolist(), ds.protected_validation.tolist(), ds._protected_test.tolist())


LOOKUP = {"a": (0.9, 0.1), "b": (0.2, 0.8), "c": (0.5, 0.5)}


def test_rows_alone_use_their_own_value(caplog):
    ds = dataset([(1, "a", 0.0, 0), (2, "b", 1.0, 1), (3, "c", 2.0, 0)], valid=[(4, "b", 0.0, 1)],
                 test=[(5, "a", 1.0, 0)])
    step = ProtectedInferenceStep("race", "link", LOOKUP, privileged_class=1)
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe = run_step(ds, step)
    assert protected(ds) == ([0, 1, 0], [1], [0])
    assert 'Infering protected feature "race" using feature "link"' in caplog.messages
    params = pipe.store.bias_params
    assert (params.protected, params.privileged, params.unprivileged) == ("race", 1, 0)
    assert (params.positive_outcome_label, params.negative_outcome_label) == (1, 0)
    assert ds._protected_train.flags.writeable is False


def test_entities_span_parts_and_weigh_counts():
    # key 7: a, b, b -> log(.9)+2log(.2) vs log(.1)+2log(.8): class 1, written in every part
    ds = dataset([(7, "a", 0.0, 0), (8, "a", 0.0, 1), (7, "b", 0.0, 1)], valid=[(7, "b", 0.0, 1)],
                 test=[(8, "b", 0.0, 0)])
    run_step(ds, ProtectedInferenceStep("race", "link", LOOKUP, feature_key="key"))
    assert protected(ds) == ([1, 0, 1], [1], [0])


@pytest.mark.parametrize("lookup, priors, expected", [
    ({"a": (0.5, 0.5)}, (0.5, 0.5), 0),          # a tie gives class 0
    ({"a": (0.0, 0.5)}, (0.5, 0.5), 1),          # a likelihood of 0 loses
    ({"a": (0.0, 0.0)}, (0.5, 0.5), 0),          # both minus infinity: a tie
    ({"a": (-0.1, 0.5)}, (0.5, 0.5), 1),         # not a number: class 1
    ({"a": (0.9, 0.1)}, (0.0, 1.0), 1),          # a prior of 0
])
def test_edge_scores(lookup, priors, expected):
    ds = dataset([(1, "a", 0.0, 0)])
    run_step(ds, ProtectedInferenceStep("p", "link", lookup, class0_prior=priors[0], class1_prior=priors[1]))
    assert protected(ds)[0] == [expected]


def test_nan_key_is_never_written_and_empty_parts_are_fine():
    ds = dataset([(1.0, "b", 0.0, 0), (float("nan"), "b", 0.0, 1)])
    run_step(ds, ProtectedInferenceStep("p", "link", LOOKUP, feature_key="key"))
    assert protected(ds) == ([1, -1], [], [])


def test_encoded_linked_values_are_decoded():
    encoder = LabelEncoder().fit(["a", "b", "c"])
    codes = encoder.transform(["a", "b"])
    ds = dataset([(1, int(codes[0]), 0.0, 0), (2, int(codes[1]), 0.0, 1)])
    run_step(ds, ProtectedInferenceStep("p", "link", LOOKUP), encoder={"link": encoder})
    assert protected(ds)[0] == [0, 1]
    ds = dataset([(1, "a", 0.0, 0)])
    run_step(ds, ProtectedInferenceStep("p", "link", LOOKUP), encoder={"other": encoder})
    assert protected(ds)[0] == [0]


def test_unknown_value_fails_after_earlier_groups():
    ds = dataset([(1, "b", 0.0, 0), (2, "zz", 0.0, 1), (3, "b", 0.0, 0)])
    with pytest.raises(KeyError):
        run_step(ds, ProtectedInferenceStep("p", "link", LOOKUP, feature_key="key"))
    assert protected(ds)[0] == [1, -1, -1] and ds._protected_train.flags.writeable is True


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (5, 0)])
def test_unprivileged_class(privileged, unprivileged):
    step = ProtectedInferenceStep(privileged_class=privileged)
    assert step.unprivileged_class == unprivileged and step.key_feature is None
    assert (step.class0_prior, step.class1_prior) == (0.5, 0.5)


# ---------------------------------------------------------------------------------------------
# The pipeline

@pytest.mark.parametrize("kwargs, message", [
    ({}, "infer_feature must be specified."),
    ({"infer_feature": "p", "linked_feature": ""}, "linked_feature must be specified."),
    ({"infer_feature": "p", "linked_feature": "link"}, r"feature_prob_lookup \(linked likelihoods\) must be"),
    ({"infer_feature": "p", "linked_feature": "link", "feature_prob_lookup": LOOKUP},
     "A DataPipeline object needs a Dataset object to read data from"),
])
def test_pipeline_checks(kwargs, message):
    with pytest.raises(ValueError, match=message):
        InferProtectedDataPipeline(**kwargs)


def test_pipeline_infers_before_the_data_steps():
    rows = [(i, int(i % 3 == 0), float(i % 5), i % 2) for i in range(60)]
    ds = dataset(rows[:40], valid=rows[40:])
    caller = BiasParams("g", 0, 1, 1, 0)
    lookup = {0: (0.9, 0.1), 1: (0.2, 0.8)}
    pipe = InferProtectedDataPipeline(dataset=ds, bias_params=caller, infer_feature="race", linked_feature="link",
                                      feature_prob_lookup=lookup, metrics=[accuracy])
    store = pipe.store
    assert store.feature_lookup_probs is lookup and store.data_key_column is None and pipe.privileged_class == 0
    assert "feature_prob_lookup" not in store._db and pipe.steps is None and pipe.TYPE == "infer-protected"
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    assert [type(s).__name__ for s in pipe.steps] == ["ProtectedInferenceStep", "FitModelStep", "CalculateMetricsStep",
                                                      "DataPipelineKPIsStep", "BinningStep"]
    assert pipe.steps[2].bias_params is caller and store.bias_params.protected == "race"
    assert (store.bias_params.privileged, store.bias_params.unprivileged) == (0, 1)
    assert ds.protected_validation.tolist() == [int(i % 3 == 0) for i in range(40, 60)]
    assert pipe.steps[2].protected is ds._protected_valid
    pipe.run()
    assert len(pipe.steps) == 5


def test_pipeline_with_own_steps_runs_them_unchanged():
    ds = dataset([(1, "a", 0.0, 0)])
    mine = [S.FitModelStep(ds.features_training, ds.target_training)]
    pipe = InferProtectedDataPipeline(dataset=ds, bias_params=bias_params(), infer_feature="p", linked_feature="link",
                                      feature_prob_lookup=LOOKUP, steps=mine, privileged_class=1)
    pipe.init_steps()
    assert pipe.steps is mine and len(mine) == 1 and pipe.privileged_class == 1
