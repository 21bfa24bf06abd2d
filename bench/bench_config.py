"""Per-call cost of a configuration-decorated function: orva.config against the plain-Python
reference of the same call path, with no configuration and with a section that fills arguments."""
from bench.reference import config as reference
from orva import config
from orva.biasparams import BiasParams

SECTION = {"scan": {"threshold": 0.3, "features": ["a", "b", "c"],
                    "bias_params": {"protected": "gender", "privileged": 1, "unprivileged": 0,
                                    "positive_outcome_label": 1, "negative_outcome_label": 0},
                    "extras": {"number_of_bins": 20}}}


class Snapshot:
    def scan(self, metric, threshold=0.1, features=None, bias_params=None, limit=50, name="run", **kwargs):
        return metric


def run(report):
    ours = config.use_config_for_missing_args(Snapshot.scan)
    ref = reference.use_config_for_missing_args(Snapshot.scan)
    snap = Snapshot()
    params = BiasParams("gender", 1, 0, 1, 0)
    report.compare("no configuration", lambda: ref(snap, "acc", 0.2, bias_params=params),
                   {"orva.config": lambda: ours(snap, "acc", 0.2, bias_params=params)})
    config._current_config.append(SECTION)
    reference.configs.append(SECTION)
    try:
        report.compare("section fills arguments", lambda: ref(snap, "acc"),
                       {"orva.config": lambda: ours(snap, "acc")})
    finally:
        config._current_config.pop()
        reference.configs.pop()
