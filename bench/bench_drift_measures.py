"""Drift measures with their binning, and the natively counted correlation measures, against the
plain NumPy/SciPy computations of bench/reference.

The Kolmogorov-Smirnov measure is also timed against `scipy.stats.ks_2samp` itself at 10^6 values
per side (goal: at least 4 times as fast), on samples of floats and of integers with ties, from one
distribution and from two; each line says whether the p-value has the same bits as SciPy's."""
import numpy as np

from bench.reference import drift_measures as drift_reference
from bench.reference import measures as measures_reference


def run(report):
    from orva import drift_measures, measures

    rng = np.random.default_rng(12)
    for n in (10**3, 10**6):
        expected = rng.normal(size=n)
        new = rng.normal(0.2, 1.1, size=n)
        expected_cats = rng.integers(0, 50, n)
        new_cats = rng.integers(0, 52, n)
        for name in ("psi", "jensen_shannon"):
            ours = getattr(drift_measures, name)
            ref = getattr(drift_reference, name)
            report.compare(f"{name} continuous n={n:.0e}", lambda: ref(expected, new),
                           {"orva": lambda: ours(expected, new)})
            report.compare(f"{name} 50 categories n={n:.0e}",
                           lambda: ref(expected_cats, new_cats, is_categorical=True),
                           {"orva": lambda: ours(expected_cats, new_cats, is_categorical=True)})
        report.compare(f"kolmogorov_smirnov n={n:.0e}",
                       lambda: drift_reference.kolmogorov_smirnov(expected, new),
                       {"orva": lambda: drift_measures.kolmogorov_smirnov(expected, new)})
    kolmogorov_smirnov(report, rng)

    n = 10**6
    x = rng.integers(0, 50, n)
    y = np.round(rng.normal(size=n), 2)  # ties
    x_text = np.array(["c%02d" % v for v in range(50)])[x]
    y_cats = rng.integers(0, 50, n)
    report.compare("rankbiserial 50 categories n=1e+06", lambda: measures_reference.rankbiserial(x, y),
                   {"orva": lambda: measures.rankbiserial(x, y),
                    "orva, text categories": lambda: measures.rankbiserial(x_text, y)}, repeat=2)
    report.compare("cramersv 50x50 categories n=1e+06", lambda: measures_reference.cramersv(x, y_cats),
                   {"orva": lambda: measures.cramersv(x, y_cats),
                    "orva, text categories": lambda: measures.cramersv(x_text, y_cats)}, repeat=3)


def kolmogorov_smirnov(report, rng):
    from scipy.stats import ks_2samp

    from orva import drift_measures

    n = 10**6
    # SciPy's p-value for 5 * 10^5 effective values: a series where n d^2 < 2.2 (samples of one
    # distribution), 0 beyond 370 (samples far apart), and in between twice Smirnov's function,
    # a sum of about n terms that takes SciPy a second or more for either caller.
    cases = {
        "one distribution": (rng.normal(size=n), rng.normal(size=n)),
        "integers with ties, one distribution": (rng.integers(0, 1000, n), rng.integers(0, 1000, n)),
        "shifted by 0.2": (rng.normal(size=n), rng.normal(0.2, 1.0, size=n)),
        "shifted by 0.005, p-value by Smirnov's sum": (rng.normal(size=n), rng.normal(0.005, 1.0, size=n)),
        # Texts, as a categorical column holds them: 5,000 distinct values.
        "texts": tuple(np.array([f"city {i}" for i in range(5000)], dtype=object)[rng.integers(0, 5000, n)]
                       for _ in range(2)),
    }
    for case, (expected, new) in cases.items():
        ours = drift_measures.kolmogorov_smirnov(expected, new).value
        same = np.float64(ours).tobytes() == np.float64(ks_2samp(expected, new).pvalue).tobytes()
        report.compare(f"kolmogorov_smirnov against ks_2samp, {case}, n=1e+06 per side (same p-value: {same})",
                       lambda: ks_2samp(expected, new), {"orva": lambda: drift_measures.kolmogorov_smirnov(expected, new)})
