"""Plain NumPy/SciPy computations of the drift measures: what `orva.drift_measures` must equal.
The binning is the default histogram handler's (bench/reference/histogram.py)."""
import numpy as np
from scipy.special import rel_entr
from scipy.stats import ks_2samp

from bench.reference.histogram import histogram as created_expected_new_histogram
from bench.reference.histogram import scale_range  # noqa: F401


def sub_psi(e_perc, a_perc):
    if a_perc == 0:
        a_perc = 0.0001
    if e_perc == 0:
        e_perc = 0.0001
    return (e_perc - a_perc) * np.log(e_perc / a_perc)


def psi(expected_dist, new_dist, **binning):
    expected, new = created_expected_new_histogram(expected_dist, new_dist, **binning)
    if len(expected) == 0 or len(new) == 0:
        return None
    return np.sum([sub_psi(expected[i], new[i]) for i in range(len(expected))])


def jensen_shannon_distance(p, q):
    """SciPy's `jensenshannon(p, q)`, but a sum of the divergences that rounds below zero is 0 (not NaN)."""
    p, q = np.asarray(p), np.asarray(q)
    p = p / np.sum(p, axis=0, keepdims=True)
    q = q / np.sum(q, axis=0, keepdims=True)
    m = (p + q) / 2.0
    js = np.sum(rel_entr(p, m), axis=0) + np.sum(rel_entr(q, m), axis=0)
    return np.sqrt(np.maximum(js, 0.0) / 2.0)


def jensen_shannon(expected_dist, new_dist, **binning):
    expected, new = created_expected_new_histogram(expected_dist, new_dist, **binning)
    if len(expected) == 0 or len(new) == 0:
        return None
    return jensen_shannon_distance(expected, new)


def kolmogorov_smirnov(expected_dist, new_dist):
    return ks_2samp(expected_dist, new_dist)[1]
