"""The derivation and repair steps: group resampling, repaired and binned datasets, the resample
segment steps, the binning step and the nearest neighbours step."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from orva.biasparams import BiasParams
from orva.datasets.pandas import BiasPandasDataset
from orva.pipeline import Pipeline, PipelineState, Step
from orva.pipelines import steps
from orva.pipelines.steps import (BinningStep, NearestNeighborsStep, ResampleBiasedSegmentsStep,
                                  ResampleCustomSegmentsStep, ResampleUnbiasedSegmentsStep, make_binned_dataset,
                                  make_repaired_dataset, resample_group)
from orva.store import Store
from step_datasets import AccessorsOnly, random_bias_dataset

# The worked example: groups 1: {0}, 2: {1, 2, 3, 8}, 3: {4, 6, 7}, 4: {5}; row 9 is in no group.
PROTECTED = np.array([0, 1, 1, 1, 0, 1, 0, 0, 1, 2])
LABELS = np.array([1, 1, 1, 1, 0, 0, 0, 0, 1, 1])
GROUPS = ({0}, {1, 2, 3, 8}, {4, 6, 7}, {5})


def resample(ratio, protected=PROTECTED, labels=LABELS, seed=7):
    data = np.arange(len(labels) * 2).reshape(len(labels), 2)
    return data, resample_group(data, labels, protected, 1, 0, [1], [0], ratio, seed)


# --- resample_group ------------------------------------------------------------------------------

@pytest.mark.parametrize("ratio, sizes", [(1, (4, 4, 3, 3)), (0, (1, 1, 1, 1)), (0.5, (2, 2, 2, 2)),
                                          (0.7, (3, 3, 2, 2))])
def test_resample_group_draws_each_group_to_the_target_size(ratio, sizes):
    data, (x, y, p, positions) = resample(ratio)
    assert tuple(len(a) for a in positions) == sizes
    for drawn, group in zip(positions, GROUPS):
        assert set(drawn) <= group
    # Row k of every output is the input row at the k-th position laid end to end.
    order = np.concatenate(positions)
    np.testing.assert_array_equal(x, data[order])
    np.testing.assert_array_equal(y, LABELS[order])
    np.testing.assert_array_equal(p, PROTECTED[order])
    if ratio == 1:
        assert list(y) == [1] * 8 + [0] * 6
        assert list(p) == [0] * 4 + [1] * 4 + [0] * 3 + [1] * 3


def test_resample_group_is_seeded_per_call():
    first, second = resample(1)[1], resample(1)[1]
    for a, b in zip(first[3], second[3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(first[0], second[0])
    unseeded = {tuple(resample(1, seed=None)[1][3][1]) for _ in range(20)}
    assert len(unseeded) > 1


@pytest.mark.parametrize("protected, labels, expected", [
    # No privileged positives: the positive outcome is not drawn, the unprivileged positives appear
    # once each in ascending order.
    ([0, 0, 1, 0, 1], [1, 1, 0, 0, 0], ([0, 1], [], [3], [2, 4])),
    # No positives at all: target size 0, nothing of that outcome.
    ([0, 1, 1], [0, 0, 0], ([], [], [0], [1, 2])),
])
def test_resample_group_leaves_an_outcome_with_an_empty_group(protected, labels, expected):
    _, (x, y, p, positions) = resample(1, np.array(protected), np.array(labels))
    assert [list(a) for a in positions[:2]] == list(expected[:2])
    assert len(positions[2]) == len(positions[3]) == max(len(expected[2]), len(expected[3]))


@pytest.mark.parametrize("ratio, size", [(2, 50), (-1, None), (0.5, 20)])
def test_resample_group_ratio_extrapolates_and_negative_targets_leave_groups(ratio, size):
    protected = np.array([0] * 10 + [1] * 30)
    labels = np.ones(40, dtype=int)
    _, (_, _, _, positions) = resample(ratio, protected, labels)
    if size is None:
        assert list(positions[0]) == list(range(10)) and list(positions[1]) == list(range(10, 40))
    else:
        assert len(positions[0]) == len(positions[1]) == size


def test_resample_group_truncates_a_fractional_target():
    _, (_, _, _, positions) = resample(0.5, np.array([0, 1, 1, 1, 1]), np.array([1, 1, 1, 1, 1]))
    assert len(positions[0]) == len(positions[1]) == 2


# --- datasets ------------------------------------------------------------------------------------

def bias_dataset(train, valid=(), test=(), name="parent", target_name="y", continuous=("f",)):
    """A bias dataset of rows (f, c, protected g, target y): f continuous, c categorical."""
    def part(rows):
        rows = list(rows)
        cols = list(zip(*rows)) if rows else [(), (), (), ()]
        x = pd.DataFrame({"f": list(cols[0]), "c": list(cols[1])}, dtype=float)
        return x, pd.Series(list(cols[3]), name=target_name), pd.Series(list(cols[2]), name="g")
    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = part(train), part(valid), part(test)
    col = {"features_col": ["f", "c"], "cat_col": ["c"] + [n for n in ["f"] if n not in continuous],
           "cont_col": list(continuous)}
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv,
                             protected_valid=pv, x_test=xs, y_test=ys, protected_test=ps, target_name=target_name,
                             protected_name="g", col=col, name=name)


TRAIN = [(float(i), i % 2, g, y) for i, (g, y) in enumerate(zip(PROTECTED, LABELS))]


def test_derived_datasets_carry_on_history_and_names():
    parent = bias_dataset(TRAIN, valid=TRAIN[:3], target_name="outcome")
    before = list(parent.history)
    args = dict(x_valid_r=parent.features_validation, y_valid_r=parent.target_validation,
                protected_valid_r=parent.protected_validation, x_test_r=parent.features_testing,
                protected_test_r=parent.protected_testing, y_test_r=parent.target_testing, col=parent.col)
    repaired = make_repaired_dataset(parent, parent.features_training, parent.target_training,
                                     parent.protected_training, name="fixed", **args)
    binned = make_binned_dataset(parent, parent.features_training, parent.target_training,
                                 parent.protected_training, parent.features_validation, parent.target_validation,
                                 parent.protected_validation, parent.features_testing, parent.target_testing,
                                 parent.protected_testing, parent.col, None)
    assert parent.history == before
    for derived, name in ((repaired, "fixed"), (binned, "")):
        assert derived.history[:-1] == before and len(derived.history) == len(before) + 1
        assert derived.history[-1][:2] == (derived.id, name)
        assert derived.target_name == "target"
    assert repaired.protected_name == "g" and binned.protected_name == "protected"
    with pytest.raises(ValueError, match="col must not be None"):
        make_repaired_dataset(parent, parent.features_training, parent.target_training, parent.protected_training,
                              name=None, **{**args, "col": None})


# --- resample steps ------------------------------------------------------------------------------

@pytest.fixture
def params():
    return BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


def repair_pipeline(step, dataset, params, parent=None, **items):
    store = Store(parent_store=parent)
    store.dataset, store.bias_params = dataset, params
    for key, value in items.items():
        setattr(store, key, value)
    pipeline = Pipeline(steps=[step], store=store)
    pipeline.random_seed = 4
    return pipeline


def messages(caplog):
    return [(r.levelname, r.getMessage(), r.exc_info is not None and r.exc_info[0] is not None)
            for r in caplog.records if r.getMessage() not in ("Starting pipeline", "Completed pipeline")]


FIRST_HALF = np.arange(10) < 5
EVEN = np.arange(10) % 2 == 0


def expected_rows(dataset, masks, seed=4):
    """The training rows that resampling each mask of the list gives, joined."""
    x = dataset.features_training.to_numpy()
    y = dataset.target_training.to_numpy()
    p = dataset.protected_training.to_numpy()
    parts = [resample_group(x[m], y[m], p[m], 1, 0, [1], [0], 1, seed) for m in masks]
    return np.concatenate([r[0] for r in parts]), [r[3] for r in parts]


def test_biased_step_resamples_the_biased_segments(params, caplog):
    caplog.set_level(logging.INFO)
    dataset = bias_dataset(TRAIN, valid=TRAIN[:4], test=TRAIN[4:7])
    step = ResampleBiasedSegmentsStep()
    pipeline = repair_pipeline(step, dataset, params, segment_masks={"s1": FIRST_HALF, "s2": EVEN},
                               biased_segment_labels=["s2", "s1"], all_segment_labels=["s1", "s2"])
    pipeline.run()
    store = pipeline.store
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags == ["Repair - Resample biased groups"]
    assert step.feature_list is store.biased_segment_labels
    (repaired,) = store.repaired_datasets
    rows, positions = expected_rows(dataset, [EVEN, FIRST_HALF])
    np.testing.assert_array_equal(repaired.features_training.to_numpy(), rows)
    assert list(repaired.features_training.columns) == ["f", "c"]
    assert repaired.target_training.name == "y" and repaired.protected_training.name == "g"
    assert list(store.resampling_indx) == ["s2", "s1"]
    np.testing.assert_array_equal(store.resampling_indx["s1"][1], positions[1][1])
    pd.testing.assert_frame_equal(repaired.features_validation, dataset.features_validation)
    pd.testing.assert_frame_equal(repaired.features_testing, dataset.features_testing)
    assert repaired.name == "ResampleBiasedSegmentsStep" and repaired.col == dataset.col
    assert repaired.history[:-1] == dataset.history
    assert ("INFO", "Biased Segments = ['s2', 's1']", False) in messages(caplog)

    # A second run visits the kept labels again and appends a second dataset and setting.
    store.biased_segment_labels = ["nothing"]
    pipeline.run()
    assert len(store.repaired_datasets) == 2 and len(store.thresholds) == 2
    assert step.feature_list == ["s2", "s1"]


def test_unbiased_step_takes_all_labels_but_the_biased_in_order(params):
    dataset = bias_dataset(TRAIN)
    step = ResampleUnbiasedSegmentsStep(ratio_resample=0)
    pipeline = repair_pipeline(step, dataset, params, segment_masks={"a": EVEN, "b": FIRST_HALF, "c": ~EVEN},
                               all_segment_labels=["c", "b", "a", "c"], biased_segment_labels=["b", "zz"])
    pipeline.run()
    assert step.feature_list == ["c", "a"]
    assert list(pipeline.store.resampling_indx) == ["c", "a"]
    assert pipeline.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 0)]


def test_unbiased_step_with_every_label_biased_fails_on_joining(params):
    pipeline = repair_pipeline(ResampleUnbiasedSegmentsStep(), bias_dataset(TRAIN), params,
                               segment_masks={"a": EVEN}, all_segment_labels=["a"], biased_segment_labels=["a"])
    with pytest.raises(ValueError):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert pipeline.store.tags == ["Repair - Resample unbiased groups"]
    assert not hasattr(pipeline.store, "repaired_datasets")


@pytest.mark.parametrize("step, items, text", [
    (ResampleBiasedSegmentsStep, {"all_segment_labels": ["a"]},
     "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
     "ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep, {"biased_segment_labels": ["a"]},
     "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
     "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"),
])
def test_resample_steps_without_label_lists_log_and_return(params, caplog, step, items, text):
    instance = step()
    pipeline = repair_pipeline(instance, bias_dataset(TRAIN), params, segment_masks={"a": EVEN}, **items)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert ("ERROR", text, True) in messages(caplog)
    assert instance.feature_list is None
    assert not hasattr(pipeline.store, "repaired_datasets") and not hasattr(pipeline.store, "resampling_indx")


@pytest.mark.parametrize("step, text", [
    (ResampleBiasedSegmentsStep, "Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep "
     "because there is no mask" + " " * 20 + "to define it in pipeline.store.segment_masks[seg]"),
    (ResampleUnbiasedSegmentsStep, "Failed to resample segment during ResampleUnbiasedSegmentsStep because there "
     "is no mask to define it in pipeline.store.segment_masks[seg]"),
])
def test_resample_steps_without_masks_skip_every_label(params, caplog, step, text):
    pipeline = repair_pipeline(step(feature_list=["a", "b"]), bias_dataset(TRAIN), params)
    with pytest.raises(ValueError):
        pipeline.run()
    assert [m for m in messages(caplog) if m[0] == "ERROR"] == [("ERROR", text, True)] * 2


def test_resample_step_with_an_unknown_label_raises_key_error(params):
    pipeline = repair_pipeline(ResampleBiasedSegmentsStep(feature_list=["x"]), bias_dataset(TRAIN), params,
                               segment_masks={"a": EVEN})
    with pytest.raises(KeyError):
        pipeline.run()


def test_custom_step_skips_masks_of_the_wrong_length(params, caplog):
    dataset = bias_dataset(TRAIN)
    masks = {"short": EVEN[:-1], "ok": EVEN, "long": np.append(EVEN, True)}
    pipeline = repair_pipeline(ResampleCustomSegmentsStep(segment_masks=masks), dataset, params)
    pipeline.run()
    warning = ("WARNING", "Length of mask for segment is shorter than the length of the training dataset", False)
    assert [m for m in messages(caplog) if m[0] == "WARNING"] == [warning] * 2
    assert list(pipeline.store.resampling_indx) == ["ok"]
    (repaired,) = pipeline.store.repaired_datasets
    np.testing.assert_array_equal(repaired.features_training.to_numpy(), expected_rows(dataset, [EVEN])[0])
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]


def test_custom_step_without_masks_fails(params):
    pipeline = repair_pipeline(ResampleCustomSegmentsStep(), bias_dataset(TRAIN), params)
    with pytest.raises(AttributeError):
        pipeline.run()


def test_resample_uses_the_validation_part_when_training_is_empty(params):
    dataset = bias_dataset([], valid=TRAIN)
    pipeline = repair_pipeline(ResampleCustomSegmentsStep(segment_masks={"all": np.ones(10, bool)}), dataset,
                               params)
    pipeline.run()
    (repaired,) = pipeline.store.repaired_datasets
    assert repaired.number_of_training_samples == 14
    pd.testing.assert_frame_equal(repaired.features_validation, dataset.features_validation)


def test_a_one_row_repaired_part_stays_a_series(params):
    # Only row 0 (unprivileged positive): nothing is drawn and the training part has one row.
    dataset = bias_dataset(TRAIN)
    pipeline = repair_pipeline(ResampleCustomSegmentsStep(segment_masks={"one": np.arange(10) == 0}), dataset,
                               params)
    pipeline.run()
    (repaired,) = pipeline.store.repaired_datasets
    assert repaired.number_of_training_samples == 1
    assert list(repaired.target_training) == [1] and list(repaired.protected_training) == [0]


def test_resample_settings_go_to_a_parent_store(params):
    parent = Store()
    parent.thresholds, parent.repaired_datasets = [], []
    pipeline = repair_pipeline(ResampleCustomSegmentsStep(segment_masks={"a": EVEN}), bias_dataset(TRAIN), params,
                               parent=parent)
    pipeline.run()
    assert len(parent.thresholds) == 1 and len(parent.repaired_datasets) == 1
    assert "thresholds" not in pipeline.store._db and "repaired_datasets" not in pipeline.store._db


# --- binning -------------------------------------------------------------------------------------

def binning_pipeline(dataset, step=None):
    store = Store()
    store.dataset = dataset
    return Pipeline(steps=[step or BinningStep()], store=store)


def test_binning_step_bins_continuous_features_on_training_quantiles():
    train = [(float(v), v % 3, 0, v % 2) for v in range(1, 11)]
    valid = [(v, 1, 1, 0) for v in (0.5, 1.9, 2, 9.2, 20)]
    dataset = bias_dataset(train, valid=valid, test=valid[:2])
    before = len(dataset.history)
    pipeline = binning_pipeline(dataset)
    pipeline.run()
    store = pipeline.store
    assert list(store.feature_thresholds) == ["f"]
    np.testing.assert_allclose(store.feature_thresholds["f"], [1.0, 1.9, 2.8, 3.7, 4.6, 5.5, 6.4, 7.3, 8.2, 9.1])
    binned = store.binned_dataset
    assert list(binned.features_training["f"]) == [0, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert list(binned.features_validation["f"]) == [0, 1, 2, 10, 10]
    assert list(binned.features_testing["f"]) == [0, 1]
    for part in ("training", "validation", "testing"):
        frame = getattr(binned, "features_" + part)
        assert (frame.dtypes == np.float64).all()
        np.testing.assert_array_equal(frame["c"], getattr(dataset, "features_" + part)["c"].astype(float))
        pd.testing.assert_series_equal(getattr(binned, "target_" + part), getattr(dataset, "target_" + part))
    assert (binned.feature_names, binned.categorical_features, binned.continuous_features) == (
        dataset.feature_names, dataset.categorical_features, dataset.continuous_features)
    assert len(dataset.history) == before and binned.history[:-1] == dataset.history


def test_binning_step_with_repeated_thresholds():
    train = [(float(v), 0, 0, 0) for v in [0] * 7 + [1, 2, 3]]
    pipeline = binning_pipeline(bias_dataset(train))
    pipeline.run()
    np.testing.assert_allclose(pipeline.store.feature_thresholds["f"], [0] * 7 + [0.3, 1.2, 2.1])
    assert list(pipeline.store.binned_dataset.features_training["f"]) == [0] * 7 + [8, 9, 10]


def number_columns(rng, n):
    """A column of every type of numbers a feature may hold, extreme values among random ones."""
    columns = {}
    for kind in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"):
        info = np.iinfo(kind)
        values = rng.integers(info.min, info.max, n, dtype=kind, endpoint=True)
        values[:2] = info.min, info.max
        columns[kind] = values
    columns["bool"] = rng.random(n) < 0.5
    for kind in ("float16", "float32", "float64"):
        values = (rng.normal(0, 1e3, n) * rng.choice([1e-30, 1, 1e30], n)).astype(kind)
        values[rng.random(n) < 0.05] = np.nan
        columns[kind] = values
    columns["nullable"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(-9, 9, n)), dtype="Int64")
    return columns


# The coded view copies the columns that hold numbers into its matrix natively, views of the data
# together on threads, copies as they come, and the bins replace a continuous column in place: the
# floats must be NumPy's own, with the columns of several rows' pieces, of one two-dimensional block
# (strided) and of their own blocks.
@pytest.mark.parametrize("layout", ["columns", "block"])
def test_binning_copies_every_number_type_as_numpy_makes_floats_of_it(layout):
    rng = np.random.default_rng(17)

    def part(n):
        if layout == "block":
            x = pd.DataFrame(rng.integers(-2**40, 2**40, (n, 5)), columns=[f"b{i}" for i in range(5)])
        else:
            x = pd.DataFrame(number_columns(rng, n))
        x.insert(0, "f", rng.normal(0, 1, n))
        x["t"] = rng.choice(["a", "b", "c"], n).astype(object)
        return x, pd.Series(rng.integers(0, 2, n), name="y"), pd.Series(rng.integers(0, 2, n), name="g")

    parts = [part(n) for n in (40000, 300, 7)]
    names = list(parts[0][0].columns)
    col = {"features_col": names, "cat_col": names[1:], "cont_col": ["f"]}
    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = parts
    dataset = BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv,
                                protected_valid=pv, x_test=xs, y_test=ys, protected_test=ps, target_name="y",
                                protected_name="g", col=col)
    pipeline = binning_pipeline(dataset)
    pipeline.run()
    binned = pipeline.store.binned_dataset
    texts = pd.Index(sorted(set(pd.concat([x["t"] for x, _, _ in parts]))))
    for name, (x, _, _) in zip(("training", "validation", "testing"), parts):
        frame = getattr(binned, "features_" + name)
        for column in names[1:-1]:
            expected = x[column].to_numpy(dtype="float64", na_value=np.nan)
            np.testing.assert_array_equal(frame[column].to_numpy(), expected, err_msg=f"{name} {column}")
            assert np.array_equal(np.signbit(frame[column].to_numpy()), np.signbit(expected))
        np.testing.assert_array_equal(frame["t"].to_numpy(), texts.get_indexer(x["t"]).astype(float))
        edges = pipeline.store.feature_thresholds["f"]
        np.testing.assert_array_equal(frame["f"].to_numpy(), np.digitize(x["f"], edges, right=True).astype(float))


@pytest.mark.parametrize("quantiles, count", [(None, 10), ([], 10), ([0.25, 0.5, 0.75], 3)])
def test_binning_quantiles(quantiles, count):
    step = BinningStep(quantiles)
    assert len(step.binning_quantiles) == count
    assert BinningStep().binning_quantiles is not BinningStep().binning_quantiles
    pipeline = binning_pipeline(bias_dataset([(float(v), 0, 0, 0) for v in range(20)]), step)
    pipeline.run()
    bins = pipeline.store.binned_dataset.features_training["f"]
    assert len(pipeline.store.feature_thresholds["f"]) == count and bins.max() == count


def test_binning_takes_thresholds_from_validation_when_training_is_empty():
    valid = [(float(v), 0, 0, 0) for v in range(1, 11)]
    pipeline = binning_pipeline(bias_dataset([], valid=valid, test=valid[:3]))
    pipeline.run()
    binned = pipeline.store.binned_dataset
    assert binned.number_of_training_samples == 0 and list(binned.features_training.columns) == ["f", "c"]
    assert list(binned.features_validation["f"]) == [0, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert list(binned.features_testing["f"]) == [0, 2, 3]


def test_binning_without_continuous_features(caplog):
    caplog.set_level(logging.INFO)
    stand_in = SimpleNamespace(feature_names=("f",), continuous_features=None, number_of_training_samples=1,
                               number_of_validation_samples=0, number_of_testing_samples=0)
    pipeline = binning_pipeline(stand_in)
    pipeline.store.feature_thresholds = "earlier"
    pipeline.run()
    assert ("INFO", "Nothing to bin, all columns have categorical data", False) in messages(caplog)
    assert pipeline.store.feature_thresholds == "earlier" and not hasattr(pipeline.store, "binned_dataset")

    # An empty list of continuous features still copies every column.
    dataset = bias_dataset([(1.5, 1, 0, 0), (2.5, 0, 1, 1)], continuous=())
    pipeline = binning_pipeline(dataset)
    pipeline.run()
    assert pipeline.store.feature_thresholds == {}
    assert list(pipeline.store.binned_dataset.features_training["f"]) == [1.5, 2.5]


def many_continuous_dataset(rng, n, infinite=False):
    """Eight continuous features of assorted spreads (ties, missing values, infinities) and a category."""
    def part(rows):
        x = pd.DataFrame({f"f{j}": rng.normal(0, 10 ** j, rows).round(j % 3) for j in range(8)})
        x.loc[rng.random(rows) < 0.05, "f1"] = np.nan
        x["f2"] = rng.integers(0, 3, rows).astype(float)
        if infinite:
            x.loc[:rows // 2, "f5"] = np.inf
            x.loc[rows // 2:, "f5"] = -np.inf
        x["c"] = rng.integers(0, 4, rows).astype(float)
        return x, pd.Series(rng.integers(0, 2, rows), name="y"), pd.Series(rng.integers(0, 2, rows), name="g")
    (xt, yt, pt), (xv, yv, pv), (xs, ys, ps) = part(n), part(n // 3), part(50)
    names = list(xt.columns)
    col = {"features_col": names, "cat_col": ["c"], "cont_col": names[:-1]}
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             x_test=xs, y_test=ys, protected_test=ps, target_name="y", protected_name="g", col=col)


def test_binning_of_many_features_side_by_side_is_numpys_feature_by_feature():
    dataset = many_continuous_dataset(np.random.default_rng(5), 60000)
    pipeline = binning_pipeline(dataset)
    pipeline.run()
    store = pipeline.store
    assert list(store.feature_thresholds) == list(dataset.continuous_features)
    for name in dataset.continuous_features:
        edges = np.quantile(dataset.features_training[name].to_numpy(), [0, .1, .2, .3, .4, .5, .6, .7, .8, .9])
        assert store.feature_thresholds[name].tobytes() == edges.tobytes()
        for part in ("training", "validation", "testing"):
            expected = np.digitize(getattr(dataset, "features_" + part)[name], edges, right=True).astype(float)
            np.testing.assert_array_equal(getattr(store.binned_dataset, "features_" + part)[name], expected)


def test_binning_keeps_the_callers_numpy_error_handling():
    # Thresholds between infinities of both signs are not numbers: NumPy warns, or raises when told to.
    dataset = many_continuous_dataset(np.random.default_rng(6), 30000, infinite=True)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        binning_pipeline(dataset).run()
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError, match="invalid value"):
        binning_pipeline(dataset).run()
    assert np.geterr()["invalid"] == "warn"


def test_binning_step_catches_nothing():
    pipeline = Pipeline(steps=[BinningStep()], store=Store())
    with pytest.raises(AttributeError, match="dataset"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED


# --- nearest neighbours --------------------------------------------------------------------------

def neighbours_pipeline(step, train):
    store = Store()
    store.dataset = bias_dataset(train)
    return Pipeline(steps=[step], store=store)


# f spans 0..1000 in big steps, c spans 0..1 in small ones: unscaled, f alone decides.
SPREAD = [(1000.0 * (i % 4), (i // 4) / 10, 0, 0) for i in range(40)]


def test_nearest_neighbors_step_defaults_and_scaling():
    step = NearestNeighborsStep()
    assert (step.nr_neighbors, step.scale_data) == (10, True)
    assert NearestNeighborsStep.__bases__ == (Step,)
    doc = NearestNeighborsStep.__doc__.split("\n")
    assert len(doc) == 10 and doc[0].startswith(" Calculate nearest neighbors") and doc[2] == ""
    pipeline = neighbours_pipeline(step, SPREAD)
    pipeline.run()
    found = pipeline.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    assert found["indxs"].shape == found["distances"].shape == (40, 10)
    assert (found["indxs"][:, 0] == np.arange(40)).all() and (found["distances"][:, 0] == 0).all()
    assert (np.diff(found["distances"], axis=1) >= 0).all()
    # Scaled, rows with other f values are among the ten nearest.
    assert any(i % 4 != 0 for i in found["indxs"][0])

    raw = NearestNeighborsStep(n_neighbors=5, scale_data=False)
    pipeline = neighbours_pipeline(raw, SPREAD)
    pipeline.run()
    found = pipeline.store.nearest_neighbors
    assert found["indxs"].shape == (40, 5)
    assert all(i % 4 == 0 for i in found["indxs"][0])
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", False)]


def test_nearest_neighbors_settings_go_to_the_store_chain():
    parent = Store()
    parent.thresholds = []
    step = NearestNeighborsStep(n_neighbors=2)
    store = Store(parent_store=parent)
    store.dataset = bias_dataset(TRAIN)
    pipeline = Pipeline(steps=[step, step], store=store)
    pipeline.run()
    assert parent.thresholds == [("NearestNeighborsStep", "scale_data", True)] * 2
    assert "thresholds" not in store._db


def test_nearest_neighbors_without_dataset_logs_and_goes_on(caplog):
    pipeline = Pipeline(steps=[NearestNeighborsStep()], store=Store())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert ("ERROR", "No dataset available at pipeline.store.dataset" + " " * 16 + "for NearestNeighborsStep",
            True) in messages(caplog)
    assert not hasattr(pipeline.store, "nearest_neighbors")
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]


def test_nearest_neighbors_with_too_few_rows_fails():
    pipeline = neighbours_pipeline(NearestNeighborsStep(), TRAIN[:3])
    with pytest.raises(ValueError):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and len(pipeline.store.thresholds) == 1


def test_module_exports():
    for name in ("resample_group", "make_repaired_dataset", "make_binned_dataset", "BinningStep",
                 "NearestNeighborsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                 "ResampleCustomSegmentsStep"):
        assert getattr(steps, name).__module__ == "orva.pipelines.steps"
    assert steps.resample_group.__doc__ is None and steps.make_binned_dataset.__doc__ == " create a binned dataset"


@pytest.mark.parametrize("seed, rows", [(0, (300, 120, 50)), (1, (0, 200, 40)), (2, (250, 0, 0))])
def test_binning_reads_the_held_tables_as_their_accessors_give_them(seed, rows):
    dataset = random_bias_dataset(seed, rows)
    held, general = binning_pipeline(dataset), binning_pipeline(AccessorsOnly(dataset))
    held.run()
    general.run()
    for name, edges in general.store.feature_thresholds.items():
        assert held.store.feature_thresholds[name].tobytes() == edges.tobytes()
    for part in ("training", "validation", "testing"):
        pd.testing.assert_frame_equal(getattr(held.store.binned_dataset, "features_" + part),
                                      getattr(general.store.binned_dataset, "features_" + part), check_exact=True)
