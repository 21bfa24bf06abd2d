"""A new process: `import orva` and a first small scan (a feature drift scan of a 400-row snapshot
without a model, in a fresh database), against a process that imports what orva builds on: pandas,
`sklearn.neighbors`, `scipy.stats` and `sqlalchemy.orm`.

Goal: orva's process within 1.25 times the reference's plus 0.3 s, and Great Expectations not
imported. Each process is timed from start to exit; the two alternate, and the best of
ORVA_BENCH_ROUNDS rounds (default 7) counts.

`python -m bench startup`
"""
import os
import subprocess
import sys
import tempfile
import time

REFERENCE = "import pandas, sklearn.neighbors, scipy.stats, sqlalchemy.orm"

# A 400-row snapshot without a model, `snapshot`, in the database the environment names.
SMALL_SNAPSHOT = """
import numpy as np
import pandas as pd
import orva
from orva.biasparams import BiasParams

rng = np.random.default_rng(0)
n = 400
frame = pd.DataFrame({"age": rng.integers(18, 80, n), "hours": rng.normal(40, 5, n),
                      "sex": rng.choice(["Male", "Female"], n), "income": rng.choice([">50K", "<=50K"], n)})
frame.loc[3, "age"] = np.nan
sex = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                 positive_outcome_label=">50K", negative_outcome_label="<=50K")
data = orva.BiasDatasetBuilder.dataset(frame, label="income", bias_params=sex, name="small")
snapshot = orva.projects.open("startup").snapshots.create(name="small", dataset=data, comparison_dataset=data,
                                                          model=None, bias_params=sex)
"""

FIRST_SCAN = "import sys\n" + SMALL_SNAPSHOT + """
snapshot.scan_drift_metrics({"psi": (0.0, 0.2)}, drift_measures=["psi"])
print("great_expectations" in sys.modules)
"""


def timed(code, env):
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, (proc.stdout.strip().splitlines() or [""])[-1]


def run(report):
    rounds = int(os.environ.get("ORVA_BENCH_ROUNDS", "7"))
    import orva
    stage = os.path.dirname(os.path.dirname(orva.__file__))
    reference, ours, loaded = [], [], set()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([stage, os.environ.get("PYTHONPATH", "")]),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"))
        for k in range(rounds):
            reference.append(timed(REFERENCE, env)[0])
            # A database of its own each round: the first scan of a process on a new database.
            env["ORVA_DSN"] = "sqlite:///" + os.path.join(tmp, f"orva{k}.db")
            seconds, out = timed(FIRST_SCAN, env)
            ours.append(seconds)
            loaded.add(out)
    ref, best = min(reference), min(ours)
    goal = 1.25 * ref + 0.3
    print(f"startup/import and first scan: reference {ref:.2f} s, orva {best:.2f} s "
          f"(goal {goal:.2f} s: {'met' if best <= goal else 'missed'}); "
          f"Great Expectations imported: {', '.join(sorted(loaded))}")
