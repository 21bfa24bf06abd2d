"""The default histogram handler on 10^6 values against the plain NumPy / Counter computation."""
import numpy as np
import pandas as pd

from bench.reference.histogram import histogram as reference
from orva.calculation_handlers import default_histogram_handler


def run(report):
    rng = np.random.default_rng(0)
    n = 10**6
    floats = rng.normal(size=n)
    labels = np.array([f"level_{i}" for i in range(50)], dtype=object)
    cases = {
        "continuous, equal-width buckets": ((floats[: n // 2], floats[n // 2:]), {}),
        "continuous, quantile buckets": ((floats[: n // 2], floats[n // 2:]), {"bucket_type": "quantiles"}),
        "50 integer categories": ((rng.integers(0, 50, n // 2), rng.integers(0, 50, n // 2)),
                                  {"is_categorical": True}),
        "50 text categories (Series)": ((pd.Series(rng.choice(labels, n // 2)), pd.Series(rng.choice(labels, n // 2))),
                                        {"is_categorical": True}),
    }
    for case, (samples, options) in cases.items():
        report.compare(case, lambda: reference(*samples, **options),
                       {"orva": lambda: default_histogram_handler(*samples, **options)}, repeat=3)
