"""Hostile input, each case run as a user could call it in a fresh interpreter with its own database:
every call gives either a result or a clear Python error naming the column, argument or value at
fault. A crash, an abort or a hang fails its own case only; no call that raised leaves a COMPLETED
scan behind, and the database takes a valid scan afterwards."""
import json
import textwrap

import pytest

# Seconds a case may take before it counts as a hang.
HANG = 90

SETUP = """
import faulthandler, itertools, json, logging, warnings
faulthandler.dump_traceback_later(%d, exit=True)
import numpy as np
import pandas as pd
import orva
from sklearn.compose import ColumnTransformer, make_column_selector
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder
from orva.biasparams import BiasParams
from orva.datasets import BiasDatasetBuilder
from orva.db.models import Scan as ScanRow, ScanStatus, get_session

PARAMS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                    positive_outcome_label=1, negative_outcome_label=0)
SEGMENT = 30
PROJECTS = itertools.count()


def census(rows=300, seed=0):
    rng = np.random.default_rng(seed)
    age = rng.integers(18, 70, rows)
    education = rng.integers(1, 16, rows)
    sex = np.where(rng.random(rows) < 0.6, "Male", "Female")
    score = 0.05 * (age - 40) + 0.3 * (education - 8) + (sex == "Male") + rng.normal(0, 1, rows)
    return pd.DataFrame({"age": age, "hours": rng.normal(40, 10, rows).round(1), "education": education,
                         "sex": sex, "income": (score > 0.5).astype(int)})


def model():
    # What a user hands over for mixed tables: text and categories one-hot encoded, gaps imputed.
    text = make_pipeline(SimpleImputer(strategy="constant", fill_value="missing"),
                         OneHotEncoder(handle_unknown="ignore"))
    numbers = SimpleImputer(strategy="constant", fill_value=0, keep_empty_features=True)
    columns = ColumnTransformer([
        ("text", text, make_column_selector(dtype_include=["object", "category", "string"])),
        ("numbers", numbers, make_column_selector(dtype_exclude=["object", "category", "string"]))])
    return orva.Model(model_architecture=make_pipeline(columns, LogisticRegression(max_iter=1000)))


def numbers_only():
    # A model that reads the numeric columns alone.
    numbers = ColumnTransformer([("numbers", SimpleImputer(strategy="constant", fill_value=0),
                                  make_column_selector(dtype_include="number"))])
    return make_pipeline(numbers, LogisticRegression(max_iter=1000))


def dataset(frame, params=PARAMS, label="income", **kwargs):
    return BiasDatasetBuilder.dataset(frame, label=label, bias_params=params, register_creation=False, **kwargs)


def snapshot(frame, params=PARAMS, label="income", architecture=None, **kwargs):
    comparison = frame.sample(frac=1.0, random_state=1).reset_index(drop=True)
    project = orva.projects.open("hostile-" + str(next(PROJECTS)))
    chosen = model() if architecture is None else orva.Model(model_architecture=architecture)
    return project.snapshots.create(name="s", dataset=dataset(frame, params, label, **kwargs),
                                    comparison_dataset=dataset(comparison, params, label, **kwargs),
                                    model=chosen, bias_params=params)


def completed():
    return get_session().query(ScanRow).filter_by(status=ScanStatus.COMPLETED).count()


class Heard(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


OUTCOMES = []


def attempt(call, fn):
    heard = Heard()
    logging.getLogger("orva").addHandler(heard)
    before = completed()
    outcome = {"call": call}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            fn()
            outcome["raised"] = None
        except Exception as error:
            outcome["raised"] = [c.__module__ + "." + c.__qualname__ for c in type(error).__mro__]
            outcome["message"] = str(error)
    logging.getLogger("orva").removeHandler(heard)
    outcome["warnings"] = [str(w.message) for w in caught] + heard.messages
    outcome["completed"] = completed() - before
    OUTCOMES.append(outcome)


def valid_scan():
    frame = census(seed=5)
    before = completed()
    snapshot(frame).scan_accuracy_metrics({"accuracy": (0.5, 1.0)})
    return completed() - before
""" % HANG

# Cases: (id, snippet, expected: "result", "error" or "either", names an error message must hold,
# names a warning must hold). A snippet calls `attempt(call, fn)` once per call it makes.
CASES = [
    ("all_missing_feature", """
        df = census(); df["hours"] = np.nan
        attempt("snapshot + accuracy", lambda: snapshot(df).scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
     """, "either", ["hours"], []),
    ("all_missing_label", """
        df = census(); df["income"] = np.nan
        attempt("snapshot + accuracy", lambda: snapshot(df).scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
     """, "error", ["income"], []),
    ("one_protected_group", """
        df = census(); df["sex"] = "Male"
        attempt("bias sources auto",
                lambda: snapshot(df).scan_bias_sources(auto=True, minimum_segment_size=SEGMENT))
     """, "either", ["sex"], []),
    ("protected_with_missing", """
        df = census(); df.loc[::10, "sex"] = None
        attempt("bias sources auto",
                lambda: snapshot(df).scan_bias_sources(auto=True, minimum_segment_size=SEGMENT))
     """, "result", [], []),
    ("text_categorical", """
        df = census(); df["workclass"] = np.array(["ms", "gov", "self", "private"])[df["age"] % 4]
        snap = snapshot(df, cat_col=["workclass"])
        attempt("bias metrics", lambda: snap.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}))
        attempt("bias sources", lambda: snap.scan_bias_sources(nr_groups=4, minimum_segment_size=SEGMENT))
        attempt("leakage", lambda: snap.scan_leakage())
     """, "result", [], []),
    ("category_dtype", """
        df = census()
        df["workclass"] = pd.Categorical(np.array(["ms", "gov", "self", "private"])[df["age"] % 4])
        snap = snapshot(df, cat_col=["workclass"])
        attempt("bias metrics", lambda: snap.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}))
        attempt("bias sources", lambda: snap.scan_bias_sources(nr_groups=4, minimum_segment_size=SEGMENT))
        attempt("leakage", lambda: snap.scan_leakage())
     """, "result", [], []),
    ("many_categories", """
        df = census(400); df["city"] = ["c%d" % (i % 320) for i in range(len(df))]
        attempt("bias metrics", lambda: snapshot(df, cat_col=["city"]).scan_bias_metrics(
            {"demographic_parity": (-0.1, 0.1)}))
     """, "result", [], []),
    ("text_in_continuous", """
        df = census(); df["hours"] = np.where(df["hours"] > 40, "long", "short")
        attempt("accuracy rca", lambda: snapshot(df, cont_col=["age", "hours", "education"])
                .scan_accuracy_metrics_rca({"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT))
     """, "error", ["hours"], []),
    ("mixed_object", """
        df = census(); df["mixed"] = pd.Series([1, "a", None, 2.5] * 75, dtype=object)
        snap = snapshot(df, architecture=numbers_only())
        attempt("accuracy rca", lambda: snap.scan_accuracy_metrics_rca({"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT))
        attempt("drift rca", lambda: snap.scan_drift_metrics_rca(minimum_segment_size=SEGMENT))
        attempt("concept drift", lambda: snap.scan_concept_drift_metrics(None))
        attempt("concept drift rca", lambda: snap.scan_concept_drift_metrics_rca(minimum_segment_size=SEGMENT))
     """, "either", ["mixed"], []),
    ("bool_feature", """
        df = census(); df["member"] = df["age"] % 3 == 0
        snap = snapshot(df, architecture=LogisticRegression(max_iter=1000))
        attempt("bias sources", lambda: snap.scan_bias_sources(nr_groups=4, minimum_segment_size=SEGMENT))
     """, "result", [], []),
    ("nullable_int", """
        df = census(); df["age"] = df["age"].astype("Int64"); df.loc[::7, "age"] = pd.NA
        attempt("accuracy rca", lambda: snapshot(df).scan_accuracy_metrics_rca(
            {"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT))
     """, "result", [], []),
    ("string_dtype", """
        df = census()
        df["workclass"] = pd.array(np.array(["ms", "gov", "self", "private"])[df["age"] % 4], dtype="string")
        df.loc[::9, "workclass"] = pd.NA
        attempt("accuracy rca", lambda: snapshot(df, cat_col=["workclass"]).scan_accuracy_metrics_rca(
            {"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT))
     """, "result", [], []),
    ("undeclared_datetime", """
        df = census(); df["joined"] = pd.date_range("2020-01-01", periods=len(df), freq="D")
        attempt("drift", lambda: snapshot(df).scan_drift_metrics({"psi": (0.0, 0.2)}))
     """, "either", ["joined"], []),
    ("int64_limits", """
        df = census(); df["big"] = np.array([2**63 - 1, -2**63] * 150, dtype=np.int64)
        attempt("drift", lambda: snapshot(df).scan_drift_metrics({"psi": (0.0, 0.2)}))
     """, "either", ["big"], []),
    ("tuple_column_names", """
        df = census(); df.columns = [(c, "2024") if c not in ("sex", "income") else c for c in df.columns]
        snap = snapshot(df, architecture=LogisticRegression(max_iter=1000))
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
        attempt("drift", lambda: snap.scan_drift_metrics({"psi": (0.0, 0.2)}))
     """, "result", [], []),
    ("empty_column_name", """
        df = census().rename(columns={"hours": ""})
        attempt("bias sources auto",
                lambda: snapshot(df).scan_bias_sources(auto=True, minimum_segment_size=SEGMENT))
     """, "result", [], []),
    ("text_threshold_bounds", """
        snap = snapshot(census())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"accuracy": ("0.5", "1.0")}))
        attempt("accuracy rca", lambda: snap.scan_accuracy_metrics_rca(
            {"accuracy": ("0.5", "1.0")}, minimum_segment_size=SEGMENT))
        attempt("bias", lambda: snap.scan_bias_metrics({"accuracy": ("0.5", "1.0")}))
        attempt("drift", lambda: snap.scan_drift_metrics({"accuracy": ("0.5", "1.0")}))
     """, "error", ["accuracy", "'0.5'"], []),
    ("one_number_threshold", """
        snap = snapshot(census())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"accuracy": 0.75}))
        attempt("accuracy rca", lambda: snap.scan_accuracy_metrics_rca(
            {"accuracy": 0.75}, minimum_segment_size=SEGMENT))
        attempt("bias rca", lambda: snap.scan_bias_metrics_rca(
            {"accuracy": 0.75}, minimum_segment_size=SEGMENT))
        attempt("drift rca", lambda: snap.scan_drift_metrics_rca(
            {"accuracy": 0.75}, minimum_segment_size=SEGMENT))
     """, "error", ["accuracy", "0.75"], []),
    ("wrong_length_predictions", """
        class Short(LogisticRegression):
            def predict(self, x):
                return super().predict(x)[:-1]
        snap = snapshot(census(), architecture=Short())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
        attempt("accuracy rca", lambda: snap.scan_accuracy_metrics_rca(
            {"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT))
        attempt("bias", lambda: snap.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}))
     """, "error", ["predict", "rows"], []),
    ("predict_returns_none", """
        class Silent(LogisticRegression):
            def predict(self, x):
                return None
        snap = snapshot(census(), architecture=Silent())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
        attempt("bias", lambda: snap.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}))
        attempt("bias rca", lambda: snap.scan_bias_metrics_rca(
            {"demographic_parity": (-0.1, 0.1)}, minimum_segment_size=SEGMENT))
     """, "error", ["predict", "None"], []),
    ("encoder_not_an_encoder", """
        snap = snapshot(census())
        attempt("accuracy rca", lambda: snap.scan_accuracy_metrics_rca(
            {"accuracy": (0.5, 1.0)}, minimum_segment_size=SEGMENT, encoders={"education": "x"}))
        attempt("bias rca", lambda: snap.scan_bias_metrics_rca(
            {"demographic_parity": (-0.1, 0.1)}, minimum_segment_size=SEGMENT, encoders={"education": "x"}))
        attempt("drift rca", lambda: snap.scan_drift_metrics_rca(
            {"psi": (0.0, 0.2)}, minimum_segment_size=SEGMENT, encoders={"education": "x"}))
     """, "error", ["encoders", "education"], []),
    ("features_as_dict", """
        attempt("builder", lambda: dataset(census().to_dict("list")))
     """, "error", ["features", "dict"], []),
    ("bare_pair_thresholds", """
        snap = snapshot(census())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics((0.5, 1.0)))
        attempt("drift", lambda: snap.scan_drift_metrics((0.0, 0.2)))
     """, "result", [], ["thresholds", "ignored"]),
    ("unknown_metric_names", """
        snap = snapshot(census())
        attempt("accuracy", lambda: snap.scan_accuracy_metrics({"acuracy": (0.5, 1.0)}))
        attempt("accuracy filter", lambda: snap.scan_accuracy_metrics(
            {"accuracy": (0.5, 1.0)}, metric_filter=["accuracy", "acuracy"]))
        attempt("drift measures", lambda: snap.scan_drift_metrics(
            {"psi": (0.0, 0.2)}, drift_measures=["psi", "acuracy"]))
     """, "result", [], ["acuracy"]),
    ("yes_no_label", """
        df = census(); df["income"] = np.where(df["income"] == 1, "yes", "no")
        attempt("snapshot + accuracy", lambda: snapshot(df).scan_accuracy_metrics({"accuracy": (0.5, 1.0)}))
     """, "error", ["income"], []),
    # Feature drift reads no outcome labels: the same snapshot drifts as any other.
    ("yes_no_label_drift", """
        df = census(); df["income"] = np.where(df["income"] == 1, "yes", "no")
        attempt("snapshot + drift", lambda: snapshot(df).scan_drift_metrics({"psi": (0.0, 0.2)}))
     """, "result", [], []),
]

ALLOWED = ("builtins.ValueError", "builtins.TypeError", "builtins.KeyError")
BINDING = ("Unable to cast", "incompatible function arguments")


def case_params():
    return [pytest.param(*case[1:], id=case[0]) for case in CASES]


def printed(proc):
    """The tagged lines a snippet printed, by tag."""
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in proc.stdout.splitlines() if " " in line}


@pytest.mark.parametrize("snippet, expected, names, warned", case_params())
def test_hostile_input(run_python, snippet, expected, names, warned):
    code = SETUP + textwrap.dedent(snippet) + "\nprint('OUTCOMES', json.dumps(OUTCOMES))\n" \
        "print('VALID', valid_scan())\n"
    proc = run_python(code, check=False)
    lines = printed(proc)
    if "OUTCOMES" not in lines:
        # The case took its process down: the database must still take a valid scan from another.
        after = run_python(SETUP + "print('VALID', valid_scan())\n", check=False)
        raise AssertionError(f"the process died ({proc.returncode}); the next valid scan gave "
                             f"{printed(after).get('VALID')!r}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    outcomes = json.loads(lines["OUTCOMES"])
    assert outcomes
    for outcome in outcomes:
        call, raised = outcome["call"], outcome["raised"]
        if raised is None:
            assert expected != "error", f"{call}: gave a result where a clear error was due"
        else:
            message = outcome["message"]
            assert expected != "result", f"{call}: raised {raised[0]}: {message}"
            assert any(c in ALLOWED or c.startswith("orva.") for c in raised), f"{call}: {raised[0]}: {message}"
            assert not any(b in message for b in BINDING), f"{call}: {message}"
            missing = [n for n in names if n not in message]
            assert not missing, f"{call}: {raised[0]}: {message!r} does not name {missing}"
            assert outcome["completed"] == 0, f"{call} raised but left a COMPLETED scan"
        heard = " | ".join(outcome["warnings"])
        missing = [n for n in warned if n not in heard]
        assert not missing, f"{call}: no warning naming {missing} (heard: {heard!r})"
    assert proc.returncode == 0 and lines.get("VALID") == "1", \
        f"the next valid scan failed ({proc.returncode}):\n{proc.stderr[-3000:]}"
