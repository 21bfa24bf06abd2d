"""Root-cause search for concept drift: the search step (with a scripted tree), its pipeline, and an
end-to-end search with the real tree on data whose target changes within one segment."""
import logging

import numpy as np
import pandas as pd
import pytest

from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.drift_measures import earth_mover_distance, kl_divergence
from orva.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline, PipelineState
from orva.pipelines import identify_rca_concept_drift_pipeline as mod
from orva.pipelines.identify_rca_concept_drift_pipeline import (IdentifyConceptDriftIssuesRCA,
                                                                RCAConceptDriftSegmentsStep)
from orva.store import Store
from rca_fakes import DriftDataset, fake_tree, measure


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def datasets(rows=10):
    cols = {"a": np.arange(float(rows)), "b": (["x", "y"] * rows)[:rows], "y": ([0, 1] * rows)[:rows]}
    comparison = DriftDataset({**cols, "target": cols["y"][::-1]}, categorical=["b"], target="target")
    comparison.frame = comparison.frame.drop(columns="y")
    comparison.feature_names = ["a", "b"]
    return DriftDataset(cols, categorical=["b"]), comparison


def root_and_own_rule(kwargs):
    return [("all", False), (f"`{kwargs['score_feature']}` <= 1.0", kwargs["maximize"])]


@pytest.fixture
def tree(monkeypatch):
    cls = fake_tree(root_and_own_rule)
    monkeypatch.setattr(mod, "OrvaConceptDriftDecisionTree", cls)
    return cls


def test_step_grows_a_tree_per_feature_measure_and_side(tree, caplog):
    base, comparison = datasets()
    m1, m2 = measure("m1"), measure("m2")
    step = RCAConceptDriftSegmentsStep(base, comparison, min_segment_size=3, threshold_lookup={"m2": (0.1, 0.3)},
                                       drift_measures_list=[m1, m2], max_depth=2)
    pipe = Pipeline(name="p", steps=[step])
    with caplog.at_level(logging.INFO, logger="orva.pipeline"):
        pipe.run()
    assert pipe.store.tags == ["RCAConceptDriftSegmentsStep - find measures below or below a threshold"]
    first = tree.made[0].kwargs
    assert list(first) == ["x", "y", "categorical", "continuous", "score_feature", "target_feature", "threshold",
                           "min_samples", "measure", "maximize", "find_most_granular", "max_tree_depth",
                           "is_categorical", "max_depth"]
    assert (first["categorical"], first["continuous"], first["target_feature"], first["min_samples"]) == \
        (["b"], ["a"], "y", 3)
    assert (first["max_tree_depth"], first["is_categorical"], first["max_depth"]) == (5, False, 2)
    # The comparison rows' target goes under the base dataset's target name.
    assert list(first["y"].columns) == ["a", "b", "y"] and first["y"]["y"].tolist() == [1, 0] * 5
    assert [(t.kwargs["score_feature"], t.kwargs["measure"].__name__, t.kwargs["maximize"], t.kwargs["threshold"])
            for t in tree.made] == [
        ("a", "m1", False, 0.5), ("a", "m1", True, 1.0), ("a", "m2", False, 0.1), ("a", "m2", True, 0.3),
        ("b", "m1", False, 0.5), ("b", "m1", True, 1.0), ("b", "m2", False, 0.1), ("b", "m2", True, 0.3)]
    assert tree.made[4].kwargs["is_categorical"] is True
    assert messages(caplog)[1:4] == ["RCA concept drift scan for feature a", "Measure = m1",
                                     "Searching for segments below the threshold 0.5"]
    assert [(s.name, s.business_rule) for s in pipe.segments] == [(0, "all"), (1, "`a` <= 1.0"), (2, "`b` <= 1.0")]
    assert [(i.name, i.segment, i.feature, i.measure.__name__) for i in pipe.issues] == [
        ("concept_drift_RCA_above_threshold", 1, "a", "m1"), ("concept_drift_RCA_above_threshold", 1, "a", "m2"),
        ("concept_drift_RCA_above_threshold", 2, "b", "m1"), ("concept_drift_RCA_above_threshold", 2, "b", "m2")]
    assert [(a.name, a.measure.__name__, a.threshold, a.total_issues_tested, a.issues_found)
            for a in pipe.aggregate_issues] == [
        ("concept_drift_RCA_below_threshold", "m1", (0.5, 1.0), 4, 0),
        ("concept_drift_RCA_above_threshold", "m1", (0.5, 1.0), 4, 2),
        ("concept_drift_RCA_below_threshold", "m2", (0.1, 0.3), 4, 0),
        ("concept_drift_RCA_above_threshold", "m2", (0.1, 0.3), 4, 2)]


@pytest.mark.parametrize("kwargs, trees", [
    ({"ignore_upper": True, "features": ["b"], "encoders": {"b": "enc"}}, [("b", False, 0.5, {"b": "enc"})]),
    ({"ignore_lower": True, "features": ["a"]}, [("a", True, 1.0, None)]),
    ({"features": []}, []),
    ({"drift_measures_list": []}, []),
])
def test_step_sides_features_and_encoders(tree, kwargs, trees):
    base, comparison = datasets()
    step = RCAConceptDriftSegmentsStep(base, comparison, **{"drift_measures_list": [kl_divergence], **kwargs})
    pipe = Pipeline(name="p", steps=[step])
    pipe.run()
    assert [(t.kwargs["score_feature"], t.kwargs["maximize"], t.kwargs["threshold"], t.kwargs.get("encoders"))
            for t in tree.made] == trees
    assert len(pipe.aggregate_issues) == len(trees) and len(pipe.store.tags) == 1


def test_step_construction_and_failures(tree):
    base, comparison = datasets()
    with pytest.raises(ValueError, match="^A RCAConceptDriftSegmentsStep object needs base and comparison dataset "
                                         "object to read data from.$"):
        RCAConceptDriftSegmentsStep(base, None, ignore_upper=True, ignore_lower=True)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        RCAConceptDriftSegmentsStep(base, comparison, ignore_upper=True, ignore_lower=True)
    step = RCAConceptDriftSegmentsStep(base, comparison)
    assert (step.features, step.threshold_interval, step.group_threshold, step.kwargs) == (["a", "b"], (0.5, 1.0),
                                                                                           None, {})
    pipe = Pipeline(name="p", steps=[RCAConceptDriftSegmentsStep(base, comparison, drift_measures_list=[kl_divergence],
                                                                 measure=kl_divergence)])
    with pytest.raises(TypeError, match="multiple values for keyword argument 'measure'"):
        pipe.run()
    assert pipe.state is PipelineState.FAILED and pipe.store.tags


@pytest.mark.parametrize("rows, given, expected", [(1000, None, 20.0), (1001, None, 21.0), (10, None, 1.0),
                                                   (10, 0, 0)])
def test_pipeline_min_segment_size(rows, given, expected):
    base, comparison = datasets(rows)
    pipe = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, min_segment_size=given)
    assert pipe.min_segment_size == expected and isinstance(pipe.min_segment_size, type(expected))
    assert pipe.steps[0].group_threshold == expected


def test_pipeline_construction():
    base, comparison = datasets()
    pipe = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                         drift_measures=[kl_divergence], features=["a"], encoders={"a": 1},
                                         issue_storage_limit=5, max_depth=3)
    [step] = pipe.steps
    assert (step.ignore_lower, step.ignore_upper, step.threshold_interval, step.features, step.encoders) == \
        (False, True, (0.5, 1.0), ["a"], {"a": 1})
    assert step.kwargs == {"issue_storage_limit": 5, "max_depth": 3}
    assert pipe.issue_storage_limit == DEFAULT_ISSUE_LIMIT
    assert pipe.name.startswith("IdentifyConceptDriftPipeline") and pipe.store._parent_store is None
    parent = Pipeline(name="parent")
    assert IdentifyConceptDriftIssuesRCA(pipeline=parent, base_dataset=base,
                                         comparison_dataset=comparison).store._parent_store is parent.store
    given = Store()
    assert IdentifyConceptDriftIssuesRCA(pipeline=parent, store=given, base_dataset=base,
                                         comparison_dataset=comparison).store is given
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, ignore_lower_threshold=True)
    with pytest.raises(AttributeError):
        IdentifyConceptDriftIssuesRCA(comparison_dataset=comparison)
    with pytest.raises(ValueError, match="A RCAConceptDriftSegmentsStep object needs"):
        IdentifyConceptDriftIssuesRCA(comparison_dataset=comparison, min_segment_size=1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'ignore_upper'"):
        IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, ignore_upper=True)


def test_concept_drift_search_finds_the_changed_segment():
    rng = np.random.default_rng(3)
    n = 800

    def frame():
        return pd.DataFrame({"age": rng.integers(18, 80, size=n).astype(float),
                             "sex": rng.choice(["F", "M"], size=n), "t": rng.integers(0, 2, size=n)})

    base, comparison = frame(), frame()
    # In the comparison rows of men, the target follows age.
    men = comparison.sex == "M"
    comparison.loc[men, "t"] = (comparison.loc[men, "age"] > 50).astype(int)
    build = lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="t", cat_features=["sex"]).build()
    pipe = IdentifyConceptDriftIssuesRCA(base_dataset=build(base), comparison_dataset=build(comparison),
                                         threshold_lower=0.0, threshold_upper=0.3, ignore_lower_threshold=True,
                                         ignore_upper_threshold=False, drift_measures=[earth_mover_distance],
                                         features=["age"])
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE and pipe.min_segment_size == 16.0
    rules = {s.name: s.business_rule for s in pipe.segments}
    assert rules[0] == "all"
    assert [(rules[i.segment], i.feature) for i in pipe.issues] == [('`sex` != "F"', "age")]
    assert pipe.issues[0].measure_value > 0.3
    [agg] = pipe.aggregate_issues
    assert (agg.name, agg.issues_found) == ("concept_drift_RCA_above_threshold", len(pipe.issues))


CENSUS_SEARCH = """
import json
import orva
from orva.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from orva.drift_measures import jensen_shannon_distance
from orva.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
df = orva.load_sample("adultdataset")
df["income"] = (df["income"] == ">50K").astype(int)
categorical = [c for c in df.columns if df[c].dtype == object]
def dataset(seed):
    frame = df.sample(400, random_state=seed).reset_index(drop=True)
    return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=categorical, register_creation=False)
pipe = IdentifyConceptDriftIssuesRCA(base_dataset=dataset(3), comparison_dataset=dataset(5), threshold_lower=0.0,
                                     threshold_upper=0.2, drift_measures=[jensen_shannon_distance], features=["race"])
pipe.run()
print(json.dumps([pipe.state.name, [s.business_rule for s in pipe.segments]]))
"""


def test_census_search_ends_within_a_memory_cap():
    # On these rows the best split of a node once kept every row on one side: the search then
    # repeated that node without end until the memory ran out.
    import json
    import os
    import resource
    import subprocess
    import sys

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    # The cap is on address space: the BLAS libraries of NumPy and SciPy each reserve buffers for a
    # thread per core when they load, which alone passes it on a machine of many cores.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", CENSUS_SEARCH], capture_output=True, text=True, timeout=300,
                         preexec_fn=cap, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    state, rules = json.loads(run.stdout.splitlines()[-1])
    assert state == "COMPLETE" and rules[0] == "all" and len(rules) > 1
