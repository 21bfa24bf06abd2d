"""Histogram summaries and data profiles, stored once per dataset content and announced."""
import logging

import pandas as pd
import pytest

import orva.charting as charting
from orva import SimpleDatasetBuilder
from orva.dataprofile import DataProfile
from orva.db.events import Events
from orva.db.models import ChartSubmission, DataFeatureProfile


@pytest.fixture
def db(tmp_path, monkeypatch):
    """The charting module works in a new database file holding every table."""
    from sqlalchemy import create_engine
    from sqlalchemy.orm import scoped_session, sessionmaker

    from orva.db.models import Base
    from orva.db.serializer import json_serializer

    engine = create_engine(f"sqlite:///{tmp_path / 'charts.db'}", json_serializer=json_serializer)
    Base.metadata.create_all(engine)
    registry = scoped_session(sessionmaker(bind=engine))
    monkeypatch.setattr(charting, "get_session", lambda: registry)
    yield registry
    registry.remove()
    engine.dispose()


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger="orva.charting")
    return caplog


def dataset(name="d", predictions=True, shift=0.0):
    frame = pd.DataFrame({
        "a": [1.0 + shift, 2, 3, 4, 5, 6],
        "b": pd.to_datetime([f"2020-01-0{i}" for i in range(1, 7)]),
        "c": [11, 12, 13, 14, 15, 16],
        "t": [0, 1, 0, 1, 0, 1],
        "p": [0, 1, 1, 1, 0, 0],
    })
    if not predictions:
        frame = frame.drop(columns="p")
    return SimpleDatasetBuilder.dataset(frame, label="t", prediction="p" if predictions else None, cont_col=["a"],
                                        id_col=["c"], date_col=["b"], name=name, register_creation=False)


@pytest.mark.parametrize("predictions, keys", [(False, ["a", "t"]), (True, ["a", "t", "p"])])
def test_summary_leaves_out_dates_and_identifiers(db, announced, log, predictions, keys):
    ds = dataset(predictions=predictions)
    summary = charting.generate_summary_histograms(ds, bins=5)
    assert list(summary) == keys and summary["a"] == ds.histogram("a")
    row = db.query(ChartSubmission).one()
    assert row.hash == ds.overall_checksum and row.summary == summary and row.created is not None
    assert log.messages == [f"Created histogram summary of data ({len(keys)} fields)"]
    assert announced == [(Events.SUMMARY_CREATED, (row,))]


def test_summary_of_the_same_content_is_stored_once(db, announced, log):
    first = charting.generate_summary_histograms(dataset("one"))
    again = charting.generate_summary_histograms(dataset("other name"))
    (row,) = db.query(ChartSubmission).all()
    assert again == first and log.messages[-1] == "Histogram summary already created for this data."
    assert announced == [(Events.SUMMARY_CREATED, (row,))] * 2
    charting.generate_summary_histograms(dataset(shift=0.5))
    assert db.query(ChartSubmission).count() == 2


def test_failing_histogram_writes_nothing(db, announced, monkeypatch):
    ds = dataset()
    monkeypatch.setattr(type(ds), "has_predictions", property(lambda self: True))
    monkeypatch.setattr(type(ds), "prediction_name", property(lambda self: "missing"))
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target missing in dataset."):
        charting.generate_summary_histograms(ds)
    assert db.query(ChartSubmission).count() == 0 and announced == [] and not db.new


def test_profile_rows_are_stored_once_per_content(db, announced, log):
    ds = dataset()
    assert charting.generate_data_profile(ds) is None
    rows = db.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    profile = ds.generate_data_profile()
    assert [r.feature for r in rows] == [f.feature for f in profile.feature_profiles]
    a = rows[0]
    fa = profile.feature_profiles[0]
    assert (a.hash, a.type, a.distinct_values, a.maximum_value, a.minimum_value) == (
        ds.overall_checksum, 2, fa.distinct_values, fa.maximum, fa.minimum)
    assert (a.num_missing_values, a.percentage_missing_values, a.condition) == (fa.missing_values,
                                                                             fa.missing_values_percentage, None)
    assert announced == [(Events.DATA_PROFILE_CREATED, (r,)) for r in rows]
    assert log.messages == ["Generated data profile for dataset with hash " + ds.overall_checksum]
    charting.generate_data_profile(dataset("renamed"), group_by="t")
    assert log.messages[-1] == "Data Profile already created for dataset"
    assert db.query(DataFeatureProfile).count() == len(rows) and len(announced) == len(rows)


def test_grouped_profile_keeps_a_row_per_feature_and_group(db, announced):
    ds = dataset()
    charting.generate_data_profile(ds, group_by="t")
    rows = db.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    expected = [(f.feature, f.condition) for f in ds.generate_data_profile(group_by="t").feature_profiles]
    assert [(r.feature, r.condition) for r in rows] == expected and len({c for _, c in expected}) == 2
    assert announced == [(Events.DATA_PROFILE_CREATED, (r,)) for r in rows]


def test_empty_profile_writes_nothing_and_is_asked_again(db, announced, monkeypatch):
    ds = dataset()
    calls = []
    monkeypatch.setattr(type(ds), "generate_data_profile",
                        lambda self, group_by=None: calls.append(group_by) or DataProfile(name="d", hash="h"))
    charting.generate_data_profile(ds, group_by="a")
    charting.generate_data_profile(ds)
    assert calls == ["a", None] and db.query(DataFeatureProfile).count() == 0 and announced == []


@pytest.mark.parametrize("index, use_int_bins, text", [
    (pd.Interval(0.1234, 0.9), False, "0.12"),
    (pd.Interval(0.1234, 0.9), True, "1"),
    (pd.Interval(1, 4), True, "2"),
    (pd.Interval(1.0, 4.0), False, "1.0"),
    (7, True, "7"),
    (7, False, "7"),
    ("male", 0, "male"),
])
def test_str_index(index, use_int_bins, text):
    assert charting.str_index(index, use_int_bins) == text
