"""A small bias dataset and a quick bias-metric scan, shared by the fault-injection tests and
the processes they start."""
import orva
from orva.biasparams import BiasParams

PARAMS = BiasParams("sex", "Male", "Female", 1, 0)
METRIC = "demographic_parity"


def census(rows=300):
    from orva.datasets import BiasDatasetBuilder

    df = orva.load_sample("adultdataset").sample(rows, random_state=1).reset_index(drop=True)
    frame = df[["age", "education-num", "hours-per-week", "sex"]].copy()
    frame["income"] = (df["income"] == ">50K").astype(int)
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS)


def snapshot(project, dataset, name="s", **kwargs):
    from sklearn.linear_model import LogisticRegression
    from orva.model import Model

    model = Model(model_architecture=LogisticRegression(max_iter=200))
    return project.snapshots.create(name=name, dataset=dataset, model=model, bias_params=PARAMS, **kwargs)


def scan(snap, upper):
    """One bias-metric scan whose upper threshold `upper` tells its stored configuration apart."""
    snap.scan_bias_metrics({METRIC: (-1.0, upper)}, metric_filter=[METRIC])


def stored_uppers(session, status="COMPLETED"):
    """The upper thresholds of the stored scans of `status`, from their stored configurations."""
    from sqlalchemy import text

    rows = session.execute(text(
        "SELECT c.config FROM scan s JOIN scanconfig c ON c.scan_id = s.id WHERE s.status = :status"),
        {"status": status}).scalars()
    out = []
    for config in rows:
        config = orva_json(config)
        out.append(config["scan_bias_metrics"]["thresholds"][METRIC][1])
    return sorted(out)


def orva_json(value):
    import json

    return json.loads(value) if isinstance(value, str) else value


def lookup_duplicates(session):
    """Keys stored more than once in the tables whose rows are looked up by key."""
    from sqlalchemy import text

    queries = {
        "scantype": "SELECT name FROM scantype GROUP BY name HAVING COUNT(*) > 1",
        "project": "SELECT name FROM project GROUP BY name HAVING COUNT(*) > 1",
        "data": "SELECT name FROM data GROUP BY name, hash HAVING COUNT(*) > 1",
        "chartsubmission": "SELECT hash FROM chartsubmission GROUP BY hash HAVING COUNT(*) > 1",
        "users": "SELECT username FROM users GROUP BY username HAVING COUNT(*) > 1",
        "model": "SELECT architecture FROM model GROUP BY architecture, label HAVING COUNT(*) > 1",
        "datafeatureprofile": "SELECT feature FROM datafeatureprofile GROUP BY hash, feature, COALESCE(condition, '') "
                              "HAVING COUNT(*) > 1",
    }
    return {table: rows for table, q in queries.items() if (rows := session.execute(text(q)).scalars().all())}
