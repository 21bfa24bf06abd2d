"""Every scan of one snapshot on the census sample as users hold it: categorical features
label-encoded with their encoders, the protected attribute and the target as text labels; the same
data with the protected attribute coded 0/1; and the census as loaded, its categorical features
kept as text, with a model pipeline that one-hot encodes them."""
import functools
import re
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder

import orva
from orva.biasparams import BiasParams
from orva.datasets import BiasDatasetBuilder
from orva.transforms import EncodeLabels

ROWS = 500
SEGMENT = 60
DRIFT_FEATURES = ["age", "education", "hours-per-week"]


def loaded_census():
    """The census sample as loaded, and its categorical features (text), the protected attribute and
    the target aside."""
    census = orva.load_sample("adultdataset").sample(ROWS, random_state=7).reset_index(drop=True)
    categorical = [c for c in census.columns if census[c].dtype == object and c not in ("sex", "income")]
    return census, categorical


def five_years_on(frame):
    """The comparison data: everyone five years older, the outcome of 5% of the rows flipped."""
    older = frame.assign(age=frame["age"] + 5)
    flipped = older.sample(frac=0.05, random_state=1).index
    older.loc[flipped, "income"] = older.loc[flipped, "income"].map({">50K": "<=50K", "<=50K": ">50K"})
    return older


TEXT_PARAMS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                         positive_outcome_label=">50K", negative_outcome_label="<=50K")


def census_setup(coded_protected):
    census, categorical = loaded_census()
    continuous = [c for c in census.columns if c not in categorical and c not in ("sex", "income")]
    data, encoders = EncodeLabels.encode(census, cont_col=continuous + ["sex", "income"], cat_col=categorical)
    if coded_protected:
        data["sex"] = (data["sex"] == "Male").astype(int)
        params = BiasParams(protected="sex", privileged=1, unprivileged=0,
                            positive_outcome_label=">50K", negative_outcome_label="<=50K")
    else:
        params = TEXT_PARAMS
    return data, encoders, categorical, params, five_years_on(data)


SCANS = [
    ("scan_accuracy_metrics", lambda s, e: s.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})),
    ("scan_accuracy_metrics_rca", lambda s, e: s.scan_accuracy_metrics_rca(
        {"accuracy": (0.9, 1.0)}, metric_filter=["accuracy"], minimum_segment_size=SEGMENT, encoders=e)),
    ("scan_bias_metrics", lambda s, e: s.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)})),
    ("scan_bias_metrics_rca", lambda s, e: s.scan_bias_metrics_rca(
        {"demographic_parity": (-0.1, 0.1)}, metric_filter=["demographic_parity"], minimum_segment_size=SEGMENT,
        encoders=e)),
    ("scan_drift_metrics", lambda s, e: s.scan_drift_metrics({"psi": (0.0, 0.2)})),
    ("scan_drift_metrics_rca", lambda s, e: s.scan_drift_metrics_rca(
        {"psi": (0.0, 0.1)}, drift_measures=["psi"], features=DRIFT_FEATURES, minimum_segment_size=SEGMENT,
        encoders=e)),
    ("scan_target_drift_metrics", lambda s, e: s.scan_target_drift_metrics(None)),
    ("scan_target_drift_metrics_rca", lambda s, e: s.scan_target_drift_metrics_rca(
        drift_measures=["psi"], minimum_segment_size=SEGMENT, encoders=e)),
    ("scan_concept_drift_metrics", lambda s, e: s.scan_concept_drift_metrics(None)),
    ("scan_concept_drift_metrics_rca", lambda s, e: s.scan_concept_drift_metrics_rca(
        features=DRIFT_FEATURES, minimum_segment_size=SEGMENT, encoders=e)),
    ("scan_bias_sources", lambda s, e: s.scan_bias_sources(nr_groups=4, minimum_segment_size=SEGMENT)),
    ("scan_bias_sources_auto", lambda s, e: s.scan_bias_sources(auto=True, minimum_segment_size=SEGMENT)),
    ("scan_leakage", lambda s, e: s.scan_leakage()),
    ("scan_target_leakage", lambda s, e: s.scan_target_leakage(minimum_segment_size=SEGMENT)),
    ("scan_demographic_leakage", lambda s, e: s.scan_demographic_leakage(minimum_segment_size=SEGMENT)),
    ("scan_data_issues", lambda s, e: s.scan_data_issues()),
]


def census_snapshot(data, older, params, cat_col, model=None):
    base = BiasDatasetBuilder.dataset(data, label="income", bias_params=params, name="census", cat_col=cat_col,
                                      register_creation=False)
    shifted = BiasDatasetBuilder.dataset(older, label="income", bias_params=params, name="census, 5 years on",
                                         cat_col=cat_col, register_creation=False)
    project = orva.projects.open(f"census-{uuid.uuid4().hex[:8]}")
    model = model or orva.Model(model_architecture=LogisticRegression(max_iter=1000))
    return project.snapshots.create(name="census", dataset=base, comparison_dataset=shifted, model=model,
                                    bias_params=params)


def run_scans(data, older, params, categorical, encoders, model=None):
    snapshot = census_snapshot(data, older, params, categorical, model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = {name: scan(snapshot, encoders) for name, scan in SCANS}
    feature_name_warnings = [w for w in caught if "feature names" in str(w.message)]
    return snapshot, results, data, encoders, categorical, feature_name_warnings


def run_every_scan(coded_protected):
    data, encoders, categorical, params, older = census_setup(coded_protected)
    return run_scans(data, older, params, categorical, encoders)


def one_hot_model(categorical):
    """A model as users hand it: a pipeline that one-hot encodes the categorical features."""
    encode = ColumnTransformer([("categories", OneHotEncoder(handle_unknown="ignore"), categorical)],
                               remainder="passthrough")
    return orva.Model(model_architecture=Pipeline([("encode", encode),
                                                   ("classify", LogisticRegression(max_iter=1000))]))


@pytest.fixture(scope="module")
def text_run():
    return run_every_scan(coded_protected=False)


@pytest.fixture(scope="module")
def coded_run():
    return run_every_scan(coded_protected=True)


@pytest.fixture(scope="module")
def loaded_run():
    """The census as loaded: categorical features as text, no encoders."""
    census, categorical = loaded_census()
    return run_scans(census, five_years_on(census), TEXT_PARAMS, categorical, None, one_hot_model(categorical))


@pytest.fixture(scope="module")
def encoded_run():
    """The same census label-encoded first, its encoders given, with the same kind of model."""
    data, encoders, categorical, params, older = census_setup(coded_protected=False)
    return run_scans(data, older, params, categorical, encoders, one_hot_model(categorical))


@pytest.mark.parametrize("which", ["text_run", "coded_run", "loaded_run"])
def test_every_scan_returns_its_tables_and_is_recorded(request, which):
    snapshot, results, _, _, _, feature_name_warnings = request.getfixturevalue(which)
    for name, tables in results.items():
        assert len(tables) == 3 and all(isinstance(t, pd.DataFrame) for t in tables), name
    stored = snapshot.get_all_scans()
    assert len(stored) == len(SCANS)
    # Stored in call order: each record counts what its scan returned.
    for (name, (segments, issues, aggregates)), scan in zip(results.items(), stored):
        assert str(scan.status.value) == "completed", name
        assert (len(scan.segments), len(scan.issues), len(scan.aggregates)) == (
            len(segments), len(issues), len(aggregates)), name
    # Predictions are made with the kind of input the model was fitted on.
    assert feature_name_warnings == []


def rows_of_rule(rule, frames):
    """The most rows that the rule text selects in any of the frames (the data as held, and decoded)."""
    counts = []
    for frame in frames:
        try:
            counts.append(int(frame.query(rule, local_dict={}, global_dict={}).shape[0]))
        except Exception:
            counts.append(0)
    return max(counts)


@pytest.mark.parametrize("which", ["text_run", "coded_run"])
@pytest.mark.parametrize("scan", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics_rca",
                                  "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca",
                                  "scan_bias_sources", "scan_bias_sources_auto", "scan_leakage",
                                  "scan_target_leakage", "scan_demographic_leakage"])
def test_segments_select_rows_of_the_data(request, which, scan):
    _, results, data, encoders, categorical, _ = request.getfixturevalue(which)
    segments = results[scan][0]
    assert len(segments) > 0
    decoded = EncodeLabels.decode(encoders, data, cont_col=[c for c in data.columns if c not in categorical],
                                  cat_col=categorical)
    with_older = [data, decoded, data.assign(age=data["age"] + 5), decoded.assign(age=decoded["age"] + 5)]
    for _, segment in segments.iterrows():
        mask = segment["mask"]
        if not isinstance(mask, str):
            assert int(np.asarray(mask, dtype=bool).sum()) == segment["number_of_samples"]
        rule = segment["business_rule"]
        if "`" in rule and segment["number_of_samples"] > 0:
            assert rows_of_rule(rule, with_older) > 0, rule


def comparable(tables):
    segments, issues, aggregates = tables
    kept = [c for c in ("name", "feature", "metric", "measure", "metric_value", "measure_value", "segment")
            if c in issues.columns]
    return (segments["business_rule"].tolist(), segments["number_of_samples"].tolist(),
            issues[kept].round(9).astype(object).where(issues[kept].notna(), None).to_dict("records"),
            len(aggregates))


@pytest.mark.parametrize("scan", [name for name, _ in SCANS if name != "scan_data_issues"])
def test_text_protected_attribute_gives_the_results_of_the_coded_one(text_run, coded_run, scan):
    assert comparable(text_run[1][scan]) == comparable(coded_run[1][scan])


WRONG_LABELS = BiasParams(protected="sex", privileged="male", unprivileged="female",
                          positive_outcome_label=">50K", negative_outcome_label="<=50K")


YES_NO_WITH_NUMBER_LABELS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                       positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("change, params, column", [
    ("text age", None, "'age'"), (None, WRONG_LABELS, "'sex'"), (None, YES_NO_WITH_NUMBER_LABELS, "'income'"),
    ("no labels", None, "'income'")])
@pytest.mark.parametrize("method", ["scan_bias_sources", "scan_leakage", "scan_demographic_leakage",
                                    "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics",
                                    "scan_bias_metrics_rca"])
def test_data_that_cannot_be_coded_is_refused_before_the_scan_is_recorded(change, params, column, method):
    data, _, categorical, census_params, _ = census_setup(coded_protected=False)
    if change == "text age":
        data = data.assign(age=data["age"].astype(str).where(data.index > 0, "unknown"))
    elif change == "no labels":
        data = data.assign(income=None)
    continuous = [c for c in data.columns if c not in categorical and c not in ("sex", "income")]
    base = BiasDatasetBuilder.dataset(data, label="income", bias_params=params or census_params, name="census",
                                      cat_col=categorical, cont_col=continuous, register_creation=False)
    project = orva.projects.open(f"census-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name="census", dataset=base, bias_params=params or census_params,
                                        model=orva.Model(model_architecture=LogisticRegression(max_iter=1000)))
    scan = getattr(snapshot, method)
    if "metrics" in method:
        scan = functools.partial(scan, {"accuracy": (0.5, 1.0), "demographic_parity": (-0.1, 0.1)})
    if "accuracy" in method and params is WRONG_LABELS:
        # The accuracy scans read no protected attribute: its labels do not concern them.
        scan()
        assert len(snapshot.get_all_scans()) == 1
        return
    with pytest.raises(ValueError, match=column):
        scan()
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("method", ["scan_target_leakage", "scan_demographic_leakage"])
def test_leakage_scans_read_text_categorical_features(method):
    census = orva.load_sample("adultdataset").sample(300, random_state=3).reset_index(drop=True)
    categorical = [c for c in census.columns if census[c].dtype == object and c not in ("sex", "income")]
    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                        positive_outcome_label=">50K", negative_outcome_label="<=50K")
    base = BiasDatasetBuilder.dataset(census, label="income", bias_params=params, name="census",
                                      cat_col=categorical, register_creation=False)
    project = orva.projects.open(f"census-{uuid.uuid4().hex[:8]}")
    snapshot = project.snapshots.create(name="census", dataset=base, bias_params=params,
                                        model=orva.Model(model_architecture=LogisticRegression(max_iter=1000)))
    segments, _, aggregates = getattr(snapshot, method)(minimum_segment_size=SEGMENT)
    assert len(segments) == 1 and len(aggregates) > 0
    assert len(snapshot.get_all_scans()) == 1


@pytest.fixture(scope="module")
def threshold_run():
    """The census with two encoded features typed continuous, as the builder types codes with many
    values: the searches split them on thresholds between codes, which rules show as labels."""
    data, encoders, categorical, params, older = census_setup(coded_protected=False)
    as_numbers = ["native-country", "education"]
    snapshot = census_snapshot(data, older, params, [c for c in categorical if c not in as_numbers])
    searches = ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics_rca",
                "scan_concept_drift_metrics_rca"]
    scans = dict(SCANS)
    decoded = EncodeLabels.decode(encoders, data, cont_col=[c for c in data.columns if c not in categorical],
                                  cat_col=categorical)
    return {name: scans[name](snapshot, encoders) for name in searches}, decoded, as_numbers


def test_thresholds_on_encoded_features_read_as_labels(threshold_run):
    """An encoder sorts its labels like their codes, so a threshold between codes reads as the label
    of the code at or below it, and the rule selects the same rows of the decoded data."""
    results, decoded, as_numbers = threshold_run
    frames = [decoded, decoded.assign(age=decoded["age"] + 5)]
    bounded = set()
    for name, (segments, _, _) in results.items():
        for rule, count in zip(segments["business_rule"], segments["number_of_samples"]):
            for feature in as_numbers:
                if any(f"`{feature}` {op} \"" in rule or f"< `{feature}`" in rule for op in ("<=", ">")):
                    bounded.add(feature)
            if count > 0 and "`" in rule:
                assert rows_of_rule(rule, frames) > 0, (name, rule)
    assert bounded, "no search bounded an encoded feature typed continuous"


def rule_as_labels(rule, encoders):
    """The rule with each code an encoded feature equals read as its label, as rules on text show it."""
    def label(match):
        column, operator, code = match.groups()
        if column not in encoders:
            return match.group(0)
        return f'`{column}` {operator} "{encoders[column].inverse_transform([int(code)])[0]}"'
    return re.sub(r"`([^`]+)` (==|!=) (-?\d+)\b", label, rule)


def segment_rows(segments):
    return [None if isinstance(mask, str) else np.flatnonzero(np.asarray(mask, dtype=bool)).tolist()
            for mask in segments["mask"]]


@pytest.mark.parametrize("scan", [name for name, _ in SCANS])
def test_text_features_give_the_results_of_encoded_ones(loaded_run, encoded_run, scan):
    """Text categorical features with a model that encodes them give the segments, values and issues
    of the same data label-encoded first; the scans that take encoders show the same rule text, the
    others the labels of the codes they show."""
    text, encoded = loaded_run[1][scan], encoded_run[1][scan]
    encoders = encoded_run[3]
    rules, counts, issues, aggregates = comparable(encoded)
    assert comparable(text) == ([rule_as_labels(rule, encoders) for rule in rules], counts, issues, aggregates)
    assert segment_rows(text[0]) == segment_rows(encoded[0])
