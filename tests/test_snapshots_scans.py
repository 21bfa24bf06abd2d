"""The scan methods of snapshots: metric, drift and concept-drift scans end to end on the census
sample, and for every scan its preconditions and the pipelines it builds (checked with stand-in
pipelines that record their constructor arguments)."""
import json
from unittest import mock

import numpy as np
import pandas as pd
import pytest

import orva
from event_log import EventLog
from orva.biasparams import BiasParams
from orva.datasets.backend import DataBackend
from orva.datasets.pandas import BiasPandasDataset
from orva.db.events import Events
from orva.db.models import Scan as ScanRow
from orva.db.models import ScanStatus, get_session
from orva.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from orva.measures import CORRELATION_MEASURES
from orva.metrics import accuracy, equal_opportunity
from orva.model import Model
from orva.pipeline_output import Segment
from orva.projects import Project
from orva.snapshots import Snapshot
from orva.transforms import LabelEncoder
from snapshot_support import PARAMS, unfitted_model, bias_dataset, census_frame, fake_pipelines, simple_dataset, unique


METRIC = "orva.pipelines.identify_metric_issues_pipeline"
METRIC_RCA = "orva.pipelines.identify_metric_issues_rca_pipeline"
DRIFT = "orva.pipelines.identify_drift_pipeline"
DRIFT_RCA = "orva.pipelines.identify_rca_drift_pipeline"
CONCEPT = "orva.pipelines.identify_concept_drift_pipeline"
CONCEPT_RCA = "orva.pipelines.identify_rca_concept_drift_pipeline"


@pytest.fixture(scope="module")
def census():
    frame = census_frame(2000)
    base, shifted = frame.iloc[:1000].reset_index(drop=True), frame.iloc[1000:].reset_index(drop=True)
    shifted = shifted.assign(age=shifted["age"] + 15)
    return bias_dataset(base), bias_dataset(shifted)


@pytest.fixture
def project():
    return Project(unique())


@pytest.fixture
def snap(project, census):
    return project.snapshots.create(name=unique("s"), dataset=census[0], comparison_dataset=census[1],
                                    model=unfitted_model(), bias_params=PARAMS)


def statuses(snapshot):
    return [r.status for r in get_session().query(ScanRow).filter_by(snapshot_id=snapshot.id).all()]


def kwargs_of(classes, name):
    (made,) = classes[name].made
    return made.kwargs


# ---------------------------------------------------------------------------------------------
# Metric scans

def test_accuracy_scan_end_to_end(project, census):
    from sklearn.linear_model import LogisticRegression
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    snapshot = project.snapshots.create(name="acc", dataset=census[0], model=model)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)})
    assert model.model_fitted is not None
    assert issues.loc[0, "name"] == "accuracy_below_threshold" and issues.loc[0, "threshold"] == (0.99, 1.0)
    assert issues.loc[0, "metric"] is accuracy and 0.7 < issues.loc[0, "metric_value"] < 0.99
    assert list(segments["name"]) == ["all"] and set(aggregates["name"]) >= {"accuracy_below_threshold"}
    assert statuses(snapshot) == [ScanStatus.COMPLETED]


def test_bias_scan_end_to_end(project, census):
    from sklearn.linear_model import LogisticRegression
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    snapshot = project.snapshots.create(name="bias", dataset=census[0], model=model, bias_params=PARAMS)
    _, issues, aggregates = snapshot.scan_bias_metrics({"demographic_parity": (-0.01, 0.01)},
                                                       metric_filter=["demographic_parity", "equal_opportunity"])
    assert list(aggregates["metric"].map(lambda f: f.__name__)) == ["demographic_parity", "equal_opportunity"]
    assert "demographic_parity_above_threshold" in list(issues["name"])


def test_bias_scan_of_a_text_target_matches_the_coded_target(project):
    from orva.datasets import BiasDatasetBuilder
    frame = census_frame(600)
    text = frame.assign(income=frame["income"].map({1: ">50K", 0: "<=50K"}))
    # Texts that read as numbers are read as those numbers by the builders; labels naming the texts
    # name those numbers.
    digits = frame.assign(income=frame["income"].map({1: "1", 0: "0"}),
                          sex=frame["sex"].map({"Male": "01", "Female": "00"}))
    values = []
    for data, params in ((frame, PARAMS), (text, BiasParams("sex", "Male", "Female", ">50K", "<=50K")),
                         (digits, BiasParams("sex", ["01"], "00", "1", "0"))):
        dataset = BiasDatasetBuilder.dataset(data, label="income", bias_params=params, register_creation=False)
        snapshot = project.snapshots.create(name=unique("s"), dataset=dataset, model=unfitted_model(),
                                            bias_params=params)
        # Every value lies above an upper bound of -1, so every metric is reported with its value.
        thresholds = {name: (-2.0, -1.0) for name in ("demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                                      "equal_opportunity", "individual_fairness")}
        _, issues, _ = snapshot.scan_bias_metrics(thresholds)
        values.append(dict(zip(issues["name"], issues["metric_value"])))
    assert len(values[0]) == 5 and not any(np.isnan(v) for v in values[0].values())
    assert values[1] == pytest.approx(values[0]) and values[2] == pytest.approx(values[0])


@pytest.mark.parametrize("method, message", [
    ("scan_accuracy_metrics", "Unable to scan for accuracy issues on this snapshot as it has no model and the "
                              "dataset does not provide predictions."),
    ("scan_accuracy_metrics_rca", "Unable to scan for accuracy issues on this snapshot as it has no model and the "
                                  "dataset has no predictions."),
    ("scan_bias_metrics", "Unable to scan for bias issues on this snapshot as it has no model and the dataset does "
                          "not provide predictions."),
    ("scan_bias_metrics_rca", "Unable to scan for bias issues on this snapshot as it has no model and the dataset "
                              "has no predictions."),
])
def test_metric_scans_need_a_model_or_predictions(snap, method, message):
    snap.model = None
    with pytest.raises(ValueError) as err:
        getattr(snap, method)(None)
    assert str(err.value) == message and statuses(snap) == []


@pytest.mark.parametrize("dataset", [lambda: simple_dataset(), lambda: None])
@pytest.mark.parametrize("method", ["scan_bias_metrics", "scan_bias_metrics_rca"])
def test_bias_scans_need_a_bias_dataset(snap, method, dataset):
    snap.dataset = dataset()
    snap.model = None
    with pytest.raises(ValueError) as err:
        getattr(snap, method)(None)
    assert str(err.value) == (f"The snapshot (class {snap.dataset.__class__}) does  not contain an appropriate "
                              "dataset for this scan.")


def test_predictions_stand_in_for_a_model(monkeypatch, snap):
    classes = fake_pipelines(monkeypatch, METRIC, "AccuracyMetricsScanPipeline")
    snap.model = None
    snap.dataset = mock.Mock(spec=BiasPandasDataset, has_predictions=True)
    snap.scan_accuracy_metrics(None)
    assert kwargs_of(classes, "AccuracyMetricsScanPipeline")["model"] is None


@pytest.mark.parametrize("method, module, name, extra", [
    ("scan_accuracy_metrics", METRIC, "AccuracyMetricsScanPipeline", {}),
    ("scan_accuracy_metrics_rca", METRIC_RCA, "IdentifyAccuracyMetricIssuesRCA",
     {"min_segment_size": None, "encoders": None, "find_most_granular": False, "split_on_features": None}),
])
def test_accuracy_scans_make_bias_parameters_from_labels(monkeypatch, snap, method, module, name, extra):
    classes = fake_pipelines(monkeypatch, module, name)
    snap.bias_params = None
    thresholds = {"accuracy": (0.1, 0.9)}
    getattr(snap, method)(thresholds, False, True, ["accuracy"])
    kwargs = kwargs_of(classes, name)
    params = kwargs.pop("bias_params")
    assert (params.positive_outcome_label, params.negative_outcome_label, params.protected, params.privileged,
            params.unprivileged) == (1, 0, None, None, None)
    assert kwargs == dict(dataset=snap.dataset, model=snap.model, threshold_lookup=thresholds,
                          ignore_lower_threshold=False, ignore_upper_threshold=True, metric_filter=["accuracy"],
                          issue_storage_limit=10000, **extra)
    assert kwargs["threshold_lookup"] is thresholds


def test_snapshot_labels_win_and_rca_arguments_are_handed_on(monkeypatch, snap):
    classes = fake_pipelines(monkeypatch, METRIC_RCA, "IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA")
    encoders = {"sex": LabelEncoder()}
    snap.scan_accuracy_metrics_rca(positive_outcome_class=0, negative_outcome_class=1, minimum_segment_size=30,
                                   encoders=encoders, find_most_granular=True, rca_search_features=["age"],
                                   issue_storage_limit=5)
    kwargs = kwargs_of(classes, "IdentifyAccuracyMetricIssuesRCA")
    assert kwargs["bias_params"] is PARAMS
    assert (kwargs["min_segment_size"], kwargs["encoders"], kwargs["find_most_granular"],
            kwargs["split_on_features"], kwargs["issue_storage_limit"]) == (30, encoders, True, ["age"], 5)
    snap.bias_params = None
    with EventLog() as log:
        snap.scan_bias_metrics_rca()
    kwargs = kwargs_of(classes, "IdentifyBiasMetricIssuesRCA")
    assert kwargs["bias_params"] is None and (kwargs["ignore_lower_threshold"], kwargs["ignore_upper_threshold"]) == (
        True, False)
    assert log.of(Events.SCAN_STARTED)[0][2].value == "BIAS METRICS RCA"
    assert log.of(Events.SCAN_FINISHED)[0][3] == "scan_bias_metrics_rca"


def test_both_ignore_flags_fail_in_the_pipeline_after_the_scan_row(snap):
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        snap.scan_accuracy_metrics(None, True, True)
    assert statuses(snap) == [ScanStatus.STARTED]


def test_root_cause_metric_scans_end_to_end(project, census):
    model = unfitted_model()
    model.fit(census[0].features_training, census[0].target_training)
    snapshot = project.snapshots.create(name="rca", dataset=census[0], model=model, bias_params=PARAMS)
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.95, 1.0)}, metric_filter=["accuracy"])
    assert len(issues) >= 1 and set(issues["segment"]) <= set(segments["name"])
    assert set(issues["name"]) == {"accuracy_RCA_below_threshold"}
    _, bias_issues, bias_aggregates = snapshot.scan_bias_metrics_rca({"demographic_parity": (-0.01, 0.01)},
                                                                     metric_filter=["demographic_parity"])
    assert len(bias_aggregates) == 1 and len(bias_issues) >= 1
    assert statuses(snapshot) == [ScanStatus.COMPLETED] * 2
    stored = {scan.type: scan for scan in snapshot.get_all_scans()}
    assert len(stored["ACCURACY METRICS RCA"].issues) == len(issues)


# ---------------------------------------------------------------------------------------------
# Arguments every scan checks before it is recorded

@pytest.mark.parametrize("call, message", [
    (lambda s: s.scan_accuracy_metrics({"accuracy": ("0.5", "1.0")}),
     "scan_accuracy_metrics: thresholds['accuracy'] must be a (low, high) pair of numbers, not ('0.5', '1.0')"),
    (lambda s: s.scan_bias_metrics_rca({"demographic_parity": 0.1}),
     "scan_bias_metrics_rca: thresholds['demographic_parity'] must be a (low, high) pair of numbers, not 0.1"),
    (lambda s: s.scan_drift_metrics({"psi": (0.0, 0.1, 0.2)}),
     "scan_drift_metrics: thresholds['psi'] must be a (low, high) pair of numbers, not (0.0, 0.1, 0.2)"),
    (lambda s: s.scan_concept_drift_metrics({"psi": [None, 1]}),
     "scan_concept_drift_metrics: thresholds['psi'] must be a (low, high) pair of numbers, not [None, 1]"),
    (lambda s: s.scan_target_drift_metrics("psi"),
     "scan_target_drift_metrics: thresholds must map metric names to (low, high) pairs of numbers, not 'psi'"),
    (lambda s: s.scan_accuracy_metrics_rca(encoders={"age": "x"}),
     "scan_accuracy_metrics_rca: encoders['age'] must be a label encoder (with inverse_transform), not 'x'"),
    (lambda s: s.scan_drift_metrics_rca(encoders=["age"]),
     "scan_drift_metrics_rca: encoders must map column names to label encoders, not ['age']"),
])
def test_bad_arguments_are_refused_by_name_before_the_scan_row(snap, call, message):
    with pytest.raises(TypeError) as err:
        call(snap)
    assert str(err.value) == message and statuses(snap) == []


@pytest.mark.parametrize("call, kind, expected, message", [
    (lambda s: s.scan_accuracy_metrics((0.5, 1.0)), "accuracy", None,
     "scan_accuracy_metrics: thresholds (0.5, 1.0) name no metric and are ignored; give them as "
     "{metric name: (low, high)}."),
    (lambda s: s.scan_accuracy_metrics({"acuracy": (0.5, 1.0), "accuracy": (0, 1)}), "accuracy",
     {"acuracy": (0.5, 1.0), "accuracy": (0, 1)},
     "scan_accuracy_metrics: thresholds of 'acuracy' are ignored: no metric of this scan has that name."),
    (lambda s: s.scan_bias_metrics({"accuracy": (0, 1)}, metric_filter=["equal_opportunity", "parity"]), "bias",
     {"accuracy": (0, 1)},
     "scan_bias_metrics: thresholds of 'accuracy' are ignored: no metric of this scan has that name. | "
     "scan_bias_metrics: metric_filter 'parity' ignored: no metric of this scan has that name."),
    (lambda s: s.scan_drift_metrics([0.0, 0.2], drift_measures=["psi", "psy", "ks"]), "drift", None,
     "scan_drift_metrics: thresholds [0.0, 0.2] name no metric and are ignored; give them as "
     "{metric name: (low, high)}. | scan_drift_metrics: drift_measures 'psy', 'ks' ignored: no metric of this "
     "scan has that name."),
])
def test_what_a_scan_ignores_is_named_in_a_warning(monkeypatch, snap, call, kind, expected, message):
    metric = fake_pipelines(monkeypatch, METRIC, "AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline")
    drift = fake_pipelines(monkeypatch, DRIFT, "IdentifyFeatureDriftPipeline")
    with pytest.warns(UserWarning) as heard:
        call(snap)
    assert " | ".join(str(w.message) for w in heard) == message
    classes, name = {"accuracy": (metric, "AccuracyMetricsScanPipeline"), "bias": (metric, "BiasMetricsScanPipeline"),
                     "drift": (drift, "IdentifyFeatureDriftPipeline")}[kind]
    assert kwargs_of(classes, name)["threshold_lookup"] == expected


def test_a_fitted_model_with_the_wrong_outputs_is_refused_before_the_scan_row(project, census):
    class Short:
        def predict(self, x):
            return np.zeros(len(x) - 1)

    snapshot = project.snapshots.create(name="short", dataset=census[0], model=Model(model_fitted=Short()))
    for call in (lambda: snapshot.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}),
                 lambda: snapshot.scan_accuracy_metrics_rca(minimum_segment_size=50)):
        with pytest.raises(ValueError, match=r"^The model's predict returned 4 predictions for 5 rows: it must "
                                             r"return one prediction per row\.$"):
            call()
    assert statuses(snapshot) == []


# ---------------------------------------------------------------------------------------------
# Feature and target drift scans

def names(measures):
    return [m.__name__ for m in measures]


@pytest.mark.parametrize("chosen, expected", [
    (None, ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
    ([], ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
    (["psi"], ["psi"]),
    (["psi", "nope"], ["psi"]),
    (["kolmogorov_smirnov", "psi"], ["psi", "kolmogorov_smirnov"]),
    ("psi,kolmogorov_smirnov", ["psi", "kolmogorov_smirnov"]),
    ("psi", ["psi"]),
])
def test_drift_measures_are_chosen_by_name_in_registration_order(monkeypatch, snap, chosen, expected):
    classes = fake_pipelines(monkeypatch, DRIFT, "IdentifyFeatureDriftPipeline")
    snap.scan_drift_metrics(drift_measures=chosen)
    measures = kwargs_of(classes, "IdentifyFeatureDriftPipeline")["drift_measures"]
    assert names(measures) == expected
    if not chosen:
        assert measures is DRIFT_MEASURES


@pytest.mark.parametrize("chosen", [["nope"], [DRIFT_MEASURES[0]]])
def test_no_applicable_drift_measure_fails_after_the_scan_row(snap, chosen):
    with pytest.raises(ValueError) as err:
        snap.scan_drift_metrics(drift_measures=chosen)
    assert str(err.value) == "No appplicable drift measures available." and statuses(snap) == [ScanStatus.STARTED]


def test_drift_pipelines_receive_their_keywords(monkeypatch, snap):
    plain = fake_pipelines(monkeypatch, DRIFT, "IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline")
    rca = fake_pipelines(monkeypatch, DRIFT_RCA, "IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA")
    snap.significant_features = ["hours-per-week"]
    lookup = {"psi": (0.0, 0.1)}
    with EventLog() as log:
        snap.scan_drift_metrics(lookup, ["psi"], extra_option=1)
        snap.scan_target_drift_metrics(None)
        snap.scan_drift_metrics_rca(minimum_segment_size=9, encoders={}, issue_storage_limit=4)
        snap.scan_target_drift_metrics_rca(find_most_granular=True)
    feature = kwargs_of(plain, "IdentifyFeatureDriftPipeline")
    assert feature.pop("datasets") == [snap.dataset, snap.comparison_dataset]
    assert feature == dict(drift_measures=[DRIFT_MEASURES[0]], ignore_lower=True, ignore_upper=False,
                           threshold_lower=0.0, threshold_upper=0.2, threshold_lookup=lookup,
                           features=["hours-per-week"], issue_storage_limit=10000, extra_option=1)
    assert feature["features"] is snap.significant_features
    target = kwargs_of(plain, "IdentifyTargetDriftPipeline")
    assert "features" not in target and target["threshold_lookup"] is None
    feature_rca = kwargs_of(rca, "IdentifyFeatureDriftIssuesRCA")
    assert (feature_rca["base_dataset"], feature_rca["comparison_dataset"]) == (snap.dataset, snap.comparison_dataset)
    assert (feature_rca["ignore_lower_threshold"], feature_rca["min_segment_size"], feature_rca["encoders"],
            feature_rca["issue_storage_limit"], feature_rca["features"]) == (True, 9, {}, 4, ["hours-per-week"])
    target_rca = kwargs_of(rca, "IdentifyTargetDriftIssuesRCA")
    assert "features" not in target_rca and target_rca["find_most_granular"] is True
    assert [a[2].value for a in log.of(Events.SCAN_STARTED)] == ["DRIFT METRICS", "DRIFT METRICS",
                                                                 "DRIFT METRICS RCA", "DRIFT METRICS RCA"]
    assert [a[3] for a in log.of(Events.SCAN_FINISHED)] == ["scan_drift_metrics", "scan_target_drift_metrics",
                                                            "scan_drift_metrics_rca", "scan_target_drift_metrics_rca"]


def test_configuration_extras_reach_the_pipeline(monkeypatch, snap, tmp_path):
    classes = fake_pipelines(monkeypatch, DRIFT, "IdentifyFeatureDriftPipeline")
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"scan_drift_metrics": {"drift_measures": ["psi"], "extras": {"name": "x"}}}))
    with orva.orva_config(str(config)):
        snap.scan_drift_metrics()
    kwargs = kwargs_of(classes, "IdentifyFeatureDriftPipeline")
    assert kwargs["name"] == "x" and names(kwargs["drift_measures"]) == ["psi"]


def test_drift_argument_errors(snap):
    with pytest.raises(TypeError):
        snap.scan_drift_metrics(threshold_upper=0.5)
    assert statuses(snap) == [ScanStatus.STARTED]
    with pytest.raises(TypeError):
        snap.scan_target_drift_metrics()
    with pytest.raises(TypeError):
        snap.scan_target_drift_metrics_rca(features=["age"])
    assert statuses(snap) == [ScanStatus.STARTED]
    snap.significant_features = ["hours-per-week"]
    with pytest.raises(ValueError, match="no features in common"):
        snap.scan_drift_metrics(features=[])


@pytest.mark.parametrize("method, pipeline, args", [
    ("scan_drift_metrics", "IdentifyFeatureDriftPipeline", ()),
    ("scan_target_drift_metrics", "IdentifyTargetDriftPipeline", (None,)),
])
@pytest.mark.parametrize("missing", ["comparison_dataset", "dataset"])
def test_plain_drift_scans_need_two_datasets_before_the_scan_row(snap, method, pipeline, args, missing):
    setattr(snap, missing, None)
    with pytest.raises(ValueError) as err:
        getattr(snap, method)(*args)
    assert str(err.value) == f"A {pipeline} object needs base and comparison dataset object to read data from."
    assert statuses(snap) == []


def test_issue_limit_is_kept_by_pipelines_that_hand_it_to_a_step(snap):
    everything_drifts = {name: (-2.0, -1.0) for name in names(DRIFT_MEASURES)}
    _, issues, _ = snap.scan_target_drift_metrics(everything_drifts, issue_storage_limit=1)
    assert len(issues) == 1


def test_drift_scans_end_to_end(snap):
    _, issues, aggregates = snap.scan_drift_metrics({"psi": (0.0, 0.1)}, ["psi", "jensen_shannon"],
                                                    features=["age", "hours-per-week"])
    assert set(issues["feature"]) == {"age"}
    thresholds = {row.measure.__name__: row.threshold for row in issues.itertuples()}
    assert thresholds == {"psi": (0.0, 0.1), "jensen_shannon": (0.0, 0.2)}
    _, target_issues, target_aggregates = snap.scan_target_drift_metrics(None)
    assert len(target_aggregates) == 3 and statuses(snap) == [ScanStatus.COMPLETED] * 2


def test_missing_text_labels_are_one_category_in_the_drift_searches(project):
    from orva.datasets import BiasDatasetBuilder
    frame = census_frame(1500)
    income = frame["income"].map({1: ">50K", 0: "<=50K"}).astype(object)
    missing = np.random.default_rng(3).random(len(frame)) < 0.05
    params = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    tables = []
    # As a label of their own, sorted after the others, the missing labels give the same tables.
    for label in (None, "~missing"):
        target = income.where(~missing, label)
        base, comparison = (BiasDatasetBuilder.dataset(frame.assign(income=target, age=frame["age"] + shift),
                                                       label="income", bias_params=params, register_creation=False)
                            for shift in (0, 5))
        snapshot = project.snapshots.create(name=unique("s"), dataset=base, comparison_dataset=comparison,
                                            model=unfitted_model(), bias_params=params)
        target_issues = snapshot.scan_target_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"],
                                                               ignore_lower_threshold=False)[1]
        concept_issues = snapshot.scan_concept_drift_metrics_rca(ignore_lower_threshold=False)[1]
        tables.append([t[["segment", "measure_value"]] for t in (target_issues, concept_issues)])
    assert len(tables[0][0]) > 0
    for given, labelled in zip(*tables):
        pd.testing.assert_frame_equal(given, labelled)


def test_root_cause_drift_scans_end_to_end(snap):
    snap.significant_features = ["age"]
    segments, issues, aggregates = snap.scan_drift_metrics_rca(drift_measures=["psi"])
    assert set(issues["feature"]) == {"age"} and len(aggregates) == 1 and len(segments) >= 1
    _, _, target_aggregates = snap.scan_target_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"])
    assert len(target_aggregates) == 2
    assert statuses(snap) == [ScanStatus.COMPLETED] * 2


# ---------------------------------------------------------------------------------------------
# Concept-drift scans

@pytest.mark.parametrize("method", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_concept_drift_preconditions(snap, method):
    snap.comparison_dataset = None
    with pytest.raises(ValueError) as err:
        getattr(snap, method)(None)
    assert str(err.value) == "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets"
    snap.dataset = mock.Mock(data_backend=DataBackend.SPARK)
    with pytest.raises(NotImplementedError) as err:
        getattr(snap, method)(None)
    assert str(err.value) == f"{method} not implemented for DataBackend.SPARK backend."
    rebuilt = Snapshot.from_record(get_session().get(orva.snapshots.SnapshotRecord, snap.id), snap.project)
    with pytest.raises(ValueError):
        getattr(rebuilt, method)(None)
    assert statuses(snap) == []


@pytest.mark.parametrize("chosen, expected", [
    (None, ["earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]),
    (["kl_divergence", "earth_mover_distance"], ["earth_mover_distance", "kl_divergence"]),
    (["kl_divergence", "nope"], ["kl_divergence"]),
])
def test_concept_drift_keywords_and_measures(monkeypatch, snap, chosen, expected):
    plain = fake_pipelines(monkeypatch, CONCEPT, "IdentifyConceptDriftPipeline")
    rca = fake_pipelines(monkeypatch, CONCEPT_RCA, "IdentifyConceptDriftIssuesRCA")
    snap.significant_features = ["age", "education"]
    snap.scan_concept_drift_metrics(None, chosen, number_of_bins=4)
    snap.scan_concept_drift_metrics_rca(concept_drift_measures=chosen, max_tree_depth=3)
    kwargs = kwargs_of(plain, "IdentifyConceptDriftPipeline")
    assert names(kwargs.pop("concept_drift_measures")) == expected and kwargs.pop("datasets") == [
        snap.dataset, snap.comparison_dataset]
    assert kwargs == dict(ignore_lower=True, ignore_upper=False, threshold_lower=0.0, threshold_upper=0.2,
                          threshold_lookup=None, number_of_bins=4, issue_storage_limit=10000)
    kwargs = kwargs_of(rca, "IdentifyConceptDriftIssuesRCA")
    assert names(kwargs["drift_measures"]) == expected and kwargs["features"] is snap.significant_features
    assert kwargs["max_tree_depth"] == 3 and kwargs["ignore_lower_threshold"] is True


def test_concept_drift_errors_after_the_scan_row(snap):
    with pytest.raises(ValueError, match="No appplicable concept drift measures available."):
        snap.scan_concept_drift_metrics(None, ["nope"])
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        snap.scan_concept_drift_metrics(None, None, True, True)
    with pytest.raises(TypeError):
        snap.scan_concept_drift_metrics_rca(threshold_upper=0.5)
    assert statuses(snap) == [ScanStatus.STARTED] * 3
    with pytest.raises(TypeError):
        snap.scan_concept_drift_metrics(threshold_upper=0.5)
    with pytest.raises(TypeError):
        snap.scan_concept_drift_metrics()
    assert len(statuses(snap)) == 3


def test_concept_drift_end_to_end(snap):
    _, issues, aggregates = snap.scan_concept_drift_metrics({"kl_divergence": (0.0, 0.1)})
    assert [m.__name__ for m in aggregates["measure"]] == names(CONCEPT_DRIFT_MEASURES)
    assert all(t == (0.0, 0.1) for t in aggregates.loc[aggregates["measure"].map(
        lambda m: m.__name__) == "kl_divergence", "threshold"])
    assert statuses(snap) == [ScanStatus.COMPLETED]


# ---------------------------------------------------------------------------------------------
# Data-quality scans

DATA = "orva.pipelines.data_issues_pipeline"
GE = "orva.pipelines.ge_pipeline"


def test_data_issues_choose_the_pipeline_by_datasets(monkeypatch, snap):
    classes = fake_pipelines(monkeypatch, DATA, "IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline")
    with EventLog() as log:
        snap.scan_data_issues(orderings=[("a", "b")], missing_category_feature_filter=["education"])
        snap.comparison_dataset = None
        snap.scan_data_issues(orderings=[("a", "b")], issue_storage_limit=1)
    pair = kwargs_of(classes, "IdentifyDataIssuesPipeline")
    assert pair == dict(datasets=[snap.dataset, pair["datasets"][1]], identical_feature_filter=None,
                        search_for_missing_features=True, search_for_unknown_features=True,
                        missing_category_feature_filter=["education"], unknown_category_feature_filter=None,
                        range_feature_filter=None, issue_storage_limit=10000)
    solo = kwargs_of(classes, "IdentifySoloDatasetIssuesPipeline")
    assert solo == dict(adataset=snap.dataset, orderings=[("a", "b")], filter_ids=None,
                        duplicate_features_subset=None, issue_storage_limit=1)
    assert [a[2].value for a in log.of(Events.SCAN_STARTED)] == ["DATA ISSUES"] * 2
    assert [a[3] for a in log.of(Events.SCAN_FINISHED)] == ["scan_data_issues"] * 2


def test_data_issues_end_to_end(snap, census):
    _, issues, aggregates = snap.scan_data_issues(range_feature_filter=["age"])
    assert len(aggregates) > 0 and set(issues["feature"]) <= {"age"}
    assert "age" in set(issues["feature"])  # the comparison's ages are shifted above the base maximum
    snap.comparison_dataset = None
    segments, _, _ = snap.scan_data_issues(duplicate_features_subset=["age"], issue_storage_limit=1)
    assert list(segments["name"]) == ["all"]
    assert statuses(snap) == [ScanStatus.COMPLETED] * 2


def test_data_issues_failures_leave_no_scan_row(monkeypatch, snap):
    snap.dataset = None
    with pytest.raises(ValueError) as err:
        snap.scan_data_issues()
    assert str(err.value) == "The data scan requires at least a base dataset."
    fake_pipelines(monkeypatch, DATA, "IdentifyDataIssuesPipeline", error=ValueError("bad"))
    snap.dataset = snap.comparison_dataset
    with pytest.raises(ValueError, match="bad"):
        snap.scan_data_issues()
    assert statuses(snap) == []


def test_expectation_scans(monkeypatch, snap, tmp_path):
    classes = fake_pipelines(monkeypatch, GE, "GEPipeline")
    suite = [{"expect_column_values_to_not_be_null": "age"}]
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"scan_expectations": {"json_suite": suite}}))
    with EventLog() as log, orva.orva_config(str(config)):
        snap.scan_expectations()
    (made,) = classes["GEPipeline"].made
    assert made.kwargs == dict(dataset=snap.dataset, validator=None, context=None, suite_name=None, results=None,
                               json_suite=suite)
    (finished,) = log.of(Events.SCAN_FINISHED)
    assert len(finished) == 3 and finished[2] == [made]


def test_data_changes_derive_a_suite_from_the_other_profile(monkeypatch, snap, project, census):
    from orva.expectations import expectations_from_data_profile
    classes = fake_pipelines(monkeypatch, GE, "GEPipeline")
    other = project.snapshots.create(name="other", dataset=census[1], model=None)
    snap.scan_data_changes(other, margin=0.2, per_field_margin={"age": 0.0})
    profile = census[1].generate_data_profile()
    expected = []
    for record in profile.feature_profiles:
        expected += expectations_from_data_profile(record, margin=0.0 if record.feature == "age" else 0.2)
    (made,) = classes["GEPipeline"].made
    assert made.kwargs["json_suite"] == expected and made.kwargs["dataset"] is snap.dataset
    assert statuses(other) == [] and statuses(snap) == [ScanStatus.COMPLETED]
    with pytest.raises(AttributeError):
        snap.scan_data_changes(Snapshot.from_record(get_session().get(orva.snapshots.SnapshotRecord, snap.id),
                                                    project))
    with pytest.raises(TypeError, match="snapshot must be the Snapshot .* not BiasPandasDataset"):
        snap.scan_data_changes(census[1])
    assert statuses(snap) == [ScanStatus.COMPLETED]


def _changed(frame, rng, change):
    """`frame` with one kind of change between two snapshots of the same data: values beyond the
    other's range, missing values, other rows or columns."""
    frame = frame.copy()
    rows = len(frame)
    if change in ("cells", "mixed"):
        at = rng.choice(rows, 40, replace=False)
        frame.loc[at[:20], "age"] = rng.integers(-50, 200, 20)
        frame["hours-per-week"] = frame["hours-per-week"] * rng.choice([1.0, 1.1], rows)
        frame.loc[at[20:], "hours-per-week"] = np.nan
    if change == "mixed":  # doubles where the other holds integers, and missing integers
        frame["capital-gain"] = frame["capital-gain"] + rng.random(rows)
        frame["education-num"] = frame["education-num"].astype("Int64").mask(rng.random(rows) < 0.1)
    if change == "rows":
        frame = pd.concat([frame.drop(index=rng.choice(rows, 50, replace=False)), frame.sample(80, random_state=1)],
                          ignore_index=True)
    if change == "columns":
        frame = frame.drop(columns=["capital-gain"]).assign(extra=rng.integers(0, 5, rows))
    return frame


@pytest.mark.parametrize("change, margins, native", [
    ("none", {}, True), ("cells", {}, True), ("cells", dict(margin=0.3, per_field_margin={"age": 0.0}), True),
    ("mixed", {}, True), ("rows", {}, True),
    ("columns", {}, False),  # a column the base lacks
    ("cells", dict(group_by="income"), False),  # expectations on a condition
])
def test_data_changes_checked_natively_match_the_library(monkeypatch, project, change, margins, native):
    """The derived suite checked without the expectation library gives the library's tables, value
    for value, in order; holding the dataset's validator sends the scan through the library, and so
    does a suite the native check does not serve."""
    pytest.importorskip("great_expectations")
    rng = np.random.default_rng(len(change) + len(margins))
    frame = census_frame(600, seed=5).assign(**{"hours-per-week": lambda f: f["hours-per-week"].astype(float)})
    if change == "mixed":
        frame["hours-per-week"] = frame["hours-per-week"].mask(rng.random(len(frame)) < 0.1)
    other = project.snapshots.create(name=unique("o"), dataset=bias_dataset(frame), model=None)
    changed = _changed(frame, rng, change)

    def typed(value):  # the text and the type, of a threshold's ends too
        return repr(value), type(value), [type(end) for end in value] if isinstance(value, tuple) else None

    def tables(snapshot):
        return [(list(t.columns), [[typed(v) for v in t[c]] for c in t.columns])
                for t in snapshot.scan_data_changes(other, **margins)]

    def snapshot():
        return project.snapshots.create(name=unique("s"), dataset=bias_dataset(changed), model=None, bias_params=PARAMS)

    by_library = snapshot()
    validator = by_library.get_validator()  # a live validator: the library runs the suite
    expected = tables(by_library)
    del validator
    unheld = snapshot()
    import orva.pipelines.ge_pipeline as ge
    library = mock.Mock(wraps=ge.get_validator)
    monkeypatch.setattr(ge, "get_validator", library)
    assert tables(unheld) == expected
    assert library.called is not native
    assert statuses(unheld) == [ScanStatus.COMPLETED]


def test_expectation_scan_without_a_source_keeps_its_row_started(snap):
    import ctypes
    with pytest.raises(ctypes.ArgumentError, match="Scan requires either a validator, context and suite name"):
        snap.scan_expectations()
    assert statuses(snap) == [ScanStatus.STARTED]


def test_validator_and_suites_need_the_optional_library(snap):
    try:
        import great_expectations  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="Great Expectations module must be installed"):
            snap.get_validator()
        with pytest.raises(ImportError, match="Great Expectations module must be installed"):
            snap.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "age"}])
        assert statuses(snap) == [ScanStatus.STARTED]
    else:
        validator = snap.get_validator()
        assert snap.get_validator() is validator


# ---------------------------------------------------------------------------------------------
# Bias sources and leakage

IDENTIFY = "orva.pipelines.identify_pipeline"
SEGMENT = Segment("group 1", "x > 1", None, [], False, 2, 4, None, None)


@pytest.fixture
def chain(monkeypatch):
    classes = {}
    classes.update(fake_pipelines(monkeypatch, "orva.pipelines.data_pipeline", "DataPipeline"))
    classes.update(fake_pipelines(monkeypatch, "orva.pipelines.debias_pipeline", "DebiasPipeline"))
    classes.update(fake_pipelines(monkeypatch, IDENTIFY, "IdentifyBiasSources", "IdentifyLeakagePipeline",
                                  "IdentifyTargetLeakagePipeline", "IdentifyDemographicLeakagePipeline",
                                  results=([SEGMENT], [], [])))
    classes.update(fake_pipelines(monkeypatch, "orva.pipelines.identify_pipeline_auto", "IdentifyBiasSourcesAuto"))
    return classes


def measure(name):
    return next(m for m in CORRELATION_MEASURES if m.__name__ == name)


def test_bias_sources_chain_three_pipelines(chain, snap):
    with EventLog() as log:
        segments, _, _ = snap.scan_bias_sources(issue_storage_limit=9)
    data, debias, identify = (chain[n].made[0] for n in ("DataPipeline", "DebiasPipeline", "IdentifyBiasSources"))
    assert data.kwargs == dict(dataset=snap.dataset, model=snap.model, bias_params=PARAMS,
                               metrics=[accuracy, equal_opportunity], issue_storage_limit=9)
    assert identify.kwargs == dict(nr_groups=20, train_model_segment=False, group_def=["unsupervised"],
                                   fit_metrics=data.kwargs["metrics"],
                                   min_cluster_size=snap.dataset.number_of_training_samples * 0.02,
                                   continuous_continuous_measure=measure("pearsons"),
                                   categorical_continuous_measure=measure("rankbiserial"),
                                   categorical_categorical_measure=measure("cramersv"),
                                   binary_continuous_measure=measure("pointbiserial"), issue_storage_limit=9)
    assert debias.kwargs == dict(data_pipeline=data, metrics=data.kwargs["metrics"], identify_pipeline=identify,
                                 issue_storage_limit=9)
    assert identify.kwargs["fit_metrics"] is data.kwargs["metrics"] and (data.runs, debias.runs) == (1, 1)
    (finished,) = log.of(Events.SCAN_FINISHED)
    assert finished[2] == [data, identify, debias] and finished[3] == "scan_bias_sources"
    assert list(segments["name"]) == ["group 1"] and log.of(Events.SCAN_STARTED)[0][2].value == "BIAS SOURCES"


def test_bias_sources_auto_and_given_size(chain, snap):
    snap.scan_bias_sources(auto=True, nr_groups=3, minimum_segment_size=0, continuous_continuous_measure="spearmans")
    kwargs = chain["IdentifyBiasSourcesAuto"].made[0].kwargs
    assert "nr_groups" not in kwargs and "group_def" not in kwargs and kwargs["min_cluster_size"] == 0
    assert kwargs["continuous_continuous_measure"] is measure("spearmans")


@pytest.mark.parametrize("arguments, message", [
    ({"continuous_continuous_measure": "Pearsons"}, 'Unable to find continuous/continuous correlation  measure "Pearsons"'),
    ({"categorical_categorical_measure": "x", "binary_continuous_measure": "y"},
     'Unable to find categorical/categorical correlation measure "x"'),
    ({"categorical_continuous_measure": "x"}, 'Unable to find categorical/continuous correlation measure "x"'),
    ({"binary_continuous_measure": "y"}, 'Unable to find binary/continuous correlation measure "y"'),
])
def test_bias_sources_unknown_measure_after_the_data_pipeline(chain, snap, arguments, message):
    with pytest.raises(ValueError) as err:
        snap.scan_bias_sources(**arguments)
    assert str(err.value) == message and statuses(snap) == [ScanStatus.STARTED]
    assert chain["DataPipeline"].made[0].runs == 1 and chain["IdentifyBiasSources"].made == []


def test_bias_sources_preconditions(chain, snap):
    snap.dataset = simple_dataset()
    with pytest.raises(ValueError, match=r"^The snapshot \(class .*\) does  not contain"):
        snap.scan_bias_sources()
    snap.dataset = mock.Mock(spec=BiasPandasDataset, data_backend=DataBackend.PANDAS,
                             features_training=pd.DataFrame())
    with pytest.raises(ValueError) as err:
        snap.scan_bias_sources()
    assert str(err.value) == "The snapshot contains no training data to scan for bias sources."
    snap.dataset = mock.Mock(data_backend=DataBackend.SPARK)
    with pytest.raises(NotImplementedError, match="^scan_bias_sources not implemented for DataBackend.SPARK backend.$"):
        snap.scan_bias_sources()
    assert statuses(snap) == []


def test_leakage_chains_a_debias_pipeline(chain, snap):
    with EventLog() as log:
        segments, _, _ = snap.scan_leakage(0.5, issue_storage_limit=8)
    data, debias, leak = (chain[n].made[0] for n in ("DataPipeline", "DebiasPipeline", "IdentifyLeakagePipeline"))
    assert "issue_storage_limit" not in data.kwargs and data.kwargs["bias_params"] is PARAMS
    assert leak.kwargs == dict(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.5, issue_storage_limit=8)
    assert debias.args == (data,) and debias.kwargs == dict(metrics=data.kwargs["metrics"], steps=[leak],
                                                            issue_storage_limit=8)
    (finished,) = log.of(Events.SCAN_FINISHED)
    assert finished[2] == [data, leak, debias] and finished[3] == "scan_leakage" and list(segments["name"]) == ["group 1"]
    assert log.of(Events.SCAN_STARTED)[0][2].value == "LEAKAGE SOURCES"


@pytest.mark.parametrize("method, name, threshold_key", [
    ("scan_target_leakage", "IdentifyTargetLeakagePipeline", "leak_threshold"),
    ("scan_demographic_leakage", "IdentifyDemographicLeakagePipeline", "issue_threshold"),
])
def test_custom_leakage_scans(chain, snap, method, name, threshold_key):
    getattr(snap, method)(0.5, continuous_continuous_measure="spearmans", categorical_categorical_measure="epsilonSquare")
    (pipeline,) = chain[name].made
    assert pipeline.kwargs == {threshold_key: 0.5, "nr_groups": 1, "group_def": ["unsupervised"],
                               "group_threshold": snap.dataset.number_of_training_samples * 0.02,
                               "cat_cat_measure": measure("epsilonSquare"), "cont_cont_measure": measure("spearmans"),
                               "binary_cont_measure": measure("pointbiserial"),
                               "cat_cont_measure": measure("rankbiserial"), "issue_storage_limit": 10000}
    assert pipeline.store.dataset is snap.dataset and pipeline.runs == 1
    getattr(snap, method)(minimum_segment_size=50)
    assert chain[name].made[1].kwargs["group_threshold"] == 50


@pytest.mark.parametrize("method, message", [
    ("scan_target_leakage", 'Unable to find categorical/categorical correlation measure "x"'),
    ("scan_demographic_leakage", 'Unable to find categorical/categorical correlation  measure "x"'),
])
def test_leakage_measure_names_are_checked_before_the_scan_row(chain, snap, method, message):
    with pytest.raises(ValueError) as err:
        getattr(snap, method)(categorical_categorical_measure="x", binary_continuous_measure="y")
    assert str(err.value) == message and statuses(snap) == []


@pytest.mark.parametrize("training, validation, expected", [(130, 0, 2.6), (0, 500, 10.0), (0, 0, 0.0)])
def test_default_group_size(chain, snap, training, validation, expected):
    snap.dataset = mock.Mock(data_backend=DataBackend.PANDAS, number_of_training_samples=training,
                             number_of_validation_samples=validation)
    snap.scan_target_leakage()
    assert chain["IdentifyTargetLeakagePipeline"].made[0].kwargs["group_threshold"] == pytest.approx(expected)


def test_leakage_refuses_datasets_without_protected_attribute(chain, snap):
    snap.dataset = simple_dataset()
    for method in ("scan_leakage", "scan_demographic_leakage"):
        with pytest.raises(ValueError, match=r"^The snapshot \(class "):
            getattr(snap, method)()
    snap.scan_target_leakage()
    assert statuses(snap) == [ScanStatus.COMPLETED]


@pytest.fixture(scope="module")
def encoded_snapshot_parts():
    """A census bias dataset whose protected attribute is coded 1 (male) and 0 (female)."""
    from orva.datasets import BiasDatasetBuilder
    frame = census_frame(1200)
    frame["sex"] = (frame["sex"] == "Male").astype(int)
    params = BiasParams("sex", 1, 0, 1, 0)
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=params, register_creation=False), params


@pytest.mark.parametrize("scan, kwargs", [
    ("scan_bias_sources", {}),
    ("scan_bias_sources", {"auto": True}),
    ("scan_leakage", {}),
    ("scan_target_leakage", {}),
    ("scan_demographic_leakage", {}),
])
def test_bias_source_and_leakage_scans_end_to_end(project, encoded_snapshot_parts, scan, kwargs):
    pytest.importorskip("orva.pipelines.identify_pipeline")
    pytest.importorskip("orva.pipelines.identify_pipeline_auto")
    dataset, params = encoded_snapshot_parts
    snapshot = project.snapshots.create(name=scan, dataset=dataset, model=unfitted_model(), bias_params=params)
    segments, issues, aggregates = getattr(snapshot, scan)(**kwargs)
    assert len(segments) >= 1 and len(aggregates) >= 1
    (stored,) = snapshot.get_all_scans()
    assert stored.status is ScanStatus.COMPLETED and len(stored.issues) >= len(issues)


def test_root_cause_concept_drift_scan_end_to_end(project):
    base, comparison = bias_dataset(census_frame(400)), bias_dataset(census_frame(400, seed=5))
    snapshot = project.snapshots.create(name="cd", dataset=base, comparison_dataset=comparison, model=None)
    snapshot.significant_features = ["age"]
    segments, issues, aggregates = snapshot.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"])
    assert set(issues["feature"]) <= {"age"} and len(aggregates) == 1 and len(segments) >= 1
    assert [scan.type for scan in snapshot.get_all_scans()] == ["CONCEPT DRIFT METRICS RCA"]


# ---------------------------------------------------------------------------------------------
# Missing values

SCANS_WITH_THRESHOLDS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_target_drift_metrics",
                         "scan_concept_drift_metrics"]
SCANS = SCANS_WITH_THRESHOLDS + [
    "scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics", "scan_drift_metrics_rca",
    "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca", "scan_bias_sources", "scan_leakage",
    "scan_demographic_leakage", "scan_target_leakage", "scan_data_issues"]


def test_every_scan_completes_with_missing_values(project):
    """5 % of a feature and of the target are missing; predictions stand in for a model."""
    frame = census_frame(1200)
    rng = np.random.default_rng(0)
    frame["hours-per-week"] = frame["hours-per-week"].astype(float).mask(rng.random(len(frame)) < 0.05)
    frame["income"] = frame["income"].astype(float).mask(rng.random(len(frame)) < 0.05)
    frame["pred"] = (frame["capital-gain"] > 0).astype(int)
    frame["sex"] = (frame["sex"] == "Male").astype(int)
    params = BiasParams("sex", 1, 0, 1, 0)
    from orva.datasets import BiasDatasetBuilder

    def dataset(rows):
        return BiasDatasetBuilder.dataset(rows.reset_index(drop=True), label="income", bias_params=params,
                                          register_creation=False, prediction="pred")

    shifted = frame.iloc[600:].assign(age=frame["age"].iloc[600:] + 15)
    snapshot = project.snapshots.create(name=unique("m"), dataset=dataset(frame.iloc[:600]),
                                        comparison_dataset=dataset(shifted), model=None, bias_params=params)
    for scan in SCANS:
        getattr(snapshot, scan)(*([None] if scan in SCANS_WITH_THRESHOLDS else []))
    snapshot.scan_bias_sources(auto=True)
    runs = len(SCANS) + 1
    try:
        import great_expectations  # noqa: F401
    except ImportError:
        pass  # the expectation scans need the optional extra
    else:
        profiled = project.snapshots.create(name=unique("m"), dataset=dataset(shifted), model=None,
                                            bias_params=params, generate_data_profiles=True)
        snapshot.scan_data_changes(profiled)
        snapshot.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "hours-per-week"}])
        runs += 2
    assert statuses(snapshot) == [ScanStatus.COMPLETED] * runs


@pytest.mark.parametrize("column, values, message", [
    ("age", "text", "The column 'age' is a continuous feature but holds values that are not numbers; list "
                "it among the categorical features or encode it"),
    ("group", "lists", "The column 'group' holds values that cannot be told apart as categories"),
])
def test_features_the_scans_cannot_code_are_refused_by_name_before_the_scan_row(project, column, values, message):
    frame = census_frame(200).assign(prediction=lambda f: f["income"], group=lambda f: np.where(f.index % 3, "a", "b"))
    frame[column] = frame[column].astype(object)
    frame.at[3, column] = "x" if values == "text" else [1, 2]
    categories = ["sex", "group"]
    dataset = bias_dataset(frame, prediction="prediction", cat_col=categories)
    snapshot = project.snapshots.create(name=unique("s"), dataset=dataset, model=None, bias_params=PARAMS)
    for scan in (lambda: snapshot.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}),
                 lambda: snapshot.scan_bias_metrics_rca({"demographic_parity": (-0.1, 0.1)})):
        with pytest.raises(ValueError) as err:
            scan()
        assert str(err.value) == message
    assert statuses(snapshot) == []


TEXT_INCOME = ("<=50K", ">50K")


def assert_checked_before_the_scan_row(project, frame, categories, privileged, positive, refused):
    """A bias scan of `frame` (its prediction the income) either completes or is refused with the
    message `refused` before it records a scan row."""
    frame["prediction"] = frame["income"]
    params = BiasParams("sex", privileged, "Female" if privileged == "Male" else "female", positive, "<=50K")
    from orva.datasets import BiasDatasetBuilder
    dataset = BiasDatasetBuilder.dataset(frame, label="income", bias_params=params, register_creation=False,
                                         prediction="prediction", cat_col=categories)
    snapshot = project.snapshots.create(name=unique("s"), dataset=dataset, model=None, bias_params=params)
    scan = lambda: snapshot.scan_bias_metrics_rca({"demographic_parity": (-0.1, 0.1)})  # noqa: E731
    if refused is None:
        scan()
        assert statuses(snapshot) == [ScanStatus.COMPLETED]
        return
    with pytest.raises(ValueError) as err:
        scan()
    assert str(err.value) == refused
    assert statuses(snapshot) == []


@pytest.mark.parametrize("target, group, positive, privileged, refused", [
    # Texts with missing values, labels among them: coded, scanned.
    (lambda i: None if i % 7 == 0 else TEXT_INCOME[i % 2], lambda i: "a" if i % 3 else np.nan, ">50K", "Male", None),
    # One text only: its label is no category, nothing to split, still coded.
    (lambda i: ">50K", lambda i: "a", "yes", "Male", None),
    # Three texts: coded as categories, whatever the label.
    (lambda i: ("x", "y", "z")[i % 3], lambda i: "a", "yes", "Male", None),
    # Two texts that the label does not split, in the target and in the protected attribute.
    (lambda i: TEXT_INCOME[i % 2], lambda i: "a", "yes", "Male",
     "The column 'income' holds ['<=50K', '>50K'], which the label 'yes' does not split into two groups"),
    (lambda i: TEXT_INCOME[i % 2], lambda i: "a", ">50K", "male",
     "The column 'sex' holds ['Female', 'Male'], which the label 'male' does not split into two groups"),
    # A text that is not a str, and a target without any label.
    (lambda i: np.str_(TEXT_INCOME[i % 2]), lambda i: "a", ">50K", "Male", None),
    (lambda i: None, lambda i: "a", ">50K", "Male", "The column 'income' holds no labels: every value is missing"),
])
def test_text_targets_protected_and_categories_are_checked_before_the_scan_row(project, target, group, positive,
                                                                                 privileged, refused):
    frame = census_frame(240)
    frame["income"] = pd.Series([target(i) for i in range(len(frame))], dtype=object)
    frame["group"] = pd.Series([group(i) for i in range(len(frame))], dtype=object)
    assert_checked_before_the_scan_row(project, frame, ["sex", "group"], privileged, positive, refused)


@pytest.mark.parametrize("column, early, late, privileged, positive, refused", [
    # The rows read first hold one text, those read last another: two texts that the label does not
    # split.
    ("income", "<=50K", ">50K", "Male", "yes",
     "The column 'income' holds ['<=50K', '>50K'], which the label 'yes' does not split into two groups"),
    ("sex", "Male", "Female", "male", ">50K",
     "The column 'sex' holds ['Female', 'Male'], which the label 'male' does not split into two groups"),
    # A third text met last makes the target categories, whatever the label.
    ("income", None, "unknown", "Male", "yes", None),
])
def test_long_text_columns_are_checked_in_full(project, column, early, late, privileged, positive, refused):
    frame = pd.concat([census_frame(2000)] * 20, ignore_index=True)
    frame["income"] = np.where(frame["income"] == 1, ">50K", "<=50K")
    if early is not None:
        frame[column] = early
    frame.loc[30000:, column] = late
    for name in ("income", "sex"):
        frame[name] = frame[name].astype(object)
    assert_checked_before_the_scan_row(project, frame, ["sex"], privileged, positive, refused)
