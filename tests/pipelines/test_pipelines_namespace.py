"""The package namespace orva.pipelines: its submodules, bound names and export list."""
import importlib

import orva.pipelines as pipelines

SUBMODULES = ["data_pipeline", "debias_pipeline", "ge_pipeline", "identify_pipeline", "identify_pipeline_auto",
              "identify_metric_issues_pipeline", "identify_drift_pipeline", "identify_concept_drift_pipeline",
              "identify_rca_drift_pipeline", "identify_metric_issues_rca_pipeline",
              "identify_rca_concept_drift_pipeline", "repair_pipeline", "evaluate_debias_pipeline", "eda_pipeline",
              "infer_protected_pipeline", "data_issues_pipeline", "steps"]


def test_export_list():
    names = pipelines.__all__
    assert len(names) == 48 == len(set(names)) and names == sorted(names, key=str.lower)
    i = names.index("InferProtectedDataPipeline")
    assert names[i + 1:i + 4] == ["make_binned_dataset", "make_repaired_dataset", "NearestNeighborsStep"]
    assert names[names.index("RepairResamplePipeline") + 1:][:2] == ["resample_group", "ResampleBiasedSegmentsStep"]


def test_names_are_the_submodules_objects():
    for sub in SUBMODULES:
        assert getattr(pipelines, sub) is importlib.import_module("orva.pipelines." + sub)
    for name in pipelines.__all__:
        assert any(getattr(getattr(pipelines, sub), name, None) is getattr(pipelines, name) for sub in SUBMODULES)
    assert pipelines.FitModelStep is pipelines.steps.FitModelStep
    assert pipelines.resample_group is pipelines.steps.resample_group
    assert pipelines.BiasEDAPipeline is pipelines.eda_pipeline.BiasEDAPipeline


def test_framework_and_scan_only_steps_are_not_exported():
    assert not hasattr(pipelines, "Pipeline") and not hasattr(pipelines, "GetTreeSegmentLabelStep")
    assert hasattr(pipelines.steps, "GetTreeSegmentLabelStep")
    namespace = {}
    exec("from orva.pipelines import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(pipelines.__all__)
