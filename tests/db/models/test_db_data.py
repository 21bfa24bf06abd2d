import datetime as dt
import warnings

from sqlalchemy import text

from orva.db.models import ChartSubmission, Data, DataConfig, DataFeatureProfile, Model


def test_keys_and_clocks(session):
    rows = [Data(name="a"), Data(name="b"), DataConfig(), Model(architecture="RandomForest", label="m")]
    charts = [ChartSubmission(hash="h", summary={"age": [["0-10", "10-20"], [3, 4]]}),
              DataFeatureProfile(hash="h", feature="age")]
    before_utc, before_local = dt.datetime.utcnow(), dt.datetime.now()
    session.add_all(rows + charts)
    session.commit()
    ids = [r.id for r in rows]
    assert len(set(ids)) == 4 and all(isinstance(i, str) and len(i) == 22 for i in ids)
    assert all(isinstance(c.id, int) for c in charts)
    slack = dt.timedelta(seconds=5)
    assert abs(rows[3].created - before_utc) < slack
    assert all(abs(c.created - before_local) < slack for c in charts)
    profile = charts[1]
    assert (profile.num_missing_values, profile.percentage_missing_values) == (0, 0.0)
    assert charts[0].summary == {"age": [["0-10", "10-20"], [3, 4]]}


def test_profiles_follow_the_checksum_and_config_is_one_row(session, engine):
    a, b, lone = Data(name="a", hash="h1"), Data(name="b", hash="h1"), Data(name="c", hash="h2")
    profiles = [DataFeatureProfile(hash="h1", feature=f, maximum_value=float("nan"), minimum_value=float("nan"))
                for f in ("x", "y")]
    session.add_all([a, b, lone, *profiles])
    session.commit()
    session.expire_all()
    assert {p.feature for p in a.feature_profiles} == {"x", "y"} == {p.feature for p in b.feature_profiles}
    assert lone.feature_profiles == [] and lone.config is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # two data rows share the checksum: either one is the answer
        assert profiles[0].data in (a, b)
    assert (profiles[0].maximum_value, profiles[0].minimum_value) == (None, None)

    first = DataConfig(config_details={"dataset": {"label": "income"}})
    a.config = first
    session.commit()
    a.config = DataConfig(config_details={})
    session.commit()
    with engine.connect() as conn:
        assert conn.execute(text("SELECT data_id FROM dataconfig WHERE id = :i"), {"i": first.id}).scalar() is None
    session.expire_all()
    assert a.config.config_details == {} and first.data is None
