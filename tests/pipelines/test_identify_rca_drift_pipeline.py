"""Root-cause searches for feature and target drift: bin edges, the two search steps (with a scripted
tree) and their pipelines, and end-to-end searches with the real trees on shifted data."""
import contextlib
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import orva.pipeline
from orva.datasets import DataBackend
from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, jensen_shannon, kolmogorov_smirnov, psi
from orva.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline, PipelineState
from orva.pipelines import identify_rca_drift_pipeline as mod
from orva.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from orva.pipelines.identify_rca_drift_pipeline import (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA,
                                                        RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep,
                                                        calculate_breakpoints)
from orva.store import Store
from log_records import debug_messages
from rca_fakes import DriftDataset, fake_tree, measure

LOG = logging.getLogger("orva.pipeline.test_rca_drift")


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


# --- bin edges ----------------------------------------------------------------------------------

def stats_pair(count, std, low, high):
    """Two datasets whose combined statistics are given: `count` rows, spread `std`, range low..high."""
    base = DriftDataset({"x": [low] * (count // 2), "y": [0] * (count // 2)})
    comparison = DriftDataset({"x": [high] * (count - count // 2), "y": [0] * (count - count // 2)})
    base.feature_combined_std = lambda other, name: std
    return base, comparison


@pytest.mark.parametrize("count, std, low, high, edges", [
    (1000, 10.0, 0.0, 100.0, np.linspace(0, 100, 30)),       # 28.65 bins: 29 of them
    (8, 2.0, -10.0, -2.0, [-10, -7.333333333333333, -4.666666666666667, -2]),
    (1000, 100.0, -5.0, 5.0, [-5.0, 5.0]),                   # less than one bin
    (8, 2.0, 0.0, 10.47, [0.0, 3.49, 6.98, 10.47]),          # exactly three bins
])
def test_breakpoints_span_the_combined_range(count, std, low, high, edges):
    base, comparison = stats_pair(count, std, low, high)
    result = calculate_breakpoints(base_dataset=base, comparison_dataset=comparison, name="x")
    assert isinstance(result, np.ndarray)
    np.testing.assert_allclose(result, edges, rtol=1e-12, atol=1e-12)
    assert result[0] == low and result[-1] == pytest.approx(high) and np.all(np.diff(result) > 0)


def test_breakpoints_errors_propagate():
    base, comparison = stats_pair(10, 1.0, 0.0, 1.0)

    def incompatible(other, name):
        raise ValueError("Incompatible dataset backends")

    base.feature_combined_std = incompatible
    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        calculate_breakpoints(base_dataset=base, comparison_dataset=comparison, name="x")


# --- the search steps with a scripted tree -------------------------------------------------------

def datasets(backend=DataBackend.PANDAS, target_categorical=True):
    cols = {"a": np.arange(10.0), "b": list("xyxyxyxyxy"), "y": [0, 1] * 5}
    return (DriftDataset(cols, categorical=["b"], target_categorical=target_categorical, backend=backend),
            DriftDataset({**cols, "a": np.arange(10.0) + 3}, categorical=["b"],
                         target_categorical=target_categorical, backend=backend))


def by_measure_and_side(kwargs):
    """Every tree lists the root and a rule of its own feature; the rule breaks the upper side."""
    own = f"`{kwargs['score_feature']}` <= 1.0"
    return [("all", False), (own, kwargs["maximize"]), (f"{kwargs['measure'].__name__} rule", False)]


@pytest.fixture
def tree(monkeypatch):
    cls = fake_tree(by_measure_and_side)
    monkeypatch.setattr(mod, "OrvaDriftDecisionTreePandas", cls)
    return cls


def test_feature_step_grows_a_tree_per_feature_measure_and_side(tree, caplog):
    base, comparison = datasets()
    m1, m2 = measure("m1"), measure("m2")
    step = RCAFeatureDriftSegmentsStep(base, comparison, min_segment_size=2, threshold_lookup={"m2": (0.1, 0.3)},
                                       drift_measures_list=[m1, m2], encoders={"b": None}, extra=7)
    pipe = Pipeline(name="p", steps=[step])
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.store.tags == ["RCADriftSegmentsStep - find measures below or below a threshold"]
    made = [(t.kwargs["score_feature"], t.kwargs["measure"].__name__, t.kwargs["maximize"], t.kwargs["threshold"])
            for t in tree.made]
    assert made == [("a", "m1", False, 0.5), ("a", "m1", True, 1.0), ("a", "m2", False, 0.1), ("a", "m2", True, 0.3),
                    ("b", "m1", False, 0.5), ("b", "m1", True, 1.0), ("b", "m2", False, 0.1), ("b", "m2", True, 0.3)]
    first = tree.made[0].kwargs
    assert list(first) == ["x", "y", "score_feature", "threshold", "min_samples", "measure", "maximize",
                           "find_most_granular", "breakpoints", "is_categorical", "max_tree_depth", "max_depth",
                           "encoders", "continuous", "categorical", "extra"]
    assert list(first["x"].columns) == ["a", "b"] and first["y"]["a"].tolist() == list(np.arange(10.0) + 3)
    # The step's depth bounds its trees.
    assert (first["min_samples"], first["is_categorical"], first["max_tree_depth"], first["max_depth"], first["extra"]) \
        == (2, False, 5, 5, 7)
    assert (first["continuous"], first["categorical"]) == (["a"], ["b"])
    assert first["breakpoints"][0] == 0.0 and first["breakpoints"][-1] == 12.0
    assert tree.made[4].kwargs["breakpoints"] is None and tree.made[4].kwargs["is_categorical"] is True
    log = messages(caplog)
    assert log.count("Calculated breakpoints for a") == 4 and "Calculated breakpoints for b" not in log
    assert log[1:5] == ["RCA drift scan for feature a", "Measure = m1", "Calculated breakpoints for a",
                        "Searching for segments below the threshold 0.5"]

    # One number per rule for the whole run; a rule met again is recorded again under its number.
    assert [(s.name, s.business_rule) for s in pipe.segments] == [
        (0, "all"), (1, "`a` <= 1.0"), (2, "m1 rule"), (3, "m2 rule"), (4, "`b` <= 1.0")]
    assert pipe.segments[0].tags == {"m1", "m2"}
    # Issues: the upper side's rule of each feature and measure, each naming its kept segment.
    assert [(i.name, i.segment, i.feature, i.measure.__name__, i.threshold) for i in pipe.issues] == [
        ("feature_drift_RCA_above_threshold", 1, "a", "m1", (0.5, 1.0)),
        ("feature_drift_RCA_above_threshold", 1, "a", "m2", (0.1, 0.3)),
        ("feature_drift_RCA_above_threshold", 4, "b", "m1", (0.5, 1.0)),
        ("feature_drift_RCA_above_threshold", 4, "b", "m2", (0.1, 0.3))]
    # One aggregate per measure and side, so that each side counts its own issues.
    assert [(a.name, a.measure.__name__, a.threshold, a.total_issues_tested, a.issues_found, a.features)
            for a in pipe.aggregate_issues] == [
        ("feature_drift_RCA_below_threshold", "m1", (0.5, 1.0), 6, 0, set()),
        ("feature_drift_RCA_above_threshold", "m1", (0.5, 1.0), 6, 2, {"a", "b"}),
        ("feature_drift_RCA_below_threshold", "m2", (0.1, 0.3), 6, 0, set()),
        ("feature_drift_RCA_above_threshold", "m2", (0.1, 0.3), 6, 2, {"a", "b"})]

    # A second run numbers afresh and makes new aggregates.
    pipe.run()
    assert [s.name for s in pipe.segments] == [0, 1, 2, 3, 4] and len(pipe.aggregate_issues) == 4


def test_target_step_records_rules_met_before(tree, caplog):
    base, comparison = datasets(target_categorical=False)
    comparison.target_name = "y"
    step = RCATargetDriftSegmentsStep(base, comparison, min_segment_size=2, drift_measures_list=[psi, kolmogorov_smirnov])
    pipe = Pipeline(name="p", steps=[step])
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.store.tags == ["RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."]
    first = tree.made[0].kwargs
    assert (first["score_feature"], first["is_categorical"]) == ("y", False)
    assert list(first["x"].columns) == ["a", "b", "y"] and first["breakpoints"].tolist() == [0.0, 0.5, 1.0]
    assert messages(caplog)[1:4] == ["RCA target drift scan.", "Measure = psi", "Calculated breakpoints for y"]
    # A rule met by an earlier tree is recorded again under its first number, with the later tree's issues.
    assert [(s.name, s.business_rule, s.tags) for s in pipe.segments] == [
        (0, "all", {"psi", "kolmogorov_smirnov"}), (1, "`y` <= 1.0", {"psi", "kolmogorov_smirnov"}),
        (2, "psi rule", {"psi"}), (3, "kolmogorov_smirnov rule", {"kolmogorov_smirnov"})]
    assert [(i.name, i.segment, i.measure.__name__) for i in pipe.issues] == [
        ("target_drift_RCA_above_threshold", 1, "psi"), ("target_drift_RCA_above_threshold", 1, "kolmogorov_smirnov")]
    assert [(a.name, a.total_issues_tested, a.issues_found, a.features) for a in pipe.aggregate_issues] == [
        ("target_drift_RCA_below_threshold", 3, 0, {"y"}), ("target_drift_RCA_above_threshold", 3, 1, {"y"}),
        ("target_drift_RCA_below_threshold", 3, 0, {"y"}), ("target_drift_RCA_above_threshold", 3, 1, {"y"})]


@pytest.mark.parametrize("flags, sides", [({"ignore_lower": True}, [(True, 1.0)]),
                                          ({"ignore_upper": True}, [(False, 0.5)])])
def test_one_side(tree, flags, sides):
    base, comparison = datasets()
    step = RCAFeatureDriftSegmentsStep(base, comparison, drift_measures_list=[psi], features=["a"], **flags)
    pipe = Pipeline(name="p", steps=[step])
    pipe.run()
    assert [(t.kwargs["maximize"], t.kwargs["threshold"]) for t in tree.made] == sides
    suffix = "above_threshold" if sides[0][0] else "below_threshold"
    assert [a.name for a in pipe.aggregate_issues] == ["feature_drift_RCA_" + suffix]


def test_other_backends_use_the_dataset_tree(tree, monkeypatch):
    dataset_tree = fake_tree(by_measure_and_side)
    monkeypatch.setattr(mod, "OrvaDriftDecisionTreeDataset", dataset_tree)
    base, comparison = datasets(backend=DataBackend.SPARK)
    for step in (RCAFeatureDriftSegmentsStep(base, comparison, drift_measures_list=[psi], features=["b"],
                                             ignore_upper=True),
                 RCATargetDriftSegmentsStep(base, comparison, drift_measures_list=[psi], ignore_upper=True)):
        Pipeline(name="p", steps=[step]).run()
    assert tree.made == []
    for made in dataset_tree.made:
        assert made.kwargs["base_dataset"] is base and made.kwargs["comparison_dataset"] is comparison
        assert "x" not in made.kwargs and "continuous" not in made.kwargs
    assert [t.kwargs["score_feature"] for t in dataset_tree.made] == ["b", "y"]


@pytest.mark.parametrize("cls", [RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep])
def test_step_construction_and_failures(cls, tree):
    base, comparison = datasets()
    with pytest.raises(ValueError, match=f"^A {cls.__name__} object needs base and comparison dataset object to "
                                         "read data from.$"):
        cls(base, None, ignore_upper=True, ignore_lower=True)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        cls(base, comparison, ignore_upper=True, ignore_lower=True)
    # Without measures the run fails at the measure loop, after the tag.
    pipe = Pipeline(name="p", steps=[cls(base, comparison)])
    with pytest.raises(TypeError):
        pipe.run()
    assert pipe.state is PipelineState.FAILED and len(pipe.store.tags) == 1
    # A further keyword repeating one the step hands to the tree.
    pipe = Pipeline(name="p", steps=[cls(base, comparison, drift_measures_list=[psi], threshold=3)])
    with pytest.raises(TypeError, match="multiple values for keyword argument 'threshold'"):
        pipe.run()
    # No measures or no features: only the tag.
    empty = cls(base, comparison, drift_measures_list=[])
    pipe = Pipeline(name="p", steps=[empty])
    pipe.run()
    assert tree.made == [] and pipe.segments == [] and pipe.aggregate_issues == [] and len(pipe.store.tags) == 1


def test_feature_step_defaults():
    base, comparison = datasets()
    step = RCAFeatureDriftSegmentsStep(base, comparison)
    assert (step.threshold_interval, step.group_threshold, step.max_tree_depth, step.features, step.kwargs) == \
        ((0.5, 1.0), None, 5, ["a", "b"], {})
    assert list(inspect.signature(RCAFeatureDriftSegmentsStep.__init__).parameters)[8:10] == \
        ["ignore_upper", "ignore_lower"]


# --- the pipelines -------------------------------------------------------------------------------

def sized(rows):
    base = DriftDataset({"a": np.arange(float(rows)), "y": [0] * rows})
    return base, base


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA])
@pytest.mark.parametrize("rows, given, expected", [(1000, None, 20.0), (1001, None, 21.0), (50, None, 1.0),
                                                   (51, None, 2.0), (0, None, 0.0), (10, 0, 0), (10, 7, 7)])
def test_min_segment_size(cls, rows, given, expected):
    base, comparison = sized(rows)
    pipe = cls(base_dataset=base, comparison_dataset=comparison, min_segment_size=given)
    assert pipe.min_segment_size == expected and isinstance(pipe.min_segment_size, type(expected))
    assert pipe.steps[0].group_threshold == expected


@pytest.mark.parametrize("cls, registered", [(IdentifyFeatureDriftIssuesRCA, DRIFT_MEASURES),
                                             (IdentifyTargetDriftIssuesRCA, DRIFT_MEASURES),
                                             (IdentifyConceptDriftIssuesRCA, CONCEPT_DRIFT_MEASURES)])
@pytest.mark.parametrize("given", [None, []])
def test_pipeline_without_measures_searches_the_registered_ones(cls, registered, given):
    base, comparison = sized(100)
    assert cls(base_dataset=base, comparison_dataset=comparison, drift_measures=given).steps[0].measures_list == \
        registered


@pytest.mark.parametrize("cls, step_cls, prefix", [
    (IdentifyFeatureDriftIssuesRCA, RCAFeatureDriftSegmentsStep, "IdentifyFeatureDriftPipeline"),
    (IdentifyTargetDriftIssuesRCA, RCATargetDriftSegmentsStep, "IdentifyTargetDriftPipeline")])
def test_pipeline_builds_its_step_and_store(cls, step_cls, prefix):
    base, comparison = sized(100)
    pipe = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi], encoders={"a": 1})
    [step] = pipe.steps
    assert type(step) is step_cls and pipe.name.startswith(prefix) and len(pipe.name) == len(prefix) + 4
    assert (step.threshold_interval, step.ignore_upper, step.ignore_lower, step.measures_list, step.encoders) == \
        ((0.5, 1.0), True, False, [psi], {"a": 1})
    assert pipe.store._parent_store is None and pipe.state is PipelineState.IDLE

    parent = Pipeline(name="parent")
    parent.store.shared = 1
    child = cls(pipeline=parent, base_dataset=base, comparison_dataset=comparison)
    assert child.store.shared == 1 and child.parent_id == parent.id
    given = Store()
    assert cls(pipeline=parent, store=given, base_dataset=base, comparison_dataset=comparison).store is given

    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        cls(base_dataset=base, comparison_dataset=comparison, ignore_lower_threshold=True)
    assert cls(base_dataset=base, comparison_dataset=comparison, ignore_lower_threshold=True,
               ignore_upper_threshold=False).steps[0].ignore_lower is True
    with pytest.raises(AttributeError):
        cls(comparison_dataset=comparison)
    with pytest.raises(ValueError, match="needs base and comparison dataset"):
        cls(comparison_dataset=comparison, min_segment_size=3)


def test_further_keywords_of_the_two_pipelines():
    base, comparison = sized(100)
    feature = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, issue_storage_limit=5,
                                            max_tree_depth=3, name="given")
    assert feature.issue_storage_limit == DEFAULT_ISSUE_LIMIT and feature.steps[0].max_tree_depth == 3
    assert feature.steps[0].kwargs == {"issue_storage_limit": 5, "name": "given"}
    assert feature.name.startswith("IdentifyFeatureDriftPipeline")
    target = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, issue_storage_limit=5,
                                          name="given")
    assert target.issue_storage_limit == 5 and target.name == "given"
    assert target.steps[0].kwargs == {"issue_storage_limit": 5, "name": "given"}
    with pytest.raises(TypeError):
        IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, max_tree_depth=3)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'ignore_upper'"):
        IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, ignore_upper=False)


# --- end to end ----------------------------------------------------------------------------------

def elsewhere(dataset):
    """The dataset as if held outside pandas: the searches then read it through the dataset trees."""
    dataset.__class__ = type("Elsewhere", (type(dataset),), {"data_backend": DataBackend.SPARK})
    return dataset


def shifted_frames():
    rng = np.random.default_rng(7)
    n = 600

    def frame():
        return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y", "z"], size=n),
                             "t": rng.integers(0, 2, size=n)})

    base, comparison = frame(), frame()
    # In the comparison rows of b == "x", a moves up and the target turns positive.
    comparison.loc[comparison.b == "x", "a"] += 3
    comparison.loc[comparison.b == "x", "t"] = 1
    return base, comparison


def build(frame):
    return SimpleDatasetBuilder.from_dataframe(frame, target_feature="t", cat_features=["b"]).build()


@pytest.fixture(scope="module")
def shifted_pair():
    base, comparison = shifted_frames()
    return build(base), build(comparison)


def test_feature_drift_search_finds_the_shifted_segment(shifted_pair):
    base, comparison = shifted_pair
    # Over all rows psi is about 1.5; in the shifted segment about 10.
    pipe = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                         threshold_upper=2.0, ignore_lower_threshold=True,
                                         ignore_upper_threshold=False, drift_measures=[psi], features=["a"])
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE and pipe.min_segment_size == 12.0
    assert pipe.segments[0].business_rule == "all" and pipe.segments[0].number_of_samples == 600
    rules = {s.name: s.business_rule for s in pipe.segments}
    assert [(i.name, rules[i.segment], i.feature) for i in pipe.issues] == [
        ("feature_drift_RCA_above_threshold", '`b`  == "x"', "a")]
    assert pipe.issues[0].measure_value > 5
    [agg] = pipe.aggregate_issues
    assert agg.issues_found == len(pipe.issues) and agg.total_issues_tested == len(pipe.segments)


def test_target_drift_search_finds_the_shifted_segment(shifted_pair):
    base, comparison = shifted_pair
    pipe = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                        threshold_upper=0.5, ignore_lower_threshold=True,
                                        ignore_upper_threshold=False, drift_measures=[psi])
    pipe.run()
    rules = {s.name: s.business_rule for s in pipe.segments}
    assert pipe.issues and any('`b`  == "x"' in rules[i.segment] for i in pipe.issues)
    assert all(i.feature == "t" for i in pipe.issues)
    assert pipe.aggregate_issues[0].features == {"t"}


@pytest.mark.parametrize("cls, kwargs", [(IdentifyFeatureDriftIssuesRCA, {"features": ["a"]}),
                                         (IdentifyTargetDriftIssuesRCA, {})])
def test_both_tree_families_find_the_same_issues(cls, kwargs):
    found = []
    for wrap in (lambda ds: ds, elsewhere):
        base, comparison = (wrap(build(f)) for f in shifted_frames())
        pipe = cls(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0, threshold_upper=2.0,
                   ignore_lower_threshold=True, ignore_upper_threshold=False, drift_measures=[psi], **kwargs)
        pipe.run()
        rules = {s.name: s.business_rule for s in pipe.segments}
        found.append((len(pipe.segments), [(rules[i.segment], pytest.approx(i.measure_value)) for i in pipe.issues]))
    # (The two families may place a threshold one rounding step apart, so the rules of other segments
    # can differ in their last digit.)
    assert found[0] == found[1] and [rule for rule, _ in found[0][1]] == ['`b`  == "x"']


@pytest.mark.parametrize("cls, kwargs", [(IdentifyFeatureDriftIssuesRCA, {"features": ["a", "b"]}),
                                         (IdentifyTargetDriftIssuesRCA, {})])
def test_the_trees_of_a_search_grow_as_each_alone(monkeypatch, cls, kwargs):
    # The trees of one search share the tables and what they work out of them; each must still grow
    # as it does over tables of its own.
    grown, tree_cls = [], mod.OrvaDriftDecisionTreePandas

    class Checked(tree_cls):
        def build_decision_tree(self):
            super().build_decision_tree()
            own = tree_cls(**{**self.made_with, "x": self.made_with["x"].copy(), "y": self.made_with["y"].copy()})
            own.build_decision_tree()
            shape = [[(n.segment_name, repr(n.score), n.number_of_samples) for n in t.nodes] for t in (self, own)]
            grown.append(shape[0])
            assert shape[0] == shape[1]

        def __init__(self, **config):
            self.made_with = config
            super().__init__(**config)

    monkeypatch.setattr(mod, "OrvaDriftDecisionTreePandas", Checked)
    base, comparison = (build(f) for f in shifted_frames())
    cls(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.05, threshold_upper=0.5,
        ignore_lower_threshold=False, ignore_upper_threshold=False, drift_measures=list(DRIFT_MEASURES),
        **kwargs).run()
    assert len(grown) == 2 * len(DRIFT_MEASURES) * len(kwargs.get("features", ["t"]))
    assert any(len(shape) > 1 for shape in grown)


@pytest.mark.parametrize("rows, min_size, measures, segments", [
    (800, 10, [psi, jensen_shannon, kolmogorov_smirnov], 100),
    # roots of thousands of rows a sample, whose p-values are long sums of Smirnov's terms: the
    # search measures the roots of every feature's trees by the test at once, at the first of them
    (14_000, 2500, [kolmogorov_smirnov], 10),
])
def test_the_trees_of_a_search_share_counts_and_pvalues_yet_grow_as_the_general_way(monkeypatch, rows, min_size,
                                                                                     measures, segments):
    # The trees of one search share what they count and measure: the trees of one feature by psi and
    # by jensen_shannon count the candidates of nodes of the same rows once, the trees of the two
    # sides measure the p-values of the same sides once. The search must find what the general way
    # (a subclass of the tree, scored one candidate at a time) finds.
    frames = drifted_frames(rows)
    shared = drifted_search(frames, min_size, measures)
    monkeypatch.setattr(mod, "OrvaDriftDecisionTreePandas", type("General", (mod.OrvaDriftDecisionTreePandas,), {}))
    general = drifted_search(frames, min_size, measures)
    assert shared == general and len(shared[1]) > segments and shared[0]


def drifted_frames(rows):
    rng = np.random.default_rng(11)

    def frame(n=rows):
        return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y", "z"], size=n),
                             "c": rng.choice(["p", "q"], size=n), "d": rng.integers(0, 6, size=n),
                             "t": rng.integers(0, 2, size=n)})

    frames = frame(), frame()
    frames[1].loc[frames[1].c == "p", "a"] += 1
    frames[1].loc[(frames[1].b == "x") & (frames[1].d > 2), "d"] -= 2
    return frames


def drifted_search(frames, min_size, measures, threshold_lower=0.2):
    base, comparison = (SimpleDatasetBuilder.from_dataframe(f.copy(), target_feature="t", cat_features=["b", "c"])
                        .build() for f in frames)
    pipe = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                         threshold_lower=threshold_lower, threshold_upper=0.6,
                                         ignore_lower_threshold=False, ignore_upper_threshold=False,
                                         min_segment_size=min_size, drift_measures=measures)
    pipe.run()
    rules = {s.name: s.business_rule for s in pipe.segments}
    return ([(i.name, rules[i.segment], i.feature, i.measure.__name__, repr(i.measure_value)) for i in pipe.issues],
            [(s.business_rule, s.number_of_samples) for s in pipe.segments])


@pytest.mark.parametrize("fail", [None, "record", "grow"])
def test_trees_still_measuring_are_recorded_in_order(monkeypatch, fail):
    # A faint drift of thousands of rows a sample, below a threshold of 0 that no p-value passes:
    # the trees grow deep, and the p-values of their last nodes, long sums of Smirnov's terms, may
    # still be being measured when a tree ends; such a tree is recorded once they are, while the
    # next trees grow. The trees are recorded in the order they grew, with what they give grown one
    # after another (as they are while their debug lines are logged). A failure to record a tree
    # records no tree after it; a failure to grow one records every tree grown before it.
    rng = np.random.default_rng(7)

    def frame(n, shift):
        return pd.DataFrame({"a": np.round(rng.normal(shift, 1, n), 2), "b": rng.choice(["x", "y", "z", "w"], size=n),
                             "c": rng.choice(["p", "q"], size=n), "d": rng.integers(0, 40, size=n),
                             "t": rng.integers(0, 2, size=n)})

    frames = frame(24_000, 0.0), frame(20_000, 0.07)
    events, update_segments, calculate_breakpoints = [], mod.update_segments, mod.calculate_breakpoints
    tree_cls = mod.OrvaDriftDecisionTreePandas

    def made(**config):  # the tree itself, not a subclass of it
        events.append(("grow",))
        return tree_cls(**config)

    def recorded(**kwargs):
        events.append(("record", kwargs["feature"], kwargs["issue_name"]))
        if fail == "record" and len([e for e in events if e[0] == "record"]) == 3:
            raise RuntimeError("not recorded")
        return update_segments(**kwargs)

    def breakpoints(name, **kwargs):
        if fail == "grow" and name == "d":
            raise RuntimeError("not grown")
        return calculate_breakpoints(name=name, **kwargs)

    monkeypatch.setattr(mod, "update_segments", recorded)
    monkeypatch.setattr(mod, "calculate_breakpoints", breakpoints)
    monkeypatch.setattr(mod, "OrvaDriftDecisionTreePandas", made)
    with pytest.raises(RuntimeError, match="not") if fail else contextlib.nullcontext():
        found = drifted_search(frames, 1500, [kolmogorov_smirnov], threshold_lower=0.0)
    grows = [e for e in events if e[0] == "grow"]
    records = [e[1:] for e in events if e[0] == "record"]
    order = [(f, f"feature_drift_RCA_{side}_threshold") for f in "abcd" for side in ("below", "above")]
    if fail == "record":
        assert records == order[:3] and events[-1][0] == "record"
    elif fail == "grow":
        assert records == order[:6] and len(grows) == 6
    else:
        assert records == order and len(grows) == 8
        tree_log = logging.getLogger("OrvaDriftDecisionTreePandas")
        monkeypatch.setattr(tree_log, "propagate", False)

        def logged_search():
            assert tree_log.isEnabledFor(logging.DEBUG)
            assert found == drifted_search(frames, 1500, [kolmogorov_smirnov], threshold_lower=0.0)

        debug_messages(tree_log.name, logged_search)


@pytest.mark.parametrize("wrap", [lambda ds: ds, elsewhere], ids=["tables", "datasets"])
def test_the_steps_depth_bounds_its_trees(wrap):
    def segments(**kwargs):
        base, comparison = (wrap(build(f)) for f in shifted_frames())
        # No segment passes the threshold: the trees grow as deep as they may.
        pipe = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                             threshold_upper=100.0, ignore_lower_threshold=True,
                                             ignore_upper_threshold=False, drift_measures=[psi], features=["b"],
                                             **kwargs)
        pipe.run()
        return len(pipe.segments)

    assert segments(max_tree_depth=1) == 3
    # The trees' own depth, given among the extra keywords, holds over the step's.
    assert segments(max_tree_depth=2) == 7 < segments(max_tree_depth=1, max_depth=-1)


@pytest.mark.parametrize("fail", [False, True], ids=["run", "failed"])
@pytest.mark.parametrize("cls, kwargs", [(IdentifyFeatureDriftIssuesRCA, {"features": ["a", "b"]}),
                                         (IdentifyTargetDriftIssuesRCA, {}),
                                         (IdentifyConceptDriftIssuesRCA, {"features": ["a", "b"]})])
def test_segments_hold_the_masks_their_trees_gave(monkeypatch, cls, kwargs, fail):
    # While a search runs, the masks of the segments it keeps are held apart; once it ends (or
    # fails), each segment holds the mask its tree gave: a plain bool array of the same bits.
    concept = cls is IdentifyConceptDriftIssuesRCA
    module = inspect.getmodule(cls)
    name = "OrvaConceptDriftDecisionTree" if concept else "OrvaDriftDecisionTreePandas"
    tree_cls, given, grown = getattr(module, name), {}, []

    class Recorded(tree_cls):
        def build_decision_tree(self):
            grown.append(self)
            if fail and len(grown) == 3:
                raise RuntimeError("no more trees")
            super().build_decision_tree()

        def get_all_segments(self, *args, **kwargs):
            listed = super().get_all_segments(*args, **kwargs)
            for rule, summary in listed.items():
                given.setdefault(rule, summary.business_rule_or_mask.copy())
            return listed

    monkeypatch.setattr(module, name, Recorded)
    base, comparison = (build(f) for f in shifted_frames())
    pipe = cls(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.05, threshold_upper=0.5,
               ignore_lower_threshold=False, ignore_upper_threshold=False,
               drift_measures=list(CONCEPT_DRIFT_MEASURES if concept else DRIFT_MEASURES)[:2], **kwargs)
    if fail:
        with pytest.raises(RuntimeError, match="no more trees"):
            pipe.steps[0].execute(pipe.log, pipe)
    else:
        pipe.run()
    assert len(pipe.segments) > 2
    for segment in pipe.segments:
        mask = segment.mask
        assert type(mask) is np.ndarray and mask.dtype == bool and mask.flags.owndata and mask.flags.writeable
        expected = given[segment.business_rule]
        assert mask.shape == expected.shape and np.array_equal(mask, expected)
        assert segment.number_of_samples == mask.sum()
